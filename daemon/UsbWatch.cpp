/*
 * Turns USB arrivals and removals of the key into enumerations, and counts the keys already
 * plugged in. Prepare has to come first: without it CountKeys gives 0 and Start does nothing.
 * Start then either leaves the default libusb context to a detached thread, which releases it
 * after its loop, or releases it itself, so the count belongs before Start. The callbacks only
 * pass the event on to slotsync, whose own threads talk to the token.
 */
#include "UsbWatch.h"

#include <cstdio>
#include <system_error>
#include <thread>

#include <libusb.h>

#include "SlotManager.h"
#include "SlotSync.h"
#include "TQLog.h"

namespace usbwatch
{
namespace
{
const int kKeyVendorId = TQ_KEY_USB_VID;
const int kKeyProductId = TQ_KEY_USB_PID;

bool g_initialised = false;
bool g_registered = false;

// A device whose descriptor cannot be read is none of the keys.
bool isKey(libusb_device* device, bool report)
{
    libusb_device_descriptor d;
    if (libusb_get_device_descriptor(device, &d) != LIBUSB_SUCCESS)
    {
        if (report)
            fprintf(stderr, "Error getting device descriptor\n");
        return false;
    }
    return d.idVendor == kKeyVendorId && d.idProduct == kKeyProductId;
}

int hotplug_callback(libusb_context*, libusb_device* device, libusb_hotplug_event, void*)
{
    if (isKey(device, true))
    {
        TQ_DAEMON_LOG(1, "---------runThreadEnumDevice(ADD)");
        slotsync::runThreadEnumDevice(g_nPostions_add);
    }
    // Zero keeps the callback registered; libusb drops one that returns 1.
    return 0;
}

int hotplug_callback_detach(libusb_context*, libusb_device* device, libusb_hotplug_event, void*)
{
    if (isKey(device, true))
    {
        TQ_DAEMON_LOG(1, "---------runThreadEnumDevice(DEL)");
        slotsync::runThreadEnumDevice(g_nPostions_del);
    }
    return 0;
}

void threadLinuxKernelDeviceHotplugEvent()
{
    while (g_nThreadExit.load() == 0)
    {
        // Blocks while the callbacks run from inside it, so g_nThreadExit is looked at only
        // between two calls.
        int rc = libusb_handle_events(nullptr);
        if (rc < 0)
            printf("libusb_handle_events() failed: %s\n", libusb_error_name(rc));
    }
    libusb_exit(nullptr);
}
}  // namespace

bool Prepare()
{
    int rc = libusb_init(nullptr);
    if (rc < 0)
    {
        printf("failed to initialise libusb: %s\n", libusb_error_name(rc));
        return false;
    }
    g_initialised = true;
    if (!libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG))
    {
        // Still true: libusb works, so the keys can be counted, and Start releases it as
        // g_registered stays false.
        printf("Hotplug capabilites are not supported on this platform\n");
        return true;
    }
    libusb_hotplug_callback_handle handles[2];
    // Without the enumerate flag, keys already plugged in cause no arrival call; only CountKeys
    // sees them.
    rc = libusb_hotplug_register_callback(
        nullptr, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, LIBUSB_HOTPLUG_NO_FLAGS, kKeyVendorId,
        kKeyProductId, LIBUSB_HOTPLUG_MATCH_ANY, hotplug_callback, nullptr, &handles[0]);
    if (rc != LIBUSB_SUCCESS)
    {
        fprintf(stderr, "Error registering callback 0\n");
        return true;
    }
    rc = libusb_hotplug_register_callback(
        nullptr, LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, LIBUSB_HOTPLUG_NO_FLAGS, kKeyVendorId,
        kKeyProductId, LIBUSB_HOTPLUG_MATCH_ANY, hotplug_callback_detach, nullptr, &handles[1]);
    if (rc != LIBUSB_SUCCESS)
    {
        fprintf(stderr, "Error registering callback 1\n");
        // Both callbacks or neither: arrivals alone would raise the expected count with no removal
        // to lower it.
        libusb_hotplug_deregister_callback(nullptr, handles[0]);
        return true;
    }
    g_registered = true;
    return true;
}

uint64_t CountKeys()
{
    if (!g_initialised)
        return 0;
    libusb_device** list = nullptr;
    ssize_t n = libusb_get_device_list(nullptr, &list);
    uint64_t count = 0;
    // On an error n is negative, so the loop is skipped and the count is 0.
    for (ssize_t i = 0; i < n; ++i)
        count += isKey(list[i], false) ? 1 : 0;
    if (list != nullptr)
        libusb_free_device_list(list, 1);
    return count;
}

bool Start()
{
    if (!g_initialised)
        return true;
    if (!g_registered)
    {
        libusb_exit(nullptr);
        // A later CountKeys then returns 0 instead of using the released context.
        g_initialised = false;
        return true;
    }
    try
    {
        std::thread(threadLinuxKernelDeviceHotplugEvent).detach();
        return true;
    }
    catch (const std::system_error&)
    {
        return false;
    }
}
}  // namespace usbwatch
