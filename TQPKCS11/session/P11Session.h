// What the call frame knows of a session: its slot, its device handle and
// the five operation contexts it tests and ends. The sessions calls open and
// close the records and add the rest of a session's state behind these
// fields; the mechanism managers keep their contexts' data with them.
#ifndef TQ_P11_SESSION_H
#define TQ_P11_SESSION_H

#include "ObjSession.h"
#include "TQPkcs11.h"

enum P11Op
{
    P11_OP_ENCRYPT,
    P11_OP_DECRYPT,
    P11_OP_DIGEST,
    P11_OP_SIGN,
    P11_OP_VERIFY,
    P11_OP_COUNT
};

struct p11_op_context
{
    CK_BBOOL active;
    CK_BBOOL recover;  // sign and verify: started for recovery
};

struct p11_session
{
    obj_session obj;  // first: the object manager's view (ObjSession.h)
    CK_SESSION_HANDLE handle;
    void* hDevice;  // the kernel's device handle of the session's key, or null
    p11_op_context op[P11_OP_COUNT];
};

// The open sessions by handle. Every call is made under the process mutex.
p11_session* session_mgr_find(CK_SESSION_HANDLE handle);
// Adds an open session under its handle (not 0, not taken): CKR_OK,
// CKR_ARGUMENTS_BAD or CKR_HOST_MEMORY.
CK_RV session_mgr_add(p11_session* session);
// Removes the session of the handle from the table; the caller frees it.
p11_session* session_mgr_remove(CK_SESSION_HANDLE handle);
CK_ULONG session_mgr_count();

// Ends a session's operation: its manager's cleanup and the context freed.
void session_op_end(p11_session* session, P11Op op);

#endif
