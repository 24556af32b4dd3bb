// The card-key derivation and the kernel's helpers, against references
// computed with OpenSSL inside the test (MD5, SHA-1, DES, triple DES, the
// PKCS#1 DigestInfo and raw RSA).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>

#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>

#include <unistd.h>

#include "KernelReference.h"
#include "KernelTestRoot.h"
#include "LoadTQSoftAlg.h"
#include "LoadTQUtil.h"
#include "TQAlgIds.h"
#include "TQResultCodes.h"
#include "TQTokenKernelApi.h"
#include "core/KernelConfig.h"
#include "core/KernelHandle.h"
#include "core/TokenHelp.h"

using kref::Bytes;

namespace
{
// The low byte comes first and anything above bit 15 is lost, so 0x3F01 becomes the bytes 01 3F.
Bytes le16(unsigned long level)
{
    return {static_cast<unsigned char>(level & 0xFF), static_cast<unsigned char>(level >> 8)};
}

// The derivation as written down: seed by (identity + out + label length) mod
// 16; K = MD5(label, level, seed); H = SHA-1(identity, level); DES under K1,
// K2, K1 of H[0..8) and, for 16 bytes, of H[12..20).
Bytes referenceKey(const std::string& label, const Bytes& identity, unsigned long level,
                   size_t outLen)
{
    // The seed number comes from the lengths alone, not from the contents. A 32-byte identity, a
    // one-character label and 16 bytes of output give 49 mod 16, so seed 1 is taken.
    std::string seed =
        ktest::seed(static_cast<int>((identity.size() + outLen + label.size()) % 16));
    // MD5 gives 16 bytes, just enough for the two 8-byte DES keys cut from it below.
    Bytes k =
        kref::md5(kref::concat(kref::concat(kref::bytes(label), le16(level)), kref::bytes(seed)));
    Bytes h = kref::sha1(kref::concat(identity, le16(level)));
    Bytes k1 = kref::slice(k, 0, 8), k2 = kref::slice(k, 8, 8);
    // The innermost call runs first: K1, then K2, then K1 again, with encryption in the middle
    // step too. A library's two-key triple DES decrypts there, so it can't stand in for this.
    auto eee = [&](const Bytes& block)
    { return kref::desEcb(k1, kref::desEcb(k2, kref::desEcb(k1, block))); };
    Bytes out = eee(kref::slice(h, 0, 8));
    // SHA-1 gives 20 bytes, so the second block is its last eight, H[12..20). Bytes 8 to 11 of the
    // hash go into neither block.
    if (outLen == 16)
        out = kref::concat(out, eee(kref::slice(h, 12, 8)));
    return out;
}

// Wraps the kernel's call and turns a refusal into an empty result. That can never equal a
// reference key, which has 8 or 16 bytes, so a failed derivation shows up as a plain mismatch.
Bytes masterKeyGen(const std::string& label, const Bytes& identity, unsigned long level,
                   size_t outLen)
{
    Bytes out(outLen);
    if (MasterKeyGen(label.c_str(), identity.data(), identity.size(), level, outLen, out.data()) !=
        1)
        return {};
    return out;
}

// Purposes 1 to 10 append their configured text to the CSP name. Any other number, such as 0 or
// 11, leaves the CSP name alone as the label.
std::string purposeLabel(unsigned long purpose)
{
    std::string label = TQ_TEST_CSP_NAME;
    if (purpose >= 1 && purpose <= 10)
        label += ktest::purpose(static_cast<int>(purpose));
    return label;
}

// Fixture for the helper tests. The libraries are loaded once for the suite, while the
// configuration is written and read again before each test, so a test may clear or replace it
// without affecting the next one.
class KernelHelp : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(LoadTQUtilLib(), 1);
        if (TQ_TEST_REAL_SOFTALG)
        {
            // The software algorithms are loaded just in builds that have them; the tests that
            // can't do without them check the same constant and skip themselves.
            ASSERT_EQ(LoadTQSoftAlgLib(), 1);
        }
    }
    void SetUp() override { configure(""); }
    // Puts the given text ahead of the maker values. The order matters in two ways: a key without
    // a section header, such as SupportProgramID, must come before the first section starts, and a
    // seed given in the extra text has to take precedence over the one appended after it.
    void configure(const std::string& extra)
    {
        ktest::writeConfig(extra + ktest::keyMakerSection());
        ASSERT_EQ(InitConfigValue(), 0u);
    }
};

// Lets a test make a handle object with whatever kind number it likes, including one outside the
// four kinds that the handle checks recognise.
class TestObject : public TQHandleObject
{
public:
    explicit TestObject(unsigned long kind) : TQHandleObject(kind) {}
};

// The container table handed to FindAvailableKeyIndex.
std::vector<unsigned char> g_table;
// Makes fakeTable report a read error. A test that sets it has to clear it again, since the flag
// is global and outlives the test.
bool g_tableFails = false;

// Stands in for reading the container table from a device. The device argument is ignored, which
// is why the look-up tests can pass a null device.
unsigned long fakeTable(CTQDevice*, unsigned char* out, unsigned long len)
{
    if (g_tableFails)
        return 0x10000416;
    // Filling with FF first makes each record the test didn't supply look free, because its status
    // then reads as kNone. The copy is cut to the caller's length, so a long g_table can't overrun
    // the buffer.
    memset(out, 0xFF, len);
    if (!g_table.empty())
        memcpy(out, g_table.data(), std::min<size_t>(len, g_table.size()));
    return 0;
}

// Builds one 280-byte container record: 256 bytes for the name, then six 32-bit fields. The status
// lies at offset 264 and the three key indexes at 268, 272 and 276.
std::vector<unsigned char> record(uint32_t status, uint32_t sign, uint32_t exch, uint32_t ca)
{
    std::vector<unsigned char> r(280, 0);
    memcpy(r.data(), "container", 9);
    uint32_t fields[] = {0x2A1F0000, 1, status, sign, exch, ca};
    // Each field is written least significant byte first by shifting, so the layout doesn't depend
    // on the byte order of the machine running the test.
    for (int i = 0; i < 6; ++i)
        for (int b = 0; b < 4; ++b)
            r[256 + 4 * i + b] = static_cast<unsigned char>(fields[i] >> (8 * b));
    return r;
}

