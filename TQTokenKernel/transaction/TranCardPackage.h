// The package that goes to the key for a program-1801 transaction: three
// ASCII blocks, each a 2-character tag, a 10-digit length and the value.
//
//   "02" "0000000004" encoding digit ("1" GBK, "2" UTF-8) "000"
//   "01" the hash elements, each a 2-character tag, a 4-digit length, a value:
//        SM3: "11" "0004" the 4-byte big-endian length of Z and the hashed
//             part; "12" "0032" the chaining value after the whole 64-byte
//             blocks of Z || hashed part; "13" the uncompressed tail, when
//             there is one. The hashed part is the data without the second
//             element's length at its end.
//        other hashes: "12" the digest of the whole data.
//   "00" the second element of the form.
//
// The key completes an SM3 hash from the chaining value, the tail and the
// total length, and signs the digest.
#ifndef TQ_TRAN_CARD_PACKAGE_H
#define TQ_TRAN_CARD_PACKAGE_H

#include <vector>

#include "TQSoftAlgApi.h"
#include "transaction/TranFormats.h"

namespace tranformat
{
// The digests a package needs.
class TranDigester
{
public:
    virtual ~TranDigester() {}
    // The digest of data for a hash id with a software digest.
    virtual bool Digest(unsigned long hashId, const unsigned char* data, unsigned long len,
                        std::vector<unsigned char>* out) = 0;
    // SM3 over Z (of the 136-byte SM2 public-key blob) || data: the chaining
    // value after the last whole block and the count of data bytes after it.
    virtual bool Sm3ChainingValue(const unsigned char* sm2PubBlob, const unsigned char* data,
                                  unsigned long len, unsigned char state[32],
                                  unsigned long* remain) = 0;
};

// The digests of the software algorithm library, through its entry points.
class SoftAlgDigester : public TranDigester
{
public:
    SoftAlgDigester(PFN_TQCreateMessageDigest create, PFN_TQDestroyMessageDigest destroy,
                    PFN_TQSM3Digest sm3)
        : m_create(create), m_destroy(destroy), m_sm3(sm3)
    {
    }
    bool Digest(unsigned long hashId, const unsigned char* data, unsigned long len,
                std::vector<unsigned char>* out) override;
    bool Sm3ChainingValue(const unsigned char* sm2PubBlob, const unsigned char* data,
                          unsigned long len, unsigned char state[32],
                          unsigned long* remain) override;

private:
    PFN_TQCreateMessageDigest m_create;
    PFN_TQDestroyMessageDigest m_destroy;
    PFN_TQSM3Digest m_sm3;
};

// The digest id of a hash id: the signature codes 20 to 23 of RSA callers
// name SHA-1, SHA-256, SHA-384 and SHA-512; other ids stay.
unsigned long DigestIdOf(unsigned long hashAlgId);

// [WarningTips] Encoding: "UTF-8" chooses UTF-8, any other value GBK.
bool IsUtf8Encoding(const char* encoding);

// The package for data that passed the form of their key type. For hash id
// 16 the key's 136-byte SM2 public-key blob is required. False, with out left
// empty, when a digest cannot be made or a value does not fit its field.
bool BuildCardPackage(unsigned long hashAlgId, bool utf8, const unsigned char* data,
                      unsigned long len, const Form1801& form, const unsigned char* sm2PubBlob,
                      TranDigester& digester, std::vector<unsigned char>* out);
}  // namespace tranformat

#endif
