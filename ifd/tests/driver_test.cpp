// The reader driver's entry points, called as the PC/SC daemon calls them, on
// copies of the built driver installed in test bundles over the scripted key.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "IfdBundleFixture.h"
#include "ScriptedKey.h"

// The daemon's logging call, which the driver looks up in the process.
static std::vector<std::pair<int, std::string>> g_logged;
// Default visibility keeps the function findable by name from the loaded driver copies. Each
// message is stored with its priority for the tests to inspect; text beyond 2047 characters is
// cut.
extern "C" __attribute__((visibility("default"))) void log_msg(const int priority, const char* fmt,
                                                               ...)
{
    char line[2048];
    va_list args;
    va_start(args, fmt);
    vsnprintf(line, sizeof line, fmt, args);
    va_end(args);
    g_logged.emplace_back(priority, line);
}

namespace
{
const uint16_t kVid = 0x1209;
const uint16_t kPid = 0x000B;

// Lists the same ids as kVid and kPid, so a key plugged with these is one the driver accepts.
std::string KeyPlist(const std::string& extra = "")
{
    return MakeInfoPlist(PlistString("0x1209"), PlistString("0x000B"), PlistString("Test key"),
                         extra);
}

// Each test installs its own driver copy, plugs scripted keys into the fake USB bus and then calls
// through bundle.ep. The bus and g_logged are shared by the whole process, which is why SetUp
// clears them.
class DriverTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        fakeusb_reset();
        g_logged.clear();
    }

    void TearDown() override
    {
        // Channels are closed before the fake bus is reset, because the driver still holds handles
        // to its devices. The bundle is a member and so is still loaded here.
        for (DWORD lun : m_opened)
            bundle.ep.CloseChannel(lun);
        fakeusb_reset();
    }

    void Install(const std::string& plist)
    {
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The test's name becomes the folder name, which keeps the bundles of different tests
        // apart.
        ASSERT_TRUE(bundle.Install(std::string(info->name()), plist));
    }

    RESPONSECODE Open(DWORD lun, const char* name)
    {
        // The interface takes a writable string, so the name is copied first. Successful opens are
        // noted for TearDown.
        std::string copy = name;
        RESPONSECODE rv = bundle.ep.CreateChannelByName(lun, &copy[0]);
        if (rv == IFD_SUCCESS)
            m_opened.push_back(lun);
        return rv;
    }

    RESPONSECODE Transmit(DWORD lun, const Bytes& apdu, Bytes& answer, DWORD capacity = 4096)
    {
        SCARD_IO_HEADER header = {1, 0};
        // The buffer starts at full capacity and is cut to the length the driver reports, so an
        // empty answer means that the driver reported 0 bytes.
        answer.assign(capacity, 0);
        DWORD len = capacity;
        RESPONSECODE rv =
            bundle.ep.TransmitToICC(lun, header, const_cast<unsigned char*>(apdu.data()),
                                    static_cast<DWORD>(apdu.size()), answer.data(), &len, nullptr);
        answer.resize(len);
        return rv;
    }

    Bytes PowerUp(DWORD lun, RESPONSECODE& rv, DWORD action = IFD_POWER_UP)
    {
        // Roomier than the 33 bytes the driver stores, so a shortened ATR here was shortened by
        // the driver.
        unsigned char atr[64];
        DWORD len = sizeof atr;
        rv = bundle.ep.PowerICC(lun, action, atr, &len);
        return Bytes(atr, atr + len);
    }

    IfdBundle bundle;
    ScriptedKey key;
    std::vector<DWORD> m_opened;
};

