// The device library used by a process of its own, as a program of any user
// would use it:
//   device_probe use DEVICE_LIBRARY
//     lists the keys, opens the first and sends it GET CHALLENGE; prints
//     "enum <rv> <count> <ms>" and "apdu <rv> <length> <SW>" (or "apdu -").
//   device_probe reload DEVICE_LIBRARY ROUNDS
//     loads, lists and unloads the library ROUNDS times; prints
//     "round <n> <rv> <count>" for the first round that does not find one key,
//     then "rounds <good>".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <dlfcn.h>

#include "TQDeviceApi.h"

namespace
{
struct Library
{
    explicit Library(const char* path) : handle(dlopen(path, RTLD_LAZY | RTLD_LOCAL))
    {
        if (handle != nullptr)
        {
            create =
                reinterpret_cast<PFN_TQCreateDevInstance>(dlsym(handle, "TQCreateDevInstance"));
            destroy =
                reinterpret_cast<PFN_TQDestroyDevInstance>(dlsym(handle, "TQDestroyDevInstance"));
        }
    }
    ~Library()
    {
        if (handle != nullptr)
            dlclose(handle);
    }
    void* handle;
    PFN_TQCreateDevInstance create = nullptr;
    PFN_TQDestroyDevInstance destroy = nullptr;
};

long NowMs()
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count());
}

int Use(const char* path)
{
    Library lib(path);
    CTQDevice* dev = lib.create ? lib.create(TQ_DEVTYPE_PCSC) : nullptr;
    if (dev == nullptr)
    {
        printf("nolib %s\n", dlerror());
        return 1;
    }
    char names[10][TQ_DEV_NAME_LEN];
    unsigned long count = 0;
    long start = NowMs();
    unsigned long rv = dev->TQEnumDevice(nullptr, 0, names, &count);
    printf("enum %lx %lu %ld\n", rv, count, NowMs() - start);
    if (rv == 0 && count > 0 && dev->TQOpenDevice(names[0]) == 0)
    {
        const unsigned char cmd[] = {0x00, 0x84, 0x00, 0x00, 0x08};
        unsigned char resp[64];
        unsigned long respLen = sizeof resp;
        unsigned long t = dev->TQTransmitAPDU(cmd, sizeof cmd, resp, &respLen);
        printf("apdu %lx %lu %02X%02X\n", t, respLen, respLen >= 2 ? resp[respLen - 2] : 0,
               respLen >= 2 ? resp[respLen - 1] : 0);
        dev->TQCloseDevice();
    }
    else
    {
        printf("apdu -\n");
    }
    lib.destroy(dev);
    return 0;
}

int Reload(const char* path, int rounds)
{
    int good = 0;
    for (int n = 1; n <= rounds; ++n)
    {
        Library lib(path);
        CTQDevice* dev = lib.create ? lib.create(TQ_DEVTYPE_PCSC) : nullptr;
        unsigned long count = 0;
        unsigned long rv = dev ? dev->TQEnumDevice(nullptr, 0, nullptr, &count) : 1;
        if (dev != nullptr)
            lib.destroy(dev);
        if (rv != 0 || count != 1)
        {
            printf("round %d %lx %lu\n", n, rv, count);
            break;
        }
        ++good;
    }
    printf("rounds %d\n", good);
    return 0;
}
}  // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && strcmp(argv[1], "use") == 0)
        return Use(argv[2]);
    if (argc == 4 && strcmp(argv[1], "reload") == 0)
        return Reload(argv[2], atoi(argv[3]));
    return 2;
}
