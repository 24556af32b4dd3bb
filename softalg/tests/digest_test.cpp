// Digest objects against `openssl dgst` (MD2 against RFC 1319), and the
// chaining-value export the token kernel uses for transactions: the exported
// state, completed elsewhere with the remaining bytes and the total length,
// gives the digest of the whole message.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <cstring>
#include <functional>
#include <memory>

#include <gtest/gtest.h>
#include <openssl/md4.h>
#include <openssl/md5.h>
#include <openssl/sha.h>

#include "SoftAlgTestUtil.h"
#include "TQAlgIds.h"
#include "TQResultCodes.h"
#include "TQSoftAlgApi.h"
#include "sm3.h"

using sa::Bytes;

namespace
{
// Compares the library's digest objects with reference results, first for complete messages and
// then for exported intermediate states. The parameterized tests take their algorithms from
// kHashes, create objects through Make and collect results through Final. For the chaining value,
// MiddleCases pairs each algorithm with functions that compute the expected state and finish a
// digest from an exported one. SM3 objects follow other rules than the rest: they need DigestReset
// after a final before a new message, whereas the others restart by themselves and refuse that
// call. OpenSslDigest uses scratch files with fixed names, so runs sharing that folder must not
// overlap.
struct DigestDeleter
{
    void operator()(MessageDigest* d) const { TQDestroyMessageDigest(d); }
};
typedef std::unique_ptr<MessageDigest, DigestDeleter> DigestPtr;

// The check is an EXPECT because a gtest ASSERT cannot be used in a function that returns a value.
// The pointer owns the object and destroys it at the end of the scope.
DigestPtr Make(unsigned long id)
{
    DigestPtr d(TQCreateMessageDigest(id));
    EXPECT_NE(d, nullptr) << id;
    return d;
}

struct HashCase
{
    const char* name;
    unsigned long id;
    const char* dgst;  // openssl dgst option
    // Digest length in bytes, also the number of state bytes the chaining-value export has to
    // deliver.
    unsigned long len;
};

// OpenSSL 3 keeps MD4 in its legacy provider, and naming one provider stops the default one from
// loading by itself, so both are named. The order matters: the last test picks SM3 as entry 6.
const HashCase kHashes[] = {
    {"MD4", TQ_ALG_MD4, "-provider legacy -provider default -md4", 16},
    {"MD5", TQ_ALG_MD5, "-md5", 16},
    {"SHA1", TQ_ALG_SHA1, "-sha1", 20},
    {"SHA256", TQ_ALG_SHA256, "-sha256", 32},
    {"SHA384", TQ_ALG_SHA384, "-sha384", 48},
    {"SHA512", TQ_ALG_SHA512, "-sha512", 64},
    {"SM3", TQ_ALG_SM3, "-sm3", 32},
};

// gtest finds this overload by argument type and prints the name in messages instead of the raw
// bytes of the struct.
void PrintTo(const HashCase& h, std::ostream* os)
{
    *os << h.name;
}

// With -binary the tool writes the raw digest, so the result has exactly h.len bytes and needs no
// parsing.
Bytes OpenSslDigest(const HashCase& h, const Bytes& data)
{
    return sa::OpenSslFileArg(std::string("dgst -binary ") + h.dgst, data);
}

// Ends the running digest and returns it. 64 bytes hold the longest digest here, SHA-512; len goes
// in as the capacity and comes back as the size written.
Bytes Final(MessageDigest* d)
{
    Bytes out(64, 0);
    unsigned long len = out.size();
    EXPECT_EQ(d->DigestFinal(out.data(), &len), 0u);
    out.resize(len);
    return out;
}

class DigestKat : public ::testing::TestWithParam<HashCase>
{
};

TEST_P(DigestKat, MatchesOpenSslOneShotAndInParts)
{
    const HashCase& h = GetParam();
    // One object serves the whole list of lengths, so state left over from one message would spoil
    // the next.
    DigestPtr d = Make(h.id);
    ASSERT_EQ(d->m_ulDigestLen, h.len);
    // The lengths sit around the padding edges. With 64-byte blocks 55 bytes still fit with their
    // padding (55 + 1 + 8 = 64) and 56 need another block; with 128-byte blocks the edge lies
    // between 111 and 112 (111 + 1 + 16 = 128).
    for (size_t n : {1UL, 3UL, 55UL, 56UL, 63UL, 64UL, 65UL, 111UL, 112UL, 127UL, 128UL, 129UL,
                     1000UL, 10007UL})
    {
        SCOPED_TRACE(n);
        Bytes data = sa::RandomBytes(n, static_cast<unsigned>(n * 7 + h.id));
        Bytes want = OpenSslDigest(h, data);
        ASSERT_EQ(want.size(), h.len);

        Bytes out(64, 0);
        unsigned long len = out.size();
        ASSERT_EQ(d->Digest(data.data(), n, out.data(), &len), 0u);
        EXPECT_EQ(len, h.len);
        out.resize(len);
        EXPECT_EQ(sa::Hex(out), sa::Hex(want));

        // In parts of uneven sizes.
        if (h.id == TQ_ALG_SM3)
        {
            // The reset is limited to SM3 because the other objects answer it with an error.
            ASSERT_EQ(d->DigestReset(), 0u);
        }
        // Parts grow as 1, 4, 13, 40, 121 and so on, the last one cut to what is left. 64 bytes
        // arrive as 1, 4, 13, 40 and 6, so the buffer is filled from several offsets.
        size_t at = 0, step = 1;
        while (at < n)
        {
            size_t take = std::min(step, n - at);
            ASSERT_EQ(d->DigestUpdate(data.data() + at, take), 0u);
            at += take;
            step = step * 3 + 1;
        }
        EXPECT_EQ(sa::Hex(Final(d.get())), sa::Hex(want));
        if (h.id == TQ_ALG_SM3)
        {
            // After its final an SM3 object is not ready for another message, so it is reset for
            // the next length.
            ASSERT_EQ(d->DigestReset(), 0u);
        }
    }
}

TEST_P(DigestKat, CallRules)
{
    const HashCase& h = GetParam();
    DigestPtr d = Make(h.id);
    Bytes out(64, 0);
    unsigned long len = out.size();
    const unsigned char abc[3] = {1, 2, 3};
    // No data, no digest.
    EXPECT_EQ(d->Digest(abc, 0, out.data(), &len), TQ_ERROR_ALL_ONES);
    EXPECT_EQ(d->Digest(nullptr, 3, out.data(), &len), TQ_ERROR_ALL_ONES);
    // Size queries and short buffers.
    len = 0;
    EXPECT_EQ(d->Digest(abc, 3, nullptr, &len), 0u);
    EXPECT_EQ(len, h.len);
    // One byte too few is refused, and the length needed replaces the capacity.
    len = h.len - 1;
    EXPECT_EQ(d->Digest(abc, 3, out.data(), &len), TQ_ERROR_ALL_ONES);
    EXPECT_EQ(len, h.len);
    len = 0;
    // Neither this query nor the short buffer below may end the running digest. For SM3 the
    // comparison at the end shows it, since no reset comes in between.
    EXPECT_EQ(d->DigestFinal(nullptr, &len), 0u);
    EXPECT_EQ(len, h.len);
    len = h.len - 1;
    EXPECT_EQ(d->DigestFinal(out.data(), &len), TQ_ERROR_ALL_ONES);
    EXPECT_EQ(len, h.len);
    // 01 02 then 03 equals 01 02 03 in one go.
    Bytes one(64), two;
    len = one.size();
    // For the objects other than SM3 this call also restarts the running digest, so the updates
    // below begin a new message.
    ASSERT_EQ(d->Digest(abc, 3, one.data(), &len), 0u);
    one.resize(len);
    ASSERT_EQ(d->DigestUpdate(abc, 2), 0u);
    ASSERT_EQ(d->DigestUpdate(abc + 2, 1), 0u);
    EXPECT_EQ(Final(d.get()), one);
    // Only SM3 has a reset.
    if (h.id != TQ_ALG_SM3)
    {
        EXPECT_EQ(d->DigestReset(), TQ_ERROR_ALL_ONES);
    }
}

// What the running digest does around Digest and DigestFinal.
TEST_P(DigestKat, RunningDigestAcrossCalls)
{
    const HashCase& h = GetParam();
    DigestPtr d = Make(h.id);
    Bytes a = sa::ToBytes("first message"), b = sa::ToBytes("second message");
    Bytes ab = a;
    ab.insert(ab.end(), b.begin(), b.end());
    Bytes out(64);
    unsigned long len = out.size();
    if (h.id != TQ_ALG_SM3)
    {
        // Digest restarts the running digest; DigestFinal starts a new one.
        ASSERT_EQ(d->DigestUpdate(a.data(), a.size()), 0u);
        ASSERT_EQ(d->Digest(b.data(), b.size(), out.data(), &len), 0u);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + len), OpenSslDigest(h, b));
        // Nothing was added since Digest, so this is the digest of the empty message: the first
        // message is gone and the second left no trace.
        EXPECT_EQ(Final(d.get()), OpenSslDigest(h, Bytes()));
        ASSERT_EQ(d->DigestUpdate(b.data(), b.size()), 0u);
        EXPECT_EQ(Final(d.get()), OpenSslDigest(h, b));
        return;
    }
    // SM3: Digest leaves the running digest alone; a second message needs DigestReset.
    ASSERT_EQ(d->DigestUpdate(a.data(), a.size()), 0u);
    ASSERT_EQ(d->Digest(b.data(), b.size(), out.data(), &len), 0u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + len), OpenSslDigest(h, b));
    ASSERT_EQ(d->DigestUpdate(b.data(), b.size()), 0u);
    // The first message survived the separate Digest call, so the update appended to it and the
    // result covers both.
    EXPECT_EQ(Final(d.get()), OpenSslDigest(h, ab));
    ASSERT_EQ(d->DigestUpdate(b.data(), b.size()), 0u);
    // Without a reset the update went into a finished state, and the result is not the digest of
    // the second message alone.
    EXPECT_NE(Final(d.get()), OpenSslDigest(h, b));
    ASSERT_EQ(d->DigestReset(), 0u);
    ASSERT_EQ(d->DigestUpdate(b.data(), b.size()), 0u);
    EXPECT_EQ(Final(d.get()), OpenSslDigest(h, b));
}

