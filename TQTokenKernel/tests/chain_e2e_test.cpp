// The kernel over the real chain: the real libTQDevice (in the test's root),
// the staged launcher, the private PC/SC daemon and the reader driver, the
// libusb stand-in and simulated keys. The kernel is bound in forked worker
// processes (module 1 as the key daemon, module 3 as a PKCS#11 host); the
// test reads what each key received from its APDU log.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>

#include <spawn.h>
#include <sys/stat.h>

#include "ApduTestSupport.h"
#include "ChainSupport.h"
#include "KernelReference.h"
#include "KernelWorker.h"
#include "KeysimClient.h"
#include "PcscdRunner.h"
#include "apdu/KorvelAPDU.h"
#include "card/FileMgrAPDU.h"
#include "card/SecMgrAPDU.h"
#include "device/DeviceMgr.h"
#include "lock/TokenLogicLock.h"
#include "shm/TokenKernelShm.h"

// Each test adds simulated keys, binds workers and starts the daemon, then steers the workers with
// text commands. A worker passes a line to work(), which calls the kernel and returns one line of
// answer; Ask waits for it, while Send and Receive let two workers run at once. Handles stay in
// the worker's process, so the test names them by their index in g_handles, which it gets from
// Enum. The test then checks both sides: the worker's answer, and the commands the key logged.
// Clearing the log before a step limits the check to that step.
extern char** environ;

