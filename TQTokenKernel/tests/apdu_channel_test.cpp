// The channel and the session-key negotiation against the simulated key's card
// model in the test process: the negotiation and its refusals, the wrapped
// commands checked with OpenSSL's DES, the answer cases 61 xx, 6C xx and
// 90 FD and their bound, spoilt answers, a key that lost its session key, and
// answers without a status word.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "ApduTestSupport.h"
#include "KernelReference.h"
#include "PlatformApi.h"
#include "apdu/KorvelAPDU.h"
#include "apdu/SecureMessaging.h"
#include "device/DeviceMgr.h"
#include "device/SessionNegotiation.h"
#include "shm/TokenKernelShm.h"

using ktest::Bytes;
using ktest::hex;
using ktest::toHex;

namespace
{
// Measures on the steady clock, so a change of the system time can't bend the bounds checked
// below. The result is cut to whole milliseconds: 399.9 ms counts as 399 and would fail a check
// for at least 400.
long long msSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
}

// Gives each test a bound kernel and its own simulated card with an empty history, so counts over
// the card's log start from zero. No session key is negotiated here; a test that wants wrapped
// commands calls Negotiate first, and without it the commands go plain.
class Channel : public ktest::BoundKernel
{
protected:
    void SetUp() override
    {
        ktest::BoundKernel::SetUp();
        std::string error;
        ASSERT_TRUE(card.Init(ktest::cardConfig("C001"), error)) << error;
    }
    // A failed ASSERT in here leaves only this helper, not the calling test, which then runs on
    // without a session key.
    void Negotiate(CTQDevice* device)
    {
        ASSERT_EQ(CDeviceMgr::GetApduEncRand(device, false), 0u);
        ASSERT_TRUE(card.HasSessionKey());
    }
    // Reads the key the kernel keeps for this device in shared memory. The length goes in as the
    // room available and comes back as the size stored. Having no key is not an error: the call
    // still returns 0 and the result is empty, which the refusal tests rely on.
    Bytes StoredKey(CTQDevice* device)
    {
        unsigned char key[8];
        unsigned long len = sizeof key;
        EXPECT_EQ(TokenKernelShmApi_ReadSessionKey(device, key, &len), 0u);
        return Bytes(key, key + len);
    }
    // The commands the key saw, as keysim logs them (inside secure messaging
    // for wrapped ones), and how many came wrapped.
    std::vector<std::string> Seen(size_t* wrapped = nullptr)
    {
        std::vector<std::string> seen;
        size_t w = 0;
        for (const keysim::LogEntry& e : card.Log())
        {
            seen.push_back(keysim::ToHex(e.command));
            w += e.secure ? 1 : 0;
        }
        if (wrapped)
            *wrapped = w;
        return seen;
    }
    // Counts the logged commands that begin with the prefix, over the whole log since it was last
    // cleared. The search is pinned to position 0, so the same digits further inside a command
    // don't count. The prefix must be in upper-case hex, as the log is written.
    size_t Count(const std::string& prefix)
    {
        size_t n = 0;
        for (const std::string& c : Seen())
            n += c.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }
    // Sends one command given in hex and returns the answer's data, or nothing when the call
    // fails. An empty result is therefore ambiguous and callers look at rc. A caller that passes
    // its own sw can also see whether a failed call touched it.
    Bytes Transmit(KorvelAPDU& apdu, const std::string& command, unsigned long* rc,
                   unsigned short* sw = nullptr)
    {
        Bytes cmd = hex(command);
        unsigned char out[2048];
        unsigned long len = sizeof out;
        unsigned short s = 0;
        *rc = apdu.TransmitAPDU(cmd.data(), cmd.size(), out, &len, sw ? sw : &s);
        return *rc == 0 ? Bytes(out, out + len) : Bytes();
    }
    keysim::Card card;
};

