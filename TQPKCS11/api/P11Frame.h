// The call frame every C_ function runs in:
//   1 the process mutex (not for the calls that run without it),
//   2 the initialised test,
//   3 the argument test, 4 the mechanism test, 5 the session test,
//   6 the token check (TokenCheck.h), 7 the operation test,
//   8 the dispatch to the manager,
//   9 the closing line of the debug log, then the mutex released.
// Steps 3 to 7 are calls on the frame in the order the entry point needs;
// each does nothing once a step has failed, so an entry point reads as its
// list of tests followed by its dispatch:
//
//     return p11_entry("C_SignInit", [&](P11Frame& f) {
//         f.args(pMechanism).session(hSession).mechanism(pMechanism).token()
//             .start(P11_OP_SIGN);
//         return f.dispatch([&] { return sign_mgr_init(...); });
//     });
//
// A manager that is not built yet answers p11_not_built() in its dispatch.
// Exceptions never leave the entry point (CKR_HOST_MEMORY, CKR_GENERAL_ERROR).
#ifndef TQ_P11_FRAME_H
#define TQ_P11_FRAME_H

#include <new>
#include <optional>

#include "LoadTQToken.h"
#include "P11Log.h"
#include "P11Session.h"
#include "P11State.h"
#include "TQCallDeadline.h"
#include "TQPkcs11.h"

enum class P11Mutex
{
    Held,  // the process mutex for the whole call
    None,  // C_GetInfo, C_GetTokenInfo and the like
    // C_WaitForSlotEvent: without it, and blocking for as long as the host
    // asks, so that its own reads of the slot table keep the lock's own
    // wait limit
    NoneWaits
};

// Whether the session test also tests the session's key (every call on a
// session but its closing).
enum class P11Key
{
    Checked,
    Unchecked
};

enum class P11Init
{
    Required,  // step 2: CKR_CRYPTOKI_NOT_INITIALIZED before C_Initialize
    Any        // C_Initialize and C_GetFunctionList test for themselves
};

// When the frame ends the operation after the dispatch.
enum class P11End
{
    Never,
    E,               // a failure other than CKR_BUFFER_TOO_SMALL, or success with output
    AnyErrorBut150,  // every failure but CKR_BUFFER_TOO_SMALL
    AnyError,
    Always  // after every dispatch
};

class P11Frame
{
public:
    // Steps 1 and 2. A take of the mutex by the thread that holds it (a host
    // loop entered again from inside a call) fails at once:
    // CKR_FUNCTION_FAILED.
    P11Frame(const char* name, P11Mutex mutex, P11Init init);
    ~P11Frame();
    P11Frame(const P11Frame&) = delete;
    P11Frame& operator=(const P11Frame&) = delete;

    bool Ok() const { return m_rv == CKR_OK; }
    CK_RV Result() const { return m_rv; }
    p11_session* Session() const { return m_session; }

    // Step 3: each pointer must not be null.
    template <typename... P>
    P11Frame& args(const P*... pointers)
    {
        if (Ok() && !(... && (pointers != nullptr)))
            m_rv = CKR_ARGUMENTS_BAD;
        return *this;
    }
    // Step 3 for a pointer that may be null only with a length of 0.
    P11Frame& arg_with_len(const void* pointer, CK_ULONG len);
    // Step 4.
    P11Frame& mechanism(const CK_MECHANISM* pMechanism);
    // Step 5, with the session's key as TokenCheck.h says.
    P11Frame& session(CK_SESSION_HANDLE hSession, P11Key key = P11Key::Checked);
    // Step 6.
    P11Frame& token();
    // The key of an operation: an object of another slot's key, or one
    // whose pair has gone from the key, answers `invalid`
    // (obj_mgr/ObjMgr.h: object_mgr_check_key).
    P11Frame& key(CK_OBJECT_HANDLE handle, CK_RV invalid = CKR_KEY_HANDLE_INVALID);
    // The key of a signature: the session's last read of its key is taken
    // (object_mgr_check_signing_key).
    P11Frame& signingKey(CK_OBJECT_HANDLE handle);
    // In the dispatch of a call that computed with its operation's key on the
    // key (a signature, a decryption, an unwrapping) and failed, as a pair
    // that another process erased or replaced meanwhile makes it fail: the
    // key is asked whether it still holds the key object (the session's last
    // read of it set aside); one it no longer holds answers `invalid`, its
    // pair's objects dropped. Any other result is rv.
    CK_RV keyStillHeld(CK_OBJECT_HANDLE key, CK_RV rv, CK_RV invalid = CKR_KEY_HANDLE_INVALID);
    // Step 7: an operation that starts / continues (recover: continued only
    // when it was started for recovery).
    P11Frame& start(P11Op op);
    P11Frame& cont(P11Op op, bool recover = false);
    // A failure of the entry point's own.
    P11Frame& fail(CK_RV rv);

