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
#include "KfbResultCodes.h"
#include "LoadTQToken.h"
#include "LoadTQUIExtend.h"
#include "LoadTQUtil.h"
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

// The PIN some process of the user cached for the key's slot, in the
// kernel's PIN step: sent only with the PIN's full count of tries, and
// dropped from every process's cache once the key refuses it. Tried once per
// bank call: true when the key took it, or holds the user PIN verified.
bool CachedPinVerified(void* hDevice)
{
    if (g_cachedPinRefused)
        return false;
    TQSecretArray<kPinArea> pin;
    unsigned long len = pin.size();
    unsigned long tries = 0;
    unsigned long rc = TQToken_BeginPinStep(hDevice, kUserPin, TQ_PIN_STEP_CACHED, g_dwCachePin_kfb,
                                            reinterpret_cast<char*>(pin.data()), &len, &tries);
    if (rc != TQ_OK || len == 0 || len >= pin.size())
    {
        TQToken_EndPinStep(hDevice, 0);
        if (rc == TQ_ERROR_PIN_INCORRECT)
            TQ_LOG(0x4000, "the cached PIN is not tried: %lu tries left", tries);
        return false;
    }
    rc = TQToken_VerifyPin(hDevice, kUserPin, reinterpret_cast<const char*>(pin.data()), len);
    TQToken_EndPinStep(hDevice, rc);
    if (rc == TQ_OK)
        return true;
    TQ_LOG(0x4000, "the cached PIN was refused: %lx", rc);
    g_cachedPinRefused = true;
    return false;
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
    // The read of the tries, the send and the key's answer (a button wait
    // included) in one step against the key, beside every other program's
    // PIN as well as other pages'.
    unsigned long tries = 0;
    const unsigned long rc =
        TQToken_BeginPinStep(hDevice, kUserPin, TQ_PIN_STEP_PAGE, 0, nullptr, nullptr, &tries);
    if (rc == TQ_OK)
        *sent = send();
    TQToken_EndPinStep(hDevice, rc == TQ_OK ? *sent : 0);
    if (rc == TQ_OK)
        return KFB_OK;
    if (rc == TQ_ERROR_PIN_INCORRECT)
    {
        TQ_LOG(0x4000, "the key's last try: a page's PIN is not sent");
        return KFB_ERR_PIN_WRONG;
    }
    TQ_LOG(0x4000, "a page's PIN is not sent: %lx", rc);
    return KFB_ERR_PARAM;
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
