// Runs the installed stack the way its programs do: binds the libraries of the
// staged install through the runtime's loaders, names the shared objects from
// the configuration, starts the key's kernel as the key daemon would, and
// reaches every key through the device library and the private PC/SC daemon.
#include <cstdio>
#include <cstring>
#include <string>

#include "LoadTQDevice.h"
#include "PlatformApi.h"
#include "LoadTQSoftAlg.h"
#include "LoadTQToken.h"
#include "LoadTQUtil.h"
#include "ShmNames.h"
#include "SystemPath.h"
#include "TQResultCodes.h"
#include "tq_paths.h"

namespace
{
// Binds the libraries one after another, printing what each answers, then lists the readers and
// talks to the key in each. A library that can't be bound ends the run through fail, with its code
// printed and exit status 1. For each reader, exchange sends single commands and hands back the
// status word that decides whether the data is shown, while hex renders the bytes for the log.
// Unloading at the end runs in the reverse order of binding.
std::string hex(const unsigned char* p, unsigned long n)
{
    std::string s;
    char b[4];
    for (unsigned long i = 0; i < n; ++i)
    {
        snprintf(b, sizeof b, "%02X", p[i]);
        s += b;
    }
    return s;
}

int fail(const char* what, unsigned long code)
{
    printf("FAILED: %s (0x%08lX)\n", what, code);
    return 1;
}

// One APDU; prints it and the answer, returns the status word (0 on failure).
unsigned int exchange(CTQDevice* dev, const char* label, const unsigned char* cmd,
                      unsigned long len, unsigned char* resp, unsigned long* respLen)
{
    // The length goes in as the buffer's capacity and comes out as the answer's size, so the
    // capacity is kept to be put back on failure.
    unsigned long cap = *respLen;
    unsigned long rv = dev->TQTransmitAPDU(cmd, len, resp, respLen);
    if (rv != 0 || *respLen < 2)
    {
        printf("    %-22s %s -> error 0x%08lX\n", label, hex(cmd, len).c_str(), rv);
        *respLen = cap;
        return 0;
    }
    printf("    %-22s %s -> %s\n", label, hex(cmd, len).c_str(), hex(resp, *respLen).c_str());
    // The answer ends in two status bytes, high byte first: 90 00 gives 0x9000.
    return (resp[*respLen - 2] << 8) | resp[*respLen - 1];
}
}  // namespace

int main()
{
    printf("== utility library and configuration\n");
    if (!LoadTQUtilLib())
        return fail("binding " TQ_PATH_LIB_TQUTIL, TQ_ERROR_LIBRARY_MISSING);
    // One buffer serves the path and both names in turn, so each is printed before the next call.
    char buf[520] = {};
    getConfigFilePath(buf);
    printf("  configuration: %s\n", buf);
    unsigned long rv = GetP11ShmName(buf);
    if (rv != 0)
        return fail("reading the CSP name", rv);
    printf("  slot-table segment: %s\n", buf);
    GetTokenShmLockName(buf);
    printf("  kernel-segment lock: %s\n", buf);

    printf("== token kernel, started as the key daemon (module 1)\n");
    if (!LoadTQTokenLib(1))
        return fail("binding and starting " TQ_PATH_LIB_TQTOKENKERNEL, TQ_ERROR_LIBRARY_MISSING);
    char provider[260] = {};
    unsigned long plen = sizeof provider;
    rv = TQToken_GetProviderName(provider, &plen);
    printf("  provider name: %s (0x%08lX)\n", rv == 0 ? provider : "-", rv);

    printf("== software algorithms\n");
    if (!LoadTQSoftAlgLib())
        return fail("binding " TQ_PATH_LIB_TQSOFTALG, TQ_ERROR_LIBRARY_MISSING);

    printf("== keys through the device library and the private PC/SC daemon\n");
    if (!LoadTQDeviceLib())
        return fail("binding " TQ_PATH_LIB_TQDEVICE, TQ_ERROR_LIBRARY_MISSING);
    CTQDevice* dev = fn_TQCreateDevInstance(0x1);
    if (dev == nullptr)
        return fail("creating a PC/SC device", TQ_ERROR_MEMORY);
    char names[10][260] = {};
    unsigned long count = 0;
    // The first call starts the private daemon; its readers come up a moment later.
    for (int tries = 0; tries < 50; ++tries)
    {
        // Set anew on every try, since the call overwrites it; 10 is the number of rows in names.
        count = 10;
        rv = dev->TQEnumDevice(nullptr, 0, names, &count);
        // On the last try the error stays in rv and is reported below, after at most 49 sleeps.
        if (rv != 0x8010002EUL || tries == 49)  // no readers yet
            break;
        Sleep(100);
    }
    if (rv != 0)
        return fail("listing the readers", rv);
    printf("  %lu key(s)\n", count);
    // Finding no key counts as failure, even though the listing itself succeeded.
    int status = count > 0 ? 0 : 1;
    for (unsigned long i = 0; i < count; ++i)
    {
        printf("  reader \"%s\"\n", names[i]);
        CTQDevice* key = fn_TQCreateDevInstance(0x1);
        rv = key->TQOpenDevice(names[i]);
        if (rv != 0)
        {
            // A reader that won't open sets the exit status, but the remaining ones are still
            // tried; a failed reset or command is only printed.
            status = fail("opening the reader", rv);
            fn_TQDestroyDevInstance(key);
            continue;
        }
        unsigned char resp[300];
        unsigned long atrLen = sizeof resp;
        rv = key->TQResetDevice(resp, &atrLen);
        if (rv == 0)
            printf("    %-22s %s\n", "ATR after reset", hex(resp, atrLen).c_str());
        else
            printf("    reset: error 0x%08lX\n", rv);
        unsigned long len = sizeof resp;
        const unsigned char serial[] = {0x00, 0xF6, 0x03, 0x00, 0x21};
        // The text has no terminator, so its length is given, less the two status bytes.
        if (exchange(key, "serial record", serial, sizeof serial, resp, &len) == 0x9000)
            printf("    serial text            %.*s\n", static_cast<int>(len - 2), resp);
        // len now holds the previous answer's size and must be the full capacity again.
        len = sizeof resp;
        // The ISO 7816 GET CHALLENGE command for 8 bytes: a full answer is 10 bytes long, and the
        // 8 without the status word make 12 Base64 characters.
        const unsigned char challenge[] = {0x00, 0x84, 0x00, 0x00, 0x08};
        if (exchange(key, "card random", challenge, sizeof challenge, resp, &len) == 0x9000)
        {
            char b64[64] = {};
            unsigned int blen = sizeof b64;
            if (fn_TQBase64Encode(resp, static_cast<unsigned int>(len - 2), b64, &blen) == 0)
                printf("    card random in Base64  %.*s\n", static_cast<int>(blen), b64);
        }
        key->TQCloseDevice();
        fn_TQDestroyDevInstance(key);
    }
    // Device objects go before their library is unloaded.
    fn_TQDestroyDevInstance(dev);

    FreeTQDeviceLib();
    FreeTQSoftAlgLib();
    FreeTQTokenLib(1);
    FreeTQUtilLib();
    return status;
}
