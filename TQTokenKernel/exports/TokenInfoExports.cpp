// The token information, label, serial number and card-file calls.
//
// Every export states its linkage where it is defined and only hands the call
// to the token-information layer on the handle's device; no exception leaves it.
#include "core/KernelCall.h"
#include "TQResultCodes.h"
#include "TQTokenKernelApi.h"
#include "device/DeviceAccess.h"
#include "key/KeyCalls.h"
#include "tokeninfo/TokenInfo.h"

// Carries calls on the token's information, label, serial number and card files from an opaque
// device handle to functions that take a CTQDevice. A call passes through two layers: KernelGuard
// outermost, with the code to give for an exception, then WithDevice, with the code to give when
// the handle yields no device. Inside them a lambda makes the real call with the caller's own
// pointers and lengths, and its result code travels back out as the return value.
// TQToken_BirthIDSignHash is the exception: it passes the raw handle on without WithDevice. No
// state is kept here between calls.
TQ_EXPORT_C unsigned long TQToken_GetTokenInfo(void* hDevice, unsigned char* pbInfo,
                                               unsigned long* pulInfoLen)
{
    // The guard has to stay outside WithDevice, so that an exception thrown while the handle is
    // being resolved is turned into TQ_ERROR_GENERAL as well as one thrown by the call itself.
    return KernelGuard(TQ_ERROR_GENERAL,
                       [&]
                       {
                           // Both lambdas capture the parameters by reference. That holds only
                           // while they run before this function returns, so neither may be stored
                           // or handed to another thread that outlives the call.
                           return WithDevice(
                               hDevice, TQ_ERROR_INVALID_HANDLE,
                               [&](CTQDevice* d)
                               { return tokeninfo::GetTokenInfo(d, pbInfo, pulInfoLen); });
                       });
}

// The label and its length come back through the caller's pointers, while the return value carries
// only the result code. Neither pointer is tested in this function.
TQ_EXPORT_C unsigned long TQToken_GetTokenLabel(void* hDevice, char* pbLabel,
                                                unsigned long* pulLabelLen)
{
    return KernelGuard(TQ_ERROR_GENERAL,
                       [&]
                       {
                           return WithDevice(
                               hDevice, TQ_ERROR_INVALID_HANDLE,
                               [&](CTQDevice* d)
                               { return tokeninfo::GetTokenLabel(d, pbLabel, pulLabelLen); });
                       });
}

// The length is passed by value beside the text, so this function never looks for a terminating
// NUL and hands on exactly the count the caller gave.
TQ_EXPORT_C unsigned long TQToken_SetTokenLabel(void* hDevice, const char* pbLabel,
                                                unsigned long ulLabelLen)
{
    return KernelGuard(TQ_ERROR_GENERAL,
                       [&]
                       {
                           return WithDevice(
                               hDevice, TQ_ERROR_INVALID_HANDLE,
                               [&](CTQDevice* d)
                               { return tokeninfo::SetTokenLabel(d, pbLabel, ulLabelLen); });
                       });
}

TQ_EXPORT_C unsigned long TQToken_GetDeviceSerialNumber(void* hDevice, char* pszSerial,
                                                        unsigned long* pulSerialLen)
{
    return KernelGuard(TQ_ERROR_GENERAL,
                       [&]
                       {
                           // The code for an unusable handle is TQ_ERROR_INVALID_ARG here, not the
                           // TQ_ERROR_INVALID_HANDLE of the label calls. Callers can see the
                           // difference, so making the two alike would change the interface.
                           return WithDevice(hDevice, TQ_ERROR_INVALID_ARG,
                                             [&](CTQDevice* d) {
                                                 return tokeninfo::GetDeviceSerialNumber(
                                                     d, pszSerial, pulSerialLen);
                                             });
                       });
}

TQ_EXPORT_C unsigned long TQToken_GetCOSInfo(void* hDevice, unsigned char* pbOut,
                                             unsigned long* pulOutLen)
{
    return KernelGuard(TQ_ERROR_GENERAL,
                       [&]
                       {
                           // As with the serial number, a handle that gives no device is reported
                           // as TQ_ERROR_INVALID_ARG.
                           return WithDevice(hDevice, TQ_ERROR_INVALID_ARG,
                                             [&](CTQDevice* d) {
                                                 return tokeninfo::GetCOSInfo(d, pbOut, pulOutLen);
                                             });
                       });
}