// As a status it marks a free record; as a key index it says that the container has no key in that
// place.
const uint32_t kNone = 0xFFFFFFFF;
}  // namespace

// The labels run from empty to 990 characters and the identities from 1 to 36 bytes, so the seed
// choice and the hash inputs are tried at very different lengths. An empty label is valid here,
// whereas a null one is refused.
TEST_F(KernelHelp, MasterKeyGenMatchesTheReference)
{
    const std::string labels[] = {"", "A", purposeLabel(4), std::string(990, 'L')};
    const Bytes identities[] = {{0x42}, kref::random(32), kref::random(36)};
    for (const std::string& label : labels)
        for (const Bytes& id : identities)
            for (unsigned long level : {0x3F00UL, 0x3F01UL})
                for (size_t outLen : {8u, 16u})
                {
                    SCOPED_TRACE(std::to_string(label.size()) + "/" + std::to_string(id.size()) +
                                 "/" + std::to_string(level) + "/" + std::to_string(outLen));
                    Bytes got = masterKeyGen(label, id, level, outLen);
                    EXPECT_EQ(got, referenceKey(label, id, level, outLen));
                    EXPECT_EQ(got, masterKeyGen(label, id, level, outLen));  // deterministic
                }
}

// Changes one input at a time and expects another key. Asking for 16 bytes instead of 8 moves the
// seed number by 8 modulo 16, so the first half of the long key is not the short key.
TEST_F(KernelHelp, MasterKeyGenIsEncryptThriceAndDependsOnEveryInput)
{
    const Bytes id = kref::random(32);
    const std::string label = purposeLabel(6);
    Bytes key = masterKeyGen(label, id, 0x3F01, 8);
    ASSERT_EQ(key.size(), 8u);

    // Not two-key triple DES (encrypt, decrypt, encrypt) under K1 || K2.
    std::string seed = ktest::seed(static_cast<int>((id.size() + 8 + label.size()) % 16));
    Bytes k =
        kref::md5(kref::concat(kref::concat(kref::bytes(label), le16(0x3F01)), kref::bytes(seed)));
    Bytes h = kref::sha1(kref::concat(id, le16(0x3F01)));
    // The same K and the same hash block go through OpenSSL's encrypt-decrypt-encrypt. A kernel
    // that switched to that mode would produce this value, so equality here means the wrong cipher
    // chain.
    EXPECT_NE(key, kref::encrypt("DES-EDE-ECB", k, {}, kref::slice(h, 0, 8)));

    EXPECT_NE(key, masterKeyGen(label, id, 0x3F00, 8));
    EXPECT_NE(key, masterKeyGen(label + "x", id, 0x3F01, 8));
    Bytes other = id;
    // One flipped bit keeps the identity's length, and with it the seed number, so the difference
    // has to come through the SHA-1 input.
    other[31] ^= 1;
    EXPECT_NE(key, masterKeyGen(label, other, 0x3F01, 8));
    // The out length takes part in the seed choice.
    EXPECT_NE(key, kref::slice(masterKeyGen(label, id, 0x3F01, 16), 0, 8));
    // The seed table is the configured one.
    configure("[KeyMaker]\nDerivationSeed" + std::to_string((id.size() + 8 + label.size()) % 16) +
              " = changed\n");
    // The replaced entry is the one this call selects, computed with the same lengths and 8 bytes
    // of output. Changing a different entry wouldn't alter this key.
    EXPECT_NE(key, masterKeyGen(label, id, 0x3F01, 8));
}

// Each row spoils one argument: an output length other than 8 or 16, a null label, a null or empty
// identity, or a null output. The call must return 0 in each case.
TEST_F(KernelHelp, MasterKeyGenRefusesBadArgumentsAndWritesNothing)
{
    const unsigned char id[4] = {1, 2, 3, 4};
    struct
    {
        const char* label;
        const unsigned char* identity;
        unsigned long idLen, outLen;
        bool out;
    } cases[] = {
        {"L", id, 4, 12, true},    {"L", id, 4, 0, true},      {"L", id, 4, 32, true},
        {nullptr, id, 4, 8, true}, {"L", nullptr, 4, 8, true}, {"L", id, 0, 8, true},
        {"L", id, 4, 8, false},
    };
    for (const auto& c : cases)
    {
        unsigned char out[32];
        // A known pattern makes a stray write visible. The buffer has 32 bytes, so even the row
        // asking for 32 stays within it if the kernel were to write.
        memset(out, 0xAA, sizeof out);
        EXPECT_EQ(
            MasterKeyGen(c.label, c.identity, c.idLen, 0x3F00, c.outLen, c.out ? out : nullptr), 0);
        for (unsigned char b : out)
            ASSERT_EQ(b, 0xAA);
    }
    // Without the configured seed table there is no key.
    ClearConfigValue();
    unsigned char out[16];
    EXPECT_EQ(MasterKeyGen("L", id, 4, 0x3F00, 16, out), 0);
}