// The name becomes the last part of the test name, so it has to be unique and contain only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Hashes, DigestKat, ::testing::ValuesIn(kHashes),
                         [](const ::testing::TestParamInfo<HashCase>& i)
                         { return std::string(i.param.name); });

TEST(Md2, Rfc1319Vectors)
{
    const std::pair<const char*, const char*> vectors[] = {
        {"", "8350e5a3e24c153df2275c9f80692773"},
        {"a", "32ec01ec4a6dac72c0ab96fb34c0b5d1"},
        {"abc", "da853b0d3f88d99b30283a69e6ded6bb"},
        {"message digest", "ab4f496bfb2a530b219ff33031fe06b0"},
        {"abcdefghijklmnopqrstuvwxyz", "4e8ddff3650292ab5a4108c3aa47940b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "da33def2a42df13975352846c30338cd"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "d5976f79d83d3a0dc9806c3c66f3efd8"},
    };
    DigestPtr d = Make(TQ_ALG_MD2);
    ASSERT_EQ(d->m_ulDigestLen, 16u);
    for (const auto& v : vectors)
    {
        Bytes msg = sa::ToBytes(v.first);
        // Digest refuses a length of 0, so the empty vector is checked only through the bare final
        // below.
        if (!msg.empty())
        {
            Bytes out(16);
            unsigned long len = 16;
            ASSERT_EQ(d->Digest(msg.data(), msg.size(), out.data(), &len), 0u);
            EXPECT_EQ(sa::Hex(out), v.second) << v.first;
        }
        // Feeding single bytes makes the object gather its 16-byte blocks itself. The final then
        // starts the next vector's digest on the same object.
        for (unsigned char c : msg)
            ASSERT_EQ(d->DigestUpdate(&c, 1), 0u);
        EXPECT_EQ(sa::Hex(Final(d.get())), v.second) << v.first;
    }
    // The chaining value of MD2 has no pending bytes.
    Bytes state(16);
    // remain starts at 99 so that the 0 expected below must have been written by the call.
    unsigned long sl = 16, remain = 99;
    Bytes data = sa::RandomBytes(100, 3);
    // 100 bytes are six blocks of 16 and four bytes over, yet the call reports nothing as pending.
    ASSERT_EQ(d->DigestUpdate_WithMiddleOut(data.data(), 100, state.data(), &sl, &remain), 0u);
    EXPECT_EQ(sl, 16u);
    EXPECT_EQ(remain, 0u);
}

// The chaining value after the whole blocks of a message, read out of
// OpenSSL's own context, and the digest completed from it.
struct MiddleCase
{
    const char* name;
    unsigned long id;
    // Block size in bytes; the test uses it to split a message into whole blocks and a tail.
    size_t block;
    // The state OpenSSL reaches over whole blocks, in the export's byte order.
    std::function<Bytes(const Bytes&)> state;
    // The digest completed from an exported state, the total of whole-block
    // bytes and the tail.
    std::function<Bytes(const Bytes&, uint64_t, const Bytes&)> complete;
};

// Appends the most significant byte first: 0x01020304 becomes 01 02 03 04.
void PutBe32(Bytes* b, uint32_t v)
{
    for (int s = 24; s >= 0; s -= 8)
        b->push_back(static_cast<unsigned char>(v >> s));
}
// Appends the least significant byte first: 0x01020304 becomes 04 03 02 01. MD4 and MD5 store
// their words this way.
void PutLe32(Bytes* b, uint32_t v)
{
    for (int s = 0; s < 32; s += 8)
        b->push_back(static_cast<unsigned char>(v >> s));
}
void PutBe64(Bytes* b, uint64_t v)
{
    for (int s = 56; s >= 0; s -= 8)
        b->push_back(static_cast<unsigned char>(v >> s));
}
// Reads four bytes from offset at, which must lie inside the vector. The casts come before the
// shifts because a byte would otherwise be promoted to a signed int, and a value of 0x80 or more
// would not fit after a shift by 24.
uint32_t Be32(const Bytes& b, size_t at)
{
    return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) |
           b[at + 3];
}
uint32_t Le32(const Bytes& b, size_t at)
{
    return b[at] | (uint32_t(b[at + 1]) << 8) | (uint32_t(b[at + 2]) << 16) |
           (uint32_t(b[at + 3]) << 24);
}
uint64_t Be64(const Bytes& b, size_t at)
{
    return (uint64_t(Be32(b, at)) << 32) | Be32(b, at + 4);
}

