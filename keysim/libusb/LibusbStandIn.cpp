// Test-only stand-in for libusb-1.0, loaded in place of the real library
// through the library path of the process. Every running simulator found
// through KEYSIM_USB_SOCKETS (':'-separated socket paths) and KEYSIM_USB_DIR
// (every "*.sock" in that folder) is one USB device on bus 1; its descriptors
// describe the key's mass-storage interface and its bulk transfers go over the
// simulator's socket. Hotplug events come from polling the simulators.
#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <poll.h>
#include <mutex>
#include <string>
#include <sys/time.h>
#include <vector>

#pragma GCC visibility push(default)
#include <libusb.h>
#pragma GCC visibility pop

#include "KeysimProtocol.h"

namespace proto = keysim::proto;

namespace
{
// What a simulator says about its USB side.
struct DeviceInfo
{
    std::string path;
    uint64_t plug = 0;
    uint16_t vid = 0;
    uint16_t pid = 0;
    std::string manufacturer;
    std::string product;
    std::string serial;
};
}  // namespace

struct libusb_device : DeviceInfo
{
    std::atomic<int> refs{1};
    uint8_t address = 0;
};

struct libusb_device_handle
{
    libusb_device* dev = nullptr;
    int fd = -1;
    std::mutex lock;
    std::vector<int> claimed;  // released before the socket closes, so a claim never outlives close
    // A request whose answer did not come within its time-out still gets one:
    // the answers owed are read and dropped before the next request, and the
    // bytes of an answer cut off by a time-out wait in the input buffer.
    unsigned owed = 0;
    std::vector<uint8_t> input;
    bool broken = false;  // a request was cut off on its way out
};

namespace
{
struct Hotplug
{
    int handle;
    int events;
    int vid;
    int pid;
    int cls;
    libusb_hotplug_callback_fn fn;
    void* user;
};
}  // namespace

struct libusb_context
{
    std::mutex lock;
    int refs = 1;
    std::vector<Hotplug> hotplugs;
    int nextHandle = 1;
    bool haveKnown = false;
    std::vector<libusb_device*> known;
    std::atomic<bool> interrupted{false};
};

namespace
{
const uint8_t kBus = 1;
const uint8_t kEpOut = 0x04;
const uint8_t kEpIn = 0x83;
const uint16_t kMaxPacket = 64;
const long kSocketDeadlineMs = 10000;

std::mutex g_lock;  // the device registry and the default context
std::vector<libusb_device*> g_registry;
libusb_context* g_default = nullptr;
int g_nextAddress = 2;

void Unref(libusb_device* dev)
{
    if (dev && --dev->refs == 0)
        delete dev;
}

long PollIntervalMs()
{
    const char* e = getenv("KEYSIM_USB_POLL_MS");
    long v = e ? atol(e) : 0;
    return v > 0 && v < 10000 ? v : 100;
}

std::vector<std::string> SocketPaths()
{
    std::vector<std::string> paths;
    if (const char* list = getenv("KEYSIM_USB_SOCKETS"))
    {
        std::string all = list;
        size_t at = 0;
        while (at <= all.size())
        {
            size_t colon = all.find(':', at);
            if (colon == std::string::npos)
                colon = all.size();
            if (colon > at)
                paths.push_back(all.substr(at, colon - at));
            at = colon + 1;
        }
    }
    if (const char* dir = getenv("KEYSIM_USB_DIR"))
    {
        std::vector<std::string> found;
        if (DIR* d = opendir(dir))
        {
            while (dirent* e = readdir(d))
            {
                std::string name = e->d_name;
                if (name.size() > 5 && name.compare(name.size() - 5, 5, ".sock") == 0)
                    found.push_back(std::string(dir) + "/" + name);
            }
            closedir(d);
        }
        std::sort(found.begin(), found.end());
        for (const std::string& p : found)
            if (std::find(paths.begin(), paths.end(), p) == paths.end())
                paths.push_back(p);
    }
    return paths;
}

// Asks one simulator who it is; false when nobody answers or the key is unplugged.
bool QueryInfo(const std::string& path, DeviceInfo& out)
{
    int fd = proto::Connect(path);
    if (fd < 0)
        return false;
    long deadline = proto::NowMs() + kSocketDeadlineMs;
    uint8_t type = 0;
    std::vector<uint8_t> reply;
    bool ok = proto::SendFrame(fd, proto::kInfo, {}, deadline) &&
              proto::RecvFrame(fd, type, reply, deadline) && type == proto::kInfo;
    close(fd);
    if (!ok)
        return false;
    std::string text(reply.begin(), reply.end());
    bool plugged = false;
    size_t at = 0;
    while (at < text.size())
    {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos)
            nl = text.size();
        std::string line = text.substr(at, nl - at);
        at = nl + 1;
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string k = line.substr(0, eq), v = line.substr(eq + 1);
        if (k == "plugged")
            plugged = v == "1";
        else if (k == "plug")
            out.plug = strtoull(v.c_str(), nullptr, 16);
        else if (k == "vid")
            out.vid = static_cast<uint16_t>(strtoul(v.c_str(), nullptr, 16));
        else if (k == "pid")
            out.pid = static_cast<uint16_t>(strtoul(v.c_str(), nullptr, 16));
        else if (k == "manufacturer")
            out.manufacturer = v;
        else if (k == "product")
            out.product = v;
        else if (k == "serial")
            out.serial = v;
    }
    out.path = path;
    return plugged && out.plug != 0;
}

