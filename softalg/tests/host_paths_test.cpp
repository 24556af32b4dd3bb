// The SHA-1, SHA-256 and AES objects on both paths of the host code (the
// processor's instructions and the portable code) against OpenSSL's EVP:
// every length from 0 to 4,100 bytes and a few of several MiB, in one piece
// and in random parts (ciphers in place, the CBC chain carried across calls),
// and one digest update longer than 4 GiB.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <tuple>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "HostPath.h"
#include "SoftAlgTestUtil.h"
#include "TQAlgIds.h"
#include "TQResultCodes.h"
#include "TQSoftAlgApi.h"

using sa::Bytes;
using tqtest::HostPath;
using tqtest::HostPathScope;

namespace
{
const size_t kSweep = 4100;
const size_t kMiB = 1024 * 1024;
const size_t kLarge[] = {2 * kMiB + 1, 5 * kMiB + 63, 9 * kMiB};

struct DigestDeleter
{
    void operator()(MessageDigest* d) const { TQDestroyMessageDigest(d); }
};
typedef std::unique_ptr<MessageDigest, DigestDeleter> DigestPtr;

struct CipherDeleter
{
    void operator()(CCipher* c) const { TQDestroyCipher(c); }
};
typedef std::unique_ptr<CCipher, CipherDeleter> CipherPtr;

// Part lengths for one message: mostly short (across block edges), now and
// then long, in units of unit bytes; the parts add up to total.
std::vector<size_t> Parts(std::mt19937& gen, size_t total, size_t unit, size_t longest)
{
    std::vector<size_t> parts;
    std::uniform_int_distribution<size_t> shortPart(0, 5 * 64 / unit), longPart(0, longest / unit);
    for (size_t at = 0; at < total;)
    {
        size_t n = unit * ((gen() % 4 == 0) ? longPart(gen) : shortPart(gen));
        n = std::min(n, total - at);
        parts.push_back(n);
        at += n;
    }
    return parts;
}

// ---- digests ----

struct DigestKind
{
    const char* name;
    unsigned long id;
    const char* evp;
};

const DigestKind kDigests[] = {{"SHA1", TQ_ALG_SHA1, "SHA1"}, {"SHA256", TQ_ALG_SHA256, "SHA256"}};

void PrintTo(const DigestKind& k, std::ostream* os)
{
    *os << k.name;
}

Bytes EvpDigest(const char* name, const unsigned char* p, size_t n)
{
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    EXPECT_EQ(1, EVP_Digest(p, n, out.data(), &len, md, nullptr)) << name;
    EVP_MD_free(md);
    out.resize(len);
    return out;
}

Bytes OneShot(MessageDigest* d, const unsigned char* p, size_t n)
{
    Bytes out(64);
    unsigned long len = out.size();
    // A one-shot digest refuses the empty message: that one is a bare final.
    unsigned long rc =
        n != 0 ? d->Digest(p, n, out.data(), &len) : d->DigestFinal(out.data(), &len);
    EXPECT_EQ(0u, rc);
    out.resize(len);
    return out;
}

Bytes InParts(MessageDigest* d, const unsigned char* p, const std::vector<size_t>& parts)
{
    for (size_t n : parts)
    {
        EXPECT_EQ(0u, d->DigestUpdate(p, n));
        p += n;
    }
    Bytes out(64);
    unsigned long len = out.size();
    EXPECT_EQ(0u, d->DigestFinal(out.data(), &len));
    out.resize(len);
    return out;
}

class HostDigest : public ::testing::TestWithParam<std::tuple<DigestKind, HostPath>>
{
protected:
    void SetUp() override
    {
        m_path.reset(new HostPathScope(std::get<1>(GetParam()), HostPathScope::Sha));
        if (!m_path->ok())
            GTEST_SKIP() << "this processor has no SHA instructions";
    }
    const DigestKind& kind() const { return std::get<0>(GetParam()); }
    std::unique_ptr<HostPathScope> m_path;
};

TEST_P(HostDigest, EveryLengthToOver4KiBInOnePieceAndInParts)
{
    Bytes data = sa::RandomBytes(kSweep, 33);
    DigestPtr whole(TQCreateMessageDigest(kind().id)), parted(TQCreateMessageDigest(kind().id));
    ASSERT_TRUE(whole && parted);
    std::mt19937 gen(34);
    // One object each for the whole run: every final starts the next digest.
    for (size_t len = 0; len <= kSweep; len++)
    {
        Bytes want = EvpDigest(kind().evp, data.data(), len);
        ASSERT_EQ(sa::Hex(want), sa::Hex(OneShot(whole.get(), data.data(), len)))
            << "one piece, length " << len;
        ASSERT_EQ(sa::Hex(want),
                  sa::Hex(InParts(parted.get(), data.data(), Parts(gen, len, 1, 700))))
            << "in parts, length " << len;
    }
}

TEST_P(HostDigest, SeveralMiBInOnePieceAndInParts)
{
    Bytes data = sa::RandomBytes(kLarge[2], 35);
    std::mt19937 gen(36);
    for (size_t len : kLarge)
    {
        Bytes want = EvpDigest(kind().evp, data.data(), len);
        DigestPtr d(TQCreateMessageDigest(kind().id));
        EXPECT_EQ(sa::Hex(want), sa::Hex(OneShot(d.get(), data.data(), len))) << len;
        EXPECT_EQ(sa::Hex(want), sa::Hex(InParts(d.get(), data.data(), Parts(gen, len, 1, 300000))))
            << len;
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, HostDigest,
                         ::testing::Combine(::testing::ValuesIn(kDigests),
                                            ::testing::Values(HostPath::Instructions,
                                                              HostPath::Portable)),
                         [](const ::testing::TestParamInfo<HostDigest::ParamType>& i) {
                             return std::string(std::get<0>(i.param).name) + "_" +
                                    tqtest::PathName(std::get<1>(i.param));
                         });

// More than 4 GiB to read in one piece: the same 2 MiB of random bytes (a
// memory file) mapped again and again side by side, with the page tables
// filled when mapped, so that it costs no memory and no page faults.
class RepeatedView
{
public:
    RepeatedView(size_t len, const Bytes& unit) : m_len(len + unit.size())
    {
        int fd = memfd_create("host-paths-test", MFD_CLOEXEC);
        if (fd < 0)
            return;
        bool ok = write(fd, unit.data(), unit.size()) == static_cast<ssize_t>(unit.size());
        void* base =
            mmap(nullptr, m_len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (ok && base != MAP_FAILED)
        {
            m_base = static_cast<unsigned char*>(base);
            for (size_t at = 0; ok && at < len; at += unit.size())
                ok = mmap(m_base + at, unit.size(), PROT_READ,
                          MAP_SHARED | MAP_FIXED | MAP_POPULATE, fd, 0) != MAP_FAILED;
        }
        close(fd);
        m_ok = ok && m_base != nullptr;
    }
    ~RepeatedView()
    {
        if (m_base != nullptr)
            munmap(m_base, m_len);
    }
    const unsigned char* data() const { return m_ok ? m_base : nullptr; }

private:
    size_t m_len;
    unsigned char* m_base = nullptr;
    bool m_ok = false;
};

// One update of more than 4 GiB: the length in the padding counts every
// byte. SHA-1, the faster of the two on the portable path; SHA-256 shares
// the code that counts.
class HostDigestHuge : public ::testing::TestWithParam<HostPath>
{
};

TEST_P(HostDigestHuge, OneUpdateOverFourGiB)
{
    HostPathScope path(GetParam(), HostPathScope::Sha);
    if (!path.ok())
        GTEST_SKIP() << "this processor has no SHA instructions";
    const size_t len = (size_t(1) << 32) + 3;
    const Bytes unit = sa::RandomBytes(2 * kMiB, 37);
    RepeatedView view(len, unit);
    ASSERT_NE(nullptr, view.data());
    // OpenSSL reads the same bytes from the unit in many updates.
    static const Bytes want = [&]
    {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EXPECT_EQ(1, EVP_DigestInit_ex2(ctx, EVP_sha1(), nullptr));
        for (size_t at = 0; at < len; at += unit.size())
            EXPECT_EQ(1, EVP_DigestUpdate(ctx, unit.data(), std::min(unit.size(), len - at)));
        Bytes out(20);
        EXPECT_EQ(1, EVP_DigestFinal_ex(ctx, out.data(), nullptr));
        EVP_MD_CTX_free(ctx);
        return out;
    }();
    DigestPtr d(TQCreateMessageDigest(TQ_ALG_SHA1));
    EXPECT_EQ(sa::Hex(want), sa::Hex(OneShot(d.get(), view.data(), len)));
}

INSTANTIATE_TEST_SUITE_P(Paths, HostDigestHuge,
                         ::testing::Values(HostPath::Instructions, HostPath::Portable),
                         [](const ::testing::TestParamInfo<HostPath>& i)
                         { return std::string(tqtest::PathName(i.param)); });

// ---- AES ----

// Equal bytes, or where they first differ (the messages run to MiB).
::testing::AssertionResult Same(const Bytes& want, const Bytes& got)
{
    if (want == got)
        return ::testing::AssertionSuccess();
    size_t at = 0;
    while (at < want.size() && at < got.size() && want[at] == got[at])
        at++;
    auto around = [at](const Bytes& b)
    {
        size_t from = at < b.size() ? at : b.size();
        return sa::Hex(Bytes(b.begin() + static_cast<long>(from),
                             b.begin() + static_cast<long>(std::min(b.size(), from + 16))));
    };
    return ::testing::AssertionFailure()
           << want.size() << " bytes wanted, " << got.size() << " got; from byte " << at << ": "
           << around(want) << " wanted, " << around(got) << " got";
}

struct AesKind
{
    const char* name;
    unsigned long keyLen;
    unsigned long mode;
    const char* evp;
};

const AesKind kAes[] = {
    {"AES128_ECB", 16, TQ_CIPHER_MODE_ECB, "AES-128-ECB"},
    {"AES128_CBC", 16, TQ_CIPHER_MODE_CBC, "AES-128-CBC"},
    {"AES192_ECB", 24, TQ_CIPHER_MODE_ECB, "AES-192-ECB"},
    {"AES192_CBC", 24, TQ_CIPHER_MODE_CBC, "AES-192-CBC"},
    {"AES256_ECB", 32, TQ_CIPHER_MODE_ECB, "AES-256-ECB"},
    {"AES256_CBC", 32, TQ_CIPHER_MODE_CBC, "AES-256-CBC"},
};

void PrintTo(const AesKind& k, std::ostream* os)
{
    *os << k.name;
}

// OpenSSL's encryption with PKCS#7 padding.
Bytes EvpEncrypt(const char* name, const Bytes& key, const Bytes& iv, const unsigned char* p,
                 size_t n)
{
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(n + 16);
    int len = 0, tail = 0;
    EXPECT_EQ(1, EVP_EncryptInit_ex2(ctx, cipher, key.data(), iv.data(), nullptr));
    EXPECT_EQ(1, EVP_EncryptUpdate(ctx, out.data(), &len, p, static_cast<int>(n)));
    EXPECT_EQ(1, EVP_EncryptFinal_ex(ctx, out.data() + len, &tail));
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    out.resize(static_cast<size_t>(len + tail));
    return out;
}

class HostAes : public ::testing::TestWithParam<std::tuple<AesKind, HostPath>>
{
protected:
    void SetUp() override
    {
        m_path.reset(new HostPathScope(std::get<1>(GetParam()), HostPathScope::Aes));
        if (!m_path->ok())
            GTEST_SKIP() << "this processor has no AES instructions";
        m_key = sa::RandomBytes(kind().keyLen, 40);
        m_iv = sa::RandomBytes(16, 41);
        m_enc.reset(TQCreateCipher(TQ_ALG_AES));
        m_dec.reset(TQCreateCipher(TQ_ALG_AES));
        ASSERT_TRUE(m_enc && m_dec);
    }
    const AesKind& kind() const { return std::get<0>(GetParam()); }

    // A fresh message: the key set again, the chain back at the IV.
    void Start(CCipher* c, unsigned long encrypt)
    {
        ASSERT_EQ(0u, c->Init(kind().mode, m_key.data(), m_key.size(), m_iv.data(), m_iv.size(),
                              encrypt, TQ_PADDING_PKCS5));
    }

    Bytes OneShot(CCipher* c, unsigned long encrypt, const unsigned char* p, size_t n)
    {
        Start(c, encrypt);
        Bytes out(n + 16);
        unsigned long len = out.size();
        EXPECT_EQ(0u, c->Cipher(p, n, out.data(), &len));
        out.resize(len);
        return out;
    }

    // Whole blocks through CipherUpdate in random parts, each in place in the
    // copy; the rest through CipherFinal, which pads or strips: it takes at
    // least one byte to encrypt, and two blocks to decrypt, since padding is
    // only stripped when it is shorter than the part.
    Bytes InParts(CCipher* c, unsigned long encrypt, const unsigned char* p, size_t n,
                  std::mt19937& gen, size_t longest)
    {
        Start(c, encrypt);
        Bytes buf(p, p + n);
        size_t blocks = encrypt ? (n - 1) / 16 : (n >= 32 ? n / 16 - 2 : 0);
        size_t at = 0;
        for (size_t part : Parts(gen, 16 * blocks, 16, longest))
        {
            if (part == 0)
                continue;  // CipherUpdate refuses an empty part
            unsigned long len = part;
            EXPECT_EQ(0u, c->CipherUpdate(buf.data() + at, part, buf.data() + at, &len));
            EXPECT_EQ(part, len);
            at += part;
        }
        Bytes last(n - at + 16);
        unsigned long len = last.size();
        EXPECT_EQ(0u, c->CipherFinal(buf.data() + at, n - at, last.data(), &len));
        buf.resize(at);
        buf.insert(buf.end(), last.begin(), last.begin() + static_cast<long>(len));
        return buf;
    }

    // One message both ways, in one piece and in parts.
    void Check(const unsigned char* p, size_t n, std::mt19937& gen, size_t longest)
    {
        Bytes want = EvpEncrypt(kind().evp, m_key, m_iv, p, n);
        Bytes plain(p, p + n);
        if (n != 0)
        {
            ASSERT_TRUE(Same(want, OneShot(m_enc.get(), 1, p, n))) << "one piece, " << n;
            ASSERT_TRUE(Same(want, InParts(m_enc.get(), 1, p, n, gen, longest)))
                << "in parts, " << n;
        }
        else
        {
            // The objects refuse to pad an empty message; OpenSSL's padding
            // of it is a whole block of 0x10, which decryption leaves in
            // place (only v < length is stripped).
            Start(m_enc.get(), 1);
            unsigned char out[16];
            unsigned long len = sizeof out;
            ASSERT_EQ(TQ_ERROR_INVALID_ARG, m_enc->Cipher(p, 0, out, &len));
            plain.assign(16, 0x10);
        }
        ASSERT_TRUE(Same(plain, OneShot(m_dec.get(), 0, want.data(), want.size())))
            << "decryption in one piece, " << n;
        ASSERT_TRUE(Same(plain, InParts(m_dec.get(), 0, want.data(), want.size(), gen, longest)))
            << "decryption in parts, " << n;
    }

    std::unique_ptr<HostPathScope> m_path;
    Bytes m_key, m_iv;
    CipherPtr m_enc, m_dec;
};

TEST_P(HostAes, EveryLengthToOver4KiBInOnePieceAndInParts)
{
    Bytes data = sa::RandomBytes(kSweep, 42);
    std::mt19937 gen(43);
    for (size_t len = 0; len <= kSweep; len++)
    {
        Check(data.data(), len, gen, 700);
        if (HasFatalFailure())
            return;
    }
}

TEST_P(HostAes, SeveralMiBInOnePieceAndInParts)
{
    Bytes data = sa::RandomBytes(kLarge[2], 44);
    std::mt19937 gen(45);
    for (size_t len : kLarge)
    {
        Check(data.data(), len, gen, 300000);
        if (HasFatalFailure())
            return;
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, HostAes,
                         ::testing::Combine(::testing::ValuesIn(kAes),
                                            ::testing::Values(HostPath::Instructions,
                                                              HostPath::Portable)),
                         [](const ::testing::TestParamInfo<HostAes::ParamType>& i) {
                             return std::string(std::get<0>(i.param).name) + "_" +
                                    tqtest::PathName(std::get<1>(i.param));
                         });
}  // namespace
