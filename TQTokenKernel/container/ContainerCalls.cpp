/*
 * Turns device and container handles into work on Container objects and keeps the manager's list
 * in step with it. Calls that start from a device go through WithDevice, and calls that start from
 * a container go through withContainer, which checks the handle against the list under the card
 * lock. Opening, creating and deleting by name share openOnDevice, which finds or makes the object
 * and lists it once its record has been read. Objects are made with new and owned through the
 * list, so each one is taken off the list before it is deleted.
 */
#include "container/ContainerCalls.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "TQContainerAttr.h"
#include "TQAlgIds.h"
#include "TQResultCodes.h"
#include "TQTwoCall.h"
#include "container/ContainerMgr.h"
#include "core/KernelConfig.h"
#include "core/TokenHelp.h"
#include "device/DeviceAccess.h"
#include "key/TQAsymKey.h"
#include "lock/TokenLogicLock.h"
#include "card/FileMgrAPDU.h"
#include "tokeninfo/TokenInfo.h"

namespace containercalls
{
namespace
{
// The ids are shared by the get and set calls, but not every id works in both: the name and the
// two certificate ids can only be read, and kAttrBindKey can only be set. 5 is not an id and is
// refused like any unknown number.
enum ContainerAttrId
{
    kAttrName = 0,
    kAttrType = 1,
    kAttrBindKey = 2,
    kAttrSignKey = 3,
    kAttrExchangeKey = 4,
    kAttrSignCert = 6,
    kAttrExchangeCert = 7,
    kAttrStatus = 8,
    kAttrWord = 9,
};

// Numbers and key handles cross this interface as the 8 raw bytes of an int64_t, so a record's
// none arrives as -1.
const unsigned long kNumberSize = 8;
const int kOpenAttempts = 3;

ContainerMgr& mgr()
{
    return ContainerMgr::GetInstance();
}

// The container of a handle, with the card lock held for body.
template <typename F>
unsigned long withContainer(void* hContainer, F&& body)
{
    // The lock comes before the handle check, so that the object cannot go away between the check
    // and body. The guard is a local, so the lock lasts until body has returned.
    CardLockGuard lock(nullptr);
    if (lock.Result() != 0)
        return lock.Result();
    // A handle that is not in the manager's list, such as one whose container was closed for the
    // last time, is refused before it is used as a pointer to a Container.
    if (!mgr().Holds(hContainer))
        return TQ_ERROR_INVALID_ARG;
    return body(static_cast<Container*>(static_cast<TQHandleObject*>(hContainer)));
}

// A key handle of a key pair that the container's key holds: on that device,
// with a card index of 1 to 30 (a public key alone has index 0 or none), or null.
TQAsymKey* bindableKey(int64_t value, const CTQDevice* device)
{
    void* handle = reinterpret_cast<void*>(static_cast<intptr_t>(value));
    // value comes from the caller as a plain number, so it has to pass as a key handle before
    // FromHandle and the casts use it.
    if (!TokenHelp::IsValidateHandle(handle, TQ_HANDLE_KEY))
        return nullptr;
    TQKey* key = static_cast<TQKey*>(TQHandleObject::FromHandle(handle));
    // The pair check also guards the cast to TQAsymKey below. The device must match because the
    // container's record stores a bare index, which means something only on its own key.
    if (!key->IsKeyPair() || key->DeviceGone() || device == nullptr || key->Device() != device)
        return nullptr;
    TQAsymKey* pair = static_cast<TQAsymKey*>(key);
    const unsigned long index = pair->Index();
    return pair->OnToken() && index >= 1 && index <= TQ_MAX_KEY_INDEX ? pair : nullptr;
}

// Copies the value out in the two-call manner: a null out asks for the size only, which is why a
// caller can get 0 back without having received a value.
unsigned long number(int64_t value, unsigned char* out, unsigned long* outLen)
{
    return TQTwoCallCopy(&value, kNumberSize, out, outLen);
}

// Exactly one of the six type bits may be set: 4 passes, while 0, 3 and 64 are refused.
bool validType(unsigned long type)
{
    return type == 1 || type == 2 || type == 4 || type == 8 || type == 16 || type == 32;
}

// Opens an object by name on the device: the listed one of that name again,
// else a new one. The open reads the table; a failed read is tried again
// after the authentication step (which does nothing), three times in all.
unsigned long openOnDevice(CTQDevice* device, const char* name, Container** out,
                           bool* wasListed = nullptr)
{
    *out = nullptr;
    Container* listed = mgr().QueryContainer(device, name);
    Container* c = listed != nullptr ? listed : new Container(device, name, 8, false);
    unsigned long rc = 0;
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt)
    {
        // Only a failed table read is worth another try. Success, a missing name and every other
        // code end the loop at once.
        rc = c->OpenContainer();
        if (rc != TQ_ERROR_READ_CONTAINER_TABLE)
            break;
    }
    if (rc != 0)
    {
        // An object made here is not on the list yet, so it is simply deleted. A listed one may be
        // held by other callers through its handle and has to survive a failed open.
        if (listed == nullptr)
            delete c;
        return rc;
    }
    if (listed == nullptr)
        mgr().AddContainer(c);
    else
        mgr().UpdateContainer(c);
    *out = c;
    if (wasListed != nullptr)
        *wasListed = listed != nullptr;
    return 0;
}

// The container table for the choice of a free card key index.
unsigned long readContainerTable(CTQDevice* device, unsigned char* out, unsigned long len)
{
    unsigned long got = len;
    unsigned long rc = Container::GetContianerInKey(device, 0, g_ulMaxContainerCount, out, &got);
    return rc == 0 && got != len ? TQ_ERROR_READ_CONTAINER_TABLE : rc;
}

// The comma expression calls SetContainerTableReader during static initialisation and then yields
// true, so the variable exists only to make the registration run. It lets TokenHelp read the
// container table through the function above.
const bool g_tableReaderSet = (TokenHelp::SetContainerTableReader(readContainerTable), true);

unsigned long deleteContainer(Container* c)
{
    // The record on the key goes first: if that fails, the object stays listed and its handle
    // stays good. On success the object is deleted whatever its open count was, so every copy of
    // the handle is invalid from then on.
    unsigned long rc = c->DeleteContainer();
    if (rc != 0)
        return rc;
    mgr().RemoveContainer(c);
    delete c;
    return 0;
}
}  // namespace

