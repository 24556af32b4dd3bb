// The direct USB device's framing over the scripted key.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "CTQDevUMS.h"
#include "ScriptedKey.h"
#include "TQResultCodes.h"

namespace
{
// Runs the direct USB device against scripted keys on the fake bus: a test plugs a key, opens it
// by serial number, then exchanges commands and looks at what the key recorded. A key's responder
// decides its answers, and the one made here adds a serial number to the default answers, which is
// how listing and opening tell keys apart. The USB handle is shared by the device objects, so what
// one of them closes is closed for the others. The fixture therefore starts and ends each test
// with an empty bus and no open handle.
std::function<Bytes(const Bytes&)> WithSerial(const std::string& serial)
{
    return [serial](const Bytes& apdu)
    {
        if (apdu == Bytes{0x00, 0xF6, 0x04, 0x00, 0x00})
        {
            Bytes out(serial.begin(), serial.end());
            out.push_back(0x90);
            out.push_back(0x00);
            return out;
        }
        return ScriptedKey::DefaultAnswer(apdu);
    };
}

class UmsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        fakeusb_reset();
        key.responder = WithSerial("TQ01000012345678");
    }
    // The order matters: the device object goes first so that its handle is closed, then the count
    // proves it, and only then may the bus be emptied, since fakeusb_reset needs all handles
    // closed.
    void TearDown() override
    {
        dev.reset();
        EXPECT_EQ(fakeusb_open_handles(), 0);
        fakeusb_reset();
    }

    void PlugKey(ScriptedKey& k, uint8_t address)
    {
        k.Plug(TQ_KEY_USB_VID, TQ_KEY_USB_PID, 1, address);
    }

    ScriptedKey key{0x83, 0x04};
    std::unique_ptr<CTQDevUMS> dev{new CTQDevUMS()};
};

TEST_F(UmsTest, NoKeyAttached)
{
    EXPECT_EQ(dev->TQOpenDevice("TQ01000012345678"), TQ_ERROR_DEVICE_NOT_FOUND);
    // Starts at 7 so that the zero must have been written by the call. The names pointer is null
    // here, as in a call that asks just for the count.
    unsigned long count = 7;
    EXPECT_EQ(dev->TQEnumDevice(nullptr, 0, nullptr, &count), 0u);
    EXPECT_EQ(count, 0u);
    unsigned char buf[8];
    unsigned long len = sizeof buf;
    EXPECT_EQ(dev->TQTransmitAPDU(buf, 5, buf, &len), TQ_ERROR_INVALID_HANDLE);
}

// Four devices are on the bus and two are listed. The mute key is asked once and left out because
// it gives no serial number, and the foreign one is ruled out by its vendor and product ids before
// any command reaches it. The word list matches no name and still both keys appear, so this device
// does not apply the filters.
TEST_F(UmsTest, ListingNamesKeysBySerialNumber)
{
    PlugKey(key, 2);
    ScriptedKey second(0x83, 0x04);
    second.responder = WithSerial("TQ01000087654321");
    PlugKey(second, 3);
    ScriptedKey mute(0x83, 0x04);  // answers the serial-number command with an error
    mute.responder = [](const Bytes&) { return Bytes{0x6A, 0x82}; };
    PlugKey(mute, 4);
    ScriptedKey foreign(0x83, 0x04);
    foreign.Plug(0xdead, 0xbeef, 1, 5);

    char names[10][TQ_DEV_NAME_LEN];
    unsigned long count = 0;
    const char* ignored[] = {"nothing matches this"};
    ASSERT_EQ(dev->TQEnumDevice(ignored, 1, names, &count), 0u);
    ASSERT_EQ(count, 2u);
    EXPECT_STREQ(names[0], "TQ01000012345678");
    EXPECT_STREQ(names[1], "TQ01000087654321");
    EXPECT_TRUE(foreign.apdus.empty());
    EXPECT_EQ(mute.apdus.size(), 1u);
    // Each listed key was claimed for the command and let go again.
    EXPECT_FALSE(fakeusb_claimed(key.device, 0));
    EXPECT_EQ(fakeusb_open_handles(), 0);
}

TEST_F(UmsTest, ExchangeFraming)
{
    PlugKey(key, 2);
    ASSERT_EQ(dev->TQOpenDevice("TQ01000012345678"), 0u);
    EXPECT_EQ(dev->m_dwOpened, 1u);
    EXPECT_STREQ(dev->m_szDevName, "TQ01000012345678");
    EXPECT_TRUE(CTQDevUMS::SharedHandleOpen());
    // Opening has already exchanged commands with the key to read its serial number. These records
    // are cleared so that the lists compared below hold the three exchanges alone.
    key.opcodes.clear();
    key.lengths.clear();
    key.tags.clear();
    key.apdus.clear();
    for (size_t size : {size_t(5), size_t(1033), size_t(5000)})
    {
        Bytes apdu(size);
        for (size_t i = 0; i < size; ++i)
            apdu[i] = static_cast<unsigned char>(i * 3);
        Bytes resp(6000);
        // In: the room in the buffer. Out: the length of the answer, to which the buffer is then
        // cut before the comparison.
        unsigned long len = resp.size();
        ASSERT_EQ(dev->TQTransmitAPDU(apdu.data(), apdu.size(), resp.data(), &len), 0u) << size;
        resp.resize(len);
        EXPECT_EQ(resp, ScriptedKey::DefaultAnswer(apdu)) << size;
        EXPECT_EQ(key.apdus.back(), apdu);
    }
    for (uint32_t tag : key.tags)
        EXPECT_EQ(tag, 0x11223344u);
    // Each exchange is a 0xFD transfer followed by a 0xFE one. The first announces the command's
    // length, the second the caller's whole buffer: 5 then 6000, 1033 then 6000, 5000 then 6000. A
    // command of 5000 bytes still makes a single pair.
    EXPECT_EQ(key.opcodes, (std::vector<unsigned char>{0xFD, 0xFE, 0xFD, 0xFE, 0xFD, 0xFE}));
    EXPECT_EQ(key.lengths, (std::vector<uint32_t>{5, 6000, 1033, 6000, 5000, 6000}));
    EXPECT_EQ(dev->TQCloseDevice(), 0u);
    EXPECT_EQ(dev->m_dwOpened, 0u);
    EXPECT_FALSE(CTQDevUMS::SharedHandleOpen());
}