TEST_F(Channel, NegotiationStoresTheKeyTheKeyUses)
{
    ktest::CardDevice device(card);
    Negotiate(&device);
    Bytes key = StoredKey(&device);
    ASSERT_EQ(key.size(), 8u);
    // A second opening finds the key in the segment: nothing is sent.
    card.ClearLog();
    // Had the stored key been ignored, this call would have negotiated again and left commands in
    // the log just cleared.
    ASSERT_EQ(CDeviceMgr::GetApduEncRand(&device, false), 0u);
    EXPECT_TRUE(card.Log().empty());

    // A read of 16 bytes wrapped: 5 bytes make a 17-byte command whose block
    // is the command's length low byte first, the command and 80.
    KorvelAPDU apdu(&device);
    // The file is selected before the recorded commands are cleared, so the one command examined
    // below is the read itself.
    ASSERT_EQ(apdu.SelectFile(0x0001), 0x9000);
    device.commands.clear();
    unsigned char out[16];
    unsigned long len = sizeof out;
    ASSERT_EQ(apdu.ReadBin(0, 0x10, out, &len), 0x9000);
    keysim::Bytes file = card.FileContent(1);
    EXPECT_EQ(Bytes(out, out + len), Bytes(file.begin(), file.begin() + 16));
    ASSERT_EQ(device.commands.size(), 1u);
    const Bytes& w = device.commands[0];
    // The 17 bytes are a 7-byte header, one 8-byte cipher block and 2 closing bytes. The header is
    // E0 2B 00 00 followed by the block length in three bytes, 00 00 08.
    ASSERT_EQ(w.size(), 17u);
    EXPECT_EQ(toHex(Bytes(w.begin(), w.begin() + 7)), "E02B0000000008");
    EXPECT_EQ(toHex(Bytes(w.end() - 2, w.end())), "0000");
    // Length (2 bytes), command (5) and the 80 marker (1) make exactly 8, so no zero bytes follow.
    // Decrypting with the key read from shared memory also shows that this is the key the channel
    // really uses.
    EXPECT_EQ(toHex(kref::decrypt("DES-ECB", key, {}, Bytes(w.begin() + 7, w.end() - 2))),
              "050000B0000010"
              "80");
    // 6 bytes of command and its length fill a block: a whole block of padding.
    device.commands.clear();
    unsigned char d = 0x11;
    ASSERT_EQ(apdu.UpdateBin(0, &d, 1), 0x9000);
    ASSERT_EQ(device.commands.size(), 1u);
    // Byte 6 is the low byte of the three-byte length. The update command is 00 D6 00 00 01 11,
    // and 2 + 6 = 8 leaves no room for the 80 marker, so the padding takes a second block and the
    // length becomes 16.
    EXPECT_EQ(device.commands[0][6], 16);
    EXPECT_EQ(
        toHex(kref::decrypt("DES-ECB", key, {},
                            Bytes(device.commands[0].begin() + 7, device.commands[0].end() - 2))),
        "060000D600000111"
        "8000000000000000");
}

TEST_F(Channel, OnlyIdentityReadsAndTheCommunicationLockGoPlain)
{
    ktest::CardDevice device(card);
    Negotiate(&device);
    KorvelAPDU apdu(&device);
    unsigned char out[64];
    unsigned long len = sizeof out;
    // The calls are stored as lambdas and run one by one in the loop below, in table order. They
    // share out and len by reference, so those that return a length set len back to the full
    // buffer size first.
    struct
    {
        const char* name;
        std::function<unsigned short()> send;
        bool wrapped;
    } cases[] = {
        {"attribute",
         [&]
         {
             len = sizeof out;
             return apdu.GetAttr(out, &len);
         },
         false},
        {"serial text",
         [&]
         {
             len = sizeof out;
             return apdu.GetSerialNumber(out, &len);
         },
         false},
        {"lock status",
         [&]
         {
             len = sizeof out;
             return apdu.GetCommLockStatus(out, &len);
         },
         false},
        {"lock", [&] { return apdu.SetCommLock(); }, false},
        {"select", [&] { return apdu.SelectFile(0x0003); }, true},
        {"challenge", [&] { return apdu.GetChallenge(8, out); }, true},
        {"language", [&] { return apdu.SetDisplayLang(1); }, true},
        {"channel type", [&] { return apdu.GetDeviceChannelType(); }, true},
    };
    for (const auto& c : cases)
    {
        // Cleared before each call so that the single command found afterwards belongs to this
        // case, and index 0 can be used.
        device.commands.clear();
        EXPECT_EQ(c.send(), 0x9000) << c.name;
        ASSERT_EQ(device.commands.size(), 1u) << c.name;
        bool wrapped = device.commands[0][0] == 0xE0 && device.commands[0][1] == 0x2B;
        EXPECT_EQ(wrapped, c.wrapped) << c.name;
    }
}

