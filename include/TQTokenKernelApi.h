// Interface of libTQTokenKernel: the TQToken_ calls, the kernel's start and stop
// (InitTQToken / FreeTQToken) and the card-key derivation MasterKeyGen.
//
// Callers bind the library at run time (the token-kernel loader of the common
// runtime binds the names of TQTOKEN_LOADER_NAMES) and call through pointers of
// the PFN_ types below; the prototypes are seen only while the library itself
// is compiled.
//
// Handles are opaque pointers to kernel objects (container, device, key, hash)
// made and freed only by the kernel. Results are unsigned 64-bit values holding
// a 32-bit code: 0 success, the 0x1000xxxx codes of TQResultCodes.h, PC/SC codes
// 0x801000xx passed through, all bits set for a few card or host cipher steps.
// Output buffers follow the two-call convention: a null output or a too small
// length answers the needed length (the latter with 0x10000005).
//
// Twelve exports (TQTOKEN_DECORATED_NAMES) have C++ linkage, so that their
// names carry their parameter types and a lookup by the plain name finds none
// of them; every other export has a plain name.
#ifndef TQ_TOKEN_KERNEL_API_H
#define TQ_TOKEN_KERNEL_API_H

#include "TQExport.h"

// Module ids passed to InitTQToken / FreeTQToken and to the loader.
#define TQ_MODULE_DAEMON   1UL  // creates the kernel segments
#define TQ_MODULE_MANAGER  2UL
#define TQ_MODULE_PKCS11   3UL
#define TQ_MODULE_UIEXTEND 4UL
#define TQ_MODULE_BANK     5UL

// One reader filter entry of [DeviceInfo] CCIDFilterWords (780 bytes).
typedef struct TQ_CCID_DEVICE_INFO
{
    char szVendorID[260];   // NUL-padded
    char szProductID[260];  // NUL-padded
    char reserved[260];     // zero
} TQ_CCID_DEVICE_INFO;
#ifdef __cplusplus
static_assert(sizeof(TQ_CCID_DEVICE_INFO) == 780, "CCID device record layout");
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Start and stop, provider name, trace and the kernel-segment lock.
// 0 when the kernel is ready; module 1 (key daemon) creates the kernel segments, the others open
// them.
typedef unsigned long (*PFN_InitTQToken)(unsigned long ulModuleName);
typedef void (*PFN_FreeTQToken)(unsigned long ulModuleName);
// The CSP name with its NUL (the size counts the NUL).
typedef unsigned long (*PFN_TQToken_GetProviderName)(char* pszName, unsigned long* pulNameLen);
typedef void (*PFN_TQToken_DebugTrace)(unsigned long ulLevelMask, const char* pszSource, long lLine,
                                       const char* pszFormat, ...);
typedef unsigned long (*PFN_TQToken_CreateWinLock)(void);
typedef unsigned long (*PFN_TQToken_DestroyWinLock)(void);
typedef unsigned long (*PFN_TQToken_WinLock)(void);
typedef unsigned long (*PFN_TQToken_WinUnLock)(void);
// 0x10000008 without action.
typedef unsigned long (*PFN_TQToken_KillProcessW)(const char* pszName);
// No action.
typedef unsigned long (*PFN_TQToken_SCSISvr)(void* pReserved1, void* pReserved2,
                                             const char* pszText, unsigned long ulReserved);

// Devices.
// *pulCount: capacity in, number found out; phDevices null: the number only.
typedef unsigned long (*PFN_TQToken_EnumDevice)(unsigned long* pulCount, void** phDevices);
typedef unsigned long (*PFN_TQToken_DestroyEnum)(void);
typedef unsigned long (*PFN_TQToken_OpenDeviceByName)(const char* pszName, void** phDevice);
typedef unsigned long (*PFN_TQToken_OpenDeviceByHandle)(void* hDevice);
typedef unsigned long (*PFN_TQToken_OpenDeviceBySlotID)(unsigned long ulSlotID, void** phDevice);
typedef unsigned long (*PFN_TQToken_OpenDeviceByNameAndSetSlotID)(const char* pszName,
                                                                  void** phDevice,
                                                                  unsigned long ulSlotID);
typedef unsigned long (*PFN_TQToken_CloseDevice)(void* hDevice);
typedef unsigned long (*PFN_TQToken_ResetDevice)(void* hDevice, unsigned char* pbATR,
                                                 unsigned long* pulATRLen);
// Kind 2 added, 3 removed.
typedef unsigned long (*PFN_TQToken_GetDeviceChange)(unsigned long ulKind, long* plSlotIDs,
                                                     unsigned long* pulCount);
typedef unsigned long (*PFN_TQToken_GetDeviceAttr)(void* hDevice, unsigned long ulAttrID,
                                                   unsigned char* pbOut, unsigned long* pulOutLen);
typedef unsigned long (*PFN_TQToken_AddDevice)(void);
typedef unsigned long (*PFN_TQToken_RemoveDevice)(const char* pszName);
typedef unsigned long (*PFN_TQToken_ExternalAuth)(void* hDevice);
typedef unsigned long (*PFN_TQToken_IsSupportDev)(const char* pszName, unsigned long* pulTypeBits);
typedef unsigned long (*PFN_TQToken_GetCCIDDeviceInfoFromConfigFile)(TQ_CCID_DEVICE_INFO* pRecords,
                                                                     unsigned long* pulCount);
typedef unsigned long (*PFN_TQToken_SetCommLock)(void* hDevice);
typedef unsigned long (*PFN_TQToken_FreeCommLock)(void* hDevice, unsigned char bLockByte,
                                                  unsigned long ulValue);
typedef unsigned long (*PFN_TQToken_GetCommLockStatus)(void* hDevice, unsigned char* pbOut,
                                                       unsigned long* pulOutLen);
typedef unsigned long (*PFN_TQToken_SendIdle)(void* hDevice, unsigned long ulSeconds);
// The card's 16-bit status word.
typedef unsigned long (*PFN_TQToken_GetDeviceChannelType)(void* hDevice);
typedef unsigned long (*PFN_TQToken_SetTokenDisplayLang)(void* hDevice, unsigned long ulLcid);

