// The staged libTQDevice over the private daemon, as the token kernel binds
// and uses it, with simulated keys behind the staged reader driver.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include <dlfcn.h>
#include <pcsclite.h>

#include "E2eSupport.h"
#include "TQDeviceApi.h"

using namespace tqtest;

namespace
{
typedef std::vector<unsigned char> Bytes;

std::string ReaderName(int index)
{
    char n[16];
    snprintf(n, sizeof n, " %02X 00", index);
    return std::string(TQ_KEY_READER_NAME) + n;
}

std::string Hex(const Bytes& b)
{
    std::string s;
    char t[3];
    for (unsigned char c : b)
    {
        snprintf(t, sizeof t, "%02X", c);
        s += t;
    }
    return s;
}

// The commands and answers the key logged since the last "log clear".
std::vector<std::pair<std::string, std::string>> KeyLog(keysim::KeysimClient& c)
{
    std::vector<std::pair<std::string, std::string>> entries;
    std::istringstream lines(c.Control("log"));
    for (std::string l; std::getline(lines, l);)
    {
        std::istringstream f(l);
        std::string seq, source, mode, cmd, ans;
        if (f >> seq >> source >> mode >> cmd >> ans)
            entries.emplace_back(cmd, ans);
    }
    return entries;
}

class DeviceE2e : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        PrepareEnvironment();
        s_lib = dlopen(TQ_PATH_LIB_TQDEVICE, RTLD_LAZY | RTLD_LOCAL);
        ASSERT_NE(s_lib, nullptr) << dlerror();
        s_create = reinterpret_cast<PFN_TQCreateDevInstance>(dlsym(s_lib, "TQCreateDevInstance"));
        s_destroy =
            reinterpret_cast<PFN_TQDestroyDevInstance>(dlsym(s_lib, "TQDestroyDevInstance"));
        ASSERT_TRUE(s_create && s_destroy);
    }
    static void TearDownTestSuite()
    {
        if (s_lib != nullptr)
            dlclose(s_lib);
        s_lib = nullptr;
    }

    void SetUp() override { ASSERT_TRUE(StopPrivateDaemon()); }
    void TearDown() override
    {
        for (CTQDevice* d : m_devices)
            s_destroy(d);
        m_devices.clear();
        EXPECT_TRUE(StopPrivateDaemon());
        m_sims.clear();
    }

    keysim::SimProcess* Sim(const std::string& unit)
    {
        m_sims.push_back(StartSim(unit));
        return m_sims.back().get();
    }

    CTQDevice* Device()
    {
        CTQDevice* d = s_create(TQ_DEVTYPE_PCSC);
        if (d != nullptr)
            m_devices.push_back(d);
        return d;
    }

    unsigned long Send(CTQDevice* d, const Bytes& cmd, Bytes& resp)
    {
        resp.assign(4096, 0);
        unsigned long len = resp.size();
        unsigned long rv = d->TQTransmitAPDU(cmd.data(), cmd.size(), resp.data(), &len);
        resp.resize(rv == 0 ? len : 0);
        return rv;
    }

    static void* s_lib;
    static PFN_TQCreateDevInstance s_create;
    static PFN_TQDestroyDevInstance s_destroy;
    std::vector<CTQDevice*> m_devices;
    std::vector<std::unique_ptr<keysim::SimProcess>> m_sims;
};
void* DeviceE2e::s_lib = nullptr;
PFN_TQCreateDevInstance DeviceE2e::s_create = nullptr;
PFN_TQDestroyDevInstance DeviceE2e::s_destroy = nullptr;

TEST_F(DeviceE2e, FactoryTable)
{
    struct Case
    {
        unsigned long type;
        bool made;
    } cases[] = {{0x1, true}, {0x11, true}, {0x10, false}, {0x100, false}, {0x0, false}};
    for (const Case& c : cases)
    {
        CTQDevice* d = s_create(c.type);
        EXPECT_EQ(d != nullptr, c.made) << std::hex << c.type;
        if (d != nullptr)
        {
            EXPECT_EQ(d->m_ulDevType, TQ_DEVTYPE_PCSC);
        }
        s_destroy(d);
    }
}

