/* Preloaded into a client of the key daemon's request pipe: every write into
   the FIFO at TQ_TEST_FRAME_DELAY_PIPE first waits TQ_TEST_FRAME_DELAY_MS
   milliseconds, as a client that is stopped or not scheduled there would. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#define TQ_PRELOADED __attribute__((visibility("default")))

TQ_PRELOADED ssize_t write(int fd, const void* bytes, size_t n)
{
    static ssize_t (*real)(int, const void*, size_t) = NULL;
    if (real == NULL)
        real = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
    const char* pipe = getenv("TQ_TEST_FRAME_DELAY_PIPE");
    const char* ms = getenv("TQ_TEST_FRAME_DELAY_MS");
    struct stat at, fifo;
    if (pipe != NULL && ms != NULL && fstat(fd, &at) == 0 && S_ISFIFO(at.st_mode) &&
        stat(pipe, &fifo) == 0 && at.st_dev == fifo.st_dev && at.st_ino == fifo.st_ino)
    {
        const long wait = atol(ms);
        struct timespec t = {wait / 1000, (wait % 1000) * 1000000L};
        while (nanosleep(&t, &t) != 0)
        {
        }
    }
    return real(fd, bytes, n);
}