namespace
{
using ktest::hexCode;
using ktest::words;

// The card wait time given to the kernel's settings, in milliseconds. The test of the hung key
// measures its times against it, so both follow a change here.
const unsigned long kWaitMs = 1500;

// ---- The worker: one kernel binding, driven line by line -----------------

std::vector<void*> g_handles;

// Entries are added to g_handles but never taken out, so an index stays good after its key was
// closed or unplugged. An index beyond the list gives a null handle.
void* handleAt(const std::string& w)
{
    size_t i = static_cast<size_t>(std::stoul(w));
    return i < g_handles.size() ? g_handles[i] : nullptr;
}

CTQDevice* deviceAt(const std::string& w)
{
    return g_devMgr.DeviceOf(handleAt(w));
}

// The steady clock keeps the measured times right when the system's wall clock is set meanwhile.
long long nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The slot is attribute 4, eight bytes in the machine's own byte order, copied into an integer. A
// failed read gives "?", which no slot number can equal.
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

std::string nameOf(void* h)
{
    char name[TQ_DEV_NAME_LEN] = {0};
    unsigned long n = sizeof name;
    return TQToken_GetDeviceAttr(h, 0, reinterpret_cast<unsigned char*>(name), &n) == 0 ? name
                                                                                        : "?";
}

// The line behind its first skipWords words, with its spaces kept. For "openname A B" and one
// word, the space is found at 8 and the text from 9 on, "A B", is returned. A line with too few
// words gives an empty text.
std::string rest(const std::string& line, size_t skipWords)
{
    size_t at = 0;
    for (size_t i = 0; i < skipWords; ++i)
    {
        at = line.find(' ', at);
        if (at == std::string::npos)
            return "";
        ++at;
    }
    return line.substr(at);
}

// Runs one command line and returns its answer as one line. The first word picks the command, the
// others are its arguments and must all be there. Where a kernel code is returned it comes first
// in the answer, in hex, so the tests can compare it with hexCode().
std::string work(const std::string& line)
{
    std::vector<std::string> w = words(line);
    if (w.empty())
        return "?";
    const std::string& c = w[0];
    if (c == "init")
        return hexCode(InitTQToken(std::stoul(w[1])));
    if (c == "free")
    {
        FreeTQToken(std::stoul(w[1]));
        return "0";
    }
    if (c == "count")
    {
        // Without a list the call reports just the number of keys. The tests poll with this until
        // a plugged or unplugged key is noticed.
        unsigned long n = 0;
        unsigned long rc = TQToken_EnumDevice(&n, nullptr);
        return hexCode(rc) + " " + std::to_string(n);
    }
    if (c == "enum")
    {
        // The answer is "CODE N" followed by ";INDEX,SLOT,NAME" for each key. Each enumeration
        // appends its handles anew, so a key listed twice has two indexes.
        void* hs[10] = {nullptr};
        unsigned long n = 10;
        unsigned long rc = TQToken_EnumDevice(&n, hs);
        std::string out = hexCode(rc) + " " + std::to_string(n);
        for (unsigned long i = 0; rc == 0 && i < n; ++i)
        {
            g_handles.push_back(hs[i]);
            out += ";" + std::to_string(g_handles.size() - 1) + "," + slotOf(hs[i]) + "," +
                   nameOf(hs[i]);
        }
        return out;
    }
    if (c == "open")
        return hexCode(TQToken_OpenDeviceByHandle(handleAt(w[1])));
    if (c == "openname")
    {
        void* h = nullptr;
        unsigned long rc = TQToken_OpenDeviceByName(rest(line, 1).c_str(), &h);
        // The handle is stored whatever the result, so the answer has an index in either case and
        // the code in front tells whether the opening worked.
        g_handles.push_back(h);
        return hexCode(rc) + " " + std::to_string(g_handles.size() - 1);
    }
    if (c == "close")
        return hexCode(TQToken_CloseDevice(handleAt(w[1])));
    if (c == "destroy")
        return hexCode(TQToken_DestroyEnum());
    if (c == "slot")
        return slotOf(handleAt(w[1]));
    if (c == "clearmem")
        return hexCode(TQToken_ClearMemInfo(std::stoul(w[1]), std::stoul(w[2])));
    if (c == "keyindex")
    {
        // The key's place in the session-key segment, by its attribute record.
        CTQDevice* d = deviceAt(w[1]);
        return d == nullptr ? "?" : std::to_string(TokenKernelShmApi_GetSlotIDByATTR(d));
    }
    if (c == "change")
    {
        // change KIND [CAPACITY (10)]: the answer, the count and the entries
        // of a list preset to -99 up to where one is left as it was.
        long slots[10];
        for (long& s : slots)
            s = -99;
        // The capacity is passed on as the list's size, so it may be at most the ten places that
        // slots has. A smaller one shows what the kernel does with a short list.
        const unsigned long room = w.size() > 2 ? std::stoul(w[2]) : 10;
        unsigned long n = room;
        unsigned long rc = TQToken_GetDeviceChange(std::stoul(w[1]), slots, &n);
        std::string out = hexCode(rc) + " " + std::to_string(n);
        for (unsigned long i = 0; i < 10 && slots[i] != -99; ++i)
            out += " " + std::to_string(slots[i]);
        return out;
    }
    if (c == "devattr")
    {
        unsigned char v[64];
        unsigned long n = sizeof v;
        unsigned long rc = TQToken_GetDeviceAttr(handleAt(w[1]), std::stoul(w[2]), v, &n);
        // A failed read answers "-" in place of the bytes, so the answer still has two words.
        return hexCode(rc) + " " + (rc == 0 ? ktest::toHex(ktest::Bytes(v, v + n)) : "-");
    }
    if (c == "ctype")
    {
        // The second word of the answer is the time the call took in milliseconds, including a
        // wait for another process that holds the key.
        long long t = nowMs();
        unsigned long sw = TQToken_GetDeviceChannelType(handleAt(w[1]));
        return hexCode(sw) + " " + std::to_string(nowMs() - t);
    }
    if (c == "lang")
        return hexCode(TQToken_SetTokenDisplayLang(handleAt(w[1]), std::stoul(w[2])));
    if (c == "read")
    {
        // The file id is read as hex, the length as decimal, and the length may not exceed this
        // buffer's 512 bytes. The answer is the code, the bytes and the time spent.
        unsigned char out[512];
        unsigned long n = std::stoul(w[3]);
        long long t = nowMs();
        unsigned long rc =
            FileMgrAPDU(deviceAt(w[1]))
                .ReadBin(static_cast<unsigned short>(std::stoul(w[2], nullptr, 16)), 0, out, &n);
        return hexCode(rc) + " " + (rc == 0 ? ktest::toHex(ktest::Bytes(out, out + n)) : "-") +
               " " + std::to_string(nowMs() - t);
    }
    if (c == "readloop")
    {
        unsigned short fid = static_cast<unsigned short>(std::stoul(w[2], nullptr, 16));
        unsigned long len = std::stoul(w[3]);
        int times = std::stoi(w[4]);
        CTQDevice* d = deviceAt(w[1]);
        // The first result is the measure for the later ones, and a failure counts as a result
        // too. A loop that fails the same way each time would therefore report 0 differences, so
        // the caller must also check the returned content.
        std::string first;
        int bad = 0;
        for (int i = 0; i < times; ++i)
        {
            unsigned char out[512];
            unsigned long n = len;
            unsigned long rc = FileMgrAPDU(d).ReadBin(fid, 0, out, &n);
            std::string got = rc == 0 ? ktest::toHex(ktest::Bytes(out, out + n)) : hexCode(rc);
            if (i == 0)
                first = got;
            else if (got != first)
                ++bad;
        }
        return std::to_string(bad) + " " + first;
    }
    if (c == "pinloop")
    {
        CTQDevice* d = deviceAt(w[1]);
        int times = std::stoi(w[2]);
        int answered = 0;
        for (int i = 0; i < times; ++i)
        {
            // The user PIN of a new simulated key; what the key answers is
            // read from its log.
            const unsigned char pin[] = "907352";
            unsigned long rc = SecMgrAPDU(d).VerifyPin(1, pin, 6);
            // Anything but an exchange error counts as answered, a refused PIN included. Whether
            // the PIN data was right is checked from the key's log.
            answered += rc != TQ_ERROR_EXCHANGE ? 1 : 0;
        }
        return std::to_string(answered);
    }
    return "unknown " + c;
}

// ---- The test side -------------------------------------------------------

using keysim::LogLine;

// Counts the logged commands that begin with the given hex digits. rfind with position 0 looks at
// the start alone, so the same digits further on in a command do not count.
size_t countPrefix(const std::vector<LogLine>& log, const std::string& prefix)
{
    size_t n = 0;
    for (const LogLine& e : log)
        n += e.command.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
}

typedef ktest::ChainKey Key;

class Chain : public ktest::ChainFixture
{
protected:
    // Takes the common settings with the short wait time and swaps the serial prefix for that of
    // the simulated keys. A key with another prefix, such as the ZZZZ key below, is then not
    // listed.
    std::string settings() override
    {
        std::string s = ktest::keyMakerSettings(kWaitMs);
        // The simulated keys' serial prefix.
        size_t at = s.find("SerialPrefix = TQTS");
        // The text to replace must be in the settings: with at as npos, replace throws and the
        // test stops here instead of running with the wrong prefix.
        s.replace(at, strlen("SerialPrefix = TQTS"), "SerialPrefix = KSIM");
        return s;
    }
    ktest::Worker& Bind(unsigned long module) { return ChainFixture::Bind(module, work); }
};

}  // namespace

