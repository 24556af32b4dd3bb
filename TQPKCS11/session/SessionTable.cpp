#include <map>
#include <new>

#include "P11Session.h"

namespace
{
std::map<CK_SESSION_HANDLE, p11_session*>& table()
{
    static std::map<CK_SESSION_HANDLE, p11_session*> sessions;
    return sessions;
}
}  // namespace

p11_session* session_mgr_find(CK_SESSION_HANDLE handle)
{
    auto it = table().find(handle);
    return it == table().end() ? nullptr : it->second;
}

CK_RV session_mgr_add(p11_session* session)
{
    if (session == nullptr || session->handle == CK_INVALID_HANDLE ||
        table().count(session->handle) != 0)
        return CKR_ARGUMENTS_BAD;
    try
    {
        table()[session->handle] = session;
    }
    catch (const std::bad_alloc&)
    {
        return CKR_HOST_MEMORY;
    }
    return CKR_OK;
}

p11_session* session_mgr_remove(CK_SESSION_HANDLE handle)
{
    auto it = table().find(handle);
    if (it == table().end())
        return nullptr;
    p11_session* session = it->second;
    table().erase(it);
    return session;
}

CK_ULONG session_mgr_count()
{
    return table().size();
}

void session_op_end(p11_session* session, P11Op op)
{
    // The mechanism managers' cleanups (encr_mgr_cleanup and the others)
    // join here once they are built; until then a context holds no data.
    session->op[op].active = CK_FALSE;
    session->op[op].recover = CK_FALSE;
}
