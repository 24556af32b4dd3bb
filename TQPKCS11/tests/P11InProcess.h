// The module's own objects in this process, as C_Initialize leaves them but
// without the kernel: a slot table of the process's own (named from a CSP
// name that the utility library's stand-in answers), mapped and locked as
// the module maps it, this process registered in it; sessions on stand-in
// devices, whose token check the kernel's token information answers from a
// fixed record. The entry points are then reached through the function list;
// after a C_Finalize, Initialise() stands for the next C_Initialize.
#ifndef TQ_P11_IN_PROCESS_H
#define TQ_P11_IN_PROCESS_H

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "TQLockPath.h"
#include "CTQMutex.h"
#include "CspNameStandIn.h"
#include "LoadTQToken.h"
#include "P11Session.h"
#include "OpState.h"
#include "P11State.h"
#include "SharedMemory.h"
#include "SlotTable.h"
#include "TQPkcs11.h"
#include "WinProcLock.h"
#include "obj_mgr/ObjMgr.h"

namespace p11test
{
class InProcessModule
{
public:
    // tag: a word of the test's own, so that two programs never share names.
    explicit InProcessModule(const std::string& tag)
    {
        const std::string pid = std::to_string(getpid());
        tqtest::useCspName("tq p11 " + tag + " " + pid);
        m_simple = "TQP11";
        for (char c : tag + pid)
            if (isalnum(static_cast<unsigned char>(c)))
                m_simple += static_cast<char>(toupper(static_cast<unsigned char>(c)));
        const std::string shm = "/" + m_simple + "P11X86";
        shm_unlink(shm.c_str());
        int fd = shm_open(shm.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        bool sized = fd >= 0 && ftruncate(fd, TQ_SLOT_TABLE_SIZE) == 0;
        if (fd >= 0)
            close(fd);
        m_ready = sized && CreateWinProcLock() == 0 && OpenSharedMemory() == 0 &&
                  AttachToSharedMemeory() == 0;
        m_savedTokenInfo = TQToken_GetTokenInfo;
        TQToken_GetTokenInfo = [](void*, unsigned char* info, unsigned long* len) -> unsigned long
        {
            memset(info, 0, *len);
            return 0;
        };
        m_ready = m_ready && Initialise();
        CK_FUNCTION_LIST_PTR list = nullptr;
        if (C_GetFunctionList(&list) == CKR_OK)
            m_list = list;
    }
    ~InProcessModule()
    {
        session_mgr_close_every_session();
        object_mgr_purge_token_objects();
        g_bInitialized.store(false);
        if (g_pAnchor != nullptr)
            slot_table_unregister(g_pAnchor->procIndex, g_pAnchor->pid);
        delete g_pAnchor;
        g_pAnchor = nullptr;
        TQToken_GetTokenInfo = m_savedTokenInfo;
        DetachFromSharedMemory();
        DestroySharedMemory();
        DestroyWinProcLock();
        const std::string lock = m_simple + "P11SHMLOCK";
        unlink(TQNamedLockPath(lock).c_str());
        TQUtil_GetIniStringA = nullptr;
    }
    InProcessModule(const InProcessModule&) = delete;
    InProcessModule& operator=(const InProcessModule&) = delete;

    // What a C_Initialize leaves once its bindings are made: the process's
    // record in the table, the anchor, the state key, the initialised flag.
    bool Initialise()
    {
        p11_anchor* anchor = new p11_anchor();
        anchor->pid = static_cast<uint32_t>(getpid());
        anchor->shm = g_pSharedMemory;
        if (slot_table_register(anchor->pid, &anchor->procIndex) != CKR_OK)
        {
            delete anchor;
            return false;
        }
        g_pAnchor = anchor;
        g_bInitialized.store(session_state_key_new());
        return g_bInitialized.load();
    }
    bool Ready() const { return m_ready && m_list != nullptr; }
    CK_FUNCTION_LIST_PTR List() const { return m_list; }

    // A session as C_OpenSession makes it, on a stand-in device of the slot.
    CK_RV Open(CK_SLOT_ID slot, CK_FLAGS flags, CK_SESSION_HANDLE* h)
    {
        CK_RV rv = session_mgr_new(flags, slot, h);
        if (rv != CKR_OK)
            return rv;
        p11_session* s = session_mgr_find(*h);
        s->hDevice = &m_device;
        s->obj.device = &m_device;
        return CKR_OK;
    }
    // The user's login as C_Login leaves it on the session's slot.
    CK_RV Login(CK_SESSION_HANDLE h)
    {
        p11_session* s = session_mgr_find(h);
        if (s == nullptr)
            return CKR_SESSION_HANDLE_INVALID;
        session_mgr_login_all(s->obj.session_info.slotID, CKU_USER);
        return CKR_OK;
    }

private:
    bool m_ready = false;
    std::string m_simple;
    CK_FUNCTION_LIST_PTR m_list = nullptr;
    PFN_TQToken_GetTokenInfo m_savedTokenInfo = nullptr;
    char m_device = 0;
};
}  // namespace p11test

#endif
