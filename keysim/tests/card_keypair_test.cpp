// The key-pair commands through the card's in-process API: generation, public
// keys, import, check, erasure, signing by input length, decryption, Z and the
// birth-ID signature, their access and error answers, the button and the
// state file. Every signature and plaintext is checked by OpenSSL from what
// the key answered (KeyPairReference.h).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>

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
const uint8_t kRsa1024 = 0x01, kRsa2048 = 0x02, kSm2 = 0x04;

keysim::CardConfig Config()
{
    keysim::CardConfig c;
    c.identity.unit = "K001";
    c.deviceCert = kDevices + "/dev01.cert.der";
    c.deviceKey = kDevices + "/dev01.key.pem";
    return c;
}

std::string RunPath(const std::string& name)
{
    return std::string(KEYSIM_TEST_RUN_DIR) + "/" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name() + name;
}

// A command APDU, short or extended.
Bytes Apdu(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const Bytes& data, int le,
           bool extended = false)
{
    Bytes c = {cla, ins, p1, p2};
    if (extended)
    {
        c.push_back(0x00);
        if (!data.empty())
        {
            c.push_back(static_cast<uint8_t>(data.size() >> 8));
            c.push_back(static_cast<uint8_t>(data.size()));
            c = Cat(c, data);
        }
        if (le >= 0)
        {
            c.push_back(static_cast<uint8_t>(le >> 8));
            c.push_back(static_cast<uint8_t>(le));
        }
        return c;
    }
    if (!data.empty())
    {
        c.push_back(static_cast<uint8_t>(data.size()));
        c = Cat(c, data);
    }
    if (le >= 0)
        c.push_back(static_cast<uint8_t>(le));
    return c;
}

Bytes Fid(int n)
{
    return {0x30, static_cast<uint8_t>(n)};
}

Bytes Template(int n, uint8_t size, uint8_t usage)
{
    return Cat(Cat({0x04}, Fid(n)), {0x0F, size, 0x00, 0x11, usage, 0x00});
}

Bytes Generate(int n, uint8_t size, uint8_t usage = 0x13)
{
    return Apdu(0xC0, 0x46, 0, 0, Template(n, size, usage), -1);
}

Bytes ReadPublicCommand(int n, uint8_t part, int le)
{
    return Apdu(0xC0, 0x78, 0x00, part, Fid(n), le);
}

Bytes ZCommand(int n, const std::string& id)
{
    Bytes data = Cat({static_cast<uint8_t>(id.size())}, Bytes(id.begin(), id.end()));
    return Apdu(0x80, 0x51, 0x02, static_cast<uint8_t>(n == 0 ? 0 : n * 8 + 1), data, -1);
}

size_t ModulusBytes(uint8_t size)
{
    return size == kRsa2048 ? 256 : 128;
}

class KeyPairTest : public ::testing::Test
{
public:
    void SetUp() override { Start(Config()); }
    void Start(const keysim::CardConfig& cfg)
    {
        card.reset(new keysim::Card);
        std::string error;
        ASSERT_TRUE(card->Init(cfg, error)) << error;
    }
    Bytes Tx(const Bytes& cmd) { return card->Transmit(cmd); }
    uint16_t VerifyUser(const std::string& pin = "907352")
    {
        Bytes c = Data(Tx(Hex("0084000008")));
        return Sw(Tx(pinref::VerifyCommand(keysim::kUserPin, pin, c)));
    }
    // The security state ends with a failed verification.
    void Logout() { EXPECT_EQ(VerifyUser("000000") & 0xFFF0, 0x63C0); }

