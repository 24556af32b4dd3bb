#include "WindowlessWait.h"

#include "KeyPressPoll.h"
#include "PlatformApi.h"

namespace tqflows
{
// The poll runs on the caller's thread; no window is shown yet. The room for
// the key's answer is the one the dialog waits give it.
unsigned long waitWithoutDialog(void* hDevice)
{
    unsigned char out[MAX_PATH] = {0};
    unsigned long outLen = sizeof out;
    return CALLBACK_WaitKeyPressEvent(hDevice, nullptr, nullptr, out, &outLen);
}
}  // namespace tqflows
