/*
 * Carries one PKCS#11 call through its tests, its dispatch and its end, with a single result,
 * m_rv, shared by all steps. A test acts only while m_rv is CKR_OK, so the first failure stays,
 * and it returns the frame so that tests can be chained. session() must come before token(),
 * key(), start() and cont(), which do nothing without a session. After a failed dispatch,
 * key_failure() may replace the result with that of a lost key, and only then does end_operation()
 * decide about the operation that cont() noted.
 */
#include "P11Frame.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "P11State.h"
#include "P11Util.h"
#include "SlotTable.h"
#include "TokenCheck.h"
#include "TokenInfo.h"
#include "binding/TokenPin.h"
#include "obj_mgr/KeyHoldings.h"
#include "obj_mgr/ObjMgr.h"
#include "obj_mgr/ObjectMap.h"

P11Frame::P11Frame(const char* name, P11Mutex mutex, P11Init init)
    : m_name(name),
      m_locked(false),
      m_rv(CKR_OK),
      m_session(nullptr),
      m_keyChecked(false),
      m_op(P11_OP_COUNT),
      m_pinFailures(p11_pin_failures()),
      m_note{0}
{
    if (mutex == P11Mutex::Held)
    {
        int err = StartP11Mutex();
        if (err != 0)
        {
            // EDEADLK: this thread holds it already.
            m_rv = CKR_FUNCTION_FAILED;
            return;
        }
        // Set only after the mutex was really taken, so that the destructor never releases one
        // that this frame does not hold.
        m_locked = true;
    }
    if (init == P11Init::Required && !st_Initialized())
        m_rv = CKR_CRYPTOKI_NOT_INITIALIZED;
}

P11Frame::~P11Frame()
{
    OCK_LOG_DEBUG("%s:  rc = 0x%08lx%s\n", m_name, static_cast<unsigned long>(m_rv), m_note);
    if (m_locked)
        StopP11Mutex();
}

P11Frame& P11Frame::arg_with_len(const void* pointer, CK_ULONG len)
{
    if (Ok() && pointer == nullptr && len != 0)
        m_rv = CKR_ARGUMENTS_BAD;
    return *this;
}

P11Frame& P11Frame::mechanism(const CK_MECHANISM* pMechanism)
{
    if (Ok())
        m_rv = validate_mechanism(pMechanism);
    return *this;
}

P11Frame& P11Frame::session(CK_SESSION_HANDLE hSession, P11Key key)
{
    if (Ok())
    {
        m_session = session_mgr_find(hSession);
        if (m_session == nullptr)
            m_rv = CKR_SESSION_HANDLE_INVALID;
        else if (key == P11Key::Checked)
            m_rv = p11_session_key_check(m_session, &m_keyChecked);
    }
    return *this;
}

P11Frame& P11Frame::token()
{
    // m_keyChecked carries over what session() found out about the key, so the two steps belong to
    // one frame.
    if (Ok() && m_session != nullptr)
        m_rv = p11_token_check(m_session, m_keyChecked);
    return *this;
}

P11Frame& P11Frame::key(CK_OBJECT_HANDLE handle, CK_RV invalid)
{
    if (Ok() && m_session != nullptr)
    {
        m_rv = object_mgr_check_key(&m_session->obj, handle, invalid);
        // A pair that could not be read may be one whose key went.
        if (m_rv != CKR_OK)
            key_failure();
    }
    return *this;
}

P11Frame& P11Frame::signingKey(CK_OBJECT_HANDLE handle)
{
    if (Ok() && m_session != nullptr)
    {
        m_rv = object_mgr_check_signing_key(&m_session->obj, handle);
        if (m_rv != CKR_OK)
            key_failure();
    }
    return *this;
}

CK_RV P11Frame::keyStillHeld(CK_OBJECT_HANDLE key, CK_RV rv, CK_RV invalid)
{
    // An object another call dropped meanwhile, as the key no longer held
    // its pair (or destroyed), is that key handle gone too.
    if (rv == CKR_OBJECT_HANDLE_INVALID || rv == CKR_KEY_HANDLE_INVALID)
        return object_map_left(key) ? invalid : rv;
    // Only these general failures can hide a lost pair. Any other result, such as
    // CKR_BUFFER_TOO_SMALL, is returned without asking the key.
    const bool refused = rv == CKR_FUNCTION_FAILED || rv == CKR_DEVICE_ERROR ||
                         rv == CKR_GENERAL_ERROR || rv == CKR_WRAPPED_KEY_INVALID;
    if (!refused || m_session == nullptr)
        return rv;
    // What the session read of the key before may be what changed.
    p11_object* obj = nullptr;
    if (object_mgr_find_in_map1(key, &obj) == CKR_OK)
        p11_holdings_forget_object(obj);
    // The check's answer counts only when it equals invalid. If it fails for another reason, the
    // first result, rv, is kept.
    return object_mgr_check_key(&m_session->obj, key, invalid) == invalid ? invalid : rv;
}

void P11Frame::key_failure()
{
    // The last argument tells whether the PIN failure count moved during this call: 2 at the start
    // and 3 now gives true.
    if (m_session != nullptr)
        m_rv = p11_token_failure(m_session, m_rv, p11_pin_failures() != m_pinFailures);
}

P11Frame& P11Frame::start(P11Op op)
{
    if (Ok() && m_session != nullptr && m_session->op[op].active)
        m_rv = CKR_OPERATION_ACTIVE;
    return *this;
}

P11Frame& P11Frame::cont(P11Op op, bool recover)
{
    if (Ok() && m_session != nullptr)
    {
        // Noted before the test below, so that a dispatch with P11End::Always can end the
        // operation even when this step fails.
        m_op = op;
        const p11_op_context& ctx = m_session->op[op];
        if (!ctx.active || (recover && !ctx.recover))
            m_rv = CKR_OPERATION_NOT_INITIALIZED;
    }
    return *this;
}

P11Frame& P11Frame::fail(CK_RV rv)
{
    if (Ok())
        m_rv = rv;
    return *this;
}

void P11Frame::note(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vsnprintf(m_note, sizeof m_note, format, args);
    va_end(args);
}

void P11Frame::end_operation(P11End ends, bool withOutput)
{
    if (m_session == nullptr || m_op == P11_OP_COUNT)
        return;
    bool end = false;
    switch (ends)
    {
        case P11End::Never:
            break;
        case P11End::E:
            // A length query (CKR_OK without output) and CKR_BUFFER_TOO_SMALL both keep the
            // operation, so the host can call again with a larger buffer.
            end = m_rv == CKR_OK ? withOutput : m_rv != CKR_BUFFER_TOO_SMALL;
            break;
        case P11End::AnyErrorBut150:
            end = m_rv != CKR_OK && m_rv != CKR_BUFFER_TOO_SMALL;
            break;
        case P11End::AnyError:
            end = m_rv != CKR_OK;
            break;
        case P11End::Always:
            end = true;
            break;
    }
    if (end)
        session_op_end(m_session, m_op);
}
