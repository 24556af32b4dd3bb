// Sessions, login, the end of a search and the saved operation state (not
// built: CKR_FUNCTION_NOT_SUPPORTED).
#include <cstring>

#include "LoadTQToken.h"
#include "LoadTQUIExtend.h"
#include "OpState.h"
#include "P11Frame.h"
#include "P11State.h"
#include "P11Util.h"
#include "SessionPin.h"
#include "TQExport.h"
#include "TQResultCodes.h"
#include "TokenCheck.h"
#include "TokenInfo.h"
#include "obj_mgr/ObjMgr.h"
#include "token/LoadTokenObjects.h"

namespace
{
constexpr CK_ULONG kPinCeiling = 33;
constexpr unsigned long kFlowPinLocked = 0x10000412UL;
constexpr unsigned long kFlowPinInitial = 0x10000413UL;

// Opens the slot's device, makes a session for it and loads the key's objects. Until the session
// holds the device, each failure closes the device here; after that, the failure path closes the
// session instead. phSession is written only on full success.
CK_RV openSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_SESSION_HANDLE_PTR phSession)
{
    // The key as the table lists it before its device is opened: a key that
    // replaces it meanwhile is then seen as another.
    SlotKeyMark mark = {};
    // A slot whose mark cannot be read does not stop the opening: the session then starts with a
    // mark that says no key was present.
    if (slot_table_key_mark(slotID, &mark) != CKR_OK)
        mark.present = false;
    void* device = nullptr;
    if (GetDeviceHandle(slotID, &device) != CKR_OK || device == nullptr)
    {
        // The call can fail and still have left a handle, which nobody else would close. The
        // function pointer is tested because it is null while the kernel is not bound.
        if (device != nullptr && TQToken_CloseDevice != nullptr)
            TQToken_CloseDevice(device);
        return CKR_DEVICE_ERROR;
    }
    // A login of the slot is the new session's only while its key is there
    // (checked once the new device is open: a key replugged before that is
    // one the login's sessions no longer reach).
    p11_slot_login_check(slotID);
    CK_SESSION_HANDLE handle = CK_INVALID_HANDLE;
    CK_RV rv = session_mgr_new(flags, slotID, &handle);
    if (rv != CKR_OK)
    {
        // No session exists to take the device over, so it is closed here.
        if (TQToken_CloseDevice != nullptr)
            TQToken_CloseDevice(device);
        return rv;
    }
    p11_session* s = session_mgr_find(handle);
    // The handle is kept twice: the calls of this layer use s->hDevice, while the object functions
    // are given only s->obj.
    s->hDevice = device;
    s->obj.device = device;
    // Uses the mark taken before the device was opened. One taken now could already describe a key
    // that replaced the first.
    p11_token_seen_start(&s->seen, mark);
    rv = load_token_objects(&s->obj, device, slotID, 0);
    if (rv != CKR_OK)
    {
        // A session whose objects could not be read is not handed out.
        session_mgr_close_session(handle);
        return rv;
    }
    *phSession = handle;
    return CKR_OK;
}

