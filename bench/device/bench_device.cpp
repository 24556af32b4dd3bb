// APDU round trips through libTQDevice, the private daemon and libifdbn to a
// simulated key, beside the same APDUs through the same daemon with vpcd's
// reader driver to a simulated key, all in one run. The reader driver runs
// twice in the daemon, from copies of the installed bundle: one with the
// key's 1000 us pause between sending an APDU and fetching its answer, one
// whose Info.plist sets that pause to 0, which leaves the host's own cost.
// Prints microseconds per APDU of each and the ratios to vpcd.
//
//   bench_device [--delayed-ack] [benchmark options]
// Unless repetitions are given, each benchmark runs five times, interleaved at
// random, and the median counts.
//
// vpcd writes its length prefix and its APDU in two sends without
// TCP_NODELAY, so each APDU waits for the simulator's delayed ACK (about
// 40 ms). The benchmark therefore runs in a network namespace of its own
// whose loopback routes acknowledge at once; --delayed-ack keeps the host's
// network as it is.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>

#include <dlfcn.h>
#include <sched.h>
#include <winscard.h>

#include "E2eSupport.h"
#include "TQDeviceApi.h"

using namespace tqtest;

namespace
{
typedef std::vector<unsigned char> Bytes;

Bytes Apdu(size_t size)
{
    if (size == 5)
        return {0x00, 0x84, 0x00, 0x00, 0x08};  // GET CHALLENGE of 8 bytes
    // UPDATE BINARY with extended length: 1024 data bytes and Le, 1033 bytes.
    Bytes a = {0x00, 0xD6, 0x00, 0x00, 0x00, 0x04, 0x00};
    for (int i = 0; i < 1024; ++i)
        a.push_back(static_cast<unsigned char>(i));
    a.push_back(0x00);
    a.push_back(0x00);
    return a;
}

const char kNoPauseName[] = "BN QDL no pause";

// The reader of the daemon whose name begins with the given name.
std::string FindReader(SCARDCONTEXT context, const std::string& prefix)
{
    char names[4096];
    DWORD len = sizeof names;
    if (SCardListReaders(context, nullptr, names, &len) != SCARD_S_SUCCESS)
        return "";
    for (DWORD at = 0; at < len && names[at] != '\0';
         at += static_cast<DWORD>(strlen(names + at)) + 1)
    {
        if (strncmp(names + at, prefix.c_str(), prefix.size()) == 0)
            return names + at;
    }
    return "";
}

struct Setup
{
    std::unique_ptr<keysim::SimProcess> sim, simNoPause;
    PcscdRunner daemon;
    void* lib = nullptr;
    PFN_TQCreateDevInstance create = nullptr;
    PFN_TQDestroyDevInstance destroy = nullptr;
    CTQDevice* device = nullptr;         // the driver with the key's pause
    CTQDevice* deviceNoPause = nullptr;  // the copy without the pause
    SCARDCONTEXT context = 0;
    SCARDHANDLE card = 0;
    DWORD protocol = 0;