TEST_F(Chain, TwoKeysTwoSlotsOneNegotiationEachAndAHiddenForeignKey)
{
    Key& a = AddKey("ce01");
    Key& b = AddKey("ce02");
    Key& foreign = AddKey("ce03", {"--prefix", "ZZZZ"});
    ktest::Worker& daemon = Bind(1);
    StartDaemon(daemon, 2);
    // The map goes from slot number to handle index, so its first and last entries are the lowest
    // and highest slot.
    std::map<int, std::string> slots = Enum(daemon, 2);
    ASSERT_EQ(slots.size(), 2u);
    EXPECT_EQ(slots.begin()->first, 0);
    EXPECT_EQ(slots.rbegin()->first, 1);
    // The foreign key answered its serial text and nothing more.
    for (const LogLine& e : foreign.control.Log())
        EXPECT_EQ(e.command.substr(0, 4), "00F6") << e.command;

    for (const auto& s : slots)
        EXPECT_EQ(daemon.Ask("open " + s.second), "0");
    // A second process opens both without negotiating.
    ktest::Worker& host = Bind(3);
    std::map<int, std::string> hostSlots = Enum(host, 2);
    ASSERT_EQ(hostSlots.size(), 2u);
    for (const auto& s : hostSlots)
    {
        EXPECT_EQ(host.Ask("open " + s.second), "0");
        // The answer also carries the elapsed time, so just the status word is compared.
        EXPECT_EQ(host.Ask("ctype " + s.second).substr(0, 4), "9000");
        EXPECT_EQ(host.Ask("lang " + s.second + " 1033"), "0");
    }
    for (Key* k : {&a, &b})
    {
        std::vector<LogLine> log = k->control.Log();
        EXPECT_EQ(countPrefix(log, "C01C0100"), 1u) << "one negotiation per key";
        // After it every command is wrapped but the identity reads and the lock.
        bool after = false;
        size_t wrapped = 0;
        for (const LogLine& e : log)
        {
            if (e.command.rfind("C01C0100", 0) == 0)
            {
                after = true;
                continue;
            }
            if (!after)
                continue;
            // Digits 2 and 3 are the instruction byte: F6 is the identity read under whatever
            // class byte, and E01E is the lock.
            bool plainAllowed = e.command.substr(2, 2) == "F6" || e.command.rfind("E01E", 0) == 0;
            EXPECT_TRUE(e.mode == "sm" || plainAllowed) << e.mode << " " << e.command;
            wrapped += e.mode == "sm" ? 1 : 0;
        }
        EXPECT_TRUE(after);
        EXPECT_GE(wrapped, 2u) << "the channel type and the display language";
        EXPECT_EQ(countPrefix(log, "C0EA2E03"), 1u) << "1033 is code 3";
    }
}

// A key whose attribute record is longer than the room kept for it is listed
// and opened; the device keeps the record's first 36 bytes.
TEST_F(Chain, AKeyWithALongAttributeRecordIsListed)
{
    Key& key = AddKey("ce81", {"--attribute-length", "48"});
    ktest::Worker& d = Bind(1);
    StartDaemon(d, 1);
    std::map<int, std::string> slots = Enum(d, 1);
    ASSERT_EQ(slots.size(), 1u);
    const std::string h = slots.begin()->second;
    const std::string record = key.control.InfoValue("attribute");
    // The log and info texts are hex: 48 bytes are 96 digits, and the 36 bytes the device keeps
    // are the first 72.
    ASSERT_EQ(record.size(), 96u);
    EXPECT_EQ(d.Ask("devattr " + h + " 2"), "0 " + record.substr(0, 72));
    ASSERT_EQ(d.Ask("open " + h), "0");
    EXPECT_EQ(d.Ask("devattr " + h + " 2"), "0 " + record.substr(0, 72));
    EXPECT_EQ(words(d.Ask("ctype " + h))[0], "9000");
    // The long record does not upset the opening either: it took one negotiation and the wrapped
    // command after it was answered.
    EXPECT_EQ(countPrefix(key.control.Log(), "C01C0100"), 1u);
}

