/*
 * Talks to a USB key for up to IFD_MAX_READERS readers, each owning one slot of g_usbDevice; a
 * slot whose handle is null is free. Opening takes the allowed vendor and product ids from the
 * bundle, claims a mass storage interface of a matching device and stores its handle and endpoints
 * in the slot. The transfer functions then work from that slot, so it has to be opened first. One
 * exchange is a command wrapper, optional data one way, then a 13-byte status wrapper; a nonzero
 * status leads to a sense request that decides between retry, success and failure. An APDU is sent
 * with WritePort and its answer fetched with ReadPort, in that order.
 */
#include "UsbFraming.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <syslog.h>

#include "BundleInfo.h"
#include "TQBytes.h"

// Positional, so the values must stay in the order of the UsbTiming fields: a 500 ms retry delay,
// a 200 ms poll delay, 1000 us between exchanges, then the four count limits.
UsbTiming g_usbTiming = {500, 200, 1000, 100, 30, 600, 10};
UsbRecord g_usbDevice[IFD_MAX_READERS];

namespace
{
libusb_context* g_usbContext = nullptr;

// The context lives as long as the driver is loaded: the daemon unloads a
// driver whose last reader went away.
struct UsbContextKeeper
{
    ~UsbContextKeeper()
    {
        if (g_usbContext != nullptr)
            libusb_exit(g_usbContext);
        g_usbContext = nullptr;
    }
} g_usbContextKeeper;

const unsigned int kWriteTimeoutMs = 5000;
const unsigned int kReadTimeoutMs = 100000;
const unsigned char kMassStorageClass = 8;

void sleepUs(unsigned long us)
{
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(us / 1000000);
    ts.tv_nsec = static_cast<long>((us % 1000000) * 1000);
    // An interrupted nanosleep writes the time left back into ts, so the next pass sleeps only the
    // remainder and a signal does not shorten the wait.
    while (nanosleep(&ts, &ts) != 0)
    {
    }
}

void sleepMs(unsigned int ms)
{
    sleepUs(static_cast<unsigned long>(ms) * 1000);
}

bool validReader(int reader)
{
    return reader >= 0 && reader < IFD_MAX_READERS;
}

// The channel's tag: the low 32 bits of the device handle's address, echoed by the key.
uint32_t channelTag(int reader)
{
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(g_usbDevice[reader].handle));
}

// Bus and address together identify an attached device. The reader's own slot is left out, and
// slots without a handle are ignored because their bus and address mean nothing.
bool heldByOtherReader(int reader, uint8_t bus, uint8_t address)
{
    for (int i = 0; i < IFD_MAX_READERS; ++i)
    {
        if (i != reader && g_usbDevice[i].handle != nullptr && g_usbDevice[i].bus == bus &&
            g_usbDevice[i].address == address)
            return true;
    }
    return false;
}

struct Wanted
{
    bool byName = false;
    unsigned int vid = 0;
    unsigned int pid = 0;
    int interfaceNumber = -1;  // -1: any
};

// Fills w from the name and returns false for a malformed one. A null name is accepted and leaves
// the defaults, meaning any listed device. Both ids are read as hexadecimal: "usb:1a/10" gives vid
// 26 and pid 16. With "libudev:1" in the name, only interface number 1 will do.
bool parseName(const char* name, Wanted& w)
{
    if (name == nullptr)
        return true;
    if (strncmp(name, "usb:", 4) != 0)
        return false;
    if (sscanf(name, "usb:%x/%x", &w.vid, &w.pid) != 2)
        return false;
    w.byName = true;
    const char* udev = strstr(name, "libudev:");
    if (udev != nullptr)
        w.interfaceNumber = atoi(udev + strlen("libudev:"));
    return true;
}

// The first interface from 'from' on whose first alternate setting is mass storage.
int findMassStorage(const libusb_config_descriptor* config, int from)
{
    // The result is an index into config->interface, which need not equal the interface's own
    // bInterfaceNumber; libusb's detach, claim and release calls take the latter.
    for (int i = from; i < config->bNumInterfaces; ++i)
    {
        const libusb_interface& itf = config->interface[i];
        if (itf.num_altsetting > 0 && itf.altsetting[0].bInterfaceClass == kMassStorageClass)
            return i;
    }
    return -1;
}

enum TryResult
{
    kOpened,
    kSkipped,
    kClaimFailed
};

