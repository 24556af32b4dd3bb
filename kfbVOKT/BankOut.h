// How every bank call hands a result to a caller's area.
#ifndef KFB_BANK_OUT_H
#define KFB_BANK_OUT_H

#include <cstddef>
#include <cstring>
#include <vector>

namespace kfb
{
// The n bytes and a terminator after them into out, an area of *outLen
// bytes. Without out, *outLen becomes the length the call needs, the
// terminator counted, and the answer is 0; an area too small for both
// answers 1004 with that length and is left as it was. Once copied, *outLen
// is the result's length without the terminator. 105 without outLen.
int PutOut(const void* bytes, size_t n, char* out, int* outLen);

// Byte strings into a caller's table of as many entries { data[], len }:
// false for one longer than an entry's data.
template <typename Entry>
bool PutEntries(const std::vector<std::vector<unsigned char>>& parts, Entry* entries)
{
    for (size_t i = 0; i < parts.size(); ++i)
    {
        if (parts[i].size() > sizeof entries[i].data)
            return false;
        memcpy(entries[i].data, parts[i].data(), parts[i].size());
        entries[i].len = parts[i].size();
    }
    return true;
}
}  // namespace kfb

#endif
