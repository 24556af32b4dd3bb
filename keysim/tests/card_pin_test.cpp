// The PIN commands, the security state, the button's press status with the
// key's initialisation, the factory identity object and the state file's PINs,
// through the card's in-process API, checked against the host's side written
// from the wire formats (PinReference.h).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "Card.h"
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
const std::string kUser = "907352";
const std::string kOfficer = "52937146";
const uint8_t U = keysim::kUserPin;
const uint8_t O = keysim::kOfficerPin;

std::string RunPath(const std::string& name)
{
    return std::string(KEYSIM_TEST_RUN_DIR) + "/" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name() + name;
}

keysim::CardConfig Config(const std::string& unit = "P001")
{
    keysim::CardConfig c;
    c.identity.unit = unit;
    c.deviceCert = kDevices + "/dev01.cert.der";
    c.deviceKey = kDevices + "/dev01.key.pem";
    return c;
}

// A settings file with the maker's values, as the system's Config.ini holds them.
struct MakerFile
{
    std::string path;
    std::string csp = "Keysim Pin Test CSP";
    std::string seeds[16];
    std::string purpose4 = "_ADFMASTER";
    explicit MakerFile(const std::string& p, bool withCsp = true, int skipSeed = -1) : path(p)
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << "\xEF\xBB\xBF; maker values\n[TQTokenInfo]\n";
        if (withCsp)
            out << "CSPName = " << csp << "\n";
        out << "[KeyMaker]\n";
        for (int i = 0; i < 16; ++i)
        {
            seeds[i] = "seed-" + std::to_string(i * 7919);
            if (i != skipSeed)
                out << "derivationSeed" << i << " =  " << seeds[i] << "\n";
        }
        out << "PurposeText3 = _MFEXTAUTH\nPurposeText4 = " << purpose4 << "\n";
    }
    ~MakerFile() { std::remove(path.c_str()); }
    Bytes UnblockKey(const Bytes& identity) const
    {
        return pinref::DeriveKey(csp + purpose4, identity, 0x3F01, seeds);
    }
};

class PinTest : public ::testing::Test
{
public:
    void SetUp() override { Start(Config()); }
    void Start(const keysim::CardConfig& cfg)
    {
        card.reset(new keysim::Card);
        std::string error;
        ASSERT_TRUE(card->Init(cfg, error)) << error;
    }
    Bytes Tx(const std::string& hex) { return card->Transmit(Hex(hex)); }
    Bytes Tx(const Bytes& cmd) { return card->Transmit(cmd); }
    Bytes Challenge()
    {
        Bytes a = Tx("0084000008");
        EXPECT_EQ(Sw(a), 0x9000);
        return Data(a);
    }
    uint16_t Verify(uint8_t ref, const std::string& pin)
    {
        Bytes c = Challenge();
        return Sw(Tx(pinref::VerifyCommand(ref, pin, c)));
    }
    uint16_t Change(uint8_t ref, const std::string& oldPin, const std::string& newPin,
                    bool macFlip = false)
    {
        Bytes c = Challenge();
        return Sw(Tx(pinref::ChangeCommand(ref, oldPin, newPin, c, macFlip)));
    }
    uint8_t Tries(uint8_t ref) { return card->PinRecord(ref).at(1); }
    std::unique_ptr<keysim::Card> card;
};

