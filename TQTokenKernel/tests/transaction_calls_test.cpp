// The transaction format calls as the kernel exports them, with the settings
// read by InitTQToken.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "KernelTestRoot.h"
#include "LoadTQUtil.h"
#include "TQAlgIds.h"
#include "TQTokenKernelApi.h"
#include "core/KernelState.h"

namespace
{
// Every test starts and ends with no names left over, and the settings file must be written before
// the kernel starts.
class TransactionCalls : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ktest::removeNames();
        ASSERT_EQ(LoadTQUtilLib(), 1);
    }
    void TearDown() override
    {
        // Frees with the same argument that Start passes to InitTQToken, until no binding is left
        // for the next test.
        while (KernelBindingCount() > 0)
            FreeTQToken(1);
        ktest::removeNames();
    }
    // A failed ASSERT here returns from Start only, so the caller's loop still runs its checks.
    void Start(unsigned long tranHashMeth)
    {
        ktest::writeConfig("TranHashMeth = " + std::to_string(tranHashMeth) + "\n");
        ASSERT_EQ(0UL, InitTQToken(1));
    }
};

// The last length field, 28, counts the text after it: 8 + 6 for the SN part and 8 + 6 for the SV
// part. A cut drops bytes from the end and leaves that field alone; it must not exceed the
// package's size, or the subtraction wraps and substr returns the whole package.
std::string bankPackage(size_t cut = 0)
{
    std::string p = std::string("02") + "0000000000000004" + "1001" + "01" + std::string(16, '0') +
                    "00" + "0000000000000028" + "SN010006AmountSV010006100.00";
    return p.substr(0, p.size() - cut);
}

unsigned long isTran(unsigned long hashId, const std::string& data)
{
    return TQToken_IsTranHashMeth(hashId, reinterpret_cast<const unsigned char*>(data.data()),
                                  data.size());
}
}  // namespace

// Without data the setting decides for SHA-1, SHA-256 and SM3 only; with data
// only a complete bank package counts, whatever the setting and the hash.
TEST_F(TransactionCalls, IsTranHashMethFollowsTheSettingOrThePackage)
{
    const unsigned long ids[] = {TQ_ALG_SHA1,  TQ_ALG_SHA256, TQ_ALG_SM3,      TQ_ALG_SHA512,
                                 TQ_ALG_HASH8, TQ_ALG_SHA384, TQ_ALG_SIG_SHA1, TQ_ALG_MD5};
    // The settings act as bits: 8 and 0x10 select none of these hashes, so 0x1F gives just the
    // union of 1, 2 and 4.
    struct Case
    {
        unsigned long meth;
        std::vector<unsigned long> yes;
    } cases[] = {
        {0, {}},
        {1, {TQ_ALG_SHA1}},
        {2, {TQ_ALG_SHA256}},
        {4, {TQ_ALG_SM3}},
        {8, {}},
        {0x10, {}},
        {0x1F, {TQ_ALG_SHA1, TQ_ALG_SHA256, TQ_ALG_SM3}},
    };
    for (const Case& c : cases)
    {
        Start(c.meth);
        for (unsigned long id : ids)
        {
            bool want = std::find(c.yes.begin(), c.yes.end(), id) != c.yes.end();
            EXPECT_EQ(want ? 1UL : 0UL, TQToken_IsTranHashMeth(id, nullptr, 0))
                << "setting " << c.meth << " hash " << id;
            EXPECT_EQ(1UL, isTran(id, bankPackage())) << "setting " << c.meth << " hash " << id;
            // One byte short: 27 bytes of text remain where the field says 28.
            EXPECT_EQ(0UL, isTran(id, bankPackage(1))) << "setting " << c.meth << " hash " << id;
            EXPECT_EQ(0UL, isTran(id, "<?xml version=\"1.0\"?><A/>"));
        }
        // Ends this case's binding so that the next Start initialises with its own setting.
        FreeTQToken(1);
    }
}
