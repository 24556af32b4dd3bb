// The staged libTQDevice over the private daemon, as the token kernel binds
// and uses it, with simulated keys behind the staged reader driver.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <iostream>
#include <regex>
#include <cstring>
#include <sstream>
#include <thread>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <pcsclite.h>

#include "E2eSupport.h"
#include "OtherUser.h"
#include "PcscIntruder.h"
#include "TQDeviceApi.h"
#include "TestHex.h"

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
    return tqtest::toHex(b, true);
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
        // What another user's private daemon left (its pid file, its socket).
        tqtest::RemoveOtherUsersAt({TQ_PATH_PCSC_PIDFILE, TQ_PATH_PCSC_SOCKET});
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
    ASSERT_TRUE(WaitForKeys(2));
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
    ASSERT_TRUE(WaitForKeys(1));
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

// A command the key works on for longer than a send may take (an RSA-2048
// generation on a busy machine) is answered: the key takes the send at once
// and the driver waits for its status.
TEST_F(DeviceE2e, ACommandTheKeyWorksOnLongerThanASendMayTakeIsAnswered)
{
    keysim::SimProcess* sim = Sim("e009");
    ASSERT_NE(sim, nullptr);
    keysim::KeysimClient key;
    ASSERT_TRUE(key.Connect(sim->SocketPath()));
    ASSERT_EQ(RunLauncher(), 0);
    ASSERT_TRUE(WaitForKeys(1));
    CTQDevice* d = Device();
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->TQOpenDevice(ReaderName(0).c_str()), 0u);
    ASSERT_EQ(key.Control("log clear").rfind("ok", 0), 0u);
    ASSERT_EQ(key.Control("delay 6000").rfind("ok", 0), 0u);
    const long from = NowMs();
    Bytes r;
    ASSERT_EQ(Send(d, {0x00, 0x84, 0x00, 0x00, 0x08}, r), 0u);
    const long took = NowMs() - from;
    ASSERT_EQ(r.size(), 10u);
    EXPECT_EQ(r[8], 0x90);
    EXPECT_EQ(r[9], 0x00);
    EXPECT_GE(took, 6000);
    // The next command is the key's usual one.
    ASSERT_EQ(Send(d, {0x00, 0x84, 0x00, 0x00, 0x08}, r), 0u);
    EXPECT_EQ(r.size(), 10u);
    EXPECT_EQ(KeyLog(key).size(), 2u);  // the slow command went once
}

