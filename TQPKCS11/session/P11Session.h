// A session: the object manager's view (its information and search), its
// handle, the device handle of its key and the five operation contexts; the
// session table, the per-slot login state and the session manager.
#ifndef TQ_P11_SESSION_H
#define TQ_P11_SESSION_H

#include "ObjSession.h"
#include "TQPkcs11.h"
#include "TokenSeen.h"
#include "crypt/CryptMgr.h"
#include "digest/DigestMgr.h"
#include "sign/SignMgr.h"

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
    void* hDevice;        // the kernel's device handle of the session's key, or null
    p11_token_seen seen;  // the key as the token check last saw it (TokenCheck.h)
    CK_ULONG slot_key;    // the slot's key when the session opened (session_mgr_slot_key)
    p11_op_context op[P11_OP_COUNT];
    // The managers' records of the operations; the frame's op[] follows
    // them (session_op_follow).
    crypt_context encr_ctx;
    crypt_context decr_ctx;
    digest_context digest_ctx;
    sign_verify_context sign_ctx;
    sign_verify_context verify_ctx;
};

// The open sessions by handle. Every call is made under the process mutex.
p11_session* session_mgr_find(CK_SESSION_HANDLE handle);
// Puts a record into the table and sets its handle (the last freed handle
// first, else the next new one): CKR_OK, CKR_ARGUMENTS_BAD or
// CKR_HOST_MEMORY.
CK_RV session_mgr_add(p11_session* session);
// Takes the session of the handle out of the table; the caller frees it.
p11_session* session_mgr_remove(CK_SESSION_HANDLE handle);
CK_ULONG session_mgr_count();

// A new record for the slot (state from the slot's login, a read-only one
// counted) in the table, its handle in *phSession: CKR_OK or
// CKR_HOST_MEMORY.
CK_RV session_mgr_new(CK_FLAGS flags, CK_SLOT_ID slot, CK_SESSION_HANDLE* phSession);
// The slot's login: 0 or 2 public, 1 or 3 user, 4 security officer.
CK_STATE session_mgr_login_state(CK_SLOT_ID slot);
bool session_mgr_so_session_exists(CK_SLOT_ID slot);
bool session_mgr_user_session_exists(CK_SLOT_ID slot);
bool session_mgr_public_session_exists(CK_SLOT_ID slot);
// Read-only sessions of the slot.
bool session_mgr_readonly_session_exists(CK_SLOT_ID slot);
// Sessions of the slot that hold a device handle.
CK_ULONG session_mgr_GetSessionCount(CK_SLOT_ID slot);

// C_CloseSession: its device closed, its search ended, its session objects
// destroyed, the record freed; the slot's last session also logs the slot
// out and drops its token objects (the next session loads them again).
CK_RV session_mgr_close_session(CK_SESSION_HANDLE handle);
// C_CloseAllSessions: every session of the slot closed, the slot logged out,
// the handles of its private objects removed; the token objects stay.
void session_mgr_close_all_sessions(CK_SLOT_ID slot);
// C_Finalize: every session of every slot, then the table itself.
void session_mgr_close_every_session();
// A forked child's C_Initialize: every session record the parent made is
// freed without a call to the kernel (its device handles and held keys are
// the parent's), then the table itself.
void session_mgr_forget_every_session();
// A successful login: every session of the slot in the user (or officer)
// state, the slot's login state with them.
void session_mgr_login_all(CK_SLOT_ID slot, CK_USER_TYPE userType);
// C_Logout: every session of the slot public again.
void session_mgr_logout_all(CK_SLOT_ID slot);
// The slot's login ends as at C_Logout (its sessions public, the private
// objects' handles and private session objects gone); nothing while the
// slot has no login.
void session_mgr_end_login(CK_SLOT_ID slot);

// The key of a slot as this process knows it: a number that moves on each
// time a session finds the key it was opened on gone or replaced. A session
// keeps the number of its opening, and the slot's login belongs to the key
// of the current number: sessions opened on a key that went never carry a
// login over to the key that is in the slot now.
CK_ULONG session_mgr_slot_key(CK_SLOT_ID slot);
// A session's key is gone: when it was the slot's current key, the slot is
// logged out as C_Logout does it (its sessions public, its private objects'
// handles gone) and its key number moves on; the other sessions opened on
// that key are gone with it (TokenCheck.h).
void session_mgr_key_lost(p11_session* session);
// The open sessions of the slot that were opened on its current key, in
// handle order.
void session_mgr_for_each_current(CK_SLOT_ID slot, void (*fn)(p11_session*, void*), void* data);

// Ends a session's operation: its manager's cleanup and the context freed.
void session_op_end(p11_session* session, P11Op op);
// The manager's active flag of the operation.
CK_BBOOL* session_op_manager_active(p11_session* session, P11Op op);
// The frame's flags of the operation follow its manager's record when a
// manager call started or ended it (before: the record's flag before the
// call).
void session_op_follow(p11_session* session, P11Op op, CK_BBOOL before);
// Whether an active operation of the session digests through a kernel hash
// object (a digest, a hash-then-sign or hash-then-verify), whose state the
// kernel cannot copy out.
bool session_op_holds_hash(const p11_session* session);

#endif
