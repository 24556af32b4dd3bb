// Recognisers of the transaction data that hosts ask the kernel to sign: the
// bank interface's package (program 1001), the hash-method rule, the XML and
// program-1901 tests, and the two forms of program 1801. They read only the
// bytes they are given: every offset and length taken from the data is
// checked against what remains before it is used, so data that fail a check
// are simply not a transaction.
#ifndef TQ_TRAN_FORMATS_H
#define TQ_TRAN_FORMATS_H

#include <stdint.h>

namespace tranformat
{
// Program ids that choose a rule.
const unsigned long kProgramBank = 1001;
const unsigned long kProgram1101 = 1101;
const unsigned long kProgram1601 = 1601;
const unsigned long kProgram1801 = 1801;
const unsigned long kProgram1901 = 1901;
const unsigned long kProgram2001 = 2001;

// States of the package check.
const unsigned long kPackageNotComplete = 1;
const unsigned long kPackageComplete = 2;

// The bank's package: "02", a 16-digit length L1 and L1 bytes, then "01" with
// L2 and "00" with L3 likewise; complete when the data hold all three blocks.
// 0 with *state, or 0x10000002 for a null data or state.
unsigned long IsKFBFormat(const unsigned char* data, unsigned long len, unsigned long* state);

// The hash-method rule: [TQTokenInfo] TranHashMeth has the bit of the hash
// id (0x1 SHA-1, 0x2 SHA-256, 0x4 SM3, 0x8 SHA-512, 0x10 id 8).
bool HashMethRule(unsigned long hashAlgId, unsigned long tranHashMeth);
// The rule as the call without data applies it: SHA-1, SHA-256 and SM3 only.
bool HashMethRuleWithoutData(unsigned long hashAlgId, unsigned long tranHashMeth);

// The data, compared without regard to case, contain "<?xml" and "?>".
bool IsXmlData(const unsigned char* data, unsigned long len);

// Program 1901: more than 34 bytes, bytes 32 to 34 "|1|", SM3 or SHA-256.
bool Is1901Data(const unsigned char* data, unsigned long len, unsigned long hashAlgId);

// The two elements of a program-1801 form that the kernel uses; both point
// into the data given to the parser.
struct Form1801
{
    const unsigned char* xml = nullptr;
    unsigned long xmlLen = 0;
    const unsigned char* second = nullptr;
    unsigned long secondLen = 0;
};

// The ASCII form for RSA keys (tags "11" "21" "22" "23", 10-digit lengths)
// and the binary form for SM2 keys (tags 11 21 23 22, 8-byte big-endian
// lengths). True when the declared total matches the elements, the XML and
// the second element are not empty, every element lies inside the data and
// the XML passes IsXmlData.
bool ParseForm1801Rsa(const unsigned char* data, unsigned long len, Form1801* form);
bool ParseForm1801Sm2(const unsigned char* data, unsigned long len, Form1801* form);

// Whether the data are a transaction for a key of a program other than 1801,
// whose data go to the key unchanged: 1001 a complete package; 1101 and 1601
// the hash-method rule; 1901 its test; 2001 the hash-method rule and the XML
// test; any other program (0 included) the XML test.
bool IsTransactionOfProgram(unsigned long programId, unsigned long tranHashMeth,
                            unsigned long hashAlgId, const unsigned char* data, unsigned long len);
}  // namespace tranformat

#endif
