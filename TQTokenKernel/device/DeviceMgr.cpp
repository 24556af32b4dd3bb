/*
 * Keeps the list of device handles and a map that gives each key, recognised by the first 32 bytes
 * of its attribute record, a lasting slot number. Enumeration opens the devices it finds, keeps
 * those whose serial number and program id fit, and makes unopened device objects from what it
 * read. Opening reads the record again, sees that a session key is stored, and enters the device
 * in the list. The list lock guards handles and slot maps and is taken after the card lock;
 * closing and freeing tell the registered handlers.
 */
#include "device/DeviceMgr.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "CTQMutex.h"
#include "LoadTQDevice.h"
#include "PlatformApi.h"
#include "TQLog.h"
#include "TQResultCodes.h"
#include "TQSecret.h"
#include "TQTwoCall.h"
#include "apdu/ApduCommand.h"
#include "apdu/KorvelAPDU.h"
#include "core/KernelCall.h"
#include "core/KernelConfig.h"
#include "TQLasting.h"
#include "core/TokenHelp.h"
#include "core/TokenHelpSupport.h"
#include "device/SessionNegotiation.h"
#include "lock/CriticalSection.h"
#include "lock/TokenLogicLock.h"
#include "shm/TokenKernelShm.h"

namespace
{
// Never destroyed: a host may unbind the kernel from its exit handler, after
// the kernel's static objects are gone (Shutdown gives the lists back).
TQLasting<CDeviceMgr> g_devMgrObject;
}  // namespace
CDeviceMgr& g_devMgr = *g_devMgrObject;

