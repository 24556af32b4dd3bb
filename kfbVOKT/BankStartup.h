// The library's bindings of the system's libraries, each made once per
// process: the explicit start-up (InitTQCtrl), the lazy start-up of the bank
// operations, and the bindings single methods need. FreeTQCtrl releases every
// binding made here but the utility library's.
#ifndef KFB_BANK_STARTUP_H
#define KFB_BANK_STARTUP_H

#include <mutex>
#include <string>

#include "TQGuard.h"

namespace kfb
{
// The one process-wide lock of the library's calls.
std::recursive_mutex& CallLock();

// A call's body under that lock; an exception answers failure.
template <typename F>
int Locked(int failure, F&& body)
{
    return TQGuard(failure,
                   [&]
                   {
                       std::lock_guard<std::recursive_mutex> lock(CallLock());
                       return body();
                   });
}

// Each binds its library unless it is bound already; a failed binding is
// released again. true when the library is bound.
bool BindUtil();
bool BindSoftAlg();
bool BindToken();
bool BindUIExtend();

// The lazy start-up: true once it has succeeded in this process.
bool LazyStartup();

// The CSP name of the library.
extern const char kCspName[];
// [TQTokenInfo] ProductVersion of the settings, "3.10.8.5" without one; empty
// when the settings cannot be read.
std::string ProductVersion();
// [KeyMaker] BankSerialPrefix of the settings, read afresh: the two characters
// the serial numbers of the bank's keys begin with (none without the setting).
std::string BankSerialPrefix();
}  // namespace kfb

#endif
