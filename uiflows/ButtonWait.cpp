#include "ButtonWait.h"

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "FlowContext.h"
#include "KeyPressPoll.h"
#include "PlatformApi.h"
#include "SystemPath.h"
#include "TQGuard.h"
#include "TQLog.h"
#include "TQP11UIApi.h"
#include "TQResultCodes.h"
#include "tq_paths.h"

namespace
{
const unsigned long kLogLevel = 0xF000;
const auto kCloseRepeat = std::chrono::milliseconds(100);

// The running wait. Written before its polling thread starts and read by
// that thread; the result is read by the caller once the thread has ended.
struct WaitKeyEventInstance
{
    void* hDevice = nullptr;
    void* hTransaction = nullptr;
    std::atomic<unsigned long> result{0};
    unsigned char* out = nullptr;
    unsigned long* outLen = nullptr;
    PFN_gtkClose pfn_gtkClose = nullptr;
    // Set once the window's show has returned; until then the polling thread
    // repeats gtkClose, since a close before the show set its seconds is lost.
    std::mutex mutex;
    std::condition_variable showEnded;
    bool shown = false;
};

WaitKeyEventInstance g_waitKeyEventInstance;
void* g_hmodule_p11ui = nullptr;

// One wait per process: the record and the window's state are the process's.
std::mutex g_waitMutex;
thread_local bool t_waiting = false;

struct P11ui
{
    PFN_gtkShow gtkShow = nullptr;
    PFN_gtkClose gtkClose = nullptr;
    PFN_gtkShowTrans gtkShowTrans = nullptr;
};

// Opened here rather than through the runtime's LoadLibrary, whose failure
// line goes to standard output: a PKCS#11 host's, or the native-messaging
// host's channel to the browser. The reason goes to the debug log.
bool bindP11ui(P11ui* p)
{
    TQ_LOG(kLogLevel, "WaitKeyEventForCSPKCS() Path = %s", TQ_PATH_LIB_TQP11UI);
    g_hmodule_p11ui = dlopen(TQ_PATH_LIB_TQP11UI, RTLD_LAZY);
    const char* why = g_hmodule_p11ui == nullptr ? dlerror() : nullptr;
    if (g_hmodule_p11ui != nullptr)
    {
#define TQ_P11UI_BIND_(name) p->name = reinterpret_cast<PFN_##name>(dlsym(g_hmodule_p11ui, #name));
        TQP11UI_LOADER_NAMES(TQ_P11UI_BIND_)
#undef TQ_P11UI_BIND_
    }
    if (g_hmodule_p11ui == nullptr || p->gtkShow == nullptr || p->gtkClose == nullptr ||
        p->gtkShowTrans == nullptr)
    {
        TQ_LOG(kLogLevel, "LoadLibrary(libTQP11UI.so) Failed! %s",
               why != nullptr ? why : "a name is missing");
        if (g_hmodule_p11ui != nullptr)
            dlclose(g_hmodule_p11ui);
        g_hmodule_p11ui = nullptr;
        return false;
    }
    TQ_LOG(kLogLevel, "LoadLibrary(libTQP11UI.so) Success!");
    return true;
}

void threadWaitKeyEvent(WaitKeyEventInstance* e)
{
    e->result = TQGuard(TQ_ERROR_FAILED,
                        [&] {
                            return CALLBACK_WaitKeyPressEvent(e->hDevice, e->hTransaction, nullptr,
                                                              e->out, e->outLen);
                        });
    TQ_LOG(kLogLevel, "threadWaitKeyEvent_Linux(). before e->pfn_gtkClose()--------!");
    std::unique_lock<std::mutex> lock(e->mutex);
    while (!e->shown)
    {
        e->pfn_gtkClose();
        e->showEnded.wait_for(lock, kCloseRepeat);
    }
    TQ_LOG(kLogLevel, "threadWaitKeyEvent_Linux(). after e->pfn_gtkClose()--------!");
}

// The window's seconds as the 32-bit value the library takes.
int windowSeconds(unsigned long long setting)
{
    return setting > static_cast<unsigned long long>(INT_MAX) ? INT_MAX : static_cast<int>(setting);
}

// The last component of the current translation file ("2052.qm").
void languageName(char* name, size_t size)
{
    char path[MAX_PATH] = {0};
    name[0] = '\0';
    if (getLanguageFileName(path) != 0)
        return;
    path[MAX_PATH - 1] = '\0';
    const char* slash = strrchr(path, '/');
    snprintf(name, size, "%s", slash != nullptr ? slash + 1 : path);
}

unsigned long waitWithWindow(void* hDevice, void* hTransaction, const char* tips,
                             const unsigned char* list, unsigned long listLen, unsigned char* out,
                             unsigned long* outLen, WaitFor kind)
{
    P11ui p11ui;
    if (!bindP11ui(&p11ui))
        return TQ_ERROR_LIBRARY_MISSING;

    WaitKeyEventInstance* e = &g_waitKeyEventInstance;
    e->hDevice = hDevice;
    e->hTransaction = hTransaction;
    e->result = 0;
    e->out = out;
    e->outLen = outLen;
    e->pfn_gtkClose = p11ui.gtkClose;
    e->shown = false;
    std::thread poller(threadWaitKeyEvent, e);

    char language[MAX_PATH] = {0};
    languageName(language, sizeof language);
    const int seconds = windowSeconds(hTransaction != nullptr || kind == WaitFor::Transaction
                                          ? g_dwTranSignWaitTime
                                          : g_dwPINOperateWaitTime);
    // Never a wait without a window: a list that cannot be shown gives the
    // press-the-key window.
    int shown = TQ_P11UI_BAD_LIST;
    if (hTransaction == nullptr && tips != nullptr && list != nullptr && listLen != 0)
        shown = p11ui.gtkShowTrans(tips, list, listLen, seconds, TQ_PATH_WAITKEY_GIF);
    if (shown == TQ_P11UI_BAD_LIST || shown == TQ_P11UI_EMPTY_LIST)
        shown = p11ui.gtkShow(language, seconds, TQ_PATH_WAITKEY_GIF);
    if (shown == TQ_P11UI_NO_WINDOW)
        TQ_LOG(kLogLevel, "WaitKeyEventForCSPKCS(). no window: the poll alone");
    TQ_LOG(kLogLevel, "WaitKeyEventForCSPKCS(). after pfn_gtkShow()<<<<<<<<<!");
    {
        std::lock_guard<std::mutex> lock(e->mutex);
        e->shown = true;
    }
    e->showEnded.notify_all();
    poller.join();

    const unsigned long rc = e->result;
    e->out = nullptr;
    e->outLen = nullptr;
    e->pfn_gtkClose = nullptr;
    // The library stays mapped (it is linked not to unload); the count drops.
    dlclose(g_hmodule_p11ui);
    g_hmodule_p11ui = nullptr;
    return rc;
}
}  // namespace

unsigned long WaitKeyEventForCSPKCS(void* hDevice, void* hTransaction, const char* tips,
                                    const unsigned char* list, unsigned long listLen,
                                    unsigned char* out, unsigned long* outLen, WaitFor kind)
{
    if (t_waiting)
    {
        TQ_LOG(kLogLevel, "WaitKeyEventForCSPKCS(). a wait runs on this thread already");
        return TQ_ERROR_KEY_BUSY;
    }
    std::lock_guard<std::mutex> lock(g_waitMutex);
    t_waiting = true;
    const unsigned long rc = TQGuard(
        TQ_ERROR_FAILED, [&]
        { return waitWithWindow(hDevice, hTransaction, tips, list, listLen, out, outLen, kind); });
    t_waiting = false;
    return rc;
}
