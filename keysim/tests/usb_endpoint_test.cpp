// The key's USB side in process: command and status wrappers, the data phases
// packet by packet, REQUEST SENSE with the busy and done codes, the 90 FF wait,
// stalls and the direct device's wrapper variant.
#include <gtest/gtest.h>

#include "HostReference.h"
#include "SimKey.h"
#include "keysim_paths.h"

using hostref::Bytes;
using hostref::Cat;
using hostref::Hex;
using keysim::UsbEndpoint;

namespace
{
// The four bytes differ, so a byte-order slip shows: the tag goes out as 44 33 22 11.
const uint32_t kTag = 0x11223344;

// Builds a bulk-only command wrapper: signature, tag, data length, direction, block length, then
// the command block from byte 15. total must be at least 20, because byte 19 is written without a
// check.
Bytes Cbw(uint8_t opcode, uint32_t length, bool toHost, uint32_t tag = kTag, size_t cbLength = 6,
          size_t total = 31, uint8_t cb4 = 0)
{
    Bytes c(total, 0);
    c[0] = 'U';
    c[1] = 'S';
    c[2] = 'B';
    c[3] = 'C';
    // Both numbers are little-endian: a length of 4096 (0x1000) becomes 00 10 00 00.
    for (int i = 0; i < 4; ++i)
    {
        c[4 + i] = static_cast<uint8_t>(tag >> (8 * i));
        c[8 + i] = static_cast<uint8_t>(length >> (8 * i));
    }
    c[12] = toHost ? 0x80 : 0x00;
    c[14] = static_cast<uint8_t>(cbLength);
    c[15] = opcode;
    // Byte 19 is the fifth byte of the command block (15 + 4), where REQUEST SENSE carries its
    // allocation length.
    c[19] = cb4;
    return c;
}

struct Csw
{
    bool ok = false;
    uint32_t tag = 0;
    uint32_t residue = 0;
    // Starts as neither 0 nor 1, so bytes too short to parse cannot pass for a good status or an
    // ordinary failure.
    uint8_t status = 0xFF;
};

// Reads the last 13 bytes, so it takes a lone wrapper as well as one that follows data in the same
// buffer. ok speaks for the signature alone: the other fields are filled whatever the signature
// is, and comparing the tag is left to the caller.
Csw ParseCsw(const Bytes& b)
{
    Csw c;
    if (b.size() < 13)
        return c;
    const uint8_t* p = b.data() + b.size() - 13;
    c.ok = p[0] == 'U' && p[1] == 'S' && p[2] == 'B' && p[3] == 'S';
    // The top byte is widened before its shift: as a promoted int, a value of 0x80 or more would
    // be shifted into the sign bit.
    c.tag = p[4] | p[5] << 8 | p[6] << 16 | static_cast<uint32_t>(p[7]) << 24;
    c.residue = p[8] | p[9] << 8 | p[10] << 16 | static_cast<uint32_t>(p[11]) << 24;
    c.status = p[12];
    return c;
}

class UsbTest : public ::testing::Test
{
protected:
    // Each test gets a key of its own, so knobs and halts do not leak between tests. The unit U001
    // set here comes back in the answer that TheDirectDevicesVariant expects.
    void SetUp() override
    {
        keysim::CardConfig c;
        c.identity.unit = "U001";
        c.deviceCert = std::string(KEYSIM_PKI_DEVICE_DIR) + "/dev01.cert.der";
        c.deviceKey = std::string(KEYSIM_PKI_DEVICE_DIR) + "/dev01.key.pem";
        keysim::UsbIdentity ids;
        std::string error;
        ASSERT_TRUE(key.Init(c, ids, error)) << error;
    }
    int Out(const Bytes& b)
    {
        size_t n = 0;
        return usb().BulkOut(UsbEndpoint::kBulkOut, b.data(), b.size(), n);
    }
    int In(size_t length, Bytes& data) { return usb().BulkIn(UsbEndpoint::kBulkIn, length, data); }
    UsbEndpoint& usb() { return key.Usb(); }

