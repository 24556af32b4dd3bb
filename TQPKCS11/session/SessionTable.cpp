/*
 * Keeps the open sessions in one tree keyed by handle and, beside it, two values per slot: the
 * login state and the number of the key now in the slot. A new session derives its state from the
 * slot's login, and a login or logout later rewrites the sessions and the slot's entry together.
 * Closing goes through one release routine that ends operations, closes the device, drops objects
 * and frees the record. A lost key first moves the slot's number on, then ends the login. The tree
 * and the arrays have no lock of their own and rely on the caller's mutex.
 */
#include <cstdlib>
#include <cstring>
#include <vector>

#include "LoadTQToken.h"
#include "P11Log.h"
#include "P11Session.h"
#include "SessionTree.h"
#include "TQSlotTable.h"
#include "obj_mgr/KeyHoldings.h"
#include "obj_mgr/ObjMgr.h"
#include "rsa/RsaSign.h"

namespace
{
btree g_sessTree;
// Zero is CKS_RO_PUBLIC_SESSION, so static storage and the later memsets both leave the slots
// public.
CK_STATE g_loginState[TQ_SLOT_COUNT];
// Compared for equality with a session's slot_key. Closing or forgetting all sessions does not
// reset it, so a number already used is not handed out again by a restart of the library in the
// same process.
CK_ULONG g_slotKey[TQ_SLOT_COUNT];

bool slotKnown(CK_SLOT_ID slot)
{
    return slot < TQ_SLOT_COUNT;
}

struct Collect
{
    CK_SLOT_ID slot;  // TQ_SLOT_COUNT: every slot
    std::vector<p11_session*>* out;
};

void collectOne(void* value, CK_ULONG, void* data)
{
    Collect* c = static_cast<Collect*>(data);
    p11_session* s = static_cast<p11_session*>(value);
    if (c->slot == TQ_SLOT_COUNT || s->obj.session_info.slotID == c->slot)
        c->out->push_back(s);
}

// The sessions of a slot (or of every slot) in handle order.
std::vector<p11_session*> sessionsOf(CK_SLOT_ID slot)
{
    // The pointers are copied out of the tree, so a caller may remove and free the session it is
    // looking at without disturbing the walk.
    std::vector<p11_session*> out;
    Collect c{slot, &out};
    bt_for_each_node(&g_sessTree, collectOne, &c);
    return out;
}

bool readOnly(const p11_session* s)
{
    return (s->obj.session_info.flags & CKF_RW_SESSION) == 0;
}

// The session's own state ended: device, search, session objects, contexts,
// record and handle.
void release(p11_session* s)
{
    // The operations first: a signing's held key closes while its device is
    // still open.
    for (int op = 0; op < P11_OP_COUNT; ++op)
        session_op_end(s, static_cast<P11Op>(op));
    sign_mgr_release(&s->sign_ctx);
    p11_holdings_drop(&s->obj);
    if (s->hDevice != nullptr && TQToken_CloseDevice != nullptr)
        TQToken_CloseDevice(s->hDevice);
    // Both copies of the handle are cleared before the object manager is called, so it cannot
    // reach the device through a closed handle.
    s->hDevice = nullptr;
    s->obj.device = nullptr;
    object_mgr_find_final(&s->obj);
    object_mgr_purge_session_objects(&s->obj, OBJ_KIND_ALL);
    // The handle has to leave the tree before the record is freed, or session_mgr_find would
    // return a dangling pointer.
    session_mgr_remove(s->handle);
    memset(s, 0, sizeof *s);
    free(s);
}

CK_STATE publicState(const p11_session* s)
{
    return readOnly(s) ? CKS_RO_PUBLIC_SESSION : CKS_RW_PUBLIC_SESSION;
}
}  // namespace

p11_session* session_mgr_find(CK_SESSION_HANDLE handle)
{
    return static_cast<p11_session*>(bt_get_node_value(&g_sessTree, handle));
}

