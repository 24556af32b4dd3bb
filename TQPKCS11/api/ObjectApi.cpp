// The object calls, on the object manager (obj_mgr/) with the session's view.
#include "P11Frame.h"
#include "P11State.h"
#include "TQExport.h"
#include "obj_mgr/ObjMgr.h"
#include "token/LoadTokenObjects.h"

TQ_EXPORT_C CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate,
                                 CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phObject)
{
    return p11_entry(
        "C_CreateObject",
        [&](P11Frame& f)
        {
            // token() needs the session that session() found. If either step fails, dispatch()
            // returns that error and the object manager is not called, so nothing is created.
            return f.session(hSession).token().dispatch(
                [&] { return object_mgr_add(&f.Session()->obj, pTemplate, ulCount, phObject); });
        });
}

TQ_EXPORT_C CK_RV C_CopyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                               CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                               CK_OBJECT_HANDLE_PTR phNewObject)
{
    return p11_entry("C_CopyObject",
                     [&](P11Frame& f)
                     {
                         // hObject is not tested by the frame, as no key() step is used here:
                         // finding the source object is left to the object manager, within this
                         // session's view.
                         return f.session(hSession).token().dispatch(
                             [&] {
                                 return object_mgr_copy(&f.Session()->obj, pTemplate, ulCount,
                                                        hObject, phNewObject);
                             });
                     });
}

TQ_EXPORT_C CK_RV C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject)
{
    return p11_entry("C_DestroyObject",
                     [&](P11Frame& f)
                     {
                         // The token check comes before the removal, so a session whose key fails
                         // it leaves the object alone.
                         return f.session(hSession).token().dispatch(
                             [&] { return object_mgr_destroy_object(&f.Session()->obj, hObject); });
                     });
}

TQ_EXPORT_C CK_RV C_GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                  CK_ULONG_PTR pulSize)
{
    return p11_entry(
        "C_GetObjectSize",
        [&](P11Frame& f)
        {
            // There is no token() step for this read, but session() still tests the session's key,
            // as P11Key::Checked is its default.
            return f.session(hSession).dispatch(
                [&] { return object_mgr_get_object_size(&f.Session()->obj, hObject, pulSize); });
        });
}

TQ_EXPORT_C CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                      CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    return p11_entry("C_GetAttributeValue",
                     [&](P11Frame& f)
                     {
                         // A result other than CKR_OK, whatever the manager's reason for it,
                         // passes through key_failure() in dispatch() and may come back as the
                         // code of a lost key.
                         return f.session(hSession).dispatch(
                             [&] {
                                 return object_mgr_get_attribute_values(&f.Session()->obj, hObject,
                                                                        pTemplate, ulCount);
                             });
                     });
}

TQ_EXPORT_C CK_RV C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                      CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    return p11_entry("C_SetAttributeValue",
                     [&](P11Frame& f)
                     {
                         // Only the session step stands before the manager here, without the
                         // token() step that create, copy and destroy take.
                         return f.session(hSession).dispatch(
                             [&] {
                                 return object_mgr_set_attribute_values(&f.Session()->obj, hObject,
                                                                        pTemplate, ulCount);
                             });
                     });
}

TQ_EXPORT_C CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate,
                                    CK_ULONG ulCount)
{
    // Starts the search whose handles C_FindObjects then hands out in portions and which
    // C_FindObjectsFinal ends. The search state lives in the session's obj, so each session has at
    // most one search at a time.
    return p11_entry("C_FindObjectsInit",
                     [&](P11Frame& f)
                     {
                         g_Slot = 255;
                         f.session(hSession);
                         // Ok() has to be asked first, because Session() is null after a bad
                         // handle. A second start is refused with CKR_OPERATION_ACTIVE before
                         // anything is refreshed, so the running search keeps its list and its
                         // position.
                         if (f.Ok() && f.Session()->obj.find_active)
                             f.fail(CKR_OPERATION_ACTIVE);
                         return f.dispatch(
                             [&]
                             {
                                 // What another process removed from the key since is
                                 // looked up first: a search lists no object of a
                                 // pair gone.
                                 p11_session* s = f.Session();
                                 // The order matters: the object manager searches the objects as
                                 // these two calls leave them, so they must be done before
                                 // object_mgr_find_init. Their results are not looked at, and the
                                 // search starts whatever they met. The template goes to the
                                 // second call too, as well as to the search itself.
                                 refresh_token_objects(&s->obj, s->obj.session_info.slotID);
                                 list_pairs_out_of_containers(&s->obj, s->obj.session_info.slotID,
                                                              pTemplate, ulCount);
                                 return object_mgr_find_init(&s->obj, pTemplate, ulCount);
                             });
                     });
}
