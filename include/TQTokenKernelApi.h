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

#include "TQContainerAttr.h"
#include "TQExport.h"

// Pointer types of the exports and, inside the library, their prototypes.
#ifdef TQ_BUILDING_TQTOKENKERNEL
#define TQTOKEN_API     TQ_API_PROTOTYPE
#define TQTOKEN_API_CXX TQ_API_PROTOTYPE_CXX
#else
#define TQTOKEN_API     TQ_API_POINTER
#define TQTOKEN_API_CXX TQ_API_POINTER
#endif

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
// 0 when the kernel is ready; module 1 (key daemon) creates the kernel segments, the others
// open them.
TQTOKEN_API(unsigned long, InitTQToken, (unsigned long ulModuleName));
TQTOKEN_API(void, FreeTQToken, (unsigned long ulModuleName));
// The CSP name with its NUL (the size counts the NUL).
TQTOKEN_API(unsigned long, TQToken_GetProviderName, (char* pszName, unsigned long* pulNameLen));
TQTOKEN_API(void, TQToken_DebugTrace,
            (unsigned long ulLevelMask, const char* pszSource, long lLine, const char* pszFormat,
             ...));
// The default of [TQTokenInfo] CardWaitTime, the deadline in milliseconds of
// a kernel call (and of a host's call), which the kernel and its hosts read.
#define TQ_CARD_WAIT_DEFAULT_MS 120000UL
// A host's call that makes several kernel calls (a PKCS#11 call): the kernel
// calls made between the two on the same thread share one deadline,
// [TQTokenInfo] CardWaitTime after the first of them, for every wait on what
// another process can hold (a lock, a reader); nested pairs keep the
// outermost deadline. Each Begin is followed by one End on its thread.
TQTOKEN_API(void, TQToken_BeginHostCall, (void));
TQTOKEN_API(void, TQToken_EndHostCall, (void));
TQTOKEN_API(unsigned long, TQToken_CreateWinLock, (void));
TQTOKEN_API(unsigned long, TQToken_DestroyWinLock, (void));
TQTOKEN_API(unsigned long, TQToken_WinLock, (void));
TQTOKEN_API(unsigned long, TQToken_WinUnLock, (void));
// 0x10000008 without action.
TQTOKEN_API_CXX(unsigned long, TQToken_KillProcessW, (const char* pszName));
// No action.
TQTOKEN_API_CXX(unsigned long, TQToken_SCSISvr,
                (void* pReserved1, void* pReserved2, const char* pszText,
                 unsigned long ulReserved));

// Devices.
// *pulCount: capacity in, number found out; phDevices null: the number only.
TQTOKEN_API(unsigned long, TQToken_EnumDevice, (unsigned long* pulCount, void** phDevices));
TQTOKEN_API(unsigned long, TQToken_DestroyEnum, (void));
TQTOKEN_API(unsigned long, TQToken_OpenDeviceByName, (const char* pszName, void** phDevice));
TQTOKEN_API(unsigned long, TQToken_OpenDeviceByHandle, (void* hDevice));
TQTOKEN_API(unsigned long, TQToken_OpenDeviceBySlotID, (unsigned long ulSlotID, void** phDevice));
TQTOKEN_API(unsigned long, TQToken_OpenDeviceByNameAndSetSlotID,
            (const char* pszName, void** phDevice, unsigned long ulSlotID));
TQTOKEN_API(unsigned long, TQToken_CloseDevice, (void* hDevice));
TQTOKEN_API(unsigned long, TQToken_ResetDevice,
            (void* hDevice, unsigned char* pbATR, unsigned long* pulATRLen));
// Kind 2 added, 3 removed. *pulCount: the capacity of plSlotIDs in, the number
// changed out; more changed than it holds: the first ones and 0x10000005.
TQTOKEN_API(unsigned long, TQToken_GetDeviceChange,
            (unsigned long ulKind, long* plSlotIDs, unsigned long* pulCount));
TQTOKEN_API(unsigned long, TQToken_GetDeviceAttr,
            (void* hDevice, unsigned long ulAttrID, unsigned char* pbOut,
             unsigned long* pulOutLen));