TEST_F(PinTest, PinRecordsOfANewKey)
{
    struct Case
    {
        const char* what;
        bool changed, initialised;
        const char* user;
    } cases[] = {
        {"default", false, true, "0A0A00000001"},
        {"--pin-changed", true, true, "0A0A01000001"},
        {"--uninitialised", false, false, "0A0A00000000"},
    };
    for (const Case& c : cases)
    {
        keysim::CardConfig cfg = Config();
        cfg.pins.userChanged = c.changed;
        cfg.pins.initialised = c.initialised;
        Start(cfg);
        EXPECT_EQ(Tx("C022020200"), Cat(Hex(c.user), Hex("9000"))) << c.what;
        EXPECT_EQ(Tx("C022020106"), Hex("0F0F00000001 9000")) << c.what;
        EXPECT_EQ(hostref::ToHex(card->PinRecord(U)), c.user) << c.what;
    }
    struct Bad
    {
        const char* cmd;
        uint16_t sw;
    } bad[] = {
        {"C022010200", 0x6A86}, {"C022020300", 0x6A86},   {"C022020005", 0x6A86},
        {"C022020205", 0x6700}, {"C02202020100", 0x6700}, {"0022020200", 0x6E00},
    };
    for (const Bad& b : bad)
        EXPECT_EQ(Sw(Tx(b.cmd)), b.sw) << b.cmd;
}

TEST_F(PinTest, TriesCountDownAndTheLockHoldsAtZero)
{
    struct Pin
    {
        uint8_t ref;
        std::string right;
        uint8_t limit;
    } pins[] = {{U, kUser, 10}, {O, kOfficer, 15}};
    for (const Pin& p : pins)
    {
        EXPECT_EQ(Verify(p.ref, p.right), 0x9000);
        for (int left = p.limit - 1; left >= 1; --left)
            EXPECT_EQ(Verify(p.ref, "000000"), 0x63C0 | left) << int(p.ref);
        EXPECT_EQ(Verify(p.ref, p.right), 0x9000) << "a right PIN fills the tries again";
        EXPECT_EQ(Tries(p.ref), p.limit);
        for (int left = p.limit - 1; left >= 0; --left)
            EXPECT_EQ(Verify(p.ref, "111111"), 0x63C0 | left);
        EXPECT_EQ(Tries(p.ref), 0);
        EXPECT_EQ(Verify(p.ref, p.right), 0x6983) << "locked: the right PIN is refused";
        EXPECT_EQ(Verify(p.ref, "111111"), 0x6983);
        EXPECT_EQ(Change(p.ref, p.right, "12345678"), 0x6983);
        EXPECT_EQ(Tries(p.ref), 0);
    }
}

TEST_F(PinTest, AChallengeServesOnlyTheNextCommand)
{
    Bytes c = Challenge();
    Bytes cmd = pinref::VerifyCommand(U, kUser, c);
    EXPECT_EQ(Sw(Tx(cmd)), 0x9000);
    EXPECT_EQ(Sw(Tx(cmd)), 0x6985) << "the challenge is used up";

    c = Challenge();
    EXPECT_EQ(Sw(Tx("00A40200020001")), 0x9000);
    EXPECT_EQ(Sw(Tx(pinref::VerifyCommand(U, kUser, c))), 0x6985) << "another command came between";
    c = Challenge();
    EXPECT_EQ(Sw(Tx(pinref::ChangeCommand(U, "000000", "11111111", Hex("0102030405060708")))),
              0x63C9)
        << "a cryptogram over another challenge is a wrong PIN";
    EXPECT_EQ(Sw(Tx(pinref::VerifyCommand(U, "000000", c))), 0x6985);
    EXPECT_EQ(Tries(U), 9) << "a command without a fresh challenge costs no try";
    EXPECT_EQ(Verify(U, kUser), 0x9000);

    struct Bad
    {
        Bytes cmd;
        uint16_t sw;
    } bad[] = {
        {Cat(Hex("C02001021700"), Bytes(22, 0)), 0x6700},
        {Cat(Hex("C020020218"), Bytes(24, 0)), 0x6A86},
        {Cat(Hex("C020010318"), Bytes(24, 0)), 0x6A86},
        {Cat(Hex("0020010218"), Bytes(24, 0)), 0x6E00},
        {Cat(Hex("C05E010233"), Bytes(51, 0)), 0x6700},
    };
    for (const Bad& b : bad)
    {
        Challenge();
        EXPECT_EQ(Sw(Tx(b.cmd)), b.sw) << hostref::ToHex(b.cmd);
    }
    EXPECT_EQ(Tries(U), 10);

    keysim::CardConfig cfg = Config();
    cfg.pins.initialised = false;
    Start(cfg);
    EXPECT_EQ(Verify(U, kUser), 0x6985) << "a user PIN that was never set";
    EXPECT_EQ(Tries(U), 10);
}