// Device addresses are given out in this process as a host would: the next
// free one for every key that appears (a replugged key is a new device).
uint8_t NextAddress()
{
    for (int tries = 0; tries < 126; ++tries)
    {
        int a = g_nextAddress;
        g_nextAddress = g_nextAddress >= 127 ? 2 : g_nextAddress + 1;
        bool used = false;
        for (libusb_device* d : g_registry)
            used = used || d->address == a;
        if (!used)
            return static_cast<uint8_t>(a);
    }
    return 0;
}

// The devices present now, each with a reference for the caller.
std::vector<libusb_device*> Scan()
{
    std::vector<DeviceInfo> present;
    for (const std::string& path : SocketPaths())
    {
        DeviceInfo d;
        if (QueryInfo(path, d))
            present.push_back(d);
    }
    std::lock_guard<std::mutex> lock(g_lock);
    // Devices that went away leave the registry.
    for (auto it = g_registry.begin(); it != g_registry.end();)
    {
        bool still = false;
        for (const DeviceInfo& p : present)
            still = still || (p.path == (*it)->path && p.plug == (*it)->plug);
        if (still)
        {
            ++it;
        }
        else
        {
            Unref(*it);
            it = g_registry.erase(it);
        }
    }
    std::vector<libusb_device*> out;
    for (const DeviceInfo& p : present)
    {
        libusb_device* found = nullptr;
        for (libusb_device* d : g_registry)
            if (d->path == p.path && d->plug == p.plug)
                found = d;
        if (!found)
        {
            found = new libusb_device;
            static_cast<DeviceInfo&>(*found) = p;
            found->address = NextAddress();
            g_registry.push_back(found);
        }
        ++found->refs;
        out.push_back(found);
    }
    return out;
}

libusb_context* Ctx(libusb_context* ctx)
{
    if (ctx)
        return ctx;
    std::lock_guard<std::mutex> lock(g_lock);
    if (!g_default)
        g_default = new libusb_context;
    return g_default;
}

enum class Got
{
    Frame,
    TimedOut,
    Gone
};

// The next whole frame on the handle's connection, by the deadline (-1: none).
Got NextFrame(libusb_device_handle* h, uint8_t& type, std::vector<uint8_t>& payload, long deadline)
{
    for (;;)
    {
        std::vector<uint8_t>& in = h->input;
        if (in.size() >= 5)
        {
            const uint32_t n = proto::GetBe32(in.data() + 1);
            if (n > proto::kMaxPayload)
                return Got::Gone;
            if (in.size() >= 5 + static_cast<size_t>(n))
            {
                type = in[0];
                payload.assign(in.begin() + 5, in.begin() + 5 + n);
                in.erase(in.begin(), in.begin() + 5 + n);
                return Got::Frame;
            }
        }
        const long left = deadline < 0 ? -1 : deadline - proto::NowMs();
        if (deadline >= 0 && left <= 0)
            return Got::TimedOut;
        pollfd p = {h->fd, POLLIN, 0};
        int r = poll(&p, 1, deadline < 0 ? -1 : static_cast<int>(left));
        if (r < 0 && errno != EINTR)
            return Got::Gone;
        if (r <= 0)
            continue;
        uint8_t buf[8192];
        ssize_t got = recv(h->fd, buf, sizeof buf, 0);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got <= 0)
            return Got::Gone;
        in.insert(in.end(), buf, buf + got);
    }
}

// One request of the USB frame type on a handle's connection, answered within
// timeoutMs (0: no limit, as libusb takes it).
int UsbCall(libusb_device_handle* h, const std::vector<uint8_t>& request,
            std::vector<uint8_t>& data, long timeoutMs = kSocketDeadlineMs)
{
    data.clear();
    if (!h || h->fd < 0)
        return LIBUSB_ERROR_NO_DEVICE;
    std::lock_guard<std::mutex> lock(h->lock);
    if (h->broken)
        return LIBUSB_ERROR_NO_DEVICE;
    const long deadline = timeoutMs > 0 ? proto::NowMs() + timeoutMs : -1;
    uint8_t type = 0;
    std::vector<uint8_t> reply;
    for (; h->owed > 0; --h->owed)
    {
        Got g = NextFrame(h, type, reply, deadline);
        if (g == Got::TimedOut)
            return LIBUSB_ERROR_TIMEOUT;
        if (g == Got::Gone)
            return LIBUSB_ERROR_NO_DEVICE;
    }
    if (!proto::SendFrame(h->fd, proto::kUsb, request,
                          deadline < 0 ? proto::NowMs() + kSocketDeadlineMs : deadline))
    {
        h->broken = true;
        return LIBUSB_ERROR_NO_DEVICE;
    }
    Got g = NextFrame(h, type, reply, deadline);
    if (g == Got::TimedOut)
    {
        ++h->owed;
        return LIBUSB_ERROR_TIMEOUT;
    }
    if (g == Got::Gone || type != proto::kUsb || reply.size() < 4)
        return LIBUSB_ERROR_NO_DEVICE;
    data.assign(reply.begin() + 4, reply.end());
    return static_cast<int32_t>(proto::GetBe32(reply.data()));
}

int SimpleCall(libusb_device_handle* h, uint8_t op, int arg)
{
    std::vector<uint8_t> req = {op}, data;
    if (arg >= 0)
        req.push_back(static_cast<uint8_t>(arg));
    return UsbCall(h, req, data);
}

void FillDeviceDescriptor(const libusb_device* dev, libusb_device_descriptor* d)
{
    memset(d, 0, sizeof(*d));
    d->bLength = LIBUSB_DT_DEVICE_SIZE;
    d->bDescriptorType = LIBUSB_DT_DEVICE;
    d->bcdUSB = 0x0200;
    d->bMaxPacketSize0 = 64;
    d->idVendor = dev->vid;
    d->idProduct = dev->pid;
    d->bcdDevice = 0x0100;
    d->iManufacturer = 1;
    d->iProduct = 2;
    d->iSerialNumber = 3;
    d->bNumConfigurations = 1;
}

