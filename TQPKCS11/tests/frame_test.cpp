// The call frame of the 68 entry points, in process: the function list, the
// answers before initialisation, the argument, mechanism, session, token and
// operation tests in their order, the rules that end an operation, a call
// from the thread that holds the process mutex, and the module's tables and
// text conversions.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "LoadTQToken.h"
#include "MechList.h"
#include "P11Session.h"
#include "P11State.h"
#include "P11Util.h"
#include "SessionPin.h"
#include "SessionTree.h"
#include "TQTokenInfo.h"
#include "TokenInfo.h"

namespace
{
// One scratch buffer serves as data, output, PIN, label and attribute value at once. It has static
// storage and therefore starts zeroed. A call that writes output changes what later calls send, so
// no test here may rely on its contents.
CK_BYTE g_buf[64];
// Both input and output: it starts at 64, but a call may overwrite it. After C_GetMechanismList
// with a null list it holds the mechanism count, 57. It is not set back between calls, so
// expectations must not depend on its value.
CK_ULONG g_len = sizeof g_buf;
// This mechanism is on the module's list, so it passes the list test wherever it is sent, even to
// C_DigestInit or C_GenerateKey. That lets those calls go on to the session and token tests.
CK_MECHANISM g_rsa = {CKM_RSA_PKCS, nullptr, 0};
CK_MECHANISM g_sha224 = {CKM_SHA224, nullptr, 0};  // not in the mechanism list
// The value is the first 4 bytes of g_buf, so a call that writes to the buffer also changes this
// attribute.
CK_ATTRIBUTE g_attr = {CKA_LABEL, g_buf, 4};
CK_OBJECT_HANDLE g_handles[8];

// Every entry point but C_Initialize and C_GetFunctionList, called with
// plausible arguments on session h.
std::map<std::string, std::function<CK_RV(CK_SESSION_HANDLE)>> Calls()
{
    // Captured by value in the lambdas, because the map outlives this function. The map is keyed
    // by name, so a loop over it runs in alphabetical order and not in the order written here:
    // C_CancelFunction comes first, and C_Finalize runs before C_GetInfo.
    CK_OBJECT_HANDLE o = 1;
    // The output structures are static so that the returned lambdas can write to them after this
    // function has returned, with no capture needed.
    static CK_SLOT_ID slot;
    static CK_INFO info;
    static CK_SLOT_INFO slotInfo;
    static CK_TOKEN_INFO tokenInfo;
    static CK_MECHANISM_INFO mechInfo;
    static CK_SESSION_INFO sessionInfo;
    static CK_SESSION_HANDLE newSession;
    static CK_OBJECT_HANDLE handle;
    // Not null and passed with length 6, so the PIN calls get past their null tests. C_InitToken
    // receives the same pointer as its label.
    CK_UTF8CHAR* pin = g_buf;
    // A std::map drops a second entry with the same name without a word. A name pasted twice would
    // therefore lose a call, which the test of the map's size against 66 (68 less the two left
    // out) brings to light.
    return {
        {"C_Finalize", [](CK_SESSION_HANDLE) { return C_Finalize(nullptr); }},
        {"C_GetInfo", [](CK_SESSION_HANDLE) { return C_GetInfo(&info); }},
        {"C_GetSlotList",
         [](CK_SESSION_HANDLE) { return C_GetSlotList(CK_FALSE, nullptr, &g_len); }},
        {"C_GetSlotInfo", [](CK_SESSION_HANDLE) { return C_GetSlotInfo(0, &slotInfo); }},
        {"C_GetTokenInfo", [](CK_SESSION_HANDLE) { return C_GetTokenInfo(0, &tokenInfo); }},
        {"C_GetMechanismList",
         [](CK_SESSION_HANDLE) { return C_GetMechanismList(0, nullptr, &g_len); }},
        {"C_GetMechanismInfo",
         [](CK_SESSION_HANDLE) { return C_GetMechanismInfo(0, CKM_RSA_PKCS, &mechInfo); }},
        {"C_InitToken", [pin](CK_SESSION_HANDLE) { return C_InitToken(0, pin, 6, pin); }},
        {"C_InitPIN", [pin](CK_SESSION_HANDLE h) { return C_InitPIN(h, pin, 6); }},
        {"C_SetPIN", [pin](CK_SESSION_HANDLE h) { return C_SetPIN(h, pin, 6, pin, 6); }},
        {"C_OpenSession", [](CK_SESSION_HANDLE)
         { return C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &newSession); }},
        {"C_CloseSession", [](CK_SESSION_HANDLE h) { return C_CloseSession(h); }},
        {"C_CloseAllSessions", [](CK_SESSION_HANDLE) { return C_CloseAllSessions(0); }},
        {"C_GetSessionInfo", [](CK_SESSION_HANDLE h) { return C_GetSessionInfo(h, &sessionInfo); }},
        {"C_GetOperationState",
         [](CK_SESSION_HANDLE h) { return C_GetOperationState(h, g_buf, &g_len); }},
        {"C_SetOperationState",
         [](CK_SESSION_HANDLE h) { return C_SetOperationState(h, g_buf, 8, 0, 0); }},
        {"C_Login", [pin](CK_SESSION_HANDLE h) { return C_Login(h, CKU_USER, pin, 6); }},
        {"C_Logout", [](CK_SESSION_HANDLE h) { return C_Logout(h); }},
        {"C_CreateObject",
         [](CK_SESSION_HANDLE h) { return C_CreateObject(h, &g_attr, 1, &handle); }},
        {"C_CopyObject",
         [o](CK_SESSION_HANDLE h) { return C_CopyObject(h, o, &g_attr, 1, &handle); }},
        {"C_DestroyObject", [o](CK_SESSION_HANDLE h) { return C_DestroyObject(h, o); }},
        {"C_GetObjectSize", [o](CK_SESSION_HANDLE h) { return C_GetObjectSize(h, o, &g_len); }},
        {"C_GetAttributeValue",
         [o](CK_SESSION_HANDLE h) { return C_GetAttributeValue(h, o, &g_attr, 1); }},
        {"C_SetAttributeValue",
         [o](CK_SESSION_HANDLE h) { return C_SetAttributeValue(h, o, &g_attr, 1); }},
        {"C_FindObjectsInit", [](CK_SESSION_HANDLE h) { return C_FindObjectsInit(h, &g_attr, 1); }},
        {"C_FindObjects", [](CK_SESSION_HANDLE h) { return C_FindObjects(h, &handle, 1, &g_len); }},
        {"C_FindObjectsFinal", [](CK_SESSION_HANDLE h) { return C_FindObjectsFinal(h); }},
        {"C_EncryptInit", [o](CK_SESSION_HANDLE h) { return C_EncryptInit(h, &g_rsa, o); }},
        {"C_Encrypt", [](CK_SESSION_HANDLE h) { return C_Encrypt(h, g_buf, 8, g_buf, &g_len); }},
        {"C_EncryptUpdate",
         [](CK_SESSION_HANDLE h) { return C_EncryptUpdate(h, g_buf, 8, g_buf, &g_len); }},
        {"C_EncryptFinal", [](CK_SESSION_HANDLE h) { return C_EncryptFinal(h, g_buf, &g_len); }},
        {"C_DecryptInit", [o](CK_SESSION_HANDLE h) { return C_DecryptInit(h, &g_rsa, o); }},
        {"C_Decrypt", [](CK_SESSION_HANDLE h) { return C_Decrypt(h, g_buf, 8, g_buf, &g_len); }},
        {"C_DecryptUpdate",
         [](CK_SESSION_HANDLE h) { return C_DecryptUpdate(h, g_buf, 8, g_buf, &g_len); }},
        {"C_DecryptFinal", [](CK_SESSION_HANDLE h) { return C_DecryptFinal(h, g_buf, &g_len); }},
        {"C_DigestInit", [](CK_SESSION_HANDLE h) { return C_DigestInit(h, &g_rsa); }},
        {"C_Digest", [](CK_SESSION_HANDLE h) { return C_Digest(h, g_buf, 8, g_buf, &g_len); }},
        {"C_DigestUpdate", [](CK_SESSION_HANDLE h) { return C_DigestUpdate(h, g_buf, 8); }},
        {"C_DigestKey", [o](CK_SESSION_HANDLE h) { return C_DigestKey(h, o); }},
        {"C_DigestFinal", [](CK_SESSION_HANDLE h) { return C_DigestFinal(h, g_buf, &g_len); }},
        {"C_SignInit", [o](CK_SESSION_HANDLE h) { return C_SignInit(h, &g_rsa, o); }},
        {"C_Sign", [](CK_SESSION_HANDLE h) { return C_Sign(h, g_buf, 8, g_buf, &g_len); }},
        {"C_SignUpdate", [](CK_SESSION_HANDLE h) { return C_SignUpdate(h, g_buf, 8); }},
        {"C_SignFinal", [](CK_SESSION_HANDLE h) { return C_SignFinal(h, g_buf, &g_len); }},
        {"C_SignRecoverInit", [o](CK_SESSION_HANDLE h) { return C_SignRecoverInit(h, &g_rsa, o); }},
        {"C_SignRecover",
         [](CK_SESSION_HANDLE h) { return C_SignRecover(h, g_buf, 8, g_buf, &g_len); }},
        {"C_VerifyInit", [o](CK_SESSION_HANDLE h) { return C_VerifyInit(h, &g_rsa, o); }},
        {"C_Verify", [](CK_SESSION_HANDLE h) { return C_Verify(h, g_buf, 8, g_buf, 8); }},
        {"C_VerifyUpdate", [](CK_SESSION_HANDLE h) { return C_VerifyUpdate(h, g_buf, 8); }},
        {"C_VerifyFinal", [](CK_SESSION_HANDLE h) { return C_VerifyFinal(h, g_buf, 8); }},
        {"C_VerifyRecoverInit",
         [o](CK_SESSION_HANDLE h) { return C_VerifyRecoverInit(h, &g_rsa, o); }},
        {"C_VerifyRecover",
         [](CK_SESSION_HANDLE h) { return C_VerifyRecover(h, g_buf, 8, g_buf, &g_len); }},
        {"C_DigestEncryptUpdate",
         [](CK_SESSION_HANDLE h) { return C_DigestEncryptUpdate(h, g_buf, 8, g_buf, &g_len); }},
        {"C_DecryptDigestUpdate",
         [](CK_SESSION_HANDLE h) { return C_DecryptDigestUpdate(h, g_buf, 8, g_buf, &g_len); }},
        {"C_SignEncryptUpdate",
         [](CK_SESSION_HANDLE h) { return C_SignEncryptUpdate(h, g_buf, 8, g_buf, &g_len); }},
        {"C_DecryptVerifyUpdate",
         [](CK_SESSION_HANDLE h) { return C_DecryptVerifyUpdate(h, g_buf, 8, g_buf, &g_len); }},
        {"C_GenerateKey",
         [](CK_SESSION_HANDLE h) { return C_GenerateKey(h, &g_rsa, &g_attr, 1, &handle); }},
        {"C_GenerateKeyPair", [](CK_SESSION_HANDLE h)
         { return C_GenerateKeyPair(h, &g_rsa, &g_attr, 1, &g_attr, 1, &handle, &handle); }},
        {"C_WrapKey",
         [o](CK_SESSION_HANDLE h) { return C_WrapKey(h, &g_rsa, o, o, g_buf, &g_len); }},
        {"C_UnwrapKey", [o](CK_SESSION_HANDLE h)
         { return C_UnwrapKey(h, &g_rsa, o, g_buf, 8, &g_attr, 1, &handle); }},
        {"C_DeriveKey",
         [o](CK_SESSION_HANDLE h) { return C_DeriveKey(h, &g_rsa, o, &g_attr, 1, &handle); }},
        {"C_SeedRandom", [](CK_SESSION_HANDLE h) { return C_SeedRandom(h, g_buf, 8); }},
        {"C_GenerateRandom", [](CK_SESSION_HANDLE h) { return C_GenerateRandom(h, g_buf, 8); }},
        {"C_GetFunctionStatus", [](CK_SESSION_HANDLE h) { return C_GetFunctionStatus(h); }},
        {"C_CancelFunction", [](CK_SESSION_HANDLE h) { return C_CancelFunction(h); }},
        {"C_WaitForSlotEvent",
         [](CK_SESSION_HANDLE) { return C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr); }},
    };
}