TEST_F(PinTest, SecurityStateFollowsThePins)
{
    struct Step
    {
        const char* what;
        std::function<void(PinTest&)> run;
        uint8_t state;
    } steps[] = {
        {"new key", [](PinTest&) {}, 0},
        {"officer", [](PinTest& t) { t.Verify(O, kOfficer); }, 2},
        {"user too", [](PinTest& t) { t.Verify(U, kUser); }, 3},
        {"officer again", [](PinTest& t) { t.Verify(O, kOfficer); }, 3},
        {"a wrong verify", [](PinTest& t) { t.Verify(O, "00000000"); }, 0},
        {"user", [](PinTest& t) { t.Verify(U, kUser); }, 3},
        {"reset", [](PinTest& t) { t.card->WarmReset(); }, 0},
        {"officer", [](PinTest& t) { t.Verify(O, kOfficer); }, 2},
        {"a wrong change keeps it", [](PinTest& t) { t.Change(U, "000000", "11111111"); }, 2},
        {"power loss", [](PinTest& t) { t.card->PowerLoss(); }, 0},
        {"a change", [](PinTest& t) { t.Change(U, kUser, "11111111"); }, 3},
    };
    for (Step& s : steps)
    {
        s.run(*this);
        EXPECT_EQ(card->CurrentSecurityState(), s.state) << s.what;
        EXPECT_EQ(Tx("C00C000001"), Cat(Bytes{s.state}, Hex("9000"))) << s.what;
    }
}

TEST_F(PinTest, ChangeTakesTheRightOldPinOnly)
{
    EXPECT_EQ(Change(U, "000000", "24681357"), 0x63C9);
    EXPECT_EQ(Change(U, kUser, "24681357", true), 0x63C8) << "a bad MAC is a wrong PIN";
    EXPECT_EQ(Change(U, kUser, "24681357"), 0x9000);
    EXPECT_EQ(hostref::ToHex(card->PinRecord(U)), "0A0A01000001") << "changed, tries full";
    EXPECT_EQ(Verify(U, kUser), 0x63C9) << "the old PIN is gone";
    EXPECT_EQ(Verify(U, "24681357"), 0x9000);

    EXPECT_EQ(Change(O, kOfficer, "87654321"), 0x9000);
    EXPECT_EQ(Verify(O, "87654321"), 0x9000);
    EXPECT_EQ(hostref::ToHex(card->PinRecord(O)), "0F0F01000001");
}

// A key whose attribute record is longer than the host keeps derives its
// unblocking key from the first 36 bytes, the identity the host knows.
TEST_F(PinTest, ALongAttributeRecordDerivesFromTheBytesTheHostKeeps)
{
    MakerFile maker(RunPath(".ini"));
    keysim::CardConfig cfg = Config();
    cfg.settingsFile = maker.path;
    cfg.attributeLength = 48;
    Start(cfg);
    const Bytes record = card->AttributeRecord();
    ASSERT_EQ(record.size(), 48u);
    ASSERT_EQ(Verify(O, kOfficer), 0x9000);
    EXPECT_EQ(Sw(Tx(pinref::UnblockCommand(maker.UnblockKey(record), "13572468"))), 0x6A80);
    EXPECT_EQ(Sw(Tx(pinref::UnblockCommand(
                  maker.UnblockKey(Bytes(record.begin(), record.begin() + 36)), "13572468"))),
              0x9000);
    EXPECT_EQ(Verify(U, "13572468"), 0x9000);
}