// Tries to take one device for the reader. The slot is written only after the claim succeeded, so
// kSkipped and kClaimFailed leave it untouched, and each early exit closes what was opened up to
// there. The claim failure has its own result so that OpenUsbByName can report it differently from
// a device that is absent.
TryResult tryDevice(int reader, libusb_device* dev, const Wanted& w)
{
    syslog(LOG_DEBUG, "Enter vidpid");
    uint8_t bus = libusb_get_bus_number(dev);
    uint8_t address = libusb_get_device_address(dev);
    if (heldByOtherReader(reader, bus, address))
        return kSkipped;

    syslog(LOG_DEBUG, "libusb_open before");
    libusb_device_handle* handle = nullptr;
    if (libusb_open(dev, &handle) != 0)
        return kSkipped;
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(dev, &config) != 0 || config == nullptr)
    {
        libusb_close(handle);
        return kSkipped;
    }

    syslog(LOG_DEBUG, "get_qdl_usb_interface");
    int index = -1;
    // Walks the mass storage interfaces until one has the wanted number; with -1 the first one is
    // taken. Restarting at index + 1 keeps the search moving, and index ends at -1 when none fits.
    for (int from = 0;;)
    {
        index = findMassStorage(config, from);
        if (index < 0)
            break;
        const libusb_interface_descriptor& alt = config->interface[index].altsetting[0];
        if (w.interfaceNumber < 0 || alt.bInterfaceNumber == w.interfaceNumber)
            break;
        from = index + 1;
    }
    if (index < 0)
    {
        libusb_free_config_descriptor(config);
        libusb_close(handle);
        return kSkipped;
    }
    const libusb_interface_descriptor& alt = config->interface[index].altsetting[0];
    const int number = alt.bInterfaceNumber;

    syslog(LOG_DEBUG, "libusb_detach_kernel_drive");
    // A kernel driver bound to the interface would make the claim fail, so it is detached first.
    // LIBUSB_ERROR_NOT_FOUND means that no driver was attached, which is just as good.
    int r = libusb_detach_kernel_driver(handle, number);
    if (r != 0 && r != LIBUSB_ERROR_NOT_FOUND)
    {
        libusb_free_config_descriptor(config);
        libusb_close(handle);
        return kSkipped;
    }

    syslog(LOG_DEBUG, "libusb_claim_interface");
    if (libusb_claim_interface(handle, number) != 0)
    {
        libusb_free_config_descriptor(config);
        libusb_close(handle);
        return kClaimFailed;
    }

    syslog(LOG_DEBUG, "get_end_points");
    UsbRecord& rec = g_usbDevice[reader];
    // Cleared first so that an endpoint the interface lacks reads as 0. If there are several of
    // one kind, the last one listed wins.
    rec.bulkIn = rec.bulkOut = rec.interrupt = 0;
    for (int e = 0; e < alt.bNumEndpoints; ++e)
    {
        const libusb_endpoint_descriptor& ep = alt.endpoint[e];
        const int type = ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK;
        if (type == LIBUSB_TRANSFER_TYPE_INTERRUPT)
            rec.interrupt = ep.bEndpointAddress;
        else if (type == LIBUSB_TRANSFER_TYPE_BULK)
        {
            // The top bit of an endpoint address is its direction: 0x81 is an input endpoint, 0x02
            // an output one.
            if (ep.bEndpointAddress & 0x80)
                rec.bulkIn = ep.bEndpointAddress;
            else
                rec.bulkOut = ep.bEndpointAddress;
        }
    }
    // alt points into config, so the descriptor can be freed only after the endpoints have been
    // read.
    libusb_free_config_descriptor(config);
    rec.handle = handle;
    rec.bus = bus;
    rec.address = address;
    rec.interfaceNumber = number;
    rec.openedCount = 1;
    // The count is reached through a pointer, here to the record's own field; CloseUsb decrements
    // whatever it points to.
    rec.countRef = &rec.openedCount;
    return kOpened;
}
}  // namespace

