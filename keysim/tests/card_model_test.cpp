// The card model through its in-process API: identity records, files, card
// random, the device certificate and the negotiation, secure messaging, the
// channel's answer cases, injected status words, the APDU log and the state file.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <thread>

#include "Card.h"
#include "HostReference.h"
#include "keysim_paths.h"

using hostref::Bytes;
using hostref::Cat;
using hostref::Data;
using hostref::Hex;
using hostref::Sw;

namespace
{
// Directory set at build time that holds one certificate and key pair for each device name.
const std::string kDevices = KEYSIM_PKI_DEVICE_DIR;

// Takes the certificate and the private key from the same device name, so the pair matches unless
// a test overwrites one path. Fields not set here keep their defaults, and tests change only what
// they examine.
keysim::CardConfig Config(const std::string& unit, const std::string& device = "dev01")
{
    keysim::CardConfig c;
    c.identity.unit = unit;
    c.deviceCert = kDevices + "/" + device + ".cert.der";
    c.deviceKey = kDevices + "/" + device + ".key.pem";
    return c;
}

// GoogleTest builds a new fixture object for each test, so the card, its session key, selected
// file, log and armed faults start fresh and no test depends on another.
class CardTest : public ::testing::Test
{
protected:
    // A fatal assertion here makes GoogleTest skip the test body, so no test runs against a card
    // whose Init failed.
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(card.Init(Config("T001"), error)) << error;
    }
    Bytes Tx(const std::string& hex) { return card.Transmit(Hex(hex)); }
    Bytes Tx(const Bytes& cmd) { return card.Transmit(cmd); }
    // Wraps the card as the transport function that the host reference helpers call. The lambda
    // captures this, so it must not outlive the fixture.
    hostref::Transmit Fn()
    {
        return [this](const Bytes& c) { return card.Transmit(c); };
    }
    // Runs a full negotiation on the fixture's card, which replaces any earlier session key.
    // ASSERT macros need a void function, so the checks here are EXPECT and the caller continues
    // even after a failure; several callers therefore assert the key size themselves.
    Bytes SessionKey()
    {
        hostref::Negotiation n = hostref::Negotiate(Fn(), card.DeviceCertificate());
        EXPECT_TRUE(n.echoOk && n.signatureOk) << hostref::ToHex(n.answer);
        return n.sessionKey;
    }
    keysim::Card card;
};

// An ATR walk written from ISO/IEC 7816-3: the interface bytes that each TD
// announces, K historical bytes, and TCK when a protocol other than T=0 is offered.
struct AtrShape
{
    // Set only at the end of the walk. An early return leaves it false, with the other fields
    // possibly half filled.
    bool ok = false;
    size_t historicalAt = 0;
    size_t historical = 0;
    // An ordered set, so its last element is the highest protocol number; the TCK rule in ParseAtr
    // relies on that.
    std::set<int> protocols;
};

// Walks the record group by group and then checks that the computed length equals the real one, so
// both missing and surplus bytes give ok = false.
AtrShape ParseAtr(const Bytes& atr)
{
    AtrShape s;
    if (atr.size() < 2 || atr[0] != 0x3B)
        return s;
    // The low half of T0 is the number of historical bytes and the high half is the first presence
    // mask. A T0 of 0x9F, for example, means 15 historical bytes and a mask of 9, that is TA and
    // TD.
    s.historical = atr[1] & 0x0F;
    // Index of the last byte consumed, not of the next one. Adding the size of a group therefore
    // lands on its last byte, which is TD whenever TD is present.
    size_t at = 1;
    uint8_t y = atr[1] >> 4;
    for (;;)
    {
        // One interface byte follows for each bit set in the mask: a mask of 9 has two bits, so
        // two bytes.
        size_t count = __builtin_popcount(y);
        bool td = y & 0x8;
        // Stops before reading beyond the record when a mask announces more bytes than are left.
        if (at + count >= atr.size())
            return s;
        at += count;
        if (!td)
            break;
        // TD names a protocol in its low half and carries the mask of the next group in its high
        // half, which keeps the loop going until a group has no TD.
        s.protocols.insert(atr[at] & 0x0F);
        y = atr[at] >> 4;
    }
    s.historicalAt = at + 1;
    // An empty set means that no TD was present, which implies T=0 alone and hence no check byte.
    // Otherwise one protocol above 0 is enough to require it.
    bool tck = !s.protocols.empty() && *s.protocols.rbegin() != 0;
    size_t total = s.historicalAt + s.historical + (tck ? 1 : 0);
    // The sum leaves out the first byte, TS, and takes in TCK itself, so a correct record gives 0.
    uint8_t x = 0;
    for (size_t i = 1; i < atr.size(); ++i)
        x ^= atr[i];
    s.ok = total == atr.size() && (!tck || x == 0);
    return s;
}
}  // namespace

// The expected numbers fix the layout: 32 bytes less 15 historical bytes and one TCK put the first
// historical byte at index 16. The historical bytes open with the prefix KSIM and the unit T001.
TEST_F(CardTest, AttributeRecordIsAWellFormedAtrOfThirtyTwoBytes)
{
    Bytes a = Tx("00F6000000");
    ASSERT_EQ(Sw(a), 0x9000);
    Bytes atr = Data(a);
    ASSERT_EQ(atr.size(), 32u);
    AtrShape s = ParseAtr(atr);
    EXPECT_TRUE(s.ok) << hostref::ToHex(atr);
    EXPECT_EQ(s.historical, 15u);
    EXPECT_TRUE(s.protocols.count(1)) << "T=1 offered";
    EXPECT_FALSE(s.protocols.count(0));
    EXPECT_EQ(std::string(atr.begin() + s.historicalAt, atr.begin() + s.historicalAt + 8),
              "KSIMT001");
    EXPECT_EQ(atr, card.AttributeRecord());
}

// A longer record: the 32 bytes that identify the key, then filler; lengths
// outside 32 to 255 are refused.
TEST(CardIdentity, AttributeRecordOfAnotherLength)
{
    // The rows sit on both sides of each limit: 31 and 32 at the lower end, 255 and 256 at the
    // upper.
    struct
    {
        int length;
        bool ok;
    } cases[] = {{31, false}, {32, true}, {40, true}, {255, true}, {256, false}};
    // Reference card of the same unit with the default length. Each accepted longer record must
    // begin with exactly its 32 bytes.
    keysim::Card plain;
    std::string error;
    ASSERT_TRUE(plain.Init(Config("A001"), error)) << error;
    for (const auto& c : cases)
    {
        keysim::CardConfig cfg = Config("A001");
        cfg.attributeLength = c.length;
        keysim::Card card;
        ASSERT_EQ(card.Init(cfg, error), c.ok) << c.length << " " << error;
        if (!c.ok)
            continue;
        Bytes a = card.Transmit(Hex("00F6000000"));
        ASSERT_EQ(Sw(a), 0x9000) << c.length;
        Bytes record = Data(a);
        EXPECT_EQ(record.size(), static_cast<size_t>(c.length));
        EXPECT_EQ(Bytes(record.begin(), record.begin() + 32), plain.AttributeRecord()) << c.length;
        EXPECT_EQ(record, card.AttributeRecord());
    }
}