TQTOKEN_API(unsigned long, TQToken_AddDevice, (void));
TQTOKEN_API(unsigned long, TQToken_RemoveDevice, (const char* pszName));
TQTOKEN_API(unsigned long, TQToken_ExternalAuth, (void* hDevice));
TQTOKEN_API(unsigned long, TQToken_IsSupportDev, (const char* pszName, unsigned long* pulTypeBits));
TQTOKEN_API(unsigned long, TQToken_GetCCIDDeviceInfoFromConfigFile,
            (TQ_CCID_DEVICE_INFO * pRecords, unsigned long* pulCount));
TQTOKEN_API_CXX(unsigned long, TQToken_SetCommLock, (void* hDevice));
TQTOKEN_API_CXX(unsigned long, TQToken_FreeCommLock,
                (void* hDevice, unsigned char bLockByte, unsigned long ulValue));
TQTOKEN_API_CXX(unsigned long, TQToken_GetCommLockStatus,
                (void* hDevice, unsigned char* pbOut, unsigned long* pulOutLen));
TQTOKEN_API(unsigned long, TQToken_SendIdle, (void* hDevice, unsigned long ulSeconds));
// The card's 16-bit status word.
TQTOKEN_API(unsigned long, TQToken_GetDeviceChannelType, (void* hDevice));
TQTOKEN_API(unsigned long, TQToken_SetTokenDisplayLang, (void* hDevice, unsigned long ulLcid));

// Containers.
TQTOKEN_API(unsigned long, TQToken_EnumContainer,
            (void* hDevice, unsigned long ulTypeMask, unsigned long* pulStartIndex,
             void** phContainer));
TQTOKEN_API(unsigned long, TQToken_OpenContainer,
            (void* hDevice, const char* pszName, void** phContainer));
TQTOKEN_API(unsigned long, TQToken_CloseContainer, (void* hContainer));
// HDevice null: the containers of every device.
TQTOKEN_API(unsigned long, TQToken_CloseAllContainer, (void* hDevice));
TQTOKEN_API(unsigned long, TQToken_CreateContainer,
            (void* hDevice, const char* pszName, unsigned long ulType, void** phContainer));
TQTOKEN_API(unsigned long, TQToken_DeleteContainerByHandle, (void* hContainer));
TQTOKEN_API(unsigned long, TQToken_DeleteContainerByName, (void* hDevice, const char* pszName));
TQTOKEN_API_CXX(unsigned long, TQToken_DeleteAllContainer, (void* hDevice));
TQTOKEN_API(unsigned long, TQToken_UpdateContainer, (void* hContainer));
TQTOKEN_API(unsigned long, TQToken_GetContainerAttr,
            (void* hContainer, unsigned long ulAttrID, unsigned char* pbOut,
             unsigned long* pulOutLen));
TQTOKEN_API(unsigned long, TQToken_SetContainerAttr,
            (void* hContainer, unsigned long ulAttrID, const unsigned char* pbIn,
             unsigned long ulInLen));
// The bits of the container's attribute word: TQContainerAttr.h.

// PINs and the PIN cache.
// PIN type 1 user, 0 SO; an empty PIN means the configured default.
TQTOKEN_API(unsigned long, TQToken_VerifyPin,
            (void* hDevice, unsigned long ulPinType, const char* pszPin, unsigned long ulPinLen));
TQTOKEN_API(unsigned long, TQToken_ChangePin,
            (void* hDevice, unsigned long ulPinType, const char* pszOldPin, unsigned long ulOldLen,
             const char* pszNewPin, unsigned long ulNewLen));
TQTOKEN_API(unsigned long, TQToken_UnlockPin,
            (void* hDevice, unsigned long ulPinType, const char* pszNewPin, unsigned long ulNewLen,
             const char* pszSoPin, unsigned long ulSoLen));
TQTOKEN_API(unsigned long, TQToken_GetPinRetryNum,
            (void* hDevice, unsigned long ulPinType, unsigned long* pulTriesLeft));
