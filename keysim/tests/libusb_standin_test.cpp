// The libusb stand-in as the reader driver meets it: this program links the real
// libusb-1.0 and runs with the stand-in's folder first on its library path. A
// small driver below follows the key's bulk framing over the libusb calls the
// reader driver uses: listing, descriptors, opening and claiming, bulk
// transfers with halt clearing, REQUEST SENSE, the busy and wait cases;
// then unplugging, hotplug events and claims.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <dlfcn.h>
#include <sys/stat.h>

#include <libusb.h>

#include "HostReference.h"
#include "KeysimClient.h"
#include "keysim_paths.h"

using hostref::Bytes;
using hostref::Cat;
using hostref::Data;
using hostref::Hex;
using hostref::Sw;

namespace
{
// These codes are all non-zero, kOk included, so a result has to be compared with kOk and cannot
// be tested as a boolean.
const int kOk = 250, kNoDevice = 249, kBad = 251, kComm = 252, kOtherTag = 253;

// The reader driver's framing, with its pauses made short for the test.
class Reader
{
public:
    // WritePort sets this to zero first and counts only its own wrappers, not those of REQUEST
    // SENSE, so 1 means the command was taken without a busy retry.
    int attempts = 0;  // command wrappers of the last send
    int fetches = 0;   // command wrappers of the last fetch
    // RequestSense appends here and nothing in the class empties it, so a test that compares the
    // list must clear it before the exchange.
    std::vector<uint16_t> senses;

    ~Reader() { Close(); }

