// Builders of the transaction and button commands and of the communication
// lock (which always goes plain).
#include "apdu/ApduCommand.h"
#include "apdu/KorvelAPDU.h"
#include "PlatformApi.h"
#include "TQResultCodes.h"

// Returns 0, which is no status word, when n is out of range; the reason is in the last error and
// nothing is sent. The key pair travels as its file id, then the hash code, both high byte first.
unsigned short KorvelAPDU::TransSignInit(unsigned long n, unsigned short cardHashCode)
{
    if (n > 30)
    {
        SetLastError(TQ_ERROR_INVALID_ARG);
        return 0;
    }
    ApduCommand c(0xC0, 0x36, 0x00, 0x00);
    c.AppendBe16(TQ_KEYPAIR_FID(n)).AppendBe16(cardHashCode);
    return Exchange(c);
}

unsigned short KorvelAPDU::SendTransactionData(const unsigned char* data, unsigned long len,
                                               unsigned char* out, unsigned long* outLen)
{
    if (data == nullptr || len == 0 || len > 192)
    {
        SetLastError(TQ_ERROR_INVALID_ARG);
        return 0;
    }
    ApduCommand c(0xC0, 0x38, 0x00, 0x00);
    c.Append(data, len);
    return Exchange(c, out, outLen);
}

unsigned short KorvelAPDU::GetTransactionSignature(unsigned char* out, unsigned long* outLen)
{
    ApduCommand c(0xC0, 0x3C, 0x00, 0x00);
    c.SetLe(0x00);
    return Exchange(c, out, outLen);
}

// The header of the command the press status is about, with class bit 0x10
// set and P3 00.
unsigned short KorvelAPDU::GetDevicePressStatus(unsigned char* out, unsigned long* outLen)
{
    // The request is built from the header remembered for this device, so it has to follow the
    // command it asks about; with none remembered it fails unsent.
    ApduHistory h = GetApduHistory(m_pDevice);
    if (!h.valid)
    {
        SetLastError(TQ_ERROR_INVALID_ARG);
        return 0;
    }
    // C0 38 becomes D0 38, for example. OR leaves a set bit alone, so asking again from the stored
    // header yields the same bytes.
    h.header[0] |= 0x10;
    h.header[4] = 0x00;
    SetApduHistory(m_pDevice, h.header);
    ApduCommand c(h.header[0], h.header[1], h.header[2], h.header[3]);
    c.SetLe(0x00);
    return Exchange(c, out, outLen);
}

unsigned short KorvelAPDU::TransactionEnd()
{
    ApduCommand c(0xC0, 0x3A, 0x00, 0x00);
    c.SetLe(0x00);
    return Exchange(c);
}

unsigned short KorvelAPDU::SetCommLock()
{
    ApduCommand c(0xE0, 0x1E, 0x01, 0x00);
    c.SetLe(0x00);
    return Exchange(c);
}

unsigned short KorvelAPDU::FreeCommLock(unsigned char a, unsigned short value)
{
    // P1 tells the lock commands apart: 01 sets, 02 frees, 03 asks the status. The value goes low
    // byte first, unlike the fields of TransSignInit: 0x1234 is sent as 34 12.
    ApduCommand c(0xE0, 0x1E, 0x02, a);
    c.AppendLe16(value);
    return Exchange(c);
}

unsigned short KorvelAPDU::GetCommLockStatus(unsigned char* out, unsigned long* outLen)
{
    ApduCommand c(0xE0, 0x1E, 0x03, 0x00);
    c.SetLe(0x00);
    return Exchange(c, out, outLen);
}

unsigned short KorvelAPDU::GetCommLockStatusNoCrypto()
{
    // Same bytes as GetCommLockStatus, for callers that need just the status word.
    ApduCommand c(0xE0, 0x1E, 0x03, 0x00);
    c.SetLe(0x00);
    return Exchange(c);
}
