// The keysim program over its socket: identity, files, the negotiation and
// secure messaging checked with OpenSSL, the channel cases, injected status
// words and the APDU log through the control channel, unplugging, the state
// file, the vpcd framing, and two processes being two keys.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "HostReference.h"
#include "KeysimClient.h"
#include "keysim_paths.h"

using hostref::Bytes;
using hostref::Cat;
using hostref::Data;
using hostref::Hex;
using hostref::Sw;

namespace
{
std::string RunPath(const std::string& name)
{
    return std::string(KEYSIM_TEST_RUN_DIR) + "/" + name;
}

std::string Device(const std::string& name, const char* ext)
{
    return std::string(KEYSIM_PKI_DEVICE_DIR) + "/" + name + ext;
}

bool Ok(const std::string& reply)
{
    return reply.compare(0, 3, "ok\n") == 0;
}

class SimTest : public ::testing::Test
{
protected:
    // The simulator ends cleanly (under the sanitizers: without a report).
    void TearDown() override
    {
        client.Close();
        control.Close();
        if (sim.Pid() > 0)
        {
            EXPECT_EQ(sim.Stop(), 0);
        }
    }
    void Start(const std::vector<std::string>& args = {"--unit", "S001"})
    {
        ASSERT_TRUE(sim.Start(RunPath("s1.sock"), args));
        ASSERT_TRUE(client.Connect(sim.SocketPath()));
        ASSERT_TRUE(control.Connect(sim.SocketPath()));
    }
    Bytes Tx(const Bytes& cmd)
    {
        Bytes a;
        EXPECT_TRUE(client.Apdu(cmd, a));
        return a;
    }
    Bytes Tx(const std::string& hex) { return Tx(Hex(hex)); }
    hostref::Transmit Fn()
    {
        return [this](const Bytes& c) { return Tx(c); };
    }
    std::vector<std::string> LogLines()
    {
        std::istringstream in(control.Control("log"));
        std::vector<std::string> lines;
        std::string line;
        std::getline(in, line);
        EXPECT_EQ(line, "ok");
        while (std::getline(in, line))
            lines.push_back(line);
        return lines;
    }
    keysim::SimProcess sim;
    keysim::KeysimClient client;   // the APDUs, as a device would send them
    keysim::KeysimClient control;  // the test's own knobs
};
}  // namespace

TEST_F(SimTest, IdentityAndDeviceCertificate)
{
    Start({"--unit", "S001", "--device", "dev03", "--program-id", "1001"});
    Bytes atr = Data(Tx("00F6000000"));
    ASSERT_EQ(atr.size(), 32u);
    EXPECT_EQ(atr[0], 0x3B);
    EXPECT_EQ(hostref::ToHex(atr), control.InfoValue("attribute"));
    Bytes serial = Data(Tx("00F6030021"));
    EXPECT_EQ(std::string(serial.begin(), serial.begin() + 13), "KSIMS0011001;");
    EXPECT_EQ(control.InfoValue("serial"), "KSIMS001");
    EXPECT_EQ(control.InfoValue("vid"), KEYSIM_USB_VID_TEXT);
    EXPECT_EQ(control.InfoValue("pid"), KEYSIM_USB_PID_TEXT);
    EXPECT_EQ(hostref::ReadDeviceCert(Fn()), hostref::ReadFile(Device("dev03", ".cert.der")));
}

TEST_F(SimTest, FilesInPiecesAndUpdates)
{
    Start();
    ASSERT_EQ(Sw(Tx("00A40200020003")), 0x9000);
    Bytes record(280, 0);
    memcpy(record.data(), "container-1", 11);
    for (size_t off = 0; off < record.size(); off += 224)
    {
        size_t n = std::min<size_t>(224, record.size() - off);
        Bytes cmd = {0x00, 0xD6, static_cast<uint8_t>((280 + off) >> 8),
                     static_cast<uint8_t>(280 + off), static_cast<uint8_t>(n)};
        ASSERT_EQ(Sw(Tx(Cat(cmd, Bytes(record.begin() + off, record.begin() + off + n)))), 0x9000);
    }
    Bytes table;
    for (size_t off = 0; off < 1400; off += 224)
    {
        size_t n = std::min<size_t>(224, 1400 - off);
        Bytes a = Tx(Bytes{0x00, 0xB0, static_cast<uint8_t>(off >> 8), static_cast<uint8_t>(off),
                           static_cast<uint8_t>(n)});
        ASSERT_EQ(Sw(a), 0x9000);
        table = Cat(table, Data(a));
    }
    ASSERT_EQ(table.size(), 1400u);
    EXPECT_EQ(Bytes(table.begin(), table.begin() + 280), Bytes(280, 0xFF));
    EXPECT_EQ(Bytes(table.begin() + 280, table.begin() + 560), record);
    EXPECT_EQ(Sw(Tx("00B0057801")), 0x6B00);
}