    // Opens the first listed device: mass-storage interface, kernel driver, claim, endpoints.
    int Open(libusb_context* ctx, libusb_device* dev)
    {
        if (libusb_open(dev, &m_handle) != 0)
            return kNoDevice;
        libusb_config_descriptor* config = nullptr;
        if (libusb_get_active_config_descriptor(dev, &config) != 0)
            return kComm;
        // Holds the interface number once one matches. It also stops the loop, so the first
        // mass-storage interface wins.
        int found = -1;
        for (int i = 0; i < config->bNumInterfaces && found < 0; ++i)
        {
            const libusb_interface_descriptor& s = config->interface[i].altsetting[0];
            if (s.bInterfaceClass != LIBUSB_CLASS_MASS_STORAGE)
                continue;
            found = s.bInterfaceNumber;
            for (int e = 0; e < s.bNumEndpoints; ++e)
            {
                const libusb_endpoint_descriptor& ep = s.endpoint[e];
                if ((ep.bmAttributes & 3) != LIBUSB_TRANSFER_TYPE_BULK)
                    continue;
                // Bit 7 of an endpoint address gives the direction: 0x83 is read from the key,
                // 0x04 is written to it.
                if (ep.bEndpointAddress & 0x80)
                    m_in = ep.bEndpointAddress;
                else
                    m_out = ep.bEndpointAddress;
            }
        }
        libusb_free_config_descriptor(config);
        (void)ctx;
        if (found < 0)
            return kNoDevice;
        // The kernel's driver has to let go before the claim can succeed. LIBUSB_ERROR_NOT_FOUND
        // only says that no driver was attached, so it counts as success.
        int r = libusb_detach_kernel_driver(m_handle, found);
        if (r != 0 && r != LIBUSB_ERROR_NOT_FOUND)
            return kComm;
        if (libusb_claim_interface(m_handle, found) != 0)
            return kComm;
        m_interface = found;
        // The tag is the low 32 bits of this member's address. It stays the same while the Reader
        // is open: every wrapper carries it, and ReceiveDataAndCsw expects it back in the status.
        m_tag = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&m_handle));
        return kOk;
    }
    void Close()
    {
        // The check lets a test call Close itself and still have the destructor call it again.
        if (m_handle)
        {
            libusb_release_interface(m_handle, m_interface);
            libusb_close(m_handle);
        }
        m_handle = nullptr;
    }
    libusb_device_handle* Handle() { return m_handle; }

    // Sends the whole buffer, going on from `done` after a short transfer and clearing the halt
    // after a stall. The 100 rounds bound the loop when the endpoint keeps stalling or takes
    // nothing, and running out of them gives kComm.
    int BulkWriteAll(const Bytes& b)
    {
        size_t done = 0;
        for (int guard = 0; done < b.size() && guard < 100; ++guard)
        {
            int n = 0;
            int r = libusb_bulk_transfer(m_handle, m_out, const_cast<uint8_t*>(b.data()) + done,
                                         static_cast<int>(b.size() - done), &n, 5000);
            // A halted endpoint refuses further transfers until the halt is cleared. `done` is not
            // moved, so the next round sends the same bytes again.
            if (r == LIBUSB_ERROR_PIPE)
            {
                libusb_clear_halt(m_handle, m_out);
                continue;
            }
            if (r != 0)
                return r == LIBUSB_ERROR_NO_DEVICE ? kNoDevice : kComm;
            done += static_cast<size_t>(n);
        }
        return done == b.size() ? kOk : kComm;
    }
    // Builds the 31-byte command wrapper of USB mass storage: signature, tag at 4, data length at
    // 8, direction at 12, command length at 14, command block from 15. `block` must fit in the 16
    // bytes that remain; the callers here pass 6.
    int SendCbw(bool fromKey, uint32_t length, const Bytes& block)
    {
        Bytes c(31, 0);
        memcpy(c.data(), "USBC", 4);
        // Both numbers go out with the low byte first, whatever the host's byte order: a length of
        // 4096 (0x1000) becomes 00 10 00 00.
        for (int i = 0; i < 4; ++i)
        {
            c[4 + i] = static_cast<uint8_t>(m_tag >> (8 * i));
            c[8 + i] = static_cast<uint8_t>(length >> (8 * i));
        }
        c[12] = fromKey ? 0x80 : 0;
        c[14] = 6;
        std::copy(block.begin(), block.end(), c.begin() + 15);
        return BulkWriteAll(c);
    }
    // Reads the data phase and the 13-byte status wrapper into one buffer, because a transfer may
    // end anywhere in either. `data` may be null when only the status matters, and both outputs
    // are written only after the tag has matched.
    int ReceiveDataAndCsw(Bytes* data, uint8_t& status)
    {
        Bytes all(4096);
        size_t got = 0;
        for (int guard = 0; guard < 100; ++guard)
        {
            int n = 0;
            int r = libusb_bulk_transfer(m_handle, m_in, all.data() + got,
                                         static_cast<int>(all.size() - got), &n, 100000);
            if (r == LIBUSB_ERROR_PIPE)
            {
                libusb_clear_halt(m_handle, m_in);
                continue;
            }
            if (r != 0)
                return r == LIBUSB_ERROR_NO_DEVICE ? kNoDevice : kComm;
            got += static_cast<size_t>(n);
            // The end is found by content: reading stops when the last 13 bytes begin with USBS.
            // With 34 bytes of data the status starts at offset 34 and `got` is 47. Testing for
            // more than 12 bytes first keeps `got - 13` from wrapping below zero.
            if (got > 12 && memcmp(all.data() + got - 13, "USBS", 4) == 0)
                break;
        }
        if (got < 13)
            return kComm;
        const uint8_t* csw = all.data() + got - 13;
        // The top byte is widened before the shift, since a promoted int would have its sign bit
        // shifted into. The residue in bytes 8 to 11 is not looked at.
        uint32_t tag = csw[4] | csw[5] << 8 | csw[6] << 16 | static_cast<uint32_t>(csw[7]) << 24;
        if (tag != m_tag)
            return kOtherTag;
        if (data)
            data->assign(all.begin(), all.begin() + static_cast<long>(got - 13));
        status = csw[12];
        return kOk;
    }
    // Fetches the reason for a failed status, which both port methods need before they can choose
    // between retrying and giving up. The length 18 is the 0x12 in the command block.
    int RequestSense(uint16_t& sense)
    {
        int r = SendCbw(true, 18, Hex("030000001200"));
        Bytes d;
        uint8_t status = 0;
        if (r == kOk)
            r = ReceiveDataAndCsw(&d, status);
        // The additional sense code and its qualifier are joined into one number, so CA and CB
        // become 0xCACB. After a failed or short read `sense` keeps the caller's value, 0 in both
        // callers, and that is what gets recorded.
        if (r == kOk && d.size() >= 14)
            sense = static_cast<uint16_t>(d[12] << 8 | d[13]);
        senses.push_back(sense);
        return r;
    }
    // Sends one APDU as wrapper, data and status. A failed status leads to REQUEST SENSE, whose
    // code decides: 0xCACB is busy, and the whole sequence is repeated after a pause; 0xCACD ends
    // the send; any other code is an error.
    int WritePort(const Bytes& apdu)
    {
        attempts = 0;
        for (int i = 0; i < 100; ++i)
        {
            ++attempts;
            int r = SendCbw(false, static_cast<uint32_t>(apdu.size()), Hex("FD0000000000"));
            uint8_t status = 0;
            if (r == kOk)
                r = BulkWriteAll(apdu);
            if (r == kOk)
                r = ReceiveDataAndCsw(nullptr, status);
            if (r != kOk)
                return r;
            if (status == 0)
                return kOk;
            uint16_t sense = 0;
            if ((r = RequestSense(sense)) != kOk)
                return r;
            // The key already has the command, so the send counts as done and the answer is left
            // to ReadPort. Sending again here could run the command twice.
            if (sense == 0xCACD)
                return kOk;
            if (sense != 0xCACB)
                return kComm;
            Pause();
        }
        return kComm;
    }
    // Polls for the answer. The key can put the reader off in two ways: a failed status with sense
    // 0xCACD, or a good status whose data is just 90FF. Both lead to another fetch after a pause,
    // within 100 rounds in all.
    int ReadPort(Bytes& answer)
    {
        fetches = 0;
        int notReady = 0;
        for (int guard = 0; guard < 100; ++guard)
        {
            ++fetches;
            int r = SendCbw(true, 4096, Hex("FE0000000000"));
            uint8_t status = 0;
            Bytes data;
            if (r == kOk)
                r = ReceiveDataAndCsw(&data, status);
            if (r != kOk)
                return r;
            if (status != 0)
            {
                uint16_t sense = 0;
                if ((r = RequestSense(sense)) != kOk)
                    return r;
                // In this direction 0xCACD means not ready yet. The count is raised before the
                // comparison, so 29 such replies are waited out and the 30th fails; a 90FF in
                // between does not reset it.
                if (sense != 0xCACD || ++notReady >= 30)
                    return kComm;
                Pause();
                continue;
            }
            // The whole answer is compared, so a longer one that merely ends in 90FF is still
            // delivered.
            if (data == Hex("90FF"))
            {
                Pause();
                continue;
            }
            answer = data;
            return kOk;
        }
        return kComm;
    }
    // Any failure comes back as an empty answer, which loses the reason. Tests that need the code
    // call WritePort directly. When the send fails nothing is fetched, and `fetches` keeps its
    // earlier value.
    Bytes Exchange(const Bytes& apdu)
    {
        Bytes answer;
        if (WritePort(apdu) != kOk || ReadPort(answer) != kOk)
            answer.clear();
        return answer;
    }

