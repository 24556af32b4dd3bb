/*
 * Gathers the parts of one command and lays them out as card bytes only when asked. The setters
 * return the same object, so calls chain, and they check no form limits. Only EncodedLength and
 * Encode read the form flag, so it may be set before or after the data. Encode depends on
 * EncodedLength to refuse what the form cannot hold.
 */
#include "apdu/ApduCommand.h"

#include <cstring>

#include "TQBytes.h"
#include "TQResultCodes.h"

ApduCommand::ApduCommand(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2)
    : m_header{cla, ins, p1, p2}
{
}

// A null pointer or zero length adds nothing and reports nothing, so callers check their input
// first.
ApduCommand& ApduCommand::Append(const unsigned char* data, size_t len)
{
    // The buffer wipes what it gives back when it grows.
    if (data != nullptr && len > 0)
        m_data.insert(m_data.end(), data, data + len);
    return *this;
}

ApduCommand& ApduCommand::Append(uint8_t byte)
{
    return Append(&byte, 1);
}

ApduCommand& ApduCommand::AppendBe16(uint16_t value)
{
    unsigned char b[2] = {static_cast<unsigned char>(value >> 8),
                          static_cast<unsigned char>(value)};
    return Append(b, 2);
}

ApduCommand& ApduCommand::AppendLe16(uint16_t value)
{
    unsigned char b[2] = {static_cast<unsigned char>(value),
                          static_cast<unsigned char>(value >> 8)};
    return Append(b, 2);
}

ApduCommand& ApduCommand::SetLe(unsigned int le)
{
    // Zero is a real request, so -1 in m_le is what marks a command without Le.
    m_le = static_cast<int>(le & 0xFFFF);
    return *this;
}

ApduCommand& ApduCommand::SetExtended()
{
    m_extended = true;
    return *this;
}

size_t ApduCommand::EncodedLength() const
{
    size_t n = m_data.size();
    if (!m_extended)
    {
        // Each length must fit one byte: 255 data bytes pass, 256 fail. Two data bytes without Le
        // give 4 + 1 + 2 = 7.
        if (n > 255 || (m_le > 255))
            return 0;
        return 4 + (n ? 1 + n : 0) + (m_le >= 0 ? 1 : 0);
    }
    if (n > 0xFFFF)
        return 0;
    if (n == 0)
        return 4 + (m_le >= 0 ? 3 : 0);
    return 4 + 3 + n + (m_le >= 0 ? 2 : 0);
}

unsigned long ApduCommand::Encode(unsigned char* out, unsigned long* len) const
{
    if (out == nullptr || len == nullptr)
        return TQ_ERROR_INVALID_ARG;
    size_t need = EncodedLength();
    if (need == 0)
        return TQ_ERROR_INVALID_ARG;
    // Checked before the first write, so out is untouched and the caller can retry with the size
    // returned.
    if (*len < need)
    {
        *len = need;
        return TQ_ERROR_BUFFER_TOO_SMALL;
    }
    size_t at = 0;
    memcpy(out, m_header, 4);
    at = 4;
    const size_t n = m_data.size();
    if (!m_extended)
    {
        if (n > 0)
        {
            out[at++] = static_cast<unsigned char>(n);
            memcpy(out + at, m_data.data(), n);
            at += n;
        }
        if (m_le >= 0)
            out[at++] = static_cast<unsigned char>(m_le);
    }
    else
    {
        out[at++] = 0x00;
        if (n > 0)
        {
            // Follows the 00 that marks the extended form: 256 data bytes give 00 01 00.
            TQPutBE16(out + at, static_cast<uint16_t>(n));
            at += 2;
            memcpy(out + at, m_data.data(), n);
            at += n;
        }
        if (m_le >= 0)
        {
            TQPutBE16(out + at, static_cast<uint16_t>(m_le));
            at += 2;
        }
    }
    *len = static_cast<unsigned long>(at);
    return 0;
}