// Checks the key, the PIN's length, the PIN's state and the slot's sessions before the PIN is
// verified, so a login that cannot succeed is refused without a verification. The order of the
// tests decides which error the host sees. Only a result of 0 from the verification changes the
// login state.
CK_RV login(p11_session* s, CK_USER_TYPE userType, const CK_UTF8CHAR* pPin, CK_ULONG ulPinLen)
{
    const CK_SLOT_ID slot = s->obj.session_info.slotID;
    // A login made on a key that has gone is no login of the key there now.
    p11_slot_login_check(slot);
    bool compared = false;
    // Asked again although the session step did so, since the slot's login has just been checked
    // against the key there now.
    const CK_RV gone = p11_session_key_check(s, &compared);
    if (gone != CKR_OK)
        return gone;
    p11_slot_login_met(s);
    uint8_t record[TQ_SLOT_TOKENINFO_LEN];
    uint8_t pin[P11_PIN_RECORD_LEN];
    // Only the PIN record is used below, for the flags. If the record cannot be read, the login
    // stops before any verification.
    if (SlotApi_GetTokenInfoFromDev(slot, record, pin) != CKR_OK)
        return CKR_FUNCTION_FAILED;
    CK_ULONG minLen = 0, maxLen = 0;
    p11_pin_lengths(&minLen, &maxLen);
    CK_FLAGS flags = p11_token_flags(pin);

    // A dialog request carries no PIN to measure.
    const bool dialog = p11_pin_asks_dialog(pPin, ulPinLen);
    if (!dialog && !p11_pin_length_ok(ulPinLen, minLen, maxLen))
        return CKR_PIN_LEN_RANGE;
    // The user PIN's state comes from the flags just read, while the SO PIN's lock is asked of the
    // device. A user type that is neither passes here and is refused further down with
    // CKR_USER_TYPE_INVALID.
    if (userType == CKU_USER)
    {
        if ((flags & CKF_USER_PIN_LOCKED) != 0)
            return CKR_PIN_LOCKED;
        if ((flags & CKF_USER_PIN_INITIALIZED) == 0)
            return CKR_PIN_INVALID;
    }
    else if (userType == CKU_SO && p11_so_pin_locked(s->hDevice))
        return CKR_PIN_LOCKED;
    // Lengths of 33 and above are answered as a wrong PIN without a verification; 32 goes on. The
    // test has no exception for a dialog request.
    if (ulPinLen >= kPinCeiling)
        return CKR_PIN_INCORRECT;

    // Holds an error back while a later test may still find one that takes precedence. If the slot
    // has both an SO and a user session, a user login answers CKR_USER_ALREADY_LOGGED_IN, not the
    // remembered code.
    CK_RV remembered = CKR_OK;
    if (userType == CKU_USER)
    {
        if (session_mgr_so_session_exists(slot))
            remembered = CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
        if (session_mgr_user_session_exists(slot))
            return CKR_USER_ALREADY_LOGGED_IN;
    }
    else if (userType == CKU_SO)
    {
        if (session_mgr_user_session_exists(slot))
            remembered = CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
        if (session_mgr_so_session_exists(slot))
            remembered = CKR_USER_ALREADY_LOGGED_IN;
        // PKCS#11 knows no read-only SO session, so one read-only session on the slot bars the SO
        // login. This answer also overrides the two remembered above. C_OpenSession keeps the same
        // rule from the other side.
        if (session_mgr_readonly_session_exists(slot))
            return CKR_SESSION_READ_ONLY_EXISTS;
    }
    else
        return CKR_USER_TYPE_INVALID;
    if (remembered != CKR_OK)
        return remembered;

    unsigned long result;
    if (dialog)
    {
        OCK_LOG_DEBUG("call fn_TQUIEx_VerifyPin\n");
        // No PIN is passed on this path, as the dialog asks the holder for it. The pointer is null
        // when the function is not loaded.
        result = fn_TQUIEx_VerifyPin != nullptr ? fn_TQUIEx_VerifyPin(s->hDevice, userType)
                                                : CKR_FUNCTION_FAILED;
    }
    else
    {
        OCK_LOG_DEBUG("call fn_TQUIEx_VerifyPinForCSPKCS\n");
        result = fn_TQUIEx_VerifyPinForCSPKCS != nullptr
                     ? fn_TQUIEx_VerifyPinForCSPKCS(s->hDevice, userType,
                                                    reinterpret_cast<const char*>(pPin), ulPinLen)
                     : CKR_FUNCTION_FAILED;
    }
    // Only the length of the PIN is logged, never the PIN itself.
    OCK_LOG_DEBUG("%s:  verification 0x%08lx, PIN length %lu\n", "C_Login", result,
                  static_cast<unsigned long>(ulPinLen));
    if (result == 0)
    {
        // A login belongs to the slot and not to the one session that asked for it, so the slot
        // and the user type are passed, not s.
        session_mgr_login_all(slot, userType);
        return CKR_OK;
    }
    if (result == kFlowPinLocked)
        return CKR_PIN_LOCKED;
    if (result == kFlowPinInitial)
        return CKR_USER_PIN_NOT_INITIALIZED;
    // The key refused the PIN, or the holder cancelled the dialog: else the
    // key may have gone during the verify.
    if (result == TQ_ERROR_PIN_INCORRECT || result == TQ_ERROR_FAILED)
        return CKR_PIN_INCORRECT;
    // CKR_FUNCTION_FAILED serves as a marker here: if it comes back unchanged, no loss of the key
    // was found and the host gets CKR_PIN_INCORRECT. Any other value describes the key's loss and
    // is returned as it is.
    const CK_RV lost = p11_token_failure(s, CKR_FUNCTION_FAILED);
    return lost == CKR_FUNCTION_FAILED ? CKR_PIN_INCORRECT : lost;
}
}  // namespace

