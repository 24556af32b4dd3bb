// Token information, PINs, the PIN cache and containers through the kernel's
// exports over the real chain (ChainSupport.h), with the kernel bound in
// forked workers. What the key holds is read through its own control channel
// (its files, PIN records and APDU log), not through the kernel.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "ChainSupport.h"
#include "KernelReference.h"
#include "card/CryptoAlgAPDU.h"
#include "device/DeviceMgr.h"
#include "key/TQAsymKey.h"
#include "tq_paths.h"

namespace
{
using ktest::hexCode;
using ktest::words;

const std::string kUser = "907352";
const std::string kOfficer = "52937146";
const std::string kTraceFile = std::string(TQ_TEST_ROOT) + "/tmp/kernel-trace.log";
// The runtime's debug log of the kernel (its folder in the build's stage).
const std::string kRuntimeLog = CHAIN_RUNTIME_LOG_DIR "/tq_log.log";

std::vector<void*> g_containers;

void* containerAt(const std::string& w)
{
    size_t i = static_cast<size_t>(std::stoul(w));
    return i < g_containers.size() ? g_containers[i] : nullptr;
}

std::string keepContainer(void* h)
{
    g_containers.push_back(h);
    return std::to_string(g_containers.size() - 1);
}

// "-" stands for a null PIN of no bytes.
const char* pinArg(const std::string& w)
{
    return w == "-" ? nullptr : w.c_str();
}

unsigned long pinLen(const std::string& w)
{
    return w == "-" ? 0 : static_cast<unsigned long>(w.size());
}

std::string hexOf(const unsigned char* p, unsigned long n)
{
    return kref::hex(kref::Bytes(p, p + n));
}

std::string work(const std::string& line)
{
    // incall LINE;LINE...: the lines in one host call
    if (line.rfind("incall ", 0) == 0)
    {
        std::vector<std::string> parts(1);
        for (char ch : line.substr(line.find(' ') + 1))
            if (ch == ';')
                parts.emplace_back();
            else
                parts.back() += ch;
        TQToken_BeginHostCall();
        std::string answers;
        for (const std::string& part : parts)
            answers += (answers.empty() ? "" : ";") + work(part);
        TQToken_EndHostCall();
        return answers;
    }
    ktest::ChainCommand cmd;
    std::string out;
    if (ktest::chainCommand(line, &cmd, &out))
        return out;
    const std::vector<std::string>& w = cmd.w;
    const std::string& c = w[0];
    void* h = cmd.h;
    if (c == "byname")  // another device of the same key, by its name: its index
    {
        void* other = nullptr;
        const unsigned long rc =
            TQToken_OpenDeviceByNameAndSetSlotID(ktest::chainNameOf(h).c_str(), &other, 1);
        ktest::chainHandles().push_back(other);
        return hexCode(rc) + " " + std::to_string(ktest::chainHandles().size() - 1);
    }
    if (c == "tinfo")
    {
        unsigned char info[160];
        unsigned long n = sizeof info;
        unsigned long rc = TQToken_GetTokenInfo(h, info, &n);
        return hexCode(rc) + " " + hexOf(info, n);
    }
    if (c == "label")
    {
        char label[64];
        unsigned long n = sizeof label;
        unsigned long rc = TQToken_GetTokenLabel(h, label, &n);
        return hexCode(rc) + " " +
               (rc == 0 ? hexOf(reinterpret_cast<unsigned char*>(label), n) : "-");
    }
    if (c == "setlabel")
    {
        kref::Bytes b = kref::unhex(w[2]);
        return hexCode(TQToken_SetTokenLabel(h, reinterpret_cast<const char*>(b.data()), b.size()));
    }
    if (c == "serial")
    {
        unsigned long room = std::stoul(w[2]);
        std::vector<char> buf(room + 4, 'x');
        unsigned long n = room;
        unsigned long rc = TQToken_GetDeviceSerialNumber(h, buf.data(), &n);
        bool untouched = std::string(buf.begin() + room, buf.end()) == "xxxx";
        return hexCode(rc) + " " + std::to_string(n) + " " + (rc == 0 ? buf.data() : "-") + " " +
               (untouched ? "bounded" : "overrun");
    }
    if (c == "verify")
        return hexCode(TQToken_VerifyPin(h, std::stoul(w[2]), pinArg(w[3]), pinLen(w[3])));
    if (c == "change")
        return hexCode(TQToken_ChangePin(h, std::stoul(w[2]), pinArg(w[3]), pinLen(w[3]),
                                         pinArg(w[4]), pinLen(w[4])));
    if (c == "unlock")
        return hexCode(TQToken_UnlockPin(h, std::stoul(w[2]), w[3].c_str(), w[3].size(),
                                         w[4].c_str(), w[4].size()));
    if (c == "tries")
    {
        unsigned long n = 99;
        unsigned long rc = TQToken_GetPinRetryNum(h, std::stoul(w[2]), &n);
        return hexCode(rc) + " " + std::to_string(n);
    }
    if (c == "check")
        return hexCode(TQToken_CheckPinLockOrUnChange(h));
    if (c == "meets")
        return std::to_string(TQToken_IsMeetSecurityStatus(h, std::stoul(w[2])));
    if (c == "initpin")
        return hexCode(TQToken_InitTokenPin(h, pinArg(w[2]), pinLen(w[2]), nullptr, 0, nullptr, 0));
    if (c == "press")
    {
        unsigned char answer[256];
        unsigned long n = sizeof answer;
        return hexCode(CryptoAlgAPDU(g_devMgr.DeviceOf(h)).GetDevicePressStatus(answer, &n));
    }
    if (c == "other")  // other H PIN [LEN]: the PIN's length, or the one given
        return hexCode(TQToken_InitTokenOther(
            h, pinArg(w[2]), w.size() > 3 ? std::stoul(w[3]) : pinLen(w[2]), 0, 0, nullptr, 0));
    if (c == "otherlabel")  // otherlabel H PIN LABELHEX
    {
        kref::Bytes b = kref::unhex(w[3]);
        return hexCode(TQToken_InitTokenOther(h, pinArg(w[2]), pinLen(w[2]), 0, 0,
                                              reinterpret_cast<const char*>(b.data()), b.size()));
    }
    if (c == "writepin")
        return hexCode(TQToken_WriteShmPin(h, pinArg(w[2]), pinLen(w[2])));
    if (c == "upin")
        return hexCode(TQSM2Key::TQVerifyUPin(h));
    if (c == "readpin")
    {
        char pin[260];
        unsigned long n = sizeof pin;
        unsigned long rc = TQToken_ReadShmPin(h, pin, &n, std::stoul(w[2]));
        return hexCode(rc) + " " + (rc == 0 ? std::string(pin) : "-");
    }
    if (c == "verifyloop")
    {
        int ok = 0, times = std::stoi(w[2]);
        for (int i = 0; i < times; ++i)
            ok += TQToken_VerifyPin(h, 1, w[3].c_str(), w[3].size()) == 0 ? 1 : 0;
        return std::to_string(ok);
    }
    if (c == "create")
    {
        void* hc = nullptr;
        unsigned long rc = TQToken_CreateContainer(h, w[2].c_str(), std::stoul(w[3]), &hc);
        return hexCode(rc) + " " + (hc ? keepContainer(hc) : "-");
    }
    if (c == "createmany")
    {
        int ok = 0, times = std::stoi(w[3]);
        for (int i = 0; i < times; ++i)
        {
            void* hc = nullptr;
            ok += TQToken_CreateContainer(h, (w[2] + std::to_string(i)).c_str(), 2, &hc) == 0;
        }
        return std::to_string(ok);
    }
    if (c == "cenum")
    {
        unsigned long start = std::stoul(w[2]);
        void* hc = nullptr;
        unsigned long rc = TQToken_EnumContainer(h, std::stoul(w[3], nullptr, 16), &start, &hc);
        std::string name = "-";
        if (rc == 0)
        {
            char text[300];
            unsigned long n = sizeof text;
            if (TQToken_GetContainerAttr(hc, 0, reinterpret_cast<unsigned char*>(text), &n) == 0)
                name = text;
        }
        return hexCode(rc) + " " + std::to_string(start) + " " + (hc ? keepContainer(hc) : "-") +
               " " + name;
    }
    if (c == "copen")
    {
        void* hc = nullptr;
        unsigned long rc = TQToken_OpenContainer(h, w[2].c_str(), &hc);
        return hexCode(rc) + " " + (hc ? keepContainer(hc) : "-");
    }
    void* hc = w.size() > 1 ? containerAt(w[1]) : nullptr;
    if (c == "same")
        return containerAt(w[1]) == containerAt(w[2]) ? "1" : "0";
    if (c == "cclose")
        return hexCode(TQToken_CloseContainer(hc));
    if (c == "cdel")
        return hexCode(TQToken_DeleteContainerByHandle(hc));
    if (c == "cdelname")
        return hexCode(TQToken_DeleteContainerByName(h, w[2].c_str()));
    if (c == "cdelall")
        return hexCode(TQToken_DeleteAllContainer(h));
    if (c == "cupdate")
        return hexCode(TQToken_UpdateContainer(hc));
    if (c == "cget")
    {
        unsigned char v[300];
        unsigned long n = sizeof v;
        unsigned long rc = TQToken_GetContainerAttr(hc, std::stoul(w[2]), v, &n);
        return hexCode(rc) + " " + (rc == 0 ? hexOf(v, n) : "-");
    }
    if (c == "cset")
    {
        int64_t value = std::stoll(w[3]);
        unsigned char v[8];
        memcpy(v, &value, 8);
        return hexCode(
            TQToken_SetContainerAttr(hc, std::stoul(w[2]), v, w.size() > 4 ? std::stoul(w[4]) : 8));
    }
    return "unknown " + c;
}

std::string utf16Hex(const std::u16string& s)
{
    kref::Bytes b;
    for (char16_t ch : s)
    {
        b.push_back(static_cast<unsigned char>(ch));
        b.push_back(static_cast<unsigned char>(ch >> 8));
    }
    return kref::hex(b);
}

std::string recordHex(const std::string& name, uint32_t type, uint32_t status, uint32_t sign = ~0u,
                      uint32_t exchg = ~0u)
{
    kref::Bytes r(280, 0);
    std::copy(name.begin(), name.end(), r.begin());
    uint32_t words6[] = {0x2A1F0000, type, status, sign, exchg, ~0u};
    for (int w = 0; w < 6; ++w)
        for (int i = 0; i < 4; ++i)
            r[256 + 4 * w + i] = static_cast<unsigned char>(words6[w] >> (8 * i));
    return kref::hex(r);
}

const std::string kFreeRecord(560, 'F');

std::string repeat(const std::string& s, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The messages of log lines, without the head every line starts with (time,
// source, process and thread ids), which holds numbers that are not the
// system's data.
std::string logMessages(const std::string& text)
{
    std::istringstream lines(text);
    std::string out;
    for (std::string line; std::getline(lines, line);)
    {
        size_t at = line.find("-->");
        out += (at == std::string::npos ? line : line.substr(at + 3)) + "\n";
    }
    return out;
}

// The status word of an answer in the key's log (its last two bytes).
std::string statusWord(const std::string& answerHex)
{
    return answerHex.size() >= 4 ? answerHex.substr(answerHex.size() - 4) : "";
}

// The PIN commands in the key's log: verify, change, unblock, initialisation.
size_t pinCommands(const std::vector<keysim::LogLine>& log)
{
    size_t n = 0;
    for (const keysim::LogLine& e : log)
        for (const char* head : {"C020", "C05E", "8424", "8024", "C002"})
            n += e.command.rfind(head, 0) == 0 ? 1 : 0;
    return n;
}

class TokenChain : public ktest::ChainFixture
{
protected:
    std::string settings() override
    {
        return ktest::ChainFixture::settings() +
               "[TQTokenInfo]\nDebug = 4294967295\nLogFile = " + kTraceFile +
               "\n[PIN]\nCachePIN = " + std::to_string(m_cachePin) + "\n";
    }
    void SetUp() override
    {
        mkdir((std::string(TQ_TEST_ROOT) + "/tmp").c_str(), 0755);
        mkdir(CHAIN_RUNTIME_LOG_DIR, 0755);
        std::remove(kTraceFile.c_str());
        std::remove(kRuntimeLog.c_str());
        ktest::ChainFixture::SetUp();
    }
    void TearDown() override
    {
        ktest::ChainFixture::TearDown();
        std::remove(kRuntimeLog.c_str());
        rmdir(CHAIN_RUNTIME_LOG_DIR);
    }
    // A key that derives its unblocking key from the test's settings, the
    // daemon worker with it open; the key's handle index in *handle.
    ktest::ChainKey& KeyWithDaemon(const std::string& unit, std::string* handle,
                                   const std::vector<std::string>& more = {})
    {
        std::vector<std::string> args = {"--settings", TQ_PATH_CONFIG_FILE};
        args.insert(args.end(), more.begin(), more.end());
        ktest::ChainKey& key = AddKey(unit, args);
        m_daemon = &Bind(1, work);
        StartDaemon(*m_daemon, 1);
        *handle = firstHandle(Enum(*m_daemon, 1));
        EXPECT_EQ(m_daemon->Ask("open " + *handle), "0");
        return key;
    }
    // A further worker as a PKCS#11 host with the key open.
    ktest::Worker& Host(std::string* handle)
    {
        ktest::Worker& w = Bind(3, work);
        *handle = firstHandle(Enum(w, 1));
        EXPECT_EQ(w.Ask("open " + *handle), "0");
        return w;
    }
    // The handle index of the first key listed; one no handle has when none was.
    static std::string firstHandle(const std::map<int, std::string>& bySlot)
    {
        return bySlot.empty() ? std::string("999") : bySlot.begin()->second;
    }
    static std::string File(ktest::ChainKey& key, const std::string& fid)
    {
        std::vector<std::string> lines = words(key.control.Control("file " + fid));
        return lines.size() == 2 ? lines[1] : "";
    }
    ktest::Worker* m_daemon = nullptr;
    unsigned long m_cachePin = 1;
};
}  // namespace

TEST_F(TokenChain, TokenInformationLabelAndSerialNumber)
{
    std::string h;
    ktest::ChainKey& key = KeyWithDaemon("ti01", &h);
    ktest::Worker& d = *m_daemon;
    std::string file = File(key, "0001");
    ASSERT_EQ(file.size(), 320u);

    auto info = [&]
    {
        std::vector<std::string> a = words(d.Ask("tinfo " + h));
        EXPECT_EQ(a.size(), 2u);
        EXPECT_EQ(a[0], "0");
        return a.size() == 2 ? a[1] : std::string(320, '?');
    };
    std::string fresh = info();
    EXPECT_EQ(fresh.substr(0, 64), utf16Hex(u"KEYSIM ti01") + std::string(20, '0'))
        << "the label's trailing blanks become NUL bytes";
    EXPECT_EQ(fresh.substr(160, 32), kref::hex(kref::bytes("KSIMti011801")) + std::string(8, '0'))
        << "the serial number the key gives";
    EXPECT_EQ(fresh.substr(64, 96), file.substr(64, 96)) << "manufacturer and model as on the key";
    EXPECT_EQ(fresh.substr(192, 8), "0C040800") << "flags: never changed";
    EXPECT_EQ(fresh.substr(200, 8), "00000000") << "no maximum session count";
    EXPECT_EQ(fresh.substr(208), file.substr(208));

    struct Step
    {
        const char* command;
        const char* args;
        const char* answer;
        const char* flags;
    } steps[] = {
        {"change", "1 907352 11223344", "0", "0C040000"},
        {"verify", "1 00000000", "10000409", "0C040000"},
    };
    for (const Step& s : steps)
    {
        EXPECT_EQ(d.Ask(std::string(s.command) + " " + h + " " + s.args), s.answer) << s.command;
        EXPECT_EQ(info().substr(192, 8), s.flags) << s.command;
    }
    for (int i = 0; i < 9; ++i)
        d.Ask("verify " + h + " 1 00000000");
    EXPECT_EQ(info().substr(192, 8), "0C040400") << "locked";
    EXPECT_EQ(File(key, "0001").substr(192, 8), "0C040000") << "the record on the key stays";

    // A label in Chinese, read back from the key as written.
    const std::string chinese = utf16Hex(u"测试密钥");
    ASSERT_EQ(d.Ask("setlabel " + h + " " + chinese), "0");
    EXPECT_EQ(File(key, "0001").substr(0, 64), chinese + std::string(48, '0'));
    EXPECT_EQ(d.Ask("label " + h), "0 " + chinese + std::string(48, '0'));
    EXPECT_EQ(info().substr(0, 64), chinese + std::string(48, '0'));
    EXPECT_EQ(d.Ask("setlabel " + h + " " + repeat("41", 33)), "10000004")
        << "beyond 2 x SupportMaxLabelLen";

    struct Room
    {
        const char* room;
        const char* answer;
    } rooms[] = {
        {"13", "0 12 KSIMti011801 bounded"},
        {"12", "10000005 12 - bounded"},
        {"4", "10000005 12 - bounded"},
        {"260", "0 12 KSIMti011801 bounded"},
    };
    for (const Room& r : rooms)
        EXPECT_EQ(d.Ask("serial " + h + " " + r.room), r.answer) << r.room;
}

TEST_F(TokenChain, PinsTriesLockUnblockAndChange)
{
    std::string h;
    ktest::ChainKey& key = KeyWithDaemon("pn01", &h);
    ktest::Worker& d = *m_daemon;
    auto ask = [&](const std::string& cmd, const std::string& args)
    { return d.Ask(cmd + " " + h + (args.empty() ? "" : " " + args)); };
    EXPECT_EQ(ask("verify", "1 " + kUser), "0");
    EXPECT_EQ(ask("meets", "3"), "1");
    EXPECT_EQ(ask("verify", "1 -"), "0") << "the default user PIN";
    EXPECT_EQ(ask("check", ""), "10000413") << "never changed";
    for (int left = 9; left >= 1; --left)
    {
        EXPECT_EQ(ask("verify", "1 000000"), "10000409");
        EXPECT_EQ(ask("tries", "1"), "0 " + std::to_string(left));
        EXPECT_EQ(ask("meets", "3"), "0") << "a wrong PIN ends the security state";
    }
    EXPECT_EQ(ask("verify", "1 000000"), "10000412");
    EXPECT_EQ(ask("verify", "1 " + kUser), "10000412") << "locked at zero";
    EXPECT_EQ(ask("check", ""), "10000413") << "never changed is told before locked";
    EXPECT_EQ(key.control.InfoValue("userpin"), "0A0000000001");

    EXPECT_EQ(ask("unlock", "1 24681357 00000000"), "10000409") << "a wrong officer PIN";
    EXPECT_EQ(ask("unlock", "1 24681357 " + kOfficer), "0");
    EXPECT_EQ(key.control.InfoValue("userpin"), "0A0A00000001") << "tries full again";
    EXPECT_EQ(ask("verify", "1 24681357"), "0") << "the new PIN is what the key verifies";

    EXPECT_EQ(ask("change", "1 00000000 13572468"), "10000410");
    EXPECT_EQ(ask("tries", "1"), "0 9");
    EXPECT_EQ(ask("change", "1 24681357 13572468"), "0");
    EXPECT_EQ(ask("check", ""), "0");
    EXPECT_EQ(ask("verify", "1 13572468"), "0");
    EXPECT_EQ(ask("change", "0 - 86428642"), "0") << "an empty old PIN: the officer's default";
    EXPECT_EQ(ask("verify", "0 86428642"), "0");
    for (int i = 0; i < 10; ++i)
        ask("verify", "1 000000");
    EXPECT_EQ(ask("check", ""), "10000412") << "changed, then locked";

    // No PIN of this test reached the kernel's logs or the key. The logs are
    // read without their line heads (times, process and thread ids); the key's
    // log is decoded, so that hex digits of random bytes cannot pass for a PIN.
    const std::string traces = logMessages(readAll(kTraceFile) + readAll(kRuntimeLog));
    EXPECT_FALSE(traces.empty()) << "the kernel traced the exchanges";
    std::vector<keysim::LogLine> keyLog = key.control.Log();
    EXPECT_GE(pinCommands(keyLog), 30u) << "the PIN commands are in the key's log";
    for (const std::string& pin : {kUser, kOfficer, std::string("24681357"),
                                   std::string("13572468"), std::string("86428642")})
    {
        const std::string pinHex = kref::hex(kref::bytes(pin));
        for (const std::string& form : {pin, pinHex})
            EXPECT_EQ(traces.find(form), std::string::npos) << form << " in a kernel log";
        for (const keysim::LogLine& e : keyLog)
            for (const std::string* field : {&e.command, &e.answer})
            {
                const kref::Bytes b = kref::unhex(*field);
                EXPECT_EQ(std::search(b.begin(), b.end(), pin.begin(), pin.end()), b.end())
                    << pin << " in " << e.command;
            }
    }
}

// Within one host call a read of the PIN record, of the token information
// or of the container table that the call made already, through a device of
// the same key, is answered from that read while nothing that may change the
// key went to it since; a verify in between, or the reads of separate calls,
// reach the key each time (and see what it holds then).
TEST_F(TokenChain, AHostCallAsksTheKeyTheSameReadOnce)
{
    std::string h;
    ktest::ChainKey& key = KeyWithDaemon("hc01", &h);
    ktest::Worker& d = *m_daemon;
    const std::vector<std::string> opened = words(d.Ask("byname " + h));
    ASSERT_EQ(2u, opened.size());
    ASSERT_EQ("0", opened[0]);
    const std::string other = opened[1];
    const std::string tries = "tries " + h + " 1", wrong = "verify " + h + " 1 000000";
    struct Row
    {
        std::vector<std::string> lines;  // each its own call
        std::string answers;
        size_t pinReads, fileReads;  // C0 22 and 00 B0 the key saw
    };
    const Row rows[] = {
        {{"incall " + tries + ";" + tries}, "0 10;0 10", 1, 0},
        {{"incall " + tries + ";tries " + other + " 1"}, "0 10;0 10", 1, 0},
        {{tries, tries}, "0 10 0 10", 2, 0},
        {{"incall " + tries + ";" + wrong + ";" + tries}, "0 10;10000409;0 9", 2, 0},
        {{"incall tinfo " + h + ";tinfo " + other}, "", 1, 1},
        {{"tinfo " + h, "tinfo " + h}, "", 2, 2},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.lines.front());
        key.control.Control("log clear");
        std::string answers;
        std::set<std::string> infos;  // the token information read, one alike
        for (const std::string& line : row.lines)
        {
            const std::string got = d.Ask(line);
            if (line.find("tinfo") == std::string::npos)
                answers += (answers.empty() ? "" : " ") + got;
            else
            {
                std::istringstream parts(got);
                for (std::string info; std::getline(parts, info, ';');)
                {
                    EXPECT_EQ(0u, info.rfind("0 ", 0)) << info;
                    infos.insert(info);
                }
            }
        }
        EXPECT_EQ(row.answers, answers);
        EXPECT_LE(infos.size(), 1u);
        size_t pinReads = 0, fileReads = 0;
        for (const keysim::LogLine& e : key.control.Log())
        {
            pinReads += e.command.rfind("C022", 0) == 0 ? 1 : 0;
            fileReads += e.command.rfind("00B0", 0) == 0 ? 1 : 0;
        }
        EXPECT_EQ(row.pinReads, pinReads);
        EXPECT_EQ(row.fileReads, fileReads);
        // The tries full again for the next row.
        if (row.answers.find("10000409") != std::string::npos)
        {
            ASSERT_EQ("0", d.Ask("verify " + h + " 1 " + kUser));
        }
    }
    // The container table, longer than a short read: two containers the
    // kernel does not list, opened by name, read it once in one call, once
    // each in two.
    for (const std::string name : {"hca", "hcb"})
    {
        const std::vector<std::string> made = words(d.Ask("create " + h + " " + name + " 2"));
        ASSERT_EQ(2u, made.size());
        ASSERT_EQ("0", made[0]);
        ASSERT_EQ("0", d.Ask("cclose " + made[1]));
    }
    const std::string openA = "copen " + h + " hca", openB = "copen " + h + " hcb";
    const std::vector<std::pair<std::vector<std::string>, size_t>> opens = {
        {{"incall " + openA + ";" + openB}, 1},
        {{openA, openB}, 2},
    };
    for (const auto& row : opens)
    {
        SCOPED_TRACE(row.first.front());
        key.control.Control("log clear");
        std::vector<std::string> handles;
        for (const std::string& line : row.first)
        {
            std::istringstream parts(d.Ask(line));
            for (std::string answer; std::getline(parts, answer, ';');)
            {
                const std::vector<std::string> w = words(answer);
                ASSERT_EQ(2u, w.size());
                EXPECT_EQ("0", w[0]);
                handles.push_back(w[1]);
            }
        }
        size_t tableReads = 0;
        for (const keysim::LogLine& e : key.control.Log())
            tableReads += e.command.rfind("00A40200020003", 0) == 0 ? 1 : 0;
        EXPECT_EQ(row.second, tableReads);
        for (const std::string& c : handles)
            EXPECT_EQ("0", d.Ask("cclose " + c));
    }
    EXPECT_EQ("0", d.Ask("close " + other));
}

// A key pair's object logs the user in with the PIN the cache holds, in the
// PIN step's rule: a wrong cached PIN costs the one try it finds full and is
// dropped, and none goes once a try is spent.
TEST_F(TokenChain, CachedPinLogsTheUserIn)
{
    std::string h;
    ktest::ChainKey& key = KeyWithDaemon("up01", &h);
    ktest::Worker& d = *m_daemon;
    auto ask = [&](const std::string& cmd, const std::string& args)
    { return d.Ask(cmd + " " + h + (args.empty() ? "" : " " + args)); };
    auto pinsSent = [&]
    {
        int n = 0;
        for (const keysim::LogLine& e : key.control.Log())
            n += e.command.rfind("C020", 0) == 0 ? 1 : 0;
        return n;
    };
    EXPECT_EQ(ask("upin", ""), "10000200") << "nothing cached: the read's error";
    EXPECT_EQ(ask("meets", "3"), "0");
    ASSERT_EQ(ask("writepin", kUser), "0");
    EXPECT_EQ(ask("upin", ""), "0");
    EXPECT_EQ(ask("meets", "3"), "1");
    ASSERT_EQ(ask("writepin", "24681357"), "0");
    key.control.Control("log clear");
    EXPECT_EQ(ask("upin", ""), "10000409") << "a wrong cached PIN gets the key's answer";
    EXPECT_EQ(ask("tries", "1"), "0 9");
    EXPECT_EQ(ask("meets", "3"), "0");
    EXPECT_EQ(pinsSent(), 1);
    EXPECT_EQ(ask("readpin", "1"), "10000200 -") << "the refused PIN is dropped";
    EXPECT_EQ(ask("upin", ""), "10000200");
    EXPECT_EQ(pinsSent(), 1);
    ASSERT_EQ(ask("writepin", "13572468"), "0");
    EXPECT_EQ(ask("upin", ""), "10000409") << "a try spent: no cached PIN goes";
    EXPECT_EQ(ask("tries", "1"), "0 9");
    EXPECT_EQ(pinsSent(), 1);
    EXPECT_EQ(ask("readpin", "1"), "0 13572468") << "kept: it may be the right one";
    EXPECT_EQ(ask("verify", "1 " + kUser), "0");
}

// A PIN is cached for the session the key holds when it is cached. After a
// replug that no key daemon saw, the kernel still keeps the lost session
// until a program talks to the key; a PIN cached in that time, by a device
// opened again since, stays the key's once another program has negotiated
// anew, and goes only with the next pull. A device opened before the pull
// caches nothing. An initialisation drops the key's session: the PIN it
// caches stays the key's when another program opens the key.
TEST_F(TokenChain, APinCachedAfterAPullOrAnInitialisationGoesOnlyWithTheNextPull)
{
    std::string h, hw, hr;
    ktest::ChainKey& key = KeyWithDaemon("pp01", &h);
    ktest::Worker& d = *m_daemon;
    ktest::Worker& w = Host(&hw);
    ktest::Worker& r = Host(&hr);
    auto count = [&](const char* head)
    {
        int n = 0;
        for (const keysim::LogLine& e : key.control.Log())
            n += e.command.rfind(head, 0) == 0 ? 1 : 0;
        return n;
    };
    // A device opened again once the reader is back.
    auto reopen = [&](ktest::Worker& x, const std::string& hx)
    {
        std::string rc;
        for (long deadline = tqtest::NowMs() + 10000; tqtest::NowMs() < deadline;
             tqtest::SleepMs(100))
        {
            x.Ask("close " + hx);
            if ((rc = x.Ask("open " + hx)) == "0")
                break;
        }
        EXPECT_EQ(rc, "0") << "the key opens again";
    };
    // The key replugged unseen; both hosts open it again (their devices of
    // before no longer reach it).
    auto replug = [&]
    {
        ASSERT_EQ(key.control.Control("replug"), "ok\n");
        reopen(w, hw);
        reopen(r, hr);
    };
    replug();
    ASSERT_EQ(w.Ask("writepin " + hw + " " + kUser), "0");
    EXPECT_EQ(r.Ask("tries " + hr + " 1"), "0 10");
    EXPECT_EQ(r.Ask("readpin " + hr + " 2"), "0 " + kUser) << "cached after the pull";
    key.control.Control("log clear");
    EXPECT_EQ(w.Ask("upin " + hw), "0") << "the cached PIN logs the user in";
    EXPECT_EQ(count("C020"), 1);
    EXPECT_EQ(w.Ask("meets " + hw + " 3"), "1");

    // The next pull drops it, for the writer as for the other host.
    replug();
    EXPECT_EQ(r.Ask("tries " + hr + " 1"), "0 10");
    EXPECT_EQ(r.Ask("readpin " + hr + " 2"), "10000200 -") << "cached before this pull";
    key.control.Control("log clear");
    EXPECT_EQ(w.Ask("upin " + hw), "10000200");
    EXPECT_EQ(count("C020"), 0);

    // A device opened before the pull: the PIN its user gave then is not
    // cached for the key that came back.
    ASSERT_EQ(w.Ask("verify " + hw + " 1 " + kUser), "0");
    ASSERT_EQ(key.control.Control("replug"), "ok\n");
    reopen(r, hr);
    EXPECT_NE(w.Ask("writepin " + hw + " " + kUser), "0");
    EXPECT_EQ(r.Ask("tries " + hr + " 1"), "0 10");
    EXPECT_EQ(r.Ask("readpin " + hr + " 2"), "10000200 -");
    reopen(w, hw);

    // An initialisation, then another program opens the key.
    reopen(d, h);
    ASSERT_EQ(d.Ask("initpin " + h + " 20252025"), "10000509");
    ASSERT_EQ(key.control.Control("button press"), "ok\n");
    ASSERT_EQ(d.Ask("press " + h), "0");
    ASSERT_EQ(d.Ask("other " + h + " 20252025"), "0");
    reopen(r, hr);
    EXPECT_EQ(r.Ask("tries " + hr + " 1"), "0 10");
    EXPECT_EQ(r.Ask("readpin " + hr + " 2"), "0 20252025") << "the initialisation's PIN";
    key.control.Control("log clear");
    EXPECT_EQ(d.Ask("upin " + h), "0");
    EXPECT_EQ(count("C020"), 1);
    EXPECT_EQ(d.Ask("meets " + h + " 3"), "1");
}

TEST_F(TokenChain, TwoProcessesVerifyingInALoop)
{
    std::string h, hp, hq;
    ktest::ChainKey& key = KeyWithDaemon("pl01", &h);
    ktest::Worker& p = Host(&hp);
    ktest::Worker& q = Host(&hq);
    const int kTimes = 60;
    ASSERT_TRUE(p.Send("verifyloop " + hp + " " + std::to_string(kTimes) + " " + kUser));
    ASSERT_TRUE(q.Send("verifyloop " + hq + " " + std::to_string(kTimes) + " " + kUser));
    EXPECT_EQ(p.Receive(120000), std::to_string(kTimes));
    EXPECT_EQ(q.Receive(120000), std::to_string(kTimes));
    EXPECT_EQ(key.control.InfoValue("userpin"), "0A0A00000001") << "the tries never dropped";
    // Every verify the key received was answered 90 00; an answer is its data
    // and then the status word, so only the last two bytes of the verify
    // commands' answers count (a challenge's random bytes may begin 63 Cx).
    size_t verifies = 0, accepted = 0;
    for (const keysim::LogLine& e : key.control.Log())
    {
        if (e.command.rfind("C0200102", 0) != 0)
            continue;
        ++verifies;
        accepted += statusWord(e.answer) == "9000" ? 1 : 0;
    }
    EXPECT_EQ(verifies, 2u * kTimes);
    EXPECT_EQ(accepted, verifies);
}

// Process A is the key daemon, B a host. The cache is shared by slot; what a
// new binding clears depends on the caching mode.
TEST_F(TokenChain, PinCacheSharedWithAnotherProcessUnderEachMode)
{
    for (unsigned long mode : {0UL, 1UL, 2UL})
    {
        SCOPED_TRACE("CachePIN " + std::to_string(mode));
        TearDown();
        m_cachePin = mode;
        SetUp();
        std::string ha, hb;
        KeyWithDaemon("pc0" + std::to_string(mode), &ha);
        ktest::Worker& a = *m_daemon;
        ktest::Worker& b = Host(&hb);

        for (int i = 0; i < 10; ++i)
            a.Ask("verify " + ha + " 1 000000");
        ASSERT_EQ(a.Ask("unlock " + ha + " 1 11112222 " + kOfficer), "0");
        EXPECT_EQ(a.Ask("readpin " + ha + " 1"), mode != 0 ? "0 11112222" : "10000200 -")
            << "an unblocked PIN is cached when CachePIN asks";
        EXPECT_EQ(b.Ask("readpin " + hb + " 2"), mode != 0 ? "0 11112222" : "10000200 -")
            << "another process finds it";
        EXPECT_EQ(b.Ask("readpin " + hb + " 1"), "10000200 -") << "not its own";

        ASSERT_EQ(a.Ask("writepin " + ha + " 33334444"), "0");
        EXPECT_EQ(b.Ask("readpin " + hb + " 2"), "0 33334444");
        ASSERT_EQ(b.Ask("writepin " + hb + " 55556666"), "0");
        EXPECT_EQ(a.Ask("readpin " + ha + " 1"), "0 55556666")
            << "a new PIN replaces the slot's PIN where it is cached";
        EXPECT_EQ(b.Ask("readpin " + hb + " 1"), "0 55556666");

        // B binds the kernel a second time (a host and its flow library).
        ASSERT_EQ(b.Ask("init 4"), "0");
        EXPECT_EQ(a.Ask("readpin " + ha + " 1"), mode == 2 ? "0 55556666" : "10000200 -")
            << "mode 2 clears only the binding process's own PINs";
        EXPECT_EQ(b.Ask("readpin " + hb + " 1"), "10000200 -");
        ASSERT_EQ(b.Ask("free 4"), "0");

        ASSERT_EQ(a.Ask("writepin " + ha + " -"), "0");
        EXPECT_EQ(a.Ask("readpin " + ha + " 1"), "10000200 -") << "an empty PIN clears";
    }
}

TEST_F(TokenChain, InitialisationWaitsForTheButtonThenInitTokenOther)
{
    std::string h;
    ktest::ChainKey& key = KeyWithDaemon("in01", &h);
    ktest::Worker& d = *m_daemon;
    ASSERT_EQ(d.Ask("create " + h + " before 2").substr(0, 1), "0");
    ASSERT_EQ(d.Ask("verify " + h + " 1 000000"), "10000409");

    EXPECT_EQ(d.Ask("initpin " + h + " 20252025"), "10000509") << "the key waits for its button";
    EXPECT_EQ(d.Ask("press " + h), "10000509") << "not pressed yet";
    EXPECT_EQ(d.Ask("press " + h), "10000509");
    ASSERT_EQ(key.control.Control("button press"), "ok\n");
    EXPECT_EQ(d.Ask("press " + h), "0");
    EXPECT_EQ(d.Ask("other " + h + " 20252025"), "0");

    EXPECT_EQ(key.control.InfoValue("userpin"), "0A0A00000001") << "new PIN, tries full";
    EXPECT_EQ(File(key, "0003"), repeat(kFreeRecord, 5)) << "the containers are gone";
    EXPECT_EQ(d.Ask("readpin " + h + " 1"), "0 20252025") << "the new PIN is cached";
    EXPECT_EQ(d.Ask("verify " + h + " 1 20252025"), "0") << "and is the key's";
    EXPECT_EQ(d.Ask("cenum " + h + " 0 FFFFFFFF").substr(0, 8), "10000600");

    // A refused initialisation changes nothing.
    EXPECT_EQ(d.Ask("initpin " + h + " 99998888"), "10000509");
    ASSERT_EQ(key.control.Control("button refuse"), "ok\n");
    EXPECT_EQ(d.Ask("press " + h), "10000502");
    EXPECT_EQ(d.Ask("verify " + h + " 1 20252025"), "0");
}

// The key forgets its session key when it initialises. A completion that
// writes a label keeps talking to it afterwards: the label's write and every
// later command use the key's channel as the key sees it.
TEST_F(TokenChain, InitTokenOtherWithALabelLeavesTheKeyUsable)
{
    std::string h;
    ktest::ChainKey& key = KeyWithDaemon("in03", &h);
    ktest::Worker& d = *m_daemon;
    const std::string label = utf16Hex(u"TQ测试");
    ASSERT_EQ(d.Ask("initpin " + h + " 20252025"), "10000509");
    ASSERT_EQ(key.control.Control("button press"), "ok\n");
    ASSERT_EQ(d.Ask("press " + h), "0");
    EXPECT_EQ(d.Ask("otherlabel " + h + " 20252025 " + label), "0");
    EXPECT_EQ(d.Ask("verify " + h + " 1 20252025"), "0") << "the key still answers";
    EXPECT_EQ(d.Ask("label " + h), "0 " + label + std::string(64 - label.size(), '0'));
    EXPECT_EQ(d.Ask("readpin " + h + " 1"), "0 20252025");
    EXPECT_EQ(key.control.InfoValue("userpin"), "0A0A00000001");
}

// The PIN a finished initialisation caches has the length the caller gives.
TEST_F(TokenChain, InitTokenOtherCachesThePinOfTheGivenLength)
{
    std::string h;
    KeyWithDaemon("in02", &h);
    ktest::Worker& d = *m_daemon;
    const struct
    {
        const char* args;
        const char* cached;
    } cases[] = {{"20252025 8", "0 20252025"}, {"20252025 4", "0 2025"}, {"- 0", "0 907352"}};
    for (const auto& c : cases)
    {
        EXPECT_EQ(d.Ask("other " + h + " " + c.args), "0") << c.args;
        EXPECT_EQ(d.Ask("readpin " + h + " 1"), c.cached) << c.args;
    }
}

// A container is created only where its name is not found: a table that
// cannot be read is no free name, and the name is not written twice.
TEST_F(TokenChain, ContainersAreCreatedOnlyWhereTheNameIsNotFound)
{
    std::string h, hq;
    ktest::ChainKey& key = KeyWithDaemon("ct04", &h);
    ktest::Worker& d = *m_daemon;
    ktest::Worker& q = Host(&hq);
    ASSERT_EQ(d.Ask("create " + h + " alpha 2").substr(0, 2), "0 ");
    const std::string table = File(key, "0003");
    // In the host, which holds no object of the name, each of the open's
    // three reads of the table fails; in the daemon, which holds alpha open,
    // the read of its record fails.
    const struct
    {
        ktest::Worker* w;
        std::string ask;
        const char* inject;
        const char* answer;
    } cases[] = {
        {&q, "create " + hq + " alpha 2", "inject 6F00 count 3 ins B0", "10000408 -"},
        {&q, "create " + hq + " bravo 1", "inject 6F00 count 3 ins B0", "10000408 -"},
        {&d, "create " + h + " alpha 2", "inject 6F00 count 1 ins B0", "10000002 -"},
    };
    for (const auto& c : cases)
    {
        ASSERT_EQ(key.control.Control(c.inject), "ok\n");
        EXPECT_EQ(c.w->Ask(c.ask), c.answer) << c.ask;
        EXPECT_EQ(File(key, "0003"), table) << c.ask << ": nothing written";
        key.control.Control("inject clear");
    }
    EXPECT_EQ(q.Ask("create " + hq + " bravo 1").substr(0, 2), "0 ") << "read: not found";
    EXPECT_EQ(q.Ask("create " + hq + " alpha 2"), "10000604 -");
    EXPECT_EQ(d.Ask("create " + h + " alpha 2"), "10000604 -");
}

TEST_F(TokenChain, ContainersOnTheKeyRecordByRecord)
{
    std::string h;
    ktest::ChainKey& key = KeyWithDaemon("ct01", &h);
    ktest::Worker& d = *m_daemon;
    auto table = [&] { return File(key, "0003"); };
    auto handle = [](const std::string& answer)
    {
        std::vector<std::string> w = words(answer);
        EXPECT_EQ(w.size() >= 2 ? w[0] : "", "0") << answer;
        return w.size() >= 2 ? w[1] : std::string("999");
    };

    std::string a = handle(d.Ask("create " + h + " alpha 2"));
    std::string b = handle(d.Ask("create " + h + " bravo 1"));
    EXPECT_EQ(table(),
              recordHex("alpha", 2, 1) + recordHex("bravo", 1, 1) + repeat(kFreeRecord, 3));
    EXPECT_EQ(d.Ask("create " + h + " alpha 2"), "10000604 -") << "the name exists";
    EXPECT_EQ(d.Ask("create " + h + " x 3"), "10000007 -") << "no such type";

    // Enumeration in record order, with the type mask.
    EXPECT_EQ(d.Ask("cenum " + h + " 0 FFFFFFFF").substr(0, 1), "0");
    std::vector<std::string> e1 = words(d.Ask("cenum " + h + " 0 FFFFFFFF"));
    ASSERT_EQ(e1.size(), 4u);
    EXPECT_EQ(e1[3], "alpha");
    std::vector<std::string> e2 = words(d.Ask("cenum " + h + " " + e1[1] + " FFFFFFFF"));
    ASSERT_EQ(e2.size(), 4u);
    EXPECT_EQ(e2[3], "bravo");
    EXPECT_EQ(words(d.Ask("cenum " + h + " " + e2[1] + " FFFFFFFF"))[0], "10000600");
    EXPECT_EQ(words(d.Ask("cenum " + h + " 0 1"))[3], "bravo") << "mask 1: the RSA one";

    // Attributes, written back at once.
    EXPECT_EQ(d.Ask("cget " + a + " 0"), "0 " + kref::hex(kref::bytes(std::string("alpha", 6))));
    EXPECT_EQ(d.Ask("cget " + a + " 1"), "0 0200000000000000");
    EXPECT_EQ(d.Ask("cget " + a + " 8"), "0 0100000000000000");
    EXPECT_EQ(d.Ask("cget " + a + " 9"), "0 00001F2A00000000");
    EXPECT_EQ(d.Ask("cget " + a + " 6"), "10000601 -") << "no signature certificate";
    EXPECT_EQ(d.Ask("cget " + a + " 5"), "10000007 -");
    EXPECT_EQ(d.Ask("cset " + a + " 8 5"), "0");
    EXPECT_EQ(d.Ask("cset " + a + " 3 5 4"), "10000007") << "input length not 8";
    EXPECT_EQ(table(),
              recordHex("alpha", 2, 5) + recordHex("bravo", 1, 1) + repeat(kFreeRecord, 3));
    EXPECT_EQ(d.Ask("cset " + b + " 1 2"), "0");
    EXPECT_EQ(d.Ask("cupdate " + b), "0");
    EXPECT_EQ(table(),
              recordHex("alpha", 2, 5) + recordHex("bravo", 2, 1) + repeat(kFreeRecord, 3));

    // Open by name, in another process too.
    std::string hq;
    ktest::Worker& q = Host(&hq);
    std::string qa = handle(q.Ask("copen " + hq + " alpha"));
    EXPECT_EQ(q.Ask("cget " + qa + " 8"), "0 0500000000000000");
    EXPECT_EQ(q.Ask("copen " + hq + " nobody"), "10000603 -");

    // Deletion by name and by handle; the object-info records of the key pairs go.
    EXPECT_EQ(d.Ask("cdelname " + h + " bravo"), "0");
    EXPECT_EQ(table(), recordHex("alpha", 2, 5) + repeat(kFreeRecord, 4));
    EXPECT_EQ(d.Ask("cdel " + a), "0");
    EXPECT_EQ(table(), repeat(kFreeRecord, 5));
    EXPECT_EQ(d.Ask("cget " + a + " 8"), "10000007 -") << "the handle is gone";

    // The table fills; deleting all frees it.
    for (int i = 0; i < 5; ++i)
        handle(d.Ask("create " + h + " c" + std::to_string(i) + " 8"));
    EXPECT_EQ(d.Ask("create " + h + " c5 8"), "10000605 -");
    std::string full = table();
    EXPECT_EQ(full.substr(0, 560), recordHex("c0", 8, 1));
    EXPECT_EQ(d.Ask("cdelall " + h), "0");
    EXPECT_EQ(table(), repeat(kFreeRecord, 5));
}

TEST_F(TokenChain, AnOpenHandleSurvivesEnumerationFromZero)
{
    std::string h, hq;
    ktest::ChainKey& key = KeyWithDaemon("ct02", &h);
    ktest::Worker& d = *m_daemon;
    ktest::Worker& q = Host(&hq);
    ASSERT_EQ(d.Ask("create " + h + " held 2").substr(0, 1), "0");
    ASSERT_EQ(d.Ask("create " + h + " other 1").substr(0, 1), "0");
    std::vector<std::string> open = words(d.Ask("copen " + h + " held"));
    ASSERT_EQ(open[0], "0");
    const std::string held = open[1];

    // Another process changes the record; an enumeration from 0 here
    // refreshes the held object in place and hands out the same handle.
    std::vector<std::string> qa = words(q.Ask("copen " + hq + " held"));
    ASSERT_EQ(qa[0], "0");
    ASSERT_EQ(q.Ask("cset " + qa[1] + " 8 7"), "0");
    std::vector<std::string> e = words(d.Ask("cenum " + h + " 0 FFFFFFFF"));
    ASSERT_EQ(e.size(), 4u);
    EXPECT_EQ(e[3], "held");
    EXPECT_EQ(d.Ask("same " + held + " " + e[2]), "1");
    EXPECT_EQ(d.Ask("cget " + held + " 8"), "0 0700000000000000");
    EXPECT_EQ(d.Ask("cclose " + held), "0");
    EXPECT_EQ(d.Ask("cclose " + held), "0") << "opened twice: by name and by the create";
    EXPECT_EQ(File(key, "0003").substr(0, 560), recordHex("held", 2, 7));
}

TEST_F(TokenChain, TwoProcessesCreatingAtOnceGetDistinctRecords)
{
    std::string h, hp, hq;
    ktest::ChainKey& key = KeyWithDaemon("ct03", &h);
    ktest::Worker& p = Host(&hp);
    ktest::Worker& q = Host(&hq);
    ASSERT_TRUE(p.Send("createmany " + hp + " p 2"));
    ASSERT_TRUE(q.Send("createmany " + hq + " q 2"));
    EXPECT_EQ(p.Receive(60000), "2");
    EXPECT_EQ(q.Receive(60000), "2");
    std::string t = File(key, "0003");
    ASSERT_EQ(t.size(), 5u * 560);
    std::set<std::string> names;
    for (int i = 0; i < 4; ++i)
    {
        kref::Bytes rec = kref::unhex(t.substr(i * 560, 560));
        names.insert(std::string(reinterpret_cast<char*>(rec.data())));
        EXPECT_EQ(t.substr(i * 560 + 512, 48), recordHex("", 2, 1).substr(512, 48));
    }
    EXPECT_EQ(names, (std::set<std::string>{"p0", "p1", "q0", "q1"}));
    EXPECT_EQ(t.substr(4 * 560), kFreeRecord);
}
