// Sessions, login, the end of a search and the saved operation state. The
// session manager is not built yet: after the frame's own tests these answer
// CKR_FUNCTION_NOT_SUPPORTED, and no session can be opened.
#include "P11Frame.h"
#include "P11State.h"
#include "TQExport.h"

TQ_EXPORT_C CK_RV C_OpenSession(CK_SLOT_ID, CK_FLAGS, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR)
{
    return p11_entry(
        "C_OpenSession",
        [&](P11Frame& f)
        {
            g_Slot = 255;
            return f.dispatch(p11_not_built);  // session_mgr_new, the token objects loaded
        });
}

TQ_EXPORT_C CK_RV C_CloseSession(CK_SESSION_HANDLE hSession)
{
    return p11_entry(
        "C_CloseSession",
        [&](P11Frame& f)
        {
            return f.session(hSession).dispatch(p11_not_built);  // session_mgr_close_session
        });
}

TQ_EXPORT_C CK_RV C_CloseAllSessions(CK_SLOT_ID)
{
    return p11_entry("C_CloseAllSessions",
                     [&](P11Frame& f)
                     {
                         return f.dispatch(p11_not_built);  // session_mgr_close_all_sessions
                     });
}

TQ_EXPORT_C CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo)
{
    return p11_entry("C_GetSessionInfo", [&](P11Frame& f)
                     { return f.args(pInfo).session(hSession).dispatch(p11_not_built); });
}

TQ_EXPORT_C CK_RV C_GetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG_PTR pulLen)
{
    return p11_entry("C_GetOperationState", [&](P11Frame& f)
                     { return f.args(pulLen).session(hSession).dispatch(p11_not_built); });
}

TQ_EXPORT_C CK_RV C_SetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pState, CK_ULONG,
                                      CK_OBJECT_HANDLE, CK_OBJECT_HANDLE)
{
    return p11_entry("C_SetOperationState", [&](P11Frame& f)
                     { return f.args(pState).session(hSession).dispatch(p11_not_built); });
}

TQ_EXPORT_C CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE, CK_UTF8CHAR_PTR, CK_ULONG)
{
    return p11_entry(
        "C_Login",
        [&](P11Frame& f)
        {
            return f.session(hSession).dispatch(p11_not_built);  // the PIN through the flows
        });
}

TQ_EXPORT_C CK_RV C_Logout(CK_SESSION_HANDLE hSession)
{
    return p11_entry(
        "C_Logout",
        [&](P11Frame& f)
        {
            return f.session(hSession).dispatch(p11_not_built);  // then object_mgr_logout_slot
        });
}

TQ_EXPORT_C CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG,
                                CK_ULONG_PTR pulObjectCount)
{
    return p11_entry(
        "C_FindObjects", [&](P11Frame& f)
        { return f.args(phObject, pulObjectCount).session(hSession).dispatch(p11_not_built); });
}

TQ_EXPORT_C CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession)
{
    return p11_entry(
        "C_FindObjectsFinal",
        [&](P11Frame& f)
        {
            return f.session(hSession).dispatch(p11_not_built);  // object_mgr_find_final
        });
}
