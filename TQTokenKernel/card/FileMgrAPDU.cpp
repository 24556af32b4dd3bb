/*
 * Reads and writes card files, certificates and the birth id, cutting long transfers into pieces
 * of at most 224 bytes. The public methods end through done, so the returned code is also the last
 * error. Read and update commands carry an offset but no file id and work on the file selected
 * before them; that is why the methods that select and then transfer hold one CardLockGuard across
 * both steps. ReadBin can also answer from bytes kept earlier in the same host call.
 */
#include "card/FileMgrAPDU.h"

#include <cstring>
#include <vector>

#include "PlatformApi.h"
#include "TQLog.h"
#include "TQResultCodes.h"
#include "card/StatusWords.h"
#include "core/HostCall.h"
#include "lock/TokenLogicLock.h"

namespace
{
// Must stay below 256, because readPieces passes the piece length as one byte.
const unsigned long kPiece = 224;
// READ and UPDATE BINARY address at most 15 bits.
const unsigned long kMaxOffset = 0x7FFF;

// Leaves the result in the last error too.
unsigned long done(unsigned long rc)
{
    SetLastError(rc);
    return rc;
}

// A builder that got no answer: the channel's code.
unsigned long noAnswer()
{
    // Read before another call can replace it. A last error of 0 becomes TQ_ERROR_EXCHANGE, so a
    // missing answer is not reported as success.
    unsigned long rc = GetLastError();
    return rc != 0 ? rc : TQ_ERROR_EXCHANGE;
}
}  // namespace

unsigned long FileMgrAPDU::SelectFile(unsigned short fid)
{
    // The marker for the current file is no real id, so there is nothing to select.
    if (fid == TQ_FID_CURRENT)
        return done(TQ_ERROR_INVALID_ARG);
    unsigned short sw = m_korvelAPDU.SelectFile(fid);
    if (sw == 0)
        return done(noAnswer());
    return done(MapStatusWord(swtables::kSelect, sw));
}

// Selects fid, or leaves the selection alone for the current-file marker. Refusals become one
// code, TQ_ERROR_SELECT_FILE, which UpdateBin then translates; a missing answer keeps the
// channel's code.
unsigned long FileMgrAPDU::selectUnlessCurrent(unsigned short fid)
{
    if (fid == TQ_FID_CURRENT)
        return 0;
    unsigned short sw = m_korvelAPDU.SelectFile(fid);
    if (sw == 0)
        return noAnswer();
    return sw == TQ_SW_OK ? 0 : TQ_ERROR_SELECT_FILE;
}

// Pieces of at most 224 bytes from offset on. A short piece ends the read; 6C
// or 67 with a length asks again for that length, without one it ends the
// read with what came.
unsigned long FileMgrAPDU::readPieces(unsigned long offset, unsigned char* out, unsigned long* len,
                                      bool birthId)
{
    const unsigned long want = *len;
    unsigned long got = 0;
    unsigned char piece[256];
    while (got < want)
    {
        unsigned long at = offset + got;
        if (at > kMaxOffset)
            return TQ_ERROR_INVALID_ARG;
        // A read of 500 bytes asks for 224, 224 and 52.
        unsigned long ask = want - got < kPiece ? want - got : kPiece;
        unsigned long n = sizeof piece;
        unsigned short sw =
            birthId ? m_korvelAPDU.ReadBirthIDValue(static_cast<unsigned short>(at),
                                                    static_cast<unsigned char>(ask), piece, &n)
                    : m_korvelAPDU.ReadBin(static_cast<unsigned short>(at),
                                           static_cast<unsigned char>(ask), piece, &n);
        if (sw == TQ_SW_OK)
        {
            // The buffer takes 256 bytes, more than was asked, so an overlong answer is cut to
            // keep out within bounds. With a null out the bytes are counted but not stored.
            if (n > ask)
                n = ask;
            if (out != nullptr)
                memcpy(out + got, piece, n);
            got += n;
            // This also ends the loop on an empty answer, which would otherwise repeat at the same
            // offset.
            if (n < ask)
                break;
            continue;
        }
        if (sw == 0)
            return noAnswer();
        if (sw == 0x6B00)
        {
            TQ_LOG(0x4000, "m_korvelAPDU->ReadBin Failed. return 0x6B00");
            *len = 0;
            return TQ_ERROR_INVALID_ARG;
        }
        unsigned char sw1 = static_cast<unsigned char>(sw >> 8);
        unsigned char sw2 = static_cast<unsigned char>(sw);
        if (sw1 == 0x6C || sw1 == 0x67)
        {
            // 6C 34 asks again for 0x34 = 52 bytes at the same offset; 6C 00 gives no length to
            // retry with.
            if (sw2 == 0)
                break;
            n = sizeof piece;
            sw = birthId ? m_korvelAPDU.ReadBirthIDValue(static_cast<unsigned short>(at), sw2,
                                                         piece, &n)
                         : m_korvelAPDU.ReadBin(static_cast<unsigned short>(at), sw2, piece, &n);
            if (sw != TQ_SW_OK)
                return sw == 0 ? noAnswer() : TQ_ERROR_GENERAL;
            if (n > sw2)
                n = sw2;
            // sw2 comes from the card and may exceed what the caller still has room for, so the
            // count is cut a second time.
            if (n > want - got)
                n = want - got;
            if (out != nullptr)
                memcpy(out + got, piece, n);
            got += n;
            // The key had fewer bytes than asked: the file ends there.
            break;
        }
        if (sw == 0x6982)
            return TQ_ERROR_SECURITY_STATUS;
        return TQ_ERROR_GENERAL;
    }
    *len = got;
    return 0;
}