    Bytes ReadPublic(int n, uint8_t part, int le) { return Tx(ReadPublicCommand(n, part, le)); }
    pkref::Pkey PublicKey(int n, uint8_t size)
    {
        if (size != kSm2)
        {
            Bytes m = ReadPublic(n, 1, size == kRsa2048 ? 0 : 0x80);
            EXPECT_EQ(Sw(m), 0x9000);
            return pkref::RsaPublic(Data(m));
        }
        Bytes x = ReadPublic(n, 1, 0x20), y = ReadPublic(n, 2, 0x20);
        EXPECT_EQ(Sw(x), 0x9000);
        EXPECT_EQ(Sw(y), 0x9000);
        return pkref::Sm2Public(Data(x), Data(y));
    }
    // The kernel's forms: short when the input is shorter than the key.
    Bytes Sign(int n, const Bytes& in, size_t k)
    {
        bool shortForm = in.size() < k && in.size() + 2 <= 255;
        return Tx(Apdu(0xC0, 0x86, 0, 0, Cat(Fid(n), in), static_cast<int>(k & 0xFF),
                       !shortForm) /* extended Le carries k itself */);
    }
    Bytes SignExtended(int n, const Bytes& in, int le)
    {
        return Tx(Apdu(0xC0, 0x86, 0, 0, Cat(Fid(n), in), le, true));
    }
    Bytes Decrypt(int n, const Bytes& in, int le = 0)
    {
        return Tx(Apdu(0xC0, 0x88, 0, 0, Cat(Fid(n), in), le, true));
    }
    uint16_t ImportPart(uint8_t code, const Bytes& value, bool extended)
    {
        return Sw(Tx(Apdu(0xC0, 0x7C, 0x02, code, value, -1, extended)));
    }
    uint16_t ImportRsa(int n, uint8_t size, const pkref::RsaParts& r)
    {
        EXPECT_EQ(Sw(Tx(Apdu(0xC0, 0x7C, 0x01, 0x00, Template(n, size, 0x10), -1))), 0x9000);
        const std::pair<uint8_t, const Bytes*> parts[] = {
            {0x02, &r.e},  {0x01, &r.n},  {0x04, &r.p},   {0x08, &r.q},
            {0x10, &r.dp}, {0x20, &r.dq}, {0x40, &r.qinv}};
        for (const auto& part : parts)
            EXPECT_EQ(ImportPart(part.first, *part.second, true), 0x9000) << int(part.first);
        return Sw(Tx(Hex("C07C030000")));
    }
    uint16_t ImportSm2(int n, const pkref::Sm2Parts& s)
    {
        EXPECT_EQ(Sw(Tx(Apdu(0xC0, 0x7C, 0x01, 0x00, Template(n, kSm2, 0x10), -1))), 0x9000);
        EXPECT_EQ(ImportPart(0x01, s.x, false), 0x9000);
        EXPECT_EQ(ImportPart(0x02, s.y, false), 0x9000);
        EXPECT_EQ(ImportPart(0x04, s.d, false), 0x9000);
        return Sw(Tx(Hex("C07C030000")));
    }
    uint16_t Check(int n) { return Sw(Tx(Apdu(0xC0, 0x8A, 0, 0, Fid(n), -1))); }
    Bytes Z(int n, const std::string& id) { return Tx(ZCommand(n, id)); }

    std::unique_ptr<keysim::Card> card;
};

// RSA signing by input length: the DigestInfo the length names, a block of
// other lengths as given, k bytes raw, k - 10 to k - 1 refused.
TEST_F(KeyPairTest, GeneratedRsaPairsSignByInputLength)
{
    ASSERT_EQ(VerifyUser(), 0x9000);
    for (uint8_t size : {kRsa1024, kRsa2048})
    {
        const int n = size;
        const size_t k = ModulusBytes(size);
        ASSERT_EQ(Sw(Tx(Generate(n, size))), 0x9000);
        pkref::Pkey pub = PublicKey(n, size);
        ASSERT_TRUE(pub);
        EXPECT_EQ(EVP_PKEY_get_bits(pub.get()), static_cast<int>(k * 8));

        struct Digested
        {
            const char* md;
            size_t len;
        } digests[] = {{"SHA1", 20}, {"SHA256", 32}, {"SHA384", 48}, {"SHA512", 64}, {"MD5", 16}};
        for (const Digested& d : digests)
        {
            Bytes hash = pkref::Digest(d.md, pkref::Random(100));
            ASSERT_EQ(hash.size(), d.len);
            Bytes a = Sign(n, hash, k);
            ASSERT_EQ(Sw(a), 0x9000) << d.md;
            Bytes sig = Data(a);
            ASSERT_EQ(sig.size(), k);
            EXPECT_TRUE(pkref::RsaVerifyDigest(pub.get(), d.md, hash, sig)) << d.md << " " << k;
            sig[k / 2] ^= 0x01;
            EXPECT_FALSE(pkref::RsaVerifyDigest(pub.get(), d.md, hash, sig)) << d.md;
        }
        // The 36-byte TLS input and an input that holds a DigestInfo already
        // are signed as given.
        Bytes hash = pkref::Digest("SHA1", Hex("616263"));
        Bytes info = Cat(Hex("3021300906052B0E03021A05000414"), hash);
        for (const Bytes& in : {pkref::Random(36), info, pkref::Random(k - 11)})
        {
            Bytes a = Sign(n, in, k);
            ASSERT_EQ(Sw(a), 0x9000) << in.size();
            EXPECT_TRUE(pkref::RsaVerifyPlain(pub.get(), in, Data(a))) << in.size();
        }
        EXPECT_TRUE(pkref::RsaVerifyDigest(pub.get(), "SHA1", hash, Data(Sign(n, info, k))));
        // k bytes: the raw private-key operation.
        Bytes raw = Cat({0x00}, pkref::Random(k - 1));
        Bytes a = Sign(n, raw, k);
        ASSERT_EQ(Sw(a), 0x9000);
        EXPECT_EQ(pkref::RsaPublicRaw(pub.get(), Data(a)), raw);
        EXPECT_EQ(Sw(Sign(n, Bytes(k, 0xFF), k)), 0x6A80) << "not below the modulus";
        for (size_t len : {k - 10, k - 1, k + 1})
            EXPECT_EQ(Sw(Sign(n, pkref::Random(len), k)), 0x6700) << len;
        // The same signature by the extended form; an Le below k is refused.
        Bytes h = pkref::Digest("SHA256", Hex("00"));
        EXPECT_TRUE(pkref::RsaVerifyDigest(pub.get(), "SHA256", h,
                                           Data(SignExtended(n, h, static_cast<int>(k)))));
        EXPECT_EQ(Sw(SignExtended(n, h, static_cast<int>(k - 1))), 0x6700);
    }
}

