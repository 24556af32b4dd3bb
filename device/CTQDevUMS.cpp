/*
 * Talks to a USB key through libusb, wrapping each command and each answer in mass-storage style
 * bulk transfers. Listing opens the devices with the configured vendor and product numbers one
 * after another and asks for their serial numbers; opening lists again, picks the device whose
 * serial equals the given name and, if no process-wide handle is open yet, opens one. Commands
 * then go through that shared handle, so a successful open must come first. The shared handle, its
 * flag and its context are set and cleared together, and the handle must be closed before its
 * context ends.
 */
#include "CTQDevUMS.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "TQBytes.h"
#include "TQResultCodes.h"

#ifndef TQ_KEY_USB_VID
#error "TQ_KEY_USB_VID must be defined"
#endif
#ifndef TQ_KEY_USB_PID
#error "TQ_KEY_USB_PID must be defined"
#endif

namespace
{
const unsigned char kEndpointOut = 0x04;
const unsigned char kEndpointIn = 0x83;
const uint32_t kTag = 0x11223344;
const unsigned long kPiece = 2048;
const unsigned int kNoTimeout = 0;

// The process-wide handle that every device of the process exchanges through
// once it is open, and the context it was opened in.
libusb_device_handle* g_hShared = nullptr;
bool g_bSharedOpen = false;
libusb_context* g_pSharedContext = nullptr;

// The buffer must hold 32 bytes. The length is that of the data stage that follows, flags give its
// direction (0x80 towards the host), and the command bytes after the opcode stay zero.
void makeCbw(unsigned char* cbw, uint32_t length, unsigned char flags, unsigned char opcode)
{
    memset(cbw, 0, 32);
    memcpy(cbw, "USBC", 4);
    TQPutLE32(cbw + 4, kTag);
    TQPutLE32(cbw + 8, length);
    cbw[12] = flags;
    cbw[13] = 0;
    cbw[14] = 10;
    cbw[15] = opcode;
}

void closeShared()
{
    if (g_bSharedOpen && g_hShared != nullptr)
    {
        // The interface is given back while the handle is still valid; the three globals are then
        // reset together, so calling this again does nothing.
        libusb_release_interface(g_hShared, 0);
        libusb_close(g_hShared);
    }
    g_hShared = nullptr;
    g_bSharedOpen = false;
    g_pSharedContext = nullptr;
}

void halfMillisecond()
{
    // 500000 nanoseconds are half a millisecond. A signal can cut the pause short, and the rest is
    // not made up.
    struct timespec ts = {0, 500000};
    nanosleep(&ts, nullptr);
}
}  // namespace

void TQUmsPrintBuffer(const char* title, int length, const unsigned char* data)
{
    printf("--------------------------------------\n");
    printf("%s[%d]:\n", title ? title : "", length);
    for (int i = 0; data != nullptr && i < length; ++i)
    {
        printf("%02x ", data[i]);
        // The line breaks after bytes 16, 32 and so on. Null data prints the heading alone.
        if ((i + 1) % 16 == 0)
            printf("\n");
    }
    printf("\n");
}