    // The reader driver's read: transfers of the room left until a status wrapper ends the bytes.
    Bytes ReadToCsw(size_t room = 4096, int* transfers = nullptr)
    {
        Bytes all, part;
        int count = 0;
        // Stops when the last 13 bytes read as a status wrapper. A failed transfer stops it too,
        // and the caller then finds ok false in what was gathered.
        while (all.size() < 13 || !ParseCsw(all).ok)
        {
            if (In(room - all.size(), part) != 0)
                break;
            ++count;
            all = Cat(all, part);
        }
        if (transfers)
            *transfers = count;
        return all;
    }
    // An APDU out: the status of its wrapper and, when failed, the sense code.
    uint8_t Send(const Bytes& apdu, uint16_t* sense = nullptr)
    {
        // The length announced here must equal the bytes of the next transfer, since the key gives
        // no status until it has all of them.
        EXPECT_EQ(Out(Cbw(0xFD, static_cast<uint32_t>(apdu.size()), false)), 0);
        EXPECT_EQ(Out(apdu), 0);
        Csw c = ParseCsw(ReadToCsw());
        EXPECT_TRUE(c.ok);
        // The sense is asked for only after the status wrapper has been read, as it is a whole
        // exchange of its own on the same endpoints. On success *sense keeps its old value, so a
        // caller that loops must reset it.
        if (c.status && sense)
            *sense = Sense();
        return c.status;
    }
    // Splits what ReadToCsw gathered into the answer and the 13-byte wrapper. The residue must be
    // the part of the 4096 bytes that was not used: an answer of 34 bytes leaves 4062, a refused
    // fetch leaves 4096.
    uint8_t Fetch(Bytes& data, uint16_t* sense = nullptr)
    {
        EXPECT_EQ(Out(Cbw(0xFE, 4096, true)), 0);
        Bytes all = ReadToCsw();
        Csw c = ParseCsw(all);
        EXPECT_TRUE(c.ok);
        data.assign(all.begin(), all.end() - 13);
        EXPECT_EQ(c.residue, 4096 - data.size());
        if (c.status && sense)
            *sense = Sense();
        return c.status;
    }
    // The 18 bytes of sense data come first and the wrapper after them, 31 bytes in all. Bytes 12
    // and 13, the sense code and its qualifier, are joined with the code in the high byte, the
    // form of the kSense constants.
    uint16_t Sense()
    {
        EXPECT_EQ(Out(Cbw(0x03, 18, true, kTag, 6, 31, 0x12)), 0);
        Bytes all = ReadToCsw();
        EXPECT_EQ(all.size(), 18u + 13u);
        EXPECT_EQ(ParseCsw(all).status, 0);
        return static_cast<uint16_t>(all[12] << 8 | all[13]);
    }
    keysim::SimKey key;
};
}  // namespace

// Goes through Out and In directly, not Send and Fetch, to pin down where each transfer ends: the
// answer and its status wrapper come in two separate reads.
TEST_F(UsbTest, AnApduOutAndItsAnswerBack)
{
    ASSERT_EQ(Out(Cbw(0xFD, 5, false, 0xCAFE0001)), 0);
    ASSERT_EQ(Out(Hex("00F6000000")), 0);
    Bytes csw;
    ASSERT_EQ(In(4096, csw), 0);
    Csw c = ParseCsw(csw);
    ASSERT_EQ(csw.size(), 13u);
    EXPECT_TRUE(c.ok);
    EXPECT_EQ(c.tag, 0xCAFE0001u) << "the key echoes the tag";
    EXPECT_EQ(c.status, 0);

    ASSERT_EQ(Out(Cbw(0xFE, 4096, true, 0xCAFE0001)), 0);
    Bytes data;
    ASSERT_EQ(In(4096, data), 0);
    EXPECT_EQ(data, Cat(key.GetCard().AttributeRecord(), Hex("9000")))
        << "a short packet ends the data";
    ASSERT_EQ(In(4096, csw), 0);
    c = ParseCsw(csw);
    EXPECT_EQ(c.residue, 4096u - 34u);
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(In(4096, data), keysim::USB_ERROR_TIMEOUT) << "nothing more to send";
}