    bool Start()
    {
        PrepareEnvironment();
        // This process's own client goes to the private daemon too (the vpcd reader lives there).
        setenv("PCSCLITE_CSOCK_NAME", TQ_PATH_PCSC_SOCKET, 1);
        if (!StopPrivateDaemon())
            return false;
        namespace fs = std::filesystem;
        const fs::path work = DEVICE_E2E_WORK;
        const fs::path conf = work / "conf";
        fs::remove_all(conf);
        fs::create_directories(conf);

        // Two copies of the installed bundle: one with the key's pause (a test
        // build's staged bundle drops it) and one with the pause at 0.
        const std::string driver = TQ_PATH_IFD_BUNDLE "/Contents/Linux/libifdbn.so";
        std::ifstream in(TQ_PATH_IFD_INFO_PLIST);
        std::string plist((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::string pauseKey = "\t<key>ifdExchangeDelayUs</key>\n";
        const size_t key = plist.find(pauseKey);
        if (key != std::string::npos)
            plist.erase(key, plist.find('\n', key + pauseKey.size()) + 1 - key);
        const size_t at = plist.rfind("</dict>");
        if (at == std::string::npos || plist.find("ifdExchangeDelayUs") != std::string::npos)
            return Fail("Info.plist");
        auto copy = [&](const char* name, const std::string& text)
        {
            const fs::path bundle = work / name;
            fs::remove_all(bundle);
            fs::create_directories(bundle / "Contents" / "Linux");
            fs::copy_file(driver, bundle / "Contents" / "Linux" / "libifdbn.so");
            std::ofstream(bundle / "Contents" / "Info.plist") << text;
            return (bundle / "Contents" / "Linux" / "libifdbn.so").string();
        };
        const std::string driverPaused = copy("BN-QDL-paused.bundle", plist);
        plist.insert(at, "\t<key>ifdExchangeDelayUs</key>\n\t<string>0</string>\n");
        const std::string driverNoPause = copy("BN-QDL.bundle", plist);

        char deviceName[32];
        snprintf(deviceName, sizeof deviceName, "usb:%04x/%04x",
                 static_cast<unsigned>(TQ_KEY_USB_VID), static_cast<unsigned>(TQ_KEY_USB_PID));
        std::ofstream(conf / "libifdbn") << "FRIENDLYNAME \"" TQ_KEY_READER_NAME "\"\n"
                                         << "DEVICENAME   " << deviceName << "\n"
                                         << "LIBPATH      " << driverPaused << "\n"
                                         << "CHANNELID    1\n\n"
                                         << "FRIENDLYNAME \"" << kNoPauseName << "\"\n"
                                         << "DEVICENAME   " << deviceName << "\n"
                                         << "LIBPATH      " << driverNoPause << "\n"
                                         << "CHANNELID    2\n";
        std::ofstream(conf / "vpcd") << "FRIENDLYNAME \"Virtual PCD\"\n"
                                     << "DEVICENAME   /dev/null:" << BENCH_VPCD_PORT << "\n"
                                     << "LIBPATH      /usr/lib/pcsc/drivers/serial/libifdvpcd.so\n"
                                     << "CHANNELID    " << BENCH_VPCD_PORT << "\n";

        // Two keys: one reached both through the libusb stand-in and as vpcd's
        // card, one for the driver's copy (each driver claims a key of its own).
        sim.reset(new keysim::SimProcess());
        if (!sim->Start(SimSocket("b001"),
                        {"--vpcd", "localhost:" + std::to_string(BENCH_VPCD_PORT)}))
            return Fail("simulator");
        simNoPause.reset(new keysim::SimProcess());
        if (!simNoPause->Start(SimSocket("b002")))
            return Fail("second simulator");
        if (!daemon.Start(TQ_PATH_PCSC_SOCKET, conf.string(),
                          getenv("BENCH_DEVICE_DEBUG") ? "-d" : ""))
            return Fail("daemon");
        long deadline = NowMs() + 5000;
        while (!PrivateDaemonAnswers() && NowMs() < deadline)
            SleepMs(20);

        // The vpcd side through the system's client (pointed at the same daemon).
        deadline = NowMs() + 15000;
        LONG rv = SCARD_E_NO_SERVICE;
        while (NowMs() < deadline)
        {
            rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context);
            if (rv == SCARD_S_SUCCESS)
                break;
            SleepMs(100);
        }
        if (rv != SCARD_S_SUCCESS)
            return Fail("context");
        while (NowMs() < deadline)
        {
            std::string vpcd = FindReader(context, "Virtual PCD");
            rv = vpcd.empty()
                     ? SCARD_E_UNKNOWN_READER
                     : SCardConnect(context, vpcd.c_str(), SCARD_SHARE_SHARED,
                                    SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol);
            if (rv == SCARD_S_SUCCESS)
                break;
            SleepMs(100);
        }
        if (rv != SCARD_S_SUCCESS)
            return Fail("vpcd card");

        lib = dlopen(TQ_PATH_LIB_TQDEVICE, RTLD_LAZY | RTLD_LOCAL);
        if (lib == nullptr)
            return Fail("libTQDevice");
        create = reinterpret_cast<PFN_TQCreateDevInstance>(dlsym(lib, "TQCreateDevInstance"));
        destroy = reinterpret_cast<PFN_TQDestroyDevInstance>(dlsym(lib, "TQDestroyDevInstance"));
        device = Open(TQ_KEY_READER_NAME, deadline);
        deviceNoPause = Open(kNoPauseName, deadline);
        if (device == nullptr || deviceNoPause == nullptr)
            return Fail("device open");
        return true;
    }

    CTQDevice* Open(const std::string& prefix, long deadline)
    {
        CTQDevice* d = create ? create(TQ_DEVTYPE_PCSC) : nullptr;
        while (d != nullptr && NowMs() < deadline)
        {
            std::string name = FindReader(context, prefix);
            if (!name.empty() && d->TQOpenDevice(name.c_str()) == 0)
                return d;
            SleepMs(100);
        }
        if (d != nullptr)
            destroy(d);
        return nullptr;
    }

    bool Fail(const char* what)
    {
        fprintf(stderr, "bench_device: setup failed: %s\n", what);
        return false;
    }

    void Stop()
    {
        for (CTQDevice* d : {device, deviceNoPause})
        {
            if (d != nullptr)
            {
                d->TQCloseDevice();
                destroy(d);
            }
        }
        if (card != 0)
            SCardDisconnect(card, SCARD_LEAVE_CARD);
        if (context != 0)
            SCardReleaseContext(context);
        daemon.Stop();
        sim.reset();
        simNoPause.reset();
    }
};

Setup g_setup;

void Transmit(benchmark::State& st, CTQDevice* device)
{
    const Bytes apdu = Apdu(static_cast<size_t>(st.range(0)));
    unsigned char resp[4096];
    for (auto _ : st)
    {
        unsigned long len = sizeof resp;
        if (device->TQTransmitAPDU(apdu.data(), apdu.size(), resp, &len) != 0 || len < 2)
        {
            st.SkipWithError("TQTransmitAPDU failed");
            break;
        }
    }
}

void BM_TQDevice(benchmark::State& st)
{
    Transmit(st, g_setup.device);
}

void BM_TQDeviceNoPause(benchmark::State& st)
{
    Transmit(st, g_setup.deviceNoPause);
}

// The same call pattern as the device: a transaction around each transmission.
void BM_VpcdTransaction(benchmark::State& st)
{
    const Bytes apdu = Apdu(static_cast<size_t>(st.range(0)));
    const SCARD_IO_REQUEST* pci =
        g_setup.protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
    unsigned char resp[4096];
    for (auto _ : st)
    {
        DWORD len = sizeof resp;
        LONG rv = SCardBeginTransaction(g_setup.card);
        if (rv == SCARD_S_SUCCESS)
            rv = SCardTransmit(g_setup.card, pci, apdu.data(), static_cast<DWORD>(apdu.size()),
                               nullptr, resp, &len);
        SCardEndTransaction(g_setup.card, SCARD_LEAVE_CARD);
        if (rv != SCARD_S_SUCCESS || len < 2)
        {
            st.SkipWithError("vpcd transmit failed");
            break;
        }
    }
}

// Transmissions alone, for reference.
void BM_VpcdTransmitOnly(benchmark::State& st)
{
    const Bytes apdu = Apdu(static_cast<size_t>(st.range(0)));
    const SCARD_IO_REQUEST* pci =
        g_setup.protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
    unsigned char resp[4096];
    for (auto _ : st)
    {
        DWORD len = sizeof resp;
        if (SCardTransmit(g_setup.card, pci, apdu.data(), static_cast<DWORD>(apdu.size()), nullptr,
                          resp, &len) != SCARD_S_SUCCESS ||
            len < 2)
        {
            st.SkipWithError("vpcd transmit failed");
            break;
        }
    }
}

// Keeps each benchmark's real time per iteration, in microseconds: the median
// of the repetitions when there are several.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs)
        {
            if (r.error_occurred)
                continue;
            const bool single = r.run_type == Run::RT_Iteration && r.repetitions <= 1;
            const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            if (!single && !median)
                continue;
            m_us[r.run_name.str()] =
                r.GetAdjustedRealTime() * 1e6 / benchmark::GetTimeUnitMultiplier(r.time_unit);
            m_repetitions = r.repetitions > 1 ? r.repetitions : 1;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Summary() const
    {
        printf("\nmicroseconds per APDU (real time, %s)\n",
               m_repetitions > 1
                   ? ("median of " + std::to_string(m_repetitions) + " repetitions").c_str()
                   : "one run");
        for (const char* size : {"5", "1033"})
        {
            auto get = [&](const std::string& name)
            {
                auto it = m_us.find(name + "/" + size + "/real_time");
                return it == m_us.end() ? -1.0 : it->second;
            };
            auto ratio = [](double a, double b) { return a > 0 && b > 0 ? a / b : 0.0; };
            const double ours = get("BM_TQDevice");
            const double bare = get("BM_TQDeviceNoPause");
            const double vpcd = get("BM_VpcdTransaction");
            printf("  %4s-byte APDU: vpcd (same calls) %8.1f us (transmit only %.1f us)\n", size,
                   vpcd, get("BM_VpcdTransmitOnly"));
            printf("      libTQDevice+libifdbn, the key's pause %8.1f us   ratio to vpcd %.2f\n",
                   ours, ratio(ours, vpcd));
            printf("      libTQDevice+libifdbn, pause 0         %8.1f us   ratio to vpcd %.2f\n",
                   bare, ratio(bare, vpcd));
        }
    }

private:
    std::map<std::string, double> m_us;
    int64_t m_repetitions = 1;
};
}  // namespace

// A private network namespace with quick ACKs on loopback; false when the
// process may not make one.
bool QuickAckLoopback()
{
    if (unshare(CLONE_NEWNET) != 0)
        return false;
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "link", "set", "lo", "up"},
        {"ip", "route", "change", "local", "127.0.0.0/8", "dev", "lo", "table", "local", "proto",
         "kernel", "scope", "host", "src", "127.0.0.1", "quickack", "1"},
        {"ip", "route", "change", "local", "127.0.0.1", "dev", "lo", "table", "local", "proto",
         "kernel", "scope", "host", "src", "127.0.0.1", "quickack", "1"},
    };
    for (const auto& step : steps)
    {
        if (RunTool(step, {}, "", 5000).status != 0)
            return false;
    }
    return true;
}

