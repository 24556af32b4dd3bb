// A slot table of the test's own: created as the key daemon creates it,
// under a CSP name unique to the test process (the names come from Config.ini
// through the utility library, answered here by a stand-in), and removed with
// its semaphore and owner record afterwards. Offsets read as literal numbers,
// so that the layout is checked against the numbers, not against the header.
#ifndef TQ_TEST_SLOT_TABLE_FIXTURE_H
#define TQ_TEST_SLOT_TABLE_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

#include "TQLockPath.h"
#include "CTQMutex.h"
#include "CspNameStandIn.h"
#include "SharedMemory.h"
#include "SlotManager.h"

namespace tqtest
{
class SlotTableTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // "tq slot.test <pid>" simplifies to "TQSLOTTEST<pid>".
        useCspName("tq slot.test " + std::to_string(getpid()));
        simpleName = "TQSLOTTEST" + std::to_string(getpid());
        g_MgrProcIndex = -1;
        g_nThreadExit.store(0);
        ASSERT_EQ(SlotManagerInitialize(), 0u);
        ASSERT_NE(g_pSharedMemory, nullptr);
    }
    void TearDown() override
    {
        SlotManagerFinalize();
        DestroySharedMemory();
        std::string lock = simpleName + "P11SHMLOCK";
        unlink(TQNamedLockPath(lock).c_str());
        g_MgrProcIndex = -1;
        g_nThreadExit.store(0);
        TQUtil_GetIniStringA = nullptr;
    }

    uint8_t* raw() const { return static_cast<uint8_t*>(g_pSharedMemory); }
    std::string bytes(size_t offset, size_t n) const
    {
        return std::string(reinterpret_cast<const char*>(raw()) + offset, n);
    }
    // Little-endian unsigned value of width bytes.
    uint64_t le(size_t offset, size_t width) const
    {
        uint64_t v = 0;
        for (size_t i = width; i-- > 0;)
            v = (v << 8) | raw()[offset + i];
        return v;
    }
    void putLe(size_t offset, size_t width, uint64_t v)
    {
        for (size_t i = 0; i < width; ++i, v >>= 8)
            raw()[offset + i] = static_cast<uint8_t>(v);
    }
    static size_t slotAt(int n) { return 96 + static_cast<size_t>(n) * 13144; }
    static size_t procAt(int i) { return 52672 + static_cast<size_t>(i) * 40; }
    int32_t word(int i) const { return static_cast<int32_t>(le(procAt(i) + 8, 4)); }
    void setWord(int i, int32_t w) { putLe(procAt(i) + 8, 4, static_cast<uint32_t>(w)); }
    // A record as another process's registration leaves it.
    // start: the owner's start in clock ticks after boot (0: not noted).
    void takeRecord(int i, int32_t pid, int64_t when, int32_t w = -1, uint64_t start = 0)
    {
        memset(raw() + procAt(i), 0, 40);
        raw()[procAt(i)] = 1;
        putLe(procAt(i) + 4, 4, static_cast<uint32_t>(pid));
        setWord(i, w);
        putLe(procAt(i) + 16, 8, start);
        putLe(procAt(i) + 32, 8, static_cast<uint64_t>(when));
    }

    std::string simpleName;
};
}  // namespace tqtest

#endif