// A shipped build has no maker values: without them nothing is derived, from
// empty seeds or otherwise, and the calls say so.
TEST_F(KernelHelp, WithoutMakerValuesNothingIsDerived)
{
    // The configuration lines are collected twice, whole and with one entry left out, so that a
    // single gap in the seeds or in the purpose texts can be tried separately.
    std::string allSeeds, allButSeed7, allButPurpose4;
    for (int i = 0; i < 16; ++i)
    {
        const std::string line =
            "DerivationSeed" + std::to_string(i) + " = " + ktest::seed(i) + "\n";
        allSeeds += line;
        if (i != 7)
            allButSeed7 += line;
    }
    std::string purposes, purposesBut4;
    for (int i = 1; i <= 10; ++i)
    {
        const std::string line =
            "PurposeText" + std::to_string(i) + " = " + ktest::purpose(i) + "\n";
        purposes += line;
        if (i != 4)
            purposesBut4 += line;
    }
    // The flag in each row tells whether the derivation itself can work. With a purpose text
    // missing, MasterKeyGen still succeeds because its caller supplies the label, but a key for
    // that purpose can't be made.
    struct Case
    {
        const char* what;
        std::string section;
        bool seeds;  // the seed table is whole
    } cases[] = {
        {"no [KeyMaker] section", "", false},
        {"empty values", "[KeyMaker]\nDerivationSeed0 =\nPurposeText4 =\n", false},
        {"one seed missing", "[KeyMaker]\n" + allButSeed7 + purposes, false},
        {"purpose 4 missing", "[KeyMaker]\n" + allSeeds + purposesBut4, true},
    };
    // The log directory has to exist before the loop, since each case reads back what the kernel
    // logged.
    tqtest::mkdirs(TQ_PATH_LOG_DIR);
    ktest::FakeDevice device("ATTRIBUTE-RECORD-OF-A-KEY-0123");
    const unsigned char id[4] = {1, 2, 3, 4};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Removing the log before each case ensures that the message found at the end was written
        // by this case and not by an earlier one.
        unlink(TQ_PATH_LOG_FILE);
        // Written directly instead of through configure(), which would append the maker values
        // that this case is meant to lack.
        ktest::writeConfig(c.section);
        ASSERT_EQ(InitConfigValue(), 0u);
        unsigned char out[16];
        memset(out, 0xAA, sizeof out);
        // The lengths 4, 16 and 1 add up to 21, so this call selects seed 5. In the row without
        // seed 7 it must fail all the same: the table is accepted whole or not at all, whichever
        // entry is needed.
        EXPECT_EQ(MasterKeyGen("L", id, 4, 0x3F00, 16, out), c.seeds ? 1 : 0);
        if (!c.seeds)
        {
            for (unsigned char b : out)
                ASSERT_EQ(b, 0xAA);
        }
        unsigned long len = sizeof out;
        // Purpose 4 is the PIN-encoding key; purpose 0 has no text of its own.
        EXPECT_EQ(TokenHelp::GetMKeyValue(&device, 4, out, &len), TQ_ERROR_NO_MAKER_VALUES);
        // The length is both input and output, so it is set to the buffer's size again before the
        // next call.
        len = sizeof out;
        // Purpose 0 uses the CSP name alone as its label, so a missing purpose text doesn't stop
        // it; an incomplete seed table does.
        EXPECT_EQ(TokenHelp::GetMKeyValue(&device, 0, out, &len),
                  c.seeds ? 0u : TQ_ERROR_NO_MAKER_VALUES);
        if (TQ_TEST_REAL_SOFTALG)
        {
            // The PIN is encoded under the key of purpose 4, so either gap, in the seeds or in
            // that purpose's text, has to surface here with the same code for both output sizes.
            EXPECT_EQ(TokenHelp::EncodePin(&device, id, 4, 16, out), TQ_ERROR_NO_MAKER_VALUES);
            EXPECT_EQ(TokenHelp::EncodePin(&device, id, 4, 8, out), TQ_ERROR_NO_MAKER_VALUES);
        }
        const std::string log = tqtest::readFile(TQ_PATH_LOG_FILE);
        EXPECT_NE(log.find("not configured"), std::string::npos) << log;
    }
    unlink(TQ_PATH_LOG_FILE);
    // rmdir removes just an empty directory, so the log file has to be unlinked first.
    rmdir(TQ_PATH_LOG_DIR);
    // With the values, the derivation is the reference one again.
    configure("");
    unsigned char out[16];
    unsigned long len = sizeof out;
    ASSERT_EQ(TokenHelp::GetMKeyValue(&device, 4, out, &len), 0u);
    const Bytes attr(device.m_bAttr, device.m_bAttr + device.m_ulAttrLen);
    EXPECT_EQ(Bytes(out, out + 16), referenceKey(purposeLabel(4), attr, 0x3F01, 16));
}

// The device's attribute record serves as the identity. Purpose 11 lies past the last text and
// must fall back to the CSP name alone, with directory level 0x3F01.
TEST_F(KernelHelp, DerivedCardKeysUseThePurposesLabelAndDirectory)
{
    ktest::FakeDevice device("ATTRIBUTE-RECORD-OF-A-KEY-0123");
    const Bytes attr(device.m_bAttr, device.m_bAttr + device.m_ulAttrLen);
    for (unsigned long purpose = 0; purpose <= 11; ++purpose)
    {
        // The directory level is part of both hash inputs, so a purpose assigned to the wrong
        // directory would give a different key and not merely a different location.
        unsigned long dir = (purpose == 0 || purpose == 2 || purpose == 3) ? 0x3F00 : 0x3F01;
        Bytes out(16);
        unsigned long len = 16;
        ASSERT_EQ(TokenHelp::GetMKeyValue(&device, purpose, out.data(), &len), 0u) << purpose;
        EXPECT_EQ(len, 16u);
        EXPECT_EQ(out, referenceKey(purposeLabel(purpose), attr, dir, 16)) << purpose;
    }
    // A null output is a length query: it succeeds and reports 16 even though the length passed in
    // was 0. A buffer of 15 bytes fails but reports the same 16, so a caller can retry.
    unsigned long len = 0;
    EXPECT_EQ(TokenHelp::GetMKeyValue(&device, 4, nullptr, &len), 0u);
    EXPECT_EQ(len, 16u);
    unsigned char small[15];
    len = sizeof small;
    EXPECT_EQ(TokenHelp::GetMKeyValue(&device, 4, small, &len), TQ_ERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 16u);
    unsigned char out[16];
    len = sizeof out;
    EXPECT_EQ(TokenHelp::GetMKeyValue(nullptr, 4, out, &len), TQ_ERROR_INVALID_ARG);
    // A device without an attribute record has no identity to derive from, and this is answered
    // with a different code than a null device.
    ktest::FakeDevice empty;
    EXPECT_EQ(TokenHelp::GetMKeyValue(&empty, 4, out, &len), TQ_ERROR_ALL_ONES);
}

