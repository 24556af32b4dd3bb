// The reader driver's USB framing over the scripted key: wrappers, tags,
// busy and done senses, still-working answers, stalls and their bounds.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "ScriptedKey.h"
#include "UsbFraming.h"

namespace
{
// Drives WritePort, ReadPort, SendCbw and PowerUpToken against a ScriptedKey behind a fake libusb,
// and checks both the returned status and what the key recorded. The fixture plugs in one key,
// opens it and fills one g_usbDevice record by hand, so the framing runs without the driver's own
// open path. A test then queues send or fetch outcomes, or sets stall counts, before it starts an
// exchange. Limits and delays come from the global g_usbTiming, which tests shorten and TearDown
// restores.
const uint16_t kVid = 0x1209;
const uint16_t kPid = 0x000B;

// GoogleTest builds a fresh fixture for each test, so the key's script and recordings start anew;
// g_usbTiming, g_usbDevice and the fake USB state are global and need the explicit reset in SetUp
// and TearDown.
class FramingTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        fakeusb_reset();
        // Saved before the first change, because TearDown writes this copy back.
        m_saved = g_usbTiming;
        g_usbTiming.retryDelayMs = 2;
        g_usbTiming.pollDelayMs = 1;
        key.Plug(kVid, kPid, 1, 5);
        ASSERT_EQ(libusb_init(&m_ctx), 0);
        libusb_device** list = nullptr;
        ASSERT_EQ(libusb_get_device_list(m_ctx, &list), 1);
        // The device is opened before the list is freed, since freeing with 1 drops the list's
        // reference and the open handle holds its own.
        ASSERT_EQ(libusb_open(list[0], &m_handle), 0);
        libusb_free_device_list(list, 1);
        UsbRecord& rec = g_usbDevice[kReader];
        memset(&rec, 0, sizeof rec);
        rec.handle = m_handle;
        rec.bulkIn = 0x81;
        rec.bulkOut = 0x02;
        rec.openedCount = 1;
        // Points into the same record, so the count is reached through the reference without a
        // separate owner.
        rec.countRef = &rec.openedCount;
    }

    void TearDown() override
    {
        // The record is wiped before the handle is closed, so the global table never refers to a
        // closed handle.
        memset(&g_usbDevice[kReader], 0, sizeof g_usbDevice[kReader]);
        libusb_close(m_handle);
        libusb_exit(m_ctx);
        g_usbTiming = m_saved;
        fakeusb_reset();
    }

    // Sends the command and, only if that succeeds, fetches the answer. A failed send returns
    // early and leaves answer as it was; a failed fetch empties it. On success answer is cut from
    // capacity to the length ReadPort reported.
    int Exchange(const Bytes& apdu, Bytes& answer, unsigned int capacity = IFD_ANSWER_AREA)
    {
        int rv = WritePort(kReader, static_cast<unsigned int>(apdu.size()), apdu.data());
        if (rv != STATUS_SUCCESS)
            return rv;
        answer.assign(capacity, 0);
        unsigned int len = capacity;
        rv = ReadPort(kReader, &len, answer.data());
        answer.resize(rv == STATUS_SUCCESS ? len : 0);
        return rv;
    }

    uint32_t ChannelTag() const
    {
        // The expected tag is the low 32 bits of the handle's address, so it differs from run to
        // run and cannot be a constant.
        return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(m_handle));
    }

    static const int kReader = 3;
    ScriptedKey key;
    libusb_context* m_ctx = nullptr;
    libusb_device_handle* m_handle = nullptr;
    UsbTiming m_saved;
};

TEST_F(FramingTest, ExchangeCarriesApduAndAnswerInTaggedWrappers)
{
    Bytes apdu = {0x00, 0x84, 0x00, 0x00, 0x08};
    Bytes answer;
    ASSERT_EQ(Exchange(apdu, answer), STATUS_SUCCESS);
    EXPECT_EQ(answer, ScriptedKey::DefaultAnswer(apdu));
    ASSERT_EQ(key.apdus.size(), 1u);
    EXPECT_EQ(key.apdus[0], apdu);
    // Send then fetch, each wrapper with the channel's tag and its length.
    ASSERT_EQ(key.opcodes, (std::vector<unsigned char>{0xFD, 0xFE}));
    EXPECT_EQ(key.lengths, (std::vector<uint32_t>{5, 4096}));
    for (uint32_t tag : key.tags)
        EXPECT_EQ(tag, ChannelTag());
}

TEST_F(FramingTest, LongApduAndAnswerInPiecesAreReassembled)
{
    Bytes apdu(1033);
    // As 7 is odd, the pattern repeats only every 256 bytes: position 64 holds 448 mod 256 = 192,
    // not the 0 of position 0.
    for (size_t i = 0; i < apdu.size(); ++i)
        apdu[i] = static_cast<unsigned char>(i * 7);
    key.chunk = 64;  // the key hands its answer over in short packets
    Bytes answer;
    ASSERT_EQ(Exchange(apdu, answer), STATUS_SUCCESS);
    EXPECT_EQ(answer, ScriptedKey::DefaultAnswer(apdu));
}

