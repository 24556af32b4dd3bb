// The token-information, PIN and container layers against the simulated key's
// card model in the test process (keysim's Card behind a device object), with
// the kernel bound in the test's own root. What the key holds afterwards is
// read from its files directly.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "ApduTestSupport.h"
#include "KernelReference.h"
#include "card/CryptoAlgAPDU.h"
#include "card/SecMgrAPDU.h"
#include "container/Container.h"
#include "container/ContainerMgr.h"
#include "core/KernelConfig.h"
#include "pin/Pins.h"
#include "tokeninfo/TokenInfo.h"
#include "tq_paths.h"

using ktest::Bytes;
using ktest::hex;

namespace
{
// The tests count on these being the PINs of the card that ktest::cardConfig describes. They serve
// as the right old PIN on a fresh key, and the unblock test also passes the officer PIN with a
// literal length of 8, so a change of length must be made there too.
const std::string kUser = "907352";
const std::string kOfficer = "52937146";

// Puts the low byte of each UTF-16 unit first whatever the host's byte order, so u"ab" becomes 61
// 00 62 00. No terminator is added.
Bytes utf16(const std::u16string& s)
{
    Bytes out;
    for (char16_t c : s)
    {
        out.push_back(static_cast<unsigned char>(c));
        out.push_back(static_cast<unsigned char>(c >> 8));
    }
    return out;
}

// Reads four bytes, lowest first, without a bounds check, so at + 3 must lie inside b. Only the
// top byte needs the cast: shifted by 24 as a plain int, a value of 0x80 or more would not fit the
// signed type.
uint32_t le32(const Bytes& b, size_t at)
{
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
}

// Gives each test its own simulated card and a device on top of it. The helpers are public because
// the lambdas in the case tables take a Layers&, and a protected member cannot be reached through
// a base reference from the derived test class.
class Layers : public ktest::BoundKernel
{
protected:
    void SetUp() override
    {
        // The base class binds the kernel before any card exists. A fatal failure inside Start
        // during SetUp makes gtest skip the test body.
        ktest::BoundKernel::SetUp();
        Start(config());
    }

public:
    // Returned by value, so a test can alter its copy, for example by filling birthId, before
    // handing it to Start.
    keysim::CardConfig config(const std::string& unit = "L001")
    {
        keysim::CardConfig c = ktest::cardConfig(unit);
        c.settingsFile = TQ_PATH_CONFIG_FILE;
        return c;
    }
    void Start(const keysim::CardConfig& c)
    {
        // The device is built on *card, so it goes before the card it refers to is replaced. Tests
        // also call Start midway to get back unchanged PINs and files.
        device.reset();
        card.reset(new keysim::Card);
        std::string error;
        ASSERT_TRUE(card->Init(c, error)) << error;
        device.reset(new ktest::CardDevice(*card));
    }
    CTQDevice* dev() { return device.get(); }
    // Type 1 is the user PIN and type 0 the officer PIN, here and in the other PIN calls.
    unsigned long Verify(unsigned long type, const std::string& pin)
    {
        return pins::VerifyPin(dev(), type, pin.c_str(), pin.size());
    }
    unsigned long Change(unsigned long type, const std::string& o, const std::string& n)
    {
        return pins::ChangePin(dev(), type, o.c_str(), o.size(), n.c_str(), n.size());
    }
    // Asks the card model and not the layers under test, so a write and a read that are wrong in
    // the same way cannot hide each other.
    Bytes File(uint16_t fid)
    {
        keysim::Bytes b = card->FileContent(fid);
        return Bytes(b.begin(), b.end());
    }
    // Makes the card answer the next count commands that match this class and instruction with sw.
    // The count matters where a layer repeats a command: one injected answer tests the repeat, two
    // test giving up.
    void Inject(uint16_t sw, int count, int cla, int ins)
    {
        keysim::Injection i;
        i.sw = sw;
        i.count = count;
        i.filter.cla = cla;
        i.filter.ins = ins;
        card->Inject(i);
    }
    Bytes Info()
    {
        // The 0xEE filling makes bytes the call leaves unwritten show up in the comparisons. The
        // checks are EXPECTs because gtest's ASSERT macros need a function that returns void.
        Bytes info(160, 0xEE);
        unsigned long n = info.size();
        EXPECT_EQ(tokeninfo::GetTokenInfo(dev(), info.data(), &n), 0u);
        EXPECT_EQ(n, 160u);
        return info;
    }
    // Declared before device, so it is destroyed after it and the device never outlives its card.
    std::unique_ptr<keysim::Card> card;
    std::unique_ptr<ktest::CardDevice> device;
};

// ---- Token information -------------------------------------------------------

TEST_F(Layers, TokenInformationOfAFreshKeyAndAsThePinChanges)
{
    Bytes file = File(0x0001);
    Bytes info = Info();
    Bytes label = utf16(u"KEYSIM L001");
    // The label has 11 characters, hence 22 bytes; the other 10 bytes of the 32-byte field must be
    // zero.
    EXPECT_EQ(Bytes(info.begin(), info.begin() + 22), label);
    EXPECT_EQ(Bytes(info.begin() + 22, info.begin() + 32), Bytes(10, 0)) << "blanks cleared";
    // The text has 12 characters and the array 16, so the comparison also covers the zero padding
    // of the field.
    const char serial[16] = "KSIML0011801";
    EXPECT_EQ(Bytes(info.begin() + 80, info.begin() + 96), Bytes(serial, serial + 16));
    // Bytes 32 to 79 and 104 to 159 must come through exactly as the file has them. The label, the
    // serial, the flags at 96 and the session count at 100 are checked on their own.
    EXPECT_EQ(Bytes(info.begin() + 32, info.begin() + 80),
              Bytes(file.begin() + 32, file.begin() + 80));
    EXPECT_EQ(Bytes(info.begin() + 104, info.end()), Bytes(file.begin() + 104, file.end()));
    EXPECT_EQ(le32(info, 100), 0u) << "no maximum session count";

    // The steps run in order on one card, each building on the last. 0x40C is the base value;
    // 0x80000 is added while the user PIN was never changed and 0x40000 once it is locked. Locking
    // comes after the change, so 0x80000 must not return.
    struct Step
    {
        const char* what;
        std::function<void(Layers&)> run;
        uint32_t flags;
    } steps[] = {
        {"fresh: never changed", [](Layers&) {}, 0x8040C},
        {"changed", [](Layers& t) { t.Change(1, kUser, "11112222"); }, 0x40C},
        {"locked",
         [](Layers& t)
         {
             // A fresh user PIN allows ten tries, so the tenth wrong one locks it.
             for (int i = 0; i < 10; ++i)
                 t.Verify(1, "000000");
         },
         0x4040C},
    };
    for (const Step& s : steps)
    {
        s.run(*this);
        EXPECT_EQ(le32(Info(), 96), s.flags) << s.what;
    }
    EXPECT_EQ(le32(File(0x0001), 96), 0x40Cu) << "the record on the key stays";

    // A PIN record that cannot be read: the record comes, with that read's code.
    Inject(0x6A88, 1, 0xC0, 0x22);
    Bytes again(160);
    unsigned long n = again.size();
    EXPECT_EQ(tokeninfo::GetTokenInfo(dev(), again.data(), &n), TQ_ERROR_GENERAL);
    EXPECT_EQ(n, 160u);
    // The PIN is still locked from the last step, yet 0x40000 is absent: without the PIN record
    // the flags stay as the file holds them.
    EXPECT_EQ(le32(again, 96), 0x40Cu);

    // A null output asks for the size. A buffer one byte short fails but still reports the 160
    // bytes needed.
    unsigned long len = 0;
    EXPECT_EQ(tokeninfo::GetTokenInfo(dev(), nullptr, &len), 0u);
    EXPECT_EQ(len, 160u);
    len = 159;
    EXPECT_EQ(tokeninfo::GetTokenInfo(dev(), again.data(), &len), TQ_ERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 160u);
}

TEST_F(Layers, LabelsShortLongAndChinese)
{
    // The cases share one card and their order counts: the last one shows that a short label
    // written after a 40-byte one does not read back with the old tail. maxLabel is not a byte
    // count, since 40 bytes pass with it at 32.
    struct Case
    {
        const char* what;
        unsigned long maxLabel;
        Bytes label;
        Bytes readBack;
    } cases[] = {
        {"Chinese, 8 bytes, zero-padded in the field", 16, utf16(u"中文标签"),
         kref::concat(utf16(u"中文标签"), Bytes(24, 0))},
        {"32 bytes", 16, utf16(u"一二三四五六七八九十一二三四五六"),
         utf16(u"一二三四五六七八九十一二三四五六")},
        {"40 bytes with the long label", 32, utf16(u"一二三四五六七八九十一二三四五六七八九十"),
         utf16(u"一二三四五六七八九十一二三四五六七八九十")},
        {"short again: the extension ends", 32, utf16(u"ab"),
         kref::concat(utf16(u"ab"), Bytes(28, 0))},
    };
    for (const Case& c : cases)
    {
        g_ulSupportMaxLabelLen = c.maxLabel;
        ASSERT_EQ(tokeninfo::SetTokenLabel(dev(), reinterpret_cast<const char*>(c.label.data()),
                                           c.label.size()),
                  0u)
            << c.what;
        char out[64];
        unsigned long n = sizeof out;
        ASSERT_EQ(tokeninfo::GetTokenLabel(dev(), out, &n), 0u) << c.what;
        EXPECT_EQ(Bytes(out, out + n), c.readBack) << c.what;
        Bytes field = File(0x0001);
        // File 0001 holds only the first 32 label bytes, zero-padded. The min keeps the end
        // iterator inside a shorter label such as "ab", which is 4 bytes.
        Bytes first32(c.label.begin(), c.label.begin() + std::min<size_t>(32, c.label.size()));
        first32.resize(32, 0);
        EXPECT_EQ(Bytes(field.begin(), field.begin() + 32), first32) << c.what;
    }
    // After the last, short label the marker and length at offset 8 must be blanks again;
    // otherwise the old extension would still count as part of the label.
    Bytes ext = File(0x000B);
    EXPECT_EQ(Bytes(ext.begin() + 8, ext.begin() + 10), Bytes(2, ' '));

    g_ulSupportMaxLabelLen = 32;
    // 20 characters make 40 bytes: 32 go to file 0001 and the remaining 8 to file 000B.
    Bytes forty = utf16(u"一二三四五六七八九十一二三四五六七八九十");
    ASSERT_EQ(tokeninfo::SetTokenLabel(dev(), reinterpret_cast<const char*>(forty.data()), 40), 0u);
    ext = File(0x000B);
    EXPECT_EQ(Bytes(ext.begin() + 8, ext.begin() + 18),
              kref::concat(Bytes{0x02, 0x08}, Bytes(forty.begin() + 32, forty.end())))
        << "000B receives 0x02, 8 and the last 8 label bytes";
    EXPECT_EQ(Bytes(ext.begin() + 18, ext.end()), Bytes(ext.size() - 18, ' '));

    // The limit has to go back to 16 first, since at 32 even 40 bytes were accepted. At 16 the
    // longest label is 32 bytes, so 33 is the first length refused.
    g_ulSupportMaxLabelLen = 16;
    const char* thirtyThree = "abcdefghijklmnopqrstuvwxyz0123456";
    EXPECT_EQ(tokeninfo::SetTokenLabel(dev(), thirtyThree, 33), TQ_ERROR_INVALID_HANDLE);
    EXPECT_EQ(tokeninfo::SetTokenLabel(dev(), thirtyThree, 0), TQ_ERROR_INVALID_HANDLE);
    EXPECT_EQ(tokeninfo::SetTokenLabel(dev(), nullptr, 4), TQ_ERROR_INVALID_HANDLE);

    // The label read's blank rule, on a field written directly.
    for (auto c : {std::make_pair(std::string("ab") + std::string(30, ' '), 2u),
                   std::make_pair(std::string("abc") + std::string(29, ' '), 4u)})
    {
        ASSERT_EQ(tokeninfo::WriteBinFile(
                      dev(), 0x0001, 0, reinterpret_cast<const unsigned char*>(c.first.data()), 32),
                  0u);
        char out[64];
        unsigned long n = sizeof out;
        ASSERT_EQ(tokeninfo::GetTokenLabel(dev(), out, &n), 0u);
        // Trailing blanks are cut in two-byte units. In "ab" plus blanks the first pair stays,
        // giving 2; in "abc" plus blanks the pair of c and a blank is not all blank, so it stays
        // whole and gives 4.
        EXPECT_EQ(n, c.second) << c.first;
    }
    // The size asked for is that of the whole field, 32, even though the label now in it reads
    // back as only 4 bytes.
    char small[31];
    unsigned long n = sizeof small;
    EXPECT_EQ(tokeninfo::GetTokenLabel(dev(), small, &n), TQ_ERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 32u);
    n = 0;
    EXPECT_EQ(tokeninfo::GetTokenLabel(dev(), nullptr, &n), 0u);
    EXPECT_EQ(n, 32u);
    EXPECT_EQ(tokeninfo::GetTokenLabel(dev(), small, nullptr), TQ_ERROR_INVALID_HANDLE);
}

TEST_F(Layers, SerialNumberIntoExactShortAndLongBuffers)
{
    const std::string serial = "KSIML0011801";
    // On success len is the text length without the NUL, so a caller needs one byte more than the
    // 12 reported. serialNumberLen is a minimum room: with 32 set, a buffer of 20 is refused
    // although the 13 bytes would fit, and 32 is reported.
    struct Case
    {
        unsigned long room;
        unsigned long serialNumberLen;
        unsigned long rc;
        unsigned long len;
    } cases[] = {
        {13, 1, 0, 12},                          // exact: the text and its NUL
        {12, 1, TQ_ERROR_BUFFER_TOO_SMALL, 12},  // no room for the NUL
        {5, 1, TQ_ERROR_BUFFER_TOO_SMALL, 12},
        {260, 1, 0, 12},
        {20, 32, TQ_ERROR_BUFFER_TOO_SMALL, 32},  // below [TQTokenInfo] SerialNumberLen
        {32, 32, 0, 12},
    };
    for (const Case& c : cases)
    {
        g_ulSerialNumberLen = c.serialNumberLen;
        // Eight bytes beyond the stated room act as a guard area, and the x filling shows whether
        // a failed call wrote anything.
        std::vector<char> out(c.room + 8, 'x');
        unsigned long n = c.room;
        EXPECT_EQ(tokeninfo::GetDeviceSerialNumber(dev(), out.data(), &n), c.rc) << c.room;
        EXPECT_EQ(n, c.len) << c.room;
        if (c.rc == 0)
            EXPECT_STREQ(out.data(), serial.c_str());
        else
            EXPECT_EQ(std::string(out.begin(), out.end()), std::string(c.room + 8, 'x'))
                << "nothing written";
        EXPECT_EQ(std::string(out.begin() + c.room, out.end()), std::string(8, 'x'))
            << "nothing past the room";
    }
    // Puts the minimum back to 1; left at 32 from the last case, it would refuse the 13-byte
    // buffer used below.
    g_ulSerialNumberLen = 1;
    unsigned long n = 7;
    EXPECT_EQ(tokeninfo::GetDeviceSerialNumber(dev(), nullptr, &n), 0u);
    EXPECT_EQ(n, 7u) << "a null output does nothing";

    // A key that does not give its serial: the attribute record's last 6 bytes.
    Inject(0x6A82, 1, 0x00, 0xF6);
    // The six bytes are written as 12 hex digits, so 13 is the exact fit with the NUL.
    char out[13];
    n = sizeof out;
    ASSERT_EQ(tokeninfo::GetDeviceSerialNumber(dev(), out, &n), 0u);
    EXPECT_EQ(n, 12u);
    keysim::Bytes attr = card->AttributeRecord();
    EXPECT_EQ(std::string(out), kref::hex(Bytes(attr.end() - 6, attr.end())));
    // The first injection was used up by the previous call, so it is set again to show that the
    // substitute serial obeys the same rule about room for the NUL.
    Inject(0x6A82, 1, 0x00, 0xF6);
    n = 12;
    EXPECT_EQ(tokeninfo::GetDeviceSerialNumber(dev(), out, &n), TQ_ERROR_BUFFER_TOO_SMALL);
}

TEST_F(Layers, CardOsLifeCycleFactoryRecordAndFiles)
{
    unsigned char cos[16];
    unsigned long n = 15;
    EXPECT_EQ(tokeninfo::GetCOSInfo(dev(), cos, &n), TQ_ERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 16u);
    n = 16;
    ASSERT_EQ(tokeninfo::GetCOSInfo(dev(), cos, &n), 0u);
    EXPECT_EQ(Bytes(cos, cos + 16), hex("0078303100783031007830440078323"
                                        "7"));
    EXPECT_EQ(tokeninfo::ChangeLifeCycle(dev(), 3), 0u) << "90 06 is success";
    EXPECT_EQ(tokeninfo::ChangeLifeCycle(dev(), 4), 0u);
    EXPECT_EQ(tokeninfo::ChangeLifeCycle(dev(), 5), TQ_ERROR_INVALID_ARG);

    // The factory record is part of the card's configuration, so it needs a new card. Its 300
    // bytes are more than the 256 data bytes a short response APDU can carry, and the pattern does
    // not repeat within 256 bytes, so a lost or doubled piece shows.
    keysim::CardConfig c = config();
    for (size_t i = 0; i < 300; ++i)
        c.birthId.push_back(static_cast<unsigned char>(i * 7));
    Start(c);
    unsigned long len = 0;
    EXPECT_EQ(tokeninfo::GetBirthID(dev(), nullptr, &len), 0u);
    EXPECT_EQ(len, 300u);
    Bytes out(300);
    len = 299;
    EXPECT_EQ(tokeninfo::GetBirthID(dev(), out.data(), &len), TQ_ERROR_BUFFER_TOO_SMALL);
    len = 300;
    ASSERT_EQ(tokeninfo::GetBirthID(dev(), out.data(), &len), 0u);
    EXPECT_EQ(out, Bytes(c.birthId.begin(), c.birthId.end()));

    Bytes record(136);
    for (size_t i = 0; i < record.size(); ++i)
        record[i] = static_cast<unsigned char>(i + 1);
    // Records are numbered from 1 to 31, 136 bytes each. Number 31 starts at 30 * 136 = 4080 and
    // ends the file, which is why 32 is refused; so is a record one byte too long.
    EXPECT_EQ(tokeninfo::SetPKCSObjectInfo(dev(), 31, record.data(), 136), 0u);
    EXPECT_EQ(tokeninfo::SetPKCSObjectInfo(dev(), 32, record.data(), 136), TQ_ERROR_INVALID_HANDLE);
    EXPECT_EQ(tokeninfo::SetPKCSObjectInfo(dev(), 1, record.data(), 137), TQ_ERROR_INVALID_HANDLE);
    Bytes file = File(0x0004);
    EXPECT_EQ(Bytes(file.begin() + 30 * 136, file.end()), record);
    Bytes got(136);
    len = 136;
    ASSERT_EQ(tokeninfo::GetPKCSObjectInfo(dev(), 31, got.data(), &len), 0u);
    EXPECT_EQ(got, record);
    len = 0;
    EXPECT_EQ(tokeninfo::GetPKCSObjectInfo(dev(), 1, nullptr, &len), 0u);
    EXPECT_EQ(len, 136u);
    EXPECT_EQ(tokeninfo::GetPKCSObjectInfo(dev(), 32, got.data(), &len), TQ_ERROR_INVALID_HANDLE);

    // Unlike the record calls above, a null output here is no size query: the call succeeds and
    // leaves len alone. A null input to the write likewise succeeds.
    len = 9;
    EXPECT_EQ(tokeninfo::ReadBinFile(dev(), 0x0005, 0, nullptr, &len), 0u);
    EXPECT_EQ(len, 9u) << "a null output reads nothing";
    EXPECT_EQ(tokeninfo::WriteBinFile(dev(), 0x0005, 0, nullptr, 3), 0u);
    ASSERT_EQ(tokeninfo::WriteBinFile(dev(), 0x0005, 40, hex("010203").data(), 3), 0u);
    Bytes tail(3);
    len = 3;
    ASSERT_EQ(tokeninfo::ReadBinFile(dev(), 0x0005, 40, tail.data(), &len), 0u);
    EXPECT_EQ(tail, hex("010203"));
}

// ---- PINs ----------------------------------------------------------------------

TEST_F(Layers, PinsRightWrongTriesAndTheLock)
{
    // VerifyPin takes both a null pointer and an empty string of length 0 as the default PIN;
    // ChangePin accepts only the null pointer.
    EXPECT_EQ(pins::VerifyPin(dev(), 1, nullptr, 0), 0u) << "the default user PIN";
    EXPECT_EQ(pins::VerifyPin(dev(), 0, "", 0), 0u) << "the default officer PIN";
    EXPECT_EQ(pins::VerifyPin(dev(), 2, nullptr, 0), TQ_ERROR_INVALID_ARG);
    EXPECT_EQ(pins::VerifyPin(dev(), 1, std::string(129, '1').c_str(), 129), TQ_ERROR_INVALID_ARG);
    // Nine wrong tries bring the count from 10 down to 1, and the loop ends as left reaches 0,
    // before the unsigned value could wrap. The tenth try, after the loop, is the one that locks.
    for (unsigned long left = 9; left >= 1; --left)
    {
        EXPECT_EQ(Verify(1, "000000"), TQ_ERROR_PIN_INCORRECT);
        // A value no real count reaches here, so a call that succeeds without setting tries is
        // noticed.
        unsigned long tries = 99;
        ASSERT_EQ(pins::GetPinRetryNum(dev(), 1, &tries), 0u);
        EXPECT_EQ(tries, left);
    }
    EXPECT_EQ(Verify(1, "000000"), TQ_ERROR_PIN_LOCKED) << "63 C0 on the last try";
    // Once locked, even the right PIN is refused and does not bring the tries back.
    EXPECT_EQ(Verify(1, kUser), TQ_ERROR_PIN_LOCKED);
    unsigned long tries = 99;
    ASSERT_EQ(pins::GetPinRetryNum(dev(), 1, &tries), 0u);
    EXPECT_EQ(tries, 0u);
    EXPECT_EQ(pins::GetPinRetryNum(dev(), 1, nullptr), TQ_ERROR_INVALID_ARG);

    unsigned char rec[6];
    unsigned long n = 0;
    // The command count is compared before and after, to show that the buffer size is checked
    // before anything is sent.
    unsigned long before = device->commands.size();
    EXPECT_EQ(pins::GetPinInfo(dev(), 1, rec, &n), TQ_ERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 6u);
    EXPECT_EQ(device->commands.size(), before) << "without touching the card";
    n = 6;
    ASSERT_EQ(pins::GetPinInfo(dev(), 1, rec, &n), 0u);
    // The first byte is the ten tries allowed, the second the tries left, now 0.
    EXPECT_EQ(Bytes(rec, rec + 6), hex("0A0000000001"));
}

TEST_F(Layers, SecurityStatusNotSatisfiedIsAskedOnce)
{
    struct Case
    {
        const char* what;
        int injected;
        unsigned long rc;
    } cases[] = {
        {"once: the second answer counts", 1, 0},
        {"twice: reported, not taken for success", 2, TQ_ERROR_SECURITY_STATUS},
    };
    for (const Case& c : cases)
    {
        // With one injected 69 82 the repeated command reaches the real check and succeeds. With
        // two, both answers are used up and the error must come out. In that second round kUser is
        // no longer the PIN, but the injected answers decide the result.
        Inject(0x6982, c.injected, 0xC0, 0x20);
        EXPECT_EQ(Verify(1, kUser), c.rc) << "verify " << c.what;
        Inject(0x6982, c.injected, 0xC0, 0x5E);
        // The first round really changes the PIN to 22223333, so the second must give that as the
        // old one.
        EXPECT_EQ(Change(1, c.rc == 0 ? kUser : "22223333", "22223333"), c.rc)
            << "change " << c.what;
        // Drops answers left unused, so they cannot leak into the next round or the final check.
        card->ClearInjections();
    }
    EXPECT_EQ(Verify(1, "22223333"), 0u);
}

TEST_F(Layers, ChangeWithRightWrongAndEmptyOldPins)
{
    // A wrong old PIN in a change has a code of its own, different from the one a wrong PIN gets
    // in a verify.
    EXPECT_EQ(Change(1, "000000", "24682468"), TQ_ERROR_PIN_CHANGE_INCORRECT);
    EXPECT_EQ(Change(1, kUser, "24682468"), 0u);
    EXPECT_EQ(Verify(1, "24682468"), 0u);
    EXPECT_EQ(Verify(1, kUser), TQ_ERROR_PIN_INCORRECT);

    // The default PINs only fit a key whose PINs are unchanged, so a new card is needed after the
    // change above.
    Start(config());
    EXPECT_EQ(pins::ChangePin(dev(), 1, nullptr, 0, "13571357", 8), 0u)
        << "an empty old PIN is the default user PIN";
    EXPECT_EQ(pins::ChangePin(dev(), 0, nullptr, 0, "86428642", 8), 0u)
        << "and for the officer PIN the default officer PIN";
    EXPECT_EQ(Verify(0, "86428642"), 0u);
    EXPECT_EQ(pins::ChangePin(dev(), 1, "", 0, "13571357", 8), TQ_ERROR_INVALID_ARG)
        << "empty only as a null pointer";
    EXPECT_EQ(pins::ChangePin(dev(), 1, nullptr, 6, "13571357", 8), TQ_ERROR_INVALID_ARG);
    EXPECT_EQ(pins::ChangePin(dev(), 1, "13571357", 8, "1", 1), TQ_ERROR_INVALID_ARG);
    EXPECT_EQ(pins::ChangePin(dev(), 1, "13571357", 8, nullptr, 8), TQ_ERROR_INVALID_ARG);
    EXPECT_EQ(pins::ChangePin(dev(), 1, std::string(129, '1').c_str(), 129, "12", 2),
              TQ_ERROR_INVALID_ARG);
}

TEST_F(Layers, UnblockWithTheOfficerPin)
{
    for (int i = 0; i < 10; ++i)
        Verify(1, "000000");
    auto unlock = [&](const std::string& so)
    { return pins::UnlockPin(nullptr, dev(), 1, "55667788", 8, so.c_str(), so.size()); };
    EXPECT_EQ(unlock("00000000"), TQ_ERROR_PIN_INCORRECT);
    // Two answers are needed because the officer check is repeated once after 69 82; a single one
    // would be followed by a successful check and the unblock would go through.
    Inject(0x6982, 2, 0xC0, 0x20);
    EXPECT_EQ(unlock(kOfficer), TQ_ERROR_SECURITY_STATUS)
        << "a second 69 82 in the officer check is no success";
    // Byte 1 of the record is the number of tries left.
    EXPECT_EQ(card->PinRecord(keysim::kUserPin)[1], 0) << "still locked";
    EXPECT_EQ(unlock(kOfficer), 0u);
    EXPECT_EQ(Verify(1, "55667788"), 0u);
    EXPECT_EQ(pins::UnlockPin(nullptr, dev(), 1, "5", 1, kOfficer.c_str(), 8),
              TQ_ERROR_INVALID_ARG);
    EXPECT_EQ(pins::UnlockPin(nullptr, dev(), 1, "55667788", 8, nullptr, 8), TQ_ERROR_INVALID_ARG);
}

TEST_F(Layers, LockOrNeverChanged)
{
    // Each case starts on a new card. Never changed outranks locked, so a locked PIN is reported
    // as locked only if it had been changed before.
    struct Case
    {
        const char* what;
        std::function<void(Layers&)> run;
        unsigned long rc;
    } cases[] = {
        {"fresh", [](Layers&) {}, TQ_ERROR_PIN_NEVER_CHANGED},
        {"never changed and locked",
         [](Layers& t)
         {
             for (int i = 0; i < 10; ++i)
                 t.Verify(1, "0");
         },
         TQ_ERROR_PIN_NEVER_CHANGED},
        {"changed", [](Layers& t) { t.Change(1, kUser, "31313131"); }, 0},
        {"changed and locked",
         [](Layers& t)
         {
             t.Change(1, kUser, "31313131");
             for (int i = 0; i < 10; ++i)
                 t.Verify(1, "0");
         },
         TQ_ERROR_PIN_LOCKED},
        {"the record cannot be read", [](Layers& t) { t.Inject(0x6A88, 1, 0xC0, 0x22); },
         TQ_ERROR_FAILED},
    };
    for (const Case& c : cases)
    {
        Start(config());
        c.run(*this);
        EXPECT_EQ(pins::CheckPinLockOrUnChange(dev()), c.rc) << c.what;
    }
}

TEST_F(Layers, SecurityLevels)
{
    // The levels are no simple scale: state 02 meets 1 and 2, state 03 meets 1 and 3 but not 2,
    // and 0F meets only 0 and 15. State 23 gives the same results as 03, so its upper half does
    // not count.
    struct Case
    {
        const char* state;
        std::vector<unsigned long> meets;  // of the levels 0, 1, 2, 3, 4, 15
    } cases[] = {
        {"00", {1, 0, 0, 0, 0, 0}}, {"01", {1, 1, 0, 0, 0, 0}}, {"02", {1, 1, 1, 0, 0, 0}},
        {"03", {1, 1, 0, 1, 0, 0}}, {"0F", {1, 0, 0, 0, 0, 1}}, {"23", {1, 1, 0, 1, 0, 0}},
    };
    const unsigned long levels[] = {0, 1, 2, 3, 4, 15};
    for (const Case& c : cases)
        for (size_t i = 0; i < 6; ++i)
        {
            // A new device for each query, since each holds just one scripted answer: the state
            // byte followed by 90 00.
            ktest::ScriptedDevice scripted;
            scripted.Answer(std::string(c.state) + "9000");
            EXPECT_EQ(pins::IsMeetSecurityStatus(&scripted, levels[i]), c.meets[i])
                << "state " << c.state << " level " << levels[i];
        }
    ktest::ScriptedDevice failing;
    failing.defaultAnswer = hex("6A88");
    EXPECT_EQ(pins::IsMeetSecurityStatus(&failing, 0), 0u) << "a failed read meets nothing";

    // The simulated key's own states.
    EXPECT_EQ(pins::IsMeetSecurityStatus(dev(), 2), 0u);
    // The officer PIN brings the key to level 2 and the user PIN to level 3; before either, level
    // 2 is not met.
    Verify(0, kOfficer);
    EXPECT_EQ(pins::IsMeetSecurityStatus(dev(), 2), 1u);
    Verify(1, kUser);
    EXPECT_EQ(pins::IsMeetSecurityStatus(dev(), 3), 1u);
    unsigned long status = 0;
    ASSERT_EQ(pins::GetPinStatus(dev(), &status), 0u);
    // The user PIN was never changed, yet 0x80000 is not in this value, unlike the flags
    // GetTokenInfo gives for a fresh key.
    EXPECT_EQ(status, 0x40Cu);
}

TEST_F(Layers, InitialisationWaitsForTheButton)
{
    // The call returns at once without setting the PIN. The caller then polls
    // GetDevicePressStatus, and the new PIN holds only after that reports the press.
    EXPECT_EQ(pins::InitTokenPin(dev(), "20252025", 8), TQ_ERROR_WAIT_BUTTON);
    unsigned char out[64];
    unsigned long n = sizeof out;
    EXPECT_EQ(CryptoAlgAPDU(dev()).GetDevicePressStatus(out, &n), TQ_ERROR_WAIT_BUTTON);
    card->SetButton(keysim::Button::Press);
    n = sizeof out;
    EXPECT_EQ(CryptoAlgAPDU(dev()).GetDevicePressStatus(out, &n), 0u);
    EXPECT_EQ(Verify(1, "20252025"), 0u);
    // A PIN set by initialisation still counts as never changed; only a change by its holder ends
    // that state.
    EXPECT_EQ(pins::CheckPinLockOrUnChange(dev()), TQ_ERROR_PIN_NEVER_CHANGED);

    EXPECT_EQ(pins::InitTokenPin(dev(), nullptr, 0), TQ_ERROR_WAIT_BUTTON) << "DefaultPIN";
    card->SetButton(keysim::Button::Refuse);
    n = sizeof out;
    EXPECT_EQ(CryptoAlgAPDU(dev()).GetDevicePressStatus(out, &n), TQ_ERROR_USER_REFUSED);
    EXPECT_EQ(Verify(1, "20252025"), 0u) << "refused: the PIN stays";
}

// ---- Containers ------------------------------------------------------------------

Bytes recordBytes(const std::string& name, uint32_t type, uint32_t status, uint32_t sign = ~0u,
                  uint32_t exchg = ~0u, uint32_t ca = ~0u, uint32_t attr = 0x2A1F0000)
{
    // A record is a zero-padded name of 256 bytes and six little-endian words: attributes, type,
    // status, signature index, exchange index, CA index. The attributes come first here though
    // they are the last parameter. Status, word 2, thus starts at 256 + 4 * 2 = 264. Names may
    // have at most 255 characters to keep their NUL, and ~0u stands for no index.
    Bytes r(280, 0);
    std::copy(name.begin(), name.end(), r.begin());
    uint32_t words[] = {attr, type, status, sign, exchg, ca};
    for (int w = 0; w < 6; ++w)
        for (int i = 0; i < 4; ++i)
            r[256 + 4 * w + i] = static_cast<unsigned char>(words[w] >> (8 * i));
    return r;
}

Bytes table(const std::vector<Bytes>& records)
{
    Bytes t;
    for (const Bytes& r : records)
        t = kref::concat(t, r);
    return t;
}

// A free slot is all 0xFF, which is also what a deletion leaves behind.
const Bytes kFree(280, 0xFF);

TEST_F(Layers, ContainerRecordsOnTheKey)
{
    ContainerMgr& mgr = ContainerMgr::GetInstance();
    std::unique_ptr<Container> a(new Container(dev(), "alpha", 2, true));
    std::unique_ptr<Container> b(new Container(dev(), "bravo", 1, true));
    ASSERT_EQ(a->CreateContainer(), 0u);
    ASSERT_EQ(b->CreateContainer(), 0u);
    EXPECT_EQ(a->m_ulOpenCount, 1u);
    // New records take the first free slots. The whole file of five slots is compared, so a stray
    // write into another record fails too. Creating a container also counts as opening it.
    EXPECT_EQ(File(0x0003),
              table({recordBytes("alpha", 2, 1), recordBytes("bravo", 1, 1), kFree, kFree, kFree}));

    // Changed members reach the key only through UpdateContainer, which must rewrite bravo's slot
    // alone.
    b->m_dwStatus = 5;
    b->m_dwSignIndex = 3;
    b->m_dwCACertIndex = 0x11;
    ASSERT_EQ(b->UpdateContainer(), 0u);
    EXPECT_EQ(File(0x0003), table({recordBytes("alpha", 2, 1),
                                   recordBytes("bravo", 1, 5, 3, ~0u, 0x11), kFree, kFree, kFree}));

    // Object-info record 3 holds something; deleting bravo clears it alone.
    Bytes info(136, 0x5A);
    // bravo's signature index is 3, so its deletion clears object-info record 3. Record 4 gets the
    // same bytes as a control and must keep them.
    ASSERT_EQ(tokeninfo::SetPKCSObjectInfo(dev(), 3, info.data(), 136), 0u);
    ASSERT_EQ(tokeninfo::SetPKCSObjectInfo(dev(), 4, info.data(), 136), 0u);
    ASSERT_EQ(b->DeleteContainer(), 0u);
    EXPECT_EQ(File(0x0003), table({recordBytes("alpha", 2, 1), kFree, kFree, kFree, kFree}));
    Bytes objects = File(0x0004);
    EXPECT_EQ(Bytes(objects.begin() + 2 * 136, objects.begin() + 3 * 136), Bytes(136, 0));
    EXPECT_EQ(Bytes(objects.begin() + 3 * 136, objects.begin() + 4 * 136), info);

    // A name of 255 characters ends with the NUL in the field's last byte;
    // the table fills up.
    std::vector<std::unique_ptr<Container>> more;
    // alpha still has slot 0, so four more fill the table. The first, named with k, takes slot 1,
    // which bravo left free, and so starts at byte 280.
    for (int i = 0; i < 4; ++i)
    {
        more.emplace_back(
            new Container(dev(), std::string(255, static_cast<char>('k' + i)), 8, true));
        ASSERT_EQ(more.back()->CreateContainer(), 0u);
    }
    Bytes full = File(0x0003);
    EXPECT_EQ(full[280 + 254], 'k');
    EXPECT_EQ(full[280 + 255], 0);
    Container extra(dev(), "extra", 2, true);
    EXPECT_EQ(extra.CreateContainer(), TQ_ERROR_CONTAINER_TABLE_FULL);
    EXPECT_EQ(File(0x0003), full) << "the table is unchanged";

    Container missing(dev(), "nobody", 8, false);
    EXPECT_EQ(missing.OpenContainer(), TQ_ERROR_NO_CONTAINER_FOR_INDEX);
    // A table that cannot be read must be told apart from a name that is not in it.
    Inject(0x6A88, 1, 0x00, 0xB0);
    EXPECT_EQ(missing.OpenContainer(), TQ_ERROR_READ_CONTAINER_TABLE);
    (void)mgr;
}

TEST_F(Layers, EnumerationInRecordOrderWithTheTypeMask)
{
    ContainerMgr& mgr = ContainerMgr::GetInstance();
    // Free slots between the records show that enumeration skips holes and does not stop at the
    // first one.
    Bytes t = table({recordBytes("rsa-one", 1, 1), kFree, recordBytes("sm2-two", 2, 4, 1, 2), kFree,
                     recordBytes("none-yet", 8, 1)});
    ASSERT_EQ(tokeninfo::WriteBinFile(dev(), 0x0003, 0, t.data(), t.size()), 0u);
    struct Case
    {
        // Container types act as bits: 1 | 8 selects types 1 and 8, while 4 matches no record
        // here.
        unsigned long mask;
        std::vector<std::string> names;
    } cases[] = {{0xFFFFFFFF, {"rsa-one", "sm2-two", "none-yet"}},
                 {2, {"sm2-two"}},
                 {1 | 8, {"rsa-one", "none-yet"}},
                 {4, {}}};
    for (const Case& c : cases)
    {
        std::vector<std::string> got;
        unsigned long next = 0;
        // Each call searches from the given slot and sets next to where the following search
        // begins; null ends the walk.
        for (Container* x = mgr.EnumContainer(dev(), 0, c.mask, &next); x != nullptr;
             x = mgr.EnumContainer(dev(), next, c.mask, &next))
        {
            got.push_back(x->m_szContainerName);
            if (x->m_szContainerName == "sm2-two")
            {
                // The index is the slot number counted from 0 with free slots included, so the
                // second container found has index 2.
                EXPECT_EQ(x->m_lIndex, 2);
                EXPECT_EQ(x->m_dwSignIndex, 1);
                EXPECT_EQ(x->m_dwExchgIndex, 2);
                EXPECT_EQ(x->m_dwCACertIndex, TQ_CONTAINER_NONE);
            }
        }
        EXPECT_EQ(got, c.names) << std::hex << c.mask;
    }
    // The manager is a single instance that outlives this test, while the device goes with the
    // fixture, so the containers of this device are removed here.
    mgr.RemoveAllContainer(dev());
}

TEST_F(Layers, AnOpenContainerSurvivesEnumerationAndFollowsItsRecord)
{
    ContainerMgr& mgr = ContainerMgr::GetInstance();
    Bytes t = table({recordBytes("held", 2, 1), recordBytes("other", 1, 1), kFree, kFree, kFree});
    ASSERT_EQ(tokeninfo::WriteBinFile(dev(), 0x0003, 0, t.data(), t.size()), 0u);
    Container* held = new Container(dev(), "held", 8, false);
    ASSERT_EQ(held->OpenContainer(), 0u);
    // From here on the object is left to the manager; the test never deletes it and does not use
    // it after RemoveAllContainer.
    mgr.AddContainer(held);

    // Another process changes the record under the held object.
    Bytes changed = recordBytes("held", 2, 4, 7, 8);
    ASSERT_EQ(tokeninfo::WriteBinFile(dev(), 0x0003, 0, changed.data(), 280), 0u);
    unsigned long next = 0;
    Container* first = mgr.EnumContainer(dev(), 0, 0xFFFFFFFF, &next);
    EXPECT_EQ(first, held) << "the same object, refreshed in place";
    EXPECT_TRUE(mgr.Holds(held->AsHandle()));
    EXPECT_EQ(held->m_dwStatus, 4);
    EXPECT_EQ(held->m_dwSignIndex, 7);
    // Enumeration refreshes the members but is not an open, so the count stays at 1.
    EXPECT_EQ(held->m_ulOpenCount, 1u);

    // The record moves: an open of the object finds it again by name.
    Bytes moved = table({recordBytes("intruder", 1, 1), recordBytes("other", 1, 1), kFree,
                         recordBytes("held", 2, 4, 7, 8), kFree});
    ASSERT_EQ(tokeninfo::WriteBinFile(dev(), 0x0003, 0, moved.data(), moved.size()), 0u);
    ASSERT_EQ(held->OpenContainer(), 0u);
    EXPECT_EQ(held->m_lIndex, 3) << "the stored name differed: the table was read again";
    EXPECT_EQ(held->m_ulOpenCount, 2u);
    mgr.RemoveAllContainer(dev());
}
}  // namespace