namespace
{
// The device kinds of the bundle (vendor and product id pairs), when its
// settings allow opening at all.
bool deviceKinds(std::vector<std::pair<unsigned long, unsigned long>>& kinds)
{
    // The path is filled in both outcomes of GetBundleInfoPath, so its return value is not needed.
    char path[PATH_MAX];
    GetBundleInfoPath(path, sizeof path);
    BundleInfo info;
    if (bundleParse(path, info) != 0)
        return false;
    const std::vector<std::string>* vendors = nullptr;
    const std::vector<std::string>* products = nullptr;
    const std::vector<std::string>* friendly = nullptr;
    // The first three keys only have to exist. The id and name lists are parallel, so they must
    // have equal lengths: entry i of the vendors belongs to entry i of the products. The pointers
    // refer into info and are valid only while it lives.
    if (bundleFind(info, "ifdManufacturerString", nullptr) != 0 ||
        bundleFind(info, "ifdProductString", nullptr) != 0 ||
        bundleFind(info, "Copyright", nullptr) != 0 ||
        bundleFind(info, "ifdVendorID", &vendors) != 0 ||
        bundleFind(info, "ifdProductID", &products) != 0 ||
        bundleFind(info, "ifdFriendlyName", &friendly) != 0 ||
        vendors->size() != products->size() || vendors->size() != friendly->size())
        return false;
    kinds.clear();
    for (size_t i = 0; i < vendors->size(); ++i)
        kinds.emplace_back(bundleNumber((*vendors)[i]), bundleNumber((*products)[i]));
    return true;
}

// Creates the libusb context on first use and shares it between all readers. After a failed init
// the pointer stays null, so the next call tries again.
bool haveContext()
{
    if (g_usbContext == nullptr && libusb_init(&g_usbContext) != 0)
        g_usbContext = nullptr;
    return g_usbContext != nullptr;
}
}  // namespace

// An occupied slot is refused, so a reader must be closed before it can be opened again. A null
// name lets any device kind of the bundle match.
int OpenUsbByName(int reader, const char* name)
{
    if (!validReader(reader))
        return STATUS_UNSUCCESSFUL;
    Wanted w;
    if (!parseName(name, w))
        return STATUS_UNSUCCESSFUL;
    if (g_usbDevice[reader].handle != nullptr)
        return STATUS_UNSUCCESSFUL;

    std::vector<std::pair<unsigned long, unsigned long>> kinds;
    if (!deviceKinds(kinds) || !haveContext())
        return STATUS_UNSUCCESSFUL;
    libusb_device** list = nullptr;
    ssize_t count = libusb_get_device_list(g_usbContext, &list);
    if (count < 0)
        return STATUS_NO_SUCH_DEVICE;

    bool claimFailed = false;
    bool opened = false;
    // Kinds form the outer loop, so the bundle's order decides which device is preferred, not the
    // order in which libusb lists them. Both loops stop at the first device opened.
    for (size_t i = 0; i < kinds.size() && !opened; ++i)
    {
        const unsigned long vid = kinds[i].first;
        const unsigned long pid = kinds[i].second;
        if (w.byName && (w.vid != vid || w.pid != pid))
            continue;
        for (ssize_t d = 0; d < count && !opened; ++d)
        {
            libusb_device_descriptor desc;
            if (libusb_get_device_descriptor(list[d], &desc) != 0 || desc.idVendor != vid ||
                desc.idProduct != pid)
                continue;
            TryResult r = tryDevice(reader, list[d], w);
            opened = (r == kOpened);
            claimFailed = claimFailed || (r == kClaimFailed);
        }
    }
    // Drops the list's reference on each device; an opened handle holds its own reference, so the
    // device in use stays valid.
    libusb_free_device_list(list, 1);
    if (opened)
        return STATUS_SUCCESS;
    // A failed claim counts only if no other device could be opened.
    return claimFailed ? STATUS_COMM_ERROR : STATUS_NO_SUCH_DEVICE;
}

bool UsbNameListed(const char* name)
{
    Wanted w;
    std::vector<std::pair<unsigned long, unsigned long>> kinds;
    // Null is refused here because parseName would accept it as "any device". An interface number
    // in the name is parsed but not compared.
    if (name == nullptr || !parseName(name, w) || !deviceKinds(kinds))
        return false;
    for (const auto& k : kinds)
    {
        if (k.first == w.vid && k.second == w.pid)
            return true;
    }
    return false;
}

