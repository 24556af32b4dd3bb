// The digest calls: hash objects and the one-shot digest.
#ifndef TQ_HASH_CALLS_H
#define TQ_HASH_CALLS_H

unsigned long KeyCreateHashObject(unsigned long hashAlgId, void** phHash);
unsigned long KeyHashUpdate(void* hHash, const unsigned char* data, unsigned long len);
unsigned long KeyHashFinal(void* hHash, unsigned char* out, unsigned long* outLen);
unsigned long KeyDestroyHashObject(void* hHash);
// A null out or a short buffer returns TQ_ERROR_BUFFER_TOO_SMALL with the needed size in *outLen,
// so the length can be asked for first; data must be given even then.
unsigned long KeyMessageDigest(void* hDevice, const unsigned char* data, unsigned long len,
                               unsigned long hashAlgId, unsigned long bOnCard, unsigned char* out,
                               unsigned long* outLen);

#endif
