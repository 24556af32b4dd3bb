// The encrypt and decrypt managers with the block ciphers in process: every
// DES, triple-DES and AES mechanism against OpenSSL's EVP in one call and in
// random parts with random buffer sizes; the length answers, short buffers,
// padding checks, key checks and the init rules; SSF33 (on the key) over a
// kernel stand-in that refuses it; the wrap padding and the single steps.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <random>
#include <string>
#include <vector>

#include "P11Attrs.h"
#include "P11CipherKernel.h"
#include "block/BlockCipher.h"
#include "crypt/CryptMgr.h"
#include "obj_mgr/ObjMgr.h"

using namespace p11test;

namespace
{
typedef std::vector<unsigned char> Bytes;

struct Mech
{
    const char* name;
    CK_MECHANISM_TYPE mech;
    CK_KEY_TYPE type;
    size_t keyLen;
    size_t block;
    const char* evp;  // OpenSSL's cipher without padding
    bool pad;
};

const Mech kMechs[] = {
    {"DES-ECB", CKM_DES_ECB, CKK_DES, 8, 8, "des-ecb", false},
    {"DES-CBC", CKM_DES_CBC, CKK_DES, 8, 8, "des-cbc", false},
    {"DES-CBC-PAD", CKM_DES_CBC_PAD, CKK_DES, 8, 8, "des-cbc", true},
    {"DES3-ECB/2", CKM_DES3_ECB, CKK_DES2, 16, 8, "des-ede-ecb", false},
    {"DES3-CBC/2", CKM_DES3_CBC, CKK_DES2, 16, 8, "des-ede-cbc", false},
    {"DES3-CBC-PAD/2", CKM_DES3_CBC_PAD, CKK_DES2, 16, 8, "des-ede-cbc", true},
    {"DES3-ECB/3", CKM_DES3_ECB, CKK_DES3, 24, 8, "des-ede3-ecb", false},
    {"DES3-CBC/3", CKM_DES3_CBC, CKK_DES3, 24, 8, "des-ede3-cbc", false},
    {"DES3-CBC-PAD/3", CKM_DES3_CBC_PAD, CKK_DES3, 24, 8, "des-ede3-cbc", true},
    {"AES-ECB", CKM_AES_ECB, CKK_AES, 16, 16, "aes-128-ecb", false},
    {"AES-CBC", CKM_AES_CBC, CKK_AES, 16, 16, "aes-128-cbc", false},
    {"AES-CBC-PAD", CKM_AES_CBC_PAD, CKK_AES, 16, 16, "aes-128-cbc", true},
};

bool IsCbc(const Mech& m)
{
    return std::string(m.evp).find("cbc") != std::string::npos;
}

Bytes Random(std::mt19937& rng, size_t n)
{
    Bytes b(n);
    for (auto& c : b)
        c = static_cast<unsigned char>(rng());
    return b;
}

// OpenSSL's result, or empty with ok false when it refuses.
Bytes Reference(const Mech& m, const Bytes& key, const Bytes& iv, const Bytes& in, bool enc,
                bool* ok = nullptr)
{
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, m.evp, nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(in.size() + 32);
    int n = 0, f = 0;
    bool good =
        c != nullptr &&
        EVP_CipherInit_ex(ctx, c, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), enc) ==
            1 &&
        EVP_CIPHER_CTX_set_padding(ctx, m.pad ? 1 : 0) == 1 &&
        EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
        EVP_CipherFinal_ex(ctx, out.data() + n, &f) == 1;
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(c);
    if (ok != nullptr)
        *ok = good;
    out.resize(good ? n + f : 0);
    return out;
}

