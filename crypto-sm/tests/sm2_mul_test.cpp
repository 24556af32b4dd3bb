// The multiplications by a private scalar (k*G and k*P) against mbed TLS's
// own, for scalars at the edges of their hexadecimal digits and at random.
//
// Under Valgrind (the test cryptosm_sm2_mul_valgrind) the scalar's limbs are
// marked undefined before each call. Memcheck then reports every conditional
// jump or move and every memory address computed from them, and the test
// counts those reports around each call: none may appear. Two planted leaks,
// a branch and a table index, show that both kinds are seen.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <valgrind/memcheck.h>

#include "CryptoTestUtil.h"
#include "sm2.h"
#include "sm2_internal.h"

using cryptotest::Drbg;

namespace
{
// The wrapper frees the limbs when a test leaves early through a failed ASSERT. Copying is deleted
// because a member-wise copy would share the limb pointer and free it twice.
struct Mpi
{
    mbedtls_mpi v;
    Mpi() { mbedtls_mpi_init(&v); }
    ~Mpi() { mbedtls_mpi_free(&v); }
    Mpi(const Mpi&) = delete;
    Mpi& operator=(const Mpi&) = delete;
};

struct Point
{
    mbedtls_ecp_point v;
    Point() { mbedtls_ecp_point_init(&v); }
    ~Point() { mbedtls_ecp_point_free(&v); }
    Point(const Point&) = delete;
    Point& operator=(const Point&) = delete;
};

// Outside Valgrind this is false and the marking requests do nothing, so the same binary also runs
// natively and then checks results only.
bool underValgrind()
{
    return RUNNING_ON_VALGRIND != 0;
}

// The count is a running total for the process, so only differences between two readings mean
// anything. Natively it stays 0.
unsigned long reports()
{
    return static_cast<unsigned long>(VALGRIND_COUNT_ERRORS);
}

// Only the limbs become undefined. The sign and the limb count stay defined, so code may branch on
// those without causing a report.
void markSecret(const mbedtls_mpi& k)
{
    VALGRIND_MAKE_MEM_UNDEFINED(k.p, k.n * sizeof(mbedtls_mpi_uint));
}

void markPublic(const mbedtls_mpi& k)
{
    VALGRIND_MAKE_MEM_DEFINED(k.p, k.n * sizeof(mbedtls_mpi_uint));
}

void markPublic(const mbedtls_ecp_point& P)
{
    markPublic(P.X);
    markPublic(P.Y);
    markPublic(P.Z);
}

// Reports seen while f runs with k's limbs marked undefined; whatever f
// computed from k is marked defined again afterwards.
template <typename F>
unsigned long reportsWhileSecret(const mbedtls_mpi& k, F f)
{
    // The total is read before marking and again after unmarking, so the difference belongs to f.
    // Only k is unmarked here: results that f derives from k have to be marked defined inside f,
    // as the callers do with their return codes and points.
    unsigned long before = reports();
    markSecret(k);
    f();
    markPublic(k);
    return reports() - before;
}

// The scalars, built from hexadecimal text (negative with a leading '-').
struct ScalarCase
{
    const char* what;
    std::string hex;
};

const std::string kN = "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54123";

// All of these lie in 1 to n - 1. One hexadecimal digit is four bits, so a 1 followed by 63 zeros
// is 2^252 (63 * 4 = 252).
std::vector<ScalarCase> validScalars()
{
    return {
        {"1", "1"},
        {"2", "2"},
        {"15, one digit", "F"},
        {"16, a zero lowest digit", "10"},
        {"17", "11"},
        {"2^252, one digit on top, zeros below", "1" + std::string(63, '0')},
        {"2^252 - 1, every digit but the top one 15", std::string(63, 'F')},
        {"top digit only", "F" + std::string(63, '0')},
        {"digits alternating 0 and F",
         "F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0"},
        {"n - 1", "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54122"},
        {"n - 2", "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54121"},
        {"(n - 1) / 2", "7FFFFFFF7FFFFFFFFFFFFFFFFFFFFFFFB901EFB590E30295A9DDFA049CEAA091"},
    };
}

// In 2^256 + 1 the low 256 bits equal 1, so code that looked at 32 bytes only would take it for
// the valid scalar 1. In the same way only the sign tells -1 from 1.
std::vector<ScalarCase> invalidScalars()
{
    return {
        {"0", "0"},
        {"n", kN},
        {"n + 1", "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54124"},
        {"2^256 - 1", std::string(64, 'F')},
        {"2^256 + 1, a bit above 256", "1" + std::string(63, '0') + "1"},
        {"-1", "-1"},
    };
}

void readScalar(mbedtls_mpi* k, const std::string& hex)
{
    // A short text such as "1" fills fewer limbs than a real key, hence the growth below.
    // mbedtls_mpi_grow does not shrink, so 2^256 + 1 keeps the extra limb that holds its top bit.
    ASSERT_EQ(0, mbedtls_mpi_read_string(k, 16, hex.c_str()));
    // The limb count a scalar usually has (read from 32 bytes).
    ASSERT_EQ(0, mbedtls_mpi_grow(k, 32 / sizeof(mbedtls_mpi_uint)));
}

struct Sm2Group
{
    sm2_context ctx;
    Sm2Group() { EXPECT_EQ(0, sm2_init(&ctx)); }
    ~Sm2Group() { sm2_free(&ctx); }
};

// The test is not symmetric: a must have Z = 1 for its X and Y to be affine coordinates, while b
// comes from mbedtls_ecp_mul, which returns normalized points.
bool samePoint(const mbedtls_ecp_point& a, const mbedtls_ecp_point& b)
{
    return mbedtls_mpi_cmp_mpi(&a.X, &b.X) == 0 && mbedtls_mpi_cmp_mpi(&a.Y, &b.Y) == 0 &&
           mbedtls_mpi_cmp_int(&a.Z, 1) == 0;
}

// One scalar through the three multiplications, each checked against mbed
// TLS and for reports; P is any point on the curve.
void checkScalar(const std::string& what, mbedtls_ecp_group* grp, const mbedtls_mpi* k,
                 const mbedtls_ecp_point* P, Drbg& drbg)
{
    // The expected points are computed while k is still defined, so whatever mbed TLS does with
    // the scalar stays out of the counts.
    Point want, wantP, R;
    unsigned char xy[64], wantXy[64];
    int ret = -1;
    ASSERT_EQ(0, mbedtls_ecp_mul(grp, &want.v, k, &grp->G, Drbg::fn, &drbg)) << what;
    ASSERT_EQ(0, mbedtls_ecp_mul(grp, &wantP.v, k, P, Drbg::fn, &drbg)) << what;
    // The expected bytes are x then y, each big-endian and padded to 32 bytes, the form
    // sm2_mul_point_xy is compared in.
    ASSERT_EQ(0, mbedtls_mpi_write_binary(&wantP.v.X, wantXy, 32));
    ASSERT_EQ(0, mbedtls_mpi_write_binary(&wantP.v.Y, wantXy + 32, 32));

    EXPECT_EQ(0u, reportsWhileSecret(*k,
                                     [&]
                                     {
                                         ret = sm2_mul_base(&R.v, k);
                                         // The return code and the point can carry undefined bits
                                         // that came from k. Marking them defined lets the
                                         // assertions below branch on them without raising reports
                                         // of their own; R is marked after the call, when its
                                         // limbs are those that the call left there.
                                         VALGRIND_MAKE_MEM_DEFINED(&ret, sizeof(ret));
                                         markPublic(R.v);
                                     }))
        << "k*G, " << what;
    EXPECT_EQ(0, ret) << what;
    EXPECT_TRUE(samePoint(R.v, want.v)) << "k*G, " << what;

    EXPECT_EQ(0u, reportsWhileSecret(*k,
                                     [&]
                                     {
                                         ret = sm2_mul_point(&R.v, k, P);
                                         VALGRIND_MAKE_MEM_DEFINED(&ret, sizeof(ret));
                                         markPublic(R.v);
                                     }))
        << "k*P, " << what;
    EXPECT_EQ(0, ret) << what;
    EXPECT_TRUE(samePoint(R.v, wantP.v)) << "k*P, " << what;

    EXPECT_EQ(0u, reportsWhileSecret(*k,
                                     [&]
                                     {
                                         ret = sm2_mul_point_xy(xy, k, P);
                                         VALGRIND_MAKE_MEM_DEFINED(&ret, sizeof(ret));
                                         VALGRIND_MAKE_MEM_DEFINED(xy, sizeof(xy));
                                     }))
        << "x || y of k*P, " << what;
    EXPECT_EQ(0, ret) << what;
    EXPECT_EQ(0, memcmp(xy, wantXy, sizeof(xy))) << "x || y of k*P, " << what;
}
}  // namespace

