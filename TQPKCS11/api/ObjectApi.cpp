// The object calls. Their dispatch goes to the object manager (obj_mgr/) once
// the sessions are there to own objects; until then CKR_FUNCTION_NOT_SUPPORTED.
#include "P11Frame.h"
#include "P11State.h"
#include "TQExport.h"

TQ_EXPORT_C CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR, CK_ULONG,
                                 CK_OBJECT_HANDLE_PTR)
{
    return p11_entry("C_CreateObject",
                     [&](P11Frame& f)
                     {
                         // object_mgr_add(session, pTemplate, ulCount, phObject)
                         return f.session(hSession).token().dispatch(p11_not_built);
                     });
}

TQ_EXPORT_C CK_RV C_CopyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR,
                               CK_ULONG, CK_OBJECT_HANDLE_PTR)
{
    return p11_entry("C_CopyObject",
                     [&](P11Frame& f)
                     {
                         // object_mgr_copy(session, pTemplate, ulCount, hObject, phNewObject)
                         return f.session(hSession).token().dispatch(p11_not_built);
                     });
}

TQ_EXPORT_C CK_RV C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE)
{
    return p11_entry("C_DestroyObject",
                     [&](P11Frame& f)
                     {
                         // object_mgr_destroy_object(session, hObject)
                         return f.session(hSession).token().dispatch(p11_not_built);
                     });
}

TQ_EXPORT_C CK_RV C_GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE, CK_ULONG_PTR)
{
    return p11_entry("C_GetObjectSize",
                     [&](P11Frame& f)
                     {
                         // object_mgr_get_object_size(hObject, pulSize)
                         return f.session(hSession).dispatch(p11_not_built);
                     });
}

TQ_EXPORT_C CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE,
                                      CK_ATTRIBUTE_PTR, CK_ULONG)
{
    return p11_entry("C_GetAttributeValue",
                     [&](P11Frame& f)
                     {
                         // object_mgr_get_attribute_values(session, hObject, pTemplate, ulCount)
                         return f.session(hSession).dispatch(p11_not_built);
                     });
}

TQ_EXPORT_C CK_RV C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE,
                                      CK_ATTRIBUTE_PTR, CK_ULONG)
{
    return p11_entry("C_SetAttributeValue",
                     [&](P11Frame& f)
                     {
                         // object_mgr_set_attribute_values(session, hObject, pTemplate, ulCount)
                         return f.session(hSession).dispatch(p11_not_built);
                     });
}

TQ_EXPORT_C CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR, CK_ULONG)
{
    return p11_entry("C_FindObjectsInit",
                     [&](P11Frame& f)
                     {
                         g_Slot = 255;
                         f.session(hSession);
                         if (f.Ok() && f.Session()->obj.find_active)
                             f.fail(CKR_OPERATION_ACTIVE);
                         // object_mgr_find_init(session, pTemplate, ulCount)
                         return f.dispatch(p11_not_built);
                     });
}