// Containers.
typedef unsigned long (*PFN_TQToken_EnumContainer)(void* hDevice, unsigned long ulTypeMask,
                                                   unsigned long* pulStartIndex,
                                                   void** phContainer);
typedef unsigned long (*PFN_TQToken_OpenContainer)(void* hDevice, const char* pszName,
                                                   void** phContainer);
typedef unsigned long (*PFN_TQToken_CloseContainer)(void* hContainer);
// HDevice null: the containers of every device.
typedef unsigned long (*PFN_TQToken_CloseAllContainer)(void* hDevice);
typedef unsigned long (*PFN_TQToken_CreateContainer)(void* hDevice, const char* pszName,
                                                     unsigned long ulType, void** phContainer);
typedef unsigned long (*PFN_TQToken_DeleteContainerByHandle)(void* hContainer);
typedef unsigned long (*PFN_TQToken_DeleteContainerByName)(void* hDevice, const char* pszName);
typedef unsigned long (*PFN_TQToken_DeleteAllContainer)(void* hDevice);
typedef unsigned long (*PFN_TQToken_UpdateContainer)(void* hContainer);
typedef unsigned long (*PFN_TQToken_GetContainerAttr)(void* hContainer, unsigned long ulAttrID,
                                                      unsigned char* pbOut,
                                                      unsigned long* pulOutLen);
typedef unsigned long (*PFN_TQToken_SetContainerAttr)(void* hContainer, unsigned long ulAttrID,
                                                      const unsigned char* pbIn,
                                                      unsigned long ulInLen);

// PINs and the PIN cache.
// PIN type 1 user, 0 SO; an empty PIN means the configured default.
typedef unsigned long (*PFN_TQToken_VerifyPin)(void* hDevice, unsigned long ulPinType,
                                               const char* pszPin, unsigned long ulPinLen);
typedef unsigned long (*PFN_TQToken_ChangePin)(void* hDevice, unsigned long ulPinType,
                                               const char* pszOldPin, unsigned long ulOldLen,
                                               const char* pszNewPin, unsigned long ulNewLen);
typedef unsigned long (*PFN_TQToken_UnlockPin)(void* hDevice, unsigned long ulPinType,
                                               const char* pszNewPin, unsigned long ulNewLen,
                                               const char* pszSoPin, unsigned long ulSoLen);
typedef unsigned long (*PFN_TQToken_GetPinRetryNum)(void* hDevice, unsigned long ulPinType,
                                                    unsigned long* pulTriesLeft);
// The 6-byte PIN information record.
typedef unsigned long (*PFN_TQToken_GetPinInfo)(void* hDevice, unsigned long ulPinType,
                                                unsigned char* pbInfo, unsigned long* pulInfoLen);
typedef unsigned long (*PFN_TQToken_GetPinStatus)(void* hDevice, unsigned long* pulStatus);
// 1 without action, whatever the arguments.
typedef unsigned long (*PFN_TQToken_SetPinStatus)(...);
typedef unsigned long (*PFN_TQToken_CheckPinLockOrUnChange)(void* hDevice);
// 1 or 0.
typedef unsigned long (*PFN_TQToken_IsMeetSecurityStatus)(void* hDevice, unsigned long ulLevel);
// Only the first PIN is used.
typedef unsigned long (*PFN_TQToken_InitTokenPin)(void* hDevice, const char* pszPin,
                                                  unsigned long ulPinLen, const char* pszRepeatPin,
                                                  unsigned long ulRepeatLen, const char* pszLabel,
                                                  unsigned long ulLabelLen);
typedef unsigned long (*PFN_TQToken_InitTokenOther)(void* hDevice, const char* pszPin,
                                                    unsigned long ulPinLen,
                                                    unsigned long ulReserved1,
                                                    unsigned long ulReserved2, const char* pszLabel,
                                                    unsigned long ulLabelLen);
// 0x10000008 without action.
typedef unsigned long (*PFN_TQToken_InitToken)(void* hDevice, const char* pszUserPin,
                                               unsigned long ulUserPinLen, const char* pszSoPin,
                                               unsigned long ulSoPinLen, const char* pszLabel,
                                               unsigned long ulLabelLen);
// 0x10000008 without action, whatever the arguments.
typedef unsigned long (*PFN_TQToken_InitTokenEx)(...);
// 0 without action.
typedef unsigned long (*PFN_TQToken_VerifyPin_Force)(void* hDevice, unsigned long ulPinType,
                                                     const char* pszPin, unsigned long ulPinLen);
typedef unsigned long (*PFN_TQToken_WriteShmPin)(void* hDevice, const char* pszPin,
                                                 unsigned long ulPinLen);
// Mode 1: this process's record, 2: any process's.
typedef unsigned long (*PFN_TQToken_ReadShmPin)(void* hDevice, char* pszPin,
                                                unsigned long* pulPinLen, unsigned long ulMode);
// Not exported by the kernel: its pointer stays null.
typedef unsigned long (*PFN_TQToken_DeleteADF)(void* hDevice);

// Keys, hashes and ciphers.
typedef unsigned long (*PFN_TQToken_GenRandom)(void* hDevice, unsigned long ulLen,
                                               unsigned long bOnCard, unsigned char* pbOut);
typedef unsigned long (*PFN_TQToken_GenSessionKey)(void* hDevice, unsigned long ulAlgID,
                                                   unsigned long ulKeyLenBit,
                                                   const unsigned char* pbSeed,
                                                   unsigned long ulSeedLen, unsigned long bToken,
                                                   void** phKey);
typedef unsigned long (*PFN_TQToken_GenTempKey)(void* hDevice, void** phKey,
                                                unsigned char* pbPubKey,
                                                unsigned long* pulPubKeyLen);
typedef unsigned long (*PFN_TQToken_DeleteTempKey)(void* hKey);
// *phKey: an existing key of the device is generated anew.
typedef unsigned long (*PFN_TQToken_GenAsymKey)(void* hDevice, unsigned long ulAlgID,
                                                unsigned long ulBits, unsigned long ulKeyUsage,
                                                unsigned long bToken, void** phKey);