TEST_F(Channel, MoreDataWrongLengthAndBusyAnswersPlainAndWrapped)
{
    for (bool secure : {false, true})
    {
        // Each pass uses a new card and device. The plain pass must have no session key at all,
        // since a stored one would make the channel wrap its reads.
        keysim::Card fresh;
        std::string error;
        ASSERT_TRUE(fresh.Init(ktest::cardConfig(secure ? "C002" : "C003"), error));
        ktest::CardDevice device(fresh);
        if (secure)
        {
            ASSERT_EQ(CDeviceMgr::GetApduEncRand(&device, false), 0u);
        }
        KorvelAPDU apdu(&device);
        ASSERT_EQ(apdu.SelectFile(0x0001), 0x9000);
        const keysim::Bytes content = fresh.FileContent(1);
        const Bytes file(content.begin(), content.end());
        // Exchanges count the read and its follow-ups. Busy with 5 polls takes 1 + 5 = 6. The
        // other cases need a single follow-up, even with a chunk of 32: the rest of the 160 bytes
        // is fetched in one go, not in pieces of 32.
        struct
        {
            keysim::ChannelCase kind;
            int chunk, polls;
            unsigned long exchanges;
        } cases[] = {
            {keysim::ChannelCase::MoreData, 32, 1, 2},
            {keysim::ChannelCase::MoreData, 0, 1, 2},
            {keysim::ChannelCase::WrongLength, 0, 1, 2},
            {keysim::ChannelCase::Busy, 0, 5, 6},
        };
        for (const auto& c : cases)
        {
            keysim::ChannelMode mode;
            mode.kind = c.kind;
            mode.chunk = c.chunk;
            mode.polls = c.polls;
            // Limits the special answer to READ BINARY.
            mode.filter.ins = 0xB0;
            fresh.SetChannelMode(mode);
            device.commands.clear();
            // Exactly the 0xA0 = 160 bytes asked for, so an answer joined from two parts must fit
            // without room to spare.
            unsigned char out[160];
            unsigned long len = sizeof out;
            EXPECT_EQ(apdu.ReadBin(0, 0xA0, out, &len), 0x9000);
            EXPECT_EQ(Bytes(out, out + len), file) << static_cast<int>(c.kind) << secure;
            EXPECT_EQ(device.commands.size(), c.exchanges) << static_cast<int>(c.kind) << secure;
            for (const Bytes& w : device.commands)
            {
                EXPECT_EQ(w[0] == 0xE0 && w[1] == 0x2B, secure) << "follow-ups wrapped alike";
            }
        }
        fresh.SetChannelMode(keysim::ChannelMode());
    }
}

// A key that stays busy, or keeps answering a wrong length, fails the call
// after the configured bound (400 ms here) instead of holding the card lock.
TEST_F(Channel, EndlessBusyAndWrongLengthAnswersStopAtTheBound)
{
    ktest::CardDevice device(card);
    KorvelAPDU apdu(&device);
    ASSERT_EQ(KorvelAPDU::GetWaitLimit(), 400u) << "from CardWaitTime";
    keysim::ChannelMode mode;
    mode.kind = keysim::ChannelCase::Busy;
    // The card must still be busy when the bound passes; otherwise the call would succeed and the
    // checks for an error and for the time spent would fail.
    mode.polls = 1000000;
    card.SetChannelMode(mode);
    auto start = std::chrono::steady_clock::now();
    unsigned long rc = 0;
    Transmit(apdu, "0084000008", &rc);
    long long spent = msSince(start);
    EXPECT_EQ(rc, TQ_ERROR_EXCHANGE);
    // The lower limit shows that the channel kept trying for the full wait instead of giving up at
    // the first busy answer. The upper one leaves slack for a slow machine.
    EXPECT_GE(spent, 400);
    EXPECT_LT(spent, 3000);
    // Shows that the time went into repeated polls and not into one long wait.
    EXPECT_GT(Count("E0C0000000"), 10u);
    card.SetChannelMode(keysim::ChannelMode());

    keysim::Injection endless;
    endless.sw = 0x6C08;
    // Unpaced resends run at well under a microsecond each: a million of
    // them can run out before the bound does.
    endless.count = std::numeric_limits<int>::max();
    // After 6C xx the channel follows up with a command whose INS is C0, so two injections are
    // needed: this one answers all the follow-ups, and the one for INS 84 answers the first
    // command and starts the loop.
    endless.filter.ins = 0xC0;
    card.Inject(endless);
    endless.count = 1;
    endless.filter.ins = 0x84;
    card.Inject(endless);
    start = std::chrono::steady_clock::now();
    Transmit(apdu, "0084000008", &rc);
    spent = msSince(start);
    EXPECT_EQ(rc, TQ_ERROR_EXCHANGE);
    EXPECT_GE(spent, 400);
    EXPECT_LT(spent, 3000);
    // The endless answer would otherwise meet the next command too. The same KorvelAPDU object
    // then works again, so running into the bound leaves no lasting state behind.
    card.ClearInjections();
    Bytes r = Transmit(apdu, "0084000008", &rc);
    EXPECT_EQ(rc, 0u);
    EXPECT_EQ(r.size(), 8u);
}

