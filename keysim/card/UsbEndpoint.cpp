/*
 * Plays the device side of USB mass-storage bulk-only transport in front of a Card. BulkOut takes
 * a command wrapper and then its data; replies and their 13-byte status wait as packets in
 * m_packetsIn until BulkIn collects them. One opcode carries an APDU in and another fetches its
 * answer. A complete APDU is only stored at first, and WorkOnTakenCommand runs it on the next
 * BulkIn, Reset or command wrapper. The public calls lock m_mutex and the private helpers rely on
 * it being held. Counters loaded by the Set methods are used up one by one to force busy, wait,
 * stall and similar replies.
 */
#include "UsbEndpoint.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "Card.h"

namespace keysim
{
namespace
{
const uint8_t kCbwSignature[4] = {'U', 'S', 'B', 'C'};
const uint8_t kCswSignature[4] = {'U', 'S', 'B', 'S'};
const size_t kCbwLength = 31;
const uint8_t kOpApduOut = 0xFD;
const uint8_t kOpApduIn = 0xFE;
const uint8_t kOpRequestSense = 0x03;
const uint8_t kOpTestUnitReady = 0x00;
}  // namespace

int UsbEndpoint::BulkOut(uint8_t endpoint, const uint8_t* data, size_t length, size_t& transferred)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    transferred = 0;
    if (endpoint != kBulkOut)
        return USB_ERROR_INVALID_PARAM;
    // A standing halt is reported before the stall counter is touched, so retries without
    // ClearHalt use up no stalls. With m_stallOut at 2, two transfers stall, each needs its own
    // ClearHalt, and the third gets through.
    if (m_haltOut)
        return USB_ERROR_PIPE;
    if (m_stallOut > 0)
    {
        --m_stallOut;
        m_haltOut = true;
        return USB_ERROR_PIPE;
    }
    if (m_phase == Phase::Command)
    {
        // A command wrapper is the first 31 bytes of its own transfer; a
        // longer transfer (the direct device sends 32) carries nothing more.
        if (length < kCbwLength || memcmp(data, kCbwSignature, 4) != 0)
        {
            // Both directions halt, so the host must clear each one or call Reset. The phase stays
            // at Command, ready for a new wrapper.
            m_haltOut = m_haltIn = true;
            return USB_ERROR_PIPE;
        }
        transferred = length;
        CommandBlock(data);
        return USB_OK;
    }
    // The data phase may come in several transfers; what goes beyond the
    // announced length, or beyond the largest APDU, is not kept.
    size_t want = m_dataLength - m_received;
    // take counts toward the announced length while keep limits what is stored. An oversized data
    // phase therefore still ends at its announced length, and FinishDataOut can refuse it.
    size_t take = length < want ? length : want;
    size_t keep = m_dataOut.size() < kMaxApdu ? kMaxApdu - m_dataOut.size() : 0;
    m_dataOut.insert(m_dataOut.end(), data, data + (take < keep ? take : keep));
    m_received += take;
    transferred = length;
    if (m_received == m_dataLength)
        FinishDataOut();
    return USB_OK;
}

int UsbEndpoint::BulkIn(uint8_t endpoint, size_t length, Bytes& data)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    data.clear();
    if (endpoint != kBulkIn)
        return USB_ERROR_INVALID_PARAM;
    // The stored APDU runs before the halt and stall checks, so the card has acted on it even if
    // this read then fails.
    WorkOnTakenCommand();
    if (m_haltIn)
        return USB_ERROR_PIPE;
    if (m_stallIn > 0)
    {
        --m_stallIn;
        m_haltIn = true;
        return USB_ERROR_PIPE;
    }
    if (m_packetsIn.empty())
        return USB_ERROR_TIMEOUT;
    // Whole packets until a short one ends the transfer or the room is used up.
    while (!m_packetsIn.empty() && data.size() < length)
    {
        Bytes& packet = m_packetsIn.front();
        size_t room = length - data.size();
        if (packet.size() > room)
        {
            // The part of the packet that does not fit is lost: a 13-byte status read with room
            // for 10 yields 10 bytes and an overflow.
            data.insert(data.end(), packet.begin(), packet.begin() + static_cast<long>(room));
            m_packetsIn.pop_front();
            return USB_ERROR_OVERFLOW;
        }
        bool shortPacket = packet.size() < kMaxPacket;
        data.insert(data.end(), packet.begin(), packet.end());
        m_packetsIn.pop_front();
        if (shortPacket)
            break;
    }
    return USB_OK;
}