TEST_F(Chain, MoreDataWrongLengthAndBusyAnswers)
{
    Key& key = AddKey("ce11");
    ktest::Worker& w = Bind(1);
    StartDaemon(w, 1);
    std::map<int, std::string> slots = Enum(w, 1);
    const std::string h = slots.begin()->second;
    ASSERT_EQ(w.Ask("open " + h), "0");
    // A read on an undisturbed channel gives the content that the three disturbed reads must
    // return as well.
    std::vector<std::string> plain = words(w.Ask("read " + h + " 0001 160"));
    ASSERT_EQ(plain[0], "0");
    ASSERT_EQ(plain[1].size(), 320u);
    struct
    {
        const char* control;
        const char* answerShows;  // a status word the key answered inside
        // In the first case the key holds back all but 32 of the 160 bytes: 160 - 32 = 128 = 0x80,
        // so it answers 6180 and is asked for 80. In the second it names the right length, 160 =
        // A0. In the third it says it is busy and is polled with E0C0.
        const char* followUp;
    } cases[] = {{"channel more 32 ins B0", "6180", "00C0000080"},
                 {"channel wronglen ins B0", "6CA0", "00C00000A0"},
                 {"channel busy 3 ins B0", "90FD", "E0C0000000"}};
    for (const auto& c : cases)
    {
        ASSERT_EQ(key.control.Control(c.control).rfind("ok", 0), 0u);
        key.control.Control("log clear");
        std::vector<std::string> r = words(w.Ask("read " + h + " 0001 160"));
        EXPECT_EQ(r[0], "0") << c.control;
        EXPECT_EQ(r[1], plain[1]) << c.control;
        std::vector<LogLine> log = key.control.Log();
        bool shown = false, followed = false;
        for (const LogLine& e : log)
        {
            // The follow-up commands have to go through the secure channel too, not just the read
            // itself.
            EXPECT_EQ(e.mode, "sm") << c.control << " " << e.command;
            shown = shown ||
                    (e.answer.size() >= 4 && e.answer.substr(e.answer.size() - 4) == c.answerShows);
            followed = followed || e.command == c.followUp;
        }
        EXPECT_TRUE(shown) << c.control;
        EXPECT_TRUE(followed) << c.control;
    }
}

TEST_F(Chain, DeviceCertificatesInPiecesAndRefusedCertificates)
{
    Key& key = AddKey("ce21");
    ktest::Worker& w = Bind(1);
    StartDaemon(w, 1);
    std::map<int, std::string> slots = Enum(w, 1);
    const std::string h = slots.begin()->second;
    // The key's own certificate, as it reads it out in plain.
    keysim::Bytes head;
    ASSERT_TRUE(key.control.Apdu({0xC0, 0x1A, 0x00, 0x00, 0x02, 0x00, 0x01, 0x02}, head));
    // The certificate is stored behind its length, two bytes with the high one first.
    size_t certLen = static_cast<size_t>(head[0] << 8 | head[1]);
    keysim::Bytes cert;
    for (size_t off = 0; off < certLen; off += 200)
    {
        uint8_t le = static_cast<uint8_t>(std::min<size_t>(200, certLen - off));
        keysim::Bytes piece;
        // The file offset is split over P1 and P2, and the 2 skips the length bytes. For off = 400
        // it is 402 = 0x0192, so P1 is 01 and P2 is 92.
        ASSERT_TRUE(key.control.Apdu({0xC0, 0x1A, static_cast<uint8_t>((off + 2) >> 8),
                                      static_cast<uint8_t>(off + 2), 0x02, 0x00, 0x01, le},
                                     piece));
        // The last two bytes of an answer are the status word and do not belong to the
        // certificate.
        cert.insert(cert.end(), piece.begin(), piece.end() - 2);
    }
    struct
    {
        size_t length;
        // The length is read first, then pieces of at most 255 bytes from offset 2. For 300 bytes
        // that is FF at 0002, then 300 - 255 = 45 = 2D at 2 + 255 = 257 = 0101. At 255 and 510
        // bytes the last piece is full, and no empty read may follow.
        std::vector<std::string> reads;
    } cases[] = {
        {255, {"C01A000002000102", "C01A0002020001FF"}},
        {300, {"C01A000002000102", "C01A0002020001FF", "C01A01010200012D"}},
        {510, {"C01A000002000102", "C01A0002020001FF", "C01A0101020001FF"}},
    };
    for (const auto& c : cases)
    {
        keysim::Bytes part(cert.begin(), cert.begin() + c.length);
        ASSERT_EQ(key.control.Control("devcert " + keysim::ToHex(part)).rfind("ok", 0), 0u);
        key.control.Control("log clear");
        // A certificate cut short cannot be accepted, so the opening fails, but the reads that led
        // there are in the log.
        EXPECT_EQ(w.Ask("open " + h), hexCode(TQ_ERROR_FAILED)) << c.length;
        std::vector<std::string> reads;
        for (const LogLine& e : key.control.Log())
            if (e.command.rfind("C01A", 0) == 0)
                reads.push_back(e.command);
            else
                EXPECT_EQ(e.command.substr(0, 4), "00F6") << "only the attribute read besides";
        EXPECT_EQ(reads, c.reads) << c.length;
    }
    key.control.Control("devcert default");
    EXPECT_EQ(w.Ask("open " + h), "0");
    // The log was last cleared before the 510-byte case, so this one negotiation belongs to the
    // opening that worked.
    EXPECT_EQ(countPrefix(key.control.Log(), "C01C0100"), 1u);
}