private:
    static void Pause()
    {
        // Five milliseconds, so 100 busy rounds spend about half a second in pauses.
        timespec ts = {0, 5 * 1000000L};
        nanosleep(&ts, nullptr);
    }
    libusb_device_handle* m_handle = nullptr;
    // Zero until Open has found the endpoints; the transfers use these and not fixed addresses.
    uint8_t m_in = 0, m_out = 0;
    int m_interface = 0;
    uint32_t m_tag = 0;
};

// Gives each test its own socket folder and libusb context. The keys a test starts in that folder
// are the devices it should find on the bus.
class StandInTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Against the real libusb these tests would drive whatever is on the bus.
        ASSERT_STREQ(libusb_get_version()->describe, "keysim stand-in")
            << "run with " KEYSIM_LIBUSB_DIR " first on LD_LIBRARY_PATH";
        // The test's name in the path keeps one test's sockets from showing up as devices in
        // another. The result of mkdir is not checked, so a folder left by an earlier run is used
        // again.
        dir = std::string(KEYSIM_TEST_RUN_DIR) + "/usb-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name();
        mkdir(dir.c_str(), 0755);
        setenv("KEYSIM_USB_DIR", dir.c_str(), 1);
        // A list inherited from the caller's environment would add devices beyond those in the
        // folder.
        unsetenv("KEYSIM_USB_SOCKETS");
        setenv("KEYSIM_USB_POLL_MS", "20", 1);
        ASSERT_EQ(libusb_init(&ctx), 0);
    }
    void TearDown() override
    {
        // The test body's locals are destroyed before this runs, so Readers have closed their
        // handles before the context goes.
        libusb_exit(ctx);
        unsetenv("KEYSIM_USB_DIR");
    }
    void StartKey(keysim::SimProcess& p, const std::string& name, const std::string& unit)
    {
        ASSERT_TRUE(p.Start(dir + "/" + name + ".sock", {"--unit", unit}));
    }
    // Returns devices that the caller owns and must hand to Unref. On an error `n` is negative and
    // the result is empty.
    std::vector<libusb_device*> List()
    {
        libusb_device** list = nullptr;
        ssize_t n = libusb_get_device_list(ctx, &list);
        std::vector<libusb_device*> out;
        // Freeing the list with 1 drops one reference per device, so this extra one keeps the
        // returned pointers valid.
        for (ssize_t i = 0; i < n; ++i)
            out.push_back(libusb_ref_device(list[i]));
        libusb_free_device_list(list, 1);
        return out;
    }
    void Unref(std::vector<libusb_device*>& v)
    {
        for (libusb_device* d : v)
            libusb_unref_device(d);
        v.clear();
    }
    // Opens the first device of the list with the driver above.
    void OpenFirst(Reader& r)
    {
        std::vector<libusb_device*> devs = List();
        ASSERT_FALSE(devs.empty());
        ASSERT_EQ(r.Open(ctx, devs[0]), kOk);
        // The open handle holds its own reference to the device, so the list's can go now.
        Unref(devs);
    }
    std::string dir;
    libusb_context* ctx = nullptr;
};
}  // namespace