class Block : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_legacy = OSSL_PROVIDER_load(nullptr, "legacy");
        s_default = OSSL_PROVIDER_load(nullptr, "default");
        ASSERT_TRUE(bindCipherKernel());
    }
    static void TearDownTestSuite()
    {
        p11_kernel_unbind();
        // Loaded providers are OpenSSL's to free only once unloaded.
        OSSL_PROVIDER_unload(s_legacy);
        OSSL_PROVIDER_unload(s_default);
        s_legacy = s_default = nullptr;
    }
    static OSSL_PROVIDER* s_legacy;
    static OSSL_PROVIDER* s_default;

    void SetUp() override
    {
        m_sess.session_info.slotID = 1;
        m_sess.session_info.state = CKS_RW_PUBLIC_SESSION;
        m_sess.session_info.flags = CKF_SERIAL_SESSION | CKF_RW_SESSION;
    }
    void TearDown() override
    {
        encr_mgr_cleanup(&m_enc);
        decr_mgr_cleanup(&m_dec);
        object_mgr_purge_session_objects(&m_sess, OBJ_KIND_ALL);
    }

    CK_OBJECT_HANDLE Key(CK_KEY_TYPE type, const Bytes& value, bool encrypt = true,
                         bool decrypt = true)
    {
        Attrs a = {{CKA_CLASS, U(CKO_SECRET_KEY)},
                   {CKA_KEY_TYPE, U(type)},
                   {CKA_VALUE, value},
                   {CKA_TOKEN, B(CK_FALSE)}};
        a.add(CKA_ENCRYPT, B(encrypt));
        a.add(CKA_DECRYPT, B(decrypt));
        a.add(CKA_WRAP, B(CK_FALSE));
        CK_OBJECT_HANDLE h = 0;
        EXPECT_EQ(CKR_OK, object_mgr_add(&m_sess, a.data(), a.count(), &h));
        return h;
    }

    CK_RV Init(bool enc, CK_MECHANISM_TYPE mech, Bytes iv, CK_OBJECT_HANDLE key)
    {
        CK_MECHANISM m = {mech, iv.empty() ? nullptr : iv.data(), static_cast<CK_ULONG>(iv.size())};
        return enc ? encr_mgr_init(&m_sess, &m_enc, CRYPT_ENCRYPT, &m, key)
                   : decr_mgr_init(&m_sess, &m_dec, CRYPT_DECRYPT, &m, key);
    }

    // (An empty input still has an address, as the entry points demand.)
    CK_RV OneShot(bool enc, const Bytes& in, Bytes* out)
    {
        static const unsigned char none = 0;
        const unsigned char* data = in.empty() ? &none : in.data();
        CK_ULONG n = 0;
        CK_RV rv = enc ? encr_mgr_encrypt(&m_sess, CK_TRUE, &m_enc, data, in.size(), nullptr, &n)
                       : decr_mgr_decrypt(&m_sess, CK_TRUE, &m_dec, data, in.size(), nullptr, &n);
        if (rv != CKR_OK)
            return rv;
        out->assign(n + 1, 0xEE);
        rv = enc ? encr_mgr_encrypt(&m_sess, CK_FALSE, &m_enc, data, in.size(), out->data(), &n)
                 : decr_mgr_decrypt(&m_sess, CK_FALSE, &m_dec, data, in.size(), out->data(), &n);
        out->resize(rv == CKR_OK ? n : 0);
        return rv;
    }

    CK_RV Update(bool enc, CK_BBOOL lengthOnly, const Bytes& in, unsigned char* out, CK_ULONG* n)
    {
        static const unsigned char none = 0;
        const unsigned char* data = in.empty() ? &none : in.data();
        return enc ? encr_mgr_encrypt_update(&m_sess, lengthOnly, &m_enc, data, in.size(), out, n)
                   : decr_mgr_decrypt_update(&m_sess, lengthOnly, &m_dec, data, in.size(), out, n);
    }

    CK_RV Final(bool enc, CK_BBOOL lengthOnly, unsigned char* out, CK_ULONG* n)
    {
        return enc ? encr_mgr_encrypt_final(&m_sess, lengthOnly, &m_enc, out, n)
                   : decr_mgr_decrypt_final(&m_sess, lengthOnly, &m_dec, out, n);
    }

    // The data in random parts; each part first with a buffer of random size:
    // a short one answers CKR_BUFFER_TOO_SMALL with the length the length
    // query gave, and the same call with that length then succeeds.
    CK_RV Parts(bool enc, const Bytes& in, std::mt19937& rng, Bytes* result)
    {
        result->clear();
        size_t at = 0;
        auto step = [&](const Bytes* part) -> CK_RV
        {
            CK_ULONG want = 0;
            CK_RV rv = part != nullptr ? Update(enc, CK_TRUE, *part, nullptr, &want)
                                       : Final(enc, CK_TRUE, nullptr, &want);
            if (rv != CKR_OK)
                return rv;
            CK_ULONG room = rng() % (want + 2);
            Bytes out(room + 1, 0xEE);
            rv = part != nullptr ? Update(enc, CK_FALSE, *part, out.data(), &room)
                                 : Final(enc, CK_FALSE, out.data(), &room);
            if (rv == CKR_BUFFER_TOO_SMALL)
            {
                // The real length of a padded decryption's final is known
                // only after it decrypted; it is at most the query's.
                EXPECT_LE(room, want);
                EXPECT_EQ(0xEE, out[0]) << "a short buffer was written";
                out.assign(room + 1, 0xEE);
                rv = part != nullptr ? Update(enc, CK_FALSE, *part, out.data(), &room)
                                     : Final(enc, CK_FALSE, out.data(), &room);
            }
            if (rv != CKR_OK)
                return rv;
            EXPECT_LE(room, want);
            result->insert(result->end(), out.begin(), out.begin() + room);
            return CKR_OK;
        };
        while (at < in.size())
        {
            size_t len = std::min<size_t>(in.size() - at, rng() % 3 == 0 ? rng() % 4 : rng() % 70);
            Bytes part(in.begin() + at, in.begin() + at + len);
            at += len;
            CK_RV rv = step(&part);
            if (rv != CKR_OK)
                return rv;
        }
        return step(nullptr);
    }

    obj_session m_sess = {};
    crypt_context m_enc = {};
    crypt_context m_dec = {};
};
OSSL_PROVIDER* Block::s_legacy = nullptr;
OSSL_PROVIDER* Block::s_default = nullptr;

