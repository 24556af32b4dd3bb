// What the object manager needs of a session, and which of its calls each
// session event makes.
//
// The session record begins with an obj_session (its session information
// and its search state, in this order) and passes the address of that
// member to the object manager. The address must stay the same while the
// session is open: the manager keeps it as the owner of the session's
// objects. The manager reads session_info.slotID and session_info.state
// (CKS_RO_PUBLIC_SESSION 0 to CKS_RW_SO_FUNCTIONS 4) and owns the search
// fields: object_mgr_find_init fills them, C_FindObjects reads them,
// object_mgr_find_final (C_FindObjectsFinal, and a session's close) ends the
// search and frees the list. device is the token kernel's handle of the
// session's key (the session opens and closes it); token objects are read
// from and written to the key through it.
//
// Session events:
//   C_CloseSession      object_mgr_find_final, object_mgr_purge_session_objects(s, 1)
//                       (which also drops what the session read of its key,
//                       obj_mgr/KeyHoldings.h: the session layer drops it
//                       first, while the session's device is open);
//                       when it was the slot's last session, object_mgr_slot_closed(slot)
//   C_CloseAllSessions  for each session of the slot: object_mgr_find_final and
//                       object_mgr_purge_session_objects(s, 1); then
//                       object_mgr_purge_map(slot, OBJ_KIND_PRIVATE)
//   C_Logout            object_mgr_logout_slot(slot)
//   C_Finalize          the sessions closed as above, then object_mgr_purge_token_objects()
#ifndef TQ_P11_OBJ_SESSION_H
#define TQ_P11_OBJ_SESSION_H

#include "TQPkcs11.h"

struct obj_session
{
    CK_SESSION_INFO session_info;
    CK_OBJECT_HANDLE* find_list;  // malloc'd by the object manager
    CK_ULONG find_count;
    CK_ULONG find_len;  // capacity of find_list
    CK_ULONG find_idx;  // handles already returned by C_FindObjects
    CK_BBOOL find_active;
    void* device;
};

#endif