typedef unsigned long (*PFN_TQToken_ImportKey)(void* hDevice, void* hWrapKey, unsigned long ulFlag,
                                               unsigned long ulAlgID, unsigned long ulKeyUsage,
                                               const unsigned char* pbBlob, unsigned long ulBlobLen,
                                               void** phKey);
typedef unsigned long (*PFN_TQToken_CloseKey)(void* hKey);
typedef unsigned long (*PFN_TQToken_DuplicateObject)(void* hKey, unsigned long ulKind,
                                                     void** phNew);
typedef unsigned long (*PFN_TQToken_GetKeyAttr)(void* hKey, void* pReserved, unsigned long ulAttrID,
                                                unsigned char* pbOut, unsigned long* pulOutLen);
typedef unsigned long (*PFN_TQToken_SetKeyAttr)(void* hKey, void* pReserved, unsigned long ulAttrID,
                                                const unsigned char* pbIn, unsigned long ulInLen);
typedef unsigned long (*PFN_TQToken_Encrypt)(void* hKey, unsigned long bFinal,
                                             const unsigned char* pbIn, unsigned long ulInLen,
                                             unsigned char* pbOut, unsigned long* pulOutLen);
typedef unsigned long (*PFN_TQToken_Decrypt)(void* hKey, unsigned long bFinal,
                                             const unsigned char* pbIn, unsigned long ulInLen,
                                             unsigned char* pbOut, unsigned long* pulOutLen);
typedef unsigned long (*PFN_TQToken_SignHash)(void* hKey, unsigned long ulFlag,
                                              unsigned long ulHashAlgID,
                                              const unsigned char* pbHash, unsigned long ulHashLen,
                                              unsigned char* pbSig, unsigned long* pulSigLen);
typedef unsigned long (*PFN_TQToken_VerifyHash)(void* hKey, unsigned long ulFlag,
                                                unsigned long ulHashAlgID,
                                                const unsigned char* pbHash,
                                                unsigned long ulHashLen, const unsigned char* pbSig,
                                                unsigned long ulSigLen);
typedef unsigned long (*PFN_TQToken_VerifyKeyPair)(void* hKey);
typedef unsigned long (*PFN_TQToken_GetSM3DigestZA)(void* hKey, unsigned char* pbOut,
                                                    unsigned long* pulOutLen);
typedef unsigned long (*PFN_TQToken_MessageDigest)(void* hDevice, const unsigned char* pbData,
                                                   unsigned long ulDataLen,
                                                   unsigned long ulHashAlgID, unsigned long bOnCard,
                                                   unsigned char* pbOut, unsigned long* pulOutLen);
typedef unsigned long (*PFN_TQToken_CreateHashObject)(unsigned long ulHashAlgID, void** phHash);
typedef unsigned long (*PFN_TQToken_HashUpdate)(void* hHash, const unsigned char* pbData,
                                                unsigned long ulDataLen);
typedef unsigned long (*PFN_TQToken_HashFinal)(void* hHash, unsigned char* pbOut,
                                               unsigned long* pulOutLen);
typedef unsigned long (*PFN_TQToken_DestoryObject)(void* hHash);
// Mode 1 erase on the card, 2 drop from its container.
typedef unsigned long (*PFN_TQToken_DeleteKeyPair)(void* hDevice, unsigned long ulKeyIndex,
                                                   unsigned long ulMode);

// Certificates, the certificate cache and the validity record.
typedef unsigned long (*PFN_TQToken_ReadCert)(void* hDevice, unsigned long ulCertIndex,
                                              unsigned char* pbOut, unsigned long* pulLen);
typedef unsigned long (*PFN_TQToken_WriteCert)(void* hDevice, unsigned long ulCertIndex,
                                               const unsigned char* pbDer, unsigned long ulLen);
typedef unsigned long (*PFN_TQToken_DeleteUserCert)(void* hDevice, unsigned long ulCertIndex,
                                                    const unsigned char* pbCert,
                                                    unsigned long ulCertLen);
typedef unsigned long (*PFN_TQToken_ReadMemCert)(unsigned long ulSlotID, unsigned char* pbOut,
                                                 unsigned long* pulLen, unsigned long bFirst);
typedef unsigned long (*PFN_TQToken_ReadMemCertByIndex)(unsigned long ulSlotID,
                                                        unsigned long ulCertIndex,
                                                        unsigned char* pbOut,
                                                        unsigned long* pulLen);
typedef unsigned long (*PFN_TQToken_DeleteMemCert)(void* hDevice, unsigned long ulCertIndex,
                                                   const unsigned char* pbCert,
                                                   unsigned long ulCertLen);
typedef unsigned long (*PFN_TQToken_ClearMemInfo)(unsigned long ulSlotID, unsigned long ulFlags);
typedef unsigned long (*PFN_TQToken_GetAccelerate)(void* hDevice, char* pszNotBefore,
                                                   unsigned long* pulNotBeforeLen,
                                                   char* pszNotAfter,
                                                   unsigned long* pulNotAfterLen);
typedef unsigned long (*PFN_TQToken_SetAccelerate)(void* hDevice, const char* pszNotBefore,
                                                   unsigned long ulNotBeforeLen,
                                                   const char* pszNotAfter,
                                                   unsigned long ulNotAfterLen);
// 0 without action.
typedef unsigned long (*PFN_TQToken_RegUserCert)(void* hDevice, const unsigned char* pbCert,
                                                 unsigned long ulCertLen);
// 0 without action.
typedef unsigned long (*PFN_TQToken_UnRegUserCert)(void* hDevice, const unsigned char* pbCert,
                                                   unsigned long ulCertLen);
// 0 without action.
typedef unsigned long (*PFN_TQToken_RegCertToStore)(void* hDevice, const unsigned char* pbCert,
                                                    unsigned long ulCertLen);
