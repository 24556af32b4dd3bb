// The container calls.
//
// Every export states its linkage where it is defined and only hands the call
// to the container layer; no exception leaves it (a failed allocation answers
// 0x10000003).
#include "core/KernelCall.h"
#include "TQResultCodes.h"
#include "TQTokenKernelApi.h"
#include "container/ContainerCalls.h"

// Forwards work on a token's containers to the containercalls functions, each call running inside
// KernelGuard. The guard gets two fallback codes, TQ_ERROR_MEMORY for a failed allocation and
// TQ_ERROR_GENERAL for other exceptions; without an exception the layer's own result goes back
// unchanged. Enumerating, opening and creating take a device handle and have phContainer for the
// container handle, which the close, update, attribute and delete-by-handle calls then take.
// Arguments are passed on unchecked, so a null pointer or unknown handle is for the container
// layer to answer.
TQ_EXPORT_C unsigned long TQToken_EnumContainer(void* hDevice, unsigned long ulTypeMask,
                                                unsigned long* pulStartIndex, void** phContainer)
{
    return KernelGuard(
        TQ_ERROR_GENERAL, TQ_ERROR_MEMORY,
        [&]
        { return containercalls::EnumContainer(hDevice, ulTypeMask, pulStartIndex, phContainer); });
}

TQ_EXPORT_C unsigned long TQToken_OpenContainer(void* hDevice, const char* pszName,
                                                void** phContainer)
{
    return KernelGuard(TQ_ERROR_GENERAL, TQ_ERROR_MEMORY,
                       [&]
                       { return containercalls::OpenContainer(hDevice, pszName, phContainer); });
}

TQ_EXPORT_C unsigned long TQToken_CloseContainer(void* hContainer)
{
    return KernelGuard(TQ_ERROR_GENERAL, TQ_ERROR_MEMORY,
                       [&] { return containercalls::CloseContainer(hContainer); });
}

// Takes the device handle, not a container handle. Both are void*, so the compiler accepts either
// one and a mix-up shows only at run time.
TQ_EXPORT_C unsigned long TQToken_CloseAllContainer(void* hDevice)
{
    return KernelGuard(TQ_ERROR_GENERAL, TQ_ERROR_MEMORY,
                       [&] { return containercalls::CloseAllContainer(hDevice); });
}

TQ_EXPORT_C unsigned long TQToken_CreateContainer(void* hDevice, const char* pszName,
                                                  unsigned long ulType, void** phContainer)
{
    return KernelGuard(
        TQ_ERROR_GENERAL, TQ_ERROR_MEMORY,
        [&] { return containercalls::CreateContainer(hDevice, pszName, ulType, phContainer); });
}

// The container handle alone names the target here; TQToken_DeleteContainerByName instead needs
// the device handle together with the name.
TQ_EXPORT_C unsigned long TQToken_DeleteContainerByHandle(void* hContainer)
{
    return KernelGuard(TQ_ERROR_GENERAL, TQ_ERROR_MEMORY,
                       [&] { return containercalls::DeleteContainerByHandle(hContainer); });
}

TQ_EXPORT_C unsigned long TQToken_DeleteContainerByName(void* hDevice, const char* pszName)
{
    return KernelGuard(TQ_ERROR_GENERAL, TQ_ERROR_MEMORY,
                       [&] { return containercalls::DeleteContainerByName(hDevice, pszName); });
}

// Stated with TQ_EXPORT_CXX, unlike the other container exports. With C++ linkage the parameter
// types become part of the exported name, so changing the signature also changes the name that
// callers bind.
TQ_EXPORT_CXX unsigned long TQToken_DeleteAllContainer(void* hDevice)
{
    return KernelGuard(TQ_ERROR_GENERAL, TQ_ERROR_MEMORY,
                       [&] { return containercalls::DeleteAllContainer(hDevice); });
}

TQ_EXPORT_C unsigned long TQToken_UpdateContainer(void* hContainer)
{
    return KernelGuard(TQ_ERROR_GENERAL, TQ_ERROR_MEMORY,
                       [&] { return containercalls::UpdateContainer(hContainer); });
}

TQ_EXPORT_C unsigned long TQToken_GetContainerAttr(void* hContainer, unsigned long ulAttrID,
                                                   unsigned char* pbOut, unsigned long* pulOutLen)
{
    return KernelGuard(
        TQ_ERROR_GENERAL, TQ_ERROR_MEMORY,
        [&] { return containercalls::GetContainerAttr(hContainer, ulAttrID, pbOut, pulOutLen); });
}

// The length goes in by value here, while TQToken_GetContainerAttr takes a pointer to it so that
// the container layer can write a length back.
TQ_EXPORT_C unsigned long TQToken_SetContainerAttr(void* hContainer, unsigned long ulAttrID,
                                                   const unsigned char* pbIn, unsigned long ulInLen)
{
    return KernelGuard(
        TQ_ERROR_GENERAL, TQ_ERROR_MEMORY,
        [&] { return containercalls::SetContainerAttr(hContainer, ulAttrID, pbIn, ulInLen); });
}