// A bulk read ends at a packet shorter than 64 bytes. The last APDU byte asks for 62, 128 or 190
// bytes, and 90 00 makes them 64, 130 and 192. 130 ends in a packet of 2 bytes, so the wrapper
// needs a second transfer; 64 and 192 fill their packets, so the read runs on and takes the
// wrapper along.
TEST_F(UsbTest, AnswersOfWholePacketsRunIntoTheStatusWrapper)
{
    struct Case
    {
        const char* apdu;
        size_t answer;
        int transfers;
    } cases[] = {{"C01A000002 0001 3E", 64, 1},
                 {"C01A000002 0001 80", 130, 2},
                 {"C01A000002 0001 BE", 192, 1}};
    for (const auto& c : cases)
    {
        ASSERT_EQ(Send(Hex(c.apdu)), 0);
        ASSERT_EQ(Out(Cbw(0xFE, 4096, true)), 0);
        int transfers = 0;
        Bytes all = ReadToCsw(4096, &transfers);
        EXPECT_EQ(all.size(), c.answer + 13) << c.apdu;
        EXPECT_EQ(transfers, c.transfers) << c.apdu;
        EXPECT_EQ(ParseCsw(all).residue, 4096 - c.answer);
    }
}

TEST_F(UsbTest, DataPhaseInSeveralTransfers)
{
    // Seven bytes are announced and come as 3 and 4. The read in between must time out without
    // disturbing the data phase.
    ASSERT_EQ(Out(Cbw(0xFD, 7, false)), 0);
    ASSERT_EQ(Out(Hex("00A402")), 0);
    Bytes none;
    EXPECT_EQ(In(4096, none), keysim::USB_ERROR_TIMEOUT) << "no status before all data";
    ASSERT_EQ(Out(Hex("0002000B")), 0);
    Bytes csw;
    ASSERT_EQ(In(4096, csw), 0);
    EXPECT_EQ(ParseCsw(csw).status, 0);
    Bytes data;
    EXPECT_EQ(Fetch(data), 0);
    EXPECT_EQ(data, Hex("9000"));
}

// Each row sets one knob and then plays the reader driver: send until the APDU is taken, fetch
// until the real answer comes. The number of tries shows how often the knob took effect.
TEST_F(UsbTest, SenseCodesAndTheWait)
{
    struct Case
    {
        const char* name;
        void (UsbEndpoint::*knob)(int);
        int count;
        bool onSend;
        uint16_t sense;   // expected sense of each affected exchange, 0 for none
        bool waitAnswer;  // fetches answer 90 FF instead
    } cases[] = {
        {"busy", &UsbEndpoint::SetBusy, 3, true, UsbEndpoint::kSenseBusy, false},
        {"senddone", &UsbEndpoint::SetSendDone, 2, true, UsbEndpoint::kSenseDone, false},
        {"notready", &UsbEndpoint::SetNotReady, 2, false, UsbEndpoint::kSenseDone, false},
        {"wait", &UsbEndpoint::SetWait, 2, false, 0, true},
    };
    for (const auto& c : cases)
    {
        // Without this the log would still hold the APDUs of earlier rows, and the check for
        // exactly one run would fail.
        key.GetCard().ClearLog();
        (usb().*c.knob)(c.count);
        uint16_t sense = 0;
        int sends = 0;
        bool taken = false;
        // The reader driver's send: again on busy, done on success or on the done code.
        while (!taken && sends < 10)
        {
            ++sends;
            sense = 0;
            uint8_t status = Send(Hex("0084000008"), &sense);
            // The done code on a failed send means that the card has the APDU. Sending it again
            // would run it twice and put a second entry in the log.
            taken = status == 0 || sense == UsbEndpoint::kSenseDone;
            if (!taken)
            {
                EXPECT_EQ(sense, UsbEndpoint::kSenseBusy) << c.name;
            }
        }
        // With busy set to 3, three sends are refused and the fourth is taken. The other rows need
        // one send.
        EXPECT_EQ(sends, c.name == std::string("busy") ? c.count + 1 : 1) << c.name;
        EXPECT_EQ(key.GetCard().Log().size(), 1u) << c.name << ": a refused APDU is not run";
        int fetches = 0;
        Bytes data;
        // There is no limit on the tries here, so the loop ends only because the knob's count runs
        // out.
        for (;;)
        {
            ++fetches;
            sense = 0;
            uint8_t status = Fetch(data, &sense);
            if (status != 0)
            {
                EXPECT_EQ(sense, UsbEndpoint::kSenseDone) << c.name;
                continue;
            }
            // The wait answer arrives with status 0, so only the data tells it from the real
            // answer.
            if (data == Hex("90FF"))
                continue;
            break;
        }
        EXPECT_EQ(data.size(), 10u) << c.name;
        EXPECT_EQ(hostref::Sw(data), 0x9000) << c.name;
        // notready and wait are set to 2, so the third fetch brings the 8 random bytes and 90 00.
        EXPECT_EQ(fetches, c.onSend ? 1 : c.count + 1) << c.name;
    }
}