struct ConfigBlock
{
    libusb_config_descriptor config;
    libusb_interface interface;
    libusb_interface_descriptor setting;
    libusb_endpoint_descriptor endpoints[2];
};
static_assert(offsetof(ConfigBlock, config) == 0, "freed through its first member");

const uint16_t kConfigTotalLength = 9 + 9 + 7 + 7;

libusb_config_descriptor* MakeConfig()
{
    ConfigBlock* b = new ConfigBlock;
    memset(b, 0, sizeof(*b));
    for (int i = 0; i < 2; ++i)
    {
        libusb_endpoint_descriptor& e = b->endpoints[i];
        e.bLength = LIBUSB_DT_ENDPOINT_SIZE;
        e.bDescriptorType = LIBUSB_DT_ENDPOINT;
        e.bEndpointAddress = i == 0 ? kEpOut : kEpIn;
        e.bmAttributes = LIBUSB_TRANSFER_TYPE_BULK;
        e.wMaxPacketSize = kMaxPacket;
    }
    libusb_interface_descriptor& s = b->setting;
    s.bLength = LIBUSB_DT_INTERFACE_SIZE;
    s.bDescriptorType = LIBUSB_DT_INTERFACE;
    s.bInterfaceNumber = 0;
    s.bNumEndpoints = 2;
    s.bInterfaceClass = LIBUSB_CLASS_MASS_STORAGE;
    s.bInterfaceSubClass = 0x06;  // SCSI transparent command set
    s.bInterfaceProtocol = 0x50;  // bulk-only transport
    s.endpoint = b->endpoints;
    b->interface.altsetting = &b->setting;
    b->interface.num_altsetting = 1;
    libusb_config_descriptor& c = b->config;
    c.bLength = LIBUSB_DT_CONFIG_SIZE;
    c.bDescriptorType = LIBUSB_DT_CONFIG;
    c.wTotalLength = kConfigTotalLength;
    c.bNumInterfaces = 1;
    c.bConfigurationValue = 1;
    c.bmAttributes = 0x80;
    c.MaxPower = 50;
    c.interface = &b->interface;
    return &b->config;
}

// The raw descriptor bytes a GET_DESCRIPTOR request answers.
std::vector<uint8_t> RawDescriptor(const libusb_device* dev, uint8_t type, uint8_t index)
{
    std::vector<uint8_t> out;
    if (type == LIBUSB_DT_DEVICE && index == 0)
    {
        libusb_device_descriptor d;
        FillDeviceDescriptor(dev, &d);
        out = {d.bLength,
               d.bDescriptorType,
               0x00,
               0x02,
               0,
               0,
               0,
               d.bMaxPacketSize0,
               static_cast<uint8_t>(d.idVendor),
               static_cast<uint8_t>(d.idVendor >> 8),
               static_cast<uint8_t>(d.idProduct),
               static_cast<uint8_t>(d.idProduct >> 8),
               0x00,
               0x01,
               1,
               2,
               3,
               1};
    }
    else if (type == LIBUSB_DT_CONFIG && index == 0)
    {
        out = {9,
               LIBUSB_DT_CONFIG,
               kConfigTotalLength,
               0,
               1,
               1,
               0,
               0x80,
               50,
               9,
               LIBUSB_DT_INTERFACE,
               0,
               0,
               2,
               LIBUSB_CLASS_MASS_STORAGE,
               0x06,
               0x50,
               0,
               7,
               LIBUSB_DT_ENDPOINT,
               kEpOut,
               LIBUSB_TRANSFER_TYPE_BULK,
               kMaxPacket,
               0,
               0,
               7,
               LIBUSB_DT_ENDPOINT,
               kEpIn,
               LIBUSB_TRANSFER_TYPE_BULK,
               kMaxPacket,
               0,
               0};
    }
    else if (type == LIBUSB_DT_STRING)
    {
        if (index == 0)
            return {4, LIBUSB_DT_STRING, 0x09, 0x04};
        const std::string* s = index == 1   ? &dev->manufacturer
                               : index == 2 ? &dev->product
                               : index == 3 ? &dev->serial
                                            : nullptr;
        if (!s)
            return out;
        size_t n = std::min<size_t>(s->size(), 126);
        out.push_back(static_cast<uint8_t>(2 + 2 * n));
        out.push_back(LIBUSB_DT_STRING);
        for (size_t i = 0; i < n; ++i)
        {
            out.push_back(static_cast<uint8_t>((*s)[i]));
            out.push_back(0);
        }
    }
    return out;
}

long TimevalMs(const timeval* tv, long fallback)
{
    if (!tv)
        return fallback;
    return tv->tv_sec * 1000L + tv->tv_usec / 1000L;
}

bool Matches(const Hotplug& h, const libusb_device* d)
{
    return (h.vid == LIBUSB_HOTPLUG_MATCH_ANY || h.vid == d->vid) &&
           (h.pid == LIBUSB_HOTPLUG_MATCH_ANY || h.pid == d->pid) &&
           (h.cls == LIBUSB_HOTPLUG_MATCH_ANY || h.cls == 0);
}

// Calls the matching callbacks for one event; a callback that returns 1 is removed.
void Fire(libusb_context* ctx, libusb_device* dev, libusb_hotplug_event event)
{
    std::vector<Hotplug> calls;
    {
        std::lock_guard<std::mutex> lock(ctx->lock);
        for (const Hotplug& h : ctx->hotplugs)
            if ((h.events & event) && Matches(h, dev))
                calls.push_back(h);
    }
    for (const Hotplug& h : calls)
    {
        if (h.fn(ctx, dev, event, h.user) == 1)
            libusb_hotplug_deregister_callback(ctx, h.handle);
    }
}

