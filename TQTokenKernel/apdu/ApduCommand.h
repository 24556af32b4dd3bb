// One command APDU as the kernel builds it: the header, the data and the
// expected length, in short or extended form (ISO/IEC 7816-4). The data may
// carry PIN cryptograms and key parts, so they are wiped when the command goes.
#ifndef TQ_APDU_COMMAND_H
#define TQ_APDU_COMMAND_H

#include <stddef.h>
#include <stdint.h>

#include "TQSecret.h"

// The longest plain command the channel takes: a padded secure-messaging block
// holds at most 1024 bytes, the command and its 2-byte length among them.
#define TQ_APDU_MAX_COMMAND 1022
// Room for one answer, decrypted, its status word included.
#define TQ_APDU_MAX_ANSWER 2048

class ApduCommand
{
public:
    ApduCommand(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2);
    ApduCommand(const ApduCommand&) = delete;
    ApduCommand& operator=(const ApduCommand&) = delete;

    ApduCommand& Append(const unsigned char* data, size_t len);
    ApduCommand& Append(uint8_t byte);
    ApduCommand& AppendBe16(uint16_t value);
    ApduCommand& AppendLe16(uint16_t value);
    // The Le field as it is sent: one byte in the short form (00 asks for 256),
    // two in the extended form.
    ApduCommand& SetLe(unsigned int le);
    // Three-byte Lc and two-byte Le.
    ApduCommand& SetExtended();

    uint8_t Cla() const { return m_header[0]; }
    uint8_t Ins() const { return m_header[1]; }
    size_t DataLength() const { return m_data.size(); }

    // Encoded length, 0 when the data do not fit the form.
    size_t EncodedLength() const;
    // The bytes into out (*len: capacity in, length out). 0, 0x10000005 when
    // they do not fit, 0x10000007 when the data are too long for the form.
    unsigned long Encode(unsigned char* out, unsigned long* len) const;

private:
    uint8_t m_header[4];
    TQSecretBytes m_data;
    int m_le = -1;
    bool m_extended = false;
};

#endif