// Follows one chain: the PIN's SHA-1 gives a DES key, that key encrypts the card's challenge, and
// the result is the key for both the verify and the change cryptograms.
TEST_F(KernelHelp, PinCryptogramsMatchTheReference)
{
    if (!TQ_TEST_REAL_SOFTALG)
        GTEST_SKIP() << "libTQSoftAlg is not part of this build";
    const Bytes challenge = kref::random(8);
    for (const std::string& pin : std::vector<std::string>{"123456", "a", std::string(64, 'z')})
    {
        SCOPED_TRACE(pin);
        const Bytes p = kref::bytes(pin);
        const Bytes pinKey = kref::desEcb(kref::slice(kref::sha1(p), 0, 8), challenge);

        Bytes out(64);
        unsigned long len = out.size();
        ASSERT_EQ(
            TokenHelp::GetPinKeyValue(challenge.data(), 8, p.data(), p.size(), out.data(), &len),
            0u);
        EXPECT_EQ(kref::slice(out, 0, len), pinKey);

        len = out.size();
        ASSERT_EQ(TokenHelp::GetVerifyPinCiphertext(challenge.data(), 8, p.data(), p.size(),
                                                    out.data(), &len),
                  0u);
        // The two leading bytes give the length of what follows, low byte first: 20 for the hash.
        // Those 22 bytes are padded to 24, which is the cryptogram's length.
        Bytes block = kref::concat({20, 0}, kref::sha1(p));
        EXPECT_EQ(kref::slice(out, 0, len), kref::desEcb(pinKey, kref::pad80(block, 8)));
        EXPECT_EQ(len, 24u);

        const Bytes np = kref::bytes(pin + "-new");
        len = out.size();
        ASSERT_EQ(TokenHelp::GetChangePinCiphertext(challenge.data(), 8, p.data(), p.size(),
                                                    np.data(), np.size(), out.data(), &len),
                  0u);
        // The leading 43 counts the bytes after the two-byte length: a length byte and 20 hash
        // bytes for the old PIN, then FF, another length byte and 20 hash bytes for the new one.
        // That makes 45 bytes in total, padded to 48.
        Bytes change = kref::concat(kref::concat({43, 0, 20}, kref::sha1(p)), {0xFF, 20});
        change = kref::pad80(kref::concat(change, kref::sha1(np)), 8);
        ASSERT_EQ(change.size(), 48u);
        Bytes e = kref::desEcb(pinKey, change);
        // The check value is a CBC pass over the already encrypted data, with the challenge as the
        // starting vector. The first four bytes of its last block, at offset 40, are appended,
        // giving 48 + 4 = 52 bytes.
        Bytes chained = kref::encrypt("DES-CBC", pinKey, challenge, e);
        EXPECT_EQ(len, 52u);
        EXPECT_EQ(kref::slice(out, 0, len), kref::concat(e, kref::slice(chained, 40, 4)));
    }
    unsigned char out[52];
    // The limits are tried one byte short: 7 for the 8-byte key, 51 for the 52-byte change
    // cryptogram and 23 for the 24-byte verify cryptogram, where exactly 24 must be enough.
    unsigned long len = 7;
    const unsigned char pin[] = "123456";
    EXPECT_EQ(TokenHelp::GetPinKeyValue(challenge.data(), 8, pin, 6, out, &len),
              TQ_ERROR_BUFFER_TOO_SMALL);
    len = 51;
    EXPECT_EQ(TokenHelp::GetChangePinCiphertext(challenge.data(), 8, pin, 6, pin, 6, out, &len),
              TQ_ERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 52u);
    len = 24;
    EXPECT_EQ(TokenHelp::GetVerifyPinCiphertext(challenge.data(), 8, pin, 6, out, &len), 0u);
    len = 23;
    EXPECT_EQ(TokenHelp::GetVerifyPinCiphertext(challenge.data(), 8, pin, 6, out, &len),
              TQ_ERROR_BUFFER_TOO_SMALL);
}

// Both output sizes start from the MD5 of the attribute record followed by the PIN, so the same
// PIN encodes differently on another key. An empty PIN is valid and leaves the attribute record as
// the whole input.
TEST_F(KernelHelp, EncodePinMatchesTheReference)
{
    if (!TQ_TEST_REAL_SOFTALG)
        GTEST_SKIP() << "libTQSoftAlg is not part of this build";
    ktest::FakeDevice device("ATTRIBUTE-OF-THE-KEY-FOR-PINS-01");
    const Bytes attr(device.m_bAttr, device.m_bAttr + device.m_ulAttrLen);
    const Bytes k = referenceKey(purposeLabel(4), attr, 0x3F01, 16);
    for (const std::string& pin : std::vector<std::string>{"907352", "52937146", ""})
    {
        SCOPED_TRACE(pin);
        const Bytes d = kref::md5(kref::concat(attr, kref::bytes(pin)));
        unsigned char out[16];
        const unsigned char* p = reinterpret_cast<const unsigned char*>(pin.data());
        ASSERT_EQ(TokenHelp::EncodePin(&device, p, pin.size(), 16, out), 0u);
        // The digest is two whole DES blocks, so the 16-byte form is its plain ECB encryption
        // without padding.
        EXPECT_EQ(Bytes(out, out + 16), kref::encrypt("DES-EDE-ECB", k, {}, d));
        ASSERT_EQ(TokenHelp::EncodePin(&device, p, pin.size(), 8, out), 0u);
        // The 8-byte form is the last block of a CBC pass from a zero vector. Padding is added
        // even though the 16-byte digest already fills its blocks, which makes 24 bytes, and the
        // result is taken from offset 16.
        Bytes cbc = kref::encrypt("DES-EDE-CBC", k, Bytes(8, 0), kref::pad80(d, 8));
        ASSERT_EQ(cbc.size(), 24u);
        EXPECT_EQ(Bytes(out, out + 8), kref::slice(cbc, 16, 8));
    }
    unsigned char out[16];
    EXPECT_EQ(
        TokenHelp::EncodePin(&device, reinterpret_cast<const unsigned char*>("1"), 1, 12, out),
        TQ_ERROR_INVALID_ARG);
    // Without an attribute record the key derivation fails first, and its code is passed on
    // unchanged.
    ktest::FakeDevice empty;
    EXPECT_EQ(TokenHelp::EncodePin(&empty, reinterpret_cast<const unsigned char*>("1"), 1, 16, out),
              TQ_ERROR_ALL_ONES);
}