// The library marked initialised without its bindings: the frame's tests
// after step 2 run, the slot calls (which need the slot table) do not.
class Initialised : public ::testing::Test
{
protected:
    // Sets the flag directly and does not call C_Initialize, so the bindings and the slot table
    // stay unset. A test may clear the flag for a while but has to set it again before it makes
    // calls that need it.
    void SetUp() override { g_bInitialized.store(true); }
    void TearDown() override
    {
        // The flag is process-wide, and tests outside this fixture expect it to be clear, so it is
        // put back after each test.
        g_bInitialized.store(false);
        // The loop reads s->handle from each record, so a record made by Session() must still
        // exist when its test ends. The tests use C_CloseSession on sessions from session_mgr_new,
        // not on these.
        for (p11_session* s : m_sessions)
            delete session_mgr_remove(s->handle);
        m_sessions.clear();
        // The handles given out again from 1.
        session_mgr_close_every_session();
    }
    // A record in the table under the handle it is given.
    p11_session* Session(CK_SESSION_HANDLE h, CK_SLOT_ID slot = 0, void* device = nullptr)
    {
        p11_session* s = new p11_session();
        // The slot is written into the record directly and not checked here, which is how a test
        // gets a session on slot 7 although the module accepts slots 0 to 3.
        s->obj.session_info.slotID = slot;
        s->hDevice = device;
        // The table chooses the handle while adding the record; h is just what the test expects to
        // get. EXPECT is used because the ASSERT macros return without a value and so cannot stand
        // in a function that returns a pointer.
        EXPECT_EQ(CKR_OK, session_mgr_add(s));
        EXPECT_EQ(h, s->handle);
        m_sessions.push_back(s);
        return s;
    }
    // The records made by Session(), owned by the fixture and deleted in TearDown.
    std::vector<p11_session*> m_sessions;
};
}  // namespace

// Runs without the fixture, so it also shows that the function list can be had before
// initialisation. A null pointer to receive it is an argument fault.
TEST(FunctionList, Version220AndTheEntryPointsInOrder)
{
    CK_FUNCTION_LIST_PTR list = nullptr;
    ASSERT_EQ(CKR_ARGUMENTS_BAD, C_GetFunctionList(nullptr));
    ASSERT_EQ(CKR_OK, C_GetFunctionList(&list));
    EXPECT_EQ(2, list->version.major);
    EXPECT_EQ(20, list->version.minor);
    // Five entries are compared by address, the first and the last among them. An entry left out
    // or swapped in the table would shift a function into the wrong member, and these comparisons
    // would show it.
    EXPECT_EQ(&C_Initialize, list->C_Initialize);
    EXPECT_EQ(&C_GetTokenInfo, list->C_GetTokenInfo);
    EXPECT_EQ(&C_SignInit, list->C_SignInit);
    EXPECT_EQ(&C_DecryptVerifyUpdate, list->C_DecryptVerifyUpdate);
    EXPECT_EQ(&C_WaitForSlotEvent, list->C_WaitForSlotEvent);
    // 68 pointers after the version, none null.
    auto* first = reinterpret_cast<void* const*>(&list->C_Initialize);
    // The members have different function types, so the table is walked as plain pointers, which
    // relies on their lying one after another at equal size. The distance from first to last is
    // 67, which makes 68 entries with both ends counted.
    auto* last = reinterpret_cast<void* const*>(&list->C_WaitForSlotEvent);
    EXPECT_EQ(67, last - first);
    for (auto* p = first; p <= last; ++p)
        EXPECT_NE(nullptr, *p) << "entry " << (p - first);
}