TEST_F(SimTest, NegotiationAndSecureMessaging)
{
    Start({"--unit", "S001", "--device", "dev07"});
    Bytes cert = hostref::ReadDeviceCert(Fn());
    ASSERT_EQ(cert, hostref::ReadFile(Device("dev07", ".cert.der")));
    EXPECT_EQ(control.InfoValue("session"), "none");
    hostref::Negotiation n = hostref::Negotiate(Fn(), cert);
    ASSERT_TRUE(n.echoOk);
    ASSERT_TRUE(n.signatureOk);
    EXPECT_EQ(control.InfoValue("session"), "active");
    Bytes k = n.sessionKey;

    Bytes inner;
    ASSERT_TRUE(hostref::Unwrap(k, Tx(hostref::Wrap(k, Hex("00A40200020005"))), inner));
    EXPECT_EQ(inner, Hex("9000"));
    ASSERT_TRUE(hostref::Unwrap(k, Tx(hostref::Wrap(k, Hex("00D6000003 111501"))), inner));
    EXPECT_EQ(inner, Hex("9000"));
    ASSERT_TRUE(hostref::Unwrap(k, Tx(hostref::Wrap(k, Hex("00B0000005"))), inner));
    EXPECT_EQ(inner, Hex("1115010000 9000"));
    EXPECT_EQ(Sw(Tx("00B0000005")), 0x6982) << "plain refused after the negotiation";
    EXPECT_EQ(Sw(Tx("00F6000000")), 0x9000) << "the attribute read stays plain";

    // A second client of the same key uses the same session key.
    keysim::KeysimClient other;
    ASSERT_TRUE(other.Connect(sim.SocketPath()));
    Bytes a;
    ASSERT_TRUE(other.Apdu(hostref::Wrap(k, Hex("0084000008")), a));
    ASSERT_TRUE(hostref::Unwrap(k, a, inner));
    EXPECT_EQ(inner.size(), 10u);

    EXPECT_TRUE(Ok(control.Control("session clear")));
    EXPECT_EQ(Tx(hostref::Wrap(k, Hex("0084000008"))), Hex("6985"));
}

TEST_F(SimTest, ChannelCasesThroughTheControlChannel)
{
    Start();
    ASSERT_EQ(Sw(Tx("00A40200020001")), 0x9000);
    Bytes file = Data(Tx("00B00000A0"));
    ASSERT_EQ(file.size(), 160u);
    struct Case
    {
        const char* control;
        uint16_t firstSw;
        size_t exchanges;
    } cases[] = {{"channel more 32", 0x6180, 2},       {"channel wronglen", 0x6CA0, 2},
                 {"channel busy 2", 0x90FD, 3},        {"channel busyfor 1", 0x90FD, 0},
                 {"channel more 0 ins B0", 0x61A0, 2}, {"channel off", 0x9000, 1}};
    for (const auto& c : cases)
    {
        ASSERT_TRUE(Ok(control.Control(c.control))) << c.control;
        hostref::ChannelResult r = hostref::Channel(Fn(), Hex("00B00000A0"));
        EXPECT_EQ(r.answer, Cat(file, Hex("9000"))) << c.control;
        EXPECT_EQ(r.statusWords.front(), c.firstSw) << c.control;
        if (c.exchanges != 0)  // a timed busy answer takes as many polls as its time asks
        {
            EXPECT_EQ(r.statusWords.size(), c.exchanges) << c.control;
        }
    }
}