// One exchange is two rounds: 0xFD carries the command out and checks its status, then 0xFE
// fetches the answer. It returns 0, a libusb error, or LIBUSB_ERROR_IO for a short transfer or a
// bad status. *pulRespLen is the capacity on entry and changes only once the answer has arrived.
// The handle and pulRespLen must not be null, and with kNoTimeout a silent device blocks the call.
int TQUmsExchange(libusb_device_handle* handle, const unsigned char* pbCmd, unsigned long ulCmdLen,
                  unsigned char* pbResp, unsigned long* pulRespLen)
{
    unsigned char cbw[32];
    unsigned char csw[13];
    int done = 0;

    makeCbw(cbw, static_cast<uint32_t>(ulCmdLen), 0x00, 0xFD);
    int r = libusb_bulk_transfer(handle, kEndpointOut, cbw, sizeof cbw, &done, kNoTimeout);
    if (r != 0 || done != static_cast<int>(sizeof cbw))
    {
        printf("libusb_bulk_transfer_send_0 err ret = %d, 1 = %d\n", r, done);
        printf("scsi send error\n");
        return r != 0 ? r : LIBUSB_ERROR_IO;
    }
    for (unsigned long at = 0; at < ulCmdLen;)
    {
        // A command of 5000 bytes goes out as 2048, 2048 and 904. An empty command skips the loop
        // and sends the wrapper alone.
        int piece = static_cast<int>(ulCmdLen - at < kPiece ? ulCmdLen - at : kPiece);
        r = libusb_bulk_transfer(handle, kEndpointOut, const_cast<unsigned char*>(pbCmd + at),
                                 piece, &done, kNoTimeout);
        if (r != 0 || done != piece)
        {
            printf("libusb_bulk_transfer_send_1 err 2 ,r=%d\n", r);
            printf("scsi send error\n");
            return r != 0 ? r : LIBUSB_ERROR_IO;
        }
        at += static_cast<unsigned long>(piece);
    }
    r = libusb_bulk_transfer(handle, kEndpointIn, csw, sizeof csw, &done, kNoTimeout);
    if (r != 0)
    {
        printf("libusb_bulk_transfer_recv_0 err3 ret = %d, 1 = %d\n", r, done);
        printf("scsi send error\n");
        return r;
    }
    if (done != static_cast<int>(sizeof csw))
    {
        printf("usb_bulk_read err 4 , r= %d\n", done);
        printf("scsi send error\n");
        return LIBUSB_ERROR_IO;
    }
    // The last byte of the status wrapper is the result, and anything but 0 means that the device
    // did not accept the command, so no answer is fetched.
    if (csw[12] != 0)
    {
        printf("usb_bulk_read err 5 , r=%d\n", csw[12]);
        printf("scsi send error\n");
        return LIBUSB_ERROR_IO;
    }

    const unsigned long capacity = *pulRespLen;
    makeCbw(cbw, static_cast<uint32_t>(capacity), 0x80, 0xFE);
    r = libusb_bulk_transfer(handle, kEndpointOut, cbw, sizeof cbw, &done, kNoTimeout);
    if (r != 0 || done != static_cast<int>(sizeof cbw))
    {
        printf(" err libusb_bulk_transfer recv ,r = %d\n", r);
        printf("scsi recv error\n");
        return r != 0 ? r : LIBUSB_ERROR_IO;
    }
    // The device may send less than the capacity; done then holds the real length, and that is no
    // error.
    r = libusb_bulk_transfer(handle, kEndpointIn, pbResp, static_cast<int>(capacity), &done,
                             kNoTimeout);
    if (r != 0)
    {
        printf(" err libusb_bulk_transfer recv ,r = %d\n", r);
        printf("scsi recv error\n");
        return r;
    }
    *pulRespLen = static_cast<unsigned long>(done);
    // The status wrapper still has to be taken off the endpoint below, or the next exchange would
    // read it in place of its own data.
    halfMillisecond();
    // The closing status wrapper is read but not judged.
    libusb_bulk_transfer(handle, kEndpointIn, csw, sizeof csw, &done, kNoTimeout);
    return 0;
}

bool CTQDevUMS::SharedHandleOpen()
{
    return g_bSharedOpen;
}

CTQDevUMS::CTQDevUMS() : m_ulLock(0), m_pContext(nullptr), m_hOwn(nullptr), m_pMatched(nullptr)
{
    m_ulDevType = TQ_DEVTYPE_UMS;
    // A null context marks the failure, and ListDevices() tests for it because libusb would take
    // null as its default context.
    if (libusb_init(&m_pContext) != 0)
        m_pContext = nullptr;
}

CTQDevUMS::~CTQDevUMS()
{
    // The shared handle dies with the context it was opened in.
    if (g_bSharedOpen && g_pSharedContext == m_pContext)
        closeShared();
    // Device references and handles belong to the context, so libusb_exit() comes last.
    if (m_pMatched != nullptr)
        libusb_unref_device(m_pMatched);
    if (m_pContext != nullptr)
        libusb_exit(m_pContext);
}