CK_RV session_mgr_add(p11_session* session)
{
    if (session == nullptr)
        return CKR_ARGUMENTS_BAD;
    CK_ULONG index = bt_node_add(&g_sessTree, session);
    // Index 0 reports a failed insertion, so no session in the table has handle 0.
    if (index == 0)
        return CKR_HOST_MEMORY;
    session->handle = index;
    return CKR_OK;
}

p11_session* session_mgr_remove(CK_SESSION_HANDLE handle)
{
    p11_session* session = session_mgr_find(handle);
    // The null callback leaves the record itself alone. An unknown handle changes nothing and
    // yields null.
    if (session != nullptr)
        bt_node_free(&g_sessTree, handle, nullptr);
    return session;
}

CK_ULONG session_mgr_count()
{
    return bt_nodes_in_use(&g_sessTree);
}

void session_op_end(p11_session* session, P11Op op)
{
    switch (op)
    {
        case P11_OP_ENCRYPT:
            encr_mgr_cleanup(&session->encr_ctx);
            break;
        case P11_OP_DECRYPT:
            decr_mgr_cleanup(&session->decr_ctx);
            break;
        case P11_OP_DIGEST:
            digest_mgr_cleanup(&session->digest_ctx);
            break;
        case P11_OP_SIGN:
            sign_mgr_cleanup(&session->sign_ctx);
            break;
        case P11_OP_VERIFY:
            verify_mgr_cleanup(&session->verify_ctx);
            break;
        default:
            break;
    }
    // The frame's flags are cleared whether or not the operation was running; release relies on
    // this when it calls here for all operations in turn.
    session->op[op].active = CK_FALSE;
    session->op[op].recover = CK_FALSE;
}

// The pointer leads into the session record and is valid no longer than that record; a value
// outside the five operations gives null.
CK_BBOOL* session_op_manager_active(p11_session* session, P11Op op)
{
    switch (op)
    {
        case P11_OP_ENCRYPT:
            return &session->encr_ctx.active;
        case P11_OP_DECRYPT:
            return &session->decr_ctx.active;
        case P11_OP_DIGEST:
            return &session->digest_ctx.active;
        case P11_OP_SIGN:
            return &session->sign_ctx.active;
        case P11_OP_VERIFY:
            return &session->verify_ctx.active;
        default:
            return nullptr;
    }
}

bool session_op_holds_hash(const p11_session* session)
{
    // The null argument means that just the yes or no is wanted. An active CKM_RSA_PKCS signature
    // does not count, since rsa_hash_mech is false for it, while a digest counts as soon as it is
    // active.
    auto hashing = [](const sign_verify_context& c)
    { return c.active && rsa_hash_mech(c.mech.mechanism, nullptr); };
    return session->digest_ctx.active || hashing(session->sign_ctx) || hashing(session->verify_ctx);
}

void session_op_follow(p11_session* session, P11Op op, CK_BBOOL before)
{
    const CK_BBOOL* now = session_op_manager_active(session, op);
    // The comparison is with the flag before the call, not with the frame's own. A start takes it
    // from 0 to 1 and an end from 1 to 0; an update that leaves the operation running returns
    // here.
    if (now == nullptr || *now == before)
        return;
    session->op[op].active = *now;
    session->op[op].recover = op == P11_OP_SIGN     ? session->sign_ctx.recover
                              : op == P11_OP_VERIFY ? session->verify_ctx.recover
                                                    : CK_FALSE;
}

CK_STATE session_mgr_login_state(CK_SLOT_ID slot)
{
    return slotKnown(slot) ? g_loginState[slot] : CKS_RO_PUBLIC_SESSION;
}

bool session_mgr_so_session_exists(CK_SLOT_ID slot)
{
    // This and the next two tests read the slot's login state, not the session table, so they say
    // nothing about how many sessions are open.
    return slotKnown(slot) && g_loginState[slot] == CKS_RW_SO_FUNCTIONS;
}