// 1 without action.
typedef unsigned long (*PFN_TQToken_RegCACert)(void* hDevice, const unsigned char* pbCert,
                                               unsigned long ulCertLen);
// 0.
typedef unsigned long (*PFN_TQToken_IsSignSelf)(const unsigned char* pbCert,
                                                unsigned long ulCertLen);

// Transaction formats and signing.
// The key's program id, 0 when unknown.
typedef unsigned long (*PFN_TQToken_GetProgramID)(void* hDevice);
// 1 or 0.
typedef unsigned long (*PFN_TQToken_IsTranHashMeth)(unsigned long ulHashAlgID,
                                                    const unsigned char* pbData,
                                                    unsigned long ulDataLen);
// 1 when the data are a transaction, else 0.
typedef unsigned long (*PFN_TQToken_IsTranHashMethByHandle)(void* hDevice, void* hKey,
                                                            unsigned long ulHashAlgID,
                                                            const unsigned char* pbData,
                                                            unsigned long ulDataLen,
                                                            unsigned long ulReserved,
                                                            unsigned char* pbToCard,
                                                            unsigned long* pulToCardLen,
                                                            unsigned char* pbDisplay,
                                                            unsigned long* pulDisplayLen);
// Only the key and the hash id are used.
typedef unsigned long (*PFN_TQToken_NegotiateTransaction)(void* hKey, unsigned long ulHashAlgID,
                                                          unsigned long ulBlockCount,
                                                          unsigned long ulReserved,
                                                          const unsigned char* pbData,
                                                          unsigned long ulDataLen);
typedef unsigned long (*PFN_TQToken_SignTransaction)(void* hKey, unsigned long ulBlockNo,
                                                     const unsigned char* pbData,
                                                     unsigned long ulDataLen,
                                                     unsigned char* pbReply,
                                                     unsigned long* pulReplyLen);
typedef unsigned long (*PFN_TQToken_TransactionEnd)(void* hKey);
typedef unsigned long (*PFN_TQToken_GetTranSignature)(void* hKey, unsigned char* pbSig,
                                                      unsigned long* pulSigLen);
typedef unsigned long (*PFN_TQToken_GetDevicePressStatus)(void* hDevice, unsigned char* pbOut,
                                                          unsigned long* pulOutLen);
// 0 without action.
typedef unsigned long (*PFN_TQToken_CancelTransaction)(void);

// Token information, label, serial number, card files.
// The 160-byte token information record.
typedef unsigned long (*PFN_TQToken_GetTokenInfo)(void* hDevice, unsigned char* pbInfo,
                                                  unsigned long* pulInfoLen);
// Label bytes, no NUL.
typedef unsigned long (*PFN_TQToken_GetTokenLabel)(void* hDevice, char* pbLabel,
                                                   unsigned long* pulLabelLen);
typedef unsigned long (*PFN_TQToken_SetTokenLabel)(void* hDevice, const char* pbLabel,
                                                   unsigned long ulLabelLen);
typedef unsigned long (*PFN_TQToken_GetDeviceSerialNumber)(void* hDevice, char* pszSerial,
                                                           unsigned long* pulSerialLen);
typedef unsigned long (*PFN_TQToken_GetCOSInfo)(void* hDevice, unsigned char* pbOut,
                                                unsigned long* pulOutLen);
typedef unsigned long (*PFN_TQToken_ChangeLifeCycle)(void* hDevice, unsigned long ulState);
typedef unsigned long (*PFN_TQToken_GetBirthID)(void* hDevice, unsigned char* pbOut,
                                                unsigned long* pulOutLen);
typedef unsigned long (*PFN_TQToken_BirthIDSignHash)(void* hDevice, unsigned long ulKeyIndex,
                                                     const unsigned char* pbData,
                                                     unsigned long ulDataLen, unsigned char* pbSig,
                                                     unsigned long* pulSigLen);
// The 136-byte object-info record of index 1 to 31.
typedef unsigned long (*PFN_TQToken_GetPKCSObjectInfo)(void* hDevice, unsigned long ulIndex,
                                                       unsigned char* pbOut,
                                                       unsigned long* pulOutLen);
typedef unsigned long (*PFN_TQToken_SetPKCSObjectInfo)(void* hDevice, unsigned long ulIndex,
                                                       const unsigned char* pbData,
                                                       unsigned long ulDataLen);
typedef unsigned long (*PFN_TQToken_ReadBinFile)(void* hDevice, unsigned long ulFileID,
                                                 unsigned long ulOffset, unsigned char* pbOut,
                                                 unsigned long* pulLen);
typedef unsigned long (*PFN_TQToken_WriteBinFile)(void* hDevice, unsigned long ulFileID,
                                                  unsigned long ulOffset,
                                                  const unsigned char* pbData,
                                                  unsigned long ulDataLen);

// Card-key derivation.
// 1 and ulOutLen (8 or 16) bytes, or 0.
typedef int (*PFN_MasterKeyGen)(const char* pszLabel, const unsigned char* pbIdentity,
                                unsigned long ulIdentityLen, unsigned long ulLevel,
                                unsigned long ulOutLen, unsigned char* pbOut);