void CTQDevUMS::FreeListed(std::vector<ListedDevice>& found)
{
    for (ListedDevice& d : found)
        libusb_unref_device(d.pDevice);
    found.clear();
}

// Fills found with the keys that answered, each holding a device reference that the caller gives
// back through FreeListed(). That also applies after a failure, since entries found before it
// remain in the list.
unsigned long CTQDevUMS::ListDevices(std::vector<ListedDevice>& found)
{
    if (m_pContext == nullptr)
        return 1;
    libusb_device** list = nullptr;
    ssize_t n = libusb_get_device_list(m_pContext, &list);
    if (n < 0)
        return 1;
    unsigned long rv = 0;
    for (ssize_t i = 0; i < n; ++i)
    {
        libusb_device_descriptor desc;
        if (libusb_get_device_descriptor(list[i], &desc) != 0)
        {
            rv = 1;
            break;
        }
        if (desc.idVendor != TQ_KEY_USB_VID || desc.idProduct != TQ_KEY_USB_PID)
            continue;
        // A key that cannot be opened is left out and the listing goes on, whereas an unreadable
        // descriptor ends it with an error.
        if (libusb_open(list[i], &m_hOwn) != 0)
        {
            m_hOwn = nullptr;
            continue;
        }
        // A kernel driver bound to interface 0 would keep it from being claimed.
        if (libusb_kernel_driver_active(m_hOwn, 0) == 1)
            libusb_detach_kernel_driver(m_hOwn, 0);
        libusb_claim_interface(m_hOwn, 0);

        static const unsigned char kSerial[] = {0x00, 0xF6, 0x04, 0x00, 0x00};
        unsigned char answer[30];
        unsigned long answerLen = sizeof answer;
        int r = TQUmsExchange(g_bSharedOpen ? g_hShared : m_hOwn, kSerial, sizeof kSerial, answer,
                              &answerLen);
        if (r == 0 && answerLen >= 2 && answer[answerLen - 2] == 0x90 &&
            answer[answerLen - 1] == 0x00)
        {
            ListedDevice d;
            // Freeing the list below drops its own references, so this extra one keeps the device
            // alive for the caller.
            d.pDevice = libusb_ref_device(list[i]);
            d.strSerial.assign(reinterpret_cast<const char*>(answer), answerLen - 2);
            // The two status bytes are already off; this also cuts at the first zero. An answer of
            // A B 0 0 90 00 has length 6, leaves 4 bytes and ends up as AB.
            d.strSerial.resize(strnlen(d.strSerial.c_str(), d.strSerial.size()));
            found.push_back(d);
        }
        else
        {
            printf("TQEnumDevice, get device sn error! ");
        }
        libusb_release_interface(m_hOwn, 0);
        libusb_close(m_hOwn);
        m_hOwn = nullptr;
    }
    libusb_free_device_list(list, 1);
    return rv;
}

// The filters are ignored, as the vendor and product numbers already choose the devices. Without
// pszNames only the number of keys is returned.
unsigned long CTQDevUMS::TQEnumDevice(const char* const*, unsigned long,
                                      char (*pszNames)[TQ_DEV_NAME_LEN], unsigned long* pulCount)
{
    if (pulCount == nullptr)
        return TQ_ERROR_INVALID_ARG;
    try
    {
        std::vector<ListedDevice> found;
        unsigned long rv = ListDevices(found);
        if (rv != 0)
        {
            FreeListed(found);
            return rv;
        }
        if (pszNames == nullptr)
        {
            *pulCount = found.size();
        }
        else
        {
            unsigned long capacity = *pulCount != 0 ? *pulCount : TQ_DEV_ENUM_NAMES;
            unsigned long written = 0;
            for (const ListedDevice& d : found)
            {
                if (written >= capacity)
                    break;
                // A serial longer than the entry is cut, and the terminator is kept.
                snprintf(pszNames[written], TQ_DEV_NAME_LEN, "%s", d.strSerial.c_str());
                ++written;
            }
            *pulCount = written;
        }
        FreeListed(found);
        return TQ_OK;
    }
    catch (...)
    {
        return TQ_ERROR_GENERAL;
    }
}

