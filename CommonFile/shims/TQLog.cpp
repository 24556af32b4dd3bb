#include "TQLog.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "PlatformApi.h"
#include "TQOneName.h"
#include "tq_paths.h"

namespace
{
bool ownerTrusted(const struct stat& st)
{
    return st.st_uid == geteuid() || st.st_uid == 0;
}

// The log file at path opened for one append, or -1. The log folders sit
// where any local user may make them first: only a folder of this user or
// root that nobody else may write into (unless it is sticky) is written to,
// and in it only a regular file of one name of this user or root. Nothing is
// followed and nothing waited for: a planted link (symbolic or hard), pipe or
// device is skipped at once.
// The lines name the key and the calls made with it: a log is its user's
// alone (0600), also one an older program left open to others.
int openLogFile(const char* path)
{
    const char* slash = strrchr(path, '/');
    const char* name = slash != nullptr ? slash + 1 : path;
    if (*name == '\0')
        return -1;
    const std::string folder = slash == nullptr ? "."
                               : slash == path  ? "/"
                                                : std::string(path, slash - path);
    int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0)
        return -1;
    struct stat st;
    bool trusted = fstat(dir, &st) == 0 && S_ISDIR(st.st_mode) && ownerTrusted(st) &&
                   ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0);
    int fd = -1;
    if (trusted)
        fd = openat(dir, name,
                    O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                    0600);
    close(dir);
    // One name only: a second one is a hard link another user made in the
    // folder (a sticky one), to a file of root's or of this user's.
    if (fd >= 0 && (fstat(fd, &st) != 0 || !TQOneNameRegularFile(st) || !ownerTrusted(st)))
    {
        close(fd);
        fd = -1;
    }
    if (fd >= 0 && st.st_uid == geteuid() && (st.st_mode & 077) != 0)
        fchmod(fd, st.st_mode & 0700);
    return fd;
}

// The source's place, or a tag of its own (tag set: "<tag> : ").
void appendLine(const char* path, const char* file, long line, const char* tag, const char* format,
                va_list args)
{
    // Nothing is formatted while the log is off.
    int fd = openLogFile(path);
    if (fd < 0)
        return;
    time_t now = time(nullptr);
    struct tm tmNow;
    localtime_r(&now, &tmNow);
    char stamp[64];
    snprintf(stamp, sizeof stamp, "%d/%.2d/%.2d %.2d:%.2d:%.2d", tmNow.tm_year + 1900,
             tmNow.tm_mon + 1, tmNow.tm_mday, tmNow.tm_hour, tmNow.tm_min, tmNow.tm_sec);

    char head[512];
    int headLen =
        tag != nullptr
            ? snprintf(head, sizeof head, "%s %s : Process(%ld)_Thread(%ld)-->", stamp, tag,
                       GetCurrentProcessId(), static_cast<long>(GetCurrentThreadId()))
            : snprintf(head, sizeof head, "%s %s(%ld): Process(%ld)_Thread(%ld)-->", stamp,
                       file ? file : "", line, GetCurrentProcessId(),
                       static_cast<long>(GetCurrentThreadId()));
    std::string text(head, headLen > 0 ? std::min<size_t>(headLen, sizeof head - 1) : 0);

    va_list copy;
    va_copy(copy, args);
    int need = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (need > 0)
    {
        size_t at = text.size();
        text.resize(at + static_cast<size_t>(need) + 1);
        vsnprintf(&text[at], static_cast<size_t>(need) + 1, format, args);
        text.resize(at + static_cast<size_t>(need));
    }
    // A tagged line's format carries its own line end.
    if (tag == nullptr || text.empty() || text.back() != '\n')
        text.push_back('\n');

    // One write keeps lines of concurrent writers whole.
    ssize_t ignored = write(fd, text.data(), text.size());
    (void)ignored;
    close(fd);
}

void writeLine(const char* path, const char* file, long line, const char* format, va_list args)
{
    unsigned long saved = GetLastError();
    appendLine(path, file, line, nullptr, format, args);
    SetLastError(saved);
}
}  // namespace

void TQLog::WriteLog(unsigned long /*level*/, const char* file, long line, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    writeLine(TQ_PATH_LOG_FILE, file, line, format, args);
    va_end(args);
}

void TQLog::DaemonWriteLog(unsigned long /*level*/, const char* file, long line, const char* format,
                           ...)
{
    va_list args;
    va_start(args, format);
    writeLine(TQ_PATH_DAEMON_LOG_FILE, file, line, format, args);
    va_end(args);
}

void TQLog::WriteLineTo(const char* path, const char* file, long line, const char* format,
                        va_list args)
{
    unsigned long saved = GetLastError();
    if (path != nullptr && path[0] != '\0' && format != nullptr)
        appendLine(path, file, line, nullptr, format, args);
    SetLastError(saved);
}

void TQLog::WriteTaggedLineTo(const char* path, const char* tag, const char* format, va_list args)
{
    unsigned long saved = GetLastError();
    if (path != nullptr && path[0] != '\0' && tag != nullptr && format != nullptr)
        appendLine(path, nullptr, 0, tag, format, args);
    SetLastError(saved);
}