TEST_F(Chain, UntrustedExpiredAndLongDeviceKeysAreRefused)
{
    std::vector<Key*> keys;
    // The number of keys so far is taken before the new one is added, so the ids are ce30, ce31
    // and ce32.
    for (const char* device : {"untrusted", "expired", "rsa2048"})
        keys.push_back(
            &AddKey(std::string("ce3") + std::to_string(keys.size()), {"--device", device}));
    ktest::Worker& w = Bind(1);
    StartDaemon(w, 3);
    std::map<int, std::string> slots = Enum(w, 3);
    for (const auto& s : slots)
        EXPECT_EQ(w.Ask("open " + s.second), hexCode(TQ_ERROR_FAILED));
    for (Key* k : keys)
    {
        std::vector<LogLine> log = k->control.Log();
        EXPECT_EQ(countPrefix(log, "C01C"), 0u);
        // More than one certificate read means the length and at least one piece were fetched: the
        // key was refused for its certificate's content. The checks around it show that nothing
        // further was sent.
        EXPECT_GT(countPrefix(log, "C01A"), 1u);
        for (const LogLine& e : log)
            EXPECT_TRUE(e.command.rfind("C01A", 0) == 0 || e.command.rfind("00F6", 0) == 0)
                << e.command;
        EXPECT_EQ(k->control.InfoValue("session"), "none");
    }
}

TEST_F(Chain, SpoiltAnswersAreRefusedAndNoKeyIsStored)
{
    Key& key = AddKey("ce41");
    ktest::Worker& w = Bind(1);
    StartDaemon(w, 1);
    const std::string h = Enum(w, 1).begin()->second;
    // The spoiling is not switched off between the steps, yet the next opening works, so it has to
    // wear off by itself after use.
    for (const char* spoil : {"tamper echo", "tamper signature"})
    {
        key.control.Control(spoil);
        EXPECT_EQ(w.Ask("open " + h), hexCode(TQ_ERROR_FAILED)) << spoil;
    }
    // Nothing was stored: the next opening negotiates again, and works.
    EXPECT_EQ(w.Ask("open " + h), "0");
    // The log is not cleared in this test: two spoilt negotiations and the good one make three.
    EXPECT_EQ(countPrefix(key.control.Log(), "C01C0100"), 3u);
    for (const char* spoil : {"tamper length", "tamper padding"})
    {
        key.control.Control(spoil);
        EXPECT_EQ(words(w.Ask("ctype " + h))[0], "0") << spoil << ": no answer";
        EXPECT_EQ(words(w.Ask("ctype " + h))[0], "9000") << spoil;
    }
    // Still three: a spoilt answer to a wrapped command fails that command alone, and the session
    // key stays in use.
    EXPECT_EQ(countPrefix(key.control.Log(), "C01C0100"), 3u);
}