// One call and random parts both ways equal OpenSSL, for lengths around the
// block boundaries; the caller's IV is never written.
TEST_F(Block, EveryMechanismEqualsOpenSslInOneCallAndInParts)
{
    std::mt19937 rng(46);
    for (const Mech& m : kMechs)
    {
        SCOPED_TRACE(m.name);
        Bytes keyValue = Random(rng, m.keyLen);
        CK_OBJECT_HANDLE key = Key(m.type, keyValue);
        Bytes opensslKey = keyValue;
        for (size_t len : {0, 1, 7, 8, 15, 16, 17, 31, 32, 33, 100, 200, 1000})
        {
            if (!m.pad && len % m.block != 0)
                continue;
            SCOPED_TRACE(len);
            Bytes data = Random(rng, len);
            Bytes iv = IsCbc(m) ? Random(rng, m.block) : Bytes();
            const Bytes ivCopy = iv;
            bool ok = false;
            Bytes want = Reference(m, opensslKey, iv, data, true, &ok);
            ASSERT_TRUE(ok);
            Bytes got;
            ASSERT_EQ(CKR_OK, Init(true, m.mech, iv, key));
            ASSERT_EQ(CKR_OK, OneShot(true, data, &got));
            EXPECT_EQ(want, got);
            encr_mgr_cleanup(&m_enc);
            ASSERT_EQ(CKR_OK, Init(true, m.mech, iv, key));
            ASSERT_EQ(CKR_OK, Parts(true, data, rng, &got));
            EXPECT_EQ(want, got);
            encr_mgr_cleanup(&m_enc);
            if (want.empty())
                continue;  // no ciphertext to decrypt (ECB/CBC of nothing)
            ASSERT_EQ(CKR_OK, Init(false, m.mech, iv, key));
            ASSERT_EQ(CKR_OK, OneShot(false, want, &got));
            EXPECT_EQ(data, got);
            decr_mgr_cleanup(&m_dec);
            ASSERT_EQ(CKR_OK, Init(false, m.mech, iv, key));
            ASSERT_EQ(CKR_OK, Parts(false, want, rng, &got));
            EXPECT_EQ(data, got);
            decr_mgr_cleanup(&m_dec);
            EXPECT_EQ(ivCopy, iv);
        }
    }
}

