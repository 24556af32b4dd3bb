// Builders of the identity and device-state commands.
#include <cstring>

#include "apdu/ApduCommand.h"
#include "apdu/KorvelAPDU.h"
#include "PlatformApi.h"
#include "TQResultCodes.h"

unsigned short KorvelAPDU::GetAttr(unsigned char* out, unsigned long* outLen)
{
    ApduCommand c(0x00, 0xF6, 0x00, 0x00);
    c.SetLe(0x00);
    return Exchange(c, out, outLen);
}

unsigned short KorvelAPDU::GetSerialNumber(unsigned char* out, unsigned long* outLen)
{
    ApduCommand c(0x00, 0xF6, 0x03, 0x00);
    // Asks for 33 bytes, while GetAttr sends Le 00, which asks for up to 256.
    c.SetLe(0x21);
    return Exchange(c, out, outLen);
}

// Reading and writing differ in class and instruction but share P1 04. On a read, len is the
// answer's capacity and length; on a write it is only the input size and stays unchanged.
unsigned short KorvelAPDU::OperateSerialNumber(bool write, unsigned char* value, unsigned long* len)
{
    // The 255 limit keeps a write within the one-byte Lc of the short form.
    if (len == nullptr || (write && (value == nullptr || *len == 0 || *len > 255)))
    {
        SetLastError(TQ_ERROR_INVALID_ARG);
        return 0;
    }
    if (!write)
    {
        ApduCommand c(0x00, 0xF6, 0x04, 0x00);
        c.SetLe(0x00);
        return Exchange(c, value, len);
    }
    ApduCommand c(0xC0, 0xB6, 0x04, 0x00);
    c.Append(value, *len);
    return Exchange(c);
}

unsigned short KorvelAPDU::GetDeviceChannelType()
{
    ApduCommand c(0xF0, 0x0F, 0x00, 0x00);
    c.SetLe(0x00);
    // No answer buffer is passed, so the caller learns only what the returned status tells.
    return Exchange(c);
}

unsigned short KorvelAPDU::SetDisplayLang(unsigned char lang)
{
    // The language travels in P2 and the command has no data field; ChangeLifeCycle passes its
    // state the same way.
    ApduCommand c(0xC0, 0xEA, 0x2E, lang);
    c.SetLe(0x00);
    return Exchange(c);
}

unsigned short KorvelAPDU::ChangeLifeCycle(unsigned char state)
{
    ApduCommand c(0xC0, 0x4A, 0x01, state);
    c.SetLe(0x00);
    return Exchange(c);
}

unsigned short KorvelAPDU::GetCurrentSecurityStatus(unsigned char* state)
{
    if (state == nullptr)
    {
        SetLastError(TQ_ERROR_INVALID_ARG);
        return 0;
    }
    ApduCommand c(0xC0, 0x0C, 0x00, 0x00);
    c.SetLe(0x01);
    unsigned char answer[1] = {0};
    unsigned long len = sizeof answer;
    unsigned short sw = Exchange(c, answer, &len);
    // A good status with an empty answer would otherwise report the initial 0 as if the card had
    // sent it. Returning 0 with a last error marks a failure that has no card status to show.
    if (sw == TQ_SW_OK && len != 1)
    {
        SetLastError(TQ_ERROR_EXCHANGE);
        return 0;
    }
    *state = answer[0];
    return sw;
}

// The card operating system's version words: fixed, nothing is sent.
unsigned short KorvelAPDU::GetCOSInfo(unsigned char* out, unsigned long* outLen)
{
    static const unsigned char info[16] = {0x00, 0x78, 0x30, 0x31, 0x00, 0x78, 0x30, 0x31,
                                           0x00, 0x78, 0x30, 0x44, 0x00, 0x78, 0x32, 0x37};
    if (out == nullptr || outLen == nullptr)
    {
        SetLastError(TQ_ERROR_INVALID_ARG);
        return 0;
    }
    // A caller can learn the size by passing a short capacity, but out must still be non-null
    // because the check above comes first.
    if (*outLen < sizeof info)
    {
        *outLen = sizeof info;
        SetLastError(TQ_ERROR_BUFFER_TOO_SMALL);
        return 0;
    }
    memcpy(out, info, sizeof info);
    *outLen = sizeof info;
    SetLastError(0);
    return TQ_SW_OK;
}

unsigned short KorvelAPDU::ReadBirthIDValue(unsigned short offset, unsigned char le,
                                            unsigned char* out, unsigned long* outLen)
{
    // The offset is split over P1 and P2, high byte first: 0x0120 gives 01 and 20. The object is
    // therefore named in the data field.
    ApduCommand c(0xC0, 0x1A, static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset));
    c.AppendBe16(0x0002);  // the birth-ID object
    c.SetLe(le);
    return Exchange(c, out, outLen);
}

unsigned short KorvelAPDU::SM2BirthIDSignHash(unsigned long keyIndex, const unsigned char* value,
                                              unsigned char* out, unsigned long* outLen)
{
    // The same upper bound of 30 that the key-pair commands use.
    if (value == nullptr || keyIndex > 30)
    {
        SetLastError(TQ_ERROR_INVALID_ARG);
        return 0;
    }
    ApduCommand c(0xC0, 0x1C, 0x02, 0x00);
    c.Append(0x00).Append(0x02).AppendBe16(TQ_PRIVATE_FID(TQ_KEYPAIR_FID(keyIndex)));
    // Exactly 4 bytes are read from value, which has no length parameter, so the caller must
    // supply at least that many. The data field is then 2 + 2 + 4 = 8 bytes.
    c.Append(value, 4);
    c.SetLe(0x42);
    return Exchange(c, out, outLen);
}
