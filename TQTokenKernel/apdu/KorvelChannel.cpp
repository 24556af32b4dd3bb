// The channel of KorvelAPDU: one exchange with the key, wrapped in secure
// messaging once the key has a session key, with the answers that announce
// more data, a wrong length or a busy key followed up to a bound.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

#include "apdu/ApduCommand.h"
#include "CTQDevice.h"
#include "apdu/KorvelAPDU.h"
#include "PlatformApi.h"
#include "apdu/SecureMessaging.h"
#include "core/KernelCall.h"
#include "core/KernelConfig.h"
#include "TQLog.h"
#include "TQResultCodes.h"
#include "TQSecret.h"
#include "shm/TokenKernelShm.h"

namespace
{
std::atomic<KorvelAPDU::PFN_Renegotiate> g_renegotiate{nullptr};
std::atomic<unsigned long> g_waitLimitMs{TQ_CARD_WAIT_DEFAULT_MS};

// Kernel words of the device object: [0] the last exchange's time, [1] the
// last command's header (bytes 0-4) with a mark in byte 7.
const int kWordTime = 0;
const int kWordHistory = 1;
const uint64_t kHistoryMark = 1ULL << 56;

uint64_t monotonicUs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

void pause500us()
{
    timespec ts = {0, 500 * 1000};
    nanosleep(&ts, nullptr);
}

// The session key of the device, or none (*len 0).
unsigned long readKey(CTQDevice* device, unsigned char* key, unsigned long* len)
{
    *len = TQ_SM_KEY_LEN;
    unsigned long rc = TokenKernelShmApi_ReadSessionKey(device, key, len);
    if (rc == 0 && *len != 0 && *len != TQ_SM_KEY_LEN)
        *len = 0;  // not a DES key: nothing to wrap with
    return rc;
}

// The session key as one exchange reads it; wiped when the exchange ends.
struct KeyCopy
{
    TQSecretArray<TQ_SM_KEY_LEN> bytes;
    unsigned char* key = bytes.data();
    unsigned long len = 0;
};
}  // namespace

namespace
{
// The commands that only read what the key holds: select, read binary, the
// identity and serial reads, the PIN record, a pair's public values.
bool readsOnly(const unsigned char* cmd, unsigned long len)
{
    if (len < 2)
        return false;
    if (cmd[0] == 0x00)
        return cmd[1] == 0xA4 || cmd[1] == 0xB0 || cmd[1] == 0xF6;
    return cmd[0] == 0xC0 && (cmd[1] == 0x22 || cmd[1] == 0x78);
}
}  // namespace

ApduHistory GetApduHistory(const CTQDevice* device)
{
    ApduHistory h = {false, {0, 0, 0, 0, 0}};
    if (device == nullptr)
        return h;
    uint64_t w = device->m_ulKernelData[kWordHistory];
    h.valid = (w & kHistoryMark) != 0;
    for (int i = 0; i < 5; ++i)
        h.header[i] = static_cast<unsigned char>(w >> (8 * i));
    return h;
}

void SetApduHistory(CTQDevice* device, const unsigned char* header)
{
    if (device == nullptr || header == nullptr)
        return;
    uint64_t w = kHistoryMark;
    for (int i = 0; i < 5; ++i)
        w |= static_cast<uint64_t>(header[i]) << (8 * i);
    device->m_ulKernelData[kWordHistory] = w;
}

uint64_t GetLastExchangeTime(const CTQDevice* device)
{
    return device == nullptr ? 0 : device->m_ulKernelData[kWordTime];
}

void KorvelAPDU::SetRenegotiator(PFN_Renegotiate fn)
{
    g_renegotiate = fn;
}

void KorvelAPDU::SetWaitLimit(unsigned long milliseconds)
{
    g_waitLimitMs = milliseconds;
}

unsigned long KorvelAPDU::GetWaitLimit()
{
    return g_waitLimitMs;
}

unsigned long KorvelAPDU::EncAPDU(const unsigned char* cmd, unsigned long cmdLen,
                                  unsigned char* out, unsigned long* outLen,
                                  const unsigned char* key, unsigned long keyLen, bool wrap)
{
    if (cmd == nullptr || out == nullptr || outLen == nullptr)
        return TQ_ERROR_INVALID_ARG;
    if (wrap)
    {
        if (key == nullptr || keyLen != TQ_SM_KEY_LEN)
            return TQ_ERROR_INVALID_ARG;
        return SmWrapCommand(key, cmd, cmdLen, out, outLen);
    }
    if (cmdLen > *outLen)
    {
        *outLen = cmdLen;
        return TQ_ERROR_BUFFER_TOO_SMALL;
    }
    memcpy(out, cmd, cmdLen);
    *outLen = cmdLen;
    return 0;
}