TEST_F(DeviceE2e, ReaderWithoutKeyAndUnknownReader)
{
    ASSERT_NE(Sim("e004"), nullptr);
    ASSERT_EQ(RunLauncher(), 0);
    ASSERT_TRUE(WaitForKeys(1));
    CTQDevice* d = Device();
    EXPECT_EQ(d->TQOpenDevice("No Such Reader 00 00"),
              static_cast<unsigned long>(SCARD_E_UNKNOWN_READER));
    EXPECT_EQ(d->m_dwOpened, 0u);
    // Where there is no USB bus the daemon keeps readers without a key.
    EXPECT_EQ(d->TQOpenDevice(ReaderName(3).c_str()),
              static_cast<unsigned long>(SCARD_E_READER_UNAVAILABLE));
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
    ASSERT_TRUE(WaitForKeys(1));
    pid_t first = PrivateDaemonPid();
    ASSERT_TRUE(StopPrivateDaemon());
    // The ended daemon's supervisor took its socket away; one left behind by
    // a daemon that could not clean up answers nobody.
    struct stat st;
    ASSERT_NE(lstat(TQ_PATH_PCSC_SOCKET, &st), 0);
    ASSERT_TRUE(MakeStaleSocket(TQ_PATH_PCSC_SOCKET));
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

// The names of the readers with a key that the device library lists.
std::vector<std::string> Listed(CTQDevice* d, unsigned long* rvOut = nullptr)
{
    char names[10][TQ_DEV_NAME_LEN];
    unsigned long count = 0;
    unsigned long rv = d->TQEnumDevice(nullptr, 0, names, &count);
    if (rvOut != nullptr)
        *rvOut = rv;
    return rv == 0 ? std::vector<std::string>(names, names + count) : std::vector<std::string>{};
}

// Waits until the key is listed (by the lister) and a fresh open of it
// answers an APDU; the time that took, or -1.
long UsableAfter(CTQDevice* d, const std::string& name, CTQDevice* lister)
{
    long start = NowMs();
    while (NowMs() - start < 5000)
    {
        std::vector<std::string> names = Listed(lister);
        if (std::find(names.begin(), names.end(), name) != names.end() &&
            d->TQOpenDevice(name.c_str()) == 0)
        {
            unsigned char resp[64];
            unsigned long len = sizeof resp;
            const unsigned char cmd[] = {0x00, 0x84, 0x00, 0x00, 0x08};
            if (d->TQTransmitAPDU(cmd, sizeof cmd, resp, &len) == 0 && len == 10)
                return NowMs() - start;
        }
        SleepMs(20);
    }
    return -1;
}

// The serial text a key answers, to tell keys apart.
Bytes Serial(CTQDevice* d)
{
    Bytes r(64);
    unsigned long len = r.size();
    const unsigned char cmd[] = {0x00, 0xF6, 0x03, 0x00, 0x21};
    if (d->TQTransmitAPDU(cmd, sizeof cmd, r.data(), &len) != 0)
        return {};
    r.resize(len);
    return r;
}

TEST_F(DeviceE2e, UnplugAndReplugOneOfTwoKeys)
{
    keysim::SimProcess* gone = Sim("e007");
    keysim::SimProcess* stays = Sim("e008");
    ASSERT_TRUE(gone && stays);
    ASSERT_EQ(RunLauncher(), 0);
    ASSERT_TRUE(WaitForKeys(2));

    CTQDevice* a = Device();
    CTQDevice* b = Device();
    ASSERT_EQ(a->TQOpenDevice(ReaderName(0).c_str()), 0u);
    ASSERT_EQ(b->TQOpenDevice(ReaderName(1).c_str()), 0u);
    keysim::KeysimClient ctl, other;
    ASSERT_TRUE(ctl.Connect(gone->SocketPath()));
    ASSERT_TRUE(other.Connect(stays->SocketPath()));
    keysim::Bytes goneSerial;
    ASSERT_TRUE(ctl.Apdu({0x00, 0xF6, 0x03, 0x00, 0x21}, goneSerial));
    CTQDevice* lost = Serial(a) == Bytes(goneSerial.begin(), goneSerial.end()) ? a : b;
    CTQDevice* kept = lost == a ? b : a;
    const std::string lostName = lost->m_szDevName;
    const std::string keptName = kept->m_szDevName;
    unsigned char atr[64];
    unsigned long atrLen = sizeof atr;
    ASSERT_EQ(lost->TQResetDevice(atr, &atrLen), 0u);
    const Bytes attribute(lost->m_bAttr, lost->m_bAttr + 32);
    lost->m_lSlotID = 1;
    ASSERT_EQ(other.Control("log clear").rfind("ok", 0), 0u);

    ASSERT_EQ(ctl.Control("unplug").rfind("ok", 0), 0u);
    Bytes r;
    unsigned long rv = Send(lost, {0x00, 0x84, 0x00, 0x00, 0x08}, r);
    EXPECT_TRUE(rv == static_cast<unsigned long>(SCARD_E_NOT_TRANSACTED) ||
                rv == static_cast<unsigned long>(SCARD_W_REMOVED_CARD))
        << std::hex << rv;
    // The removed key reports absent: no longer listed, not opened. (Listing
    // releases the lister's context: a device object of its own lists.)
    CTQDevice* probe = Device();
    long deadline = NowMs() + 3000;
    std::vector<std::string> names;
    do
    {
        names = Listed(probe);
        SleepMs(20);
    } while (names.size() != 1 && NowMs() < deadline);
    EXPECT_EQ(names, std::vector<std::string>{keptName});
    EXPECT_EQ(probe->TQOpenDevice(lostName.c_str()),
              static_cast<unsigned long>(SCARD_E_READER_UNAVAILABLE));
    // What the kernel reads of the lost device stays until it closes it.
    EXPECT_EQ(lost->m_lSlotID, 1);
    EXPECT_EQ(Bytes(lost->m_bAttr, lost->m_bAttr + 32), attribute);
    EXPECT_EQ(lost->TQCloseDevice(), 0u);
    EXPECT_EQ(lost->m_lSlotID, -1);
    EXPECT_EQ(lost->m_dwOpened, 0u);
    // The other key answers all along.
    EXPECT_EQ(Send(kept, {0x00, 0x84, 0x00, 0x00, 0x08}, r), 0u);

    // Plugged back in, it is listed under its old reader and usable within
    // 2 s of its arrival, without a new daemon.
    pid_t daemon = PrivateDaemonPid();
    ASSERT_EQ(ctl.Control("plug").rfind("ok", 0), 0u);
    long took = UsableAfter(lost, lostName, probe);
    std::cout << "replugged key usable after " << took << " ms\n";
    EXPECT_GE(took, 0);
    EXPECT_LT(took, 2000);
    EXPECT_EQ(Serial(lost), Bytes(goneSerial.begin(), goneSerial.end()));
    EXPECT_EQ(PrivateDaemonPid(), daemon);
    names = Listed(probe);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{ReaderName(0), ReaderName(1)}));

    // The other key was never disturbed: every command it saw was answered,
    // and its device was never closed.
    EXPECT_EQ(Send(kept, {0x00, 0x84, 0x00, 0x00, 0x08}, r), 0u);
    auto log = KeyLog(other);
    ASSERT_FALSE(log.empty());
    for (const auto& e : log)
        EXPECT_EQ(e.second.substr(e.second.size() - 4), "9000") << e.first;
    EXPECT_EQ(kept->m_dwOpened, 1u);
}

