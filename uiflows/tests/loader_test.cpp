// The library built for the test root as hosts bind it, through the common
// runtime's flow loader: the loader's answer follows InitCtx, and a process
// that binds the library twice (the bank's host does) and unbinds it once
// still runs the flows; the second unbinding releases the neighbours.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include "FlowTestSupport.h"
#include "LoadTQUIExtend.h"
#include "TQResultCodes.h"

using flowtest::called;
using flowtest::confirm;
using flowtest::countOf;

namespace
{
void* const kDev = reinterpret_cast<void*>(0x5151);

class Loader : public ::testing::Test
{
protected:
    void SetUp() override
    {
        flowtest::script();
        flowtest::placeDoubles();
        flowtest::placeLanguages("1033");
        flowtest::writeConfig("[PIN]\nCachePIN = 1\n");
        tqtest::mkdirs(tqtest::dirOf(TQ_PATH_LIB_TQUIEXTEND));
        unlink(TQ_PATH_LIB_TQUIEXTEND);
        ASSERT_EQ(symlink(TQ_ROOT_FLOWS, TQ_PATH_LIB_TQUIEXTEND), 0);
    }
    void TearDown() override { unlink(TQ_PATH_LIB_TQUIEXTEND); }
};
}  // namespace

TEST_F(Loader, TheLoaderTakesTheLibraryOnlyWhenItsStartSucceeds)
{
    flowtest::placeLibrary(TQ_PATH_LIB_TQUI, "");
    EXPECT_EQ(LoadTQUIExtendLib(), 0);
    FreeTQUIExtendLib();
    flowtest::placeLibrary(TQ_PATH_LIB_TQUI, "ui");
    flowtest::script();
    EXPECT_EQ(LoadTQUIExtendLib(), 1);
    EXPECT_TRUE(called("k.Init 4"));
    EXPECT_EQ(FreeTQUIExtendLib(), 1);
    EXPECT_TRUE(called("ui.FreeCtx"));
    EXPECT_FALSE(flowtest::loaded(TQ_PATH_LIB_TQUIEXTEND));
}

TEST_F(Loader, BoundTwiceAndFreedOnceTheFlowsStillRun)
{
    ASSERT_EQ(LoadTQUIExtendLib(), 1);
    ASSERT_EQ(LoadTQUIExtendLib(), 1);
    EXPECT_EQ(countOf("k.Init 4"), 1u) << "the neighbours are bound once";
    EXPECT_EQ(FreeTQUIExtendLib(), 1);
    EXPECT_FALSE(called("ui.FreeCtx"));
    EXPECT_FALSE(called("k.Free 4"));

    // The other binding's names still lead to a ready library.
    void* other = dlopen(TQ_PATH_LIB_TQUIEXTEND, RTLD_LAZY | RTLD_NOLOAD);
    ASSERT_NE(other, nullptr) << "the second binding keeps it loaded";
    auto verify = reinterpret_cast<PFN_TQUIEx_VerifyPin>(dlsym(other, "TQUIEx_VerifyPin"));
    auto freeCtx = reinterpret_cast<PFN_TQUIEx_FreeCtx>(dlsym(other, "TQUIEx_FreeCtx"));
    ASSERT_TRUE(verify != nullptr && freeCtx != nullptr);
    confirm({{"123456"}});
    EXPECT_EQ(verify(kDev, 1), 0u);
    EXPECT_TRUE(called("k.Verify 1 123456"));
    EXPECT_TRUE(called("k.WriteShm 123456"));

    // The second unbinding releases them, the last first.
    freeCtx();
    EXPECT_EQ(flowtest::callsOf({"k.Free", "ui.FreeCtx", "u.Unloaded"}),
              (std::vector<std::string>{"k.Free 4", "ui.FreeCtx", "u.Unloaded"}));
    EXPECT_EQ(verify(kDev, 1), TQ_ERROR_LIBRARY_MISSING);
    dlclose(other);
    dlclose(other);
    EXPECT_FALSE(flowtest::loaded(TQ_PATH_LIB_TQUIEXTEND));
}