TQ_EXPORT_C CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY,
                                CK_SESSION_HANDLE_PTR phSession)
{
    // The application pointer and the notify callback have no names and are ignored, so the host
    // gets no callbacks. Each refused argument returns straight from the body, without a dispatch.
    return p11_entry("C_OpenSession",
                     [&](P11Frame& f)
                     {
                         g_Slot = 255;
                         f.note(", slotID=%lu", static_cast<unsigned long>(slotID));
                         if (phSession == nullptr)
                             return f.fail(CKR_FUNCTION_FAILED).Result();
                         // Tested before the slot number is used for any lookup: the valid numbers
                         // run from 0 to TQ_SLOT_COUNT - 1.
                         if (slotID >= TQ_SLOT_COUNT)
                             return f.fail(CKR_SLOT_ID_INVALID).Result();
                         // PKCS#11 requires this flag on every session; without it the host asks
                         // for the old parallel kind.
                         if ((flags & CKF_SERIAL_SESSION) == 0)
                             return f.fail(CKR_SESSION_PARALLEL_NOT_SUPPORTED).Result();
                         // A read-only session cannot join a slot where the SO is logged in. With
                         // CKF_RW_SESSION set, the test is skipped.
                         if ((flags & CKF_RW_SESSION) == 0 && session_mgr_so_session_exists(slotID))
                             return f.fail(CKR_SESSION_READ_WRITE_SO_EXISTS).Result();
                         return f.dispatch([&] { return openSession(slotID, flags, phSession); });
                     });
}

TQ_EXPORT_C CK_RV C_CloseSession(CK_SESSION_HANDLE hSession)
{
    return p11_entry("C_CloseSession",
                     [&](P11Frame& f)
                     {
                         // After a successful close the frame still points to the session that was
                         // closed. Nothing reads it: key_failure() runs only on an error, and
                         // end_operation() returns early as cont() noted no operation. A step
                         // added after the dispatch must not use Session().
                         f.note(", session = %lu", static_cast<unsigned long>(hSession));
                         // A session whose key is gone closes as any other.
                         return f.session(hSession, P11Key::Unchecked)
                             .dispatch([&] { return session_mgr_close_session(hSession); });
                     });
}

TQ_EXPORT_C CK_RV C_CloseAllSessions(CK_SLOT_ID slotID)
{
    return p11_entry("C_CloseAllSessions",
                     [&](P11Frame& f)
                     {
                         // There is no session handle to test, so neither a session nor a key can
                         // make this call fail. A slot without open sessions answers CKR_OK as
                         // well.
                         return f.dispatch(
                             [&]
                             {
                                 session_mgr_close_all_sessions(slotID);
                                 return CKR_OK;
                             });
                     });
}

TQ_EXPORT_C CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo)
{
    // Written before the frame takes the mutex, so a call that is still waiting for it already
    // shows in the log.
    OCK_LOG_DEBUG(">>>>into C_GetSessionInfo %lu\n", static_cast<unsigned long>(hSession));
    return p11_entry("C_GetSessionInfo",
                     [&](P11Frame& f)
                     {
                         return f.args(pInfo).session(hSession).dispatch(
                             [&]
                             {
                                 *pInfo = f.Session()->obj.session_info;
                                 // Changes the host's copy only; the session's own record stays as
                                 // it is.
                                 pInfo->ulDeviceError = 0;
                                 return CKR_OK;
                             });
                     });
}

TQ_EXPORT_C CK_RV C_GetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState,
                                      CK_ULONG_PTR pulOperationStateLen)
{
    return p11_entry("C_GetOperationState",
                     [&](P11Frame& f)
                     {
                         f.note(", session = %lu", static_cast<unsigned long>(hSession));
                         return f.args(pulOperationStateLen)
                             .session(hSession)
                             .dispatch(
                                 [&]
                                 {
                                     // A null pOperationState asks for the length alone, which the
                                     // second argument tells the function. That is why only the
                                     // length pointer is tested above.
                                     return session_mgr_get_op_state(
                                         f.Session(), pOperationState == nullptr, pOperationState,
                                         pulOperationStateLen);
                                 });
                     });
}

TQ_EXPORT_C CK_RV C_SetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState,
                                      CK_ULONG ulOperationStateLen, CK_OBJECT_HANDLE hEncryptionKey,
                                      CK_OBJECT_HANDLE hAuthenticationKey)
{
    return p11_entry("C_SetOperationState",
                     [&](P11Frame& f)
                     {
                         f.note(", session = %lu", static_cast<unsigned long>(hSession));
                         // Placed before the session step, so an empty state answers
                         // CKR_ARGUMENTS_BAD even with a bad session handle.
                         if (ulOperationStateLen == 0)
                             f.fail(CKR_ARGUMENTS_BAD);
                         return f.args(pOperationState)
                             .session(hSession)
                             .dispatch(
                                 [&]
                                 {
                                     return session_mgr_set_op_state(
                                         f.Session(), hEncryptionKey, hAuthenticationKey,
                                         pOperationState, ulOperationStateLen);
                                 });
                     });
}