TEST_F(PinTest, UnblockWithTheOfficerPin)
{
    MakerFile maker(RunPath(".ini"));
    keysim::CardConfig cfg = Config();
    cfg.settingsFile = maker.path;
    Start(cfg);
    ASSERT_TRUE(card->HasUnblockKey());
    const Bytes key = maker.UnblockKey(card->AttributeRecord());
    for (int i = 0; i < 10; ++i)
        Verify(U, "000000");
    ASSERT_EQ(Tries(U), 0);

    EXPECT_EQ(Sw(Tx(pinref::UnblockCommand(key, "13572468"))), 0x6982) << "no officer PIN yet";
    ASSERT_EQ(Verify(O, kOfficer), 0x9000);
    Bytes good = pinref::UnblockCommand(key, "13572468");
    Bytes trailing = good;
    trailing.back() = 1;
    Bytes wrongKey = pinref::UnblockCommand(Bytes(16, 0x11), "13572468");
    struct Bad
    {
        const char* what;
        Bytes cmd;
        uint16_t sw;
    } bad[] = {
        {"sealed under another key", wrongKey, 0x6A80},
        {"trailing bytes not zero", trailing, 0x6A80},
        {"officer PIN", Cat(Hex("84240101"), Bytes(good.begin() + 4, good.end())), 0x6A86},
        {"P2", Cat(Hex("84240202"), Bytes(good.begin() + 4, good.end())), 0x6A86},
        {"length", Bytes(good.begin(), good.end() - 1), 0x6700},
        {"class", Cat(Hex("C0"), Bytes(good.begin() + 1, good.end())), 0x6E00},
    };
    for (const Bad& b : bad)
        EXPECT_EQ(Sw(Tx(b.cmd)), b.sw) << b.what;
    EXPECT_EQ(Tries(U), 0);

    EXPECT_EQ(Sw(Tx(good)), 0x9000);
    EXPECT_EQ(hostref::ToHex(card->PinRecord(U)), "0A0A00000001");
    EXPECT_EQ(Verify(U, kUser), 0x63C9);
    EXPECT_EQ(Verify(U, "13572468"), 0x9000) << "the new PIN is the one the key verifies";
    Verify(O, kOfficer);
    EXPECT_EQ(Sw(Tx(pinref::UnblockCommand(key, "99990000", 0x80))), 0x9000)
        << "class 80 without secure messaging";
    EXPECT_EQ(Verify(U, "99990000"), 0x9000);

    Start(Config());
    EXPECT_FALSE(card->HasUnblockKey());
    Verify(O, kOfficer);
    EXPECT_EQ(Sw(Tx(good)), 0x6A80) << "a key without settings has no unblocking key";
}

