// Interface of libTQSoftAlg: cipher and digest objects made by algorithm id
// (CCipher.h), the padding schemes, Base64, SM3 with the SM2 Z prefix, the
// PKCS#10 request builder and the PKCS#7 / GM/T 0010 signed-data builder.
//
// Callers bind the library at run time (the software-algorithm loader of the
// common runtime binds the names of TQSOFTALG_LOADER_NAMES, all of them
// required) and call through pointers of the PFN_ types below; the prototypes
// are seen only while the library itself is compiled. Objects made by the
// library are destroyed by it (TQDestroyCipher, TQDestroyMessageDigest), never
// deleted by the caller.
//
// Lengths follow the two-call convention: an in/out length holds the capacity
// on entry and the result's length on return; a too-small capacity answers
// 0x10000005 with the needed length.
#ifndef TQ_SOFTALG_API_H
#define TQ_SOFTALG_API_H

#include "CCipher.h"
#include "TQExport.h"

// Pointer types of the exports and, inside the library, their prototypes.
#ifdef TQ_BUILDING_TQSOFTALG
#define TQSOFTALG_API TQ_API_PROTOTYPE
#else
#define TQSOFTALG_API TQ_API_POINTER
#endif

// Padding schemes shared by the cipher objects and TQAddPadding / TQStripPadding.
#define TQ_PADDING_NONE         0UL  // nothing added or removed
#define TQ_PADDING_PKCS5        1UL  // n bytes of value n
#define TQ_PADDING_RANDOM_COUNT 2UL  // n-1 random bytes, then n
#define TQ_PADDING_ZEROS        3UL  // n zero bytes
#define TQ_PADDING_ZEROS_COUNT  4UL  // n-1 zero bytes, then n
#define TQ_PADDING_80           5UL  // 0x80, then n-1 zero bytes
#define TQ_PADDING_RSA_PKCS1    6UL  // RSA objects only: PKCS#1 v1.5

// Cipher modes of the block-cipher objects.
#define TQ_CIPHER_MODE_CBC 1UL
#define TQ_CIPHER_MODE_ECB 2UL

// Certificate request builder: keyBits value that selects an SM2 key, and the
// result for a missing argument or an RSA key that fails the key check.
#define TQ_P10_SM2_KEY_BITS 256UL
#define TQ_P10_INVALID      0xFFFFFFFFL

// Signed-data builder: oid set of GM/T 0010, content modes, algorithms, and
// the result when the structure cannot be built.
#define TQ_P7_OIDSET_GM     1001UL
#define TQ_P7_MODE_ATTACHED 1UL
#define TQ_P7_MODE_DETACHED 2UL
#define TQ_P7_ALG_RSA       1UL
#define TQ_P7_ALG_SM2       2UL
#define TQ_P7_FAILED        0xFFFFFFFFUL