bool UsbAttachedDevices(std::vector<uint16_t>& where)
{
    where.clear();
    if (!haveContext())
        return false;
    libusb_device** list = nullptr;
    ssize_t count = libusb_get_device_list(g_usbContext, &list);
    if (count < 0)
        return false;
    // Bus 3, address 7 becomes 0x0307. UsbReaderAttached packs its record the same way, so the two
    // must change together.
    for (ssize_t d = 0; d < count; ++d)
        where.push_back(static_cast<uint16_t>((libusb_get_bus_number(list[d]) << 8) |
                                              libusb_get_device_address(list[d])));
    libusb_free_device_list(list, 1);
    return true;
}

bool UsbReaderAttached(int reader, const std::vector<uint16_t>& where)
{
    if (!validReader(reader) || g_usbDevice[reader].handle == nullptr)
        return false;
    const uint16_t mine =
        static_cast<uint16_t>((g_usbDevice[reader].bus << 8) | g_usbDevice[reader].address);
    for (uint16_t w : where)
    {
        if (w == mine)
            return true;
    }
    return false;
}

int CloseUsb(int reader)
{
    if (!validReader(reader) || g_usbDevice[reader].handle == nullptr)
        return STATUS_NO_SUCH_DEVICE;
    UsbRecord& rec = g_usbDevice[reader];
    int32_t* count = rec.countRef ? rec.countRef : &rec.openedCount;
    // OpenUsbByName starts the count at 1, so one close brings it to 0 and releases the device.
    // While the count stays above 0 the handle is kept open.
    if (--*count <= 0)
    {
        libusb_release_interface(rec.handle, rec.interfaceNumber);
        libusb_close(rec.handle);
        // Zeroing the record also nulls the handle, which marks the slot free for the next open.
        memset(&rec, 0, sizeof rec);
    }
    return STATUS_SUCCESS;
}

// Repeats the transfer until all bytes are out, since one transfer may take only part of them. The
// stall and idle counters cover the whole call and are not reset by progress: with stallRetries at
// 10, the eleventh stall fails. The caller must have checked the reader and its handle.
int BulkWriteAll(int reader, const unsigned char* data, int length)
{
    UsbRecord& rec = g_usbDevice[reader];
    int written = 0;
    unsigned int stalls = 0;
    unsigned int idle = 0;
    while (written < length)
    {
        int done = 0;
        int r = libusb_bulk_transfer(rec.handle, static_cast<unsigned char>(rec.bulkOut),
                                     const_cast<unsigned char*>(data + written), length - written,
                                     &done, kWriteTimeoutMs);
        if (r == LIBUSB_ERROR_PIPE)
        {
            if (++stalls > g_usbTiming.stallRetries)
                return STATUS_COMM_ERROR;
            libusb_clear_halt(rec.handle, static_cast<unsigned char>(rec.bulkOut));
            sleepMs(g_usbTiming.retryDelayMs);
            // Bytes accepted before the stall count as sent, so the retry continues behind them.
            written += done;
            continue;
        }
        if (r != 0)
            return STATUS_COMM_ERROR;
        // A device that keeps taking nothing would hold the daemon forever.
        if (done <= 0 && ++idle > g_usbTiming.stallRetries)
            return STATUS_COMM_ERROR;
        written += done > 0 ? done : 0;
    }
    return STATUS_SUCCESS;
}

int SendCbw(int reader, bool fromKey, uint32_t length, const unsigned char* block, int blockLen)
{
    // The wrapper has room for 16 command bytes after its 15-byte header, 31 in all; a longer
    // block would overrun it.
    if (blockLen < 0 || blockLen > 16)
        return STATUS_UNSUCCESSFUL;
    unsigned char cbw[31];
    memset(cbw, 0, sizeof cbw);
    memcpy(cbw, "USBC", 4);
    TQPutLE32(cbw + 4, channelTag(reader));
    // length is the size of the data stage that follows, not of the command block. It is stored
    // low byte first: 18 becomes 12 00 00 00.
    TQPutLE32(cbw + 8, length);
    cbw[12] = fromKey ? 0x80 : 0x00;
    cbw[13] = 0;
    cbw[14] = 6;
    memcpy(cbw + 15, block, static_cast<size_t>(blockLen));
    return BulkWriteAll(reader, cbw, sizeof cbw);
}

