// A host process that uses the system's PC/SC client for its own readers and
// also loads the device library, in the order given:
//   host_probe host-first|device-first DEVICE_LIBRARY READER_OF_THE_HOST
// Its own client reaches the daemon of PCSCLITE_CSOCK_NAME. It prints one
// line per step: "<step> <result in hex> <what it saw>".
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <dlfcn.h>
#include <winscard.h>

#include "TQDeviceApi.h"

namespace
{
std::string Names(const char* msz, DWORD len)
{
    std::string out;
    for (DWORD at = 0; at < len && msz[at] != '\0'; at += static_cast<DWORD>(strlen(msz + at)) + 1)
        out += std::string(out.empty() ? "" : "|") + (msz + at);
    return out;
}

SCARDCONTEXT g_host = 0;

void HostStep(const char* step, const char* reader)
{
    LONG rv = SCARD_S_SUCCESS;
    if (g_host == 0)
        rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &g_host);
    if (rv != SCARD_S_SUCCESS)
    {
        printf("%s %lx\n", step, static_cast<unsigned long>(rv));
        return;
    }
    char names[2048];
    DWORD len = sizeof names;
    rv = SCardListReaders(g_host, nullptr, names, &len);
    std::string seen = rv == SCARD_S_SUCCESS ? Names(names, len) : "";
    // The host's own card answers through its own daemon.
    SCARDHANDLE card = 0;
    DWORD proto = 0;
    std::string answer = "-";
    if (rv == SCARD_S_SUCCESS &&
        SCardConnect(g_host, reader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                     &card, &proto) == SCARD_S_SUCCESS)
    {
        const BYTE cmd[] = {0x00, 0x84, 0x00, 0x00, 0x08};
        BYTE resp[64];
        DWORD respLen = sizeof resp;
        LONG t = SCardTransmit(card, proto == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1, cmd,
                               sizeof cmd, nullptr, resp, &respLen);
        char text[32];
        snprintf(text, sizeof text, "%lx:%lu:%02X%02X", static_cast<unsigned long>(t),
                 static_cast<unsigned long>(respLen), respLen >= 2 ? resp[respLen - 2] : 0,
                 respLen >= 2 ? resp[respLen - 1] : 0);
        answer = text;
        SCardDisconnect(card, SCARD_LEAVE_CARD);
    }
    printf("%s %lx %s %s\n", step, static_cast<unsigned long>(rv), seen.c_str(), answer.c_str());
}

void DeviceStep(const char* step, const char* library)
{
    void* lib = dlopen(library, RTLD_LAZY | RTLD_LOCAL);
    auto create = lib ? reinterpret_cast<PFN_TQCreateDevInstance>(dlsym(lib, "TQCreateDevInstance"))
                      : nullptr;
    auto destroy =
        lib ? reinterpret_cast<PFN_TQDestroyDevInstance>(dlsym(lib, "TQDestroyDevInstance"))
            : nullptr;
    CTQDevice* dev = create ? create(TQ_DEVTYPE_PCSC) : nullptr;
    if (dev == nullptr)
    {
        printf("%s nolib\n", step);
        return;
    }
    char names[10][TQ_DEV_NAME_LEN];
    unsigned long count = 0;
    unsigned long rv = dev->TQEnumDevice(nullptr, 0, names, &count);
    std::string seen;
    for (unsigned long i = 0; i < count; ++i)
        seen += std::string(seen.empty() ? "" : "|") + names[i];
    std::string answer = "-";
    if (rv == 0 && count > 0 && dev->TQOpenDevice(names[0]) == 0)
    {
        const unsigned char cmd[] = {0x00, 0x84, 0x00, 0x00, 0x08};
        unsigned char resp[64];
        unsigned long respLen = sizeof resp;
        unsigned long t = dev->TQTransmitAPDU(cmd, sizeof cmd, resp, &respLen);
        char text[32];
        snprintf(text, sizeof text, "%lx:%lu:%02X%02X", t, respLen,
                 respLen >= 2 ? resp[respLen - 2] : 0, respLen >= 2 ? resp[respLen - 1] : 0);
        answer = text;
        dev->TQCloseDevice();
    }
    printf("%s %lx %s %s\n", step, rv, seen.c_str(), answer.c_str());
    destroy(dev);
    // The library stays loaded, as under a token kernel that keeps it.
}
}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4)
        return 2;
    const std::string order = argv[1];
    const char* before = getenv("PCSCLITE_CSOCK_NAME");
    const std::string envBefore = before ? before : "";
    if (order == "host-first")
    {
        HostStep("host", argv[3]);
        DeviceStep("device", argv[2]);
        HostStep("host-again", argv[3]);
    }
    else
    {
        DeviceStep("device", argv[2]);
        HostStep("host", argv[3]);
        DeviceStep("device-again", argv[2]);
        HostStep("host-again", argv[3]);
    }
    const char* after = getenv("PCSCLITE_CSOCK_NAME");
    printf("env %s\n", (after ? after : "") == envBefore ? "unchanged" : "changed");
    if (g_host != 0)
        SCardReleaseContext(g_host);
    fflush(stdout);
    return 0;
}