// Le 0x21 asks for the whole text of 33 bytes. Prefix and unit have fixed places, 0 to 3 and 4 to
// 7, while the program id runs from 8 to the semicolon, here at index 12.
TEST_F(CardTest, SerialTextCarriesPrefixUnitAndProgramId)
{
    Bytes a = Tx("00F6030021");
    ASSERT_EQ(Sw(a), 0x9000);
    Bytes s = Data(a);
    ASSERT_EQ(s.size(), 33u);
    std::string text(s.begin(), s.end());
    EXPECT_EQ(text.substr(0, 4), "KSIM");
    EXPECT_EQ(text.substr(4, 4), "T001");
    size_t semi = text.find(';');
    ASSERT_NE(semi, std::string::npos);
    EXPECT_EQ(text.substr(8, semi - 8), "1801");
}

// A stored serial value of its own: 00 F6 04 answers it whole, the token
// information's serial field holds its first 16 bytes with no blank or
// terminator left, and the serial text keeps the program id.
TEST(CardIdentity, AStoredSerialValueOfItsOwn)
{
    // The values are 16, 32 and 33 characters long. 33 is the longest accepted, since the loop
    // below shows 34 refused; the field column is the value cut to 16 characters.
    const struct
    {
        std::string value, field;
    } cases[] = {{"KSIMT01616CHARS!", "KSIMT01616CHARS!"},
                 {"KSIMT016-thirty-three-characters", "KSIMT016-thirty-"},
                 {"KSIMT016-thirty-three-characters!", "KSIMT016-thirty-"}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.value);
        keysim::CardConfig cfg = Config("T016");
        cfg.identity.storedSerial = c.value;
        keysim::Card card;
        std::string error;
        ASSERT_TRUE(card.Init(cfg, error)) << error;
        Bytes a = card.Transmit(Hex("00F6040000"));
        ASSERT_EQ(Sw(a), 0x9000);
        const Bytes stored = Data(a);
        EXPECT_EQ(std::string(stored.begin(), stored.end()), c.value);
        a = card.Transmit(Hex("00F6030021"));
        ASSERT_EQ(Sw(a), 0x9000);
        const Bytes text = Data(a);
        ASSERT_EQ(text.size(), 33u);
        // The explicit length of 14 is needed because the expected text contains a zero byte, at
        // which the one-argument string constructor would stop. It covers 8 characters of prefix
        // and unit, 4 of program id, the semicolon and the zero.
        EXPECT_EQ(std::string(text.begin(), text.begin() + 14), std::string("KSIMT0161801;\0", 14));
        const Bytes info = card.FileContent(0x0001);
        ASSERT_EQ(info.size(), 160u);
        // The serial field covers bytes 80 to 95. A value of 16 or more characters fills it
        // completely, so byte 96 must already be the low byte of the flags.
        EXPECT_EQ(std::string(info.begin() + 80, info.begin() + 96), c.field);
        EXPECT_EQ(info[96], 0x0C) << "the flags follow at once";
    }
    // Three reasons for refusal: one character too many, a semicolon, which the serial text uses
    // as its separator, and a blank.
    for (const std::string& bad :
         {std::string(34, 'K'), std::string("KSIM;T016"), std::string("KSIM T016")})
    {
        keysim::CardConfig cfg = Config("T016");
        cfg.identity.storedSerial = bad;
        keysim::Card card;
        std::string error;
        EXPECT_FALSE(card.Init(cfg, error)) << bad;
        EXPECT_FALSE(error.empty());
    }
}

// Both cards use the same device certificate, so the unit alone accounts for the differences.
TEST(CardIdentity, KeysOfOtherUnitsHaveOtherIdentities)
{
    keysim::Card a, b;
    std::string error;
    ASSERT_TRUE(a.Init(Config("U001"), error)) << error;
    ASSERT_TRUE(b.Init(Config("U002"), error)) << error;
    EXPECT_NE(a.AttributeRecord(), b.AttributeRecord());
    EXPECT_NE(a.SerialText(), b.SerialText());
    EXPECT_EQ(ParseAtr(b.AttributeRecord()).ok, true);
}

TEST(CardIdentity, BadSettingsAreRefused)
{
    // Each row spoils one setting and keeps the others valid: a unit of 3 or 5 characters, a
    // prefix of 3, a program id that is too long, holds a semicolon or is empty, and a device
    // without files.
    struct Case
    {
        std::string unit, prefix, program, device;
    } cases[] = {
        {"T01", "KSIM", "1801", "dev01"},      {"T0001", "KSIM", "1801", "dev01"},
        {"T001", "KSI", "1801", "dev01"},      {"T001", "KSIM", "12345678", "dev01"},
        {"T001", "KSIM", "18;1", "dev01"},     {"T001", "KSIM", "", "dev01"},
        {"T001", "KSIM", "1801", "nosuchdev"},
    };
    for (const Case& c : cases)
    {
        keysim::CardConfig cfg = Config(c.unit, c.device);
        cfg.identity.prefix = c.prefix;
        cfg.identity.programId = c.program;
        keysim::Card card;
        std::string error;
        EXPECT_FALSE(card.Init(cfg, error)) << c.unit << " " << c.prefix << " " << c.program;
        EXPECT_FALSE(error.empty());
    }
    // A key and a certificate that do not belong together.
    keysim::CardConfig cfg = Config("T001");
    cfg.deviceKey = kDevices + "/dev02.key.pem";
    keysim::Card card;
    std::string error;
    EXPECT_FALSE(card.Init(cfg, error));
}

TEST_F(CardTest, IdentityCommandAnswers)
{
    // A missing Le, Le 00 and the exact length all return the whole record. A length that is too
    // short is answered 6C with the true one: 0x21 is 33 bytes of serial text. The refusals keep
    // wrong parameters (6A86), class (6E00), instruction (6D00) and unexpected data (6700) apart.
    struct Case
    {
        const char* command;
        uint16_t sw;
        size_t dataLength;
    } cases[] = {
        {"00F6000000", 0x9000, 32},  {"00F60000", 0x9000, 32},  {"00F6000020", 0x9000, 32},
        {"00F6030021", 0x9000, 33},  {"00F6030010", 0x6C21, 0}, {"00F6040000", 0x9000, 12},
        {"00F6050000", 0x6A86, 0},   {"00F6000100", 0x6A86, 0}, {"80F6000000", 0x6E00, 0},
        {"00F600000100", 0x6700, 0}, {"00F7000000", 0x6D00, 0},
    };
    for (const auto& c : cases)
    {
        Bytes a = Tx(c.command);
        EXPECT_EQ(Sw(a), c.sw) << c.command;
        EXPECT_EQ(Data(a).size(), c.dataLength) << c.command;
    }
    // Without a stored serial in the settings the value is prefix, unit and program id run
    // together, 4 + 4 + 4 = 12 characters, without the semicolon of the serial text.
    EXPECT_EQ(Data(Tx("00F6040000")),
              Bytes({'K', 'S', 'I', 'M', 'T', '0', '0', '1', '1', '8', '0', '1'}));
}

