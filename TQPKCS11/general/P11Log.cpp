#include "P11Log.h"

#include <atomic>
#include <cstdarg>
#include <ctime>

#include <unistd.h>

#include "TQLog.h"
#include "tq_paths.h"

namespace
{
// A folder found missing is looked for again after a second: a process
// that calls often asks the file system once a second, not once a line.
const long kLookAgainMs = 1000;
std::atomic<long> g_missingSince{-1};

long nowMs()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
    return static_cast<long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

bool folderThere()
{
    const long missing = g_missingSince.load(std::memory_order_relaxed);
    const long now = nowMs();
    if (missing >= 0 && now - missing < kLookAgainMs)
        return false;
    if (access(TQ_PATH_P11_LOG_DIR, F_OK) == 0)
    {
        g_missingSince.store(-1, std::memory_order_relaxed);
        return true;
    }
    g_missingSince.store(now, std::memory_order_relaxed);
    return false;
}
}  // namespace

void OCK_LOG_DEBUG(const char* format, ...)
{
    if (!folderThere())
        return;
    va_list args;
    va_start(args, format);
    TQLog::WriteTaggedLineTo(TQ_PATH_P11_LOG_FILE, "TQPKCS11", format, args);
    va_end(args);
}
