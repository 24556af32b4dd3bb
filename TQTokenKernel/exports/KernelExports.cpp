// The kernel's own calls: start and stop, provider name, debug trace, a
// host call's frame, the kernel-segment lock, the card-key derivation and the two calls kept for
// callers that still bind them.
//
// Every export states its linkage where it is defined.
#include <cstdarg>

#include "core/KernelCall.h"
#include "TQResultCodes.h"
#include "TQTokenKernelApi.h"
#include "core/KernelStart.h"
#include "core/KernelTrace.h"
#include "keygen/MasterKeyGen.h"
#include "shm/TokenKernelShm.h"

TQ_EXPORT_C unsigned long InitTQToken(unsigned long ulModuleName)
{
    return KernelGuard(TQ_ERROR_GENERAL, [&] { return KernelStart(ulModuleName); });
}

TQ_EXPORT_C void FreeTQToken(unsigned long ulModuleName)
{
    KernelGuard([&] { KernelStop(ulModuleName); });
}

TQ_EXPORT_C unsigned long TQToken_GetProviderName(char* pszName, unsigned long* pulNameLen)
{
    return KernelGuard(TQ_ERROR_GENERAL, [&] { return KernelProviderName(pszName, pulNameLen); });
}

TQ_EXPORT_C void TQToken_DebugTrace(unsigned long ulLevelMask, const char* pszSource, long lLine,
                                    const char* pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    KernelGuard([&] { KernelTraceV(ulLevelMask, pszSource, lLine, pszFormat, args); });
    va_end(args);
}

// The deadline counts from the first kernel call's CardWaitTime as read
// then (the settings are read at the kernel's start).
TQ_EXPORT_C void TQToken_BeginHostCall(void)
{
    TQCallEnter(g_ulCardWaitTime);
    hostcall::Enter();
}

TQ_EXPORT_C void TQToken_EndHostCall(void)
{
    hostcall::Leave();
    TQCallLeave();
}

TQ_EXPORT_C unsigned long TQToken_CreateWinLock(void)
{
    return KernelGuard(TQ_ERROR_GENERAL, [] { return TokenKernelShm_CreateWinProcLock(); });
}

TQ_EXPORT_C unsigned long TQToken_DestroyWinLock(void)
{
    return KernelGuard(TQ_ERROR_GENERAL,
                       [] {
                           return TokenKernelShm_HasLock() ? TokenKernelShm_DestroyWinProcLock()
                                                           : TQ_ERROR_INVALID_ARG;
                       });
}

TQ_EXPORT_C unsigned long TQToken_WinLock(void)
{
    return KernelGuard(TQ_ERROR_GENERAL, [] { return TokenKernelShm_WinProcLock(); });
}

TQ_EXPORT_C unsigned long TQToken_WinUnLock(void)
{
    return KernelGuard(TQ_ERROR_GENERAL, [] { return TokenKernelShm_WinProcUnLock(); });
}

TQ_EXPORT_C int MasterKeyGen(const char* pszLabel, const unsigned char* pbIdentity,
                             unsigned long ulIdentityLen, unsigned long ulLevel,
                             unsigned long ulOutLen, unsigned char* pbOut)
{
    return KernelGuard(0,
                       [&] {
                           return keygen::DeriveCardKey(pszLabel, pbIdentity, ulIdentityLen,
                                                        ulLevel, ulOutLen, pbOut);
                       });
}

TQ_EXPORT_CXX unsigned long TQToken_KillProcessW(const char* /*pszName*/)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_CXX unsigned long TQToken_SCSISvr(void* /*pReserved1*/, void* /*pReserved2*/,
                                            const char* /*pszText*/, unsigned long /*ulReserved*/)
{
    return 0;
}