// No channel is open in this test: the fixed tags answer for Lun 7 all the same, while the ATR
// tags fail. Rows with an unknown tag also check that the length stays as it was given.
TEST_F(DriverTest, CapabilityTable)
{
    Install(KeyPlist());
    struct Case
    {
        DWORD tag;
        DWORD length;
        RESPONSECODE rv;
        DWORD lengthOut;
        int value;  // -1: not checked
    } cases[] = {
        {0x0FAC, 4, IFD_SUCCESS, 1, 0},   // not thread safe
        {0x0FAE, 4, IFD_SUCCESS, 1, 1},   // one slot
        {0x0FAF, 4, IFD_SUCCESS, 1, 16},  // sixteen readers
        {0x0FAC, 0, IFD_ERROR_INSUFFICIENT_BUFFER, 0, -1},
        {0x0FAE, 0, IFD_ERROR_INSUFFICIENT_BUFFER, 0, -1},
        {0x0FAF, 0, IFD_ERROR_INSUFFICIENT_BUFFER, 0, -1},
        {0x0FAD, 4, IFD_ERROR_TAG, 4, -1},
        {0x0FB3, 4, IFD_ERROR_TAG, 4, -1},
        {0x0303, 64, IFD_COMMUNICATION_ERROR, 64, -1},  // ATR of an unknown Lun
        {0x90303, 64, IFD_COMMUNICATION_ERROR, 64, -1},
    };
    for (const Case& c : cases)
    {
        unsigned char value[64];
        // Filled with a byte that no row expects, so the answer 0 for 0x0FAC must have been
        // written by the driver.
        memset(value, 0xEE, sizeof value);
        DWORD len = c.length;
        EXPECT_EQ(bundle.ep.GetCapabilities(7, c.tag, &len, value), c.rv) << std::hex << c.tag;
        EXPECT_EQ(len, c.lengthOut) << std::hex << c.tag;
        if (c.value >= 0)
        {
            EXPECT_EQ(value[0], c.value) << std::hex << c.tag;
        }
    }
}