// Collects data and status wrapper in one area, as they may arrive together or in separate
// transfers, and splits them at the end. *length is the data size without the wrapper and stays 0
// on failure. A null buffer discards the data.
int ReceiveDataAndCsw(int reader, unsigned char* buffer, unsigned int capacity,
                      unsigned int* length, unsigned char* status)
{
    UsbRecord& rec = g_usbDevice[reader];
    unsigned char area[IFD_ANSWER_AREA];
    int got = 0;
    unsigned int stalls = 0;
    unsigned int idle = 0;
    if (length != nullptr)
        *length = 0;
    for (;;)
    {
        // The wrapper is the last 13 bytes received. For 18 data bytes, got ends at 31 and the
        // signature is found at offset 18. Testing before the area-full check lets a wrapper that
        // ends exactly at the area's end through, so at most 4083 data bytes fit.
        if (got > 12 && memcmp(area + got - 13, "USBS", 4) == 0)
            break;
        if (got >= static_cast<int>(sizeof area))
            return STATUS_COMM_ERROR;  // no status wrapper within the area
        int done = 0;
        int r = libusb_bulk_transfer(rec.handle, static_cast<unsigned char>(rec.bulkIn), area + got,
                                     static_cast<int>(sizeof area) - got, &done, kReadTimeoutMs);
        if (r == LIBUSB_ERROR_PIPE)
        {
            if (++stalls > g_usbTiming.stallRetries)
                return STATUS_COMM_ERROR;
            libusb_clear_halt(rec.handle, static_cast<unsigned char>(rec.bulkIn));
            sleepMs(g_usbTiming.retryDelayMs);
            got += done > 0 ? done : 0;
            continue;
        }
        if (r != 0)
            return STATUS_COMM_ERROR;
        if (done <= 0 && ++idle > g_usbTiming.stallRetries)
            return STATUS_COMM_ERROR;
        got += done > 0 ? done : 0;
    }
    const unsigned char* csw = area + got - 13;
    // The tag must be the one SendCbw put into the command, which ties this status to this
    // reader's handle.
    if (TQGetLE32(csw + 4) != channelTag(reader))
        return STATUS_TAG_MISMATCH;
    const unsigned int dataLen = static_cast<unsigned int>(got - 13);
    if (buffer != nullptr)
    {
        // Never past the caller's buffer.
        if (dataLen > capacity)
            return STATUS_COMM_ERROR;
        memcpy(buffer, area, dataLen);
    }
    if (length != nullptr)
        *length = dataLen;
    if (status != nullptr)
        *status = csw[12];
    return STATUS_SUCCESS;
}

int RequestSense(int reader, unsigned int* sense)
{
    // The fifth byte, 0x12, asks for 18 bytes and matches the length given to SendCbw.
    static const unsigned char kSense[6] = {0x03, 0x00, 0x00, 0x00, 0x12, 0x00};
    *sense = 0;
    int rv = SendCbw(reader, true, 18, kSense, sizeof kSense);
    if (rv != STATUS_SUCCESS)
        return rv;
    unsigned char data[IFD_ANSWER_AREA];
    unsigned int len = 0;
    unsigned char status = 0;
    rv = ReceiveDataAndCsw(reader, data, sizeof data, &len, &status);
    if (rv != STATUS_SUCCESS)
        return rv;
    // Bytes 12 and 13 form the code, high byte first: CA CB gives SENSE_BUSY. A shorter reply
    // leaves 0, which both callers treat as an error.
    if (len >= 14)
        *sense = TQGetBE16(data + 12);
    return STATUS_SUCCESS;
}

int WritePort(int reader, unsigned int length, const unsigned char* apdu)
{
    if (reader < 0 || reader > 15 || length == 0 || apdu == nullptr)
        return STATUS_UNSUCCESSFUL;
    if (g_usbDevice[reader].handle == nullptr)
        return STATUS_NO_SUCH_DEVICE;
    static const unsigned char kSend[6] = {0xFD, 0x00, 0x00, 0x00, 0x00, 0x00};
    // At least one send is made even if the setting is 0.
    const unsigned int attempts = g_usbTiming.busyAttempts ? g_usbTiming.busyAttempts : 1;
    for (unsigned int attempt = 1;; ++attempt)
    {
        // Each attempt repeats the whole exchange, command wrapper and APDU, because a busy key
        // has not taken the previous one.
        int rv = SendCbw(reader, false, length, kSend, sizeof kSend);
        if (rv == STATUS_SUCCESS)
            rv = BulkWriteAll(reader, apdu, static_cast<int>(length));
        unsigned char status = 0;
        if (rv == STATUS_SUCCESS)
            rv = ReceiveDataAndCsw(reader, nullptr, 0, nullptr, &status);
        if (rv != STATUS_SUCCESS)
            return rv;
        if (status == 0)
            return STATUS_SUCCESS;

        unsigned int sense = 0;
        rv = RequestSense(reader, &sense);
        if (rv != STATUS_SUCCESS)
            return rv;
        if (sense == SENSE_BUSY)
        {
            // With the defaults the hundredth busy answer fails, after 99 waits of 500 ms, about
            // 50 seconds.
            if (attempt >= attempts)
                return STATUS_COMM_ERROR;
            sleepMs(g_usbTiming.retryDelayMs);
            continue;
        }
        // Here this code means that the APDU was accepted, and the answer is left for ReadPort to
        // fetch. ReadPort treats the same code as "not ready yet".
        if (sense == SENSE_DONE)
        {
            sleepMs(g_usbTiming.retryDelayMs);
            return STATUS_SUCCESS;
        }
        return STATUS_COMM_ERROR;
    }
}