// Outside the fixture, so the flag is clear. Session 1 does not exist either, and the answer shows
// that the initialised test comes before the session test.
TEST(Frame, EveryCallButTwoAnswersNotInitialisedBefore)
{
    auto calls = Calls();
    EXPECT_EQ(66u, calls.size());
    for (auto& c : calls)
        EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, c.second(1)) << c.first;
    // pReserved has to be null under PKCS #11, so these arguments are wrong in themselves. The
    // test asks just for some failure, since which code comes back depends on how the bindings
    // fail. The C_GetSlotList call after it shows that the failed attempt left the module
    // uninitialised.
    CK_C_INITIALIZE_ARGS bad = {};
    bad.pReserved = &bad;
    // Without a key daemon the bindings fail first, whatever the arguments.
    EXPECT_NE(CKR_OK, C_Initialize(&bad));
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, C_GetSlotList(CK_FALSE, nullptr, &g_len));
}

TEST_F(Initialised, UnknownSessionsAndCallsNotBuilt)
{
    // Calls with a session: CKR_SESSION_HANDLE_INVALID for a handle that names
    // none; calls without one: their own answers.
    const std::map<std::string, CK_RV> own = {
        {"C_Finalize", CKR_CRYPTOKI_NOT_INITIALIZED},  // no anchor
        {"C_GetInfo", CKR_OK},
        {"C_GetSlotList", CKR_CRYPTOKI_NOT_INITIALIZED},
        {"C_GetSlotInfo", CKR_CRYPTOKI_NOT_INITIALIZED},
        {"C_GetTokenInfo", CKR_CRYPTOKI_NOT_INITIALIZED},
        {"C_WaitForSlotEvent", CKR_CRYPTOKI_NOT_INITIALIZED},
        {"C_GetMechanismList", CKR_OK},
        {"C_GetMechanismInfo", CKR_OK},
        {"C_InitToken", CKR_FUNCTION_FAILED},  // no key to read
        {"C_OpenSession", CKR_DEVICE_ERROR},   // no key to open
        {"C_CloseAllSessions", CKR_OK},
        {"C_SeedRandom", CKR_OK},
        {"C_GetFunctionStatus", CKR_FUNCTION_NOT_PARALLEL},
        {"C_CancelFunction", CKR_FUNCTION_NOT_PARALLEL},
    };
    // The temporary map lives as long as the loop. C_Finalize runs in the middle of it and fails,
    // and the calls after it still find the module initialised, so a failed C_Finalize leaves the
    // flag as it was.
    for (auto& c : Calls())
    {
        // Just the exceptions are listed in the table above. A new entry point that takes a
        // session needs no line there, because a name that is not found is expected to answer
        // CKR_SESSION_HANDLE_INVALID.
        auto it = own.find(c.first);
        CK_RV want = it != own.end() ? it->second : CKR_SESSION_HANDLE_INVALID;
        EXPECT_EQ(want, c.second(77)) << c.first;
    }
}

TEST_F(Initialised, ArgumentsMechanismAndSessionInTheirOrder)
{
    // The call is held as a function so that it runs in the loop below, where a failure can be
    // reported with its description.
    struct Case
    {
        const char* what;
        std::function<CK_RV()> call;
        CK_RV want;
    };
    // No record has this handle, so the session test is certain to fail once it is reached. Any
    // other answer therefore proves that an earlier test stopped the call, and
    // CKR_SESSION_HANDLE_INVALID proves that the tests before it were passed.
    const CK_SESSION_HANDLE unknown = 99;
    const std::vector<Case> cases = {
        {"null data before an unknown session",
         [&] { return C_Encrypt(unknown, nullptr, 8, g_buf, &g_len); }, CKR_ARGUMENTS_BAD},
        {"null length pointer", [&] { return C_Sign(unknown, g_buf, 8, g_buf, nullptr); },
         CKR_ARGUMENTS_BAD},
        {"mechanism outside the list, unknown session: encrypt",
         [&] { return C_EncryptInit(unknown, &g_sha224, 1); }, CKR_MECHANISM_INVALID},
        {"the same for verify", [&] { return C_VerifyInit(unknown, &g_sha224, 1); },
         CKR_MECHANISM_INVALID},
        {"the same for digest", [&] { return C_DigestInit(unknown, &g_sha224); },
         CKR_MECHANISM_INVALID},
        {"sign tests the session first", [&] { return C_SignInit(unknown, &g_sha224, 1); },
         CKR_SESSION_HANDLE_INVALID},
        {"sign recover does not", [&] { return C_SignRecoverInit(unknown, &g_sha224, 1); },
         CKR_MECHANISM_INVALID},
        {"null mechanism", [&] { return C_SignInit(unknown, nullptr, 1); }, CKR_ARGUMENTS_BAD},
        {"digest update: null with 0 bytes is no argument fault",
         [&] { return C_DigestUpdate(unknown, nullptr, 0); }, CKR_SESSION_HANDLE_INVALID},
        {"digest update: null with bytes", [&] { return C_DigestUpdate(unknown, nullptr, 4); },
         CKR_ARGUMENTS_BAD},
        {"generate key: null template with a count",
         [&] { return C_GenerateKey(unknown, &g_rsa, nullptr, 1, &g_len); }, CKR_ARGUMENTS_BAD},
        {"generate key: null template, count 0",
         [&] { return C_GenerateKey(unknown, &g_rsa, nullptr, 0, &g_len); },
         CKR_SESSION_HANDLE_INVALID},
        {"unwrap: length 0",
         [&] { return C_UnwrapKey(unknown, &g_rsa, 1, g_buf, 0, nullptr, 0, &g_len); },
         CKR_ARGUMENTS_BAD},
        {"seed: null with bytes", [&] { return C_SeedRandom(unknown, nullptr, 4); },
         CKR_ARGUMENTS_BAD},
        {"random: null with bytes", [&] { return C_GenerateRandom(unknown, nullptr, 4); },
         CKR_ARGUMENTS_BAD},
        {"random: null with 0 bytes", [&] { return C_GenerateRandom(unknown, nullptr, 0); },
         CKR_SESSION_HANDLE_INVALID},
        {"info: null", [&] { return C_GetInfo(nullptr); }, CKR_ARGUMENTS_BAD},
        {"mechanism list: null count", [&] { return C_GetMechanismList(0, nullptr, nullptr); },
         CKR_FUNCTION_FAILED},
        {"mechanism list: slot 4", [&] { return C_GetMechanismList(4, nullptr, &g_len); },
         CKR_SLOT_ID_INVALID},
        {"mechanism info: null", [&] { return C_GetMechanismInfo(0, CKM_RSA_PKCS, nullptr); },
         CKR_FUNCTION_FAILED},
        {"mechanism info: slot 4",
         [&]
         {
             // Left uninitialised, because the call is refused and its return code is all that is
             // looked at.
             CK_MECHANISM_INFO i;
             return C_GetMechanismInfo(4, CKM_RSA_PKCS, &i);
         },
         CKR_SLOT_ID_INVALID},
        {"mechanism info: unlisted",
         [&]
         {
             CK_MECHANISM_INFO i;
             return C_GetMechanismInfo(0, CKM_SHA224, &i);
         },
         CKR_MECHANISM_INVALID},
        {"second initialisation", [&] { return C_Initialize(nullptr); },
         CKR_CRYPTOKI_ALREADY_INITIALIZED},
    };
    // EXPECT lets the remaining cases run after one fails. The last case shows the initialised
    // flag being tested ahead of the bindings, since they could not have been loaded here.
    for (const Case& c : cases)
        EXPECT_EQ(c.want, c.call()) << c.what;
}

