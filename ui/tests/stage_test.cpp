// The staged libTQUI as a binary: exactly its export list, the decorated
// names with the signatures the soft keyboards call and no plain name for
// them, a binder in the flows' order, its start with and without libTQUtil,
// the iconv binding, the calls that refuse without a QApplication, and the
// dialogs not built yet.
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <cstdio>
#include <set>
#include <string>

#include <QCoreApplication>
#include <QRect>

#include <gtest/gtest.h>

#include "DynamicSymbols.h"
#include "TestFiles.h"
#include "UiTestSupport.h"
#include "tq_paths.h"

namespace
{
std::string realPath(const std::string& path)
{
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? std::string(buf) : path;
}

// The root the fixture build of libTQUI opens its files under.
const std::string kRootLibrary = std::string(TQ_UI_ROOT) + "/opt/apps/org.vokt.tessmark/Librarys/";
const std::string kRootIconv = std::string(TQ_UI_ROOT) + "/usr/lib/libiconv.dylib";
}  // namespace

TEST(StagedTQUI, DecoratedNamesCarryTheirSignaturesAndNoPlainName)
{
    const std::set<std::string> exports = tqtest::definedDynamicSymbols(TQ_PATH_LIB_TQUI, true);
    ASSERT_FALSE(exports.empty());
    EXPECT_EQ(exports.count("TQUI_RedrawEdit(QLineEdit*, char const*)"), 1u);
    EXPECT_EQ(exports.count("TQUI_ModifyPositon(int&, int&, QRect)"), 1u);

    void* h = dlopen(TQ_PATH_LIB_TQUI, RTLD_LAZY | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    EXPECT_EQ(dlsym(h, "TQUI_RedrawEdit"), nullptr);
    EXPECT_EQ(dlsym(h, "TQUI_ModifyPositon"), nullptr);
    dlclose(h);
}

TEST(StagedTQUI, BinderInTheFlowsOrderBindsAllAndStartsWithTheStagedUtility)
{
    void* h = dlopen(TQ_PATH_LIB_TQUI, RTLD_LAZY | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    const char* const order[] = {
#define TQ_NAME_(name) #name,
        TQUI_LOADER_NAMES(TQ_NAME_)
#undef TQ_NAME_
    };
    ASSERT_EQ(sizeof order / sizeof order[0], 18u);
    const std::string self = realPath(TQ_PATH_LIB_TQUI);
    int bound = 0;
    for (const char* name : order)
    {
        void* sym = dlsym(h, name);
        if (sym == nullptr)
            break;  // the flows' loader stops at the first missing name
        Dl_info info;
        ASSERT_NE(dladdr(sym, &info), 0);
        EXPECT_EQ(realPath(info.dli_fname), self) << name;
        ++bound;
    }
    EXPECT_EQ(bound, 18);
    auto init = reinterpret_cast<PFN_TQUI_InitCtx>(dlsym(h, "TQUI_InitCtx"));
    auto done = reinterpret_cast<PFN_TQUI_FreeCtx>(dlsym(h, "TQUI_FreeCtx"));
    EXPECT_EQ(init() & 1, 1u);
    EXPECT_EQ(done(), 1u);
    EXPECT_EQ(done(), 0u);
    dlclose(h);
}

TEST(RootTQUI, StartsOnlyWhenItsUtilityLibraryIsThere)
{
    tqtest::StagedTQUI ui;
    std::string why;
    unlink((kRootLibrary + "libTQUtil.so").c_str());
    ASSERT_TRUE(ui.open(TQ_UI_ROOT_LIBRARY, &why)) << why;
    EXPECT_EQ(ui.TQUI_InitCtx(), 0u);
    EXPECT_EQ(ui.TQUI_FreeCtx(), 0u);

    tqtest::writeFile(kRootLibrary + "libTQUtil.so", tqtest::readFile(TQ_UTIL_LIBRARY));
    EXPECT_EQ(ui.TQUI_InitCtx(), 1u);
    EXPECT_EQ(ui.TQUI_FreeCtx(), 1u);
    unlink((kRootLibrary + "libTQUtil.so").c_str());
    dlclose(ui.handle);
}

TEST(RootTQUI, IconvBindsOnlyAllThreeNames)
{
    tqtest::StagedTQUI ui;
    std::string why;
    ASSERT_TRUE(ui.open(TQ_UI_ROOT_LIBRARY, &why)) << why;
    struct Case
    {
        const char* standIn;  // null: no file
        int want;
    };
    const Case cases[] = {
        {nullptr, 0}, {TQ_ICONV_COMPLETE, 1}, {TQ_ICONV_WITHOUT_CLOSE, 0}, {TQ_ICONV_COMPLETE, 1}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.standIn ? c.standIn : "(no file)");
        unlink(kRootIconv.c_str());
        if (c.standIn)
            tqtest::writeFile(kRootIconv, tqtest::readFile(c.standIn));
        EXPECT_EQ(ui.load_iconvdylib(), c.want);
        ui.free_iconvdylib();
    }
    ui.free_iconvdylib();  // twice is harmless
    unlink(kRootIconv.c_str());
    dlclose(ui.handle);
}

// A host without a QApplication, then with a core application only: no
// window can be made, so nothing is tried.
TEST(StagedTQUI, WithoutAQApplicationNothingIsShown)
{
    tqtest::StagedTQUI ui;
    std::string why;
    ASSERT_TRUE(ui.open(TQ_PATH_LIB_TQUI, &why)) << why;
    for (int withCore = 0; withCore < 2; ++withCore)
    {
        SCOPED_TRACE(withCore);
        int argc = 1;
        char name[] = "stage_test";
        char* argv[] = {name, nullptr};
        std::unique_ptr<QCoreApplication> core;
        if (withCore)
            core.reset(new QCoreApplication(argc, argv));
        EXPECT_EQ(ui.TQUI_MessageBox("Pin_Locked", "MessageBox_Title_Notice", 16, 1),
                  TQ_ERROR_INVALID_ARG);
        for (int type : {0, 1, 2})
            EXPECT_EQ(
                ui.TQUI_ShowKeyBoard([](const char*) -> unsigned long { return 0; }, type, 0, 0),
                TQ_ERROR_INVALID_ARG);
        int x = -5, y = 2000;
        ui.ModifyPositon(x, y, QRect(0, 0, 498, 182));
        EXPECT_EQ(x, -5);
        EXPECT_EQ(y, 2000);
        ui.RedrawEdit(nullptr, "1");
    }
    dlclose(ui.handle);
}

TEST(StagedTQUI, EveryDialogRefusesAMissingCallback)
{
    tqtest::StagedTQUI ui;
    std::string why;
    ASSERT_TRUE(ui.open(TQ_PATH_LIB_TQUI, &why)) << why;
    // Every window is there: a missing callback is refused.
    const unsigned long built[] = {
        ui.TQUI_InitToken(nullptr, nullptr, "label", 0),
        ui.TQUI_SuperInitToken(nullptr, nullptr, "label", 0),
        ui.TQUI_VerifyPin(nullptr, nullptr, 1, 1),
        ui.TQUI_ChangePin(nullptr, nullptr, 1, 1, 1),
        ui.TQUI_SetPin(nullptr, nullptr, 0),
        ui.TQUI_UnlockPin(nullptr, nullptr, 0),
        ui.TQUI_VerifyImportCertPin(nullptr, nullptr, 0),
    };
    for (unsigned long a : built)
        EXPECT_EQ(a, TQ_ERROR_INVALID_ARG);
    dlclose(ui.handle);
}
