// Start-up, shut-down and the identity answers of the bank interface.
//
// Every library is bound once per process, whichever of InitTQCtrl, the lazy
// start-up or a method binds it first: each binding of the token kernel is a
// start of it, and only its last unbinding clears the process's cached PINs,
// so a second binding that FreeTQCtrl never released would keep them.
#include <cstring>

#include "BankExports.h"
#include "BankMethods.h"
#include "BankStartup.h"
#include "BankText.h"
#include "KfbResultCodes.h"
#include "LoadTQSoftAlg.h"
#include "LoadTQToken.h"
#include "LoadTQUIExtend.h"
#include "LoadTQUtil.h"
#include "SharedMemory.h"
#include "TQGuard.h"
#include "TQLog.h"
#include "TQResultCodes.h"
#include "tq_paths.h"

namespace kfb
{
namespace
{
const unsigned long kModuleBank = 5;
const unsigned long kVersionArea = 260;

struct State
{
    bool util = false;
    bool softAlg = false;
    bool token = false;
    bool uiExtend = false;
    bool slotTable = false;  // the slot table has been dealt with
    bool resources = false;  // the lazy start-up has succeeded
};

State& state()
{
    static State s;
    return s;
}

// step 1 of InitTQCtrl: false where it gives up.
bool slotTableStep()
{
    State& s = state();
    if (s.slotTable)
        return true;
    if (!BindUtil())
        return false;
    // No slot table (no key daemon): the bank interface goes on without it,
    // it never reads the table.
    if (OpenSharedMemory() != 0)
    {
        s.slotTable = true;
        return true;
    }
    if (AttachToSharedMemeory() != 0)
    {
        s.slotTable = false;
        return false;
    }
    s.slotTable = true;
    return true;
}

bool librariesStep()
{
    return BindToken() && BindSoftAlg() && BindUIExtend();
}
}  // namespace

const char kCspName[] = "Korvel Orvato CSP KFB V2.0";

std::recursive_mutex& CallLock()
{
    static std::recursive_mutex lock;
    return lock;
}

namespace
{
// Binds one library unless it is bound: a failed binding is released again
// (a kernel whose start failed holds no binding, only its file is closed).
template <typename Load, typename Free>
bool Bind(bool* bound, Load load, Free release, const char* name)
{
    if (!*bound)
    {
        *bound = load() != 0;
        if (!*bound)
        {
            TQ_LOG(0x4000, "%s failed", name);
            release();
        }
    }
    return *bound;
}
}  // namespace

bool BindUtil()
{
    return Bind(&state().util, LoadTQUtilLib, FreeTQUtilLib, "LoadTQUtilLib");
}

bool BindSoftAlg()
{
    return Bind(&state().softAlg, LoadTQSoftAlgLib, FreeTQSoftAlgLib, "LoadTQSoftAlgLib");
}

bool BindToken()
{
    return Bind(
        &state().token, [] { return LoadTQTokenLib(kModuleBank); },
        [] { return FreeTQTokenLib(kModuleBank); }, "LoadTQTokenLib(5)");
}

bool BindUIExtend()
{
    return Bind(&state().uiExtend, LoadTQUIExtendLib, FreeTQUIExtendLib, "LoadTQUIExtendLib");
}

bool LazyStartup()
{
    State& s = state();
    if (s.resources)
        return true;
    // InitResource: the four libraries, each failure answered 0x10000006.
    unsigned long rc = BindUtil() && BindSoftAlg() && BindToken() && BindUIExtend()
                           ? TQ_OK
                           : TQ_ERROR_LIBRARY_MISSING;
    if (rc != TQ_OK)
    {
        TQ_LOG(0x4000, "InitResource failed: 0x%lx", rc);
        return false;
    }
    s.resources = true;
    return true;
}

std::string ProductVersion()
{
    char area[kVersionArea] = {0};
    unsigned long len = sizeof area;
    unsigned long rc = TQUtil_GetIniStringA("TQTokenInfo", "ProductVersion", "3.10.8.5", area, &len,
                                            TQ_PATH_CONFIG_FILE);
    if (rc != TQ_OK || len >= sizeof area)
        return std::string();
    return std::string(area, strnlen(area, len));
}

std::string BankSerialPrefix()
{
    char area[kVersionArea] = {0};
    unsigned long len = sizeof area;
    unsigned long rc =
        TQUtil_GetIniStringA("KeyMaker", "BankSerialPrefix", "", area, &len, TQ_PATH_CONFIG_FILE);
    std::string prefix =
        rc == TQ_OK && len < sizeof area ? std::string(area, strnlen(area, len)) : std::string();
    if (prefix.size() != kfbtext::kBankPrefixLen)
        TQ_LOG(0x4000, "no 2-character BankSerialPrefix is configured: no key is the bank's");
    return prefix;
}

namespace method
{
int checkDriverEdition(const Args&, unsigned int, Data* data)
{
    if (!LazyStartup())
        return KFB_ERR_REQUEST;
    data->Set(ProductVersion());
    return KFB_OK;
}

int getVersion(const Args& args, unsigned int outSize, Data* data)
{
    return checkDriverEdition(args, outSize, data);
}

int checkDriver(const Args&, unsigned int, Data* data)
{
    CheckDriver();
    data->Set("1", 1);
    return KFB_OK;
}

int checkCSP(const Args&, unsigned int, Data* data)
{
    CheckCSP();
    data->Set("1", 1);
    return KFB_OK;
}

int CSPName(const Args&, unsigned int, Data* data)
{
    if (!LazyStartup())
        return KFB_ERR_NOT_LOADED;
    data->Set(kCspName, strlen(kCspName));
    return KFB_OK;
}
}  // namespace method
}  // namespace kfb

