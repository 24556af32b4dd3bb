// libifdbn: the reader driver that the private PC/SC daemon loads (IFD
// handler interface, version 3). Every key is a reader with one slot whose
// card is always present; its attribute record is the ATR.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include <syslog.h>

// The header has no C++ guard of its own.
#pragma GCC visibility push(default)
extern "C" {
#include <ifdhandler.h>
}
#pragma GCC visibility pop

#include "BundleInfo.h"
#include "TQGuard.h"
#include "UsbFraming.h"

namespace
{
// The numbers the driver answers, as the key's driver always has.
const DWORD kTagAtr = 0x0303;
// Answered exactly like kTagAtr: both tags return the ATR stored by the last power up.
const DWORD kTagAttrAtr = 0x90303;
const DWORD kTagThreadSafe = 0x0FAC;
const DWORD kTagSlots = 0x0FAE;
const DWORD kTagSimultaneous = 0x0FAF;
// ISO 7816-3 allows an ATR of at most 33 bytes. IFDHPowerICC cuts a longer record to this size, so
// its copy into ReaderRecord::atr stays inside the array.
const size_t kAtrMax = 33;
// Stands in for the name of a channel created without one. The presence poll does not open a
// device by it, because such a reader is not marked configured.
const char kNoName[] = "no name";

// State of one reader, kept under the same index as its Lun in g_lunTable and its device in
// g_usbDevice. All zeroes is the empty state, and clearReader reaches it with memset, so a member
// with a constructor or destructor must not be added here.
struct ReaderRecord
{
    // 0 to kAtrMax; 0 means that no ATR is known.
    int atrLength;
    unsigned char atr[kAtrMax];
    // A power up followed by a power down gives 0x01 and then 0x03: powering down leaves bit 0
    // set, and the next power up clears bit 1 again.
    unsigned char powerFlags;  // bit 0 powered up, bit 1 powered down
    // Heap copy owned by the record and freed by clearReader. The presence poll opens a late key
    // by this name, long after the caller's string may be gone.
    char* name;
    // A reader the daemon was configured with (a device name without
    // "libudev:"), not one its USB hotplug found: it stays while no key is
    // attached, and takes the next key that arrives.
    bool configured;
};

// Slot i holds the Lun of reader i, or -1 when it is free. Static storage starts as zeroes and 0
// is a valid Lun, so the table means nothing until initDriver has filled it.
int g_lunTable[IFD_MAX_READERS];
ReaderRecord g_reader[IFD_MAX_READERS];
bool g_initialised = false;
unsigned long g_logLevel = 0;
unsigned long g_driverOptions = 0;
// Held while a channel is created or closed and during a presence poll, the paths here that open
// or close USB devices and take or free slots.
std::mutex g_channelMutex;

// The fallback applies when the key is missing or has no value. A value that is present but not a
// number reads as 0, so it gives a wait of 0 and not the fallback.
unsigned int timingValue(const BundleInfo& info, const char* key, unsigned int fallback)
{
    const std::vector<std::string>* values = nullptr;
    if (bundleFind(info, key, &values) != 0 || values->empty())
        return fallback;
    return static_cast<unsigned int>(bundleNumber(values->front()));
}

void initDriver()
{
    if (g_initialised)
        return;
    char path[PATH_MAX];
    GetBundleInfoPath(path, sizeof path);
    BundleInfo info;
    if (bundleParse(path, info) != 0)
        return;
    const std::vector<std::string>* values = nullptr;
    if (bundleFind(info, "ifdLogLevel", &values) == 0 && !values->empty())
        g_logLevel = bundleNumber(values->front());
    // Read after the Info.plist, so the environment wins when both give a level.
    const char* env = getenv("LIBCCID_ifdLogLevel");
    if (env != nullptr)
        g_logLevel = bundleNumber(env);
    if (bundleFind(info, "ifdDriverOptions", &values) == 0 && !values->empty())
        g_driverOptions = bundleNumber(values->front());
    // The wire's waits; a bundle without these keys keeps the key's timing.
    g_usbTiming.retryDelayMs = timingValue(info, "ifdRetryDelayMs", g_usbTiming.retryDelayMs);
    g_usbTiming.pollDelayMs = timingValue(info, "ifdPollDelayMs", g_usbTiming.pollDelayMs);
    g_usbTiming.exchangeDelayUs =
        timingValue(info, "ifdExchangeDelayUs", g_usbTiming.exchangeDelayUs);
    for (int i = 0; i < IFD_MAX_READERS; ++i)
        g_lunTable[i] = -1;
    // Set last, because lunIndex trusts the table as soon as this is true.
    g_initialised = true;
}

// Gives the slot of an open Lun, or -1 when it is unknown or the driver is not initialised. A Lun
// is not an index itself: 0x10000 may well sit in slot 0. It is compared after the same cast to
// int with which takeLun stored it.
int lunIndex(DWORD lun)
{
    if (!g_initialised)
        return -1;
    for (int i = 0; i < IFD_MAX_READERS; ++i)
    {
        if (g_lunTable[i] == static_cast<int>(lun))
            return i;
    }
    return -1;
}

// Takes the lowest free slot: with slots 0 to 2 in use and 1 freed, the next Lun gets 1. The slot
// order matters later, as the presence poll hands arriving keys to lower slots first.
int takeLun(DWORD lun)
{
    // A Lun that is already open is refused here, before createChannel clears the record, so the
    // working channel keeps its state.
    if (lunIndex(lun) >= 0)
        return -1;
    for (int i = 0; i < IFD_MAX_READERS; ++i)
    {
        if (g_lunTable[i] == -1)
        {
            g_lunTable[i] = static_cast<int>(lun);
            return i;
        }
    }
    return -1;
}

void clearReader(int index)
{
    // The name is null in an empty record, which free accepts; the memset then drops the pointer,
    // so clearing twice is harmless.
    free(g_reader[index].name);
    memset(&g_reader[index], 0, sizeof g_reader[index]);
}

// Releases the table slot and the record but not the USB device, which IFDHCloseChannel closes
// first while the index still belongs to this reader.
void freeLun(int index)
{
    clearReader(index);
    g_lunTable[index] = -1;
}

// True for "usb:1209/000b" when the Info.plist lists those ids, false for the same name with
// ":libudev:0:..." after it, and false without a name.
bool configuredName(const char* deviceName)
{
    return deviceName != nullptr && strstr(deviceName, "libudev:") == nullptr &&
           UsbNameListed(deviceName);
}

// Takes a slot for the Lun, then tries to open a key into it. A failed open gives the slot back,
// unless the reader is a configured one that may wait for its key.
RESPONSECODE createChannel(DWORD lun, const char* deviceName)
{
    initDriver();
    if (!g_initialised)
        return IFD_COMMUNICATION_ERROR;
    std::lock_guard<std::mutex> lock(g_channelMutex);
    int index = takeLun(lun);
    if (index < 0)
        return IFD_COMMUNICATION_ERROR;
    clearReader(index);
    g_reader[index].name = strdup(deviceName ? deviceName : kNoName);
    int rv = OpenUsbByName(index, deviceName);
    const bool configured = configuredName(deviceName);
    // A configured reader is kept although no key could be opened, and presence tries again at
    // each poll. STATUS_UNSUCCESSFUL is the one result that refuses it all the same.
    if (rv == STATUS_SUCCESS || (configured && rv != STATUS_UNSUCCESSFUL))
    {
        g_reader[index].configured = configured;
        return IFD_SUCCESS;
    }
    freeLun(index);
    // Without a name there is no particular device to miss, so each failure is a plain
    // communication error.
    if (deviceName == nullptr)
        return IFD_COMMUNICATION_ERROR;
    return rv == STATUS_NO_SUCH_DEVICE ? IFD_NO_SUCH_DEVICE : IFD_COMMUNICATION_ERROR;
}

// A reader whose key went away, or that has none yet.
bool vacant(int index, const std::vector<uint16_t>& attached, bool listed)
{
    // When the bus could not be listed, an open handle counts as occupied, since nothing shows
    // that its key has left.
    return g_usbDevice[index].handle == nullptr || (listed && !UsbReaderAttached(index, attached));
}

// The presence poll of the daemon. A key that left the bus is dropped (its
// handle is dead; a replugged key is a new device). A configured reader
// without a key looks for one, unless a configured reader before it is also
// without one: keys fill the readers in order, so a replugged key finds its
// old reader again.
RESPONSECODE presence(int index)
{
    std::lock_guard<std::mutex> lock(g_channelMutex);
    std::vector<uint16_t> attached;
    const bool listed = UsbAttachedDevices(attached);
    ReaderRecord& r = g_reader[index];
    if (g_usbDevice[index].handle != nullptr)
    {
        // Without a device list an open key is still reported present: a failed listing must not
        // drop a working key.
        if (!listed || UsbReaderAttached(index, attached))
            return IFD_ICC_PRESENT;
        syslog(LOG_DEBUG, "key of reader %d left the bus", index);
        // The stored ATR goes together with the handle, so that IFDHGetCapabilities does not
        // answer for a key that is gone. Even if another key is waiting, this poll answers absent
        // and a later one may open it.
        CloseUsb(index);
        r.atrLength = 0;
        r.atr[0] = 0;
        r.powerFlags = 0;
        return IFD_ICC_NOT_PRESENT;
    }
    // A reader named by hotplug, or opened without a name, ends here and is not refilled.
    if (!r.configured || !listed)
        return IFD_ICC_NOT_PRESENT;
    for (int i = 0; i < index; ++i)
    {
        // With configured readers 0 and 2 both empty, a poll of 2 leaves a new key alone until 0
        // has one. vacant also counts a lower reader whose key has left but which has not been
        // polled since, so the order of the polls does not matter.
        if (g_lunTable[i] != -1 && g_reader[i].configured && vacant(i, attached, listed))
            return IFD_ICC_NOT_PRESENT;
    }
    // A failed open just reads as absent; the next poll tries again.
    return OpenUsbByName(index, r.name) == STATUS_SUCCESS ? IFD_ICC_PRESENT : IFD_ICC_NOT_PRESENT;
}

// Split in two because tv_nsec must stay below one second: 1500000 us becomes 1 s and 500000000
// ns.
void pauseUs(unsigned int us)
{
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(us / 1000000);
    ts.tv_nsec = static_cast<long>((us % 1000000) * 1000);
    // A signal ends nanosleep early and leaves the remaining time in ts, so the loop sleeps just
    // the rest.
    while (nanosleep(&ts, &ts) != 0)
    {
    }
}
}  // namespace

