/*
 * Turns the raw byte fields of a key's record into text. Each helper stops at the first zero or at
 * the field's limit, whichever comes first, so a field without a terminator is not read past its
 * end, and a null field counts as empty. deviceBoxText joins the serial and label helpers into one
 * line.
 */
#include "DeviceText.h"

#include <cstring>

QString deviceSerialText(const unsigned char* serial)
{
    if (serial == nullptr)
        return QString();
    const void* nul = memchr(serial, 0, TQ_DEVICE_SERIAL_LEN);
    const size_t n = nul ? static_cast<size_t>(static_cast<const unsigned char*>(nul) - serial)
                         : TQ_DEVICE_SERIAL_LEN;
    return QString::fromUtf8(reinterpret_cast<const char*>(serial), static_cast<int>(n));
}

QString deviceLabelText(const unsigned char* label)
{
    if (label == nullptr)
        return QString();
    QString text;
    for (int i = 0; i < TQ_DEVICE_LABEL_LEN / 2; ++i)
    {
        // Low byte first: the bytes 0x2D 0x4E give the unit 0x4E2D.
        const ushort u = static_cast<ushort>(label[2 * i] | (label[2 * i + 1] << 8));
        if (u == 0)
            break;
        text += QChar(u);
    }
    // As UTF-8 can carry it: a surrogate without its partner is no character.
    for (int i = 0; i < text.size(); ++i)
    {
        const QChar c = text.at(i);
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
            ++i;
        else if (c.isSurrogate())
            text[i] = QChar(QChar::ReplacementCharacter);
    }
    return text;
}

QString deviceBoxText(const unsigned char* serial, const unsigned char* label)
{
    return QStringLiteral("SN:") + deviceSerialText(serial) + QStringLiteral("  Label:") +
           deviceLabelText(label);
}

QByteArray deviceNameBytes(const char* name, size_t size)
{
    if (name == nullptr)
        return QByteArray();
    // The smaller limit holds: a 300-byte buffer without a NUL gives 255 bytes.
    const size_t bound = size < TQ_DEVICE_NAME_MAX ? size : TQ_DEVICE_NAME_MAX;
    const void* nul = memchr(name, 0, bound);
    const size_t n = nul ? static_cast<size_t>(static_cast<const char*>(nul) - name) : bound;
    return QByteArray(name, static_cast<int>(n));
}