TEST(StandInLoaded, TheStandInTakesThePlaceOfLibusb)
{
    // dladdr names the shared object that provides libusb_init. Both paths go through realpath
    // because a library is often reached by a symbolic link.
    Dl_info info;
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&libusb_init), &info), 0);
    char real[PATH_MAX], want[PATH_MAX];
    ASSERT_NE(realpath(info.dli_fname, real), nullptr);
    ASSERT_NE(realpath(KEYSIM_LIBUSB_FILE, want), nullptr);
    EXPECT_STREQ(real, want);
    EXPECT_STREQ(libusb_get_version()->describe, "keysim stand-in");
    EXPECT_EQ(libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG), 1);
}

TEST_F(StandInTest, NoSimulatorNoDevice)
{
    std::vector<libusb_device*> devs = List();
    EXPECT_TRUE(devs.empty());
    // First the folder is named but has no socket, then no folder is named at all; neither may be
    // an error.
    unsetenv("KEYSIM_USB_DIR");
    devs = List();
    EXPECT_TRUE(devs.empty());
}

TEST_F(StandInTest, OneDevicePerSimulator)
{
    keysim::SimProcess a, b;
    StartKey(a, "k1", "E001");
    StartKey(b, "k2", "E002");
    std::vector<libusb_device*> devs = List();
    ASSERT_EQ(devs.size(), 2u);
    std::vector<uint8_t> addresses;
    for (libusb_device* d : devs)
    {
        libusb_device_descriptor desc;
        ASSERT_EQ(libusb_get_device_descriptor(d, &desc), 0);
        EXPECT_EQ(desc.idVendor, KEYSIM_USB_VID);
        EXPECT_EQ(desc.idProduct, KEYSIM_USB_PID);
        EXPECT_EQ(libusb_get_bus_number(d), 1);
        addresses.push_back(libusb_get_device_address(d));
        libusb_config_descriptor* c = nullptr;
        ASSERT_EQ(libusb_get_active_config_descriptor(d, &c), 0);
        ASSERT_EQ(c->bNumInterfaces, 1);
        const libusb_interface_descriptor& s = c->interface[0].altsetting[0];
        EXPECT_EQ(s.bInterfaceNumber, 0);
        EXPECT_EQ(s.bInterfaceClass, LIBUSB_CLASS_MASS_STORAGE);
        ASSERT_EQ(s.bNumEndpoints, 2);
        EXPECT_EQ(s.endpoint[0].bEndpointAddress, 0x04);
        EXPECT_EQ(s.endpoint[1].bEndpointAddress, 0x83);
        EXPECT_EQ(s.endpoint[1].bmAttributes, LIBUSB_TRANSFER_TYPE_BULK);
        libusb_free_config_descriptor(c);
    }
    EXPECT_NE(addresses[0], addresses[1]);
    // `devs` is still referenced while the second list is taken, so equal pointers really mean the
    // same object and not reused memory.
    std::vector<libusb_device*> again = List();
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(libusb_get_device_address(again[0]), addresses[0]) << "stable while plugged";
    EXPECT_EQ(again[0], devs[0]) << "the same device object";

    libusb_device_handle* h = nullptr;
    ASSERT_EQ(libusb_open(devs[1], &h), 0);
    unsigned char text[64];
    ASSERT_GT(libusb_get_string_descriptor_ascii(h, 3, text, sizeof(text)), 0);
    EXPECT_STREQ(reinterpret_cast<char*>(text), "KSIME002");
    unsigned char raw[64];
    int n = libusb_get_string_descriptor(h, 3, 0x0409, raw, sizeof(raw));
    // A string descriptor has a 2-byte header and 2 bytes per UTF-16 unit: the 8 characters of
    // KSIME002 make 18 bytes.
    EXPECT_EQ(n, 2 + 2 * 8);
    n = libusb_get_descriptor(h, LIBUSB_DT_DEVICE, 0, raw, sizeof(raw));
    ASSERT_EQ(n, 18);
    // The vendor id sits at offset 8 of the 18-byte device descriptor, low byte first.
    EXPECT_EQ(raw[8] | raw[9] << 8, KEYSIM_USB_VID);
    EXPECT_EQ(libusb_kernel_driver_active(h, 0), 0);
    // This is the result that Reader::Open accepts when it detaches the driver.
    EXPECT_EQ(libusb_detach_kernel_driver(h, 0), LIBUSB_ERROR_NOT_FOUND);
    int config = 0;
    EXPECT_EQ(libusb_get_configuration(h, &config), 0);
    EXPECT_EQ(config, 1);
    EXPECT_EQ(libusb_get_max_packet_size(devs[1], 0x83), 64);
    libusb_close(h);
    Unref(devs);
    Unref(again);
}