unsigned long FileMgrAPDU::ReadBin(unsigned short fid, unsigned long offset, unsigned char* out,
                                   unsigned long* len)
{
    // Nothing to read counts as success, and the last error is cleared.
    if (len == nullptr || *len == 0)
        return done(0);
    if (offset > kMaxOffset)
        return done(TQ_ERROR_INVALID_ARG);
    // Bytes this host call read already (the file selected, then read).
    const bool named = fid != TQ_FID_CURRENT && out != nullptr;
    // A hit needs neither the lock nor the card. Reads of the current file are left out because
    // they have no id to be found by, and reads with a null out because they yield no bytes.
    if (named && hostcall::Kept(m_pDevice, fid, offset, out, *len))
        return done(0);
    CardLockGuard lock(m_pDevice);
    if (lock.Result() != 0)
        return done(lock.Result());
    // Taken before the select and the read, so that a change made while they run is not hidden
    // behind a newer count.
    const uint64_t changes = hostcall::Changes();
    unsigned long rc = selectUnlessCurrent(fid);
    if (rc == 0)
        rc = readPieces(offset, out, len, false);
    if (rc == 0 && named)
        hostcall::Keep(m_pDevice, fid, offset, out, *len, changes);
    return done(rc);
}

unsigned long FileMgrAPDU::UpdateBin(unsigned short fid, unsigned long offset,
                                     const unsigned char* data, unsigned long len)
{
    if (data == nullptr || len == 0)
        return done(TQ_ERROR_ALL_ONES);
    // The last byte may lie at 0x7FFF: from offset 0x7FF0 at most 16 bytes fit. Testing offset
    // first keeps the subtraction from wrapping.
    if (offset > kMaxOffset || len > kMaxOffset + 1 - offset)
        return done(TQ_ERROR_INVALID_ARG);
    CardLockGuard lock(m_pDevice);
    if (lock.Result() != 0)
        return done(lock.Result());
    unsigned long rc = selectUnlessCurrent(fid);
    if (rc != 0)
        return done(rc == TQ_ERROR_SELECT_FILE ? TQ_ERROR_ALL_ONES : rc);
    for (unsigned long at = 0; at < len; at += kPiece)
    {
        unsigned long n = len - at < kPiece ? len - at : kPiece;
        // The first failing piece ends the write; pieces before it stay on the card.
        if (m_korvelAPDU.UpdateBin(static_cast<unsigned short>(offset + at), data + at, n) !=
            TQ_SW_OK)
            return done(GetLastError());
    }
    return done(0);
}

unsigned long FileMgrAPDU::ReadCert(unsigned long n, unsigned char* out, unsigned long* len)
{
    if (len == nullptr || n > 0x7FFE)
        return done(TQ_ERROR_INVALID_ARG);
    CardLockGuard lock(m_pDevice);
    if (lock.Result() != 0)
        return done(lock.Result());
    unsigned short sw = m_korvelAPDU.SelectFile(static_cast<unsigned short>(TQ_FID_CERT(n)));
    if (sw == 0)
        return done(noAnswer());
    if (sw != TQ_SW_OK)
        return done(TQ_ERROR_SELECT_FILE);
    unsigned long length = 0;
    if (m_korvelAPDU.GetCertLength(&length) != TQ_SW_OK)
        return done(TQ_ERROR_ALL_ONES);
    // An empty certificate is a success with length 0, whether or not out is null.
    if (length == 0)
    {
        *len = 0;
        return done(0);
    }
    if (out == nullptr)
    {
        *len = length;
        return done(0);
    }
    // The full length is reported before reading, so the caller can come back with a larger
    // buffer.
    if (*len < length)
    {
        *len = length;
        return done(TQ_ERROR_BUFFER_TOO_SMALL);
    }
    unsigned long got = length;
    if (m_korvelAPDU.ReadCert(out, &got) != TQ_SW_OK)
        return done(TQ_ERROR_ALL_ONES);
    *len = got;
    return done(0);
}