TEST_F(KeyPairTest, GeneratedSm2PairSignsE)
{
    ASSERT_EQ(VerifyUser(), 0x9000);
    ASSERT_EQ(Sw(Tx(Generate(3, kSm2, 0x10))), 0x9000);
    pkref::Pkey pub = PublicKey(3, kSm2);
    ASSERT_TRUE(pub);
    for (int i = 0; i < 8; ++i)
    {
        Bytes e = pkref::Random(32);
        Bytes a = Tx(Apdu(0xC0, 0x86, 0, 0, Cat(Fid(3), e), 0x40));
        ASSERT_EQ(Sw(a), 0x9000);
        Bytes rs = Data(a);
        ASSERT_EQ(rs.size(), 64u);
        EXPECT_TRUE(pkref::Sm2VerifyDigest(pub.get(), e, rs));
        e[0] ^= 0x80;
        EXPECT_FALSE(pkref::Sm2VerifyDigest(pub.get(), e, rs));
    }
    for (size_t len : {31, 33, 20})
        EXPECT_EQ(Sw(Tx(Apdu(0xC0, 0x86, 0, 0, Cat(Fid(3), pkref::Random(len)), 0x40))), 0x6700)
            << len;
    EXPECT_EQ(Sw(Tx(Apdu(0xC0, 0x86, 0, 0, Cat(Fid(3), pkref::Random(32)), 0x3F))), 0x6700);
}

TEST_F(KeyPairTest, DecryptionOfOpenSslCiphertexts)
{
    ASSERT_EQ(VerifyUser(), 0x9000);
    for (uint8_t size : {kRsa1024, kRsa2048})
    {
        const int n = 10 + size;
        const size_t k = ModulusBytes(size);
        ASSERT_EQ(Sw(Tx(Generate(n, size))), 0x9000);
        pkref::Pkey pub = PublicKey(n, size);
        // PKCS#1 v1.5: the card answers the raw block 00 02 PS 00 M.
        for (size_t len : {size_t(1), size_t(24), k - 11})
        {
            Bytes msg = pkref::Random(len);
            Bytes a = Decrypt(n, pkref::RsaEncrypt(pub.get(), msg), static_cast<int>(k));
            ASSERT_EQ(Sw(a), 0x9000) << len;
            Bytes block = Data(a);
            ASSERT_EQ(block.size(), k);
            EXPECT_EQ(block[0], 0x00);
            EXPECT_EQ(block[1], 0x02);
            EXPECT_EQ(block[k - len - 1], 0x00);
            EXPECT_EQ(Bytes(block.end() - static_cast<long>(len), block.end()), msg);
        }
        // Raw RSA, leading zero bytes kept.
        Bytes m = Cat({0x00, 0x00}, pkref::Random(k - 2));
        Bytes a = Decrypt(n, pkref::RsaPublicRaw(pub.get(), m));
        ASSERT_EQ(Sw(a), 0x9000);
        EXPECT_EQ(Data(a), m);
        EXPECT_EQ(Sw(Decrypt(n, Bytes(k, 0xFF))), 0x6A80);
        EXPECT_EQ(Sw(Decrypt(n, pkref::Random(k - 1))), 0x6700);
        EXPECT_EQ(Sw(Decrypt(n, pkref::RsaPublicRaw(pub.get(), m), static_cast<int>(k - 1))),
                  0x6700);
    }

    ASSERT_EQ(Sw(Tx(Generate(20, kSm2, 0x10))), 0x9000);
    pkref::Pkey pub = PublicKey(20, kSm2);
    for (size_t len : {1, 32, 96, 300})
    {
        Bytes msg = pkref::Random(len);
        Bytes der = pkref::Sm2EncryptDer(pub.get(), msg);
        Bytes c = pkref::DerToC1C3C2(der);
        ASSERT_EQ(c.size(), 96 + len);
        Bytes a = Decrypt(20, c);
        ASSERT_EQ(Sw(a), 0x9000) << len;
        EXPECT_EQ(Data(a), msg);
        EXPECT_EQ(Sw(Decrypt(20, c, static_cast<int>(len))), 0x9000) << "Le of its size";
        if (len > 1)
        {
            EXPECT_EQ(Sw(Decrypt(20, c, static_cast<int>(len - 1))), 0x6700);
        }
        Bytes wrongC3 = c;
        wrongC3[70] ^= 0x01;
        EXPECT_EQ(Sw(Decrypt(20, wrongC3)), 0x6A80) << "a wrong C3";
        EXPECT_EQ(Sw(Decrypt(20, pkref::C1C3C2ToC1C2C3(c))), 0x6A80) << "the other order";
    }
    EXPECT_EQ(Sw(Decrypt(20, pkref::Random(96))), 0x6700);
    Bytes offCurve = pkref::DerToC1C3C2(pkref::Sm2EncryptDer(pub.get(), Hex("00")));
    offCurve[63] ^= 0x01;
    EXPECT_EQ(Sw(Decrypt(20, offCurve)), 0x6A80);
}

