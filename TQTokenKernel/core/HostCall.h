// A host call: the frame a host library puts around the kernel calls of one
// of its own calls (TQToken_BeginHostCall to TQToken_EndHostCall), on one
// thread. What a short read of the key answered in it (a file's bytes, a PIN
// record) answers the same read again in the same call, through any device
// of the same reader, while nothing that may change what the key answers
// went to any device of the process since: each of the provider's and the
// flows' calls reads what it needs, and the key is asked once. One longer
// read is kept beside the short ones: the container table, which a call
// that opens several containers by name reads for each of them.
#ifndef TQ_KERNEL_HOST_CALL_H
#define TQ_KERNEL_HOST_CALL_H

#include <atomic>
#include <cstdint>
#include <cstring>

#include "CTQDevice.h"

namespace hostcall
{
// Operations that may change what a key answers, or whose outcome is not
// known: every command but a read, any failed exchange, an open, a reset.
inline std::atomic<uint64_t> g_changes{0};

const uint32_t kPinRecord = 0x10000;  // plus the PIN type; below it a file's id
const unsigned long kReadRoom = 256;
const unsigned kReadsKept = 4;
const unsigned long kLongReadRoom = 8192;

// Plain data: a thread-local with a destructor would keep the library from
// being unloaded while the thread lives.
template <unsigned long Room>
struct ReadOf
{
    uint64_t changes;
    uint64_t devType;
    char reader[TQ_DEV_NAME_LEN];
    uint32_t what;
    unsigned long at;
    unsigned long len;
    unsigned char bytes[Room];
};
using Read = ReadOf<kReadRoom>;
using LongRead = ReadOf<kLongReadRoom>;
struct Reads
{
    unsigned depth;
    unsigned count;
    Read kept[kReadsKept];
    bool hasLong;
    LongRead longRead;
};
inline thread_local Reads t_reads;

inline void KeyMayChange()
{
    ++g_changes;
}

inline uint64_t Changes()
{
    return g_changes.load();
}

inline void Enter()
{
    ++t_reads.depth;
}

inline void Leave()
{
    if (t_reads.depth > 0 && --t_reads.depth == 0)
    {
        t_reads.count = 0;
        t_reads.hasLong = false;
    }
}

template <class R>
bool sameReader(const R& r, const CTQDevice* device)
{
    return r.devType == device->m_ulDevType &&
           strncmp(r.reader, device->m_szDevName, sizeof r.reader) == 0;
}

// Whether the kept read holds the len bytes from at on; copied to out.
template <class R>
bool answers(const R& r, uint64_t now, const CTQDevice* device, uint32_t what, unsigned long at,
             unsigned char* out, unsigned long len)
{
    if (r.changes != now || r.what != what || !sameReader(r, device) || at < r.at ||
        at - r.at > r.len || len > r.len - (at - r.at))
        return false;
    if (len > 0)
        memcpy(out, r.bytes + (at - r.at), len);
    return true;
}

template <class R>
void fill(R& r, const CTQDevice* device, uint32_t what, unsigned long at,
          const unsigned char* bytes, unsigned long len, uint64_t changes)
{
    r.changes = changes;
    r.devType = device->m_ulDevType;
    strncpy(r.reader, device->m_szDevName, sizeof r.reader);
    r.what = what;
    r.at = at;
    r.len = len;
    if (len > 0)
        memcpy(r.bytes, bytes, len);
}

// The len bytes from at on of what a read of the call answered, when one
// holds them still.
inline bool Kept(const CTQDevice* device, uint32_t what, unsigned long at, unsigned char* out,
                 unsigned long len)
{
    if (t_reads.depth == 0 || device == nullptr)
        return false;
    const uint64_t now = Changes();
    for (unsigned i = 0; i < t_reads.count; ++i)
        if (answers(t_reads.kept[i], now, device, what, at, out, len))
            return true;
    return t_reads.hasLong && answers(t_reads.longRead, now, device, what, at, out, len);
}

// Keeps a read's answer for the rest of the call when nothing that may
// change the key went to any device while it was read (changesBefore: the
// count taken before it).
inline void Keep(const CTQDevice* device, uint32_t what, unsigned long at,
                 const unsigned char* bytes, unsigned long len, uint64_t changesBefore)
{
    if (t_reads.depth == 0 || device == nullptr || len > kLongReadRoom ||
        Changes() != changesBefore)
        return;
    if (len > kReadRoom)
    {
        fill(t_reads.longRead, device, what, at, bytes, len, changesBefore);
        t_reads.hasLong = true;
        return;
    }
    if (t_reads.count == kReadsKept)
    {
        memmove(&t_reads.kept[0], &t_reads.kept[1], sizeof(Read) * (kReadsKept - 1));
        --t_reads.count;
    }
    fill(t_reads.kept[t_reads.count++], device, what, at, bytes, len, changesBefore);
}
}  // namespace hostcall

#endif