extern "C" {
// A null name becomes an empty one, which keeps it apart from IFDHCreateChannel, where null stands
// for opening without a name.
RESPONSECODE IFDHCreateChannelByName(DWORD Lun, LPSTR DeviceName)
{
    return TQGuard(IFD_COMMUNICATION_ERROR,
                   [&]() -> RESPONSECODE
                   { return createChannel(Lun, DeviceName ? DeviceName : ""); });
}

RESPONSECODE IFDHCreateChannel(DWORD Lun, DWORD Channel)
{
    (void)Channel;
    return TQGuard(IFD_COMMUNICATION_ERROR,
                   [&]() -> RESPONSECODE { return createChannel(Lun, nullptr); });
}

RESPONSECODE IFDHCloseChannel(DWORD Lun)
{
    return TQGuard(IFD_COMMUNICATION_ERROR,
                   [&]() -> RESPONSECODE
                   {
                       std::lock_guard<std::mutex> lock(g_channelMutex);
                       // Looked up under the lock, so that the index cannot be freed and given to
                       // another Lun before it is used.
                       int index = lunIndex(Lun);
                       if (index < 0)
                           return IFD_COMMUNICATION_ERROR;
                       CloseUsb(index);
                       freeLun(index);
                       return IFD_SUCCESS;
                   });
}

// Length carries the room in and the size out. The ATR tags need an open Lun; the three fixed tags
// are answered for any Lun, even before a channel exists.
RESPONSECODE IFDHGetCapabilities(DWORD Lun, DWORD Tag, PDWORD Length, PUCHAR Value)
{
    if (Length == nullptr)
        return IFD_COMMUNICATION_ERROR;
    if (Tag == kTagAtr || Tag == kTagAttrAtr)
    {
        int index = lunIndex(Lun);
        if (index < 0)
            return IFD_COMMUNICATION_ERROR;
        const ReaderRecord& r = g_reader[index];
        // Refused without touching *Length or Value. An empty ATR passes with any room and gives
        // success with length 0.
        if (*Length < static_cast<DWORD>(r.atrLength))
            return IFD_ERROR_INSUFFICIENT_BUFFER;
        if (r.atrLength > 0 && Value == nullptr)
            return IFD_COMMUNICATION_ERROR;
        if (r.atrLength > 0)
            memcpy(Value, r.atr, static_cast<size_t>(r.atrLength));
        *Length = static_cast<DWORD>(r.atrLength);
        return IFD_SUCCESS;
    }
    unsigned char byte;
    if (Tag == kTagThreadSafe)
        byte = 0;
    else if (Tag == kTagSlots)
        byte = 1;
    else if (Tag == kTagSimultaneous)
        byte = IFD_MAX_READERS;
    else
        return IFD_ERROR_TAG;
    // Checked after the tag, so an unknown tag answers IFD_ERROR_TAG even when the room is 0.
    if (*Length == 0 || Value == nullptr)
        return IFD_ERROR_INSUFFICIENT_BUFFER;
    *Length = 1;
    Value[0] = byte;
    return IFD_SUCCESS;
}

RESPONSECODE IFDHSetCapabilities(DWORD, DWORD, DWORD, PUCHAR)
{
    return IFD_NOT_SUPPORTED;
}

RESPONSECODE IFDHSetProtocolParameters(DWORD, DWORD, UCHAR, UCHAR, UCHAR, UCHAR)
{
    // Nothing is negotiated with the key; the requested protocol is accepted as it is.
    return IFD_SUCCESS;
}

RESPONSECODE IFDHPowerICC(DWORD Lun, DWORD Action, PUCHAR Atr, PDWORD AtrLength)
{
    return TQGuard(IFD_COMMUNICATION_ERROR,
                   [&]() -> RESPONSECODE
                   {
                       int index = lunIndex(Lun);
                       if (index < 0)
                           return IFD_COMMUNICATION_ERROR;
                       ReaderRecord& r = g_reader[index];
                       if (Action == IFD_POWER_UP || Action == IFD_RESET)
                       {
                           unsigned char answer[IFD_ANSWER_AREA];
                           unsigned int len = sizeof answer;
                           int rv = PowerUpToken(index, &len, answer);
                           // The last two bytes are the status word and not part of the ATR. The
                           // test for 2 comes first because len is unsigned: 1 - 2 would wrap to a
                           // huge length. An answer of 42 bytes leaves 40, which is then cut to
                           // 33.
                           size_t atrLen = (rv == STATUS_SUCCESS && len >= 2) ? len - 2 : 0;
                           if (atrLen > kAtrMax)
                               atrLen = kAtrMax;
                           memcpy(r.atr, answer, atrLen);
                           r.atrLength = static_cast<int>(atrLen);
                           r.powerFlags = static_cast<unsigned char>((r.powerFlags | 0x01) & ~0x02);
                           if (AtrLength != nullptr)
                           {
                               // The caller's copy is cut to its room, unlike in
                               // IFDHGetCapabilities, which refuses a short buffer.
                               size_t room = *AtrLength < atrLen ? *AtrLength : atrLen;
                               if (Atr != nullptr)
                                   memcpy(Atr, r.atr, room);
                               *AtrLength = static_cast<DWORD>(room);
                           }
                           if (rv == STATUS_SUCCESS && len >= 2 && answer[len - 2] == 0x90 &&
                               answer[len - 1] == 0x00)
                           {
                               syslog(LOG_DEBUG, "IFD_SUCCESS");
                               return IFD_SUCCESS;
                           }
                           return IFD_COMMUNICATION_ERROR;
                       }
                       // Sends nothing to the key and keeps its handle open; the ATR is forgotten
                       // until the next power up.
                       if (Action == IFD_POWER_DOWN)
                       {
                           r.atrLength = 0;
                           r.atr[0] = 0;
                           r.powerFlags |= 0x02;
                           return IFD_SUCCESS;
                       }
                       return IFD_NOT_SUPPORTED;
                   });
}

RESPONSECODE IFDHTransmitToICC(DWORD Lun, SCARD_IO_HEADER SendPci, PUCHAR TxBuffer, DWORD TxLength,
                               PUCHAR RxBuffer, PDWORD RxLength, PSCARD_IO_HEADER RecvPci)
{
    (void)SendPci;
    (void)RecvPci;
    if (RxLength == nullptr)
        return IFD_COMMUNICATION_ERROR;
    // Every failure, an exception included, answers no bytes.
    const DWORD capacity = *RxLength;
    *RxLength = 0;
    return TQGuard(IFD_COMMUNICATION_ERROR,
                   [&]() -> RESPONSECODE
                   {
                       int index = lunIndex(Lun);
                       if (index < 0)
                           return IFD_COMMUNICATION_ERROR;
                       int rv = WritePort(index, static_cast<unsigned int>(TxLength), TxBuffer);
                       if (rv != STATUS_SUCCESS)
                       {
                           printf("----- WritePort error : %d\n", rv);
                           *RxLength = 0;
                           return IFD_COMMUNICATION_ERROR;
                       }
                       // Gives the key time between taking the command and the first fetch of its
                       // answer.
                       pauseUs(g_usbTiming.exchangeDelayUs);
                       // Goes in as the room in RxBuffer and comes back as the length of the
                       // answer.
                       unsigned int len = static_cast<unsigned int>(capacity);
                       rv = (RxBuffer != nullptr) ? ReadPort(index, &len, RxBuffer)
                                                  : STATUS_UNSUCCESSFUL;
                       if (rv != STATUS_SUCCESS)
                       {
                           printf("----- ReadPort error : %d\n", rv);
                           *RxLength = 0;
                           return IFD_COMMUNICATION_ERROR;
                       }
                       *RxLength = len;
                       return IFD_SUCCESS;
                   });
}

RESPONSECODE IFDHControl(DWORD, DWORD, PUCHAR, DWORD, PUCHAR, DWORD, LPDWORD)
{
    return IFD_ERROR_NOT_SUPPORTED;
}

RESPONSECODE IFDHICCPresence(DWORD Lun)
{
    return TQGuard(IFD_COMMUNICATION_ERROR,
                   [&]() -> RESPONSECODE
                   {
                       int index = lunIndex(Lun);
                       // An unknown Lun is an error, not an absent card.
                       return index < 0 ? IFD_COMMUNICATION_ERROR : presence(index);
                   });
}

__attribute__((visibility("default"))) int GetDeviceType(void)
{
    return 1;
}

}  // extern "C"