// Two processes at one key at once: each GET CHALLENGE is followed by the
// command that answers it, and file reads of different files keep to their
// files.
TEST_F(Chain, TwoProcessesAtOneKeyNeverSeeEachOthersAnswers)
{
    Key& key = AddKey("ce51");
    ktest::Worker& d = Bind(1);
    StartDaemon(d, 1);
    // The daemon opens the key first, so the negotiation is over before the log is cleared and the
    // two readers start.
    ASSERT_EQ(d.Ask("open " + Enum(d, 1).begin()->second), "0");
    ktest::Worker& p = Bind(3);
    ktest::Worker& q = Bind(3);
    const std::string hp = Enum(p, 1).begin()->second, hq = Enum(q, 1).begin()->second;
    ASSERT_EQ(p.Ask("open " + hp), "0");
    ASSERT_EQ(q.Ask("open " + hq), "0");
    key.control.Control("log clear");

    const int kTimes = 25;
    // Both commands are sent before either answer is awaited; with Ask the second loop would start
    // after the first had ended.
    ASSERT_TRUE(p.Send("readloop " + hp + " 0001 160 " + std::to_string(kTimes)));
    // The lengths differ on purpose: 160 is A0 and 64 is 40, so a logged read shows by its length
    // which process sent it.
    ASSERT_TRUE(q.Send("readloop " + hq + " 000B 64 " + std::to_string(kTimes)));
    std::vector<std::string> rp = words(p.Receive(60000)), rq = words(q.Receive(60000));
    ASSERT_EQ(rp.size(), 2u);
    ASSERT_EQ(rq.size(), 2u);
    EXPECT_EQ(rp[0], "0") << "reads of 0001 that differed";
    EXPECT_EQ(rq[0], "0") << "reads of 000B that differed";
    EXPECT_EQ(rp[1].size(), 320u);
    std::string blanks;
    for (int i = 0; i < 64; ++i)
        blanks += "20";
    EXPECT_EQ(rq[1], blanks) << "the long-label file of a new key";
    EXPECT_NE(rp[1], rq[1]);
    // Every read follows the SELECT of its own process's file.
    std::vector<LogLine> log = key.control.Log();
    std::string selected;
    size_t reads = 0;
    for (const LogLine& e : log)
    {
        // The file id follows the ten digits of the command's head, and it stays selected until
        // the next SELECT. If the other process's SELECT came between, the next read's length
        // would not fit the file.
        if (e.command.rfind("00A4020002", 0) == 0)
            selected = e.command.substr(10, 4);
        else if (e.command.rfind("00B0", 0) == 0)
        {
            ++reads;
            std::string le = e.command.substr(8, 2);
            EXPECT_EQ(le, selected == "0001" ? "A0" : "40") << "a read after the other's SELECT";
        }
    }
    EXPECT_EQ(reads, 2u * kTimes);

    key.control.Control("log clear");
    ASSERT_TRUE(p.Send("pinloop " + hp + " " + std::to_string(kTimes)));
    ASSERT_TRUE(q.Send("pinloop " + hq + " " + std::to_string(kTimes)));
    EXPECT_EQ(p.Receive(60000), std::to_string(kTimes));
    EXPECT_EQ(q.Receive(60000), std::to_string(kTimes));
    // Each challenge is answered by the next command, made from that challenge.
    log = key.control.Log();
    // The expected cryptogram is computed here from the PIN's SHA-1 hash and the challenge the key
    // logged, independently of the kernel.
    const kref::Bytes h = kref::sha1(kref::bytes("907352"));
    size_t pairs = 0;
    for (size_t i = 0; i < log.size(); ++i)
    {
        if (log[i].command != "0084000008")
            continue;
        ASSERT_LT(i + 1, log.size());
        // 0x18 is 24, the size of the encrypted block: 2 bytes in front, the 20-byte hash and 2
        // bytes behind, which makes three whole DES blocks.
        ASSERT_EQ(log[i + 1].command.substr(0, 10), "C020010218");
        kref::Bytes challenge = kref::unhex(log[i].answer.substr(0, 16));
        // The first eight bytes of the hash encrypt the challenge, and the result is the key for
        // the block. A cryptogram made from the other process's challenge would not match.
        kref::Bytes kp = kref::desEcb(kref::slice(h, 0, 8), challenge);
        kref::Bytes crypto = kref::desEcb(
            kp, kref::concat(kref::concat(kref::unhex("1400"), h), kref::unhex("8000")));
        EXPECT_EQ(log[i + 1].command.substr(10), kref::hex(crypto));
        ++pairs;
    }
    EXPECT_EQ(pairs, 2u * kTimes);
}

// A key that stays busy fails the call after the bound (CardWaitTime 1500 ms);
// the other process, waiting for the card lock meanwhile, then uses the key.
TEST_F(Chain, AHungKeyFailsAfterTheBoundAndFreesTheKey)
{
    Key& key = AddKey("ce61");
    ktest::Worker& d = Bind(1);
    StartDaemon(d, 1);
    const std::string hd = Enum(d, 1).begin()->second;
    ASSERT_EQ(d.Ask("open " + hd), "0");
    ktest::Worker& p = Bind(3);
    const std::string hp = Enum(p, 1).begin()->second;
    ASSERT_EQ(p.Ask("open " + hp), "0");

    // The busy answers are for instruction B0 alone, and there are far more of them than fit into
    // the wait time. The channel-type command of the other process is not held up by them, just by
    // the lock.
    ASSERT_EQ(key.control.Control("channel busy 999999 ins B0").rfind("ok", 0), 0u);
    ASSERT_TRUE(d.Send("read " + hd + " 0001 16"));
    // Gives the daemon time to take the card lock, so that the other process really has to wait
    // for it.
    tqtest::SleepMs(200);
    ASSERT_TRUE(p.Send("ctype " + hp));
    std::vector<std::string> hung = words(d.Receive(20000));
    std::vector<std::string> other = words(p.Receive(20000));
    ASSERT_EQ(hung.size(), 3u);
    EXPECT_EQ(hung[0], hexCode(TQ_ERROR_EXCHANGE));
    long spent = std::stol(hung[2]);
    EXPECT_GE(spent, static_cast<long>(kWaitMs));
    // The upper bound leaves four seconds for a slow machine; what matters is that the call ends
    // by itself.
    EXPECT_LT(spent, static_cast<long>(kWaitMs) + 4000);
    ASSERT_EQ(other.size(), 2u);
    EXPECT_EQ(other[0], "9000") << "the other process got the key afterwards";
    // The second command starts about 200 ms after the first, so it should wait about 1300 ms; the
    // bound of 1100 leaves some room.
    EXPECT_GE(std::stol(other[1]), static_cast<long>(kWaitMs) - 400) << "it waited meanwhile";
    EXPECT_GT(countPrefix(key.control.Log(), "E0C0000000"), 20u);
    key.control.Control("channel off");
    // The same handle works again once the key answers: the timeout closed neither the device nor
    // its session.
    EXPECT_EQ(words(d.Ask("read " + hd + " 0001 16"))[0], "0");
}