unsigned long EnumContainer(void* hDevice, unsigned long typeMask, unsigned long* startIndex,
                            void** hContainer)
{
    if (startIndex == nullptr || hContainer == nullptr)
        return TQ_ERROR_INVALID_ARG;
    return WithDevice(hDevice, TQ_ERROR_INVALID_ARG,
                      [&](CTQDevice* device)
                      {
                          unsigned long next = 0;
                          // The caller passes *startIndex back in to go on from where the last
                          // call stopped. It is written even when no container is found, and the
                          // handle is then null.
                          Container* c = mgr().EnumContainer(device, *startIndex, typeMask, &next);
                          *hContainer = c != nullptr ? c->AsHandle() : nullptr;
                          *startIndex = next;
                          return c != nullptr ? 0 : TQ_ERROR_NO_CONTAINER;
                      });
}

unsigned long OpenContainer(void* hDevice, const char* name, void** hContainer)
{
    if (hContainer == nullptr)
        return TQ_ERROR_INVALID_ARG;
    *hContainer = nullptr;
    if (name == nullptr || name[0] == '\0')
        return TQ_ERROR_INVALID_ARG;
    return WithDevice(hDevice, TQ_ERROR_INVALID_ARG,
                      [&](CTQDevice* device)
                      {
                          Container* c = nullptr;
                          // Opening a name that is already listed gives the same handle again with
                          // a higher open count. Two opens therefore need two closes before the
                          // object goes.
                          unsigned long rc = openOnDevice(device, name, &c);
                          if (rc == 0)
                              *hContainer = c->AsHandle();
                          return rc;
                      });
}

unsigned long CloseContainer(void* hContainer)
{
    return withContainer(hContainer,
                         [](Container* c)
                         {
                             unsigned long rc = c->CloseContainer();
                             // At count zero Container::CloseContainer has already reset the
                             // object, so it leaves the list and is deleted. With opens left, the
                             // object and its handle stay valid for the other holders.
                             if (rc == 0 && c->m_ulOpenCount == 0)
                             {
                                 mgr().RemoveContainer(c);
                                 delete c;
                             }
                             return rc;
                         });
}

unsigned long CloseAllContainer(void* hDevice)
{
    if (hDevice == nullptr)
    {
        // With no device handle to resolve, the card lock is taken directly and a null device is
        // passed on to the manager.
        return UnderCardLock([] { return mgr().RemoveAllContainer(nullptr); });
    }
    return WithDevice(hDevice, TQ_ERROR_INVALID_ARG,
                      [](CTQDevice* device) { return mgr().RemoveAllContainer(device); });
}

