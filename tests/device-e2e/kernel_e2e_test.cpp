// The staged libTQTokenKernel as its callers bind it (the loader of the common
// runtime, module 1 as the key daemon and module 3 as a PKCS#11 host, each in
// a process of its own) over the staged device library, private daemon and
// reader driver, with simulated keys behind the libusb stand-in.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "E2eSupport.h"
#include "KernelWorker.h"
#include "LoadTQToken.h"

using namespace tqtest;

namespace
{
std::vector<void*> g_handles;

void* handleAt(const std::string& w)
{
    size_t i = std::stoul(w);
    return i < g_handles.size() ? g_handles[i] : nullptr;
}

std::string slotOf(void* h)
{
    unsigned char v[8] = {0};
    unsigned long n = sizeof v;
    if (TQToken_GetDeviceAttr(h, 4, v, &n) != 0)
        return "?";
    int64_t s;
    memcpy(&s, v, 8);
    return std::to_string(s);
}

std::string work(const std::string& line)
{
    std::vector<std::string> w = ktest::words(line);
    if (w.empty())
        return "?";
    if (w[0] == "bind")
        return std::to_string(LoadTQTokenLib(std::stoul(w[1])));
    if (w[0] == "unbind")
        return std::to_string(FreeTQTokenLib(std::stoul(w[1])));
    if (w[0] == "enum")
    {
        void* hs[10] = {nullptr};
        unsigned long n = 10;
        unsigned long rc = TQToken_EnumDevice(&n, hs);
        std::string out = ktest::hexCode(rc) + " " + std::to_string(n);
        for (unsigned long i = 0; rc == 0 && i < n; ++i)
        {
            g_handles.push_back(hs[i]);
            out += " " + std::to_string(g_handles.size() - 1) + ":" + slotOf(hs[i]);
        }
        return out;
    }
    if (w[0] == "change")
    {
        long slots[10];
        unsigned long n = 10;
        unsigned long rc = TQToken_GetDeviceChange(std::stoul(w[1]), slots, &n);
        std::string out = ktest::hexCode(rc) + " " + std::to_string(n);
        for (unsigned long i = 0; i < n; ++i)
            out += " " + std::to_string(slots[i]);
        return out;
    }
    if (w[0] == "open")
        return ktest::hexCode(TQToken_OpenDeviceByHandle(handleAt(w[1])));
    if (w[0] == "ctype")
        return ktest::hexCode(TQToken_GetDeviceChannelType(handleAt(w[1])));
    if (w[0] == "close")
        return ktest::hexCode(TQToken_CloseDevice(handleAt(w[1])));
    if (w[0] == "destroy")
        return ktest::hexCode(TQToken_DestroyEnum());
    return "unknown";
}

using Entry = keysim::LogLine;

size_t Count(const std::vector<Entry>& log, const std::string& prefix)
{
    size_t n = 0;
    for (const Entry& e : log)
        n += e.command.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
}

// "rc n idx:slot ..." into slot -> handle index.
std::map<std::string, std::string> Slots(const std::string& answer)
{
    std::map<std::string, std::string> m;
    std::vector<std::string> w = ktest::words(answer);
    for (size_t i = 2; i < w.size(); ++i)
    {
        size_t colon = w[i].find(':');
        m[w[i].substr(colon + 1)] = w[i].substr(0, colon);
    }
    return m;
}

class KernelE2e : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { PrepareEnvironment(); }
    void SetUp() override { ASSERT_TRUE(StopPrivateDaemon()); }
    void TearDown() override
    {
        m_workers.clear();
        EXPECT_TRUE(StopPrivateDaemon());
        m_sims.clear();
    }
    keysim::SimProcess* Sim(const std::string& unit, const std::vector<std::string>& args = {})
    {
        std::vector<std::string> a = {"--unit", unit};
        a.insert(a.end(), args.begin(), args.end());
        m_sims.push_back(StartSim(unit, a));
        return m_sims.back().get();
    }
    ktest::Worker& Bound(unsigned long module)
    {
        m_workers.emplace_back(new ktest::Worker(work));
        EXPECT_EQ(m_workers.back()->Ask("bind " + std::to_string(module)), "1");
        return *m_workers.back();
    }
    std::vector<std::unique_ptr<keysim::SimProcess>> m_sims;
    std::vector<std::unique_ptr<ktest::Worker>> m_workers;
};
}  // namespace

TEST_F(KernelE2e, TheStagedKernelNegotiatesOncePerKeyForEveryProcess)
{
    keysim::SimProcess* a = Sim("ke01");
    keysim::SimProcess* b = Sim("ke02");
    keysim::SimProcess* foreign = Sim("ke03", {"--prefix", "XKEY"});
    ASSERT_TRUE(a && b && foreign);
    ASSERT_EQ(RunLauncher(), 0);
    ASSERT_TRUE(WaitForKeys(3));

    ktest::Worker& daemon = Bound(1);
    std::string listed = daemon.Ask("enum");
    std::map<std::string, std::string> slots = Slots(listed);
    EXPECT_EQ(ktest::words(listed)[0], "0") << listed;
    ASSERT_EQ(slots.size(), 2u) << listed;
    EXPECT_EQ(slots.count("0") + slots.count("1"), 2u) << listed;
    EXPECT_EQ(daemon.Ask("change 2"), "0 2 0 1");
    EXPECT_EQ(daemon.Ask("change 3"), "0 0");
    for (const auto& s : slots)
        EXPECT_EQ(daemon.Ask("open " + s.second), "0");

    ktest::Worker& host = Bound(3);
    std::map<std::string, std::string> hostSlots = Slots(host.Ask("enum"));
    ASSERT_EQ(hostSlots.size(), 2u);
    for (const auto& s : hostSlots)
    {
        EXPECT_EQ(host.Ask("open " + s.second), "0");
        EXPECT_EQ(host.Ask("ctype " + s.second), "9000");
        EXPECT_EQ(host.Ask("close " + s.second), "0");
    }
    EXPECT_EQ(host.Ask("destroy"), "0");

    for (keysim::SimProcess* sim : {a, b})
    {
        keysim::KeysimClient c;
        ASSERT_TRUE(c.Connect(sim->SocketPath()));
        std::vector<Entry> log = c.Log();
        EXPECT_EQ(Count(log, "C01C0100"), 1u);
        size_t at = 0;
        while (at < log.size() && log[at].command.rfind("C01C0100", 0) != 0)
            ++at;
        for (size_t i = at + 1; i < log.size(); ++i)
            EXPECT_TRUE(log[i].mode == "sm" || log[i].command.substr(2, 2) == "F6")
                << log[i].mode << " " << log[i].command;
        EXPECT_EQ(Count(log, "F00F"), 1u);
    }
    keysim::KeysimClient c;
    ASSERT_TRUE(c.Connect(foreign->SocketPath()));
    EXPECT_EQ(Count(c.Log(), "C01C"), 0u) << "the foreign key is never opened";
    EXPECT_EQ(host.Ask("unbind 3"), "1");
    EXPECT_EQ(daemon.Ask("unbind 1"), "1");
}