    // Step 8: the manager's result, and the operation ended as the rule says
    // (ends applies to the context that cont() tested).
    template <typename F>
    CK_RV dispatch(F&& manager, P11End ends = P11End::Never, bool withOutput = false)
    {
        if (!Ok())
        {
            if (ends == P11End::Always && m_session != nullptr && m_op != P11_OP_COUNT)
                session_op_end(m_session, m_op);
            return m_rv;
        }
        m_rv = manager();
        if (m_rv != CKR_OK)
            key_failure();
        end_operation(ends, withOutput);
        return m_rv;
    }

    // The closing line's extra text (a session, a slot, a length).
    void note(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // The call's result as the entry point returns it (step 9 logs it).
    CK_RV finish(CK_RV rv)
    {
        m_rv = rv;
        return rv;
    }

private:
    void end_operation(P11End ends, bool withOutput);
    // A failed dispatch on a session whose key may have gone meanwhile, or
    // whose key's PIN state ended.
    void key_failure();

    const char* m_name;
    bool m_locked;
    CK_RV m_rv;
    p11_session* m_session;
    bool m_keyChecked;
    P11Op m_op;
    unsigned long m_pinFailures;  // the binding's count when the call began
    char m_note[96];
};

// The answer of a manager that is not built yet.
inline CK_RV p11_not_built()
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

// A PKCS#11 call is one host call of the token kernel: the kernel calls it
// makes share one deadline for their waits on what other processes hold
// (TQToken_BeginHostCall), so that they do not add up. Nothing when the
// kernel is not bound. The end runs while the kernel cannot be unbound: a
// call under the process mutex ends it before the mutex goes, and a call
// without it (C_WaitForSlotEvent, which C_Finalize may end from another
// thread) holds a ticket of the gate that C_Finalize drains first.
class P11HostCall
{
public:
    // bounded: the provider's own waits (the slot-table lock) end by the same
    // deadline, CardWaitTime after the call's start.
    P11HostCall(bool on, bool unlocked, bool bounded) : m_end(nullptr), m_bounded(false)
    {
        if (!on)
            return;
        if (unlocked)
        {
            m_ticket.emplace();
            if (m_ticket->Result() != CKR_OK)
                return;
        }
        if (bounded)
        {
            TQCallEnter(g_ulCardWaitTime_P11.load());
            m_bounded = true;
        }
        if (TQToken_BeginHostCall == nullptr)
            return;
        m_end = TQToken_EndHostCall;
        TQToken_BeginHostCall();
    }
    ~P11HostCall()
    {
        if (m_end != nullptr && m_end == TQToken_EndHostCall)
            m_end();
        if (m_bounded)
            TQCallLeave();
    }
    P11HostCall(const P11HostCall&) = delete;
    P11HostCall& operator=(const P11HostCall&) = delete;

private:
    std::optional<P11UnlockedCall> m_ticket;
    PFN_TQToken_EndHostCall m_end;
    bool m_bounded;
};

// The one guard of every entry point: builds the frame, runs the body
// (tests and dispatch) and keeps exceptions inside. The calls that need
// C_Initialize are host calls of the kernel (P11HostCall).
template <typename F>
CK_RV p11_entry(const char* name, P11Mutex mutex, P11Init init, F&& body) noexcept
{
    try
    {
        P11Frame frame(name, mutex, init);
        if (!frame.Ok())
            return frame.Result();
        P11HostCall host(init == P11Init::Required, mutex != P11Mutex::Held,
                         mutex != P11Mutex::NoneWaits);
        return frame.finish(body(frame));
    }
    catch (const std::bad_alloc&)
    {
        return CKR_HOST_MEMORY;
    }
    catch (...)
    {
        return CKR_GENERAL_ERROR;
    }
}

template <typename F>
CK_RV p11_entry(const char* name, F&& body) noexcept
{
    return p11_entry(name, P11Mutex::Held, P11Init::Required, static_cast<F&&>(body));
}

#endif