// The lengths of the parts as the padding and the held block make them.
TEST_F(Block, PartLengthsHeldBytesAndPadding)
{
    Bytes k(16, 0x2B);
    CK_OBJECT_HANDLE key = Key(CKK_AES, k);
    Bytes iv(16, 0x01);
    Bytes data(32, 0x5A);
    unsigned char out[64];
    CK_ULONG n = sizeof out;

    // CBC: 7 then 25 bytes give 0 and 32, the final 0.
    ASSERT_EQ(CKR_OK, Init(true, CKM_AES_CBC, iv, key));
    ASSERT_EQ(CKR_OK, Update(true, CK_FALSE, Bytes(data.begin(), data.begin() + 7), out, &n));
    EXPECT_EQ(0u, n);
    n = sizeof out;
    ASSERT_EQ(CKR_OK, Update(true, CK_FALSE, Bytes(data.begin() + 7, data.end()), out, &n));
    EXPECT_EQ(32u, n);
    n = sizeof out;
    ASSERT_EQ(CKR_OK, Final(true, CK_FALSE, out, &n));
    EXPECT_EQ(0u, n);
    encr_mgr_cleanup(&m_enc);

    // CBC-PAD: 16 bytes in one call give 32, nothing gives 16 of 0x10.
    Bytes got;
    ASSERT_EQ(CKR_OK, Init(true, CKM_AES_CBC_PAD, iv, key));
    ASSERT_EQ(CKR_OK, OneShot(true, Bytes(16, 1), &got));
    EXPECT_EQ(32u, got.size());
    encr_mgr_cleanup(&m_enc);
    ASSERT_EQ(CKR_OK, Init(true, CKM_AES_CBC_PAD, iv, key));
    ASSERT_EQ(CKR_OK, OneShot(true, Bytes(), &got));
    EXPECT_EQ(Reference(kMechs[11], k, iv, Bytes(), true), got);
    encr_mgr_cleanup(&m_enc);

    // CBC-PAD parts of 16 and 16: 0 and 16, the final 32.
    ASSERT_EQ(CKR_OK, Init(true, CKM_AES_CBC_PAD, iv, key));
    n = sizeof out;
    ASSERT_EQ(CKR_OK, Update(true, CK_FALSE, Bytes(16, 1), out, &n));
    EXPECT_EQ(0u, n);
    n = sizeof out;
    ASSERT_EQ(CKR_OK, Update(true, CK_FALSE, Bytes(16, 1), out, &n));
    EXPECT_EQ(16u, n);
    n = 0;
    ASSERT_EQ(CKR_OK, Final(true, CK_TRUE, nullptr, &n));
    EXPECT_EQ(32u, n);
    Bytes cipher(out, out + 16);
    n = sizeof out;
    ASSERT_EQ(CKR_OK, Final(true, CK_FALSE, out, &n));
    ASSERT_EQ(32u, n);
    cipher.insert(cipher.end(), out, out + 32);
    EXPECT_EQ(Reference(kMechs[11], k, iv, Bytes(32, 1), true), cipher);
    encr_mgr_cleanup(&m_enc);

    // Decryption of 48 bytes as one update gives 32, the final the rest
    // without its padding; a query of the single part answers the input
    // length, the real call gives fewer bytes.
    ASSERT_EQ(CKR_OK, Init(false, CKM_AES_CBC_PAD, iv, key));
    n = sizeof out;
    ASSERT_EQ(CKR_OK, Update(false, CK_FALSE, cipher, out, &n));
    EXPECT_EQ(32u, n);
    n = sizeof out;
    ASSERT_EQ(CKR_OK, Final(false, CK_FALSE, out, &n));
    EXPECT_EQ(0u, n);
    decr_mgr_cleanup(&m_dec);
    ASSERT_EQ(CKR_OK, Init(false, CKM_AES_CBC_PAD, iv, key));
    n = 0;
    ASSERT_EQ(CKR_OK, decr_mgr_decrypt(&m_sess, CK_TRUE, &m_dec, cipher.data(), 48, nullptr, &n));
    EXPECT_EQ(48u, n);
    ASSERT_EQ(CKR_OK, OneShot(false, cipher, &got));
    EXPECT_EQ(Bytes(32, 1), got);
}