// A key leaves the bus and comes back: the enumeration after each reports the
// removal and the arrival; the key, which lost its session key, is negotiated
// again at its first wrapped command and works.
TEST_F(Chain, UnplugAndReplug)
{
    Key& a = AddKey("ce71");
    Key& b = AddKey("ce72");
    ktest::Worker& d = Bind(1);
    StartDaemon(d, 2);
    Enum(d, 2);
    ktest::Worker& p = Bind(3);
    std::map<int, std::string> slots = Enum(p, 2);
    for (const auto& s : slots)
        ASSERT_EQ(p.Ask("open " + s.second), "0");
    // Which slot is key a: the one whose channel-type command a logged.
    std::string ha, slotA;
    for (const auto& s : slots)
    {
        // Cleared before each slot's command, so that the count below tells whether this very
        // command reached key a.
        a.control.Control("log clear");
        ASSERT_EQ(words(p.Ask("ctype " + s.second))[0], "9000");
        if (countPrefix(a.control.Log(), "F00F") == 1)
        {
            ha = s.second;
            slotA = std::to_string(s.first);
        }
    }
    ASSERT_FALSE(ha.empty());
    EXPECT_EQ(countPrefix(a.control.Log(), "C01C0100"), 0u) << "log cleared after it";

    ASSERT_EQ(a.control.Control("unplug").rfind("ok", 0), 0u);
    // The removal is noticed with some delay, so the count is polled for up to 15 seconds. Running
    // out of time is no failure by itself; the checks that follow would show it.
    for (long deadline = tqtest::NowMs() + 15000; tqtest::NowMs() < deadline; tqtest::SleepMs(100))
        if (d.Ask("count") == "0 1")
            break;
    Enum(d, 1);
    // Kind 3 lists the slots that were left and kind 2 those newly taken since the enumeration
    // before. The answer is the code, the number and the slots.
    EXPECT_EQ(d.Ask("change 3"), "0 1 " + slotA);
    EXPECT_EQ(d.Ask("change 2"), "0 0");
    EXPECT_EQ(words(p.Ask("ctype " + ha))[0], "0") << "the lost key does not answer";
    EXPECT_EQ(p.Ask("slot " + ha), slotA) << "a lost device keeps its slot until closed";

    ASSERT_EQ(a.control.Control("plug").rfind("ok", 0), 0u);
    for (long deadline = tqtest::NowMs() + 15000; tqtest::NowMs() < deadline; tqtest::SleepMs(100))
        if (d.Ask("count") == "0 2")
            break;
    Enum(d, 2);
    EXPECT_EQ(d.Ask("change 2"), "0 1 " + slotA);
    EXPECT_EQ(d.Ask("change 3"), "0 0");
    EXPECT_EQ(d.Ask("change 5"), "0 0") << "no such kind";

    // The old handle belongs to the lost device, so it is closed and the key is opened through a
    // newly listed one.
    EXPECT_EQ(p.Ask("close " + ha), "0");
    std::map<int, std::string> again = Enum(p, 2);
    ASSERT_EQ(again.count(std::stoi(slotA)), 1u) << "the key is known by its identity";
    a.control.Control("log clear");
    const std::string hnew = again[std::stoi(slotA)];
    ASSERT_EQ(p.Ask("open " + hnew), "0");
    EXPECT_EQ(words(p.Ask("ctype " + hnew))[0], "9000");
    std::vector<LogLine> log = a.control.Log();
    // The envelope the key could not open, the negotiation, the command again.
    std::vector<std::string> order;
    for (const LogLine& e : log)
        if (e.command.rfind("00F6", 0) != 0 && e.command.rfind("C01A", 0) != 0)
            order.push_back(e.mode + " " + e.command.substr(0, 8) + " " +
                            e.answer.substr(e.answer.size() - 4));
    // The process still holds the old session key and wraps its command with it. The key answers
    // 6985, which leads to the negotiation, and the command is then sent once more under the new
    // key.
    EXPECT_EQ(order, (std::vector<std::string>{"plain E02B0000 6985", "plain C01C0100 9000",
                                               "sm F00F0000 9000"}));
    EXPECT_EQ(a.control.InfoValue("session"), "active");
    // The other key was never disturbed.
    b.control.Control("log clear");
    for (const auto& s : again)
        if (s.second != hnew)
        {
            EXPECT_EQ(p.Ask("open " + s.second), "0");
            EXPECT_EQ(words(p.Ask("ctype " + s.second))[0], "9000");
        }
    EXPECT_EQ(countPrefix(b.control.Log(), "C01C"), 0u);

    // Both keys leave at once: a list of one place gets one slot and the
    // number needed, one of none nothing.
    ASSERT_EQ(a.control.Control("unplug").rfind("ok", 0), 0u);
    ASSERT_EQ(b.control.Control("unplug").rfind("ok", 0), 0u);
    // (The count that finds none is an enumeration: the one that sees them go.)
    for (long deadline = tqtest::NowMs() + 15000; tqtest::NowMs() < deadline; tqtest::SleepMs(100))
        if (d.Ask("count") == "0 0")
            break;
    const std::vector<std::string> both = words(d.Ask("change 3"));
    // Code, number and two slots: both removals must be reported by the same enumeration.
    ASSERT_EQ(both.size(), 4u);
    EXPECT_EQ(both[0] + " " + both[1], "0 2");
    // A list that is too short gives an error code, but the number is still the one needed. The
    // places there are get filled, and asking again does not use the report up.
    EXPECT_EQ(d.Ask("change 3 1"), "10000005 2 " + both[2]);
    EXPECT_EQ(d.Ask("change 3 0"), "10000005 2");
    EXPECT_EQ(d.Ask("change 3 2"), "0 2 " + both[2] + " " + both[3]);
    ASSERT_EQ(a.control.Control("plug").rfind("ok", 0), 0u);
    ASSERT_EQ(b.control.Control("plug").rfind("ok", 0), 0u);
    for (long deadline = tqtest::NowMs() + 15000; tqtest::NowMs() < deadline; tqtest::SleepMs(100))
        if (d.Ask("count") == "0 2")
            break;
    Enum(d, 2);
    std::vector<std::string> back = words(d.Ask("change 2"));
    // The two keys may come back in either order, so both answers are sorted before they are
    // compared. The code and the number are sorted along with the slots, which does no harm as
    // they are the same in both.
    std::sort(back.begin(), back.end());
    std::vector<std::string> gone = both;
    std::sort(gone.begin(), gone.end());
    EXPECT_EQ(back, gone);
}