TEST_F(DeviceE2e, EnumerationThroughReaderNameFilters)
{
    ASSERT_TRUE(Sim("e001") && Sim("e002"));
    ASSERT_EQ(RunLauncher(), 0);
    ASSERT_TRUE(WaitForReaders(2));
    CTQDevice* d = Device();
    ASSERT_NE(d, nullptr);

    const char* qdl[] = {"qdl"};
    const char* second[] = {"01 00"};
    const char* none[] = {"no such reader"};
    const char* both[] = {"USB KEY", "bn qdl"};  // both lists match every reader
    const char* empty[] = {""};
    struct Case
    {
        const char* what;
        const char* const* lists;
        unsigned long n;
        std::vector<std::string> names;
    } cases[] = {
        {"no lists", nullptr, 0, {ReaderName(0), ReaderName(1)}},
        {"a word in other case", qdl, 1, {ReaderName(0), ReaderName(1)}},
        {"a word of one reader", second, 1, {ReaderName(1)}},
        {"no match", none, 1, {}},
        {"two lists, each name once", both, 2, {ReaderName(0), ReaderName(1)}},
        {"an empty list matches all", empty, 1, {ReaderName(0), ReaderName(1)}},
    };
    for (const Case& c : cases)
    {
        unsigned long count = 0;
        ASSERT_EQ(d->TQEnumDevice(c.lists, c.n, nullptr, &count), 0u) << c.what;
        EXPECT_EQ(count, c.names.size()) << c.what;
        char names[10][TQ_DEV_NAME_LEN];
        memset(names, 0, sizeof names);
        count = 0;
        ASSERT_EQ(d->TQEnumDevice(c.lists, c.n, names, &count), 0u) << c.what;
        std::vector<std::string> got(names, names + count);
        EXPECT_EQ(got, c.names) << c.what;
    }
}