TEST(Sm2Mul, MatchesLibraryWithoutScalarDependence)
{
    // A native run would find zero reports whatever the code did. The variable turns such a run
    // into a failure where Valgrind is required.
    if (getenv("TQ_REQUIRE_VALGRIND") != nullptr)
    {
        ASSERT_TRUE(underValgrind()) << "this run is meant to be under Valgrind";
    }
    Drbg drbg;
    // Two contexts: key supplies an arbitrary point Q, base only its curve group, which sm2_init
    // has already loaded.
    Sm2Group key, base;
    ASSERT_EQ(0, sm2_gen_keypair(&key.ctx, Drbg::fn, &drbg));
    mbedtls_ecp_group* grp = &base.ctx.grp;
    // P = G goes through the variable-point code with the base point.
    const mbedtls_ecp_point* points[] = {&key.ctx.Q, &grp->G};

    for (const ScalarCase& c : validScalars())
    {
        Mpi k;
        readScalar(&k.v, c.hex);
        for (const mbedtls_ecp_point* P : points)
            checkScalar(c.what, grp, &k.v, P, drbg);
    }
    for (int i = 0; i < 24; i++)
    {
        Mpi k;
        ASSERT_EQ(0, mbedtls_mpi_fill_random(&k.v, 32, Drbg::fn, &drbg));
        // The reduction brings 32 random bytes below n and may change the limb count, so the usual
        // count is restored afterwards. Even rounds multiply Q, odd ones G.
        ASSERT_EQ(0, mbedtls_mpi_mod_mpi(&k.v, &k.v, &grp->N));
        ASSERT_EQ(0, mbedtls_mpi_grow(&k.v, 32 / sizeof(mbedtls_mpi_uint)));
        checkScalar("random " + std::to_string(i), grp, &k.v, points[i % 2], drbg);
    }
}