TEST_F(StandInTest, AFramedApduAndItsAnswer)
{
    keysim::SimProcess key;
    StartKey(key, "k1", "F001");
    keysim::KeysimClient control;
    ASSERT_TRUE(control.Connect(key.SocketPath()));
    Reader r;
    OpenFirst(r);
    Bytes atr = r.Exchange(Hex("00F6000000"));
    EXPECT_EQ(Sw(atr), 0x9000);
    EXPECT_EQ(hostref::ToHex(Data(atr)), control.InfoValue("attribute"));
    EXPECT_EQ(r.attempts, 1);
    EXPECT_EQ(r.fetches, 1);
    EXPECT_EQ(r.Exchange(Hex("00A40200020004")), Hex("9000"));
    // The expected length E0 is 224, more than one 64-byte packet, so the data spans several.
    Bytes big = r.Exchange(Hex("00B00000E0"));
    EXPECT_EQ(Data(big).size(), 224u);
    std::string log = control.Control("log 1");
    EXPECT_NE(log.find("usb plain 00B00000E0 "), std::string::npos) << log;
}

TEST_F(StandInTest, BusyAndWaitCases)
{
    keysim::SimProcess key;
    StartKey(key, "k1", "F002");
    keysim::KeysimClient control;
    ASSERT_TRUE(control.Connect(key.SocketPath()));
    Reader r;
    OpenFirst(r);
    // How the knobs play out: `busy 2` refuses two sends and takes the third; `senddone 1` fails
    // the status of one send, which still counts as done; `wait 2` answers 90FF twice, which needs
    // no REQUEST SENSE; `notready 2` fails two fetches with 0xCACD. The last two therefore need
    // three fetches.
    struct Case
    {
        const char* knob;
        int attempts;
        int fetches;
        std::vector<uint16_t> senses;
    } cases[] = {
        {"busy 2", 3, 1, {0xCACB, 0xCACB}},
        {"senddone 1", 1, 1, {0xCACD}},
        {"wait 2", 1, 3, {}},
        {"notready 2", 1, 3, {0xCACD, 0xCACD}},
    };
    for (const auto& c : cases)
    {
        ASSERT_EQ(control.Control("log clear"), "ok\n");
        ASSERT_EQ(control.Control(c.knob), "ok\n");
        // Only the senses need clearing by hand; the two counters start afresh in every exchange.
        r.senses.clear();
        Bytes a = r.Exchange(Hex("0084000008"));
        EXPECT_EQ(Sw(a), 0x9000) << c.knob;
        EXPECT_EQ(Data(a).size(), 8u) << c.knob;
        EXPECT_EQ(r.attempts, c.attempts) << c.knob;
        EXPECT_EQ(r.fetches, c.fetches) << c.knob;
        EXPECT_EQ(r.senses, c.senses) << c.knob;
        std::string log = control.Control("log");
        // Two lines stand for one run of the command, so a retry that made the key run it again
        // would show up here.
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << c.knob << ": run once\n" << log;
    }
}