TEST_F(KeyPairTest, ImportedPairsSignAndMismatchesStoreNothing)
{
    ASSERT_EQ(VerifyUser(), 0x9000);
    for (uint8_t size : {kRsa1024, kRsa2048})
    {
        const int n = 4 + size;
        const size_t k = ModulusBytes(size);
        pkref::Pkey key = pkref::RsaGenerate(static_cast<int>(k * 8));
        pkref::RsaParts parts = pkref::PartsOf(key.get());
        ASSERT_EQ(ImportRsa(n, size, parts), 0x9000);
        EXPECT_EQ(Data(ReadPublic(n, 1, 0)), parts.n);
        EXPECT_EQ(Check(n), 0x9000);
        Bytes hash = pkref::Digest("SHA256", Hex("0102"));
        // Verified with OpenSSL's own key, not one built from the card's answer.
        EXPECT_TRUE(pkref::RsaVerifyDigest(key.get(), "SHA256", hash, Data(Sign(n, hash, k))));

        // Mismatched parts end in 6A 80 and leave the pair that was there.
        pkref::Pkey other = pkref::RsaGenerate(static_cast<int>(k * 8));
        pkref::RsaParts o = pkref::PartsOf(other.get());
        struct Spoilt
        {
            const char* what;
            pkref::RsaParts parts;
        } spoilt[] = {{"p of another key", parts},
                      {"dp of another key", parts},
                      {"qinv of another key", parts},
                      {"n of another key", parts},
                      {"n one bit short", parts}};
        spoilt[0].parts.p = o.p;
        spoilt[1].parts.dp = o.dp;
        spoilt[2].parts.qinv = o.qinv;
        spoilt[3].parts.n = o.n;
        spoilt[4].parts.n[0] = 0x00;
        for (const Spoilt& s : spoilt)
        {
            EXPECT_EQ(ImportRsa(n, size, s.parts), 0x6A80) << s.what;
            EXPECT_EQ(Data(ReadPublic(n, 1, 0)), parts.n) << s.what;
        }
        EXPECT_EQ(ImportRsa(20 + n, size, spoilt[0].parts), 0x6A80);
        EXPECT_EQ(Check(20 + n), 0x6A82) << "nothing stored";
    }

    pkref::Pkey key = pkref::Sm2Generate();
    pkref::Sm2Parts s = pkref::PartsOfSm2(key.get());
    ASSERT_EQ(ImportSm2(9, s), 0x9000);
    EXPECT_EQ(Data(ReadPublic(9, 1, 0x20)), s.x);
    EXPECT_EQ(Data(ReadPublic(9, 2, 0x20)), s.y);
    Bytes e = pkref::Random(32);
    EXPECT_TRUE(pkref::Sm2VerifyDigest(key.get(), e,
                                       Data(Tx(Apdu(0xC0, 0x86, 0, 0, Cat(Fid(9), e), 0x40)))));
    pkref::Sm2Parts wrong = s;
    wrong.d = pkref::PartsOfSm2(pkref::Sm2Generate().get()).d;
    EXPECT_EQ(ImportSm2(19, wrong), 0x6A80) << "D G is not (X, Y)";
    EXPECT_EQ(Check(19), 0x6A82);
    wrong = s;
    wrong.d.assign(32, 0);
    EXPECT_EQ(ImportSm2(19, wrong), 0x6A80) << "D = 0";

    // The sequence: parts need a start, the end ends it; a missing part, an
    // unknown part code or a part too long.
    EXPECT_EQ(ImportPart(0x01, s.x, false), 0x6985);
    EXPECT_EQ(Sw(Tx(Hex("C07C030000"))), 0x6985);
    ASSERT_EQ(Sw(Tx(Apdu(0xC0, 0x7C, 0x01, 0x00, Template(19, kSm2, 0x10), -1))), 0x9000);
    EXPECT_EQ(ImportPart(0x08, s.x, false), 0x6A86);
    EXPECT_EQ(ImportPart(0x01, Cat(s.x, {0x00}), false), 0x6700);
    EXPECT_EQ(ImportPart(0x01, s.x, false), 0x9000);
    EXPECT_EQ(ImportPart(0x02, s.y, false), 0x9000);
    EXPECT_EQ(Sw(Tx(Hex("C07C030000"))), 0x6A80) << "D missing";
    EXPECT_EQ(ImportPart(0x04, s.d, false), 0x6985) << "the end ended the import";
    ASSERT_EQ(Sw(Tx(Apdu(0xC0, 0x7C, 0x01, 0x00, Template(19, kRsa1024, 0x10), -1))), 0x9000);
    EXPECT_EQ(ImportPart(0x80, Hex("01"), true), 0x6A86);
    EXPECT_EQ(ImportPart(0x04, pkref::Random(65), true), 0x6700);
    EXPECT_EQ(ImportPart(0x01, pkref::Random(129), true), 0x6700);
    card->WarmReset();
    ASSERT_EQ(VerifyUser(), 0x9000);
    EXPECT_EQ(ImportPart(0x01, pkref::Random(128), true), 0x6985) << "a reset ends an import";
}