TEST_F(CardTest, SelectAnswers)
{
    // P1 00 finds directories and files alike, whereas P1 02 finds files only, so 3F01 is not
    // found through it. 801F is one past the last certificate file, 801E. The identifier must be
    // exactly two bytes; three or none give 6700.
    struct Case
    {
        const char* command;
        uint16_t sw;
    } cases[] = {
        {"00A40000023F00", 0x9000}, {"00A40000023F01", 0x9000},   {"00A40200020003", 0x9000},
        {"00A40000020001", 0x9000}, {"00A40200023F01", 0x6A82},   {"00A40100020003", 0x6A82},
        {"00A40200020099", 0x6A82}, {"00A4020002801F", 0x6A82},   {"00A40400020001", 0x6A86},
        {"00A40201020001", 0x6A86}, {"00A4020003000100", 0x6700}, {"00A4020000", 0x6700},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Sw(Tx(c.command)), c.sw) << c.command;
}

TEST_F(CardTest, FilesHaveTheirSizes)
{
    struct Case
    {
        uint16_t fid;
        size_t size;
    } cases[] = {{0x0001, 160}, {0x0003, 1400}, {0x0004, 4216}, {0x0005, 43},
                 {0x000B, 64},  {0x8000, 2048}, {0x8001, 2048}, {0x801E, 2048}};
    for (const auto& c : cases)
    {
        Bytes sel = {0x00,
                     0xA4,
                     0x02,
                     0x00,
                     0x02,
                     static_cast<uint8_t>(c.fid >> 8),
                     static_cast<uint8_t>(c.fid)};
        ASSERT_EQ(Sw(Tx(sel)), 0x9000) << c.fid;
        // Tests the size from both sides: one byte at the last offset is read, one byte at the
        // offset equal to the size is refused. For 4216 bytes those offsets are 0x1077 and 0x1078.
        // Asking for a single byte keeps length corrections (6C) out of the result.
        size_t last = c.size - 1;
        Bytes readLast = {0x00, 0xB0, static_cast<uint8_t>(last >> 8), static_cast<uint8_t>(last),
                          0x01};
        Bytes readPast = {0x00, 0xB0, static_cast<uint8_t>(c.size >> 8),
                          static_cast<uint8_t>(c.size), 0x01};
        EXPECT_EQ(Sw(Tx(readLast)), 0x9000) << c.fid;
        EXPECT_EQ(Sw(Tx(readPast)), 0x6B00) << c.fid;
        EXPECT_EQ(card.FileContent(c.fid).size(), c.size);
    }
}

TEST_F(CardTest, PersonalisedContents)
{
    Bytes info = card.FileContent(0x0001);
    ASSERT_EQ(info.size(), 160u);
    // The zero bytes before digits are written as three octal digits, because a shorter escape
    // would swallow the digit that follows. "\0000" is thus a zero byte and the character 0. The
    // 11 characters of "KEYSIM T001" make 22 bytes.
    const char label[] = "K\0E\0Y\0S\0I\0M\0 \0T\0000\0000\0001\0";
    EXPECT_EQ(Bytes(info.begin(), info.begin() + 22), Bytes(label, label + 22)) << "UTF-16LE";
    // The label field is 32 bytes long; the part the label leaves free is filled with single-byte
    // blanks, not UTF-16 ones.
    EXPECT_EQ(Bytes(info.begin() + 22, info.begin() + 32), Bytes(10, ' '));
    // The flags are stored low byte first: 0x0C at 96 and 0x04 at 97 give 0x040C.
    EXPECT_EQ(info[96] | info[97] << 8, 0x40C);
    Bytes containers = card.FileContent(0x0003);
    // The unused state differs between files: 0xFF here, zeros or blanks in the ones below. A
    // shared default would break one of these checks.
    EXPECT_EQ(containers, Bytes(1400, 0xFF));
    EXPECT_EQ(card.FileContent(0x0004), Bytes(4216, 0));
    EXPECT_EQ(card.FileContent(0x0005), Bytes(43, 0));
    EXPECT_EQ(card.FileContent(0x000B), Bytes(64, ' '));
    EXPECT_EQ(card.FileContent(0x8005), Bytes(2048, 0));
}

// Follows the current file through its states: none after start, none while a directory is
// selected, set by selecting a file, and dropped by a warm reset.
TEST_F(CardTest, ReadsNeedASelectedFile)
{
    EXPECT_EQ(Sw(Tx("00B0000010")), 0x6986);
    EXPECT_EQ(Sw(Tx("00D600000101")), 0x6986);
    ASSERT_EQ(Sw(Tx("00A40000023F01")), 0x9000);
    EXPECT_EQ(Sw(Tx("00B0000010")), 0x6986) << "a directory is not read";
    ASSERT_EQ(Sw(Tx("00A40200020001")), 0x9000);
    EXPECT_EQ(Sw(Tx("00B0000010")), 0x9000);
    card.WarmReset();
    EXPECT_EQ(Sw(Tx("00B0000010")), 0x6986) << "reset leaves no current file";
}

TEST_F(CardTest, ReadInPiecesAsTheKernelDoes)
{
    ASSERT_EQ(Sw(Tx("00A40200020004")), 0x9000);
    // The step of 7 makes all 136 values distinct, so a piece that is shifted or repeated cannot
    // compare equal.
    Bytes record(136);
    for (size_t i = 0; i < record.size(); ++i)
        record[i] = static_cast<uint8_t>(i * 7 + 1);
    // Record 2 of the object-info file at offset 136.
    ASSERT_EQ(Sw(Tx(Cat(Hex("00D6008888"), record))), 0x9000);
    Bytes all;
    const size_t size = 4216;
    // The 4216 bytes take 18 pieces of 224 and a last one of 184. The record occupies bytes 136 to
    // 271, so it crosses the first piece boundary at 224.
    for (size_t off = 0; off < size;)
    {
        // The last piece must ask for exactly what is left, since a longer request would be
        // answered 6C and no data.
        size_t n = size - off < 224 ? size - off : 224;
        Bytes cmd = {0x00, 0xB0, static_cast<uint8_t>(off >> 8), static_cast<uint8_t>(off),
                     static_cast<uint8_t>(n)};
        Bytes a = Tx(cmd);
        ASSERT_EQ(Sw(a), 0x9000);
        ASSERT_EQ(Data(a).size(), n);
        all = Cat(all, Data(a));
        off += n;
    }
    EXPECT_EQ(all, card.FileContent(0x0004));
    EXPECT_EQ(Bytes(all.begin() + 136, all.begin() + 272), record);
    // In this command the first 88 is the offset and the second the length, both 136 in decimal.
    EXPECT_EQ(Data(Tx("00B0008888")), record);
}

