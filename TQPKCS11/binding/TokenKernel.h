// The provider's way to the key: the token kernel's calls and the flow
// library's PIN calls it uses, as one table of the loaders' pointer types.
// The module fills it from its loaders once they bound the kernel (module 3)
// and the flow library (p11_kernel_from_loaders), and clears it before it
// unbinds them; tests fill it the same way, or with doubles.
#ifndef TQ_P11_TOKEN_KERNEL_H
#define TQ_P11_TOKEN_KERNEL_H

#include "TQPkcs11.h"
#include "TQTokenKernelApi.h"
#include "TQUIExtendApi.h"

// The kernel's calls of the table, in no particular order. All are required
// but TQToken_SetPKCSObjectInfo, which the kernel's loader binds without
// requiring it (object-info records are then not written).
#define P11_KERNEL_CALLS(X)                \
    X(TQToken_EnumContainer)               \
    X(TQToken_OpenContainer)               \
    X(TQToken_CloseContainer)              \
    X(TQToken_CreateContainer)             \
    X(TQToken_DeleteContainerByHandle)     \
    X(TQToken_GetContainerAttr)            \
    X(TQToken_SetContainerAttr)            \
    X(TQToken_GenAsymKey)                  \
    X(TQToken_ImportKey)                   \
    X(TQToken_GenSessionKey)               \
    X(TQToken_CloseKey)                    \
    X(TQToken_GetKeyAttr)                  \
    X(TQToken_SetKeyAttr)                  \
    X(TQToken_Encrypt)                     \
    X(TQToken_Decrypt)                     \
    X(TQToken_SignHash)                    \
    X(TQToken_VerifyHash)                  \
    X(TQToken_MessageDigest)               \
    X(TQToken_CreateHashObject)            \
    X(TQToken_HashUpdate)                  \
    X(TQToken_HashFinal)                   \
    X(TQToken_DestoryObject)               \
    X(TQToken_DeleteKeyPair)               \
    X(TQToken_OpenKeyPairByIndex)          \
    X(TQToken_ListKeyPairsOutOfContainers) \
    X(TQToken_ReadCert)                    \
    X(TQToken_WriteCert)                   \
    X(TQToken_DeleteUserCert)              \
    X(TQToken_IsSignSelf)                  \
    X(TQToken_GetPKCSObjectInfo)           \
    X(TQToken_SetPKCSObjectInfo)           \
    X(TQToken_IsMeetSecurityStatus)        \
    X(TQToken_BeginPinStep)                \
    X(TQToken_EndPinStep)

// The flow library's PIN calls.
#define P11_FLOW_CALLS(X) \
    X(TQUIEx_VerifyPin)   \
    X(TQUIEx_VerifyPinForCSPKCS)

struct p11_token_kernel
{
#define P11_KERNEL_MEMBER_(name) PFN_##name name;
    P11_KERNEL_CALLS(P11_KERNEL_MEMBER_)
    P11_FLOW_CALLS(P11_KERNEL_MEMBER_)
#undef P11_KERNEL_MEMBER_
    // [PIN] CachePIN: 0 the PIN dialog, 1 this process's cached PIN, 2 any
    // process's cached PIN.
    CK_ULONG cache_pin;
};

// True when every call but the optional one is set.
bool p11_kernel_complete(const p11_token_kernel* table);
// Copies the table; false (and nothing bound) when it is not complete.
bool p11_kernel_bind(const p11_token_kernel* table);
void p11_kernel_unbind();
// The bound table, or null.
const p11_token_kernel* p11_kernel();

// The table from the common runtime's loaders of the kernel and the flow
// library, which the caller has bound; false when one of them is not.
bool p11_kernel_from_loaders(p11_token_kernel* table, CK_ULONG cache_pin);

#endif