TEST_F(DeviceE2e, KeysThatArriveAfterTheDaemon)
{
    struct Case
    {
        const char* what;
        bool keyAtStart;
    } cases[] = {{"a key started after the daemon", true}, {"a daemon started with no key", false}};
    int n = 0;
    for (const Case& c : cases)
    {
        ASSERT_TRUE(StopPrivateDaemon()) << c.what;
        m_sims.clear();
        std::unique_ptr<keysim::SimProcess> first;
        if (c.keyAtStart)
        {
            first = StartSim("e01" + std::to_string(n));
            ASSERT_NE(first, nullptr) << c.what;
        }
        ASSERT_EQ(RunLauncher(), 0) << c.what;
        CTQDevice* d = Device();
        unsigned long rv = 0;
        EXPECT_EQ(Listed(d, &rv).size(), c.keyAtStart ? 1u : 0u) << c.what;
        EXPECT_EQ(rv, c.keyAtStart ? 0u : static_cast<unsigned long>(SCARD_E_NO_SMARTCARD))
            << c.what;
        ASSERT_NE(Sim("e02" + std::to_string(n++)), nullptr) << c.what;
        const std::string name = ReaderName(c.keyAtStart ? 1 : 0);
        long took = UsableAfter(d, name, Device());
        std::cout << c.what << ": usable after " << took << " ms\n";
        EXPECT_GE(took, 0) << c.what;
        EXPECT_LT(took, 2000) << c.what;
        EXPECT_EQ(Listed(d).size(), c.keyAtStart ? 2u : 1u) << c.what;
        d->TQCloseDevice();
    }
}