TEST_F(PinTest, MakerSettingsThatCannotServe)
{
    struct Case
    {
        const char* what;
        bool write, csp;
        int skipSeed;
        const char* reason;
    } cases[] = {
        {"missing file", false, true, -1, "cannot read"},
        {"no CSP name", true, false, -1, "CSPName"},
        {"a seed missing", true, true, 7, "DerivationSeed7"},
    };
    for (const Case& c : cases)
    {
        std::string path = RunPath(".ini");
        std::unique_ptr<MakerFile> file;
        if (c.write)
            file.reset(new MakerFile(path, c.csp, c.skipSeed));
        keysim::CardConfig cfg = Config();
        cfg.settingsFile = path;
        keysim::Card k;
        std::string error;
        EXPECT_FALSE(k.Init(cfg, error)) << c.what;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
}

TEST_F(PinTest, InitialisationWaitsForTheButton)
{
    struct Case
    {
        keysim::Button action;
        uint16_t sw;
        bool initialised;
    } cases[] = {
        {keysim::Button::Press, 0x9000, true},
        {keysim::Button::Refuse, 0x6002, false},
        {keysim::Button::Timeout, 0x6003, false},
    };
    const Bytes init = Cat(Hex("C002020214"), pinref::Sha1("20242025"));
    for (const Case& c : cases)
    {
        Start(Config());
        ASSERT_EQ(Change(U, kUser, "11112222"), 0x9000);
        ASSERT_EQ(Sw(Tx("00A40200020003")), 0x9000);
        ASSERT_EQ(Sw(Tx(Cat(Hex("00D6000004"), Hex("41424300")))), 0x9000);
        ASSERT_EQ(Sw(Tx("00A40200020004")), 0x9000);
        ASSERT_EQ(Sw(Tx("00D6000003 010203")), 0x9000);
        ASSERT_EQ(Sw(Tx("00A40200028002")), 0x9000);
        ASSERT_EQ(Sw(Tx("00D6000002 0101")), 0x9000);
        const Bytes tokenInfo = card->FileContent(0x0001);
        const Bytes containers = card->FileContent(0x0003);

        EXPECT_EQ(Sw(Tx(init)), 0x9001);
        EXPECT_EQ(Sw(Tx("D002020200")), 0x9001) << "no action yet";
        card->SetButton(c.action);
        EXPECT_EQ(Sw(Tx("D002020200")), c.sw);
        EXPECT_EQ(card->GetButton(), keysim::Button::None) << "the poll takes the action";
        EXPECT_EQ(Sw(Tx("D002020200")), 0x6985) << "nothing pending any more";
        EXPECT_EQ(card->FileContent(0x0001), tokenInfo) << "the label and token record stay";
        if (c.initialised)
        {
            EXPECT_EQ(hostref::ToHex(card->PinRecord(U)), "0A0A00000001");
            EXPECT_EQ(Verify(U, "20242025"), 0x9000);
            EXPECT_EQ(card->FileContent(0x0003), Bytes(1400, 0xFF));
            EXPECT_EQ(card->FileContent(0x0004), Bytes(4216, 0));
            EXPECT_EQ(card->FileContent(0x8002), Bytes(2048, 0));
        }
        else
        {
            EXPECT_EQ(hostref::ToHex(card->PinRecord(U)), "0A0A01000001");
            EXPECT_EQ(card->FileContent(0x0003), containers);
            EXPECT_EQ(Verify(U, "11112222"), 0x9000);
        }
    }
    EXPECT_EQ(Sw(Tx(Cat(Hex("C002020114"), Bytes(20, 0)))), 0x6A86);
    EXPECT_EQ(Sw(Tx(Cat(Hex("C002020213"), Bytes(19, 0)))), 0x6700);
}

TEST_F(PinTest, PressStatusHeadersAndTheButtonTimeOut)
{
    keysim::CardConfig cfg = Config();
    cfg.buttonTimeoutMs = 150;
    Start(cfg);
    const Bytes init = Cat(Hex("C002020214"), pinref::Sha1("20242025"));
    for (const char* poll : {"D002020200", "9022000000", "9444010000", "1000000000"})
    {
        EXPECT_EQ(Sw(Tx(poll)), 0x6985) << poll << ": nothing pending";
        ASSERT_EQ(Sw(Tx(init)), 0x9001);
        card->SetButton(keysim::Button::Refuse);
        EXPECT_EQ(Sw(Tx(poll)), 0x6002) << poll << " answers whatever its header";
    }
    ASSERT_EQ(Sw(Tx(init)), 0x9001);
    auto start = std::chrono::steady_clock::now();
    uint16_t sw = 0;
    while ((sw = Sw(Tx("D002020200"))) == 0x9001 &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(5))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(sw, 0x6003) << "nobody pressed within the button time-out";
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(140));
}

TEST_F(PinTest, InitialisationUnderSecureMessagingDropsTheSessionKey)
{
    hostref::Negotiation n =
        hostref::Negotiate([this](const Bytes& c) { return Tx(c); }, card->DeviceCertificate());
    ASSERT_FALSE(n.sessionKey.empty());
    const Bytes& key = n.sessionKey;
    Bytes inner;
    ASSERT_TRUE(hostref::Unwrap(
        key, Tx(hostref::Wrap(key, Cat(Hex("C002020214"), pinref::Sha1("20242025")))), inner));
    EXPECT_EQ(Sw(inner), 0x9001);
    card->SetButton(keysim::Button::Press);
    ASSERT_TRUE(hostref::Unwrap(key, Tx(hostref::Wrap(key, Hex("D002020200"))), inner))
        << "the press status's answer still comes wrapped";
    EXPECT_EQ(Sw(inner), 0x9000);
    EXPECT_FALSE(card->HasSessionKey());
    EXPECT_EQ(Sw(Tx("C022020200")), 0x9000) << "plain commands from then on";
}

