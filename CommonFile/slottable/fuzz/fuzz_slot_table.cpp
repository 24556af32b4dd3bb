// libFuzzer target: the slot manager's readers and the registration over a
// table of arbitrary bytes, as any local process may leave it. Each input
// starts from a freshly initialised table, patches it (anywhere, a process
// record, or a slot's name, presence, flags or label) and calls operations
// with slot numbers in and out of range; every output is a buffer of exactly
// the documented size, so that a write past it is reported.
#include <cstdlib>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "TQLockPath.h"
#include "CTQMutex.h"
#include "FuzzInput.h"
#include "CspNameStandIn.h"
#include "SharedMemory.h"
#include "SlotManager.h"
#include "WinProcLock.h"

namespace
{
// The table in this process's memory, and a lock object whose file is
// removed at the end, so that nothing stays behind.
bool setUp()
{
    tqtest::useCspName("tq fuzz slot " + std::to_string(getpid()));
    if (CreateWinProcLock() != 0)
        return false;
    std::string lock = "TQFUZZSLOT" + std::to_string(getpid()) + "P11SHMLOCK";
    // The lock file goes when the run ends (a take follows the file at its
    // path, so it must stay while the run lasts).
    static const std::string path = TQNamedLockPath(lock);
    atexit([] { unlink(path.c_str()); });
    static TQ_SLOT_TABLE table;
    g_pSharedMemory = &table;
    // The slot manager's registration lines.
    return freopen("/dev/null", "w", stdout) != nullptr;
}

void patch(uint8_t* at, size_t room, const std::vector<uint8_t>& bytes)
{
    if (!bytes.empty())
        memcpy(at, bytes.data(), bytes.size() < room ? bytes.size() : room);
}

unsigned long slotArg(FuzzInput& in)
{
    uint8_t b = in.Byte();
    return b < 250 ? b % 6 : 0xFFFFFFF0ul + b;  // mostly 0 to 5, some far out
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = setUp();
    if (!ready)
        return 0;
    FuzzInput in(data, size);
    g_MgrProcIndex = -1;
    g_nThreadExit.store(1);  // a wait ends once no event is left
    InitSharedMemory();
    auto* table = static_cast<TQ_SLOT_TABLE*>(g_pSharedMemory);
    auto* raw = static_cast<uint8_t*>(g_pSharedMemory);

    for (int steps = 0; steps < 64 && !in.Empty(); ++steps)
    {
        switch (in.Byte() % 10)
        {
            case 0:
            {
                size_t at = in.Number(2) % TQ_SLOT_TABLE_SIZE;
                patch(raw + at, TQ_SLOT_TABLE_SIZE - at, in.Bytes(255));
                break;
            }
            case 1:
            {
                TQ_SLOT_PROCESS_RECORD& p = table->processes[in.Byte() % TQ_SLOT_PROCESS_COUNT];
                patch(reinterpret_cast<uint8_t*>(&p), sizeof p, in.Bytes(sizeof p));
                break;
            }
            case 2:
            {
                TQ_SLOT_RECORD& r = table->slots[in.Byte() % TQ_SLOT_COUNT];
                patch(reinterpret_cast<uint8_t*>(r.deviceName), sizeof r.deviceName, in.Bytes(300));
                r.present = in.Byte();
                patch(reinterpret_cast<uint8_t*>(&r.slotInfo.flags), 8, in.Bytes(8));
                patch(r.label, sizeof r.label, in.Bytes(64));
                break;
            }
            case 3:
            {
                std::vector<char> name(TQ_SLOT_DEVNAME_LEN);
                SlotManagerGetSlotName(slotArg(in), name.data());
                break;
            }
            case 4:
            {
                void* h = nullptr;
                std::vector<char> name(TQ_SLOT_DEVNAME_LEN);
                std::vector<unsigned char> label(TQ_SLOT_LABEL_LEN), serial(16);
                uint64_t flags = 0;
                SlotManagerGetSlotInfo(slotArg(in), &h, name.data(), label.data(), serial.data(),
                                       &flags);
                break;
            }
            case 5:
            {
                std::string name = in.Text(300);
                unsigned long slot = 0;
                SlotManagerGetSlotByName(&slot, name.c_str(), in.Byte());
                break;
            }
            case 6:
                SlotManagerRegisterProcess();
                break;
            case 7:
            {
                unsigned long kind = 0, slot = 0;
                SlotManagerGetSlotChanged(&kind, &slot);
                break;
            }
            case 8:
                SlotManagerUnRegisterProcess();
                break;
            default:
                SlotManagerClearSlotInfo();
                break;
        }
    }
    return 0;
}
