/*
 * Makes key objects by algorithm id and keeps the state that all of them share. Each constructor
 * enters its object in a process-wide set guarded by a mutex, and the destructor takes it out.
 * When the device manager reports a device as gone, forgetDevice walks that set and cuts the link
 * of the keys bound to it. The attribute calls here are the fallback for derived classes, which
 * handle their own ids first.
 */
#include "key/TQKey.h"

#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <set>

#include "LoadTQSoftAlg.h"
#include "TQAlgIds.h"
#include "TQResultCodes.h"
#include "TQTwoCall.h"
#include "core/KernelSingleton.h"
#include "device/DeviceMgr.h"
#include "key/TQAsymKey.h"
#include "key/TQSymKey.h"

namespace
{
// The live key objects, so that those of a device that goes can forget it.
struct KeyRegistry
{
    std::mutex lock;
    std::set<TQKey*> keys;
};

KeyRegistry& registry()
{
    return KernelSingleton<KeyRegistry>::Instance();
}

std::once_flag g_handlerOnce;
}  // namespace

// Null has two causes that a caller cannot tell apart: an id without a class, and a memory
// failure.
TQKey* TQKey::CreateInstance(unsigned long algId)
{
    try
    {
        switch (algId)
        {
            case TQ_ALG_DES:
                return new TQDESKey();
            case TQ_ALG_3DES112:
                return new TQ3DES112Key();
            case TQ_ALG_3DES168:
                return new TQ3DESKey();
            case TQ_ALG_AES:
                return new TQAESKey();
            case TQ_ALG_SM1:
                return new TQSM1Key();
            case TQ_ALG_SMS4:
                return new TQSM4Key();
            case TQ_ALG_SSF33:
                return new TQSSF33Key();
            case TQ_ALG_RC2:
                return new TQRC2Key();
            case TQ_ALG_RC4:
                return new TQRC4Key();
            case TQ_ALG_RSA:
                return new TQRSAKey();
            case TQ_ALG_SM2:
                return new TQSM2Key();
            default:
                return nullptr;
        }
    }
    catch (const std::bad_alloc&)
    {
        return nullptr;
    }
}

TQKey::TQKey(unsigned long algId, unsigned long keyBits, unsigned long blockBits,
             unsigned long padding, bool onToken)
    : TQHandleObject(TQ_HANDLE_KEY),
      m_ulAlgID(algId),
      m_dwKeyLenBit(keyBits),
      m_ulBlockLenBit(blockBits),
      m_ulPadding(padding),
      m_bToken(onToken ? 1 : 0)
{
    // One handler serves all keys through the registry, so it is added once per process and not
    // per object.
    std::call_once(g_handlerOnce, [] { CDeviceMgr::AddDeviceGoneHandler(forgetDevice); });
    {
        KeyRegistry& r = registry();
        std::lock_guard<std::mutex> guard(r.lock);
        // The derived part is not built yet at this point. That is harmless because forgetDevice
        // touches only base fields, which are already initialised.
        r.keys.insert(this);
    }
    if (fn_TQCreateCipher != nullptr)
        m_pCipher = fn_TQCreateCipher(algId);
}

TQKey::~TQKey()
{
    {
        KeyRegistry& r = registry();
        std::lock_guard<std::mutex> guard(r.lock);
        // Leaving the set comes first, so that forgetDevice cannot reach the object while its
        // members go.
        r.keys.erase(this);
    }
    if (m_pCipher != nullptr && fn_TQDestroyCipher != nullptr)
        fn_TQDestroyCipher(m_pCipher);
}

void TQKey::ReleaseRegistry()
{
    // Keys the host still holds keep it: they may be closed later.
    KeyRegistry* r = KernelSingleton<KeyRegistry>::Existing();
    if (r == nullptr)
        return;
    {
        // The guard's block ends before Release because the mutex is a member of the registry
        // being released.
        std::lock_guard<std::mutex> guard(r->lock);
        if (!r->keys.empty())
            return;
    }
    KernelSingleton<KeyRegistry>::Release();
}

void TQKey::forgetDevice(CTQDevice* device, bool)
{
    KeyRegistry* r = KernelSingleton<KeyRegistry>::Existing();
    if (device == nullptr || r == nullptr)
        return;
    std::lock_guard<std::mutex> guard(r->lock);
    for (TQKey* key : r->keys)
    {
        if (key->m_pDevice != device)
            continue;
        // Only the device link is cut; the key bytes and m_wHasKey stay as they are.
        key->m_pDevice = nullptr;
        key->m_bDeviceGone = true;
    }
}

bool TQKey::setKeyBytes(const unsigned char* data, unsigned long len)
{
    // The copy is complete before the swap, so a memory failure keeps the old key, and data may
    // even point into m_key. The old bytes leave with fresh.
    TQSecretBytes fresh;
    try
    {
        fresh.assign(data, data + len);
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
    m_key.swap(fresh);
    return true;
}

bool TQKey::copyBaseInto(TQKey* copy) const
{
    // m_pCipher is left out on purpose: the copy's constructor made its own, and a shared pointer
    // would be destroyed twice.
    copy->m_dwKeyLenBit = m_dwKeyLenBit;
    copy->m_ulBlockLenBit = m_ulBlockLenBit;
    copy->m_ulPadding = m_ulPadding;
    copy->m_bToken = m_bToken;
    copy->m_pDevice = m_pDevice;
    copy->m_bDeviceGone = m_bDeviceGone.load();
    copy->m_wHasKey = m_wHasKey;
    return copy->setKeyBytes(m_key.data(), static_cast<unsigned long>(m_key.size()));
}

unsigned long TQKey::NumberAttr(uint64_t value, unsigned char* out, unsigned long* outLen)
{
    return TQTwoCallCopy(&value, sizeof value, out, outLen);
}

bool TQKey::NumberIn(const unsigned char* in, unsigned long inLen, uint64_t* value)
{
    // Exactly 8 bytes are accepted, so a 4-byte number is refused. The memcpy allows an input of
    // any alignment.
    if (in == nullptr || inLen != sizeof *value)
        return false;
    memcpy(value, in, sizeof *value);
    return true;
}

unsigned long TQKey::GetAttr(unsigned long id, unsigned char* out, unsigned long* outLen)
{
    switch (id)
    {
        case 0:
            return NumberAttr(m_ulAlgID, out, outLen);
        case 1:
            return NumberAttr(m_ulBlockLenBit, out, outLen);
        case 2:
            return GetKeyBuffer(out, outLen);
        case 3:
            return NumberAttr(m_dwKeyLenBit, out, outLen);
        case 8:
            return NumberAttr(m_ulPadding, out, outLen);
        default:
            return TQ_ERROR_INVALID_HANDLE;
    }
}

unsigned long TQKey::SetAttr(unsigned long id, const unsigned char* in, unsigned long inLen)
{
    uint64_t value = 0;
    switch (id)
    {
        case 8:
            if (!NumberIn(in, inLen, &value))
                return TQ_ERROR_INVALID_ARG;
            m_ulPadding = static_cast<unsigned long>(value);
            return 0;
        // These ids exist but are read-only, hence a different answer from the one for an unknown
        // id.
        case 0:
        case 1:
        case 3:
            return TQ_ERROR_INVALID_ARG;
        default:
            return TQ_ERROR_INVALID_HANDLE;
    }
}
