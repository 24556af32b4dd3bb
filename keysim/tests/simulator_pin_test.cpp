// The PIN, button and factory-record options of the simulator program, through
// its socket and control channel.
#include <gtest/gtest.h>

#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

#include "KeysimClient.h"
#include "PinReference.h"
#include "keysim_paths.h"

using hostref::Bytes;
using hostref::Cat;
using hostref::Hex;
using hostref::Sw;

namespace
{
std::string RunPath(const std::string& name)
{
    return std::string(KEYSIM_TEST_RUN_DIR) + "/pin-" + name;
}

Bytes Tx(keysim::KeysimClient& c, const Bytes& cmd)
{
    Bytes a;
    EXPECT_TRUE(c.Apdu(cmd, a));
    return a;
}

uint16_t Verify(keysim::KeysimClient& c, uint8_t ref, const std::string& pin)
{
    Bytes challenge = hostref::Data(Tx(c, Hex("0084000008")));
    return Sw(Tx(c, pinref::VerifyCommand(ref, pin, challenge)));
}

int ExitStatus(std::vector<std::string> args)
{
    args.insert(args.begin(), {KEYSIM_PROGRAM, "--socket", RunPath("bad.sock")});
    std::vector<char*> argv;
    for (std::string& s : args)
        argv.push_back(&s[0]);
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0)
    {
        if (!freopen("/dev/null", "w", stderr))
            _exit(126);
        execv(KEYSIM_PROGRAM, argv.data());
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

TEST(SimulatorPins, OptionsPersonaliseTheKey)
{
    const std::string settings = RunPath("settings.ini");
    std::string seeds[16];
    {
        std::ofstream out(settings, std::ios::trunc);
        out << "[TQTokenInfo]\nCSPName = Options CSP\n[KeyMaker]\nPurposeText4 = _M4\n";
        for (int i = 0; i < 16; ++i)
        {
            seeds[i] = "s" + std::to_string(i);
            out << "DerivationSeed" << i << " = " << seeds[i] << "\n";
        }
    }
    keysim::SimProcess sim;
    ASSERT_TRUE(sim.Start(RunPath("a.sock"),
                          {"--user-pin", "24680000", "--pin-changed", "--birth-id", "A1B2C3",
                           "--button-timeout", "0.2", "--settings", settings}));
    keysim::KeysimClient c;
    ASSERT_TRUE(c.Connect(sim.SocketPath()));
    EXPECT_EQ(c.InfoValue("userpin"), "0A0A01000001");
    EXPECT_EQ(c.InfoValue("officerpin"), "0F0F00000001");
    EXPECT_EQ(Verify(c, 0x02, "24680000"), 0x9000);
    EXPECT_EQ(c.InfoValue("security"), "3");
    EXPECT_EQ(Tx(c, Hex("C01A0002020002 03")), Hex("A1B2C3 9000"));

    // The unblocking key comes from the settings given.
    Bytes key =
        pinref::DeriveKey("Options CSP_M4", hostref::Hex(c.InfoValue("attribute")), 0x3F01, seeds);
    EXPECT_EQ(Verify(c, 0x01, "52937146"), 0x9000);
    EXPECT_EQ(Sw(Tx(c, pinref::UnblockCommand(key, "11110000"))), 0x9000);
    EXPECT_EQ(Verify(c, 0x02, "11110000"), 0x9000);

    // The confirmation of a verify, through the control channel, and the time-out.
    EXPECT_EQ(c.Control("confirm 20 on"), "ok\n");
    EXPECT_EQ(Verify(c, 0x02, "11110000"), 0x9001);
    uint16_t sw = 0x9001;
    for (int i = 0; i < 500 && sw == 0x9001; ++i)
    {
        usleep(10000);
        sw = Sw(Tx(c, Hex("D020010200")));
    }
    EXPECT_EQ(sw, 0x6003);
    EXPECT_EQ(sim.Stop(), 0);
    std::remove(settings.c_str());
}

TEST(SimulatorPins, BadOptions)
{
    struct Case
    {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"--birth-id", "zz"}, 2},
        {{"--birth-id", ""}, 2},
        {{"--button-timeout", "-1"}, 2},
        {{"--button-timeout", "soon"}, 2},
        {{"--user-pin", ""}, 2},
        {{"--settings", RunPath("missing.ini")}, 1},
        {{"--serial-value", ""}, 2},
        {{"--serial-value", "KSIM;0001"}, 1},
        {{"--serial-value", std::string(34, 'K')}, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ExitStatus(c.args), c.status) << c.args[0] << " " << c.args[1];
}
}  // namespace
