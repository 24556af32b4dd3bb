#include "pin/Pins.h"

#include <cstring>

#include "TQAlgIds.h"
#include "TQResultCodes.h"
#include "TQSecret.h"
#include "card/FileMgrAPDU.h"
#include "card/SecMgrAPDU.h"
#include "container/ContainerMgr.h"
#include "core/HostCall.h"
#include "core/HostCipher.h"
#include "core/KernelConfig.h"
#include "core/TokenHelp.h"
#include "device/DeviceMgr.h"
#include "pin/PinRecord.h"
#include "pin/PinStep.h"
#include "shm/TokenKernelShm.h"
#include "tokeninfo/TokenInfo.h"
#include "tokeninfo/TokenInfoRecord.h"

namespace pins
{
namespace
{
const unsigned long kUnlockSealedLen = 32;
const unsigned long kEncodedPinLen = 16;

// A working copy of a PIN, wiped when it goes.
struct PinCopy
{
    TQSecretArray<TQ_PIN_MAX_LEN + 1> bytes;
    unsigned long len = 0;

    bool Take(const char* pin, unsigned long n)
    {
        if (n > TQ_PIN_MAX_LEN)
            return false;
        if (n > 0)
            memcpy(bytes.data(), pin, n);
        len = n;
        return true;
    }
    const unsigned char* data() const { return bytes.data(); }
};

// An empty PIN (null or no bytes) stands for the type's configured default.
unsigned long pinOrDefault(unsigned long type, const char* pin, unsigned long len, PinCopy* copy)
{
    if (pin == nullptr || len == 0)
    {
        if (type == TQ_PIN_TYPE_USER)
            pin = g_szDefaultPIN;
        else if (type == TQ_PIN_TYPE_SO)
            pin = g_szDefaultSOPIN;
        else
            return TQ_ERROR_INVALID_ARG;
        len = static_cast<unsigned long>(strnlen(pin, TQ_CFG_NAME_LEN));
    }
    return copy->Take(pin, len) ? 0 : TQ_ERROR_INVALID_ARG;
}

// A key that answers "security status not satisfied" is asked once more; the
// second answer is the result, whatever it is.
template <typename F>
unsigned long withOneRetry(F&& exchange)
{
    unsigned long rc = exchange();
    if (rc == TQ_ERROR_SECURITY_STATUS)
        rc = exchange();
    return rc;
}

unsigned long pinCacheKey(CTQDevice* device, TQSecretArray<TQ_MKEY_LEN>* key)
{
    unsigned long len = TQ_MKEY_LEN;
    return TokenHelp::GetMKeyValue(device, TQ_MKEY_ADF_MASTER, key->data(), &len) == 0
               ? 0
               : TQ_ERROR_ALL_ONES;
}

// A PIN is cached with the key's presence, the session it holds: the one the
// key answers in now, not the one the kernel last kept. The kernel keeps none
// after a pull the key daemon saw or an initialisation (a session is made),
// and keeps a lost one after a pull nobody has seen yet (a wrapped read of
// the PIN record gets a bare answer and the channel negotiates again): a PIN
// cached then would carry the lost session and be taken, once a program
// talks to the key, for one cached before the pull. A device that no longer
// reaches the key caches nothing.
unsigned long keySessionNow(CTQDevice* device)
{
    unsigned long rc = CDeviceMgr::GetApduEncRand(device, false);
    if (rc != 0)
        return rc;
    hostcall::KeyMayChange();
    unsigned char record[TQ_PIN_RECORD_LEN];
    unsigned long n = sizeof record;
    return SecMgrAPDU(device).GetPinInfo(TQ_PIN_TYPE_USER, record, &n);
}
}  // namespace

unsigned long VerifyPin(CTQDevice* device, unsigned long type, const char* pin, unsigned long len,
                        void* handle)
{
    PinCopy copy;
    const bool byDefault = pin == nullptr || len == 0;
    unsigned long rc = pinOrDefault(type, pin, len, &copy);
    if (rc != 0)
        return rc;
    if (byDefault && (rc = pinstep::DefaultMayGo(handle, device, type)) != 0)
        return rc;
    rc = withOneRetry([&] { return SecMgrAPDU(device).VerifyPin(type, copy.data(), copy.len); });
    if (byDefault)
        pinstep::DefaultAnswered(handle, rc);
    return rc;
}

unsigned long ChangePin(CTQDevice* device, unsigned long type, const char* oldPin,
                        unsigned long oldLen, const char* newPin, unsigned long newLen,
                        void* handle)
{
    if (oldLen > TQ_PIN_MAX_LEN || newPin == nullptr || newLen < 2 || newLen > TQ_PIN_MAX_LEN)
        return TQ_ERROR_INVALID_ARG;
    // The old PIN may be empty only as a null pointer without bytes: then it is
    // the default PIN of the type.
    if ((oldPin == nullptr) != (oldLen == 0))
        return TQ_ERROR_INVALID_ARG;
    PinCopy oldCopy, newCopy;
    unsigned long rc = pinOrDefault(type, oldPin, oldLen, &oldCopy);
    if (rc != 0 || !newCopy.Take(newPin, newLen))
        return rc != 0 ? rc : TQ_ERROR_INVALID_ARG;
    const bool byDefault = oldPin == nullptr;
    if (byDefault && (rc = pinstep::DefaultMayGo(handle, device, type)) != 0)
        return rc == TQ_ERROR_PIN_INCORRECT ? TQ_ERROR_PIN_CHANGE_INCORRECT : rc;
    unsigned char state = 0;
    SecMgrAPDU(device).GetCurrentSecurityStatus(&state);
    rc = withOneRetry(
        [&]
        {
            return SecMgrAPDU(device).ChangePin(type, oldCopy.data(), oldCopy.len, newCopy.data(),
                                                newCopy.len);
        });
    if (byDefault)
        pinstep::DefaultAnswered(handle, rc);
    return rc;
}

unsigned long UnlockPin(void* handle, CTQDevice* device, unsigned long type, const char* newPin,
                        unsigned long newLen, const char* soPin, unsigned long soLen)
{
    if (newPin == nullptr || newLen < 2 || soPin == nullptr || soLen < 2)
        return TQ_ERROR_INVALID_ARG;
    PinCopy newCopy, soCopy;
    if (!newCopy.Take(newPin, newLen) || !soCopy.Take(soPin, soLen))
        return TQ_ERROR_INVALID_ARG;
    TQSecretArray<kEncodedPinLen> encoded;
    TQSecretArray<kUnlockSealedLen> sealed;
    unsigned long rc =
        TokenHelp::EncodePin(device, newCopy.data(), newCopy.len, kEncodedPinLen, encoded.data());
    if (rc == 0)
        rc = TokenHelp::GetUnlockPinCiphertext(device, newCopy.data(), newCopy.len, sealed.data());
    if (rc != 0)
        return rc;
    unsigned char state = 0;
    SecMgrAPDU(device).GetCurrentSecurityStatus(&state);
    rc = withOneRetry(
        [&] { return SecMgrAPDU(device).VerifyPin(TQ_PIN_TYPE_SO, soCopy.data(), soCopy.len); });
    if (rc != 0)
        return rc;
    rc = SecMgrAPDU(device).UnlockPin(type, encoded.data(), kEncodedPinLen, sealed.data(),
                                      kUnlockSealedLen);
    if (rc != 0)
        return rc;
    if (type == TQ_PIN_TYPE_USER && g_ulCachePIN != 0)
        WriteShmPin(handle, device, newPin, newLen);
    return 0;
}

unsigned long GetPinRetryNum(CTQDevice* device, unsigned long type, unsigned long* tries)
{
    if (tries == nullptr)
        return TQ_ERROR_INVALID_ARG;
    unsigned long left = 0;
    unsigned long rc = SecMgrAPDU(device).GetPinRemainRetryNum(type, &left, nullptr);
    if (rc == 0)
        *tries = left;
    return rc;
}

unsigned long GetPinInfo(CTQDevice* device, unsigned long type, unsigned char* out,
                         unsigned long* outLen)
{
    if (outLen == nullptr)
        return TQ_ERROR_INVALID_ARG;
    if (out == nullptr || *outLen == 0)
    {
        *outLen = TQ_PIN_RECORD_LEN;
        return TQ_ERROR_BUFFER_TOO_SMALL;
    }
    return SecMgrAPDU(device).GetPinInfo(type, out, outLen);
}

unsigned long GetPinStatus(CTQDevice* device, unsigned long* status)
{
    if (status == nullptr)
        return TQ_ERROR_INVALID_ARG;
    unsigned char word[4] = {0};
    unsigned long n = sizeof word;
    unsigned long rc =
        FileMgrAPDU(device).ReadBin(TQ_FID_TOKEN_INFO, TQ_TOKEN_FLAGS_OFFSET, word, &n);
    if (rc == 0)
        *status = static_cast<unsigned long>(word[0]) | static_cast<unsigned long>(word[1]) << 8 |
                  static_cast<unsigned long>(word[2]) << 16 |
                  static_cast<unsigned long>(word[3]) << 24;
    return rc;
}

unsigned long CheckPinLockOrUnChange(CTQDevice* device)
{
    unsigned char raw[TQ_PIN_RECORD_LEN];
    unsigned long n = sizeof raw;
    PinRecord record;
    if (SecMgrAPDU(device).GetPinInfo(TQ_PIN_TYPE_USER, raw, &n) != 0 || !record.Take(raw, n))
        return TQ_ERROR_FAILED;
    // Never changed is told first, also for a locked PIN.
    if (record.NeverChanged())
        return TQ_ERROR_PIN_NEVER_CHANGED;
    if (record.Locked())
        return TQ_ERROR_PIN_LOCKED;
    return 0;
}

unsigned long IsMeetSecurityStatus(CTQDevice* device, unsigned long level)
{
    unsigned char state = 0;
    if (SecMgrAPDU(device).GetCurrentSecurityStatus(&state) != 0)
        return 0;
    const unsigned long s = state & 0x0F;
    switch (level)
    {
        case 0:
            return 1;
        case 1:
            return s >= 1 && s <= 3 ? 1 : 0;
        case 2:
        case 3:
        case 15:
            return s == level ? 1 : 0;
        default:
            return 0;
    }
}

unsigned long InitTokenPin(CTQDevice* device, const char* pin, unsigned long len)
{
    PinCopy copy;
    unsigned long rc = pinOrDefault(TQ_PIN_TYPE_USER, pin, len, &copy);
    if (rc != 0)
        return rc;
    rc = FileMgrAPDU(device).SelectFile(TQ_DIR_ADF);
    if (rc != 0)
        return rc;
    return SecMgrAPDU(device).InitPin(TQ_PIN_TYPE_USER, copy.data(), copy.len);
}

unsigned long InitTokenOther(void* handle, CTQDevice* device, const char* pin, unsigned long pinLen,
                             const char* label, unsigned long labelLen)
{
    // The key has dropped its session key with the initialisation: the
    // slot's copy goes first, so that the label is written on the channel as
    // the key now has it (a label written before would negotiate a new key
    // that the clearing then dropped on this side only).
    TokenKernelShmApi_ClearMemInfo(device, 0);
    ContainerMgr::GetInstance().RemoveAllContainer(device);
    if (g_ulCachePIN != 0)
    {
        // The caller's length: the PIN need not end in NUL. An empty PIN is
        // the default.
        if (pin == nullptr || pinLen == 0)
            WriteShmPin(handle, device, g_szDefaultPIN,
                        static_cast<unsigned long>(strnlen(g_szDefaultPIN, TQ_PIN_MAX_LEN + 1)));
        else
            WriteShmPin(handle, device, pin, pinLen);
    }
    if (label != nullptr && labelLen != 0)
        return tokeninfo::SetTokenLabel(device, label, labelLen);
    return 0;
}

unsigned long WriteShmPin(void* handle, CTQDevice* device, const char* pin, unsigned long len)
{
    if (pin == nullptr || len == 0)
        return TokenKernelShmApi_WriteEncPin(handle, nullptr, 0);
    if (len > TQ_PIN_MAX_LEN)
        return TQ_ERROR_INVALID_ARG;
    TQSecretArray<TQ_MKEY_LEN> key;
    unsigned long rc = pinCacheKey(device, &key);
    if (rc == 0)
        rc = keySessionNow(device);
    if (rc != 0)
        return rc;
    TQSecretArray<TQ_PIN_MAX_LEN + 8> sealed;
    unsigned long sealedLen = sealed.size();
    rc = hostcipher::RunCipher(TQ_ALG_3DES112, hostcipher::kCipherEcb, key.data(), TQ_MKEY_LEN,
                               nullptr, hostcipher::kPadding80,
                               reinterpret_cast<const unsigned char*>(pin), len, sealed.data(),
                               &sealedLen);
    if (rc != 0)
        return rc;
    return TokenKernelShmApi_WriteEncPin(handle, sealed.data(), sealedLen);
}

unsigned long ReadShmPin(void* handle, CTQDevice* device, char* out, unsigned long* outLen,
                         unsigned long mode)
{
    if (outLen == nullptr)
        return TQ_ERROR_INVALID_ARG;
    TQSecretArray<TQ_SHM_PIN_ENTRY_SIZE> sealed;
    unsigned long sealedLen = sealed.size();
    unsigned long rc = TokenKernelShmApi_ReadEncPin(handle, sealed.data(), &sealedLen, mode);
    if (rc != 0)
        return rc;
    return OpenSealedPin(device, sealed.data(), sealedLen, out, outLen);
}

unsigned long OpenSealedPin(CTQDevice* device, const unsigned char* sealed, unsigned long sealedLen,
                            char* out, unsigned long* outLen)
{
    if (outLen == nullptr)
        return TQ_ERROR_INVALID_ARG;
    TQSecretArray<TQ_MKEY_LEN> key;
    unsigned long rc = pinCacheKey(device, &key);
    if (rc != 0)
        return rc;
    hostcipher::Cipher cipher(TQ_ALG_3DES112);
    if (!cipher)
        return TQ_ERROR_MEMORY;
    TQSecretArray<TQ_SHM_PIN_ENTRY_SIZE> plain;
    unsigned long plainLen = plain.size();
    if (cipher->Init(hostcipher::kCipherEcb, key.data(), TQ_MKEY_LEN, nullptr, 0, 0,
                     hostcipher::kPadding80) != 0 ||
        cipher->Cipher(sealed, sealedLen, plain.data(), &plainLen) != 0 || plainLen >= plain.size())
        return TQ_ERROR_HOST_CIPHER;
    // The PIN is written only with its terminator.
    if (out == nullptr || *outLen <= plainLen)
    {
        bool query = out == nullptr;
        *outLen = plainLen;
        return query ? 0 : TQ_ERROR_BUFFER_TOO_SMALL;
    }
    memcpy(out, plain.data(), plainLen);
    out[plainLen] = '\0';
    *outLen = plainLen;
    return 0;
}
}  // namespace pins