TEST_F(Channel, SpoiltWrappedAnswersAreRefused)
{
    ktest::CardDevice device(card);
    Negotiate(&device);
    KorvelAPDU apdu(&device);
    for (keysim::Tamper t : {keysim::Tamper::Length, keysim::Tamper::Padding})
    {
        // Spoils one answer only, so the second command of each round shows that the stored key is
        // still good.
        card.SetTamper(t, 1);
        unsigned long rc = 0;
        Transmit(apdu, "0084000008", &rc);
        EXPECT_EQ(rc, TQ_ERROR_EXCHANGE) << static_cast<int>(t);
        Transmit(apdu, "0084000008", &rc);
        EXPECT_EQ(rc, 0u) << "the next answer opens";
    }
    // The one C01C command comes from Negotiate at the start of the test.
    EXPECT_EQ(Count("C01C"), 1u) << "a spoilt answer is no reason to negotiate";
}

// The key forgot its session key (replugged, or the stored key is stale): the
// first bare answer to a wrapped command negotiates once more.
TEST_F(Channel, ABareAnswerNegotiatesOnceMore)
{
    ktest::CardDevice device(card);
    Negotiate(&device);
    Bytes before = StoredKey(&device);
    // Only the card forgets. Shared memory still holds the old key, so the next command goes out
    // wrapped and the card can't open it.
    card.ClearSessionKey();
    KorvelAPDU apdu(&device);
    unsigned long rc = 0;
    // The caller sees plain success: the channel negotiates, sends the command again under the new
    // key and returns that answer.
    Bytes r = Transmit(apdu, "0084000008", &rc);
    EXPECT_EQ(rc, 0u);
    EXPECT_EQ(r.size(), 8u);
    EXPECT_EQ(Count("C01C"), 2u);
    Bytes after = StoredKey(&device);
    EXPECT_EQ(after.size(), 8u);
    EXPECT_NE(after, before);

    // Bare answers to every envelope: one more negotiation, then the call fails.
    keysim::Injection bare;
    bare.sw = 0x6985;
    // More bare answers than one call uses up, so the failure comes from the channel's own limit
    // and not from the injection running out.
    bare.count = 5;
    bare.outer = true;
    // Matches the envelope E0 2B itself. The negotiation's own C0 commands don't match and get
    // through, which is why a third C01C is counted.
    bare.filter.cla = 0xE0;
    bare.filter.ins = 0x2B;
    card.Inject(bare);
    Transmit(apdu, "0084000008", &rc);
    EXPECT_EQ(rc, TQ_ERROR_EXCHANGE);
    EXPECT_EQ(Count("C01C"), 3u);
    EXPECT_EQ(card.PendingInjections(), 1u) << "two envelopes were sent, not more";
}

TEST_F(Channel, AnswersWithoutAStatusWordAndDeviceFailures)
{
    // An answer under two bytes has no room for a status word, and one whose last two bytes are
    // 0000 is treated as having none, even with data in front.
    struct
    {
        const char* answer;
    } cases[] = {{""}, {"90"}, {"0000"}, {"01020000"}};
    for (const auto& c : cases)
    {
        ktest::ScriptedDevice device;
        device.defaultAnswer = hex(c.answer);
        KorvelAPDU apdu(&device);
        unsigned long rc = 0;
        // A value no case returns, so any write to it by the failed call would show.
        unsigned short sw = 0xFFFF;
        Transmit(apdu, "00A40200020001", &rc, &sw);
        EXPECT_EQ(rc, TQ_ERROR_EXCHANGE) << c.answer;
        EXPECT_EQ(sw, 0xFFFF) << "the status word is left alone";
        // The typed calls have only a status word to return, so a failed exchange comes back as 0,
        // which callers must not take for an answer of the card.
        EXPECT_EQ(apdu.SelectFile(1), 0) << c.answer;
    }
    ktest::ScriptedDevice device;
    // The device's own error code is not passed on; the caller gets the general exchange error.
    device.failWith = 0x80100069;
    KorvelAPDU apdu(&device);
    unsigned long rc = 0;
    // Taken in whole seconds before the call, so the comparison also holds when both times fall in
    // the same second.
    uint64_t before = time(nullptr);
    Transmit(apdu, "00A40200020001", &rc);
    EXPECT_EQ(rc, TQ_ERROR_EXCHANGE);
    EXPECT_GE(GetLastExchangeTime(&device), before) << "set after a failure too";
    // The failure is switched off and the command list cleared, so that the error below can only
    // come from the closed state.
    device.m_dwOpened = 0;
    device.failWith = 0;
    device.commands.clear();
    Transmit(apdu, "00A40200020001", &rc);
    EXPECT_EQ(rc, TQ_ERROR_EXCHANGE);
    EXPECT_TRUE(device.commands.empty()) << "a closed device gets nothing";
    // Without a device the result is an argument error, distinct from the exchange error of a
    // closed one.
    KorvelAPDU none(nullptr);
    Transmit(none, "00A40200020001", &rc);
    EXPECT_EQ(rc, TQ_ERROR_INVALID_ARG);
}