namespace
{
const unsigned long kSerialTextLen = 0x21;
const unsigned long kProgramIdMax = 7;
const unsigned long kPrefixLen = 4;
const unsigned long kAttrRecord = 32;
// PC/SC answers that mean "no key here".
const unsigned long kNoSmartcard = 0x8010000CUL;
const unsigned long kNoReaders = 0x8010002EUL;

// The device types in the order they are enumerated, with their filter words.
const char* filterWords(unsigned long type)
{
    switch (type)
    {
        // PC/SC devices are searched by the virtual-reader words here, not by the CCID words that
        // IsSupportDev tests.
        case TQ_DEVTYPE_PCSC:
            return g_szVirtualReaderWords;
        case TQ_DEVTYPE_UMS:
            return g_szUMSFilterWords;
        case TQ_DEVTYPE_HID:
            return g_szHIDFilterWords;
        default:
            return nullptr;
    }
}

const unsigned long kTypes[] = {TQ_DEVTYPE_PCSC, TQ_DEVTYPE_UMS, TQ_DEVTYPE_HID};

// A device name into a buffer of TQ_DEV_NAME_LEN, NUL-terminated.
void copyName(char* dst, const char* src)
{
    // A longer name is cut to TQ_DEV_NAME_LEN - 1 bytes so that the terminator fits.
    size_t n = strnlen(src, TQ_DEV_NAME_LEN - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

const int kGoneHandlers = 4;
// Atomic places, so that handlers can be added and called without a lock.
std::atomic<CDeviceMgr::PFN_DeviceGone> g_goneHandlers[kGoneHandlers];

// With destroyed false the device was closed but its object lives on; with true the object is
// about to be freed, and a handler must drop the pointer.
void notifyGone(CTQDevice* device, bool destroyed)
{
    for (auto& slot : g_goneHandlers)
    {
        CDeviceMgr::PFN_DeviceGone fn = slot.load();
        if (fn != nullptr)
            fn(device, destroyed);
    }
}

void destroyDevice(CTQDevice* device)
{
    if (device == nullptr)
        return;
    // Comes before the library call, while the pointer still names a live object.
    notifyGone(device, true);
    if (fn_TQDestroyDevInstance != nullptr)
        fn_TQDestroyDevInstance(device);
}

// Null when the library's function is not set or makes nothing; the callers here test for it.
CTQDevice* createDevice(unsigned long type)
{
    return fn_TQCreateDevInstance != nullptr ? fn_TQCreateDevInstance(type) : nullptr;
}

void closeAndDestroy(CTQDevice* device)
{
    if (device == nullptr)
        return;
    // Only an opened device is closed, so this also serves objects whose opening failed. The
    // result of the close is dropped.
    if (device->m_dwOpened)
        device->TQCloseDevice();
    destroyDevice(device);
}

// The program id of a serial-number text: the characters from byte 8 up to
// the first ';', at most 7 of them. False when there is none.
bool programIdOf(const unsigned char* text, unsigned long len, std::string* id)
{
    // In "KKKK0001ABC;x" the ';' is at 11, so the id is the 3 characters from 8, "ABC". A ';' at
    // 16 would make 8 characters and fails; one right at 8 gives an empty id and true.
    for (unsigned long i = 8; i < len; ++i)
    {
        if (text[i] == ';')
        {
            if (i - 8 > kProgramIdMax)
                return false;
            id->assign(reinterpret_cast<const char*>(text) + 8, i - 8);
            return true;
        }
    }
    return false;
}

// The key's attribute record, its first TQ_DEV_ATTR_LEN bytes kept: the answer
// is read into a buffer of the channel's size, so that a longer record is
// still an answer. False when none came.
bool getAttrRecord(KorvelAPDU& apdu, unsigned char out[TQ_DEV_ATTR_LEN], unsigned long* kept)
{
    unsigned char answer[TQ_APDU_MAX_ANSWER];
    unsigned long len = sizeof answer;
    if (apdu.GetAttr(answer, &len) != TQ_SW_OK)
        return false;
    *kept = len < TQ_DEV_ATTR_LEN ? len : TQ_DEV_ATTR_LEN;
    // Cleared first because readAttr copies the whole array: a short answer is followed by zeros,
    // not by stack contents.
    memset(out, 0, TQ_DEV_ATTR_LEN);
    memcpy(out, answer, *kept);
    return true;
}

// The attribute record read from the key into the device object.
unsigned long readAttr(CTQDevice* device)
{
    unsigned char attr[TQ_DEV_ATTR_LEN];
    unsigned long kept = 0;
    KorvelAPDU apdu(device);
    if (!getAttrRecord(apdu, attr, &kept))
        return TQ_ERROR_GENERAL;
    // The object changes only after a good answer, so a failed read leaves the earlier record and
    // its length in place.
    memcpy(device->m_bAttr, attr, sizeof attr);
    device->m_ulAttrLen = kept;
    return 0;
}

// Expects a to be in the form attrOf makes: 32 bytes, zero-filled behind a shorter record. The
// device's record is brought to the same form here, so a 20-byte record matches its stored copy.
// Bytes past the 32nd play no part.
bool sameAttr(const unsigned char* a, const CTQDevice* device)
{
    unsigned char key[kAttrRecord] = {0};
    memcpy(key, device->m_bAttr,
           device->m_ulAttrLen < kAttrRecord ? device->m_ulAttrLen : kAttrRecord);
    return memcmp(a, key, kAttrRecord) == 0;
}

void attrOf(const unsigned char* attr, unsigned long len, unsigned char* out)
{
    memset(out, 0, kAttrRecord);
    memcpy(out, attr, len < kAttrRecord ? len : kAttrRecord);
}

// The key's program id into the session-key segment, when the segment does
// not know the key yet.
void storeProgramId(CTQDevice* device, const std::string& programId)
{
    if (TokenKernelShmApi_GetSlotIDByATTR(device) >= 0)
        return;
    unsigned long rc = TokenKernelShmApi_WriteProgramID(
        device, programId.c_str(), static_cast<unsigned long>(programId.size()));
    // A failed write is only logged; opening or enumerating goes on without it.
    if (rc != 0)
        TQ_LOG(0x4000, "CDeviceMgr: program id not stored (%lx)", rc);
}

// Handed to KorvelAPDU by listLock. It passes true, so the stored session key is replaced rather
// than reused.
unsigned long renegotiate(CTQDevice* device)
{
    return CDeviceMgr::GetApduEncRand(device, true);
}

std::once_flag g_renegotiatorOnce;
// Guards the making and freeing of the list lock itself.
std::mutex g_listLockMutex;
}  // namespace

// The creating thread is recorded because DestroyEnum frees only the calling thread's handles. An
// owned handle is skipped there and is freed by CloseDevice or Shutdown.
DeviceHandle::DeviceHandle(CTQDevice* device, bool owned)
    : TQHandleObject(TQ_HANDLE_DEVICE),
      m_pDevice(device),
      m_ulThreadId(GetCurrentThreadId()),
      m_bOwned(owned)
{
}

// With a null lock or a failed entry Held() is false, and the destructor then leaves nothing.
DeviceListGuard::DeviceListGuard(CTQMutex* lock)
    : m_pLock(lock), m_bHeld(lock != nullptr && EnterCriticalSection(lock) == 0)
{
}

DeviceListGuard::~DeviceListGuard()
{
    if (m_bHeld)
        LeaveCriticalSection(m_pLock);
}

void CDeviceMgr::AddDeviceGoneHandler(PFN_DeviceGone fn)
{
    for (auto& slot : g_goneHandlers)
    {
        PFN_DeviceGone empty = nullptr;
        // A handler already present is not added twice, and the exchange claims an empty place in
        // one atomic step. When other handlers fill all four places, the call changes nothing.
        if (slot.load() == fn || slot.compare_exchange_strong(empty, fn))
            return;
    }
}

CDeviceMgr::~CDeviceMgr()
{
    // The device library may be gone already when the process ends: the
    // handles are released by Shutdown at the last unbinding instead.
}

void CDeviceMgr::Shutdown()
{
    {
        // The inner block matters: this guard must let go of the list lock before the lock itself
        // is deleted below.
        DeviceListGuard lock(listLock());
        for (DeviceHandle* h : m_handles)
        {
            closeAndDestroy(h->m_pDevice);
            delete h;
        }
        // Swapping with an empty vector gives the memory back, which clear() would not do; the
        // manager object is never destroyed, so no destructor would do it later.
        std::vector<DeviceHandle*>().swap(m_handles);
        std::vector<SlotMapEntry>().swap(m_current);
        std::vector<SlotMapEntry>().swap(m_previous);
        m_addedCount = m_removedCount = 0;
    }
    // The list lock goes too; the next use makes it again.
    std::lock_guard<std::mutex> guard(g_listLockMutex);
    // Under the same mutex as the making in listLock, so no thread can fetch or make the lock
    // halfway through its deletion.
    DeleteCriticalSection(m_pLock);
    m_pLock = nullptr;
}

CTQMutex* CDeviceMgr::listLock()
{
    // The list operations all pass through here, so the renegotiation callback is set by the first
    // of them. It is set once per process, not again after a Shutdown.
    std::call_once(g_renegotiatorOnce, [] { KorvelAPDU::SetRenegotiator(renegotiate); });
    std::lock_guard<std::mutex> guard(g_listLockMutex);
    if (m_pLock == nullptr)
        InitializeCriticalSection(TQ_DEVICE_LIST_LOCK_NAME, &m_pLock);
    return m_pLock;
}

// The caller must hold the list lock. The handle is only compared, never dereferenced, so a value
// that is not in the list gives null without being touched.
DeviceHandle* CDeviceMgr::find(void* handle)
{
    if (handle == nullptr)
        return nullptr;
    for (DeviceHandle* h : m_handles)
        if (h->AsHandle() == handle)
            return h;
    return nullptr;
}

CTQDevice* CDeviceMgr::DeviceOf(void* handle)
{
    // The list lock ends with this function. The returned pointer stays good only while the caller
    // holds the card lock, which the calls that free devices need as well.
    DeviceListGuard lock(listLock());
    if (!lock.Held())
        return nullptr;
    DeviceHandle* h = find(handle);
    return h != nullptr ? h->m_pDevice : nullptr;
}

// Makes sure the shared segment holds a session key for the device. The key itself is not
// returned; a result of 0 says that it is stored.
unsigned long CDeviceMgr::GetApduEncRand(CTQDevice* device, bool forceNew)
{
    if (device == nullptr)
        return TQ_ERROR_INVALID_ARG;
    // Calls coming through UnderCardLock hold the card lock already, so it has to allow a second
    // entry by the same thread. Holding it throughout keeps the read, the negotiation and the
    // write together.
    CardLockGuard lock(device);
    if (lock.Result() != 0)
        return lock.Result();
    TQSecretArray<8> key;
    unsigned long len = key.size();
    unsigned long rc = 0;
    if (!forceNew)
    {
        // A stored key of the full 8 bytes ends the call. A read error goes back to the caller,
        // while a successful read of any other length leads on to a negotiation.
        rc = TokenKernelShmApi_ReadSessionKey(device, key.data(), &len);
        if (rc == 0 && len == key.size())
            return 0;
        if (rc != 0)
            return rc;
    }
    // The read above may have changed len, so it is set to the buffer size again.
    len = key.size();
    rc = IN_GenSessionKeyType2(device, key.data(), &len);
    // Written only after the negotiation succeeded; a failed one does not touch the stored key.
    if (rc == 0)
        rc = TokenKernelShmApi_WriteSessionKey(device, key.data(), len);
    if (rc != 0)
        TQ_LOG(0x4000, "pri_GetApduEncRand return  %lx", rc);
    return rc;
}

// Asks the key through a second device object opened under the same name, so the caller's own
// object is not used for the exchange.
unsigned long CDeviceMgr::GetDeviceProgramID(CTQDevice* device, char* out, unsigned long* len)
{
    if (device == nullptr || out == nullptr || len == nullptr)
        return TQ_ERROR_INVALID_ARG;
    CTQDevice* second = createDevice(device->m_ulDevType);
    if (second == nullptr)
        return TQ_ERROR_GENERAL;
    unsigned long rc = OnDevice(second, [&] { return second->TQOpenDevice(device->m_szDevName); });
    unsigned char text[64];
    unsigned long textLen = sizeof text;
    std::string id;
    // The order counts: the serial number is asked for only on an opened device, and the text is
    // parsed only when it came.
    if (rc != 0 || KorvelAPDU(second).GetSerialNumber(text, &textLen) != TQ_SW_OK ||
        !programIdOf(text, textLen, &id))
        rc = TQ_ERROR_GENERAL;
    // Done before rc is looked at, so the second object is released on success and failure alike.
    closeAndDestroy(second);
    if (rc != 0)
        return rc;
    if (*len < id.size())
    {
        *len = static_cast<unsigned long>(id.size());
        return TQ_ERROR_BUFFER_TOO_SMALL;
    }
    // No terminator is written; the caller has to go by *len.
    memcpy(out, id.data(), id.size());
    *len = static_cast<unsigned long>(id.size());
    return 0;
}

// Appends the keys of one type to found. A device that cannot be opened or does not fit is passed
// over, whereas a failing search or a device object that cannot be made ends the call with an
// error.
unsigned long CDeviceMgr::enumSingleType(unsigned long type, std::vector<Found>& found)
{
    const char* words = filterWords(type);
    if (words == nullptr)
        return TQ_ERROR_INVALID_ARG;
    CTQDevice* lister = createDevice(type);
    if (lister == nullptr)
        return TQ_ERROR_GENERAL;
    std::vector<std::string> list;
    // SplitList would turn empty words into one empty filter; skipping it leaves the filter list
    // empty, and the library then gets a null pointer and 0.
    if (words[0] != '\0')
        list = tokenhelp::SplitList(words);
    // These pointers lead into the strings of list, which must stay unchanged until TQEnumDevice
    // has returned.
    std::vector<const char*> filters;
    for (const std::string& w : list)
        filters.push_back(w.c_str());
    char names[TQ_DEV_ENUM_NAMES][TQ_DEV_NAME_LEN];
    memset(names, 0, sizeof names);
    unsigned long count = TQ_DEV_ENUM_NAMES;
    unsigned long rc = OnDevice(lister,
                                [&]
                                {
                                    return lister->TQEnumDevice(
                                        filters.empty() ? nullptr : filters.data(),
                                        static_cast<unsigned long>(filters.size()), names, &count);
                                });
    destroyDevice(lister);
    // No device of this type is an ordinary result, not a failure.
    if (rc == TQ_ERROR_DEVICE_NOT_FOUND)
        return 0;
    if (rc != 0)
        return rc;
    // The count comes back from the library, so it is held to the rows that names really has
    // before it is used as a loop bound.
    if (count > TQ_DEV_ENUM_NAMES)
        count = TQ_DEV_ENUM_NAMES;

    // A prefix of any other length is just logged here, but the test below then fails for each
    // device, so nothing is listed.
    const size_t prefixLen = strlen(g_szSerialPrefix);
    if (prefixLen != kPrefixLen)
        TQ_LOG(0x4000, "pri_EnumSingleTypeDev(). no 4-character serial prefix is configured");
    for (unsigned long i = 0; i < count; ++i)
    {
        names[i][TQ_DEV_NAME_LEN - 1] = '\0';
        CTQDevice* device = createDevice(type);
        if (device == nullptr)
            return TQ_ERROR_GENERAL;
        unsigned long orc = OnDevice(device, [&] { return device->TQOpenDevice(names[i]); });
        if (orc != 0)
        {
            TQ_LOG(0x4000, "pri_EnumSingleTypeDev(). TQOpenDevice %s return %lx", names[i], orc);
            destroyDevice(device);
            continue;
        }
        KorvelAPDU apdu(device);
        unsigned char text[64] = {0};
        unsigned long textLen = sizeof text;
        std::string programId;
        // Each test relies on those before it: textLen is known to cover the prefix before memcmp,
        // and programId is filled before it is looked up.
        bool listed = apdu.GetSerialNumber(text, &textLen) == TQ_SW_OK && prefixLen == kPrefixLen &&
                      textLen >= kPrefixLen && memcmp(text, g_szSerialPrefix, kPrefixLen) == 0 &&
                      programIdOf(text, textLen, &programId) &&
                      TokenHelp::IsSupportProgramID(programId.c_str());
        if (listed)
        {
            Found f;
            memset(&f, 0, sizeof f);
            f.type = type;
            copyName(f.name, names[i]);
            unsigned long attrLen = 0;
            // A key without an attribute record is left out, since the record is what the slot map
            // knows it by.
            if (!getAttrRecord(apdu, f.attr, &attrLen))
            {
                TQ_LOG(0x4000, "pri_EnumSingleTypeDev(). pKorvelAPDU->GetAttr failed");
            }
            else
            {
                f.attrLen = attrLen;
                unsigned char cos[16];
                unsigned long cosLen = sizeof cos;
                char version[8];
                if (apdu.GetCOSInfo(cos, &cosLen) == TQ_SW_OK)
                    TokenHelp::ComposeCosVer(f.attr, f.attrLen, version);
                // The segment learns the key's program id with its first slot.
                memcpy(device->m_bAttr, f.attr, f.attrLen);
                device->m_ulAttrLen = f.attrLen;
                storeProgramId(device, programId);
                found.push_back(f);
            }
        }
        device->TQCloseDevice();
        destroyDevice(device);
    }
    return 0;
}

unsigned long CDeviceMgr::enumAll(std::vector<Found>& found)
{
    for (unsigned long type : kTypes)
    {
        if ((g_ulSupportDevType & type) == 0)
            continue;
        unsigned long rc = enumSingleType(type, found);
        // A PC/SC search that finds no reader or card must not hide UMS and HID keys, so the loop
        // goes on to them. Any other error stops it.
        if (rc == kNoSmartcard || rc == kNoReaders)
            continue;
        if (rc != 0)
            return rc;
    }
    return 0;
}

bool CDeviceMgr::slotTaken(int64_t slot) const
{
    for (const SlotMapEntry& e : m_current)
        if (e.slot == slot)
            return true;
    // A device whose reader was lost keeps its slot until it is closed.
    for (const DeviceHandle* h : m_handles)
        if (h->m_bOpenedByKernel && h->m_pDevice != nullptr && h->m_pDevice->m_dwOpened == 0 &&
            h->m_pDevice->m_lSlotID == slot)
            return true;
    return false;
}

void CDeviceMgr::slotMapAdd(CTQDevice* device)
{
    // Under the list lock, held by the caller.
    for (SlotMapEntry& e : m_current)
    {
        // A known key gets its old slot back and only the name is refreshed, as it may sit in
        // another reader now.
        if (sameAttr(e.attr, device))
        {
            copyName(e.name, device->m_szDevName);
            device->m_lSlotID = e.slot;
            return;
        }
    }
    SlotMapEntry e;
    // Takes the lowest free number: with 0 and 2 taken, the new key gets 1.
    int64_t slot = 0;
    while (slotTaken(slot))
        ++slot;
    e.slot = slot;
    copyName(e.name, device->m_szDevName);
    attrOf(device->m_bAttr, device->m_ulAttrLen, e.attr);
    // Entered at once, so that the next new key of the same enumeration finds this number taken.
    m_current.push_back(e);
    device->m_lSlotID = slot;
}

unsigned long CDeviceMgr::EnumDevice(unsigned long* count, void** handles)
{
    TQ_LOG(0x1, "enter CDeviceMgr::EnumDevice().");
    if (count == nullptr)
        return TQ_ERROR_INVALID_ARG;
    // The search runs before the list lock is taken, so handle lookups by other threads do not
    // wait for the slow exchanges with the keys.
    std::vector<Found> found;
    unsigned long rc = enumAll(found);
    if (rc != 0)
    {
        TQ_LOG(0x4000, "pri_EnumDevice return %lx", rc);
        *count = 0;
        return rc;
    }
    // Asking for the number alone returns before the slot maps are touched, so the change lists
    // still describe the last full enumeration. When no key was found the call goes on even
    // without handles, so that departed keys are recorded as removed.
    if (handles == nullptr && !found.empty())
    {
        *count = static_cast<unsigned long>(found.size());
        return 0;
    }
    const unsigned long capacity = handles != nullptr ? *count : 0;

    DeviceListGuard lock(listLock());
    if (!lock.Held())
        return TQ_ERROR_INVALID_ARG;
    // The last map becomes the one to compare with, and m_current is built anew from what was
    // found.
    m_previous.swap(m_current);
    m_current.clear();
    // A key seen before keeps its slot under its new name.
    for (const Found& f : found)
    {
        unsigned char attr[kAttrRecord];
        attrOf(f.attr, f.attrLen, attr);
        // Known keys claim their slots before any new key gets a number. Say A had 0 and B had 1,
        // and now C and B are found: B keeps 1 first, then C gets 0, the slot A left.
        for (const SlotMapEntry& p : m_previous)
            if (memcmp(p.attr, attr, kAttrRecord) == 0)
            {
                SlotMapEntry e = p;
                copyName(e.name, f.name);
                m_current.push_back(e);
                break;
            }
    }
    unsigned long written = 0;
    for (const Found& f : found)
    {
        CTQDevice* device = createDevice(f.type);
        if (device == nullptr)
        {
            rc = TQ_ERROR_GENERAL;
            break;
        }
        // The object is filled from the search results and stays unopened; the key is not
        // contacted again.
        copyName(device->m_szDevName, f.name);
        memcpy(device->m_bAttr, f.attr, f.attrLen);
        device->m_ulAttrLen = f.attrLen;
        slotMapAdd(device);
        // Without room for its handle a key still has its place in the slot map, but its object is
        // freed. *count then tells the handles written, not the keys found.
        if (written >= capacity)
        {
            destroyDevice(device);
            continue;
        }
        // Not owned: DestroyEnum may free it as long as nobody has opened it.
        DeviceHandle* h = new (std::nothrow) DeviceHandle(device, false);
        if (h == nullptr)
        {
            destroyDevice(device);
            rc = TQ_ERROR_GENERAL;
            break;
        }
        m_handles.push_back(h);
        handles[written++] = h->AsHandle();
    }
    *count = written;

    // The maps are compared by attribute record, not by slot or name, so a key moved to another
    // reader is neither added nor removed. Each list stops at TQ_DEVICE_CHANGES entries.
    m_addedCount = m_removedCount = 0;
    for (const SlotMapEntry& p : m_previous)
    {
        bool kept = false;
        for (const SlotMapEntry& c : m_current)
            kept = kept || memcmp(c.attr, p.attr, kAttrRecord) == 0;
        if (!kept && m_removedCount < TQ_DEVICE_CHANGES)
            m_removed[m_removedCount++] = static_cast<long>(p.slot);
    }
    for (const SlotMapEntry& c : m_current)
    {
        bool seen = false;
        for (const SlotMapEntry& p : m_previous)
            seen = seen || memcmp(c.attr, p.attr, kAttrRecord) == 0;
        if (!seen && m_addedCount < TQ_DEVICE_CHANGES)
            m_added[m_addedCount++] = static_cast<long>(c.slot);
    }
    TQ_LOG(0x1, "leave CDeviceMgr::EnumDevice(). dwRet=%lx\n", rc);
    return rc;
}

unsigned long CDeviceMgr::DestroyEnum()
{
    DeviceListGuard lock(listLock());
    if (!lock.Held())
        return 0;
    const unsigned long thread = GetCurrentThreadId();
    for (auto it = m_handles.begin(); it != m_handles.end();)
    {
        DeviceHandle* h = *it;
        // Handles of other threads and those owned by their holder stay in the list.
        if (h->m_bOwned || h->m_ulThreadId != thread)
        {
            ++it;
            continue;
        }
        if (h->m_pDevice != nullptr && h->m_pDevice->m_dwOpened)
        {
            // Open: it stays valid for its holder, who closes it.
            h->m_bOwned = true;
            ++it;
            continue;
        }
        destroyDevice(h->m_pDevice);
        delete h;
        it = m_handles.erase(it);
    }
    return 0;
}

// Gives back an opened device with its record read and a session key stored; on failure *out is
// null and the object has been freed. With full the record is read a second time and the display
// language is set, either of which can still fail the opening.
unsigned long CDeviceMgr::openByName(const char* name, CTQDevice** out, bool full)
{
    *out = nullptr;
    const unsigned long type = g_ulSupportDevType;
    // The configured types are used as the one type to create, so exactly one must be set; a
    // combination of two matches none of these and is refused.
    if (type != TQ_DEVTYPE_PCSC && type != TQ_DEVTYPE_UMS && type != TQ_DEVTYPE_HID)
        return TQ_ERROR_INVALID_ARG;
    CTQDevice* device = createDevice(type);
    if (device == nullptr)
        return TQ_ERROR_MEMORY;
    unsigned long rc = OnDevice(device, [&] { return device->TQOpenDevice(name); });
    if (rc != 0)
    {
        TQ_LOG(0x4000, full ? "TQOpenDevice return--1 %lx" : "TQOpenDevice return 2 %lx", rc);
        destroyDevice(device);
        return rc;
    }
    rc = readAttr(device);
    if (rc == 0)
    {
        rc = GetApduEncRand(device, false);
        if (rc != 0 && !full)
            TQ_LOG(0x4000, "pri_GetApduEncRand return  %lx", rc);
    }
    if (rc == 0 && full)
    {
        rc = readAttr(device);
        if (rc == 0 && KorvelAPDU(device).SetDisplayLang(0x01) != TQ_SW_OK)
            rc = TQ_ERROR_GENERAL;
    }
    if (rc != 0)
    {
        // The device is open by now, so it is closed before it is freed.
        closeAndDestroy(device);
        return rc;
    }
    *out = device;
    return 0;
}

unsigned long CDeviceMgr::OpenDevice(void** handle, const char* name)
{
    if (handle == nullptr || name == nullptr || name[0] == '\0')
        return TQ_ERROR_INVALID_ARG;
    *handle = nullptr;
    CTQDevice* device = nullptr;
    unsigned long rc = openByName(name, &device, true);
    if (rc != 0)
        return rc;
    char programId[TQ_DEV_NAME_LEN] = {0};
    // One byte less than the zeroed buffer, so the id stays terminated whatever its length.
    unsigned long idLen = sizeof programId - 1;
    // The second opening in GetDeviceProgramID is made only for a key the segment does not know.
    // Its failure does not fail this call.
    if (TokenKernelShmApi_GetSlotIDByATTR(device) < 0 &&
        GetDeviceProgramID(device, programId, &idLen) == 0)
        storeProgramId(device, std::string(programId, idLen));
    // Taken only now that the exchanges with the key are done. Until the handle is in the list
    // nobody else can free the device, so the failure path below has to.
    DeviceListGuard lock(listLock());
    DeviceHandle* h = lock.Held() ? new (std::nothrow) DeviceHandle(device, true) : nullptr;
    if (h == nullptr)
    {
        closeAndDestroy(device);
        return TQ_ERROR_MEMORY;
    }
    slotMapAdd(device);
    // Together with m_dwOpened being 0 this marks a device that was opened here and then lost;
    // slotTaken and GetCacheSlot rely on it.
    h->m_bOpenedByKernel = true;
    m_handles.push_back(h);
    *handle = h->AsHandle();
    return 0;
}

unsigned long CDeviceMgr::OpenDeviceBySlot(void** handle, long slot)
{
    if (handle == nullptr)
        return TQ_ERROR_INVALID_ARG;
    *handle = nullptr;
    char name[TQ_DEV_NAME_LEN] = {0};
    {
        // The name is copied out and the list lock released before OpenDevice, which talks to the
        // key and takes the lock itself afterwards.
        DeviceListGuard lock(listLock());
        if (!lock.Held())
            return TQ_ERROR_INVALID_ARG;
        for (const SlotMapEntry& e : m_current)
            if (e.slot == slot)
                copyName(name, e.name);
    }
    // Still empty when no entry of the current map has the slot.
    if (name[0] == '\0')
        return TQ_ERROR_DEVICE_NOT_FOUND;
    return OpenDevice(handle, name);
}

unsigned long CDeviceMgr::OpenDevice(void* handle)
{
    CTQDevice* device = DeviceOf(handle);
    if (device == nullptr)
        return TQ_ERROR_INVALID_ARG;
    // The name kept from the enumeration is used; the caller's handle stays the same and no new
    // one is made.
    unsigned long rc = OnDevice(device, [&] { return device->TQOpenDevice(device->m_szDevName); });
    if (rc != 0)
    {
        TQ_LOG(0x4000, "TQOpenDevice return %lx", rc);
        return rc;
    }
    rc = readAttr(device);
    if (rc == 0)
        rc = GetApduEncRand(device, false);
    if (rc != 0)
    {
        // Closed but not freed: the handle remains in the list and can be opened again.
        device->TQCloseDevice();
        return rc;
    }
    DeviceListGuard lock(listLock());
    // The list lock was not held during the exchanges with the key, so the handle is looked up
    // afresh.
    DeviceHandle* h = find(handle);
    if (h == nullptr)
        return TQ_ERROR_INVALID_ARG;
    slotMapAdd(device);
    h->m_bOpenedByKernel = true;
    return 0;
}

unsigned long CDeviceMgr::OpenDeviceAndSetSlotID(void** handle, const char* name, long slot)
{
    if (handle == nullptr || name == nullptr || name[0] == '\0')
        return TQ_ERROR_INVALID_ARG;
    *handle = nullptr;
    CTQDevice* device = nullptr;
    unsigned long rc = openByName(name, &device, false);
    if (rc != 0)
    {
        TQ_LOG(0x4000, "TQOpenDevice return %lx", rc);
        return rc;
    }
    // The caller's number is set without slotMapAdd, so m_current has no entry for it and SlotAttr
    // cannot find the key by it through this call.
    device->m_lSlotID = slot;
    DeviceListGuard lock(listLock());
    DeviceHandle* h = lock.Held() ? new (std::nothrow) DeviceHandle(device, true) : nullptr;
    if (h == nullptr)
    {
        closeAndDestroy(device);
        return TQ_ERROR_MEMORY;
    }
    h->m_bOpenedByKernel = true;
    m_handles.push_back(h);
    *handle = h->AsHandle();
    return 0;
}

unsigned long CDeviceMgr::CloseDevice(void* handle)
{
    if (handle == nullptr)
        return TQ_ERROR_INVALID_ARG;
    DeviceListGuard lock(listLock());
    if (!lock.Held())
        return TQ_ERROR_INVALID_ARG;
    DeviceHandle* h = find(handle);
    if (h == nullptr)
        return TQ_ERROR_INVALID_ARG;
    if (h->m_pDevice == nullptr)
    {
        TQ_LOG(0x4000, "CDeviceMgr::CloseDevice(). ERROR.!!!!!!pDevInfo->m_pDevice is NULL");
        return 0;
    }
    unsigned long rc = 0;
    // A device that is no longer open is not closed again, and rc stays 0.
    if (h->m_pDevice->m_dwOpened)
        rc = h->m_pDevice->TQCloseDevice();
    h->m_bOpenedByKernel = false;
    // What was made on the opened device ends with its closing.
    notifyGone(h->m_pDevice, false);
    // An owning handle goes with its device, also when the device was lost.
    if (h->m_bOwned)
    {
        // Tells the handlers a second time, now with destroyed true. The entry is erased before
        // the handle is deleted, so the list never holds a freed handle.
        destroyDevice(h->m_pDevice);
        m_handles.erase(std::find(m_handles.begin(), m_handles.end(), h));
        delete h;
    }
    // An error from the close is passed on even when the owning handle is already gone; the caller
    // must not use it again.
    return rc;
}

unsigned long CDeviceMgr::ResetDevice(void* handle, unsigned char* atr, unsigned long* atrLen)
{
    CTQDevice* device = DeviceOf(handle);
    if (device == nullptr)
        return TQ_ERROR_INVALID_ARG;
    unsigned char buf[64];
    unsigned long len = sizeof buf;
    unsigned long rc = OnDevice(device, [&] { return device->TQResetDevice(buf, &len); });
    if (rc == 0 && atrLen != nullptr)
    {
        if (len > sizeof buf)
            len = sizeof buf;
        // With a null atr only the length is given. A buffer that is too small gets nothing
        // copied, and *atrLen then tells the size needed, as it does on success.
        if (atr != nullptr && *atrLen >= len)
            memcpy(atr, buf, len);
        else if (atr != nullptr)
            rc = TQ_ERROR_BUFFER_TOO_SMALL;
        *atrLen = len;
    }
    // The stored record is refreshed even after a failed reset. Its own result is ignored, so the
    // caller sees the outcome of the reset.
    readAttr(device);
    return rc;
}

unsigned long CDeviceMgr::GetDeviceChange(unsigned long kind, long* slots, unsigned long* count)
{
    if (count == nullptr)
        return TQ_ERROR_INVALID_ARG;
    DeviceListGuard lock(listLock());
    // Kind 2 asks for added slots and 3 for removed ones. For any other kind n is 0, so the list
    // chosen here is never read.
    const long* list = kind == 2 ? m_added : m_removed;
    unsigned long n = kind == 2 ? m_addedCount : kind == 3 ? m_removedCount : 0;
    if (slots == nullptr)
    {
        *count = n;
        return 0;
    }
    // *count is the list's capacity: never more is written; when more
    // changed, the first ones and the number needed.
    const unsigned long room = *count;
    for (unsigned long i = 0; i < n && i < room; ++i)
        slots[i] = list[i];
    *count = n;
    return n > room ? TQ_ERROR_BUFFER_TOO_SMALL : 0;
}

unsigned long CDeviceMgr::GetDeviceType(void* handle, uint64_t* type)
{
    DeviceListGuard lock(listLock());
    DeviceHandle* h = find(handle);
    if (h == nullptr || h->m_pDevice == nullptr || type == nullptr)
        return TQ_ERROR_INVALID_ARG;
    *type = h->m_pDevice->m_ulDevType;
    return 0;
}

unsigned long CDeviceMgr::GetDeviceStatus(void* handle, uint64_t* opened)
{
    DeviceListGuard lock(listLock());
    DeviceHandle* h = find(handle);
    if (h == nullptr || h->m_pDevice == nullptr || opened == nullptr)
        return TQ_ERROR_INVALID_ARG;
    *opened = h->m_pDevice->m_dwOpened;
    return 0;
}

unsigned long CDeviceMgr::GetDeviceATR(void* handle, unsigned char* out, unsigned long* len)
{
    DeviceListGuard lock(listLock());
    DeviceHandle* h = find(handle);
    if (h == nullptr || h->m_pDevice == nullptr || len == nullptr)
        return TQ_ERROR_INVALID_ARG;
    unsigned long n = h->m_pDevice->m_ulAttrLen;
    if (n > TQ_DEV_ATTR_LEN)
        n = TQ_DEV_ATTR_LEN;
    return TQTwoCallCopy(h->m_pDevice->m_bAttr, n, out, len);
}

unsigned long CDeviceMgr::GetDeviceName(void* handle, char* out, unsigned long* len)
{
    DeviceListGuard lock(listLock());
    DeviceHandle* h = find(handle);
    if (h == nullptr || h->m_pDevice == nullptr || len == nullptr)
        return TQ_ERROR_INVALID_ARG;
    // Terminated by force so that strlen cannot run past the buffer; the length handed out counts
    // the terminator.
    h->m_pDevice->m_szDevName[TQ_DEV_NAME_LEN - 1] = '\0';
    unsigned long n = static_cast<unsigned long>(strlen(h->m_pDevice->m_szDevName)) + 1;
    return TQTwoCallCopy(h->m_pDevice->m_szDevName, n, out, len);
}

unsigned long CDeviceMgr::GetDeviceSlotNO(void* handle, int64_t* slot)
{
    DeviceListGuard lock(listLock());
    DeviceHandle* h = find(handle);
    if (h == nullptr || h->m_pDevice == nullptr || slot == nullptr)
        return TQ_ERROR_INVALID_ARG;
    *slot = h->m_pDevice->m_lSlotID;
    return 0;
}

bool CDeviceMgr::SlotAttr(int64_t slot, unsigned char attr[32])
{
    DeviceListGuard lock(listLock());
    if (!lock.Held())
        return false;
    // A slot the last enumeration reported removed names the key that left,
    // also when an arriving key has taken its number since.
    bool removed = false;
    for (unsigned long i = 0; i < m_removedCount; ++i)
        removed = removed || m_removed[i] == slot;
    const std::vector<SlotMapEntry>* first = removed ? &m_previous : &m_current;
    const std::vector<SlotMapEntry>* second = removed ? &m_current : &m_previous;
    // If A left slot 0 and C took it in the same enumeration, slot 0 is among the removed, so the
    // previous map is searched first and A's record is returned. For other slots the current map
    // comes first and the previous one is the fallback. When neither has the slot, attr is left as
    // it was.
    for (const std::vector<SlotMapEntry>* map : {first, second})
        for (const SlotMapEntry& e : *map)
            if (e.slot == slot)
            {
                memcpy(attr, e.attr, sizeof e.attr);
                return true;
            }
    return false;
}

unsigned long CDeviceMgr::GetCacheSlot(void* handle, int64_t* slot)
{
    DeviceListGuard lock(listLock());
    DeviceHandle* h = find(handle);
    if (h == nullptr || h->m_pDevice == nullptr || slot == nullptr)
        return TQ_ERROR_INVALID_ARG;
    // A device opened here and lost since is refused, while one that was only enumerated still
    // gives its slot. GetDeviceSlotNO makes no such difference.
    if (h->m_bOpenedByKernel && h->m_pDevice->m_dwOpened == 0)
        return TQ_ERROR_INVALID_HANDLE;
    *slot = h->m_pDevice->m_lSlotID;
    return 0;
}
