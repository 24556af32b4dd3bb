/* The processor's instructions for the host algorithms, read once. */
#include "cpu_features.h"

#include <pthread.h>
#include <stdatomic.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

static int has_sha, has_aes;
static pthread_once_t read_once = PTHREAD_ONCE_INIT;
static atomic_int portable_forced;

static void read_features(void)
{
#if defined(__x86_64__) || defined(__i386__)
    unsigned int a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d))
        return;
    /* Only legacy SSE encodings are used: the operating system's support of
       the XMM registers comes with the architecture, no XSAVE check. */
    int base = (c & bit_SSSE3) && (c & bit_SSE4_1);
    has_aes = base && (c & bit_AES) != 0;
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d))
        has_sha = base && (b & bit_SHA) != 0;
#endif
}

int cpu_has_sha_ext(void)
{
    if (atomic_load_explicit(&portable_forced, memory_order_relaxed))
        return 0;
    pthread_once(&read_once, read_features);
    return has_sha;
}

int cpu_has_aes_ext(void)
{
    if (atomic_load_explicit(&portable_forced, memory_order_relaxed))
        return 0;
    pthread_once(&read_once, read_features);
    return has_aes;
}

void cpu_features_force_portable(int on)
{
    atomic_store(&portable_forced, on != 0);
}
