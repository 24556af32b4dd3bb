#include "transaction/TranSigning.h"

#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <vector>

#include "PlatformApi.h"
#include "TQResultCodes.h"
#include "apdu/ApduCommand.h"
#include "apdu/KorvelAPDU.h"
#include "card/CryptoAlgAPDU.h"
#include "core/KernelSingleton.h"
#include "core/TokenHelp.h"
#include "device/DeviceAccess.h"
#include "key/TQAsymKey.h"

namespace transigning
{
namespace
{
const unsigned long kMaxBlock = 192;

// The key pair behind a key handle: 0x10000007 for a handle that is no key,
// 0x10000004 for a key that is no pair.
unsigned long pairOf(void* hKey, TQAsymKey** pair)
{
    if (!TokenHelp::IsValidateHandle(hKey, TQ_HANDLE_KEY))
        return TQ_ERROR_INVALID_ARG;
    TQKey* key = static_cast<TQKey*>(TQHandleObject::FromHandle(hKey));
    if ((key->AlgId() & 0xF0000) == 0)
        return TQ_ERROR_INVALID_HANDLE;
    *pair = static_cast<TQAsymKey*>(key);
    return 0;
}

// body(TQAsymKey*) under the card lock after the common checks; 0x10000004
// for a key whose device was closed.
template <typename F>
unsigned long withPair(void* hKey, F&& body)
{
    TQAsymKey* pair = nullptr;
    unsigned long rc = pairOf(hKey, &pair);
    if (rc != 0)
        return rc;
    return UnderCardLock([&]() -> unsigned long
                         { return pair->DeviceGone() ? TQ_ERROR_INVALID_HANDLE : body(pair); });
}

// The key gives a signature once: one that did not fit the caller's buffer is
// kept with its device until the next fetch of that device takes it, a new
// transaction starts there or the device goes.
class KeptSignatures
{
public:
    static KeptSignatures& Instance()
    {
        static std::once_flag handler;
        std::call_once(handler, [] { CDeviceMgr::AddDeviceGoneHandler(forget); });
        return KernelSingleton<KeptSignatures>::Instance();
    }
    void Keep(CTQDevice* device, const unsigned char* bytes, unsigned long len)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_kept[device].assign(bytes, bytes + len);
    }
    void Drop(CTQDevice* device)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_kept.erase(device);
    }
    // A kept signature by the two-call rule (it stays until a buffer holds
    // it); false when the device has none.
    bool Take(CTQDevice* device, unsigned char* out, unsigned long* outLen, unsigned long* rc)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        auto it = m_kept.find(device);
        if (it == m_kept.end())
            return false;
        const unsigned long size = static_cast<unsigned long>(it->second.size());
        if (out != nullptr && outLen != nullptr && *outLen >= size)
        {
            memcpy(out, it->second.data(), size);
            *outLen = size;
            m_kept.erase(it);
            *rc = 0;
            return true;
        }
        if (outLen != nullptr)
            *outLen = size;
        *rc = TQ_ERROR_BUFFER_TOO_SMALL;
        return true;
    }

private:
    friend class KernelSingleton<KeptSignatures>;
    KeptSignatures() {}
    static void forget(CTQDevice* device, bool)
    {
        if (KeptSignatures* kept = KernelSingleton<KeptSignatures>::Existing())
            kept->Drop(device);
    }

    std::mutex m_lock;
    std::map<CTQDevice*, std::vector<unsigned char>> m_kept;
};

