// libTQP11UI in the hosts its windows load into, each on an X server of the
// test's own: a Qt program with Qt's GTK 3 platform theme, and a Python
// program with GTK 3. Each runs two waits whose windows appear and go; the
// host exits 0 and nothing warns.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "RunTool.h"
#include "XvfbServer.h"

namespace
{
void expectQuiet(const std::string& out)
{
    for (const char* bad :
         {"GLib-GObject", "-CRITICAL", "-WARNING", "cannot register", "Segmentation", "Aborted"})
        EXPECT_EQ(out.find(bad), std::string::npos) << bad << " in:\n" << out;
}

void expectTwoWaits(const std::string& out)
{
    EXPECT_NE(out.find("wait 1 result 0 seen 1 gone 1"), std::string::npos) << out;
    EXPECT_NE(out.find("wait 2 result 0 seen 1 gone 1"), std::string::npos) << out;
}

TEST(P11uiHostsTest, QtProgramWithTheGtk3PlatformTheme)
{
    const tqtest::ToolResult r =
        tqtest::RunTool({TQ_QT_HOST, TQ_P11UI_LIBRARY, TQ_WAITKEY_GIF},
                        {"QT_QPA_PLATFORM=xcb", "QT_QPA_PLATFORMTHEME=gtk3"}, "", 60000);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("gtk3 in the process before the library: 1"), std::string::npos) << r.out;
    expectTwoWaits(r.out);
    // Qt's own timers ran while the windows' main loops did.
    EXPECT_NE(r.out.find("wait 1 result 0 seen 1 gone 1 qt-timer 1"), std::string::npos) << r.out;
    expectQuiet(r.out);
}

TEST(P11uiHostsTest, PythonGtk3Program)
{
    const tqtest::ToolResult r = tqtest::RunTool(
        {TQ_PYTHON3_GI, TQ_GTK_HOST_SCRIPT, TQ_P11UI_LIBRARY, TQ_WAITKEY_GIF}, {}, "", 60000);
    EXPECT_EQ(r.status, 0) << r.out;
    expectTwoWaits(r.out);
    expectQuiet(r.out);
}
}  // namespace

int main(int argc, char** argv)
{
    tqtest::XvfbServer server;
    if (!server.start(TQ_XVFB, "1280x1024x24"))
    {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
