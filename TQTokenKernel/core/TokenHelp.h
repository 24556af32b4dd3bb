// The kernel's helper operations: handle checks, algorithm ids, the derived
// card keys and the PIN cryptograms of the PIN commands, the PKCS#1 block of
// a signature, the choice of a free card key index, and small text and byte
// helpers. A class without data; its operations need no object.
//
// Digests and ciphers other than the card-key derivation's come from the
// software algorithm library, bound by InitTQToken.
#ifndef TQ_TOKEN_HELP_H
#define TQ_TOKEN_HELP_H

#include <string>

#include "TQResultCodes.h"  // TQ_ERROR_ALL_ONES: a derivation or digest that failed

class CTQDevice;
class TQKey;

// Purposes of the derived card keys (AUTHKEY_TYPE).
#define TQ_MKEY_MF_BASE      0
#define TQ_MKEY_ADF_ERASE    1
#define TQ_MKEY_MF_LINE      2
#define TQ_MKEY_MF_EXT_AUTH  3
#define TQ_MKEY_ADF_MASTER   4  // also the PIN cache key and the PIN encoding key
#define TQ_MKEY_ADF_LINE     5
#define TQ_MKEY_ADF_EXT_AUTH 6
#define TQ_MKEY_ADF_INT_AUTH 7
#define TQ_MKEY_SYM_PROTECT  8
#define TQ_MKEY_UNBLOCK      9
#define TQ_MKEY_KEY_PROTECT  10

#define TQ_MKEY_LEN 16
#define TQ_DIR_MF   0x3F00
#define TQ_DIR_ADF  0x3F01

#define TQ_MAX_KEY_INDEX        30
#define TQ_CONTAINER_RECORD_LEN 280
#define TQ_PIN_MAX_HASHED       512

class TokenHelp
{
public:
    virtual ~TokenHelp() {}

    // Not null, and of the kind (TQ_HANDLE_ANY: any kind).
    static bool IsValidateHandle(void* handle, unsigned long kind);
    // The handle's kind (container, device, key, hash tested in that order),
    // 0 when none; also stored in *kind when it is given.
    static unsigned long GetHandleType(void* handle, unsigned long* kind);

    static bool IsTQAlg(unsigned long algId);
    // [TQTokenInfo] SKAlg to an algorithm id.
    static unsigned long GetTQSKAlg(unsigned long index);

    // len bytes from the operating system's secure random source. 0 or 0x10000007.
    static unsigned long GenerateRand(unsigned long len, unsigned char* out);

    // The label of a purpose (the CSP name, then its purpose text) and its
    // directory file id.
    static std::string GetMKeyLabel(unsigned long purpose, unsigned short* directory);
    // A 16-byte derived card key of the device's identity. A null out asks for
    // the length. 0, 0x10000005, 0x10000007, 0x1000000A without the maker's
    // seed table or the purpose's text, or TQ_ERROR_ALL_ONES.
    static unsigned long GetMKeyValue(CTQDevice* device, unsigned long purpose, unsigned char* out,
                                      unsigned long* outLen);

    // The challenge under DES keyed by the first 8 bytes of SHA-1(pin).
    static unsigned long GetPinKeyValue(const unsigned char* challenge, unsigned long challengeLen,
                                        const unsigned char* pin, unsigned long pinLen,
                                        unsigned char* out, unsigned long* outLen);
    // The 24-byte cryptogram of PIN verification.
    static unsigned long GetVerifyPinCiphertext(const unsigned char* challenge,
                                                unsigned long challengeLen,
                                                const unsigned char* pin, unsigned long pinLen,
                                                unsigned char* out, unsigned long* outLen);
    // The 52-byte cryptogram of PIN change (48 bytes and 4 bytes of MAC).
    static unsigned long GetChangePinCiphertext(const unsigned char* challenge,
                                                unsigned long challengeLen,
                                                const unsigned char* oldPin, unsigned long oldLen,
                                                const unsigned char* newPin, unsigned long newLen,
                                                unsigned char* out, unsigned long* outLen);
    // A PIN encoded for unblocking and personalisation: form 16 (16 bytes) or 8.
    // 0x1000000A without the maker's values, TQ_ERROR_ALL_ONES when the
    // derivation or the digest fails.
    static unsigned long EncodePin(CTQDevice* device, const unsigned char* pin,
                                   unsigned long pinLen, unsigned long form, unsigned char* out);