// Each of the three sessions is built to fail one step of the token check: the slot range, the
// device, the kernel's answer. Session 1 has no device as well as a bad slot, and its answer is
// CKR_SLOT_ID_INVALID, so the slot is tested first.
TEST_F(Initialised, TokenCheckAndOperationTests)
{
    Session(1, 7);                           // slot out of range
    Session(2, 0, nullptr);                  // no device
    // The replacement function below ignores its arguments, so any address that is not null can
    // serve as the device.
    p11_session* s = Session(3, 0, &g_buf);  // a device the kernel refuses
    // A lambda without captures converts to the plain function pointer that the binding needs. The
    // value it returns is one the module has no name for, so it can be recognised when it comes
    // back through C_CreateObject.
    auto refuse = [](void*, unsigned char*, unsigned long*) -> unsigned long
    { return 0x10000004UL; };
    // The binding is a global pointer shared by the whole process. It has to be restored further
    // down, or later tests would call the replacement. The lines in between use EXPECT, since an
    // ASSERT that failed would return early and skip the restoring.
    PFN_TQToken_GetTokenInfo saved = TQToken_GetTokenInfo;
    TQToken_GetTokenInfo = refuse;
    EXPECT_EQ(CKR_SLOT_ID_INVALID, C_EncryptInit(1, &g_rsa, 1));
    EXPECT_EQ(CKR_DEVICE_ERROR, C_DigestInit(2, &g_rsa));
    // g_len receives the new object's handle here, which works because a handle and a length are
    // the same integer type. The call is refused, so no handle is expected.
    EXPECT_EQ(0x10000004UL, C_CreateObject(3, &g_attr, 1, &g_len));  // the kernel's code unchanged
    // An active context is tested after the token check.
    s->op[P11_OP_SIGN].active = CK_TRUE;
    // With the sign context already active, a test of the context ahead of the token check would
    // have answered CKR_OPERATION_ACTIVE.
    EXPECT_EQ(0x10000004UL, C_SignInit(3, &g_rsa, 1));
    TQToken_GetTokenInfo = saved;

    // Continuing without an active context; C_GetObjectSize has no token check.
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, C_Encrypt(3, g_buf, 8, g_buf, &g_len));
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, C_VerifyFinal(3, g_buf, 8));
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, C_DigestFinal(3, g_buf, &g_len));
    // The session is found, and handle 1 names no object in it.
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, C_GetObjectSize(3, 1, &g_len));
    // Sign recovery needs the context started for recovery.
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, C_SignRecover(3, g_buf, 8, g_buf, &g_len));
    // The sign context is still active from the step above, so the missing recover flag is what
    // stopped the call before this line. With the flag set the call goes past the frame.
    s->op[P11_OP_SIGN].recover = CK_TRUE;
    // The frame passes it on: the sign manager's own record is not active.
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, C_SignRecover(3, g_buf, 8, g_buf, &g_len));
    // A search already active.
    s->obj.find_active = CK_TRUE;
    // The search has its own flag in obj, apart from the op array, so the sign context that is
    // still active does not affect it.
    EXPECT_EQ(CKR_OPERATION_ACTIVE, C_FindObjectsInit(3, &g_attr, 1));
    // Cleared again so that the session does not go into TearDown with a search marked active.
    s->obj.find_active = CK_FALSE;
}

TEST_F(Initialised, FailuresEndOperationsByTheirRule)
{
    // The record has no device. The continuing calls below still reach the operation test and the
    // managers, so they make no token check.
    p11_session* s = Session(1);
    // One row for each rule: op is the context marked active beforehand, and ended tells whether
    // the call must have cleared it. The text in brackets names the rule that applies.
    struct Case
    {
        const char* what;
        P11Op op;
        std::function<CK_RV()> call;
        bool ended;
    };
    // The managers answer CKR_OPERATION_NOT_INITIALIZED (their own records
    // are idle): a failure that ends the operation under every rule but
    // never.
    const std::vector<Case> cases = {
        {"encrypt (E)", P11_OP_ENCRYPT, [] { return C_Encrypt(1, g_buf, 8, g_buf, &g_len); }, true},
        {"encrypt update (any error but 0x150)", P11_OP_ENCRYPT,
         [] { return C_EncryptUpdate(1, g_buf, 8, g_buf, &g_len); }, true},
        {"decrypt final (E)", P11_OP_DECRYPT, [] { return C_DecryptFinal(1, nullptr, &g_len); },
         true},
        {"sign update (any error)", P11_OP_SIGN, [] { return C_SignUpdate(1, g_buf, 8); }, true},
        {"verify (always)", P11_OP_VERIFY, [] { return C_Verify(1, g_buf, 8, g_buf, 8); }, true},
        {"digest (never)", P11_OP_DIGEST, [] { return C_Digest(1, g_buf, 8, g_buf, &g_len); },
         false},
        {"digest update (never)", P11_OP_DIGEST, [] { return C_DigestUpdate(1, g_buf, 8); }, false},
        {"argument fault touches no context", P11_OP_ENCRYPT,
         [] { return C_Encrypt(1, nullptr, 8, g_buf, &g_len); }, false},
    };
    // The frame's context is set by hand, while the manager's own record stays idle. The call thus
    // gets through the frame and fails in the manager, which is the situation the rules are about.
    for (const Case& c : cases)
    {
        s->op[c.op].active = CK_TRUE;
        EXPECT_NE(CKR_OK, c.call()) << c.what;
        EXPECT_EQ(c.ended, s->op[c.op].active == CK_FALSE) << c.what;
        // The digest cases and the argument fault leave the context active, so it is cleared here
        // to give the next row the same start.
        s->op[c.op].active = CK_FALSE;
    }
    // C_Verify ends even a verification that was not active; a second one
    // answers not initialised.
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, C_Verify(1, g_buf, 8, g_buf, 8));
    // A digest update with no data is done without the manager.
    s->op[P11_OP_DIGEST].active = CK_TRUE;
    // Null with length 0 passes the argument test and needs an active context. The context stays
    // active afterwards, and the check of P11_OP_DIGEST further down relies on that.
    EXPECT_EQ(CKR_OK, C_DigestUpdate(1, nullptr, 0));
    // The combined calls run both steps under one hold: no self-deadlock, and
    // the first step's failure is the answer.
    s->op[P11_OP_DECRYPT].active = CK_TRUE;
    // Decrypt runs first and fails in its manager, which ends the decrypt context. The digest
    // context outlives the failure.
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, C_DecryptDigestUpdate(1, g_buf, 8, g_buf, &g_len));
    EXPECT_FALSE(s->op[P11_OP_DECRYPT].active);
    EXPECT_TRUE(s->op[P11_OP_DIGEST].active);
    // Neither the sign nor the encrypt context was started, so the call is refused as not
    // initialised.
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, C_SignEncryptUpdate(1, g_buf, 8, g_buf, &g_len));
}

TEST_F(Initialised, ACallFromTheThreadThatHoldsTheMutexFailsAtOnce)
{
    // ASSERT, because everything below depends on this thread holding the mutex.
    ASSERT_EQ(0, StartP11Mutex());
    // A host loop entered again from inside a call.
    EXPECT_EQ(CKR_FUNCTION_FAILED, C_GetMechanismList(0, nullptr, &g_len));
    // Without the mutex held, the same call answers CKR_CRYPTOKI_NOT_INITIALIZED in the test of
    // unknown sessions. The different code shows that the mutex is tried first.
    EXPECT_EQ(CKR_FUNCTION_FAILED, C_Finalize(nullptr));
    // The calls without the mutex still answer.
    CK_INFO info;
    EXPECT_EQ(CKR_OK, C_GetInfo(&info));
    // Handle 0 names no session, and the answer is the same as for any other handle, since the
    // call does not look at it.
    EXPECT_EQ(CKR_FUNCTION_NOT_PARALLEL, C_GetFunctionStatus(0));
    // Another thread waits for the mutex instead.
    CK_RV other = 0;
    // The result goes into a local of this thread, which must not be read before join(). The call
    // also writes g_len, so this thread leaves g_len alone until then.
    std::thread t([&] { other = C_GetMechanismList(0, nullptr, &g_len); });
    // Gives the other thread 100 ms to reach the mutex. If it starts later than that it finds the
    // mutex free and gives the same answer, so a slow machine does not make the test fail.
    usleep(100000);
    // Must come before join(): the other thread waits for this mutex, and joining first would
    // leave both threads waiting for each other.
    EXPECT_EQ(0, StopP11Mutex());
    t.join();
    EXPECT_EQ(CKR_OK, other);
}

