// The key's USB side: a mass-storage interface in Bulk-Only Transport whose
// vendor command blocks carry APDUs (FD out, FE back) and whose REQUEST SENSE
// says why a command was not taken (busy, done). Transfers are modelled packet
// by packet, so an IN transfer ends at a short packet as it does on the wire.
#ifndef KEYSIM_USB_ENDPOINT_H
#define KEYSIM_USB_ENDPOINT_H

#include <deque>
#include <mutex>

#include "Bytes.h"

namespace keysim
{
class Card;

// Results as libusb reports them.
enum UsbResult : int
{
    USB_OK = 0,
    USB_ERROR_INVALID_PARAM = -2,
    USB_ERROR_NO_DEVICE = -4,
    USB_ERROR_NOT_FOUND = -5,
    USB_ERROR_BUSY = -6,
    USB_ERROR_TIMEOUT = -7,
    USB_ERROR_OVERFLOW = -8,
    USB_ERROR_PIPE = -9,
};

class UsbEndpoint
{
public:
    static constexpr uint8_t kBulkOut = 0x04;
    static constexpr uint8_t kBulkIn = 0x83;
    static constexpr size_t kMaxPacket = 64;
    static constexpr uint16_t kSenseBusy = 0xCACB;  // the key did not take the APDU
    static constexpr uint16_t kSenseDone = 0xCACD;  // sent: complete; fetched: not ready
    static constexpr uint16_t kSenseInvalidCommand = 0x2000;
    static constexpr uint16_t kSenseInvalidField = 0x2400;
    static constexpr size_t kMaxApdu = 4096 + 16;

    explicit UsbEndpoint(Card& card) : m_card(card) {}

    // One bulk transfer each; `transferred` counts the bytes taken or given.
    int BulkOut(uint8_t endpoint, const uint8_t* data, size_t length, size_t& transferred);
    int BulkIn(uint8_t endpoint, size_t length, Bytes& data);
    int ClearHalt(uint8_t endpoint);
    // Bulk-only reset recovery, and what unplugging does: every transfer state is gone.
    void Reset();

    // Knobs of the control channel, each counting the exchanges it affects.
    void SetBusy(int sends);        // sends refused, sense CACB
    void SetWait(int fetches);      // fetches answered 90 FF
    void SetNotReady(int fetches);  // fetches refused, sense CACD
    void SetSendDone(int sends);    // sends taken with a failed status and sense CACD
    void SetStall(uint8_t endpoint, int transfers);  // transfers that halt the endpoint
    void SetBadTag(int wrappers);                    // status wrappers carrying another tag
    void SetDelay(int ms);  // how long the key works on the next command sent
    void ClearKnobs();

private:
    enum class Phase
    {
        Command,
        DataOut,
    };

    void QueueIn(const Bytes& data);
    void QueueStatus(uint32_t residue, uint8_t status);
    void Fail(uint16_t sense, uint32_t residue);
    void CommandBlock(const uint8_t* cbw);
    void FinishDataOut();
    void WorkOnTakenCommand();

    Card& m_card;
    std::mutex m_mutex;
    Phase m_phase = Phase::Command;
    uint32_t m_tag = 0;
    uint32_t m_dataLength = 0;
    uint32_t m_received = 0;
    uint8_t m_opcode = 0;
    Bytes m_dataOut;
    // A command taken by its send and not yet worked on: the key works on it
    // when the host looks for its status, as a key does after it took the data.
    Bytes m_taken;
    bool m_haveTaken = false;
    std::deque<Bytes> m_packetsIn;
    Bytes m_answer;
    bool m_haveAnswer = false;
    uint16_t m_sense = 0;
    bool m_haltOut = false;
    bool m_haltIn = false;
    int m_busy = 0;
    int m_wait = 0;
    int m_notReady = 0;
    int m_sendDone = 0;
    int m_stallOut = 0;
    int m_stallIn = 0;
    int m_badTag = 0;
    int m_delayMs = 0;
};
}  // namespace keysim

#endif
