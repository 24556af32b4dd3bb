/*
 * Finds an earlier running copy of the program through /proc and asks it to show its window. A
 * process counts when it has the same real user and the same resolved executable, and started
 * before this one. The signal is sent only once the target has a handler for it, so the search
 * result is passed to a wait that checks the process again on each round.
 */
#include "SingleInstance.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include "ProcessStart.h"

namespace
{
std::string procFile(pid_t pid, const char* name)
{
    return "/proc/" + std::to_string(pid) + "/" + name;
}

// The resolved program of the process, empty when it cannot be read.
std::string programOf(pid_t pid)
{
    char exe[PATH_MAX];
    // readlink writes no terminator, so the string is built from the returned length.
    const ssize_t n = readlink(procFile(pid, "exe").c_str(), exe, sizeof exe - 1);
    if (n <= 0)
        return std::string();
    return std::string(exe, static_cast<size_t>(n));
}

// A line "Key:\t..." of /proc/<pid>/status.
bool statusField(pid_t pid, const char* key, std::string* value)
{
    FILE* f = fopen(procFile(pid, "status").c_str(), "re");
    if (f == nullptr)
        return false;
    char line[512];
    const size_t keyLen = strlen(key);
    bool found = false;
    while (!found && fgets(line, sizeof line, f))
    {
        // The colon must follow directly, so a longer field name that begins with the key does not
        // match.
        if (strncmp(line, key, keyLen) == 0 && line[keyLen] == ':')
        {
            *value = line + keyLen + 1;
            found = true;
        }
    }
    fclose(f);
    return found;
}

bool realUidOf(pid_t pid, uid_t* uid)
{
    std::string v;
    if (!statusField(pid, "Uid", &v))
        return false;
    char* end = nullptr;
    // The Uid line lists several ids; parsing skips the leading tab and stops after the first, the
    // real one.
    const unsigned long u = strtoul(v.c_str(), &end, 10);
    if (end == v.c_str())
        return false;
    *uid = static_cast<uid_t>(u);
    return true;
}

bool catchesSignal(pid_t pid, int signum)
{
    std::string v;
    if (!statusField(pid, "SigCgt", &v))
        return false;
    char* end = nullptr;
    const unsigned long long mask = strtoull(v.c_str(), &end, 16);
    // Signal n is bit n - 1 of the hexadecimal mask: where SIGUSR2 is 12, bit 11 (0x800) is
    // tested.
    return end != v.c_str() && (mask >> (signum - 1)) & 1ULL;
}

// The program's own path resolved, as the kernel shows it in /proc.
std::string resolved(const char* path)
{
    char real[PATH_MAX];
    return realpath(path, real) ? std::string(real) : std::string();
}

// The pid breaks a tie: with equal start times, pid 40 comes before 41, so both processes reach
// the same verdict.
bool earlier(unsigned long long aStart, pid_t a, unsigned long long bStart, pid_t b)
{
    return aStart < bStart || (aStart == bStart && a < b);
}
}  // namespace

// A failure to read its own data or /proc gives false, and the caller then starts as if alone.
bool findOtherInstance(const char* path, pid_t* pid)
{
    if (path == nullptr || pid == nullptr)
        return false;
    const std::string program = resolved(path);
    const pid_t self = getpid();
    unsigned long long selfStart = 0;
    bool gone = false;
    if (program.empty() || !ReadProcessStart(self, &selfStart, &gone))
        return false;
    const uid_t uid = getuid();

    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        return false;
    bool found = false;
    pid_t best = 0;
    unsigned long long bestStart = 0;
    while (dirent* e = readdir(proc))
    {
        char* end = nullptr;
        const long p = strtol(e->d_name, &end, 10);
        // Passes over names that are not wholly a number, and this process itself.
        if (end == e->d_name || *end != '\0' || p <= 0 || p == self)
            continue;
        const pid_t other = static_cast<pid_t>(p);
        uid_t owner = 0;
        unsigned long long start = 0;
        if (!realUidOf(other, &owner) || owner != uid || programOf(other) != program)
            continue;
        if (!ReadProcessStart(other, &start, &gone) || gone)
            continue;
        // Later copies are ignored; otherwise two simultaneous starts would each find the other
        // and both leave.
        if (!earlier(start, other, selfStart, self))
            continue;
        if (!found || earlier(start, other, bestStart, best))
        {
            found = true;
            best = other;
            bestStart = start;
        }
    }
    closedir(proc);
    if (found)
        *pid = best;
    return found;
}

bool showOtherInstance(pid_t pid, const char* path, long waitMs)
{
    const std::string program = path ? resolved(path) : std::string();
    const timespec step = {0, 20 * 1000 * 1000};
    // Checks come 20 ms apart, the first at once: a waitMs of 3000 allows 151 checks with 150
    // sleeps between them.
    for (long waited = 0;; waited += 20)
    {
        uid_t owner = 0;
        // Still the same user's key manager (the pid may have ended meanwhile).
        if (program.empty() || programOf(pid) != program || !realUidOf(pid, &owner) ||
            owner != getuid())
            return false;
        // The default action of SIGUSR2 ends a process, so sending it before the handler is
        // installed would kill the starting instance.
        if (catchesSignal(pid, SIGUSR2))
            return kill(pid, SIGUSR2) == 0;
        if (waited >= waitMs)
            return false;
        nanosleep(&step, nullptr);
    }
}