// Lengths that are not whole blocks, held bytes at a final, and the three
// spoilt paddings, in one call and at the final.
TEST_F(Block, LengthAndPaddingRefusals)
{
    Bytes k = {1, 35, 69, 103, 137, 171, 205, 239};
    CK_OBJECT_HANDLE key = Key(CKK_DES, k);
    Bytes iv(8, 7), got;
    ASSERT_EQ(CKR_OK, Init(true, CKM_DES_ECB, {}, key));
    EXPECT_EQ(CKR_DATA_LEN_RANGE, OneShot(true, Bytes(12, 1), &got));
    ASSERT_EQ(CKR_OK, Init(false, CKM_DES_ECB, {}, key));
    EXPECT_EQ(CKR_ENCRYPTED_DATA_LEN_RANGE, OneShot(false, Bytes(12, 1), &got));
    decr_mgr_cleanup(&m_dec);
    ASSERT_EQ(CKR_OK, Init(false, CKM_DES_CBC_PAD, iv, key));
    EXPECT_EQ(CKR_ENCRYPTED_DATA_LEN_RANGE, OneShot(false, Bytes(), &got));
    decr_mgr_cleanup(&m_dec);

    unsigned char out[32];
    CK_ULONG n = sizeof out;
    ASSERT_EQ(CKR_OK, Init(false, CKM_DES_ECB, {}, key));
    ASSERT_EQ(CKR_OK, Update(false, CK_FALSE, Bytes(5, 1), out, &n));
    n = sizeof out;
    EXPECT_EQ(CKR_DATA_LEN_RANGE, Final(false, CK_FALSE, out, &n));
    decr_mgr_cleanup(&m_dec);

    // Raw blocks whose decryption ends in 0, in B + 1, or in a pad run with
    // one differing byte.
    const Mech& pad = kMechs[2];
    const Mech raw = {"DES-CBC", CKM_DES_CBC, CKK_DES, 8, 8, "des-cbc", false};
    for (Bytes plain :
         {Bytes{1, 2, 3, 4, 5, 6, 7, 0}, Bytes{1, 2, 3, 4, 5, 6, 7, 9},
          Bytes{1, 2, 3, 4, 5, 3, 4, 4}, Bytes{9, 9, 9, 9, 9, 9, 9, 9, 1, 2, 3, 4, 5, 3, 4, 4}})
    {
        Bytes cipher = Reference(raw, k, iv, plain, true);
        ASSERT_EQ(CKR_OK, Init(false, pad.mech, iv, key));
        EXPECT_EQ(CKR_ENCRYPTED_DATA_INVALID, OneShot(false, cipher, &got));
        decr_mgr_cleanup(&m_dec);
        ASSERT_EQ(CKR_OK, Init(false, pad.mech, iv, key));
        n = sizeof out;
        ASSERT_EQ(CKR_OK, Update(false, CK_FALSE, cipher, out, &n));
        n = sizeof out;
        EXPECT_EQ(CKR_ENCRYPTED_DATA_INVALID, Final(false, CK_FALSE, out, &n));
        decr_mgr_cleanup(&m_dec);
    }
}

// A short buffer keeps the operation and its state: the same update with
// room then gives OpenSSL's bytes. The final of a padded decryption answers
// its unpadded length.
TEST_F(Block, ShortBuffersAnswerTheLengthAndKeepTheState)
{
    for (const Mech& m : {kMechs[10], kMechs[11], kMechs[8], kMechs[0]})
    {
        SCOPED_TRACE(m.name);
        std::mt19937 rng(7);
        Bytes k = Random(rng, m.keyLen);
        CK_OBJECT_HANDLE key = Key(m.type, k);
        Bytes iv = IsCbc(m) ? Random(rng, m.block) : Bytes();
        // Padded: five blocks less 3 bytes, so that the last block holds
        // B - 3 bytes of data.
        Bytes data = Random(rng, 5 * m.block - (m.pad ? 3 : 0));
        Bytes want = Reference(m, k, iv, data, true);
        ASSERT_EQ(CKR_OK, Init(true, m.mech, iv, key));
        Bytes out(want.size() + 16, 0xEE);
        CK_ULONG n = m.block;
        EXPECT_EQ(CKR_BUFFER_TOO_SMALL, Update(true, CK_FALSE, data, out.data(), &n));
        EXPECT_EQ(m.pad ? 4 * m.block : 5 * m.block, n);
        EXPECT_EQ(0xEE, out[0]);
        n = out.size();
        ASSERT_EQ(CKR_OK, Update(true, CK_FALSE, data, out.data(), &n));
        CK_ULONG f = 1;
        Bytes tail(2 * m.block, 0xEE);
        if (m.pad)
        {
            EXPECT_EQ(CKR_BUFFER_TOO_SMALL, Final(true, CK_FALSE, tail.data(), &f));
            EXPECT_EQ(m.block, f);
            f = tail.size();
        }
        ASSERT_EQ(CKR_OK, Final(true, CK_FALSE, tail.data(), &f));
        Bytes got(out.begin(), out.begin() + n);
        got.insert(got.end(), tail.begin(), tail.begin() + f);
        EXPECT_EQ(want, got);
        encr_mgr_cleanup(&m_enc);
        if (!m.pad)
            continue;
        ASSERT_EQ(CKR_OK, Init(false, m.mech, iv, key));
        n = out.size();
        ASSERT_EQ(CKR_OK, Update(false, CK_FALSE, want, out.data(), &n));
        f = 1;
        EXPECT_EQ(CKR_BUFFER_TOO_SMALL, Final(false, CK_FALSE, tail.data(), &f));
        EXPECT_EQ(m.block - 3, f);
        f = tail.size();
        ASSERT_EQ(CKR_OK, Final(false, CK_FALSE, tail.data(), &f));
        got.assign(out.begin(), out.begin() + n);
        got.insert(got.end(), tail.begin(), tail.begin() + f);
        EXPECT_EQ(data, got);
        decr_mgr_cleanup(&m_dec);
    }
}

