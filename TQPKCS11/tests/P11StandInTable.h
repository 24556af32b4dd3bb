// The slot table as the key daemon makes it, for tests that run the staged
// module without the daemon: cleared slots, free records; keys are written
// in as present with their device names.
#ifndef TQ_P11_STAND_IN_TABLE_H
#define TQ_P11_STAND_IN_TABLE_H

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "TQLockPath.h"
#include "KernelTestRoot.h"
#include "TQSlotTable.h"

namespace p11test
{
// The leading slash is what shm_open expects of a portable name. The rest is derived from the test
// CSP name, so constructor and destructor reach the same segment.
inline std::string P11ShmName()
{
    return "/" + ktest::simpleName(TQ_TEST_CSP_NAME) + "P11X86";
}

inline std::string P11LockName()
{
    return "/" + ktest::simpleName(TQ_TEST_CSP_NAME) + "P11SHMLOCK";
}

class SlotTable
{
public:
    SlotTable()
    {
        // A segment left by an earlier run would make the O_EXCL create fail, so its name goes
        // first. The new segment reads as zeros after ftruncate, and fields not set below stay
        // zero.
        shm_unlink(P11ShmName().c_str());
        int fd = shm_open(P11ShmName().c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        if (fd < 0 || ftruncate(fd, TQ_SLOT_TABLE_SIZE) != 0)
            return;
        void* p = mmap(nullptr, TQ_SLOT_TABLE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        // The mapping outlives the descriptor.
        close(fd);
        if (p == MAP_FAILED)
            return;
        m_table = static_cast<TQ_SLOT_TABLE*>(p);
        for (int s = 0; s < TQ_SLOT_COUNT; ++s)
        {
            TQ_SLOT_RECORD& r = m_table->slots[s];
            r.slotID = s;
            memset(r.deviceName, ' ', sizeof r.deviceName);
            memset(r.slotInfo.slotDescription, ' ', 64);
            // The 25 bytes are 24 characters and their NUL; bytes 25 to 63 keep the blanks.
            memcpy(r.slotInfo.slotDescription, "The Cryptographic Device", 25);
            memset(r.slotInfo.manufacturerID, ' ', 32);
            memcpy(r.slotInfo.manufacturerID, "Korvel Co.,Ltd.", 16);
            r.slotInfo.flags = TQ_SLOT_FLAG_REMOVABLE_DEVICE;
        }
        for (auto& rec : m_table->processes)
            rec.slotmap = TQ_SLOT_EVENT_NONE;
    }
    // Both names are removed even when the mapping failed.
    ~SlotTable()
    {
        if (m_table != nullptr)
            munmap(m_table, TQ_SLOT_TABLE_SIZE);
        shm_unlink(P11ShmName().c_str());
        unlink(TQNamedLockPath(P11LockName()).c_str());
    }
    SlotTable(const SlotTable&) = delete;
    SlotTable& operator=(const SlotTable&) = delete;
    // Null unless Ok(), so check that first.
    TQ_SLOT_TABLE* operator->() { return m_table; }
    bool Ok() const { return m_table != nullptr; }
    // The slot is not range-checked here; the caller keeps it within 0 to TQ_SLOT_COUNT - 1.
    void Present(int slot, const char* name)
    {
        TQ_SLOT_RECORD& r = m_table->slots[slot];
        // Zeros replace the blanks, so a name cut at the field's size less one still ends in NUL.
        memset(r.deviceName, 0, sizeof r.deviceName);
        strncpy(r.deviceName, name, sizeof r.deviceName - 1);
        r.present = 1;
        r.slotInfo.flags = 3;
        r.slotInfo.hardwareVersion = {1, 0};
    }

private:
    TQ_SLOT_TABLE* m_table = nullptr;
};
}  // namespace p11test

#endif