int UsbEndpoint::ClearHalt(uint8_t endpoint)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (endpoint == kBulkOut)
        m_haltOut = false;
    else if (endpoint == kBulkIn)
        m_haltIn = false;
    else
        return USB_ERROR_NOT_FOUND;
    return USB_OK;
}

void UsbEndpoint::Reset()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A stored APDU still reaches the card; only its answer and status are discarded below. The
    // counters from the Set methods are not cleared here.
    WorkOnTakenCommand();
    m_phase = Phase::Command;
    m_dataOut.clear();
    m_received = 0;
    m_packetsIn.clear();
    m_answer.clear();
    m_haveAnswer = false;
    m_sense = 0;
    m_haltOut = m_haltIn = false;
}

void UsbEndpoint::QueueIn(const Bytes& data)
{
    // Data that fill their last packet get no empty packet after them, so a read with room to
    // spare runs on into the status.
    for (size_t at = 0; at < data.size(); at += kMaxPacket)
    {
        size_t n = data.size() - at < kMaxPacket ? data.size() - at : kMaxPacket;
        m_packetsIn.emplace_back(data.begin() + static_cast<long>(at),
                                 data.begin() + static_cast<long>(at + n));
    }
}

void UsbEndpoint::QueueStatus(uint32_t residue, uint8_t status)
{
    Bytes csw(13, 0);
    memcpy(csw.data(), kCswSignature, 4);
    uint32_t tag = m_tag;
    if (m_badTag > 0)
    {
        --m_badTag;
        // Inverting every bit guarantees a mismatch, whatever tag the host sent.
        tag = ~tag;
    }
    PutLe32(csw.data() + 4, tag);
    PutLe32(csw.data() + 8, residue);
    csw[12] = status;
    m_packetsIn.push_back(csw);
}

void UsbEndpoint::Fail(uint16_t sense, uint32_t residue)
{
    // The sense stays for a later REQUEST SENSE, which reports and clears it; a successful APDU
    // send or fetch also resets it.
    m_sense = sense;
    QueueStatus(residue, 1);
}

void UsbEndpoint::CommandBlock(const uint8_t* cbw)
{
    // This must come before m_tag is overwritten, because the status of the earlier command is
    // built from it.
    WorkOnTakenCommand();
    m_tag = GetLe32(cbw + 4);
    m_dataLength = GetLe32(cbw + 8);
    bool toHost = (cbw[12] & 0x80) != 0;
    m_opcode = cbw[15];
    m_dataOut.clear();
    m_received = 0;
    switch (m_opcode)
    {
        case kOpApduOut:
            if (toHost || m_dataLength == 0)
            {
                Fail(kSenseInvalidField, m_dataLength);
                return;
            }
            m_phase = Phase::DataOut;
            return;
        case kOpApduIn:
        {
            if (!toHost)
            {
                Fail(kSenseInvalidField, m_dataLength);
                return;
            }
            // The answer is left in place, so a later fetch can still collect it.
            if (m_notReady > 0)
            {
                --m_notReady;
                Fail(kSenseDone, m_dataLength);
                return;
            }
            Bytes data;
            // 90 FF goes out with a good status while any real answer stays in m_answer. With
            // m_wait at 2, the third fetch gets it.
            if (m_wait > 0)
            {
                --m_wait;
                data = {0x90, 0xFF};
            }
            else if (m_haveAnswer)
            {
                // The swap empties m_answer, so an answer can be fetched once; a second fetch
                // fails.
                data.swap(m_answer);
                m_haveAnswer = false;
            }
            else
            {
                // Nothing was sent that could be answered.
                Fail(kSenseDone, m_dataLength);
                return;
            }
            // Bytes beyond the requested length are dropped. A shorter answer shows up as residue:
            // 256 requested and 2 sent leaves 254.
            if (data.size() > m_dataLength)
                data.resize(m_dataLength);
            QueueIn(data);
            m_sense = 0;
            QueueStatus(m_dataLength - static_cast<uint32_t>(data.size()), 0);
            return;
        }
        case kOpRequestSense:
        {
            Bytes sense(18, 0);
            sense[0] = 0x70;
            // Sense key: NOT READY for busy, ILLEGAL REQUEST for a refused command.
            sense[2] = m_sense == kSenseBusy                     ? 0x02
                       : (m_sense == 0 || m_sense == kSenseDone) ? 0
                                                                 : 5;
            // Counts the bytes after this one, 8 to 17 of the 18.
            sense[7] = 10;
            sense[12] = static_cast<uint8_t>(m_sense >> 8);
            sense[13] = static_cast<uint8_t>(m_sense);
            size_t n = m_dataLength < sense.size() ? m_dataLength : sense.size();
            sense.resize(n);
            QueueIn(sense);
            m_sense = 0;
            QueueStatus(m_dataLength - static_cast<uint32_t>(n), 0);
            return;
        }
        case kOpTestUnitReady:
            if (m_dataLength == 0)
            {
                QueueStatus(0, 0);
                return;
            }
            break;
        default:
            break;
    }
    // A command the key does not know: its data are taken and dropped.
    if (!toHost && m_dataLength > 0)
    {
        m_phase = Phase::DataOut;
        return;
    }
    Fail(kSenseInvalidCommand, m_dataLength);
}

