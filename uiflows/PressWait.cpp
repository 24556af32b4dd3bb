#include "PressWait.h"

#include "ButtonWait.h"
#include "PlatformApi.h"

namespace tqflows
{
// The room for the key's answer is the one the dialog waits give it.
unsigned long waitForPress(void* hDevice)
{
    unsigned char out[MAX_PATH] = {0};
    unsigned long outLen = sizeof out;
    return WaitKeyEventForCSPKCS(hDevice, nullptr, nullptr, nullptr, 0, out, &outLen, WaitFor::Key);
}
}  // namespace tqflows
