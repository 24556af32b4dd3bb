// A scripted key behind the fake libusb: it speaks Bulk-Only Transport with
// the key's vendor command blocks and follows a script of answers, so that
// tests can make it busy, not ready, still working, stalled or unplugged.
#ifndef TQ_SCRIPTED_KEY_H
#define TQ_SCRIPTED_KEY_H

#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <vector>

#include <libusb.h>

#include "fakeusb.h"

typedef std::vector<unsigned char> Bytes;

class ScriptedKey
{
public:
    enum class Send
    {
        Ok,    // status 0
        Busy,  // status 1, sense CA CB
        Done,  // status 1, sense CA CD
        Other  // status 1, another sense
    };
    enum class Fetch
    {
        Answer,    // the responder's answer
        Working,   // 90 FF
        NotReady,  // status 1, sense CA CD
        Other      // status 1, another sense
    };

    ScriptedKey(uint8_t bulkIn = 0x81, uint8_t bulkOut = 0x02) : m_in(bulkIn), m_out(bulkOut)
    {
        responder = [](const Bytes& apdu) { return DefaultAnswer(apdu); };
    }

    // Plugs the key into the fake bus with one mass-storage interface.
    fakeusb_device* Plug(uint16_t vid, uint16_t pid, uint8_t bus, uint8_t address,
                         uint8_t interfaceNumber = 0)
    {
        fakeusb_device* dev = fakeusb_add_device(vid, pid, bus, address);
        fakeusb_add_interface(dev, interfaceNumber, LIBUSB_CLASS_MASS_STORAGE, m_in, m_out, 0x85);
        fakeusb_set_handler(dev, &ScriptedKey::Transfer, this);
        device = dev;
        return dev;
    }

    // The attribute record the key answers to 00 F6 00 00 00 (its ATR).
    static Bytes Attribute()
    {
        Bytes a;
        for (int i = 0; i < 32; ++i)
            a.push_back(static_cast<unsigned char>(0xA0 + i));
        return a;
    }

    static Bytes DefaultAnswer(const Bytes& apdu)
    {
        Bytes out;
        if (apdu.size() >= 2 && apdu[0] == 0x00 && apdu[1] == 0xF6)
            out = Attribute();
        else if (apdu.size() >= 2 && apdu[0] == 0x80 && apdu[1] == 0x74)
            out = {0x3B, 0x02, 0x14, 0x50};
        else
            out = apdu;  // echo
        out.push_back(0x90);
        out.push_back(0x00);
        return out;
    }

    // Script and knobs.
    std::function<Bytes(const Bytes&)> responder;
    std::deque<Send> sends;     // consumed per APDU sent; empty: Ok
    std::deque<Fetch> fetches;  // consumed per fetch; empty: Answer
    int stallOut = 0;           // OUT transfers answered with a stall
    int stallIn = 0;            // IN transfers answered with a stall
    bool wrongTag = false;      // status wrappers carry another tag
    bool unplugged = false;     // every transfer: no device
    size_t chunk = 0;           // IN packets split into pieces of this size (0: whole)

    // What the key saw.
    std::vector<Bytes> apdus;            // APDUs received, in order
    std::vector<unsigned char> opcodes;  // command blocks received, in order
    std::vector<uint32_t> tags;          // tags of the command wrappers
    std::vector<uint32_t> lengths;       // data transfer lengths of the command wrappers
    std::vector<std::chrono::steady_clock::time_point> sendTimes;
    fakeusb_device* device = nullptr;

private:
    static int Transfer(void* user, unsigned char ep, unsigned char* data, int length,
                        int* transferred, unsigned int)
    {
        return static_cast<ScriptedKey*>(user)->OnTransfer(ep, data, length, transferred);
    }