// Builds a case from an OpenSSL context type. Ctx has to be named by the caller since no argument
// reveals it, while the function types are deduced. Both lambdas copy what they capture because
// they are called after this function has returned.
template <class Ctx, class InitFn, class UpdateFn, class FinalFn, class GetFn, class SetFn>
MiddleCase MdCase(const char* name, unsigned long id, size_t block, InitFn init, UpdateFn update,
                  FinalFn final, GetFn get, SetFn set, size_t outLen)
{
    MiddleCase m;
    m.name = name;
    m.id = id;
    m.block = block;
    // whole must be a multiple of the block size; then no bytes wait in the context's buffer and
    // its words are the complete state. For an empty input they are the algorithm's initial value.
    m.state = [=](const Bytes& whole)
    {
        Ctx c;
        init(&c);
        update(&c, whole.data(), whole.size());
        Bytes s;
        get(c, &s);
        return s;
    };
    m.complete = [=](const Bytes& state, uint64_t total, const Bytes& tail)
    {
        Ctx c;
        // init has to come before set: it empties the buffer and prepares the fields that set does
        // not touch. set then replaces the words and the counter, which takes bits. For 100 bytes
        // with 64-byte blocks it starts at 512, and the 36-byte tail brings it to 800 for the
        // padding.
        init(&c);
        set(&c, state, total * 8);
        update(&c, tail.data(), tail.size());
        Bytes out(outLen);
        final(out.data(), &c);
        return out;
    };
    return m;
}

