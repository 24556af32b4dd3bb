// Every allocation of the reader failing in turn: each failure is reported
// as an allocation error and nothing leaks (the sanitizer pass checks that).
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "CryptoTestUtil.h"
#include "OpensslPki.h"
#include "pkcs7.h"

extern "C" void* __real_malloc(size_t n);
extern "C" void* __real_calloc(size_t n, size_t size);

namespace
{
int g_countdown = -1;  // allocations left before the one that fails; -1: none fails
bool g_failed = false;

bool failNow()
{
    if (g_countdown < 0)
        return false;
    if (g_countdown-- == 0)
    {
        g_failed = true;
        return true;
    }
    return false;
}
}  // namespace

// The link wraps the allocations of crypto-sm's objects (linked statically
// into this program) and of this program.
extern "C" void* __wrap_malloc(size_t n)
{
    return failNow() ? nullptr : __real_malloc(n);
}
extern "C" void* __wrap_calloc(size_t n, size_t size)
{
    return failNow() ? nullptr : __real_calloc(n, size);
}

using namespace cryptotest;

TEST(Pkcs7Alloc, EveryAllocationFailureIsReported)
{
    OpensslPki& pki = OpensslPki::get();
    Bytes content = randomBytes(50);
    writeBytes(pki.path("content.bin"), content);
    pki.run("smime -sign -noattr -binary -nodetach -md sha256 -in " + pki.path("content.bin") +
            " -signer " + pki.path("rsaleaf.pem") + " -inkey " + pki.path("rsaleaf.key") +
            " -certfile " + pki.path("sm2sm2.pem") + " -outform DER -out " + pki.path("alloc.der"));
    Bytes der = readBytes(pki.path("alloc.der"));

    const std::set<int> allocationErrors = {
        PKCS7_ERR_ALLOC_FAILED, MBEDTLS_ERR_X509_ALLOC_FAILED,
        MBEDTLS_ERR_X509_INVALID_FORMAT + MBEDTLS_ERR_PK_ALLOC_FAILED, MBEDTLS_ERR_PK_ALLOC_FAILED};
    std::set<int> seen;
    for (int k = 0; k < 1000; k++)
    {
        pkcs7_context ctx;
        pkcs7_init(&ctx);
        g_failed = false;
        g_countdown = k;
        int ret = pkcs7_parse(&ctx, der.data(), der.size());
        int verify = ret == 0 ? pkcs7_verify_signed_data(&ctx) : 0;
        g_countdown = -1;
        pkcs7_free(&ctx);
        if (!g_failed)
        {
            // every allocation of the parse has been made to fail once
            EXPECT_EQ(0, ret);
            EXPECT_EQ(0, verify);
            EXPECT_GT(k, 5);
            break;
        }
        if (ret != 0)
        {
            EXPECT_TRUE(allocationErrors.count(ret))
                << "allocation " << k << ": -0x" << std::hex << -ret;
            seen.insert(ret);
        }
        else
        {
            // the failing allocation was the verifier's
            EXPECT_NE(0, verify) << k;
        }
    }
    EXPECT_TRUE(seen.count(PKCS7_ERR_ALLOC_FAILED));
}
