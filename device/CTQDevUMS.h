// The direct USB device: the key's mass-storage interface reached with libusb
// and the vendor command blocks, without a PC/SC daemon. The factory never
// makes it; it is kept complete in the library.
#ifndef TQ_CTQDEVUMS_H
#define TQ_CTQDEVUMS_H

#include <string>
#include <vector>

#include <libusb.h>

#include "CTQDevice.h"

class CTQDevUMS : public CTQDevice
{
public:
    CTQDevUMS();
    ~CTQDevUMS() override;

    unsigned long TQOpenDevice(const char* szDevName) override;
    unsigned long TQCloseDevice() override;
    unsigned long TQTransmitAPDU(const unsigned char* pbCmd, unsigned long ulCmdLen,
                                 unsigned char* pbResp, unsigned long* pulRespLen) override;
    unsigned long TQResetDevice(unsigned char* pbATR, unsigned long* pulATRLen) override;
    unsigned long TQEnumDevice(const char* const* ppszFilters, unsigned long ulFilterNum,
                               char (*pszNames)[TQ_DEV_NAME_LEN], unsigned long* pulCount) override;

    // The APDU lock hooks do nothing: the token kernel serialises the device.
    void LockApdu() {}
    void UnlockApdu() {}

    unsigned long m_ulLock;

    // Whether this process's shared handle is open (tests).
    static bool SharedHandleOpen();

private:
    struct ListedDevice
    {
        libusb_device* pDevice;
        std::string strSerial;
    };

    // Lists the attached keys by serial number; 0, or 1 when a descriptor
    // cannot be read.
    unsigned long ListDevices(std::vector<ListedDevice>& found);
    void FreeListed(std::vector<ListedDevice>& found);

    libusb_context* m_pContext;
    libusb_device_handle* m_hOwn;  // open only while listing
    libusb_device* m_pMatched;     // the device of the last open
};

// One exchange in this device's framing over an open handle: 0 or the libusb code.
int TQUmsExchange(libusb_device_handle* handle, const unsigned char* pbCmd, unsigned long ulCmdLen,
                  unsigned char* pbResp, unsigned long* pulRespLen);

// Prints a line of 38 '-', the title with the length, and the bytes in hex.
void TQUmsPrintBuffer(const char* title, int length, const unsigned char* data);

#endif