// The names the token-kernel loader binds, in its order: REQ for the 96 that
// must be found, OPT for the 4 whose pointers are stored as found (the kernel
// exports none of the first three under a plain name, so they stay null and
// must not be called).
#define TQTOKEN_LOADER_NAMES(REQ, OPT) \
    REQ(InitTQToken) \
    REQ(FreeTQToken) \
    REQ(TQToken_GetProviderName) \
    REQ(TQToken_EnumContainer) \
    REQ(TQToken_OpenContainer) \
    REQ(TQToken_CloseContainer) \
    REQ(TQToken_CloseAllContainer) \
    REQ(TQToken_CreateContainer) \
    REQ(TQToken_DeleteContainerByHandle) \
    REQ(TQToken_DeleteContainerByName) \
    REQ(TQToken_UpdateContainer) \
    REQ(TQToken_GetContainerAttr) \
    REQ(TQToken_SetContainerAttr) \
    REQ(TQToken_IsSupportDev) \
    REQ(TQToken_EnumDevice) \
    REQ(TQToken_DestroyEnum) \
    REQ(TQToken_OpenDeviceByName) \
    REQ(TQToken_OpenDeviceByHandle) \
    REQ(TQToken_OpenDeviceBySlotID) \
    REQ(TQToken_OpenDeviceByNameAndSetSlotID) \
    REQ(TQToken_CloseDevice) \
    REQ(TQToken_ResetDevice) \
    REQ(TQToken_AddDevice) \
    REQ(TQToken_RemoveDevice) \
    REQ(TQToken_GetDeviceChange) \
    REQ(TQToken_GetDeviceAttr) \
    REQ(TQToken_GenRandom) \
    REQ(TQToken_GenSessionKey) \
    REQ(TQToken_GenAsymKey) \
    REQ(TQToken_CloseKey) \
    REQ(TQToken_GetKeyAttr) \
    REQ(TQToken_SetKeyAttr) \
    REQ(TQToken_CreateHashObject) \
    REQ(TQToken_HashUpdate) \
    REQ(TQToken_HashFinal) \
    REQ(TQToken_MessageDigest) \
    REQ(TQToken_GetSM3DigestZA) \
    REQ(TQToken_Encrypt) \
    REQ(TQToken_Decrypt) \
    REQ(TQToken_SignHash) \
    REQ(TQToken_VerifyHash) \
    REQ(TQToken_ImportKey) \
    REQ(TQToken_NegotiateTransaction) \
    REQ(TQToken_SignTransaction) \
    REQ(TQToken_GetTranSignature) \
    REQ(TQToken_CancelTransaction) \
    REQ(TQToken_DeleteKeyPair) \
    REQ(TQToken_ReadCert) \
    REQ(TQToken_WriteCert) \
    REQ(TQToken_DeleteUserCert) \
    REQ(TQToken_RegUserCert) \
    REQ(TQToken_RegCertToStore) \
    REQ(TQToken_UnRegUserCert) \
    REQ(TQToken_IsSignSelf) \
    REQ(TQToken_ReadMemCert) \
    REQ(TQToken_ReadMemCertByIndex) \
    REQ(TQToken_ClearMemInfo) \
    REQ(TQToken_DeleteMemCert) \
    REQ(TQToken_DestoryObject) \
    REQ(TQToken_DuplicateObject) \
    REQ(TQToken_IsMeetSecurityStatus) \
    REQ(TQToken_ExternalAuth) \
    REQ(TQToken_VerifyPin) \
    REQ(TQToken_GetPinRetryNum) \
    REQ(TQToken_UnlockPin) \
    REQ(TQToken_ChangePin) \
    REQ(TQToken_GetTokenLabel) \
    REQ(TQToken_SetTokenLabel) \
    REQ(TQToken_GetTokenInfo) \
    REQ(TQToken_GetPinStatus) \
    REQ(TQToken_SetTokenDisplayLang) \
    REQ(TQToken_IsTranHashMeth) \
    REQ(TQToken_IsTranHashMethByHandle) \
    REQ(TQToken_InitToken) \
    OPT(TQToken_DeleteADF) \
    OPT(TQToken_InitTokenEx) \
    REQ(TQToken_GetDevicePressStatus) \
    REQ(TQToken_GetDeviceSerialNumber) \
    REQ(TQToken_GetCOSInfo) \
    REQ(TQToken_SetPinStatus) \
    REQ(TQToken_ReadShmPin) \
    REQ(TQToken_WriteShmPin) \
    OPT(TQToken_SCSISvr) \
    REQ(TQToken_RegCACert) \
    REQ(TQToken_ReadBinFile) \
    REQ(TQToken_WriteBinFile) \
    REQ(TQToken_GetDeviceChannelType) \
    REQ(TQToken_GetPKCSObjectInfo) \
    OPT(TQToken_SetPKCSObjectInfo) \
    REQ(TQToken_GetCCIDDeviceInfoFromConfigFile) \
    REQ(TQToken_DebugTrace) \
    REQ(TQToken_GetPinInfo) \
    REQ(TQToken_GetAccelerate) \
    REQ(TQToken_SetAccelerate) \
    REQ(TQToken_InitTokenPin) \
    REQ(TQToken_InitTokenOther) \
    REQ(TQToken_TransactionEnd) \
    REQ(TQToken_CheckPinLockOrUnChange) \
    REQ(TQToken_GetBirthID) \
    REQ(TQToken_BirthIDSignHash)

// The exports with C++ linkage (decorated names).
#define TQTOKEN_DECORATED_NAMES(X) \
    X(TQToken_InitTokenEx)         \
    X(TQToken_SCSISvr)             \
    X(TQToken_GenTempKey)          \
    X(TQToken_DeleteTempKey)       \
    X(TQToken_VerifyKeyPair)       \
    X(TQToken_ChangeLifeCycle)     \
    X(TQToken_VerifyPin_Force)     \
    X(TQToken_KillProcessW)        \
    X(TQToken_SetCommLock)         \
    X(TQToken_FreeCommLock)        \
    X(TQToken_GetCommLockStatus)   \
    X(TQToken_DeleteAllContainer)

#ifdef TQ_BUILDING_TQTOKENKERNEL
TQ_EXPORT unsigned long InitTQToken(unsigned long ulModuleName);
TQ_EXPORT void FreeTQToken(unsigned long ulModuleName);
TQ_EXPORT unsigned long TQToken_GetProviderName(char* pszName, unsigned long* pulNameLen);
TQ_EXPORT void TQToken_DebugTrace(unsigned long ulLevelMask, const char* pszSource, long lLine,
                                  const char* pszFormat, ...);