TEST_F(PinTest, VerifyAndChangeCanWaitForTheButton)
{
    EXPECT_FALSE(card->SetConfirm(0x86, true)) << "signing never waits for the button";
    ASSERT_TRUE(card->SetConfirm(0x20, true));
    EXPECT_EQ(Verify(U, kUser), 0x9001);
    EXPECT_EQ(card->CurrentSecurityState(), 0) << "nothing happens before the press";
    card->SetButton(keysim::Button::Press);
    EXPECT_EQ(Sw(Tx("D020010200")), 0x9000);
    EXPECT_EQ(card->CurrentSecurityState(), 3);
    EXPECT_EQ(Verify(U, "000000"), 0x9001);
    card->SetButton(keysim::Button::Press);
    EXPECT_EQ(Sw(Tx("D020010200")), 0x63C9) << "the press gives the command's own answer";
    EXPECT_EQ(Verify(U, "000000"), 0x9001);
    card->SetButton(keysim::Button::Refuse);
    EXPECT_EQ(Sw(Tx("D020010200")), 0x6002);
    EXPECT_EQ(Tries(U), 9) << "a refused verify costs no try";

    ASSERT_TRUE(card->SetConfirm(0x20, false));
    ASSERT_TRUE(card->SetConfirm(0x5E, true));
    EXPECT_EQ(Verify(U, kUser), 0x9000);
    EXPECT_EQ(Change(U, kUser, "55556666"), 0x9001);
    card->SetButton(keysim::Button::Press);
    EXPECT_EQ(Sw(Tx("D05E010200")), 0x9000);
    ASSERT_TRUE(card->SetConfirm(0x5E, false));
    EXPECT_EQ(Verify(U, "55556666"), 0x9000);
}

TEST_F(PinTest, BirthIdObject)
{
    EXPECT_EQ(Sw(Tx("C01A0000020002 02")), 0x6A82) << "a key without a factory record";
    Bytes record(300);
    for (size_t i = 0; i < record.size(); ++i)
        record[i] = static_cast<uint8_t>(i * 31 + 7);
    keysim::CardConfig cfg = Config();
    cfg.birthId = record;
    Start(cfg);
    EXPECT_EQ(Tx("C01A0000020002 02"), Hex("012C 9000"));
    Bytes read;
    for (size_t off = 2; read.size() < record.size();)
    {
        size_t want = std::min<size_t>(224, record.size() - read.size());
        Bytes cmd = {0xC0, 0x1A, static_cast<uint8_t>(off >> 8), static_cast<uint8_t>(off), 0x02,
                     0x00, 0x02, static_cast<uint8_t>(want)};
        Bytes a = Tx(cmd);
        ASSERT_EQ(Sw(a), 0x9000);
        read = Cat(read, Data(a));
        off += want;
    }
    EXPECT_EQ(read, record);
    EXPECT_EQ(Sw(Tx("C01A012E020002 10")), 0x6B00) << "past the end";
    EXPECT_EQ(Sw(Tx("C01A0000020001 02")), 0x9000) << "the device certificate stays object 0001";
}

