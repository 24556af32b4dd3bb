// The chaining-value exports: finished from the blocks they cover they equal
// OpenSSL's digest of those blocks; the remain cases as a table.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include <openssl/evp.h>
#include <openssl/provider.h>

#include "CryptoTestUtil.h"
#include "digest_middle.h"

using namespace cryptotest;

namespace
{
// Tests the update functions that also export a hash's chaining value and the number of input
// bytes left over. hashes() describes each algorithm as a row of closures over an untyped context,
// so the same loop can start, feed, finish and release any of them. An exported state is loaded
// into a fresh context together with the number of bytes it covers, and finishing that context
// must give OpenSSL's digest of the same bytes. SHA-224 and SHA-384 export too little for this and
// are compared with the running state instead. MD2 stays outside the table and has its own checks.
uint32_t be32(const unsigned char* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
// MD4 and MD5 write their state words with the low byte first, the other hashes of the table with
// the high byte first. The bytes 01 02 03 04 read as 0x04030201 here and as 0x01020304 in be32.
uint32_t le32(const unsigned char* p)
{
    return (uint32_t(p[3]) << 24) | (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
}
// For the 64-bit state words of SHA-512, with the high half first.
uint64_t be64(const unsigned char* p)
{
    return (uint64_t(be32(p)) << 32) | be32(p + 4);
}

Bytes opensslDigest(const char* name, const Bytes& in)
{
    // MD4 lives in OpenSSL's legacy provider.
    static OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    // Loading a provider explicitly stops OpenSSL from loading the default one by itself, so
    // without this line the other digests could not be fetched. Both are static, so they are
    // loaded once and stay loaded.
    static OSSL_PROVIDER* deflt = OSSL_PROVIDER_load(nullptr, "default");
    EXPECT_NE(nullptr, legacy);
    EXPECT_NE(nullptr, deflt);
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    // Large enough for any digest OpenSSL makes, and cut to the real length afterwards.
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    EXPECT_EQ(1, EVP_Digest(in.data(), in.size(), out.data(), &len, md, nullptr)) << name;
    EVP_MD_free(md);
    out.resize(len);
    return out;
}

// One hash: how to start it, feed it with the export, and finish a fresh
// context from an exported state and the number of bytes it covers.
struct Hash
{
    const char* name;  // OpenSSL's name
    // block is the compression block in bytes, and stateLen is how many bytes the export writes.
    // For the truncated hashes stateLen is smaller than the internal state: 28 of 32 bytes for
    // SHA-224 and 48 of 64 for SHA-384.
    size_t block, stateLen, digestLen;
    // Returns a heap context that the caller owns. The type is lost in the void pointer, so it may
    // only be passed to the functions of the same row and must end in that row's release.
    std::function<void*()> start;
    // Absorbs the input, then writes the state to the third argument and the count of uncompressed
    // input bytes to the fourth.
    std::function<void(void*, const Bytes&, unsigned char*, size_t*)> middle;
    // NULL where the export is shorter than the state (SHA-224, SHA-384), so
    // that it cannot be finished on its own.
    std::function<Bytes(const unsigned char* state, uint64_t covered)> finishFrom;
    std::function<void(void*)> release;
    // The running context's whole state, big-endian, and its ordinary finish.
    std::function<Bytes(void*)> fullState = nullptr;
    // Like fullState, set only for the SHA-2 rows. It stays empty elsewhere, so it has to be
    // tested before a call.
    std::function<Bytes(void*)> finish = nullptr;
};

template <typename Ctx>
Ctx* alloc()
{
    // The matching delete is in each row's release, which casts back to the same type.
    return new Ctx();
}

std::vector<Hash> hashes()
{
    std::vector<Hash> v;
    // The rows below follow this pattern: start, feed with export, finish from an exported state,
    // release.
    v.push_back({"MD4", 64, 16, 16,
                 []
                 {
                     auto* c = alloc<mbedtls_md4_context>();
                     mbedtls_md4_init(c);
                     mbedtls_md4_starts_ret(c);
                     return static_cast<void*>(c);
                 },
                 [](void* c, const Bytes& in, unsigned char* st, size_t* rem) {
                     md4_update_middle(static_cast<mbedtls_md4_context*>(c), in.data(), in.size(),
                                       st, rem);
                 },
                 [](const unsigned char* st, uint64_t covered)
                 {
                     mbedtls_md4_context c;
                     mbedtls_md4_init(&c);
                     // Starting the context sets the standard initial state, which the loop below
                     // then replaces with the exported words.
                     mbedtls_md4_starts_ret(&c);
                     for (int i = 0; i < 4; i++)
                         c.state[i] = le32(st + 4 * i);
                     // The library keeps the byte count in two 32-bit halves and derives from it
                     // both the fill of its buffer and the length in the padding. covered is a
                     // multiple of 64, so the buffer counts as empty. For 128 bytes the halves are
                     // 128 and 0, and finishing adds one padding block with a length of 1024 bits.
                     c.total[0] = static_cast<uint32_t>(covered);
                     c.total[1] = static_cast<uint32_t>(covered >> 32);
                     Bytes out(16);
                     mbedtls_md4_finish_ret(&c, out.data());
                     return out;
                 },
                 [](void* c) { delete static_cast<mbedtls_md4_context*>(c); }});
    v.push_back({"MD5", 64, 16, 16,
                 []
                 {
                     auto* c = alloc<mbedtls_md5_context>();
                     mbedtls_md5_init(c);
                     mbedtls_md5_starts_ret(c);
                     return static_cast<void*>(c);
                 },
                 [](void* c, const Bytes& in, unsigned char* st, size_t* rem) {
                     md5_update_middle(static_cast<mbedtls_md5_context*>(c), in.data(), in.size(),
                                       st, rem);
                 },
                 [](const unsigned char* st, uint64_t covered)
                 {
                     mbedtls_md5_context c;
                     mbedtls_md5_init(&c);
                     mbedtls_md5_starts_ret(&c);
                     // Four little-endian words, as for MD4. Reading them with be32 would reverse
                     // each word and give a wrong digest.
                     for (int i = 0; i < 4; i++)
                         c.state[i] = le32(st + 4 * i);
                     c.total[0] = static_cast<uint32_t>(covered);
                     c.total[1] = static_cast<uint32_t>(covered >> 32);
                     Bytes out(16);
                     mbedtls_md5_finish_ret(&c, out.data());
                     return out;
                 },
                 [](void* c) { delete static_cast<mbedtls_md5_context*>(c); }});
    v.push_back({"SHA1", 64, 20, 20,
                 []
                 {
                     auto* c = alloc<mbedtls_sha1_context>();
                     mbedtls_sha1_init(c);
                     mbedtls_sha1_starts_ret(c);
                     return static_cast<void*>(c);
                 },
                 [](void* c, const Bytes& in, unsigned char* st, size_t* rem) {
                     sha1_update_middle(static_cast<mbedtls_sha1_context*>(c), in.data(), in.size(),
                                        st, rem);
                 },
                 [](const unsigned char* st, uint64_t covered)
                 {
                     mbedtls_sha1_context c;
                     mbedtls_sha1_init(&c);
                     mbedtls_sha1_starts_ret(&c);
                     // Five big-endian words make up the 20-byte state.
                     for (int i = 0; i < 5; i++)
                         c.state[i] = be32(st + 4 * i);
                     c.total[0] = static_cast<uint32_t>(covered);
                     c.total[1] = static_cast<uint32_t>(covered >> 32);
                     Bytes out(20);
                     mbedtls_sha1_finish_ret(&c, out.data());
                     return out;
                 },
                 [](void* c) { delete static_cast<mbedtls_sha1_context*>(c); }});
    // Adds a row for SHA-256 and one for SHA-224. The closures capture is224 by value because they
    // are called after the loop variable is gone.
    for (int is224 : {0, 1})
        v.push_back({is224 ? "SHA224" : "SHA256", 64, is224 ? 28u : 32u, is224 ? 28u : 32u,
                     [is224]
                     {
                         auto* c = alloc<mbedtls_sha256_context>();
                         mbedtls_sha256_init(c);
                         mbedtls_sha256_starts_ret(c, is224);
                         return static_cast<void*>(c);
                     },
                     [](void* c, const Bytes& in, unsigned char* st, size_t* rem) {
                         sha256_update_middle(static_cast<mbedtls_sha256_context*>(c), in.data(),
                                              in.size(), st, rem);
                     },
                     is224 ? nullptr
                           : std::function<Bytes(const unsigned char*, uint64_t)>(
                                 [](const unsigned char* st, uint64_t covered)
                                 {
                                     // Only SHA-256 gets here. The 28 bytes of a SHA-224 export
                                     // hold seven words, and the eighth would be missing. The flag
                                     // 0 also makes the finish write all 32 bytes.
                                     mbedtls_sha256_context c;
                                     mbedtls_sha256_init(&c);
                                     mbedtls_sha256_starts_ret(&c, 0);
                                     for (int i = 0; i < 8; i++)
                                         c.state[i] = be32(st + 4 * i);
                                     c.total[0] = static_cast<uint32_t>(covered);
                                     c.total[1] = static_cast<uint32_t>(covered >> 32);
                                     Bytes out(32);
                                     mbedtls_sha256_finish_ret(&c, out.data());
                                     return out;
                                 }),
                     [](void* c) { delete static_cast<mbedtls_sha256_context*>(c); },
                     [](void* c)
                     {
                         // Writes all eight words with the high byte first, so 0x01020304 gives 01
                         // 02 03 04. The caller compares only the first stateLen bytes.
                         Bytes out;
                         for (uint32_t w : static_cast<mbedtls_sha256_context*>(c)->state)
                             for (int sh = 24; sh >= 0; sh -= 8)
                                 out.push_back(static_cast<unsigned char>(w >> sh));
                         return out;
                     },
                     [is224](void* c)
                     {
                         // The buffer has the full 32 bytes in both cases, and is cut to 28 for
                         // SHA-224.
                         Bytes out(32);
                         mbedtls_sha256_finish_ret(static_cast<mbedtls_sha256_context*>(c),
                                                   out.data());
                         out.resize(is224 ? 28 : 32);
                         return out;
                     }});
    // The same pair of rows with blocks of 128 bytes and 64-bit words.
    for (int is384 : {0, 1})
        v.push_back({is384 ? "SHA384" : "SHA512", 128, is384 ? 48u : 64u, is384 ? 48u : 64u,
                     [is384]
                     {
                         auto* c = alloc<mbedtls_sha512_context>();
                         mbedtls_sha512_init(c);
                         mbedtls_sha512_starts_ret(c, is384);
                         return static_cast<void*>(c);
                     },
                     [](void* c, const Bytes& in, unsigned char* st, size_t* rem) {
                         sha512_update_middle(static_cast<mbedtls_sha512_context*>(c), in.data(),
                                              in.size(), st, rem);
                     },
                     is384 ? nullptr
                           : std::function<Bytes(const unsigned char*, uint64_t)>(
                                 [](const unsigned char* st, uint64_t covered)
                                 {
                                     mbedtls_sha512_context c;
                                     mbedtls_sha512_init(&c);
                                     mbedtls_sha512_starts_ret(&c, 0);
                                     for (int i = 0; i < 8; i++)
                                         c.state[i] = be64(st + 8 * i);
                                     // The counters have 64 bits here, so the whole count fits in
                                     // the first and the second is 0.
                                     c.total[0] = covered;
                                     c.total[1] = 0;
                                     Bytes out(64);
                                     mbedtls_sha512_finish_ret(&c, out.data());
                                     return out;
                                 }),
                     [](void* c) { delete static_cast<mbedtls_sha512_context*>(c); },
                     [](void* c)
                     {
                         Bytes out;
                         // Eight bytes for each word, from shift 56 down to 0, which gives 64
                         // bytes in all.
                         for (uint64_t w : static_cast<mbedtls_sha512_context*>(c)->state)
                             for (int sh = 56; sh >= 0; sh -= 8)
                                 out.push_back(static_cast<unsigned char>(w >> sh));
                         return out;
                     },
                     [is384](void* c)
                     {
                         Bytes out(64);
                         mbedtls_sha512_finish_ret(static_cast<mbedtls_sha512_context*>(c),
                                                   out.data());
                         out.resize(is384 ? 48 : 64);
                         return out;
                     }});
    v.push_back({"SM3", 64, 32, 32,
                 []
                 {
                     auto* c = alloc<sm3_context>();
                     sm3_init(c);
                     sm3_starts(c);
                     return static_cast<void*>(c);
                 },
                 [](void* c, const Bytes& in, unsigned char* st, size_t* rem) {
                     sm3_update_middle(static_cast<sm3_context*>(c), in.data(), in.size(), st, rem);
                 },
                 [](const unsigned char* st, uint64_t covered)
                 {
                     sm3_context c;
                     sm3_init(&c);
                     sm3_starts(&c);
                     // Eight big-endian words with a byte count in two 32-bit halves, the same
                     // layout as SHA-256.
                     for (int i = 0; i < 8; i++)
                         c.state[i] = be32(st + 4 * i);
                     c.total[0] = static_cast<uint32_t>(covered);
                     c.total[1] = static_cast<uint32_t>(covered >> 32);
                     Bytes out(32);
                     sm3_finish(&c, out.data());
                     return out;
                 },
                 [](void* c) { delete static_cast<sm3_context*>(c); }});
    return v;
}
}  // namespace

// Fed in pieces of many sizes, each exported state covers every byte given so
// far but the pending ones; finished from there it equals OpenSSL's digest of
// exactly the covered bytes.
TEST(DigestMiddle, ExportedStateFinishesToTheDigestOfTheCoveredBlocks)
{
    const size_t pieces[] = {1, 3, 17, 55, 56, 63, 64, 65, 100, 127, 128, 129, 200, 300};
    for (const Hash& h : hashes())
    {
        void* ctx = h.start();
        Bytes all;
        // The test's own count of bytes waiting in the hash's buffer, kept apart from the tested
        // code so that it can predict remain.
        size_t pending = 0;
        for (int i = 0; i < 40; i++)
        {
            Bytes in = randomBytes(pieces[(i * 7) % (sizeof(pieces) / sizeof(pieces[0]))]);
            // The fill value shows below whether the export wrote past stateLen.
            Bytes state(64, 0xCC);
            // No hash here can leave 999 bytes over, so the value shows up if remain is not
            // written.
            size_t remain = 999;
            h.middle(ctx, in, state.data(), &remain);
            all.insert(all.end(), in.begin(), in.end());

            // The bytes not compressed: what was pending plus this input, modulo
            // the block; remain counts only those of this input.
            size_t newPending = (pending + in.size()) % h.block;
            // If no block was completed, the whole input is left over, but the bytes that were
            // already waiting are not counted: with blocks of 64, 10 pending and 20 new give 20
            // and not 30. If a block was completed, the old bytes went into it and the rest comes
            // from this input: 1 pending and 65 new give 2.
            size_t expectRemain = (pending + in.size() < h.block) ? in.size() : newPending;
            ASSERT_EQ(expectRemain, remain) << h.name << " piece " << i;
            pending = newPending;

            // The bytes after the exported state must still hold the fill value.
            for (size_t b = h.stateLen; b < state.size(); b++)
                ASSERT_EQ(0xCC, state[b]) << h.name << ": only " << h.stateLen << " bytes written";
            // This is a whole number of blocks, for example 64 when 66 bytes were fed and 2 are
            // pending. While it is 0, the export is the initial state and must finish to the
            // digest of the empty message.
            uint64_t covered = all.size() - pending;
            if (h.finishFrom)
            {
                Bytes want = opensslDigest(
                    h.name, Bytes(all.begin(), all.begin() + static_cast<long>(covered)));
                ASSERT_EQ(toHex(want), toHex(h.finishFrom(state.data(), covered)))
                    << h.name << " piece " << i;
            }
            else
            {
                // The truncated export is the front of the running state.
                ASSERT_EQ(toHex(h.fullState(ctx).data(), h.stateLen),
                          toHex(state.data(), h.stateLen))
                    << h.name << " piece " << i;
            }
        }
        // Runs after the loop because finishing adds the padding and ends the use of this context.
        if (h.finish)
        {
            // The exports absorbed the input exactly as the ordinary update does.
            EXPECT_EQ(toHex(opensslDigest(h.name, all)), toHex(h.finish(ctx))) << h.name;
        }
        h.release(ctx);
    }
}

TEST(DigestMiddle, RemainCases)
{
    const struct
    {
        const char* hash;
        // pending bytes are fed by an earlier call and ilen bytes by the call under test, while
        // remain is what that second call must report. For 10 and 200 with blocks of 64, 210 is
        // three blocks and 18 bytes.
        size_t pending, ilen, remain;
        // False means the second call completes no block, so it must export the same state as the
        // first call did.
        bool compresses;
    } cases[] = {
        {"SHA1", 0, 100, 36, true},     // fresh, 100 bytes: the first block only
        {"SM3", 32, 20, 20, false},     // pending 32, 20 more: no compression
        {"SM3", 32, 40, 8, true},       // completes the pending block
        {"SM3", 32, 32, 0, true},       // completes it exactly
        {"SM3", 0, 64, 0, true},        // one whole block
        {"SM3", 0, 63, 63, false},      // one short of a block
        {"SHA256", 10, 54, 0, true},    // completes the pending block exactly
        {"SHA256", 10, 200, 18, true},  // completes it, two more blocks, 18 over
        {"SHA384", 0, 128, 0, true},    // one SHA-512 block
        {"SHA512", 0, 130, 2, true},   {"MD5", 63, 1, 0, true},
    };
    for (const auto& c : cases)
    {
        // Finds the row by name, and the other rows are passed over.
        for (const Hash& h : hashes())
        {
            if (strcmp(h.name, c.hash) != 0)
                continue;
            void* ctx = h.start();
            Bytes first = randomBytes(c.pending), state(64), before(64);
            size_t remain = 0;
            // For a fresh context the first call is left out, since an empty input exports
            // nothing. The comparison with before is then not made either.
            if (c.pending > 0)
                h.middle(ctx, first, before.data(), &remain);
            else
                before = Bytes(64, 0);
            Bytes in = randomBytes(c.ilen);
            h.middle(ctx, in, state.data(), &remain);
            EXPECT_EQ(c.remain, remain) << c.hash << " " << c.pending << "+" << c.ilen;
            // No block was completed in between, so both exports must show the same chaining
            // value.
            if (c.pending > 0 && !c.compresses)
            {
                EXPECT_EQ(toHex(before.data(), h.stateLen), toHex(state.data(), h.stateLen));
            }
            h.release(ctx);
        }
    }

    // The fresh SHA-1 case exports exactly the state after the first block.
    Bytes data = randomBytes(100), state(20);
    size_t remain = 0;
    mbedtls_sha1_context c, ref;
    mbedtls_sha1_init(&c);
    mbedtls_sha1_init(&ref);
    mbedtls_sha1_starts_ret(&c);
    mbedtls_sha1_starts_ret(&ref);
    sha1_update_middle(&c, data.data(), 100, state.data(), &remain);
    // Runs the bare compression on the first 64 bytes, without buffering or counting. Its state is
    // what the export must contain after 100 bytes, with the other 36 left over.
    mbedtls_internal_sha1_process(&ref, data.data());
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(ref.state[i], be32(state.data() + 4 * i));
    EXPECT_EQ(36u, remain);

    // SM3: the initial value when nothing was compressed.
    sm3_context s;
    sm3_init(&s);
    sm3_starts(&s);
    Bytes st(32);
    // 32 bytes and then 20 make 52, less than a block of 64, so the state is still the one set at
    // the start.
    sm3_update(&s, data.data(), 32);
    sm3_update_middle(&s, data.data(), 20, st.data(), &remain);
    EXPECT_EQ("7380166f4914b2b9172442d7da8a0600a96f30bc163138aae38dee4db0fb0e4e", toHex(st));
}

TEST(DigestMiddle, EmptyInput)
{
    // Nothing is written, but MD2 always writes its state.
    Bytes state(64, 0x77);
    // A value the call would hardly produce, so that finding it afterwards shows that remain was
    // not touched.
    size_t remain = 55;
    mbedtls_sha256_context c;
    mbedtls_sha256_init(&c);
    mbedtls_sha256_starts_ret(&c, 0);
    // A null pointer is passed with length 0, so the function must return without reading the
    // input.
    sha256_update_middle(&c, nullptr, 0, state.data(), &remain);
    EXPECT_EQ(Bytes(64, 0x77), state);
    EXPECT_EQ(55u, remain);

    sm3_context s;
    sm3_init(&s);
    sm3_starts(&s);
    sm3_update_middle(&s, nullptr, 0, state.data(), &remain);
    EXPECT_EQ(Bytes(64, 0x77), state);

    mbedtls_md2_context m;
    mbedtls_md2_init(&m);
    mbedtls_md2_starts_ret(&m);
    // Unlike the two calls above, this one writes 16 bytes of state and sets remain to 0 even for
    // an empty input.
    md2_update_middle(&m, nullptr, 0, state.data(), &remain);
    EXPECT_EQ(0u, remain);
    // MD2 starts from an all-zero state, so the fill value must be gone from these bytes.
    EXPECT_EQ(Bytes(16, 0), Bytes(state.begin(), state.begin() + 16)) << "fresh MD2 state";
    // The first byte after the 16 of the state must still hold the fill value.
    EXPECT_EQ(0x77, state[16]);
}

// MD2 has no OpenSSL peer: RFC 1319's vectors, fed through the export in
// pieces, and the export is the front of the running state.
TEST(DigestMiddle, Md2AgainstRfc1319)
{
    const struct
    {
        const char* msg;
        const char* digest;
    } cases[] = {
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
    for (const auto& c : cases)
    {
        mbedtls_md2_context m;
        mbedtls_md2_init(&m);
        mbedtls_md2_starts_ret(&m);
        size_t len = strlen(c.msg);
        // Steps of 7 do not line up with MD2's blocks of 16, so input has to be buffered across
        // calls. The 26 letters go in as 7, 7, 7 and 5. The empty message skips the loop and is
        // only finished.
        for (size_t off = 0; off < len; off += 7)
        {
            Bytes st(16);
            size_t remain = 99;
            md2_update_middle(&m, reinterpret_cast<const unsigned char*>(c.msg) + off,
                              std::min<size_t>(7, len - off), st.data(), &remain);
            // MD2 reports 0 after each piece, even while bytes wait in its buffer for a full
            // block.
            EXPECT_EQ(0u, remain);
            // The export must equal the first 16 bytes of the context's state after the same call,
            // whether or not that call completed a block.
            EXPECT_EQ(0, memcmp(st.data(), m.state, 16));
        }
        Bytes out(16);
        // Finishing after the exports must still give the published digest, which shows that
        // exporting did not disturb the running hash.
        mbedtls_md2_finish_ret(&m, out.data());
        EXPECT_EQ(c.digest, toHex(out)) << c.msg;
        mbedtls_md2_free(&m);
    }
}