TQ_EXPORT unsigned long TQToken_CreateWinLock(void);
TQ_EXPORT unsigned long TQToken_DestroyWinLock(void);
TQ_EXPORT unsigned long TQToken_WinLock(void);
TQ_EXPORT unsigned long TQToken_WinUnLock(void);
TQ_EXPORT unsigned long TQToken_EnumDevice(unsigned long* pulCount, void** phDevices);
TQ_EXPORT unsigned long TQToken_DestroyEnum(void);
TQ_EXPORT unsigned long TQToken_OpenDeviceByName(const char* pszName, void** phDevice);
TQ_EXPORT unsigned long TQToken_OpenDeviceByHandle(void* hDevice);
TQ_EXPORT unsigned long TQToken_OpenDeviceBySlotID(unsigned long ulSlotID, void** phDevice);
TQ_EXPORT unsigned long TQToken_OpenDeviceByNameAndSetSlotID(const char* pszName, void** phDevice,
                                                             unsigned long ulSlotID);
TQ_EXPORT unsigned long TQToken_CloseDevice(void* hDevice);
TQ_EXPORT unsigned long TQToken_ResetDevice(void* hDevice, unsigned char* pbATR,
                                            unsigned long* pulATRLen);
TQ_EXPORT unsigned long TQToken_GetDeviceChange(unsigned long ulKind, long* plSlotIDs,
                                                unsigned long* pulCount);
TQ_EXPORT unsigned long TQToken_GetDeviceAttr(void* hDevice, unsigned long ulAttrID,
                                              unsigned char* pbOut, unsigned long* pulOutLen);
TQ_EXPORT unsigned long TQToken_AddDevice(void);
TQ_EXPORT unsigned long TQToken_RemoveDevice(const char* pszName);
TQ_EXPORT unsigned long TQToken_ExternalAuth(void* hDevice);
TQ_EXPORT unsigned long TQToken_IsSupportDev(const char* pszName, unsigned long* pulTypeBits);
TQ_EXPORT unsigned long TQToken_GetCCIDDeviceInfoFromConfigFile(TQ_CCID_DEVICE_INFO* pRecords,
                                                                unsigned long* pulCount);
TQ_EXPORT unsigned long TQToken_SendIdle(void* hDevice, unsigned long ulSeconds);
TQ_EXPORT unsigned long TQToken_GetDeviceChannelType(void* hDevice);
TQ_EXPORT unsigned long TQToken_SetTokenDisplayLang(void* hDevice, unsigned long ulLcid);
TQ_EXPORT unsigned long TQToken_EnumContainer(void* hDevice, unsigned long ulTypeMask,
                                              unsigned long* pulStartIndex, void** phContainer);
TQ_EXPORT unsigned long TQToken_OpenContainer(void* hDevice, const char* pszName,
                                              void** phContainer);
TQ_EXPORT unsigned long TQToken_CloseContainer(void* hContainer);
TQ_EXPORT unsigned long TQToken_CloseAllContainer(void* hDevice);
TQ_EXPORT unsigned long TQToken_CreateContainer(void* hDevice, const char* pszName,
                                                unsigned long ulType, void** phContainer);
TQ_EXPORT unsigned long TQToken_DeleteContainerByHandle(void* hContainer);
TQ_EXPORT unsigned long TQToken_DeleteContainerByName(void* hDevice, const char* pszName);
TQ_EXPORT unsigned long TQToken_UpdateContainer(void* hContainer);
TQ_EXPORT unsigned long TQToken_GetContainerAttr(void* hContainer, unsigned long ulAttrID,
                                                 unsigned char* pbOut, unsigned long* pulOutLen);
TQ_EXPORT unsigned long TQToken_SetContainerAttr(void* hContainer, unsigned long ulAttrID,
                                                 const unsigned char* pbIn, unsigned long ulInLen);
TQ_EXPORT unsigned long TQToken_VerifyPin(void* hDevice, unsigned long ulPinType,
                                          const char* pszPin, unsigned long ulPinLen);
TQ_EXPORT unsigned long TQToken_ChangePin(void* hDevice, unsigned long ulPinType,
                                          const char* pszOldPin, unsigned long ulOldLen,
                                          const char* pszNewPin, unsigned long ulNewLen);
TQ_EXPORT unsigned long TQToken_UnlockPin(void* hDevice, unsigned long ulPinType,
                                          const char* pszNewPin, unsigned long ulNewLen,
                                          const char* pszSoPin, unsigned long ulSoLen);
TQ_EXPORT unsigned long TQToken_GetPinRetryNum(void* hDevice, unsigned long ulPinType,
                                               unsigned long* pulTriesLeft);
TQ_EXPORT unsigned long TQToken_GetPinInfo(void* hDevice, unsigned long ulPinType,
                                           unsigned char* pbInfo, unsigned long* pulInfoLen);
TQ_EXPORT unsigned long TQToken_GetPinStatus(void* hDevice, unsigned long* pulStatus);
TQ_EXPORT unsigned long TQToken_SetPinStatus(...);
TQ_EXPORT unsigned long TQToken_CheckPinLockOrUnChange(void* hDevice);
TQ_EXPORT unsigned long TQToken_IsMeetSecurityStatus(void* hDevice, unsigned long ulLevel);
TQ_EXPORT unsigned long TQToken_InitTokenPin(void* hDevice, const char* pszPin,
                                             unsigned long ulPinLen, const char* pszRepeatPin,
                                             unsigned long ulRepeatLen, const char* pszLabel,
                                             unsigned long ulLabelLen);
TQ_EXPORT unsigned long TQToken_InitTokenOther(void* hDevice, const char* pszPin,
                                               unsigned long ulPinLen, unsigned long ulReserved1,
                                               unsigned long ulReserved2, const char* pszLabel,
                                               unsigned long ulLabelLen);
TQ_EXPORT unsigned long TQToken_InitToken(void* hDevice, const char* pszUserPin,
                                          unsigned long ulUserPinLen, const char* pszSoPin,
                                          unsigned long ulSoPinLen, const char* pszLabel,
                                          unsigned long ulLabelLen);
TQ_EXPORT unsigned long TQToken_WriteShmPin(void* hDevice, const char* pszPin,
                                            unsigned long ulPinLen);
TQ_EXPORT unsigned long TQToken_ReadShmPin(void* hDevice, char* pszPin, unsigned long* pulPinLen,
                                           unsigned long ulMode);
