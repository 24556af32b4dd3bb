// The token kernel's calls of the certificate page, answered from the
// script: the certificate cache, the PIN state, the PIN another process
// cached, the user PIN's verification and the certificate's deletion. A PIN
// is never written into the calls.
#include <cstring>
#include <string>

#include "DoubleHandle.h"
#include "ManagerScript.h"
#include "TQResultCodes.h"
#include "TQTokenKernelApi.h"

#define DOUBLE extern "C" __attribute__((visibility("default")))

namespace
{
tqmscript::State& S()
{
    return tqmscript::state();
}

tqmscript::DeviceHandle* device(void* h)
{
    return static_cast<tqmscript::DeviceHandle*>(h);
}
}  // namespace

// A scripted cacheRc wins over the entries, and a missing entry fails before the room is looked
// at. With a 900-byte certificate, a room of 1000 is refused and *len becomes 2046; a room of 2046
// is accepted and *len becomes 900. A 3000-byte one asks for 3000.
DOUBLE unsigned long TQToken_ReadMemCertByIndex(unsigned long slot, unsigned long index,
                                                unsigned char* out, unsigned long* len)
{
    std::lock_guard<std::recursive_mutex> hold(S().mutex);
    S().record("k.ReadMemCertByIndex " + std::to_string(slot) + " " + std::to_string(index) + " " +
               std::to_string(*len));
    if (S().cert.cacheRc != 0)
        return S().cert.cacheRc;
    auto it = S().cert.cache.find({slot, index});
    if (it == S().cert.cache.end())
        return TQ_ERROR_FAILED;
    // As the cache does: a room below 2046 bytes is refused.
    if (*len < 2046 || *len < it->second.size())
    {
        *len = it->second.size() < 2046 ? 2046 : it->second.size();
        return TQ_ERROR_BUFFER_TOO_SMALL;
    }
    memcpy(out, it->second.data(), it->second.size());
    *len = it->second.size();
    return 0;
}

// Answers 1 or 0 as a truth value, not a result code. Levels other than 3 get 0 even after the PIN
// was verified.
DOUBLE unsigned long TQToken_IsMeetSecurityStatus(void* hDevice, unsigned long level)
{
    std::lock_guard<std::recursive_mutex> hold(S().mutex);
    S().record("k.IsMeetSecurityStatus " + device(hDevice)->name + " " + std::to_string(level));
    return level == 3 && S().cert.pinVerified ? 1 : 0;
}

// The PIN is copied without a terminator, so a room equal to its length is enough: 8 characters
// fit in 8. The caller has to go by *len to find the end.
DOUBLE unsigned long TQToken_ReadShmPin(void* hDevice, char* pin, unsigned long* len,
                                        unsigned long mode)
{
    std::lock_guard<std::recursive_mutex> hold(S().mutex);
    S().record("k.ReadShmPin " + device(hDevice)->name + " " + std::to_string(*len) + " " +
               std::to_string(mode));
    const std::string& cached = S().cert.cachedPin;
    if (cached.empty())
        return TQ_ERROR_PIN_NOT_CACHED;
    if (*len < cached.size())
        return TQ_ERROR_BUFFER_TOO_SMALL;
    memcpy(pin, cached.data(), cached.size());
    *len = cached.size();
    return 0;
}

