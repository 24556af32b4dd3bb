// Builders of the file commands: select, read, update, certificate reads and
// the key-writing command.
#include <cstring>

#include "apdu/ApduCommand.h"
#include "core/KernelConfig.h"
#include "apdu/KorvelAPDU.h"
#include "PlatformApi.h"
#include "TQResultCodes.h"

namespace
{
// Bytes asked for in one certificate read; it must stay below 256 because ReadCert passes the
// piece size to ReadBin as one byte.
const unsigned long kCertPiece = 224;
}

unsigned short KorvelAPDU::SelectFile(unsigned short fid)
{
    // The two directories by any name, every other file as an elementary file.
    uint8_t p1 = (fid == 0x3F00 || fid == 0x3F01) ? 0x00 : 0x02;
    // The file identifier goes in the data field, high byte first, and no answer is asked for, so
    // success shows only in the status word.
    ApduCommand c(0x00, 0xA4, p1, 0x00);
    c.AppendBe16(fid);
    return Exchange(c);
}

// Reads from the file selected before, since the command names no file. An le of 0 asks for 256
// bytes.
unsigned short KorvelAPDU::ReadBin(unsigned short offset, unsigned char le, unsigned char* out,
                                   unsigned long* outLen)
{
    ApduCommand c(0x00, 0xB0, static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset));
    c.SetLe(le);
    return Exchange(c, out, outLen);
}

unsigned short KorvelAPDU::UpdateBin(unsigned short offset, const unsigned char* data,
                                     unsigned long len)
{
    if (data == nullptr || len == 0 || len > 255)
    {
        SetLastError(TQ_ERROR_INVALID_ARG);
        return 0;
    }
    ApduCommand c(0x00, 0xD6, static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset));
    c.Append(data, len);
    unsigned short sw = Exchange(c);
    if (sw != TQ_SW_OK)
    {
        // Any failed exchange is turned into 0 with a file-write error, so callers of this method
        // do not see the card's own status word.
        SetLastError(TQ_ERROR_FILE_WRITE);
        return 0;
    }
    return sw;
}

unsigned short KorvelAPDU::GetCertLength(unsigned long* length)
{
    if (length == nullptr)
    {
        SetLastError(TQ_ERROR_INVALID_ARG);
        return 0;
    }
    unsigned char b[2] = {0, 0};
    unsigned long n = sizeof b;
    unsigned short sw = ReadBin(0, 2, b, &n);
    // Both length bytes must arrive, or a missing one would be read as zero. The value is
    // big-endian: 01 F4 means 500.
    if (sw == TQ_SW_OK && n != 2)
    {
        SetLastError(TQ_ERROR_EXCHANGE);
        return 0;
    }
    *length = static_cast<unsigned long>(b[0] << 8 | b[1]);
    return sw;
}

unsigned short KorvelAPDU::ReadCert(unsigned char* out, unsigned long* len)
{
    if (len == nullptr || (out == nullptr && *len != 0))
    {
        SetLastError(TQ_ERROR_INVALID_ARG);
        return 0;
    }
    // The requested size is saved before *len is cleared, so the early error returns below report
    // no bytes.
    const unsigned long want = *len;
    *len = 0;
    if (want == 0)
    {
        SetLastError(0);
        return 0;
    }
    unsigned long done = 0;
    while (done < want)
    {
        unsigned long piece = want - done < kCertPiece ? want - done : kCertPiece;
        unsigned long got = piece;
        // Skips the 2-byte length that GetCertLength reads. A 500-byte certificate is read as 224,
        // 224 and 52 bytes at offsets 2, 226 and 450.
        unsigned long offset = 2 + done;
        // In READ BINARY the top bit of P1 selects another addressing mode, so an offset must fit
        // in 15 bits.
        if (offset > 0x7FFF)
        {
            SetLastError(TQ_ERROR_INVALID_ARG);
            return 0;
        }
        unsigned short sw = ReadBin(static_cast<unsigned short>(offset),
                                    static_cast<unsigned char>(piece), out + done, &got);
        // The bytes of earlier pieces stay in out and are counted in *len, while the card's status
        // goes back unchanged.
        if (sw != TQ_SW_OK)
        {
            *len = done;
            return sw;
        }
        done += got;
        // A short piece is taken as the end of the file, which also stops the loop when nothing
        // arrives. The call still succeeds, so callers must compare *len with what they asked for.
        if (got < piece)
            break;
    }
    *len = done;
    SetLastError(0);
    return TQ_SW_OK;
}

unsigned short KorvelAPDU::WriteKey(const unsigned char* header, const unsigned char* key)
{
    if (header == nullptr || key == nullptr)
    {
        SetLastError(TQ_ERROR_INVALID_ARG);
        return 0;
    }
    // The global flag picks both class and instruction, so the two must change together. The data
    // are the same either way: 8 header bytes and 16 key bytes, 24 in all.
    ApduCommand c(g_ulEraseMF ? 0xF0 : 0x80, g_ulEraseMF ? 0xF4 : 0x71, 0x00, 0x00);
    c.Append(header, 8).Append(key, 16);
    return Exchange(c);
}