std::vector<MiddleCase> MiddleCases()
{
    std::vector<MiddleCase> v;
    v.push_back(MdCase<MD4_CTX>(
        "MD4", TQ_ALG_MD4, 64, MD4_Init, MD4_Update, MD4_Final,
        [](const MD4_CTX& c, Bytes* s)
        {
            for (auto w : {c.A, c.B, c.C, c.D})
                PutLe32(s, w);
        },
        [](MD4_CTX* c, const Bytes& s, uint64_t bits)
        {
            c->A = Le32(s, 0);
            c->B = Le32(s, 4);
            c->C = Le32(s, 8);
            c->D = Le32(s, 12);
            // The bit count is split over two 32-bit halves, low half first.
            c->Nl = static_cast<uint32_t>(bits);
            c->Nh = static_cast<uint32_t>(bits >> 32);
        },
        16));
    v.push_back(MdCase<MD5_CTX>(
        "MD5", TQ_ALG_MD5, 64, MD5_Init, MD5_Update, MD5_Final,
        [](const MD5_CTX& c, Bytes* s)
        {
            for (auto w : {c.A, c.B, c.C, c.D})
                PutLe32(s, w);
        },
        [](MD5_CTX* c, const Bytes& s, uint64_t bits)
        {
            c->A = Le32(s, 0);
            c->B = Le32(s, 4);
            c->C = Le32(s, 8);
            c->D = Le32(s, 12);
            c->Nl = static_cast<uint32_t>(bits);
            c->Nh = static_cast<uint32_t>(bits >> 32);
        },
        16));
    // From SHA-1 on the words are written with the high byte first, so the export's byte order
    // changes with the algorithm.
    v.push_back(MdCase<SHA_CTX>(
        "SHA1", TQ_ALG_SHA1, 64, SHA1_Init, SHA1_Update, SHA1_Final,
        [](const SHA_CTX& c, Bytes* s)
        {
            for (auto w : {c.h0, c.h1, c.h2, c.h3, c.h4})
                PutBe32(s, w);
        },
        [](SHA_CTX* c, const Bytes& s, uint64_t bits)
        {
            c->h0 = Be32(s, 0);
            c->h1 = Be32(s, 4);
            c->h2 = Be32(s, 8);
            c->h3 = Be32(s, 12);
            c->h4 = Be32(s, 16);
            c->Nl = static_cast<uint32_t>(bits);
            c->Nh = static_cast<uint32_t>(bits >> 32);
        },
        20));
    v.push_back(MdCase<SHA256_CTX>(
        "SHA256", TQ_ALG_SHA256, 64, SHA256_Init, SHA256_Update, SHA256_Final,
        [](const SHA256_CTX& c, Bytes* s)
        {
            for (auto w : c.h)
                PutBe32(s, w);
        },
        [](SHA256_CTX* c, const Bytes& s, uint64_t bits)
        {
            for (int i = 0; i < 8; ++i)
                c->h[i] = Be32(s, 4 * i);
            c->Nl = static_cast<uint32_t>(bits);
            c->Nh = static_cast<uint32_t>(bits >> 32);
        },
        32));
    v.push_back(MdCase<SHA512_CTX>(
        "SHA384", TQ_ALG_SHA384, 128, SHA384_Init, SHA384_Update, SHA384_Final,
        [](const SHA512_CTX& c, Bytes* s)
        {
            // The export is as long as the digest, 48 bytes, which is the first six of the eight
            // 64-bit words.
            for (int i = 0; i < 6; ++i)
                PutBe64(s, c.h[i]);
        },
        [](SHA512_CTX* c, const Bytes& s, uint64_t bits)
        {
            // Not completable from six of its eight words; the test compares the state only.
            for (int i = 0; i < 6; ++i)
                c->h[i] = Be64(s, 8 * i);
            c->Nl = bits;
            c->Nh = 0;
        },
        48));
    v.push_back(MdCase<SHA512_CTX>(
        "SHA512", TQ_ALG_SHA512, 128, SHA512_Init, SHA512_Update, SHA512_Final,
        [](const SHA512_CTX& c, Bytes* s)
        {
            for (auto w : c.h)
                PutBe64(s, w);
        },
        [](SHA512_CTX* c, const Bytes& s, uint64_t bits)
        {
            for (int i = 0; i < 8; ++i)
                c->h[i] = Be64(s, 8 * i);
            // The low counter is 64 bits wide here and holds the whole bit count, so the high one
            // stays 0.
            c->Nl = bits;
            c->Nh = 0;
        },
        64));
    // SM3: OpenSSL has no context to read; the state is completed by crypto-sm's
    // update over a context set to it, and compared with `openssl dgst -sm3`.
    MiddleCase sm3c;
    sm3c.name = "SM3";
    sm3c.id = TQ_ALG_SM3;
    sm3c.block = 64;
    sm3c.complete = [](const Bytes& state, uint64_t total, const Bytes& tail)
    {
        sm3_context c;
        sm3_init(&c);
        sm3_starts(&c);
        for (int i = 0; i < 8; ++i)
            c.state[i] = Be32(state, 4 * i);
        // These counters are given bytes, not bits as in the OpenSSL contexts, so total is not
        // multiplied by 8.
        c.total[0] = static_cast<uint32_t>(total);
        c.total[1] = static_cast<uint32_t>(total >> 32);
        sm3_update(&c, tail.data(), tail.size());
        Bytes out(32);
        sm3_finish(&c, out.data());
        return out;
    };
    v.push_back(sm3c);
    return v;
}