// A loss while an exchange waits in the daemon (the key busy, so that the
// driver keeps resending the command every 500 ms): the exchange fails at the
// driver's next try, with 0x80100016 for a key unplugged and 0x80100013 for a
// daemon killed; the device lets go of the daemon but keeps what the kernel
// reads until it is closed, and after the key is back the next open works
// (a killed daemon is started again).
TEST_F(DeviceE2e, LossInTheMiddleOfAnExchange)
{
    struct Case
    {
        const char* what;
        bool unplug;  // else the daemon is killed
        LONG rv;
    } cases[] = {{"key unplugged", true, SCARD_E_NOT_TRANSACTED},
                 {"daemon killed", false, SCARD_F_COMM_ERROR}};
    int n = 0;
    for (const Case& c : cases)
    {
        ASSERT_TRUE(StopPrivateDaemon()) << c.what;
        m_sims.clear();
        keysim::SimProcess* sim = Sim("e03" + std::to_string(n++));
        ASSERT_NE(sim, nullptr) << c.what;
        ASSERT_EQ(RunLauncher(), 0) << c.what;
        ASSERT_TRUE(WaitForKeys(1)) << c.what;
        CTQDevice* d = Device();
        ASSERT_EQ(d->TQOpenDevice(ReaderName(0).c_str()), 0u) << c.what;
        d->m_lSlotID = 2;
        keysim::KeysimClient ctl;
        ASSERT_TRUE(ctl.Connect(sim->SocketPath())) << c.what;
        ASSERT_EQ(ctl.Control("busy 1000").rfind("ok", 0), 0u) << c.what;

        unsigned long rv = 0;
        long endedAt = 0;
        std::thread apdu(
            [&]
            {
                Bytes r;
                rv = Send(d, {0x00, 0x84, 0x00, 0x00, 0x08}, r);
                endedAt = NowMs();
            });
        SleepMs(1200);  // a couple of the driver's resends
        const pid_t daemon = PrivateDaemonPid();
        const long lostAt = NowMs();
        if (c.unplug)
            EXPECT_EQ(ctl.Control("unplug").rfind("ok", 0), 0u) << c.what;
        else
            EXPECT_EQ(IsPrivateDaemon(daemon) ? kill(daemon, SIGKILL) : -1, 0) << c.what;
        apdu.join();
        EXPECT_EQ(rv, static_cast<unsigned long>(c.rv)) << c.what << std::hex << " " << rv;
        std::cout << c.what << ": the APDU failed " << endedAt - lostAt << " ms after\n";
        // Within one of the driver's 500 ms retry periods (and the exchange itself).
        EXPECT_LT(endedAt - lostAt, 800) << c.what;
        Bytes r;
        EXPECT_EQ(Send(d, {0x00, 0x84, 0x00, 0x00, 0x08}, r),
                  static_cast<unsigned long>(SCARD_E_INVALID_HANDLE))
            << c.what;
        EXPECT_EQ(d->m_dwOpened, 1u) << c.what;
        EXPECT_EQ(d->m_lSlotID, 2) << c.what;

        ASSERT_EQ(ctl.Control("busy 0").rfind("ok", 0), 0u) << c.what;
        if (c.unplug)
            ASSERT_EQ(ctl.Control("plug").rfind("ok", 0), 0u) << c.what;
        else
            ASSERT_TRUE(StopPrivateDaemon()) << c.what;
        long took = UsableAfter(d, ReaderName(0), Device());
        EXPECT_GE(took, 0) << c.what;
        EXPECT_LT(took, 2000) << c.what;
        EXPECT_EQ(PrivateDaemonPid() == daemon, c.unplug) << c.what;
    }
}

// Bound and unbound again and again in one process, as token kernels come and
// go: the library keeps working (its private client is made once).
TEST_F(DeviceE2e, HundredLoadListUnloadRounds)
{
    ASSERT_NE(Sim("e040"), nullptr);
    ASSERT_EQ(RunLauncher(), 0);
    ASSERT_TRUE(WaitForKeys(1));
    ToolResult r = RunTool({DEVICE_PROBE, "reload", TQ_PATH_LIB_TQDEVICE, "100"}, {}, "", 120000);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("rounds 100\n"), std::string::npos) << r.out;
}