// Polls the simulators until an arrival or removal was delivered or the time is up.
int HandleEvents(libusb_context* ctx, long timeoutMs, int* completed)
{
    ctx = Ctx(ctx);
    long deadline = proto::NowMs() + (timeoutMs > 0 ? timeoutMs : 0);
    const long step = PollIntervalMs();
    for (;;)
    {
        if (ctx->interrupted.exchange(false))
            return 0;
        if (completed && *completed)
            return 0;
        bool watching;
        {
            std::lock_guard<std::mutex> lock(ctx->lock);
            watching = !ctx->hotplugs.empty();
        }
        bool fired = false;
        if (watching)
        {
            std::vector<libusb_device*> now = Scan();
            std::vector<libusb_device*> before;
            {
                std::lock_guard<std::mutex> lock(ctx->lock);
                before.swap(ctx->known);
                ctx->known = now;
                ctx->haveKnown = true;
            }
            for (libusb_device* d : before)
                if (std::find(now.begin(), now.end(), d) == now.end())
                {
                    Fire(ctx, d, LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT);
                    fired = true;
                }
            for (libusb_device* d : now)
                if (std::find(before.begin(), before.end(), d) == before.end())
                {
                    Fire(ctx, d, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED);
                    fired = true;
                }
            for (libusb_device* d : before)
                Unref(d);
        }
        long left = deadline - proto::NowMs();
        if (fired || left <= 0)
            return 0;
        timespec ts = {0, (left < step ? left : step) * 1000000L};
        nanosleep(&ts, nullptr);
    }
}

void FreeContext(libusb_context* ctx)
{
    for (libusb_device* d : ctx->known)
        Unref(d);
    delete ctx;
}
}  // namespace

extern "C" {
int libusb_init(libusb_context** ctx)
{
    if (ctx)
    {
        *ctx = new libusb_context;
        return LIBUSB_SUCCESS;
    }
    std::lock_guard<std::mutex> lock(g_lock);
    if (g_default)
        ++g_default->refs;
    else
        g_default = new libusb_context;
    return LIBUSB_SUCCESS;
}

void libusb_exit(libusb_context* ctx)
{
    if (ctx)
    {
        FreeContext(ctx);
        return;
    }
    libusb_context* gone = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        if (g_default && --g_default->refs <= 0)
        {
            gone = g_default;
            g_default = nullptr;
        }
    }
    if (gone)
        FreeContext(gone);
}

void libusb_set_debug(libusb_context*, int) {}

void libusb_set_log_cb(libusb_context*, libusb_log_cb, int) {}

int libusb_set_option(libusb_context*, enum libusb_option, ...)
{
    return LIBUSB_SUCCESS;
}

const struct libusb_version* libusb_get_version(void)
{
    static const libusb_version v = {1, 0, 26, 0, "", "keysim stand-in"};
    return &v;
}

int libusb_has_capability(uint32_t capability)
{
    return capability == LIBUSB_CAP_HAS_CAPABILITY || capability == LIBUSB_CAP_HAS_HOTPLUG ||
                   capability == LIBUSB_CAP_SUPPORTS_DETACH_KERNEL_DRIVER
               ? 1
               : 0;
}

const char* libusb_error_name(int code)
{
    switch (code)
    {
        case LIBUSB_SUCCESS:
            return "LIBUSB_SUCCESS / LIBUSB_TRANSFER_COMPLETED";
        case LIBUSB_ERROR_IO:
            return "LIBUSB_ERROR_IO";
        case LIBUSB_ERROR_INVALID_PARAM:
            return "LIBUSB_ERROR_INVALID_PARAM";
        case LIBUSB_ERROR_ACCESS:
            return "LIBUSB_ERROR_ACCESS";
        case LIBUSB_ERROR_NO_DEVICE:
            return "LIBUSB_ERROR_NO_DEVICE";
        case LIBUSB_ERROR_NOT_FOUND:
            return "LIBUSB_ERROR_NOT_FOUND";
        case LIBUSB_ERROR_BUSY:
            return "LIBUSB_ERROR_BUSY";
        case LIBUSB_ERROR_TIMEOUT:
            return "LIBUSB_ERROR_TIMEOUT";
        case LIBUSB_ERROR_OVERFLOW:
            return "LIBUSB_ERROR_OVERFLOW";
        case LIBUSB_ERROR_PIPE:
            return "LIBUSB_ERROR_PIPE";
        case LIBUSB_ERROR_INTERRUPTED:
            return "LIBUSB_ERROR_INTERRUPTED";
        case LIBUSB_ERROR_NO_MEM:
            return "LIBUSB_ERROR_NO_MEM";
        case LIBUSB_ERROR_NOT_SUPPORTED:
            return "LIBUSB_ERROR_NOT_SUPPORTED";
        case LIBUSB_ERROR_OTHER:
            return "LIBUSB_ERROR_OTHER";
        default:
            return "**UNKNOWN**";
    }
}