using namespace kfb;

extern "C" {
TQ_EXPORT int InitTQCtrl(void)
{
    return TQGuard(0,
                   []
                   {
                       std::lock_guard<std::recursive_mutex> lock(CallLock());
                       return slotTableStep() && librariesStep() ? 1 : 0;
                   });
}

TQ_EXPORT int FreeTQCtrl(void)
{
    return TQGuard(0,
                   []
                   {
                       std::lock_guard<std::recursive_mutex> lock(CallLock());
                       State& s = state();
                       int result = 0;
                       if (s.token)
                           result = FreeTQTokenLib(kModuleBank);
                       if (s.softAlg)
                           result = FreeTQSoftAlgLib();
                       if (s.uiExtend)
                           result = FreeTQUIExtendLib();
                       // The utility library stays bound and the slot table mapped; what
                       // was released is bound again by a later call that needs it.
                       s.token = s.softAlg = s.uiExtend = false;
                       s.resources = false;
                       return result;
                   });
}

TQ_EXPORT int CheckDriver(void)
{
    TQ_LOG(0x10, "CheckDriver");
    return 1;
}

TQ_EXPORT int CheckCSP(void)
{
    TQ_LOG(0x10, "CheckCSP");
    return 1;
}

TQ_EXPORT int CheckDriverEdition(char* out)
{
    return TQGuard(KFB_ERR_PARAM,
                   [&]
                   {
                       std::lock_guard<std::recursive_mutex> lock(CallLock());
                       if (out == nullptr)
                           return KFB_ERR_PARAM;
                       if (!LazyStartup())
                           return KFB_ERR_NOT_LOADED;
                       std::string version = ProductVersion();
                       memcpy(out, version.c_str(), version.size() + 1);
                       return KFB_OK;
                   });
}

TQ_EXPORT int CSPName(char* out, int* outLen)
{
    return TQGuard(KFB_ERR_PARAM,
                   [&]
                   {
                       std::lock_guard<std::recursive_mutex> lock(CallLock());
                       if (outLen == nullptr)
                           return KFB_ERR_PARAM;
                       if (!LazyStartup())
                           return KFB_ERR_NOT_LOADED;
                       int needed = static_cast<int>(strlen(kCspName)) + 1;
                       int room = *outLen;
                       *outLen = needed;
                       if (out == nullptr)
                           return KFB_OK;
                       // The copy is bounded by the caller's length.
                       if (room < needed)
                           return KFB_ERR_OUT_TOO_SMALL;
                       memcpy(out, kCspName, static_cast<size_t>(needed));
                       return KFB_OK;
                   });
}

TQ_EXPORT int CheckShareMem(void)
{
    return TQGuard(0,
                   []
                   {
                       std::lock_guard<std::recursive_mutex> lock(CallLock());
                       return slotTableStep() ? 1 : 0;
                   });
}

TQ_EXPORT int CheckShareLibs(void)
{
    return TQGuard(0,
                   []
                   {
                       std::lock_guard<std::recursive_mutex> lock(CallLock());
                       return librariesStep() ? 1 : 0;
                   });
}
}