// Two users of one machine, with the private daemon's folder as installed
// (root's, sticky): the second user starts and uses the daemon when none
// runs; a client refuses another user's socket at once, with the reason in
// its log, and a user cannot replace another's socket.
TEST_F(DeviceE2e, TwoUsers)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "acting as two users needs root";
    keysim::SimProcess* sim = Sim("e050");
    ASSERT_NE(sim, nullptr);
    ASSERT_EQ(chmod(sim->SocketPath().c_str(), 0666), 0);  // a key any user may reach
    const uid_t first = 65534, second = 65533;
    auto as = [](uid_t uid, const std::vector<std::string>& argv)
    {
        std::vector<std::string> cmd = {"setpriv", "--reuid=" + std::to_string(uid),
                                        "--regid=" + std::to_string(uid), "--clear-groups"};
        cmd.insert(cmd.end(), argv.begin(), argv.end());
        long start = NowMs();
        ToolResult r = RunTool(cmd, {}, "", 30000);
        r.out += "took " + std::to_string(NowMs() - start) + "\n";
        return r;
    };
    const std::vector<std::string> use = {DEVICE_PROBE, "use", TQ_PATH_LIB_TQDEVICE};
    // The time the listing took, from the probe's "enum RV COUNT MS" line.
    auto enumMs = [](const std::string& out)
    {
        std::smatch m;
        return std::regex_search(out, m, std::regex("enum [0-9a-f]+ [0-9]+ ([0-9]+)"))
                   ? std::stol(m[1])
                   : -1L;
    };
    auto owner = [](const char* path)
    {
        struct stat st;
        return lstat(path, &st) == 0 ? static_cast<long>(st.st_uid) : -1L;
    };
    struct stat folder;
    ASSERT_EQ(lstat(TQ_PATH_PCSC_IPC_DIR, &folder), 0);
    ASSERT_EQ(folder.st_uid, 0u);
    ASSERT_EQ(folder.st_mode & 07777, 01777u);

    // The first user starts the daemon and uses the key.
    ToolResult r = as(first, use);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("enum 0 1 "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("apdu 0 10 9000"), std::string::npos) << r.out;
    EXPECT_EQ(owner(TQ_PATH_PCSC_SOCKET), static_cast<long>(first));
    EXPECT_EQ(owner(("/proc/" + std::to_string(PrivateDaemonPid())).c_str()),
              static_cast<long>(first));

    // The second user's client refuses the first user's daemon, at once and
    // saying why, and starts none of its own.
    // The log folder and file are made open to both users, also when another
    // test left the folder closed: other tests' processes may write to the
    // folder while it exists. (A log is written only into a folder open to
    // others when it is sticky, and only into a file of root's or its user's.)
    ASSERT_EQ(::system("mkdir -p '" TQ_PATH_LOG_DIR "' && chmod 1777 '" TQ_PATH_LOG_DIR
                       "' && touch '" TQ_PATH_LOG_FILE "' && chmod 0666 '" TQ_PATH_LOG_FILE "'"),
              0);
    pid_t daemon = PrivateDaemonPid();
    r = as(second, use);
    std::ifstream logFile(TQ_PATH_LOG_FILE);
    std::string log((std::istreambuf_iterator<char>(logFile)), std::istreambuf_iterator<char>());
    ::system("rm -rf '" TQ_PATH_LOG_DIR "'");
    EXPECT_NE(r.out.find("enum 80100027 0 "), std::string::npos) << r.out;
    EXPECT_LT(enumMs(r.out), 1000) << r.out;
    EXPECT_NE(r.out.find("apdu -"), std::string::npos) << r.out;
    EXPECT_NE(log.find("refused: it belongs to user " + std::to_string(first)), std::string::npos)
        << log;
    EXPECT_EQ(PrivateDaemonPid(), daemon);
    EXPECT_EQ(owner(TQ_PATH_PCSC_SOCKET), static_cast<long>(first));

    // Once it has ended, the second user starts one and uses the key.
    ASSERT_TRUE(StopPrivateDaemon());
    EXPECT_EQ(owner(TQ_PATH_PCSC_SOCKET), -1L);
    r = as(second, use);
    EXPECT_NE(r.out.find("enum 0 1 "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("apdu 0 10 9000"), std::string::npos) << r.out;
    EXPECT_EQ(owner(TQ_PATH_PCSC_SOCKET), static_cast<long>(second));
    ASSERT_TRUE(StopPrivateDaemon());

    // A socket the second user leaves (or plants) there: the first user's
    // client refuses it at once and its launcher cannot replace it; root's
    // client has root's launcher replace it, and uses root's daemon.
    ASSERT_TRUE(MakeStaleSocket(TQ_PATH_PCSC_SOCKET));
    ASSERT_EQ(lchown(TQ_PATH_PCSC_SOCKET, second, second), 0);
    r = as(first, use);
    EXPECT_NE(r.out.find("enum 80100027 0 "), std::string::npos) << r.out;
    EXPECT_LT(enumMs(r.out), 1000) << r.out;
    EXPECT_FALSE(PrivateDaemonAnswers());
    r = as(first, {TQ_PATH_PCSCD_BN, "-x"});
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("was left by user " + std::to_string(second)), std::string::npos) << r.out;
    EXPECT_EQ(owner(TQ_PATH_PCSC_SOCKET), static_cast<long>(second));
    CTQDevice* d = Device();
    unsigned long count = 0;
    EXPECT_EQ(d->TQEnumDevice(nullptr, 0, nullptr, &count), 0u);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(owner(TQ_PATH_PCSC_SOCKET), 0L);
    ASSERT_TRUE(StopPrivateDaemon());
}
}  // namespace