// What init demands, in its order; a failed init leaves the running
// operation as it was.
TEST_F(Block, InitChecksInOrder)
{
    Bytes k16(16, 3), iv8(8, 1), iv16(16, 1);
    CK_OBJECT_HANDLE aes = Key(CKK_AES, k16);
    CK_OBJECT_HANDLE noEncrypt = Key(CKK_AES, k16, false, true);
    std::mt19937 rng(3);
    CK_OBJECT_HANDLE des2 = Key(CKK_DES2, Random(rng, 16));
    CK_OBJECT_HANDLE des3 = Key(CKK_DES3, Random(rng, 24));
    CK_OBJECT_HANDLE aes256 = Key(CKK_AES, Bytes(32, 9));
    CK_OBJECT_HANDLE aes192 = Key(CKK_AES, Bytes(24, 9));
    struct
    {
        CK_MECHANISM_TYPE mech;
        Bytes param;
        CK_OBJECT_HANDLE key;
        CK_RV want;
    } cases[] = {
        {CKM_AES_ECB, {}, noEncrypt, CKR_KEY_FUNCTION_NOT_PERMITTED},
        {CKM_DES_ECB, {}, noEncrypt, CKR_KEY_FUNCTION_NOT_PERMITTED},
        {CKM_AES_ECB, {}, 0x7777, CKR_KEY_HANDLE_INVALID},
        {CKM_AES_CBC, iv8, aes, CKR_MECHANISM_PARAM_INVALID},
        {CKM_DES_CBC, iv16, des3, CKR_MECHANISM_PARAM_INVALID},
        {CKM_DES_ECB, {}, des3, CKR_KEY_TYPE_INCONSISTENT},
        {CKM_DES3_ECB, {}, des2, CKR_OK},
        {CKM_DES3_ECB, {}, des3, CKR_OK},
        {CKM_AES_ECB, {}, aes256, CKR_KEY_SIZE_RANGE},
        {CKM_AES_CBC_PAD, iv16, aes192, CKR_KEY_SIZE_RANGE},
        {CKM_SHA_1, {}, aes, CKR_MECHANISM_INVALID},
        {CKM_SM2, {}, aes, CKR_KEY_TYPE_INCONSISTENT},
        {CKM_AES_ECB, {}, aes, CKR_OK},
    };
    for (auto& c : cases)
    {
        SCOPED_TRACE(c.mech);
        EXPECT_EQ(c.want, Init(true, c.mech, c.param, c.key));
        if (c.want != CKR_OK)
        {
            EXPECT_FALSE(m_enc.active);
        }
        encr_mgr_cleanup(&m_enc);
    }
    // An active context stays as it was.
    ASSERT_EQ(CKR_OK, Init(true, CKM_AES_CBC, iv16, aes));
    EXPECT_EQ(CKR_OPERATION_ACTIVE, Init(true, CKM_DES_ECB, {}, des3));
    EXPECT_EQ(CKM_AES_CBC, m_enc.mech.mechanism);
    EXPECT_EQ(32u, m_enc.context_len);
    // A single-part call after an update, and an update of RSA.
    unsigned char out[64];
    CK_ULONG n = sizeof out;
    ASSERT_EQ(CKR_OK, Update(true, CK_FALSE, Bytes(3, 1), out, &n));
    n = sizeof out;
    Bytes in(16, 1);
    EXPECT_EQ(CKR_OPERATION_ACTIVE,
              encr_mgr_encrypt(&m_sess, CK_FALSE, &m_enc, in.data(), 16, out, &n));
    encr_mgr_cleanup(&m_enc);
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, Final(true, CK_FALSE, out, &n));
    EXPECT_EQ(CKR_OK, encr_mgr_cleanup(&m_enc));
    // Wrapping demands CKA_WRAP.
    CK_MECHANISM m = {CKM_AES_ECB, nullptr, 0};
    EXPECT_EQ(CKR_KEY_NOT_WRAPPABLE, encr_mgr_init(&m_sess, &m_enc, CRYPT_WRAP, &m, aes));
    EXPECT_EQ(CKR_WRAPPING_KEY_HANDLE_INVALID,
              encr_mgr_init(&m_sess, &m_enc, CRYPT_WRAP, &m, 0x7777));
    EXPECT_EQ(CKR_FUNCTION_FAILED, encr_mgr_init(&m_sess, &m_enc, CRYPT_DECRYPT, &m, aes));
}

