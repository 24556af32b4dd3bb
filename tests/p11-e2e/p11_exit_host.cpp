// A host that finalises the module at its own exit, the way some hosts'
// libraries do: from an exit handler registered before the module is loaded
// (atexit) or after C_Initialize (late), from the destructor of a static
// object made before the load (static), from a library's destructor
// (library), or from an exit handler while another thread waits for a slot
// event (waiting). Before it ends it opens a session, logs in and looks for
// the private key of the label, signing once with it when it is there.
//   p11_exit_host MODULE SLOT PIN LABEL HOW
// Prints "C_Finalize=<code>" when the call returns; ends with 0 once it
// signed, 1 when the key is not there, 2 when a call before failed.
#include <dlfcn.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "TQPkcs11.h"

extern "C" {
extern void (*p11_exit_fini_hook)(void);
}

namespace
{
CK_FUNCTION_LIST_PTR g_p11 = nullptr;

void finalize()
{
    if (g_p11 == nullptr)
        return;
    const CK_RV rv = g_p11->C_Finalize(nullptr);
    printf("C_Finalize=%lx\n", static_cast<unsigned long>(rv));
    fflush(stdout);
}

struct FinalizeAtDestruction
{
    ~FinalizeAtDestruction() { finalize(); }
};

void* waitForEvent(void*)
{
    CK_SLOT_ID slot = 0;
    g_p11->C_WaitForSlotEvent(0, &slot, nullptr);
    return nullptr;
}

int fail(const char* what, CK_RV rv)
{
    printf("%s=%lx\n", what, static_cast<unsigned long>(rv));
    fflush(stdout);
    return 2;
}
}  // namespace

int main(int argc, char** argv)
{
    if (argc != 6)
        return 2;
    const std::string how = argv[5];
    if (how == "atexit" || how == "waiting")
        atexit(finalize);
    if (how == "static")
    {
        static FinalizeAtDestruction early;
    }
    if (how == "library")
        p11_exit_fini_hook = finalize;
    void* lib = dlopen(argv[1], RTLD_NOW);
    auto get = lib != nullptr
                   ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList"))
                   : nullptr;
    if (get == nullptr || get(&g_p11) != CKR_OK)
        return 2;
    CK_RV rv = g_p11->C_Initialize(nullptr);
    if (rv != CKR_OK)
        return fail("C_Initialize", rv);
    if (how == "late")
        atexit(finalize);
    pthread_t waiter;
    if (how == "waiting" && pthread_create(&waiter, nullptr, waitForEvent, nullptr) != 0)
        return 2;
    CK_SESSION_HANDLE h = 0;
    rv = g_p11->C_OpenSession(strtoul(argv[2], nullptr, 10), CKF_SERIAL_SESSION | CKF_RW_SESSION,
                              nullptr, nullptr, &h);
    if (rv != CKR_OK)
        return fail("C_OpenSession", rv);
    rv = g_p11->C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(argv[3]), strlen(argv[3]));
    if (rv != CKR_OK)
        return fail("C_Login", rv);
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_LABEL, argv[4], strlen(argv[4])}};
    CK_OBJECT_HANDLE key = 0;
    CK_ULONG n = 0;
    rv = g_p11->C_FindObjectsInit(h, t, 2);
    if (rv == CKR_OK)
        rv = g_p11->C_FindObjects(h, &key, 1, &n);
    g_p11->C_FindObjectsFinal(h);
    if (rv != CKR_OK)
        return fail("C_FindObjects", rv);
    if (n == 0)
        return 1;
    CK_MECHANISM mech = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    CK_BYTE data[] = "the host's last words", sig[512];
    CK_ULONG sigLen = sizeof sig;
    rv = g_p11->C_SignInit(h, &mech, key);
    if (rv == CKR_OK)
        rv = g_p11->C_Sign(h, data, sizeof data - 1, sig, &sigLen);
    return rv == CKR_OK ? 0 : fail("C_Sign", rv);
}