bool session_mgr_user_session_exists(CK_SLOT_ID slot)
{
    return slotKnown(slot) && (g_loginState[slot] == CKS_RO_USER_FUNCTIONS ||
                               g_loginState[slot] == CKS_RW_USER_FUNCTIONS);
}

bool session_mgr_public_session_exists(CK_SLOT_ID slot)
{
    // An unknown slot gives false here although session_mgr_login_state reports it as public, so a
    // caller that negates this result has to test the slot first.
    return slotKnown(slot) && (g_loginState[slot] == CKS_RO_PUBLIC_SESSION ||
                               g_loginState[slot] == CKS_RW_PUBLIC_SESSION);
}

bool session_mgr_readonly_session_exists(CK_SLOT_ID slot)
{
    for (p11_session* s : sessionsOf(slot))
        if (readOnly(s))
            return true;
    return false;
}

CK_ULONG session_mgr_GetSessionCount(CK_SLOT_ID slot)
{
    CK_ULONG count = 0;
    for (p11_session* s : sessionsOf(slot))
        if (s->hDevice != nullptr)
            ++count;
    return count;
}

CK_RV session_mgr_new(CK_FLAGS flags, CK_SLOT_ID slot, CK_SESSION_HANDLE* phSession)
{
    // Zeroed memory is the valid starting state: no device, no running operation, empty manager
    // records.
    p11_session* s = static_cast<p11_session*>(calloc(1, sizeof(p11_session)));
    if (s == nullptr)
        return CKR_HOST_MEMORY;
    s->obj.session_info.slotID = slot;
    s->obj.session_info.flags = flags;
    s->slot_key = session_mgr_slot_key(slot);
    bool rw = (flags & CKF_RW_SESSION) != 0;
    if (session_mgr_so_session_exists(slot))
        s->obj.session_info.state = CKS_RW_SO_FUNCTIONS;
    else if (session_mgr_user_session_exists(slot))
        s->obj.session_info.state = rw ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
    else
        s->obj.session_info.state = rw ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
    CK_RV rv = session_mgr_add(s);
    if (rv != CKR_OK)
    {
        // Nothing has been opened or attached yet, so freeing the bare record undoes everything.
        free(s);
        return rv;
    }
    *phSession = s->handle;
    return CKR_OK;
}

CK_RV session_mgr_close_session(CK_SESSION_HANDLE handle)
{
    p11_session* s = session_mgr_find(handle);
    if (s == nullptr)
        return CKR_SESSION_HANDLE_INVALID;
    CK_SLOT_ID slot = s->obj.session_info.slotID;
    // Counted while this session is still in the table, so a size of 1 means it is the last. The
    // slot number is also taken beforehand, because release frees the record.
    bool last = sessionsOf(slot).size() < 2;
    OCK_LOG_DEBUG("ulSessionCount = %lu\n",
                  static_cast<unsigned long>(session_mgr_GetSessionCount(slot)));
    release(s);
    if (last)
    {
        object_mgr_slot_closed(slot);
        if (slotKnown(slot))
            g_loginState[slot] = CKS_RO_PUBLIC_SESSION;
    }
    OCK_LOG_DEBUG("slotID=%lu\n", static_cast<unsigned long>(slot));
    OCK_LOG_DEBUG("%s:  global_login_state[slotID]=%lu\n", "session_mgr_close_session() ",
                  static_cast<unsigned long>(session_mgr_login_state(slot)));
    return CKR_OK;
}

void session_mgr_close_all_sessions(CK_SLOT_ID slot)
{
    for (p11_session* s : sessionsOf(slot))
        release(s);
    if (slotKnown(slot))
        g_loginState[slot] = CKS_RO_PUBLIC_SESSION;
    object_mgr_purge_map(slot, OBJ_KIND_PRIVATE);
}