// The 6-byte PIN information record.
TQTOKEN_API(unsigned long, TQToken_GetPinInfo,
            (void* hDevice, unsigned long ulPinType, unsigned char* pbInfo,
             unsigned long* pulInfoLen));
TQTOKEN_API(unsigned long, TQToken_GetPinStatus, (void* hDevice, unsigned long* pulStatus));
// 1 without action, whatever the arguments.
TQTOKEN_API(unsigned long, TQToken_SetPinStatus, (...));
TQTOKEN_API(unsigned long, TQToken_CheckPinLockOrUnChange, (void* hDevice));
// 1 or 0.
TQTOKEN_API(unsigned long, TQToken_IsMeetSecurityStatus, (void* hDevice, unsigned long ulLevel));
// Only the first PIN is used.
TQTOKEN_API(unsigned long, TQToken_InitTokenPin,
            (void* hDevice, const char* pszPin, unsigned long ulPinLen, const char* pszRepeatPin,
             unsigned long ulRepeatLen, const char* pszLabel, unsigned long ulLabelLen));
TQTOKEN_API(unsigned long, TQToken_InitTokenOther,
            (void* hDevice, const char* pszPin, unsigned long ulPinLen, unsigned long ulReserved1,
             unsigned long ulReserved2, const char* pszLabel, unsigned long ulLabelLen));
// 0x10000008 without action.
TQTOKEN_API(unsigned long, TQToken_InitToken,
            (void* hDevice, const char* pszUserPin, unsigned long ulUserPinLen,
             const char* pszSoPin, unsigned long ulSoPinLen, const char* pszLabel,
             unsigned long ulLabelLen));
// 0x10000008 without action, whatever the arguments.
TQTOKEN_API_CXX(unsigned long, TQToken_InitTokenEx, (...));
// 0 without action.
TQTOKEN_API_CXX(unsigned long, TQToken_VerifyPin_Force,
                (void* hDevice, unsigned long ulPinType, const char* pszPin,
                 unsigned long ulPinLen));
// The PIN is cached for the session the key holds now (one read of its PIN
// record, a negotiation when the kernel knows the key's session no more): a
// device that no longer reaches the key caches nothing and answers the
// exchange's error. A null PIN clears this process's PINs and asks nothing.
TQTOKEN_API(unsigned long, TQToken_WriteShmPin,
            (void* hDevice, const char* pszPin, unsigned long ulPinLen));
// Mode 1: this process's record, 2: any process's.
TQTOKEN_API(unsigned long, TQToken_ReadShmPin,
            (void* hDevice, char* pszPin, unsigned long* pulPinLen, unsigned long ulMode));
// From a signal handler of a program that ends by the signal: the PINs this
// process cached are wiped where the user's other programs would read them.
// Async-signal-safe (system calls and plain stores only; the table's lock is
// waited for 200 ms at most, and the PINs go also without it).
TQTOKEN_API(void, TQToken_ClearShmPinAtEnd, (void));

// A PIN that nobody typed just now (one the user's programs cached for the
// key, or the default PIN) or one a page passed goes to the key only inside
// a PIN step, from the read of its tries to the key's answer, as one step
// against the key: the process holds the card lock from Begin to End (its
// threads take it by turns meanwhile, a button wait's poll among them, but
// none of them sends a PIN), so that no PIN of another program comes in
// between. Kinds:
#define TQ_PIN_STEP_CACHED  1UL  // the cached PIN; the kernel reads it
#define TQ_PIN_STEP_DEFAULT 2UL  // the default PIN (the caller's empty PIN)
#define TQ_PIN_STEP_PAGE    3UL  // a PIN that a page passed, not the holder
// Begin reads the PIN's record from the key (pinType 1 user, 0 officer;
// CACHED: the user PIN only) and answers:
//   0: the PIN may go now; the caller sends it (any kernel or flow call, a
//      button wait included), then calls End with the key's answer. CACHED:
//      the cached PIN (mode 1: this process's, 2: any process's of the
//      user) NUL-terminated in pszPin, *pulPinLen its length (room in).
//   0x10000200 (CACHED): none cached for this key (a PIN cached before the
//      key was pulled is dropped and not found).
//   0x10000409: the PIN may not go; *pulTriesLeft the tries left. CACHED and
//      DEFAULT go only with the PIN's full count of tries (DEFAULT never to
//      a key that refused it); PAGE never on the last try.
//   0x10000412: the PIN is locked. Else the lock's error (0x10000007) or the
//      read's; nothing was sent.
// *pulTriesLeft (may be null) receives the tries left whenever they were read.
// End (after every Begin, whatever it answered, on the same thread) with the
// key's answer to what was sent (0 when nothing was): a CACHED PIN the key
// refused (0x10000409, 0x10000410, 0x10000419, 0x10000412) is dropped
// wherever the user's programs cache it for that key; a refused DEFAULT
// PIN is not sent to that key again by any program of the user (until the
// key is pulled). End lets the card lock go. Steps nest on one thread; the
// outermost holds the lock.
TQTOKEN_API(unsigned long, TQToken_BeginPinStep,
            (void* hDevice, unsigned long ulPinType, unsigned long ulKind, unsigned long ulMode,
             char* pszPin, unsigned long* pulPinLen, unsigned long* pulTriesLeft));