TEST(Sm2Mul, ScalarsOutsideTheRangeAreRefusedAlike)
{
    Sm2Group key;
    ASSERT_EQ(0, sm2_gen_keypair(&key.ctx, nullptr, nullptr));
    for (const ScalarCase& c : invalidScalars())
    {
        Mpi k;
        readScalar(&k.v, c.hex);
        Point R;
        unsigned char xy[64];
        int rb = 0, rp = 0, rx = 0;
        // The range check also reads the scalar, so refusing it is held to the same rule: the
        // three calls together must cause no report, even though they end in an error.
        EXPECT_EQ(0u, reportsWhileSecret(k.v,
                                         [&]
                                         {
                                             rb = sm2_mul_base(&R.v, &k.v);
                                             rp = sm2_mul_point(&R.v, &k.v, &key.ctx.Q);
                                             rx = sm2_mul_point_xy(xy, &k.v, &key.ctx.Q);
                                             VALGRIND_MAKE_MEM_DEFINED(&rb, sizeof(rb));
                                             VALGRIND_MAKE_MEM_DEFINED(&rp, sizeof(rp));
                                             VALGRIND_MAKE_MEM_DEFINED(&rx, sizeof(rx));
                                             markPublic(R.v);
                                         }))
            << c.what;
        EXPECT_EQ(MBEDTLS_ERR_ECP_INVALID_KEY, rb) << c.what;
        EXPECT_EQ(MBEDTLS_ERR_ECP_INVALID_KEY, rp) << c.what;
        EXPECT_EQ(MBEDTLS_ERR_ECP_INVALID_KEY, rx) << c.what;
    }
}

namespace
{
// Both planted functions stay out of line so that the access is not folded into the caller. The
// volatile x makes the store under the condition a real one.
__attribute__((noinline)) int plantedBranch(const mbedtls_mpi* k)
{
    volatile int x = 0;
    if (k->p[0] & 1)
        x = 1;
    return x;
}

__attribute__((noinline)) int plantedIndex(const mbedtls_mpi* k)
{
    // The volatile table forces the load although its entries are all zero and the result is
    // dropped. The mask keeps the index within 0 to 15.
    static volatile unsigned char table[16];
    return table[k->p[0] & 15];
}
}  // namespace

// This gives the zero counts above their meaning: if Memcheck did not notice a branch or an index
// on marked limbs, those tests would pass for nothing.
TEST(Sm2Mul, ValgrindReportsPlantedLeaks)
{
    if (!underValgrind())
    {
        if (getenv("TQ_REQUIRE_VALGRIND") != nullptr)
            FAIL() << "this run is meant to be under Valgrind";
        GTEST_SKIP() << "only meaningful under Valgrind";
    }
    Mpi k;
    readScalar(&k.v, "123456789ABCDEF");
    EXPECT_GT(reportsWhileSecret(k.v, [&] { plantedBranch(&k.v); }), 0u) << "a branch";
    EXPECT_GT(reportsWhileSecret(k.v, [&] { plantedIndex(&k.v); }), 0u) << "a table index";
}
