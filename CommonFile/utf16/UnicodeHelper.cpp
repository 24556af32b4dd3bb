/*
 * Handles zero-terminated strings of 16-bit units in buffers that the caller must make large
 * enough, leaving the UTF-8 conversion to Qt.
 */
#include "UnicodeHelper.h"

#include <cstring>

#include <QByteArray>
#include <QString>

static size_t unicodeLength(const unsigned short* s)
{
    size_t n = 0;
    while (s[n])
        ++n;
    return n;
}

extern "C" {

unsigned short* charToUnicode(char* text)
{
    if (text == nullptr)
        return nullptr;
    size_t len = strlen(text);
    // Read as unsigned so that 0xE9 widens to 0x00E9 and not to a sign-extended 0xFFE9.
    unsigned char* bytes = reinterpret_cast<unsigned char*>(text);
    unsigned short* wide = reinterpret_cast<unsigned short*>(text);
    // Back to front, so that no byte is overwritten before it is widened.
    wide[len] = 0;
    for (size_t i = len; i > 0; --i)
        wide[i - 1] = bytes[i - 1];
    return wide;
}

unsigned short* unicodeStringCat(unsigned short* dst, const unsigned short* src)
{
    if (dst == nullptr || src == nullptr)
        return nullptr;
    size_t at = unicodeLength(dst);
    size_t n = unicodeLength(src);
    // The extra unit is src's terminator; both lengths are taken before dst's old terminator is
    // overwritten.
    memmove(dst + at, src, (n + 1) * sizeof(unsigned short));
    return dst;
}

// Returns 1 for equal and 0 for different, unlike strcmp; a null on either side gives 0.
int unicodeStringCompare(const unsigned short* a, const unsigned short* b)
{
    if (a == nullptr || b == nullptr)
        return 0;
    size_t i = 0;
    for (; a[i] && a[i] == b[i]; ++i)
    {
    }
    return a[i] == b[i] ? 1 : 0;
}

int QtUTF16toUTF8(const unsigned short* src, int srcLen, char* dst, int* dstLen)
{
    if (src == nullptr || dst == nullptr)
        return 0;
    int n = static_cast<int>(unicodeLength(src));
    // srcLen can only shorten the text: src needs its terminator anyway, and zero or less means
    // all of it.
    if (srcLen > 0 && srcLen < n)
        n = srcLen;
    QByteArray utf8 = QString::fromUtf16(reinterpret_cast<const ushort*>(src), n).toUtf8();
    memcpy(dst, utf8.constData(), static_cast<size_t>(utf8.size()));
    if (dstLen)
        *dstLen = utf8.size();
    return 0;
}

}  // extern "C"