TQTOKEN_API(unsigned long, TQToken_EndPinStep, (void* hDevice, unsigned long ulResult));
// Not exported by the kernel: its pointer stays null.
typedef unsigned long (*PFN_TQToken_DeleteADF)(void* hDevice);

// Keys, hashes and ciphers.
TQTOKEN_API(unsigned long, TQToken_GenRandom,
            (void* hDevice, unsigned long ulLen, unsigned long bOnCard, unsigned char* pbOut));
TQTOKEN_API(unsigned long, TQToken_GenSessionKey,
            (void* hDevice, unsigned long ulAlgID, unsigned long ulKeyLenBit,
             const unsigned char* pbSeed, unsigned long ulSeedLen, unsigned long bToken,
             void** phKey));
TQTOKEN_API_CXX(unsigned long, TQToken_GenTempKey,
                (void* hDevice, void** phKey, unsigned char* pbPubKey,
                 unsigned long* pulPubKeyLen));
TQTOKEN_API_CXX(unsigned long, TQToken_DeleteTempKey, (void* hKey));
// *phKey: an existing key of the device is generated anew.
TQTOKEN_API(unsigned long, TQToken_GenAsymKey,
            (void* hDevice, unsigned long ulAlgID, unsigned long ulBits, unsigned long ulKeyUsage,
             unsigned long bToken, void** phKey));
TQTOKEN_API(unsigned long, TQToken_ImportKey,
            (void* hDevice, void* hWrapKey, unsigned long ulFlag, unsigned long ulAlgID,
             unsigned long ulKeyUsage, const unsigned char* pbBlob, unsigned long ulBlobLen,
             void** phKey));
TQTOKEN_API(unsigned long, TQToken_CloseKey, (void* hKey));
TQTOKEN_API(unsigned long, TQToken_DuplicateObject,
            (void* hKey, unsigned long ulKind, void** phNew));
TQTOKEN_API(unsigned long, TQToken_GetKeyAttr,
            (void* hKey, void* pReserved, unsigned long ulAttrID, unsigned char* pbOut,
             unsigned long* pulOutLen));
TQTOKEN_API(unsigned long, TQToken_SetKeyAttr,
            (void* hKey, void* pReserved, unsigned long ulAttrID, const unsigned char* pbIn,
             unsigned long ulInLen));
TQTOKEN_API(unsigned long, TQToken_Encrypt,
            (void* hKey, unsigned long bFinal, const unsigned char* pbIn, unsigned long ulInLen,
             unsigned char* pbOut, unsigned long* pulOutLen));
TQTOKEN_API(unsigned long, TQToken_Decrypt,
            (void* hKey, unsigned long bFinal, const unsigned char* pbIn, unsigned long ulInLen,
             unsigned char* pbOut, unsigned long* pulOutLen));
TQTOKEN_API(unsigned long, TQToken_SignHash,
            (void* hKey, unsigned long ulFlag, unsigned long ulHashAlgID,
             const unsigned char* pbHash, unsigned long ulHashLen, unsigned char* pbSig,
             unsigned long* pulSigLen));
