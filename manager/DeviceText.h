// The device box's text of a key, made from the bytes its slot record holds.
// The record is shared memory that any local process may write, so every
// field is bounded here, whatever it holds.
#ifndef TQ_DEVICE_TEXT_H
#define TQ_DEVICE_TEXT_H

#include <cstddef>

#include <QByteArray>
#include <QString>

#define TQ_DEVICE_SERIAL_LEN 16   // bytes of the serial number in the token information
#define TQ_DEVICE_LABEL_LEN  64   // UTF-16LE bytes of the label
#define TQ_DEVICE_NAME_MAX   255  // bytes of a device name

// The serial number: at most 16 bytes, up to the first NUL (the kernel keeps
// 16 bytes of a 16-character serial number and no terminator).
QString deviceSerialText(const unsigned char* serial);
// The label: at most 32 UTF-16LE units up to the first zero unit, as UTF-8
// text (a unit that is no character becomes the replacement character).
QString deviceLabelText(const unsigned char* label);
// "SN:<serial>  Label:<label>".
QString deviceBoxText(const unsigned char* serial, const unsigned char* label);
// A device name of at most 255 bytes, up to the first NUL of the buffer's
// size bytes.
QByteArray deviceNameBytes(const char* name, size_t size);

#endif
