// The kernel segments between processes: who creates them, the PIN cache
// under its modes, the process table, the certificate cache and the
// session-key records. Each participant is a worker process with a kernel of
// its own; the test process inspects the segments directly.
#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/mman.h>
#include <sys/wait.h>

#include <cstring>
#include <iostream>
#include <sstream>
#include <random>
#include <map>
#include <ctime>
#include <functional>
#include <memory>
#include <vector>

#include "KernelTestRoot.h"
#include "OtherUser.h"
#include "BoundWorkers.h"
#include "ProcessIdentity.h"
#include "NextPid.h"
#include "ProcessStart.h"
#include "TQResultCodes.h"
#include "TQTokenKernelApi.h"
#include "shm/TokenKernelShm.h"

using ktest::hexCode;
using ktest::Worker;

namespace
{
std::vector<unsigned char> pattern(unsigned long len, unsigned long seed)
{
    std::vector<unsigned char> p(len);
    for (unsigned long i = 0; i < len; ++i)
        p[i] = static_cast<unsigned char>(seed + i * 7);
    return p;
}

std::string attrText(const std::string& w)
{
    return w == "0" ? std::string() : w;
}

// The 32-byte key attribute of a PIN table entry for a key named by text.
std::string keyAttr(const std::string& text)
{
    std::string a = text.substr(0, TQ_SHM_ATTR_LEN);
    a.resize(TQ_SHM_ATTR_LEN, '\0');
    return a;
}

// Every record taken by pid 1 (which always lives), with the PIN "EVIL" for
// the key "KEY" in every slot; records of the given size, the PIN after an
// attribute of attrLen bytes and a presence of presenceLen.
void plantPins(unsigned char* records, size_t recordSize, size_t attrLen, size_t presenceLen)
{
    const size_t entrySize = attrLen + presenceLen + TQ_SHM_PIN_ENTRY_SIZE;
    for (long r = 0; r < TQ_SHM_PROCESS_RECORDS; ++r)
    {
        unsigned char* rec = records + r * recordSize;
        const uint64_t live = 1;
        memcpy(rec, &live, sizeof live);
        for (unsigned long slot = 0; slot < TQ_SHM_SLOT_COUNT; ++slot)
        {
            unsigned char* e = rec + 8 + slot * entrySize;
            memcpy(e, keyAttr("KEY").data(), attrLen);
            e[attrLen + presenceLen] = 4;
            memcpy(e + attrLen + presenceLen + 1, "EVIL", 4);
        }
    }
}

std::string handle(const std::string& line)
{
    std::vector<std::string> w = ktest::words(line);
    auto num = [&](size_t i) { return std::stoul(w.at(i), nullptr, 0); };
    const std::string& c = w.at(0);
    if (c == "init")
        return hexCode(InitTQToken(num(1)));
    if (c == "free")
    {
        FreeTQToken(num(1));
        return "ok";
    }
    if (c == "rec")
        return std::to_string(TokenKernelShm_ProcessRecord());
    // PIN entries are for the key "KEY" unless a key is named last.
    if (c == "wpin")
    {
        const std::string attr = keyAttr(w.size() > 3 ? w[3] : "KEY");
        const unsigned char* a = reinterpret_cast<const unsigned char*>(attr.data());
        if (w.at(2) == "-")
            return hexCode(TokenKernelShmApi_WriteEncPinBySlot(num(1), a, nullptr, 0));
        return hexCode(TokenKernelShmApi_WriteEncPinBySlot(
            num(1), a, reinterpret_cast<const unsigned char*>(w[2].data()), w[2].size()));
    }
    if (c == "wpinlen")
    {
        const std::string attr = keyAttr("KEY");
        std::string data(num(2), 'p');
        return hexCode(TokenKernelShmApi_WriteEncPinBySlot(
            num(1), reinterpret_cast<const unsigned char*>(attr.data()),
            reinterpret_cast<const unsigned char*>(data.data()), data.size()));
    }
    if (c == "rpin")
    {
        const std::string attr = keyAttr(w.size() > 4 ? w[4] : "KEY");
        unsigned char out[300] = {0};
        unsigned long len = w.size() > 3 ? num(3) : 260;
        unsigned long rc = TokenKernelShmApi_ReadEncPinBySlot(
            num(1), reinterpret_cast<const unsigned char*>(attr.data()), out, &len, num(2));
        return hexCode(rc) + " " + (rc == 0 ? std::string(reinterpret_cast<char*>(out), len) : "-");
    }
    // What a signal handler at the process's end does, and how long it took.
    if (c == "clearatend")
    {
        struct timespec a, b;
        clock_gettime(CLOCK_MONOTONIC, &a);
        TokenKernelShm_ClearOwnPinsAtEnd();
        clock_gettime(CLOCK_MONOTONIC, &b);
        return "ok " +
               std::to_string((b.tv_sec - a.tv_sec) * 1000 + (b.tv_nsec - a.tv_nsec) / 1000000);
    }
    if (c == "markrefused")
    {
        const std::string attr = keyAttr("KEY");
        return hexCode(TokenKernelShmApi_MarkDefaultRefusedBySlot(
            num(1), reinterpret_cast<const unsigned char*>(attr.data())));
    }
    if (c == "refused")
    {
        const std::string attr = keyAttr("KEY");
        return hexCode(TokenKernelShmApi_DefaultRefusedBySlot(
            num(1), reinterpret_cast<const unsigned char*>(attr.data())));
    }
    if (c == "rpinexact")
    {
        // An output of exactly the length given, followed by guard bytes.
        const std::string attr = keyAttr("KEY");
        const unsigned long room = num(2);
        std::vector<unsigned char> out(room + 16, 0xA5);
        unsigned long len = room;
        unsigned long rc = TokenKernelShmApi_ReadEncPinBySlot(
            num(1), reinterpret_cast<const unsigned char*>(attr.data()), out.data(), &len, 1);
        bool guard = true;
        for (unsigned long i = room; i < out.size(); ++i)
            guard = guard && out[i] == 0xA5;
        bool untouched = true;
        for (unsigned long i = 0; rc != 0 && i < room; ++i)
            untouched = untouched && out[i] == 0xA5;
        return hexCode(rc) + " " + std::to_string(len) + (guard ? "" : " overrun") +
               (untouched ? "" : " written");
    }
    // What another user tries: opening a user's PIN table, making it first,
    // and filling every process record of the kernel segment it can reach.
    if (c == "opentable")
    {
        int fd = shm_open(ktest::pinTableName(static_cast<uid_t>(num(1))).c_str(), O_RDWR, 0);
        if (fd >= 0)
            close(fd);
        return fd >= 0 ? "open" : errno == EACCES ? "denied" : "missing";
    }
    if (c == "squat")
    {
        int fd = shm_open(ktest::pinTableName(static_cast<uid_t>(num(1))).c_str(),
                          O_RDWR | O_CREAT | O_EXCL, 0600);
        if (fd < 0 || fchmod(fd, static_cast<mode_t>(std::stoul(w.at(2), nullptr, 8))) != 0 ||
            ftruncate(fd, TQ_SHM_PIN_TABLE_SIZE) != 0)
            return "failed";
        void* p = mmap(nullptr, TQ_SHM_PIN_TABLE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        if (p == MAP_FAILED)
            return "failed";
        plantPins(static_cast<unsigned char*>(p), sizeof(TQShmPinRecord), TQ_SHM_ATTR_LEN,
                  TQ_SHM_PRESENCE_LEN);
        munmap(p, TQ_SHM_PIN_TABLE_SIZE);
        return "ok";
    }
    if (c == "plant")
    {
        int fd = shm_open(ktest::kernelShmName().c_str(), O_RDWR, 0);
        void* p =
            fd < 0 ? MAP_FAILED
                   : mmap(nullptr, TQ_SHM_KERNEL_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (fd >= 0)
            close(fd);
        if (p == MAP_FAILED)
            return "failed";
        plantPins(static_cast<unsigned char*>(p) + TQ_SHM_CERT_CACHE_SIZE,
                  sizeof(TQShmProcessRecord), 0, 0);
        munmap(p, TQ_SHM_KERNEL_SIZE);
        return "ok";
    }
    if (c == "wcert")
    {
        std::vector<unsigned char> data = pattern(num(3), num(4));
        data.reserve(1);
        return hexCode(TokenKernelShmApi_WriteCertBySlot(num(1), num(2), data.data(), data.size()));
    }
    if (c == "rcert")
    {
        std::vector<unsigned char> out(4096);
        unsigned long len = num(3);
        unsigned long rc = TokenKernelShmApi_ReadCert(num(1), num(2), out.data(), &len);
        bool same = rc == 0 && len <= out.size() &&
                    std::vector<unsigned char>(out.begin(), out.begin() + static_cast<long>(len)) ==
                        pattern(len, num(4));
        return hexCode(rc) + " " + std::to_string(len) + " " + (same ? "same" : "other");
    }
    if (c == "dcert")
    {
        std::vector<unsigned char> data = pattern(num(3), num(4));
        return hexCode(
            TokenKernelShmApi_DeleteSpecCertBySlot(num(1), num(2), data.data(), data.size()));
    }
    if (c == "wsk" || c == "wpid" || c == "rsk" || c == "rpid" || c == "idx")
    {
        ktest::FakeDevice device(attrText(w.at(1)));
        if (c == "idx")
            return std::to_string(TokenKernelShmApi_GetSlotIDByATTR(&device));
        if (c == "wsk")
        {
            std::string key = w.at(2) == "-" ? std::string() : w[2];
            return hexCode(TokenKernelShmApi_WriteSessionKey(
                &device, reinterpret_cast<const unsigned char*>(key.data()), key.size()));
        }
        if (c == "wpid")
        {
            if (w.at(2) == "-")
                return hexCode(TokenKernelShmApi_WriteProgramID(&device, nullptr, 0));
            std::string text = w[2];
            if (text.rfind("len:", 0) == 0)
                text = std::string(std::stoul(text.substr(4)), 'i');
            return hexCode(TokenKernelShmApi_WriteProgramID(&device, text.data(), text.size()));
        }
        char out[300] = {0};
        unsigned long len = num(2);
        unsigned long rc = c == "rsk" ? TokenKernelShmApi_ReadSessionKey(
                                            &device, reinterpret_cast<unsigned char*>(out), &len)
                                      : TokenKernelShmApi_ReadProgramIDByAttr(
                                            device.m_bAttr, device.m_ulAttrLen, out, &len);
        return hexCode(rc) + " " + std::to_string(len) + " " +
               (rc == 0 && len > 0 ? std::string(out, len) : "-");
    }
    if (c == "clear")
    {
        // clear none: a slot without a device; clear SLOT KEY FLAGS: the device
        // of KEY in slot SLOT (-1: a device without a slot).
        if (w.at(1) == "none")
            return hexCode(TokenKernelShmApi_ClearMemInfo(nullptr, 1));
        ktest::FakeDevice device(attrText(w.at(2)));
        device.m_lSlotID = std::stol(w.at(1));
        return hexCode(TokenKernelShmApi_ClearMemInfo(&device, num(3)));
    }
    return "unknown";
}

// The kernel segment as the test process sees it, mapped directly.
class SegmentView
{
public:
    SegmentView()
    {
        int fd = shm_open(ktest::kernelShmName().c_str(), O_RDWR, 0);
        if (fd >= 0)
        {
            void* p = mmap(nullptr, TQ_SHM_KERNEL_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            m_p = p == MAP_FAILED ? nullptr : static_cast<unsigned char*>(p);
            close(fd);
        }
    }
    ~SegmentView()
    {
        if (m_p)
            munmap(m_p, TQ_SHM_KERNEL_SIZE);
    }
    bool ok() const { return m_p != nullptr; }
    TQShmProcessRecord* record(long r)
    {
        return reinterpret_cast<TQShmProcessRecord*>(m_p + TQ_SHM_CERT_CACHE_SIZE) + r;
    }
    unsigned char* cert(unsigned long slot, unsigned long index)
    {
        return m_p + slot * TQ_SHM_CERT_SLOT_SIZE + (index - 1) * TQ_SHM_CERT_ENTRY_SIZE;
    }

private:
    unsigned char* m_p = nullptr;
};

// A user's PIN table, mapped directly.
class PinTableView
{
public:
    explicit PinTableView(uid_t uid = geteuid())
    {
        int fd = shm_open(ktest::pinTableName(uid).c_str(), O_RDWR, 0);
        if (fd >= 0)
        {
            void* p =
                mmap(nullptr, TQ_SHM_PIN_TABLE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            m_p = p == MAP_FAILED ? nullptr : static_cast<TQShmPinRecord*>(p);
            close(fd);
        }
    }
    ~PinTableView()
    {
        if (m_p)
            munmap(m_p, TQ_SHM_PIN_TABLE_SIZE);
    }
    bool ok() const { return m_p != nullptr; }
    TQShmPinRecord* record(long r) { return m_p + r; }
    long recordOf(pid_t pid)
    {
        for (long r = 0; r < TQ_SHM_PROCESS_RECORDS; ++r)
            if (record(r)->processId == static_cast<uint64_t>(pid))
                return r;
        return -1;
    }
    // Sets an entry as the kernel writes it (for a key without a session key).
    void set(long r, unsigned long slot, const std::string& key, const std::string& pin)
    {
        TQShmPinEntry& e = record(r)->entry[slot];
        memset(&e, 0, sizeof e);
        memcpy(e.attr, keyAttr(key).data(), TQ_SHM_ATTR_LEN);
        TokenKernelShm_Presence(e.attr, nullptr, 0, e.presence);
        e.pin[0] = static_cast<unsigned char>(pin.size());
        memcpy(e.pin + 1, pin.data(), pin.size());
    }

private:
    TQShmPinRecord* m_p = nullptr;
};

class KernelSegments : public ktest::BoundWorkers
{
protected:
    KernelSegments() : BoundWorkers(handle, "[PIN]\nCachePIN = 1\n") {}
};

// Whether the process is the user's (its effective user) by now.
bool ownedBy(pid_t pid, uid_t uid)
{
    TQProcessId id;
    return NameProcess(pid, &id) && id.euid == uid;
}

// A process's start in clock ticks after boot (0: none).
uint64_t startOf(pid_t pid)
{
    unsigned long long start = 0;
    bool gone = false;
    return ReadProcessStart(pid, &start, &gone) ? start : 0;
}

off_t sizeOf(const std::string& name)
{
    int fd = shm_open(name.c_str(), O_RDONLY, 0);
    if (fd < 0)
        return -1;
    struct stat st;
    fstat(fd, &st);
    close(fd);
    return st.st_size;
}

mode_t modeOf(const std::string& name)
{
    struct stat st;
    std::string path = "/dev/shm/" + name;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

uid_t ownerOf(const std::string& name)
{
    struct stat st;
    std::string path = "/dev/shm/" + name;
    return stat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

void plantSegment(const std::string& name, off_t size)
{
    int fd = shm_open(name.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, size), 0);
    close(fd);
}
}  // namespace

TEST_F(KernelSegments, OnlyTheDaemonCreatesTheSegments)
{
    {
        Worker early(handle);
        EXPECT_EQ(early.Ask("init 3"), hexCode(TQ_ERROR_MEMORY));
        EXPECT_FALSE(ktest::shmExists(ktest::kernelShmName()));
        EXPECT_FALSE(ktest::shmExists(ktest::sessionShmName()));
    }
    // A short object under the name is refused rather than read past its end.
    plantSegment(ktest::kernelShmName(), 4096);
    plantSegment(ktest::sessionShmName(), 16);
    {
        Worker early(handle);
        EXPECT_EQ(early.Ask("init 2"), hexCode(TQ_ERROR_MEMORY));
    }

    // The daemon removes whatever stood there and creates both anew.
    Worker& daemon = bound(TQ_MODULE_DAEMON);
    EXPECT_EQ(sizeOf(ktest::kernelShmName()), TQ_SHM_KERNEL_SIZE);
    EXPECT_EQ(sizeOf(ktest::sessionShmName()), TQ_SHM_SESSION_SIZE);
    EXPECT_EQ(modeOf(ktest::kernelShmName()), (geteuid() == 0 ? 0666u : 0600u));
    EXPECT_EQ(modeOf(ktest::sessionShmName()), (geteuid() == 0 ? 0666u : 0600u));

    Worker& host = bound(TQ_MODULE_PKCS11);
    // The processes' records are in the user's PIN table, the user's alone.
    const std::string table = ktest::pinTableName(geteuid());
    EXPECT_EQ(sizeOf(table), static_cast<off_t>(TQ_SHM_PIN_TABLE_SIZE));
    EXPECT_EQ(modeOf(table), 0600u);
    EXPECT_EQ(ownerOf(table), geteuid());
    PinTableView view;
    ASSERT_TRUE(view.ok());
    long hostRecord = view.recordOf(host.Pid());
    EXPECT_GE(hostRecord, 0);
    EXPECT_EQ(host.Ask("rec"), std::to_string(hostRecord));
    EXPECT_GE(view.recordOf(daemon.Pid()), 0);

    // Unbinding frees the record; the daemon's last unbinding removes the
    // names, and the user's last process its PIN table.
    EXPECT_EQ(host.Ask("free 3"), "ok");
    EXPECT_EQ(view.recordOf(host.Pid()), -1);
    EXPECT_TRUE(ktest::shmExists(table));
    EXPECT_EQ(daemon.Ask("free 1"), "ok");
    EXPECT_FALSE(ktest::shmExists(ktest::kernelShmName()));
    EXPECT_FALSE(ktest::shmExists(table));
    Worker late(handle);
    EXPECT_EQ(late.Ask("init 5"), hexCode(TQ_ERROR_MEMORY));
}

TEST_F(KernelSegments, ADaemonRestartKeepsNoOldState)
{
    Worker& daemon = bound(TQ_MODULE_DAEMON);
    EXPECT_EQ(daemon.Ask("wcert 0 1 100 5"), "0");
    EXPECT_EQ(daemon.Ask("wsk KEY-A abcdefgh"), "0");
    EXPECT_EQ(daemon.Ask("free 1"), "ok");
    Worker& again = bound(TQ_MODULE_DAEMON);
    EXPECT_EQ(again.Ask("rcert 0 1 2046 5"), hexCode(TQ_ERROR_FAILED) + " 0 other");
    EXPECT_EQ(again.Ask("rsk KEY-A 8"), "0 0 -");

    // Another process's start finds the daemon's caches as they are.
    EXPECT_EQ(again.Ask("wcert 2 16 2046 9"), "0");
    EXPECT_EQ(again.Ask("wsk KEY-B 12345678"), "0");
    Worker& host = bound(TQ_MODULE_MANAGER);
    EXPECT_EQ(host.Ask("rcert 2 16 2046 9"), "0 2046 same");
    EXPECT_EQ(host.Ask("rsk KEY-B 8"), "0 8 12345678");
}

// The keys keep their session keys over a new start of the key daemon, and
// the devices opened before negotiate no more: the new daemon carries the
// session keys (with the program ids) of the segment under the name into the
// one it makes, also when it renews root's in place (a daemon of another
// user); after an orderly end (the names removed) a process that follows the
// new segments carries its own, at the key's old index when that is free. A
// key the new daemon negotiated itself keeps the new one; a key without one
// carries nothing.
TEST_F(KernelSegments, TheSessionKeysGoOnOverANewStartOfTheKeyDaemon)
{
    bound(TQ_MODULE_DAEMON);
    Worker& host = bound(TQ_MODULE_PKCS11);
    auto ask = [](Worker& w, const std::vector<std::pair<std::string, std::string>>& steps)
    {
        for (const auto& step : steps)
            EXPECT_EQ(w.Ask(step.first), step.second) << step.first;
    };
    ask(host, {{"wsk KEY-A 11111111", "0"},
               {"wsk KEY-B 22222222", "0"},
               {"wpid KEY-A 1801", "0"},
               {"wpid KEY-C 1901", "0"},
               {"idx KEY-A", "0"},
               {"idx KEY-B", "1"},
               {"idx KEY-C", "2"}});

    // Over the segments a daemon that ended without a word left behind.
    Worker& again = bound(TQ_MODULE_DAEMON);
    const std::vector<std::pair<std::string, std::string>> carried = {
        {"rsk KEY-A 8", "0 8 11111111"},
        {"rsk KEY-B 8", "0 8 22222222"},
        {"idx KEY-A", "0"},
        {"rpid KEY-A 16", "0 4 1801"},
        {"idx KEY-C", "-1"},
        {"rsk KEY-C 8", "0 0 -"},
    };
    ask(again, carried);
    ask(host, carried);

    // Renewed in place by another user's daemon.
    Worker& theirs = boundAs(tqtest::OtherUserId(), TQ_MODULE_DAEMON);
    ask(theirs, {{"rsk KEY-A 8", "0 8 11111111"}});
    ask(host, {{"rsk KEY-A 8", "0 8 11111111"}, {"rsk KEY-B 8", "0 8 22222222"}});
    EXPECT_EQ(theirs.Ask("free 1"), "ok");

    // After an orderly end: what the host still maps goes on.
    EXPECT_EQ(again.Ask("free 1"), "ok");
    Worker& third = bound(TQ_MODULE_DAEMON);
    ask(third, {{"rsk KEY-A 8", "0 0 -"}, {"wsk KEY-B 33333333", "0"}, {"idx KEY-B", "0"}});
    ask(host, {{"rsk KEY-A 8", "0 8 11111111"},
               {"rsk KEY-B 8", "0 8 33333333"},
               {"idx KEY-A", "1"},
               {"rpid KEY-A 16", "0 4 1801"},
               {"idx KEY-C", "-1"}});
    ask(third, {{"rsk KEY-A 8", "0 8 11111111"}});
    Worker& late = bound(TQ_MODULE_MANAGER);
    ask(late, {{"rsk KEY-A 8", "0 8 11111111"}});
}

TEST_F(KernelSegments, PinsReachEveryProcessThatCachesTheSlot)
{
    bound(TQ_MODULE_DAEMON);
    Worker& a = bound(TQ_MODULE_MANAGER);
    Worker& b = bound(TQ_MODULE_PKCS11);
    Worker& c = bound(TQ_MODULE_BANK);
    const std::string none = hexCode(TQ_ERROR_PIN_NOT_CACHED) + " -";

    EXPECT_EQ(a.Ask("wpin 1 ENC-A"), "0");
    EXPECT_EQ(b.Ask("rpin 1 1"), none);       // its own record holds none
    EXPECT_EQ(b.Ask("rpin 1 2"), "0 ENC-A");  // any process's record
    EXPECT_EQ(b.Ask("wpin 1 ENC-B"), "0");
    EXPECT_EQ(a.Ask("rpin 1 1"), "0 ENC-B");  // replaced where it was cached
    EXPECT_EQ(c.Ask("rpin 1 1"), none);       // not given to a process without one
    EXPECT_EQ(c.Ask("rpin 1 2"), "0 ENC-B");

    EXPECT_EQ(c.Ask("wpin 2 ENC-C"), "0");
    EXPECT_EQ(a.Ask("rpin 2 1"), none);
    EXPECT_EQ(a.Ask("rpin 2 2"), "0 ENC-C");

    // An empty write clears the writer's four entries and no other's.
    EXPECT_EQ(a.Ask("wpin 0 ENC-A0"), "0");
    EXPECT_EQ(a.Ask("wpin 0 -"), "0");
    EXPECT_EQ(a.Ask("rpin 0 1"), none);
    EXPECT_EQ(a.Ask("rpin 1 1"), none);
    EXPECT_EQ(b.Ask("rpin 1 1"), "0 ENC-B");

    // Sizes and arguments.
    EXPECT_EQ(a.Ask("wpinlen 3 254"), "0");
    EXPECT_EQ(a.Ask("rpin 3 1 253"), hexCode(TQ_ERROR_BUFFER_TOO_SMALL) + " -");
    EXPECT_EQ(a.Ask("rpin 3 1 251"), hexCode(TQ_ERROR_BUFFER_TOO_SMALL) + " -");
    EXPECT_EQ(a.Ask("rpin 3 1 254"), "0 " + std::string(254, 'p'));
    // Outputs shorter than 252 bytes are refused whole, with the length that fits
    // any entry, and never written; from 252 on, the entry's own length counts.
    const std::string tooSmall = hexCode(TQ_ERROR_BUFFER_TOO_SMALL);
    for (int room : {0, 1, 8, 100, 251})
        EXPECT_EQ(a.Ask("rpinexact 3 " + std::to_string(room)), tooSmall + " 254") << room;
    EXPECT_EQ(a.Ask("rpinexact 3 253"), tooSmall + " 254");
    EXPECT_EQ(a.Ask("rpinexact 3 254"), "0 254");
    EXPECT_EQ(a.Ask("wpinlen 3 252"), "0");
    EXPECT_EQ(a.Ask("rpinexact 3 252"), "0 252");
    EXPECT_EQ(a.Ask("rpinexact 3 251"), tooSmall + " 254");
    EXPECT_EQ(a.Ask("wpinlen 3 255"), hexCode(TQ_ERROR_BUFFER_TOO_SMALL));
    EXPECT_EQ(a.Ask("wpin 4 X"), hexCode(TQ_ERROR_INVALID_ARG));
    EXPECT_EQ(a.Ask("rpin 4 1"), hexCode(TQ_ERROR_INVALID_ARG) + " -");
    EXPECT_EQ(a.Ask("rpin 3 3"), hexCode(TQ_ERROR_INVALID_ARG) + " -");

    // A new process's start clears every cached PIN (CachePIN 1).
    bound(TQ_MODULE_PKCS11);
    EXPECT_EQ(b.Ask("rpin 1 1"), none);
    EXPECT_EQ(c.Ask("rpin 2 2"), none);
}

TEST_F(KernelSegments, AnEndBySignalWipesTheProcesssOwnPinsEvenWhileTheLockIsHeld)
{
    bound(TQ_MODULE_DAEMON);
    Worker& a = bound(TQ_MODULE_MANAGER);
    Worker& b = bound(TQ_MODULE_PKCS11);
    const std::string none = hexCode(TQ_ERROR_PIN_NOT_CACHED) + " -";
    auto ms = [](const std::string& answer) { return std::stol(answer.substr(3)); };

    EXPECT_EQ(a.Ask("wpin 1 ENC-A"), "0");
    EXPECT_EQ(a.Ask("wpin 3 ENC-A3"), "0");
    EXPECT_EQ(b.Ask("wpin 2 ENC-B"), "0");
    EXPECT_EQ(a.Ask("markrefused 0"), "0");
    EXPECT_EQ(b.Ask("refused 0"), hexCode(1));
    EXPECT_EQ(b.Ask("rpin 1 2"), "0 ENC-A");

    // Another process holds the table's lock: the wipe waits for it a moment
    // only, then wipes all the same.
    int fd = open(TQNamedLockPath(ktest::shmLockName()).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    const std::string held = a.Ask("clearatend");
    ASSERT_EQ(held.substr(0, 3), "ok ");
    EXPECT_GE(ms(held), 150) << held;
    EXPECT_LT(ms(held), 1000) << held;
    PinTableView view;
    ASSERT_TRUE(view.ok());
    const long r = view.recordOf(a.Pid());
    ASSERT_GE(r, 0);
    for (unsigned long slot = 0; slot < TQ_SHM_SLOT_COUNT; ++slot)
    {
        const unsigned char* e =
            reinterpret_cast<const unsigned char*>(&view.record(r)->entry[slot]);
        bool zero = true;
        for (size_t i = 0; i < sizeof(TQShmPinEntry); ++i)
            zero = zero && e[i] == 0;
        EXPECT_TRUE(zero) << "slot " << slot;
    }
    flock(fd, LOCK_UN);
    close(fd);

    EXPECT_EQ(b.Ask("rpin 1 2"), none);
    EXPECT_EQ(b.Ask("rpin 3 2"), none);
    EXPECT_EQ(b.Ask("rpin 2 1"), "0 ENC-B");    // another process's stay
    EXPECT_EQ(a.Ask("refused 0"), hexCode(1));  // the marks stay too
    EXPECT_EQ(b.Ask("refused 0"), hexCode(1));

    // Without a holder, at once.
    EXPECT_EQ(a.Ask("wpin 1 ENC-C"), "0");
    const std::string unheld = a.Ask("clearatend");
    EXPECT_LT(ms(unheld), 100) << unheld;
    EXPECT_EQ(b.Ask("rpin 1 2"), none);
    EXPECT_EQ(b.Ask("rpin 2 2"), "0 ENC-B");
}

TEST_F(KernelSegments, UnderModeTwoAFirstLoadClearsAllPinsAndASecondOnlyItsOwn)
{
    struct Case
    {
        int cachePin;
        bool otherKept;
    } cases[] = {{2, true}, {1, false}};
    for (const Case& k : cases)
    {
        SCOPED_TRACE("CachePIN " + std::to_string(k.cachePin));
        ktest::writeConfig("[PIN]\nCachePIN = " + std::to_string(k.cachePin) + "\n");
        bound(TQ_MODULE_DAEMON);
        Worker& host = bound(TQ_MODULE_MANAGER);
        Worker& other = bound(TQ_MODULE_BANK);
        EXPECT_EQ(host.Ask("wpin 0 HOST"), "0");
        EXPECT_EQ(other.Ask("wpin 1 OTHER"), "0");
        // The host's flow library binds the kernel too.
        EXPECT_EQ(host.Ask("init 4"), "0");
        EXPECT_EQ(host.Ask("rpin 0 1"), hexCode(TQ_ERROR_PIN_NOT_CACHED) + " -");
        EXPECT_EQ(other.Ask("rpin 1 1"),
                  k.otherKept ? "0 OTHER" : hexCode(TQ_ERROR_PIN_NOT_CACHED) + " -");
        // A process's first load clears every process's PINs, under mode 2 too.
        EXPECT_EQ(other.Ask("wpin 1 OTHER"), "0");
        EXPECT_EQ(host.Ask("wpin 0 HOST"), "0");
        bound(TQ_MODULE_PKCS11);
        EXPECT_EQ(other.Ask("rpin 1 1"), hexCode(TQ_ERROR_PIN_NOT_CACHED) + " -");
        EXPECT_EQ(host.Ask("rpin 0 1"), hexCode(TQ_ERROR_PIN_NOT_CACHED) + " -");
        m_workers.clear();
        ktest::removeNames();
    }
}

TEST_F(KernelSegments, ModeTwoReadsTheLowestRecordThatHoldsOne)
{
    bound(TQ_MODULE_DAEMON);
    Worker& a = bound(TQ_MODULE_MANAGER);
    Worker& b = bound(TQ_MODULE_BANK);
    PinTableView view;
    ASSERT_TRUE(view.ok());
    long ra = view.recordOf(a.Pid()), rb = view.recordOf(b.Pid());
    ASSERT_GE(ra, 0);
    ASSERT_GE(rb, 0);
    const long low = std::min(ra, rb), high = std::max(ra, rb);
    view.set(low, 3, "KEY", "LOW");
    view.set(high, 3, "KEY", "HIGH");
    EXPECT_EQ(a.Ask("rpin 3 2"), "0 LOW");
    view.record(low)->entry[3].pin[0] = 0;
    EXPECT_EQ(a.Ask("rpin 3 2"), "0 HIGH");
    // An entry for another key does not count, in any record.
    view.set(low, 3, "OTHER", "LOW");
    EXPECT_EQ(a.Ask("rpin 3 2"), "0 HIGH");
    EXPECT_EQ(a.Ask("rpin 3 2 260 OTHER"), "0 LOW");
    // A length byte beyond the entry is never read past it.
    view.record(high)->entry[3].pin[0] = 255;
    EXPECT_EQ(a.Ask("rpin 3 2 300").size(), 2u + 254u);
}

TEST_F(KernelSegments, AFullProcessTableLeavesTheProcessUnregistered)
{
    bound(TQ_MODULE_DAEMON);
    PinTableView view;
    ASSERT_TRUE(view.ok());
    // Every record held by a live process of the user (the test process,
    // which binds nothing).
    const uint64_t self = static_cast<uint64_t>(getpid()), selfStart = startOf(getpid());
    ASSERT_NE(selfStart, 0u);
    for (long r = 0; r < TQ_SHM_PROCESS_RECORDS; ++r)
    {
        view.record(r)->processId = self;
        view.record(r)->processStart = selfStart;
    }
    Worker& late = bound(TQ_MODULE_PKCS11);
    EXPECT_EQ(late.Ask("rec"), "-1");
    // Nothing could be stored: the write says so.
    EXPECT_EQ(late.Ask("wpin 0 LATE"), hexCode(TQ_ERROR_PIN_NOT_CACHED));
    EXPECT_EQ(late.Ask("rpin 0 1"), hexCode(TQ_ERROR_PIN_NOT_CACHED) + " -");
    EXPECT_EQ(late.Ask("rpin 0 2"), hexCode(TQ_ERROR_PIN_NOT_CACHED) + " -");

    // Records of processes that no longer exist count as free.
    pid_t dead = fork();
    if (dead == 0)
        _exit(0);
    waitpid(dead, nullptr, 0);
    view.record(57)->processId = static_cast<uint64_t>(dead);
    view.set(57, 2, "KEY", "DEAD");
    ktest::writeConfig("[PIN]\nCachePIN = 2\n");
    Worker& revived = bound(TQ_MODULE_MANAGER);
    EXPECT_EQ(revived.Ask("rec"), "57");
    const uint64_t owner = view.record(57)->processId;  // packed: no reference to it
    EXPECT_EQ(owner, static_cast<uint64_t>(revived.Pid()));
    EXPECT_EQ(revived.Ask("rpin 2 1"), hexCode(TQ_ERROR_PIN_NOT_CACHED) + " -");
    EXPECT_EQ(revived.Ask("wpin 2 MINE"), "0");
    EXPECT_EQ(revived.Ask("rpin 2 1"), "0 MINE");
}

// A cached PIN is a live process's. The record of a process that ended
// (however: reaped, a zombie not yet reaped), of a later process that got its
// pid, or of a process of the pid that is another user's now, holds the PIN
// for no reader: mode 2 finds the live process's PIN after it, or none, and
// the dead record's PINs are wiped where a read meets them (its marks stay);
// a write of a new PIN does not reach it either.
TEST_F(KernelSegments, APinCachedByAProcessThatEndedIsNoOnesPin)
{
    bound(TQ_MODULE_DAEMON);
    Worker& reader = bound(TQ_MODULE_MANAGER);
    Worker& live = bound(TQ_MODULE_BANK);
    PinTableView view;
    ASSERT_TRUE(view.ok());
    const long rr = view.recordOf(reader.Pid()), rl = view.recordOf(live.Pid());
    ASSERT_GE(rr, 0);
    ASSERT_GE(rl, 0);
    // A free record for the one that ended, and one after it held by a live
    // process of the user (the test process, which binds nothing).
    long rd = -1;
    for (long r = 0; r < TQ_SHM_PROCESS_RECORDS && rd < 0; ++r)
        if (r != rr && r != rl && view.record(r)->processId == 0)
            rd = r;
    ASSERT_GE(rd, 0);
    const long ra = rd + 1;
    ASSERT_LT(ra, TQ_SHM_PROCESS_RECORDS);
    ASSERT_EQ(view.record(ra)->processId, 0u);
    view.record(ra)->processId = static_cast<uint64_t>(getpid());
    view.record(ra)->processStart = startOf(getpid());
    const std::string none = hexCode(TQ_ERROR_PIN_NOT_CACHED) + " -";

    // Children that end: one reaped at once, one left a zombie for the case.
    auto child = [](bool asOther)
    {
        const pid_t c = fork();
        if (c == 0)
        {
            if (asOther && !tqtest::BecomeUser(tqtest::OtherUserId()))
                _exit(1);
            for (;;)
                pause();
        }
        return c;
    };
    struct Case
    {
        const char* what;
        std::function<bool(uint64_t* pid, uint64_t* start, pid_t* left)> make;
    } cases[] = {
        {"reaped",
         [&](uint64_t* pid, uint64_t* start, pid_t* left)
         {
             const pid_t c = child(false);
             *pid = static_cast<uint64_t>(c);
             *start = startOf(c);
             kill(c, SIGKILL);
             waitpid(c, nullptr, 0);
             *left = -1;
             return *start != 0;
         }},
        {"a zombie",
         [&](uint64_t* pid, uint64_t* start, pid_t* left)
         {
             const pid_t c = child(false);
             *pid = static_cast<uint64_t>(c);
             *start = startOf(c);
             kill(c, SIGKILL);
             siginfo_t info;
             waitid(P_PID, static_cast<id_t>(c), &info, WEXITED | WNOWAIT);
             *left = c;
             return *start != 0;
         }},
        {"its pid another process's",
         [&](uint64_t* pid, uint64_t* start, pid_t* left)
         {
             // The test process's pid, with a start before its own.
             *pid = static_cast<uint64_t>(getpid());
             *start = startOf(getpid()) - 1;
             *left = -1;
             return *start + 1 != 0;
         }},
        {"another user's process now",
         [&](uint64_t* pid, uint64_t* start, pid_t* left)
         {
             if (geteuid() != 0)
                 return false;
             const pid_t c = child(true);
             *pid = static_cast<uint64_t>(c);
             *left = c;
             // Once it is the other user's.
             for (int i = 0; i < 500 && !ownedBy(c, tqtest::OtherUserId()); ++i)
                 usleep(2000);
             *start = startOf(c);
             return *start != 0 && ownedBy(c, tqtest::OtherUserId());
         }},
    };
    for (const Case& k : cases)
    {
        SCOPED_TRACE(k.what);
        uint64_t pid = 0, start = 0;
        pid_t left = -1;
        if (!k.make(&pid, &start, &left))
        {
            std::cout << k.what << ": not run here\n";
            continue;
        }
        view.record(rd)->processId = pid;
        view.record(rd)->processStart = start;
        view.set(rd, 1, "KEY", "ENDED");
        view.set(rd, 2, "KEY", "ENDED2");
        EXPECT_EQ(reader.Ask("markrefused 3"), "0");
        // The live process's PIN of slot 1 comes after the ended one's.
        view.set(ra, 1, "KEY", "LIVE");
        EXPECT_EQ(reader.Ask("rpin 1 2"), "0 LIVE");
        EXPECT_EQ(view.record(rd)->entry[1].pin[0], 0) << "wiped where the read met it";
        EXPECT_EQ(view.record(rd)->entry[2].pin[0], 0) << "all it cached";
        EXPECT_EQ(reader.Ask("refused 3"), hexCode(1)) << "the marks stay";
        // Alone, it is found by no one.
        view.set(rd, 2, "KEY", "ENDED2");
        EXPECT_EQ(reader.Ask("rpin 2 2"), none);
        EXPECT_EQ(live.Ask("rpin 2 2"), none);
        // A new PIN replaces the live processes' PINs, not the ended one's.
        view.set(rd, 0, "KEY", "ENDED0");
        view.set(ra, 0, "KEY", "LIVE0");
        view.set(rl, 0, "KEY", "LIVE0");
        EXPECT_EQ(reader.Ask("wpin 0 NEW"), "0");
        EXPECT_EQ(live.Ask("rpin 0 1"), "0 NEW");
        EXPECT_EQ(view.record(ra)->entry[0].pin[0], 3);
        EXPECT_EQ(view.record(rd)->entry[0].pin[0], 0);
        for (long r : {rr, rl, ra})
            memset(view.record(r)->entry, 0, sizeof view.record(r)->entry);
        if (left > 0)
        {
            kill(left, SIGKILL);
            waitpid(left, nullptr, 0);
        }
    }
    // The ended one's record is free for the next process.
    Worker& next = bound(TQ_MODULE_PKCS11);
    EXPECT_EQ(next.Ask("rec"), std::to_string(rd));
    EXPECT_EQ(next.Ask("wpin 3 MINE"), "0");
    EXPECT_EQ(reader.Ask("rpin 3 2"), "0 MINE");
    view.record(ra)->processId = 0;
}

namespace
{
unsigned long envNumber(const char* name, unsigned long fallback)
{
    const char* v = getenv(name);
    return v != nullptr && *v != '\0' ? std::stoul(v, nullptr, 0) : fallback;
}
}  // namespace

// A random walk of the user's processes over the PIN table, steps drawn from
// a seed: a process binds the kernel (now and then under the pid of one that
// ended), caches a PIN for a slot, clears its PINs, ends (FreeTQToken, _exit,
// SIGKILL), or another process of the user (not bound) gets an ended one's
// pid. After every step a model of the live processes' PINs is checked
// against what each live process reads of its own (mode 1) and what one of
// them reads of anyone's (mode 2): a PIN is found only while a live process
// holds it, and a read that finds none leaves no record with a PIN for the
// slot. TQ_PIN_WALK_SEED and TQ_PIN_WALK_STEPS choose the walk (by default a
// new seed, printed, and 200 steps).
TEST_F(KernelSegments, AWalkOfProcessesThatCacheAndEndLeavesEachPinWithALiveProcess)
{
    const unsigned long seed =
        envNumber("TQ_PIN_WALK_SEED", static_cast<unsigned long>(time(nullptr)));
    const unsigned long steps = envNumber("TQ_PIN_WALK_STEPS", 200);
    std::cout << "PIN table walk seed " << seed << ", " << steps << " steps\n";
    std::mt19937_64 rng(seed);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    bound(TQ_MODULE_DAEMON);
    PinTableView view;
    ASSERT_TRUE(view.ok());
    struct Process
    {
        std::unique_ptr<Worker> worker;
        unsigned long module;
        std::string pins[TQ_SHM_SLOT_COUNT];
    };
    std::vector<Process> live;
    std::vector<pid_t> ended, others;
    std::map<std::string, int> done;
    const std::string none = hexCode(TQ_ERROR_PIN_NOT_CACHED) + " -";
    unsigned long counter = 0;
    std::string last;
    auto bindAt = [&](pid_t at)
    {
        std::unique_ptr<Worker> w;
        {
            tqtest::NextPid next(at);
            const bool set = at > 0 && next.Set();
            w.reset(new Worker(handle));
            if (set && w->Pid() == at)
                ++done["bound under an ended pid"];
        }
        const unsigned long module = 2 + pick(4);
        EXPECT_EQ(w->Ask("init " + std::to_string(module)), "0") << last;
        // A start clears every cached PIN (CachePIN 1).
        for (Process& p : live)
            for (std::string& pin : p.pins)
                pin.clear();
        live.push_back(Process{std::move(w), module, {}});
    };
    for (unsigned long step = 1; step <= steps && !HasFailure(); ++step)
    {
        const size_t kind = live.empty() ? 0 : pick(20);
        std::ostringstream note;
        note << "step " << step << ": ";
        if (kind < 2 && live.size() < 6)
        {
            const bool reuse = kind == 1 && !ended.empty();
            const pid_t at = reuse ? ended[pick(ended.size())] : -1;
            bindAt(at);
            note << "bind " << live.back().worker->Pid() << (reuse ? " (wanted " : "")
                 << (reuse ? std::to_string(at) + ")" : "");
            ++done["bind"];
        }
        else if (kind < 12 && !live.empty())
        {
            Process& p = live[pick(live.size())];
            const size_t slot = pick(TQ_SHM_SLOT_COUNT);
            const std::string pin = "P" + std::to_string(++counter);
            note << p.worker->Pid() << " caches " << pin << " for slot " << slot;
            EXPECT_EQ(p.worker->Ask("wpin " + std::to_string(slot) + " " + pin), "0") << note.str();
            for (Process& o : live)
                if (&o == &p || !o.pins[slot].empty())
                    o.pins[slot] = pin;
            ++done["cache"];
        }
        else if (kind < 14 && !live.empty())
        {
            Process& p = live[pick(live.size())];
            note << p.worker->Pid() << " clears its PINs";
            EXPECT_EQ(p.worker->Ask("wpin 0 -"), "0") << note.str();
            for (std::string& pin : p.pins)
                pin.clear();
            ++done["clear"];
        }
        else if (kind < 18 && !live.empty())
        {
            const size_t i = pick(live.size());
            Process& p = live[i];
            const pid_t pid = p.worker->Pid();
            static const char* const hows[] = {"FreeTQToken", "_exit", "SIGKILL"};
            const size_t how = pick(3);
            note << pid << " ends by " << hows[how];
            if (how == 0)
            {
                EXPECT_EQ(p.worker->Ask("free " + std::to_string(p.module)), "ok") << note.str();
            }
            if (how == 2)
                p.worker->Kill();
            // The worker's "exit" ends it with _exit.
            p.worker.reset();
            live.erase(live.begin() + static_cast<long>(i));
            ended.push_back(pid);
            ++done[std::string("end by ") + hows[how]];
        }
        else if (!ended.empty() && others.size() < 4)
        {
            const pid_t at = ended[pick(ended.size())];
            const pid_t other = tqtest::ChildAtPid(at);
            note << "another process of the user at " << at << (other > 0 ? "" : ": not had");
            if (other > 0)
            {
                others.push_back(other);
                ++done["another process at an ended pid"];
            }
        }
        else
            continue;
        last = note.str();
        // The model: what each live process holds, and for each slot the
        // one PIN the live processes that hold one share.
        for (Process& p : live)
            for (size_t slot = 0; slot < TQ_SHM_SLOT_COUNT; ++slot)
            {
                const std::string own = p.pins[slot].empty() ? none : "0 " + p.pins[slot];
                EXPECT_EQ(p.worker->Ask("rpin " + std::to_string(slot) + " 1"), own)
                    << last << "; " << p.worker->Pid() << "'s own, slot " << slot;
            }
        if (live.empty())
            continue;
        Process& reader = live[pick(live.size())];
        for (size_t slot = 0; slot < TQ_SHM_SLOT_COUNT; ++slot)
        {
            std::string shared;
            for (const Process& p : live)
                if (!p.pins[slot].empty())
                {
                    EXPECT_TRUE(shared.empty() || shared == p.pins[slot]) << last;
                    shared = p.pins[slot];
                }
            const std::string any = shared.empty() ? none : "0 " + shared;
            EXPECT_EQ(reader.worker->Ask("rpin " + std::to_string(slot) + " 2"), any)
                << last << "; anyone's, slot " << slot;
            if (!shared.empty())
                continue;
            for (long r = 0; r < TQ_SHM_PROCESS_RECORDS; ++r)
                EXPECT_EQ(view.record(r)->entry[slot].pin[0], 0)
                    << last << "; record " << r << " of " << view.record(r)->processId << ", slot "
                    << slot;
        }
    }
    std::cout << "PIN table walk seed " << seed << ":";
    for (const auto& d : done)
        std::cout << " " << d.first << " " << d.second << ",";
    std::cout << " last " << last << "\n";
    for (pid_t o : others)
    {
        kill(o, SIGKILL);
        waitpid(o, nullptr, 0);
    }
}

// Another local user binds the kernel beside root's processes and acts on
// everything of the kernel that it can open.
TEST_F(KernelSegments, AnotherUserNeitherReadsNorPlantsNorClearsTheUsersPins)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "acting as two users needs root";
    const uid_t other = tqtest::OtherUserId();
    const std::string none = hexCode(TQ_ERROR_PIN_NOT_CACHED) + " -";
    bound(TQ_MODULE_DAEMON);
    Worker& mine = bound(TQ_MODULE_MANAGER);
    EXPECT_EQ(mine.Ask("wpin 1 MINE"), "0");

    // Its start clears none of root's PINs, and it finds none of them.
    Worker& theirs = boundAs(other, TQ_MODULE_BANK);
    EXPECT_EQ(mine.Ask("rpin 1 1"), "0 MINE");
    EXPECT_EQ(theirs.Ask("rpin 1 2"), none);
    EXPECT_EQ(theirs.Ask("opentable 0"), "denied");
    EXPECT_EQ(ownerOf(ktest::pinTableName(other)), other);
    EXPECT_EQ(modeOf(ktest::pinTableName(other)), 0600u);

    // What it writes, clears or plants stays its own or reaches nothing.
    EXPECT_EQ(theirs.Ask("wpin 1 EVIL"), "0");
    EXPECT_EQ(theirs.Ask("wpin 3 EVIL"), "0");
    EXPECT_EQ(theirs.Ask("plant"), "ok");
    EXPECT_EQ(mine.Ask("rpin 1 1"), "0 MINE");
    EXPECT_EQ(mine.Ask("rpin 1 2"), "0 MINE");
    EXPECT_EQ(mine.Ask("rpin 3 2"), none);
    EXPECT_EQ(mine.Ask("rpin 0 2"), none);
    EXPECT_EQ(theirs.Ask("rpin 3 1"), "0 EVIL");
    EXPECT_EQ(theirs.Ask("wpin 0 -"), "0");
    EXPECT_EQ(theirs.Ask("clear 1 KEY 1"), "0");
    EXPECT_EQ(mine.Ask("rpin 1 1"), "0 MINE");
    EXPECT_EQ(theirs.Ask("rpin 1 2"), none);

    // With every record it reaches taken, root's processes cache on.
    EXPECT_EQ(mine.Ask("wpin 2 MORE"), "0");
    EXPECT_EQ(mine.Ask("rpin 2 1"), "0 MORE");
    Worker& late = bound(TQ_MODULE_PKCS11);
    EXPECT_EQ(late.Ask("wpin 2 LATE"), "0");
    EXPECT_EQ(late.Ask("rpin 2 1"), "0 LATE");
}

// A PIN table under the user's name that is not the user's alone (another
// user made it first, or it is open to others) is neither read nor written:
// a user who is not root caches no PIN then, and root puts a table of its
// own in its place.
TEST_F(KernelSegments, APinTableThatIsNotTheUsersAloneIsNeverUsed)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "acting as two users needs root";
    const uid_t other = tqtest::OtherUserId();
    const uid_t holder = other == 65533 ? 65532 : 65533;
    const struct
    {
        const char* what;
        bool own;
        const char* mode;
    } cases[] = {{"another user's", false, "600"},
                 {"another user's, open to all", false, "666"},
                 {"the user's own, readable by others", true, "644"}};
    for (const uid_t user : {holder, static_cast<uid_t>(0)})
    {
        const std::string table = ktest::pinTableName(user);
        for (const auto& k : cases)
        {
            SCOPED_TRACE(std::string(k.what) + (user == 0 ? ", root" : ", a user who is not root"));
            const uid_t maker = k.own ? user : other;
            {
                Worker squatter(handle, maker == 0 ? static_cast<uid_t>(-1) : maker);
                ASSERT_EQ(squatter.Ask("squat " + std::to_string(user) + " " + k.mode), "ok");
            }
            // What stands there now, as it was made.
            PinTableView made(user);
            ASSERT_TRUE(made.ok());
            bound(TQ_MODULE_DAEMON);
            Worker& mine = user == 0 ? bound(TQ_MODULE_MANAGER) : boundAs(user, TQ_MODULE_MANAGER);
            if (user != 0)
            {
                EXPECT_EQ(mine.Ask("rec"), "-1");
                EXPECT_EQ(mine.Ask("rpin 0 2"), hexCode(TQ_ERROR_PIN_NOT_CACHED) + " -");
                EXPECT_EQ(mine.Ask("wpin 0 MINE"), hexCode(TQ_ERROR_PIN_NOT_CACHED));
                EXPECT_EQ(mine.Ask("rpin 0 1"), hexCode(TQ_ERROR_PIN_NOT_CACHED) + " -");
            }
            else
            {
                EXPECT_EQ(mine.Ask("wpin 0 MINE"), "0");
                EXPECT_EQ(mine.Ask("rpin 0 1"), "0 MINE");
                EXPECT_EQ(ownerOf(table), 0u);
                EXPECT_EQ(modeOf(table), 0600u);
            }
            const uint64_t owner = made.record(0)->processId;
            EXPECT_EQ(owner, 1u);
            EXPECT_EQ(std::string(reinterpret_cast<char*>(made.record(0)->entry[0].pin), 5),
                      "\x04"
                      "EVIL");
            m_workers.clear();
            if (user != 0)
            {
                EXPECT_EQ(ownerOf(table), maker) << "not removed by the user's last process";
            }
            ktest::removeNames();
        }
    }
}

TEST_F(KernelSegments, CertificateCacheEntriesAndLimits)
{
    Worker& daemon = bound(TQ_MODULE_DAEMON);
    Worker& reader = bound(TQ_MODULE_MANAGER);
    const std::string tooSmall = hexCode(TQ_ERROR_BUFFER_TOO_SMALL);
    const std::string invalid = hexCode(TQ_ERROR_INVALID_ARG);
    struct
    {
        const char* cmd;
        std::string answer;
    } steps[] = {
        {"wcert 1 1 2046 3", "0"},
        {"wcert 1 2 2047 3", tooSmall},
        {"wcert 1 2 0 3", invalid},
        {"wcert 1 0 10 3", "0"},
        {"wcert 1 17 10 3", invalid},
        {"wcert 4 1 10 3", invalid},
        {"wcert 3 16 1 8", "0"},
        {"rcert 1 1 2046 3", "0 2046 same"},
        {"rcert 1 1 2045 3", tooSmall + " 2046 other"},
        {"rcert 1 2 2046 3", hexCode(TQ_ERROR_FAILED) + " 0 other"},
        {"rcert 1 0 2046 3", hexCode(TQ_ERROR_PIN_NOT_CACHED) + " 2046 other"},
        {"rcert 1 17 2046 3", hexCode(TQ_ERROR_PIN_NOT_CACHED) + " 2046 other"},
        {"rcert 4 1 2046 3", invalid + " 2046 other"},
        {"rcert 3 16 4096 8", "0 1 same"},
        {"dcert 1 1 2046 4", "0"},  // other bytes: kept
        {"rcert 1 1 2046 3", "0 2046 same"},
        {"dcert 1 1 2045 3", "0"},  // other length: kept
        {"rcert 1 1 2046 3", "0 2046 same"},
        {"dcert 1 1 2046 3", "0"},  // the same certificate: removed
        {"rcert 1 1 2046 3", hexCode(TQ_ERROR_FAILED) + " 0 other"},
        {"wcert 0 5 300 1", "0"},
        {"wcert 0 5 20 2", "0"},  // a rewrite leaves nothing of the longer one
        {"rcert 0 5 2046 2", "0 20 same"},
    };
    for (const auto& s : steps)
        EXPECT_EQ((std::string(s.cmd)[0] == 'w' ? daemon : reader).Ask(s.cmd), s.answer) << s.cmd;

    SegmentView view;
    ASSERT_TRUE(view.ok());
    EXPECT_EQ(view.cert(0, 5)[22], 0);
    view.cert(0, 6)[0] = 0xFF;
    view.cert(0, 6)[1] = 0xFF;
    EXPECT_EQ(ktest::words(reader.Ask("rcert 0 6 4096 0")).at(1), "2046");

    // Clearing a device's slot empties its certificates and its PINs in every
    // record; a slot without a device, or a device without a slot, clears nothing.
    EXPECT_EQ(reader.Ask("wpin 0 P0"), "0");
    EXPECT_EQ(reader.Ask("wpin 1 P1"), "0");
    EXPECT_EQ(daemon.Ask("clear none"), "0");
    EXPECT_EQ(daemon.Ask("clear -1 KEY-A 1"), "0");
    EXPECT_EQ(reader.Ask("rcert 0 5 2046 2"), "0 20 same");
    EXPECT_EQ(reader.Ask("rpin 0 1"), "0 P0");
    EXPECT_EQ(daemon.Ask("clear 0 KEY-A 1"), "0");
    EXPECT_EQ(reader.Ask("rcert 0 5 2046 2"), hexCode(TQ_ERROR_FAILED) + " 0 other");
    EXPECT_EQ(reader.Ask("rpin 0 1"), hexCode(TQ_ERROR_PIN_NOT_CACHED) + " -");
    EXPECT_EQ(reader.Ask("rpin 1 1"), "0 P1");
    EXPECT_EQ(reader.Ask("rcert 3 16 4096 8"), "0 1 same");
    EXPECT_EQ(daemon.Ask("clear 4 KEY-A 0"), invalid);
}

TEST_F(KernelSegments, SessionKeyIndexesAreHandedOutAndFreed)
{
    Worker& first = bound(TQ_MODULE_DAEMON);
    Worker& second = bound(TQ_MODULE_MANAGER);
    const std::string invalid = hexCode(TQ_ERROR_INVALID_ARG);
    struct
    {
        Worker* w;
        const char* cmd;
        std::string answer;
    } steps[] = {
        {&first, "idx KEY-A", "-1"},
        {&first, "wsk KEY-A 11111111", "0"},
        {&second, "wsk KEY-B 2222", "0"},
        {&first, "idx KEY-A", "0"},
        {&first, "idx KEY-B", "1"},
        {&second, "rsk KEY-A 8", "0 8 11111111"},
        {&first, "rsk KEY-B 8", "0 4 2222"},
        {&first, "rsk KEY-B 7", hexCode(TQ_ERROR_BUFFER_TOO_SMALL) + " 8 -"},
        {&first, "rsk KEY-C 8", "0 0 -"},
        {&first, "wsk KEY-A 123456789", hexCode(TQ_ERROR_BUFFER_TOO_SMALL)},
        {&first, "wsk KEY-A -", invalid},
        {&first, "wsk 0 12345678", invalid},  // an all-zero identity owns no index
        {&first, "rsk 0 8", "0 0 -"},
        {&first, "idx 0", "-1"},
        {&second, "wpid KEY-C 1801", "0"},  // a program id takes an index too
        {&second, "wpid KEY-D 1901", "0"},
        {&first, "idx KEY-C", "2"},
        {&first, "idx KEY-D", "3"},
        {&first, "wsk KEY-E 55555555", invalid},  // all four taken
        {&first, "wpid KEY-E 1801", invalid},
        {&first, "clear 0 KEY-A 1", "0"},  // frees index 0
        {&first, "idx KEY-A", "-1"},
        {&second, "wsk KEY-E 55555555", "0"},
        {&first, "idx KEY-E", "0"},
        {&first, "clear 1 KEY-B 0", "0"},  // the key goes, the index stays
        {&first, "idx KEY-B", "1"},
        {&first, "rsk KEY-B 8", "0 0 -"},
        {&first, "rpid KEY-C 260", "0 4 1801"},
        {&first, "rpid KEY-C 3", hexCode(TQ_ERROR_BUFFER_TOO_SMALL) + " 4 -"},
        {&first, "rpid KEY-Z 260", invalid + " 260 -"},
        {&first, "wpid KEY-C len:261", hexCode(TQ_ERROR_BUFFER_TOO_SMALL)},
        {&first, "rpid KEY-C 260", "0 4 1801"},
        {&first, "wpid KEY-C len:260", "0"},
        {&second, "rpid KEY-C 300", "0 260 " + std::string(260, 'i')},
        {&first, "wpid KEY-C -", "0"},
        {&first, "rpid KEY-C 260", "0 0 -"},
        {&first, "idx KEY-C", "2"},
        // Slots are per process: KEY-E in this process's slot 3 owns index 0,
        // and clearing the slot clears index 0, not index 3 (KEY-D's).
        {&second, "clear 3 KEY-E 0", "0"},
        {&first, "rsk KEY-E 8", "0 0 -"},
        {&first, "idx KEY-E", "0"},
        {&second, "wsk KEY-D 44444444", "0"},
        {&second, "clear 3 KEY-E 1", "0"},
        {&first, "idx KEY-E", "-1"},
        {&first, "idx KEY-D", "3"},
        {&first, "rsk KEY-D 8", "0 8 44444444"},
        {&first, "rpid KEY-D 260", "0 4 1901"},
        // A key that owns no index, and a slot without a device: no record changes.
        {&first, "clear 2 KEY-Z 1", "0"},
        {&first, "clear none", "0"},
        {&first, "idx KEY-C", "2"},
        {&first, "idx KEY-D", "3"},
        {&first, "rsk KEY-D 8", "0 8 44444444"},
    };
    for (const auto& s : steps)
        EXPECT_EQ(s.w->Ask(s.cmd), s.answer) << s.cmd;
}

TEST(KernelSegmentsUnbound, EveryOperationNeedsABinding)
{
    ktest::FakeDevice device("KEY");
    unsigned char buf[4096];
    unsigned long len = sizeof buf;
    const unsigned long unbound = TQ_ERROR_INVALID_HANDLE;
    EXPECT_EQ(TokenKernelShmApi_ReadCert(0, 1, buf, &len), unbound);
    EXPECT_EQ(TokenKernelShmApi_WriteCertBySlot(0, 1, buf, 10), unbound);
    EXPECT_EQ(TokenKernelShmApi_DeleteSpecCertBySlot(0, 1, buf, 10), unbound);
    EXPECT_EQ(TokenKernelShmApi_ReadEncPinBySlot(0, device.m_bAttr, buf, &len, 1), unbound);
    EXPECT_EQ(TokenKernelShmApi_WriteEncPinBySlot(0, device.m_bAttr, buf, 4), unbound);
    EXPECT_EQ(TokenKernelShmApi_ClearMemInfo(&device, 1), unbound);
    EXPECT_EQ(TokenKernelShmApi_ReadSessionKey(&device, buf, &len), unbound);
    EXPECT_EQ(TokenKernelShmApi_WriteSessionKey(&device, buf, 8), unbound);
    EXPECT_EQ(TokenKernelShmApi_WriteProgramID(&device, "1801", 4), unbound);
    EXPECT_EQ(TokenKernelShmApi_ReadProgramIDByAttr(device.m_bAttr, 3, nullptr, &len), unbound);
    EXPECT_EQ(TokenKernelShmApi_GetSlotIDByATTR(&device), -1);
    EXPECT_EQ(TokenKernelShmApi_Finalize(3), 0u);
}
