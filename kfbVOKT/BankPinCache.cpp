// The bank interface's PIN-cache policy: a PIN that some process cached for
// the key's slot is tried first and the PIN dialog only after it; a
// transaction signature asks through the dialog again once [PIN]
// CachePINTime minutes have passed since the last PIN entered there. The
// settings are read afresh at every decision.
#include <cstdint>
#include <ctime>

#include "BankExports.h"
#include "BankPinPolicy.h"
#include "BankStartup.h"
#include "CTQMutex.h"
#include "KfbResultCodes.h"
#include "LoadTQToken.h"
#include "LoadTQUIExtend.h"
#include "LoadTQUtil.h"
#include "ShmNames.h"
#include "TQGuard.h"
#include "TQLog.h"
#include "TQResultCodes.h"
#include "TQSecret.h"
#include "tq_paths.h"

namespace
{
const unsigned long kPinArea = 260;
const unsigned long kUserPin = 1;
// A PIN cached by any process for the key's slot is taken.
const unsigned long g_dwCachePin_kfb = 2;
// A key's button waits 60 s at most.
const unsigned long kPagePinWaitMs = 65000;

// The process copies of the two settings, refreshed at every read.
unsigned int g_dwPinCacheTime = 0;
unsigned int g_dwLastVerifyPinTime = 0;

// The bank call under way: its depth, and whether the key refused a cached
// PIN in it.
int g_callDepth = 0;
bool g_cachedPinRefused = false;

uint32_t Now()
{
    return static_cast<uint32_t>(time(nullptr));
}

void ReadTimes()
{
    g_dwPinCacheTime = TQUtil_GetIniUIntA("PIN", "CachePINTime", 0, TQ_PATH_CONFIG_FILE);
    g_dwLastVerifyPinTime = TQUtil_GetIniUIntA("PIN", "LastVerifyPinTime", 0, TQ_PATH_CONFIG_FILE);
}

void WriteLastVerifyTime()
{
    const uint32_t now = Now();
    // Not examined: a settings file the user cannot write keeps its time, and
    // the dialog comes at every transaction.
    TQUtil_WriteIniUIntA("PIN", "LastVerifyPinTime", now, TQ_PATH_CONFIG_FILE);
    g_dwLastVerifyPinTime = now;
}

// The cached PIN of the key's slot, tried once per bank call: true when the
// key accepted it.
bool CachedPinVerified(void* hDevice)
{
    if (g_cachedPinRefused)
        return false;
    TQSecretArray<kPinArea> pin;
    unsigned long len = pin.size();
    if (TQToken_ReadShmPin(hDevice, reinterpret_cast<char*>(pin.data()), &len, g_dwCachePin_kfb) !=
            TQ_OK ||
        len == 0 || len >= pin.size())
        return false;
    unsigned long rc =
        TQToken_VerifyPin(hDevice, kUserPin, reinterpret_cast<const char*>(pin.data()), len);
    if (rc == TQ_OK)
        return true;
    TQ_LOG(0x4000, "the cached PIN was refused: %lx", rc);
    g_cachedPinRefused = true;
    return false;
}

int PagePinMayBeSent(void* hDevice)
{
    unsigned char info[6] = {0};
    unsigned long len = sizeof info;
    if (TQToken_GetPinInfo(hDevice, kUserPin, info, &len) != TQ_OK || len < 2)
        return KFB_ERR_PARAM;
    if (info[1] == 1)
    {
        TQ_LOG(0x4000, "the key's last try: a page's PIN is not sent");
        return KFB_ERR_PIN_WRONG;
    }
    return KFB_OK;
}
}  // namespace

namespace kfb
{
PinCallScope::PinCallScope()
{
    if (g_callDepth++ == 0)
        g_cachedPinRefused = false;
}

PinCallScope::~PinCallScope()
{
    --g_callDepth;
}

int VerifyPinWithShm(void* hDevice, bool recordTime)
{
    PinCallScope call;
    if (CachedPinVerified(hDevice))
        return KFB_OK;
    unsigned long rc = fn_TQUIEx_VerifyPin(hDevice, kUserPin);
    if (rc != TQ_OK)
        return static_cast<int>(rc);
    if (recordTime)
        WriteLastVerifyTime();
    return KFB_OK;
}

int SendPagePin(void* hDevice, const std::function<unsigned long()>& send, unsigned long* sent)
{
    char name[TQ_SHM_NAME_BUFFER] = {0};
    if (GetPagePinLockName(name) != 0)
        return KFB_ERR_PARAM;
    CTQMutex lock(name);
    // Another page's change may wait on the key's button: as long as the
    // key gives the holder.
    if (lock.LockWithin(kPagePinWaitMs) != 0)
    {
        TQ_LOG(0x4000, "the page PIN lock was not got: the PIN is not sent");
        return KFB_ERR_PARAM;
    }
    const int rc = PagePinMayBeSent(hDevice);
    if (rc == KFB_OK)
        *sent = send();
    lock.Unlock();
    return rc;
}

bool PinDialogDue()
{
    ReadTimes();
    // No interval: every transaction asks, also in the second of the last
    // entry (times are whole seconds).
    if (g_dwPinCacheTime == 0)
        return true;
    const uint32_t elapsed = Now() - g_dwLastVerifyPinTime;
    return static_cast<uint64_t>(elapsed) > static_cast<uint64_t>(g_dwPinCacheTime) * 60;
}

void RecordPinDialog()
{
    WriteLastVerifyTime();
}
}  // namespace kfb

extern "C" {
TQ_EXPORT int IN_VerifyPinWithShm(void** hDevice, bool recordTime)
{
    return TQGuard(KFB_ERR_PARAM,
                   [&]
                   {
                       std::lock_guard<std::recursive_mutex> lock(kfb::CallLock());
                       if (hDevice == nullptr || !kfb::LazyStartup())
                           return KFB_ERR_PARAM;
                       return kfb::VerifyPinWithShm(*hDevice, recordTime);
                   });
}

TQ_EXPORT bool IN_IsVerifyPin(void)
{
    return TQGuard(true,
                   []
                   {
                       std::lock_guard<std::recursive_mutex> lock(kfb::CallLock());
                       return !kfb::BindUtil() || kfb::PinDialogDue();
                   });
}

TQ_EXPORT int IN_WriteLastVerifyPinTime(void)
{
    return TQGuard(KFB_OK,
                   []
                   {
                       std::lock_guard<std::recursive_mutex> lock(kfb::CallLock());
                       if (kfb::BindUtil())
                           WriteLastVerifyTime();
                       return KFB_OK;
                   });
}

TQ_EXPORT int IN_GetLastVerifyPinTime(void)
{
    return TQGuard(KFB_OK,
                   []
                   {
                       std::lock_guard<std::recursive_mutex> lock(kfb::CallLock());
                       if (kfb::BindUtil())
                           ReadTimes();
                       return KFB_OK;
                   });
}
}
