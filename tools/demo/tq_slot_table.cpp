// Prints the slot table that the key daemon publishes, as another process of
// the system maps it: every slot's presence, reader name, serial number,
// label and flags.
//   tq_slot_table [keys [seconds]]   waits (at most seconds, default 20) until
//                                    that many keys are present, then prints
// Exit status 0 once the table shows that many keys (any number when none is
// given), 1 otherwise.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "LoadTQUtil.h"
#include "PlatformApi.h"
#include "SharedMemory.h"
#include "TQResultCodes.h"
#include "TQSlotTable.h"
#include "TQTokenInfo.h"
#include "WinProcLock.h"

namespace
{
int presentKeys(const TQ_SLOT_TABLE* table)
{
    int n = 0;
    for (const TQ_SLOT_RECORD& s : table->slots)
        n += s.present == 1 ? 1 : 0;
    return n;
}

// The label's UTF-16LE units as text (the simulated keys' labels are ASCII).
std::string labelText(const uint8_t* label, size_t len)
{
    std::string text;
    for (size_t i = 0; i + 1 < len; i += 2)
    {
        unsigned unit = label[i] | (label[i + 1] << 8);
        if (unit == 0)
            break;
        text += unit < 0x80 ? static_cast<char>(unit) : '?';
    }
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

std::string printable(const uint8_t* bytes, size_t len)
{
    std::string text;
    for (size_t i = 0; i < len && bytes[i] != 0; ++i)
        text += bytes[i] >= 0x20 && bytes[i] < 0x7F ? static_cast<char>(bytes[i]) : '.';
    return text;
}
}  // namespace

int main(int argc, char** argv)
{
    const int wanted = argc > 1 ? atoi(argv[1]) : -1;
    const int seconds = argc > 2 ? atoi(argv[2]) : 20;
    if (!LoadTQUtilLib())
    {
        printf("FAILED: the utility library cannot be bound\n");
        return 1;
    }
    // The key daemon may still be making it.
    unsigned long rc = 1;
    for (int waited = 0; rc != 0 && waited <= seconds * 10; ++waited)
    {
        rc = OpenSharedMemory();
        if (rc != 0)
            Sleep(100);
    }
    if (rc == 0)
        rc = AttachToSharedMemeory();
    if (rc == 0)
        rc = CreateWinProcLock();
    if (rc != 0)
    {
        printf("FAILED: no slot table (is the key daemon running?) (0x%08lX)\n", rc);
        return 1;
    }
    const TQ_SLOT_TABLE* table = static_cast<const TQ_SLOT_TABLE*>(g_pSharedMemory);
    for (int waited = 0; wanted >= 0 && waited < seconds * 10; ++waited)
    {
        if (WinProcLock() != 0)
            break;
        const bool done = presentKeys(table) == wanted;
        WinProcUnLock();
        if (done)
            break;
        Sleep(100);
    }
    if (WinProcLock() != 0)
        return 1;
    TQ_SLOT_TABLE copy;
    memcpy(&copy, table, sizeof copy);
    WinProcUnLock();
    printf("  slot table: %d key(s) present, %u additions so far\n", presentKeys(&copy),
           copy.slotCount);
    for (int n = 0; n < TQ_SLOT_COUNT; ++n)
    {
        const TQ_SLOT_RECORD& s = copy.slots[n];
        if (s.present != 1)
        {
            printf("  slot %d: -\n", n);
            continue;
        }
        const TQ_TOKEN_INFO32* info = reinterpret_cast<const TQ_TOKEN_INFO32*>(s.tokenInfo);
        printf("  slot %d: \"%.*s\" serial %s label \"%s\" flags %llu\n", n,
               static_cast<int>(strnlen(s.deviceName, sizeof s.deviceName)), s.deviceName,
               printable(info->serialNumber, sizeof info->serialNumber).c_str(),
               labelText(s.label, sizeof s.label).c_str(),
               static_cast<unsigned long long>(s.slotInfo.flags));
    }
    return wanted < 0 || presentKeys(&copy) == wanted ? 0 : 1;
}