TEST_F(CardTest, ReadPastTheEndAnswersTheRightLength)
{
    ASSERT_EQ(Sw(Tx("00A40200020005")), 0x9000);
    // 43 bytes: 11 are left from offset 32.
    EXPECT_EQ(Sw(Tx("00B0002010")), 0x6C0B);
    // The card holds the 11 bytes it could not deliver until one GET RESPONSE collects them; that
    // fetch uses them up.
    Bytes fetched = Tx("00C000000B");
    EXPECT_EQ(Sw(fetched), 0x9000);
    EXPECT_EQ(Data(fetched).size(), 11u);
    EXPECT_EQ(Sw(Tx("00C000000B")), 0x6985) << "fetched once only";
    // The file layer's way: the same read again with the right length.
    EXPECT_EQ(Sw(Tx("00B0002010")), 0x6C0B);
    EXPECT_EQ(Data(Tx("00B000200B")).size(), 11u);
}

TEST_F(CardTest, UpdateAnswers)
{
    ASSERT_EQ(Sw(Tx("00A40200028001")), 0x9000);
    Bytes cert(300);
    for (size_t i = 0; i < cert.size(); ++i)
        cert[i] = static_cast<uint8_t>(i);
    // Builds the file in three writes: the length 300 as 0x012C at offset 0, 224 bytes at offset
    // 2, then the remaining 76 (0x4C) at offset 226 (0xE2).
    ASSERT_EQ(Sw(Tx("00D60000 02 012C")), 0x9000);
    ASSERT_EQ(Sw(Tx(Cat(Hex("00D60002E0"), Bytes(cert.begin(), cert.begin() + 224)))), 0x9000);
    ASSERT_EQ(Sw(Tx(Cat(Hex("00D600E24C"), Bytes(cert.begin() + 224, cert.end())))), 0x9000);
    // Kept as the reference for the refused updates below as well, so it must be taken after the
    // last good write.
    Bytes file = card.FileContent(0x8001);
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 2), Hex("012C"));
    EXPECT_EQ(Bytes(file.begin() + 2, file.begin() + 302), cert);

    // Offset 2048 equals the file size and is refused as an offset. Offset 0x07FF is the last
    // byte, so of two bytes only one would fit, and the card writes neither of them.
    struct Case
    {
        const char* command;
        uint16_t sw;
    } cases[] = {
        {"00D6080001AA", 0x6B00},    // offset 2048
        {"00D607FF02AAAA", 0x6A84},  // one byte beyond the end
        {"00D60000", 0x6700},        // no data
        {"00D6800001AA", 0x6A86},    // short file identifier form
    };
    for (const auto& c : cases)
        EXPECT_EQ(Sw(Tx(c.command)), c.sw) << c.command;
    EXPECT_EQ(card.FileContent(0x8001), file) << "refused updates change nothing";
}

TEST_F(CardTest, GetChallenge)
{
    Bytes a = Tx("0084000008"), b = Tx("0084000008");
    ASSERT_EQ(Sw(a), 0x9000);
    EXPECT_EQ(Data(a).size(), 8u);
    // Two equal random values of 8 bytes would come up once in 2^64 draws, so equality means that
    // the card repeats itself.
    EXPECT_NE(Data(a), Data(b));
    // Only the lengths the host asks: 8 for PINs, 4 to 16 in steps of 4 for its random.
    for (int le = 0; le <= 0x20; ++le)
    {
        Bytes cmd = Hex("00840000");
        cmd.push_back(static_cast<uint8_t>(le));
        Bytes r = Tx(cmd);
        bool asked = le == 4 || le == 8 || le == 12 || le == 16;
        EXPECT_EQ(Sw(r), asked ? 0x9000 : 0x6700) << le;
        EXPECT_EQ(Data(r).size(), asked ? static_cast<size_t>(le) : 0u) << le;
    }
    EXPECT_EQ(Sw(Tx("00840000FF")), 0x6700);
    EXPECT_EQ(Sw(Tx("0084010008")), 0x6A86);
    EXPECT_EQ(Sw(Tx("00840000")), 0x6700);
    EXPECT_EQ(Sw(Tx("0084000000 0008")), 0x6700) << "extended Le";
}

// Display language, security state, channel type, life cycle and the
// communication lock, each with the answers of its refusals.
TEST_F(CardTest, StateCommands)
{
    // The rows run in order on one card and later ones depend on earlier ones. C0 4A answers 9000
    // when it changes the state and 9006 when the card is already in it. E0 1E 03 reads the lock,
    // which goes from 00 to 01 after E0 1E 01 and back to 00 after E0 1E 02 with two bytes.
    struct Case
    {
        const char* command;
        const char* answer;
    } cases[] = {
        {"C0EA2E0100", "9000"},     {"C0EA2E0900", "9000"},   {"C0EA2E0000", "6A86"},
        {"C0EA2E0A00", "6A86"},     {"C0EA2F0100", "6A86"},   {"C0EA2E010101", "6700"},
        {"C00C000001", "009000"},   {"C00C000000", "6700"},   {"C00C010001", "6A86"},
        {"F00F000000", "9000"},     {"F00F010000", "6A86"},   {"F00F00000100", "6700"},
        {"C04A010400", "9000"},     {"C04A010400", "9006"},   {"C04A010300", "9000"},
        {"C04A010300", "9006"},     {"C04A010500", "6A86"},   {"C04A020300", "6A86"},
        {"E01E030000", "009000"},   {"E01E010000", "9000"},   {"E01E030000", "019000"},
        {"E01E0201023412", "9000"}, {"E01E030000", "009000"}, {"E01E02010134", "6700"},
        {"E01E040000", "6A86"},     {"80EA2E0100", "6E00"},   {"C0EB2E0100", "6D00"},
    };
    // Compares the complete answer, so the state byte before the status word is checked too:
    // 019000 is the byte 01 followed by 9000.
    for (const auto& c : cases)
        EXPECT_EQ(hostref::ToHex(Tx(c.command)), c.answer) << c.command;

    // The lock is set again, and an unplug forgets it; the life cycle stays.
    EXPECT_EQ(Sw(Tx("E01E010000")), 0x9000);
    card.PowerLoss();
    EXPECT_EQ(Tx("E01E030000"), Hex("009000"));
    // The table left the life cycle at 03. The answer 9006, already there, shows that it outlived
    // the power loss.
    EXPECT_EQ(Tx("C04A010300"), Hex("9006"));
}

// After a negotiation the lock commands still go plain; the others only wrapped.
TEST_F(CardTest, StateCommandsUnderSecureMessaging)
{
    Bytes k = SessionKey();
    EXPECT_EQ(Tx("E01E030000"), Hex("009000"));
    // Each command goes out plain first and then wrapped. For C0 4A the order proves more: had the
    // refused plain command changed the life cycle, the wrapped one would answer 9006 instead of
    // 9000.
    for (const char* cmd : {"C0EA2E0100", "C00C000001", "F00F000000", "C04A010400"})
    {
        EXPECT_EQ(Sw(Tx(cmd)), 0x6982) << cmd;
        Bytes inner;
        ASSERT_TRUE(hostref::Unwrap(k, Tx(hostref::Wrap(k, Hex(cmd))), inner)) << cmd;
        EXPECT_EQ(Sw(inner), 0x9000) << cmd;
    }
}