TEST_F(StandInTest, StallsAreClearedAndTagsChecked)
{
    keysim::SimProcess key;
    StartKey(key, "k1", "F003");
    keysim::KeysimClient control;
    ASSERT_TRUE(control.Connect(key.SocketPath()));
    Reader r;
    OpenFirst(r);
    // Reaches the halt clearing in BulkWriteAll; the `stall in 2` below reaches the one in
    // ReceiveDataAndCsw, twice.
    ASSERT_EQ(control.Control("stall out 1"), "ok\n");
    EXPECT_EQ(Sw(r.Exchange(Hex("00F6000000"))), 0x9000);
    ASSERT_EQ(control.Control("stall in 2"), "ok\n");
    EXPECT_EQ(Sw(r.Exchange(Hex("00F6000000"))), 0x9000);
    ASSERT_EQ(control.Control("badtag 1"), "ok\n");
    // WritePort is called directly because Exchange would turn kOtherTag into an empty answer.
    EXPECT_EQ(r.WritePort(Hex("00F6000000")), kOtherTag);
}

TEST_F(StandInTest, UnplugAndReplug)
{
    keysim::SimProcess key;
    StartKey(key, "k1", "F004");
    keysim::KeysimClient control;
    ASSERT_TRUE(control.Connect(key.SocketPath()));
    std::vector<libusb_device*> devs = List();
    ASSERT_EQ(devs.size(), 1u);
    uint8_t address = libusb_get_device_address(devs[0]);
    Reader r;
    ASSERT_EQ(r.Open(ctx, devs[0]), kOk);
    ASSERT_EQ(control.Control("unplug"), "ok\n");
    EXPECT_EQ(r.WritePort(Hex("00F6000000")), kNoDevice);
    std::vector<libusb_device*> none = List();
    EXPECT_TRUE(none.empty());
    libusb_device_handle* h = nullptr;
    // The reference in `devs` keeps the object valid after the unplug, so opening it must fail
    // cleanly and not touch freed memory.
    EXPECT_EQ(libusb_open(devs[0], &h), LIBUSB_ERROR_NO_DEVICE);

    ASSERT_EQ(control.Control("plug"), "ok\n");
    std::vector<libusb_device*> back = List();
    ASSERT_EQ(back.size(), 1u);
    // The old device is still referenced, so its memory cannot have been reused and differing
    // pointers prove a new object.
    EXPECT_NE(back[0], devs[0]) << "a replugged key is a new device";
    EXPECT_NE(libusb_get_device_address(back[0]), address);
    EXPECT_EQ(r.WritePort(Hex("00F6000000")), kNoDevice) << "the old handle stays dead";
    r.Close();
    Reader again;
    ASSERT_EQ(again.Open(ctx, back[0]), kOk);
    EXPECT_EQ(Sw(again.Exchange(Hex("00F6000000"))), 0x9000);
    Unref(devs);
    Unref(back);
}

