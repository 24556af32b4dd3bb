// Helper of the single-instance test: "sleep" waits to be killed, "check" runs
// the test for its own path (argv[0], which the test sets to the full path),
// "check-after MS" runs it once MS milliseconds have passed.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "CommandLine.h"

int main(int argc, char** argv)
{
    if (argc >= 2 && strcmp(argv[1], "sleep") == 0)
    {
        sleep(30);
        return 0;
    }
    if (argc >= 3 && strcmp(argv[1], "check-after") == 0)
        usleep(static_cast<useconds_t>(atoi(argv[2])) * 1000);
    if (argc >= 2 && (strcmp(argv[1], "check") == 0 || strcmp(argv[1], "check-after") == 0))
    {
        long pid = 0;
        int found = findpid_selfProcess(&pid, argv[0]);
        printf("%d %ld %ld\n", found, pid, static_cast<long>(getpid()));
        return 0;
    }
    return 2;
}