TEST_F(SimTest, InjectedStatusWordsAndTheLog)
{
    Start();
    ASSERT_TRUE(Ok(control.Control("log clear")));
    ASSERT_TRUE(Ok(control.Control("inject 63C2 count 2 ins A4")));
    ASSERT_TRUE(Ok(control.Control("inject 6A82 cla 00 ins B0 p1 00")));
    EXPECT_EQ(Tx("00A40200020004"), Hex("63C2"));
    EXPECT_EQ(Tx("00A40200020004"), Hex("63C2"));
    EXPECT_EQ(Tx("00A40200020004"), Hex("9000"));
    Bytes other = Tx("00B0010010");
    EXPECT_EQ(Sw(other), 0x9000) << "P1 01 is not matched";
    EXPECT_EQ(Data(other).size(), 16u);
    EXPECT_EQ(Tx("00B0000010"), Hex("6A82"));
    std::vector<std::string> lines = LogLines();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "1 apdu plain 00A40200020004 63C2 injected");
    EXPECT_EQ(lines[2], "3 apdu plain 00A40200020004 9000");
    EXPECT_EQ(lines[4], "5 apdu plain 00B0000010 6A82 injected");
    // Two matching commands run before the next one is answered.
    ASSERT_TRUE(Ok(control.Control("inject 6A84 skip 2 count 1 ins D6")));
    EXPECT_EQ(Tx("00D6000002AABB"), Hex("9000"));
    EXPECT_EQ(Tx("00D6000002AABB"), Hex("9000"));
    EXPECT_EQ(Tx("00D6000002AABB"), Hex("6A84"));
    EXPECT_EQ(Tx("00D6000002AABB"), Hex("9000"));
    ASSERT_TRUE(Ok(control.Control("inject 6983 count 5")));
    ASSERT_TRUE(Ok(control.Control("inject clear")));
    EXPECT_EQ(Tx("00A40200020001"), Hex("9000"));
    std::string last = control.Control("log 1");
    EXPECT_EQ(last, "ok\n10 apdu plain 00A40200020001 9000\n");
}

TEST_F(SimTest, ControlCommandErrors)
{
    Start();
    const char* bad[] = {"",
                         "nonsense",
                         "inject",
                         "inject 6A8",
                         "inject 6A82 count 0",
                         "inject 6A82 skip x",
                         "inject 6A82 ins",
                         "inject 6A82 ins XYZ",
                         "busy",
                         "busy x",
                         "stall sideways 1",
                         "channel more",
                         "channel busy 0",
                         "channel busyfor 0",
                         "channel busyfor x",
                         "channel sideways",
                         "button hold",
                         "log x y",
                         "session maybe",
                         "tamper",
                         "tamper bits",
                         "tamper echo x",
                         "devcert",
                         "devcert 0G",
                         "devcert 01 02"};
    for (const char* line : bad)
    {
        std::string reply = control.Control(line);
        EXPECT_EQ(reply.compare(0, 7, "error: "), 0) << "\"" << line << "\" gave " << reply;
    }
    EXPECT_TRUE(Ok(control.Control("help")));
    EXPECT_TRUE(Ok(control.Control("button press")));
    EXPECT_EQ(control.Control("button"), "ok\npress\n");
    EXPECT_EQ(control.InfoValue("button"), "press");
    EXPECT_TRUE(Ok(control.Control("button timeout")));
    EXPECT_EQ(control.Control("button"), "ok\ntimeout\n");
}

// The spoiling and the certificate object through the control channel.
TEST_F(SimTest, TamperAndDeviceObjectControls)
{
    Start({"--unit", "S003"});
    Bytes cert = hostref::ReadDeviceCert(Fn());
    ASSERT_TRUE(Ok(control.Control("tamper echo")));
    EXPECT_FALSE(hostref::Negotiate(Fn(), cert).echoOk);
    ASSERT_TRUE(Ok(control.Control("tamper signature 2")));
    ASSERT_TRUE(Ok(control.Control("tamper clear")));
    hostref::Negotiation n = hostref::Negotiate(Fn(), cert);
    ASSERT_TRUE(n.echoOk && n.signatureOk);
    ASSERT_TRUE(Ok(control.Control("tamper padding")));
    Bytes inner;
    EXPECT_FALSE(
        hostref::Unwrap(n.sessionKey, Tx(hostref::Wrap(n.sessionKey, Hex("00F6000000"))), inner));
    EXPECT_TRUE(
        hostref::Unwrap(n.sessionKey, Tx(hostref::Wrap(n.sessionKey, Hex("00F6000000"))), inner));

    Bytes part(cert.begin(), cert.begin() + 300);
    ASSERT_TRUE(Ok(control.Control("devcert " + hostref::ToHex(part))));
    EXPECT_EQ(hostref::ReadDeviceCert(Fn()), part);
    ASSERT_TRUE(Ok(control.Control("devcert default")));
    EXPECT_EQ(hostref::ReadDeviceCert(Fn()), cert);
}