    int OnTransfer(unsigned char ep, unsigned char* data, int length, int* transferred)
    {
        if (unplugged)
            return LIBUSB_ERROR_NO_DEVICE;
        if (ep & 0x80)
        {
            if (ep != m_in)
                return LIBUSB_ERROR_PIPE;
            if (stallIn > 0)
            {
                --stallIn;
                return LIBUSB_ERROR_PIPE;
            }
            if (m_packets.empty())
                return LIBUSB_ERROR_TIMEOUT;
            Bytes& p = m_packets.front();
            size_t n = p.size() < static_cast<size_t>(length) ? p.size() : length;
            memcpy(data, p.data(), n);
            p.erase(p.begin(), p.begin() + static_cast<long>(n));
            if (p.empty())
                m_packets.pop_front();
            *transferred = static_cast<int>(n);
            return 0;
        }
        if (ep != m_out)
            return LIBUSB_ERROR_PIPE;
        if (stallOut > 0)
        {
            --stallOut;
            return LIBUSB_ERROR_PIPE;
        }
        *transferred = length;
        if (m_expectData > 0)
        {
            m_data.insert(m_data.end(), data, data + length);
            if (m_data.size() >= m_expectData)
            {
                m_expectData = 0;
                OnApdu();
            }
            return 0;
        }
        OnCbw(data, length);
        return 0;
    }

    static uint32_t Le32(const unsigned char* p)
    {
        return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
    }

    void Queue(const Bytes& bytes)
    {
        if (chunk == 0 || bytes.size() <= chunk)
        {
            m_packets.push_back(bytes);
            return;
        }
        for (size_t at = 0; at < bytes.size(); at += chunk)
            m_packets.emplace_back(
                bytes.begin() + static_cast<long>(at),
                bytes.begin() + static_cast<long>(std::min(at + chunk, bytes.size())));
    }

    void QueueCsw(unsigned char status)
    {
        Bytes csw = {'U', 'S', 'B', 'S'};
        uint32_t tag = wrongTag ? m_tag ^ 0x5A5A5A5A : m_tag;
        for (int i = 0; i < 4; ++i)
            csw.push_back(static_cast<unsigned char>(tag >> (8 * i)));
        for (int i = 0; i < 4; ++i)
            csw.push_back(0);
        csw.push_back(status);
        Queue(csw);
    }

    void OnCbw(const unsigned char* cbw, int length)
    {
        if (length < 31 || memcmp(cbw, "USBC", 4) != 0)
            return;
        m_tag = Le32(cbw + 4);
        const uint32_t dataLen = Le32(cbw + 8);
        const unsigned char opcode = cbw[15];
        opcodes.push_back(opcode);
        tags.push_back(m_tag);
        lengths.push_back(dataLen);
        if (opcode == 0xFD)
        {
            m_data.clear();
            m_expectData = dataLen;
            sendTimes.push_back(std::chrono::steady_clock::now());
            if (dataLen == 0)
                OnApdu();
        }
        else if (opcode == 0xFE)
        {
            OnFetch(dataLen);
        }
        else if (opcode == 0x03)
        {
            Bytes sense(18, 0);
            sense[0] = 0x70;
            sense[12] = static_cast<unsigned char>(m_sense >> 8);
            sense[13] = static_cast<unsigned char>(m_sense);
            Queue(sense);
            QueueCsw(0);
        }
        else
        {
            QueueCsw(1);
        }
    }

    void OnApdu()
    {
        apdus.push_back(m_data);
        Send s = sends.empty() ? Send::Ok : sends.front();
        if (!sends.empty())
            sends.pop_front();
        if (s == Send::Ok || s == Send::Done)
            m_answer = responder(m_data);
        m_sense = (s == Send::Busy) ? 0xCACB : (s == Send::Done ? 0xCACD : 0x2400);
        QueueCsw(s == Send::Ok ? 0 : 1);
    }

    void OnFetch(uint32_t capacity)
    {
        Fetch f = fetches.empty() ? Fetch::Answer : fetches.front();
        if (!fetches.empty())
            fetches.pop_front();
        if (f == Fetch::NotReady || f == Fetch::Other)
        {
            m_sense = (f == Fetch::NotReady) ? 0xCACD : 0x2400;
            QueueCsw(1);
            return;
        }
        Bytes out = (f == Fetch::Working) ? Bytes{0x90, 0xFF} : m_answer;
        if (out.size() > capacity)
            out.resize(capacity);
        if (!out.empty())
            Queue(out);
        QueueCsw(0);
    }

    uint8_t m_in, m_out;
    uint32_t m_tag = 0;
    size_t m_expectData = 0;
    Bytes m_data;
    Bytes m_answer;
    unsigned int m_sense = 0;
    std::deque<Bytes> m_packets;
};

#endif
