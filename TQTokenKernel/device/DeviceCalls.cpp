/*
 * Forwards device calls to the shared g_devMgr, or to a card-layer object built for the one call.
 * Calls that may open, close, free or talk to a key run inside UnderCardLock or WithDevice, so the
 * card lock is held before the manager takes its list lock. GetDeviceChange and GetDeviceAttr read
 * what the manager already remembers and go without it. IsSupportDev and
 * GetCCIDDeviceInfoFromConfigFile work from the configured filter words alone.
 */
#include "device/DeviceCalls.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "TQResultCodes.h"
#include "TQTwoCall.h"
#include "apdu/KorvelAPDU.h"
#include "card/CryptoAlgAPDU.h"
#include "card/SecMgrAPDU.h"
#include "card/StatusWords.h"
#include "core/KernelConfig.h"
#include "core/TokenHelp.h"
#include "core/TokenHelpSupport.h"
#include "device/DeviceAccess.h"

namespace devicecalls
{
namespace
{
enum DeviceAttrId
{
    kAttrName = 0,
    kAttrType = 1,
    kAttrRecord = 2,
    kAttrStatus = 3,
    kAttrSlot = 4,
};

// Numeric attributes go out as the eight bytes of a uint64_t in host byte order, however wide the
// caller's unsigned long is.
const unsigned long kNumberSize = 8;

unsigned long number(uint64_t value, unsigned char* out, unsigned long* outLen)
{
    return TQTwoCallCopy(&value, kNumberSize, out, outLen);
}
}  // namespace

unsigned long EnumDevice(unsigned long* count, void** handles)
{
    // Enumerating opens and queries keys, so the whole search runs under the card lock, not just
    // the list update.
    return UnderCardLock([&] { return g_devMgr.EnumDevice(count, handles); });
}

unsigned long DestroyEnum()
{
    // Handles are freed only while no other call can be using them on a key.
    return UnderCardLock([&] { return g_devMgr.DestroyEnum(); });
}

unsigned long OpenDeviceByName(const char* name, void** handle)
{
    return UnderCardLock([&] { return g_devMgr.OpenDevice(handle, name); });
}

unsigned long OpenDeviceByHandle(void* handle)
{
    return UnderCardLock([&] { return g_devMgr.OpenDevice(handle); });
}

unsigned long OpenDeviceBySlotID(unsigned long slot, void** handle)
{
    // The authentication step after it does nothing.
    return UnderCardLock([&]
                         { return g_devMgr.OpenDeviceBySlot(handle, static_cast<long>(slot)); });
}

unsigned long OpenDeviceByNameAndSetSlotID(const char* name, void** handle, unsigned long slot)
{
    // The caller picks the slot number here; the manager stores it on the device and leaves its
    // slot map as it was.
    return UnderCardLock(
        [&] { return g_devMgr.OpenDeviceAndSetSlotID(handle, name, static_cast<long>(slot)); });
}

unsigned long CloseDevice(void* handle)
{
    return UnderCardLock([&] { return g_devMgr.CloseDevice(handle); });
}

unsigned long ResetDevice(void* handle, unsigned char* atr, unsigned long* atrLen)
{
    return UnderCardLock([&] { return g_devMgr.ResetDevice(handle, atr, atrLen); });
}

unsigned long GetDeviceChange(unsigned long kind, long* slots, unsigned long* count)
{
    // No card lock: the manager answers from the slot lists of its last enumeration, under its own
    // list lock.
    return g_devMgr.GetDeviceChange(kind, slots, count);
}

unsigned long GetDeviceAttr(void* handle, unsigned long id, unsigned char* out,
                            unsigned long* outLen)
{
    if (outLen == nullptr)
        return TQ_ERROR_INVALID_ARG;
    unsigned long rc = 0;
    uint64_t value = 0;
    // Name and record are copied to the caller by the manager itself. Type, status and slot are
    // fetched into value first and copied by number() at the end.
    switch (id)
    {
        case kAttrName:
            rc = g_devMgr.GetDeviceName(handle, reinterpret_cast<char*>(out), outLen);
            break;
        case kAttrRecord:
            rc = g_devMgr.GetDeviceATR(handle, out, outLen);
            break;
        case kAttrType:
            rc = g_devMgr.GetDeviceType(handle, &value);
            break;
        case kAttrStatus:
            rc = g_devMgr.GetDeviceStatus(handle, &value);
            break;
        case kAttrSlot:
        {
            int64_t slot = TQ_SLOT_NONE;
            rc = g_devMgr.GetDeviceSlotNO(handle, &slot);
            // The slot is signed and the cast keeps its bits, so a negative slot comes back
            // unchanged when the caller reads the eight bytes as int64_t.
            value = static_cast<uint64_t>(slot);
            break;
        }
        default:
            return TQ_ERROR_INVALID_ARG;
    }
    // A too-small answer passes through with whatever length the copy step left in *outLen. Other
    // failures report eight as the length, also for the name and the record.
    if (rc != 0 && rc != TQ_ERROR_BUFFER_TOO_SMALL)
    {
        *outLen = kNumberSize;
        return rc;
    }
    if (id == kAttrName || id == kAttrRecord)
        return rc;
    return number(value, out, outLen);
}

// The answer is in *typeBits; the return value is 0 in every case, also for a null pointer or a
// name that is not supported. A name has to pass the general filter words first. Each type then
// needs its bit in g_ulSupportDevType and a match in its own words, so more than one bit can be
// set.
unsigned long IsSupportDev(const char* name, unsigned long* typeBits)
{
    if (typeBits == nullptr)
        return 0;
    *typeBits = 0;
    if (name == nullptr || !TokenHelp::TQDevFilter(name, g_szTQFilterWords))
        return 0;
    if ((g_ulSupportDevType & TQ_DEVTYPE_PCSC) && TokenHelp::TQDevFilter(name, g_szCCIDFilterWords))
        *typeBits |= TQ_DEVTYPE_PCSC;
    if ((g_ulSupportDevType & TQ_DEVTYPE_UMS) && TokenHelp::TQDevFilter(name, g_szUMSFilterWords))
        *typeBits |= TQ_DEVTYPE_UMS;
    if ((g_ulSupportDevType & TQ_DEVTYPE_HID) && TokenHelp::TQDevFilter(name, g_szHIDFilterWords))
        *typeBits |= TQ_DEVTYPE_HID;
    return 0;
}

// Entries "vid_XXXX&pid_YYYY" of the CCID filter words. With records, *count
// on entry is their number: none is written past it.
unsigned long GetCCIDDeviceInfoFromConfigFile(TQ_CCID_DEVICE_INFO* records, unsigned long* count)
{
    if (count == nullptr)
        return TQ_ERROR_INVALID_ARG;
    if (g_szCCIDFilterWords[0] == '\0')
        return TQ_ERROR_ALL_ONES;
    // Taken before *count is overwritten. Without records the capacity is 0 and the call only
    // counts.
    const unsigned long capacity = records != nullptr ? *count : 0;
    unsigned long n = 0;
    for (const std::string& entry : tokenhelp::SplitList(g_szCCIDFilterWords))
    {
        size_t amp = entry.find('&');
        // An entry without both tags and the '&' is neither written nor counted.
        if (entry.find("vid_") == std::string::npos || entry.find("pid_") == std::string::npos ||
            amp == std::string::npos)
            continue;
        if (records != nullptr && n < capacity)
        {
            TQ_CCID_DEVICE_INFO& r = records[n];
            memset(&r, 0, sizeof r);
            // In "vid_1234&pid_5678" the '&' is at 8, so the vendor is the 4 characters from 4,
            // "1234"; "pid_" is found at 9 and the product is all from 13 on, "5678". Text too
            // long for its field is cut by snprintf, which still terminates it.
            std::string vendor = amp > 4 ? entry.substr(4, amp - 4) : std::string();
            size_t pid = entry.find("pid_", amp);
            std::string product = pid == std::string::npos ? std::string() : entry.substr(pid + 4);
            snprintf(r.szVendorID, sizeof r.szVendorID, "%s", vendor.c_str());
            snprintf(r.szProductID, sizeof r.szProductID, "%s", product.c_str());
        }
        // Counted even without room, so *count tells how many records are needed: with room for 2
        // and 3 matching entries, 2 are written, *count becomes 3 and the result is the too-small
        // code.
        ++n;
    }
    *count = n;
    if (records != nullptr && n > capacity)
        return TQ_ERROR_BUFFER_TOO_SMALL;
    return 0;
}

unsigned long SetCommLock(void* handle)
{
    return WithDevice(handle, TQ_ERROR_INVALID_HANDLE,
                      [&](CTQDevice* device) -> unsigned long
                      { return SecMgrAPDU(device).SetCommLock(); });
}

unsigned long FreeCommLock(void* handle, unsigned char a, unsigned long value)
{
    return WithDevice(
        handle, TQ_ERROR_INVALID_HANDLE,
        [&](CTQDevice* device) -> unsigned long
        { return SecMgrAPDU(device).FreeCommLock(a, static_cast<unsigned short>(value)); });
}

unsigned long GetCommLockStatus(void* handle, unsigned char* out, unsigned long* outLen)
{
    // Answered before any lock is taken, and with the too-small code even when a pointer is null.
    if (out == nullptr || outLen == nullptr || *outLen == 0)
        return TQ_ERROR_BUFFER_TOO_SMALL;
    return WithDevice(handle, TQ_ERROR_INVALID_HANDLE,
                      [&](CTQDevice* device) -> unsigned long
                      { return SecMgrAPDU(device).GetCommLockStatus(out, outLen); });
}

// Sends a status query only when the last exchange with the device is at least the given number of
// seconds old. With 30 seconds and an exchange 12 seconds ago it returns 0 and leaves the key
// alone.
unsigned long SendIdle(void* handle, unsigned long seconds)
{
    return WithDevice(handle, TQ_ERROR_INVALID_HANDLE,
                      [&](CTQDevice* device) -> unsigned long
                      {
                          if (seconds == 0)
                              return TQ_ERROR_INVALID_ARG;
                          uint64_t now = static_cast<uint64_t>(time(nullptr));
                          uint64_t last = GetLastExchangeTime(device);
                          // A last time of 0, or one later than now because the clock was set
                          // back, does not count as recent, so the query is sent. Testing now >=
                          // last first keeps the unsigned subtraction from wrapping.
                          if (last != 0 && now >= last && now - last < seconds)
                              return 0;
                          return SecMgrAPDU(device).GetCommLockStatusNoCrypto();
                      });
}

unsigned long GetDeviceChannelType(void* handle)
{
    // A bad handle gives the invalid-argument code here, where the other WithDevice calls of this
    // namespace give the invalid-handle code.
    return WithDevice(handle, TQ_ERROR_INVALID_ARG,
                      [&](CTQDevice* device) -> unsigned long
                      { return KorvelAPDU(device).GetDeviceChannelType(); });
}

// There is no error result: an id without a case of its own gives 3, while 0 shares code 2 with
// four other ids.
unsigned char DisplayLanguageCode(unsigned long lcid)
{
    switch (lcid)
    {
        case 2052:
            return 1;
        case 0:
        case 1028:
        case 3076:
        case 4100:
        case 5124:
            return 2;
        case 1041:
            return 4;
        case 1036:
            return 5;
        case 1049:
            return 6;
        case 1031:
            return 7;
        case 1057:
            return 8;
        case 1287:
            return 9;
        default:
            return 3;
    }
}

unsigned long SetTokenDisplayLang(void* handle, unsigned long lcid)
{
    return WithDevice(handle, TQ_ERROR_INVALID_HANDLE,
                      [&](CTQDevice* device) -> unsigned long
                      { return CryptoAlgAPDU(device).SetDisplayLang(DisplayLanguageCode(lcid)); });
}
}  // namespace devicecalls
