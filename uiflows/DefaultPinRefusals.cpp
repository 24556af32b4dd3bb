/*
 * Remembers devices as text entries in one process-wide set behind a mutex; the query and the note
 * build the entry with the same function, so a reopened key still matches by its serial number.
 */
#include "DefaultPinRefusals.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "LoadTQToken.h"
#include "PlatformApi.h"

namespace tqflows
{
namespace
{
std::mutex g_refusalsMutex;
std::set<std::string> g_refusals;

// No entry point, a failed call or an empty serial falls back to the handle's address; the
// prefixes keep the two kinds of entry from matching each other.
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
}  // namespace

bool defaultPinRefused(void* hDevice)
{
    std::lock_guard<std::mutex> lock(g_refusalsMutex);
    // No key is asked anything while none refused.
    return !g_refusals.empty() && g_refusals.count(keyOf(hDevice)) != 0;
}

void noteDefaultPinRefused(void* hDevice)
{
    std::lock_guard<std::mutex> lock(g_refusalsMutex);
    g_refusals.insert(keyOf(hDevice));
}

void forgetDefaultPinRefusals()
{
    std::lock_guard<std::mutex> lock(g_refusalsMutex);
    g_refusals.clear();
}
}  // namespace tqflows