TEST_F(PinTest, TheStateFileKeepsThePins)
{
    const std::string path = RunPath(".state");
    std::remove(path.c_str());
    keysim::CardConfig cfg = Config("S101");
    cfg.stateFile = path;
    Start(cfg);
    EXPECT_EQ(Verify(U, "000000"), 0x63C9);
    EXPECT_EQ(Change(O, kOfficer, "11223344"), 0x9000);
    Start(cfg);
    EXPECT_EQ(Tries(U), 9);
    EXPECT_EQ(Verify(O, "11223344"), 0x9000);
    EXPECT_EQ(card->CurrentSecurityState(), 2);
    Start(cfg);
    EXPECT_EQ(card->CurrentSecurityState(), 0) << "the security state is not kept";

    // A file of the first version holds files only: the PINs are the new key's.
    Bytes v1;
    {
        std::ifstream in(path);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_EQ(text.compare(0, 15, "keysim-state 3\n"), 0) << text.substr(0, 20);
        std::string out = "keysim-state 1\n";
        size_t at = text.find('\n') + 1;
        while (at < text.size())
        {
            size_t end = text.find('\n', at);
            std::string line = text.substr(at, end - at);
            if (line.compare(0, 5, "file ") == 0 && line.compare(5, 4, "0005") != 0)
                out += line + "\n";
            at = end + 1;
        }
        out += "file 0005 " + std::string(86, '0').replace(0, 6, "111501") + "\n";
        std::ofstream(path, std::ios::trunc) << out;
    }
    Start(cfg);
    EXPECT_EQ(Tries(U), 10);
    EXPECT_EQ(Verify(O, kOfficer), 0x9000);
    EXPECT_EQ(card->FileContent(0x0005)[2], 0x01) << "the files of the old file are taken";

    const char* broken[] = {
        "keysim-state 1\npin 02 " /* pins need version 2 */
        "0000000000000000000000000000000000000000 0A0A00000001\n",
        "keysim-state 2\npin 03 0000000000000000000000000000000000000000 0A0A00000001\n",
        "keysim-state 2\npin 02 00 0A0A00000001\n",
        "keysim-state 2\npin 02 0000000000000000000000000000000000000000 0A0B00000001\n",
        "keysim-state 2\npin 02 0000000000000000000000000000000000000000 0A0A000000\n",
        "keysim-state 4\n",
    };
    for (const char* text : broken)
    {
        std::ofstream(path, std::ios::trunc) << text;
        keysim::Card k;
        std::string error;
        EXPECT_FALSE(k.Init(cfg, error)) << text;
        EXPECT_NE(error.find(path), std::string::npos) << error;
    }
    std::remove(path.c_str());
}

TEST(PinControl, ConfirmAndFileCommandsAndInfoLines)
{
    keysim::SimKey key;
    std::string error;
    ASSERT_TRUE(key.Init(Config(), keysim::UsbIdentity(), error)) << error;
    bool quit = false;
    struct Case
    {
        const char* line;
        bool ok;
    } cases[] = {{"confirm 20 on", true},    {"confirm 5E off", true}, {"confirm 46 on", true},
                 {"confirm 86 on", false},   {"confirm 20", false},    {"confirm 2 on", false},
                 {"confirm 20 maybe", false}};
    for (const Case& c : cases)
        EXPECT_EQ(key.Control(c.line, quit).compare(0, 3, "ok\n") == 0, c.ok) << c.line;
    EXPECT_TRUE(key.GetCard().Confirms(0x20));
    std::string file = key.Control("file 0005", quit);
    EXPECT_EQ(file, "ok\n" + std::string(86, '0') + "\n");
    EXPECT_EQ(key.Control("file 3F01", quit).compare(0, 6, "error:"), 0) << "a directory";
    EXPECT_EQ(key.Control("file 5", quit).compare(0, 6, "error:"), 0);
    std::string info = key.Info();
    EXPECT_NE(info.find("userpin=0A0A00000001\n"), std::string::npos) << info;
    EXPECT_NE(info.find("officerpin=0F0F00000001\n"), std::string::npos) << info;
    EXPECT_NE(info.find("security=0\n"), std::string::npos) << info;
    // The process id and the random plug id are numbers of no PIN: a PIN's
    // digits may turn up in them by chance.
    std::istringstream lines(info);
    for (std::string line; std::getline(lines, line);)
    {
        if (line.rfind("process=", 0) != 0 && line.rfind("plug=", 0) != 0)
        {
            EXPECT_EQ(line.find("907352"), std::string::npos) << "a PIN in the info: " << line;
        }
    }
}
}  // namespace