// Without the user PIN the private-key and key-writing commands answer 69 82;
// public-key reads, the check and Z are free.
TEST_F(KeyPairTest, AccessNeedsTheUserPin)
{
    ASSERT_EQ(VerifyUser(), 0x9000);
    ASSERT_EQ(Sw(Tx(Generate(1, kSm2, 0x10))), 0x9000);
    ASSERT_EQ(Sw(Tx(Generate(2, kRsa1024))), 0x9000);
    Logout();
    ASSERT_EQ(card->CurrentSecurityState(), 0);
    pkref::Pkey rsa = PublicKey(2, kRsa1024);
    Bytes sm2Cipher = pkref::DerToC1C3C2(pkref::Sm2EncryptDer(PublicKey(1, kSm2).get(), Hex("11")));
    struct Case
    {
        const char* what;
        Bytes command;
    } needPin[] = {
        {"generate", Generate(5, kRsa1024)},
        {"import start", Apdu(0xC0, 0x7C, 0x01, 0x00, Template(5, kSm2, 0x10), -1)},
        {"import part", Apdu(0xC0, 0x7C, 0x02, 0x01, pkref::Random(32), -1)},
        {"import end", Hex("C07C030000")},
        {"sign SM2", Apdu(0xC0, 0x86, 0, 0, Cat(Fid(1), pkref::Random(32)), 0x40)},
        {"sign RSA", Apdu(0xC0, 0x86, 0, 0, Cat(Fid(2), pkref::Random(20)), 0x80)},
        {"decrypt RSA",
         Apdu(0xC0, 0x88, 0, 0, Cat(Fid(2), pkref::RsaEncrypt(rsa.get(), Hex("22"))), 0x80, true)},
        {"decrypt SM2", Apdu(0xC0, 0x88, 0, 0, Cat(Fid(1), sm2Cipher), 0, true)},
        {"erase", Apdu(0xC0, 0x48, 0, 0, Fid(1), -1)},
        {"birth-ID signature",
         Apdu(0xC0, 0x1C, 0x02, 0x00, Cat(Cat(Hex("0002"), Fid(1)), Hex("01020304")), 0x42)},
    };
    for (const Case& c : needPin)
        EXPECT_EQ(Sw(Tx(c.command)), 0x6982) << c.what;
    EXPECT_EQ(Sw(ReadPublic(1, 1, 0x20)), 0x9000);
    EXPECT_EQ(Sw(ReadPublic(2, 1, 0x80)), 0x9000);
    EXPECT_EQ(Check(1), 0x9000);
    EXPECT_EQ(Sw(Z(1, "1234567812345678")), 0x9000);
    EXPECT_EQ(card->KeyPairSummary(), "01:sm2 02:rsa1024") << "nothing changed";
    ASSERT_EQ(VerifyUser(), 0x9000);
    for (const Case& c : needPin)
        EXPECT_NE(Sw(Tx(c.command)), 0x6982) << c.what;
}