TEST_F(Initialised, InfoAndMechanisms)
{
    CK_INFO info;
    ASSERT_EQ(CKR_OK, C_GetInfo(&info));
    // C_GetInfo reports 2.10 while the function list carries 2.20. The two numbers are kept
    // separately, so a change to one does not alter the other.
    EXPECT_EQ(2, info.cryptokiVersion.major);
    EXPECT_EQ(10, info.cryptokiVersion.minor);
    EXPECT_EQ(3, info.libraryVersion.major);
    EXPECT_EQ(10, info.libraryVersion.minor);
    // The text fields are 32 bytes, filled with blanks and without a closing NUL, so they are read
    // with an explicit length. "Korvel" has 6 characters and needs 26 blanks; the description has
    // 23 and needs 9.
    EXPECT_EQ(std::string("Korvel") + std::string(26, ' '),
              std::string(reinterpret_cast<char*>(info.manufacturerID), 32));
    EXPECT_EQ(std::string("PKCS#11 cryptoki module") + std::string(9, ' '),
              std::string(reinterpret_cast<char*>(info.libraryDescription), 32));

    CK_ULONG n = 0;
    // A null list asks for the count alone.
    ASSERT_EQ(CKR_OK, C_GetMechanismList(2, nullptr, &n));
    EXPECT_EQ(57u, n);
    std::vector<CK_MECHANISM_TYPE> list(57, 0);
    // Room for one entry too few. The call must refuse, set n to the 57 it needs, and write
    // nothing into the list, which is why list[0] is still 0 afterwards.
    n = 56;
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, C_GetMechanismList(0, list.data(), &n));
    EXPECT_EQ(57u, n);
    EXPECT_EQ(0u, list[0]);
    // n already holds 57 from the refused call, which is also the size of the vector. This is the
    // usual pattern of asking again with the reported count.
    ASSERT_EQ(CKR_OK, C_GetMechanismList(0, list.data(), &n));
    EXPECT_EQ(0x00010001u, list.front());
    EXPECT_EQ(0x381u, list.back());
    EXPECT_EQ(0u, list[7]);  // CKM_RSA_PKCS_KEY_PAIR_GEN
    // The first query named slot 2 and the later ones slot 0, so the global has followed the
    // calls.
    EXPECT_EQ(0u, g_Slot);   // the last query's slot
    // Each code once, in table order, with its info.
    const struct
    {
        // A sample of the table with sizes and flags as the module reports them. The flags are the
        // standard CKF bits added together: 0x401 is CKF_HW with CKF_DIGEST, and 0x2801 is CKF_HW
        // with CKF_SIGN and CKF_VERIFY. Mechanisms without a key size carry 0 for both limits.
        CK_MECHANISM_TYPE type;
        CK_ULONG min, max;
        CK_FLAGS flags;
    } rows[] = {
        {CKM_RSA_PKCS, 1024, 2048, 0x67B01},
        {0x00010007, 0, 0, 0x60301},
        {0x00010004, 256, 256, 0x2801},
        {0x00010009, 256, 256, 0x10001},
        {CKM_MD5_RSA_PKCS, 512, 2048, 0x2801},
        {CKM_SHA_1, 0, 0, 0x401},
        {CKM_SSL3_MASTER_KEY_DERIVE, 48, 48, 0x80001},
        {CKM_SSL3_SHA1_MAC, 384, 384, 0x2801},
        {0x80000001, 0, 0, 0x8001},
        {CKM_DES3_CBC_PAD, 0, 0, 0x60301},
    };
    for (const auto& r : rows)
    {
        CK_MECHANISM_INFO mi;
        ASSERT_EQ(CKR_OK, C_GetMechanismInfo(3, r.type, &mi)) << std::hex << r.type;
        EXPECT_EQ(r.min, mi.ulMinKeySize);
        EXPECT_EQ(r.max, mi.ulMaxKeySize);
        EXPECT_EQ(r.flags, mi.flags) << std::hex << r.type;
    }
    // Compares every pair, 1596 of them for 57 entries, so that no mechanism is reported twice.
    for (size_t i = 0; i < list.size(); ++i)
        for (size_t j = i + 1; j < list.size(); ++j)
            EXPECT_NE(list[i], list[j]);
}

TEST(P11Util, NamesOfCodesAndMechanisms)
{
    // A code without a name gives the text "UNKNOWN" and not a null pointer, so callers can print
    // the result directly. The kernel's own code 0x10000004 is among those without a name.
    EXPECT_STREQ("CKR_OK", p11_get_ckr(0));
    EXPECT_STREQ("CKR_PIN_INCORRECT", p11_get_ckr(0xA0));
    EXPECT_STREQ("CKR_MUTEX_NOT_LOCKED", p11_get_ckr(0x1A1));
    EXPECT_STREQ("UNKNOWN", p11_get_ckr(0x4));
    EXPECT_STREQ("UNKNOWN", p11_get_ckr(0x10000004));
    EXPECT_STREQ("CKM_RSA_PKCS_KEY_PAIR_GEN", p11_get_ckm(0x0));
    EXPECT_STREQ("CKM_SHA256_RSA_PKCS", p11_get_ckm(0x40));
    EXPECT_STREQ("UNKNOWN", p11_get_ckm(0x41));
    EXPECT_STREQ("UNKNOWN", p11_get_ckm(0x00010001));
    EXPECT_STREQ("CKM_X9_42_DH_PARAMETER_GEN", p11_get_ckm(0x2002));
    EXPECT_STREQ("CKM_VENDOR_DEFINED", p11_get_ckm(0x80000000));
    // Every code the mechanism list admits but the vendor ones and the two
    // later RSA ones has a name.
    for (const mech_list_entry& e : mech_list)
    {
        // Both directions are tested: a listed code must have a name unless it falls under this
        // condition, and must have none if it does. For example 0x40 has a name, 0x41 has none,
        // and 0x80000001 has none because it is above 0x00010000. Adding a mechanism to the list
        // means adding its name too, or extending this condition.
        bool unnamed = e.type >= 0x00010000 || e.type == 0x41 || e.type == 0x42;
        EXPECT_EQ(unnamed, std::string("UNKNOWN") == p11_get_ckm(e.type)) << std::hex << e.type;
    }

    char* hex = nullptr;
    const CK_BYTE data[] = {0x00, 0xAB, 0x7F};
    // The function allocates the text and stores it through the first argument; the caller
    // releases it with free(). Three bytes give six upper-case digits and a NUL, with the leading
    // zero byte kept as "00".
    ASSERT_NE(nullptr, p11_ahex_dump(&hex, data, 3));
    EXPECT_STREQ("00AB7F", hex);
    free(hex);
    // With nowhere to store the text, the function returns null.
    EXPECT_EQ(nullptr, p11_ahex_dump(nullptr, data, 3));

    CK_BYTE big[] = {0, 0, 1, 2};
    CK_ULONG len = 4;
    // Nothing is copied: the result points into the same buffer, past the leading zero bytes, and
    // the length is reduced to match. Here two zeros are skipped and the length goes from 4 to 2.
    // The result must not be freed or used after the buffer is gone.
    EXPECT_EQ(big + 2, p11_bigint_trim(big, &len));
    EXPECT_EQ(2u, len);
    CK_BYTE zeros[] = {0, 0};
    len = 2;
    // A number made up of zeros alone shrinks to length 0, so callers have to cope with an empty
    // result.
    p11_bigint_trim(zeros, &len);
    EXPECT_EQ(0u, len);
    EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, QueryTweakValues());
    // The helper answers a null mechanism with CKR_MECHANISM_INVALID, whereas C_SignInit answers
    // CKR_ARGUMENTS_BAD. The entry point must therefore make its own null test before it asks the
    // helper.
    EXPECT_EQ(CKR_MECHANISM_INVALID, validate_mechanism(nullptr));
}