// Each block is compared with one built by OpenSSL, then signed as it stands and verified as
// PKCS#1 v1.5, so the layout is checked both byte by byte and in use.
TEST_F(KernelHelp, SignatureBlockIsOpenSslsPkcs1Block)
{
    // The key size is read from a variable argument list as size_t, so the cast is needed: a plain
    // int may be passed with a different width.
    EVP_PKEY* rsa = EVP_PKEY_Q_keygen(kref::context(), nullptr, "RSA", (size_t)1024);
    ASSERT_NE(rsa, nullptr);
    struct
    {
        // A flag whose low 16 bits are nonzero makes the hash id choose the prefix. Otherwise the
        // hash goes in alone and the id isn't judged: id 9 passes with flag 0 or 0x10000 but is
        // refused with flag 1.
        unsigned long flag, hashId;
        int nid;
        const char* md;  // verified by OpenSSL after a raw private-key operation
        size_t hashLen;
    } cases[] = {
        {1, 3, NID_md2, nullptr, 16},
        {1, 4, NID_md4, nullptr, 16},
        {1, 5, NID_md5, "MD5", 16},
        {1, 6, NID_sha1, "SHA1", 20},
        {1, 7, NID_sha256, "SHA256", 32},
        {1, 1, NID_undef, nullptr, 20},
        {1, 2, NID_undef, nullptr, 20},
        {1, 8, NID_undef, nullptr, 36},
        {0, 9, NID_undef, nullptr, 36},
        {0x10000, 9, NID_undef, nullptr, 20},  // the flag is tested as a 16-bit value
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.flag) + "/" + std::to_string(c.hashId));
        const Bytes hash = kref::random(c.hashLen);
        // DigestInfo by OpenSSL, or the hash alone.
        Bytes info = hash;
        // Rows with a digest identifier expect the hash wrapped in a DigestInfo; for the others
        // the expected payload stays the bare hash.
        if (c.nid != NID_undef)
        {
            X509_SIG* sig = X509_SIG_new();
            X509_ALGOR* alg = nullptr;
            ASN1_OCTET_STRING* digest = nullptr;
            // The algorithm and digest pointers refer to parts owned by the X509_SIG, so freeing
            // that object releases them too.
            X509_SIG_getm(sig, &alg, &digest);
            X509_ALGOR_set0(alg, OBJ_nid2obj(c.nid), V_ASN1_NULL, nullptr);
            ASN1_OCTET_STRING_set(digest, hash.data(), static_cast<int>(hash.size()));
            // Starting from null makes the encoder allocate the buffer itself, which then has to
            // be released with OPENSSL_free.
            unsigned char* der = nullptr;
            int n = i2d_X509_SIG(sig, &der);
            info.assign(der, der + n);
            OPENSSL_free(der);
            X509_SIG_free(sig);
        }
        Bytes expected(128);
        ASSERT_EQ(RSA_padding_add_PKCS1_type_1(expected.data(), 128, info.data(),
                                               static_cast<int>(info.size())),
                  1);

        // Larger than the 128 bytes of a 1024-bit key, so that the length written back is really
        // tested; the block is cut to it before the comparison.
        Bytes block(200);
        unsigned long len = block.size();
        ASSERT_EQ(TokenHelp::EncodeSignData(c.flag, c.hashId, 1024, hash.data(), hash.size(),
                                            block.data(), &len),
                  0u);
        ASSERT_EQ(len, 128u);
        block.resize(len);
        EXPECT_EQ(block, expected);

        // The block through raw RSA verifies as a PKCS#1 v1.5 signature.
        EVP_PKEY_CTX* sctx = EVP_PKEY_CTX_new_from_pkey(kref::context(), rsa, nullptr);
        EVP_PKEY_sign_init(sctx);
        // Without padding, OpenSSL takes exactly as many bytes as the modulus has and a value
        // below it. The block's leading zero byte guarantees the latter.
        EVP_PKEY_CTX_set_rsa_padding(sctx, RSA_NO_PADDING);
        Bytes sig(128);
        size_t sigLen = sig.size();
        ASSERT_EQ(EVP_PKEY_sign(sctx, sig.data(), &sigLen, block.data(), block.size()), 1);
        EVP_PKEY_CTX_free(sctx);
        EVP_PKEY_CTX* vctx = EVP_PKEY_CTX_new_from_pkey(kref::context(), rsa, nullptr);
        EVP_PKEY_verify_init(vctx);
        EVP_PKEY_CTX_set_rsa_padding(vctx, RSA_PKCS1_PADDING);
        if (c.md != nullptr)
        {
            EVP_MD* md = EVP_MD_fetch(kref::context(), c.md, nullptr);
            EVP_PKEY_CTX_set_signature_md(vctx, md);
            EXPECT_EQ(EVP_PKEY_verify(vctx, sig.data(), sigLen, hash.data(), hash.size()), 1);
            EVP_MD_free(md);
        }
        else
        {
            // With no digest set, OpenSSL compares the recovered payload with the given bytes as
            // they are, so the whole DigestInfo or the bare hash is passed instead of the hash of
            // a named algorithm.
            EXPECT_EQ(EVP_PKEY_verify(vctx, sig.data(), sigLen, info.data(), info.size()), 1);
        }
        EVP_PKEY_CTX_free(vctx);
    }
    EVP_PKEY_free(rsa);
}

