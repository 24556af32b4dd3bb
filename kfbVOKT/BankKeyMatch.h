// The key pairs of a key's containers compared with the key blobs of
// certificate requests and certificates (RequestKeys.h).
#ifndef KFB_BANK_KEY_MATCH_H
#define KFB_BANK_KEY_MATCH_H

#include <cstddef>
#include <cstdint>

namespace kfb
{
const unsigned long kContainerRsa = 1, kContainerSm2 = 2;

// A number attribute of a container: false when it cannot be read.
bool ReadContainerNumber(void* hContainer, unsigned long attr, uint64_t* value);

// The key object of a container's signature (3) or exchange (4) pair, closed
// when it goes; null without one.
struct ContainerKey
{
    void* h = nullptr;
    ContainerKey(void* hContainer, unsigned long attr);
    ~ContainerKey();
    ContainerKey(const ContainerKey&) = delete;
    ContainerKey& operator=(const ContainerKey&) = delete;
};

// Whether the key object's public key is the blob's, for a container of the
// type (1 RSA, 2 SM2); the blob has the length its first two bytes give.
bool SameKey(void* hKey, void* hDevice, unsigned long type, const unsigned char* blob,
             size_t blobLen);

// A number attribute of a key object (0 algorithm, 3 length in bits, 5 card
// key index); the kernel's code.
unsigned long KeyNumber(void* hKey, void* hDevice, unsigned long attr, uint64_t* value);

// The key's card key index; the kernel's code.
unsigned long CardKeyIndex(void* hKey, void* hDevice, uint64_t* index);
}  // namespace kfb

#endif