// Spoilt answers on request: each kind spoils exactly the next answer of its kind.
TEST_F(CardTest, TamperedAnswers)
{
    // The spoilt answer still carries 9000, so only the host's own comparison can notice it.
    card.SetTamper(keysim::Tamper::Echo, 1);
    hostref::Negotiation n = hostref::Negotiate(Fn(), card.DeviceCertificate());
    EXPECT_EQ(Sw(n.answer), 0x9000);
    EXPECT_FALSE(n.echoOk);
    card.SetTamper(keysim::Tamper::Signature, 1);
    n = hostref::Negotiate(Fn(), card.DeviceCertificate());
    EXPECT_TRUE(n.echoOk);
    EXPECT_FALSE(n.signatureOk);
    n = hostref::Negotiate(Fn(), card.DeviceCertificate());
    ASSERT_TRUE(n.echoOk && n.signatureOk) << "the next negotiation is sound";
    // A reference into n, so another negotiation assigned to n below would change the key under
    // the wrapped command.
    const Bytes& k = n.sessionKey;

    // One wrapped command serves for all the exchanges below: the envelope depends only on key and
    // content, so the card accepts the same bytes again.
    Bytes command = hostref::Wrap(k, Hex("00F6000000"));
    for (keysim::Tamper t : {keysim::Tamper::Length, keysim::Tamper::Padding})
    {
        // Arms two spoilt answers. The inner loop consumes both, and the third answer must open
        // again.
        card.SetTamper(t, 2);
        for (int i = 0; i < 2; ++i)
        {
            Bytes a = Tx(command), plain;
            EXPECT_EQ(Sw(a), 0x9000);
            Bytes inner;
            EXPECT_FALSE(hostref::Unwrap(k, a, inner));
            // Decrypts by hand, without the two outer status bytes, because Unwrap rejects the
            // answer and would not show which part was spoilt.
            ASSERT_TRUE(hostref::Des(false, k, Bytes(a.begin(), a.end() - 2), plain));
            // The text starts with a two-byte length, low byte first, then that many bytes, then
            // the padding. In a text of 40 bytes at most 38 can follow the length, so the spoilt
            // value is 39. In the padding case the length is sound and the byte right after the
            // content is wrong.
            size_t m = static_cast<size_t>(plain[0] | plain[1] << 8);
            if (t == keysim::Tamper::Length)
                EXPECT_EQ(m, plain.size() - 1) << "one byte more than the block holds";
            else
                EXPECT_EQ(plain[2 + m], 0x81);
        }
        Bytes inner;
        EXPECT_TRUE(hostref::Unwrap(k, Tx(command), inner));
        EXPECT_EQ(Data(inner), card.AttributeRecord());
    }
    // Leaves five spoilt answers armed, so that the next one opens only if clearing really drops
    // the remaining count.
    card.SetTamper(keysim::Tamper::Padding, 5);
    card.ClearTampers();
    Bytes inner;
    EXPECT_TRUE(hostref::Unwrap(k, Tx(command), inner));
}

TEST_F(CardTest, DeviceObjectOfOtherBytes)
{
    Bytes expected = card.DeviceCertificate();
    for (size_t length : {255u, 300u, 510u, 1u})
    {
        // The content depends on the length as well as the index, so bytes left over from the
        // previous pass would not match.
        Bytes content(length);
        for (size_t i = 0; i < length; ++i)
            content[i] = static_cast<uint8_t>(i * 7 + length);
        card.SetDeviceObject(content);
        EXPECT_EQ(hostref::ReadDeviceCert(Fn()), content) << length;
    }
    // An empty object takes the override away: the card gives its own certificate again, and a
    // negotiation checked against it succeeds.
    card.SetDeviceObject(Bytes());
    EXPECT_EQ(hostref::ReadDeviceCert(Fn()), expected);
    hostref::Negotiation n = hostref::Negotiate(Fn(), expected);
    EXPECT_TRUE(n.echoOk && n.signatureOk);
}

TEST_F(CardTest, DeviceCertificateObject)
{
    Bytes expected = hostref::ReadFile(kDevices + "/dev01.cert.der");
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(hostref::ReadDeviceCert(Fn()), expected);
    EXPECT_EQ(Sw(Tx("C01A0000020002 02")), 0x6A82) << "no other object";
    EXPECT_EQ(Sw(Tx("C01A0FFF020001 02")), 0x6B00);
    EXPECT_EQ(Sw(Tx("C01A00000100 02")), 0x6700);
    // Asking for more than is left gives the remaining length.
    size_t end = expected.size() + 2;
    Bytes cmd = {
        0xC0, 0x1A, static_cast<uint8_t>((end - 4) >> 8), static_cast<uint8_t>(end - 4), 0x02, 0x00,
        0x01, 0x10};
    EXPECT_EQ(Sw(Tx(cmd)), 0x6C04);
}

TEST_F(CardTest, NegotiationYieldsTheSessionKey)
{
    EXPECT_FALSE(card.HasSessionKey());
    hostref::Negotiation n = hostref::Negotiate(Fn(), card.DeviceCertificate());
    ASSERT_EQ(Sw(n.answer), 0x9000);
    // Made up of 5 header bytes, 132 data bytes and Le. The data are a 4-byte head at 5 to 8 and a
    // 128-byte block at 9 to 136.
    EXPECT_EQ(n.command.size(), 138u);
    EXPECT_TRUE(n.echoOk);
    EXPECT_TRUE(n.signatureOk);
    ASSERT_EQ(n.sessionKey.size(), 8u);
    // A DES key byte has seven key bits and one parity bit, which makes the number of set bits
    // odd.
    for (uint8_t b : n.sessionKey)
        EXPECT_EQ(__builtin_popcount(b) % 2, 1) << "odd parity";
    EXPECT_TRUE(card.HasSessionKey());

    // The key works for secure messaging: a select and a read, wrapped with OpenSSL's DES.
    Bytes inner;
    ASSERT_TRUE(hostref::Unwrap(n.sessionKey,
                                Tx(hostref::Wrap(n.sessionKey, Hex("00A40200020001"))), inner));
    EXPECT_EQ(inner, Hex("9000"));
    // Le 0xA0 asks for all 160 bytes of the file selected inside the previous envelope. The status
    // word outside the envelope is separate from the one that follows the data inside.
    Bytes wrapped = Tx(hostref::Wrap(n.sessionKey, Hex("00B00000A0")));
    EXPECT_EQ(Sw(wrapped), 0x9000) << "outer status word";
    ASSERT_TRUE(hostref::Unwrap(n.sessionKey, wrapped, inner));
    EXPECT_EQ(inner, Cat(card.FileContent(0x0001), Hex("9000")));
}

