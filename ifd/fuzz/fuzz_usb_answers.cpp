// libFuzzer target: the reader driver's USB framing against a key whose every
// transfer result and every byte it sends back come from the input: stalls,
// errors, short writes, status wrappers anywhere (with the channel's tag or
// another), sense data, busy and still-working answers, answers of any length.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <libusb.h>

#include "FuzzInput.h"
#include "UsbFraming.h"
#include "fakeusb.h"

namespace
{
const uint8_t kIn = 0x81, kOut = 0x02;

struct Script
{
    FuzzInput in;
    uint32_t tag = 0;  // of the last command wrapper the driver sent
};

int Transfer(void* user, unsigned char ep, unsigned char* data, int length, int* transferred,
             unsigned int)
{
    Script& s = *static_cast<Script*>(user);
    if (s.in.Empty())
        return (ep & 0x80) ? LIBUSB_ERROR_TIMEOUT : LIBUSB_ERROR_NO_DEVICE;
    const uint8_t op = s.in.Byte();
    switch (op & 3)
    {
        case 1:
            return LIBUSB_ERROR_PIPE;
        case 2:
            return (op & 4) ? LIBUSB_ERROR_NO_DEVICE : LIBUSB_ERROR_TIMEOUT;
        default:
            break;
    }
    if (!(ep & 0x80))
    {
        if (length == 31 && memcmp(data, "USBC", 4) == 0)
            memcpy(&s.tag, data + 4, 4);
        *transferred = (op & 3) == 3 ? static_cast<int>(s.in.Byte()) % (length + 1) : length;
        return 0;
    }
    std::vector<uint8_t> answer = s.in.Bytes(4200);
    // Most status wrappers carry the channel's tag, as a key's do.
    if (op & 0x10)
    {
        for (size_t k = 0; k + 8 <= answer.size(); ++k)
            if (memcmp(answer.data() + k, "USBS", 4) == 0)
                memcpy(answer.data() + k + 4, &s.tag, 4);
    }
    size_t n = answer.size() < static_cast<size_t>(length) ? answer.size() : length;
    if (n > 0)
        memcpy(data, answer.data(), n);
    *transferred = static_cast<int>(n);
    return n < answer.size() ? LIBUSB_ERROR_OVERFLOW : 0;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Short waits and bounds: every loop of the framing ends within a few turns.
    g_usbTiming = UsbTiming{0, 0, 0, 3, 3, 3, 3};
    Script script{FuzzInput(data, size)};
    fakeusb_reset();
    fakeusb_device* dev = fakeusb_add_device(0x1209, 0x000B, 1, 2);
    fakeusb_add_interface(dev, 0, LIBUSB_CLASS_MASS_STORAGE, kIn, kOut, 0);
    fakeusb_set_handler(dev, Transfer, &script);
    libusb_device** list = nullptr;
    libusb_device_handle* handle = nullptr;
    if (libusb_get_device_list(nullptr, &list) != 1 || libusb_open(list[0], &handle) != 0)
    {
        libusb_free_device_list(list, 1);
        return 0;
    }
    libusb_free_device_list(list, 1);
    libusb_claim_interface(handle, 0);
    UsbRecord& rec = g_usbDevice[0];
    memset(&rec, 0, sizeof rec);
    rec.handle = handle;
    rec.bus = 1;
    rec.address = 2;
    rec.bulkIn = kIn;
    rec.bulkOut = kOut;
    rec.openedCount = 1;
    rec.countRef = &rec.openedCount;

    unsigned char buffer[IFD_ANSWER_AREA];
    for (int step = 0; step < 8 && !script.in.Empty(); ++step)
    {
        const uint8_t what = script.in.Byte();
        if (what % 3 == 0)
        {
            std::vector<uint8_t> apdu = script.in.Bytes(300);
            WritePort(0, static_cast<unsigned int>(apdu.size()), apdu.data());
        }
        else
        {
            unsigned int len = script.in.Number(2) % (sizeof buffer + 1);
            const unsigned int capacity = len;
            int rv = what % 3 == 1 ? ReadPort(0, &len, buffer) : PowerUpToken(0, &len, buffer);
            // Nothing is ever reported beyond the buffer given.
            if (rv == STATUS_SUCCESS && len > capacity)
                __builtin_trap();
        }
    }
    CloseUsb(0);
    return 0;
}
