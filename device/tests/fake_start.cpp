// Stands in for the daemon start program: appends its arguments to the file
// named by FAKE_START_RECORD, one line per run.
#include <cstdio>
#include <cstdlib>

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
    fprintf(f, "\n");
    fclose(f);
    return 0;
}