TEST_F(KeyPairTest, ErrorAnswers)
{
    ASSERT_EQ(VerifyUser(), 0x9000);
    ASSERT_EQ(Sw(Tx(Generate(1, kSm2, 0x10))), 0x9000);
    ASSERT_EQ(Sw(Tx(Generate(2, kRsa1024))), 0x9000);
    struct Case
    {
        const char* what;
        Bytes command;
        uint16_t sw;
    } cases[] = {
        {"generate: P1", Apdu(0xC0, 0x46, 1, 0, Template(3, kSm2, 0x10), -1), 0x6A86},
        {"generate: size code 03", Generate(3, 0x03), 0x6A86},
        {"generate: file 301F", Generate(31, kSm2), 0x6A86},
        {"generate: template", Apdu(0xC0, 0x46, 0, 0, Hex("05300F0F0100111300"), -1), 0x6A86},
        {"generate: length", Apdu(0xC0, 0x46, 0, 0, Hex("0430030F01001113"), -1), 0x6700},
        {"read: no pair", ReadPublicCommand(7, 1, 0x20), 0x6A82},
        {"read: file 3100", Apdu(0xC0, 0x78, 0, 1, Hex("3100"), 0x20), 0x6A82},
        {"read: Y of RSA", ReadPublicCommand(2, 2, 0x20), 0x6A86},
        {"read: P2 03", ReadPublicCommand(1, 3, 0x20), 0x6A86},
        {"read: Le below the size", ReadPublicCommand(1, 1, 0x1F), 0x6700},
        {"read: Le below the modulus", ReadPublicCommand(2, 1, 0x7F), 0x6700},
        {"read: data", Apdu(0xC0, 0x78, 0, 1, Hex("300100"), 0x20), 0x6700},
        {"check: no pair", Apdu(0xC0, 0x8A, 0, 0, Fid(30), -1), 0x6A82},
        {"check: P1", Apdu(0xC0, 0x8A, 1, 0, Fid(1), -1), 0x6A86},
        {"erase: no pair", Apdu(0xC0, 0x48, 0, 0, Fid(30), -1), 0x6A82},
        {"erase: length", Apdu(0xC0, 0x48, 0, 0, Hex("30"), -1), 0x6700},
        {"sign: no pair", Apdu(0xC0, 0x86, 0, 0, Cat(Fid(8), pkref::Random(32)), 0x40), 0x6A82},
        {"sign: no input", Apdu(0xC0, 0x86, 0, 0, Fid(1), 0x40), 0x6700},
        {"decrypt: no pair", Apdu(0xC0, 0x88, 0, 0, Cat(Fid(8), pkref::Random(128)), 0x80, true),
         0x6A82},
        {"Z: P2 00", ZCommand(0, "1234567812345678"), 0x6A82},
        {"Z: no pair", ZCommand(9, "1234567812345678"), 0x6A82},
        {"Z: RSA", ZCommand(2, "1234567812345678"), 0x6A86},
        {"Z: P2 not 8n + 1", Apdu(0x80, 0x51, 0x02, 0x0A, Hex("0131"), -1), 0x6A86},
        {"Z: P1", Apdu(0x80, 0x51, 0x01, 0x09, Hex("0131"), -1), 0x6A86},
        {"Z: length byte", Apdu(0x80, 0x51, 0x02, 0x09, Hex("033132"), -1), 0x6700},
        {"birth ID: RSA",
         Apdu(0xC0, 0x1C, 2, 0, Cat(Cat(Hex("0002"), Fid(2)), Hex("01020304")), 0x42), 0x6A86},
        {"birth ID: no pair",
         Apdu(0xC0, 0x1C, 2, 0, Cat(Cat(Hex("0002"), Fid(9)), Hex("01020304")), 0x42), 0x6A82},
        {"birth ID: object",
         Apdu(0xC0, 0x1C, 2, 0, Cat(Cat(Hex("0001"), Fid(1)), Hex("01020304")), 0x42), 0x6A86},
        {"birth ID: three bytes",
         Apdu(0xC0, 0x1C, 2, 0, Cat(Cat(Hex("0002"), Fid(1)), Hex("010203")), 0x42), 0x6700},
        {"birth ID: Le 41",
         Apdu(0xC0, 0x1C, 2, 0, Cat(Cat(Hex("0002"), Fid(1)), Hex("01020304")), 0x41), 0x6700},
        {"import: P1 04", Apdu(0xC0, 0x7C, 0x04, 0x00, Hex("00"), -1), 0x6A86},
        {"class 00", Apdu(0x00, 0x46, 0, 0, Template(3, kSm2, 0x10), -1), 0x6E00},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Sw(Tx(c.command)), c.sw) << c.what;
    EXPECT_EQ(card->KeyPairSummary(), "01:sm2 02:rsa1024");
}