int main(int argc, char** argv)
{
    bool delayedAck = false;
    bool repetitions = false;
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i)
    {
        if (strcmp(argv[i], "--delayed-ack") == 0)
        {
            delayedAck = true;
            continue;
        }
        repetitions = repetitions || strncmp(argv[i], "--benchmark_repetitions", 23) == 0;
        args.push_back(argv[i]);
    }
    // Unless told otherwise: five repetitions of each, interleaved at random,
    // so that a busy moment of the machine does not fall on one side only.
    std::string reps = "--benchmark_repetitions=5",
                mix = "--benchmark_enable_random_interleaving=true",
                only = "--benchmark_report_aggregates_only=true";
    if (!repetitions)
        for (std::string* a : {&reps, &mix, &only})
            args.push_back(&(*a)[0]);
    if (!delayedAck && !QuickAckLoopback())
    {
        fprintf(stderr, "bench_device: no private network: vpcd's APDUs wait for delayed ACKs\n");
        delayedAck = true;
    }
    printf("loopback ACKs: %s\n",
           delayedAck ? "delayed (host network)" : "immediate (private network)");
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());
    if (!g_setup.Start())
    {
        g_setup.Stop();
        return 1;
    }
    for (int size : {5, 1033})
    {
        benchmark::RegisterBenchmark("BM_TQDevice", BM_TQDevice)->Arg(size)->UseRealTime();
        benchmark::RegisterBenchmark("BM_TQDeviceNoPause", BM_TQDeviceNoPause)
            ->Arg(size)
            ->UseRealTime();
        benchmark::RegisterBenchmark("BM_VpcdTransaction", BM_VpcdTransaction)
            ->Arg(size)
            ->UseRealTime();
        benchmark::RegisterBenchmark("BM_VpcdTransmitOnly", BM_VpcdTransmitOnly)
            ->Arg(size)
            ->UseRealTime();
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.Summary();
    g_setup.Stop();
    return 0;
}