// An exchange whose answer bytes go to the caller: `fetch(buf, &len)` runs
// the card layer into a buffer of the channel's size and returns its result.
// The bytes are copied only into a buffer that holds them; otherwise their
// count is reported and a 0 becomes 0x10000005, so that no signature is
// reported that the caller did not receive. With keepFor, a result the
// caller did not receive is kept for that device's next fetch, which is
// answered from it without asking the key.
template <typename F>
unsigned long answerTo(CTQDevice* keepFor, unsigned char* out, unsigned long* outLen, F&& fetch)
{
    unsigned long kept = 0;
    if (keepFor != nullptr && KeptSignatures::Instance().Take(keepFor, out, outLen, &kept))
        return kept;
    std::vector<unsigned char> buf;
    try
    {
        buf.resize(TQ_APDU_MAX_ANSWER);
    }
    catch (const std::bad_alloc&)
    {
        return TQ_ERROR_MEMORY;
    }
    unsigned long got = static_cast<unsigned long>(buf.size());
    unsigned long rc = fetch(buf.data(), &got);
    if (GetLastError() != 0)
        got = 0;  // no answer came (the builders leave the exchange's result there)
    if (got == 0)
    {
        if (outLen != nullptr)
            *outLen = 0;
        return rc;
    }
    if (out != nullptr && outLen != nullptr && *outLen >= got)
    {
        memcpy(out, buf.data(), got);
        *outLen = got;
        return rc;
    }
    if (outLen != nullptr)
        *outLen = got;
    if (rc != 0)
        return rc;
    if (keepFor != nullptr)
        KeptSignatures::Instance().Keep(keepFor, buf.data(), got);
    return TQ_ERROR_BUFFER_TOO_SMALL;
}
}  // namespace

unsigned long NegotiateTransaction(void* hKey, unsigned long hashAlgId)
{
    return withPair(hKey,
                    [&](TQAsymKey* pair)
                    {
                        // A new transaction: a signature nobody fetched is no longer asked for.
                        KeptSignatures::Instance().Drop(pair->Device());
                        return pair->TransSignInit(hashAlgId);
                    });
}

unsigned long SignTransaction(void* hKey, unsigned long blockNo, const unsigned char* data,
                              unsigned long len, unsigned char* reply, unsigned long* replyLen)
{
    TQAsymKey* pair = nullptr;
    unsigned long rc = pairOf(hKey, &pair);
    if (rc != 0)
        return rc;
    if (blockNo == 0 || data == nullptr || reply == nullptr || replyLen == nullptr ||
        len > kMaxBlock)
        return TQ_ERROR_INVALID_ARG;
    return UnderCardLock(
        [&]() -> unsigned long
        {
            if (pair->DeviceGone())
                return TQ_ERROR_INVALID_HANDLE;
            return answerTo(nullptr, reply, replyLen,
                            [&](unsigned char* buf, unsigned long* got) {
                                return CryptoAlgAPDU(pair->Device())
                                    .SendTransactionData(blockNo, data, len, buf, got);
                            });
        });
}

unsigned long TransactionEnd(void* hKey)
{
    return withPair(
        hKey, [&](TQAsymKey* pair) { return CryptoAlgAPDU(pair->Device()).TransactionEnd(); });
}

unsigned long GetTranSignature(void* hKey, unsigned char* sig, unsigned long* sigLen)
{
    return withPair(
        hKey,
        [&](TQAsymKey* pair)
        {
            return answerTo(
                pair->Device(), sig, sigLen,
                [&](unsigned char* buf, unsigned long* got)
                { return CryptoAlgAPDU(pair->Device()).GetTransactionSignature(buf, got); });
        });
}

// The header the press status repeats is this device's own, read and written
// under the card lock, so another key's commands in between do not change it.
unsigned long GetDevicePressStatus(void* hDevice, unsigned char* out, unsigned long* outLen)
{
    return WithDevice(hDevice, TQ_ERROR_INVALID_ARG,
                      [&](CTQDevice* device)
                      {
                          return answerTo(
                              device, out, outLen,
                              [&](unsigned char* buf, unsigned long* got)
                              { return CryptoAlgAPDU(device).GetDevicePressStatus(buf, got); });
                      });
}

void ReleaseKeptSignatures()
{
    KernelSingleton<KeptSignatures>::Release();
}
}  // namespace transigning