// A null PIN is refused before the initialised test.
TQ_EXPORT_C CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
                          CK_ULONG ulPinLen)
{
    // P11Init::Any keeps the frame from testing for C_Initialize, which leaves the order of the
    // first two tests to the body. It also means that p11_entry starts no host call of the kernel,
    // so the body has to start its own.
    return p11_entry("C_Login", P11Mutex::Held, P11Init::Any,
                     [&](P11Frame& f)
                     {
                         f.note(", session = %lu, userType = %lu",
                                static_cast<unsigned long>(hSession),
                                static_cast<unsigned long>(userType));
                         // A request for the dialog must therefore also come with a pointer that
                         // is not null.
                         if (pPin == nullptr)
                             return f.fail(CKR_PIN_INVALID).Result();
                         if (!st_Initialized())
                             return f.fail(CKR_CRYPTOKI_NOT_INITIALIZED).Result();
                         // One host call of the kernel from here, as every
                         // other call on a session.
                         P11HostCall host(true, false, true);
                         // The host call above lives until the body returns, so it covers the
                         // whole login and ends while the frame still holds the mutex.
                         return f.session(hSession).dispatch(
                             [&] { return login(f.Session(), userType, pPin, ulPinLen); });
                     });
}

TQ_EXPORT_C CK_RV C_Logout(CK_SESSION_HANDLE hSession)
{
    return p11_entry(
        "C_Logout",
        [&](P11Frame& f)
        {
            return f.session(hSession).dispatch(
                [&]
                {
                    CK_SLOT_ID slot = f.Session()->obj.session_info.slotID;
                    // A login covers all sessions of its slot, so one session still in the public
                    // state shows that nobody is logged in.
                    if (session_mgr_public_session_exists(slot) || slot >= TQ_SLOT_COUNT)
                        return static_cast<CK_RV>(CKR_USER_NOT_LOGGED_IN);
                    // Ends the login for the slot, and so for its other sessions too, not just for
                    // the one that called.
                    session_mgr_end_login(slot);
                    return static_cast<CK_RV>(CKR_OK);
                });
        });
}

TQ_EXPORT_C CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,
                                CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount)
{
    return p11_entry(
        "C_FindObjects",
        [&](P11Frame& f)
        {
            return f.args(phObject, pulObjectCount)
                .session(hSession)
                .dispatch(
                    [&]
                    {
                        obj_session& o = f.Session()->obj;
                        // Reported from inside the dispatch, because searches are not among the
                        // operations that the frame's cont() tests.
                        if (!o.find_active)
                            return static_cast<CK_RV>(CKR_OPERATION_NOT_INITIALIZED);
                        if (o.find_list == nullptr)
                            return static_cast<CK_RV>(CKR_FUNCTION_FAILED);
                        // The comparison keeps the unsigned subtraction from wrapping to a huge
                        // count if the index ever passed the end.
                        CK_ULONG left = o.find_count > o.find_idx ? o.find_count - o.find_idx : 0;
                        // Hands out the smaller of what the host has room for and what is left.
                        // With 10 handles found, 8 already given and room for 5, left is 2 and n
                        // is 2. The next call gives 0, which tells the host that the list is at
                        // its end.
                        CK_ULONG n = ulMaxObjectCount < left ? ulMaxObjectCount : left;
                        memcpy(phObject, o.find_list + o.find_idx, n * sizeof(CK_OBJECT_HANDLE));
                        // The position is kept in the session, so the next call goes on where this
                        // one stopped.
                        o.find_idx += n;
                        *pulObjectCount = n;
                        return static_cast<CK_RV>(CKR_OK);
                    });
        });
}

TQ_EXPORT_C CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession)
{
    return p11_entry("C_FindObjectsFinal",
                     [&](P11Frame& f)
                     {
                         return f.session(hSession).dispatch(
                             [&]
                             {
                                 // Reaching the end of the list does not clear find_active, so the
                                 // search has to be ended by this call before C_FindObjectsInit
                                 // accepts a new one. Without an active search there is nothing to
                                 // end, and that is an error.
                                 if (!f.Session()->obj.find_active)
                                     return static_cast<CK_RV>(CKR_OPERATION_NOT_INITIALIZED);
                                 object_mgr_find_final(&f.Session()->obj);
                                 return static_cast<CK_RV>(CKR_OK);
                             });
                     });
}