TEST_F(FramingTest, StatusWrapperWithAnotherTagFails)
{
    key.wrongTag = true;
    Bytes apdu = {0x00, 0xB0, 0x00, 0x00, 0x10};
    EXPECT_EQ(WritePort(kReader, 5, apdu.data()), STATUS_TAG_MISMATCH);
}

TEST_F(FramingTest, BusyKeyIsSentTheWholeCommandAgain)
{
    key.sends = {ScriptedKey::Send::Busy, ScriptedKey::Send::Busy, ScriptedKey::Send::Busy};
    g_usbTiming.retryDelayMs = 20;
    Bytes apdu = {0x80, 0x10, 0x00, 0x00, 0x00};
    Bytes answer;
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(Exchange(apdu, answer), STATUS_SUCCESS);
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(key.apdus.size(), 4u);  // four sends of the whole command
    // Three busy answers mean three waits of 20 ms, hence at least 60 ms. Only a lower bound is
    // checked, as sleeps may overrun.
    EXPECT_GE(elapsed, std::chrono::milliseconds(60));
    EXPECT_EQ(answer, ScriptedKey::DefaultAnswer(apdu));
}

TEST_F(FramingTest, BusyForEverEndsAfterTheLastAttempt)
{
    // 200 entries outlast the 100 attempts, so the script cannot run dry and let a send through.
    key.sends.assign(200, ScriptedKey::Send::Busy);
    g_usbTiming.retryDelayMs = 0;
    Bytes apdu = {0x80, 0x10, 0x00, 0x00, 0x00};
    EXPECT_EQ(WritePort(kReader, 5, apdu.data()), STATUS_COMM_ERROR);
    EXPECT_EQ(key.apdus.size(), 100u);
}

TEST_F(FramingTest, DoneSenseAfterSendCountsAsSent)
{
    key.sends = {ScriptedKey::Send::Done};
    Bytes apdu = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00};
    EXPECT_EQ(WritePort(kReader, static_cast<unsigned>(apdu.size()), apdu.data()), STATUS_SUCCESS);
    // The command must reach the key once; sending it again after a done sense would run it twice.
    EXPECT_EQ(key.apdus.size(), 1u);
    // One send and one sense request: no data phase was asked of the key.
    EXPECT_EQ(key.opcodes, (std::vector<unsigned char>{0xFD, 0x03}));
}

TEST_F(FramingTest, OtherSenseFailsTheSendAndTheFetch)
{
    key.sends = {ScriptedKey::Send::Other};
    Bytes apdu = {0x00, 0xA4, 0x00, 0x00, 0x00};
    EXPECT_EQ(WritePort(kReader, 5, apdu.data()), STATUS_COMM_ERROR);
    // The scripted send failure is used up by now, so this exchange gets past its send and fails
    // in the fetch.
    key.fetches = {ScriptedKey::Fetch::Other};
    Bytes answer;
    EXPECT_EQ(Exchange(apdu, answer), STATUS_COMM_ERROR);
}

TEST_F(FramingTest, StillWorkingAnswersArePolledUntilTheAnswer)
{
    key.fetches = {ScriptedKey::Fetch::Working, ScriptedKey::Fetch::Working};
    Bytes apdu = {0x80, 0x50, 0x00, 0x00, 0x00};
    Bytes answer;
    ASSERT_EQ(Exchange(apdu, answer), STATUS_SUCCESS);
    EXPECT_EQ(answer, ScriptedKey::DefaultAnswer(apdu));
    EXPECT_EQ(std::count(key.opcodes.begin(), key.opcodes.end(), 0xFE), 3);
}

TEST_F(FramingTest, StillWorkingForEverIsBounded)
{
    key.fetches.assign(g_usbTiming.workingPolls + 10, ScriptedKey::Fetch::Working);
    g_usbTiming.pollDelayMs = 0;
    Bytes apdu = {0x80, 0x50, 0x00, 0x00, 0x00};
    Bytes answer;
    EXPECT_EQ(Exchange(apdu, answer), STATUS_COMM_ERROR);
    // The first fetch plus one for each allowed poll. The script holds 10 more entries than the
    // limit, so the limit ends the loop.
    EXPECT_EQ(std::count(key.opcodes.begin(), key.opcodes.end(), 0xFE),
              static_cast<long>(g_usbTiming.workingPolls) + 1);
}

