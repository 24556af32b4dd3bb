// The flow library's context, compiled for a test root with doubles of its
// neighbours: the start in its order and the stop in the reverse one, every
// failure of the start releasing what it had bound, the settings and their
// defaults read once, the count over two bindings, the calls without
// function, the message box and the parent widget passed on, and the
// dialog library's own binding.
#include <dlfcn.h>

#include <functional>
#include <string>
#include <vector>

#include <QString>

#include <gtest/gtest.h>

#include "FlowContext.h"
#include "FlowTestSupport.h"
#include "SystemPath.h"
#include "TQResultCodes.h"
#include "TQUIExtendApi.h"

using flowtest::called;
using flowtest::callsOf;

namespace
{
const std::vector<std::string> kBindings = {"u.Loaded", "u.Unloaded", "ui.InitCtx",  "ui.FreeCtx",
                                            "k.Init",   "k.Free",     "u.ConfigPath"};

class Context : public flowtest::FlowRoot
{
protected:
    void SetUp() override
    {
        FlowRoot::SetUp();
        flowtest::writeConfig("[PIN]\nCachePIN = 0\n");
    }
};
}  // namespace

TEST_F(Context, StartsInOrderAndStopsInTheReverseOne)
{
    ASSERT_EQ(TQUIEx_InitCtx(), 1u);
    EXPECT_TRUE(tqflows::contextReady());
    EXPECT_EQ(callsOf(kBindings),
              (std::vector<std::string>{"u.Loaded", "ui.InitCtx", "k.Init 4", "u.ConfigPath"}));
    EXPECT_STREQ(g_szConfigFilePath, TQ_PATH_CONFIG_FILE);
    flowtest::script();
    EXPECT_EQ(TQUIEx_FreeCtx(), 0u);
    EXPECT_FALSE(tqflows::contextReady());
    EXPECT_EQ(callsOf(kBindings),
              (std::vector<std::string>{"k.Free 4", "ui.FreeCtx", "u.Unloaded"}));
}

