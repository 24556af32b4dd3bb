// The staged libTQSoftAlg.so bound through the common runtime's
// software-algorithm loader, as the token kernel and the bank interface bind
// it, and used through the bound pointers only.
#include <dlfcn.h>

#include <cstring>

#include <gtest/gtest.h>

#include "LoadTQSoftAlg.h"
#include "TQAlgIds.h"
#include "TQKeyBlobs.h"
#include "TQResultCodes.h"
#include "tq_paths.h"

namespace
{
TEST(StagedSoftAlg, LoaderBindsAllNamesAndTheObjectsWork)
{
    ASSERT_EQ(LoadTQSoftAlgLib(), 1) << TQ_PATH_LIB_TQSOFTALG;
#define CHECK_BOUND(name) EXPECT_NE(reinterpret_cast<void*>(fn_##name), nullptr) << #name;
    TQSOFTALG_LOADER_NAMES(CHECK_BOUND)
#undef CHECK_BOUND
    // The extra exports are there for a caller that looks them up itself.
#define CHECK_EXTRA(name) EXPECT_NE(dlsym(g_hSoftAlg, #name), nullptr) << #name;
    TQSOFTALG_EXTRA_NAMES(CHECK_EXTRA)
#undef CHECK_EXTRA
    // Nothing internal is visible.
    EXPECT_EQ(dlsym(g_hSoftAlg, "AddPadding"), nullptr);
    EXPECT_EQ(dlsym(g_hSoftAlg, "Rand_TQ"), nullptr);
    EXPECT_EQ(dlsym(g_hSoftAlg, "sm3_update"), nullptr);

    // A cipher object round trip in CBC with PKCS#5 padding.
    CCipher* c = fn_TQCreateCipher(TQ_ALG_AES);
    ASSERT_NE(c, nullptr);
    unsigned char key[16] = {1, 2, 3}, iv[16] = {4, 5, 6};
    const char* msg = "through the loader's pointers";
    unsigned char ct[64], pt[64];
    unsigned long ctLen = sizeof ct, ptLen = sizeof pt;
    ASSERT_EQ(c->Init(1, key, 16, iv, 16, 1, 1), TQ_OK);
    ASSERT_EQ(c->Cipher(reinterpret_cast<const unsigned char*>(msg), strlen(msg), ct, &ctLen),
              TQ_OK);
    EXPECT_EQ(ctLen, 32u);
    ASSERT_EQ(c->Init(1, key, 16, iv, 16, 0, 1), TQ_OK);
    ASSERT_EQ(c->Cipher(ct, ctLen, pt, &ptLen), TQ_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(pt), ptLen), msg);
    fn_TQDestroyCipher(c);
    EXPECT_EQ(fn_TQCreateCipher(TQ_ALG_SM1), nullptr);

    // A digest object, the length member read straight from the object.
    MessageDigest* d = fn_TQCreateMessageDigest(TQ_ALG_SHA256);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->m_ulDigestLen, 32u);
    unsigned char md[32];
    unsigned long mdLen = sizeof md;
    ASSERT_EQ(d->Digest(reinterpret_cast<const unsigned char*>("abc"), 3, md, &mdLen), 0u);
    EXPECT_EQ(md[0], 0xba);
    EXPECT_EQ(md[31], 0xad);
    fn_TQDestroyMessageDigest(d);

    // Padding, Base64 and SM3 with the Z prefix answer through their pointers.
    unsigned char buf[16] = {7};
    unsigned long len = 1;
    EXPECT_EQ(fn_TQAddPadding(1, buf, 8, &len, sizeof buf), TQ_OK);
    EXPECT_EQ(len, 8u);
    unsigned long out = len;
    EXPECT_EQ(fn_TQStripPadding(1, buf, len, &out), TQ_OK);
    EXPECT_EQ(out, 1u);
    char text[8];
    unsigned int textLen = sizeof text;
    EXPECT_EQ(fn_TQBase64Encode(reinterpret_cast<const unsigned char*>("abc"), 3, text, &textLen),
              TQ_OK);
    EXPECT_EQ(std::string(text, textLen), "YWJj");
    _SM2PUBLICKEYBLOB blob = {};
    blob.BitLen = 256;
    unsigned char e[32];
    unsigned long eLen = sizeof e;
    EXPECT_EQ(
        fn_TQSM3Digest(reinterpret_cast<unsigned char*>(&blob),
                       reinterpret_cast<const unsigned char*>("abc"), 3, e, &eLen, 0, nullptr),
        TQ_OK);

    EXPECT_EQ(FreeTQSoftAlgLib(), 1);
    EXPECT_EQ(fn_TQCreateCipher, nullptr);
}
}  // namespace