const char* libusb_strerror(int code)
{
    switch (code)
    {
        case LIBUSB_SUCCESS:
            return "Success";
        case LIBUSB_ERROR_IO:
            return "Input/Output Error";
        case LIBUSB_ERROR_INVALID_PARAM:
            return "Invalid parameter";
        case LIBUSB_ERROR_ACCESS:
            return "Access denied (insufficient permissions)";
        case LIBUSB_ERROR_NO_DEVICE:
            return "No such device (it may have been disconnected)";
        case LIBUSB_ERROR_NOT_FOUND:
            return "Entity not found";
        case LIBUSB_ERROR_BUSY:
            return "Resource busy";
        case LIBUSB_ERROR_TIMEOUT:
            return "Operation timed out";
        case LIBUSB_ERROR_OVERFLOW:
            return "Overflow";
        case LIBUSB_ERROR_PIPE:
            return "Pipe error";
        case LIBUSB_ERROR_INTERRUPTED:
            return "System call interrupted (perhaps due to signal)";
        case LIBUSB_ERROR_NO_MEM:
            return "Insufficient memory";
        case LIBUSB_ERROR_NOT_SUPPORTED:
            return "Operation not supported or unimplemented on this platform";
        default:
            return "Other error";
    }
}

int libusb_setlocale(const char*)
{
    return LIBUSB_SUCCESS;
}

ssize_t libusb_get_device_list(libusb_context* ctx, libusb_device*** list)
{
    Ctx(ctx);
    if (!list)
        return LIBUSB_ERROR_INVALID_PARAM;
    std::vector<libusb_device*> devs = Scan();
    libusb_device** arr = static_cast<libusb_device**>(calloc(devs.size() + 1, sizeof(*arr)));
    if (!arr)
    {
        for (libusb_device* d : devs)
            Unref(d);
        return LIBUSB_ERROR_NO_MEM;
    }
    std::copy(devs.begin(), devs.end(), arr);
    *list = arr;
    return static_cast<ssize_t>(devs.size());
}

void libusb_free_device_list(libusb_device** list, int unref)
{
    if (!list)
        return;
    if (unref)
        for (libusb_device** p = list; *p; ++p)
            Unref(*p);
    free(list);
}

libusb_device* libusb_ref_device(libusb_device* dev)
{
    ++dev->refs;
    return dev;
}

void libusb_unref_device(libusb_device* dev)
{
    Unref(dev);
}

int libusb_get_configuration(libusb_device_handle* h, int* config)
{
    if (!h || !config)
        return LIBUSB_ERROR_INVALID_PARAM;
    *config = 1;
    return LIBUSB_SUCCESS;
}

int libusb_get_device_descriptor(libusb_device* dev, struct libusb_device_descriptor* desc)
{
    if (!dev || !desc)
        return LIBUSB_ERROR_INVALID_PARAM;
    FillDeviceDescriptor(dev, desc);
    return LIBUSB_SUCCESS;
}

int libusb_get_active_config_descriptor(libusb_device* dev,
                                        struct libusb_config_descriptor** config)
{
    if (!dev || !config)
        return LIBUSB_ERROR_INVALID_PARAM;
    *config = MakeConfig();
    return LIBUSB_SUCCESS;
}

int libusb_get_config_descriptor(libusb_device* dev, uint8_t index,
                                 struct libusb_config_descriptor** config)
{
    if (index != 0)
        return LIBUSB_ERROR_NOT_FOUND;
    return libusb_get_active_config_descriptor(dev, config);
}

int libusb_get_config_descriptor_by_value(libusb_device* dev, uint8_t value,
                                          struct libusb_config_descriptor** config)
{
    if (value != 1)
        return LIBUSB_ERROR_NOT_FOUND;
    return libusb_get_active_config_descriptor(dev, config);
}

void libusb_free_config_descriptor(struct libusb_config_descriptor* config)
{
    delete reinterpret_cast<ConfigBlock*>(config);
}

int libusb_get_ss_endpoint_companion_descriptor(libusb_context*,
                                                const struct libusb_endpoint_descriptor*,
                                                struct libusb_ss_endpoint_companion_descriptor**)
{
    return LIBUSB_ERROR_NOT_FOUND;
}

void libusb_free_ss_endpoint_companion_descriptor(struct libusb_ss_endpoint_companion_descriptor*)
{
}

int libusb_get_bos_descriptor(libusb_device_handle*, struct libusb_bos_descriptor**)
{
    return LIBUSB_ERROR_PIPE;
}

void libusb_free_bos_descriptor(struct libusb_bos_descriptor*) {}

int libusb_get_usb_2_0_extension_descriptor(libusb_context*,
                                            struct libusb_bos_dev_capability_descriptor*,
                                            struct libusb_usb_2_0_extension_descriptor**)
{
    return LIBUSB_ERROR_INVALID_PARAM;
}

void libusb_free_usb_2_0_extension_descriptor(struct libusb_usb_2_0_extension_descriptor*) {}

int libusb_get_ss_usb_device_capability_descriptor(
    libusb_context*, struct libusb_bos_dev_capability_descriptor*,
    struct libusb_ss_usb_device_capability_descriptor**)
{
    return LIBUSB_ERROR_INVALID_PARAM;
}

void libusb_free_ss_usb_device_capability_descriptor(
    struct libusb_ss_usb_device_capability_descriptor*)
{
}

int libusb_get_container_id_descriptor(libusb_context*,
                                       struct libusb_bos_dev_capability_descriptor*,
                                       struct libusb_container_id_descriptor**)
{
    return LIBUSB_ERROR_INVALID_PARAM;
}

void libusb_free_container_id_descriptor(struct libusb_container_id_descriptor*) {}

uint8_t libusb_get_bus_number(libusb_device*)
{
    return kBus;
}

uint8_t libusb_get_port_number(libusb_device* dev)
{
    return dev ? dev->address : 0;
}

int libusb_get_port_numbers(libusb_device* dev, uint8_t* ports, int length)
{
    if (!dev || !ports || length <= 0)
        return LIBUSB_ERROR_OVERFLOW;
    ports[0] = dev->address;
    return 1;
}