// For SHA-1 and 1024 bits the padding takes 128 - 3 - 15 - 20 = 90 bytes, at offsets 2 to 91. The
// zero separator is at 92, the 15-byte prefix at 93 and the hash at 108.
TEST_F(KernelHelp, SignatureBlockLayoutAndRefusals)
{
    const Bytes h = kref::random(20);
    Bytes out(512);
    unsigned long len = out.size();
    ASSERT_EQ(TokenHelp::EncodeSignData(1, 6, 1024, h.data(), 20, out.data(), &len), 0u);
    ASSERT_EQ(len, 128u);
    EXPECT_EQ(out[0], 0x00);
    EXPECT_EQ(out[1], 0x01);
    for (int i = 2; i < 2 + 90; ++i)
        ASSERT_EQ(out[i], 0xFF) << i;
    EXPECT_EQ(out[92], 0x00);
    EXPECT_EQ(kref::hex(kref::slice(out, 93, 15)), "3021300906052B0E03021A05000414");
    EXPECT_EQ(kref::slice(out, 108, 20), h);

    len = out.size();
    EXPECT_EQ(TokenHelp::EncodeSignData(1, 9, 1024, h.data(), 20, out.data(), &len),
              TQ_ERROR_INVALID_ARG);
    EXPECT_EQ(TokenHelp::EncodeSignData(1, 0, 1024, h.data(), 20, out.data(), &len),
              TQ_ERROR_INVALID_ARG);
    // Too short a key for the hash and its prefix with 8 bytes of padding.
    const Bytes big = kref::random(64);
    // A 93-byte key leaves 93 - 3 - 19 - 64 = 7 bytes of padding and is refused; one byte more
    // gives the required 8 and passes.
    EXPECT_EQ(TokenHelp::EncodeSignData(1, 7, 8 * (64 + 19 + 10), big.data(), 64, out.data(), &len),
              TQ_ERROR_INVALID_ARG);
    len = out.size();
    EXPECT_EQ(TokenHelp::EncodeSignData(1, 7, 8 * (64 + 19 + 11), big.data(), 64, out.data(), &len),
              0u);
    EXPECT_EQ(len, 64u + 19 + 11);
    // Bits round up to whole bytes; a null output or a short one gets the length.
    EXPECT_EQ(TokenHelp::EncodeSignData(0, 0, 2041, h.data(), 20, nullptr, &len), 0u);
    // 2041 bits need 255 full bytes and one more bit, hence 256.
    EXPECT_EQ(len, 256u);
    len = 255;
    EXPECT_EQ(TokenHelp::EncodeSignData(0, 0, 2048, h.data(), 20, out.data(), &len),
              TQ_ERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 256u);
}

// The device's container table tells which key indexes are in use, and the look-up returns the
// lowest free one that the configuration allows for the algorithm.
TEST_F(KernelHelp, FreeKeyIndexTables)
{
    TokenHelp::SetContainerTableReader(fakeTable);
    // In mode 0 the counts are laid end to end from index 1: RSA1024 has 1 and 2, RSA2048 has 3 to
    // 5, and SM2256 has 6 and 7.
    const std::string modeZero =
        "[InitKeypairsNum]\nGenKeyMode = 0\nRSA1024 = 2\nRSA2048 = 3\nSM2256 = 2\n";
    // RSA2048 would cover 30 to 34 here, but ten containers with three keys each end at index 30.
    // Once 30 is taken there is nothing left, although the configured range goes on.
    const std::string beyond = "[InitKeypairsNum]\nGenKeyMode = 0\nRSA1024 = 29\nRSA2048 = 5\n";
    // In mode 1 the algorithms share one pool and the counts set no ranges, so RSA and SM2 both
    // get index 3 when 1 and 2 are in use.
    const std::string modeOne = "[InitKeypairsNum]\nGenKeyMode = 1\nRSA1024 = 2\n";
    using Recs = std::vector<std::vector<unsigned char>>;
    // Fills the shared pool: ten records using three indexes each, from 1 to 30, spread over the
    // signing, exchange and CA fields so that each of them has to be looked at.
    Recs thirty;
    for (uint32_t r = 0; r < 10; ++r)
        thirty.push_back(record(1, 3 * r + 1, 3 * r + 2, 3 * r + 3));
    struct Case
    {
        const std::string* config;
        unsigned long alg, bits;
        Recs recs;
        unsigned long rc, index;
    } cases[] = {
        {&modeZero, TQ_ALG_RSA, 2048, {}, 0, 3},
        {&modeZero, TQ_ALG_RSA, 2048, {record(1, 3, kNone, kNone)}, 0, 4},
        {&modeZero, TQ_ALG_RSA, 2048, {record(kNone, 3, 4, 5)}, 0, 3},  // a free record
        {&modeZero,
         TQ_ALG_RSA,
         2048,
         {record(1, 3, 4, kNone), record(4, kNone, kNone, 5)},
         TQ_ERROR_NO_KEY_INDEX,
         0},
        {&modeZero, TQ_ALG_RSA, 1024, {record(1, 3, 4, 5)}, 0, 1},
        {&modeZero, TQ_ALG_SM2, 256, {}, 0, 6},
        {&modeZero, TQ_ALG_SM2, 256, {record(2, kNone, 6, kNone)}, 0, 7},
        {&modeZero, TQ_ALG_SM2, 256, {record(2, 7, 6, kNone)}, TQ_ERROR_NO_KEY_INDEX, 0},
        {&modeZero, TQ_ALG_SM2, 512, {}, TQ_ERROR_ALL_ONES, 0},
        {&modeZero, TQ_ALG_RSA, 4096, {}, TQ_ERROR_ALL_ONES, 0},
        {&beyond, TQ_ALG_RSA, 2048, {}, 0, 30},
        {&beyond, TQ_ALG_RSA, 2048, {record(1, 30, kNone, kNone)}, TQ_ERROR_NO_KEY_INDEX, 0},
        {&modeOne, TQ_ALG_RSA, 2048, {record(1, 1, 2, kNone)}, 0, 3},
        {&modeOne, TQ_ALG_SM2, 256, {record(1, 1, 2, kNone)}, 0, 3},
        {&modeOne, TQ_ALG_SM2, 256, thirty, TQ_ERROR_NO_KEY_INDEX, 0},
        {&modeOne, TQ_ALG_DES, 64, {}, TQ_ERROR_INVALID_ARG, 0},
    };
    // The expected index is compared just in rows that succeed; the zero in a failing row is a
    // filler.
    for (const Case& c : cases)
    {
        SCOPED_TRACE(*c.config + std::to_string(c.alg) + "/" + std::to_string(c.bits) + " " +
                     std::to_string(c.recs.size()) + " records");
        configure(*c.config + "[TQTokenInfo]\nMaxContainerCount = 10\n");
        g_table.clear();
        for (const auto& r : c.recs)
            g_table.insert(g_table.end(), r.begin(), r.end());
        unsigned long index = 0;
        EXPECT_EQ(TokenHelp::FindAvailableKeyIndex(nullptr, c.alg, c.bits, &index), c.rc);
        if (c.rc == 0)
        {
            EXPECT_EQ(index, c.index);
        }
    }

    // Mode 0 without ranges, and a table that cannot be read.
    configure("[InitKeypairsNum]\nGenKeyMode = 0\n");
    unsigned long index = 0;
    EXPECT_EQ(TokenHelp::FindAvailableKeyIndex(nullptr, TQ_ALG_RSA, 1024, &index),
              TQ_ERROR_ALL_ONES);
    configure(modeOne);
    g_tableFails = true;
    EXPECT_EQ(TokenHelp::FindAvailableKeyIndex(nullptr, TQ_ALG_RSA, 1024, &index),
              TQ_ERROR_READ_CONTAINER_TABLE);
    g_tableFails = false;
    // The reader is set for the whole process, so the fake one is taken out at the end. Having no
    // reader must give the same answer as a failed read.
    TokenHelp::SetContainerTableReader(nullptr);
    EXPECT_EQ(TokenHelp::FindAvailableKeyIndex(nullptr, TQ_ALG_RSA, 1024, &index),
              TQ_ERROR_READ_CONTAINER_TABLE);
}