namespace
{
// Writes each 16-bit unit with its low byte first, whatever the byte order of the host. The euro
// sign U+20AC becomes AC 20, so its second byte equals a blank, which is what several label cases
// turn on. A character outside the BMP arrives as two units and gives 4 bytes.
std::vector<uint8_t> Utf16(const std::u16string& s)
{
    std::vector<uint8_t> b;
    for (char16_t c : s)
    {
        b.push_back(static_cast<uint8_t>(c & 0xFF));
        b.push_back(static_cast<uint8_t>(c >> 8));
    }
    return b;
}

// Fills the label to its 32 bytes with the given byte, converts it, and returns all 32 output
// bytes. The output has no closing NUL, hence the explicit length. "KEYSIM 1" takes 16 bytes and
// is followed by 16 fill bytes.
std::string Label(std::vector<uint8_t> bytes, uint8_t fill)
{
    bytes.resize(32, fill);
    CK_UTF8CHAR out[32];
    p11_label_to_utf8(bytes.data(), out);
    return std::string(reinterpret_cast<char*>(out), 32);
}
}  // namespace

TEST(TokenInfo, LabelConversion)
{
    const std::string blanks(32, ' ');
    struct Case
    {
        const char* what;
        std::vector<uint8_t> label;
        // Labels may be filled with blanks or with NULs, and the conversion has to recognise both.
        // The dagger U+2020 is tested with NULs because its two bytes, 20 20, cannot be told from
        // two blanks of fill.
        uint8_t fill;
        // The expected text is UTF-8. In the rows below, the literals with a lone surrogate are
        // split before the B because B is a hex digit and would otherwise be read as part of the
        // escape. The row with a NUL inside gives its length, 3, since the string would otherwise
        // end at the NUL.
        std::string want;  // before the blanks
    } cases[] = {
        {"blank-padded", Utf16(u"KEYSIM 1"), ' ', "KEYSIM 1"},
        {"NUL-padded (the kernel's trailing NULs)", Utf16(u"KEYSIM 2"), 0, "KEYSIM 2"},
        {"all blank", {}, ' ', ""},
        // Characters whose high byte is a blank (U+2000 to U+20FF) stay whole.
        {"ending in the euro sign, NUL-padded", Utf16(u"Bank\u20ac"), 0, "Bank\u20ac"},
        {"ending in the euro sign, blank-padded", Utf16(u"Bank\u20ac"), ' ', "Bank\u20ac"},
        {"ending in a dagger (two blank bytes), NUL-padded", Utf16(u"A\u2020"), 0, "A\u2020"},
        {"curly quotes", Utf16(u"\u201cKey\u201d"), 0, "\u201cKey\u201d"},
        {"sixteen euro signs", Utf16(std::u16string(16, u'\u20ac')), ' ',
         "\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac"},
        {"sixteen letters", Utf16(u"ABCDEFGHIJKLMNOP"), 0, "ABCDEFGHIJKLMNOP"},
        // Eleven characters of 3 UTF-8 bytes: ten fit.
        {"eleven Chinese characters",
         Utf16(u"\u4e2d\u6587\u6807\u7b7e\u6d4b\u8bd5\u5bc6\u94a5\u94f6\u884c\u5361"), 0,
         "\u4e2d\u6587\u6807\u7b7e\u6d4b\u8bd5\u5bc6\u94a5\u94f6\u884c"},
        // A character outside the BMP is a surrogate pair: kept whole.
        {"outside the BMP", Utf16(u"A\U0001F511B"), 0, "A\U0001F511B"},
        {"a lone high surrogate adds nothing",
         Utf16(u"A\xD83D"
               u"B"),
         0, "AB"},
        {"a lone low surrogate adds nothing",
         Utf16(u"A\xDD11"
               u"B"),
         0, "AB"},
        {"a NUL unit inside adds nothing", Utf16(std::u16string(u"A\0B", 3)), 0, "AB"},
        // Eight 4-byte characters fill 32 bytes exactly.
        {"eight pairs",
         Utf16(u"\U0001F511\U0001F511\U0001F511\U0001F511\U0001F511\U0001F511\U0001F511\U0001F511"),
         0, "\U0001F511\U0001F511\U0001F511\U0001F511\U0001F511\U0001F511\U0001F511\U0001F511"},
    };
    for (const Case& c : cases)
    {
        // The size is counted in bytes, not characters. Ten euro signs take 30 bytes and get 2
        // blanks: an eleventh would need 33 bytes, and a character is dropped whole and not cut.
        // Eight 4-byte characters take 32 and get none.
        std::string want = c.want + blanks.substr(0, 32 - c.want.size());
        EXPECT_EQ(want, Label(c.label, c.fill)) << c.what;
    }
}

TEST(TokenInfo, FlagsFromThePinRecord)
{
    // The bits that every row has in common, whatever the PIN record says.
    const CK_FLAGS base = 0x605;
    struct Case
    {
        // What the rows show: byte 1 below byte 0 sets COUNT_LOW, byte 1 at 1 adds FINAL_TRY, and
        // byte 1 at 0 sets LOCKED in place of FINAL_TRY. Byte 2 at 0 asks for a PIN change.
        // USER_PIN_INITIALIZED needs both byte 0 and byte 5 to be other than 0. For example {6, 1,
        // 1, 0, 0, 1} gives INITIALIZED, COUNT_LOW and FINAL_TRY.
        uint8_t pin[6];
        CK_FLAGS want;
    } cases[] = {
        {{10, 10, 1, 0, 0, 1}, base | CKF_USER_PIN_INITIALIZED},
        {{10, 10, 0, 0, 0, 1}, base | CKF_USER_PIN_INITIALIZED | CKF_USER_PIN_TO_BE_CHANGED},
        {{6, 1, 1, 0, 0, 1},
         base | CKF_USER_PIN_INITIALIZED | CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY},
        {{10, 0, 1, 0, 0, 1},
         base | CKF_USER_PIN_INITIALIZED | CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_LOCKED},
        {{0, 0, 1, 0, 0, 1}, base | CKF_USER_PIN_LOCKED},
        {{10, 9, 1, 0, 0, 0}, base | CKF_USER_PIN_COUNT_LOW},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.want, p11_token_flags(c.pin)) << int(c.pin[0]) << "/" << int(c.pin[1]);
}

TEST(TokenInfo, TheCardsRecordWidened)
{
    TQ_TOKEN_INFO32 card;
    // Fields not set below stay zero, and the test counts on it: free public memory and the
    // hardware version must come out as 0.
    memset(&card, 0, sizeof card);
    // The maker's name is filled with NULs and must come out filled with blanks. The model and the
    // serial number use all 16 bytes, so they have no closing NUL and are copied by length.
    memcpy(card.manufacturerID, "Maker\0\0\0", 8);
    memcpy(card.model, "Model 7         ", 16);
    memcpy(card.serialNumber, "0123456789ABCDEF", 16);
    // All 32 bits set. The value has to stay 0xFFFFFFFF when it is widened; with sign extension it
    // would become a different number wherever CK_ULONG has 64 bits.
    card.ulMaxSessionCount = 0xFFFFFFFF;
    card.ulSessionCount = 8;
    card.ulMaxRwSessionCount = 3;
    card.ulRwSessionCount = 2;
    card.ulTotalPublicMemory = 65536;
    // The record is a plain byte buffer with the card's structure at its start; the bytes after it
    // stay zero. The zero label must come out as 32 blanks.
    uint8_t record[TQ_SLOT_TOKENINFO_LEN] = {0};
    memcpy(record, &card, sizeof card);
    // The same bytes as the second row of the flags test, so the flags expected below include
    // USER_PIN_TO_BE_CHANGED.
    const uint8_t pin[6] = {10, 10, 0, 0, 0, 1};
    CK_TOKEN_INFO info;
    // The two numbers are the longest and then the shortest PIN length, in that order.
    p11_build_token_info(record, pin, 8, 6, &info);
    EXPECT_EQ(0xFFFFFFFFu, info.ulMaxSessionCount);
    EXPECT_EQ(8u, info.ulSessionCount);
    EXPECT_EQ(3u, info.ulMaxRwSessionCount);
    EXPECT_EQ(2u, info.ulRwSessionCount);
    EXPECT_EQ(65536u, info.ulTotalPublicMemory);
    EXPECT_EQ(8u, info.ulMaxPinLen);
    EXPECT_EQ(6u, info.ulMinPinLen);
    EXPECT_EQ(0u, info.ulFreePublicMemory);
    EXPECT_EQ(0u, info.hardwareVersion.major);
    EXPECT_EQ("Maker" + std::string(27, ' '),
              std::string(reinterpret_cast<char*>(info.manufacturerID), 32));
    EXPECT_EQ("Model 7         ", std::string(reinterpret_cast<char*>(info.model), 16));
    EXPECT_EQ("0123456789ABCDEF", std::string(reinterpret_cast<char*>(info.serialNumber), 16));
    EXPECT_EQ(std::string(32, ' '), std::string(reinterpret_cast<char*>(info.label), 32));
    EXPECT_EQ(0x605u | CKF_USER_PIN_INITIALIZED | CKF_USER_PIN_TO_BE_CHANGED, info.flags);
    // The time as "%X", NUL-filled.
    std::string time(reinterpret_cast<char*>(info.utcTime), 16);
    // In the C locale "%X" gives HH:MM:SS, which is 8 characters with a colon at index 2. strlen
    // stops at the first NUL of the fill, so the check also covers the end of the text.
    EXPECT_EQ(8u, strlen(time.c_str()));
    EXPECT_EQ(':', time[2]);
}

