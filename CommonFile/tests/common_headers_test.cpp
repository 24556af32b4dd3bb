// The shared header set: byte order, the two-call answer, the export guard,
// the secret buffers' wipes and the random source.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "FailingRandom.h"
#include "TQBytes.h"
#include "TQGuard.h"
#include "TQRandom.h"
#include "TQResultCodes.h"
#include "TQSecret.h"
#include "TQTwoCall.h"
#include "TQWipe.h"

// Every block the program frees is checked here while it is still the
// program's: a tracked block must reach operator delete as zeros.
namespace
{
// These three globals carry one observation at a time: track() names a block, release() judges it
// when it is freed, and the test then reads g_trackedFreedZero. They are unlocked, so the tracked
// block must be freed before the next track() call.
const void* g_tracked = nullptr;
size_t g_trackedLen = 0;
int g_trackedFreedZero = -1;  // -1 not freed, 0 freed with data, 1 freed wiped
}  // namespace

namespace
{
// Shared by both delete forms. The bytes are read before std::free, as reading them afterwards
// would be undefined. Null is excluded first because it would equal g_tracked whenever nothing is
// tracked.
void release(void* p) noexcept
{
    if (p != nullptr && p == g_tracked)
    {
        const unsigned char* b = static_cast<const unsigned char*>(p);
        g_trackedFreedZero = 1;
        for (size_t i = 0; i < g_trackedLen; ++i)
            if (b[i] != 0)
                g_trackedFreedZero = 0;
        // malloc may hand the same address out again, and freeing that later block would overwrite
        // the result.
        g_tracked = nullptr;
    }
    std::free(p);
}
}  // namespace

// Replaced together with delete, so that every block release() passes to std::free came from
// malloc. A request for 0 bytes asks for 1, since malloc(0) may return null, which would be taken
// for exhausted memory.
void* operator new(size_t n)
{
    void* p = std::malloc(n ? n : 1);
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}

void operator delete(void* p) noexcept
{
    release(p);
}

// The compiler or the standard allocator may choose this sized form; without it such blocks would
// bypass the check.
void operator delete(void* p, size_t) noexcept
{
    release(p);
}

