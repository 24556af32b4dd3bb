/*
 * Checks the arguments of each key call, turns handles into key or device objects and runs the
 * work as a lambda under a lock. Calls on an existing key go through withKey or underKeyLock,
 * which pick the card lock or the process's own hold from the kind of key and use; calls that
 * start from a device go through WithDevice or its local counterpart. New key objects are owned
 * here until their handle is stored in the caller's variable, and are deleted on failure before
 * that. The container table on the card decides which key indexes may be opened, listed or erased.
 */
#include "key/KeyCalls.h"

#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "TQContainerAttr.h"
#include "PlatformApi.h"
#include "TQAlgIds.h"
#include "TQBytes.h"
#include "TQResultCodes.h"
#include "TQTwoCall.h"
#include "apdu/KorvelAPDU.h"
#include "card/CryptoAlgAPDU.h"
#include "card/FileMgrAPDU.h"
#include "container/Container.h"
#include "core/KernelConfig.h"
#include "core/TokenHelp.h"
#include "device/DeviceAccess.h"
#include "key/SoftSM2.h"
#include "key/TQAsymKey.h"
#include "key/TQSymKey.h"

namespace keycalls
{
namespace
{
// Bounds the hash in SignHash and the signature in VerifyHash, where it is also the size of the
// stack copy. 256 bytes is the length of a 2048-bit RSA signature.
const unsigned long kMaxHash = 256;

// Null for a handle that is not a key. No lock is taken, so a caller must still ask DeviceGone
// under its lock before it uses the key's device.
TQKey* keyOf(void* handle)
{
    if (!TokenHelp::IsValidateHandle(handle, TQ_HANDLE_KEY))
        return nullptr;
    return static_cast<TQKey*>(TQHandleObject::FromHandle(handle));
}

// Accepts null, so that pairOf(keyOf(handle)) needs no check in between. The downcast rests on
// IsKeyPair alone.
TQAsymKey* pairOf(TQKey* key)
{
    return key != nullptr && key->IsKeyPair() ? static_cast<TQAsymKey*>(key) : nullptr;
}

// What a call does with a key: its fields and bytes only (attributes, a
// copy, its closing), or a cipher or signature.
enum class KeyUse
{
    Fields,
    Compute
};

// Whether the call may reach the card: a key pair's calls may, a symmetric
// key's fields live in this process, and so do its ciphers unless the card
// computes them (SM1, SSF33).
bool reachesCard(const TQKey* key, KeyUse use)
{
    return !key->IsSymmetric() || (use == KeyUse::Compute && !key->ComputesOnHost());
}

// body() under the lock the call needs: the card lock for one that may reach
// the card; else the process's own hold of the device list (no lock file),
// which keeps this process's threads apart and every device in place, as
// the card lock does, while nothing of the card or of another process is
// touched.
template <typename F>
unsigned long underKeyLock(TQKey* key, KeyUse use, F&& body)
{
    if (reachesCard(key, use))
        return UnderCardLock(body);
    // The hold is a local object, so it lasts until body() has returned. If it is refused, body()
    // does not run at all.
    ProcessListHold hold(TQ_LOCK_DEVICE_LIST);
    if (!hold.Held())
        return TQ_ERROR_LOCK_ORDER;
    return body();
}

// body(TQKey*) under that lock for a key handle; 0x10000004 otherwise, also
// for a key whose device was closed.
template <typename F>
unsigned long withKey(void* hKey, KeyUse use, F&& body)
{
    TQKey* key = keyOf(hKey);
    if (key == nullptr)
        return TQ_ERROR_INVALID_HANDLE;
    // DeviceGone is asked inside the lock. Asked before it, the device could be closed between the
    // answer and the work.
    return underKeyLock(key, use,
                        [&]() -> unsigned long
                        { return key->DeviceGone() ? TQ_ERROR_INVALID_HANDLE : body(key); });
}

// Key lengths the fixed-length classes take.
unsigned long fixedBits(unsigned long algId)
{
    // The DES lengths count the parity bits: two-key 3DES is 2 x 64 = 128 bits although its name
    // says 112, and three-key is 3 x 64 = 192. Zero means the class has no fixed length and takes
    // the caller's.
    switch (algId)
    {
        case TQ_ALG_DES:
            return 64;
        case TQ_ALG_3DES112:
            return 128;
        case TQ_ALG_3DES168:
            return 192;
        case TQ_ALG_AES:
        case TQ_ALG_SM1:
        case TQ_ALG_SMS4:
        case TQ_ALG_SSF33:
            return 128;
        default:
            return 0;
    }
}

// Needs at least one of bits 16 to 19 set as well as an id the kernel knows. GenSessionKey makes
// the matching test on bits 8 to 15.
bool isAsymAlg(unsigned long algId)
{
    return (algId & 0xF0000) != 0 && TokenHelp::IsTQAlg(algId);
}
}  // namespace

unsigned long GenRandom(void* hDevice, unsigned long len, unsigned long bOnCard, unsigned char* out)
{
    if (len == 0 || out == nullptr)
        return TQ_ERROR_INVALID_ARG;
    // As with other on-card flags, only the low 16 bits are read. The host path needs no device
    // handle.
    if (static_cast<unsigned short>(bOnCard) == 0)
        return TokenHelp::GenerateRand(len, out);
    return WithDevice(
        hDevice, TQ_ERROR_INVALID_ARG,
        [&](CTQDevice* device) -> unsigned long
        {
            KorvelAPDU card(device);
            unsigned char piece[16];
            for (unsigned long done = 0; done < len;)
            {
                // For len 37 the card is asked for 16, 16 and 16, and 5 bytes of the last piece
                // are kept; for len 20 it is asked for 16 and then 4. Copying through piece keeps
                // the surplus from running past the end of out.
                const unsigned long left = len - done;
                // 16 at a time; the last 1 to 16 as asked when a
                // multiple of 4 (what the card gives), else 16.
                const unsigned long ask = left > 16 ? 16 : (left % 4 == 0 ? left : 16);
                // A failure midway leaves the pieces already copied in out, so the buffer counts
                // as random only when the call returns 0.
                if (card.GetChallenge(static_cast<unsigned char>(ask), piece) != TQ_SW_OK)
                    return TQ_ERROR_ALL_ONES;
                const unsigned long take = left < ask ? left : ask;
                memcpy(out + done, piece, take);
                done += take;
            }
            return 0;
        });
}

unsigned long GenSessionKey(void* hDevice, unsigned long algId, unsigned long keyLenBit,
                            const unsigned char* seed, unsigned long seedLen, unsigned long bToken,
                            void** hKey)
{
    if (hKey == nullptr || keyLenBit == 0 || (algId & 0xFF00) == 0 || !TokenHelp::IsTQAlg(algId))
        return TQ_ERROR_INVALID_ARG;
    // The unique_ptr frees the key on every early return; release() gives it up only after the key
    // material has been generated. A null or non-symmetric result is not refused here but inside
    // make, once the device has been looked up.
    std::unique_ptr<TQKey> key(TQKey::CreateInstance(algId));
    auto make = [&](CTQDevice* device) -> unsigned long
    {
        if (key == nullptr || !key->IsSymmetric())
            return TQ_ERROR_BUFFER_TOO_SMALL;
        const unsigned long fixed = fixedBits(algId);
        // A fixed-length algorithm accepts its exact length only: TQ_ALG_3DES112 with keyLenBit
        // 112 is refused, with 128 it passes.
        if (fixed != 0 && keyLenBit != fixed)
            return TQ_ERROR_INVALID_ARG;
        key->SetDevice(device);
        key->SetOnToken(bToken);
        // The cast holds because make has already refused keys that are not symmetric.
        // Fixed-length keys are not given a length, since theirs comes from the class.
        if (fixed == 0)
            static_cast<TQSymKey*>(key.get())->SetKeyLenBits(keyLenBit);
        // The device and any length must be set before this, as GenerateKey receives only the
        // seed. Its own error code is replaced by TQ_ERROR_ALL_ONES.
        if (key->GenerateKey(seed, seedLen) != 0)
            return TQ_ERROR_ALL_ONES;
        *hKey = key.release()->AsHandle();
        return 0;
    };
    // A symmetric key is made in this process's memory, whoever computes
    // with it later: the device is only looked up, and cannot go meanwhile.
    if (key != nullptr && key->IsSymmetric())
        return g_devMgr.WithDeviceHere(hDevice, TQ_ERROR_INVALID_ARG, make);
    return WithDevice(hDevice, TQ_ERROR_INVALID_ARG, make);
}

// Makes a temporary SM2 pair and returns its public key together with the handle. A null pubOut
// only asks for the length and makes no key, though hKey must be given even then.
unsigned long GenTempKey(void* hDevice, void** hKey, unsigned char* pubOut, unsigned long* pubLen)
{
    if (hKey == nullptr || pubLen == nullptr)
        return TQ_ERROR_INVALID_ARG;
    if (pubOut == nullptr)
    {
        *pubLen = TQ_SM2_PUBLIC_LEN;
        return 0;
    }
    if (*pubLen < TQ_SM2_PUBLIC_LEN)
    {
        *pubLen = TQ_SM2_PUBLIC_LEN;
        return TQ_ERROR_BUFFER_TOO_SMALL;
    }
    return UnderCardLock(
        [&]() -> unsigned long
        {
            TQSM2Key* key = new (std::nothrow) TQSM2Key(false);
            if (key == nullptr)
                return TQ_ERROR_MEMORY;
            // A null hDevice is allowed and leaves the key without a device.
            key->SetDevice(hDevice != nullptr ? g_devMgr.DeviceOf(hDevice) : nullptr);
            unsigned long rc = key->GenerateKey(nullptr, 0);
            // GetKeyBuffer gets a copy of the length. *pubLen and *hKey are written only after
            // both generation and export have succeeded, so a failed call leaves no handle to
            // close.
            unsigned long n = *pubLen;
            if (rc == 0)
                rc = key->GetKeyBuffer(pubOut, &n);
            if (rc != 0)
            {
                delete key;
                return rc;
            }
            *pubLen = TQ_SM2_PUBLIC_LEN;
            *hKey = key->AsHandle();
            return 0;
        });
}

// *hKey is read as well as written, so the caller must initialise it. The handle of an existing
// pair gets new key material in the same index and stays valid; with null a new pair object is
// made.
unsigned long GenAsymKey(void* hDevice, unsigned long algId, unsigned long bits,
                         unsigned long keyUsage, unsigned long bToken, void** hKey)
{
    if (hKey == nullptr || bits == 0 || !isAsymAlg(algId))
        return TQ_ERROR_INVALID_ARG;
    return WithDevice(hDevice, TQ_ERROR_INVALID_ARG,
                      [&](CTQDevice* device) -> unsigned long
                      {
                          TQAsymKey* held = pairOf(keyOf(*hKey));
                          if (held != nullptr && held->DeviceGone())
                              return TQ_ERROR_INVALID_HANDLE;
                          if (held != nullptr)
                          {
                              // A new pair in the key's own index.
                              if (held->Device() != device)
                                  return TQ_ERROR_INVALID_ARG;
                              return held->GenerateKey(nullptr, 0);
                          }
                          TQAsymKey* key = pairOf(TQKey::CreateInstance(algId));
                          if (key == nullptr)
                              return TQ_ERROR_BUFFER_TOO_SMALL;
                          key->SetDevice(device);
                          key->SetKeyLenBits(bits);
                          // A pair this call makes lives on the card whatever bToken says.
                          (void)bToken;
                          key->SetKeyUsage(keyUsage);
                          unsigned long index = 0;
                          // The device, length and usage are set first because ChooseIndex takes
                          // none of them as arguments. Choosing the index and generating into it
                          // happen under one lock, so no other call that takes the card lock can
                          // claim the index in between.
                          unsigned long rc = key->ChooseIndex(&index);
                          if (rc == 0)
                          {
                              key->SetIndex(index);
                              rc = key->GenerateKey(nullptr, 0);
                          }
                          if (rc != 0)
                          {
                              delete key;
                              return rc;
                          }
                          *hKey = key->AsHandle();
                          return 0;
                      });
}

// Builds a key from a blob, unwrapped by hWrapKey when one is given. A non-null hWrapKey that is
// not a key handle is an argument error, not an unwrapped import.
unsigned long ImportKey(void* hDevice, void* hWrapKey, unsigned long flag, unsigned long algId,
                        unsigned long keyUsage, const unsigned char* blob, unsigned long blobLen,
                        void** hKey)
{
    if (hKey == nullptr || blob == nullptr || blobLen == 0 || !TokenHelp::IsTQAlg(algId) ||
        (hWrapKey != nullptr && keyOf(hWrapKey) == nullptr))
        return TQ_ERROR_INVALID_ARG;
    *hKey = nullptr;
    return WithDevice(hDevice, TQ_ERROR_INVALID_ARG,
                      [&](CTQDevice* device) -> unsigned long
                      {
                          // The wrapping key is looked up again here because the check above ran
                          // without the lock, and it may have been closed since.
                          TQKey* wrap = keyOf(hWrapKey);
                          if (wrap != nullptr && wrap->DeviceGone())
                              return TQ_ERROR_INVALID_HANDLE;
                          // A key that unwraps on the host is held as its own
                          // ciphers hold it.
                          std::optional<ProcessListHold> hold;
                          // The optional keeps this hold alive until the lambda returns, so it
                          // covers the import below. It is taken inside WithDevice, which gives
                          // the order card lock first, device list second; reversing that order
                          // elsewhere could deadlock.
                          if (wrap != nullptr && !reachesCard(wrap, KeyUse::Compute))
                              hold.emplace(TQ_LOCK_DEVICE_LIST);
                          TQKey* key = TQKey::CreateInstance(algId);
                          if (key == nullptr)
                              return TQ_ERROR_BUFFER_TOO_SMALL;
                          key->SetOnToken(1);
                          key->SetHasKey();
                          key->SetDevice(device);
                          // The new key must already have its device, since the import is handed
                          // only the wrapping key and the blob. On failure the object is deleted
                          // and *hKey stays null from the start of the call.
                          unsigned long rc = key->ImportKey(wrap, flag, keyUsage, blob, blobLen);
                          if (rc != 0)
                          {
                              delete key;
                              return rc;
                          }
                          *hKey = key->AsHandle();
                          return 0;
                      });
}

unsigned long CloseKey(void* hKey)
{
    TQKey* key = keyOf(hKey);
    if (key == nullptr)
        return TQ_ERROR_INVALID_ARG;
    // Uses underKeyLock and not withKey, because withKey turns away a key whose device was closed
    // and such a key must still be freed. The lock is chosen before the delete, and the key is not
    // touched after it.
    return underKeyLock(key, KeyUse::Fields,
                        [&]
                        {
                            delete key;
                            return 0UL;
                        });
}

unsigned long DuplicateObject(void* hKey, void** hNew)
{
    // The handle's own kind decides, not the kind argument.
    TQKey* key = keyOf(hKey);
    // A null hNew is reported as an invalid handle too, not as an invalid argument.
    if (key == nullptr || hNew == nullptr)
        return TQ_ERROR_INVALID_HANDLE;
    if (!key->IsKeyPair() && !key->IsSymmetric())
        return TQ_ERROR_INVALID_HANDLE;
    // Under the key's lock, so that the device cannot go while the copy takes it.
    return underKeyLock(key, KeyUse::Fields,
                        [&]() -> unsigned long
                        {
                            if (key->DeviceGone())
                                return TQ_ERROR_INVALID_HANDLE;
                            // The copy is an object with its own handle, which the caller closes
                            // separately from the first.
                            TQKey* copy = key->Duplicate();
                            if (copy == nullptr)
                                return TQ_ERROR_BUFFER_TOO_SMALL;
                            *hNew = copy->AsHandle();
                            return 0;
                        });
}

unsigned long GetKeyAttr(void* hKey, unsigned long id, unsigned char* out, unsigned long* outLen)
{
    if (outLen == nullptr)
        return TQ_ERROR_INVALID_ARG;
    // A null out is passed on, so the key object decides what it means for the given attribute.
    return withKey(hKey, KeyUse::Fields, [&](TQKey* key) { return key->GetAttr(id, out, outLen); });
}

unsigned long SetKeyAttr(void* hKey, unsigned long id, const unsigned char* in, unsigned long inLen)
{
    return withKey(hKey, KeyUse::Fields, [&](TQKey* key) { return key->SetAttr(id, in, inLen); });
}

unsigned long Encrypt(void* hKey, unsigned long bFinal, const unsigned char* in,
                      unsigned long inLen, unsigned char* out, unsigned long* outLen)
{
    // The handle is tested before the arguments, so a bad handle given with a null buffer reports
    // the handle. withKey looks it up again, as this first test only settles which error wins.
    if (keyOf(hKey) == nullptr)
        return TQ_ERROR_INVALID_HANDLE;
    // A null out is refused, so the output length cannot be asked for by leaving the buffer out.
    if (in == nullptr || inLen == 0 || out == nullptr || outLen == nullptr)
        return TQ_ERROR_INVALID_ARG;
    return withKey(hKey, KeyUse::Compute,
                   [&](TQKey* key) { return key->Encrypt(bFinal, in, inLen, out, outLen); });
}

// An SM2 key tries the other component order itself, once.
unsigned long Decrypt(void* hKey, unsigned long bFinal, const unsigned char* in,
                      unsigned long inLen, unsigned char* out, unsigned long* outLen)
{
    // Same order of checks as Encrypt: first the handle, then the buffers.
    if (keyOf(hKey) == nullptr)
        return TQ_ERROR_INVALID_HANDLE;
    if (in == nullptr || inLen == 0 || out == nullptr || outLen == nullptr)
        return TQ_ERROR_INVALID_ARG;
    return withKey(hKey, KeyUse::Compute,
                   [&](TQKey* key) { return key->Decrypt(bFinal, in, inLen, out, outLen); });
}

unsigned long SignHash(void* hKey, unsigned long flag, unsigned long hashAlgId,
                       const unsigned char* hash, unsigned long hashLen, unsigned char* sig,
                       unsigned long* sigLen)
{
    if (keyOf(hKey) == nullptr)
        return TQ_ERROR_INVALID_HANDLE;
    // The hash may be 1 to 256 bytes long. Whether the length suits hashAlgId is left to the key
    // object.
    if (hash == nullptr || hashLen == 0 || hashLen > kMaxHash || sig == nullptr ||
        sigLen == nullptr)
        return TQ_ERROR_INVALID_ARG;
    return withKey(hKey, KeyUse::Compute,
                   [&](TQKey* key) -> unsigned long
                   {
                       TQAsymKey* pair = pairOf(key);
                       // A symmetric key has a valid handle and gets this far, under the lock its
                       // kind calls for, and is then refused as an argument.
                       if (pair == nullptr)
                           return TQ_ERROR_INVALID_ARG;
                       return pair->SignHash(flag, hashAlgId, hash, hashLen, sig, sigLen);
                   });
}

unsigned long VerifyHash(void* hKey, unsigned long flag, unsigned long hashAlgId,
                         const unsigned char* hash, unsigned long hashLen, const unsigned char* sig,
                         unsigned long sigLen)
{
    if (keyOf(hKey) == nullptr)
        return TQ_ERROR_INVALID_HANDLE;
    if (hash == nullptr || hashLen == 0 || sig == nullptr || sigLen == 0 || sigLen > kMaxHash)
        return TQ_ERROR_INVALID_ARG;
    // The key object works on this copy, so the caller's signature bytes stay as they were. The
    // limit on sigLen above is what keeps the memcpy inside the array.
    unsigned char copy[kMaxHash] = {0};
    memcpy(copy, sig, sigLen);
    return withKey(hKey, KeyUse::Compute,
                   [&](TQKey* key) -> unsigned long
                   {
                       TQAsymKey* pair = pairOf(key);
                       if (pair == nullptr)
                           return TQ_ERROR_INVALID_ARG;
                       return pair->VerifyHash(flag, hashAlgId, hash, hashLen, copy, sigLen);
                   });
}

unsigned long VerifyKeyPair(void* hKey)
{
    return withKey(hKey, KeyUse::Compute,
                   [&](TQKey* key) -> unsigned long
                   {
                       TQAsymKey* pair = pairOf(key);
                       return pair == nullptr ? TQ_ERROR_INVALID_ARG : pair->VerifyKeyPair();
                   });
}

unsigned long GetSM3DigestZA(void* hKey, unsigned char* out, unsigned long* outLen)
{
    return withKey(hKey, KeyUse::Compute,
                   [&](TQKey* key) -> unsigned long
                   {
                       // The cast to TQSM2Key below depends on this test of the algorithm.
                       if (key->AlgId() != TQ_ALG_SM2 || outLen == nullptr)
                           return TQ_ERROR_INVALID_ARG;
                       unsigned long answer = 0;
                       // False means that nothing may be written now, for a length query or a
                       // short buffer, and answer then holds the code to return. ComputeZA runs
                       // only when the value fits.
                       if (!TQTwoCallMayWrite(TQ_SM2_Z_LEN, out, outLen, &answer))
                           return answer;
                       return static_cast<TQSM2Key*>(key)->ComputeZA(out, outLen);
                   });
}

namespace
{
// The container table and, in record order, the first record in use that
// holds the index as its signature or exchange index (null for none).
struct IndexHolder
{
    // rec points into this vector, so the table must not be resized while rec is in use, and a
    // copied IndexHolder would still point into the first one's table.
    std::vector<unsigned char> table;
    unsigned char* rec = nullptr;
    // The record's number, not its byte offset. It means something only when rec is not null.
    unsigned long at = 0;
};

// Reads the whole container table and looks for the index in it. Finding no holder is still a
// success: the return is 0 and rec stays null, so callers must test both.
unsigned long findHolder(CTQDevice* device, unsigned long keyIndex, IndexHolder* out)
{
    const unsigned long count = g_ulMaxContainerCount;
    out->table.assign(count * TQ_CONTAINER_RECORD_LEN, 0);
    unsigned long len = static_cast<unsigned long>(out->table.size());
    // A table of zero records or a short read is an error and not an empty result. Taken as empty,
    // it would make a pair that a container holds look free to erase.
    if (count == 0 ||
        Container::GetContianerInKey(device, 0, count, out->table.data(), &len) != 0 ||
        len != out->table.size())
        return TQ_ERROR_READ_CONTAINER_TABLE;
    for (unsigned long r = 0; r < count && out->rec == nullptr; ++r)
    {
        unsigned char* p = out->table.data() + r * TQ_CONTAINER_RECORD_LEN;
        // The word at 264 is all ones in a record not in use; 268 holds the signature index and
        // 272 the exchange index. Without the first test, leftover indexes in a free record could
        // match.
        if (TQGetLE32(p + 264) != 0xFFFFFFFFu &&
            (TQGetLE32(p + 268) == keyIndex || TQGetLE32(p + 272) == keyIndex))
        {
            out->rec = p;
            out->at = r;
        }
    }
    return 0;
}

unsigned long eraseOnCard(CTQDevice* device, unsigned long keyIndex)
{
    const unsigned short sw = KorvelAPDU(device).EraseKeyPair(keyIndex);
    switch (sw)
    {
        case 0:
        {
            // No answer: the channel's error, never a success.
            const unsigned long error = GetLastError();
            return error != 0 ? error : TQ_ERROR_EXCHANGE;
        }
        case TQ_SW_OK:
            return 0;
        case TQ_SW_WAIT_BUTTON:
            return TQ_ERROR_WAIT_BUTTON;
        case TQ_SW_SECURITY_STATUS:
            return TQ_ERROR_SECURITY_STATUS;
        // Other status words are returned unchanged, so a caller can receive a raw card status
        // such as 0x6A82 in place of a kernel code.
        default:
            return sw;
    }
}
}  // namespace

// Bit n of the mask stands for index n, so pairs found at 3 and 5 give 0x28 and bit 0 is never
// set. The mask is cleared first and filled only at the end, so a failure leaves 0 and not a
// partial list.
unsigned long ListKeyPairsOutOfContainers(void* hDevice, unsigned long* mask)
{
    if (mask == nullptr)
        return TQ_ERROR_INVALID_ARG;
    *mask = 0;
    return WithDevice(
        hDevice, TQ_ERROR_INVALID_ARG,
        [&](CTQDevice* device) -> unsigned long
        {
            IndexHolder holder;
            // Called only to load the table. Index 0 is outside the key indexes, and whatever
            // record it may match is ignored.
            unsigned long rc = findHolder(device, 0, &holder);
            if (rc != 0)
                return rc;
            unsigned long found = 0;
            for (unsigned long index = 1; index <= TQ_MAX_KEY_INDEX; ++index)
            {
                bool held = false;
                // Searches the table already in memory for each index, so the card is read once
                // for all of them and not once per index.
                for (size_t at = 0; at + TQ_CONTAINER_RECORD_LEN <= holder.table.size() && !held;
                     at += TQ_CONTAINER_RECORD_LEN)
                {
                    const unsigned char* p = holder.table.data() + at;
                    held = TQGetLE32(p + 264) != 0xFFFFFFFFu &&
                           (TQGetLE32(p + 268) == index || TQGetLE32(p + 272) == index);
                }
                if (held)
                    continue;
                // Reached only for indexes no container holds. TQ_ERROR_FILE_NOT_FOUND means the
                // index is empty and the scan goes on; another error ends the call, since the list
                // could no longer be complete.
                rc = CryptoAlgAPDU(device).VerifyKeyPair(index);
                if (rc == 0)
                    found |= 1UL << index;
                else if (rc != TQ_ERROR_FILE_NOT_FOUND)
                    return rc;
            }
            *mask = found;
            return 0;
        });
}

// Gives a handle to a pair that sits on the card outside every container. An empty index is
// reported before the container table is read, and an index held by a container is refused.
unsigned long OpenKeyPairByIndex(void* hDevice, unsigned long keyIndex, void** hKey)
{
    if (hKey == nullptr || keyIndex < 1 || keyIndex > TQ_MAX_KEY_INDEX)
        return TQ_ERROR_INVALID_ARG;
    *hKey = nullptr;
    return WithDevice(hDevice, TQ_ERROR_INVALID_ARG,
                      [&](CTQDevice* device) -> unsigned long
                      {
                          // The card first: whether it holds a pair at the index at
                          // all. Its first public value tells the pair's kind: an SM2
                          // X is 32 bytes, an RSA modulus 128 or 256 (the whole of it
                          // when asked with 2048 bits).
                          unsigned char value[256];
                          // Goes in as the buffer's capacity and comes back as the length read.
                          // Only that length is used below; the value itself is dropped.
                          unsigned long len = sizeof value;
                          const unsigned short sw =
                              KorvelAPDU(device).ReadRSAPubKey_N(keyIndex, 2048, value, &len);
                          if (sw == 0)
                          {
                              const unsigned long error = GetLastError();
                              return error != 0 ? error : TQ_ERROR_EXCHANGE;
                          }
                          if (sw == 0x6A82)  // no pair at the index
                              return TQ_ERROR_FILE_NOT_FOUND;
                          if (sw != TQ_SW_OK)
                              return TQ_ERROR_READ_PUBKEY;
                          IndexHolder holder;
                          unsigned long rc = findHolder(device, keyIndex, &holder);
                          if (rc != 0)
                              return rc;
                          if (holder.rec != nullptr)
                              return TQ_ERROR_CONTAINER_EXISTS;
                          TQAsymKey* key = nullptr;
                          // 32 bytes make an SM2 key, 128 a 1024-bit RSA key and 256 a 2048-bit
                          // one. A different length is a failed read, because no key class could
                          // be chosen for it.
                          if (len == TQ_SM2_COORD_LEN)
                              key = new (std::nothrow) TQSM2Key();
                          else if (len == 128 || len == 256)
                              key = new (std::nothrow) TQRSAKey();
                          else
                              return TQ_ERROR_READ_PUBKEY;
                          if (key == nullptr)
                              return TQ_ERROR_MEMORY;
                          // No container gives it a role: it stands as a signature pair.
                          key->BindCardPair(device, keyIndex, 2);
                          if (len != TQ_SM2_COORD_LEN)
                              key->SetKeyLenBits(0);
                          *hKey = key->AsHandle();
                          return 0;
                      });
}

// Mode 1 erases the pair on the card and leaves the container record alone. Mode 2 does the
// reverse: it takes the index out of the record and leaves the pair on the card, where mode 4 can
// erase it once no other record holds it.
unsigned long DeleteKeyPair(void* hDevice, unsigned long keyIndex, unsigned long mode)
{
    // Key pairs live in indexes 1 to 30; all ones is what an object without a
    // card index reports and what a container without a pair holds, which
    // must not match.
    if (keyIndex < 1 || keyIndex > TQ_MAX_KEY_INDEX)
        return TQ_ERROR_INVALID_ARG;
    return WithDevice(
        hDevice, TQ_ERROR_INVALID_ARG,
        [&](CTQDevice* device) -> unsigned long
        {
            IndexHolder holder;
            unsigned long rc = findHolder(device, keyIndex, &holder);
            if (rc != 0)
                return rc;
            unsigned char* rec = holder.rec;
            const unsigned long at = holder.at;
            // Mode 4: the pair of an index no container holds, which the
            // check and the erase see alike under one card lock.
            if (mode == 4)
                return rec != nullptr ? TQ_ERROR_CONTAINER_EXISTS : eraseOnCard(device, keyIndex);
            if (rec == nullptr)
                return TQ_ERROR_NO_CONTAINER_FOR_INDEX;
            if (mode == 2)
            {
                // The signature slot wins if both slots hold the index. With 268 and 272 both at
                // 5, one call for index 5 clears 268 only, and the record stays in use through
                // 272.
                const bool sign = TQGetLE32(rec + 268) == keyIndex;
                TQPutLE32(rec + (sign ? 268 : 272), 0xFFFFFFFFu);
                // The role's mark of a destroyed public key goes with its pair.
                TQPutLE32(rec + TQ_CONTAINER_NAME_FIELD,
                          TQGetLE32(rec + TQ_CONTAINER_NAME_FIELD) &
                              ~static_cast<uint32_t>(sign ? TQ_CONTAINER_ATTR_NO_SIGN_PUBLIC
                                                          : TQ_CONTAINER_ATTR_NO_EXCHANGE_PUBLIC));
                // The slot of the other role decides: with signature index 5 and exchange index
                // all ones, removing 5 empties the record, while an exchange index of 6 keeps the
                // container.
                if (TQGetLE32(rec + (sign ? 272 : 268)) == 0xFFFFFFFFu)
                {
                    // The container goes with its last pair.
                    memset(rec, 0xFF, TQ_CONTAINER_NAME_FIELD);
                    // The word at 264 is among these, and all ones there is what makes findHolder
                    // pass over the record.
                    for (unsigned long word = 260; word < TQ_CONTAINER_RECORD_LEN; word += 4)
                        TQPutLE32(rec + word, 0xFFFFFFFFu);
                }
                // Writes back this one record at its own byte offset, so record 3 goes to 3 x
                // TQ_CONTAINER_RECORD_LEN and its neighbours are not rewritten. The card's error
                // is reduced to TQ_ERROR_GENERAL.
                return FileMgrAPDU(device).UpdateBin(TQ_FID_CONTAINERS,
                                                     at * TQ_CONTAINER_RECORD_LEN, rec,
                                                     TQ_CONTAINER_RECORD_LEN) == 0
                           ? 0
                           : TQ_ERROR_GENERAL;
            }
            // A mode other than 1, 2 or 4 reports success and changes nothing, but only after a
            // container has been found for the index.
            if (mode != 1)
                return 0;
            return eraseOnCard(device, keyIndex);
        });
}

unsigned long BirthIDSignHash(void* hDevice, unsigned long keyIndex, const unsigned char* data,
                              unsigned long dataLen, unsigned char* sig, unsigned long* sigLen)
{
    // The data must be exactly 4 bytes. The index and the signature buffer are passed on to the
    // card class without a check here.
    if (data == nullptr || dataLen != 4)
        return TQ_ERROR_INVALID_ARG;
    return WithDevice(
        hDevice, TQ_ERROR_INVALID_HANDLE,
        [&](CTQDevice* device)
        { return CryptoAlgAPDU(device).SM2BirthIDSignHash(keyIndex, data, dataLen, sig, sigLen); });
}
}  // namespace keycalls
