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
    ushort units[TQ_DEVICE_LABEL_LEN / 2];
    int n = 0;
    for (; n < TQ_DEVICE_LABEL_LEN / 2; ++n)
    {
        const ushort u = static_cast<ushort>(label[2 * n] | (label[2 * n + 1] << 8));
        if (u == 0)
            break;
        units[n] = u;
    }
    // Through UTF-8, as the box text is made of 8-bit text.
    return QString::fromUtf8(QString::fromUtf16(units, n).toUtf8());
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
    const size_t bound = size < TQ_DEVICE_NAME_MAX ? size : TQ_DEVICE_NAME_MAX;
    const void* nul = memchr(name, 0, bound);
    const size_t n = nul ? static_cast<size_t>(static_cast<const char*>(nul) - name) : bound;
    return QByteArray(name, static_cast<int>(n));
}