// The session handles: node index, the last freed first.
TEST(SessionTree, IndexesPathsAndReuse)
{
    // A zeroed tree is an empty one that is ready for use. Indexes start at 1, which leaves 0 free
    // to mean no node.
    btree t = {};
    int values[12];
    for (CK_ULONG i = 1; i <= 12; ++i)
        ASSERT_EQ(i, bt_node_add(&t, &values[i - 1]));
    // Index 5 is the child 0 of node 3, 6 the child 1 of node 2.
    EXPECT_EQ(bt_get_node(&t, 5), bt_get_node(&t, 3)->child[0]);
    // The positions fit a path read from the lowest bit of the index upwards, leaving out the top
    // bit. 6 is binary 110: the 0 leads to node 2, then the 1 to its child 1. 4 is binary 100 and
    // ends at child 0 of the same node.
    EXPECT_EQ(bt_get_node(&t, 6), bt_get_node(&t, 2)->child[1]);
    EXPECT_EQ(bt_get_node(&t, 4), bt_get_node(&t, 2)->child[0]);
    EXPECT_EQ(nullptr, bt_get_node(&t, 0));
    EXPECT_EQ(nullptr, bt_get_node(&t, 13));
    // Freed: gone; given out again last freed first, by their own index.
    for (CK_ULONG i : {1, 2, 11, 6})
        bt_node_free(&t, i, nullptr);
    // If a second free counted, index 6 would be on the free list twice and be given to two
    // sessions. The count of 8 below, 12 less the four freed, shows that it was ignored.
    bt_node_free(&t, 6, nullptr);  // twice: nothing
    EXPECT_EQ(nullptr, bt_get_node_value(&t, 6));
    EXPECT_EQ(8u, bt_nodes_in_use(&t));
    // Four additions use up the freed indexes in reverse order of freeing: 6, 11, 2, 1. The fifth
    // finds none left and extends the tree to 13.
    std::vector<CK_ULONG> order;
    for (int i = 0; i < 5; ++i)
        order.push_back(bt_node_add(&t, &values[0]));
    EXPECT_EQ((std::vector<CK_ULONG>{6, 11, 2, 1, 13}), order);
    std::vector<CK_ULONG> seen;
    // One index of the 13 is freed again, so the walk must meet 12 nodes and pass over 7. The
    // vector reaches the callback through the untyped last argument, because a plain function
    // pointer cannot capture it.
    bt_node_free(&t, 7, nullptr);
    bt_for_each_node(
        &t,
        [](void*, CK_ULONG index, void* d)
        { static_cast<std::vector<CK_ULONG>*>(d)->push_back(index); },
        &seen);
    EXPECT_EQ(12u, seen.size());
    EXPECT_EQ(seen.end(), std::find(seen.begin(), seen.end(), 7u));
    bt_destroy(&t, nullptr);
    EXPECT_TRUE(bt_is_empty(&t));
    // Numbering starts again from 1, so destroying the tree also forgets its list of freed
    // indexes.
    EXPECT_EQ(1u, bt_node_add(&t, &values[0]));
    bt_destroy(&t, nullptr);
}

TEST_F(Initialised, SessionsAndTheirLoginStates)
{
    // Handles 1 and 2; closed 1 then 2, the next are 2 then 1.
    CK_SESSION_HANDLE a = 0, b = 0, c = 0, d = 0;
    // session_mgr_new makes sessions without opening a device, which C_OpenSession cannot do here.
    // Session a is read-write on slot 0 and b is read-only on slot 1, so every later step can be
    // checked for its effect on the other slot.
    ASSERT_EQ(CKR_OK, session_mgr_new(CKF_SERIAL_SESSION | CKF_RW_SESSION, 0, &a));
    ASSERT_EQ(CKR_OK, session_mgr_new(CKF_SERIAL_SESSION, 1, &b));
    EXPECT_EQ(1u, a);
    EXPECT_EQ(2u, b);
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, session_mgr_find(a)->obj.session_info.state);
    EXPECT_EQ(CKS_RO_PUBLIC_SESSION, session_mgr_find(b)->obj.session_info.state);
    EXPECT_TRUE(session_mgr_readonly_session_exists(1));
    EXPECT_FALSE(session_mgr_readonly_session_exists(0));

    // A user login on slot 0 leaves slot 1 public; new sessions follow it.
    session_mgr_login_all(0, CKU_USER);
    EXPECT_TRUE(session_mgr_user_session_exists(0));
    EXPECT_TRUE(session_mgr_public_session_exists(1));
    // Opened after the login, this session starts in the user state at once, because the login
    // belongs to the slot and not to a single session.
    ASSERT_EQ(CKR_OK, session_mgr_new(CKF_SERIAL_SESSION, 0, &c));
    EXPECT_EQ(CKS_RO_USER_FUNCTIONS, session_mgr_find(c)->obj.session_info.state);
    // Logging out through one session logs out the whole slot: c becomes public as well, and a
    // second logout finds nobody logged in.
    EXPECT_EQ(CKR_OK, C_Logout(a));
    EXPECT_EQ(CKS_RO_PUBLIC_SESSION, session_mgr_find(c)->obj.session_info.state);
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, session_mgr_find(a)->obj.session_info.state);
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, C_Logout(a));

    // The officer (no read-only session on the slot): a read-only session
    // is refused on that slot only.
    EXPECT_EQ(CKR_OK, C_CloseSession(c));
    session_mgr_login_all(0, CKU_SO);
    EXPECT_TRUE(session_mgr_so_session_exists(0));
    EXPECT_EQ(CKS_RW_SO_FUNCTIONS, session_mgr_find(a)->obj.session_info.state);
    // A recognisable start value: both refused calls below must leave the caller's handle as it
    // was.
    CK_SESSION_HANDLE h = 77;
    EXPECT_EQ(CKR_SESSION_READ_WRITE_SO_EXISTS,
              C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h));
    // Slot 1 has no officer, so the call gets past that rule and fails later, when it tries to
    // open the device.
    EXPECT_EQ(CKR_DEVICE_ERROR, C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &h));
    EXPECT_EQ(77u, h);
    ASSERT_EQ(CKR_OK, session_mgr_new(CKF_SERIAL_SESSION | CKF_RW_SESSION, 0, &c));
    EXPECT_EQ(CKS_RW_SO_FUNCTIONS, session_mgr_find(c)->obj.session_info.state);

    // C_GetSessionInfo answers every session, whatever slot was queried.
    CK_ULONG n = 0;
    // Makes slot 0 the last one queried, while the session asked about below is on slot 1.
    EXPECT_EQ(CKR_OK, C_GetMechanismList(0, nullptr, &n));
    CK_SESSION_INFO info;
    EXPECT_EQ(CKR_OK, C_GetSessionInfo(b, &info));
    EXPECT_EQ(1u, info.slotID);
    EXPECT_EQ(static_cast<CK_FLAGS>(CKF_SERIAL_SESSION), info.flags);
    EXPECT_EQ(0u, info.ulDeviceError);

    // C_CloseAllSessions(1) leaves slot 0's sessions and their login.
    EXPECT_EQ(CKR_OK, C_CloseAllSessions(1));
    EXPECT_EQ(nullptr, session_mgr_find(b));
    EXPECT_NE(nullptr, session_mgr_find(a));
    EXPECT_TRUE(session_mgr_so_session_exists(0));
    // Closing one of two keeps the login; the last logs the slot out.
    EXPECT_EQ(CKR_OK, C_CloseSession(c));
    EXPECT_TRUE(session_mgr_so_session_exists(0));
    // A closed handle is no longer found, so closing it a second time changes nothing.
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, C_CloseSession(c));
    EXPECT_EQ(CKR_OK, C_CloseSession(a));
    // Slot 0 has no session left at this point, yet the answer is true. The function therefore
    // reports the login state of the slot, not the presence of a session.
    EXPECT_TRUE(session_mgr_public_session_exists(0));
    // Freed 2 (the slot-1 close), then 3, then 1: given out 1, 3, 2.
    ASSERT_EQ(CKR_OK, session_mgr_new(CKF_SERIAL_SESSION, 2, &a));
    ASSERT_EQ(CKR_OK, session_mgr_new(CKF_SERIAL_SESSION, 2, &c));
    ASSERT_EQ(CKR_OK, session_mgr_new(CKF_SERIAL_SESSION, 2, &d));
    EXPECT_EQ((std::vector<CK_SESSION_HANDLE>{1, 3, 2}), (std::vector<CK_SESSION_HANDLE>{a, c, d}));
    session_mgr_close_all_sessions(2);
    EXPECT_EQ(0u, session_mgr_count());
}

