// The container calls.
//
// Every export states its linkage where it is defined. A call that later
// work builds answers 0x10000008 (operation not supported) until then.
#include "TQResultCodes.h"
#include "TQTokenKernelApi.h"

TQ_EXPORT_C unsigned long TQToken_EnumContainer(void*, unsigned long, unsigned long*, void**)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_C unsigned long TQToken_OpenContainer(void*, const char*, void**)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_C unsigned long TQToken_CloseContainer(void*)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_C unsigned long TQToken_CloseAllContainer(void*)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_C unsigned long TQToken_CreateContainer(void*, const char*, unsigned long, void**)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_C unsigned long TQToken_DeleteContainerByHandle(void*)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_C unsigned long TQToken_DeleteContainerByName(void*, const char*)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_CXX unsigned long TQToken_DeleteAllContainer(void*)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_C unsigned long TQToken_UpdateContainer(void*)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_C unsigned long TQToken_GetContainerAttr(void*, unsigned long, unsigned char*,
                                                   unsigned long*)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_C unsigned long TQToken_SetContainerAttr(void*, unsigned long, const unsigned char*,
                                                   unsigned long)
{
    return TQ_ERROR_NOT_SUPPORTED;
}