TEST(ChainingValue, ExportedStateCompletesToTheDigest)
{
    for (const MiddleCase& m : MiddleCases())
    {
        const HashCase* h = nullptr;
        // The matching kHashes entry supplies the digest length and the command line option; a
        // case without one stops the test.
        for (const HashCase& c : kHashes)
            if (c.id == m.id)
                h = &c;
        ASSERT_NE(h, nullptr);
        for (size_t n : {1UL, 36UL, 63UL, 64UL, 100UL, 127UL, 128UL, 129UL, 300UL, 1000UL})
        {
            SCOPED_TRACE(std::string(m.name) + " " + std::to_string(n));
            Bytes data = sa::RandomBytes(n, static_cast<unsigned>(n + m.id));
            // A new object for each length is needed because an SM3 export continues the running
            // digest and would carry over the previous message.
            DigestPtr d = Make(m.id);
            Bytes state(64, 0xEE);
            unsigned long sl = 0, remain = 12345;
            // The same data is passed three times, but only the last call may take it in. If the
            // size query or the refused short buffer consumed it, the SM3 state would cover the
            // message more than once.
            ASSERT_EQ(d->DigestUpdate_WithMiddleOut(data.data(), n, nullptr, &sl, &remain), 0u);
            EXPECT_EQ(sl, h->len);
            sl = h->len - 1;
            EXPECT_EQ(d->DigestUpdate_WithMiddleOut(data.data(), n, state.data(), &sl, &remain),
                      TQ_ERROR_ALL_ONES);
            sl = state.size();
            ASSERT_EQ(d->DigestUpdate_WithMiddleOut(data.data(), n, state.data(), &sl, &remain),
                      0u);
            EXPECT_EQ(sl, h->len);
            // Rounds down to whole blocks: 300 bytes give 256 with either block size, leaving 44,
            // whereas 100 bytes give 64 or 0.
            size_t whole = n / m.block * m.block;
            // A message shorter than a block compresses nothing: all of it remains.
            EXPECT_EQ(remain, whole ? n % m.block : n);
            state.resize(h->len);
            // The head has been compressed into the exported state; the tail is what the
            // completing side still has to hash.
            Bytes head(data.begin(), data.begin() + whole), tail(data.begin() + whole, data.end());
            if (m.state)
            {
                EXPECT_EQ(sa::Hex(state), sa::Hex(m.state(head)));
            }
            if (m.id == TQ_ALG_SHA384)
                continue;  // six of eight words exported: not completable alone
            EXPECT_EQ(sa::Hex(m.complete(state, whole, tail)), sa::Hex(OpenSslDigest(*h, data)));
        }
    }
}

