// libFuzzer target: the PC/SC reader device against a client whose every
// result and answer comes from the input: reader lists of any shape (also
// changing between the size query and the read), reader states, connect and
// transaction results, answers and ATRs of any length within the buffers the
// device gives, as the client library fills them.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "CTQDevCCID.h"
#include "FuzzInput.h"

namespace
{
// Runs one CTQDevCCID per input through at most twelve calls, over a table of callbacks that stand
// in for the PC/SC client. The callbacks capture nothing and reach the input through g_in, so it
// must be set before the device is made and stay set until the device is gone. The step loop and
// the callbacks draw from the same stream, so what a byte means depends on the calls made before
// it. A success that reports more bytes than the buffer had room for ends in a trap.
FuzzInput* g_in = nullptr;
// Runs on across inputs, and starts at 1 so that the first context is not zero.
SCARDCONTEXT g_nextContext = 1;

LONG Result()
{
    // Mostly success; otherwise one of the client's codes.
    static const LONG codes[] = {SCARD_E_NO_SERVICE,          SCARD_E_NOT_TRANSACTED,
                                 SCARD_E_READER_UNAVAILABLE,  SCARD_F_COMM_ERROR,
                                 SCARD_E_NO_SMARTCARD,        SCARD_W_REMOVED_CARD,
                                 SCARD_E_INSUFFICIENT_BUFFER, SCARD_E_INVALID_HANDLE,
                                 SCARD_E_SERVICE_STOPPED,     SCARD_E_TIMEOUT};
    uint8_t b = g_in->Byte();
    // 160 of the 256 byte values succeed; the rest pick by remainder, so 165 gives index 5,
    // SCARD_W_REMOVED_CARD.
    return b < 160 ? SCARD_S_SUCCESS : codes[b % (sizeof codes / sizeof codes[0])];
}

// Copies an answer into a buffer of the client's capacity, as the client
// library does: too long an answer is an error and nothing is written.
LONG Fill(const std::vector<uint8_t>& answer, LPBYTE out, LPDWORD length)
{
    if (out == nullptr)
    {
        *length = static_cast<DWORD>(answer.size());
        return SCARD_S_SUCCESS;
    }
    // An exact fit is copied. A 300-byte answer for a 264-byte buffer leaves the buffer alone but
    // sets *length to 300, so after this error the length is no count of valid bytes.
    if (answer.size() > *length)
    {
        *length = static_cast<DWORD>(answer.size());
        return SCARD_E_INSUFFICIENT_BUFFER;
    }
    // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
    if (!answer.empty())
        memcpy(out, answer.data(), answer.size());
    *length = static_cast<DWORD>(answer.size());
    return SCARD_S_SUCCESS;
}

TQPcscApi ScriptedApi()
{
    TQPcscApi a;
    a.EstablishContext = [](DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT c) -> LONG
    {
        LONG rv = Result();
        if (rv == SCARD_S_SUCCESS)
            *c = g_nextContext++;
        return rv;
    };
    a.ReleaseContext = [](SCARDCONTEXT) -> LONG { return Result(); };
    a.IsValidContext = [](SCARDCONTEXT) -> LONG { return Result(); };
    a.ListReaders = [](SCARDCONTEXT, LPCSTR, LPSTR buf, LPDWORD len) -> LONG
    {
        LONG rv = Result();
        if (rv != SCARD_S_SUCCESS)
            return rv;
        // The bytes go out as drawn, so the list may lack its closing NULs and only the length
        // bounds it.
        return Fill(g_in->Bytes(600), reinterpret_cast<LPBYTE>(buf), len);
    };
    a.GetStatusChange = [](SCARDCONTEXT, DWORD, SCARD_READERSTATE* s, DWORD n) -> LONG
    {
        LONG rv = Result();
        // Only dwEventState is written; the other fields of each entry stay as the device left
        // them.
        for (DWORD i = 0; rv == SCARD_S_SUCCESS && i < n; ++i)
            s[i].dwEventState = g_in->Number(2);
        return rv;
    };
    a.Connect = [](SCARDCONTEXT, LPCSTR, DWORD, DWORD, LPSCARDHANDLE h, LPDWORD p) -> LONG
    {
        LONG rv = Result();
        // On failure both outputs stay untouched. The mask lets the protocol be 0 or 3 as well as
        // the single values T=0 (1) and T=1 (2).
        if (rv == SCARD_S_SUCCESS)
        {
            *h = 0x100 + g_in->Byte();
            *p = g_in->Byte() & 3;
        }
        return rv;
    };
    a.Reconnect = [](SCARDHANDLE, DWORD, DWORD, DWORD, LPDWORD p) -> LONG
    {
        LONG rv = Result();
        if (rv == SCARD_S_SUCCESS)
            *p = g_in->Byte() & 3;
        return rv;
    };
    a.Disconnect = [](SCARDHANDLE, DWORD) -> LONG { return Result(); };
    a.BeginTransaction = [](SCARDHANDLE) -> LONG { return Result(); };
    a.EndTransaction = [](SCARDHANDLE, DWORD) -> LONG { return Result(); };
    a.Transmit = [](SCARDHANDLE, const SCARD_IO_REQUEST*, LPCBYTE, DWORD, SCARD_IO_REQUEST*,
                    LPBYTE resp, LPDWORD len) -> LONG
    {
        LONG rv = Result();
        if (rv != SCARD_S_SUCCESS)
            return rv;
        return Fill(g_in->Bytes(4200), resp, len);
    };
    a.GetAttrib = [](SCARDHANDLE, DWORD, LPBYTE attr, LPDWORD len) -> LONG
    {
        LONG rv = Result();
        if (rv != SCARD_S_SUCCESS)
            return rv;
        return Fill(g_in->Bytes(300), attr, len);
    };
    return a;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in(data, size);
    g_in = &in;
    TQPcscApi api = ScriptedApi();
    {
        // The inner block destroys the device while api and g_in are still valid, in case its
        // destructor calls the client.
        CTQDevCCID dev(&api, nullptr);
        char names[10][TQ_DEV_NAME_LEN];
        memset(names, 0, sizeof names);
        for (int step = 0; step < 12 && !in.Empty(); ++step)
        {
            const uint8_t what = in.Byte();
            // For example, 0x72 is 114, and 114 % 6 is 0: an enumeration with a count of 3, one
            // filter list and the name buffers.
            unsigned long count = what & 0x10 ? 3 : 0;
            std::string filter = in.Text(20);
            const char* lists[] = {filter.c_str()};
            switch (what % 6)
            {
                case 0:
                    dev.TQEnumDevice(what & 0x20 ? lists : nullptr, what & 0x20 ? 1 : 0,
                                     what & 0x40 ? names : nullptr, &count);
                    break;
                case 1:
                    // An empty text opens the first name buffer, which is an empty string until an
                    // enumeration fills it.
                    dev.TQOpenDevice(filter.empty() ? names[0] : filter.c_str());
                    break;
                case 2:
                case 3:
                {
                    std::vector<uint8_t> cmd = in.Bytes(300);
                    unsigned char resp[1100];
                    // The modulus makes both ends reachable: 1100 stays 1100, and 1101 becomes 0.
                    unsigned long len = in.Number(2) % (sizeof resp + 1);
                    const unsigned long capacity = len;
                    // The length is checked only on success, since a failed call may use it to
                    // report the size needed.
                    if (dev.TQTransmitAPDU(cmd.data(), cmd.size(), resp, &len) == 0 &&
                        len > capacity)
                        __builtin_trap();
                    break;
                }
                case 4:
                {
                    unsigned char atr[300];
                    unsigned long len = in.Number(2) % (sizeof atr + 1);
                    const unsigned long capacity = len;
                    if (dev.TQResetDevice(atr, &len) == 0 && len > capacity)
                        __builtin_trap();
                    // Checked whether or not the reset succeeded: a kept ATR must be followed by a
                    // zero byte. The upper bound keeps the index below TQ_DEV_ATR_KEPT.
                    if (dev.m_ulAttrLen > 0 && dev.m_ulAttrLen < TQ_DEV_ATR_KEPT &&
                        dev.m_bAttr[dev.m_ulAttrLen] != 0)
                        __builtin_trap();
                    break;
                }
                default:
                    dev.TQCloseDevice();
                    break;
            }
            // A later step may open names[0] as a C string, so it must end within its buffer.
            names[0][TQ_DEV_NAME_LEN - 1] = '\0';
        }
    }
    g_in = nullptr;
    return 0;
}