unsigned long KorvelAPDU::TransmitAPDU(const unsigned char* cmd, unsigned long cmdLen,
                                       unsigned char* resp, unsigned long* respLen,
                                       unsigned short* sw)
{
    if (m_pDevice == nullptr)
        return TQ_ERROR_INVALID_ARG;
    if (cmd == nullptr || resp == nullptr || respLen == nullptr || sw == nullptr || cmdLen < 4)
        return TQ_ERROR_INVALID_ARG;
    // The header only: the data may be PIN cryptograms or key material.
    char head[32] = {0};
    for (unsigned long i = 0; i < 5 && i < cmdLen; ++i)
        snprintf(head + 3 * i, sizeof head - 3 * i, "%02x ", cmd[i]);
    TQ_LOG(0x1, "SendCommand:(%ld)-> %s", static_cast<long>(cmdLen), head);

    KeyCopy key;
    unsigned long rc = readKey(m_pDevice, key.key, &key.len);
    if (rc != 0)
    {
        hostcall::KeyMayChange();
        return rc;
    }
    TQSecretBytes buf;
    try
    {
        buf.resize(*respLen + (key.len ? 16 : 2));
    }
    catch (const std::bad_alloc&)
    {
        return TQ_ERROR_MEMORY;
    }
    if (cmdLen >= 5 && !(cmd[0] == 0xE0 && cmd[1] == 0x1E))
        SetApduHistory(m_pDevice, cmd);

    unsigned long got = static_cast<unsigned long>(buf.size());
    rc = PacketAPDU(cmd, cmdLen, buf.data(), &got);
    if (rc != 0)
        got = 0;
    char text[80] = "No receiveCommand";
    if (got >= 2)
    {
        unsigned short s = static_cast<unsigned short>(buf[got - 2] << 8 | buf[got - 1]);
        if (got == 2 && s != TQ_SW_OK && s != TQ_SW_WAIT_BUTTON)
            snprintf(text, sizeof text, "%04x:<return is not 0x9000 || 0x9001>", s);
        else
            snprintf(text, sizeof text, "%04x", s);
    }
    TQ_LOG(0x1, "receiveCommand:(%ld)-> %s", static_cast<long>(got), text);

    if (rc == 0)
    {
        unsigned short s =
            got >= 2 ? static_cast<unsigned short>(buf[got - 2] << 8 | buf[got - 1]) : 0;
        // No status word, or one of 0, is no answer.
        if (s == 0)
            rc = TQ_ERROR_EXCHANGE;
        else if (got - 2 > *respLen)
        {
            *respLen = got - 2;
            rc = TQ_ERROR_BUFFER_TOO_SMALL;
        }
        else
        {
            memcpy(resp, buf.data(), got - 2);
            *respLen = got - 2;
            *sw = s;
        }
    }
    // An exchange that got no answer may be a key that went: nothing read
    // before it answers for the key any more.
    if (rc != 0)
        hostcall::KeyMayChange();
    return rc;
}

unsigned long KorvelAPDU::PacketAPDU(const unsigned char* cmd, unsigned long cmdLen,
                                     unsigned char* resp, unsigned long* respLen)
{
    if (m_pDevice == nullptr)
        return TQ_ERROR_INVALID_ARG;
    if (cmd == nullptr || resp == nullptr || respLen == nullptr)
        return TQ_ERROR_INVALID_ARG;
    const unsigned long capacity = *respLen;
    bool bare = false;
    unsigned long rc = packet(cmd, cmdLen, resp, respLen, &bare);
    if (!bare)
        return rc;
    // A wrapped command answered in plain: the key does not know the stored
    // session key (it was replugged, or the record was cleared). One new
    // negotiation, one more send.
    PFN_Renegotiate renegotiate = g_renegotiate;
    TQ_LOG(0x4000, "PacketAPDU: a wrapped command got a bare status word; negotiating again");
    if (renegotiate == nullptr || renegotiate(m_pDevice) != 0)
    {
        *respLen = 0;
        return TQ_ERROR_EXCHANGE;
    }
    *respLen = capacity;
    bare = false;
    rc = packet(cmd, cmdLen, resp, respLen, &bare);
    if (bare)
    {
        *respLen = 0;
        return TQ_ERROR_EXCHANGE;
    }
    return rc;
}