unsigned long CreateContainer(void* hDevice, const char* name, unsigned long type,
                              void** hContainer)
{
    if (hContainer == nullptr)
        return TQ_ERROR_INVALID_ARG;
    *hContainer = nullptr;
    if (name == nullptr || name[0] == '\0' || !validType(type))
        return TQ_ERROR_INVALID_ARG;
    return WithDevice(hDevice, TQ_ERROR_INVALID_ARG,
                      [&](CTQDevice* device) -> unsigned long
                      {
                          Container* existing = nullptr;
                          bool wasListed = false;
                          // A trial open finds out whether the name is taken. Creating goes on
                          // only if this fails with TQ_ERROR_NO_CONTAINER_FOR_INDEX; a listed
                          // object with count 2 is raised to 3 here and set back to 2 below.
                          const unsigned long opened =
                              openOnDevice(device, name, &existing, &wasListed);
                          if (opened == 0)
                          {
                              // The name is taken: the open just made is undone, and an object
                              // listed before stays as it was for whoever holds it.
                              if (wasListed)
                                  --existing->m_ulOpenCount;
                              else
                              {
                                  // openOnDevice has just put this object on the list, so it must
                                  // come off before its memory is freed.
                                  mgr().RemoveContainer(existing);
                                  delete existing;
                              }
                              return TQ_ERROR_CONTAINER_EXISTS;
                          }
                          // Only a name the table does not hold is free: a table that
                          // could not be read may hold it.
                          if (opened != TQ_ERROR_NO_CONTAINER_FOR_INDEX)
                              return opened;
                          Container* c = new Container(device, name, type, true);
                          unsigned long rc = c->CreateContainer();
                          if (rc != 0)
                          {
                              delete c;
                              return rc;
                          }
                          // Listed only now that its record is written, so a failed creation above
                          // needs no clean-up of the list.
                          mgr().AddContainer(c);
                          *hContainer = c->AsHandle();
                          return 0;
                      });
}

unsigned long DeleteContainerByHandle(void* hContainer)
{
    return withContainer(hContainer, [](Container* c) { return deleteContainer(c); });
}

unsigned long DeleteContainerByName(void* hDevice, const char* name)
{
    if (name == nullptr || name[0] == '\0')
        return TQ_ERROR_INVALID_ARG;
    return WithDevice(hDevice, TQ_ERROR_INVALID_ARG,
                      [&](CTQDevice* device)
                      {
                          Container* c = nullptr;
                          // The open is needed even to delete, because it gives the object its
                          // record index and key indexes, and deleteContainer works from those.
                          unsigned long rc = openOnDevice(device, name, &c);
                          return rc != 0 ? rc : deleteContainer(c);
                      });
}

unsigned long DeleteAllContainer(void* hDevice)
{
    return WithDevice(hDevice, TQ_ERROR_INVALID_ARG,
                      [](CTQDevice* device) -> unsigned long
                      {
                          // A record of all 0xFF is what Container::DeleteContainer writes for a
                          // free one. Here the whole table is filled that way and written in one
                          // call; with a container count of zero nothing is written.
                          std::vector<unsigned char> table(
                              g_ulMaxContainerCount * TQ_CONTAINER_RECORD_SIZE, 0xFF);
                          if (table.empty())
                              return 0;
                          return tokeninfo::WriteBinFile(device, TQ_FID_CONTAINERS, 0, table.data(),
                                                         static_cast<unsigned long>(table.size()));
                      });
}

unsigned long UpdateContainer(void* hContainer)
{
    return withContainer(hContainer,
                         [](Container* c)
                         {
                             unsigned long rc = c->UpdateContainer();
                             // The manager is told only after the key has taken the record, so a
                             // failed write does not reach the list.
                             if (rc == 0)
                                 mgr().UpdateContainer(c);
                             return rc;
                         });
}