TEST_F(SimTest, UnplugAndReplug)
{
    Start();
    hostref::Negotiation n = hostref::Negotiate(Fn(), hostref::ReadDeviceCert(Fn()));
    ASSERT_EQ(n.sessionKey.size(), 8u);
    std::string plug = control.InfoValue("plug");
    ASSERT_TRUE(Ok(control.Control("unplug")));
    EXPECT_EQ(control.InfoValue("plugged"), "0");
    Bytes a;
    EXPECT_FALSE(client.Apdu(Hex("00F6000000"), a)) << "an unplugged key answers nothing";
    ASSERT_TRUE(client.Connect(sim.SocketPath()));
    ASSERT_TRUE(Ok(control.Control("plug")));
    EXPECT_EQ(control.InfoValue("plugged"), "1");
    EXPECT_NE(control.InfoValue("plug"), plug) << "a new plug-in";
    EXPECT_EQ(control.InfoValue("session"), "none") << "the key lost power";
    EXPECT_EQ(Sw(Tx("00A40200020001")), 0x9000);
    ASSERT_TRUE(Ok(control.Control("replug")));
    EXPECT_NE(control.InfoValue("plug"), plug);
}

TEST_F(SimTest, StateFileAcrossRuns)
{
    std::string state = RunPath("s1.state");
    std::remove(state.c_str());
    Start({"--unit", "S001", "--state", state});
    ASSERT_EQ(Sw(Tx("00A40200020005")), 0x9000);
    ASSERT_EQ(Sw(Tx("00D6000003 111501")), 0x9000);
    client.Close();
    control.Close();
    EXPECT_EQ(sim.Stop(), 0);
    Start({"--unit", "S001", "--state", state});
    ASSERT_EQ(Sw(Tx("00A40200020005")), 0x9000);
    EXPECT_EQ(Tx("00B0000003"), Hex("111501 9000"));
    std::remove(state.c_str());
}

TEST(SimProcesses, TwoProcessesAreTwoKeys)
{
    keysim::SimProcess a, b;
    ASSERT_TRUE(a.Start(RunPath("two-a.sock"), {"--unit", "A001", "--device", "dev01"}));
    ASSERT_TRUE(b.Start(RunPath("two-b.sock"), {"--unit", "A002", "--device", "dev02"}));
    keysim::KeysimClient ca, cb;
    ASSERT_TRUE(ca.Connect(a.SocketPath()));
    ASSERT_TRUE(cb.Connect(b.SocketPath()));
    auto tx = [](keysim::KeysimClient& c, const std::string& hex)
    {
        Bytes out;
        EXPECT_TRUE(c.Apdu(Hex(hex), out));
        return out;
    };
    EXPECT_NE(tx(ca, "00F6000000"), tx(cb, "00F6000000"));
    EXPECT_NE(tx(ca, "00F6030021"), tx(cb, "00F6030021"));
    EXPECT_NE(hostref::ReadDeviceCert(
                  [&](const Bytes& c)
                  {
                      Bytes o;
                      ca.Apdu(c, o);
                      return o;
                  }),
              hostref::ReadDeviceCert(
                  [&](const Bytes& c)
                  {
                      Bytes o;
                      cb.Apdu(c, o);
                      return o;
                  }));
    ASSERT_EQ(Sw(tx(ca, "00A40200020005")), 0x9000);
    ASSERT_EQ(Sw(tx(cb, "00A40200020005")), 0x9000);
    ASSERT_EQ(Sw(tx(ca, "00D6000001 AA")), 0x9000);
    EXPECT_EQ(tx(ca, "00B0000001"), Hex("AA9000"));
    EXPECT_EQ(tx(cb, "00B0000001"), Hex("009000")) << "the other key is untouched";
    // Two clients of one key share its state: the file selected by one is read by the other.
    keysim::KeysimClient ca2;
    ASSERT_TRUE(ca2.Connect(a.SocketPath()));
    EXPECT_EQ(tx(ca2, "00B0000001"), Hex("AA9000"));
    EXPECT_EQ(a.Stop(), 0);
    EXPECT_EQ(b.Stop(), 0);
}

TEST(SimProcesses, BadStarts)
{
    struct Case
    {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"--unit", "TOOLONG"}, 1},  {{"--device", "nosuchdevice"}, 1},
        {{"--device", "../x"}, 2},   {{"--device-cert", Device("dev01", ".cert.der")}, 2},
        {{"--usb-vid", "12345"}, 2}, {{"--frobnicate", "1"}, 2},
    };
    for (const auto& c : cases)
    {
        std::vector<std::string> argv = {KEYSIM_PROGRAM, "--socket", RunPath("bad.sock")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::vector<char*> cargv;
        for (std::string& s : argv)
            cargv.push_back(&s[0]);
        cargv.push_back(nullptr);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
        {
            freopen("/dev/null", "w", stderr);
            execv(KEYSIM_PROGRAM, cargv.data());
            _exit(127);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.status) << c.args[0];
    }
    // A second simulator on a live socket is refused.
    keysim::SimProcess first, second;
    ASSERT_TRUE(first.Start(RunPath("dup.sock")));
    EXPECT_FALSE(second.Start(RunPath("dup.sock"), {}, 1000));
    keysim::KeysimClient c;
    ASSERT_TRUE(c.Connect(first.SocketPath()));
    EXPECT_FALSE(c.Info().empty()) << "the first one still serves";
}