TQTOKEN_API(unsigned long, TQToken_VerifyHash,
            (void* hKey, unsigned long ulFlag, unsigned long ulHashAlgID,
             const unsigned char* pbHash, unsigned long ulHashLen, const unsigned char* pbSig,
             unsigned long ulSigLen));
TQTOKEN_API_CXX(unsigned long, TQToken_VerifyKeyPair, (void* hKey));
TQTOKEN_API(unsigned long, TQToken_GetSM3DigestZA,
            (void* hKey, unsigned char* pbOut, unsigned long* pulOutLen));
TQTOKEN_API(unsigned long, TQToken_MessageDigest,
            (void* hDevice, const unsigned char* pbData, unsigned long ulDataLen,
             unsigned long ulHashAlgID, unsigned long bOnCard, unsigned char* pbOut,
             unsigned long* pulOutLen));
TQTOKEN_API(unsigned long, TQToken_CreateHashObject, (unsigned long ulHashAlgID, void** phHash));
TQTOKEN_API(unsigned long, TQToken_HashUpdate,
            (void* hHash, const unsigned char* pbData, unsigned long ulDataLen));
TQTOKEN_API(unsigned long, TQToken_HashFinal,
            (void* hHash, unsigned char* pbOut, unsigned long* pulOutLen));
TQTOKEN_API(unsigned long, TQToken_DestoryObject, (void* hHash));
// Mode 1 erase on the card, 2 drop from its container, both for an index a
// container holds (0x10000603 otherwise); mode 4 erase the pair of an index
// no container holds (0x10000604 when one does); ulKeyIndex 1 to 30
// (0x10000007 otherwise, nothing sent).
TQTOKEN_API(unsigned long, TQToken_DeleteKeyPair,
            (void* hDevice, unsigned long ulKeyIndex, unsigned long ulMode));
// A key handle (TQToken_CloseKey) of the card's pair at an index no
// container holds: a signature pair, RSA or SM2 as the card's public value
// says. 0; 0x10000416 when the card has no pair there (asked first);
// 0x10000604 when a container holds the index; 0x10000007 for an index out
// of 1 to 30.
TQTOKEN_API(unsigned long, TQToken_OpenKeyPairByIndex,
            (void* hDevice, unsigned long ulKeyIndex, void** phKey));
// The indexes (bit n for index n, 1 to 30) at which the card holds a pair no
// container holds: the table read once, each index no container holds
// checked on the card. 0, or the read's or the check's error (mask 0).
TQTOKEN_API(unsigned long, TQToken_ListKeyPairsOutOfContainers,
            (void* hDevice, unsigned long* pulIndexMask));

// Certificates, the certificate cache and the validity record.
TQTOKEN_API(unsigned long, TQToken_ReadCert,
            (void* hDevice, unsigned long ulCertIndex, unsigned char* pbOut,
             unsigned long* pulLen));
TQTOKEN_API(unsigned long, TQToken_WriteCert,
            (void* hDevice, unsigned long ulCertIndex, const unsigned char* pbDer,
             unsigned long ulLen));
TQTOKEN_API(unsigned long, TQToken_DeleteUserCert,
            (void* hDevice, unsigned long ulCertIndex, const unsigned char* pbCert,
             unsigned long ulCertLen));
TQTOKEN_API(unsigned long, TQToken_ReadMemCert,
            (unsigned long ulSlotID, unsigned char* pbOut, unsigned long* pulLen,
             unsigned long bFirst));
TQTOKEN_API(unsigned long, TQToken_ReadMemCertByIndex,
            (unsigned long ulSlotID, unsigned long ulCertIndex, unsigned char* pbOut,
             unsigned long* pulLen));
TQTOKEN_API(unsigned long, TQToken_DeleteMemCert,
            (void* hDevice, unsigned long ulCertIndex, const unsigned char* pbCert,
             unsigned long ulCertLen));