TEST_F(Channel, WrappedCommandsUpToTheBlockLimit)
{
    Bytes key = kref::random(8);
    unsigned char out[TQ_SM_MAX_COMMAND];
    // The lengths sit in pairs around block edges: the last that still fits its blocks and the
    // first that needs one more. The last pair does this at the limit of 1024 bytes.
    for (unsigned long length : {5UL, 6UL, 13UL, 14UL, 1021UL, 1022UL})
    {
        Bytes cmd = kref::random(length);
        unsigned long outLen = sizeof out;
        unsigned long rc =
            KorvelAPDU::EncAPDU(cmd.data(), length, out, &outLen, key.data(), 8, true);
        // Two length bytes, the command and at least one padding byte, rounded up to whole blocks.
        // For 13: 15 / 8 * 8 + 8 = 16; for 14: 16 / 8 * 8 + 8 = 24. 1021 gives exactly 1024 and
        // passes, 1022 gives 1032 and is refused.
        unsigned long n = (length + 2) / 8 * 8 + 8;
        if (n > 1024)
        {
            EXPECT_EQ(rc, TQ_ERROR_BUFFER_TOO_SMALL) << length;
            continue;
        }
        ASSERT_EQ(rc, 0u) << length;
        // The 9 extra bytes are the 7-byte header and the 2 closing bytes.
        ASSERT_EQ(outLen, n + 9) << length;
        Bytes plain = kref::decrypt("DES-ECB", key, {}, Bytes(out + 7, out + 7 + n));
        // The expected block is built without the kernel's code. The length is low byte first:
        // 1021 is 03FD and starts the block as FD 03.
        Bytes expected = kref::pad80(
            kref::concat(
                {static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8)}, cmd),
            8);
        EXPECT_EQ(plain, expected) << length;
    }
}

// The device certificate is read in pieces of 255 bytes; one that does not
// verify ends the negotiation before the exchange.
TEST_F(Channel, DeviceCertificatePiecesAndRefusedCertificates)
{
    ktest::CardDevice device(card);
    // The first read takes 2 bytes at offset 0, and the content follows from offset 2. For 300
    // bytes the second piece starts at 2 + 255 = 257, written 0101, and asks for 2D = 45 bytes. At
    // 510 the second piece is full and no empty third read follows.
    struct
    {
        size_t length;
        std::vector<std::string> reads;
    } pieces[] = {
        {255,
         {"C01A0000020001"
          "02",
          "C01A0002020001"
          "FF"}},
        {300,
         {"C01A0000020001"
          "02",
          "C01A0002020001"
          "FF",
          "C01A0101020001"
          "2D"}},
        {510,
         {"C01A0000020001"
          "02",
          "C01A0002020001"
          "FF",
          "C01A0101020001"
          "FF"}},
    };
    Bytes real = card.DeviceCertificate();
    for (const auto& p : pieces)
    {
        // Cuts the card's real certificate to the wanted length. It must have at least 510 bytes,
        // or the range would run past its end.
        Bytes content(real.begin(), real.begin() + p.length);
        card.SetDeviceObject(keysim::Bytes(content.begin(), content.end()));
        card.ClearLog();
        unsigned char cert[2048];
        unsigned long len = sizeof cert;
        ASSERT_EQ(IN_ReadDevCertType2(&device, 0, cert, &len), 0u);
        EXPECT_EQ(Bytes(cert, cert + len), content);
        EXPECT_EQ(Seen(), p.reads) << p.length;
        card.ClearLog();
        unsigned char key[8];
        len = sizeof key;
        // A cut certificate reads without error but can't verify, so the negotiation stops after
        // the same reads.
        EXPECT_EQ(IN_GenSessionKeyType2(&device, key, &len), TQ_ERROR_FAILED);
        EXPECT_EQ(Seen(), p.reads) << "nothing but the certificate reads";
    }
    card.SetDeviceObject(keysim::Bytes());

    for (const char* credential : {"untrusted", "expired", "rsa2048"})
    {
        keysim::Card other;
        std::string error;
        ASSERT_TRUE(other.Init(ktest::cardConfig("C010", credential), error)) << error;
        ktest::CardDevice d(other);
        unsigned char key[8];
        unsigned long len = sizeof key;
        EXPECT_EQ(IN_GenSessionKeyType2(&d, key, &len), TQ_ERROR_FAILED) << credential;
        // The first four hex digits are the class and instruction bytes; C01A is the certificate
        // read, so nothing of the key exchange itself was sent.
        for (const keysim::LogEntry& e : other.Log())
            EXPECT_EQ(keysim::ToHex(e.command).substr(0, 4), "C01A") << credential;
        EXPECT_FALSE(other.HasSessionKey()) << credential;
        // The same refusal through the device manager, which must not leave a key in shared memory
        // either.
        EXPECT_NE(CDeviceMgr::GetApduEncRand(&d, false), 0u) << credential;
        EXPECT_EQ(StoredKey(&d).size(), 0u) << credential;
    }
}