int libusb_get_port_path(libusb_context*, libusb_device* dev, uint8_t* path, uint8_t length)
{
    return libusb_get_port_numbers(dev, path, length);
}

libusb_device* libusb_get_parent(libusb_device*)
{
    return nullptr;
}

uint8_t libusb_get_device_address(libusb_device* dev)
{
    return dev ? dev->address : 0;
}

int libusb_get_device_speed(libusb_device*)
{
    return LIBUSB_SPEED_FULL;
}

int libusb_get_max_packet_size(libusb_device*, unsigned char endpoint)
{
    return endpoint == kEpOut || endpoint == kEpIn ? static_cast<int>(kMaxPacket)
                                                   : static_cast<int>(LIBUSB_ERROR_NOT_FOUND);
}

int libusb_get_max_iso_packet_size(libusb_device* dev, unsigned char endpoint)
{
    return libusb_get_max_packet_size(dev, endpoint);
}

int libusb_wrap_sys_device(libusb_context*, intptr_t, libusb_device_handle**)
{
    return LIBUSB_ERROR_NOT_SUPPORTED;
}

int libusb_open(libusb_device* dev, libusb_device_handle** handle)
{
    if (!dev || !handle)
        return LIBUSB_ERROR_INVALID_PARAM;
    int fd = proto::Connect(dev->path);
    if (fd < 0)
        return LIBUSB_ERROR_NO_DEVICE;
    libusb_device_handle* h = new libusb_device_handle;
    h->fd = fd;
    std::vector<uint8_t> req = {proto::kUsbOpen}, data;
    proto::PutBe64(req, dev->plug);
    int r = UsbCall(h, req, data);
    if (r != LIBUSB_SUCCESS)
    {
        close(fd);
        delete h;
        return r;
    }
    h->dev = libusb_ref_device(dev);
    *handle = h;
    return LIBUSB_SUCCESS;
}

void libusb_close(libusb_device_handle* h)
{
    if (!h)
        return;
    // The simulator would notice the closed socket only later; a claim of
    // another handle right after close must already succeed.
    std::vector<int> claimed = h->claimed;
    for (int interface : claimed)
        SimpleCall(h, proto::kUsbRelease, interface);
    close(h->fd);
    Unref(h->dev);
    delete h;
}

libusb_device* libusb_get_device(libusb_device_handle* h)
{
    return h ? h->dev : nullptr;
}

int libusb_set_configuration(libusb_device_handle* h, int configuration)
{
    if (!h)
        return LIBUSB_ERROR_INVALID_PARAM;
    return configuration == 1 || configuration == -1 ? LIBUSB_SUCCESS : LIBUSB_ERROR_NOT_FOUND;
}

int libusb_claim_interface(libusb_device_handle* h, int interface)
{
    if (interface < 0 || interface > 255)
        return LIBUSB_ERROR_INVALID_PARAM;
    int r = SimpleCall(h, proto::kUsbClaim, interface);
    if (r == LIBUSB_SUCCESS && h &&
        std::find(h->claimed.begin(), h->claimed.end(), interface) == h->claimed.end())
        h->claimed.push_back(interface);
    return r;
}

int libusb_release_interface(libusb_device_handle* h, int interface)
{
    if (interface < 0 || interface > 255)
        return LIBUSB_ERROR_INVALID_PARAM;
    int r = SimpleCall(h, proto::kUsbRelease, interface);
    if (r == LIBUSB_SUCCESS && h)
        h->claimed.erase(std::remove(h->claimed.begin(), h->claimed.end(), interface),
                         h->claimed.end());
    return r;
}

libusb_device_handle* libusb_open_device_with_vid_pid(libusb_context* ctx, uint16_t vid,
                                                      uint16_t pid)
{
    libusb_device** list = nullptr;
    ssize_t n = libusb_get_device_list(ctx, &list);
    libusb_device_handle* h = nullptr;
    for (ssize_t i = 0; i < n && !h; ++i)
        if (list[i]->vid == vid && list[i]->pid == pid && libusb_open(list[i], &h) != 0)
            h = nullptr;
    libusb_free_device_list(list, 1);
    return h;
}

int libusb_set_interface_alt_setting(libusb_device_handle* h, int interface, int alternate)
{
    if (!h)
        return LIBUSB_ERROR_INVALID_PARAM;
    return interface == 0 && alternate == 0 ? LIBUSB_SUCCESS : LIBUSB_ERROR_NOT_FOUND;
}

int libusb_clear_halt(libusb_device_handle* h, unsigned char endpoint)
{
    return SimpleCall(h, proto::kUsbClearHalt, endpoint);
}

int libusb_reset_device(libusb_device_handle* h)
{
    return SimpleCall(h, proto::kUsbReset, -1);
}

int libusb_alloc_streams(libusb_device_handle*, uint32_t, unsigned char*, int)
{
    return LIBUSB_ERROR_NOT_SUPPORTED;
}

int libusb_free_streams(libusb_device_handle*, unsigned char*, int)
{
    return LIBUSB_ERROR_NOT_SUPPORTED;
}

unsigned char* libusb_dev_mem_alloc(libusb_device_handle*, size_t)
{
    return nullptr;
}

int libusb_dev_mem_free(libusb_device_handle*, unsigned char*, size_t)
{
    return LIBUSB_ERROR_NOT_SUPPORTED;
}

// No kernel driver sits on a simulated key.
int libusb_kernel_driver_active(libusb_device_handle* h, int interface)
{
    if (!h)
        return LIBUSB_ERROR_INVALID_PARAM;
    return interface == 0 ? 0 : LIBUSB_ERROR_NOT_FOUND;
}