namespace
{
// Another user's own PC/SC client at the private socket (tests/device-e2e/
// pcsc_intruder.cpp), run to its end: what it printed.
std::string Intruder(uid_t uid, const std::vector<std::string>& args)
{
    std::vector<std::string> cmd = {"setpriv", "--reuid=" + std::to_string(uid),
                                    "--regid=" + std::to_string(uid), "--clear-groups",
                                    PCSC_INTRUDER};
    cmd.insert(cmd.end(), args.begin(), args.end());
    return RunTool(cmd, {PrivateSocketEnv()}, "", 30000).out;
}

uint64_t MonotonicMs()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000u + static_cast<uint64_t>(t.tv_nsec) / 1000000u;
}

// The commands of the user PIN's verification the key was sent.
int VerifiesSent(keysim::KeysimClient& c)
{
    int n = 0;
    for (const auto& e : KeyLog(c))
    {
        std::string cmd = e.first;
        cmd.erase(std::remove(cmd.begin(), cmd.end(), ' '), cmd.end());
        for (char& ch : cmd)
            ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
        n += cmd.rfind("C0200102", 0) == 0;
    }
    return n;
}
}  // namespace

// A daemon that a user who is not root starts serves that user alone: the
// socket is closed to everyone else, so another user's own PC/SC client, at
// the socket's path, reaches nothing (else it could spend the key's PIN
// tries, use the holder's verified PIN and hold the key for ever).
TEST_F(DeviceE2e, AnotherUsersOwnClientReachesNoDaemonOfAUserWhoIsNotRoot)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "acting as two users needs root";
    keysim::SimProcess* sim = Sim("e060");
    ASSERT_NE(sim, nullptr);
    ASSERT_EQ(chmod(sim->SocketPath().c_str(), 0666), 0);
    keysim::KeysimClient control;
    ASSERT_TRUE(control.Connect(sim->SocketPath()));
    const uid_t holder = 65534, other = 65533;
    ToolResult r = RunTool(
        {"setpriv", "--reuid=" + std::to_string(holder), "--regid=" + std::to_string(holder),
         "--clear-groups", DEVICE_PROBE, "use", TQ_PATH_LIB_TQDEVICE},
        {}, "", 30000);
    ASSERT_NE(r.out.find("apdu 0 10 9000"), std::string::npos) << r.out;
    struct stat st;
    ASSERT_EQ(lstat(TQ_PATH_PCSC_SOCKET, &st), 0);
    EXPECT_EQ(st.st_uid, holder);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    control.Control("log clear");

    const std::string out = Intruder(other, {"verify", "3"});
    EXPECT_EQ(out.find("establish 0\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("verify "), std::string::npos) << out;
    EXPECT_EQ(VerifiesSent(control), 0) << "the other user's client reached the key:\n" << out;
    const std::string hold = Intruder(other, {"hold", "100"});
    EXPECT_EQ(hold.find("held"), std::string::npos) << hold;
    ASSERT_TRUE(StopPrivateDaemon());
}

// Root's daemon serves every user, so another user's own client can hold a
// PC/SC transaction on the key: every wait of the device library for the
// reader (a transaction, a connection) ends at the deadline its caller gives
// with SCARD_E_SHARING_VIOLATION, and the device works again once the hold
// ends.
TEST_F(DeviceE2e, AReaderAnotherClientHoldsIsWaitedForOnlyUntilTheDeadline)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "acting as two users needs root";
    ASSERT_NE(Sim("e061"), nullptr);
    ASSERT_EQ(RunLauncher(), 0);
    ASSERT_TRUE(WaitForKeys(1));
    CTQDevice* d = Device();
    char names[10][TQ_DEV_NAME_LEN];
    unsigned long count = 0;
    ASSERT_EQ(d->TQEnumDevice(nullptr, 0, names, &count), 0u);
    ASSERT_EQ(count, 1u);
    ASSERT_EQ(d->TQOpenDevice(names[0]), 0u);
    Bytes resp;
    const Bytes challenge = {0x00, 0x84, 0x00, 0x00, 0x08};
    ASSERT_EQ(Send(d, challenge, resp), 0u);

    const long holdMs = 12000;
    std::unique_ptr<IntruderHold> hold(
        new tqtest::IntruderHold(tqtest::OtherUserId(), "hold", holdMs));
    const std::string held = hold->Held(10000);
    ASSERT_NE(held.find("held"), std::string::npos) << held;
    const long boundMs = 1500;
    const struct
    {
        const char* what;
        std::function<unsigned long(CTQDevice*)> call;
    } calls[] = {
        {"an exchange", [&](CTQDevice* dev) { return Send(dev, challenge, resp); }},
        {"an open", [&](CTQDevice* dev) { return dev->TQOpenDevice(names[0]); }},
    };
    for (const auto& c : calls)
    {
        SCOPED_TRACE(c.what);
        CTQDevice* target = strcmp(c.what, "an open") == 0 ? Device() : d;
        target->m_ulKernelData[TQ_DEV_WORD_DEADLINE] = MonotonicMs() + boundMs;
        const long start = NowMs();
        const unsigned long rv = c.call(target);
        const long took = NowMs() - start;
        EXPECT_EQ(rv, static_cast<unsigned long>(SCARD_E_SHARING_VIOLATION)) << "after " << took;
        EXPECT_GE(took, boundMs - 100);
        EXPECT_LT(took, boundMs + 2500) << "waited for the other user's hold";
    }
    // Once the hold ends (its client goes), the device exchanges again.
    hold.reset();
    d->m_ulKernelData[TQ_DEV_WORD_DEADLINE] = MonotonicMs() + 10000;
    EXPECT_EQ(Send(d, challenge, resp), 0u);
}