TEST_F(Channel, SpoiltNegotiationAnswersLeaveNoKey)
{
    ktest::CardDevice device(card);
    // These answers are spoilt after the certificate was accepted, so unlike a refused certificate
    // they are noticed only once the exchange command has gone out.
    for (keysim::Tamper t : {keysim::Tamper::Echo, keysim::Tamper::Signature})
    {
        card.SetTamper(t, 1);
        EXPECT_EQ(CDeviceMgr::GetApduEncRand(&device, false), TQ_ERROR_FAILED);
        EXPECT_EQ(StoredKey(&device).size(), 0u);
    }
    Negotiate(&device);
    EXPECT_EQ(StoredKey(&device).size(), 8u);
    // Two refused attempts and the good one each sent C01C. A failed attempt doesn't block the
    // next.
    EXPECT_EQ(Count("C01C"), 3u);
}

TEST_F(Channel, NegotiationArguments)
{
    ktest::CardDevice device(card);
    unsigned char key[8];
    // One byte less than the session key needs.
    unsigned long len = 7;
    EXPECT_EQ(IN_GenSessionKeyType2(&device, key, &len), TQ_ERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(IN_GenSessionKeyType2(&device, nullptr, &len), TQ_ERROR_INVALID_ARG);
    EXPECT_EQ(IN_GenSessionKeyType2(nullptr, key, &len), TQ_ERROR_INVALID_ARG);
    EXPECT_FALSE(IN_Verify509Cert(nullptr, 10));
    Bytes cert = card.DeviceCertificate();
    EXPECT_TRUE(IN_Verify509Cert(cert.data(), cert.size()));
    // An X.509 certificate ends with its signature value, so changing the last byte leaves the
    // structure readable and spoils only the signature.
    cert[cert.size() - 1] ^= 1;
    EXPECT_FALSE(IN_Verify509Cert(cert.data(), cert.size())) << "a spoilt signature";
    // Bad arguments are refused before anything is sent, and verifying a certificate needs no
    // card.
    EXPECT_TRUE(card.Log().empty());
}

class ChannelWithoutCAs : public Channel
{
    std::string settings() override
    {
        std::string s = ktest::keyMakerSettings(400);
        // Drops the CACertFile setting and all text after it. If the name were not found, substr
        // would keep the whole text and the trusted certificates with it.
        return s.substr(0, s.find("CACertFile"));
    }
};

TEST_F(ChannelWithoutCAs, NoTrustedCertificatesNoNegotiation)
{
    ktest::CardDevice device(card);
    EXPECT_EQ(CDeviceMgr::GetApduEncRand(&device, false), TQ_ERROR_FAILED);
    EXPECT_EQ(Count("C01C"), 0u);
    Bytes cert = card.DeviceCertificate();
    // The same certificate verifies in NegotiationArguments, where the settings name trusted ones.
    // With none configured the check refuses instead of letting it pass.
    EXPECT_FALSE(IN_Verify509Cert(cert.data(), cert.size()));
}
}  // namespace