TQTOKEN_API(unsigned long, TQToken_ClearMemInfo, (unsigned long ulSlotID, unsigned long ulFlags));
TQTOKEN_API(unsigned long, TQToken_GetAccelerate,
            (void* hDevice, char* pszNotBefore, unsigned long* pulNotBeforeLen, char* pszNotAfter,
             unsigned long* pulNotAfterLen));
TQTOKEN_API(unsigned long, TQToken_SetAccelerate,
            (void* hDevice, const char* pszNotBefore, unsigned long ulNotBeforeLen,
             const char* pszNotAfter, unsigned long ulNotAfterLen));
// 0 without action.
TQTOKEN_API(unsigned long, TQToken_RegUserCert,
            (void* hDevice, const unsigned char* pbCert, unsigned long ulCertLen));
// 0 without action.
TQTOKEN_API(unsigned long, TQToken_UnRegUserCert,
            (void* hDevice, const unsigned char* pbCert, unsigned long ulCertLen));
// 0 without action.
TQTOKEN_API(unsigned long, TQToken_RegCertToStore,
            (void* hDevice, const unsigned char* pbCert, unsigned long ulCertLen));
// 1 without action.
TQTOKEN_API(unsigned long, TQToken_RegCACert,
            (void* hDevice, const unsigned char* pbCert, unsigned long ulCertLen));
// 0.
TQTOKEN_API(unsigned long, TQToken_IsSignSelf,
            (const unsigned char* pbCert, unsigned long ulCertLen));

// Transaction formats and signing.
// The key's program id, 0 when unknown.
TQTOKEN_API(unsigned long, TQToken_GetProgramID, (void* hDevice));
// 1 or 0.
TQTOKEN_API(unsigned long, TQToken_IsTranHashMeth,
            (unsigned long ulHashAlgID, const unsigned char* pbData, unsigned long ulDataLen));
// 1 when the data are a transaction, else 0.
TQTOKEN_API(unsigned long, TQToken_IsTranHashMethByHandle,
            (void* hDevice, void* hKey, unsigned long ulHashAlgID, const unsigned char* pbData,
             unsigned long ulDataLen, unsigned long ulReserved, unsigned char* pbToCard,
             unsigned long* pulToCardLen, unsigned char* pbDisplay, unsigned long* pulDisplayLen));
// Only the key and the hash id are used.
TQTOKEN_API(unsigned long, TQToken_NegotiateTransaction,
            (void* hKey, unsigned long ulHashAlgID, unsigned long ulBlockCount,
             unsigned long ulReserved, const unsigned char* pbData, unsigned long ulDataLen));
TQTOKEN_API(unsigned long, TQToken_SignTransaction,
            (void* hKey, unsigned long ulBlockNo, const unsigned char* pbData,
             unsigned long ulDataLen, unsigned char* pbReply, unsigned long* pulReplyLen));
TQTOKEN_API(unsigned long, TQToken_TransactionEnd, (void* hKey));
TQTOKEN_API(unsigned long, TQToken_GetTranSignature,
            (void* hKey, unsigned char* pbSig, unsigned long* pulSigLen));
TQTOKEN_API(unsigned long, TQToken_GetDevicePressStatus,
            (void* hDevice, unsigned char* pbOut, unsigned long* pulOutLen));
// 0 without action.
TQTOKEN_API(unsigned long, TQToken_CancelTransaction, (void));

// Token information, label, serial number, card files.
// The 160-byte token information record.
TQTOKEN_API(unsigned long, TQToken_GetTokenInfo,
            (void* hDevice, unsigned char* pbInfo, unsigned long* pulInfoLen));
// Label bytes, no NUL.
TQTOKEN_API(unsigned long, TQToken_GetTokenLabel,
            (void* hDevice, char* pbLabel, unsigned long* pulLabelLen));
TQTOKEN_API(unsigned long, TQToken_SetTokenLabel,
            (void* hDevice, const char* pbLabel, unsigned long ulLabelLen));
TQTOKEN_API(unsigned long, TQToken_GetDeviceSerialNumber,
            (void* hDevice, char* pszSerial, unsigned long* pulSerialLen));
TQTOKEN_API(unsigned long, TQToken_GetCOSInfo,
            (void* hDevice, unsigned char* pbOut, unsigned long* pulOutLen));
