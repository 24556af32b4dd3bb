// The device interface of libTQDevice: one abstract device through which every
// APDU reaches a key.
//
// Objects are made and destroyed only by libTQDevice (TQCreateDevInstance /
// TQDestroyDevInstance, TQDeviceApi.h), so that they never cross the library's
// allocator. Callers use the five virtual operations, whose vtable slots come
// first and in this order, and read and write the public data directly; the
// layout of both is shared between libraries and fixed below.
#ifndef TQ_CTQDEVICE_H
#define TQ_CTQDEVICE_H

#include <stddef.h>
#include <stdint.h>

// Device types (bits of the factory's argument, and the value of m_ulDevType).
#define TQ_DEVTYPE_PCSC 0x1UL    // PC/SC reader of the private daemon
#define TQ_DEVTYPE_UMS  0x10UL   // USB mass-storage key reached directly
#define TQ_DEVTYPE_HID  0x100UL  // asked for by the token kernel, never made

#define TQ_DEV_NAME_LEN   260  // m_szDevName, m_szText and every enumeration name buffer
#define TQ_DEV_ATTR_LEN   36   // room of the attribute record
#define TQ_DEV_ATR_KEPT   32   // bytes of the ATR that TQResetDevice keeps as attribute
#define TQ_DEV_ENUM_NAMES 10   // name buffers assumed when TQEnumDevice is told none

// m_ulKernelData[0] and [1] are the kernel's own; [TQ_DEV_WORD_DEADLINE] is
// set by the caller before each operation: the monotonic time (CLOCK_MONOTONIC,
// in milliseconds) by which a wait for a reader that another connection holds
// gives up (SCARD_E_SHARING_VIOLATION); 0 lets the device bound it itself
// (TQ_DEV_DEFAULT_WAIT_MS).
#define TQ_DEV_WORD_DEADLINE   2
#define TQ_DEV_DEFAULT_WAIT_MS 30000

class CTQDevice
{
public:
    // Connects to the named device (a PC/SC reader name, or a key's serial
    // number for the USB device) and sets m_dwOpened; stores the name in
    // m_szDevName when that is still empty. 0 or a code.
    virtual unsigned long TQOpenDevice(const char* szDevName) = 0;

    // Disconnects; clears the attribute record, m_dwOpened and m_lSlotID.
    virtual unsigned long TQCloseDevice() = 0;

    // One APDU. *pulRespLen holds the capacity of pbResp on entry and the
    // answer's length, SW1 SW2 included, on return.
    virtual unsigned long TQTransmitAPDU(const unsigned char* pbCmd, unsigned long ulCmdLen,
                                         unsigned char* pbResp, unsigned long* pulRespLen) = 0;

    // Resets the key and answers its ATR (*pulATRLen: capacity in, length
    // out); the PC/SC device also keeps it in the attribute record.
    virtual unsigned long TQResetDevice(unsigned char* pbATR, unsigned long* pulATRLen) = 0;

    // Lists the devices present whose names match any of the ulFilterNum
    // filter lists (';'-separated words; no lists: every device).
    // pszNames null: counts only, adding the number to *pulCount (which the
    // caller sets to 0 first).
    // pszNames given: *pulCount holds the number of name buffers on entry
    // (0 means TQ_DEV_ENUM_NAMES) and the number of names written on return;
    // nothing is written past the buffers.
    virtual unsigned long TQEnumDevice(const char* const* ppszFilters, unsigned long ulFilterNum,
                                       char (*pszNames)[TQ_DEV_NAME_LEN],
                                       unsigned long* pulCount) = 0;

    // Releases the device's connection. Declared after the operations so that
    // they keep the first five vtable slots.
    virtual ~CTQDevice() {}

    // Public data, in this order: the token kernel reads and writes it.
    uint64_t m_ulDevType;                    // TQ_DEVTYPE_PCSC or TQ_DEVTYPE_UMS
    char m_szDevName[TQ_DEV_NAME_LEN];       // device name
    unsigned char m_bAttr[TQ_DEV_ATTR_LEN];  // key's attribute record (ATR or 00 F6 answer)
    uint64_t m_ulAttrLen;                    // its length
    char m_szText[TQ_DEV_NAME_LEN];          // cleared at close, otherwise unused here
    uint32_t m_dwOpened;                     // 1 after a successful open, 0 after close
    int64_t m_lSlotID;                       // kernel's slot number, -1 for none
    uint64_t m_ulKernelData[3];              // the kernel's words (TQ_DEV_WORD_DEADLINE below)

protected:
    CTQDevice()
        : m_ulDevType(0),
          m_szDevName(),
          m_bAttr(),
          m_ulAttrLen(0),
          m_szText(),
          m_dwOpened(0),
          m_lSlotID(-1),
          m_ulKernelData()
    {
    }

private:
    CTQDevice(const CTQDevice&) = delete;
    CTQDevice& operator=(const CTQDevice&) = delete;
};

// The layout is read across libraries: pin it down (LP64, Itanium C++ ABI).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(sizeof(void*) == 8, "CTQDevice layout is fixed for LP64");
static_assert(offsetof(CTQDevice, m_ulDevType) == 8, "CTQDevice layout");
static_assert(offsetof(CTQDevice, m_szDevName) == 16, "CTQDevice layout");
static_assert(offsetof(CTQDevice, m_bAttr) == 276, "CTQDevice layout");
static_assert(offsetof(CTQDevice, m_ulAttrLen) == 312, "CTQDevice layout");
static_assert(offsetof(CTQDevice, m_szText) == 320, "CTQDevice layout");
static_assert(offsetof(CTQDevice, m_dwOpened) == 580, "CTQDevice layout");
static_assert(offsetof(CTQDevice, m_lSlotID) == 584, "CTQDevice layout");
static_assert(offsetof(CTQDevice, m_ulKernelData) == 592, "CTQDevice layout");
static_assert(sizeof(CTQDevice) == 616, "CTQDevice layout");
#pragma GCC diagnostic pop

#endif