TEST_F(CardTest, NegotiationRefusals)
{
    // The transport returns nothing and never reaches the card, so this yields a well-formed
    // command while the card stays without a session key.
    Bytes good =
        hostref::Negotiate([](const Bytes&) { return Bytes(); }, card.DeviceCertificate()).command;
    ASSERT_EQ(good.size(), 138u);
    Bytes badHead = good;
    // Index 8 is the last byte of the 4-byte head, so the block behind it stays intact.
    badHead[8] = 0x81;
    // Drops the last byte of the block and Le, then adds Le again. The data are 4 + 127 = 131
    // bytes and Lc is adjusted to 0x83, so the command itself is consistent and only the card's
    // expected length is missed.
    Bytes shortData = Cat(Hex("C01C010083 00010180"), Bytes(good.begin() + 9, good.end() - 2));
    shortData.push_back(0x90);
    Bytes garbage = good;
    // Index 20 lies inside the 128-byte block, behind an intact head, so the refusal comes from
    // the block's content.
    garbage[20] ^= 0x55;
    Bytes otherP1 = good;
    otherP1[2] = 0x03;
    struct Case
    {
        const char* name;
        Bytes command;
        uint16_t sw;
    } cases[] = {{"header", badHead, 0x6A80},
                 {"length", shortData, 0x6700},
                 {"block", garbage, 0x6A80},
                 {"P1", otherP1, 0x6A86}};
    for (const auto& c : cases)
    {
        EXPECT_EQ(Sw(Tx(c.command)), c.sw) << c.name;
        // Checked after each row, as a refused negotiation must not leave a key behind.
        EXPECT_FALSE(card.HasSessionKey()) << c.name;
    }
    // A block that carries 16 bytes instead of R.
    hostref::Negotiation n = hostref::Negotiate(Fn(), card.DeviceCertificate(), 16);
    EXPECT_EQ(Sw(n.answer), 0x6A80);
    EXPECT_FALSE(card.HasSessionKey());
}

TEST_F(CardTest, ANewNegotiationReplacesTheKey)
{
    // The two initialisers run from left to right, so k1 is the older key and k2 the one the card
    // holds.
    Bytes k1 = SessionKey(), k2 = SessionKey();
    ASSERT_EQ(k1.size(), 8u);
    ASSERT_EQ(k2.size(), 8u);
    EXPECT_NE(k1, k2);
    Bytes inner;
    EXPECT_EQ(Tx(hostref::Wrap(k1, Hex("00A40200020001"))), Hex("6988"))
        << "the old key no longer opens";
    ASSERT_TRUE(hostref::Unwrap(k2, Tx(hostref::Wrap(k2, Hex("00A40200020001"))), inner));
    EXPECT_EQ(inner, Hex("9000"));
}

TEST_F(CardTest, PlainCommandsAfterNegotiation)
{
    EXPECT_EQ(Sw(Tx("00A40200020001")), 0x9000) << "plain before negotiation";
    Bytes k = SessionKey();
    // Identity reads, the device certificate read and the lock query stay open in plain. The
    // fetches answer 6982 and not the 6985 of a missing answer, so the demand for secure messaging
    // is checked before pending data.
    struct Case
    {
        const char* command;
        uint16_t sw;
    } cases[] = {
        {"00A40200020001", 0x6982},    {"00B0000010", 0x6982}, {"0084000008", 0x6982},
        {"00D600000101", 0x6982},      {"00F6000000", 0x9000}, {"00F6030021", 0x9000},
        {"C01A0000020001 02", 0x9000}, {"00C0000010", 0x6982}, {"E0C0000000", 0x6982},
        {"E01E030000", 0x9000},        {"C0EA2E0100", 0x6982},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Sw(Tx(c.command)), c.sw) << c.command;
    card.PowerLoss();
    EXPECT_FALSE(card.HasSessionKey());
    EXPECT_EQ(Sw(Tx("00A40200020001")), 0x9000) << "an unplugged key forgot its session key";
    // Without any session key an envelope gets 6985, which tells this state apart from a wrong
    // key, answered 6988.
    EXPECT_EQ(Tx(hostref::Wrap(k, Hex("00A40200020001"))), Hex("6985"));
}

TEST_F(CardTest, SecureMessagingEnvelope)
{
    Bytes k = SessionKey();
    ASSERT_EQ(k.size(), 8u);
    // A 5-byte command makes 8 bytes of text; a 6-byte one a full extra padding block.
    Bytes w5 = hostref::Wrap(k, Hex("00F6000000"));
    // The 17 bytes are 4 of header, 3 of extended Lc, 8 of ciphertext and 2 of extended Le. The
    // text is 2 + 5 + 1: length, command and one padding byte.
    EXPECT_EQ(w5.size(), 17u);
    EXPECT_EQ(Bytes(w5.begin(), w5.begin() + 7), Hex("E02B0000000008"));
    Bytes w6 = hostref::Wrap(k, Hex("00D600000101"));
    // Index 6 is the low byte of the extended Lc. Length and a 6-byte command fill 8 bytes
    // exactly, and as padding is always added the text grows to 16.
    EXPECT_EQ(w6[6], 16);
    EXPECT_EQ(w6.size(), 25u);
    Bytes inner;
    ASSERT_TRUE(hostref::Unwrap(k, Tx(w5), inner));
    EXPECT_EQ(Data(inner), card.AttributeRecord()) << "F6 also works wrapped";

    Bytes badPad = hostref::Wrap(k, Hex("00A40200020001"), 0x81);
    Bytes cut = hostref::Wrap(k, Hex("00A40200020001"));
    // Removes the last ciphertext byte, the one in front of the two Le bytes.
    cut.erase(cut.end() - 3);  // the extended Lc no longer matches
    // Here Lc agrees with the 5 bytes that follow, so only the missing multiple of 8 can cause the
    // refusal.
    Bytes notBlocks = Cat(Hex("E02B00000000 05"), Hex("0102030405 0000"));
    Bytes p1 = hostref::Wrap(k, Hex("00A40200020001"));
    p1[2] = 1;
    struct Case
    {
        const char* name;
        Bytes command;
        Bytes answer;
    } cases[] = {{"padding", badPad, Hex("6988")},
                 {"length", cut, Hex("6700")},
                 {"blocks", notBlocks, Hex("6700")},
                 {"P1", p1, Hex("6A86")}};
    // The whole answer is compared, because these refusals come back as a bare status word and not
    // in an envelope.
    for (const auto& c : cases)
        EXPECT_EQ(Tx(c.command), c.answer) << c.name;
}

namespace
{
// One way for the card to deliver an answer, with the trace it must leave at the host.
struct ChannelCaseRow
{
    // Serves only to name the row in failure messages.
    const char* control;
    keysim::ChannelCase kind;
    // Number of data bytes that come with the first answer; the rest is announced in the status
    // word.
    int chunk;
    int polls;
    uint16_t firstSw;
    // Counts the first command and each follow-up needed until the answer is complete.
    size_t exchanges;
};

// The first status words follow from the 160 bytes: 160 - 16 = 144 is 0x90, and all 160 are 0xA0.
// In the third row the card claims a wrong length although the read asks for the right one. In the
// last row the third poll brings the answer, so there are 1 + 3 exchanges.
const ChannelCaseRow kChannelRows[] = {
    // 160 bytes: 16 with the first answer, then 144 in one GET RESPONSE.
    {"more 16", keysim::ChannelCase::MoreData, 16, 1, 0x6190, 2},
    {"more 0", keysim::ChannelCase::MoreData, 0, 1, 0x61A0, 2},
    {"wronglen", keysim::ChannelCase::WrongLength, 0, 1, 0x6CA0, 2},
    {"busy 3", keysim::ChannelCase::Busy, 0, 3, 0x90FD, 4},
};
}  // namespace