// Also without a channel: these answers do not depend on a Lun, except for the presence poll,
// which needs a known one.
TEST_F(DriverTest, FixedAnswersOfTheOtherEntryPoints)
{
    Install(KeyPlist());
    unsigned char buf[8] = {0};
    DWORD len = 0;
    EXPECT_EQ(bundle.ep.SetCapabilities(0, 0x0303, 1, buf), IFD_NOT_SUPPORTED);
    EXPECT_EQ(bundle.ep.SetProtocolParameters(0, 1, 0, 0, 0, 0), IFD_SUCCESS);
    EXPECT_EQ(bundle.ep.Control(0, 0x42000001, buf, 1, buf, sizeof buf, &len),
              IFD_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(bundle.ep.ICCPresence(0), IFD_COMMUNICATION_ERROR);  // unknown Lun
    EXPECT_EQ(bundle.ep.GetDeviceType(), 1);
}

TEST_F(DriverTest, PowerUpTakesTheAttributeRecordAsAtr)
{
    Install(KeyPlist());
    key.Plug(kVid, kPid, 1, 4);
    // The PC/SC daemon puts the reader number into the upper half of the Lun, so 0x10000 is its
    // second reader, though it takes the first slot here.
    ASSERT_EQ(Open(0x10000, "usb:1209/000b"), IFD_SUCCESS);
    RESPONSECODE rv;
    Bytes atr = PowerUp(0x10000, rv);
    EXPECT_EQ(rv, IFD_SUCCESS);
    EXPECT_EQ(atr, ScriptedKey::Attribute());
    // Both ATR tags must give the same record.
    for (DWORD tag : {0x0303u, 0x90303u})
    {
        unsigned char value[64];
        DWORD len = sizeof value;
        ASSERT_EQ(bundle.ep.GetCapabilities(0x10000, tag, &len, value), IFD_SUCCESS);
        EXPECT_EQ(Bytes(value, value + len), ScriptedKey::Attribute());
    }
    // A reset asks the key again.
    atr = PowerUp(0x10000, rv, IFD_RESET);
    EXPECT_EQ(rv, IFD_SUCCESS);
    // One command for the power up and one for the reset. The two capability queries in between
    // added none, as they are answered from the stored ATR.
    EXPECT_EQ(key.apdus.size(), 2u);
}

TEST_F(DriverTest, AtrIsCutToThirtyThreeBytes)
{
    Install(KeyPlist());
    key.responder = [](const Bytes&)
    {
        // With the status word the answer has 42 bytes; 42 - 2 = 40 is still more than 33, so the
        // last 7 bytes of the record are dropped.
        Bytes a(40, 0x3B);
        a.push_back(0x90);
        a.push_back(0x00);
        return a;
    };
    key.Plug(kVid, kPid, 1, 4);
    ASSERT_EQ(Open(0, "usb:1209/000b"), IFD_SUCCESS);
    RESPONSECODE rv;
    EXPECT_EQ(PowerUp(0, rv), Bytes(33, 0x3B));
    EXPECT_EQ(rv, IFD_SUCCESS);
}

// The exchange itself works, but the answer ends in 6A 82 and not in 90 00, so the power up has to
// fail.
TEST_F(DriverTest, PowerUpAnswerWithoutSuccessFails)
{
    Install(KeyPlist());
    key.responder = [](const Bytes&) { return Bytes{0x01, 0x02, 0x6A, 0x82}; };
    key.Plug(kVid, kPid, 1, 4);
    ASSERT_EQ(Open(0, "usb:1209/000b"), IFD_SUCCESS);
    RESPONSECODE rv;
    PowerUp(0, rv);
    EXPECT_EQ(rv, IFD_COMMUNICATION_ERROR);
}

TEST_F(DriverTest, ShortAtrBufferIsRefusedAndPowerDownEmptiesTheAtr)
{
    Install(KeyPlist());
    key.responder = [](const Bytes&)
    {
        Bytes a(20, 0x11);
        a.push_back(0x90);
        a.push_back(0x00);
        return a;
    };
    key.Plug(kVid, kPid, 1, 4);
    ASSERT_EQ(Open(0, "usb:1209/000b"), IFD_SUCCESS);
    RESPONSECODE rv;
    PowerUp(0, rv);
    ASSERT_EQ(rv, IFD_SUCCESS);
    unsigned char value[64];
    // 10 is less than the 20 bytes stored: the query is refused and the length stays at 10, not
    // changed to the size needed.
    DWORD len = 10;
    EXPECT_EQ(bundle.ep.GetCapabilities(0, 0x0303, &len, value), IFD_ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(len, 10u);

    DWORD atrLen = 0;
    EXPECT_EQ(bundle.ep.PowerICC(0, IFD_POWER_DOWN, value, &atrLen), IFD_SUCCESS);
    // After the power down the same query succeeds with length 0; an empty ATR is not an error.
    len = sizeof value;
    EXPECT_EQ(bundle.ep.GetCapabilities(0, 0x0303, &len, value), IFD_SUCCESS);
    EXPECT_EQ(len, 0u);
    // An action that is neither power up, reset nor power down.
    EXPECT_EQ(bundle.ep.PowerICC(0, 777, value, &atrLen), IFD_NOT_SUPPORTED);
    EXPECT_EQ(bundle.ep.PowerICC(99, IFD_POWER_UP, value, &atrLen), IFD_COMMUNICATION_ERROR);
}

TEST_F(DriverTest, SecondChannelOnOneLunIsRefusedAndTheFirstKeepsWorking)
{
    Install(KeyPlist());
    key.Plug(kVid, kPid, 1, 4);
    ScriptedKey second;
    // A second free key is plugged in, so the refusal below comes from the Lun being in use and
    // not from a lack of keys.
    second.Plug(kVid, kPid, 1, 5);
    ASSERT_EQ(Open(0x20000, "usb:1209/000b"), IFD_SUCCESS);
    std::string name = "usb:1209/000b";
    EXPECT_EQ(bundle.ep.CreateChannelByName(0x20000, &name[0]), IFD_COMMUNICATION_ERROR);
    // The refused call opened nothing and left the first handle open.
    EXPECT_EQ(fakeusb_open_handles(), 1);
    Bytes apdu = {0x00, 0x84, 0x00, 0x00, 0x08};
    Bytes answer;
    EXPECT_EQ(Transmit(0x20000, apdu, answer), IFD_SUCCESS);
    EXPECT_EQ(answer, ScriptedKey::DefaultAnswer(apdu));
    // The command reached the first key, so the channel still belongs to it.
    EXPECT_EQ(key.apdus.size(), 1u);
}

TEST_F(DriverTest, TwoReadersTakeTwoKeys)
{
    Install(KeyPlist());
    key.Plug(kVid, kPid, 1, 4);
    ScriptedKey second;
    second.Plug(kVid, kPid, 2, 9);
    ASSERT_EQ(Open(0x00000, "usb:1209/000b"), IFD_SUCCESS);
    // The same name again: the first key is in use, so this reader gets the other one.
    ASSERT_EQ(Open(0x10000, "usb:1209/000b"), IFD_SUCCESS);
    Bytes answer;
    ASSERT_EQ(Transmit(0x00000, {0x00, 0x01, 0x00, 0x00, 0x00}, answer), IFD_SUCCESS);
    ASSERT_EQ(Transmit(0x10000, {0x00, 0x02, 0x00, 0x00, 0x00}, answer), IFD_SUCCESS);
    ASSERT_EQ(key.apdus.size(), 1u);
    ASSERT_EQ(second.apdus.size(), 1u);
    // The second byte differs between the two commands and shows which key received which.
    EXPECT_EQ(key.apdus[0][1], 0x01);
    EXPECT_EQ(second.apdus[0][1], 0x02);
    // A third reader finds no key left: a configured one stays without a key,
    // one that hotplug named is refused.
    EXPECT_EQ(Open(0x30000, "usb:1209/000b"), IFD_SUCCESS);
    EXPECT_EQ(bundle.ep.ICCPresence(0x30000), IFD_ICC_NOT_PRESENT);
    EXPECT_EQ(Open(0x40000, "usb:1209/000b:libudev:0:/dev/bus/usb/001/004"), IFD_NO_SUCH_DEVICE);
    // Neither the waiting reader nor the refused one holds a handle.
    EXPECT_EQ(fakeusb_open_handles(), 2);
}

// Names not in the expected form give a communication error; well-formed names that match no
// listed or attached device give "no such device". The unlisted ids are not kept as a waiting
// reader, because a configured name must be listed in the Info.plist.
TEST_F(DriverTest, DeviceNamesAreChecked)
{
    Install(KeyPlist());
    key.Plug(kVid, kPid, 1, 4, 0);
    struct Case
    {
        const char* name;
        RESPONSECODE rv;
    } cases[] = {
        {"1209/000b", IFD_COMMUNICATION_ERROR},  // no "usb:"
        {"/dev/bus/usb/001/004", IFD_COMMUNICATION_ERROR},
        {"usb:", IFD_COMMUNICATION_ERROR},
        {"usb:dead/beef", IFD_NO_SUCH_DEVICE},  // not in the Info.plist
        {"usb:1209/000c", IFD_NO_SUCH_DEVICE},
        {"usb:1209/000b:libudev:1:/dev/bus/usb/001/004", IFD_NO_SUCH_DEVICE},  // interface 1 only
        {"usb:1209/000b:libudev:0:/dev/bus/usb/001/004", IFD_SUCCESS},
    };
    DWORD lun = 0;
    for (const Case& c : cases)
    {
        EXPECT_EQ(Open(lun, c.name), c.rv) << c.name;
        // A fresh Lun for each row, so no row can fail because its Lun is already in use.
        ++lun;
    }
    EXPECT_EQ(fakeusb_open_handles(), 1);
}

TEST_F(DriverTest, InterfaceNamedByTheDeviceNameIsTheOneOpened)
{
    Install(KeyPlist());
    // The last argument puts the key's interface at number 1, the number that stands after
    // "libudev:" in the name.
    key.Plug(kVid, kPid, 1, 4, 1);
    EXPECT_EQ(Open(0, "usb:1209/000b:libudev:1:/dev/bus/usb/001/004"), IFD_SUCCESS);
    EXPECT_TRUE(fakeusb_claimed(key.device, 1));
}

TEST_F(DriverTest, CreateChannelAsFirstCallOpensTheFirstListedDevice)
{
    // The first pair of ids has no device on the bus, so the driver has to go on to the second.
    // The settings must also load here, without an earlier call by name.
    Install(MakeInfoPlist(PlistString("0xdead") + PlistString("0x1209"),
                          PlistString("0xbeef") + PlistString("0x000B"),
                          PlistString("Other") + PlistString("Test key")));
    key.Plug(kVid, kPid, 3, 7);
    ASSERT_EQ(bundle.ep.CreateChannel(0, 0), IFD_SUCCESS);
    // Opened without the Open helper, so the Lun is noted by hand for TearDown.
    m_opened.push_back(0);
    RESPONSECODE rv;
    EXPECT_EQ(PowerUp(0, rv), ScriptedKey::Attribute());
    EXPECT_EQ(rv, IFD_SUCCESS);
    // No key for a second reader: the Lun is freed again.
    EXPECT_EQ(bundle.ep.CreateChannel(1, 0), IFD_COMMUNICATION_ERROR);
    // Closing fails because the Lun is unknown again, which shows that the failed creation gave
    // its slot back.
    EXPECT_EQ(bundle.ep.CloseChannel(1), IFD_COMMUNICATION_ERROR);
}

TEST_F(DriverTest, IdsInDecimalHexAndOctalAreRead)
{
    // 4617 == 0x1209 == 011011; 11 == 0xB == 013
    struct Case
    {
        const char* vid;
        const char* pid;
    } cases[] = {{"4617", "11"}, {"0x1209", "0xB"}, {"011011", "013"}};
    int n = 0;
    for (const Case& c : cases)
    {
        // A new driver copy for each row: the settings are read once per copy, so one copy could
        // not take the next row's ids.
        IfdBundle b;
        ASSERT_TRUE(b.Install(
            "ids" + std::to_string(n++),
            MakeInfoPlist(PlistString(c.vid), PlistString(c.pid), PlistString("Test key"))));
        // Removes the key of the row before, leaving one key on the bus for each round.
        fakeusb_reset();
        ScriptedKey k;
        k.Plug(kVid, kPid, 1, 4);
        EXPECT_EQ(b.ep.CreateChannel(0, 0), IFD_SUCCESS) << c.vid << " " << c.pid;
        b.ep.CloseChannel(0);
    }
}

// The key is attached and its ids are listed in each row, but other settings are incomplete. A
// configured name is refused here as well, unlike when just the key is missing: waiting would not
// mend the settings.
TEST_F(DriverTest, IncompleteBundleSettingsRefuseEveryOpen)
{
    struct Case
    {
        const char* what;
        std::string plist;
    } cases[] = {
        {"no Copyright",
         MakeInfoPlist(PlistString("0x1209"), PlistString("0x000B"), PlistString("K"), "", false)},
        {"lists of different length",
         MakeInfoPlist(PlistString("0x1209") + PlistString("0x1209"), PlistString("0x000B"),
                       PlistString("K") + PlistString("K"))},
        {"product key in other case",
         "<dict>\n<key>ifdManufacturerString</key><string>M</string>\n"
         "<key>ifdproductString</key><string>P</string>\n<key>Copyright</key><string>C</string>\n"
         "<key>ifdVendorID</key><string>0x1209</string>\n<key>ifdProductID</key><string>0xB</"
         "string>\n"
         "<key>ifdFriendlyName</key><string>K</string>\n</dict>\n"},
    };
    int n = 0;
    for (const Case& c : cases)
    {
        IfdBundle b;
        ASSERT_TRUE(b.Install("incomplete" + std::to_string(n++), c.plist));
        fakeusb_reset();
        ScriptedKey k;
        k.Plug(kVid, kPid, 1, 4);
        std::string name = "usb:1209/000b";
        EXPECT_EQ(b.ep.CreateChannelByName(0, &name[0]), IFD_COMMUNICATION_ERROR) << c.what;
        // The refusal leaves no USB handle open.
        EXPECT_EQ(fakeusb_open_handles(), 0) << c.what;
    }
}

TEST_F(DriverTest, MissingInfoPlistLeavesTheDriverUninitialised)
{
    // An empty text writes no Info.plist at all, so initDriver gives up and both ways to create a
    // channel fail, even for a configured name.
    Install("");
    key.Plug(kVid, kPid, 1, 4);
    EXPECT_EQ(Open(0, "usb:1209/000b"), IFD_COMMUNICATION_ERROR);
    EXPECT_EQ(bundle.ep.CreateChannel(1, 0), IFD_COMMUNICATION_ERROR);
    EXPECT_EQ(fakeusb_open_handles(), 0);
    ASSERT_FALSE(g_logged.empty());
    EXPECT_EQ(g_logged[0].first, 3);
    // The message must name the path inside this bundle, which shows that the driver looked beside
    // its own library and not at the built-in path.
    EXPECT_NE(g_logged[0].second.find("bundleParse() Could not open bundle file " +
                                      bundle.InfoPlistPath() + ": No such file or directory"),
              std::string::npos)
        << g_logged[0].second;
}

// The "libudev:" part marks the reader as found by hotplug: its open must succeed at once, as it
// does not wait for a key.
const char kHotplugName[] = "usb:1209/000b:libudev:0:/dev/bus/usb/001/004";

TEST_F(DriverTest, ClaimFailureIsACommunicationError)
{
    Install(KeyPlist());
    fakeusb_device* dev = key.Plug(kVid, kPid, 1, 4);
    // The device is there but cannot be claimed, which a hotplug reader reports as a communication
    // error and not as a missing device.
    fakeusb_set_claim_result(dev, LIBUSB_ERROR_BUSY);
    EXPECT_EQ(Open(0, kHotplugName), IFD_COMMUNICATION_ERROR);
    EXPECT_EQ(fakeusb_open_handles(), 0);
    // A configured reader stays and takes the key once it can be claimed.
    EXPECT_EQ(Open(1, "usb:1209/000b"), IFD_SUCCESS);
    // The poll tries the open again and fails again, as the claim is still refused.
    EXPECT_EQ(bundle.ep.ICCPresence(1), IFD_ICC_NOT_PRESENT);
    // A kernel driver in the way is detached first.
    fakeusb_set_claim_result(dev, 0);
    fakeusb_set_kernel_driver_active(dev, 1);
    // Counted beforehand so that the check below sees just the detach made by this poll.
    int detached = fakeusb_detach_calls(dev);
    EXPECT_EQ(bundle.ep.ICCPresence(1), IFD_ICC_PRESENT);
    EXPECT_EQ(fakeusb_detach_calls(dev), detached + 1);
    EXPECT_TRUE(fakeusb_claimed(dev, 0));
}

// A device whose kernel driver cannot be detached counts as not found, so the hotplug name gets
// "no such device", where a failed claim gives a communication error. The configured reader is
// kept without a key in both cases.
TEST_F(DriverTest, DetachFailureSkipsTheDevice)
{
    Install(KeyPlist());
    fakeusb_device* dev = key.Plug(kVid, kPid, 1, 4);
    fakeusb_set_detach_result(dev, LIBUSB_ERROR_ACCESS);
    EXPECT_EQ(Open(0, kHotplugName), IFD_NO_SUCH_DEVICE);
    EXPECT_EQ(Open(1, "usb:1209/000b"), IFD_SUCCESS);
    EXPECT_EQ(bundle.ep.ICCPresence(1), IFD_ICC_NOT_PRESENT);
    EXPECT_EQ(fakeusb_open_handles(), 0);
}

// Keys that come and go: a key that left the bus reports absent and its dead
// handle is closed; a configured reader takes the key that arrives, readers
// filling in order; a reader that hotplug named is not refilled.
TEST_F(DriverTest, KeysThatLeaveAndArrive)
{
    Install(KeyPlist());
    const Bytes apdu = {0x00, 0x84, 0x00, 0x00, 0x08};
    Bytes answer;
    RESPONSECODE rv;

    // No key at the start: the configured reader stays empty.
    ASSERT_EQ(Open(0, "usb:1209/000b"), IFD_SUCCESS);
    EXPECT_EQ(bundle.ep.ICCPresence(0), IFD_ICC_NOT_PRESENT);
    EXPECT_EQ(Transmit(0, apdu, answer), IFD_COMMUNICATION_ERROR);

    // A late key is taken at the next poll, powered up and reached.
    key.Plug(kVid, kPid, 1, 4);
    EXPECT_EQ(bundle.ep.ICCPresence(0), IFD_ICC_PRESENT);
    EXPECT_EQ(PowerUp(0, rv), ScriptedKey::Attribute());
    EXPECT_EQ(rv, IFD_SUCCESS);
    ASSERT_EQ(Transmit(0, apdu, answer), IFD_SUCCESS);
    // Polling a present key sends it nothing.
    size_t sent = key.apdus.size();
    // Presence is judged from the device list alone, so the number of commands the key has seen
    // must not grow.
    EXPECT_EQ(bundle.ep.ICCPresence(0), IFD_ICC_PRESENT);
    EXPECT_EQ(key.apdus.size(), sent);

    // A second key in a second reader; then the first leaves the bus.
    ScriptedKey second;
    second.Plug(kVid, kPid, 1, 5);
    ASSERT_EQ(Open(1, "usb:1209/000b"), IFD_SUCCESS);
    // Reader 0 holds the first key and reader 1 the second, so reader 2 starts empty.
    ASSERT_EQ(Open(2, "usb:1209/000b"), IFD_SUCCESS);
    EXPECT_EQ(bundle.ep.ICCPresence(2), IFD_ICC_NOT_PRESENT);
    fakeusb_unplug(key.device);
    // A failed exchange does not close the handle; the next poll finds that the key has left and
    // drops it.
    EXPECT_EQ(Transmit(0, apdu, answer), IFD_COMMUNICATION_ERROR);
    EXPECT_EQ(bundle.ep.ICCPresence(0), IFD_ICC_NOT_PRESENT);
    EXPECT_EQ(fakeusb_open_handles(), 1);  // the dead handle is closed
    unsigned char atr[64];
    DWORD atrLen = sizeof atr;
    // The ATR went with the key: the query succeeds but gives no bytes.
    EXPECT_EQ(bundle.ep.GetCapabilities(0, 0x0303, &atrLen, atr), IFD_SUCCESS);
    EXPECT_EQ(atrLen, 0u);

    // It comes back as a new device: the third reader leaves it to the first.
    key.Plug(kVid, kPid, 1, 6);
    // Reader 2 is polled before reader 0 on purpose. It could take the new key, but must leave it
    // because reader 0 is configured and empty.
    EXPECT_EQ(bundle.ep.ICCPresence(2), IFD_ICC_NOT_PRESENT);
    EXPECT_EQ(bundle.ep.ICCPresence(0), IFD_ICC_PRESENT);
    EXPECT_EQ(PowerUp(0, rv), ScriptedKey::Attribute());
    // Drops the earlier commands, including the power up just made, so that the count below covers
    // one exchange.
    key.apdus.clear();
    ASSERT_EQ(Transmit(0, apdu, answer), IFD_SUCCESS);
    EXPECT_EQ(key.apdus.size(), 1u);
    // The second key was never disturbed.
    EXPECT_EQ(bundle.ep.ICCPresence(1), IFD_ICC_PRESENT);
    ASSERT_EQ(Transmit(1, apdu, answer), IFD_SUCCESS);
    // A single command in all: neither the other reader's changes nor the polls sent this key
    // anything.
    EXPECT_EQ(second.apdus.size(), 1u);
    EXPECT_EQ(bundle.ep.ICCPresence(2), IFD_ICC_NOT_PRESENT);

    // A reader that hotplug named reports its key gone and takes no other.
    ScriptedKey third;
    third.Plug(kVid, kPid, 1, 7);
    // The key sits at address 7 although the name ends in 004, so the open does not depend on the
    // path in the name.
    ASSERT_EQ(Open(3, kHotplugName), IFD_SUCCESS);
    EXPECT_EQ(bundle.ep.ICCPresence(2), IFD_ICC_NOT_PRESENT);  // the third key is taken
    fakeusb_unplug(third.device);
    ScriptedKey fourth;
    fourth.Plug(kVid, kPid, 1, 8);
    // The first poll drops the dead key; the second, with the fourth key already on the bus, shows
    // that the reader stays empty.
    EXPECT_EQ(bundle.ep.ICCPresence(3), IFD_ICC_NOT_PRESENT);
    EXPECT_EQ(bundle.ep.ICCPresence(3), IFD_ICC_NOT_PRESENT);
    // Readers 0 and 1 have their keys, so reader 2 is now the first configured one that is empty.
    EXPECT_EQ(bundle.ep.ICCPresence(2), IFD_ICC_PRESENT);  // the fourth goes to reader 2
}

TEST_F(DriverTest, TransmitCarriesShortAndLongApdus)
{
    Install(KeyPlist());
    key.Plug(kVid, kPid, 1, 4);
    ASSERT_EQ(Open(0, "usb:1209/000b"), IFD_SUCCESS);
    for (size_t size : {size_t(5), size_t(1033)})
    {
        Bytes apdu(size);
        // The bytes run 5A, 5B, 58, 59, 5E and so on, so neighbouring bytes differ and a shifted
        // or cut command does not pass for the right one.
        for (size_t i = 0; i < size; ++i)
            apdu[i] = static_cast<unsigned char>(i ^ 0x5A);
        Bytes answer;
        ASSERT_EQ(Transmit(0, apdu, answer), IFD_SUCCESS) << size;
        EXPECT_EQ(answer, ScriptedKey::DefaultAnswer(apdu)) << size;
    }
    // Every wrapper of the channel carries one tag.
    for (uint32_t tag : key.tags)
        EXPECT_EQ(tag, key.tags[0]);
}

// The script queues are used up one entry per attempt, after which the key behaves normally. The
// caller must see one successful exchange whatever happened underneath.
TEST_F(DriverTest, BusyDoneAndStillWorkingThroughTheEntryPoint)
{
    Install(KeyPlist());
    key.Plug(kVid, kPid, 1, 4);
    ASSERT_EQ(Open(0, "usb:1209/000b"), IFD_SUCCESS);
    Bytes apdu = {0x80, 0xCA, 0x00, 0x00, 0x00};
    Bytes answer;
    key.sends = {ScriptedKey::Send::Busy, ScriptedKey::Send::Busy, ScriptedKey::Send::Busy};
    EXPECT_EQ(Transmit(0, apdu, answer), IFD_SUCCESS);
    // Three busy replies and the attempt that is accepted: the command was sent 4 times.
    EXPECT_EQ(key.apdus.size(), 4u);
    key.sends = {ScriptedKey::Send::Done};
    EXPECT_EQ(Transmit(0, apdu, answer), IFD_SUCCESS);
    EXPECT_EQ(answer, ScriptedKey::DefaultAnswer(apdu));
    // The key asks twice for more time before it hands out the answer; the driver has to go on
    // fetching.
    key.fetches = {ScriptedKey::Fetch::Working, ScriptedKey::Fetch::Working};
    EXPECT_EQ(Transmit(0, apdu, answer), IFD_SUCCESS);
    EXPECT_EQ(answer, ScriptedKey::DefaultAnswer(apdu));
}

// Breaks the exchange at one stage after another. The answer must come back empty each time, so
// that no partial data reaches the daemon.
TEST_F(DriverTest, FailuresAnswerCommunicationErrorWithEmptyResponse)
{
    Install(KeyPlist());
    key.Plug(kVid, kPid, 1, 4);
    ASSERT_EQ(Open(0, "usb:1209/000b"), IFD_SUCCESS);
    Bytes apdu = {0x00, 0x84, 0x00, 0x00, 0x08};
    Bytes answer;

    key.wrongTag = true;  // the send fails
    EXPECT_EQ(Transmit(0, apdu, answer), IFD_COMMUNICATION_ERROR);
    EXPECT_TRUE(answer.empty());
    key.wrongTag = false;

    key.fetches = {ScriptedKey::Fetch::Other};  // the fetch fails
    EXPECT_EQ(Transmit(0, apdu, answer), IFD_COMMUNICATION_ERROR);
    EXPECT_TRUE(answer.empty());

    // An answer longer than the daemon's buffer is refused.
    Bytes big(200, 0x42);
    EXPECT_EQ(Transmit(0, big, answer, 100), IFD_COMMUNICATION_ERROR);
    EXPECT_TRUE(answer.empty());

    // The key stops responding while its channel is still open; no presence poll has run in
    // between.
    key.unplugged = true;
    EXPECT_EQ(Transmit(0, apdu, answer), IFD_COMMUNICATION_ERROR);
    EXPECT_EQ(Transmit(5, apdu, answer), IFD_COMMUNICATION_ERROR);  // unknown Lun
}

TEST_F(DriverTest, CloseChannelFreesTheDeviceAndTheLun)
{
    Install(KeyPlist());
    key.Plug(kVid, kPid, 1, 4);
    ASSERT_EQ(Open(0, "usb:1209/000b"), IFD_SUCCESS);
    EXPECT_EQ(fakeusb_open_handles(), 1);
    EXPECT_EQ(bundle.ep.CloseChannel(0), IFD_SUCCESS);
    // The channel is already closed, so TearDown must not close it again; the Open at the end
    // notes the Lun anew.
    m_opened.clear();
    EXPECT_EQ(fakeusb_open_handles(), 0);
    EXPECT_FALSE(fakeusb_claimed(key.device, 0));
    // The Lun is unknown after the first close, so a second close and a transmit both fail.
    EXPECT_EQ(bundle.ep.CloseChannel(0), IFD_COMMUNICATION_ERROR);
    Bytes answer;
    EXPECT_EQ(Transmit(0, {0x00, 0x84, 0x00, 0x00, 0x08}, answer), IFD_COMMUNICATION_ERROR);
    // The same Lun and the same key can be taken again, so both were really released.
    ASSERT_EQ(Open(0, "usb:1209/000b"), IFD_SUCCESS);
}

TEST_F(DriverTest, SixteenReadersAtMost)
{
    Install(KeyPlist());
    std::vector<std::unique_ptr<ScriptedKey>> keys;
    // One key more than there are slots, so the last open cannot fail for want of a key.
    for (int i = 0; i < 17; ++i)
    {
        // Held by pointer, so a key keeps its address when the vector grows.
        keys.emplace_back(new ScriptedKey());
        keys.back()->Plug(kVid, kPid, 1, static_cast<uint8_t>(10 + i));
    }
    for (DWORD lun = 0; lun < 16; ++lun)
        ASSERT_EQ(Open(lun << 16, "usb:1209/000b"), IFD_SUCCESS) << lun;
    // A configured name would succeed even without a key, so this failure comes from the full Lun
    // table.
    EXPECT_EQ(Open(16u << 16, "usb:1209/000b"), IFD_COMMUNICATION_ERROR);
}
}  // namespace

namespace
{
TEST_F(DriverTest, EachBundleReadsItsOwnInfoPlist)
{
    Install(KeyPlist());
    // Two driver copies are loaded at once. Both use Lun 0 without getting in each other's way, as
    // each has its own table and settings.
    IfdBundle other;
    ASSERT_TRUE(other.Install(
        "other-ids",
        MakeInfoPlist(PlistString("0xdead"), PlistString("0xbeef"), PlistString("Other"))));
    key.Plug(kVid, kPid, 1, 4);
    std::string name = "usb:1209/000b";
    // The attached key is not in this copy's list, so it is refused here and left free for the
    // other copy.
    EXPECT_EQ(other.ep.CreateChannelByName(0, &name[0]), IFD_NO_SUCH_DEVICE);
    EXPECT_EQ(Open(0, "usb:1209/000b"), IFD_SUCCESS);
}
}  // namespace
