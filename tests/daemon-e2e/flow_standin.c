/* Preloaded into the key daemon by the request-pipe tests: the flow library's
   PIN verification, and the kernel's open of the present key that comes
   before it, are stand-ins, so that every request gets an answer of its own
   (the number of the call, from 0x76000001 on) without a dialog or an
   exchange with the key. While the file that TQ_TEST_FLOW_HOLD names exists,
   a verification waits, as a dialog left open does. Everything else is
   looked up as it stands. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define TQ_PRELOADED __attribute__((visibility("default")))

static unsigned long g_calls = 0;
static char g_device = 0;
static unsigned long (*g_closeDevice)(void*) = NULL;

static unsigned long verifyPin(void* device, unsigned long pinType)
{
    (void)device;
    (void)pinType;
    const char* hold = getenv("TQ_TEST_FLOW_HOLD");
    while (hold != NULL && access(hold, F_OK) == 0)
        usleep(10 * 1000);
    return 0x76000000UL + ++g_calls;
}

static unsigned long openDevice(const char* name, void** device, unsigned long slot)
{
    (void)name;
    (void)slot;
    *device = &g_device;
    return 0;
}

static unsigned long closeDevice(void* device)
{
    if (device == &g_device)
        return 0;
    return g_closeDevice != NULL ? g_closeDevice(device) : 0x10000001UL;
}

TQ_PRELOADED void* dlsym(void* handle, const char* name)
{
    static void* (*real)(void*, const char*) = NULL;
    if (real == NULL)
        real = (void* (*)(void*, const char*))dlvsym(RTLD_NEXT, "dlsym", "GLIBC_2.34");
    if (real == NULL)
        real = (void* (*)(void*, const char*))dlvsym(RTLD_NEXT, "dlsym", "GLIBC_2.2.5");
    if (real == NULL)
        return NULL;
    void* found = real(handle, name);
    if (found == NULL)
        return found;
    if (strcmp(name, "TQUIEx_VerifyPin") == 0)
        return (void*)verifyPin;
    if (strcmp(name, "TQToken_OpenDeviceByNameAndSetSlotID") == 0)
        return (void*)openDevice;
    if (strcmp(name, "TQToken_CloseDevice") == 0)
    {
        g_closeDevice = (unsigned long (*)(void*))found;
        return (void*)closeDevice;
    }
    return found;
}
