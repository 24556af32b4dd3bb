// Library state: C_Initialize, C_Finalize, C_GetInfo, C_GetFunctionList.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "LoadTQToken.h"
#include "LoadTQUIExtend.h"
#include "LoadTQUtil.h"
#include "OpState.h"
#include "P11Frame.h"
#include "P11State.h"
#include "P11Util.h"
#include "SharedMemory.h"
#include "SlotTable.h"
#include "SystemPath.h"
#include "TQCallDeadline.h"
#include "TQDeadline.h"
#include "TQExport.h"
#include "WinProcLock.h"
#include "tq_paths.h"
#include "binding/TokenKernel.h"
#include "obj_mgr/KeyHoldings.h"
#include "obj_mgr/ObjMgr.h"
#include "obj_mgr/ObjectMap.h"
#include "token/LoadTokenObjects.h"
#include "util/P11Log.h"

extern "C" const CK_FUNCTION_LIST g_p11FunctionList;

namespace
{
// The units' debug lines go to the module's log.
void unitLine(const char* line)
{
    OCK_LOG_DEBUG("%s\n", line);
}

CK_RV GenAPI_CheckInitializeParam(const CK_C_INITIALIZE_ARGS* args)
{
    if (args == nullptr)
        return CKR_OK;
    if (args->pReserved != nullptr)
        return CKR_ARGUMENTS_BAD;
    unsigned fcnmap = (args->CreateMutex != nullptr ? 1 : 0) |
                      (args->DestroyMutex != nullptr ? 2 : 0) |
                      (args->LockMutex != nullptr ? 4 : 0) | (args->UnlockMutex != nullptr ? 8 : 0);
    OCK_LOG_DEBUG("%s:  fcnmap = 0x%08x\n", "C_Initialize", fcnmap);
    OCK_LOG_DEBUG("%s:  pArg->flags = 0x%08lx\n", "C_Initialize",
                  static_cast<unsigned long>(args->flags));
    if ((args->flags & CKF_LIBRARY_CANT_CREATE_OS_THREADS) != 0)
        OCK_LOG_DEBUG("%s:  pArg->flags means [%s]\n", "C_Initialize",
                      "CKF_LIBRARY_CANT_CREATE_OS_THREADS");
    if (fcnmap != 0 && fcnmap != 15)
        return CKR_ARGUMENTS_BAD;
    // The host's callbacks are never called: the provider keeps its own mutex.
    if (fcnmap == 15 && (args->flags & CKF_OS_LOCKING_OK) == 0)
        return CKR_CANT_LOCK;
    return CKR_OK;
}

// What a C_Initialize has bound and made, undone in reverse on failure and
// by C_Finalize.
struct Bindings
{
    bool token = false;
    bool flows = false;
    bool util = false;
    bool lock = false;
    bool mapped = false;