unsigned long CTQDevUMS::TQOpenDevice(const char* szDevName)
{
    if (szDevName == nullptr)
        return TQ_ERROR_INVALID_ARG;
    try
    {
        std::vector<ListedDevice> found;
        unsigned long rv = ListDevices(found);
        if (rv != 0)
        {
            FreeListed(found);
            return rv;
        }
        libusb_device* match = nullptr;
        for (const ListedDevice& d : found)
        {
            if (d.strSerial == szDevName)
            {
                match = d.pDevice;
                break;
            }
        }
        if (match == nullptr)
        {
            FreeListed(found);
            return TQ_ERROR_DEVICE_NOT_FOUND;
        }
        // The old reference can go first even if it is for the same device, because found still
        // holds one until FreeListed() runs.
        if (m_pMatched != nullptr)
            libusb_unref_device(m_pMatched);
        m_pMatched = libusb_ref_device(match);
        FreeListed(found);

        if (!g_bSharedOpen)
        {
            libusb_device_handle* h = nullptr;
            if (libusb_open(m_pMatched, &h) != 0)
                return TQ_ERROR_DEVICE_OPEN;
            if (libusb_kernel_driver_active(h, 0) == 1)
                libusb_detach_kernel_driver(h, 0);
            // The globals are set only after the claim succeeded, so a failed open leaves no
            // half-open shared handle.
            if (libusb_claim_interface(h, 0) != 0)
            {
                libusb_close(h);
                return TQ_ERROR_DEVICE_OPEN;
            }
            g_hShared = h;
            g_bSharedOpen = true;
            // The destructor compares this with its own context to know whether it has to close
            // the handle.
            g_pSharedContext = m_pContext;
        }
        m_dwOpened = 1;
        if (m_szDevName[0] == '\0')
            snprintf(m_szDevName, sizeof m_szDevName, "%s", szDevName);
        return TQ_OK;
    }
    catch (...)
    {
        return TQ_ERROR_GENERAL;
    }
}

// This ends the handle for the whole process, not just for this object. The matched device
// reference stays until the next open or the destructor.
unsigned long CTQDevUMS::TQCloseDevice()
{
    if (g_bSharedOpen)
        closeShared();
    m_dwOpened = 0;
    return TQ_OK;
}

unsigned long CTQDevUMS::TQTransmitAPDU(const unsigned char* pbCmd, unsigned long ulCmdLen,
                                        unsigned char* pbResp, unsigned long* pulRespLen)
{
    libusb_device_handle* h = g_bSharedOpen ? g_hShared : m_hOwn;
    if (h == nullptr)
        return TQ_ERROR_INVALID_HANDLE;
    if (pbCmd == nullptr || pbResp == nullptr || pulRespLen == nullptr)
        return TQ_ERROR_INVALID_ARG;
    // A negative libusb error turns into a very large value: LIBUSB_ERROR_IO, which is -1, becomes
    // the largest unsigned long.
    return static_cast<unsigned long>(
        static_cast<long>(TQUmsExchange(h, pbCmd, ulCmdLen, pbResp, pulRespLen)));
}

unsigned long CTQDevUMS::TQResetDevice(unsigned char* pbATR, unsigned long* pulATRLen)
{
    static const unsigned char kReset[] = {0x80, 0x74, 0x00, 0x00, 0x00};
    unsigned long rv = TQTransmitAPDU(kReset, sizeof kReset, pbATR, pulATRLen);
    // The result is tested first because null pointers were already refused by TQTransmitAPDU()
    // and must not be read here. An answer of 12 bytes ending in 90 00 is reported as 10.
    if (rv == TQ_OK && *pulATRLen >= 2 && pbATR[*pulATRLen - 2] == 0x90 &&
        pbATR[*pulATRLen - 1] == 0x00)
        *pulATRLen -= 2;
    return rv;
}