// The second open must leave the handle count at 1, and the second object can exchange at once
// through the handle that the first one opened.
TEST_F(UmsTest, SecondDeviceUsesTheSharedHandle)
{
    PlugKey(key, 2);
    ASSERT_EQ(dev->TQOpenDevice("TQ01000012345678"), 0u);
    EXPECT_EQ(fakeusb_open_handles(), 1);
    CTQDevUMS other;
    ASSERT_EQ(other.TQOpenDevice("TQ01000012345678"), 0u);
    EXPECT_EQ(fakeusb_open_handles(), 1);
    Bytes apdu = {0x00, 0x84, 0x00, 0x00, 0x08};
    unsigned char resp[64];
    unsigned long len = sizeof resp;
    EXPECT_EQ(other.TQTransmitAPDU(apdu.data(), apdu.size(), resp, &len), 0u);
    EXPECT_EQ(other.TQCloseDevice(), 0u);
    // Closing one closes the shared handle for all of them.
    len = sizeof resp;
    EXPECT_EQ(dev->TQTransmitAPDU(apdu.data(), apdu.size(), resp, &len), TQ_ERROR_INVALID_HANDLE);
}

TEST_F(UmsTest, ResetAnswerLosesItsStatusWord)
{
    PlugKey(key, 2);
    ASSERT_EQ(dev->TQOpenDevice("TQ01000012345678"), 0u);
    unsigned char atr[64];
    unsigned long len = sizeof atr;
    ASSERT_EQ(dev->TQResetDevice(atr, &len), 0u);
    EXPECT_EQ(Bytes(atr, atr + len), (Bytes{0x3B, 0x02, 0x14, 0x50}));
    EXPECT_EQ(key.apdus.back(), (Bytes{0x80, 0x74, 0x00, 0x00, 0x00}));
    EXPECT_EQ(dev->m_ulAttrLen, 0u);  // the reset does not fill the attribute
    // This answer does not lose its last two bytes: 01 6A 81 comes back whole with length 3, and
    // the reset still returns 0. A caller can't take a zero result as proof that the key accepted
    // the reset.
    key.responder = [](const Bytes&) { return Bytes{0x01, 0x6A, 0x81}; };
    len = sizeof atr;
    ASSERT_EQ(dev->TQResetDevice(atr, &len), 0u);
    EXPECT_EQ(len, 3u);
}

// The two failures have different codes: no key with that serial number is "not found", while a
// key that is there but can't be claimed is "open". The second must leave neither a shared handle
// nor the opened mark behind.
TEST_F(UmsTest, UnknownSerialAndFailingOpen)
{
    fakeusb_device* d = key.Plug(TQ_KEY_USB_VID, TQ_KEY_USB_PID, 1, 2);
    EXPECT_EQ(dev->TQOpenDevice("TQ01999999999999"), TQ_ERROR_DEVICE_NOT_FOUND);
    // The listing works, but the key cannot be claimed for the exchanges.
    fakeusb_set_claim_result(d, LIBUSB_ERROR_BUSY);
    EXPECT_EQ(dev->TQOpenDevice("TQ01000012345678"), TQ_ERROR_DEVICE_OPEN);
    EXPECT_FALSE(CTQDevUMS::SharedHandleOpen());
    EXPECT_EQ(dev->m_dwOpened, 0u);
}

// The codes are negative and come back as unsigned long: LIBUSB_ERROR_PIPE is -9, so the caller
// sees ULONG_MAX - 8. A failed transfer does not close the shared handle, otherwise the later
// calls would return TQ_ERROR_INVALID_HANDLE instead of their own code. The length is set again
// before each call because it is both input and output.
TEST_F(UmsTest, TransferFailuresReturnTheLibusbCode)
{
    PlugKey(key, 2);
    ASSERT_EQ(dev->TQOpenDevice("TQ01000012345678"), 0u);
    Bytes apdu = {0x00, 0x84, 0x00, 0x00, 0x08};
    unsigned char resp[64];
    unsigned long len = sizeof resp;
    key.stallOut = 1;
    EXPECT_EQ(dev->TQTransmitAPDU(apdu.data(), apdu.size(), resp, &len),
              static_cast<unsigned long>(static_cast<long>(LIBUSB_ERROR_PIPE)));
    key.stallOut = 0;
    key.sends = {ScriptedKey::Send::Busy};  // status wrapper with status 1
    len = sizeof resp;
    EXPECT_EQ(dev->TQTransmitAPDU(apdu.data(), apdu.size(), resp, &len),
              static_cast<unsigned long>(static_cast<long>(LIBUSB_ERROR_IO)));
    key.unplugged = true;
    len = sizeof resp;
    EXPECT_EQ(dev->TQTransmitAPDU(apdu.data(), apdu.size(), resp, &len),
              static_cast<unsigned long>(static_cast<long>(LIBUSB_ERROR_NO_DEVICE)));
}
}  // namespace