TEST_F(DeviceE2e, OpenExchangeResetClose)
{
    keysim::SimProcess* sim = Sim("e003");
    ASSERT_NE(sim, nullptr);
    keysim::KeysimClient key;
    ASSERT_TRUE(key.Connect(sim->SocketPath()));
    keysim::Bytes attr;
    ASSERT_TRUE(key.Apdu({0x00, 0xF6, 0x00, 0x00, 0x00}, attr));
    Bytes atr(attr.begin(), attr.end() - 2);
    if (atr.size() > 33)
        atr.resize(33);

    ASSERT_EQ(RunLauncher(), 0);
    ASSERT_TRUE(WaitForReaders(1));
    CTQDevice* d = Device();
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->TQOpenDevice(ReaderName(0).c_str()), 0u);
    EXPECT_EQ(d->m_dwOpened, 1u);
    EXPECT_EQ(std::string(d->m_szDevName), ReaderName(0));

    ASSERT_EQ(key.Control("log clear").rfind("ok", 0), 0u);
    // A 5-byte APDU, and one of 1033 bytes (extended length, 1024 data bytes, Le).
    Bytes shortApdu = {0x00, 0x84, 0x00, 0x00, 0x08};
    Bytes longApdu = {0x00, 0xD6, 0x00, 0x00, 0x00, 0x04, 0x00};
    for (int i = 0; i < 1024; ++i)
        longApdu.push_back(static_cast<unsigned char>(i));
    longApdu.push_back(0x00);
    longApdu.push_back(0x00);
    ASSERT_EQ(longApdu.size(), 1033u);
    Bytes r1, r2;
    ASSERT_EQ(Send(d, shortApdu, r1), 0u);
    ASSERT_EQ(Send(d, longApdu, r2), 0u);
    ASSERT_EQ(r1.size(), 10u);
    EXPECT_EQ(r1[8], 0x90);
    EXPECT_EQ(r1[9], 0x00);
    ASSERT_GE(r2.size(), 2u);
    // The key received both commands whole and answered what came back.
    auto log = KeyLog(key);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].first, Hex(shortApdu));
    EXPECT_EQ(log[0].second, Hex(r1));
    EXPECT_EQ(log[1].first, Hex(longApdu));
    EXPECT_EQ(log[1].second, Hex(r2));

    // A reset answers the key's ATR and keeps it as the device's attribute.
    unsigned char buf[64];
    unsigned long len = sizeof buf;
    ASSERT_EQ(d->TQResetDevice(buf, &len), 0u);
    EXPECT_EQ(Bytes(buf, buf + len), atr);
    EXPECT_EQ(d->m_ulAttrLen, atr.size());
    size_t kept = atr.size() < 32 ? atr.size() : 32;
    EXPECT_EQ(Bytes(d->m_bAttr, d->m_bAttr + kept), Bytes(atr.begin(), atr.begin() + kept));
    // A buffer larger than the PC/SC client's message size works as well.
    unsigned char roomy[1024];
    len = sizeof roomy;
    ASSERT_EQ(d->TQResetDevice(roomy, &len), 0u);
    EXPECT_EQ(Bytes(roomy, roomy + len), atr);
    ASSERT_EQ(Send(d, shortApdu, r1), 0u);  // still open after the reset

    EXPECT_EQ(d->TQCloseDevice(), 0u);
    EXPECT_EQ(d->m_dwOpened, 0u);
    EXPECT_EQ(d->m_lSlotID, -1);
    EXPECT_EQ(d->m_ulAttrLen, 0u);
    EXPECT_NE(Send(d, shortApdu, r1), 0u);
}

TEST_F(DeviceE2e, ReaderWithoutKeyAndUnknownReader)
{
    ASSERT_NE(Sim("e004"), nullptr);
    ASSERT_EQ(RunLauncher(), 0);
    ASSERT_TRUE(WaitForReaders(1));
    CTQDevice* d = Device();
    EXPECT_EQ(d->TQOpenDevice("No Such Reader 00 00"),
              static_cast<unsigned long>(SCARD_E_UNKNOWN_READER));
    EXPECT_EQ(d->m_dwOpened, 0u);
}

TEST_F(DeviceE2e, DaemonIsStartedWhenItsSocketIsMissing)
{
    ASSERT_NE(Sim("e005"), nullptr);
    unlink(TQ_PATH_PCSC_SOCKET);
    ASSERT_FALSE(PrivateDaemonAnswers());
    CTQDevice* d = Device();
    unsigned long count = 0;
    long start = NowMs();
    ASSERT_EQ(d->TQEnumDevice(nullptr, 0, nullptr, &count), 0u);
    EXPECT_EQ(count, 1u);
    EXPECT_LT(NowMs() - start, 6000);
    EXPECT_TRUE(IsPrivateDaemon(PrivateDaemonPid()));
    EXPECT_TRUE(PrivateDaemonAnswers());
}

TEST_F(DeviceE2e, DaemonIsStartedAgainOverAStaleSocket)
{
    ASSERT_NE(Sim("e006"), nullptr);
    ASSERT_EQ(RunLauncher(), 0);
    ASSERT_TRUE(WaitForReaders(1));
    pid_t first = PrivateDaemonPid();
    ASSERT_TRUE(StopPrivateDaemon());
    // The ended daemon leaves its socket file, which nobody answers.
    struct stat st;
    ASSERT_EQ(lstat(TQ_PATH_PCSC_SOCKET, &st), 0);
    ASSERT_FALSE(PrivateDaemonAnswers());

    CTQDevice* d = Device();
    ASSERT_EQ(d->TQOpenDevice(ReaderName(0).c_str()), 0u);
    pid_t second = PrivateDaemonPid();
    EXPECT_NE(second, first);
    EXPECT_TRUE(IsPrivateDaemon(second));
    Bytes r;
    EXPECT_EQ(Send(d, {0x00, 0x84, 0x00, 0x00, 0x08}, r), 0u);
    EXPECT_EQ(r.size(), 10u);
}

