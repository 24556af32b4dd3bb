// The key on USB: the count of the keys present at start and the hotplug
// thread whose callbacks start an enumeration per arrival and removal of a
// device with the key's vendor and product id.
//
// libusb is set up once, before the count, on its default context, and the
// callbacks are registered before the count too, so that no key that comes
// meanwhile is missed; libusb_exit runs only after the hotplug loop.
#ifndef TQ_DAEMON_USB_WATCH_H
#define TQ_DAEMON_USB_WATCH_H

#include <cstdint>

namespace usbwatch
{
// libusb_init and the two callbacks. False when libusb cannot be set up (the
// daemon then runs without a count and without events).
bool Prepare();

// runEnumDevice: the devices of the key's ids on the bus now. A device whose
// descriptor cannot be read is skipped.
uint64_t CountKeys();

// Starts the detached hotplug thread when the callbacks are registered; else
// releases libusb. False when the thread cannot be started.
bool Start();
}  // namespace usbwatch

#endif
