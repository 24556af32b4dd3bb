/*
 * Converts between QString and little-endian 16-bit units in raw byte buffers, without reading or
 * writing half a unit.
 */
#include "Utf16Le.h"

#include "TQBytes.h"

namespace tqui
{
QString utf16leText(const unsigned char* bytes, size_t size)
{
    QString text;
    // An odd last byte is ignored: size 5 reads the units at 0 and 2.
    for (size_t i = 0; i + 1 < size; i += 2)
    {
        const uint16_t unit = TQGetLE16(bytes + i);
        if (unit == 0)
            break;
        text += QChar(unit);
    }
    return text;
}

size_t putUtf16le(const QString& text, unsigned char* out, size_t capacity)
{
    size_t written = 0;
    // No zero unit is appended; capacity 5 takes two units, 4 bytes.
    for (int i = 0; i < text.size() && written + 2 <= capacity; ++i, written += 2)
        TQPutLE16(out + written, text.at(i).unicode());
    return written;
}
}  // namespace tqui
