// Transaction signing through the simulated key's in-process API: the data
// phase, the confirmation on the button with the signature delivered by the
// press status, the PIN the key asks for, the button's time-out, refusals and
// the display text of `info`. Every signature is checked by OpenSSL.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "Card.h"
#include "KeyPairReference.h"
#include "PinReference.h"
#include "SimKey.h"
#include "keysim_paths.h"

using hostref::Bytes;
using hostref::Cat;
using hostref::Data;
using hostref::Hex;
using hostref::Sw;

namespace
{
const std::string kDevices = KEYSIM_PKI_DEVICE_DIR;
const int kRsaPair = 1, kSm2Pair = 2;
const Bytes kPressStatus = Hex("D03C000000");
const Bytes kSignaturePoll = Hex("C03C000000");
const Bytes kEnd = Hex("C03A000000");

keysim::CardConfig Config(const std::string& programId, int buttonTimeoutMs = 60000)
{
    keysim::CardConfig c;
    c.identity.unit = "T001";
    c.identity.programId = programId;
    c.deviceCert = kDevices + "/dev01.cert.der";
    c.deviceKey = kDevices + "/dev01.key.pem";
    c.buttonTimeoutMs = buttonTimeoutMs;
    return c;
}

Bytes Text(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

std::string Digits(size_t value, int width)
{
    std::string s = std::to_string(value);
    return std::string(static_cast<size_t>(width) - s.size(), '0') + s;
}

// A block of the bank package: tag, decimal length of `width` digits, value.
Bytes Block(const std::string& tag, int width, const Bytes& value)
{
    return Cat(Text(tag + Digits(value.size(), width)), value);
}

// The program-1801 package: encoding, hash elements, text to show.
Bytes Package(const Bytes& hashElements, const std::string& shown)
{
    return Cat(Cat(Block("02", 10, Text("1000")), Block("01", 10, hashElements)),
               Block("00", 10, Text(shown)));
}

Bytes Start(int pair, uint16_t code)
{
    return {0xC0,
            0x36,
            0x00,
            0x00,
            0x04,
            0x30,
            static_cast<uint8_t>(pair),
            static_cast<uint8_t>(code >> 8),
            static_cast<uint8_t>(code)};
}

Bytes DataBlock(const Bytes& data)
{
    return Cat({0xC0, 0x38, 0x00, 0x00, static_cast<uint8_t>(data.size())}, data);
}

// SM3's initial value: the chaining value before any block.
const Bytes kSm3Iv = Hex("7380166F4914B2B9172442D7DA8A0600A96F30BC163138AAE38DEE4DB0FB0E4E");

class TransactionTest : public ::testing::Test
{
public:
    void Open(const keysim::CardConfig& cfg)
    {
        key.reset(new keysim::SimKey);
        std::string error;
        ASSERT_TRUE(key->Init(cfg, keysim::UsbIdentity(), error)) << error;
        ASSERT_EQ(VerifyUser(), 0x9000);
        ASSERT_EQ(Sw(Tx(Hex("C0460000090430010F0100111300"))), 0x9000);  // RSA-1024 in 3001
        ASSERT_EQ(Sw(Tx(Hex("C0460000090430020F0400111000"))), 0x9000);  // SM2 in 3002
        Bytes m =
            Tx(Hex("C07800010230"
                   "0180"));
        Bytes x = Tx(Hex("C07800010230"
                         "0220")),
              y = Tx(Hex("C07800020230"
                         "0220"));
        rsaPub = pkref::RsaPublic(Data(m));
        sm2Pub = pkref::Sm2Public(Data(x), Data(y));
        ASSERT_TRUE(rsaPub && sm2Pub);
    }
    Bytes Tx(const Bytes& cmd) { return key->GetCard().Transmit(cmd); }
    uint16_t VerifyUser(const std::string& pin = "907352")
    {
        Bytes c = Data(Tx(Hex("0084000008")));
        return Sw(Tx(pinref::VerifyCommand(keysim::kUserPin, pin, c)));
    }
    // Start, the data in blocks of 192 bytes, end.
    void Send(int pair, uint16_t code, const Bytes& data)
    {
        ASSERT_EQ(Sw(Tx(Start(pair, code))), 0x9000);
        for (size_t at = 0; at < data.size(); at += 192)
        {
            Bytes part(data.begin() + static_cast<long>(at),
                       data.begin() + static_cast<long>(std::min(data.size(), at + 192)));
            ASSERT_EQ(Sw(Tx(DataBlock(part))), 0x9000) << at;
        }
        ASSERT_EQ(Sw(Tx(kEnd)), 0x9000);
    }
    // The signature poll waits, the press goes to the press status.
    Bytes Press()
    {
        EXPECT_EQ(Sw(Tx(kSignaturePoll)), 0x9001);
        key->GetCard().SetButton(keysim::Button::Press);
        EXPECT_EQ(Sw(Tx(kSignaturePoll)), 0x9001);  // a press is left to the press status
        Bytes answer = Tx(kPressStatus);
        EXPECT_EQ(Sw(answer), 0x9000);
        EXPECT_EQ(Sw(Tx(kSignaturePoll)), 0x67CD);  // the transaction has ended
        return Data(answer);
    }

    std::unique_ptr<keysim::SimKey> key;
    pkref::Pkey rsaPub, sm2Pub;
};

// SM3 finished from its initial value equals OpenSSL's SM3 at every length
// around the block and padding boundaries.
TEST(Sm3Complete, FromTheInitialValueEqualsOpenSsl)
{
    for (size_t len : {0, 1, 31, 55, 56, 63, 64, 65, 119, 120, 128, 200, 1000})
    {
        Bytes msg = pkref::Random(len);
        EXPECT_EQ(keysim::CardCrypto::Sm3Complete(kSm3Iv, 0, msg), pkref::Digest("SM3", msg))
            << len;
    }
    EXPECT_TRUE(keysim::CardCrypto::Sm3Complete(kSm3Iv, 10, Bytes()).empty());
    EXPECT_TRUE(keysim::CardCrypto::Sm3Complete(Bytes(31), 0, Bytes()).empty());
}

// Program 1801, RSA: the key signs the package's digest inside its DigestInfo
// for each hash code; `info` shows the text while the key waits.
TEST_F(TransactionTest, Program1801RsaSignsThePackageDigest)
{
    Open(Config("1801"));
    const struct
    {
        uint16_t code;
        const char* md;
    } cases[] = {{0x0200, "SHA1"},   {0x0400, "SHA256"}, {0x0800, "SHA384"},
                 {0x1000, "SHA512"}, {0x0001, "SHA1"},   {0x0002, "SHA256"},
                 {0x0004, "SHA384"}, {0x0008, "SHA512"}, {0x0100, "MD5"}};
    for (const auto& c : cases)
    {
        Bytes hash = pkref::Digest(c.md, pkref::Random(300));
        Bytes package = Package(Block("12", 4, hash), "PAY 10.00 TO ACME");
        Send(kRsaPair, c.code, package);
        bool quit = false;
        std::string info = key->Control("info", quit);
        EXPECT_NE(info.find("\ntransaction=confirm\ndisplay=PAY 10.00 TO ACME\n"),
                  std::string::npos)
            << info;
        Bytes sig = Press();
        EXPECT_TRUE(pkref::RsaVerifyDigest(rsaPub.get(), c.md, hash, sig)) << c.md;
        info = key->Control("info", quit);
        EXPECT_NE(info.find("\ntransaction=none\ndisplay=\n"), std::string::npos) << info;
    }
}

// Program 1801, SM2: the key completes SM3 from the chaining value, the tail
// and the total length; here with nothing compressed yet (Z and a short part
// are the tail) — the kernel's exported chaining values are shown over the chain.
TEST_F(TransactionTest, Program1801Sm2CompletesTheHash)
{
    Open(Config("1801"));
    Bytes part = Text("<?xml?>tail");
    Bytes z =
        pkref::Sm2Z(pkref::BnParam(sm2Pub.get(), "qx", 32), pkref::BnParam(sm2Pub.get(), "qy", 32));
    ASSERT_EQ(z.size(), 32u);
    Bytes tail = Cat(z, part);
    Bytes total = {0, 0, 0, static_cast<uint8_t>(tail.size())};
    Bytes elements = Cat(Cat(Block("11", 4, total), Block("12", 4, kSm3Iv)), Block("13", 4, tail));
    Send(kSm2Pair, 0x4000, Package(elements, "SHOWN"));
    Bytes sig = Press();
    EXPECT_TRUE(pkref::Sm2VerifyMessage(sm2Pub.get(), "1234567812345678", part, sig));
}

// Other programs: the code's hash over all the data (SM2 with the default Z).
TEST_F(TransactionTest, OtherProgramsHashAllTheData)
{
    Open(Config("1001"));
    Bytes data = pkref::Random(1000);  // six blocks, the last one short
    Send(kRsaPair, 0x0400, data);
    EXPECT_TRUE(
        pkref::RsaVerifyDigest(rsaPub.get(), "SHA256", pkref::Digest("SHA256", data), Press()));
    Send(kSm2Pair, 0x4000, data);
    EXPECT_TRUE(pkref::Sm2VerifyMessage(sm2Pub.get(), "1234567812345678", data, Press()));
}

// Refuse and time-out on the button, by the signature poll and by the press
// status; no action at all ends with the button time-out.
TEST_F(TransactionTest, RefusalAndTimeOutEndTheTransaction)
{
    Open(Config("1001", 150));
    const struct
    {
        keysim::Button action;
        Bytes poll;
        uint16_t sw;
    } cases[] = {{keysim::Button::Refuse, kSignaturePoll, 0x6002},
                 {keysim::Button::Refuse, kPressStatus, 0x6002},
                 {keysim::Button::Timeout, kSignaturePoll, 0x6003},
                 {keysim::Button::Timeout, kPressStatus, 0x6003}};
    for (const auto& c : cases)
    {
        Send(kRsaPair, 0x0200, Text("data"));
        key->GetCard().SetButton(c.action);
        EXPECT_EQ(Sw(Tx(c.poll)), c.sw);
        EXPECT_EQ(Sw(Tx(kSignaturePoll)), 0x67CD);
        EXPECT_EQ(key->GetCard().TransactionPhase(), "none");
    }
    Send(kRsaPair, 0x0200, Text("data"));
    EXPECT_EQ(Sw(Tx(kPressStatus)), 0x9001);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(Sw(Tx(kSignaturePoll)), 0x6003);
    EXPECT_EQ(Sw(Tx(kPressStatus)), 0x6985);  // nothing pending
}

// Without the user PIN the key answers D1 05 and keeps the press; after the
// verification the press status delivers the signature.
TEST_F(TransactionTest, TheKeyAsksForTheUserPin)
{
    Open(Config("1001"));
    ASSERT_EQ(VerifyUser("000000") & 0xFFF0, 0x63C0);  // the security state ends
    Bytes data = Text("transfer");
    Send(kRsaPair, 0x0400, data);
    key->GetCard().SetButton(keysim::Button::Press);
    EXPECT_EQ(Sw(Tx(kSignaturePoll)), 0xD105);
    EXPECT_EQ(Sw(Tx(kPressStatus)), 0xD105);
    ASSERT_EQ(VerifyUser(), 0x9000);
    Bytes answer = Tx(Hex("D020010200"));  // the press status after the verify's header
    ASSERT_EQ(Sw(answer), 0x9000);
    EXPECT_TRUE(pkref::RsaVerifyDigest(rsaPub.get(), "SHA256", pkref::Digest("SHA256", data),
                                       Data(answer)));
}

// One transaction at a time: a second start during the data phase is refused
// and the first completes; after its end a new start replaces it.
TEST_F(TransactionTest, OneTransactionAtATime)
{
    Open(Config("1001"));
    Bytes first = Text("first");
    ASSERT_EQ(Sw(Tx(Start(kRsaPair, 0x0400))), 0x9000);
    EXPECT_EQ(Sw(Tx(Start(kSm2Pair, 0x4000))), 0x6985);
    ASSERT_EQ(Sw(Tx(DataBlock(first))), 0x9000);
    ASSERT_EQ(Sw(Tx(kEnd)), 0x9000);
    EXPECT_TRUE(
        pkref::RsaVerifyDigest(rsaPub.get(), "SHA256", pkref::Digest("SHA256", first), Press()));

    Send(kRsaPair, 0x0400, first);
    ASSERT_EQ(Sw(Tx(Start(kSm2Pair, 0x4000))), 0x9000);  // the ended one gives way
    EXPECT_EQ(Sw(Tx(kSignaturePoll)), 0x67CD);
    EXPECT_EQ(Sw(Tx(kPressStatus)), 0x6985);
    Bytes second = Text("second");
    ASSERT_EQ(Sw(Tx(DataBlock(second))), 0x9000);
    ASSERT_EQ(Sw(Tx(kEnd)), 0x9000);
    EXPECT_TRUE(pkref::Sm2VerifyMessage(sm2Pub.get(), "1234567812345678", second, Press()));

    Send(kRsaPair, 0x0400, first);
    key->Unplug();
    key->Plug();
    EXPECT_EQ(Sw(Tx(kSignaturePoll)), 0x67CD);  // an unplug ends it
}

// The answers that refuse a command, each without starting or changing anything.
TEST_F(TransactionTest, RefusedCommands)
{
    Bytes good = Package(Block("12", 4, Bytes(32, 0x11)), "x");
    const struct
    {
        const char* what;
        std::vector<Bytes> before;
        Bytes command;
        uint16_t sw;
    } cases[] = {
        {"no pair", {}, Start(7, 0x0400), 0x6A82},
        {"SM2 pair, SHA-256", {}, Start(kSm2Pair, 0x0400), 0x6A86},
        {"RSA pair, SM3", {}, Start(kRsaPair, 0x4000), 0x6A86},
        {"unknown code", {}, Start(kRsaPair, 0x0003), 0x6A86},
        {"start P1", {}, Hex("C03601000430010400"), 0x6A86},
        {"start Lc",
         {},
         Hex("C0360000033001"
             "04"),
         0x6700},
        {"data without start", {}, DataBlock(Text("x")), 0x67CD},
        {"end without start", {}, kEnd, 0x67CD},
        {"poll without start", {}, kSignaturePoll, 0x67CD},
        {"block of 193",
         {Start(kRsaPair, 0x0400)},
         Cat(Hex("C03800000000C1"), Bytes(193, 1)),
         0x6700},
        {"end without data", {Start(kRsaPair, 0x0400)}, kEnd, 0x66FE},
        {"bad package", {Start(kRsaPair, 0x0400), DataBlock(Text("<?xml?>"))}, kEnd, 0x66FE},
        {"digest of another hash", {Start(kRsaPair, 0x0200), DataBlock(good)}, kEnd, 0x66FE},
    };
    for (const auto& c : cases)
    {
        Open(Config("1801"));
        for (const Bytes& b : c.before)
            ASSERT_EQ(Sw(Tx(b)), 0x9000) << c.what;
        EXPECT_EQ(Sw(Tx(c.command)), c.sw) << c.what;
        EXPECT_EQ(Sw(Tx(kSignaturePoll)), 0x67CD) << c.what;  // no confirmation began
    }
    // 4 KiB in all.
    ASSERT_EQ(Sw(Tx(Start(kRsaPair, 0x0400))), 0x9000);
    for (int i = 0; i < 21; ++i)
        ASSERT_EQ(Sw(Tx(DataBlock(Bytes(192, 1)))), 0x9000) << i;
    EXPECT_EQ(Sw(Tx(DataBlock(Bytes(64, 1)))), 0x9000);
    EXPECT_EQ(Sw(Tx(DataBlock(Bytes(1, 1)))), 0x6700);
}
}  // namespace