#ifdef __cplusplus
extern "C" {
#endif

// Object factory: a new object for the id (TQAlgIds.h), or NULL for an id
// without a software class (SM1, SSF33, hash id 8, ...).
TQSOFTALG_API(MessageDigest*, TQCreateMessageDigest, (unsigned long hashId));
TQSOFTALG_API(void, TQDestroyMessageDigest, (MessageDigest * digest));  // NULL is ignored
TQSOFTALG_API(CCipher*, TQCreateCipher, (unsigned long algId));
TQSOFTALG_API(void, TQDestroyCipher, (CCipher * cipher));  // NULL is ignored

// SM3(Z || data), Z from the 136-byte _SM2PUBLICKEYBLOB with the default user
// id of GM/T 0009. flag 0: the digest; flag not 0: the chaining value after
// the last whole 64-byte block of Z || data, with *remain the data bytes left
// uncompressed. out holds 32 bytes (*outLen is checked). 0, 0x10000005,
// 0x10000007 or 0x10000003.
TQSOFTALG_API(unsigned long, TQSM3Digest,
              (const unsigned char* sm2PubBlob, const unsigned char* data, unsigned long dataLen,
               unsigned char* out, unsigned long* outLen, unsigned short flag,
               unsigned long* remain));

// CertificationRequestInfo (DER, *infoLen: capacity in, length out) and the
// signature algorithm OID content bytes (*oidLen likewise) for the subject
// text and the public key: keyBits 256 an SM2 key (part1 X, part2 Y, 32 bytes
// each), else RSA (part1 the modulus of part1Len bytes, part2 the 4-byte
// big-endian exponent). hashId 16 writes the subject in the SM2 form (all
// values UTF8String). 0, TQ_P10_INVALID, or a negative crypto-library code.
TQSOFTALG_API(long, TQGenP10Context,
              (const char* subject, unsigned long keyBits, unsigned long keyUsage,
               unsigned long hashId, const unsigned char* part1, unsigned long part1Len,
               const unsigned char* part2, unsigned long part2Len, unsigned char* infoOut,
               unsigned int* infoLen, unsigned char* oidOut, unsigned long* oidLen));
// The CertificationRequest of info, signature algorithm oid and signature as
// Base64 text (no terminator) in out (*outLen: capacity in, text length out).
// Answers the text length (positive), or a negative crypto-library code.
TQSOFTALG_API(long, TQGenP10Csr,
              (const unsigned char* info, unsigned int infoLen, const unsigned char* sig,
               unsigned int sigLen, const unsigned char* oid, unsigned long oidLen, char* out,
               unsigned int* outLen));

// Padding scheme 0..5 added to the dataLen bytes of buf (bufSize capacity),
// or removed from the len bytes of buf (*outLen preset to len by the caller).
TQSOFTALG_API(unsigned long, TQAddPadding,
              (unsigned long scheme, unsigned char* buf, unsigned long blockSize,
               unsigned long* dataLen, unsigned long bufSize));
TQSOFTALG_API(unsigned long, TQStripPadding,
              (unsigned long scheme, const unsigned char* buf, unsigned long len,
               unsigned long* outLen));

// Base64, standard alphabet, "=" padding, no line breaks; the text carries no
// terminator. Encoding needs ceil(dataLen / 3) * 4 + 1 of capacity.
TQSOFTALG_API(unsigned long, TQBase64Encode,
              (const unsigned char* data, unsigned int dataLen, char* out, unsigned int* outLen));
TQSOFTALG_API(unsigned long, TQBase64Decode,
              (const char* text, unsigned int textLen, unsigned char* out, unsigned int* outLen));

// PKCS#7 / GM/T 0010 SignedData around a signature made on the key, as Base64
// text in out. *outLen is the capacity of out on entry and the text length on
// return; nothing is written past the capacity. cert is the signer
// certificate in DER (its length is read from its own header). 0,
// TQ_P7_FAILED, 0x10000003 or 0x10000007.
TQSOFTALG_API(unsigned long, TQCreateP7,
              (unsigned long oidSet, unsigned long mode, unsigned long alg, unsigned long hashId,
               const unsigned char* content, unsigned long contentLen, const unsigned char* cert,
               const unsigned char* sig, unsigned long sigLen, char* out, unsigned long* outLen));

// Exported beside the loader's names; no deliverable binds them.
// SM2 signature check of SM3(Z || data) (or of data taken as the digest) with
// the key of a 136-byte _SM2PUBLICKEYBLOB. 0 valid, 0x10000001 invalid.
TQSOFTALG_API(unsigned long, TQSM2VerifyHash,
              (const unsigned char* sm2PubBlob, unsigned long hashId, const unsigned char* data,
               unsigned long dataLen, const unsigned char* sig, unsigned long sigLen));
// len random bytes from the operating system's random source. 0, 0x10000007
// or 0x10000001.
TQSOFTALG_API(unsigned long, TQGenerateRand, (unsigned char* out, unsigned long len));
// Removes a trailing 0x80-then-zeros padding from the *len bytes of buf
// (padding scheme 5), in place on *len; 0.
TQSOFTALG_API(unsigned long, TrimRight80, (const unsigned char* buf, unsigned long* len));

// The names the software-algorithm loader binds, in its order.
#define TQSOFTALG_LOADER_NAMES(X) \
    X(TQCreateMessageDigest)      \
    X(TQDestroyMessageDigest)     \
    X(TQCreateCipher)             \
    X(TQDestroyCipher)            \
    X(TQSM3Digest)                \
    X(TQGenP10Context)            \
    X(TQGenP10Csr)                \
    X(TQAddPadding)               \
    X(TQStripPadding)             \
    X(TQBase64Encode)             \
    X(TQBase64Decode)             \
    X(TQCreateP7)

// The further exports that no loader binds.
#define TQSOFTALG_EXTRA_NAMES(X) \
    X(TQSM2VerifyHash)           \
    X(TQGenerateRand)            \
    X(TrimRight80)

#ifdef __cplusplus
}
#endif

#endif