TQTOKEN_API_CXX(unsigned long, TQToken_ChangeLifeCycle, (void* hDevice, unsigned long ulState));
TQTOKEN_API(unsigned long, TQToken_GetBirthID,
            (void* hDevice, unsigned char* pbOut, unsigned long* pulOutLen));
TQTOKEN_API(unsigned long, TQToken_BirthIDSignHash,
            (void* hDevice, unsigned long ulKeyIndex, const unsigned char* pbData,
             unsigned long ulDataLen, unsigned char* pbSig, unsigned long* pulSigLen));
// The 136-byte object-info record of index 1 to 31.
TQTOKEN_API(unsigned long, TQToken_GetPKCSObjectInfo,
            (void* hDevice, unsigned long ulIndex, unsigned char* pbOut, unsigned long* pulOutLen));
TQTOKEN_API(unsigned long, TQToken_SetPKCSObjectInfo,
            (void* hDevice, unsigned long ulIndex, const unsigned char* pbData,
             unsigned long ulDataLen));
TQTOKEN_API(unsigned long, TQToken_ReadBinFile,
            (void* hDevice, unsigned long ulFileID, unsigned long ulOffset, unsigned char* pbOut,
             unsigned long* pulLen));
TQTOKEN_API(unsigned long, TQToken_WriteBinFile,
            (void* hDevice, unsigned long ulFileID, unsigned long ulOffset,
             const unsigned char* pbData, unsigned long ulDataLen));

// Card-key derivation.
// 1 and ulOutLen (8 or 16) bytes, or 0.
TQTOKEN_API(int, MasterKeyGen,
            (const char* pszLabel, const unsigned char* pbIdentity, unsigned long ulIdentityLen,
             unsigned long ulLevel, unsigned long ulOutLen, unsigned char* pbOut));