TEST_F(UsbTest, FetchWithoutACommandIsNotReady)
{
    Bytes data;
    uint16_t sense = 0;
    // With nothing to fetch the key answers the done code that a send counts as success, so its
    // meaning depends on the command it follows.
    EXPECT_EQ(Fetch(data, &sense), 1);
    EXPECT_EQ(sense, UsbEndpoint::kSenseDone);
    EXPECT_TRUE(data.empty());
    // An answer is fetched once.
    ASSERT_EQ(Send(Hex("00F6000000")), 0);
    EXPECT_EQ(Fetch(data), 0);
    EXPECT_EQ(Fetch(data, &sense), 1);
}

TEST_F(UsbTest, StatusWrapperWithAnotherTag)
{
    usb().SetBadTag(1);
    ASSERT_EQ(Out(Cbw(0xFD, 5, false)), 0);
    ASSERT_EQ(Out(Hex("00F6000000")), 0);
    Bytes csw;
    ASSERT_EQ(In(4096, csw), 0);
    EXPECT_NE(ParseCsw(csw).tag, kTag);
    Bytes data;
    EXPECT_EQ(Fetch(data), 0) << "only one wrapper carries another tag";
}

TEST_F(UsbTest, StallsHoldUntilTheHaltIsCleared)
{
    // The count is of stalls begun, not of refused transfers: one stall refuses every transfer
    // until ClearHalt.
    usb().SetStall(UsbEndpoint::kBulkOut, 1);
    Bytes cbw = Cbw(0xFD, 5, false);
    EXPECT_EQ(Out(cbw), keysim::USB_ERROR_PIPE);
    EXPECT_EQ(Out(cbw), keysim::USB_ERROR_PIPE) << "halted until cleared";
    EXPECT_EQ(usb().ClearHalt(UsbEndpoint::kBulkOut), 0);
    ASSERT_EQ(Out(cbw), 0);
    ASSERT_EQ(Out(Hex("00F6000000")), 0);
    // Set after the data phase, when the status is already due, to show that a stall delays the
    // status and does not drop it.
    usb().SetStall(UsbEndpoint::kBulkIn, 1);
    Bytes csw;
    EXPECT_EQ(In(4096, csw), keysim::USB_ERROR_PIPE);
    EXPECT_EQ(usb().ClearHalt(UsbEndpoint::kBulkIn), 0);
    ASSERT_EQ(In(4096, csw), 0);
    EXPECT_EQ(ParseCsw(csw).status, 0) << "the status waited behind the stall";
}

