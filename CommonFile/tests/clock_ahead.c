/* Preloaded into a test's helper process: its wall clock runs the seconds of
   TQ_TEST_CLOCK_AHEAD ahead (or behind, when negative) of the machine's, as
   if its clock had been set so. The clocks since boot are left alone. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>

#define TQ_PRELOADED __attribute__((visibility("default")))

static long ahead(void)
{
    const char* v = getenv("TQ_TEST_CLOCK_AHEAD");
    return v != NULL ? atol(v) : 0;
}

TQ_PRELOADED int clock_gettime(clockid_t id, struct timespec* ts)
{
    static int (*real)(clockid_t, struct timespec*) = NULL;
    if (real == NULL)
        real = (int (*)(clockid_t, struct timespec*))dlsym(RTLD_NEXT, "clock_gettime");
    int rc = real(id, ts);
    if (rc == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE))
        ts->tv_sec += ahead();
    return rc;
}

TQ_PRELOADED int gettimeofday(struct timeval* tv, void* tz)
{
    struct timespec ts;
    (void)tz;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0)
        return -1;
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = ts.tv_nsec / 1000;
    return 0;
}

TQ_PRELOADED time_t time(time_t* out)
{
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0)
        return (time_t)-1;
    if (out != NULL)
        *out = ts.tv_sec;
    return ts.tv_sec;
}
