// One record of the container file 0003: 280 bytes, the name (NUL-terminated,
// zero-filled) and six 32-bit little-endian words. A free record is 280 bytes
// of 0xFF.
#ifndef TQ_CONTAINER_RECORD_H
#define TQ_CONTAINER_RECORD_H

#include <stdint.h>

#include <string>

#define TQ_CONTAINER_NAME_FIELD       256
#define TQ_CONTAINER_NAME_MAX         255
#define TQ_CONTAINER_RECORD_SIZE      280
#define TQ_CONTAINER_ATTR_NEW         0x2A1F0000UL
#define TQ_CONTAINER_STATUS_FREE      0xFFFFFFFFUL
#define TQ_CONTAINER_STATUS_CREATED   1UL
#define TQ_CONTAINER_STATUS_KEY_BOUND 4UL
#define TQ_CONTAINER_TYPE_RSA         1UL
#define TQ_CONTAINER_TYPE_SM2         2UL
#define TQ_CONTAINER_TYPE_NONE        8UL
#define TQ_CONTAINER_INDEX_NONE       0xFFFFFFFFUL

struct ContainerRecord
{
    std::string name;  // at most 255 characters
    uint32_t attribute = static_cast<uint32_t>(TQ_CONTAINER_ATTR_NEW);
    uint32_t type = static_cast<uint32_t>(TQ_CONTAINER_TYPE_NONE);
    uint32_t status = static_cast<uint32_t>(TQ_CONTAINER_STATUS_FREE);
    uint32_t signIndex = static_cast<uint32_t>(TQ_CONTAINER_INDEX_NONE);
    uint32_t exchgIndex = static_cast<uint32_t>(TQ_CONTAINER_INDEX_NONE);
    uint32_t caCertIndex = static_cast<uint32_t>(TQ_CONTAINER_INDEX_NONE);

    bool Free() const { return status == TQ_CONTAINER_STATUS_FREE; }

    // The record's fields; the name ends at its first NUL or after 255
    // characters, whichever comes first.
    static ContainerRecord Parse(const unsigned char* record);
    // The 280 bytes: the name (its first 255 characters) with a NUL and zeros
    // after it, then the words.
    void Compose(unsigned char* record) const;
};

#endif