TEST_F(UsbTest, BadWrappersAndEndpoints)
{
    Bytes bad = Cbw(0xFD, 5, false);
    bad[3] = 'X';
    EXPECT_EQ(Out(bad), keysim::USB_ERROR_PIPE);
    Bytes data;
    // Only the OUT endpoint received the bad wrapper, yet IN is halted too, so each needs its own
    // ClearHalt.
    EXPECT_EQ(In(4096, data), keysim::USB_ERROR_PIPE) << "both endpoints halt";
    usb().ClearHalt(UsbEndpoint::kBulkOut);
    usb().ClearHalt(UsbEndpoint::kBulkIn);
    EXPECT_EQ(Out(Bytes(20, 0)), keysim::USB_ERROR_PIPE) << "a short wrapper";
    usb().Reset();

    size_t n = 0;
    // An endpoint address the key does not have is a parameter error, not a stall; the exchanges
    // below work without clearing a halt.
    EXPECT_EQ(usb().BulkOut(0x01, bad.data(), bad.size(), n), keysim::USB_ERROR_INVALID_PARAM);
    EXPECT_EQ(usb().BulkIn(0x81, 64, data), keysim::USB_ERROR_INVALID_PARAM);

    // An unknown command block fails with an invalid-command sense.
    ASSERT_EQ(Out(Cbw(0x12, 36, true)), 0);
    Csw c = ParseCsw(ReadToCsw());
    EXPECT_EQ(c.status, 1);
    EXPECT_EQ(c.residue, 36u);
    EXPECT_EQ(Sense(), UsbEndpoint::kSenseInvalidCommand);
    // A zero-length send is refused.
    ASSERT_EQ(Out(Cbw(0xFD, 0, false)), 0);
    EXPECT_EQ(ParseCsw(ReadToCsw()).status, 1);
    EXPECT_EQ(Sense(), UsbEndpoint::kSenseInvalidField);
}

TEST_F(UsbTest, TheDirectDevicesVariant)
{
    // 32-byte wrappers with a 10-byte command block, the status read alone, the
    // answer read with the response capacity.
    Bytes apdu = Hex("00F6040000");
    ASSERT_EQ(Out(Cbw(0xFD, 5, false, 0x11223344, 10, 32)), 0);
    ASSERT_EQ(Out(apdu), 0);
    Bytes csw;
    // The room is exactly one status wrapper, as this reader never reads data and status together.
    ASSERT_EQ(In(13, csw), 0);
    EXPECT_EQ(csw.size(), 13u);
    EXPECT_EQ(ParseCsw(csw).status, 0);
    ASSERT_EQ(Out(Cbw(0xFE, 30, true, 0x11223344, 10, 32)), 0);
    Bytes data;
    ASSERT_EQ(In(30, data), 0);
    // Twelve bytes of text and two of status make 14, which leaves 16 of the 30 bytes asked for as
    // residue.
    EXPECT_EQ(data, Cat(Bytes({'K', 'S', 'I', 'M', 'U', '0', '0', '1', '1', '8', '0', '1'}),
                        Hex("9000")));
    ASSERT_EQ(In(13, csw), 0);
    EXPECT_EQ(ParseCsw(csw).residue, 30u - 14u);
}

TEST_F(UsbTest, AReadWithTooLittleRoomOverflows)
{
    ASSERT_EQ(Send(Hex("00F6000000")), 0);
    ASSERT_EQ(Out(Cbw(0xFE, 4096, true)), 0);
    Bytes data;
    // The answer has 34 bytes. The room of 10 is filled before the error is reported, so data
    // holds its beginning.
    EXPECT_EQ(In(10, data), keysim::USB_ERROR_OVERFLOW);
    EXPECT_EQ(data.size(), 10u);
}

TEST_F(UsbTest, UnplugResetsTheTransferState)
{
    // Leaves the key waiting for 5 data bytes. If that state outlived the unplugging, the wrapper
    // of the Send below would be taken as this data.
    ASSERT_EQ(Out(Cbw(0xFD, 5, false)), 0);
    uint64_t before = key.PlugId();
    key.Unplug();
    EXPECT_FALSE(key.Plugged());
    key.Plug();
    EXPECT_TRUE(key.Plugged());
    // Plugged() is true before and after, so only the changed id tells a holder that the key was
    // away.
    EXPECT_NE(key.PlugId(), before);
    // The half-sent command is gone: a new wrapper is taken as one.
    EXPECT_EQ(Send(Hex("00F6000000")), 0);
}