TEST_F(KeyPairTest, CheckAndErase)
{
    ASSERT_EQ(VerifyUser(), 0x9000);
    EXPECT_EQ(Check(6), 0x6A82);
    ASSERT_EQ(Sw(Tx(Generate(6, kRsa1024))), 0x9000);
    EXPECT_EQ(Check(6), 0x9000);
    // Generation over a pair replaces it.
    Bytes before = Data(ReadPublic(6, 1, 0x80));
    ASSERT_EQ(Sw(Tx(Generate(6, kSm2, 0x10))), 0x9000);
    EXPECT_EQ(Data(ReadPublic(6, 1, 0x20)).size(), 32u);
    EXPECT_NE(Data(ReadPublic(6, 1, 0)), before);
    EXPECT_EQ(Sw(Tx(Apdu(0xC0, 0x48, 0, 0, Fid(6), -1))), 0x9000);
    EXPECT_EQ(Check(6), 0x6A82);
    EXPECT_EQ(Sw(Tx(Apdu(0xC0, 0x48, 0, 0, Fid(6), -1))), 0x6A82);
    EXPECT_EQ(card->KeyPairSummary(), "");
}

// Z over the default and another user id equals the reference; a signature of
// SM3(Z || M) by the key verifies in OpenSSL's own Z computation; the birth-ID
// signature verifies as OpenSSL's SM2 with SM3 and the default id.
TEST_F(KeyPairTest, ZValueAndBirthIdSignature)
{
    ASSERT_EQ(VerifyUser(), 0x9000);
    ASSERT_EQ(Sw(Tx(Generate(12, kSm2, 0x10))), 0x9000);
    Bytes x = Data(ReadPublic(12, 1, 0x20)), y = Data(ReadPublic(12, 2, 0x20));
    pkref::Pkey pub = pkref::Sm2Public(x, y);
    const Bytes msg = Hex("6D65737361676520646967657374");
    for (const std::string id : {"1234567812345678", "ALICE123@YAHOO.COM", "A"})
    {
        Bytes a = Z(12, id);
        ASSERT_EQ(Sw(a), 0x9000) << id;
        Bytes z = Data(a);
        EXPECT_EQ(z, pkref::Sm2Z(x, y, id)) << id;
        Bytes e = pkref::Digest("SM3", Cat(z, msg));
        Bytes rs = Data(Tx(Apdu(0xC0, 0x86, 0, 0, Cat(Fid(12), e), 0x40)));
        EXPECT_TRUE(pkref::Sm2VerifyMessage(pub.get(), id, msg, rs)) << id;
        EXPECT_FALSE(pkref::Sm2VerifyMessage(pub.get(), id + "0", msg, rs)) << id;
    }
    for (const Bytes& v : {Hex("01020304"), Hex("FFFFFFFF"), Hex("00000000")})
    {
        Bytes a = Tx(Apdu(0xC0, 0x1C, 0x02, 0x00, Cat(Cat(Hex("0002"), Fid(12)), v), 0x42));
        ASSERT_EQ(Sw(a), 0x9000);
        Bytes answer = Data(a);
        ASSERT_EQ(answer.size(), 66u);
        EXPECT_EQ(answer[0], 0x00);
        EXPECT_EQ(answer[1], 0x40);
        Bytes rs(answer.begin() + 2, answer.end());
        EXPECT_TRUE(pkref::Sm2VerifyMessage(pub.get(), "1234567812345678", v, rs));
        EXPECT_FALSE(pkref::Sm2VerifyMessage(pub.get(), "1234567812345678", Hex("01020305"), rs));
    }
}

// Generation and erasure wait for the button when asked; the initialisation
// of the key empties the key pairs.
TEST_F(KeyPairTest, ButtonAndInitialisation)
{
    ASSERT_EQ(VerifyUser(), 0x9000);
    ASSERT_TRUE(card->SetConfirm(0x46, true));
    ASSERT_TRUE(card->SetConfirm(0x48, true));
    EXPECT_EQ(Sw(Tx(Generate(3, kSm2, 0x10))), 0x9001);
    EXPECT_EQ(Check(3), 0x6A82) << "nothing before the press";
    card->SetButton(keysim::Button::Press);
    EXPECT_EQ(Sw(Tx(Hex("D046000000"))), 0x9000);
    EXPECT_EQ(Check(3), 0x9000);
    EXPECT_EQ(Sw(Tx(Apdu(0xC0, 0x48, 0, 0, Fid(3), -1))), 0x9001);
    card->SetButton(keysim::Button::Refuse);
    EXPECT_EQ(Sw(Tx(Hex("D048000000"))), 0x6002);
    EXPECT_EQ(Check(3), 0x9000) << "a refused erasure keeps the pair";
    card->SetConfirm(0x46, false);
    ASSERT_EQ(Sw(Tx(Generate(4, kRsa1024))), 0x9000);
    ASSERT_EQ(card->KeyPairSummary(), "03:sm2 04:rsa1024");

    EXPECT_EQ(Sw(Tx(Cat(Hex("C002020214"), pinref::Sha1("123456")))), 0x9001);
    card->SetButton(keysim::Button::Press);
    EXPECT_EQ(Sw(Tx(Hex("D002020200"))), 0x9000);
    EXPECT_EQ(card->KeyPairSummary(), "");
}