int ReadPort(int reader, unsigned int* length, unsigned char* buffer)
{
    if (reader < 0 || reader > 15 || length == nullptr || buffer == nullptr)
        return STATUS_UNSUCCESSFUL;
    // The capacity has to be saved before *length is cleared, since the same variable carries
    // both.
    const unsigned int capacity = *length;
    *length = 0;
    if (g_usbDevice[reader].handle == nullptr)
        return STATUS_NO_SUCH_DEVICE;
    static const unsigned char kFetch[6] = {0xFE, 0x00, 0x00, 0x00, 0x00, 0x00};
    unsigned int notReady = 0;
    unsigned int working = 0;
    for (;;)
    {
        int rv = SendCbw(reader, true, IFD_ANSWER_AREA, kFetch, sizeof kFetch);
        unsigned char data[IFD_ANSWER_AREA];
        unsigned int dataLen = 0;
        unsigned char status = 0;
        if (rv == STATUS_SUCCESS)
            rv = ReceiveDataAndCsw(reader, data, sizeof data, &dataLen, &status);
        if (rv != STATUS_SUCCESS)
            return rv;
        if (status != 0)
        {
            unsigned int sense = 0;
            rv = RequestSense(reader, &sense);
            if (rv != STATUS_SUCCESS)
                return rv;
            // Any other code, SENSE_BUSY included, ends the fetch at once. With the default of 30,
            // the thirtieth not-ready answer fails after 29 waits.
            if (sense != SENSE_DONE || ++notReady >= g_usbTiming.notReadyFetches)
                return STATUS_COMM_ERROR;
            sleepMs(g_usbTiming.retryDelayMs);
            continue;
        }
        // Only an answer of exactly these two bytes means "working"; a longer one that begins with
        // them is returned as data. By default 600 polls of 200 ms allow about two minutes.
        if (dataLen == 2 && data[0] == 0x90 && data[1] == 0xFF)
        {
            // Still working: bounded, so that a key that never finishes
            // cannot hold the daemon's reader for ever.
            if (++working > g_usbTiming.workingPolls)
                return STATUS_COMM_ERROR;
            sleepMs(g_usbTiming.pollDelayMs);
            continue;
        }
        // An answer that does not fit is refused whole rather than cut, and *length stays 0.
        if (dataLen > capacity)
            return STATUS_COMM_ERROR;
        memcpy(buffer, data, dataLen);
        *length = dataLen;
        return STATUS_SUCCESS;
    }
}

// Sends a fixed APDU and fetches its answer. length must not be null, as it is dereferenced here
// as well. If the send fails, it is set to 0 so that the caller does not take the capacity for an
// answer length.
int PowerUpToken(int reader, unsigned int* length, unsigned char* answer)
{
    static const unsigned char kAttr[5] = {0x00, 0xF6, 0x00, 0x00, 0x00};
    syslog(LOG_DEBUG, "WritePort");
    int rv = WritePort(reader, sizeof kAttr, kAttr);
    syslog(LOG_DEBUG, "WritePort res %x", rv);
    if (rv != STATUS_SUCCESS)
    {
        *length = 0;
        return rv;
    }
    rv = ReadPort(reader, length, answer);
    syslog(LOG_DEBUG, "ReadPort res %x", rv);
    syslog(LOG_DEBUG, "ReadPort length %x", *length);
    return rv;
}
