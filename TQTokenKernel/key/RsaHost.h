// RSA on the host for key pairs whose private key lives on the card: the
// public-key blob from the card's answer, the public-key operation through
// the software library's RSA object, the block a valid signature opens to,
// and the removal of the PKCS#1 v1.5 type-2 block that the card's raw
// decryption leaves.
#ifndef TQ_RSA_HOST_H
#define TQ_RSA_HOST_H

#include "CCipher.h"
#include "TQKeyBlobs.h"

namespace rsahost
{
const unsigned long kPaddingRaw = 0;
const unsigned long kPaddingPkcs1 = 6;

// The modulus length in bytes of a blob, 0 when its bit length is unusable.
unsigned long ModulusBytes(const R_RSA_PUBLIC_KEY& blob);

// The blob of the card's public-key answer, the 4-byte exponent followed by
// the modulus: a modulus shorter than 256 bytes makes a 1024-bit key, else
// 2048. 0, or 0x10000406 for an answer that is no such key.
unsigned long BlobFromCard(const unsigned char* answer, unsigned long len, R_RSA_PUBLIC_KEY* blob);

// The public-key operation of the blob through a software RSA object, with
// padding 0 (raw, k bytes in) or 6 (PKCS#1 v1.5 type 2). *outLen: capacity in,
// length out.
unsigned long PublicOp(CCipher* cipher, const R_RSA_PUBLIC_KEY& blob, unsigned long padding,
                       const unsigned char* in, unsigned long inLen, unsigned char* out,
                       unsigned long* outLen);

// The k-byte type-1 block a signature of hash must open to. With flag set
// (tested as 16 bits), hashAlgId names the DigestInfo: the kernel's ids 1 to
// 7 and the signature ids 20 to 23, 8 none. Without it, the block the card
// signs for such an input: the DigestInfo its length names (16 MD5, 20 SHA-1,
// 32 SHA-256, 48 SHA-384, 64 SHA-512), the input itself when it is k bytes,
// else the input as given. 0 or 0x10000007.
unsigned long SignedBlock(unsigned long flag, unsigned long hashAlgId, unsigned long bits,
                          const unsigned char* hash, unsigned long hashLen, unsigned char* out,
                          unsigned long* outLen);

// The message of a k-byte PKCS#1 v1.5 type-2 block (00 02, at least eight
// non-zero bytes, 00). 0, 0x10000005 with the length when out is short, or
// 0x10000407 for a block that is not one.
unsigned long StripType2(const unsigned char* block, unsigned long k, unsigned char* out,
                         unsigned long* outLen);
}  // namespace rsahost

#endif
