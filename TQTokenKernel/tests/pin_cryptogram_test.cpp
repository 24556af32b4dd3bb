// The PIN helpers of unblocking and the MAC helpers: the sealed new PIN that
// the simulated key (in the test process, with its unblocking key derived
// from the same settings) accepts, and the MACs against OpenSSL.
#include <gtest/gtest.h>

#include <memory>

#include "ApduTestSupport.h"
#include "KernelReference.h"
#include "TQAlgIds.h"
#include "card/SecMgrAPDU.h"
#include "core/TokenHelp.h"
#include "key/TQKey.h"
#include "tq_paths.h"

namespace
{
using kref::Bytes;

// Checks unblocking end to end and then byte by byte. unlock() builds both sealed forms of a new
// PIN through TokenHelp and passes them to the simulated card, whose answer shows whether card and
// kernel derived the same key. The card keeps its PINs, try counter and verified state between
// calls, so the steps within a test depend on their order. The MAC test needs no card: it
// recomputes each MAC with a plain CBC encryption and compares the last block.
class PinHelpers : public ktest::BoundKernel
{
};

// Points the card at the kernel's own configuration file. With differing settings the two sides
// derive different keys and unlock() ends in TQ_ERROR_PIN_UNBLOCK, as the second test shows.
keysim::CardConfig withSettings(const std::string& unit)
{
    keysim::CardConfig c = ktest::cardConfig(unit);
    c.settingsFile = TQ_PATH_CONFIG_FILE;
    return c;
}

// Returns the code of the first step that fails, so the card sees the command only when both forms
// were made. The buffers must hold the fixed sizes passed on: 16 bytes encoded, 32 bytes sealed.
unsigned long unlock(CTQDevice* device, const std::string& newPin)
{
    const unsigned char* pin = reinterpret_cast<const unsigned char*>(newPin.data());
    unsigned char first[16], second[32];
    unsigned long rc = TokenHelp::EncodePin(device, pin, newPin.size(), 16, first);
    if (rc == 0)
        rc = TokenHelp::GetUnlockPinCiphertext(device, pin, newPin.size(), second);
    return rc != 0 ? rc : SecMgrAPDU(device).UnlockPin(1, first, 16, second, 32);
}

// Type 0 is the officer PIN and type 1 the user PIN that unlock() replaces.
unsigned long verify(CTQDevice* device, unsigned long type, const std::string& pin)
{
    return SecMgrAPDU(device).VerifyPin(type, reinterpret_cast<const unsigned char*>(pin.data()),
                                        pin.size());
}

TEST_F(PinHelpers, TheKeyTakesTheUnblockedPin)
{
    keysim::Card card;
    std::string error;
    ASSERT_TRUE(card.Init(withSettings("U001"), error)) << error;
    ASSERT_TRUE(card.HasUnblockKey());
    ktest::CardDevice device(card);
    // Uses up all ten tries; the answers don't matter here. The next check presents 907352, the
    // PIN a fresh card accepts, to show that the lock now refuses even that.
    for (int i = 0; i < 10; ++i)
        verify(&device, 1, "000000");
    ASSERT_EQ(verify(&device, 1, "907352"), TQ_ERROR_PIN_LOCKED);

    EXPECT_EQ(unlock(&device, "13572468"), TQ_ERROR_SECURITY_STATUS) << "no officer PIN yet";
    ASSERT_EQ(verify(&device, 0, "52937146"), 0u);
    ASSERT_EQ(unlock(&device, "13572468"), 0u);
    EXPECT_EQ(verify(&device, 1, "13572468"), 0u) << "the new PIN is the one the key verifies";
    EXPECT_EQ(card.PinRecord(keysim::kUserPin)[1], 10) << "tries full again";

    // The sealed PIN under the derived key, opened with OpenSSL.
    unsigned char second[32];
    const std::string pin = "24680135";
    ASSERT_EQ(TokenHelp::GetUnlockPinCiphertext(
                  &device, reinterpret_cast<const unsigned char*>(pin.data()), pin.size(), second),
              0u);
    unsigned char k[16];
    unsigned long kLen = sizeof k;
    ASSERT_EQ(TokenHelp::GetMKeyValue(&device, TQ_MKEY_ADF_MASTER, k, &kLen), 0u);
    // SHA-1 gives 20 bytes, and 80 00 00 00 fills them to 24, three whole DES blocks. ECB takes no
    // IV, hence the empty argument.
    Bytes open = kref::decrypt("DES-EDE-ECB", Bytes(k, k + 16), {}, Bytes(second, second + 24));
    EXPECT_EQ(open, kref::concat(kref::sha1(kref::bytes(pin)), Bytes{0x80, 0, 0, 0}));
    // The buffer starts uninitialised, so these eight zeros must come from the call itself.
    EXPECT_EQ(Bytes(second + 24, second + 32), Bytes(8, 0));
    EXPECT_EQ(TokenHelp::GetUnlockPinCiphertext(nullptr, second, 4, second), TQ_ERROR_INVALID_ARG);
}

TEST_F(PinHelpers, AKeyOfOtherSettingsRefusesIt)
{
    // The same key with another CSP name in its settings derives another key.
    std::string other = std::string(TQ_TEST_ROOT) + "/other-settings.ini";
    tqtest::writeFile(other, "[TQTokenInfo]\nCSPName = Another CSP\n" + ktest::keyMakerSection());
    keysim::CardConfig cfg = ktest::cardConfig("U002");
    cfg.settingsFile = other;
    keysim::Card card;
    std::string error;
    ASSERT_TRUE(card.Init(cfg, error)) << error;
    ktest::CardDevice device(card);
    // Without the officer PIN the card would answer TQ_ERROR_SECURITY_STATUS, as in the first
    // test, and the key mismatch would not be reached.
    ASSERT_EQ(verify(&device, 0, "52937146"), 0u);
    EXPECT_EQ(unlock(&device, "13572468"), TQ_ERROR_PIN_UNBLOCK);
    EXPECT_EQ(verify(&device, 1, "907352"), 0u) << "the PIN stays";
}

TEST_F(PinHelpers, MacsAgainstOpenSsl)
{
    struct Alg
    {
        unsigned long id;
        const char* cbc;
        size_t block;
    } algs[] = {{TQ_ALG_DES, "DES-CBC", 8},
                {TQ_ALG_3DES112, "DES-EDE-CBC", 8},
                {TQ_ALG_3DES168, "DES-EDE3-CBC", 8},
                {TQ_ALG_AES, "AES-128-CBC", 16}};
    for (const Alg& a : algs)
    {
        std::unique_ptr<TQKey> key(TQKey::CreateInstance(a.id));
        ASSERT_NE(key, nullptr) << a.cbc;
        ASSERT_EQ(key->GenerateKey(nullptr, 0), 0u) << a.cbc;
        unsigned char raw[64];
        unsigned long rawLen = sizeof raw;
        ASSERT_EQ(key->GetKeyBuffer(raw, &rawLen), 0u);
        const Bytes k(raw, raw + rawLen);
        // The lengths lie on and around the block edges of 8 and 16 bytes, and include empty
        // input.
        for (size_t len : {0, 1, 7, 8, 9, 15, 16, 17, 33, 64})
        {
            Bytes data = kref::random(len);
            Bytes method2 = kref::pad80(data, a.block);
            Bytes zeros = data;
            // Whole blocks gain nothing: with 8-byte blocks, 9 bytes grow to 16, 8 stay 8 and 0
            // stay empty.
            while (zeros.size() % a.block != 0)
                zeros.push_back(0);
            for (bool m2 : {true, false})
            {
                const Bytes& in = m2 ? method2 : zeros;
                unsigned char mac[16];
                unsigned long macLen = sizeof mac;
                unsigned long rc =
                    m2 ? TokenHelp::GetMacValue(key.get(), data.data(), len, mac, &macLen)
                       : TokenHelp::GetMacValue_Padding00(key.get(), data.data(), len, mac,
                                                          &macLen);
                ASSERT_EQ(rc, 0u) << a.cbc << " " << len;
                ASSERT_EQ(macLen, a.block);
                Bytes expect;
                // For an empty result, chained.size() - a.block would wrap around, since both are
                // unsigned.
                if (!in.empty())
                {
                    Bytes chained = kref::encrypt(a.cbc, k, Bytes(a.block, 0), in);
                    // For 33 bytes under AES the zero-padded input is 48 bytes, so the MAC is the
                    // block at offset 32.
                    expect = kref::slice(chained, chained.size() - a.block, a.block);
                }
                else
                    expect = Bytes(a.block, 0);  // nothing to chain: the zero IV
                EXPECT_EQ(Bytes(mac, mac + macLen), expect) << a.cbc << " " << len << " " << m2;
            }
        }
        // A short buffer is an error but still reports the size needed; a null output, below, is a
        // size query and succeeds even with n at 0.
        unsigned long n = 3;
        unsigned char small[3];
        EXPECT_EQ(TokenHelp::GetMacValue(key.get(), raw, 8, small, &n), TQ_ERROR_BUFFER_TOO_SMALL);
        EXPECT_EQ(n, a.block);
        n = 0;
        EXPECT_EQ(TokenHelp::GetMacValue(key.get(), raw, 8, nullptr, &n), 0u);
        EXPECT_EQ(n, a.block);
    }
    unsigned long n = 8;
    unsigned char mac[8];
    EXPECT_EQ(TokenHelp::GetMacValue(nullptr, mac, 8, mac, &n), TQ_ERROR_INVALID_ARG);
}
}  // namespace