TEST_F(CardTest, ChannelCasesPlainAndWrapped)
{
    Bytes expected = Cat(card.FileContent(0x0001), Hex("9000"));
    // The plain pass has to come first: once a key is negotiated, the card refuses this select and
    // read in plain.
    for (bool secure : {false, true})
    {
        Bytes key = secure ? SessionKey() : Bytes();
        for (const ChannelCaseRow& row : kChannelRows)
        {
            keysim::ChannelMode mode;
            mode.kind = row.kind;
            mode.chunk = row.chunk;
            mode.polls = row.polls;
            // Back to direct answers for the select, so that the mode under test affects the read
            // alone.
            card.SetChannelMode(keysim::ChannelMode());
            hostref::Channel(Fn(), Hex("00A40200020001"), key);
            card.SetChannelMode(mode);
            hostref::ChannelResult r = hostref::Channel(Fn(), Hex("00B00000A0"), key);
            EXPECT_TRUE(r.ok) << row.control;
            EXPECT_EQ(r.answer, expected) << row.control << (secure ? " wrapped" : "");
            ASSERT_FALSE(r.statusWords.empty());
            EXPECT_EQ(r.statusWords.front(), row.firstSw) << row.control;
            EXPECT_EQ(r.statusWords.size(), row.exchanges) << row.control;
            // The identity read and the negotiation are never split.
            EXPECT_EQ(hostref::Channel(Fn(), Hex("00F6000000"), key).statusWords.size(), 1u);
        }
        card.SetChannelMode(keysim::ChannelMode());
    }
}

TEST_F(CardTest, ChannelCaseFilterAndMoreDataInSeveralFetches)
{
    keysim::ChannelMode mode;
    mode.kind = keysim::ChannelCase::MoreData;
    // With no data in the first answer, the card announces all 160 bytes as 61A0. After a fetch of
    // 100 it announces the remaining 60 as 613C.
    mode.chunk = 0;
    mode.filter.ins = 0xB0;
    card.SetChannelMode(mode);
    EXPECT_EQ(Tx("00A40200020001"), Hex("9000")) << "not a read";
    Bytes a = Tx("00B00000A0");
    EXPECT_EQ(a, Hex("61A0"));
    // Fetched in two steps of 100 and 60 bytes.
    Bytes first = Tx("00C0000064");
    EXPECT_EQ(Sw(first), 0x613C);
    EXPECT_EQ(Data(first).size(), 100u);
    Bytes second = Tx("00C000003C");
    EXPECT_EQ(Sw(second), 0x9000);
    EXPECT_EQ(Cat(Data(first), Data(second)), card.FileContent(0x0001));
    EXPECT_EQ(Sw(Tx("00C0000010")), 0x6985) << "nothing left";
}

TEST_F(CardTest, FetchesNeedTheirPendingAnswer)
{
    EXPECT_EQ(Sw(Tx("00C0000010")), 0x6985);
    EXPECT_EQ(Sw(Tx("E0C0000000")), 0x6985);
    keysim::ChannelMode mode;
    mode.kind = keysim::ChannelCase::Busy;
    // The filter stays empty, so the select and the challenge below are both held back. The first
    // poll still answers 90FD and the second brings the result.
    mode.polls = 2;
    card.SetChannelMode(mode);
    EXPECT_EQ(Tx("00A40200020001"), Hex("90FD"));
    EXPECT_EQ(Sw(Tx("00C0000000")), 0x6985) << "a busy key is polled with E0 C0";
    // Another command drops what was pending.
    EXPECT_EQ(Tx("00A40200020003"), Hex("90FD"));
    EXPECT_EQ(Tx("0084000008"), Hex("90FD"));
    // The poll count starts again with the new command, and the 8 bytes that arrive belong to the
    // challenge and not to the dropped select.
    EXPECT_EQ(Tx("E0C0000000"), Hex("90FD"));
    EXPECT_EQ(Data(Tx("E0C0000000")).size(), 8u);
    EXPECT_EQ(Sw(Tx("E0C0000000")), 0x6985);

    // A wrapped command's pending answer is not fetched in plain.
    Bytes k = SessionKey();
    card.SetChannelMode(mode);
    Bytes inner;
    ASSERT_TRUE(hostref::Unwrap(k, Tx(hostref::Wrap(k, Hex("00A40200020001"))), inner));
    EXPECT_EQ(inner, Hex("90FD"));
    // The answer is 6982 and not 6985: an answer is pending, but it may only be fetched through
    // the envelope.
    EXPECT_EQ(Tx("E0C0000000"), Hex("6982"));
}