TQ_EXPORT unsigned long TQToken_GenRandom(void* hDevice, unsigned long ulLen, unsigned long bOnCard,
                                          unsigned char* pbOut);
TQ_EXPORT unsigned long TQToken_GenSessionKey(void* hDevice, unsigned long ulAlgID,
                                              unsigned long ulKeyLenBit,
                                              const unsigned char* pbSeed, unsigned long ulSeedLen,
                                              unsigned long bToken, void** phKey);
TQ_EXPORT unsigned long TQToken_GenAsymKey(void* hDevice, unsigned long ulAlgID,
                                           unsigned long ulBits, unsigned long ulKeyUsage,
                                           unsigned long bToken, void** phKey);
TQ_EXPORT unsigned long TQToken_ImportKey(void* hDevice, void* hWrapKey, unsigned long ulFlag,
                                          unsigned long ulAlgID, unsigned long ulKeyUsage,
                                          const unsigned char* pbBlob, unsigned long ulBlobLen,
                                          void** phKey);
TQ_EXPORT unsigned long TQToken_CloseKey(void* hKey);
TQ_EXPORT unsigned long TQToken_DuplicateObject(void* hKey, unsigned long ulKind, void** phNew);
TQ_EXPORT unsigned long TQToken_GetKeyAttr(void* hKey, void* pReserved, unsigned long ulAttrID,
                                           unsigned char* pbOut, unsigned long* pulOutLen);
TQ_EXPORT unsigned long TQToken_SetKeyAttr(void* hKey, void* pReserved, unsigned long ulAttrID,
                                           const unsigned char* pbIn, unsigned long ulInLen);
TQ_EXPORT unsigned long TQToken_Encrypt(void* hKey, unsigned long bFinal, const unsigned char* pbIn,
                                        unsigned long ulInLen, unsigned char* pbOut,
                                        unsigned long* pulOutLen);
TQ_EXPORT unsigned long TQToken_Decrypt(void* hKey, unsigned long bFinal, const unsigned char* pbIn,
                                        unsigned long ulInLen, unsigned char* pbOut,
                                        unsigned long* pulOutLen);
TQ_EXPORT unsigned long TQToken_SignHash(void* hKey, unsigned long ulFlag,
                                         unsigned long ulHashAlgID, const unsigned char* pbHash,
                                         unsigned long ulHashLen, unsigned char* pbSig,
                                         unsigned long* pulSigLen);
TQ_EXPORT unsigned long TQToken_VerifyHash(void* hKey, unsigned long ulFlag,
                                           unsigned long ulHashAlgID, const unsigned char* pbHash,
                                           unsigned long ulHashLen, const unsigned char* pbSig,
                                           unsigned long ulSigLen);
TQ_EXPORT unsigned long TQToken_GetSM3DigestZA(void* hKey, unsigned char* pbOut,
                                               unsigned long* pulOutLen);
TQ_EXPORT unsigned long TQToken_MessageDigest(void* hDevice, const unsigned char* pbData,
                                              unsigned long ulDataLen, unsigned long ulHashAlgID,
                                              unsigned long bOnCard, unsigned char* pbOut,
                                              unsigned long* pulOutLen);
TQ_EXPORT unsigned long TQToken_CreateHashObject(unsigned long ulHashAlgID, void** phHash);
TQ_EXPORT unsigned long TQToken_HashUpdate(void* hHash, const unsigned char* pbData,
                                           unsigned long ulDataLen);
TQ_EXPORT unsigned long TQToken_HashFinal(void* hHash, unsigned char* pbOut,
                                          unsigned long* pulOutLen);
TQ_EXPORT unsigned long TQToken_DestoryObject(void* hHash);
TQ_EXPORT unsigned long TQToken_DeleteKeyPair(void* hDevice, unsigned long ulKeyIndex,
                                              unsigned long ulMode);
TQ_EXPORT unsigned long TQToken_ReadCert(void* hDevice, unsigned long ulCertIndex,
                                         unsigned char* pbOut, unsigned long* pulLen);
TQ_EXPORT unsigned long TQToken_WriteCert(void* hDevice, unsigned long ulCertIndex,
                                          const unsigned char* pbDer, unsigned long ulLen);
TQ_EXPORT unsigned long TQToken_DeleteUserCert(void* hDevice, unsigned long ulCertIndex,
                                               const unsigned char* pbCert,
                                               unsigned long ulCertLen);
TQ_EXPORT unsigned long TQToken_ReadMemCert(unsigned long ulSlotID, unsigned char* pbOut,
                                            unsigned long* pulLen, unsigned long bFirst);
TQ_EXPORT unsigned long TQToken_ReadMemCertByIndex(unsigned long ulSlotID,
                                                   unsigned long ulCertIndex, unsigned char* pbOut,
                                                   unsigned long* pulLen);
TQ_EXPORT unsigned long TQToken_DeleteMemCert(void* hDevice, unsigned long ulCertIndex,
                                              const unsigned char* pbCert, unsigned long ulCertLen);
TQ_EXPORT unsigned long TQToken_ClearMemInfo(unsigned long ulSlotID, unsigned long ulFlags);
TQ_EXPORT unsigned long TQToken_GetAccelerate(void* hDevice, char* pszNotBefore,
                                              unsigned long* pulNotBeforeLen, char* pszNotAfter,
                                              unsigned long* pulNotAfterLen);
TQ_EXPORT unsigned long TQToken_SetAccelerate(void* hDevice, const char* pszNotBefore,
                                              unsigned long ulNotBeforeLen, const char* pszNotAfter,
                                              unsigned long ulNotAfterLen);
TQ_EXPORT unsigned long TQToken_RegUserCert(void* hDevice, const unsigned char* pbCert,
                                            unsigned long ulCertLen);
TQ_EXPORT unsigned long TQToken_UnRegUserCert(void* hDevice, const unsigned char* pbCert,
                                              unsigned long ulCertLen);
TQ_EXPORT unsigned long TQToken_RegCertToStore(void* hDevice, const unsigned char* pbCert,
                                               unsigned long ulCertLen);