unsigned long GetContainerAttr(void* hContainer, unsigned long id, unsigned char* out,
                               unsigned long* outLen)
{
    if (outLen == nullptr)
        return TQ_ERROR_INVALID_ARG;
    return withContainer(
        hContainer,
        [&](Container* c) -> unsigned long
        {
            switch (id)
            {
                case kAttrName:
                {
                    // The size includes the NUL. For the name "abc" a null out gives 0 and *outLen
                    // 4, and a buffer of 3 gives TQ_ERROR_BUFFER_TOO_SMALL, also with *outLen 4.
                    const unsigned long size =
                        static_cast<unsigned long>(c->m_szContainerName.size()) + 1;
                    if (out == nullptr || *outLen < size)
                    {
                        bool query = out == nullptr;
                        *outLen = size;
                        return query ? 0 : TQ_ERROR_BUFFER_TOO_SMALL;
                    }
                    memcpy(out, c->m_szContainerName.c_str(), size);
                    *outLen = size;
                    return 0;
                }
                case kAttrType:
                    return number(c->m_dwContainerType, out, outLen);
                case kAttrSignKey:
                case kAttrExchangeKey:
                {
                    if (c->m_dwStatus == TQ_CONTAINER_NONE)
                        return TQ_ERROR_CONTAINER_FREE;
                    int64_t index = id == kAttrSignKey ? c->m_dwSignIndex : c->m_dwExchgIndex;
                    if ((c->m_dwContainerType != 1 && c->m_dwContainerType != 2) ||
                        index == TQ_CONTAINER_NONE)
                        return TQ_ERROR_CONTAINER_ATTR;
                    // A new key object of the pair; the caller closes it.
                    TQAsymKey* key = nullptr;
                    if (c->m_dwContainerType == TQ_CONTAINER_TYPE_SM2)
                        key = new (std::nothrow) TQSM2Key();
                    else
                        key = new (std::nothrow) TQRSAKey();
                    if (key == nullptr)
                        return TQ_ERROR_MEMORY;
                    // The handle is copied out before the key is bound. If the buffer is too
                    // small, or only the size was asked for, nobody has received the handle, so
                    // the key is deleted here.
                    unsigned long rc =
                        number(reinterpret_cast<intptr_t>(key->AsHandle()), out, outLen);
                    if (rc != 0 || out == nullptr)
                    {
                        delete key;
                        return rc;
                    }
                    // Usage 2 is signature and 1 is exchange, the same numbers SetContainerAttr
                    // goes by when it reads KeyUsage().
                    key->BindCardPair(c->m_pDevice, static_cast<unsigned long>(index),
                                      id == kAttrSignKey ? 2 : 1);
                    if (c->m_dwContainerType == TQ_CONTAINER_TYPE_RSA)
                        key->SetKeyLenBits(0);
                    return 0;
                }
                case kAttrSignCert:
                case kAttrExchangeCert:
                {
                    // The certificate ids give the index of the role's key pair as a number, not a
                    // handle. Indexes 1 to 30 pass; 0, -1 and 31 are refused, and so is any
                    // container with status 3 or 4.
                    int64_t index = id == kAttrSignCert ? c->m_dwSignIndex : c->m_dwExchgIndex;
                    if (c->m_dwStatus == 3 || c->m_dwStatus == 4 || index < 1 || index > 30)
                        return TQ_ERROR_CONTAINER_ATTR;
                    return number(index, out, outLen);
                }
                case kAttrStatus:
                    return number(c->m_dwStatus, out, outLen);
                case kAttrWord:
                    return number(c->m_dwAttr, out, outLen);
                default:
                    return TQ_ERROR_INVALID_ARG;
            }
        });
}

unsigned long SetContainerAttr(void* hContainer, unsigned long id, const unsigned char* in,
                               unsigned long inLen)
{
    if (in == nullptr || inLen != kNumberSize)
        return TQ_ERROR_INVALID_ARG;
    return withContainer(
        hContainer,
        [&](Container* c) -> unsigned long
        {
            int64_t value = 0;
            // in is a byte pointer with no promise of alignment, so the number is copied and not
            // read through a cast.
            memcpy(&value, in, kNumberSize);
            switch (id)
            {
                case kAttrType:
                    c->m_dwContainerType = value;
                    break;
                case kAttrStatus:
                    // The object keeps all 64 bits, but Record() passes on the low 32. A status of
                    // -1 is therefore stored as 0xFFFFFFFF and read back as -1.
                    c->m_dwStatus = value;
                    break;
                case kAttrWord:
                    c->m_dwAttr = value;
                    break;
                case kAttrBindKey:
                case kAttrSignKey:
                case kAttrExchangeKey:
                {
                    // All three ids do the same: the role comes from the key's own usage, not from
                    // the id. The container's type follows the key's algorithm.
                    TQAsymKey* key = bindableKey(value, c->m_pDevice);
                    if (key == nullptr)
                        return TQ_ERROR_INVALID_ARG;
                    c->m_dwContainerType =
                        key->AlgId() == TQ_ALG_SM2 ? TQ_CONTAINER_TYPE_SM2 : TQ_CONTAINER_TYPE_RSA;
                    c->m_dwStatus = TQ_CONTAINER_STATUS_KEY_BOUND;
                    // A new pair of the role: its public key stands.
                    if (key->KeyUsage() == 1)
                    {
                        // Only the key's own role changes. Binding an exchange pair with index 5
                        // to a container with signature index 2 leaves it holding both, 2 and 5.
                        c->m_dwExchgIndex = key->Index();
                        c->m_dwAttr &= ~static_cast<int64_t>(TQ_CONTAINER_ATTR_NO_EXCHANGE_PUBLIC);
                    }
                    else
                    {
                        c->m_dwSignIndex = key->Index();
                        c->m_dwAttr &= ~static_cast<int64_t>(TQ_CONTAINER_ATTR_NO_SIGN_PUBLIC);
                    }
                    break;
                }
                default:
                    return TQ_ERROR_INVALID_ARG;
            }
            // Each accepted id ends up here, and the whole record is written, not just the field
            // that was set.
            unsigned long rc = c->UpdateContainer();
            if (rc == 0)
                mgr().UpdateContainer(c);
            return rc;
        });
}
}  // namespace containercalls
