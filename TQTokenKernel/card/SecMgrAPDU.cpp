/*
 * Runs the PIN, serial number, COS information and communication-lock commands through one
 * KorvelAPDU builder and turns each status word into a kernel result with the table of its command
 * family. The calls that take a PIN refuse null or empty input before anything is sent. The PIN
 * record is looked up on the host side before the card is asked, and the retry counts are cut out
 * of that same record.
 */
#include "card/SecMgrAPDU.h"

#include <cstring>
#include <vector>

#include "PlatformApi.h"
#include "TQAlgIds.h"
#include "TQResultCodes.h"
#include "TQSecret.h"
#include "card/StatusWords.h"
#include "core/HostCall.h"
#include "core/HostCipher.h"

namespace
{
const unsigned long kPinInfoLen = 6;
}  // namespace

unsigned long SecMgrAPDU::VerifyPin(unsigned long type, const unsigned char* pin, unsigned long len)
{
    if (pin == nullptr || len == 0)
        return TQ_ERROR_INVALID_ARG;
    unsigned long cryptogramError = 0;
    unsigned short sw = m_korvelAPDU.VerifyPin(type, pin, len, &cryptogramError);
    // A failure reported through cryptogramError wins over the status word; mapping first would
    // replace it with a result from the PIN table.
    if (cryptogramError != 0)
        return cryptogramError;
    return MapStatusWord(swtables::kVerifyPin, sw);
}

unsigned long SecMgrAPDU::ChangePin(unsigned long type, const unsigned char* oldPin,
                                    unsigned long oldLen, const unsigned char* newPin,
                                    unsigned long newLen)
{
    if (oldPin == nullptr || oldLen == 0 || newPin == nullptr || newLen == 0)
        return TQ_ERROR_INVALID_ARG;
    unsigned long cryptogramError = 0;
    unsigned short sw =
        m_korvelAPDU.ChangePin(type, oldPin, oldLen, newPin, newLen, &cryptogramError);
    if (cryptogramError != 0)
        return cryptogramError;
    return MapStatusWord(swtables::kChangePin, sw);
}

unsigned long SecMgrAPDU::UnlockPin(unsigned long type, const unsigned char* first,
                                    unsigned long firstLen, const unsigned char* second,
                                    unsigned long secondLen)
{
    if (first == nullptr || firstLen == 0 || second == nullptr || secondLen == 0 ||
        firstLen + secondLen > 255)
        return TQ_ERROR_INVALID_ARG;
    // The values go out back to back with no separator or length between them, so 8 and 6 bytes
    // are sent as one 14-byte value.
    TQSecretArray<255> joined;
    memcpy(joined.data(), first, firstLen);
    memcpy(joined.data() + firstLen, second, secondLen);
    unsigned short sw = m_korvelAPDU.UnlockPin(type, joined.data(), firstLen + secondLen);
    return MapStatusWord(swtables::kUnlockPin, sw);
}

unsigned long SecMgrAPDU::InitPin(unsigned long type, const unsigned char* pin, unsigned long len)
{
    if (pin == nullptr || len == 0)
        return TQ_ERROR_INVALID_ARG;
    TQSecretArray<20> hash;
    if (hostcipher::Sha1Of(pin, len, hash.data()) != 0)
        return TQ_ERROR_ALL_ONES;
    unsigned short sw = m_korvelAPDU.InitPin(type, hash.data());
    return MapStatusWord(swtables::kPinInfo, sw);
}

