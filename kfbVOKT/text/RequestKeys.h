// The public keys of PKCS#10 certificate requests in the form the key's
// attestation compares, and the lists the bank's pages pass them in.
//
// A key blob is, for RSA, the modulus length (16 bits, big-endian: 128 or
// 256), the modulus and 00 03 01 00 01; for SM2, 00 20 X 00 20 Y.
#ifndef KFB_REQUEST_KEYS_H
#define KFB_REQUEST_KEYS_H

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace kfbtext
{
const size_t kSm2BlobLen = 68;
const size_t kSm2CoordLen = 32;

// The key blob of a public key given as the RSA modulus (128 or 256 bytes)
// or as SM2's X and Y (64 bytes): false for any other length.
bool BlobOfPublicKey(const unsigned char* key, size_t len, std::vector<unsigned char>* blob);

// The key blob of a DER certificate request: false when the request cannot
// be walked or its key is neither an RSA key of 1024 or 2048 bits nor an
// uncompressed SM2 point.
bool PubkeyFromRequest(const unsigned char* der, size_t len, std::vector<unsigned char>* blob);

// The DER elements of tag 0x30 laid end to end from the start, each whole
// (tag, length and contents) as (offset, length), up to the first byte that
// does not begin one inside the bytes.
std::vector<std::pair<size_t, size_t>> SequencesOf(const unsigned char* der, size_t len);

// The length a blob has by its first two bytes (0 for none).
size_t BlobLength(const unsigned char* blob, size_t available);

// The blobs of a list joined by "||" as (offset, length): false unless every
// blob has the length its first two bytes give and is followed by "||" and
// another blob or by the end of the list.
bool SplitBlobList(const unsigned char* list, size_t len,
                   std::vector<std::pair<size_t, size_t>>* blobs);

// The parts of a text joined by "||" (an empty text has none).
std::vector<std::string> SplitList(const std::string& text);
}  // namespace kfbtext

#endif
