// The script the doubles play, and main(): inside a QApplication
// (offscreen), or without any in a probe (TQ_FLOWS_PROBE set), where a test
// sees what the flows do in a host that has none.
#include <cstdlib>

#include <gtest/gtest.h>

#include "FlowScript.h"
#include "UiTestSupport.h"

namespace tqscript
{
State& state()
{
    // Never destroyed: a double unloaded at exit may still record.
    static State* s = new State();
    return *s;
}
}  // namespace tqscript

int main(int argc, char** argv)
{
    if (getenv("TQ_FLOWS_PROBE") != nullptr)
    {
        ::testing::InitGoogleTest(&argc, argv);
        return RUN_ALL_TESTS();
    }
    return tqtest::runInQApplication(argc, argv);
}
