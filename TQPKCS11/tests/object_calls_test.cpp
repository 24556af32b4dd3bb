// The object calls through the module's function list, in process: the case
// table of every class and key type, the rules, the session states and the
// arrays a host may get wrong (run under the sanitizers with the unit tests,
// so a read beyond a caller's buffer or a leak shows), and the purges of a
// logout and a close on one of two slots.
#include <gtest/gtest.h>

#include "ObjectCases.h"
#include "P11InProcess.h"

using namespace p11test;

namespace
{
class ObjectCalls : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_module.Ready()); }
    ObjectHost Host(CK_SLOT_ID slot)
    {
        return ObjectHost(
            m_module.List(),
            [this, slot](bool rw, CK_SESSION_HANDLE* h)
            { return m_module.Open(slot, CKF_SERIAL_SESSION | (rw ? CKF_RW_SESSION : 0), h); },
            [this](CK_SESSION_HANDLE h) { return m_module.Login(h); });
    }
    InProcessModule m_module{"calls"};
};
}  // namespace

TEST_F(ObjectCalls, TheCaseTable)
{
    ObjectHost host = Host(0);
    for (const ObjectCase& c : ObjectCases())
    {
        EXPECT_EQ(c.want, c.run(host)) << c.what;
        host.CloseAll();
    }
}

TEST_F(ObjectCalls, LogoutAndCloseOnOneSlotLeaveTheOther)
{
    ObjectHost a = Host(0), b = Host(1);
    EXPECT_EQ(TwoSlotsWant(), TwoSlots(a, b));
}