TEST_F(Chain, ClearingARemovedSlotFreesTheLeavingKeysIndexNotTheNewcomers)
{
    Key& a = AddKey("ce81");
    Key& b = AddKey("ce82");
    // Both keys are made at the start, but b is taken off the bus before the daemon runs, so that
    // a gets slot 0 and key index 0.
    ASSERT_EQ(b.control.Control("unplug").rfind("ok", 0), 0u);
    ktest::Worker& d = Bind(1);
    StartDaemon(d, 1);
    std::map<int, std::string> slots = Enum(d, 1);
    ASSERT_EQ(slots.count(0), 1u);
    const std::string ha = slots[0];
    ASSERT_EQ(d.Ask("open " + ha), "0");
    EXPECT_EQ(d.Ask("keyindex " + ha), "0");

    // Key b comes and key a leaves between two enumerations: b takes slot 0.
    // (A count that finds no key would count as an enumeration.)
    ASSERT_EQ(b.control.Control("plug").rfind("ok", 0), 0u);
    for (long deadline = tqtest::NowMs() + 15000; tqtest::NowMs() < deadline; tqtest::SleepMs(100))
        if (d.Ask("count") == "0 2")
            break;
    // Key b is already there when a goes, so the count never falls to zero on the way.
    ASSERT_EQ(a.control.Control("unplug").rfind("ok", 0), 0u);
    for (long deadline = tqtest::NowMs() + 15000; tqtest::NowMs() < deadline; tqtest::SleepMs(100))
        if (d.Ask("count") == "0 1")
            break;
    std::map<int, std::string> again = Enum(d, 1);
    ASSERT_EQ(again.count(0), 1u);
    // The same slot is reported as left and as taken, as its key changed between the two
    // enumerations.
    EXPECT_EQ(d.Ask("change 3"), "0 1 0");
    EXPECT_EQ(d.Ask("change 2"), "0 1 0");
    const std::string hb = again[0];
    EXPECT_EQ(d.Ask("keyindex " + hb), "1") << "the newcomer's program id took index 1";

    // Slot 0 now belongs to b while the removal to be cleared up is a's. Going by the slot's
    // present key would free b's index and leave a's behind; the next two checks tell these apart.
    EXPECT_EQ(d.Ask("clearmem 0 1"), "0");
    EXPECT_EQ(d.Ask("keyindex " + ha), "-1") << "the leaving key's index is freed";
    EXPECT_EQ(d.Ask("keyindex " + hb), "1") << "the newcomer keeps its own";
    // The handle of the key that left can still be closed after its index was freed.
    EXPECT_EQ(d.Ask("close " + ha), "0");
}