// A simulator that stops answering (here: stopped by a signal) makes a
// transfer fail after the time-out it was given; the answers that come late
// are dropped, so the next exchange after it resumes is answered in order.
TEST_F(StandInTest, TransfersHonourTheirTimeOuts)
{
    keysim::SimProcess key;
    StartKey(key, "k1", "F009");
    Reader r;
    OpenFirst(r);
    ASSERT_EQ(Sw(r.Exchange(Hex("00F6000000"))), 0x9000);
    // A stopped process keeps its socket open but says nothing, so the transfer has to run into
    // its time-out and not report a missing device.
    ASSERT_EQ(kill(key.Pid(), SIGSTOP), 0);
    unsigned char buf[64];
    // Two different values show that the caller's time-out is used and not a fixed one. Only
    // EXPECT checks follow until SIGCONT, so a failure cannot leave the key stopped.
    for (unsigned int timeout : {300u, 150u})
    {
        int n = -1;
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(libusb_bulk_transfer(r.Handle(), 0x83, buf, sizeof buf, &n, timeout),
                  LIBUSB_ERROR_TIMEOUT);
        long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - start)
                                        .count());
        EXPECT_GE(ms, static_cast<long>(timeout) - 5) << timeout;
        EXPECT_LT(ms, static_cast<long>(timeout) + 1000) << timeout;
        // `n` started at -1, so 0 shows that the count is written on a time-out as well.
        EXPECT_EQ(n, 0);
    }
    ASSERT_EQ(kill(key.Pid(), SIGCONT), 0);
    Bytes atr = r.Exchange(Hex("00F6000000"));
    EXPECT_EQ(Sw(atr), 0x9000);
    EXPECT_EQ(Data(atr).size(), 32u);
    EXPECT_EQ(Sw(r.Exchange(Hex("0084000008"))), 0x9000);
}

TEST_F(StandInTest, OneClaimAtATime)
{
    keysim::SimProcess key;
    StartKey(key, "k1", "F005");
    std::vector<libusb_device*> devs = List();
    ASSERT_EQ(devs.size(), 1u);
    // Two handles on one device: opening is shared, claiming is exclusive.
    libusb_device_handle *h1 = nullptr, *h2 = nullptr;
    ASSERT_EQ(libusb_open(devs[0], &h1), 0);
    ASSERT_EQ(libusb_open(devs[0], &h2), 0);
    EXPECT_EQ(libusb_claim_interface(h1, 0), 0);
    EXPECT_EQ(libusb_claim_interface(h2, 0), LIBUSB_ERROR_BUSY);
    unsigned char cbw[31] = {'U', 'S', 'B', 'C'};
    int n = 0;
    // A transfer needs the claim too, so the handle without it is refused.
    EXPECT_EQ(libusb_bulk_transfer(h2, 0x04, cbw, 31, &n, 1000), LIBUSB_ERROR_BUSY);
    // The key has only interface 0. The next check gets the same error for another reason: h2 does
    // not hold the interface it releases.
    EXPECT_EQ(libusb_claim_interface(h1, 1), LIBUSB_ERROR_NOT_FOUND);
    EXPECT_EQ(libusb_release_interface(h2, 0), LIBUSB_ERROR_NOT_FOUND);
    EXPECT_EQ(libusb_release_interface(h1, 0), 0);
    EXPECT_EQ(libusb_claim_interface(h2, 0), 0);
    // h2 still holds the claim here and is closed without a release.
    libusb_close(h2);
    EXPECT_EQ(libusb_claim_interface(h1, 0), 0) << "closing a handle frees its claim";
    libusb_close(h1);
    Unref(devs);
}

namespace
{
// Keeps the address and not the device pointer, so the record needs no reference to the device.
struct Events
{
    std::vector<std::pair<libusb_hotplug_event, uint8_t>> seen;
};

int LIBUSB_CALL OnHotplug(libusb_context*, libusb_device* dev, libusb_hotplug_event event,
                          void* user)
{
    static_cast<Events*>(user)->seen.emplace_back(event, libusb_get_device_address(dev));
    // Zero keeps the callback registered; any other value would make libusb remove it after this
    // event.
    return 0;
}
}  // namespace

