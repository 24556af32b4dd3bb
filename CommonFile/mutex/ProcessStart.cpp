/*
 * Finds a process's state and start by counting the blank-separated fields of its /proc/<pid>/stat
 * line.
 */
#include "ProcessStart.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

bool ReadProcessStart(pid_t pid, unsigned long long* startTicks, bool* gone)
{
    *gone = false;
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE* f = fopen(path, "re");
    if (f == nullptr)
    {
        *gone = (errno == ENOENT);
        return false;
    }
    char line[1024];
    size_t n = fread(line, 1, sizeof line - 1, f);
    fclose(f);
    line[n] = '\0';
    // The command name may hold blanks and parentheses: fields follow the last ')'.
    const char* p = strrchr(line, ')');
    if (p == nullptr)
        return false;
    ++p;
    char state = 0;
    unsigned long long start = 0;
    // The pid and the command name are fields 1 and 2. In "7 (a b) S 1 ..." the scan begins after
    // the ')', so S becomes field 3, the state, and the count runs on to 22, the start.
    int field = 2;
    for (const char* tok = p; *tok != '\0';)
    {
        while (*tok == ' ')
            ++tok;
        if (*tok == '\0')
            break;
        ++field;
        if (field == 3)
            state = *tok;
        if (field == 22)
        {
            start = strtoull(tok, nullptr, 10);
            break;
        }
        while (*tok != ' ' && *tok != '\0')
            ++tok;
    }
    // A line that ends early leaves the count below 22: false, with startTicks untouched and gone
    // still false.
    if (field != 22)
        return false;
    // A zombie holds nothing any more.
    *gone = (state == 'Z' || state == 'X');
    *startTicks = start;
    return true;
}