unsigned long FileMgrAPDU::WriteCert(unsigned long n, const unsigned char* data, unsigned long len)
{
    if (data == nullptr)
        return done(TQ_ERROR_INVALID_ARG);
    // Two length bytes precede the data, so 0x7FFE bytes end exactly at offset 0x7FFF.
    if (len > 0xFFFF || len > kMaxOffset - 1)
        return done(TQ_ERROR_INVALID_ARG);
    CardLockGuard lock(m_pDevice);
    if (lock.Result() != 0)
        return done(lock.Result());
    // A number whose low 15 bits are all set means the file already selected, so no select is
    // sent. Other numbers above 0x7FFE, such as 0x8000, are refused.
    if ((n & 0x7FFF) != 0x7FFF)
    {
        if (n > 0x7FFE)
            return done(TQ_ERROR_INVALID_ARG);
        unsigned short sw = m_korvelAPDU.SelectFile(static_cast<unsigned short>(TQ_FID_CERT(n)));
        if (sw == 0)
            return done(noAnswer());
        if (sw != TQ_SW_OK)
            return done(TQ_ERROR_ALL_ONES);
    }
    // The length goes first, high byte first: 0x0345 is stored as 03 45 and the data starts at
    // offset 2. With len 0 these two bytes are the whole write.
    unsigned char head[2] = {static_cast<unsigned char>(len >> 8), static_cast<unsigned char>(len)};
    if (m_korvelAPDU.UpdateBin(0, head, 2) != TQ_SW_OK)
        return done(TQ_ERROR_ALL_ONES);
    for (unsigned long at = 0; at < len; at += kPiece)
    {
        unsigned long piece = len - at < kPiece ? len - at : kPiece;
        if (m_korvelAPDU.UpdateBin(static_cast<unsigned short>(2 + at), data + at, piece) !=
            TQ_SW_OK)
            return done(TQ_ERROR_ALL_ONES);
    }
    return done(0);
}

unsigned long FileMgrAPDU::WriteKey(const unsigned char* header, unsigned long headerLen,
                                    const unsigned char* key, unsigned long keyLen)
{
    // The builder gets no lengths, so the sizes 8 and 16 must be enforced here.
    if (header == nullptr || key == nullptr || headerLen != 8 || keyLen != 16)
        return done(TQ_ERROR_INVALID_ARG);
    return done(MapStatusWord(swtables::kOkOrFailed, m_korvelAPDU.WriteKey(header, key)));
}

unsigned long FileMgrAPDU::UpdateKey(const unsigned char* header, unsigned long headerLen,
                                     const unsigned char* key, unsigned long keyLen)
{
    if (header == nullptr || key == nullptr || headerLen != 8 || keyLen != 16)
        return done(TQ_ERROR_INVALID_ARG);
    // The card set has no key update.
    m_korvelAPDU.UpdateKey();
    // The outcome is the same whatever the builder returns; valid arguments do not lead to
    // success.
    return done(TQ_ERROR_ALL_ONES);
}

unsigned long FileMgrAPDU::GetBirthID(unsigned char* out, unsigned long* len)
{
    if (len == nullptr)
        return done(TQ_ERROR_INVALID_ARG);
    CardLockGuard lock(m_pDevice);
    if (lock.Result() != 0)
        return done(lock.Result());
    unsigned char head[2] = {0, 0};
    unsigned long n = sizeof head;
    if (m_korvelAPDU.ReadBirthIDValue(0, 2, head, &n) != TQ_SW_OK || n != 2)
        return done(TQ_ERROR_ALL_ONES);
    // The value starts with its own length, high byte first: 01 20 means 288 bytes, read from
    // offset 2 as 224 and 64.
    unsigned long length = static_cast<unsigned long>(head[0] << 8 | head[1]);
    if (out == nullptr)
    {
        *len = length;
        return done(0);
    }
    if (*len < length)
    {
        *len = length;
        return done(TQ_ERROR_BUFFER_TOO_SMALL);
    }
    // readPieces changes the count it is given, so it works on a copy and *len keeps the caller's
    // value if the read fails. On success it may be less than the stored length.
    unsigned long got = length;
    unsigned long rc = length == 0 ? 0 : readPieces(2, out, &got, true);
    if (rc == 0)
        *len = got;
    return done(rc);
}
