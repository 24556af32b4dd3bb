// libFuzzer target of the records the kernel reads from the card: the token
// information record (label field, PIN state), the long-label extension, a
// container table and the PIN record. The input is cut into those pieces;
// every result is checked against the bytes it came from.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "container/ContainerRecord.h"
#include "pin/PinRecord.h"
#include "tokeninfo/TokenInfoRecord.h"

namespace
{
void check(bool ok)
{
    if (!ok)
        abort();
}

void tokenInfo(const unsigned char* data, size_t size)
{
    unsigned long length = tokeninfo::LabelLength(data, static_cast<unsigned long>(size));
    check(length <= size && length <= TQ_TOKEN_LABEL_FIELD);
    if (size < TQ_TOKEN_INFO_LEN + TQ_PIN_RECORD_LEN)
        return;
    std::vector<unsigned char> record(data, data + TQ_TOKEN_INFO_LEN);
    tokeninfo::ClearLabelBlanks(record.data());
    tokeninfo::ApplyUserPinState(record.data(), data + TQ_TOKEN_INFO_LEN);
    // The label stays as it was up to its length; NUL bytes follow it.
    check(memcmp(record.data(), data, length) == 0);
    for (unsigned long i = length; i < TQ_TOKEN_LABEL_FIELD; ++i)
        check(record[i] == 0);
    check(memcmp(record.data() + 104, data + 104, TQ_TOKEN_INFO_LEN - 104) == 0);
}

void longLabel(const unsigned char* data, size_t size)
{
    const unsigned char* part = nullptr;
    unsigned long n = 0;
    if (tokeninfo::LongLabelPart(data, static_cast<unsigned long>(size), &part, &n))
        check(part == data + 2 && n <= TQ_LONG_LABEL_MAX && 2 + n <= size);
    unsigned char out[TQ_LONG_LABEL_BUFFER];
    unsigned long w = tokeninfo::ComposeLongLabel(data, static_cast<unsigned long>(size), out);
    check(w == 0 || (w == size - 30 && out[1] == size - 32));
}

void containers(const unsigned char* data, size_t size)
{
    for (size_t at = 0; at + TQ_CONTAINER_RECORD_SIZE <= size; at += TQ_CONTAINER_RECORD_SIZE)
    {
        ContainerRecord r = ContainerRecord::Parse(data + at);
        check(r.name.size() <= TQ_CONTAINER_NAME_MAX);
        unsigned char again[TQ_CONTAINER_RECORD_SIZE];
        r.Compose(again);
        ContainerRecord back = ContainerRecord::Parse(again);
        check(back.name == r.name && back.status == r.status && back.type == r.type &&
              back.signIndex == r.signIndex && back.exchgIndex == r.exchgIndex &&
              back.caCertIndex == r.caCertIndex && back.attribute == r.attribute);
        check(memcmp(again + TQ_CONTAINER_NAME_FIELD, data + at + TQ_CONTAINER_NAME_FIELD,
                     TQ_CONTAINER_RECORD_SIZE - TQ_CONTAINER_NAME_FIELD) == 0);
    }
}

void pinRecord(const unsigned char* data, size_t size)
{
    PinRecord r;
    bool ok = r.Take(data, static_cast<unsigned long>(size));
    check(ok == (size >= TQ_PIN_RECORD_LEN));
    if (ok)
        check(r.TriesLeft() <= 15 && r.Locked() == (data[1] == 0));
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size)
{
    // The first byte picks the record; the rest is what the card answered.
    if (size == 0)
        return 0;
    std::vector<unsigned char> answer(data + 1, data + size);
    const unsigned char* p = answer.data();
    switch (data[0] % 4)
    {
        case 0:
            tokenInfo(p, answer.size());
            break;
        case 1:
            longLabel(p, answer.size());
            break;
        case 2:
            containers(p, answer.size());
            break;
        default:
            pinRecord(p, answer.size());
            break;
    }
    return 0;
}