namespace
{
// The vpcd side: a listening port, one virtual card connecting to it.
class VpcdPeer
{
public:
    bool Listen()
    {
        m_listen = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof(a);
        if (bind(m_listen, reinterpret_cast<sockaddr*>(&a), n) != 0 || listen(m_listen, 1) != 0 ||
            getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &n) != 0)
            return false;
        m_port = ntohs(a.sin_port);
        return true;
    }
    bool Accept()
    {
        timeval tv = {5, 0};
        setsockopt(m_listen, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        m_card = accept(m_listen, nullptr, nullptr);
        if (m_card < 0)
            return false;
        setsockopt(m_card, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        return true;
    }
    bool Send(const Bytes& payload)
    {
        Bytes f = {static_cast<uint8_t>(payload.size() >> 8), static_cast<uint8_t>(payload.size())};
        f = Cat(f, payload);
        return write(m_card, f.data(), f.size()) == static_cast<ssize_t>(f.size());
    }
    // The card's answer; false when the card closed the connection.
    bool Receive(Bytes& payload)
    {
        uint8_t h[2];
        if (!ReadAll(h, 2))
            return false;
        payload.resize(static_cast<size_t>(h[0] << 8 | h[1]));
        return ReadAll(payload.data(), payload.size());
    }
    void CloseCard()
    {
        close(m_card);
        m_card = -1;
    }
    ~VpcdPeer()
    {
        if (m_card >= 0)
            close(m_card);
        if (m_listen >= 0)
            close(m_listen);
    }
    int Port() const { return m_port; }

private:
    bool ReadAll(uint8_t* p, size_t n)
    {
        while (n)
        {
            ssize_t r = read(m_card, p, n);
            if (r <= 0)
                return false;
            p += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }
    int m_listen = -1;
    int m_card = -1;
    int m_port = 0;
};
}  // namespace

TEST(SimVpcd, TheVirtualCardFraming)
{
    VpcdPeer vpcd;
    ASSERT_TRUE(vpcd.Listen());
    keysim::SimProcess sim;
    ASSERT_TRUE(sim.Start(RunPath("vpcd.sock"), {"--unit", "V001", "--vpcd",
                                                 "127.0.0.1:" + std::to_string(vpcd.Port())}));
    ASSERT_TRUE(vpcd.Accept());
    keysim::KeysimClient control;
    ASSERT_TRUE(control.Connect(sim.SocketPath()));

    Bytes atr;
    ASSERT_TRUE(vpcd.Send({0x01}));  // power on: no answer
    ASSERT_TRUE(vpcd.Send({0x04}));
    ASSERT_TRUE(vpcd.Receive(atr));
    EXPECT_EQ(hostref::ToHex(atr), control.InfoValue("attribute"));
    Bytes a;
    ASSERT_TRUE(vpcd.Send(Hex("00A40200020001")));
    ASSERT_TRUE(vpcd.Receive(a));
    EXPECT_EQ(a, Hex("9000"));
    ASSERT_TRUE(vpcd.Send(Hex("00B0000020")));
    ASSERT_TRUE(vpcd.Receive(a));
    EXPECT_EQ(Data(a).size(), 32u);
    ASSERT_TRUE(vpcd.Send({0x02}));  // reset: no current file afterwards
    ASSERT_TRUE(vpcd.Send(Hex("00B0000020")));
    ASSERT_TRUE(vpcd.Receive(a));
    EXPECT_EQ(a, Hex("6986"));
    std::string log = control.Control("log 1");
    EXPECT_NE(log.find(" vpcd plain 00B0000020 6986"), std::string::npos) << log;

    // Unplugging drops the connection; plugging in again makes a new one.
    ASSERT_TRUE(Ok(control.Control("unplug")));
    EXPECT_FALSE(vpcd.Receive(a));
    vpcd.CloseCard();
    ASSERT_TRUE(Ok(control.Control("plug")));
    ASSERT_TRUE(vpcd.Accept());
    ASSERT_TRUE(vpcd.Send({0x04}));
    ASSERT_TRUE(vpcd.Receive(atr));
    EXPECT_EQ(atr.size(), 32u);
}