int libusb_detach_kernel_driver(libusb_device_handle* h, int)
{
    return h ? LIBUSB_ERROR_NOT_FOUND : LIBUSB_ERROR_INVALID_PARAM;
}

int libusb_attach_kernel_driver(libusb_device_handle* h, int)
{
    return h ? LIBUSB_ERROR_NOT_FOUND : LIBUSB_ERROR_INVALID_PARAM;
}

int libusb_set_auto_detach_kernel_driver(libusb_device_handle* h, int)
{
    return h ? LIBUSB_SUCCESS : LIBUSB_ERROR_INVALID_PARAM;
}

struct libusb_transfer* libusb_alloc_transfer(int iso_packets)
{
    if (iso_packets < 0)
        return nullptr;
    size_t size = sizeof(libusb_transfer) +
                  sizeof(libusb_iso_packet_descriptor) * static_cast<size_t>(iso_packets);
    return static_cast<libusb_transfer*>(calloc(1, size));
}

// Asynchronous transfers are not carried; the system uses the synchronous calls.
int libusb_submit_transfer(struct libusb_transfer*)
{
    return LIBUSB_ERROR_NOT_SUPPORTED;
}

int libusb_cancel_transfer(struct libusb_transfer*)
{
    return LIBUSB_ERROR_NOT_FOUND;
}

void libusb_free_transfer(struct libusb_transfer* transfer)
{
    if (!transfer)
        return;
    if ((transfer->flags & LIBUSB_TRANSFER_FREE_BUFFER) && transfer->buffer)
        free(transfer->buffer);
    free(transfer);
}

void libusb_transfer_set_stream_id(struct libusb_transfer*, uint32_t) {}

uint32_t libusb_transfer_get_stream_id(struct libusb_transfer*)
{
    return 0;
}

int libusb_control_transfer(libusb_device_handle* h, uint8_t requestType, uint8_t request,
                            uint16_t value, uint16_t index, unsigned char* data, uint16_t length,
                            unsigned int)
{
    if (!h || (length && !data))
        return LIBUSB_ERROR_INVALID_PARAM;
    std::vector<uint8_t> answer;
    if (requestType == LIBUSB_ENDPOINT_IN && request == LIBUSB_REQUEST_GET_DESCRIPTOR)
    {
        answer =
            RawDescriptor(h->dev, static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value));
        if (answer.empty())
            return LIBUSB_ERROR_PIPE;
    }
    else if (requestType == LIBUSB_ENDPOINT_IN && request == LIBUSB_REQUEST_GET_STATUS)
    {
        answer = {0, 0};
    }
    else if (requestType == LIBUSB_ENDPOINT_IN && request == LIBUSB_REQUEST_GET_CONFIGURATION)
    {
        answer = {1};
    }
    else if (requestType ==
                 (LIBUSB_ENDPOINT_IN | LIBUSB_REQUEST_TYPE_CLASS | LIBUSB_RECIPIENT_INTERFACE) &&
             request == 0xFE)
    {
        answer = {0};  // bulk-only GET MAX LUN
    }
    else if (requestType == (LIBUSB_REQUEST_TYPE_CLASS | LIBUSB_RECIPIENT_INTERFACE) &&
             request == 0xFF)
    {
        return SimpleCall(h, proto::kUsbReset, -1);  // bulk-only mass storage reset
    }
    else if (requestType == LIBUSB_RECIPIENT_ENDPOINT && request == LIBUSB_REQUEST_CLEAR_FEATURE &&
             value == 0)
    {
        int r = SimpleCall(h, proto::kUsbClearHalt, index & 0xFF);
        return r < 0 ? r : 0;
    }
    else
    {
        return LIBUSB_ERROR_PIPE;
    }
    size_t n = std::min<size_t>(answer.size(), length);
    if (n)
        memcpy(data, answer.data(), n);
    return static_cast<int>(n);
}

int libusb_bulk_transfer(libusb_device_handle* h, unsigned char endpoint, unsigned char* data,
                         int length, int* actual, unsigned int timeout)
{
    if (actual)
        *actual = 0;
    if (!h || length < 0 || (length && !data))
        return LIBUSB_ERROR_INVALID_PARAM;
    std::vector<uint8_t> req, reply;
    // A send is taken at once and the key works on its command while the
    // status is read; only a simulator that does not answer (stopped, hung,
    // or working longer than the read's time-out) makes a transfer wait out
    // its time-out.
    const long ms = static_cast<long>(timeout);
    if (endpoint & LIBUSB_ENDPOINT_IN)
    {
        req = {proto::kUsbBulkIn, endpoint};
        proto::PutBe32(req, static_cast<uint32_t>(length));
        int r = UsbCall(h, req, reply, ms);
        size_t n = std::min<size_t>(reply.size(), static_cast<size_t>(length));
        if (n)
            memcpy(data, reply.data(), n);
        if (actual)
            *actual = static_cast<int>(n);
        return r;
    }
    req = {proto::kUsbBulkOut, endpoint};
    req.insert(req.end(), data, data + length);
    int r = UsbCall(h, req, reply, ms);
    if (actual && reply.size() >= 4)
        *actual = static_cast<int>(proto::GetBe32(reply.data()));
    return r;
}

int libusb_interrupt_transfer(libusb_device_handle* h, unsigned char, unsigned char*, int,
                              int* actual, unsigned int)
{
    if (actual)
        *actual = 0;
    return h ? LIBUSB_ERROR_NOT_FOUND : LIBUSB_ERROR_INVALID_PARAM;
}

