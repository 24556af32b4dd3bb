/*
 * Converts one container record between its bytes and a ContainerRecord, with one set of word
 * offsets for both directions.
 */
#include "container/ContainerRecord.h"

#include <cstring>

#include "TQBytes.h"

namespace
{
enum
{
    kAttrAt = 256,
    kTypeAt = 260,
    kStatusAt = 264,
    kSignAt = 268,
    kExchgAt = 272,
    kCaAt = 276,
};
}  // namespace

ContainerRecord ContainerRecord::Parse(const unsigned char* record)
{
    ContainerRecord r;
    // A free record, all 0xFF, has no NUL, so its name comes out as 255 bytes of 0xFF; test Free()
    // before using the name.
    const void* nul = memchr(record, 0, TQ_CONTAINER_NAME_MAX);
    size_t n = nul ? static_cast<size_t>(static_cast<const unsigned char*>(nul) - record)
                   : TQ_CONTAINER_NAME_MAX;
    r.name.assign(reinterpret_cast<const char*>(record), n);
    r.attribute = TQGetLE32(record + kAttrAt);
    r.type = TQGetLE32(record + kTypeAt);
    r.status = TQGetLE32(record + kStatusAt);
    r.signIndex = TQGetLE32(record + kSignAt);
    r.exchgIndex = TQGetLE32(record + kExchgAt);
    r.caCertIndex = TQGetLE32(record + kCaAt);
    return r;
}

void ContainerRecord::Compose(unsigned char* record) const
{
    memset(record, 0, TQ_CONTAINER_NAME_FIELD);
    // One byte of the 256 always stays zero: a name of 300 characters is cut to 255 and byte 255
    // remains the NUL that ends it.
    size_t n = name.size() < TQ_CONTAINER_NAME_MAX ? name.size() : TQ_CONTAINER_NAME_MAX;
    memcpy(record, name.data(), n);
    TQPutLE32(record + kAttrAt, attribute);
    TQPutLE32(record + kTypeAt, type);
    TQPutLE32(record + kStatusAt, status);
    TQPutLE32(record + kSignAt, signIndex);
    TQPutLE32(record + kExchgAt, exchgIndex);
    TQPutLE32(record + kCaAt, caCertIndex);
}