TEST(ChainingValue, Sha1HundredBytesAndSm3Continuation)
{
    // SHA-1 of 100 bytes on a fresh object: the state after the first block, 36 pending.
    DigestPtr sha = Make(TQ_ALG_SHA1);
    Bytes data = sa::RandomBytes(100, 1);
    Bytes state(20);
    unsigned long sl = 20, remain = 0;
    ASSERT_EQ(sha->DigestUpdate_WithMiddleOut(data.data(), 100, state.data(), &sl, &remain), 0u);
    EXPECT_EQ(remain, 36u);
    SHA_CTX c;
    SHA1_Init(&c);
    // Exactly one block, so the context's words are the state after it with nothing buffered.
    SHA1_Update(&c, data.data(), 64);
    Bytes want;
    for (auto w : {c.h0, c.h1, c.h2, c.h3, c.h4})
        PutBe32(&want, w);
    EXPECT_EQ(state, want);

    // SM3 continues its running digest: 32 bytes pending, then 20 more compress nothing.
    DigestPtr sm3d = Make(TQ_ALG_SM3);
    ASSERT_EQ(sm3d->DigestUpdate(data.data(), 32), 0u);
    Bytes st(32);
    sl = 32;
    ASSERT_EQ(sm3d->DigestUpdate_WithMiddleOut(data.data() + 32, 20, st.data(), &sl, &remain), 0u);
    // Only this call's 20 bytes are counted, although 52 are pending in the object.
    EXPECT_EQ(remain, 20u);
    // No block has been compressed yet, so the export is still SM3's initial value.
    EXPECT_EQ(sa::Hex(st), "7380166f4914b2b9172442d7da8a0600a96f30bc163138aae38dee4db0fb0e4e");
    // 40 more complete the block: the rest of this input beyond it is pending.
    ASSERT_EQ(sm3d->DigestUpdate_WithMiddleOut(data.data() + 52, 40, st.data(), &sl, &remain), 0u);
    // The first 12 of the 40 bytes fill the block, since 52 + 12 = 64, and the other 28 remain.
    EXPECT_EQ(remain, (52 + 40 - 64) % 64u);
    // The running digest goes on to the digest of everything given.
    EXPECT_EQ(Final(sm3d.get()), OpenSslDigest(kHashes[6], Bytes(data.begin(), data.begin() + 92)));
}
}  // namespace