namespace
{
// Resetting the result to -1 keeps an earlier test's 1 from passing for a block that was never
// freed.
void track(const void* p, size_t len)
{
    g_tracked = p;
    g_trackedLen = len;
    g_trackedFreedZero = -1;
}

TEST(CommonHeaders, ByteOrderHelpersReadWhatTheyWrite)
{
    struct Case
    {
        uint32_t value;
        unsigned char be[4];
        unsigned char le[4];
    };
    const Case cases[] = {
        {0x00000000u, {0, 0, 0, 0}, {0, 0, 0, 0}},
        {0x01020304u, {1, 2, 3, 4}, {4, 3, 2, 1}},
        {0xFFFFFFFEu, {0xFF, 0xFF, 0xFF, 0xFE}, {0xFE, 0xFF, 0xFF, 0xFF}},
        {0x80000001u, {0x80, 0, 0, 1}, {1, 0, 0, 0x80}},
    };
    for (const Case& c : cases)
    {
        unsigned char out[4];
        TQPutBE32(out, c.value);
        EXPECT_EQ(0, memcmp(out, c.be, 4)) << std::hex << c.value;
        TQPutLE32(out, c.value);
        EXPECT_EQ(0, memcmp(out, c.le, 4)) << std::hex << c.value;
        EXPECT_EQ(TQGetBE32(c.be), c.value);
        EXPECT_EQ(TQGetLE32(c.le), c.value);
        // The 16-bit forms are the low halves of the same layouts.
        const uint16_t low = static_cast<uint16_t>(c.value);
        // For 0x01020304 the low half is 0x0304: bytes 3, 4 at be + 2, but 4, 3 at the start of
        // le.
        EXPECT_EQ(TQGetBE16(c.be + 2), low);
        EXPECT_EQ(TQGetLE16(c.le), low);
        TQPutBE16(out, low);
        EXPECT_EQ(0, memcmp(out, c.be + 2, 2));
        TQPutLE16(out, low);
        EXPECT_EQ(0, memcmp(out, c.le, 2));
    }
}

TEST(CommonHeaders, TwoCallAnswer)
{
    const char data[] = "abcdef";  // 7 bytes with the NUL
    struct Case
    {
        bool withOut;
        unsigned long room;
        unsigned long answer;
        bool copied;
    };
    // Rooms 6 and 7 straddle the exact need of 7 bytes. Without an output buffer the room is
    // ignored.
    const Case cases[] = {
        {false, 0, TQ_OK, false},  // size query
        {false, 100, TQ_OK, false},
        {true, 0, TQ_ERROR_BUFFER_TOO_SMALL, false},
        {true, 6, TQ_ERROR_BUFFER_TOO_SMALL, false},
        {true, 7, TQ_OK, true},
        {true, 64, TQ_OK, true},
    };
    for (const Case& c : cases)
    {
        char out[64];
        memset(out, 'x', sizeof out);
        unsigned long len = c.room;
        EXPECT_EQ(TQTwoCallCopy(data, sizeof data, c.withOut ? out : nullptr, &len), c.answer)
            << c.room;
        // The needed size comes back even on refusal, so a caller can allocate 7 bytes and call
        // again.
        EXPECT_EQ(len, sizeof data) << c.room;
        EXPECT_EQ(c.copied, memcmp(out, data, sizeof data) == 0) << c.room;
        if (!c.copied)
        {
            EXPECT_EQ(out[0], 'x');
        }
    }
    EXPECT_EQ(TQTwoCallCopy(data, sizeof data, nullptr, nullptr), TQ_ERROR_INVALID_ARG);
}

TEST(CommonHeaders, GuardTurnsEveryExceptionIntoTheFailureValue)
{
    EXPECT_EQ(TQGuard(TQ_ERROR_GENERAL, [] { return 5UL; }), 5UL);
    EXPECT_EQ(TQGuard(TQ_ERROR_GENERAL, []() -> unsigned long { throw std::runtime_error("x"); }),
              TQ_ERROR_GENERAL);
    // An int is no std::exception, so this passes only if the guard catches every type.
    EXPECT_EQ(TQGuard(TQ_ERROR_GENERAL, []() -> unsigned long { throw 3; }), TQ_ERROR_GENERAL);
    // With two failure values, the second answers bad_alloc and the first any other exception.
    EXPECT_EQ(TQGuard(TQ_ERROR_GENERAL, TQ_ERROR_MEMORY,
                      []() -> unsigned long { throw std::bad_alloc(); }),
              TQ_ERROR_MEMORY);
    EXPECT_EQ(TQGuard(TQ_ERROR_GENERAL, TQ_ERROR_MEMORY,
                      []() -> unsigned long { throw std::logic_error("x"); }),
              TQ_ERROR_GENERAL);
    int* none = TQGuard(nullptr, []() -> int* { throw std::bad_alloc(); });
    EXPECT_EQ(none, nullptr);
    bool ran = false;
    TQGuard(
        [&]
        {
            ran = true;
            throw std::runtime_error("x");
        });
    EXPECT_TRUE(ran);
}

TEST(CommonHeaders, SecureWipeZeroes)
{
    unsigned char buf[32];
    memset(buf, 0xA5, sizeof buf);
    TQSecureWipe(buf + 4, 20);
    // Only offsets 4 to 23 may be zero; the bytes on either side reveal a wipe that runs too far.
    for (size_t i = 0; i < sizeof buf; ++i)
        EXPECT_EQ(buf[i], (i >= 4 && i < 24) ? 0 : 0xA5) << i;
    TQSecureWipe(nullptr, 10);  // nothing to do
}

TEST(CommonHeaders, SecretArrayIsWipedAtItsEnd)
{
    // The storage outlives the object built in it, so its bytes can still be read after the
    // explicit destructor call.
    alignas(TQSecretArray<16>) unsigned char storage[sizeof(TQSecretArray<16>)];
    TQSecretArray<16>* secret = new (storage) TQSecretArray<16>();
    EXPECT_EQ(secret->size(), 16u);
    memset(secret->data(), 0x5A, secret->size());
    secret->~TQSecretArray<16>();
    for (unsigned char b : storage)
        EXPECT_EQ(b, 0);
}

TEST(CommonHeaders, SecretBytesWipeEveryBlockTheyGiveBack)
{
    {
        TQSecretBytes secret(40, 0x77);
        track(secret.data(), secret.size());
    }
    EXPECT_EQ(g_trackedFreedZero, 1) << "freed at the end";

    TQSecretBytes grown(8, 0x33);
    track(grown.data(), grown.size());
    // The result is read while grown is still alive, so it can only come from the old 8-byte
    // block.
    grown.resize(4096, 0x44);  // moves to a new block
    EXPECT_EQ(g_trackedFreedZero, 1) << "the block left behind by growth";

    // The check itself notices a block freed with its data.
    {
        std::vector<unsigned char> plain(40, 0x77);
        track(plain.data(), plain.size());
    }
    EXPECT_EQ(g_trackedFreedZero, 0);
}
TEST(CommonHeaders, RandomBytesFillTheBufferFromTheSystemSource)
{
    // Lengths around getrandom's one-call limits: two fills differ, and a
    // long fill holds every byte value.
    for (size_t len : {size_t(1), size_t(32), size_t(256), size_t(257), size_t(1) << 20})
    {
        std::vector<unsigned char> a(len, 0xA5), b(len, 0xA5);
        ASSERT_EQ(TQRandomBytes(a.data(), len), 1) << len;
        ASSERT_EQ(TQRandomBytes(b.data(), len), 1) << len;
        // Single random bytes match once in 256 tries, so short fills are not compared. From 32
        // bytes on, equal buffers mean in practice that the 0xA5 prefill was left.
        if (len >= 32)
        {
            EXPECT_NE(a, b) << len;
        }
        // 1048576 bytes give about 4096 of each value, so a missing one is no plausible accident.
        if (len == (size_t(1) << 20))
        {
            size_t counts[256] = {0};
            for (unsigned char c : a)
                ++counts[c];
            for (size_t c : counts)
                EXPECT_GT(c, 0u);
        }
    }
    EXPECT_EQ(TQRandomBytes(nullptr, 0), 1);
    // Cleared so that a stale EINVAL cannot satisfy the check below.
    errno = 0;
    EXPECT_EQ(TQRandomBytes(nullptr, 8), 0);
    EXPECT_EQ(errno, EINVAL);
}

TEST(CommonHeadersDeathTest, RandomBytesReportAFailingSource)
{
    // The statement runs in a child process, which keeps the failing getrandom away from the other
    // tests. Exit code 2 means the failure could not be set up, 1 a wrong result or errno.
    EXPECT_EXIT(
        {
            unsigned char out[16] = {0};
            if (!tqtest::makeGetrandomFail(EIO))
                _exit(2);
            errno = 0;
            const int filled = TQRandomBytes(out, sizeof out);
            _exit(filled == 0 && errno == EIO ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
}  // namespace