TEST_F(StandInTest, HotplugEvents)
{
    keysim::SimProcess key;
    StartKey(key, "k1", "F006");
    keysim::KeysimClient control;
    ASSERT_TRUE(control.Connect(key.SocketPath()));
    Events arrived, left, enumerated;
    libusb_hotplug_callback_handle ha = 0, hl = 0, he = 0;
    // Without the enumerate flag the key already plugged in is not reported, so `arrived` stays
    // empty until the replug. The third registration has the flag and is called during
    // registration itself.
    ASSERT_EQ(libusb_hotplug_register_callback(ctx, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, 0,
                                               KEYSIM_USB_VID, KEYSIM_USB_PID,
                                               LIBUSB_HOTPLUG_MATCH_ANY, OnHotplug, &arrived, &ha),
              0);
    ASSERT_EQ(libusb_hotplug_register_callback(ctx, LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, 0,
                                               KEYSIM_USB_VID, KEYSIM_USB_PID,
                                               LIBUSB_HOTPLUG_MATCH_ANY, OnHotplug, &left, &hl),
              0);
    ASSERT_EQ(libusb_hotplug_register_callback(ctx, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED,
                                               LIBUSB_HOTPLUG_ENUMERATE, LIBUSB_HOTPLUG_MATCH_ANY,
                                               LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
                                               OnHotplug, &enumerated, &he),
              0);
    EXPECT_EQ(enumerated.seen.size(), 1u) << "the key present at registration";
    EXPECT_EQ(libusb_hotplug_get_user_data(ctx, hl), &left);
    timeval tv = {0, 100000};
    EXPECT_EQ(libusb_handle_events_timeout(ctx, &tv), 0);
    EXPECT_TRUE(arrived.seen.empty()) << "nothing came or went";
    EXPECT_TRUE(left.seen.empty());

    ASSERT_EQ(control.Control("unplug"), "ok\n");
    // Events are delivered only while the library handles them. Up to 20 rounds of 100 ms give the
    // unplug about two seconds to be noticed.
    for (int i = 0; i < 20 && left.seen.empty(); ++i)
        libusb_handle_events_timeout(ctx, &tv);
    ASSERT_EQ(left.seen.size(), 1u);
    EXPECT_EQ(left.seen[0].first, LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT);
    EXPECT_EQ(left.seen[0].second, enumerated.seen[0].second);
    ASSERT_EQ(control.Control("plug"), "ok\n");
    for (int i = 0; i < 20 && arrived.seen.empty(); ++i)
        libusb_handle_events(ctx);
    ASSERT_EQ(arrived.seen.size(), 1u);
    EXPECT_EQ(arrived.seen[0].first, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED);
    // One from the registration and one from the replug.
    EXPECT_EQ(enumerated.seen.size(), 2u) << "a registration with any id sees it too";

    // A key of other ids is not reported to the filtered callbacks.
    keysim::SimProcess other;
    ASSERT_TRUE(other.Start(dir + "/k2.sock", {"--unit", "F007", "--usb-pid", "7777"}));
    // Waiting on the unfiltered list shows when the new key has been seen; only then does the
    // unchanged count in `arrived` prove that the id filter held it back.
    for (int i = 0; i < 20 && enumerated.seen.size() < 3; ++i)
        libusb_handle_events_timeout(ctx, &tv);
    EXPECT_EQ(enumerated.seen.size(), 3u);
    EXPECT_EQ(arrived.seen.size(), 1u);
    libusb_hotplug_deregister_callback(ctx, ha);
    libusb_hotplug_deregister_callback(ctx, hl);
    libusb_hotplug_deregister_callback(ctx, he);
    EXPECT_EQ(libusb_hotplug_get_user_data(ctx, hl), nullptr);
}

TEST_F(StandInTest, SocketsNamedInTheEnvironment)
{
    keysim::SimProcess key;
    // Directly in the run folder and not in the test's own, so the key can be found only through
    // the list of sockets.
    std::string path = std::string(KEYSIM_TEST_RUN_DIR) + "/listed.sock";
    ASSERT_TRUE(key.Start(path, {"--unit", "F008"}));
    unsetenv("KEYSIM_USB_DIR");
    // The list is separated by colons. Its first entry does not exist and must not hide the one
    // after it.
    std::string list = "/nonexistent/none.sock:" + path;
    setenv("KEYSIM_USB_SOCKETS", list.c_str(), 1);
    std::vector<libusb_device*> devs = List();
    EXPECT_EQ(devs.size(), 1u) << "a socket without a simulator is no device";
    Unref(devs);
    key.Stop();
    devs = List();
    EXPECT_TRUE(devs.empty()) << "a stopped simulator is an unplugged key";
    // TearDown removes only the folder variable, so this one is cleared here.
    unsetenv("KEYSIM_USB_SOCKETS");
}