// The names the token-kernel loader binds, in its order: REQ for the 100 that
// must be found, OPT for the 4 whose pointers are stored as found (the kernel
// exports none of the first three under a plain name, so they stay null and
// must not be called).
#define TQTOKEN_LOADER_NAMES(REQ, OPT)           \
    REQ(InitTQToken)                             \
    REQ(FreeTQToken)                             \
    REQ(TQToken_GetProviderName)                 \
    REQ(TQToken_EnumContainer)                   \
    REQ(TQToken_OpenContainer)                   \
    REQ(TQToken_CloseContainer)                  \
    REQ(TQToken_CloseAllContainer)               \
    REQ(TQToken_CreateContainer)                 \
    REQ(TQToken_DeleteContainerByHandle)         \
    REQ(TQToken_DeleteContainerByName)           \
    REQ(TQToken_UpdateContainer)                 \
    REQ(TQToken_GetContainerAttr)                \
    REQ(TQToken_SetContainerAttr)                \
    REQ(TQToken_IsSupportDev)                    \
    REQ(TQToken_EnumDevice)                      \
    REQ(TQToken_DestroyEnum)                     \
    REQ(TQToken_OpenDeviceByName)                \
    REQ(TQToken_OpenDeviceByHandle)              \
    REQ(TQToken_OpenDeviceBySlotID)              \
    REQ(TQToken_OpenDeviceByNameAndSetSlotID)    \
    REQ(TQToken_CloseDevice)                     \
    REQ(TQToken_ResetDevice)                     \
    REQ(TQToken_AddDevice)                       \
    REQ(TQToken_RemoveDevice)                    \
    REQ(TQToken_GetDeviceChange)                 \
    REQ(TQToken_GetDeviceAttr)                   \
    REQ(TQToken_GenRandom)                       \
    REQ(TQToken_GenSessionKey)                   \
    REQ(TQToken_GenAsymKey)                      \
    REQ(TQToken_CloseKey)                        \
    REQ(TQToken_GetKeyAttr)                      \
    REQ(TQToken_SetKeyAttr)                      \
    REQ(TQToken_CreateHashObject)                \
    REQ(TQToken_HashUpdate)                      \
    REQ(TQToken_HashFinal)                       \
    REQ(TQToken_MessageDigest)                   \
    REQ(TQToken_GetSM3DigestZA)                  \
    REQ(TQToken_Encrypt)                         \
    REQ(TQToken_Decrypt)                         \
    REQ(TQToken_SignHash)                        \
    REQ(TQToken_VerifyHash)                      \
    REQ(TQToken_ImportKey)                       \
    REQ(TQToken_NegotiateTransaction)            \
    REQ(TQToken_SignTransaction)                 \
    REQ(TQToken_GetTranSignature)                \
    REQ(TQToken_CancelTransaction)               \
    REQ(TQToken_DeleteKeyPair)                   \
    REQ(TQToken_OpenKeyPairByIndex)              \
    REQ(TQToken_ListKeyPairsOutOfContainers)     \
    REQ(TQToken_ReadCert)                        \
    REQ(TQToken_WriteCert)                       \
    REQ(TQToken_DeleteUserCert)                  \
    REQ(TQToken_RegUserCert)                     \
    REQ(TQToken_RegCertToStore)                  \
    REQ(TQToken_UnRegUserCert)                   \
    REQ(TQToken_IsSignSelf)                      \
    REQ(TQToken_ReadMemCert)                     \
    REQ(TQToken_ReadMemCertByIndex)              \
    REQ(TQToken_ClearMemInfo)                    \
    REQ(TQToken_DeleteMemCert)                   \
    REQ(TQToken_DestoryObject)                   \
    REQ(TQToken_DuplicateObject)                 \
    REQ(TQToken_IsMeetSecurityStatus)            \
    REQ(TQToken_ExternalAuth)                    \
    REQ(TQToken_VerifyPin)                       \
    REQ(TQToken_GetPinRetryNum)                  \
    REQ(TQToken_UnlockPin)                       \
    REQ(TQToken_ChangePin)                       \
    REQ(TQToken_GetTokenLabel)                   \
    REQ(TQToken_SetTokenLabel)                   \
    REQ(TQToken_GetTokenInfo)                    \
    REQ(TQToken_GetPinStatus)                    \
    REQ(TQToken_SetTokenDisplayLang)             \
    REQ(TQToken_IsTranHashMeth)                  \
    REQ(TQToken_IsTranHashMethByHandle)          \
    REQ(TQToken_InitToken)                       \
    OPT(TQToken_DeleteADF)                       \
    OPT(TQToken_InitTokenEx)                     \
    REQ(TQToken_GetDevicePressStatus)            \
    REQ(TQToken_GetDeviceSerialNumber)           \
    REQ(TQToken_GetCOSInfo)                      \
    REQ(TQToken_SetPinStatus)                    \
    REQ(TQToken_ReadShmPin)                      \
    REQ(TQToken_ClearShmPinAtEnd)                \
    REQ(TQToken_WriteShmPin)                     \
    OPT(TQToken_SCSISvr)                         \
    REQ(TQToken_RegCACert)                       \
    REQ(TQToken_ReadBinFile)                     \
    REQ(TQToken_WriteBinFile)                    \
    REQ(TQToken_GetDeviceChannelType)            \
    REQ(TQToken_GetPKCSObjectInfo)               \
    OPT(TQToken_SetPKCSObjectInfo)               \
    REQ(TQToken_GetCCIDDeviceInfoFromConfigFile) \
    REQ(TQToken_DebugTrace)                      \
    REQ(TQToken_BeginHostCall)                   \
    REQ(TQToken_EndHostCall)                     \
    REQ(TQToken_BeginPinStep)                    \
    REQ(TQToken_EndPinStep)                      \
    REQ(TQToken_GetPinInfo)                      \
    REQ(TQToken_GetAccelerate)                   \
    REQ(TQToken_SetAccelerate)                   \
    REQ(TQToken_InitTokenPin)                    \
    REQ(TQToken_InitTokenOther)                  \
    REQ(TQToken_TransactionEnd)                  \
    REQ(TQToken_CheckPinLockOrUnChange)          \
    REQ(TQToken_GetBirthID)                      \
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

#ifdef __cplusplus
}
#endif

#endif