TEST_F(Initialised, SessionCallsTestTheirArgumentsInOrder)
{
    CK_SESSION_HANDLE h = 0;
    struct Case
    {
        const char* what;
        std::function<CK_RV()> call;
        CK_RV want;
    };
    // Several rows carry more than one fault, and the answer shows which test comes first. The
    // first row has a null pointer, slot 9 and no serial flag, and the pointer decides. The second
    // has slot 4 and no serial flag, and the slot decides.
    const std::vector<Case> cases = {
        {"open: null handle pointer",
         [&] { return C_OpenSession(9, 0, nullptr, nullptr, nullptr); }, CKR_FUNCTION_FAILED},
        {"open: slot 4", [&] { return C_OpenSession(4, 0, nullptr, nullptr, &h); },
         CKR_SLOT_ID_INVALID},
        {"open: no serial flag",
         [&] { return C_OpenSession(0, CKF_RW_SESSION, nullptr, nullptr, &h); },
         CKR_SESSION_PARALLEL_NOT_SUPPORTED},
        {"login: null PIN", [&] { return C_Login(5, CKU_USER, nullptr, 0); }, CKR_PIN_INVALID},
        {"login: unknown session", [&] { return C_Login(5, CKU_USER, g_buf, 6); },
         CKR_SESSION_HANDLE_INVALID},
        {"set PIN: null old PIN with a length", [&] { return C_SetPIN(5, nullptr, 6, g_buf, 6); },
         CKR_ARGUMENTS_BAD},
        {"set PIN: null new PIN with a length", [&] { return C_SetPIN(5, g_buf, 6, nullptr, 6); },
         CKR_ARGUMENTS_BAD},
        {"init PIN: null PIN", [&] { return C_InitPIN(5, nullptr, 6); }, CKR_ARGUMENTS_BAD},
        {"find: not started", [&] { return C_FindObjectsFinal(5); }, CKR_SESSION_HANDLE_INVALID},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.want, c.call()) << c.what;
    // Cleared for two calls to place the PIN test ahead of the initialised test, then set again
    // because the search steps below need it.
    g_bInitialized.store(false);
    EXPECT_EQ(CKR_PIN_INVALID, C_Login(5, CKU_USER, nullptr, 0));  // before the initialised test
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, C_Login(5, CKU_USER, g_buf, 0));
    g_bInitialized.store(true);

    // A search's handles in steps, 0 once they are out, until its end.
    p11_session* s = Session(1);
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, C_FindObjects(1, g_handles, 4, &g_len));
    s->obj.find_active = CK_TRUE;
    // A search marked active but without a list of results is a failure, not an empty result.
    EXPECT_EQ(CKR_FUNCTION_FAILED, C_FindObjects(1, g_handles, 4, &g_len));
    // The results are placed in the record by hand, as handles 10 to 14. C_FindObjectsFinal takes
    // the list away and leaves the pointer null, so the test does not free it.
    s->obj.find_list = static_cast<CK_OBJECT_HANDLE*>(malloc(5 * sizeof(CK_OBJECT_HANDLE)));
    for (CK_ULONG i = 0; i < 5; ++i)
        s->obj.find_list[i] = 10 + i;
    s->obj.find_count = 5;
    s->obj.find_len = 5;
    std::vector<CK_ULONG> got;
    // Asking for 0 handles succeeds and does not move the position. The next calls give 10 and 11,
    // then 12 and 13, then 14 alone, then none. got records each count followed by its handles.
    for (CK_ULONG max : {0, 2, 2, 2, 2})
    {
        // Starts at 99 so that a count of 0 must have been written by the call.
        CK_ULONG n = 99;
        ASSERT_EQ(CKR_OK, C_FindObjects(1, g_handles, max, &n));
        got.push_back(n);
        for (CK_ULONG i = 0; i < n; ++i)
            got.push_back(g_handles[i]);
    }
    EXPECT_EQ((std::vector<CK_ULONG>{0, 2, 10, 11, 2, 12, 13, 1, 14, 0}), got);
    EXPECT_EQ(CKR_OK, C_FindObjectsFinal(1));
    EXPECT_EQ(nullptr, s->obj.find_list);
    // The first call ended the search, so there is nothing left to end.
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, C_FindObjectsFinal(1));
}

TEST(SessionPin, OneLengthRuleAndTheDialogRequest)
{
    struct Case
    {
        CK_ULONG len, min, max;
        bool ok;
    };
    // What the rows show: the shortest length is a firm limit, and a longest length of 0 means 32,
    // so 32 passes and 33 does not. A longest length below the shortest does not bind: 20 passes
    // in 10..8. One above 32 is honoured: 40 passes in 6..40.
    const Case cases[] = {
        {8, 8, 8, true},   {7, 8, 8, false},  {9, 8, 8, false},  {5, 6, 0, false},
        {6, 6, 0, true},   {32, 6, 0, true},  {33, 6, 0, false}, {20, 10, 8, true},
        {40, 6, 40, true}, {0, 6, 32, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.ok, p11_pin_length_ok(c.len, c.min, c.max))
            << c.len << " in " << c.min << ".." << c.max;
    // The eleventh byte is not part of the request; it is there so that length 11 can be tested.
    // The request is recognised with length 0 or with exactly 10.
    const CK_UTF8CHAR marker[11] = {0x01, 0x08, '4', '0', '9', '1', '7', '2', '6', '3', 'x'};
    EXPECT_TRUE(p11_pin_asks_dialog(marker, 0));
    EXPECT_TRUE(p11_pin_asks_dialog(marker, 10));
    EXPECT_FALSE(p11_pin_asks_dialog(marker, 9));
    EXPECT_FALSE(p11_pin_asks_dialog(marker, 11));
    // The length is right, but the text starts with the character '0' and not with the byte 0x01.
    // Length 10 alone is not enough; the bytes are compared too.
    EXPECT_FALSE(p11_pin_asks_dialog(reinterpret_cast<const CK_UTF8CHAR*>("0108409172"), 10));
}