int libusb_get_string_descriptor_ascii(libusb_device_handle* h, uint8_t index, unsigned char* data,
                                       int length)
{
    if (!h || !data || length <= 0)
        return LIBUSB_ERROR_INVALID_PARAM;
    if (index == 0)
        return LIBUSB_ERROR_INVALID_PARAM;
    std::vector<uint8_t> raw = RawDescriptor(h->dev, LIBUSB_DT_STRING, index);
    if (raw.size() < 2)
        return LIBUSB_ERROR_PIPE;
    int n = 0;
    for (size_t i = 2; i + 1 < raw.size() && n < length - 1; i += 2)
        data[n++] = raw[i + 1] ? '?' : raw[i];
    data[n] = 0;
    return n;
}

int libusb_try_lock_events(libusb_context*)
{
    return 0;
}

void libusb_lock_events(libusb_context*) {}

void libusb_unlock_events(libusb_context*) {}

int libusb_event_handling_ok(libusb_context*)
{
    return 1;
}

int libusb_event_handler_active(libusb_context*)
{
    return 0;
}

void libusb_interrupt_event_handler(libusb_context* ctx)
{
    Ctx(ctx)->interrupted = true;
}

void libusb_lock_event_waiters(libusb_context*) {}

void libusb_unlock_event_waiters(libusb_context*) {}

int libusb_wait_for_event(libusb_context*, struct timeval* tv)
{
    long ms = TimevalMs(tv, 0);
    timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
    return 1;
}

int libusb_handle_events_timeout(libusb_context* ctx, struct timeval* tv)
{
    return HandleEvents(ctx, TimevalMs(tv, 0), nullptr);
}

int libusb_handle_events_timeout_completed(libusb_context* ctx, struct timeval* tv, int* completed)
{
    return HandleEvents(ctx, TimevalMs(tv, 0), completed);
}

// Real libusb waits up to 60 s here; a shorter turn costs callers one more loop only.
int libusb_handle_events(libusb_context* ctx)
{
    return HandleEvents(ctx, 1000, nullptr);
}

int libusb_handle_events_completed(libusb_context* ctx, int* completed)
{
    return HandleEvents(ctx, 1000, completed);
}

int libusb_handle_events_locked(libusb_context* ctx, struct timeval* tv)
{
    return HandleEvents(ctx, TimevalMs(tv, 0), nullptr);
}

int libusb_pollfds_handle_timeouts(libusb_context*)
{
    return 1;
}

int libusb_get_next_timeout(libusb_context*, struct timeval*)
{
    return 0;
}

const struct libusb_pollfd** libusb_get_pollfds(libusb_context*)
{
    return static_cast<const libusb_pollfd**>(calloc(1, sizeof(libusb_pollfd*)));
}

void libusb_free_pollfds(const struct libusb_pollfd** pollfds)
{
    free(pollfds);
}

void libusb_set_pollfd_notifiers(libusb_context*, libusb_pollfd_added_cb, libusb_pollfd_removed_cb,
                                 void*)
{
}

int libusb_hotplug_register_callback(libusb_context* ctx, int events, int flags, int vid, int pid,
                                     int cls, libusb_hotplug_callback_fn fn, void* user,
                                     libusb_hotplug_callback_handle* handle)
{
    ctx = Ctx(ctx);
    const int all = LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT;
    if (!fn || !events || (events & ~all) || vid < -1 || vid > 0xFFFF || pid < -1 || pid > 0xFFFF ||
        cls < -1 || cls > 0xFF)
        return LIBUSB_ERROR_INVALID_PARAM;
    bool needKnown;
    Hotplug h;
    {
        std::lock_guard<std::mutex> lock(ctx->lock);
        h = {ctx->nextHandle++, events, vid, pid, cls, fn, user};
        ctx->hotplugs.push_back(h);
        needKnown = !ctx->haveKnown;
    }
    if (handle)
        *handle = h.handle;
    // What is present at registration is the starting point of later events.
    if (needKnown)
    {
        std::vector<libusb_device*> now = Scan();
        std::lock_guard<std::mutex> lock(ctx->lock);
        if (ctx->haveKnown)
        {
            for (libusb_device* d : now)
                Unref(d);
        }
        else
        {
            ctx->known = now;
            ctx->haveKnown = true;
        }
    }
    if ((flags & LIBUSB_HOTPLUG_ENUMERATE) && (events & LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED))
    {
        std::vector<libusb_device*> present;
        {
            std::lock_guard<std::mutex> lock(ctx->lock);
            present = ctx->known;
            for (libusb_device* d : present)
                ++d->refs;
        }
        for (libusb_device* d : present)
        {
            if (Matches(h, d) && fn(ctx, d, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, user) == 1)
            {
                libusb_hotplug_deregister_callback(ctx, h.handle);
                break;
            }
        }
        for (libusb_device* d : present)
            Unref(d);
    }
    return LIBUSB_SUCCESS;
}

void libusb_hotplug_deregister_callback(libusb_context* ctx, libusb_hotplug_callback_handle handle)
{
    ctx = Ctx(ctx);
    std::lock_guard<std::mutex> lock(ctx->lock);
    auto& v = ctx->hotplugs;
    v.erase(std::remove_if(v.begin(), v.end(),
                           [handle](const Hotplug& h) { return h.handle == handle; }),
            v.end());
}

void* libusb_hotplug_get_user_data(libusb_context* ctx, libusb_hotplug_callback_handle handle)
{
    ctx = Ctx(ctx);
    std::lock_guard<std::mutex> lock(ctx->lock);
    for (const Hotplug& h : ctx->hotplugs)
        if (h.handle == handle)
            return h.user;
    return nullptr;
}

}  // extern "C"