    void Release()
    {
        if (mapped)
            DetachFromSharedMemory();
        if (lock)
            DestroyWinProcLock();
        if (util)
            FreeTQUtilLib();
        if (flows)
            FreeTQUIExtendLib();
        if (token)
            FreeTQTokenLib(TQ_MODULE_PKCS11);
        *this = Bindings();
    }
};
Bindings g_bindings;
// A forked child's share of the parent's bindings: never released here. The
// kernel's last unbinding would close the parent's devices (their PC/SC
// connections are the parent's), so the child binds anew on top of them.
Bindings g_inherited;

// A child of a host that forked after C_Initialize: the parent's state is
// forgotten without touching its record, sessions or handles.
void forgetInherited()
{
    OCK_LOG_DEBUG("%s:  state of process %u forgotten in process %ld\n", "C_Initialize",
                  g_pAnchor->pid, static_cast<long>(getpid()));
    session_mgr_forget_every_session();
    object_mgr_purge_token_objects();
    session_state_key_wipe();
    p11_kernel_unbind();
    g_inherited = g_bindings;
    g_bindings = Bindings();
    // This process's view of the table goes; the parent's stays mapped there.
    DetachFromSharedMemory();
    p11_forget_inherited_state();
}

// [TQTokenInfo] CardWaitTime, as the kernel reads it.
unsigned long cardWaitTime()
{
    return TQUtil_GetIniUIntA("TQTokenInfo", "CardWaitTime",
                              static_cast<unsigned int>(TQ_CARD_WAIT_DEFAULT_MS),
                              TQ_PATH_CONFIG_FILE);
}

// What is left of ms milliseconds from start (0 once they are past).
unsigned long leftOf(const struct timespec& start, unsigned long ms)
{
    const struct timespec now = TQMonotonicAfter(0);
    const long long spent = (static_cast<long long>(now.tv_sec) - start.tv_sec) * 1000LL +
                            (now.tv_nsec - start.tv_nsec) / 1000000L;
    return spent < 0                             ? ms
           : spent >= static_cast<long long>(ms) ? 0
                                                 : ms - static_cast<unsigned long>(spent);
}

CK_RV initialize(P11Frame& f, CK_VOID_PTR pInitArgs)
{
    if (st_Initialized())
        return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    if (p11_inherited())
        forgetInherited();

    const struct timespec start = TQMonotonicAfter(0);
    Bindings bound;
    OCK_LOG_DEBUG("begain LoadTQTokenLib \n");
    bound.token = LoadTQTokenLib(TQ_MODULE_PKCS11) != 0;
    // The kernel's want of room in the shared memory (for this user's PIN
    // table, say) is the host's want of memory.
    const bool noMemory = !bound.token && errno == ENOSPC;
    bool loaded = bound.token && (bound.flows = LoadTQUIExtendLib() != 0) &&
                  (bound.util = LoadTQUtilLib() != 0);
    OCK_LOG_DEBUG("end LoadTQTokenLib \n");
    if (!loaded)
    {
        OCK_LOG_DEBUG("%s : error-> LoadTQTokenLib() \n", "C_Initialize");
        bound.Release();
        return noMemory ? CKR_HOST_MEMORY : CKR_FUNCTION_FAILED;
    }
    // The kernel's start bounded its own waits so; the provider's (the slot
    // table's lock) end CardWaitTime after the call's start too.
    g_ulCardWaitTime_P11.store(cardWaitTime());
    TQCallScope deadline(leftOf(start, g_ulCardWaitTime_P11.load()));
    CK_RV rv = GenAPI_CheckInitializeParam(static_cast<const CK_C_INITIALIZE_ARGS*>(pInitArgs));
    if (rv != CKR_OK)
    {
        bound.Release();
        return rv;
    }

    p11_anchor* anchor = new (std::nothrow) p11_anchor();
    if (anchor == nullptr)
    {
        OCK_LOG_DEBUG("%s:  error->(g_pAnchor == NULL)\n", "C_Initialize");
        bound.Release();
        return CKR_HOST_MEMORY;
    }
    if (CreateWinProcLock() != 0)
    {
        delete anchor;
        bound.Release();
        return CKR_FUNCTION_FAILED;
    }
    bound.lock = true;
    // The provider never creates the table: it works only while the key
    // daemon runs.
    if (OpenSharedMemory() != 0 || AttachToSharedMemeory() != 0)
    {
        OCK_LOG_DEBUG("%s:  error->(GenAPI_AttachSharedMemory() != CKR_OK)\n", "C_Initialize");
        delete anchor;
        bound.Release();
        return CKR_HOST_MEMORY;
    }
    bound.mapped = true;
    anchor->pid = static_cast<uint32_t>(getpid());
    anchor->shm = g_pSharedMemory;

    // Only this process's own event word starts at -1: the other processes'
    // pending events stay theirs.
    if (slot_table_register(anchor->pid, &anchor->procIndex) != CKR_OK)
    {
        OCK_LOG_DEBUG("%s:  error->(!GenAPI_RegisterProcess())\n", "C_Initialize");
        delete anchor;
        bound.Release();
        return CKR_FUNCTION_FAILED;
    }
    g_pAnchor = anchor;
    g_bindings = bound;
    // Saved operation states are tagged under a key of this initialisation.
    if (!session_state_key_new())
        OCK_LOG_DEBUG("%s:  error->(no random bytes for the state key)\n", "C_Initialize");
    p11_log_set_sink(unitLine);
    readConfigFile();
    // The token objects and the key operations reach the key through the
    // bound kernel and flows; the loaders found every name they need.
    p11_token_kernel table;
    if (!p11_kernel_from_loaders(&table, g_dwCachePin_P11) || !p11_kernel_bind(&table))
        OCK_LOG_DEBUG("%s:  error->(p11_kernel_bind())\n", "C_Initialize");
    g_bInitialized.store(true);
    f.note(", record %u", anchor->procIndex);
    return CKR_OK;
}

CK_RV finalize(CK_VOID_PTR pReserved)
{
    if (!st_Initialized() || g_pAnchor == nullptr)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (pReserved != nullptr)
        return CKR_ARGUMENTS_BAD;

    // A wait of another thread ends within its poll; C_GetTokenInfo runs out.
    slot_table_set_cancel(g_pAnchor->procIndex, 16);
    p11_gate_close_and_drain();

    session_mgr_close_every_session();
    object_mgr_purge_token_objects();
    // What lives on for the process (a host may finalise at its exit) holds
    // no memory once its state is gone.
    p11_holdings_release();
    object_map_release();
    load_token_objects_release();
    slot_table_unregister(g_pAnchor->procIndex, g_pAnchor->pid);
    session_state_key_wipe();

    // Every PIN the kernel caches for this process.
    if (TQToken_WriteShmPin != nullptr)
        TQToken_WriteShmPin(nullptr, nullptr, 0);

    delete g_pAnchor;
    g_pAnchor = nullptr;
    p11_kernel_unbind();
    g_bindings.Release();
    g_bInitialized.store(false);
    p11_gate_reopen();
    return CKR_OK;
}
}  // namespace

TQ_EXPORT_C CK_RV C_Initialize(CK_VOID_PTR pInitArgs)
{
    return p11_entry("C_Initialize", P11Mutex::Held, P11Init::Any,
                     [&](P11Frame& f) { return initialize(f, pInitArgs); });
}

TQ_EXPORT_C CK_RV C_Finalize(CK_VOID_PTR pReserved)
{
    return p11_entry("C_Finalize", P11Mutex::Held, P11Init::Any,
                     [&](P11Frame&) { return finalize(pReserved); });
}

TQ_EXPORT_C CK_RV C_GetInfo(CK_INFO_PTR pInfo)
{
    return p11_entry("C_GetInfo", P11Mutex::None, P11Init::Required,
                     [&](P11Frame& f)
                     {
                         return f.args(pInfo).dispatch(
                             [&]
                             {
                                 *pInfo = g_ckInfo;
                                 return CKR_OK;
                             });
                     });
}

TQ_EXPORT_C CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList)
{
    return p11_entry("C_GetFunctionList", P11Mutex::None, P11Init::Any,
                     [&](P11Frame& f)
                     {
                         return f.args(ppFunctionList)
                             .dispatch(
                                 [&]
                                 {
                                     *ppFunctionList =
                                         const_cast<CK_FUNCTION_LIST_PTR>(&g_p11FunctionList);
                                     return CKR_OK;
                                 });
                     });
}