// Each failing step ends the start with 0, and what it had bound is released
// again, the last first; a flow then finds no context.
TEST_F(Context, AFailedStartReleasesWhatItBound)
{
    struct Case
    {
        const char* what;
        std::function<void()> arrange;
        std::vector<std::string> bindings;
    };
    const std::vector<Case> cases = {
        {"no utility library", [] { flowtest::placeLibrary(TQ_PATH_LIB_TQUTIL, ""); }, {}},
        {"no dialog library",
         [] { flowtest::placeLibrary(TQ_PATH_LIB_TQUI, ""); },
         {"u.Loaded", "u.Unloaded"}},
        {"a dialog library without TQUI_FreeCtx",
         [] { flowtest::placeLibrary(TQ_PATH_LIB_TQUI, "ui-without-freectx"); },
         {"u.Loaded", "u.Unloaded"}},
        {"the dialog library not ready",
         [] { tqscript::state().uiInitResult = 0; },
         {"u.Loaded", "ui.InitCtx", "ui.FreeCtx", "u.Unloaded"}},
        {"no token kernel",
         [] { flowtest::placeLibrary(TQ_PATH_LIB_TQTOKENKERNEL, ""); },
         {"u.Loaded", "ui.InitCtx", "ui.FreeCtx", "u.Unloaded"}},
        {"the kernel's start fails",
         [] { tqscript::state().initResult = TQ_ERROR_INVALID_ARG; },
         {"u.Loaded", "ui.InitCtx", "k.Init 4", "k.Free 4", "ui.FreeCtx", "u.Unloaded"}},
        {"no configuration path",
         [] { tqscript::state().configPathRc = TQ_ERROR_INVALID_ARG; },
         {"u.Loaded", "ui.InitCtx", "k.Init 4", "u.ConfigPath", "k.Free 4", "ui.FreeCtx",
          "u.Unloaded"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        flowtest::script();
        flowtest::placeDoubles();
        c.arrange();
        EXPECT_EQ(TQUIEx_InitCtx(), 0u);
        EXPECT_FALSE(tqflows::contextReady());
        EXPECT_EQ(callsOf(kBindings), c.bindings);
        // Nothing of the failed start is left: the dialog library is closed.
        EXPECT_FALSE(flowtest::loaded(TQ_PATH_LIB_TQUI));
        EXPECT_EQ(TQUIEx_MessageBox("Pin_Locked", "MessageBox_Title_Notice", 16, 1),
                  TQ_ERROR_LIBRARY_MISSING);
        EXPECT_EQ(TQUIEx_SetParentHwnd(nullptr), TQ_ERROR_LIBRARY_MISSING);
        // The same process starts once the neighbour is there.
        flowtest::script();
        flowtest::placeDoubles();
        EXPECT_EQ(TQUIEx_InitCtx(), 1u);
        EXPECT_EQ(TQUIEx_FreeCtx(), 0u);
    }
}

TEST_F(Context, SettingsWithoutTheirKeysTakeTheDefaults)
{
    flowtest::writeConfig("[TQTokenInfo]\nCSPName = Flow Root\n");
    ASSERT_EQ(TQUIEx_InitCtx(), 1u);
    EXPECT_EQ(g_dwTranSignWaitTime, 60u);
    EXPECT_EQ(g_dwPINOperateWaitTime, 15u);
    EXPECT_EQ(g_dwCachePin, 0u);
    EXPECT_STREQ(g_szDefaultPin, "907352");
    EXPECT_STREQ(g_szDefaultSoPin, "");
    const tqflows::PinLimits limits = tqflows::pinLimits();
    EXPECT_EQ(limits.minLen, 6u);
    EXPECT_EQ(limits.maxLen, 8u);
}

// The values are read by the first start only; the PIN lengths at every use.
TEST_F(Context, SettingsAreReadOnceAndThePinLengthsAtEachUse)
{
    flowtest::writeConfig(
        "[TQTokenInfo]\nTranSignWaitTime = 90\n[PIN]\nPINOperateWaitTime = 7\n"
        "CachePIN = 1\nDefaultPIN = 13579246\nMinPinLen = 4\nMaxPinLen = 12\n");
    ASSERT_EQ(TQUIEx_InitCtx(), 1u);
    EXPECT_EQ(g_dwTranSignWaitTime, 90u);
    EXPECT_EQ(g_dwPINOperateWaitTime, 7u);
    EXPECT_EQ(g_dwCachePin, 1u);
    EXPECT_STREQ(g_szDefaultPin, "13579246");
    EXPECT_EQ(tqflows::pinLimits().minLen, 4u);
    EXPECT_EQ(tqflows::pinLimits().maxLen, 12u);

    flowtest::writeConfig(
        "[TQTokenInfo]\nTranSignWaitTime = 30\n[PIN]\nPINOperateWaitTime = 3\n"
        "CachePIN = 0\nDefaultPIN = 24681357\nMinPinLen = 7\nMaxPinLen = 9\n");
    ASSERT_EQ(TQUIEx_InitCtx(), 1u);  // counted, nothing read again
    EXPECT_EQ(g_dwPINOperateWaitTime, 7u);
    EXPECT_EQ(g_dwCachePin, 1u);
    EXPECT_STREQ(g_szDefaultPin, "13579246");
    EXPECT_EQ(tqflows::pinLimits().minLen, 7u);
    EXPECT_EQ(tqflows::pinLimits().maxLen, 9u);
    TQUIEx_FreeCtx();
    TQUIEx_FreeCtx();
    // The default PIN does not outlive the context.
    EXPECT_STREQ(g_szDefaultPin, "");
}

// Bound twice (the bank's host binds the library twice in one process):
// the first FreeCtx leaves everything bound, the second releases.
TEST_F(Context, TwoStartsNeedTwoStops)
{
    ASSERT_EQ(TQUIEx_InitCtx(), 1u);
    ASSERT_EQ(TQUIEx_InitCtx(), 1u);
    EXPECT_EQ(callsOf(kBindings),
              (std::vector<std::string>{"u.Loaded", "ui.InitCtx", "k.Init 4", "u.ConfigPath"}));
    TQUIEx_FreeCtx();
    EXPECT_TRUE(tqflows::contextReady());
    EXPECT_FALSE(called("ui.FreeCtx"));
    EXPECT_EQ(TQUIEx_MessageBox("Pin_Locked", "MessageBox_Title_Notice", 16, 1), 1u);
    TQUIEx_FreeCtx();
    EXPECT_FALSE(tqflows::contextReady());
    EXPECT_TRUE(called("ui.FreeCtx"));
    // A stop without a start changes nothing.
    flowtest::script();
    EXPECT_EQ(TQUIEx_FreeCtx(), 0u);
    EXPECT_TRUE(flowtest::calls().empty());
}

TEST_F(Context, TheMessageBoxAndTheParentWidgetArePassedOn)
{
    ASSERT_EQ(TQUIEx_InitCtx(), 1u);
    tqscript::state().boxAnswer = 2;
    EXPECT_EQ(TQUIEx_MessageBox("Pin_Locked", "MessageBox_Title_Notice", 49, 1), 2u);
    EXPECT_TRUE(called("ui.MessageBox Pin_Locked MessageBox_Title_Notice 49 1"));
    int widget = 0;
    EXPECT_EQ(TQUIEx_SetParentHwnd(&widget), 0u);
    char expected[64];
    snprintf(expected, sizeof expected, "ui.SetParentHwnd %p", static_cast<void*>(&widget));
    EXPECT_TRUE(called(expected));
}

// Whatever the state, before a start, while ready and after the stop.
TEST_F(Context, CallsWithoutFunctionAnswerTheirFixedValues)
{
    for (int phase = 0; phase < 3; ++phase)
    {
        SCOPED_TRACE(phase);
        if (phase == 1)
        {
            ASSERT_EQ(TQUIEx_InitCtx(), 1u);
        }
        if (phase == 2)
            TQUIEx_FreeCtx();
        flowtest::script();
        EXPECT_EQ(TQUIEx_SelectDevice(), 0u);
        EXPECT_EQ(TQUIEx_SetSignalFlag(), 0u);
        EXPECT_EQ(TQUIEx_OverRideContainer(), 1u);
        EXPECT_EQ(TQUIEx_ImportCert(), TQ_ERROR_FAILED);
        EXPECT_EQ(TQUIEx_SetSysLangPath("/elsewhere/"), 0u);
        void* hDevice = nullptr;
        void* hKey = nullptr;
        // No key daemon runs from the root: nothing is asked.
        EXPECT_EQ(TQUIEx_SignalVerifyPin(&hDevice, &hKey, 255), TQ_ERROR_FAILED);
        EXPECT_TRUE(flowtest::calls().empty()) << "no neighbour is called";
    }
}

TEST_F(Context, TheDialogLibrarysOwnBinding)
{
    flowtest::startLog();
    EXPECT_EQ(LoadTQUILib(), 1u);
    EXPECT_TRUE(called("ui.InitCtx"));
    EXPECT_EQ(FreeTQUILib(), 1u);
    EXPECT_TRUE(called("ui.FreeCtx"));
    EXPECT_EQ(FreeTQUILib(), 0u) << "nothing left to release";

    tqscript::state().uiInitResult = 2;  // only bit 0 counts
    EXPECT_EQ(LoadTQUILib(), 0u);
    FreeTQUILib();

    flowtest::placeLibrary(TQ_PATH_LIB_TQUI, "ui-without-freectx");
    flowtest::script();
    EXPECT_EQ(LoadTQUILib(), 0u);
    EXPECT_FALSE(called("ui.InitCtx"));
    FreeTQUILib();
    EXPECT_NE(flowtest::logText().find("GetProcAddress(TQUI_FreeCtx) Failed!"), std::string::npos);

    // A missing library: the loader's reason goes to the debug log, never to
    // standard output (the native-messaging host's channel).
    flowtest::placeLibrary(TQ_PATH_LIB_TQUI, "");
    testing::internal::CaptureStdout();
    EXPECT_EQ(LoadTQUILib(), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    const std::string log = flowtest::logText();
    EXPECT_NE(log.find("LoadLibrary TQUI Failed!"), std::string::npos) << log;
    EXPECT_NE(log.find("No such file or directory"), std::string::npos) << log;
    FreeTQUILib();
}

// The context's dialog library is the context's to release: FreeTQUILib
// refuses it while the context holds it, and every dialog flow still shows
// its window; once the context has ended, nothing is left to release.
TEST_F(Context, FreeTQUILibLeavesTheContextsDialogLibraryBound)
{
    ASSERT_EQ(TQUIEx_InitCtx(), 1u);
    flowtest::script();
    EXPECT_EQ(FreeTQUILib(), 0u);
    EXPECT_FALSE(called("ui.FreeCtx"));
    EXPECT_TRUE(flowtest::loaded(TQ_PATH_LIB_TQUI));
    void* const dev = reinterpret_cast<void*>(0x5151);
    const struct
    {
        const char* what;
        std::function<unsigned long()> flow;
        unsigned long rc;
        const char* window;
    } flows[] = {
        {"verify", [&] { return TQUIEx_VerifyPin(dev, 1); }, TQ_ERROR_FAILED, "ui.VerifyPin"},
        {"change", [&] { return TQUIEx_ChangePin(dev, 1); }, TQ_ERROR_FAILED, "ui.ChangePin"},
        {"set", [&] { return TQUIEx_SetPin(dev, 1); }, TQ_ERROR_FAILED, "ui.SetPin"},
        {"unlock", [&] { return TQUIEx_UnlockPin(dev); }, TQ_ERROR_FAILED, "ui.UnlockPin"},
        {"label", [&] { return TQUIEx_ChangeDevName(dev, nullptr); }, TQ_ERROR_FAILED,
         "ui.ChangeDevName"},
        {"information", [&] { return TQUIEx_ShowDevInfo(dev); }, 0, "ui.ShowDevInfo"},
        {"initialise", [&] { return TQUIEx_InitToken(dev, "KEY"); }, TQ_ERROR_FAILED,
         "ui.InitToken"},
        {"secure initialise", [&] { return TQUIEx_SuperInitToken(dev, "KEY"); }, TQ_ERROR_FAILED,
         "ui.SuperInitToken"},
        {"message box",
         [] { return TQUIEx_MessageBox("Pin_Locked", "MessageBox_Title_Notice", 16, 1); }, 1,
         "ui.MessageBox"},
        {"parent", [] { return TQUIEx_SetParentHwnd(nullptr); }, 0, "ui.SetParentHwnd"},
    };
    for (const auto& f : flows)
    {
        SCOPED_TRACE(f.what);
        flowtest::script();
        EXPECT_EQ(f.flow(), f.rc);
        EXPECT_EQ(flowtest::countOf(f.window), 1u);
    }
    TQUIEx_FreeCtx();
    EXPECT_FALSE(flowtest::loaded(TQ_PATH_LIB_TQUI));
    EXPECT_EQ(FreeTQUILib(), 0u);
    EXPECT_EQ(TQUIEx_MessageBox("Pin_Locked", "MessageBox_Title_Notice", 16, 1),
              TQ_ERROR_LIBRARY_MISSING);
}

TEST(TextHelper, CharToQStringReplacesTheContent)
{
    QString text = "before";
    EXPECT_EQ(CharToQString("\xe4\xb8\xad PIN", text), 0u);
    EXPECT_EQ(text, QString::fromUtf8("\xe4\xb8\xad PIN"));
    EXPECT_EQ(CharToQString(nullptr, text), 0u);
    EXPECT_TRUE(text.isEmpty());
}
