// The key of a running signature or verification destroyed under it, in
// process over session keys (labelled unit: the sanitizer build runs it):
// the mechanism routines answer as the object lookup does,
// CKR_OBJECT_HANDLE_INVALID, as the block ciphers do for their keys.
#include <gtest/gtest.h>

#include <functional>

#include "P11InProcess.h"
#include "P11Templates.h"
#include "TQPkcs11Vendor.h"

using namespace p11test;

// Runs seven signing and verification cases through one logged-in session. Each case creates a
// fresh session key, starts the operation, destroys the key and then makes the single-part call,
// which has to look the key up again and fail. The session is shared, so a failed call must also
// end its operation: otherwise the next C_SignInit or C_VerifyInit of the same kind would not
// return CKR_OK.
TEST(KeyLookup, AKeyGoneUnderAnOperationIsAnObjectHandleNoLongerValid)
{
    InProcessModule module("keylookup");
    ASSERT_TRUE(module.Ready());
    CK_FUNCTION_LIST_PTR f = module.List();
    CK_SESSION_HANDLE h = 0;
    ASSERT_EQ(CKR_OK, module.Open(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, &h));
    ASSERT_EQ(CKR_OK, module.Login(h));
    auto create = [&](Attrs t)
    {
        CK_OBJECT_HANDLE o = 0;
        EXPECT_EQ(CKR_OK, f->C_CreateObject(h, t.data(), t.count(), &o));
        return o;
    };
    const Attrs sign = {{CKA_SIGN, B(CK_TRUE)}}, verify = {{CKA_VERIFY, B(CK_TRUE)}};
    // CKM_SSL3_SHA1_MAC takes the wanted MAC length in bytes as its parameter; the other
    // mechanisms here take none.
    CK_ULONG macLen = 8;
    const struct
    {
        const char* what;
        CK_MECHANISM_TYPE mech;
        CK_ULONG* param;
        bool sign;
        // A function rather than a ready template, so the attributes are built when the case runs;
        // it appends the usage attribute that the Init call needs.
        std::function<Attrs()> key;
    } cases[] = {
        {"RSA sign", CKM_RSA_PKCS, nullptr, true, [&] { return RsaPrivate() + sign; }},
        {"RSA verify", CKM_RSA_PKCS, nullptr, false, [&] { return RsaPublic() + verify; }},
        {"SM2 sign", CKM_SM2_SIGN, nullptr, true, [&] { return Sm2Private() + sign; }},
        {"SM2 verify", CKM_SM2_SIGN, nullptr, false, [&] { return Sm2Public() + verify; }},
        {"HMAC", CKM_SHA256_HMAC, nullptr, true,
         [&] { return Secret(CKK_GENERIC_SECRET, 32) + sign; }},
        {"HMAC verify", CKM_SHA256_HMAC, nullptr, false,
         [&] { return Secret(CKK_GENERIC_SECRET, 32) + verify; }},
        {"SSL 3.0 MAC", CKM_SSL3_SHA1_MAC, &macLen, true,
         [&] { return Secret(CKK_GENERIC_SECRET, 48) + sign; }},
    };
    for (const auto& c : cases)
    {
        const CK_OBJECT_HANDLE key = create(c.key());
        ASSERT_NE(0u, key) << c.what;
        CK_MECHANISM m = {c.mech, c.param, c.param != nullptr ? sizeof *c.param : 0};
        ASSERT_EQ(CKR_OK, c.sign ? f->C_SignInit(h, &m, key) : f->C_VerifyInit(h, &m, key))
            << c.what;
        // The destruction has to fall between Init and the data call: earlier, Init itself would
        // meet the missing key.
        ASSERT_EQ(CKR_OK, f->C_DestroyObject(h, key)) << c.what;
        CK_BYTE data[32] = {1}, out[256] = {0};
        CK_ULONG n = sizeof out;
        // C_Verify gets 70 bytes for every mechanism, although a SHA-256 HMAC is 32 bytes long.
        // The expected code concerns the handle, so the key lookup has to come before any check of
        // the signature length.
        EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, c.sign ? f->C_Sign(h, data, sizeof data, out, &n)
                                                    : f->C_Verify(h, data, sizeof data, out, 70))
            << c.what;
    }
    f->C_CloseAllSessions(0);
}