// Triple DES with a two-key key K1 K2 is K1 K2 K1; a key gone since init
// answers CKR_OBJECT_HANDLE_INVALID at the call that ciphers.
TEST_F(Block, TwoKeyTripleDesAndAKeyGone)
{
    std::mt19937 rng(5);
    Bytes k2 = Random(rng, 16);
    Bytes k3 = k2;
    k3.insert(k3.end(), k2.begin(), k2.begin() + 8);
    Bytes data = Random(rng, 40), a, b;
    ASSERT_EQ(CKR_OK, Init(true, CKM_DES3_ECB, {}, Key(CKK_DES2, k2)));
    ASSERT_EQ(CKR_OK, OneShot(true, data, &a));
    encr_mgr_cleanup(&m_enc);
    ASSERT_EQ(CKR_OK, Init(true, CKM_DES3_ECB, {}, Key(CKK_DES3, k3)));
    ASSERT_EQ(CKR_OK, OneShot(true, data, &b));
    EXPECT_EQ(a, b);
    encr_mgr_cleanup(&m_enc);

    CK_OBJECT_HANDLE key = Key(CKK_DES3, k3);
    ASSERT_EQ(CKR_OK, Init(true, CKM_DES3_ECB, {}, key));
    unsigned char out[64];
    CK_ULONG n = sizeof out;
    ASSERT_EQ(CKR_OK, Update(true, CK_FALSE, Bytes(3, 1), out, &n));
    ASSERT_EQ(CKR_OK, object_mgr_destroy_object(&m_sess, key));
    n = sizeof out;
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, Update(true, CK_FALSE, Bytes(8, 1), out, &n));
}

