// The small text and DER routines the bank operations share.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "BankExports.h"
#include "BankOut.h"
#include "BankRequest.h"
#include "KfbResultCodes.h"
#include "TQLog.h"

namespace
{
// Both hex writers index this table with one half of a byte, high half first, so 0x3F comes out as
// "3F".
const char kUpperHex[] = "0123456789ABCDEF";
// Hex dumps in the debug log stop here; the rest is counted.
const unsigned long kMaxTraceBytes = 1024;

int HexDigit(char c)
{
    // The cast keeps a char above 0x7F from reaching HexValue as a negative number where char is
    // signed.
    return kfbmsg::scan::HexValue(static_cast<unsigned char>(c));
}

void TraceHex(const unsigned char* bytes, unsigned long n)
{
    if (bytes == nullptr)
        return;
    // For n = 1500 the log line gives the full count, the first 1024 bytes as 2048 digits, then
    // "...".
    unsigned long shown = n < kMaxTraceBytes ? n : kMaxTraceBytes;
    std::string text(shown * 2, '\0');
    for (unsigned long i = 0; i < shown; ++i)
    {
        text[2 * i] = kUpperHex[bytes[i] >> 4];
        text[2 * i + 1] = kUpperHex[bytes[i] & 15];
    }
    TQ_LOG(0x10, "%lu bytes: %s%s", n, text.c_str(), shown < n ? "..." : "");
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
}  // namespace

namespace kfb
{
// Hands n bytes plus a terminator to a caller's area. *outLen carries the area's size in. On a
// query (null out) or a too small area it comes back as n + 1, on success as n: a 5-byte text asks
// for 6 and reports 5.
int PutOut(const void* bytes, size_t n, char* out, int* outLen)
{
    // Keeping n below INT_MAX lets n + 1 still fit the int length.
    if (outLen == nullptr || n >= static_cast<size_t>(INT_MAX))
        return KFB_ERR_PARAM;
    const int needed = static_cast<int>(n) + 1;
    if (out == nullptr || *outLen < needed)
    {
        const bool query = out == nullptr;
        *outLen = needed;
        return query ? KFB_OK : KFB_ERR_OUT_TOO_SMALL;
    }
    if (n > 0)
        memcpy(out, bytes, n);
    out[n] = '\0';
    *outLen = static_cast<int>(n);
    return KFB_OK;
}
}  // namespace kfb

extern "C" {
// Writes exactly 2n characters and no terminator; a caller that wants a C string adds its own.
TQ_EXPORT int IN_HexToStr(const unsigned char* bytes, unsigned long n, char* text)
{
    if (n == 0)
        return KFB_OK;
    if (bytes == nullptr || text == nullptr)
        return KFB_ERR_PARAM;
    for (unsigned long i = 0; i < n; ++i)
    {
        text[2 * i] = kUpperHex[bytes[i] >> 4];
        text[2 * i + 1] = kUpperHex[bytes[i] & 15];
    }
    return KFB_OK;
}

TQ_EXPORT int IN_StrToHex(const char* text, unsigned long n, unsigned char* bytes)
{
    if (n == 0)
        return KFB_OK;
    if (n % 2 != 0 || text == nullptr || bytes == nullptr)
        return KFB_ERR_PARAM;
    // Pairs are converted as they are read, so a bad digit leaves the bytes before it already
    // written.
    for (unsigned long i = 0; i < n; i += 2)
    {
        int hi = HexDigit(text[i]), lo = HexDigit(text[i + 1]);
        if (hi < 0 || lo < 0)
            return KFB_ERR_PARAM;
        bytes[i / 2] = static_cast<unsigned char>((hi << 4) | lo);
    }
    return KFB_OK;
}

TQ_EXPORT void IN_HexPrint(const unsigned char* bytes, unsigned long n)
{
    TraceHex(bytes, n);
}

TQ_EXPORT void IN_DebugTraceHex(const unsigned char* bytes, unsigned long n)
{
    TraceHex(bytes, n);
}

TQ_EXPORT int IN_StrTrim(const char* text, char* out)
{
    if (text == nullptr || out == nullptr)
        return KFB_ERR_PARAM;
    const char* b = text;
    // The terminator is not a blank, so an all-blank text stops here at its end and gives an empty
    // result.
    while (IsBlank(*b))
        ++b;
    const char* e = b + strlen(b);
    while (e > b && IsBlank(e[-1]))
        --e;
    // memmove, because out may be the same buffer as text.
    memmove(out, b, static_cast<size_t>(e - b));
    out[e - b] = '\0';
    return KFB_OK;
}

// Answers 1 when done and 0 for a null pointer, not the KFB result codes.
TQ_EXPORT int reCusName(const char* text, char* out)
{
    if (text == nullptr || out == nullptr)
        return 0;
    size_t i = 0;
    for (; text[i] != '\0'; ++i)
        out[i] = text[i] == '/' ? ',' : text[i];
    out[i] = '\0';
    return 1;
}

// wide must hold strlen(text) + 1 characters. The count converted, or -1.
TQ_EXPORT int IN_CharToTchar(const char* text, wchar_t* wide)
{
    if (text == nullptr || wide == nullptr)
        return -1;
    // The limit counts the terminator, so wide ends up terminated; the returned count leaves it
    // out.
    size_t n = mbstowcs(wide, text, strlen(text) + 1);
    return n == static_cast<size_t>(-1) ? -1 : static_cast<int>(n);
}

TQ_EXPORT void Reverse(unsigned char* buf, unsigned long n)
{
    if (buf == nullptr)
        return;
    // Swapping stops at the middle: an odd n leaves its centre byte in place, and n of 0 or 1
    // changes nothing.
    for (unsigned long i = 0; i < n / 2; ++i)
    {
        unsigned char t = buf[i];
        buf[i] = buf[n - 1 - i];
        buf[n - 1 - i] = t;
    }
}

// The DER header readers see the element's tag and length bytes only; their
// callers check the element against the buffer that holds it.
TQ_EXPORT int IN_GetHeadLen(const unsigned char* der, unsigned long pos)
{
    if (der == nullptr)
        return 0;
    unsigned char l = der[pos + 1];
    // In the long form the low seven bits count the length bytes that follow: 0x82 gives a header
    // of 2 + 2 = 4.
    return (l & 0x80) != 0 ? 2 + (l & 0x7F) : 2;
}

TQ_EXPORT int IN_GetValueLen(const unsigned char* der, unsigned long pos)
{
    if (der == nullptr)
        return 0;
    unsigned char l = der[pos + 1];
    if ((l & 0x80) == 0)
        return l;
    if (l == 0x81)
        return der[pos + 2];
    // Big-endian length: 82 01 F4 gives 0x01F4 = 500.
    if (l == 0x82)
        return (der[pos + 2] << 8) | der[pos + 3];
    // Other length forms answer 0, so IN_GetTotalLen then returns the header length alone.
    return 0;
}

// Adding this to pos gives the offset just past the element: 30 82 01 F4 is 4 + 500 = 504 bytes
// long.
TQ_EXPORT int IN_GetTotalLen(const unsigned char* der, unsigned long pos)
{
    return IN_GetHeadLen(der, pos) + IN_GetValueLen(der, pos);
}

TQ_EXPORT int IN_GetRADAHashID(int hashId)
{
    switch (hashId)
    {
        case 4:
            return 0x30000;
        case 5:
            return 0x30002;
        case 6:
            return 0x30003;
        case 7:
            return 0x30004;
        case 16:
            return 0x50000;
        default:
            // The error comes back through the same int as the ids, so callers must compare
            // against it before using the result.
            return KFB_ERR_PARAM;
    }
}

// The bank's calls are serialised by the library's own lock; these two lock
// nothing.
TQ_EXPORT int IN_SetCommLock(void* handle)
{
    return handle == nullptr ? KFB_ERR_PARAM : KFB_OK;
}

TQ_EXPORT int IN_FreeCommLock(void*)
{
    return KFB_OK;
}
}