// A busy answer for a time: the polls answer 90 FD until it has passed, then
// the command's answer comes.
TEST_F(CardTest, BusyForATime)
{
    keysim::ChannelMode mode;
    mode.kind = keysim::ChannelCase::Busy;
    // Uses a duration in place of a number of polls, so the test loops until the answer changes.
    mode.busyMs = 150;
    mode.filter.ins = 0x84;
    card.SetChannelMode(mode);
    // Taken before the command is sent, so the measured time includes the card's whole busy period
    // and the lower bound of 150 ms holds.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Tx("0084000008"), Hex("90FD"));
    size_t polls = 0;
    Bytes answer;
    for (;;)
    {
        answer = Tx("E0C0000000");
        if (answer != Hex("90FD"))
            break;
        ++polls;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto spent = std::chrono::steady_clock::now() - start;
    EXPECT_GE(spent, std::chrono::milliseconds(150));
    // Sleeps of 10 ms allow about 15 polls in 150 ms. The low limit leaves room for sleeps that
    // take longer on a loaded machine.
    EXPECT_GE(polls, 5u);
    EXPECT_EQ(Sw(answer), 0x9000);
    EXPECT_EQ(Data(answer).size(), 8u);
    EXPECT_EQ(Tx("00A40200020001"), Hex("9000")) << "another command is not matched";
}

// Every status word of the key's command table can be injected.
TEST_F(CardTest, InjectedStatusWords)
{
    const uint16_t table[] = {0x9000, 0x9001, 0x9003, 0x9006, 0x90FD, 0x6110, 0x6C20, 0x6720,
                              0x63C5, 0x63C0, 0x6983, 0x6982, 0x6985, 0x6986, 0x6700, 0x6A86,
                              0x6A81, 0x6A82, 0x6A83, 0x9303, 0x6B00, 0x6002, 0x6003, 0xD100,
                              0xD101, 0xD104, 0xD105, 0xD109, 0xD10C, 0x67CD, 0x66FE};
    // File 0005 serves as a witness: the injected selects name file 0001, so a select that really
    // ran would change what the next read returns. This covers the injected 9000 too, which looks
    // like success.
    ASSERT_EQ(Sw(Tx("00A40200020005")), 0x9000);
    for (uint16_t sw : table)
    {
        keysim::Injection inj;
        inj.sw = sw;
        // Limits the injection to the select, so the read that follows is answered by the card
        // itself.
        inj.filter.ins = 0xA4;
        card.Inject(inj);
        EXPECT_EQ(Tx("00A40200020001"),
                  Bytes({static_cast<uint8_t>(sw >> 8), static_cast<uint8_t>(sw)}));
        // The injected select did not run: file 0005 is still the current one.
        EXPECT_EQ(Data(Tx("00B000002B")), card.FileContent(0x0005)) << std::hex << sw;
    }
    // Each injection was used up by the one select it was meant for.
    EXPECT_EQ(card.PendingInjections(), 0u);
}

TEST_F(CardTest, InjectionCountsFiltersAndSecureMessaging)
{
    keysim::Injection inj;
    inj.sw = 0x6A82;
    inj.count = 2;
    inj.filter.ins = 0xA4;
    card.Inject(inj);
    // The length is 32 bytes of record and the status word. A command that does not match leaves
    // the count of two untouched.
    EXPECT_EQ(Tx("00F6000000").size(), 34u) << "another instruction is not matched";
    EXPECT_EQ(Tx("00A40200020001"), Hex("6A82"));
    EXPECT_EQ(Tx("00A40200020001"), Hex("6A82"));
    EXPECT_EQ(Tx("00A40200020001"), Hex("9000"));

    Bytes k = SessionKey();
    inj.count = 1;
    inj.sw = 0x6983;
    // The filter still names instruction A4, which the envelope does not show. It matches because
    // it is applied to the command inside.
    card.Inject(inj);
    Bytes inner;
    Bytes a = Tx(hostref::Wrap(k, Hex("00A40200020001")));
    ASSERT_TRUE(hostref::Unwrap(k, a, inner));
    EXPECT_EQ(inner, Hex("6983")) << "answered inside secure messaging";

    inj.outer = true;
    inj.sw = 0x6F00;
    // For an outer injection the filter looks at the envelope, whose instruction is 2B. The old A4
    // filter would never match, so it is replaced by one for class E0.
    inj.filter = keysim::CommandFilter();
    inj.filter.cla = 0xE0;
    card.Inject(inj);
    EXPECT_EQ(Tx(hostref::Wrap(k, Hex("00A40200020001"))), Hex("6F00"))
        << "the envelope itself answered in plain";
    // Queued again only to be cleared, which the undisturbed select after it proves.
    card.Inject(inj);
    card.ClearInjections();
    EXPECT_EQ(Sw(Tx(hostref::Wrap(k, Hex("00A40200020001")))), 0x9000);
}

TEST_F(CardTest, ApduLog)
{
    card.ClearLog();
    Tx("00F6000000");
    Bytes k = SessionKey();
    Tx(hostref::Wrap(k, Hex("00A40200020001")));
    keysim::Injection inj;
    inj.sw = 0x6A82;
    // Without a filter the injection takes the next command, whichever it is.
    card.Inject(inj);
    Tx("00F6030021");
    std::vector<keysim::LogEntry> log = card.Log();
    // SessionKey takes the certificate from the card object and not by commands, so the
    // negotiation adds one entry only.
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].command, Hex("00F6000000"));
    EXPECT_EQ(Data(log[0].answer), card.AttributeRecord());
    EXPECT_FALSE(log[0].secure);
    EXPECT_EQ(log[0].source, "api");
    EXPECT_EQ(Bytes(log[1].command.begin(), log[1].command.begin() + 4), Hex("C01C0100"));
    // A wrapped exchange makes a single entry, with the command and answer in clear and the secure
    // flag set.
    EXPECT_TRUE(log[2].secure);
    EXPECT_EQ(log[2].command, Hex("00A40200020001")) << "the command inside the envelope";
    EXPECT_EQ(log[2].answer, Hex("9000"));
    EXPECT_TRUE(log[3].injected);
    EXPECT_EQ(log[3].answer, Hex("6A82"));
    // The sequence numbers rise by one without gaps, whether an exchange was plain, wrapped or
    // injected.
    for (size_t i = 1; i < log.size(); ++i)
        EXPECT_EQ(log[i].seq, log[i - 1].seq + 1);
    card.ClearLog();
    EXPECT_TRUE(card.Log().empty());
    // The log is empty at this point, so five entries more than the limit must push out the five
    // oldest.
    for (size_t i = 0; i < keysim::Card::kLogLimit + 5; ++i)
        Tx("00F60000");
    log = card.Log();
    EXPECT_EQ(log.size(), keysim::Card::kLogLimit) << "the oldest entries go";
}

// These tests create their cards themselves, because they need control over when a card starts,
// ends and reads its file.
class CardStateTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The test name is part of the path, so tests of this fixture that run at the same time do
        // not share a file.
        path = std::string(KEYSIM_TEST_RUN_DIR) + "/" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".state";
        // Removes what an aborted earlier run may have left, which would otherwise be loaded as
        // saved content.
        std::remove(path.c_str());
    }
    void TearDown() override { std::remove(path.c_str()); }
    std::string path;
};

TEST_F(CardStateTest, UpdatesSurviveInTheStateFile)
{
    keysim::CardConfig cfg = Config("S001");
    cfg.stateFile = path;
    std::string error;
    {
        // The scope ends this card before the next one starts, so the second can learn of the
        // update from the file alone.
        keysim::Card card;
        ASSERT_TRUE(card.Init(cfg, error)) << error;
        ASSERT_EQ(Sw(card.Transmit(Hex("00A40200020005"))), 0x9000);
        ASSERT_EQ(Sw(card.Transmit(Hex("00D6000003 111501"))), 0x9000);
    }
    keysim::Card again;
    ASSERT_TRUE(again.Init(cfg, error)) << error;
    Bytes v = again.FileContent(0x0005);
    EXPECT_EQ(Bytes(v.begin(), v.begin() + 3), Hex("111501"));

    // Same unit but no state file. The zeros show that the content above came from the file and
    // not from the unit.
    keysim::Card fresh;
    ASSERT_TRUE(fresh.Init(Config("S001"), error));
    EXPECT_EQ(fresh.FileContent(0x0005), Bytes(43, 0)) << "without a state file nothing is kept";
}

TEST_F(CardStateTest, BrokenStateFilesAreRefused)
{
    // All rows but the first have a valid head line, so their refusal must come from the second
    // line. The file row "00" gives one byte where file 0005 has 43.
    const char* contents[] = {
        "not a state file\n",
        "keysim-state 1\nfile 0005 00\n",  // wrong size
        "keysim-state 1\nfile 0077 00\n",  // unknown file
        "keysim-state 1\nfile 0005 zz\n",  // not hex
        "keysim-state 1\nkey 0005 00\n",   // unknown kind
    };
    for (const char* text : contents)
    {
        // Opening for writing empties the file, so each pass tests its own text alone.
        FILE* f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(text, f);
        fclose(f);
        keysim::CardConfig cfg = Config("S002");
        cfg.stateFile = path;
        keysim::Card card;
        std::string error;
        EXPECT_FALSE(card.Init(cfg, error)) << text;
        // The message has to name the file, so that a user can find which one to repair or remove.
        EXPECT_NE(error.find(path), std::string::npos) << error;
    }
}
