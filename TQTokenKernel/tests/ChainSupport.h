// The kernel over the real chain, for the tests that need it: the real
// libTQDevice in the test's root, the staged launcher, private PC/SC daemon
// and reader driver, the libusb stand-in and simulated key processes. The
// kernel is bound in forked worker processes (module 1 as the key daemon);
// the test drives them line by line and reads the keys' state through their
// control channels. The target defines CHAIN_WORK, CHAIN_PCSCD_BN and
// CHAIN_PCSC_IPC_DIR.
#ifndef TQ_CHAIN_SUPPORT_H
#define TQ_CHAIN_SUPPORT_H

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ApduTestSupport.h"
#include "KernelWorker.h"
#include "KeysimClient.h"
#include "PcscdRunner.h"

extern char** environ;

namespace ktest
{
inline std::string chainSimDir()
{
    return CHAIN_WORK "/sims";
}

inline int runChainLauncher()
{
    pid_t pid = 0;
    char arg0[] = CHAIN_PCSCD_BN;
    char arg1[] = "-x";
    char* argv[] = {arg0, arg1, nullptr};
    if (posix_spawn(&pid, CHAIN_PCSCD_BN, nullptr, nullptr, argv, environ) != 0)
        return -1;
    int status = 0;
    for (long deadline = tqtest::NowMs() + 20000; tqtest::NowMs() < deadline; tqtest::SleepMs(20))
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

inline bool chainCmdlineHas(pid_t pid, const char* text)
{
    std::ifstream cmd("/proc/" + std::to_string(pid) + "/cmdline");
    std::string line((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
    return pid > 0 && line.find(text) != std::string::npos;
}

inline pid_t chainParentOf(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t end = line.rfind(')');
    long parent = 0;
    if (end != std::string::npos)
    {
        std::istringstream rest(line.substr(end + 1));
        std::string state;
        rest >> state >> parent;
    }
    return static_cast<pid_t>(parent);
}

// The private daemon of the stage: the platform's pcscd its pid file names,
// started by the stage's launcher (whose mount namespace hides the stage's
// folders from pcscd's own command line). Each test's daemon sees that test's
// simulated keys, so none is left to the next.
inline void stopChainDaemon()
{
    std::ifstream f(CHAIN_PCSC_IPC_DIR "pcscd_tq.pid");
    long pid = 0;
    if (!(f >> pid) || !tqtest::ProcessAlive(static_cast<pid_t>(pid)))
        return;
    pid_t launcher = chainParentOf(static_cast<pid_t>(pid));
    bool ours = chainCmdlineHas(launcher, CHAIN_PCSCD_BN);
    if (!ours && !chainCmdlineHas(static_cast<pid_t>(pid), CHAIN_PCSC_IPC_DIR))
        return;
    tqtest::EndProcess(static_cast<pid_t>(pid));
    if (ours)
        tqtest::EndProcess(launcher);
}

struct ChainKey
{
    std::unique_ptr<keysim::SimProcess> sim;
    keysim::KeysimClient control;
};

// The worker side: the handles the worker's kernel gave out, by index, and
// the commands every chain worker knows (init M, free M, count, enum, open I,
// close I). baseWork answers them and returns false for any other.
inline std::vector<void*>& chainHandles()
{
    static std::vector<void*> handles;
    return handles;
}

inline void* chainHandle(const std::string& index)
{
    size_t i = static_cast<size_t>(std::stoul(index));
    return i < chainHandles().size() ? chainHandles()[i] : nullptr;
}

inline std::string chainSlotOf(void* h)
{
    unsigned char v[8] = {0};
    unsigned long n = sizeof v;
    if (TQToken_GetDeviceAttr(h, 4, v, &n) != 0)
        return "?";
    int64_t s;
    memcpy(&s, v, 8);
    return std::to_string(s);
}

inline std::string chainNameOf(void* h)
{
    char name[TQ_DEV_NAME_LEN] = {0};
    unsigned long n = sizeof name;
    return TQToken_GetDeviceAttr(h, 0, reinterpret_cast<unsigned char*>(name), &n) == 0 ? name
                                                                                        : "?";
}

inline bool baseWork(const std::vector<std::string>& w, std::string* out)
{
    const std::string& c = w[0];
    if (c == "init")
        *out = hexCode(InitTQToken(std::stoul(w[1])));
    else if (c == "free")
    {
        FreeTQToken(std::stoul(w[1]));
        *out = "0";
    }
    else if (c == "count")
    {
        unsigned long n = 0;
        unsigned long rc = TQToken_EnumDevice(&n, nullptr);
        *out = hexCode(rc) + " " + std::to_string(n);
    }
    else if (c == "enum")
    {
        void* hs[10] = {nullptr};
        unsigned long n = 10;
        unsigned long rc = TQToken_EnumDevice(&n, hs);
        *out = hexCode(rc) + " " + std::to_string(n);
        for (unsigned long i = 0; i < n; ++i)
        {
            chainHandles().push_back(hs[i]);
            *out += ";" + std::to_string(chainHandles().size() - 1) + "," + chainSlotOf(hs[i]) +
                    "," + chainNameOf(hs[i]);
        }
    }
    else if (c == "open")
        *out = hexCode(TQToken_OpenDeviceByHandle(chainHandle(w[1])));
    else if (c == "close")
        *out = hexCode(TQToken_CloseDevice(chainHandle(w[1])));
    else
        return false;
    return true;
}

// A chain worker's command line: its words and the handle its second word
// names (null for none). True when it is answered already (*out): an empty
// line, or a command of baseWork.
struct ChainCommand
{
    std::vector<std::string> w;
    void* h = nullptr;
};

inline bool chainCommand(const std::string& line, ChainCommand* cmd, std::string* out)
{
    cmd->w = words(line);
    if (cmd->w.empty())
    {
        *out = "?";
        return true;
    }
    if (baseWork(cmd->w, out))
        return true;
    cmd->h = cmd->w.size() > 1 ? chainHandle(cmd->w[1]) : nullptr;
    return false;
}

class ChainFixture : public ::testing::Test
{
protected:
    typedef std::function<std::string(const std::string&)> WorkFn;

    static void SetUpTestSuite()
    {
        tqtest::BecomeSubreaper();
        mkdir(CHAIN_WORK, 0755);
        mkdir(chainSimDir().c_str(), 0755);
        setenv("LD_LIBRARY_PATH", KEYSIM_LIBUSB_DIR, 1);
        setenv("KEYSIM_USB_DIR", chainSimDir().c_str(), 1);
        setenv("KEYSIM_USB_POLL_MS", "20", 1);
        unsetenv("PCSCLITE_CSOCK_NAME");
    }
    // The settings text after the CSP name; the simulated keys' serial prefix.
    // The wait bound is far above what one exchange takes on a loaded machine:
    // it counts from the command, and an RSA-2048 pair or a certificate read
    // in parts can take the simulated key seconds there. These tests are not
    // about the bound.
    virtual std::string settings()
    {
        std::string s = keyMakerSettings(30000);
        size_t at = s.find("SerialPrefix = TQTS");
        s.replace(at, strlen("SerialPrefix = TQTS"), "SerialPrefix = KSIM");
        return s;
    }
    void SetUp() override
    {
        stopChainDaemon();
        removeNames();
        writeConfig(settings());
    }
    void TearDown() override
    {
        m_workers.clear();
        stopChainDaemon();
        m_keys.clear();
        removeNames();
    }
    ChainKey& AddKey(const std::string& unit, const std::vector<std::string>& args = {})
    {
        std::unique_ptr<ChainKey> k(new ChainKey);
        k->sim.reset(new keysim::SimProcess());
        std::vector<std::string> a = {"--unit", unit};
        a.insert(a.end(), args.begin(), args.end());
        EXPECT_TRUE(k->sim->Start(chainSimDir() + "/" + unit + ".sock", a));
        EXPECT_TRUE(k->control.Connect(k->sim->SocketPath()));
        m_keys.push_back(std::move(k));
        return *m_keys.back();
    }
    Worker& Bind(unsigned long module, const WorkFn& work)
    {
        m_workers.emplace_back(new Worker(work));
        Worker& w = *m_workers.back();
        EXPECT_EQ(w.Ask("init " + std::to_string(module)), "0");
        return w;
    }
    // Starts the private daemon and waits until the worker's kernel lists n keys.
    void StartDaemon(Worker& w, size_t n)
    {
        ASSERT_EQ(runChainLauncher(), 0);
        for (long deadline = tqtest::NowMs() + 15000; tqtest::NowMs() < deadline;
             tqtest::SleepMs(100))
            if (w.Ask("count") == "0 " + std::to_string(n))
                return;
        FAIL() << "the kernel never listed " << n << " keys";
    }
    // Enumerates: the worker's handle indexes by slot. While a reader comes or
    // goes the device library's listing can fail for a moment; a failed
    // enumeration leaves the slots and changes as they were, so it is asked
    // again.
    std::map<int, std::string> Enum(Worker& w, size_t expected)
    {
        std::string answer = w.Ask("enum");
        for (long deadline = tqtest::NowMs() + 5000;
             answer.rfind("0 ", 0) != 0 && tqtest::NowMs() < deadline; tqtest::SleepMs(100))
            answer = w.Ask("enum");
        std::map<int, std::string> bySlot;
        std::vector<std::string> parts;
        std::stringstream ss(answer);
        for (std::string p; std::getline(ss, p, ';');)
            parts.push_back(p);
        EXPECT_EQ(parts.size(), expected + 1) << answer;
        EXPECT_EQ(parts.empty() ? "" : parts[0], "0 " + std::to_string(expected)) << answer;
        for (size_t i = 1; i < parts.size(); ++i)
        {
            std::vector<std::string> f;
            std::stringstream ps(parts[i]);
            for (std::string x; std::getline(ps, x, ',');)
                f.push_back(x);
            if (f.size() == 3)
                bySlot[std::stoi(f[1])] = f[0];
        }
        return bySlot;
    }
    std::vector<std::unique_ptr<ChainKey>> m_keys;
    std::vector<std::unique_ptr<Worker>> m_workers;
};
}  // namespace ktest

#endif