// This export is marked TQ_EXPORT_CXX where its neighbours use TQ_EXPORT_C. The linkage decides
// the symbol name, so switching the macro would break callers that link to or look up the present
// name.
TQ_EXPORT_CXX unsigned long TQToken_ChangeLifeCycle(void* hDevice, unsigned long ulState)
{
    return KernelGuard(TQ_ERROR_GENERAL,
                       [&]
                       {
                           // ulState goes on as given, with no range test at this level.
                           return WithDevice(hDevice, TQ_ERROR_INVALID_HANDLE,
                                             [&](CTQDevice* d)
                                             { return tokeninfo::ChangeLifeCycle(d, ulState); });
                       });
}

TQ_EXPORT_C unsigned long TQToken_GetBirthID(void* hDevice, unsigned char* pbOut,
                                             unsigned long* pulOutLen)
{
    return KernelGuard(TQ_ERROR_GENERAL,
                       [&]
                       {
                           return WithDevice(hDevice, TQ_ERROR_INVALID_HANDLE,
                                             [&](CTQDevice* d) {
                                                 return tokeninfo::GetBirthID(d, pbOut, pulOutLen);
                                             });
                       });
}

// Signing belongs to the key calls, not the token-information layer, so the handle goes on
// unresolved. The result for a bad handle is therefore chosen in keycalls::BirthIDSignHash, and
// only the exception code is set here.
TQ_EXPORT_C unsigned long TQToken_BirthIDSignHash(void* hDevice, unsigned long ulKeyIndex,
                                                  const unsigned char* pbData,
                                                  unsigned long ulDataLen, unsigned char* pbSig,
                                                  unsigned long* pulSigLen)
{
    return KernelGuard(TQ_ERROR_GENERAL,
                       [&] {
                           return keycalls::BirthIDSignHash(hDevice, ulKeyIndex, pbData, ulDataLen,
                                                            pbSig, pulSigLen);
                       });
}

// ulIndex selects the object and is passed on unchecked. pulOutLen is a pointer because the length
// is handed back to the caller, unlike the by-value length of the matching set call.
TQ_EXPORT_C unsigned long TQToken_GetPKCSObjectInfo(void* hDevice, unsigned long ulIndex,
                                                    unsigned char* pbOut, unsigned long* pulOutLen)
{
    return KernelGuard(TQ_ERROR_GENERAL,
                       [&]
                       {
                           return WithDevice(hDevice, TQ_ERROR_INVALID_HANDLE,
                                             [&](CTQDevice* d) {
                                                 return tokeninfo::GetPKCSObjectInfo(
                                                     d, ulIndex, pbOut, pulOutLen);
                                             });
                       });
}

TQ_EXPORT_C unsigned long TQToken_SetPKCSObjectInfo(void* hDevice, unsigned long ulIndex,
                                                    const unsigned char* pbData,
                                                    unsigned long ulDataLen)
{
    return KernelGuard(TQ_ERROR_GENERAL,
                       [&]
                       {
                           return WithDevice(hDevice, TQ_ERROR_INVALID_HANDLE,
                                             [&](CTQDevice* d) {
                                                 return tokeninfo::SetPKCSObjectInfo(
                                                     d, ulIndex, pbData, ulDataLen);
                                             });
                       });
}

// The offset is taken by value, so no new position is handed back: a caller reading a file in
// pieces has to advance ulOffset itself between calls.
TQ_EXPORT_C unsigned long TQToken_ReadBinFile(void* hDevice, unsigned long ulFileID,
                                              unsigned long ulOffset, unsigned char* pbOut,
                                              unsigned long* pulLen)
{
    return KernelGuard(TQ_ERROR_GENERAL,
                       [&]
                       {
                           return WithDevice(hDevice, TQ_ERROR_INVALID_HANDLE,
                                             [&](CTQDevice* d) {
                                                 return tokeninfo::ReadBinFile(
                                                     d, ulFileID, ulOffset, pbOut, pulLen);
                                             });
                       });
}

// The mirror of the read call, with the data const and its length by value. No count of bytes
// written is returned, so the result code is all the caller learns.
TQ_EXPORT_C unsigned long TQToken_WriteBinFile(void* hDevice, unsigned long ulFileID,
                                               unsigned long ulOffset, const unsigned char* pbData,
                                               unsigned long ulDataLen)
{
    return KernelGuard(TQ_ERROR_GENERAL,
                       [&]
                       {
                           return WithDevice(hDevice, TQ_ERROR_INVALID_HANDLE,
                                             [&](CTQDevice* d) {
                                                 return tokeninfo::WriteBinFile(
                                                     d, ulFileID, ulOffset, pbData, ulDataLen);
                                             });
                       });
}