TEST_F(FramingTest, NotReadyIsFetchedAgainTwentyNineTimes)
{
    struct Case
    {
        // With 29 the thirtieth fetch brings the answer; with 30 that last fetch is not ready
        // either and the exchange fails. Both cases make 30 fetches.
        size_t notReady;
        int result;
    } cases[] = {{29, STATUS_SUCCESS}, {30, STATUS_COMM_ERROR}};
    g_usbTiming.retryDelayMs = 0;
    for (const Case& c : cases)
    {
        key.fetches.assign(c.notReady, ScriptedKey::Fetch::NotReady);
        // Both cases share one key, so earlier opcodes would inflate the second count.
        key.opcodes.clear();
        Bytes apdu = {0x00, 0xC0, 0x00, 0x00, 0x00};
        Bytes answer;
        EXPECT_EQ(Exchange(apdu, answer), c.result) << c.notReady << " not-ready answers";
        key.fetches.clear();
        long fetches = std::count(key.opcodes.begin(), key.opcodes.end(), 0xFE);
        EXPECT_EQ(fetches, 30) << c.notReady;  // 29 again plus the last
    }
}

TEST_F(FramingTest, StalledTransfersAreClearedAndRetried)
{
    key.stallOut = 1;
    key.stallIn = 2;
    Bytes apdu = {0x00, 0x84, 0x00, 0x00, 0x04};
    Bytes answer;
    ASSERT_EQ(Exchange(apdu, answer), STATUS_SUCCESS);
    EXPECT_EQ(answer, ScriptedKey::DefaultAnswer(apdu));
    // One stall on the way out and two on the way in, each cleared once.
    EXPECT_EQ(fakeusb_clear_halt_calls(key.device), 3);
}

TEST_F(FramingTest, EndlessStallsAreBounded)
{
    key.stallOut = 1000;
    g_usbTiming.retryDelayMs = 0;
    Bytes apdu = {0x00, 0x84, 0x00, 0x00, 0x04};
    EXPECT_EQ(WritePort(kReader, 5, apdu.data()), STATUS_COMM_ERROR);
    EXPECT_EQ(fakeusb_clear_halt_calls(key.device), static_cast<int>(g_usbTiming.stallRetries));
}

TEST_F(FramingTest, AnswerLongerThanTheBufferIsRefusedUnwritten)
{
    Bytes apdu(300, 0x55);
    ASSERT_EQ(WritePort(kReader, static_cast<unsigned>(apdu.size()), apdu.data()), STATUS_SUCCESS);
    // The 16 bytes past the stated 64 are a guard: the loop below covers all 80, so it catches a
    // partial copy as well as an overrun.
    unsigned char buffer[64 + 16];
    memset(buffer, 0xEE, sizeof buffer);
    unsigned int len = 64;
    EXPECT_EQ(ReadPort(kReader, &len, buffer), STATUS_COMM_ERROR);
    EXPECT_EQ(len, 0u);
    for (unsigned char b : buffer)
        ASSERT_EQ(b, 0xEE);
}

TEST_F(FramingTest, UnpluggedKeyFailsAtOnce)
{
    // Set after SetUp opened the handle, so the failure arises in the transfer, not in the open.
    key.unplugged = true;
    Bytes apdu = {0x00, 0x84, 0x00, 0x00, 0x04};
    EXPECT_EQ(WritePort(kReader, 5, apdu.data()), STATUS_COMM_ERROR);
}

TEST_F(FramingTest, BadArgumentsAreRefused)
{
    unsigned char apdu[5] = {0};
    unsigned char buffer[16];
    unsigned int len = sizeof buffer;
    EXPECT_EQ(WritePort(16, 5, apdu), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(WritePort(kReader, 0, apdu), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(WritePort(kReader, 5, nullptr), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(ReadPort(16, &len, buffer), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(ReadPort(kReader, nullptr, buffer), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(ReadPort(kReader, &len, nullptr), STATUS_UNSUCCESSFUL);
    // A mass-storage command wrapper has room for a 16-byte command block, so 17 is the first
    // length too long.
    unsigned char block[17] = {0};
    EXPECT_EQ(SendCbw(kReader, false, 0, block, 17), STATUS_UNSUCCESSFUL);
    // No opcode recorded means every refusal came before anything was sent.
    EXPECT_TRUE(key.opcodes.empty());
}

TEST_F(FramingTest, PowerUpExchangeAsksForTheAttributeRecord)
{
    unsigned char answer[IFD_ANSWER_AREA];
    unsigned int len = sizeof answer;
    ASSERT_EQ(PowerUpToken(kReader, &len, answer), STATUS_SUCCESS);
    ASSERT_EQ(key.apdus.size(), 1u);
    EXPECT_EQ(key.apdus[0], (Bytes{0x00, 0xF6, 0x00, 0x00, 0x00}));
    Bytes expect = ScriptedKey::Attribute();
    // The status word 90 00 stays at the end of the answer, and len counts it.
    expect.push_back(0x90);
    expect.push_back(0x00);
    EXPECT_EQ(Bytes(answer, answer + len), expect);
}
}  // namespace