// SSF33 runs on the key, which the kernel cannot reach: the cipher step
// answers CKR_FUNCTION_FAILED after asking the kernel for an SSF33 session
// key, and nothing is written.
TEST_F(Block, Ssf33FailsAtItsCipherStepAndWritesNothing)
{
    CK_OBJECT_HANDLE key = Key(CKK_SSF33, Bytes(16, 0x33));
    Bytes iv(16, 2);
    for (CK_MECHANISM_TYPE mech : {CKM_SSF33_ECB, CKM_SSF33_CBC, CKM_SSF33_CBC_PAD})
    {
        SCOPED_TRACE(mech);
        const Bytes param = mech == CKM_SSF33_ECB ? Bytes() : iv;
        cipherKernelLog() = CipherKernelLog();
        ASSERT_EQ(CKR_OK, Init(true, mech, param, key));
        Bytes in(32, 1), out(48, 0xEE);
        CK_ULONG n = out.size();
        EXPECT_EQ(CKR_FUNCTION_FAILED,
                  encr_mgr_encrypt(&m_sess, CK_FALSE, &m_enc, in.data(), 32, out.data(), &n));
        EXPECT_EQ(Bytes(48, 0xEE), out);
        EXPECT_EQ(1, cipherKernelLog().gen);
        EXPECT_EQ(std::vector<unsigned long>{TQ_ALG_SSF33}, cipherKernelLog().algs);
        EXPECT_EQ(0, cipherKernelLog().encrypt);
        encr_mgr_cleanup(&m_enc);
        ASSERT_EQ(CKR_OK, Init(false, mech, param, key));
        n = out.size();
        EXPECT_EQ(CKR_FUNCTION_FAILED, Update(false, CK_FALSE, in, out.data(), &n));
        EXPECT_EQ(Bytes(48, 0xEE), out);
        decr_mgr_cleanup(&m_dec);
    }
    // CBC with 20 bytes is refused before the key.
    ASSERT_EQ(CKR_OK, Init(false, CKM_SSF33_CBC, iv, key));
    Bytes got;
    EXPECT_EQ(CKR_ENCRYPTED_DATA_LEN_RANGE, OneShot(false, Bytes(20, 1), &got));
}

// Wrap padding rounds up to whole blocks with zero bytes; the single steps
// equal OpenSSL and answer short outputs as they should.
TEST_F(Block, WrapPaddingAndSingleSteps)
{
    CK_BYTE* data = static_cast<CK_BYTE*>(malloc(20));
    memset(data, 0xAB, 20);
    CK_ULONG len = 20;
    EXPECT_EQ(CKR_OK, ckm_des_wrap_format(CK_TRUE, nullptr, &len));
    EXPECT_EQ(24u, len);
    len = 20;
    ASSERT_EQ(CKR_OK, ckm_des_wrap_format(CK_FALSE, &data, &len));
    ASSERT_EQ(24u, len);
    Bytes want(20, 0xAB);
    want.resize(24, 0);
    EXPECT_EQ(want, Bytes(data, data + 24));
    len = 24;
    ASSERT_EQ(CKR_OK, ckm_aes_wrap_format(CK_FALSE, &data, &len));
    EXPECT_EQ(32u, len);
    len = 32;
    ASSERT_EQ(CKR_OK, ckm_ssf33_wrap_format(CK_FALSE, &data, &len));
    EXPECT_EQ(32u, len);
    free(data);
    EXPECT_EQ(CKR_FUNCTION_FAILED, ckm_ssf33_wrap_format(CK_TRUE, nullptr, nullptr));

    std::mt19937 rng(11);
    Bytes k8 = Random(rng, 8), k24 = Random(rng, 24), k16 = Random(rng, 16);
    Bytes iv8 = Random(rng, 8), iv16 = Random(rng, 16), in = Random(rng, 48);
    Bytes out(48);
    CK_ULONG n = 48;
    ASSERT_EQ(CKR_OK, ckm_des_cbc_encrypt(in.data(), 48, out.data(), &n, iv8.data(), k8.data()));
    EXPECT_EQ(Reference(kMechs[1], k8, iv8, in, true), out);
    n = 48;
    ASSERT_EQ(CKR_OK, ckm_des3_ecb_decrypt(in.data(), 48, out.data(), &n, k24.data()));
    EXPECT_EQ(Reference(kMechs[6], k24, {}, in, false), out);
    n = 48;
    ASSERT_EQ(CKR_OK, ckm_aes_cbc_encrypt(&m_sess, in.data(), 48, out.data(), &n, iv16.data(),
                                          k16.data(), 16));
    EXPECT_EQ(Reference(kMechs[10], k16, iv16, in, true), out);
    n = 40;
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, ckm_aes_cbc_encrypt(&m_sess, in.data(), 48, out.data(), &n,
                                                        iv16.data(), k16.data(), 16));
    EXPECT_EQ(48u, n);
    n = 40;
    EXPECT_EQ(CKR_FUNCTION_FAILED,
              ckm_aes_ecb_encrypt(&m_sess, in.data(), 48, out.data(), &n, k16.data(), 16));
    n = 48;
    EXPECT_EQ(CKR_DATA_LEN_RANGE, ckm_des_ecb_encrypt(in.data(), 44, out.data(), &n, k8.data()));
}
}  // namespace
