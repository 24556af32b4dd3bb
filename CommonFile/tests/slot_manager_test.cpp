/*
 * Tests the table of four slots and one hundred process records that the slot manager keeps in
 * shared memory. Calls go through its functions, and the results are read back both through them
 * and as raw bytes at fixed offsets, so a changed layout fails here even if readers and writers
 * still agree. A 96-byte header is followed by slots of 13144 bytes and, from 52672, by records of
 * 40 bytes. g_MgrProcIndex and g_nThreadExit carry state between calls, and the table of edge
 * cases resets both before each case. Real processes play the record owners: the parent as a
 * living one, forked children as dead ones.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "SlotTableFixture.h"
#include "ProcessStart.h"
#include "TQResultCodes.h"
#include "WinProcLock.h"

using tqtest::SlotTableTest;

namespace
{
const std::string kBlanks256(256, ' ');

// Text longer than width would make the subtraction wrap around, so callers pass text that fits. A
// NUL that the caller appends is kept and the fill follows it.
std::string padded(const std::string& text, size_t width, char fill = ' ')
{
    return text + std::string(width - text.size(), fill);
}

// 208 bytes of token information with a recognisable pattern, and 64 label bytes.
std::vector<unsigned char> tokenInfo(unsigned char seed)
{
    // The step of 7 is odd, so no two of the 208 bytes are equal and a shifted copy is noticed.
    // Seed 9 starts with 10, 17, 24.
    std::vector<unsigned char> v(208);
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = static_cast<unsigned char>(seed + i * 7 + 1);
    return v;
}

std::vector<unsigned char> label64(const std::string& text)
{
    // Text beyond 64 bytes is cut; shorter text keeps trailing blanks, which the trimming test
    // relies on.
    std::vector<unsigned char> v(64, ' ');
    memcpy(v.data(), text.data(), text.size() < 64 ? text.size() : 64);
    return v;
}

// n writable bytes that end where an unreadable page begins, so that a read or
// write past them faults in every build.
class GuardedBytes
{
public:
    // Maps two pages and makes the second inaccessible. n may be at most one page, because data()
    // counts back from the boundary: with pages of 4096 bytes and n = 64 it returns m_map + 4032.
    explicit GuardedBytes(size_t n) : m_page(static_cast<size_t>(sysconf(_SC_PAGESIZE))), m_n(n)
    {
        m_map = static_cast<unsigned char*>(
            mmap(nullptr, 2 * m_page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        mprotect(m_map + m_page, m_page, PROT_NONE);
        memset(m_map, 0xEE, m_page);
    }
    ~GuardedBytes() { munmap(m_map, 2 * m_page); }
    unsigned char* data() const { return m_map + m_page - m_n; }
    // How many of the n bytes differ from the fill.
    size_t written() const
    {
        // The result is the position just after the last changed byte, or 0 if none changed. An
        // unchanged byte in the middle is therefore counted too, while a last byte written as 0xEE
        // is not.
        size_t w = 0;
        for (size_t i = 0; i < m_n; ++i)
            if (data()[i] != 0xEE)
                w = i + 1;
        return w;
    }

private:
    size_t m_page;
    size_t m_n;
    unsigned char* m_map;
};

// The child ends at once and is reaped, so its pid does not even name a zombie. _exit keeps the
// child from running the test program's exit handlers and from flushing output buffers copied by
// the fork.
pid_t deadPid()
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

// Fixture for the tests below. The inherited helpers give a raw view of the mapping: bytes() and
// le() read text and little-endian numbers, slotAt() and procAt() give offsets, and word() and
// setWord() reach the pending event of a process record.
class SlotManager : public SlotTableTest
{
protected:
    // The slot number seeds the token information, so a test can rebuild the expected bytes with
    // tokenInfo(n). A failing ASSERT leaves only this helper; the calling test goes on with the
    // failure recorded.
    void addSlot(int n, const std::string& name, const std::vector<unsigned char>& label)
    {
        std::vector<unsigned char> info = tokenInfo(static_cast<unsigned char>(n));
        ASSERT_EQ(SlotManagerAddSlotInfo(n, name.c_str(), info.data(), nullptr, label.data()), 0u);
    }
    void addSlot(int n, const std::string& name) { addSlot(n, name, label64("LABEL")); }
    // A taken event, or the stop flag's answer when none is pending.
    unsigned long take(unsigned long* kind, unsigned long* slot)
    {
        // With the stop flag already up the call does not wait: a pending event is still handed
        // over, and only when there is none does it give up. The flag is lowered afterwards so
        // that later calls start without it.
        g_nThreadExit.store(1);
        unsigned long rc = SlotManagerGetSlotChanged(kind, slot);
        g_nThreadExit.store(0);
        return rc;
    }
    std::string processArea() const { return bytes(52672, 4000); }
};
}  // namespace

TEST_F(SlotManager, InitialisedTableAtItsOffsets)
{
    struct stat st;
    ASSERT_EQ(fstat(g_handleShm, &st), 0);
    // 96 + 4 * 13144 + 100 * 40 = 56672.
    EXPECT_EQ(st.st_size, 56672);
    EXPECT_EQ(bytes(0, 8), std::string(8, '\0'));  // slot count 0, reserved
    EXPECT_EQ(bytes(8, 2), std::string("\x02\x14", 2));
    EXPECT_EQ(bytes(10, 32), padded("TQ", 32));
    EXPECT_EQ(bytes(42, 6), std::string(6, '\0'));
    EXPECT_EQ(le(48, 8), 0u);
    EXPECT_EQ(bytes(56, 32), padded("Korvel PKCS11 LIBRARY", 32));
    EXPECT_EQ(bytes(88, 2), std::string("\x01\x01", 2));
    EXPECT_EQ(bytes(90, 6), std::string(6, '\0'));
    for (int n = 0; n < 4; ++n)
    {
        SCOPED_TRACE(n);
        // The slots begin at 96, 13240, 26384 and 39528, and each stores its own index first.
        size_t s = 96 + n * 13144;
        EXPECT_EQ(le(s, 8), static_cast<uint64_t>(n));
        EXPECT_EQ(bytes(s + 8, 256), kBlanks256);
        EXPECT_EQ(le(s + 264, 4), 0u);
        EXPECT_EQ(raw()[s + 268], 0);
        // The text is stored with its NUL, and blanks fill the rest of the field.
        EXPECT_EQ(bytes(s + 272, 64), padded(std::string("The Cryptographic Device") + '\0', 64));
        EXPECT_EQ(bytes(s + 336, 32), padded(std::string("Korvel Co.,Ltd.") + '\0', 32));
        // 2 is the flag value of an absent slot; a present one has 3.
        EXPECT_EQ(le(s + 368, 8), 2u);
        EXPECT_EQ(bytes(s + 376, 4), std::string(4, '\0'));  // versions {0, 0}
        EXPECT_EQ(bytes(s + 384, 208), std::string(208, '\0'));
        EXPECT_EQ(bytes(s + 592, 3 * 4097), std::string(3 * 4097, ' '));
        EXPECT_EQ(bytes(s + 12888, 64), std::string(64, '\0'));
    }
    for (int i = 0; i < 100; ++i)
    {
        SCOPED_TRACE(i);
        size_t p = 52672 + i * 40;
        EXPECT_EQ(raw()[p], 0);
        EXPECT_EQ(le(p + 8, 4), 0xFFFFFFFFu);
        // The four bytes at offset 8 hold the pending event. They are -1 and not zero, because 0
        // would mean an event for slot 0, so the zero check takes the 8 bytes before them and the
        // 28 behind.
        EXPECT_EQ(bytes(p, 8) + bytes(p + 12, 28), std::string(36, '\0'));
    }
}

TEST_F(SlotManager, AddedSlotAtItsOffsets)
{
    std::vector<unsigned char> info = tokenInfo(9);
    // The length is passed because the text contains NULs; without it the string would end after
    // the K.
    std::vector<unsigned char> label = label64(std::string("K\0E\0Y\0", 6));
    // The table's field has four bytes, so only the low half of this handle, 0x56789ABC, is
    // stored.
    void* handle = reinterpret_cast<void*>(static_cast<uintptr_t>(0x123456789ABCull));
    ASSERT_EQ(SlotManagerAddSlotInfo(2, "Reader A 00 00", info.data(), handle, label.data()), 0u);
    size_t s = 96 + 2 * 13144;
    EXPECT_EQ(raw()[0], 1);
    EXPECT_EQ(le(s, 8), 2u);
    EXPECT_EQ(bytes(s + 8, 15), std::string("Reader A 00 00") + '\0');
    EXPECT_EQ(le(s + 264, 4), 0x56789ABCu);
    EXPECT_EQ(raw()[s + 268], 1);
    EXPECT_EQ(bytes(s + 272, 64), padded(std::string("The Cryptographic Device") + '\0', 64));
    EXPECT_EQ(bytes(s + 336, 32), padded(std::string("Korvel Co.,Ltd.") + '\0', 32));
    EXPECT_EQ(le(s + 368, 8), 3u);
    EXPECT_EQ(bytes(s + 376, 4), std::string("\x01\x00\x01\x00", 4));
    // The kernel's 160-byte record, then 48 zero bytes whatever the caller had there.
    EXPECT_EQ(bytes(s + 384, 160), std::string(info.begin(), info.begin() + 160));
    // The caller's bytes here carry the pattern, so zeros prove that the tail was cleared and not
    // copied.
    EXPECT_EQ(bytes(s + 544, 48), std::string(48, '\0'));
    EXPECT_EQ(bytes(s + 12888, 64), std::string(label.begin(), label.end()));
    EXPECT_EQ(bytes(s + 592, 3 * 4097), std::string(3 * 4097, ' '));

    // Another add counts again, wrapping at 256; the name is at most 255 characters.
    raw()[0] = 255;
    std::string longName(300, 'N');
    ASSERT_EQ(SlotManagerAddSlotInfo(2, longName.c_str(), info.data(), handle, label.data()), 0u);
    EXPECT_EQ(raw()[0], 0);
    EXPECT_EQ(bytes(s + 8, 256), std::string(255, 'N') + '\0');
}

TEST_F(SlotManager, ReadersOfAPresentSlot)
{
    std::vector<unsigned char> info = tokenInfo(0);
    // In the token record the serial number lies at 80 and the flags at 96. Four flag bytes are
    // written and the next four zeroed, so a little-endian read of eight bytes gives 0x8040C as
    // well.
    memcpy(info.data() + 80, "SN0123456789ABCD", 16);
    const uint64_t flags = 0x8040C;
    memcpy(info.data() + 96, &flags, 4);
    memset(info.data() + 100, 0, 4);
    std::vector<unsigned char> label = label64(std::string("L\0B\0", 4));
    void* handle = reinterpret_cast<void*>(static_cast<uintptr_t>(0xFFFFFFFF00000042ull));
    ASSERT_EQ(SlotManagerAddSlotInfo(3, "Reader B", info.data(), handle, label.data()), 0u);

    char name[256];
    memset(name, 'x', sizeof name);
    EXPECT_EQ(SlotManagerGetSlotName(3, name), 0u);
    EXPECT_STREQ(name, "Reader B");

    void* h = nullptr;
    unsigned char gotLabel[64], serial[16];
    memset(gotLabel, 0xEE, sizeof gotLabel);
    uint64_t gotFlags = 0;
    memset(name, 'x', sizeof name);
    EXPECT_EQ(SlotManagerGetSlotInfo(3, &h, name, gotLabel, serial, &gotFlags), 0u);
    // The upper half of the handle was lost in the table, and the rest comes back extended with
    // zeros.
    EXPECT_EQ(h, reinterpret_cast<void*>(static_cast<uintptr_t>(0x42)));
    EXPECT_STREQ(name, "Reader B");
    // The 60 trailing blanks are not copied: four bytes are written and the fifth still has the
    // fill.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(gotLabel), 5), std::string("L\0B\0\xEE", 5));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(serial), 16), "SN0123456789ABCD");
    EXPECT_EQ(gotFlags, flags);

    unsigned long slot = 77;
    // The beginning of the stored name is enough for a match, and the last argument is the number
    // of slots searched from 0. With 3, slots 0 to 2 are looked at. Finding nothing still returns
    // 0, so the unchanged output is the only sign of it.
    EXPECT_EQ(SlotManagerGetSlotByName(&slot, "Reader", 4), 0u);
    EXPECT_EQ(slot, 3u);
    slot = 77;
    EXPECT_EQ(SlotManagerGetSlotByName(&slot, "Reader B", 3), 0u);  // slot 3 not searched
    EXPECT_EQ(slot, 77u);
}

// The edge cases of the table's operations, each on a freshly initialised table.
TEST_F(SlotManager, EdgeCases)
{
    // The cases are lambdas that capture now, parent and the fixture by reference, so they have to
    // run while this test body is active, as the loop at its end does.
    struct Case
    {
        const char* what;
        std::function<void()> run;
    };
    const int64_t now = static_cast<int64_t>(time(nullptr));
    const pid_t parent = getppid();  // alive, and started before now
    std::vector<Case> cases = {
        {"two registrations from one process share a record",
         [&]
         {
             EXPECT_EQ(SlotManagerRegisterProcess(), 1);
             int first = g_MgrProcIndex;
             setWord(first, 2);  // a pending event stays with the repeat
             EXPECT_EQ(SlotManagerRegisterProcess(), 1);
             EXPECT_EQ(g_MgrProcIndex, first);
             EXPECT_EQ(word(first), 2);
             // Counts the records with this pid instead of relying on the index: a duplicate would
             // also receive events, and nobody would take them.
             int mine = 0;
             for (int i = 0; i < 100; ++i)
                 mine += raw()[procAt(i)] == 1 && le(procAt(i) + 4, 4) == uint64_t(getpid());
             EXPECT_EQ(mine, 1);
         }},
        {"100 records of living processes: the next registration answers 0",
         [&]
         {
             // The parent is alive, so none of its records may be reclaimed. The full table is
             // reported by 0, and not one byte of the records changes.
             for (int i = 0; i < 100; ++i)
                 takeRecord(i, parent, now);
             std::string before = processArea();
             EXPECT_EQ(SlotManagerRegisterProcess(), 0);
             EXPECT_EQ(g_MgrProcIndex, -1);
             EXPECT_EQ(processArea(), before);
         }},
        {"a removal while no process is registered changes no event word",
         [&]
         {
             addSlot(1, "Reader 1");
             ASSERT_EQ(SlotManagerSetSlotChanged(2, 1), 0u);
             std::string before = processArea();
             // The slot is updated even though nobody is registered; only the delivery has no
             // receiver.
             EXPECT_EQ(SlotManagerSetSlotChanged(3, 1), 0u);
             EXPECT_EQ(raw()[slotAt(1) + 268], 0);
             EXPECT_EQ(le(slotAt(1) + 368, 8), 2u);
             EXPECT_EQ(processArea(), before);
         }},
        {"an event meeting a pending one is lost for that process",
         [&]
         {
             ASSERT_EQ(SlotManagerRegisterProcess(), 1);
             addSlot(1, "Reader 1");
             addSlot(2, "Reader 2");
             // A record has a single event word, which holds a slot number and no kind. Slot 1
             // fills it, so the event for slot 2 finds it occupied and is dropped for this
             // process. The take sets the word back to -1.
             ASSERT_EQ(SlotManagerSetSlotChanged(2, 1), 0u);
             ASSERT_EQ(SlotManagerSetSlotChanged(2, 2), 0u);
             EXPECT_EQ(word(g_MgrProcIndex), 1);
             unsigned long kind = 0, slot = 0;
             EXPECT_EQ(take(&kind, &slot), 0u);
             EXPECT_EQ(slot, 1u);
             EXPECT_EQ(kind, 2u);
             EXPECT_EQ(word(g_MgrProcIndex), -1);
             kind = slot = 99;
             EXPECT_EQ(take(&kind, &slot), TQ_ERROR_FAILED);
             EXPECT_EQ(kind, 99u);
             EXPECT_EQ(slot, 99u);
         }},
        {"a slot added and removed before the take gives kind 3",
         [&]
         {
             ASSERT_EQ(SlotManagerRegisterProcess(), 1);
             addSlot(1, "Reader 1");
             ASSERT_EQ(SlotManagerSetSlotChanged(2, 1), 0u);
             // The word already holds slot 1 and stays as it is. The kind is worked out at the
             // take from whether the slot is present then, so the addition and the removal arrive
             // as one event of kind 3.
             ASSERT_EQ(SlotManagerSetSlotChanged(3, 1), 0u);
             unsigned long kind = 0, slot = 0;
             EXPECT_EQ(take(&kind, &slot), 0u);
             EXPECT_EQ(slot, 1u);
             EXPECT_EQ(kind, 3u);
         }},
        {"an event reaches every registered process without a pending one",
         [&]
         {
             ASSERT_EQ(SlotManagerRegisterProcess(), 1);  // record 0
             takeRecord(1, parent, now);
             takeRecord(2, parent, now, 3);
             // Record 4 is not in use, so the posting replaces its leftover 2 by -1 and a later
             // owner does not inherit it. Records 0 and 1 have nothing pending and get slot 0,
             // while record 2 keeps its 3.
             setWord(4, 2);  // free: left with none
             addSlot(0, "Reader 0");
             ASSERT_EQ(SlotManagerSetSlotChanged(2, 0), 0u);
             EXPECT_EQ(word(0), 0);
             EXPECT_EQ(word(1), 0);
             EXPECT_EQ(word(2), 3);
             EXPECT_EQ(word(4), -1);
             EXPECT_EQ(raw()[slotAt(0) + 268], 1);
             EXPECT_EQ(le(slotAt(0) + 368, 8), 3u);
         }},
        {"a name that matches no present slot leaves the slot output as it was",
         [&]
         {
             addSlot(1, "Reader A");
             addSlot(2, "Reader B");
             ASSERT_EQ(SlotManagerSetSlotChanged(3, 2), 0u);  // absent: not searched
             // The given name is compared with the start of the stored one. "Reader A 1" is longer
             // than "Reader A", "eader" does not begin at the first character, and an empty name,
             // though a prefix of everything, matches nothing.
             for (const char* name : {"Reader C", "Reader B", "Reader A 1", "", "eader"})
             {
                 SCOPED_TRACE(name);
                 unsigned long slot = 77;
                 EXPECT_EQ(SlotManagerGetSlotByName(&slot, name, 4), 0u);
                 EXPECT_EQ(slot, 77u);
             }
             unsigned long slot = 77;
             // A limit above the four slots is accepted and the match is found as usual.
             EXPECT_EQ(SlotManagerGetSlotByName(&slot, "Reader A", 100), 0u);
             EXPECT_EQ(slot, 1u);
         }},
        {"a slot outside 0 to 3 and an unknown kind are refused",
         [&]
         {
             unsigned char b[256] = {0};
             char name[256];
             void* h;
             uint64_t f;
             std::string before = bytes(0, 56672);
             // 4 is the first number past the end. 0xFFFFFFFF and ~0 turn into -1 when narrowed to
             // a 32-bit int, so an upper bound tested after such a cast would let them through.
             for (unsigned long slot : {4ul, 5ul, 255ul, 0xFFFFFFFFul, ~0ul})
             {
                 SCOPED_TRACE(slot);
                 EXPECT_EQ(SlotManagerAddSlotInfo(slot, "R", b, nullptr, b), 0x10000007u);
                 EXPECT_EQ(SlotManagerRemoveSlotInfo(slot, "R", b, nullptr), 0x10000007u);
                 EXPECT_EQ(SlotManagerChangeDeviceLabel(slot, b, 64), 0x10000007u);
                 EXPECT_EQ(SlotManagerGetSlotName(slot, name), 0x10000007u);
                 EXPECT_EQ(SlotManagerGetSlotInfo(slot, &h, name, b, b, &f), 0x10000007u);
                 EXPECT_EQ(SlotManagerSetSlotChanged(2, slot), 0x10000007u);
                 EXPECT_EQ(SlotManagerSetSlotChanged(3, slot), 0x10000007u);
             }
             // 0x102 has the valid kind 2 in its low byte, which shows that the whole value is
             // compared.
             for (unsigned long kind : {0ul, 1ul, 4ul, 0x102ul})
                 EXPECT_EQ(SlotManagerSetSlotChanged(kind, 0), 0x10000007u);
             EXPECT_EQ(bytes(0, 56672), before);
         }},
        {"an absent slot: no name, no information, no label change",
         [&]
         {
             // Slot 0 was never filled, while slot 1 was added and then removed; both must answer
             // alike. A label change is no error for them: it returns 0 and writes nothing.
             addSlot(1, "Reader 1");
             ASSERT_EQ(SlotManagerSetSlotChanged(3, 1), 0u);
             char name[256] = "unchanged";
             void* h = nullptr;
             unsigned char label[64], serial[16];
             uint64_t flags = 5;
             std::string before = bytes(0, 56672);
             for (int n : {0, 1})
             {
                 EXPECT_EQ(SlotManagerGetSlotName(n, name), TQ_ERROR_SLOT_NOT_PRESENT);
                 EXPECT_EQ(SlotManagerGetSlotInfo(n, &h, name, label, serial, &flags),
                           TQ_ERROR_SLOT_NOT_PRESENT);
                 EXPECT_EQ(SlotManagerChangeDeviceLabel(n, label, 64), 0u);
             }
             EXPECT_STREQ(name, "unchanged");
             EXPECT_EQ(flags, 5u);
             EXPECT_EQ(bytes(0, 56672), before);
         }},
        {"an addition to a cleared slot is refused and marks nothing present",
         [&]
         {
             ASSERT_EQ(SlotManagerRegisterProcess(), 1);
             std::string before = bytes(0, 56672);
             // A cleared slot has a blank name, and a slot without a name cannot be marked
             // present. The call answers before it changes anything, so no process is told of it.
             EXPECT_EQ(SlotManagerSetSlotChanged(2, 1), TQ_ERROR_SLOT_NOT_PRESENT);
             EXPECT_EQ(bytes(0, 56672), before);
             EXPECT_EQ(raw()[slotAt(1) + 268], 0);
             EXPECT_EQ(le(slotAt(1) + 368, 8), 2u);
         }},
        {"a removed slot: absent with flags 2, reserved areas blank, count less one",
         [&]
         {
             addSlot(1, "Reader 1");
             addSlot(2, "Reader 2");
             // Puts something other than blanks into the three areas, so the check below proves
             // that the removal blanks them.
             memset(raw() + slotAt(1) + 592, 'r', 3 * 4097);
             std::vector<unsigned char> info = tokenInfo(40);
             void* handle = reinterpret_cast<void*>(static_cast<uintptr_t>(0x77));
             EXPECT_EQ(SlotManagerRemoveSlotInfo(1, "Reader 1", info.data(), handle), 0u);
             // Two additions made the count 2 and the removal takes one off. The handle and the
             // token information are not cleared but replaced by what the caller passes.
             EXPECT_EQ(raw()[0], 1);
             EXPECT_EQ(raw()[slotAt(1) + 268], 0);
             EXPECT_EQ(le(slotAt(1) + 368, 8), 2u);
             EXPECT_EQ(le(slotAt(1) + 264, 4), 0x77u);
             EXPECT_EQ(bytes(slotAt(1) + 384, 160), std::string(info.begin(), info.begin() + 160));
             EXPECT_EQ(bytes(slotAt(1) + 592, 3 * 4097), std::string(3 * 4097, ' '));
             char name[256];
             EXPECT_EQ(SlotManagerGetSlotName(1, name), TQ_ERROR_SLOT_NOT_PRESENT);
         }},
        {"clearing keeps the token information and the labels",
         [&]
         {
             addSlot(0, "Reader 0", label64("KEEP"));
             addSlot(3, "Reader 3", label64("ALSO"));
             memset(raw() + slotAt(3) + 592, 'r', 3 * 4097);
             EXPECT_EQ(SlotManagerClearSlotInfo(), 0u);
             for (int n : {0, 3})
             {
                 SCOPED_TRACE(n);
                 // addSlot used the slot number as seed, so the same call gives the bytes that
                 // must have survived.
                 std::vector<unsigned char> info = tokenInfo(static_cast<unsigned char>(n));
                 EXPECT_EQ(raw()[slotAt(n) + 268], 0);
                 EXPECT_EQ(bytes(slotAt(n) + 8, 256), kBlanks256);
                 EXPECT_EQ(le(slotAt(n) + 264, 4), 0u);
                 EXPECT_EQ(le(slotAt(n) + 368, 8), 2u);
                 EXPECT_EQ(bytes(slotAt(n) + 376, 4), std::string(4, '\0'));
                 EXPECT_EQ(bytes(slotAt(n) + 384, 160),
                           std::string(info.begin(), info.begin() + 160));
                 EXPECT_EQ(bytes(slotAt(n) + 592, 3 * 4097), std::string(3 * 4097, ' '));
             }
             EXPECT_EQ(bytes(slotAt(0) + 12888, 4), "KEEP");
             EXPECT_EQ(bytes(slotAt(3) + 12888, 4), "ALSO");
             EXPECT_EQ(raw()[0], 2);  // the count is the daemon's, never reset
         }},
        {"a new label goes to every registered process without a pending event",
         [&]
         {
             ASSERT_EQ(SlotManagerRegisterProcess(), 1);  // record 0
             takeRecord(1, parent, now);
             takeRecord(2, parent, now, 0);
             addSlot(3, "Reader 3", label64("OLD LABEL"));
             // A removal keeps the slot's name, so the slot can be marked present again without
             // another add. The postings leave slot 3 in the words of records 0 and 1, which are
             // then set back to -1 so that a 3 found later can only come from the label change.
             ASSERT_EQ(SlotManagerSetSlotChanged(3, 3), 0u);
             ASSERT_EQ(SlotManagerSetSlotChanged(2, 3), 0u);
             setWord(0, -1);
             setWord(1, -1);
             // Finding 3 afterwards shows that the flags are written whole; setting bits in the
             // old value would leave 7.
             putLe(slotAt(3) + 368, 8, 7);
             const unsigned char fresh[] = "N\0E\0W\0";
             EXPECT_EQ(SlotManagerChangeDeviceLabel(3, fresh, 6), 0u);
             // The rest of the field becomes NULs, not blanks, so nothing of a longer old label
             // remains.
             EXPECT_EQ(bytes(slotAt(3) + 12888, 64),
                       std::string("N\0E\0W\0", 6) + std::string(58, '\0'));
             EXPECT_EQ(le(slotAt(3) + 368, 8), 3u);
             EXPECT_EQ(word(0), 3);
             EXPECT_EQ(word(1), 3);
             EXPECT_EQ(word(2), 0);
             EXPECT_EQ(SlotManagerChangeDeviceLabel(3, nullptr, 6), 0x10000007u);
         }},
        {"unregistering clears the record and leaves the process without one",
         [&]
         {
             ASSERT_EQ(SlotManagerRegisterProcess(), 1);
             int index = g_MgrProcIndex;
             // Makes two further bytes of the record nonzero, so that clearing them can be seen.
             raw()[procAt(index) + 12] = 1;
             raw()[procAt(index) + 13] = 16;
             EXPECT_EQ(SlotManagerUnRegisterProcess(), 0u);
             EXPECT_EQ(g_MgrProcIndex, -1);
             EXPECT_EQ(bytes(procAt(index), 8) + bytes(procAt(index) + 12, 28),
                       std::string(36, '\0'));
             EXPECT_EQ(word(index), -1);
             // Once the record is given up, both a second unregistration and a take are refused.
             EXPECT_EQ(SlotManagerUnRegisterProcess(), 0x10000007u);
             unsigned long kind = 99, slot = 99;
             EXPECT_EQ(take(&kind, &slot), 0x10000007u);
             EXPECT_EQ(kind, 99u);
         }},
        {"a second unregistration leaves another process's record 0 alone",
         [&]
         {
             ASSERT_EQ(SlotManagerRegisterProcess(), 1);
             // The case needs index 0. If unregistering reset the index to 0 instead of -1, the
             // second call would clear the record that belongs to the parent by then.
             ASSERT_EQ(g_MgrProcIndex, 0);
             EXPECT_EQ(SlotManagerUnRegisterProcess(), 0u);
             takeRecord(0, parent, now, 2);
             std::string before = processArea();
             EXPECT_EQ(SlotManagerUnRegisterProcess(), 0x10000007u);
             EXPECT_EQ(processArea(), before);
         }},
        {"records of dead owners are taken anew, with no pending event",
         [&]
         {
             // The child is not reaped until the end of the case, so it stays a zombie while its
             // record is examined.
             pid_t zombie = fork();
             if (zombie == 0)
                 _exit(0);
             // Fills the table with a living owner, so that only the records overwritten below can
             // be reclaimed.
             for (int i = 0; i < 100; ++i)
                 takeRecord(i, parent, now, 1);
             // An ended process, a zombie, a pid handed out again since the
             // registration (its owner started at another tick), this
             // process's own pid of an earlier life, and pids that name no
             // single process.
             struct
             {
                 int index;
                 int32_t pid;
                 // Start 0 means that none was noted. Start 1 is a tick at which neither the
                 // parent nor this process began, so the pid exists but belongs to someone else's
                 // record.
                 uint64_t start;
             } dead[] = {{90, deadPid(), 0}, {70, zombie, 0}, {50, parent, 1},
                         {30, getpid(), 1},  {20, -1, 0},     {10, 0, 0}};
             siginfo_t info;
             // WNOWAIT waits for the child's end and leaves it unreaped. If this wait were
             // missing, the child might still be running during the registrations and would count
             // as alive.
             waitid(P_PID, zombie, &info, WEXITED | WNOWAIT);  // ended, not reaped
             for (auto& d : dead)
                 takeRecord(d.index, d.pid, now, 2, d.start);
             // Living owners whose registration time the wall clock puts long
             // before or after their start: their own start decides.
             unsigned long long parentStart = 0;
             bool gone = false;
             ASSERT_TRUE(ReadProcessStart(parent, &parentStart, &gone));
             // Records 40 and 60 carry the parent's real start, so neither the very old nor the
             // future registration time may make them free. They must not turn up in got.
             takeRecord(40, parent, 1000, 2, parentStart);
             takeRecord(60, parent, now + 3600, 2, parentStart);
             std::vector<int> got;
             for (size_t k = 0; k < sizeof dead / sizeof dead[0]; ++k)
             {
                 // Each registration is a new process's: forget the last record.
                 g_MgrProcIndex = -1;
                 if (k > 0)
                 {
                     // The record just won names this process, so the next registration would find
                     // it again instead of taking another dead one. Handing it to the parent, with
                     // the matching start, turns it into a living owner's record: after 10 is
                     // passed on, the next registration gives 20.
                     putLe(procAt(got.back()) + 4, 4, static_cast<uint32_t>(parent));
                     putLe(procAt(got.back()) + 16, 8, parentStart);
                 }
                 EXPECT_EQ(SlotManagerRegisterProcess(), 1);
                 got.push_back(g_MgrProcIndex);
                 EXPECT_EQ(word(g_MgrProcIndex), -1);
                 EXPECT_EQ(le(procAt(g_MgrProcIndex) + 4, 4), uint64_t(getpid()));
                 EXPECT_GE(static_cast<int64_t>(le(procAt(g_MgrProcIndex) + 32, 8)), now);
             }
             // In record order, this pid's earlier life among them.
             EXPECT_EQ(got, (std::vector<int>{10, 20, 30, 50, 70, 90}));
             waitpid(zombie, nullptr, 0);
         }},
        {"the stop flag ends a wait without an event, outputs unchanged",
         [&]
         {
             ASSERT_EQ(SlotManagerRegisterProcess(), 1);
             unsigned long kind = 99, slot = 99;
             EXPECT_EQ(take(&kind, &slot), TQ_ERROR_FAILED);
             EXPECT_EQ(kind, 99u);
             EXPECT_EQ(slot, 99u);
         }},
        {"missing outputs and arguments are refused",
         [&]
         {
             unsigned char b[256] = {0};
             char name[256];
             void* h;
             uint64_t f;
             unsigned long v = 0;
             // Slot 0 is present and each call leaves out a single required argument, so the
             // refusal can only come from that one. The handle may be null, as addSlot passes it
             // so.
             addSlot(0, "Reader 0");
             EXPECT_EQ(SlotManagerAddSlotInfo(0, nullptr, b, nullptr, b), 0x10000007u);
             EXPECT_EQ(SlotManagerAddSlotInfo(0, "R", nullptr, nullptr, b), 0x10000007u);
             EXPECT_EQ(SlotManagerAddSlotInfo(0, "R", b, nullptr, nullptr), 0x10000007u);
             EXPECT_EQ(SlotManagerRemoveSlotInfo(0, nullptr, b, nullptr), 0x10000007u);
             EXPECT_EQ(SlotManagerGetSlotName(0, nullptr), 0x10000007u);
             EXPECT_EQ(SlotManagerGetSlotByName(nullptr, "R", 4), 0x10000007u);
             EXPECT_EQ(SlotManagerGetSlotByName(&v, nullptr, 4), 0x10000007u);
             EXPECT_EQ(SlotManagerGetSlotInfo(0, nullptr, name, b, b, &f), 0x10000007u);
             EXPECT_EQ(SlotManagerGetSlotInfo(0, &h, nullptr, b, b, &f), 0x10000007u);
             EXPECT_EQ(SlotManagerGetSlotInfo(0, &h, name, nullptr, b, &f), 0x10000007u);
             EXPECT_EQ(SlotManagerGetSlotInfo(0, &h, name, b, nullptr, &f), 0x10000007u);
             EXPECT_EQ(SlotManagerGetSlotInfo(0, &h, name, b, b, nullptr), 0x10000007u);
             EXPECT_EQ(SlotManagerGetSlotChanged(nullptr, &v), 0x10000007u);
             EXPECT_EQ(SlotManagerGetSlotChanged(&v, nullptr), 0x10000007u);
         }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // The index lives in this process and not in the table, so resetting the table does not
        // forget it. An ASSERT that fails inside a case leaves only its lambda, and the later
        // cases still run.
        g_MgrProcIndex = -1;
        g_nThreadExit.store(0);
        ASSERT_EQ(InitSharedMemory(), 0u);
        c.run();
    }
}

// The label without its trailing blanks, never splitting a UTF-16 unit.
TEST_F(SlotManager, LabelTrimming)
{
    // The expected length is the position after the last non-blank byte, rounded up to an even
    // number: 61 letters give 62, and the blank that completes the pair is copied too. A NUL is
    // not a blank, so a label padded with NULs keeps all 64 bytes.
    struct Case
    {
        std::string label;
        size_t expected;
    } cases[] = {
        {"AB" + std::string(62, ' '), 2},
        {std::string(63, 'x') + " ", 64},
        {std::string(61, 'x') + "   ", 62},
        {std::string(64, 'x'), 64},
        {std::string(64, ' '), 0},
        {"A" + std::string(63, ' '), 2},
        {std::string("K\0E\0Y\0", 6) + std::string(58, '\0'), 64},
        {std::string("K\0 \0", 4) + std::string(60, ' '), 4},
        {" " + std::string(2, 'y') + std::string(61, ' '), 4},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::PrintToString(c.label));
        ASSERT_EQ(c.label.size(), 64u);
        std::vector<unsigned char> label(c.label.begin(), c.label.end());
        addSlot(1, "Reader 1", label);
        // Nothing is written behind the trimmed text, not even a NUL. A caller that wants to know
        // the length has to fill the buffer beforehand, as is done here with 0xEE.
        GuardedBytes out(64);
        void* h;
        char name[256];
        unsigned char serial[16];
        uint64_t flags;
        ASSERT_EQ(SlotManagerGetSlotInfo(1, &h, name, out.data(), serial, &flags), 0u);
        EXPECT_LE(out.written(), c.expected);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data()), c.expected),
                  c.label.substr(0, c.expected));
        // With 64 expected there is no byte left to look at: index 64 is the first of the
        // unreadable page.
        if (c.expected < 64)
        {
            EXPECT_EQ(out.data()[c.expected], 0xEE);
        }
    }
}

// The label argument is read for min(length, 64) bytes, the rest of the
// field zeroed.
TEST_F(SlotManager, LabelFromTheCallersLength)
{
    // The old label has no blank or NUL, so a byte that is neither copied nor zeroed shows up as
    // an o.
    addSlot(2, "Reader 2", label64(std::string(64, 'o')));
    for (size_t length : {0ul, 1ul, 10ul, 63ul, 64ul})
    {
        SCOPED_TRACE(length);
        // Length 0 still gets one byte, so that the pointer is readable; the label then becomes 64
        // NULs. For a shorter length, reading the full 64 bytes would run into the unreadable
        // page.
        GuardedBytes in(length == 0 ? 1 : length);
        memset(in.data(), 'n', length);
        EXPECT_EQ(SlotManagerChangeDeviceLabel(2, in.data(), length), 0u);
        EXPECT_EQ(bytes(slotAt(2) + 12888, 64),
                  std::string(length, 'n') + std::string(64 - length, '\0'));
    }
    // Longer input is cut: of 200 bytes the first 64 are stored.
    std::string big(200, 'b');
    EXPECT_EQ(
        SlotManagerChangeDeviceLabel(2, reinterpret_cast<const unsigned char*>(big.data()), 200),
        0u);
    EXPECT_EQ(bytes(slotAt(2) + 12888, 64), std::string(64, 'b'));
}

// Bytes that another local process may have written: answers, no fault.
TEST_F(SlotManager, HostileTable)
{
    ASSERT_EQ(SlotManagerRegisterProcess(), 1);
    int own = g_MgrProcIndex;
    addSlot(0, "Reader 0");
    // None of these is a slot number, though 0x103 and 0x100 would pass for slots 3 and 0 if only
    // the low byte were looked at. Each is dropped as if nothing were pending, and the word
    // returns to -1 so that a later event can be delivered.
    for (int32_t w : {7, -2, 4, 0x7FFFFFFF, static_cast<int32_t>(0x80000000), 0x103, 0x100})
    {
        SCOPED_TRACE(w);
        setWord(own, w);
        unsigned long kind = 99, slot = 99;
        EXPECT_EQ(take(&kind, &slot), TQ_ERROR_FAILED);
        EXPECT_EQ(kind, 99u);
        EXPECT_EQ(slot, 99u);
        EXPECT_EQ(word(own), -1);
    }

    // Names: none without a NUL in the field, none that is empty or blank.
    char name[256];
    void* h;
    unsigned char label[64], serial[16];
    uint64_t flags;
    // The first three entries are marked present but give no usable name. The last two have a good
    // name and a present byte of 7 or 2; being nonzero is not enough, the byte has to be 1.
    struct
    {
        std::string field;
        uint8_t present;
    } absent[] = {{std::string(256, 'A'), 1},
                  {std::string(256, '\0'), 1},
                  {padded("   ", 256, '\0'), 1},
                  {padded("Reader 0", 256, '\0'), 7},
                  {padded("Reader 0", 256, '\0'), 2}};
    for (const auto& a : absent)
    {
        SCOPED_TRACE(testing::PrintToString(a.field.substr(0, 8)) + " present " +
                     std::to_string(a.present));
        memcpy(raw() + slotAt(0) + 8, a.field.data(), 256);
        raw()[slotAt(0) + 268] = a.present;
        // These are the flags of a present slot, which shows that the flags do not decide whether
        // it is one.
        putLe(slotAt(0) + 368, 8, 3);
        memset(name, 'x', sizeof name);
        EXPECT_EQ(SlotManagerGetSlotName(0, name), TQ_ERROR_SLOT_NOT_PRESENT);
        EXPECT_EQ(SlotManagerGetSlotInfo(0, &h, name, label, serial, &flags),
                  TQ_ERROR_SLOT_NOT_PRESENT);
        EXPECT_EQ(name[0], 'x');
        unsigned long slot = 77;
        EXPECT_EQ(SlotManagerGetSlotByName(&slot, "A", 4), 0u);
        EXPECT_EQ(SlotManagerGetSlotByName(&slot, "Reader", 4), 0u);
        EXPECT_EQ(slot, 77u);
        std::string before = bytes(0, 56672);
        // A label change treats such a slot as absent too, returning 0 without a write.
        EXPECT_EQ(SlotManagerChangeDeviceLabel(0, label, 64), 0u);
        EXPECT_EQ(bytes(0, 56672), before);
    }
    // No name at all: an addition is refused.
    memset(raw() + slotAt(0) + 8, 'A', 256);
    EXPECT_EQ(SlotManagerSetSlotChanged(2, 0), TQ_ERROR_SLOT_NOT_PRESENT);

    // The longest name and a label without blanks fill guarded outputs exactly.
    memset(raw() + slotAt(0) + 8, 'N', 255);
    raw()[slotAt(0) + 8 + 255] = '\0';
    memset(raw() + slotAt(0) + 12888, 'L', 64);
    raw()[slotAt(0) + 268] = 1;
    // The buffers have exactly the sizes the call may fill, so one byte more in one of them
    // faults.
    GuardedBytes nameOut(256), labelOut(64), serialOut(16);
    EXPECT_EQ(SlotManagerGetSlotInfo(0, &h, reinterpret_cast<char*>(nameOut.data()),
                                     labelOut.data(), serialOut.data(), &flags),
              0u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(nameOut.data()), 256),
              std::string(255, 'N') + '\0');
    EXPECT_EQ(std::string(reinterpret_cast<char*>(labelOut.data()), 64), std::string(64, 'L'));
    GuardedBytes nameOnly(256);
    EXPECT_EQ(SlotManagerGetSlotName(0, reinterpret_cast<char*>(nameOnly.data())), 0u);
    EXPECT_EQ(nameOnly.written(), 256u);  // 255 characters and the NUL

    // Process records of any bytes: in-use values other than 1, owners that
    // name no process, times far away.
    for (int i = 0; i < 100; ++i)
        if (i != own)
            takeRecord(i, getppid(), INT64_MAX, 0x7FFFFFFF);
    // Leaves record 40 as the only one that can be taken. The others name the living parent, and
    // this process's own record is passed to the parent below.
    raw()[procAt(40)] = 0xFF;
    putLe(procAt(40) + 4, 4, 0x7FFFFFFF);  // above every pid the kernel hands out
    g_MgrProcIndex = -1;
    putLe(procAt(own) + 4, 4, static_cast<uint32_t>(getppid()));
    putLe(procAt(own) + 16, 8, 0);  // its owner's start not noted: a living owner
    EXPECT_EQ(SlotManagerRegisterProcess(), 1);
    EXPECT_EQ(g_MgrProcIndex, 40);
    EXPECT_EQ(word(40), -1);
    // A posting leaves the hostile pending words, and delivers to nobody else.
    EXPECT_EQ(SlotManagerSetSlotChanged(3, 0), 0u);
    // The registration set record 40 to -1, so it receives slot 0. The word of record 41 is no
    // slot number, but it is not -1 either and so counts as pending.
    EXPECT_EQ(word(40), 0);
    EXPECT_EQ(word(41), 0x7FFFFFFF);
}

TEST_F(SlotManager, UnmappedTableAndMissingLock)
{
    void* mapped = g_pSharedMemory;
    // Only the pointer is taken away; the mapping itself still exists and is put back for the
    // steps below.
    g_pSharedMemory = nullptr;
    char name[256];
    unsigned long v = 0;
    EXPECT_EQ(InitSharedMemory(), TQ_ERROR_MEMORY);
    EXPECT_EQ(SlotManagerGetSlotName(0, name), TQ_ERROR_MEMORY);
    EXPECT_EQ(SlotManagerClearSlotInfo(), TQ_ERROR_MEMORY);
    EXPECT_EQ(SlotManagerGetSlotByName(&v, "R", 4), TQ_ERROR_MEMORY);
    // Registration has no error code to give and answers 0, just as for a full table.
    EXPECT_EQ(SlotManagerRegisterProcess(), 0);
    g_pSharedMemory = mapped;
    // A take without a record is refused with 0x10000007. Registering first leaves the missing
    // mapping as the only reason for an error.
    ASSERT_EQ(SlotManagerRegisterProcess(), 1);
    g_pSharedMemory = nullptr;
    EXPECT_EQ(SlotManagerGetSlotChanged(&v, &v), TQ_ERROR_MEMORY);
    g_pSharedMemory = mapped;

    // Without its lock object the table is not touched.
    DestroyWinProcLock();
    std::string before = bytes(0, 56672);
    EXPECT_EQ(SlotManagerClearSlotInfo(), 0x10000007u);
    EXPECT_EQ(SlotManagerSetSlotChanged(3, 0), 0x10000007u);
    // The process is still registered from above, so this refusal comes from the missing lock and
    // not from a missing record.
    EXPECT_EQ(SlotManagerUnRegisterProcess(), 0x10000007u);
    EXPECT_EQ(bytes(0, 56672), before);
    // Creates the lock again, so that code running later in this process finds one.
    ASSERT_EQ(CreateWinProcLock(), 0u);
}

TEST_F(SlotManager, FinalizeUnmapsAndInitializeStartsAfresh)
{
    addSlot(1, "Reader 1");
    ASSERT_EQ(SlotManagerRegisterProcess(), 1);
    ASSERT_EQ(g_MgrProcIndex, 0);
    // Gives the restart both kinds of owner: record 0 belongs to this living process, record 5 to
    // one that has ended.
    takeRecord(5, deadPid(), static_cast<int64_t>(time(nullptr)));
    setWord(0, 1);
    // The copy has to be made now, because Finalize takes the mapping away.
    const std::string own = bytes(procAt(0), 40);
    EXPECT_EQ(SlotManagerFinalize(), 0u);
    EXPECT_EQ(g_pSharedMemory, nullptr);
    char name[256];
    EXPECT_EQ(SlotManagerGetSlotName(1, name), TQ_ERROR_MEMORY);
    // A new daemon start: a fresh segment under the name, in which a living
    // process keeps its record (without its pending event) and a dead one's
    // is free.
    ASSERT_EQ(SlotManagerInitialize(), 0u);
    EXPECT_EQ(SlotManagerGetSlotName(1, name), TQ_ERROR_SLOT_NOT_PRESENT);
    EXPECT_EQ(word(0), -1);
    // Bytes 8 to 11, the event word, are left out on both sides, since the restart replaced the
    // pending 1 by -1. The other 36 bytes must be the same as before.
    EXPECT_EQ(bytes(procAt(0), 8) + bytes(procAt(0) + 12, 28),
              own.substr(0, 8) + own.substr(12, 28));
    EXPECT_EQ(raw()[procAt(5)], 0);
    EXPECT_EQ(word(5), -1);
}
