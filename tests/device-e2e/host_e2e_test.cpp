// A host process that uses the system's PC/SC client for its own readers keeps
// working while it also uses the device library, whichever it uses first: the
// device library's calls stay on the private daemon, the host's on its own.
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <sstream>

#include "E2eSupport.h"

using namespace tqtest;

namespace
{
// The host's own daemon, standing in for the system's: a vpcd reader whose
// card is another simulated key.
class HostE2e : public ::testing::Test
{
protected:
    void SetUp() override
    {
        PrepareEnvironment();
        ASSERT_TRUE(StopPrivateDaemon());
        m_hostDir = std::string(DEVICE_E2E_WORK) + "/host";
        mkdir(m_hostDir.c_str(), 0755);
        mkdir((m_hostDir + "/conf").c_str(), 0755);
        std::ofstream(m_hostDir + "/conf/vpcd")
            << "FRIENDLYNAME \"Virtual PCD\"\n"
            << "DEVICENAME   /dev/null:" << HOST_VPCD_PORT << "\n"
            << "LIBPATH      /usr/lib/pcsc/drivers/serial/libifdvpcd.so\n"
            << "CHANNELID    " << HOST_VPCD_PORT << "\n";
        m_hostSocket = m_hostDir + "/pcscd.comm";
        ASSERT_TRUE(m_hostDaemon.Start(m_hostSocket, m_hostDir + "/conf"));
        long deadline = NowMs() + 5000;
        while (!SocketAnswers(m_hostSocket) && NowMs() < deadline)
            SleepMs(20);
        // The host's card: a key reached through vpcd only.
        m_hostCard.reset(new keysim::SimProcess());
        ASSERT_TRUE(m_hostCard->Start(m_hostDir + "/card.sock",
                                      {"--vpcd", "localhost:" + std::to_string(HOST_VPCD_PORT)}));
        // The key of the private daemon.
        m_key = StartSim("h001");
        ASSERT_NE(m_key, nullptr);
        ASSERT_EQ(RunLauncher(), 0);
        ASSERT_TRUE(WaitForKeys(1));
        ASSERT_TRUE(WaitForHostCard());
    }

    void TearDown() override
    {
        EXPECT_TRUE(StopPrivateDaemon());
        m_hostCard.reset();
        m_key.reset();
        EXPECT_TRUE(m_hostDaemon.Stop());
    }

    bool WaitForHostCard()
    {
        long deadline = NowMs() + 10000;
        while (NowMs() < deadline)
        {
            ToolResult r = RunTool({"pcsc_scan", "-c", "-n"},
                                   {"PCSCLITE_CSOCK_NAME=" + m_hostSocket}, "", 5000);
            if (r.out.find("Card inserted") != std::string::npos)
                return true;
            SleepMs(100);
        }
        return false;
    }

    std::map<std::string, std::string> Probe(const std::string& order)
    {
        ToolResult r = RunTool({HOST_PROBE, order, TQ_PATH_LIB_TQDEVICE, "Virtual PCD 00 00"},
                               {"PCSCLITE_CSOCK_NAME=" + m_hostSocket}, "", 60000);
        EXPECT_EQ(r.status, 0) << r.out;
        std::cout << r.out;
        std::map<std::string, std::string> steps;
        std::istringstream lines(r.out);
        for (std::string l; std::getline(lines, l);)
        {
            size_t sp = l.find(' ');
            if (sp != std::string::npos)
                steps[l.substr(0, sp)] = l.substr(sp + 1);
        }
        return steps;
    }

    std::string m_hostDir, m_hostSocket;
    PcscdRunner m_hostDaemon;
    std::unique_ptr<keysim::SimProcess> m_hostCard, m_key;
};

const std::string kHostSees = "0 Virtual PCD 00 00|Virtual PCD 00 01 0:10:9000";
const std::string kDeviceSees = "0 " TQ_KEY_READER_NAME " 00 00 0:10:9000";

TEST_F(HostE2e, HostFirstThenDeviceLibrary)
{
    auto steps = Probe("host-first");
    EXPECT_EQ(steps["host"], kHostSees);
    EXPECT_EQ(steps["device"], kDeviceSees);
    EXPECT_EQ(steps["host-again"], kHostSees);
    EXPECT_EQ(steps["env"], "unchanged");
}

TEST_F(HostE2e, DeviceLibraryFirstThenHost)
{
    auto steps = Probe("device-first");
    EXPECT_EQ(steps["device"], kDeviceSees);
    EXPECT_EQ(steps["host"], kHostSees);
    EXPECT_EQ(steps["device-again"], kDeviceSees);
    EXPECT_EQ(steps["host-again"], kHostSees);
    EXPECT_EQ(steps["env"], "unchanged");
}
}  // namespace
