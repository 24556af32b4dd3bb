// A scripted stand-in of libusb-1.0 for the unit tests: the devices on its
// "bus" are made by the test, and every bulk transfer goes to the device's
// handler. Built under the file name libusb-1.0.so.0, so that code linked
// against libusb (the reader driver, the direct USB device) runs on it.
#ifndef TQ_FAKEUSB_H
#define TQ_FAKEUSB_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct fakeusb_device fakeusb_device;

// One bulk transfer: OUT gets the bytes sent, IN fills data. Returns a
// libusb result code and sets *transferred.
typedef int (*fakeusb_transfer_fn)(void* user, unsigned char endpoint, unsigned char* data,
                                   int length, int* transferred, unsigned int timeout);

// Removes every device; open handles must have been closed.
void fakeusb_reset(void);
fakeusb_device* fakeusb_add_device(uint16_t vid, uint16_t pid, uint8_t bus, uint8_t address);
// An interface with its first alternate setting of class cls and up to three
// endpoints (0: none).
void fakeusb_add_interface(fakeusb_device* dev, uint8_t number, uint8_t cls, uint8_t bulkIn,
                           uint8_t bulkOut, uint8_t interruptIn);
void fakeusb_set_handler(fakeusb_device* dev, fakeusb_transfer_fn fn, void* user);

// The device leaves the bus: it is no longer listed, opened or reached
// (transfers of open handles answer LIBUSB_ERROR_NO_DEVICE); its record stays.
void fakeusb_unplug(fakeusb_device* dev);

// Results the next calls give (0: success).
void fakeusb_set_open_result(fakeusb_device* dev, int result);
void fakeusb_set_claim_result(fakeusb_device* dev, int result);
void fakeusb_set_detach_result(fakeusb_device* dev, int result);
void fakeusb_set_kernel_driver_active(fakeusb_device* dev, int active);

// What happened.
int fakeusb_open_handles(void);
int fakeusb_claimed(fakeusb_device* dev, uint8_t number);
int fakeusb_detach_calls(fakeusb_device* dev);
int fakeusb_clear_halt_calls(fakeusb_device* dev);
int fakeusb_live_contexts(void);

#ifdef __cplusplus
}
#endif

#endif
