// The key daemon's record as text (TQDaemonRecord.h), apart from the file
// work, so that the parser's fuzz target needs nothing else.
#include <cstdio>
#include <cstring>

#include "TQDaemonRecord.h"

namespace
{
const char kWord[] = "kfbdaemon";
const char* const kStates[] = {"starting", "ready"};

// A decimal number at *p of at most 19 digits without leading zeros; *p is
// moved past it.
bool number(const char** p, const char* end, unsigned long long* value)
{
    const char* q = *p;
    unsigned long long v = 0;
    int digits = 0;
    while (q < end && *q >= '0' && *q <= '9')
    {
        if (++digits > 19)
            return false;
        v = v * 10 + static_cast<unsigned long long>(*q - '0');
        ++q;
    }
    if (digits == 0 || (digits > 1 && **p == '0'))
        return false;
    *p = q;
    *value = v;
    return true;
}

bool word(const char** p, const char* end, const char* expected)
{
    const size_t n = strlen(expected);
    if (static_cast<size_t>(end - *p) < n || memcmp(*p, expected, n) != 0)
        return false;
    *p += n;
    return true;
}
}  // namespace

std::string TQFormatDaemonRecord(const TQDaemonRecord& record)
{
    char text[kTQDaemonRecordMaxText];
    snprintf(text, sizeof text, "%s %ld %llu %lu %lu %s\n", kWord,
             static_cast<long>(record.daemon.pid), record.daemon.start,
             static_cast<unsigned long>(record.daemon.uid),
             static_cast<unsigned long>(record.daemon.euid),
             kStates[record.state == TQDaemonState::Ready ? 1 : 0]);
    return text;
}

bool TQParseDaemonRecord(const char* text, size_t length, TQDaemonRecord* record)
{
    if (text == nullptr || record == nullptr || length == 0 || length > kTQDaemonRecordMaxText)
        return false;
    const char* p = text;
    const char* end = text + length;
    unsigned long long pid = 0, start = 0, uid = 0, euid = 0;
    if (!word(&p, end, kWord) || !word(&p, end, " ") || !number(&p, end, &pid) ||
        !word(&p, end, " ") || !number(&p, end, &start) || !word(&p, end, " ") ||
        !number(&p, end, &uid) || !word(&p, end, " ") || !number(&p, end, &euid) ||
        !word(&p, end, " "))
        return false;
    int state = -1;
    for (int s = 0; s < 2 && state < 0; ++s)
    {
        const char* q = p;
        if (word(&q, end, kStates[s]) && word(&q, end, "\n") && q == end)
            state = s;
    }
    // A pid the kernel hands out fits in an int; user ids in 32 bits.
    if (state < 0 || pid < 1 || pid > 0x7fffffffULL || uid > 0xffffffffULL || euid > 0xffffffffULL)
        return false;
    TQDaemonRecord r;
    r.daemon.pid = static_cast<pid_t>(pid);
    r.daemon.start = start;
    r.daemon.uid = static_cast<uid_t>(uid);
    r.daemon.euid = static_cast<uid_t>(euid);
    r.state = state == 1 ? TQDaemonState::Ready : TQDaemonState::Starting;
    *record = r;
    return true;
}
