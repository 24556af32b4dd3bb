// Stands in for the daemon start program: appends its arguments, and the
// signals it was started with blocked and ignored, to the file named by
// FAKE_START_RECORD, one line per run: "ARGS | BLOCKED IGNORED" (hex masks).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv)
{
    const char* path = getenv("FAKE_START_RECORD");
    if (path == nullptr)
        return 2;
    FILE* f = fopen(path, "a");
    if (f == nullptr)
        return 3;
    for (int i = 0; i < argc; ++i)
        fprintf(f, "%s%s", i ? " " : "", argv[i]);
    std::string masks;
    FILE* status = fopen("/proc/self/status", "r");
    char line[256];
    while (status != nullptr && fgets(line, sizeof line, status) != nullptr)
    {
        if (strncmp(line, "SigBlk:", 7) == 0 || strncmp(line, "SigIgn:", 7) == 0)
        {
            line[strcspn(line, "\n")] = '\0';
            masks += std::string(" ") + (line + 8 + strspn(line + 8, " \t"));
        }
    }
    if (status != nullptr)
        fclose(status);
    fprintf(f, " |%s\n", masks.c_str());
    fclose(f);
    return 0;
}