    // The second value of PIN unblocking (32 bytes): two-key triple DES in ECB
    // mode under the application master key (purpose 4) of SHA-1(pin) || 80 00
    // 00 00, followed by eight zero bytes. The key verifies SHA-1 of a PIN, so
    // this is the form in which the new PIN can reach it.
    static unsigned long GetUnlockPinCiphertext(CTQDevice* device, const unsigned char* pin,
                                                unsigned long pinLen, unsigned char* out);

    // The MAC of ISO/IEC 9797-1 algorithm 1 (the last block of CBC encryption
    // from a zero IV) under a symmetric key object, over the data padded with
    // method 2 (80 then zeros; GetMacValue) or with zeros only when they are
    // not whole blocks (GetMacValue_Padding00). *macLen: room in, block length out.
    static unsigned long GetMacValue(TQKey* key, const unsigned char* data, unsigned long len,
                                     unsigned char* mac, unsigned long* macLen);
    static unsigned long GetMacValue_Padding00(TQKey* key, const unsigned char* data,
                                               unsigned long len, unsigned char* mac,
                                               unsigned long* macLen);

    // The PKCS#1 v1.5 block type 1 of a signature of bits bits. With flag set,
    // hashId 1 to 8 chooses the DigestInfo prefix (3 MD2, 4 MD4, 5 MD5, 6 SHA-1,
    // 7 SHA-256; 1, 2 and 8 none). *outLen: capacity in, block length out; a
    // null out asks for the length.
    static unsigned long EncodeSignData(unsigned long flag, unsigned long hashId,
                                        unsigned long bits, const unsigned char* hash,
                                        unsigned long hashLen, unsigned char* out,
                                        unsigned long* outLen);

    // Reads the device's container table (count records of 280 bytes) for
    // FindAvailableKeyIndex; set by the container layer.
    typedef unsigned long (*PFN_ReadContainerTable)(CTQDevice* device, unsigned char* out,
                                                    unsigned long len);
    static void SetContainerTableReader(PFN_ReadContainerTable reader);
    // True when the card already holds a pair in the index.
    typedef bool (*PFN_IndexTaken)(CTQDevice* device, unsigned long index);
    // The first card key index of the type's range that no used container
    // record holds (and that taken, when given, does not report). 0,
    // 0x10000007, 0x10000408, 0x10000414, or TQ_ERROR_ALL_ONES when the range
    // list has no entry for the type.
    static unsigned long FindAvailableKeyIndex(CTQDevice* device, unsigned long algId,
                                               unsigned long bits, unsigned long* index,
                                               PFN_IndexTaken taken = nullptr);

    // The key-pair range list looked up by name and by index. 0, or TQ_ERROR_ALL_ONES.
    static unsigned long GetKeyPairIndexRange(const char* name, unsigned long* first,
                                              unsigned long* last);
    static unsigned long GetKeyPairTypeByIndex(unsigned long index, std::string* name);
    // Algorithm from the name's first three letters, bits from the number after them.
    static unsigned long GetKeyAttrByKeyIndex(unsigned long index, unsigned long* algId,
                                              unsigned long* bits);

    // The name contains one of the ';'-separated words, both lower-cased; an
    // empty list or an empty word matches every name.
    static bool TQDevFilter(const char* name, const char* words);
    // [TQTokenInfo] SupportProgramID is empty or has an entry equal to text.
    static bool IsSupportProgramID(const char* text);
    // Upper-case hex (6 digits and a NUL in out) of the 3 bytes at offset 13.
    static unsigned long ComposeCosVer(const unsigned char* attr, unsigned long attrLen, char* out);
    static void SwapBytes(unsigned char* data, unsigned long len);

    // Plain hexadecimal conversions. BytesToHex: upper case. HexToBytes: 0, or
    // 0x10000007 for an odd length or a character that is not a digit, or
    // 0x10000005 when out is too small (*outLen then the needed length).
    static std::string BytesToHex(const unsigned char* data, unsigned long len);
    static unsigned long HexToBytes(const char* text, unsigned char* out, unsigned long* outLen);
};

#endif
