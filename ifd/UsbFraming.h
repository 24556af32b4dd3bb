// The reader driver's side of the key's USB wire: Bulk-Only Transport with
// vendor command blocks (FD: an APDU goes out, FE: fetch the answer) and
// REQUEST SENSE for the busy and done answers.
#ifndef TQ_IFD_USB_FRAMING_H
#define TQ_IFD_USB_FRAMING_H

#include <cstdint>
#include <vector>

#include <libusb.h>

// Status values of this layer.
#define STATUS_SUCCESS        250
#define STATUS_NO_SUCH_DEVICE 249
#define STATUS_UNSUCCESSFUL   251
#define STATUS_COMM_ERROR     252
#define STATUS_TAG_MISMATCH   253

#define IFD_MAX_READERS 16
#define IFD_ANSWER_AREA 4096

// Sense codes (additional sense code and qualifier).
#define SENSE_BUSY 0xCACB
#define SENSE_DONE 0xCACD

struct UsbRecord
{
    libusb_device_handle* handle;
    uint8_t bus;
    uint8_t address;
    int32_t interfaceNumber;
    int32_t bulkIn;
    int32_t bulkOut;
    int32_t interrupt;
    int32_t openedCount;
    int32_t* countRef;
};

// Waits and bounds of the wire, in milliseconds unless named otherwise. The
// defaults are the key's; a bundle may shorten them (tests do).
struct UsbTiming
{
    unsigned int retryDelayMs;     // busy, not ready, and stalled transfers
    unsigned int pollDelayMs;      // the key answered 90 FF: still working
    unsigned int exchangeDelayUs;  // between sending an APDU and fetching the answer
    unsigned int busyAttempts;     // sends of one APDU while the key is busy
    unsigned int notReadyFetches;  // fetches answered "not ready" before giving up
    unsigned int workingPolls;     // fetches answered 90 FF before giving up
    unsigned int stallRetries;     // stalls cleared within one transfer
};

extern UsbTiming g_usbTiming;
extern UsbRecord g_usbDevice[IFD_MAX_READERS];

// Opens the device of the reader: name "usb:VID/PID" (optionally with
// "libudev:N" naming the interface), or null for the first device the bundle
// lists. STATUS_SUCCESS, STATUS_NO_SUCH_DEVICE, STATUS_UNSUCCESSFUL or
// STATUS_COMM_ERROR (a claim failed).
int OpenUsbByName(int reader, const char* name);
int CloseUsb(int reader);

// True for a name of the "usb:VID/PID" form whose ids the bundle lists.
bool UsbNameListed(const char* name);
// Bus and address ((bus << 8) | address) of every attached device; false
// when the list cannot be read.
bool UsbAttachedDevices(std::vector<uint16_t>& where);
// True when the reader has a device and it is among those attached.
bool UsbReaderAttached(int reader, const std::vector<uint16_t>& where);

int WritePort(int reader, unsigned int length, const unsigned char* apdu);
// *length: capacity of buffer on entry, the answer's length on return.
int ReadPort(int reader, unsigned int* length, unsigned char* buffer);
// 00 F6 00 00 00 and its answer; *length: capacity in, answer length out.
int PowerUpToken(int reader, unsigned int* length, unsigned char* answer);

// Lower steps, exposed for tests.
int BulkWriteAll(int reader, const unsigned char* data, int length);
int SendCbw(int reader, bool fromKey, uint32_t length, const unsigned char* block, int blockLen);
int ReceiveDataAndCsw(int reader, unsigned char* buffer, unsigned int capacity,
                      unsigned int* length, unsigned char* status);
int RequestSense(int reader, unsigned int* sense);

#endif