unsigned long SecMgrAPDU::GetPinInfo(unsigned long type, unsigned char* out, unsigned long* outLen)
{
    unsigned char record[32];
    unsigned long len = sizeof record;
    // The low byte of the type is part of the lookup key, which keeps the records of different PIN
    // types apart; types 0x01 and 0x101 would share one.
    const uint32_t what = hostcall::kPinRecord + static_cast<uint32_t>(type & 0xFF);
    if (hostcall::Kept(m_pDevice, what, 0, record, kPinInfoLen))
        len = kPinInfoLen;
    else
    {
        // Read before the command goes out and handed to Keep with the record, so the number
        // describes the state before the card answered, not one after a change made meanwhile.
        const uint64_t changes = hostcall::Changes();
        unsigned short sw = m_korvelAPDU.GetPinInfo(type, record, &len);
        unsigned long rc = MapStatusWord(swtables::kPinInfo, sw);
        if (rc != 0)
            return rc;
        // An answer of 90 00 with any other length is refused before Keep, so this method keeps
        // only 6-byte records.
        if (len != kPinInfoLen)
            return TQ_ERROR_GENERAL;
        hostcall::Keep(m_pDevice, what, 0, record, len, changes);
    }
    if (outLen == nullptr)
        return TQ_ERROR_INVALID_ARG;
    // A null out asks for the length and succeeds; a short buffer gets the same length with an
    // error. Both are decided after the record was fetched, so a length query can also fail with a
    // card error.
    if (out == nullptr || *outLen < kPinInfoLen)
    {
        *outLen = kPinInfoLen;
        return out == nullptr ? 0 : TQ_ERROR_BUFFER_TOO_SMALL;
    }
    memcpy(out, record, kPinInfoLen);
    *outLen = kPinInfoLen;
    return 0;
}

// The record holds the try limit in byte 0 and the tries left in byte 1.
unsigned long SecMgrAPDU::GetPinRemainRetryNum(unsigned long type, unsigned long* left,
                                               unsigned long* max)
{
    unsigned char record[kPinInfoLen];
    unsigned long len = sizeof record;
    unsigned long rc = GetPinInfo(type, record, &len);
    if (rc != 0)
        return rc;
    // Only the low four bits count: a record starting 0x0A 0x83 gives a limit of 10 and 3 tries
    // left. Either pointer may be null when the caller needs just one number.
    if (left != nullptr)
        *left = record[1] & 0x0F;
    if (max != nullptr)
        *max = record[0] & 0x0F;
    return 0;
}

unsigned long SecMgrAPDU::GetCurrentSecurityStatus(unsigned char* out)
{
    if (out == nullptr)
        return TQ_ERROR_INVALID_ARG;
    return MapStatusWord(swtables::kSecurityStatus, m_korvelAPDU.GetCurrentSecurityStatus(out));
}

unsigned long SecMgrAPDU::OperateSerialNumber(bool write, unsigned char* value, unsigned long* len)
{
    return MapStatusWord(swtables::kOkOrFailed,
                         m_korvelAPDU.OperateSerialNumber(write, value, len));
}

unsigned long SecMgrAPDU::GetCOSInfo(unsigned char* out, unsigned long* len)
{
    return MapStatusWord(swtables::kOkOrFailed, m_korvelAPDU.GetCOSInfo(out, len));
}

unsigned long SecMgrAPDU::SetCommLock()
{
    return MapStatusWord(swtables::kOkOrFailed, m_korvelAPDU.SetCommLock());
}

unsigned long SecMgrAPDU::FreeCommLock(unsigned char a, unsigned short value)
{
    return MapStatusWord(swtables::kOkOrFailed, m_korvelAPDU.FreeCommLock(a, value));
}

unsigned long SecMgrAPDU::GetCommLockStatus(unsigned char* out, unsigned long* len)
{
    // Status word 0 alone would map to TQ_ERROR_ALL_ONES, so the last error tells a short buffer
    // apart; it has to be read before another call can overwrite it.
    unsigned short sw = m_korvelAPDU.GetCommLockStatus(out, len);
    // A status longer than the caller's buffer: its length is reported.
    if (sw == 0 && GetLastError() == TQ_ERROR_BUFFER_TOO_SMALL)
        return TQ_ERROR_BUFFER_TOO_SMALL;
    return MapStatusWord(swtables::kOkOrFailed, sw);
}

unsigned long SecMgrAPDU::GetCommLockStatusNoCrypto()
{
    return MapStatusWord(swtables::kOkOrFailed, m_korvelAPDU.GetCommLockStatusNoCrypto());
}