// The reverse of the index search: from an index back to its range. The first and last index of a
// range are tried, and 0 and 8 just outside the configured total of seven.
TEST_F(KernelHelp, KeyPairRangeLookUps)
{
    configure("[InitKeypairsNum]\nGenKeyMode = 0\nRSA1024 = 2\nRSA2048 = 3\nSM2256 = 2\n");
    struct
    {
        unsigned long index;
        const char* name;
        unsigned long alg, bits;
    } cases[] = {{1, "RSA1024", TQ_ALG_RSA, 1024},
                 {2, "RSA1024", TQ_ALG_RSA, 1024},
                 {3, "RSA2048", TQ_ALG_RSA, 2048},
                 {5, "RSA2048", TQ_ALG_RSA, 2048},
                 {6, "SM2256", TQ_ALG_SM2, 256},
                 {7, "SM2256", TQ_ALG_SM2, 256},
                 {8, nullptr, 0, 0},
                 {0, nullptr, 0, 0}};
    for (const auto& c : cases)
    {
        std::string name;
        unsigned long alg = 0, bits = 0;
        unsigned long rc = TokenHelp::GetKeyPairTypeByIndex(c.index, &name);
        unsigned long rc2 = TokenHelp::GetKeyAttrByKeyIndex(c.index, &alg, &bits);
        if (c.name == nullptr)
        {
            EXPECT_EQ(rc, TQ_ERROR_ALL_ONES) << c.index;
            EXPECT_EQ(rc2, TQ_ERROR_ALL_ONES) << c.index;
            continue;
        }
        EXPECT_EQ(rc, 0u);
        EXPECT_EQ(name, c.name) << c.index;
        EXPECT_EQ(rc2, 0u);
        EXPECT_EQ(alg, c.alg) << c.index;
        EXPECT_EQ(bits, c.bits) << c.index;
    }
    unsigned long first = 0, last = 0;
    // The range name is matched without regard to case.
    EXPECT_EQ(TokenHelp::GetKeyPairIndexRange("sm2256", &first, &last), 0u);
    EXPECT_EQ(first, 6u);
    EXPECT_EQ(last, 7u);
    EXPECT_EQ(TokenHelp::GetKeyPairIndexRange("RSA4096", &first, &last), TQ_ERROR_ALL_ONES);
}

// Device names match when they contain one of the words separated by semicolons, in either case.
// An empty list, or an empty word as in "x;;y", matches any name, but a null name matches nothing.
TEST_F(KernelHelp, DeviceNameAndProgramIdFilters)
{
    struct
    {
        const char* name;
        const char* words;
        bool match;
    } names[] = {{"Korvel Key Reader 0", "reader", true},
                 {"ABC", "x;b", true},
                 {"ABC", "x;y", false},
                 {"ABC", "", true},
                 {"ABC", "x;;y", true},
                 {nullptr, "", false},
                 {"vid_1209&pid_000b", "PID_000B", true}};
    for (const auto& n : names)
        EXPECT_EQ(TokenHelp::TQDevFilter(n.name, n.words), n.match)
            << (n.name ? n.name : "null") << " / " << n.words;

    // With no list configured any program id is accepted. Once there is one, an id must equal a
    // whole entry: neither the prefix "190" nor the complete list text passes.
    EXPECT_TRUE(TokenHelp::IsSupportProgramID("anything"));
    configure("SupportProgramID = 1801;1901\n");
    struct
    {
        const char* id;
        bool accepted;
    } ids[] = {{"1901", true}, {"1801", true}, {"190", false}, {"", false}, {"1801;1901", false}};
    for (const auto& i : ids)
        EXPECT_EQ(TokenHelp::IsSupportProgramID(i.id), i.accepted) << i.id;
}

