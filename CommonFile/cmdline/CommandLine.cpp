#include "CommandLine.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <climits>

#include <unistd.h>

namespace
{
// The path resolved as the kernel shows programs in /proc.
std::string resolvedPath(const char* path)
{
    char real[PATH_MAX];
    return realpath(path, real) != nullptr ? std::string(real) : std::string();
}
}  // namespace

extern "C" {

int ProcessRunsProgram(long pid, const char* fullPath)
{
    if (pid <= 0 || fullPath == nullptr)
        return 0;
    const std::string program = resolvedPath(fullPath);
    if (program.empty())
        return 0;
    char exe[PATH_MAX];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t n = readlink(link.c_str(), exe, sizeof exe - 1);
    if (n <= 0)
        return 0;
    const std::string shown(exe, static_cast<size_t>(n));
    return shown == program || shown == program + " (deleted)" ? 1 : 0;
}

TQ_OPTION g_options[] = {{"-d", 0}, {"-sys", 0}, {nullptr, 0}};

int parse_commandline(int argc, char** argv)
{
    if (argc < 2 || argv == nullptr)
        return 0;
    for (int i = 1; i < argc; ++i)
    {
        if (argv[i] == nullptr)
            continue;
        for (TQ_OPTION* o = g_options; o->name; ++o)
            if (strcmp(o->name, argv[i]) == 0)
                o->flag = 1;
    }
    return 0;
}

int findpid_selfProcess(long* pid, const char* fullPath)
{
    return findpid_selfProcessCounted(pid, fullPath, nullptr);
}

int findpid_selfProcessCounted(long* pid, const char* fullPath, int (*counts)(long pid))
{
    if (fullPath == nullptr || *fullPath == '\0')
        return 0;
    // A fixed command: the path is matched here, never handed to a shell.
    FILE* ps = popen("ps -eo pid,pcpu,vsz,rss,args", "r");
    if (ps == nullptr)
        return 0;

    const size_t kMaxLines = 20;
    std::vector<long> pids;
    char line[4096];
    while (fgets(line, sizeof line, ps))
    {
        // Fields: pid, CPU share, virtual size, resident size, then the command word.
        char* save = nullptr;
        char* fields[5] = {};
        char* tok = strtok_r(line, " \t\r\n", &save);
        int n = 0;
        while (tok && n < 5)
        {
            fields[n++] = tok;
            tok = n < 5 ? strtok_r(nullptr, " \t\r\n", &save) : nullptr;
        }
        if (n < 5 || strcmp(fields[4], fullPath) != 0)
            continue;
        char* end = nullptr;
        long p = strtol(fields[0], &end, 10);
        if (end == fields[0] || *end != '\0')
            continue;
        // Any process can carry the path as its command; only the program counts.
        if (counts != nullptr ? counts(p) == 0 : !ProcessRunsProgram(p, fullPath))
            continue;
        if (pids.size() < kMaxLines)
            pids.push_back(p);
    }
    pclose(ps);

    if (pids.size() <= 1)
        return 0;
    if (pids.front() == static_cast<long>(getpid()))
        return 0;
    long smallest = pids.front();
    for (long p : pids)
        if (p < smallest)
            smallest = p;
    if (pid)
        *pid = smallest;
    return 1;
}

unsigned long GetPinDegree(const char* pin)
{
    if (pin == nullptr || strlen(pin) != 8)
        return 0xFF00;
    bool upper = false, lower = false, digit = false;
    for (int i = 0; i < 8; ++i)
    {
        char c = pin[i];
        upper |= (c >= 'A' && c <= 'Z');
        lower |= (c >= 'a' && c <= 'z');
        digit |= (c >= '0' && c <= '9');
    }
    if (upper && lower && digit)
        return 0xFF02;
    if (digit && (upper != lower))
        return 0xFF01;
    return 0xFF00;
}

int ccidShortName(const char* name, char* out)
{
    if (name == nullptr || out == nullptr)
        return 1;
    size_t len = strlen(name);
    if (len <= 5)
        return 1;
    // First ten characters (fewer for a short name), the characters five and
    // four places from the end, and the last two.
    size_t head = len < 10 ? len : 10;
    memcpy(out, name, head);
    out[head] = name[len - 5];
    out[head + 1] = name[len - 4];
    out[head + 2] = name[len - 2];
    out[head + 3] = name[len - 1];
    out[head + 4] = '\0';
    return 0;
}

void formatLabelName(unsigned char* label, int size)
{
    if (label == nullptr || size <= 0)
        return;
    int i = size;
    while (i > 0 && label[i - 1] == ' ')
        label[--i] = 0;
    int zeros = 0;
    while (zeros < size && label[size - 1 - zeros] == 0)
        ++zeros;
    // Blanks only in whole UTF-16 units counted from the end, so the high byte
    // of the label's last character stays zero.
    zeros -= zeros % 2;
    memset(label + size - zeros, ' ', static_cast<size_t>(zeros));
}

}  // extern "C"