TEST_F(KeyPairTest, StateFileKeepsThePairs)
{
    const std::string path = RunPath(".state");
    std::remove(path.c_str());
    keysim::CardConfig cfg = Config();
    cfg.stateFile = path;
    Start(cfg);
    ASSERT_EQ(VerifyUser(), 0x9000);
    ASSERT_EQ(Sw(Tx(Generate(4, kRsa1024))), 0x9000);
    pkref::Pkey sm2 = pkref::Sm2Generate();
    ASSERT_EQ(ImportSm2(5, pkref::PartsOfSm2(sm2.get())), 0x9000);
    pkref::Pkey rsa = PublicKey(4, kRsa1024);

    Start(cfg);
    EXPECT_EQ(card->KeyPairSummary(), "04:rsa1024 05:sm2");
    ASSERT_EQ(VerifyUser(), 0x9000);
    Bytes hash = pkref::Digest("SHA1", Hex("41"));
    EXPECT_TRUE(pkref::RsaVerifyDigest(rsa.get(), "SHA1", hash, Data(Sign(4, hash, 128))));
    Bytes e = pkref::Random(32);
    EXPECT_TRUE(pkref::Sm2VerifyDigest(sm2.get(), e,
                                       Data(Tx(Apdu(0xC0, 0x86, 0, 0, Cat(Fid(5), e), 0x40)))));

    std::string text;
    {
        std::ifstream in(path);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    ASSERT_EQ(text.compare(0, 15, "keysim-state 3\n"), 0);
    size_t at = text.find("keypair 05 sm2 10 ");
    ASSERT_NE(at, std::string::npos);
    std::string line = text.substr(at, text.find('\n', at) - at);
    std::string rsaLine = text.substr(text.find("keypair 04"));
    rsaLine = rsaLine.substr(0, rsaLine.find('\n'));
    std::string spoilt = line;
    spoilt[spoilt.size() - 1] = spoilt.back() == '0' ? '1' : '0';  // D no longer gives (X, Y)
    std::string head = "keysim-state 3\n";
    const std::string broken[] = {
        head + spoilt + "\n",
        head + "keypair 31" + line.substr(10) + "\n",
        head + "keypair 05 sm3" + line.substr(14) + "\n",
        head + line.substr(0, line.rfind(' ')) + "\n",
        head + rsaLine.substr(0, 22) + "00" + rsaLine.substr(24) + "\n",  // n's top byte
        "keysim-state 2\n" + line + "\n",  // key pairs need version 3
    };
    for (const std::string& b : broken)
    {
        std::ofstream(path, std::ios::trunc) << b;
        keysim::Card k;
        std::string error;
        EXPECT_FALSE(k.Init(cfg, error)) << b.substr(0, 60);
        EXPECT_NE(error.find(path), std::string::npos) << error;
    }
    std::remove(path.c_str());
}

TEST(KeyPairControl, InfoShowsThePairsAndTheButtonCanBeAsked)
{
    keysim::SimKey key;
    std::string error;
    ASSERT_TRUE(key.Init(Config(), keysim::UsbIdentity(), error)) << error;
    bool quit = false;
    EXPECT_NE(key.Info().find("\nkeypairs=\n"), std::string::npos) << key.Info();
    for (const char* line : {"confirm 46 on", "confirm 48 on", "confirm 46 off"})
        EXPECT_EQ(key.Control(line, quit), "ok\n") << line;
    EXPECT_FALSE(key.GetCard().Confirms(0x46));
    EXPECT_TRUE(key.GetCard().Confirms(0x48));
    keysim::Card& card = key.GetCard();
    Bytes c = Data(card.Transmit(Hex("0084000008")));
    ASSERT_EQ(Sw(card.Transmit(pinref::VerifyCommand(keysim::kUserPin, "907352", c))), 0x9000);
    ASSERT_EQ(Sw(card.Transmit(Generate(30, kSm2, 0x10))), 0x9000);
    ASSERT_EQ(Sw(card.Transmit(Generate(0, kRsa1024))), 0x9000);
    EXPECT_NE(key.Info().find("\nkeypairs=00:rsa1024 30:sm2\n"), std::string::npos) << key.Info();
}
}  // namespace
