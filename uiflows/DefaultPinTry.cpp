#include "DefaultPinTry.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "LoadTQToken.h"
#include "PlatformApi.h"
#include "TQLasting.h"

namespace tqflows
{
namespace
{
std::mutex g_refusalsMutex;
// Never destroyed: the context's end forgets them, also when a host ends it
// from its exit handler.
TQLasting<std::set<std::string>> g_refusals;

std::string keyOf(void* hDevice)
{
    // The kernel writes the number with its terminator.
    char serial[MAX_PATH] = {0};
    unsigned long length = sizeof serial;
    if (TQToken_GetDeviceSerialNumber != nullptr &&
        TQToken_GetDeviceSerialNumber(hDevice, serial, &length) == 0 && serial[0] != '\0')
        return std::string("serial ") + std::string(serial, strnlen(serial, sizeof serial - 1));
    char handle[32];
    snprintf(handle, sizeof handle, "handle %p", hDevice);
    return handle;
}

// The PIN's record: its try limit (byte 0) and the tries left (byte 1).
bool fullCountOfTries(void* hDevice, unsigned long pinType)
{
    unsigned char info[6] = {0};
    unsigned long length = sizeof info;
    return TQToken_GetPinInfo(hDevice, pinType, info, &length) == 0 && length >= 2 &&
           info[0] != 0 && info[1] == info[0];
}
}  // namespace

bool defaultPinRefused(void* hDevice)
{
    std::lock_guard<std::mutex> lock(g_refusalsMutex);
    // No key is asked anything while none refused.
    return !g_refusals->empty() && g_refusals->count(keyOf(hDevice)) != 0;
}

bool defaultPinMayBeTried(void* hDevice, unsigned long pinType)
{
    return !defaultPinRefused(hDevice) && fullCountOfTries(hDevice, pinType);
}

void noteDefaultPinRefused(void* hDevice)
{
    std::lock_guard<std::mutex> lock(g_refusalsMutex);
    g_refusals->insert(keyOf(hDevice));
}

void forgetDefaultPinRefusals()
{
    std::lock_guard<std::mutex> lock(g_refusalsMutex);
    g_refusals->clear();
}
}  // namespace tqflows
