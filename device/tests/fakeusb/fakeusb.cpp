/*
 * Answers a subset of the libusb-1.0 calls from device records in memory, so that code using them
 * runs without hardware. Tests fill the bus through the fakeusb_ functions; the libusb_ functions
 * then list, open and claim the same records, because a libusb_device pointer here is a cast
 * fakeusb_device pointer. Bulk transfers end in the handler set for the device, which decides data
 * and result. Counters for open handles, contexts, detach and clear-halt calls let a test check
 * what its subject did.
 */
#include "fakeusb.h"

#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <set>
#include <vector>

#pragma GCC visibility push(default)
#include <libusb.h>
#pragma GCC visibility pop

struct FakeInterface
{
    uint8_t number;
    uint8_t cls;
    // A zero address means the endpoint is absent, and the config descriptor leaves it out.
    uint8_t endpoints[3];  // bulk in, bulk out, interrupt in
};

struct fakeusb_device
{
    uint16_t vid, pid;
    uint8_t bus, address;
    std::vector<FakeInterface> interfaces;
    fakeusb_transfer_fn handler = nullptr;
    void* user = nullptr;
    // A non-zero openResult, claimResult or detachResult is returned unchanged by the matching
    // libusb call, which then leaves handles, claims and the driver flag as they were.
    int openResult = 0, claimResult = 0, detachResult = 0, kernelActive = 0;
    int detachCalls = 0, clearHaltCalls = 0;
    bool gone = false;  // left the bus: not listed, its handles fail
    // Device-wide view of the claims; each handle also keeps its own set, so that closing it can
    // drop what it still holds.
    std::set<int> claimed;
    // Bookkeeping only: reaching zero frees nothing, and the record lives until fakeusb_reset.
    int refs = 0;
};

struct libusb_device_handle
{
    fakeusb_device* dev;
    std::set<int> claimed;
};

struct libusb_context
{
    int dummy;
};

namespace
{
std::recursive_mutex g_lock;
// A list rather than a vector, because callers hold pointers to the elements and adding a device
// must not move the earlier ones.
std::list<fakeusb_device> g_devices;
int g_openHandles = 0;
int g_contexts = 0;

fakeusb_device* asDev(libusb_device* d)
{
    return reinterpret_cast<fakeusb_device*>(d);
}
}  // namespace