// The kernel's PIN step for the PIN another process cached: given while
// the script's tries are full, dropped once the key refused it.
DOUBLE unsigned long TQToken_BeginPinStep(void* hDevice, unsigned long type, unsigned long kind,
                                          unsigned long mode, char* pin, unsigned long* len,
                                          unsigned long* triesLeft)
{
    std::lock_guard<std::recursive_mutex> hold(S().mutex);
    S().record("k.BeginPinStep " + device(hDevice)->name + " " + std::to_string(type) + " " +
               std::to_string(kind) + " " + std::to_string(mode));
    // Written ahead of the checks, so the caller learns the tries left even when the step is
    // refused.
    if (triesLeft != nullptr)
        *triesLeft = S().cert.triesLeft;
    const std::string& cached = S().cert.cachedPin;
    if (kind != TQ_PIN_STEP_CACHED || pin == nullptr || len == nullptr)
        return TQ_ERROR_INVALID_ARG;
    if (cached.empty())
        return TQ_ERROR_PIN_NOT_CACHED;
    // Tested after the empty PIN: with nothing cached the answer is "not cached" whatever the
    // tries are.
    if (S().cert.triesLeft != 10)
        return TQ_ERROR_PIN_INCORRECT;
    // One byte more than the PIN is needed for the terminator: 8 characters want a room of at
    // least 9, though *len comes back as 8.
    if (*len <= cached.size())
        return TQ_ERROR_BUFFER_TOO_SMALL;
    memcpy(pin, cached.data(), cached.size());
    pin[cached.size()] = '\0';
    *len = cached.size();
    return 0;
}

// A refused PIN is forgotten and costs a try, so 10 becomes 9. The next step then answers "not
// cached", and even a newly scripted PIN is held back because the tries are no longer full. Other
// results change nothing.
DOUBLE unsigned long TQToken_EndPinStep(void* hDevice, unsigned long result)
{
    std::lock_guard<std::recursive_mutex> hold(S().mutex);
    S().record("k.EndPinStep " + device(hDevice)->name + " " + std::to_string(result));
    if (result == TQ_ERROR_PIN_INCORRECT)
    {
        S().cert.cachedPin.clear();
        --S().cert.triesLeft;
    }
    return 0;
}

// The manager caches no PIN itself; it clears its process's cached PINs.
DOUBLE unsigned long TQToken_WriteShmPin(void* hDevice, const char* pin, unsigned long len)
{
    // Leaves the scripted cachedPin alone, since that one stands for another process. The handle
    // may be null and is then recorded as "-"; a null PIN with length 0 is recorded as "clear".
    std::lock_guard<std::recursive_mutex> hold(S().mutex);
    S().record(std::string("k.WriteShmPin ") + (hDevice != nullptr ? device(hDevice)->name : "-") +
               " " + (pin == nullptr && len == 0 ? "clear" : "a PIN"));
    return 0;
}

DOUBLE unsigned long TQToken_VerifyPin(void* hDevice, unsigned long type, const char* pin,
                                       unsigned long len)
{
    std::lock_guard<std::recursive_mutex> hold(S().mutex);
    // The null test comes first because a string cannot be built from a null pointer. The length
    // takes part in the comparison, so a PIN passed with its terminator counted in is wrong.
    const bool right = type == 1 && pin != nullptr && std::string(pin, len) == S().cert.userPin;
    S().record("k.VerifyPin " + device(hDevice)->name + " " + std::to_string(type) + " " +
               (right ? "right" : "wrong"));
    // A wrong PIN takes no try from triesLeft and does not undo an earlier verification.
    if (!right)
        return TQ_ERROR_PIN_INCORRECT;
    S().cert.pinVerified = true;
    return 0;
}

// Whether the bytes passed match the cached entry is written into the call for the test to check,
// but does not decide the outcome: the entry at the handle's slot and this index goes either way.
// An index without an entry also answers 0.
DOUBLE unsigned long TQToken_DeleteUserCert(void* hDevice, unsigned long index,
                                            const unsigned char* der, unsigned long len)
{
    std::lock_guard<std::recursive_mutex> hold(S().mutex);
    const tqmscript::DeviceHandle* d = device(hDevice);
    auto it = S().cert.cache.find({d->slot, index});
    const bool same = it != S().cert.cache.end() && der != nullptr &&
                      it->second == std::string(reinterpret_cast<const char*>(der), len);
    S().record("k.DeleteUserCert " + d->name + " " + std::to_string(index) + " " +
               std::to_string(len) + (same ? " cached" : " other"));
    // A scripted failure leaves the entry in the cache, as a deletion that did not happen.
    if (S().cert.deleteRc != 0)
        return S().cert.deleteRc;
    if (it != S().cert.cache.end())
        S().cert.cache.erase(it);
    return 0;
}
