// The flow that erases a key pair, answered from the script.
#include <functional>
#include <string>

#include "DoubleHandle.h"
#include "ManagerScript.h"
#include "TQResultCodes.h"

#define DOUBLE extern "C" __attribute__((visibility("default")))

DOUBLE unsigned long TQUIEx_EraseKeyPairs(void* hDevice, unsigned long keyIndex)
{
    tqmscript::State& s = tqmscript::state();
    // Copied under the lock and run after its release, so that other threads can use the state
    // while the flow is still inside.
    std::function<void()> during;
    {
        std::lock_guard<std::recursive_mutex> hold(s.mutex);
        s.record("f.EraseKeyPairs " + static_cast<tqmscript::DeviceHandle*>(hDevice)->name + " " +
                 std::to_string(keyIndex));
        during = s.cert.duringErase;
    }
    if (during)
        during();
    std::lock_guard<std::recursive_mutex> hold(s.mutex);
    // Read after the inside run, so an answer queued by duringErase still counts for this very
    // call.
    if (s.cert.eraseResults.empty())
        return TQ_ERROR_FAILED;
    const unsigned long rc = s.cert.eraseResults.front();
    s.cert.eraseResults.pop_front();
    return rc;
}