TQ_EXPORT unsigned long TQToken_RegCACert(void* hDevice, const unsigned char* pbCert,
                                          unsigned long ulCertLen);
TQ_EXPORT unsigned long TQToken_IsSignSelf(const unsigned char* pbCert, unsigned long ulCertLen);
TQ_EXPORT unsigned long TQToken_GetProgramID(void* hDevice);
TQ_EXPORT unsigned long TQToken_IsTranHashMeth(unsigned long ulHashAlgID,
                                               const unsigned char* pbData,
                                               unsigned long ulDataLen);
TQ_EXPORT unsigned long TQToken_IsTranHashMethByHandle(void* hDevice, void* hKey,
                                                       unsigned long ulHashAlgID,
                                                       const unsigned char* pbData,
                                                       unsigned long ulDataLen,
                                                       unsigned long ulReserved,
                                                       unsigned char* pbToCard,
                                                       unsigned long* pulToCardLen,
                                                       unsigned char* pbDisplay,
                                                       unsigned long* pulDisplayLen);
TQ_EXPORT unsigned long TQToken_NegotiateTransaction(void* hKey, unsigned long ulHashAlgID,
                                                     unsigned long ulBlockCount,
                                                     unsigned long ulReserved,
                                                     const unsigned char* pbData,
                                                     unsigned long ulDataLen);
TQ_EXPORT unsigned long TQToken_SignTransaction(void* hKey, unsigned long ulBlockNo,
                                                const unsigned char* pbData,
                                                unsigned long ulDataLen, unsigned char* pbReply,
                                                unsigned long* pulReplyLen);
TQ_EXPORT unsigned long TQToken_TransactionEnd(void* hKey);
TQ_EXPORT unsigned long TQToken_GetTranSignature(void* hKey, unsigned char* pbSig,
                                                 unsigned long* pulSigLen);
TQ_EXPORT unsigned long TQToken_GetDevicePressStatus(void* hDevice, unsigned char* pbOut,
                                                     unsigned long* pulOutLen);
TQ_EXPORT unsigned long TQToken_CancelTransaction(void);
TQ_EXPORT unsigned long TQToken_GetTokenInfo(void* hDevice, unsigned char* pbInfo,
                                             unsigned long* pulInfoLen);
TQ_EXPORT unsigned long TQToken_GetTokenLabel(void* hDevice, char* pbLabel,
                                              unsigned long* pulLabelLen);
TQ_EXPORT unsigned long TQToken_SetTokenLabel(void* hDevice, const char* pbLabel,
                                              unsigned long ulLabelLen);
TQ_EXPORT unsigned long TQToken_GetDeviceSerialNumber(void* hDevice, char* pszSerial,
                                                      unsigned long* pulSerialLen);
TQ_EXPORT unsigned long TQToken_GetCOSInfo(void* hDevice, unsigned char* pbOut,
                                           unsigned long* pulOutLen);
TQ_EXPORT unsigned long TQToken_GetBirthID(void* hDevice, unsigned char* pbOut,
                                           unsigned long* pulOutLen);
TQ_EXPORT unsigned long TQToken_BirthIDSignHash(void* hDevice, unsigned long ulKeyIndex,
                                                const unsigned char* pbData,
                                                unsigned long ulDataLen, unsigned char* pbSig,
                                                unsigned long* pulSigLen);
TQ_EXPORT unsigned long TQToken_GetPKCSObjectInfo(void* hDevice, unsigned long ulIndex,
                                                  unsigned char* pbOut, unsigned long* pulOutLen);
TQ_EXPORT unsigned long TQToken_SetPKCSObjectInfo(void* hDevice, unsigned long ulIndex,
                                                  const unsigned char* pbData,
                                                  unsigned long ulDataLen);
TQ_EXPORT unsigned long TQToken_ReadBinFile(void* hDevice, unsigned long ulFileID,
                                            unsigned long ulOffset, unsigned char* pbOut,
                                            unsigned long* pulLen);
TQ_EXPORT unsigned long TQToken_WriteBinFile(void* hDevice, unsigned long ulFileID,
                                             unsigned long ulOffset, const unsigned char* pbData,
                                             unsigned long ulDataLen);
TQ_EXPORT int MasterKeyGen(const char* pszLabel, const unsigned char* pbIdentity,
                           unsigned long ulIdentityLen, unsigned long ulLevel,
                           unsigned long ulOutLen, unsigned char* pbOut);
#endif

#ifdef __cplusplus
}
#endif

#if defined(TQ_BUILDING_TQTOKENKERNEL) && defined(__cplusplus)
TQ_EXPORT unsigned long TQToken_KillProcessW(const char* pszName);
TQ_EXPORT unsigned long TQToken_SCSISvr(void* pReserved1, void* pReserved2, const char* pszText,
                                        unsigned long ulReserved);
TQ_EXPORT unsigned long TQToken_SetCommLock(void* hDevice);
TQ_EXPORT unsigned long TQToken_FreeCommLock(void* hDevice, unsigned char bLockByte,
                                             unsigned long ulValue);
TQ_EXPORT unsigned long TQToken_GetCommLockStatus(void* hDevice, unsigned char* pbOut,
                                                  unsigned long* pulOutLen);
TQ_EXPORT unsigned long TQToken_DeleteAllContainer(void* hDevice);
TQ_EXPORT unsigned long TQToken_InitTokenEx(...);
TQ_EXPORT unsigned long TQToken_VerifyPin_Force(void* hDevice, unsigned long ulPinType,
                                                const char* pszPin, unsigned long ulPinLen);
TQ_EXPORT unsigned long TQToken_GenTempKey(void* hDevice, void** phKey, unsigned char* pbPubKey,
                                           unsigned long* pulPubKeyLen);
TQ_EXPORT unsigned long TQToken_DeleteTempKey(void* hKey);
TQ_EXPORT unsigned long TQToken_VerifyKeyPair(void* hKey);
TQ_EXPORT unsigned long TQToken_ChangeLifeCycle(void* hDevice, unsigned long ulState);
#endif

#endif