TEST_F(KernelHelp, HandlesCarryTheirKind)
{
    for (unsigned long kind = 1; kind <= 4; ++kind)
    {
        TestObject object(kind);
        void* h = object.AsHandle();
        EXPECT_TRUE(TokenHelp::IsValidateHandle(h, kind));
        EXPECT_TRUE(TokenHelp::IsValidateHandle(h, TQ_HANDLE_ANY));
        // kind % 4 + 1 is the next kind, with 4 going round to 1, so each kind is checked against
        // one that is valid but wrong.
        EXPECT_FALSE(TokenHelp::IsValidateHandle(h, kind % 4 + 1));
        // Starts at a value that is no kind, so a call that returned the kind without storing it
        // would be noticed.
        unsigned long found = 99;
        EXPECT_EQ(TokenHelp::GetHandleType(h, &found), kind);
        EXPECT_EQ(found, kind);
    }
    // A live object with an unknown kind is reported as 0, the same answer as for a null handle.
    // The output pointer may be null in both cases.
    TestObject odd(7);
    EXPECT_EQ(TokenHelp::GetHandleType(odd.AsHandle(), nullptr), 0u);
    EXPECT_FALSE(TokenHelp::IsValidateHandle(nullptr, TQ_HANDLE_ANY));
    EXPECT_EQ(TokenHelp::GetHandleType(nullptr, nullptr), 0u);
}

TEST_F(KernelHelp, AlgorithmIdTables)
{
    struct
    {
        // Index 5 lies past the distinct entries and gets the same algorithm as index 0.
        unsigned long index, alg;
    } sk[] = {{0, 0x200}, {1, 0x100}, {2, 0x500}, {3, 0x700}, {4, 0x600}, {5, 0x200}};
    for (const auto& s : sk)
        EXPECT_EQ(TokenHelp::GetTQSKAlg(s.index), s.alg) << s.index;
    for (unsigned long id :
         {1UL, 2UL, 3UL, 4UL, 5UL, 6UL, 7UL, 16UL, 0x100UL, 0x200UL, 0x300UL, 0x400UL, 0x500UL,
          0x600UL, 0x700UL, 0x800UL, 0x1100UL, 0x10000UL, 0x20000UL})
        EXPECT_TRUE(TokenHelp::IsTQAlg(id)) << id;
    // The rejected ids sit in gaps and just past the ends of the accepted groups, so a simple
    // range check wouldn't pass.
    for (unsigned long id : {0UL, 8UL, 9UL, 17UL, 20UL, 0x900UL, 0x30000UL})
        EXPECT_FALSE(TokenHelp::IsTQAlg(id)) << id;
}

TEST_F(KernelHelp, SmallTextAndByteHelpers)
{
    unsigned char attr[20] = {0};
    // The version is taken from bytes 13 to 15 and written as six upper-case hex digits plus the
    // NUL. A 15-byte record lacks the last of them and is refused.
    attr[13] = 0xA1;
    attr[14] = 0xB2;
    attr[15] = 0x0C;
    char text[7] = {0};
    EXPECT_EQ(TokenHelp::ComposeCosVer(attr, sizeof attr, text), 0u);
    EXPECT_STREQ(text, "A1B20C");
    EXPECT_EQ(TokenHelp::ComposeCosVer(attr, 15, text), TQ_ERROR_INVALID_ARG);

    unsigned char bytes[5] = {1, 2, 3, 4, 5};
    TokenHelp::SwapBytes(bytes, 5);
    EXPECT_EQ(Bytes(bytes, bytes + 5), Bytes({5, 4, 3, 2, 1}));
    // Works in place on the current order 5 4 3 2 1: four bytes are reversed and the fifth stays,
    // which shows that the count is respected. The odd count before it leaves the middle byte
    // where it is.
    TokenHelp::SwapBytes(bytes, 4);
    EXPECT_EQ(Bytes(bytes, bytes + 5), Bytes({2, 3, 4, 5, 1}));

    EXPECT_EQ(TokenHelp::BytesToHex(bytes, 3), "020304");
    unsigned char back[4];
    unsigned long len = sizeof back;
    EXPECT_EQ(TokenHelp::HexToBytes("0aFf10", back, &len), 0u);
    EXPECT_EQ(Bytes(back, back + len), Bytes({0x0A, 0xFF, 0x10}));
    // An odd number of digits and a character that isn't hex are both refused, while a short
    // buffer gets the needed size back in the length.
    EXPECT_EQ(TokenHelp::HexToBytes("abc", back, &len), TQ_ERROR_INVALID_ARG);
    EXPECT_EQ(TokenHelp::HexToBytes("zz", back, &len), TQ_ERROR_INVALID_ARG);
    len = 1;
    EXPECT_EQ(TokenHelp::HexToBytes("0011", back, &len), TQ_ERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 2u);

    unsigned char a[32] = {0}, b[32] = {0};
    EXPECT_EQ(TokenHelp::GenerateRand(sizeof a, a), 0u);
    EXPECT_EQ(TokenHelp::GenerateRand(sizeof b, b), 0u);
    // Two independent 32-byte draws coincide with negligible probability, so equality means that
    // the generator repeats itself or leaves the buffer untouched.
    EXPECT_NE(Bytes(a, a + 32), Bytes(b, b + 32));
    EXPECT_NE(Bytes(a, a + 32), Bytes(32, 0));
    EXPECT_EQ(TokenHelp::GenerateRand(5, nullptr), TQ_ERROR_INVALID_ARG);
}