void session_mgr_close_every_session()
{
    for (CK_SLOT_ID slot = 0; slot < TQ_SLOT_COUNT; ++slot)
        session_mgr_close_all_sessions(slot);
    // Sessions of no known slot (none are opened) and the tree itself.
    for (p11_session* s : sessionsOf(TQ_SLOT_COUNT))
        release(s);
    // The records were freed by release, so the tree is torn down without a callback for its
    // values.
    bt_destroy(&g_sessTree, nullptr);
    memset(g_loginState, 0, sizeof g_loginState);
}

void session_mgr_forget_every_session()
{
    // The parent's card keys are the parent's: none is closed here.
    p11_holdings_abandon();
    for (p11_session* s : sessionsOf(TQ_SLOT_COUNT))
    {
        // Follows the tail of release but leaves out session_op_end, sign_mgr_release and
        // TQToken_CloseDevice, which would act on handles belonging to the parent.
        object_mgr_find_final(&s->obj);
        object_mgr_purge_session_objects(&s->obj, OBJ_KIND_ALL);
        session_mgr_remove(s->handle);
        memset(s, 0, sizeof *s);
        free(s);
    }
    bt_destroy(&g_sessTree, nullptr);
    memset(g_loginState, 0, sizeof g_loginState);
}

void session_mgr_login_all(CK_SLOT_ID slot, CK_USER_TYPE userType)
{
    // Without an open session in the slot the loop does nothing and the login state stays as it
    // was.
    CK_STATE last = session_mgr_login_state(slot);
    for (p11_session* s : sessionsOf(slot))
    {
        CK_SESSION_INFO& info = s->obj.session_info;
        bool rw = !readOnly(s);
        if (userType == CKU_USER)
            info.state = rw ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
        else if (rw)
            info.state = CKS_RW_SO_FUNCTIONS;
        // The slot ends up with the state of its highest handle. For a user login with handle 1
        // read-write and handle 2 read-only that is CKS_RO_USER_FUNCTIONS;
        // session_mgr_user_session_exists accepts either user state.
        last = info.state;
    }
    if (slotKnown(slot))
        g_loginState[slot] = last;
}

void session_mgr_logout_all(CK_SLOT_ID slot)
{
    CK_STATE last = CKS_RO_PUBLIC_SESSION;
    for (p11_session* s : sessionsOf(slot))
        last = s->obj.session_info.state = publicState(s);
    if (slotKnown(slot))
        g_loginState[slot] = last;
}

CK_ULONG session_mgr_slot_key(CK_SLOT_ID slot)
{
    return slotKnown(slot) ? g_slotKey[slot] : 0;
}

void session_mgr_key_lost(p11_session* session)
{
    const CK_SLOT_ID slot = session->obj.session_info.slotID;
    // The first session to report the loss moves the number on, say from 3 to 4. Another session
    // opened under 3 then fails this test, so a login made on the new key is not ended by a late
    // report.
    if (!slotKnown(slot) || session->slot_key != g_slotKey[slot])
        return;
    // Moves on even when nobody is logged in, in which case session_mgr_end_login returns at once.
    ++g_slotKey[slot];
    OCK_LOG_DEBUG("the key of slot %lu left session %lu: slot logged out\n",
                  static_cast<unsigned long>(slot), static_cast<unsigned long>(session->handle));
    session_mgr_end_login(slot);
}

void session_mgr_end_login(CK_SLOT_ID slot)
{
    if (!slotKnown(slot) || session_mgr_public_session_exists(slot))
        return;
    // The sessions turn public first, so none is still marked as user or officer when the object
    // manager drops the private objects.
    session_mgr_logout_all(slot);
    object_mgr_logout_slot(slot);
}

void session_mgr_for_each_current(CK_SLOT_ID slot, void (*fn)(p11_session*, void*), void* data)
{
    // The slot's number is read anew for each session: if fn reports the key lost, the remaining
    // sessions of that key are skipped. fn must not free a session that comes later in the list,
    // since its slot_key is still read.
    for (p11_session* s : sessionsOf(slot))
        if (s->slot_key == session_mgr_slot_key(slot))
            fn(s, data);
}
