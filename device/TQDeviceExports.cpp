// The exported calls of libTQDevice: the factory and the text helpers.
#include <cstring>

#include "CTQDevCCID.h"
#include "CTQDevUMS.h"
#include "TQDevFilter.h"
#include "TQGuard.h"
#include "TQDeviceApi.h"
#include "TQResultCodes.h"

// The older libusb 0.1 calls: used only when some library of the process
// provides them.
extern "C" int usb_release_interface(void* handle, int interfaceNumber) __attribute__((weak));
extern "C" int usb_close(void* handle) __attribute__((weak));

extern "C" {
TQ_EXPORT CTQDevice* TQCreateDevInstance(unsigned long ulDevType)
{
    return TQGuard(nullptr,
                   [&]() -> CTQDevice*
                   {
                       // Only the PC/SC reader device is made; the direct USB device stays
                       // dormant.
                       if (ulDevType & TQ_DEVTYPE_PCSC)
                           return new CTQDevCCID();
                       return nullptr;
                   });
}

TQ_EXPORT void TQDestroyDevInstance(CTQDevice* pDevice)
{
    TQGuard([&] { delete pDevice; });
}

TQ_EXPORT unsigned long Select_SpecifyDevName(char* mszNames, unsigned long* pulLength,
                                              const char* const* ppszFilters,
                                              unsigned long ulFilterNum)
{
    return TQGuard(TQ_ERROR_GENERAL,
                   [&]() -> unsigned long
                   { return TQDevSelectNames(mszNames, pulLength, ppszFilters, ulFilterNum); });
}

TQ_EXPORT void Trim(char* szText)
{
    TQDevTrim(szText);
}

TQ_EXPORT unsigned long SimplifyUmsName(const char* szPath, char* szOut)
{
    return TQDevSimplifyUmsName(szPath, szOut);
}

TQ_EXPORT void printf_buffer(const char* szTitle, int nLength, const unsigned char* pbData)
{
    TQUmsPrintBuffer(szTitle, nLength, pbData);
}

TQ_EXPORT char* _strlwr(char* szText)
{
    TQDevLower(szText);
    return szText;
}

TQ_EXPORT void LetgoDeviceHandle(void** ppHandle)
{
    if (ppHandle == nullptr || *ppHandle == nullptr)
        return;
    if (usb_release_interface != nullptr)
        usb_release_interface(*ppHandle, 0);
    if (usb_close != nullptr)
        usb_close(*ppHandle);
    *ppHandle = nullptr;
}

}  // extern "C"