void UsbEndpoint::FinishDataOut()
{
    // Set before the checks so that every way out leaves the endpoint ready for a wrapper. The
    // failures below report residue 0 because all announced data were taken.
    m_phase = Phase::Command;
    Bytes apdu;
    apdu.swap(m_dataOut);
    if (m_opcode != kOpApduOut)
    {
        Fail(kSenseInvalidCommand, 0);
        return;
    }
    // The announced length is tested because BulkOut caps the stored bytes at kMaxApdu, which
    // would make an oversized APDU look like one that fits. Four bytes are the shortest APDU
    // header.
    if (m_dataLength > kMaxApdu || apdu.size() < 4)
    {
        Fail(kSenseInvalidField, 0);
        return;
    }
    // The APDU is dropped before the card sees it, so the host has to send it again.
    if (m_busy > 0)
    {
        --m_busy;
        Fail(kSenseBusy, 0);
        return;
    }
    // No status is queued yet. CommandBlock has already run any earlier APDU, so none is
    // overwritten here.
    m_taken.swap(apdu);
    m_haveTaken = true;
}

void UsbEndpoint::WorkOnTakenCommand()
{
    if (!m_haveTaken)
        return;
    m_haveTaken = false;
    if (m_delayMs > 0)
    {
        // m_mutex is held during the sleep, so the other public calls wait too. The delay applies
        // to one command and is then cleared.
        std::this_thread::sleep_for(std::chrono::milliseconds(m_delayMs));
        m_delayMs = 0;
    }
    Bytes apdu;
    apdu.swap(m_taken);
    m_answer = m_card.Transmit(apdu, "usb");
    m_haveAnswer = true;
    // The card has already run the command and its answer is kept, so a fetch still works after
    // this failed status.
    if (m_sendDone > 0)
    {
        --m_sendDone;
        Fail(kSenseDone, 0);
        return;
    }
    m_sense = 0;
    QueueStatus(0, 0);
}

void UsbEndpoint::SetBusy(int sends)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_busy = sends;
}

void UsbEndpoint::SetWait(int fetches)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_wait = fetches;
}

void UsbEndpoint::SetNotReady(int fetches)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_notReady = fetches;
}

void UsbEndpoint::SetSendDone(int sends)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sendDone = sends;
}

void UsbEndpoint::SetStall(uint8_t endpoint, int transfers)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Any endpoint other than bulk IN sets the OUT counter. The halt itself begins with the next
    // transfer that meets the counter.
    if (endpoint == kBulkIn)
        m_stallIn = transfers;
    else
        m_stallOut = transfers;
}

void UsbEndpoint::SetBadTag(int wrappers)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_badTag = wrappers;
}

void UsbEndpoint::ClearKnobs()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Halts already raised stay until ClearHalt or Reset.
    m_busy = m_wait = m_notReady = m_sendDone = m_stallOut = m_stallIn = m_badTag = 0;
    m_delayMs = 0;
}

void UsbEndpoint::SetDelay(int ms)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_delayMs = ms;
}
}  // namespace keysim