#pragma GCC visibility push(default)
extern "C" {
// Destroys the records, so device pointers, device lists and handles obtained earlier must not be
// used afterwards. The handle and context counts keep their values.
void fakeusb_reset(void)
{
    std::lock_guard<std::recursive_mutex> l(g_lock);
    g_devices.clear();
}

fakeusb_device* fakeusb_add_device(uint16_t vid, uint16_t pid, uint8_t bus, uint8_t address)
{
    std::lock_guard<std::recursive_mutex> l(g_lock);
    g_devices.emplace_back();
    fakeusb_device* d = &g_devices.back();
    d->vid = vid;
    d->pid = pid;
    d->bus = bus;
    d->address = address;
    return d;
}

void fakeusb_add_interface(fakeusb_device* dev, uint8_t number, uint8_t cls, uint8_t bulkIn,
                           uint8_t bulkOut, uint8_t interruptIn)
{
    dev->interfaces.push_back(FakeInterface{number, cls, {bulkIn, bulkOut, interruptIn}});
}

void fakeusb_set_handler(fakeusb_device* dev, fakeusb_transfer_fn fn, void* user)
{
    dev->handler = fn;
    dev->user = user;
}

void fakeusb_unplug(fakeusb_device* dev)
{
    std::lock_guard<std::recursive_mutex> l(g_lock);
    // The record stays in the list, so handles that are still open can be closed normally while
    // their transfers report no device.
    dev->gone = true;
}

void fakeusb_set_open_result(fakeusb_device* dev, int result)
{
    dev->openResult = result;
}
void fakeusb_set_claim_result(fakeusb_device* dev, int result)
{
    dev->claimResult = result;
}
void fakeusb_set_detach_result(fakeusb_device* dev, int result)
{
    dev->detachResult = result;
}
void fakeusb_set_kernel_driver_active(fakeusb_device* dev, int active)
{
    dev->kernelActive = active;
}
int fakeusb_open_handles(void)
{
    return g_openHandles;
}
int fakeusb_claimed(fakeusb_device* dev, uint8_t number)
{
    return dev->claimed.count(number) != 0;
}
int fakeusb_detach_calls(fakeusb_device* dev)
{
    return dev->detachCalls;
}
int fakeusb_clear_halt_calls(fakeusb_device* dev)
{
    return dev->clearHaltCalls;
}
int fakeusb_live_contexts(void)
{
    return g_contexts;
}

// libusb-1.0 calls that the system's code uses.

int libusb_init(libusb_context** ctx)
{
    std::lock_guard<std::recursive_mutex> l(g_lock);
    // Counted even when the caller passes no ctx; the matching libusb_exit(nullptr) lowers the
    // count, and its delete of null does nothing.
    ++g_contexts;
    if (ctx != nullptr)
        *ctx = new libusb_context{0};
    return 0;
}

void libusb_exit(libusb_context* ctx)
{
    std::lock_guard<std::recursive_mutex> l(g_lock);
    --g_contexts;
    delete ctx;
}

ssize_t libusb_get_device_list(libusb_context*, libusb_device*** list)
{
    std::lock_guard<std::recursive_mutex> l(g_lock);
    // The extra zeroed slot is the null terminator at which libusb_free_device_list stops. With
    // three devices, one of them unplugged, four slots are allocated, two are filled and 2 is
    // returned.
    libusb_device** out =
        static_cast<libusb_device**>(calloc(g_devices.size() + 1, sizeof(libusb_device*)));
    size_t i = 0;
    for (fakeusb_device& d : g_devices)
    {
        if (d.gone)
            continue;
        // This reference is dropped by libusb_free_device_list only if unrefDevices is set;
        // otherwise the caller must unref each device.
        ++d.refs;
        out[i++] = reinterpret_cast<libusb_device*>(&d);
    }
    *list = out;
    return static_cast<ssize_t>(i);
}

void libusb_free_device_list(libusb_device** list, int unrefDevices)
{
    std::lock_guard<std::recursive_mutex> l(g_lock);
    if (list == nullptr)
        return;
    if (unrefDevices)
    {
        for (libusb_device** p = list; *p; ++p)
            --asDev(*p)->refs;
    }
    free(list);
}

libusb_device* libusb_ref_device(libusb_device* dev)
{
    std::lock_guard<std::recursive_mutex> l(g_lock);
    ++asDev(dev)->refs;
    return dev;
}

void libusb_unref_device(libusb_device* dev)
{
    std::lock_guard<std::recursive_mutex> l(g_lock);
    if (dev != nullptr)
        --asDev(dev)->refs;
}

int libusb_get_device_descriptor(libusb_device* dev, struct libusb_device_descriptor* desc)
{
    // Fields not set below read as zero, including the device class, which in USB means that the
    // class is given per interface.
    memset(desc, 0, sizeof *desc);
    desc->bLength = LIBUSB_DT_DEVICE_SIZE;
    desc->bDescriptorType = LIBUSB_DT_DEVICE;
    desc->idVendor = asDev(dev)->vid;
    desc->idProduct = asDev(dev)->pid;
    desc->bNumConfigurations = 1;
    return 0;
}

uint8_t libusb_get_bus_number(libusb_device* dev)
{
    return asDev(dev)->bus;
}
uint8_t libusb_get_device_address(libusb_device* dev)
{
    return asDev(dev)->address;
}

// An unplugged device fails before the scripted result is looked at, and *handle is written only
// on success.
int libusb_open(libusb_device* dev, libusb_device_handle** handle)
{
    std::lock_guard<std::recursive_mutex> l(g_lock);
    if (asDev(dev)->gone)
        return LIBUSB_ERROR_NO_DEVICE;
    if (asDev(dev)->openResult != 0)
        return asDev(dev)->openResult;
    *handle = new libusb_device_handle{asDev(dev), {}};
    ++asDev(dev)->refs;
    ++g_openHandles;
    return 0;
}

void libusb_close(libusb_device_handle* handle)
{
    std::lock_guard<std::recursive_mutex> l(g_lock);
    if (handle == nullptr)
        return;
    // Claims not released before closing are withdrawn here, so fakeusb_claimed no longer sees
    // them.
    for (int n : handle->claimed)
        handle->dev->claimed.erase(n);
    --handle->dev->refs;
    --g_openHandles;
    delete handle;
}

// Builds a tree of separate allocations, config to interfaces to one alternate setting each to
// endpoints, which libusb_free_config_descriptor must take apart.
int libusb_get_active_config_descriptor(libusb_device* dev,
                                        struct libusb_config_descriptor** config)
{
    fakeusb_device* d = asDev(dev);
    auto* c = static_cast<libusb_config_descriptor*>(calloc(1, sizeof(libusb_config_descriptor)));
    c->bNumInterfaces = static_cast<uint8_t>(d->interfaces.size());
    // One spare element keeps the allocation non-empty for a device without interfaces.
    auto* itfs =
        static_cast<libusb_interface*>(calloc(d->interfaces.size() + 1, sizeof(libusb_interface)));
    for (size_t i = 0; i < d->interfaces.size(); ++i)
    {
        const FakeInterface& f = d->interfaces[i];
        auto* alt = static_cast<libusb_interface_descriptor*>(
            calloc(1, sizeof(libusb_interface_descriptor)));
        alt->bInterfaceNumber = f.number;
        alt->bInterfaceClass = f.cls;
        auto* eps =
            static_cast<libusb_endpoint_descriptor*>(calloc(3, sizeof(libusb_endpoint_descriptor)));
        // Packs the present endpoints without gaps: addresses 0x81, 0, 0x85 give eps[0] bulk 0x81,
        // eps[1] interrupt 0x85 and bNumEndpoints 2.
        uint8_t n = 0;
        if (f.endpoints[0])
        {
            eps[n].bEndpointAddress = f.endpoints[0];
            eps[n++].bmAttributes = LIBUSB_TRANSFER_TYPE_BULK;
        }
        if (f.endpoints[1])
        {
            eps[n].bEndpointAddress = f.endpoints[1];
            eps[n++].bmAttributes = LIBUSB_TRANSFER_TYPE_BULK;
        }
        if (f.endpoints[2])
        {
            eps[n].bEndpointAddress = f.endpoints[2];
            eps[n++].bmAttributes = LIBUSB_TRANSFER_TYPE_INTERRUPT;
        }
        alt->bNumEndpoints = n;
        alt->endpoint = eps;
        itfs[i].altsetting = alt;
        itfs[i].num_altsetting = 1;
    }
    c->interface = itfs;
    *config = c;
    return 0;
}

void libusb_free_config_descriptor(struct libusb_config_descriptor* config)
{
    if (config == nullptr)
        return;
    // Frees from the inside out, since each block holds the only pointer to the next level.
    for (uint8_t i = 0; i < config->bNumInterfaces; ++i)
    {
        const libusb_interface& itf = config->interface[i];
        free(const_cast<libusb_endpoint_descriptor*>(itf.altsetting[0].endpoint));
        free(const_cast<libusb_interface_descriptor*>(itf.altsetting));
    }
    free(const_cast<libusb_interface*>(config->interface));
    free(config);
}

// The interface number is ignored: one flag stands for the whole device.
int libusb_kernel_driver_active(libusb_device_handle* handle, int)
{
    return handle->dev->kernelActive;
}

int libusb_detach_kernel_driver(libusb_device_handle* handle, int)
{
    // Counted before any check, so failed attempts show too. A successful detach clears the flag,
    // and a second one then gets LIBUSB_ERROR_NOT_FOUND.
    ++handle->dev->detachCalls;
    if (handle->dev->detachResult != 0)
        return handle->dev->detachResult;
    if (!handle->dev->kernelActive)
        return LIBUSB_ERROR_NOT_FOUND;
    handle->dev->kernelActive = 0;
    return 0;
}

int libusb_claim_interface(libusb_device_handle* handle, int number)
{
    std::lock_guard<std::recursive_mutex> l(g_lock);
    if (handle->dev->claimResult != 0)
        return handle->dev->claimResult;
    // Claiming a number again through the same handle succeeds and changes nothing, as both are
    // sets.
    handle->claimed.insert(number);
    handle->dev->claimed.insert(number);
    return 0;
}

int libusb_release_interface(libusb_device_handle* handle, int number)
{
    std::lock_guard<std::recursive_mutex> l(g_lock);
    // Only this handle's own claim counts; a number claimed through another handle gives
    // LIBUSB_ERROR_NOT_FOUND.
    if (handle->claimed.erase(number) == 0)
        return LIBUSB_ERROR_NOT_FOUND;
    handle->dev->claimed.erase(number);
    return 0;
}

int libusb_clear_halt(libusb_device_handle* handle, unsigned char)
{
    ++handle->dev->clearHaltCalls;
    return 0;
}

int libusb_bulk_transfer(libusb_device_handle* handle, unsigned char endpoint, unsigned char* data,
                         int length, int* transferred, unsigned int timeout)
{
    // Lets the caller pass null for transferred, while the handler always gets a valid pointer,
    // preset to 0 for transfers that fail early.
    int dummy = 0;
    int* done = transferred ? transferred : &dummy;
    *done = 0;
    fakeusb_device* d = handle->dev;
    if (d->gone)
        return LIBUSB_ERROR_NO_DEVICE;
    // A device without a handler behaves as a silent one, but the timeout is reported at once,
    // without waiting.
    if (d->handler == nullptr)
        return LIBUSB_ERROR_TIMEOUT;
    // Both directions arrive here, told apart by the endpoint's top bit. g_lock is not held, so a
    // slow handler does not block calls on other threads.
    return d->handler(d->user, endpoint, data, length, done, timeout);
}

}  // extern "C"
#pragma GCC visibility pop