unsigned long KorvelAPDU::packet(const unsigned char* cmd, unsigned long cmdLen,
                                 unsigned char* resp, unsigned long* respLen, bool* bareAnswer)
{
    const unsigned long capacity = *respLen;
    *respLen = 0;
    KeyCopy key;
    unsigned long rc = readKey(m_pDevice, key.key, &key.len);
    if (rc != 0)
        return rc;
    const bool wrap = key.len != 0 && SmWrapsCommand(cmd, cmdLen);
    const bool read = readsOnly(cmd, cmdLen);
    const uint64_t deadline = monotonicUs() + static_cast<uint64_t>(g_waitLimitMs) * 1000u;

    unsigned char follow[5] = {0};
    const unsigned char* current = cmd;
    unsigned long currentLen = cmdLen;
    unsigned long offset = 0;
    TQSecretBytes raw(wrap ? TQ_APDU_MAX_ANSWER + 18 : 0);
    TQSecretArray<TQ_SM_MAX_COMMAND> wireBytes;
    unsigned char* wire = wireBytes.data();
    for (;;)
    {
        unsigned long wireLen = TQ_SM_MAX_COMMAND;
        rc = EncAPDU(current, currentLen, wire, &wireLen, key.key, key.len, wrap);
        if (rc != 0)
            break;
        if (m_pDevice->m_dwOpened == 0 || capacity - offset < 2)
        {
            rc = TQ_ERROR_EXCHANGE;
            break;
        }
        unsigned char* target = wrap ? raw.data() : resp + offset;
        unsigned long got = wrap ? static_cast<unsigned long>(raw.size()) : capacity - offset;
        const unsigned long drc = OnDevice(
            m_pDevice, [&] { return m_pDevice->TQTransmitAPDU(wire, wireLen, target, &got); },
            read);
        m_pDevice->m_ulKernelData[kWordTime] = static_cast<uint64_t>(time(nullptr));
        if (drc != 0)
        {
            TQ_LOG(0x4000, "$$$$$$$$m_pDevice->TQTransmitAPDU ret=%lx", drc);
            // A reader held past the call's deadline is a lock not got in time.
            rc = drc == TQ_ERROR_INVALID_ARG ? drc : TQ_ERROR_EXCHANGE;
            break;
        }
        if (wrap)
        {
            if (got <= 2)
            {
                // The first command answered bare may be a session key the key
                // lost; any later bare answer is a broken exchange.
                *bareAnswer = current == cmd;
                rc = TQ_ERROR_EXCHANGE;
                break;
            }
            unsigned long inner = capacity - offset;
            rc = SmUnwrapAnswer(key.key, raw.data(), got, resp + offset, &inner);
            TQSecureWipe(raw.data(), raw.size());
            if (rc != 0)
            {
                TQ_LOG(0x4000, "PacketAPDU: the wrapped answer does not open");
                break;
            }
            got = inner;
        }
        if (got < 2)
        {
            *respLen = offset + got;
            break;
        }
        const unsigned char sw1 = resp[offset + got - 2];
        const unsigned char sw2 = resp[offset + got - 1];
        bool more = sw1 == 0x6C || sw1 == 0x61 || (sw1 == 0x90 && sw2 == 0xFD);
        if (!more)
        {
            *respLen = offset + got;
            break;
        }
        if (monotonicUs() >= deadline)
        {
            TQ_LOG(0x4000, "PacketAPDU: the key still answers %02x %02x after %lu ms", sw1, sw2,
                   static_cast<unsigned long>(g_waitLimitMs));
            rc = TQ_ERROR_EXCHANGE;
            break;
        }
        follow[0] = 0x00;
        follow[1] = 0xC0;
        follow[2] = 0x00;
        follow[3] = 0x00;
        follow[4] = sw2;
        if (sw1 == 0x61)
        {
            TQ_LOG(0x1, "\t\t\tAPDU RESP:receive 0x61XX");
            offset += got - 2;  // keep the data, drop the status word
        }
        else if (sw1 == 0x90)
        {
            pause500us();
            follow[0] = 0xE0;
            follow[4] = 0x00;
        }
        current = follow;
        currentLen = sizeof follow;
    }
    if (rc != 0)
    {
        TQSecureWipe(resp, capacity);
        *respLen = 0;
    }
    return rc;
}

unsigned short KorvelAPDU::Exchange(const ApduCommand& command, unsigned char* out,
                                    unsigned long* outLen)
{
    TQSecretArray<TQ_APDU_MAX_COMMAND> cmd;
    unsigned long cmdLen = TQ_APDU_MAX_COMMAND;
    unsigned long rc = command.Encode(cmd.data(), &cmdLen);
    if (rc != 0)
    {
        SetLastError(rc);
        return 0;
    }
    TQSecretBytes resp;
    try
    {
        resp.resize(TQ_APDU_MAX_ANSWER);
    }
    catch (const std::bad_alloc&)
    {
        SetLastError(TQ_ERROR_MEMORY);
        return 0;
    }
    unsigned long respLen = static_cast<unsigned long>(resp.size());
    unsigned short sw = 0;
    rc = TransmitAPDU(cmd.data(), cmdLen, resp.data(), &respLen, &sw);
    if (rc == 0 && out != nullptr && outLen != nullptr)
    {
        if (respLen > *outLen)
        {
            *outLen = respLen;
            rc = TQ_ERROR_BUFFER_TOO_SMALL;
            sw = 0;
        }
        else
        {
            memcpy(out, resp.data(), respLen);
            *outLen = respLen;
        }
    }
    else if (rc == 0 && outLen != nullptr)
    {
        *outLen = respLen;
    }
    else if (rc != 0)
    {
        sw = 0;
    }
    SetLastError(rc);
    return sw;
}