TEST_F(DeviceE2e, ReaderThatDisappearsMidUseLeavesTheDeviceClosed)
{
    keysim::SimProcess* gone = Sim("e007");
    keysim::SimProcess* stays = Sim("e008");
    ASSERT_TRUE(gone && stays);
    ASSERT_EQ(RunLauncher(), 0);
    ASSERT_TRUE(WaitForReaders(2));

    // Which reader is which key: the key that answers to the second reader stays.
    CTQDevice* a = Device();
    CTQDevice* b = Device();
    ASSERT_EQ(a->TQOpenDevice(ReaderName(0).c_str()), 0u);
    ASSERT_EQ(b->TQOpenDevice(ReaderName(1).c_str()), 0u);
    Bytes sa, sb;
    ASSERT_EQ(Send(a, {0x00, 0xF6, 0x03, 0x00, 0x21}, sa), 0u);
    ASSERT_EQ(Send(b, {0x00, 0xF6, 0x03, 0x00, 0x21}, sb), 0u);
    keysim::KeysimClient ctl;
    ASSERT_TRUE(ctl.Connect(gone->SocketPath()));
    keysim::Bytes goneSerial;
    ASSERT_TRUE(ctl.Apdu({0x00, 0xF6, 0x03, 0x00, 0x21}, goneSerial));
    CTQDevice* lost = (Bytes(goneSerial.begin(), goneSerial.end()) == sa) ? a : b;
    CTQDevice* kept = (lost == a) ? b : a;

    ASSERT_EQ(ctl.Control("unplug").rfind("ok", 0), 0u);
    Bytes r;
    long start = NowMs();
    unsigned long rv = Send(lost, {0x00, 0x84, 0x00, 0x00, 0x08}, r);
    EXPECT_LT(NowMs() - start, 5000);
    EXPECT_TRUE(rv == static_cast<unsigned long>(SCARD_E_NOT_TRANSACTED) ||
                rv == static_cast<unsigned long>(SCARD_E_READER_UNAVAILABLE))
        << std::hex << rv;
    EXPECT_EQ(lost->m_dwOpened, 0u);
    EXPECT_EQ(lost->m_lSlotID, -1);
    // Later calls fail cleanly; closing is a no-op; the other key works on.
    EXPECT_EQ(Send(lost, {0x00, 0x84, 0x00, 0x00, 0x08}, r),
              static_cast<unsigned long>(SCARD_E_INVALID_HANDLE));
    unsigned char atr[64];
    unsigned long atrLen = sizeof atr;
    EXPECT_EQ(lost->TQResetDevice(atr, &atrLen),
              static_cast<unsigned long>(SCARD_E_INVALID_HANDLE));
    EXPECT_EQ(lost->TQCloseDevice(), 0u);
    // The daemon keeps the reader (its card is always present), so it may be
    // opened again; its exchanges fail the same way and close it again.
    start = NowMs();
    std::string name = lost->m_szDevName;
    if (lost->TQOpenDevice(name.c_str()) == 0)
    {
        EXPECT_EQ(Send(lost, {0x00, 0x84, 0x00, 0x00, 0x08}, r),
                  static_cast<unsigned long>(SCARD_E_NOT_TRANSACTED));
    }
    EXPECT_LT(NowMs() - start, 5000);
    EXPECT_EQ(lost->m_dwOpened, 0u);
    EXPECT_EQ(Send(kept, {0x00, 0x84, 0x00, 0x00, 0x08}, r), 0u);
    EXPECT_EQ(r.size(), 10u);
}
}  // namespace
