/*
 * Exercises the life of the shared slot table segment: naming, creating, attaching, detaching and
 * destroying it. The calls share two globals, g_handleShm for the descriptor and g_pSharedMemory
 * for the mapping, so order matters: a create or open must set the handle before an attach can map
 * it. The fixture steers the name through a replaced ini reader and clears both globals around
 * each test. The last test passes descriptor and name directly to the lower-level calls.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ChildProcess.h"
#include "LoadTQUtil.h"
#include "SharedMemory.h"
#include "ShmNames.h"
#include "TQSlotTable.h"

using tqtest::ChildProcess;
using tqtest::Pipe;

// The segment's name comes from Config.ini through the utility library; a
// stand-in answers a CSP name of this process, or a read failure.
namespace
{
const int kWaitMs = 5000;
unsigned long g_fakeResult = 0;
std::string g_fakeCspName;

unsigned long fakeGetIniString(const char*, const char*, const char*, char* buffer,
                               unsigned long* length, const char*)
{
    // A failure leaves buffer and length untouched, so a caller has only the returned code to go
    // by.
    if (g_fakeResult != 0)
        return g_fakeResult;
    strcpy(buffer, g_fakeCspName.c_str());
    *length = g_fakeCspName.size();
    return 0;
}

void forgetSegment()
{
    // Unmapping comes first, then the descriptor; the name itself stays until it is unlinked. The
    // handle is compared with TQ_SHM_NO_HANDLE because 0 is a valid descriptor.
    DetachFromSharedMemory();
    if (g_handleShm != TQ_SHM_NO_HANDLE)
        close(g_handleShm);
    g_handleShm = TQ_SHM_NO_HANDLE;
}

class SlotTableSegment : public ::testing::Test
{
protected:
    void SetUp() override
    {
        TQUtil_GetIniStringA = fakeGetIniString;
        g_fakeResult = 0;
        g_fakeCspName = "tq seg.test " + std::to_string(getpid());
        // Written out by hand as the expected result of the naming rule: with pid 123, "tq
        // seg.test 123" gives "TQSEGTEST123P11X86", upper case without spaces or dot, plus a
        // suffix. The pid keeps parallel runs apart.
        segmentName = "TQSEGTEST" + std::to_string(getpid()) + "P11X86";
        forgetSegment();
    }
    void TearDown() override
    {
        forgetSegment();
        // Unlinked directly, because EdgeCodes leaves g_fakeResult at 0x8001 and
        // DestroySharedMemory then returns that code instead of removing anything.
        shm_unlink(segmentName.c_str());
        TQUtil_GetIniStringA = nullptr;
    }
    std::string segmentName;
};
}  // namespace

TEST_F(SlotTableSegment, CreatedWithItsSizeAndModeUnderItsName)
{
    char name[TQ_SHM_NAME_BUFFER] = {0};
    ASSERT_EQ(GetP11ShmName(name), 0u);
    EXPECT_EQ(std::string(name), segmentName);

    // A umask of 077 would cut a plain 0666 creation down to 0600, so root's expected 0666 shows
    // that the mode does not depend on the caller's umask.
    mode_t old = umask(077);
    ASSERT_EQ(CreateSharedMemory(), 0u);
    umask(old);
    ASSERT_NE(g_handleShm, TQ_SHM_NO_HANDLE);
    struct stat st;
    ASSERT_EQ(fstat(g_handleShm, &st), 0);
    EXPECT_EQ(st.st_size, 56672);
    // Root's is for every user; another's is refused by the others, so theirs alone.
    EXPECT_EQ(st.st_mode & 07777, geteuid() == 0 ? 0666u : 0600u);
    // The name carries no '/' and is the one other processes open.
    int fd = shm_open(segmentName.c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    close(fd);
}

TEST_F(SlotTableSegment, ASecondCreateGivesAFreshZeroedSegment)
{
    ASSERT_EQ(CreateSharedMemory(), 0u);
    ASSERT_EQ(AttachToSharedMemeory(), 0u);
    auto* oldTable = static_cast<unsigned char*>(g_pSharedMemory);
    // A non-zero fill, so that memory reused by the second create would fail the comparison with
    // zeros.
    memset(oldTable, 0xA5, TQ_SLOT_TABLE_SIZE);
    g_pSharedMemory = nullptr;  // keep the old mapping for the check below

    ASSERT_EQ(CreateSharedMemory(), 0u);
    ASSERT_EQ(AttachToSharedMemeory(), 0u);
    auto* table = static_cast<unsigned char*>(g_pSharedMemory);
    ASSERT_NE(table, nullptr);
    unsigned char zero[TQ_SLOT_TABLE_SIZE] = {0};
    EXPECT_EQ(memcmp(table, zero, sizeof zero), 0);
    // A process that still maps the old segment keeps the old memory.
    table[0] = 1;
    EXPECT_EQ(oldTable[0], 0xA5);
    // g_pSharedMemory now points to the new mapping, so forgetSegment would not release this one.
    munmap(oldTable, TQ_SLOT_TABLE_SIZE);
}

TEST_F(SlotTableSegment, AnotherProcessSeesTheWrites)
{
    ASSERT_EQ(CreateSharedMemory(), 0u);
    ASSERT_EQ(AttachToSharedMemeory(), 0u);
    auto* table = static_cast<TQ_SLOT_TABLE*>(g_pSharedMemory);
    strcpy(table->slots[2].deviceName, "Reader 2");
    table->processes[99].pid = 4242;

    ChildProcess child(
        [&](const Pipe& p)
        {
            // Its own mapping, opened by name as the other processes do.
            DetachFromSharedMemory();
            g_handleShm = TQ_SHM_NO_HANDLE;
            if (OpenSharedMemory() != 0 || AttachToSharedMemeory() != 0)
                return 1;
            auto* mine = static_cast<TQ_SLOT_TABLE*>(g_pSharedMemory);
            if (strcmp(mine->slots[2].deviceName, "Reader 2") != 0 ||
                mine->processes[99].pid != 4242)
                return 2;
            mine->processes[0].slotmap = 3;
            p.send('W');
            return DetachFromSharedMemory() == 0 ? 0 : 3;
        });
    // The child sends 'W' after storing slotmap, and exit code 0 rules out its failures: 1 for
    // open or attach, 2 for values not seen, 3 for detach.
    EXPECT_EQ(child.pipe().receive(kWaitMs), 'W');
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(table->processes[0].slotmap, 3);
}

TEST_F(SlotTableSegment, EdgeCodes)
{
    // Nothing created or opened yet.
    EXPECT_EQ(AttachToSharedMemeory(), 0x10000007u);
    EXPECT_EQ(g_pSharedMemory, nullptr);
    EXPECT_EQ(OpenSharedMemory(), 1u);
    EXPECT_EQ(g_handleShm, TQ_SHM_NO_HANDLE);
    EXPECT_EQ(DetachFromSharedMemory(), 0);
    EXPECT_EQ(DestroySharedMemory(), -1);

    ASSERT_EQ(CreateSharedMemory(), 0u);
    ASSERT_EQ(AttachToSharedMemeory(), 0u);
    EXPECT_EQ(DetachFromSharedMemory(), 0);
    EXPECT_EQ(g_pSharedMemory, nullptr);
    // Detaching with nothing mapped still succeeds, whereas destroying a segment that does not
    // exist gives -1.
    EXPECT_EQ(DetachFromSharedMemory(), 0);
    EXPECT_EQ(DestroySharedMemory(), 0);
    EXPECT_EQ(g_handleShm, TQ_SHM_NO_HANDLE);
    EXPECT_EQ(OpenSharedMemory(), 1u);  // only the daemon creates it
    EXPECT_EQ(DestroySharedMemory(), -1);

    // Without a readable Config.ini no segment can be named.
    g_fakeResult = 0x8001;
    EXPECT_EQ(CreateSharedMemory(), 0x8001u);
    EXPECT_EQ(OpenSharedMemory(), 0x8001u);
    EXPECT_EQ(DestroySharedMemory(), 0x8001);
    EXPECT_EQ(g_handleShm, TQ_SHM_NO_HANDLE);
    // Looks past the library to confirm that the failed create left no object under the usual
    // name.
    int fd = shm_open(segmentName.c_str(), O_RDONLY, 0);
    EXPECT_LT(fd, 0);
}

TEST_F(SlotTableSegment, AShorterObjectUnderTheNameIsNotMapped)
{
    // 56671 is one byte short of the table. Opening succeeds for all three sizes and the attach
    // refuses them, since touching pages past an object's end raises SIGBUS.
    for (off_t size : {0, 4096, 56671})
    {
        SCOPED_TRACE(size);
        shm_unlink(segmentName.c_str());
        int fd = shm_open(segmentName.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, size), 0);
        close(fd);
        ASSERT_EQ(OpenSharedMemory(), 0u);
        EXPECT_EQ(AttachToSharedMemeory(), 0x10000003u);
        EXPECT_EQ(g_pSharedMemory, nullptr);
        forgetSegment();
    }
    // A longer one is mapped for the table's size.
    shm_unlink(segmentName.c_str());
    int fd = shm_open(segmentName.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 65536), 0);
    close(fd);
    ASSERT_EQ(OpenSharedMemory(), 0u);
    EXPECT_EQ(AttachToSharedMemeory(), 0u);
    EXPECT_NE(g_pSharedMemory, nullptr);
}

TEST_F(SlotTableSegment, DescriptorZeroIsAValidSegment)
{
    int savedStdin = dup(0);
    ASSERT_GE(savedStdin, 0);
    // The lowest free descriptor is handed out next, so the segment gets 0.
    close(0);
    unsigned long created = CreateSharedMemory();
    int handle = g_handleShm;
    unsigned long attached = AttachToSharedMemeory();
    // Stdin is restored before any assertion can leave the test. This closes the segment's
    // descriptor, but a mapping outlives it.
    dup2(savedStdin, 0);
    close(savedStdin);
    ASSERT_EQ(created, 0u);
    EXPECT_EQ(handle, 0);
    EXPECT_EQ(attached, 0u);
    EXPECT_NE(g_pSharedMemory, nullptr);
    // Otherwise forgetSegment in TearDown would close stdin.
    g_handleShm = TQ_SHM_NO_HANDLE;  // descriptor 0 is stdin again
}

TEST(ShmPrimitives, NixCalls)
{
    std::string name = "TQNIXTEST" + std::to_string(getpid());
    int fd = -1;
    EXPECT_EQ(CreateSharedMemory_Nix(&fd, 4096, name.c_str()), 0u);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_size, 4096);
    close(fd);
    int again = -1;
    EXPECT_EQ(OpenSharedMemory_Nix(&again, name.c_str()), 0u);
    close(again);
    EXPECT_EQ(DestroySharedMemory_Nix(name.c_str()), 0);
    // Once the name is unlinked, opening gives 1 and a second destroy gives -1.
    EXPECT_EQ(OpenSharedMemory_Nix(&again, name.c_str()), 1u);
    EXPECT_EQ(DestroySharedMemory_Nix(name.c_str()), -1);
    // A slash inside the name makes creation fail.
    EXPECT_EQ(CreateSharedMemory_Nix(&fd, 16, "bad/name"), 1u);
}
