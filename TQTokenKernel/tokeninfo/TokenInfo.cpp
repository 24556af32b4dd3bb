/*
 * Answers token-level requests by building a short-lived APDU helper on the given device, running
 * the card exchanges and shaping the bytes with the plain functions of TokenInfoRecord.
 * GetTokenInfo merges three sources: the information file, the serial number and the user PIN
 * record. The label calls split a label between the 32-byte field at the start of that file and an
 * extension in a second file, so reader and writer must keep to the same layout. The functions
 * take no lock themselves and use the device without a null check.
 */
#include "tokeninfo/TokenInfo.h"

#include <cstring>

#include "CTQDevice.h"
#include "TQResultCodes.h"
#include "card/CryptoAlgAPDU.h"
#include "card/FileMgrAPDU.h"
#include "card/SecMgrAPDU.h"
#include "core/KernelConfig.h"
#include "pin/PinRecord.h"
#include "tokeninfo/TokenInfoRecord.h"

namespace tokeninfo
{
namespace
{
// The serial text as the key keeps it: its bytes up to the first NUL.
unsigned long readSerialText(CTQDevice* device, char* text, unsigned long* textLen)
{
    unsigned char raw[TQ_SERIAL_READ_LEN] = {0};
    // One byte of the buffer is held back from the request, so at most 63 bytes are asked for and
    // the text still fits a 64-byte destination with its NUL.
    unsigned long n = sizeof raw - 1;
    unsigned long rc = SecMgrAPDU(device).OperateSerialNumber(false, raw, &n);
    if (rc != 0 || n == 0)
        return rc != 0 ? rc : TQ_ERROR_GENERAL;
    unsigned long len = static_cast<unsigned long>(strnlen(reinterpret_cast<char*>(raw), n));
    memcpy(text, raw, len);
    text[len] = '\0';
    *textLen = len;
    return 0;
}

unsigned long userPinRecord(CTQDevice* device, PinRecord* record)
{
    unsigned char raw[TQ_PIN_RECORD_LEN];
    unsigned long n = sizeof raw;
    unsigned long rc = SecMgrAPDU(device).GetPinInfo(1, raw, &n);
    // Take decides whether the bytes read form a usable record. A refusal becomes a general error,
    // so callers use the record's bytes only after a result of 0.
    if (rc == 0 && !record->Take(raw, n))
        rc = TQ_ERROR_GENERAL;
    return rc;
}
}  // namespace

unsigned long GetTokenInfo(CTQDevice* device, unsigned char* info, unsigned long* infoLen)
{
    if (infoLen == nullptr)
        return TQ_ERROR_INVALID_ARG;
    // A null buffer is a length query and succeeds; a short one gets the same length with an
    // error. Both are answered before any card exchange.
    if (info == nullptr || *infoLen < TQ_TOKEN_INFO_LEN)
    {
        bool query = info == nullptr;
        *infoLen = TQ_TOKEN_INFO_LEN;
        return query ? 0 : TQ_ERROR_BUFFER_TOO_SMALL;
    }
    unsigned char record[TQ_TOKEN_INFO_LEN] = {0};
    unsigned long n = sizeof record;
    unsigned long rc = FileMgrAPDU(device).ReadBin(TQ_FID_TOKEN_INFO, 0, record, &n);
    if (rc != 0)
        return rc;
    ClearLabelBlanks(record);

    char serial[TQ_SERIAL_READ_LEN] = {0};
    unsigned long serialLen = sizeof serial;
    // A serial that cannot be had is no failure here: the record keeps what the card file holds in
    // that field. The zeroed buffer lets the fixed 16-byte copy pad a shorter text, so 12 digits
    // are followed by 4 NULs; a longer text is cut at 16 bytes without a terminator.
    if (GetDeviceSerialNumber(device, serial, &serialLen) == 0)
        memcpy(record + TQ_TOKEN_SERIAL_OFFSET, serial, TQ_TOKEN_SERIAL_FIELD);

    PinRecord pin;
    rc = userPinRecord(device, &pin);
    if (rc == 0)
        ApplyUserPinState(record, pin.bytes);
    // The record is handed out even when the PIN record could not be read. The caller then gets
    // that error code together with a filled buffer, whose flags are still those of the card file.
    memcpy(info, record, n);
    *infoLen = n;
    return rc;
}

unsigned long GetTokenLabel(CTQDevice* device, char* out, unsigned long* outLen)
{
    if (outLen == nullptr)
        return TQ_ERROR_INVALID_HANDLE;
    // Only the 32-byte field is asked for at first, as the full length is known only after the
    // card reads. A longer label is reported with its exact length by the second size check below.
    if (out == nullptr || *outLen < TQ_TOKEN_LABEL_FIELD)
    {
        bool query = out == nullptr;
        *outLen = TQ_TOKEN_LABEL_FIELD;
        return query ? 0 : TQ_ERROR_BUFFER_TOO_SMALL;
    }
    // The room covers the worst case: LabelLength gives at most 32 and LongLabelPart at most 32
    // more, 64 bytes in all.
    unsigned char label[TQ_TOKEN_LABEL_FIELD + TQ_LONG_LABEL_MAX];
    unsigned long n = TQ_TOKEN_LABEL_FIELD;
    unsigned long rc = FileMgrAPDU(device).ReadBin(TQ_FID_TOKEN_INFO, 0, label, &n);
    if (rc != 0)
        return rc;
    unsigned long len = LabelLength(label, n);
    if (g_ulSupportMaxLabelLen > 16)
    {
        unsigned char ext[TQ_LONG_LABEL_READ];
        unsigned long got = sizeof ext;
        const unsigned char* part = nullptr;
        unsigned long partLen = 0;
        // An extension that cannot be read or does not begin with the tag is not an error; the
        // label is then the field alone.
        if (FileMgrAPDU(device).ReadBin(TQ_FID_LONG_LABEL, TQ_LONG_LABEL_OFFSET, ext, &got) == 0 &&
            LongLabelPart(ext, got, &part, &partLen))
        {
            memcpy(label + len, part, partLen);
            len += partLen;
        }
    }
    if (*outLen < len)
    {
        *outLen = len;
        return TQ_ERROR_BUFFER_TOO_SMALL;
    }
    memcpy(out, label, len);
    *outLen = len;
    return 0;
}

unsigned long SetTokenLabel(CTQDevice* device, const char* label, unsigned long len)
{
    // The configured maximum counts double: 16 allows 32 bytes, which is just the field, and 32
    // allows 64. The second limit keeps the length within what ComposeLongLabel accepts, so its
    // result is not 0 further down.
    if (label == nullptr || len == 0 || len > 2 * g_ulSupportMaxLabelLen ||
        len > TQ_LONG_LABEL_MAX_TOTAL)
        return TQ_ERROR_INVALID_HANDLE;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(label);
    // The whole field is written each time, with NULs after a shorter label, so no bytes of an
    // earlier label stay behind it.
    unsigned char field[TQ_TOKEN_LABEL_FIELD] = {0};
    memcpy(field, bytes, len < sizeof field ? len : sizeof field);
    FileMgrAPDU files(device);
    unsigned long rc = files.UpdateBin(TQ_FID_TOKEN_INFO, 0, field, sizeof field);
    if (rc != 0)
        return rc;
    if (len > TQ_TOKEN_LABEL_FIELD)
    {
        unsigned char ext[TQ_LONG_LABEL_BUFFER];
        unsigned long n = ComposeLongLabel(bytes, len, ext);
        // The field is already on the card at this point; an error of this second write is
        // returned all the same.
        return files.UpdateBin(TQ_FID_LONG_LABEL, TQ_LONG_LABEL_OFFSET, ext, n);
    }
    if (g_ulSupportMaxLabelLen > 16)
    {
        // A short label ends the extension of a longer one before it, which
        // the label read would append to it otherwise.
        const unsigned char blanks[2] = {' ', ' '};
        // Two bytes are enough, as they cover the tag and the length. With a blank in place of
        // 0x02, LongLabelPart refuses the extension.
        return files.UpdateBin(TQ_FID_LONG_LABEL, TQ_LONG_LABEL_OFFSET, blanks, sizeof blanks);
    }
    return 0;
}

unsigned long GetDeviceSerialNumber(CTQDevice* device, char* out, unsigned long* outLen)
{
    if (outLen == nullptr)
        return TQ_ERROR_INVALID_ARG;
    // Unlike in GetTokenInfo, a null buffer is no length query: the call succeeds and leaves
    // *outLen as it was.
    if (out == nullptr)
        return 0;
    if (*outLen < g_ulSerialNumberLen)
    {
        *outLen = g_ulSerialNumberLen;
        return TQ_ERROR_BUFFER_TOO_SMALL;
    }
    char text[TQ_SERIAL_READ_LEN];
    unsigned long len = 0;
    // Whatever the reason the card read failed, the text is then made from the attribute record
    // held in the device object, without another exchange.
    if (readSerialText(device, text, &len) != 0)
    {
        if (!SerialFromAttribute(device->m_bAttr, device->m_ulAttrLen, text))
            return TQ_ERROR_GENERAL;
        len = TQ_ATTR_SERIAL_DIGITS;
    }
    // The text is written only with its terminator.
    if (*outLen <= len)
    {
        *outLen = len;
        return TQ_ERROR_BUFFER_TOO_SMALL;
    }
    memcpy(out, text, len + 1);
    *outLen = len;
    return 0;
}

unsigned long GetCOSInfo(CTQDevice* device, unsigned char* out, unsigned long* outLen)
{
    if (outLen == nullptr)
        return TQ_ERROR_INVALID_ARG;
    if (out == nullptr)
        return 0;
    if (*outLen < TQ_COS_INFO_LEN)
    {
        *outLen = TQ_COS_INFO_LEN;
        return TQ_ERROR_BUFFER_TOO_SMALL;
    }
    return SecMgrAPDU(device).GetCOSInfo(out, outLen);
}

unsigned long ChangeLifeCycle(CTQDevice* device, unsigned long state)
{
    // Only these two values go to the card, which also makes the narrowing to one byte lossless.
    if (state != 3 && state != 4)
        return TQ_ERROR_INVALID_ARG;
    return CryptoAlgAPDU(device).ChangeLifeCycle(static_cast<unsigned char>(state));
}

unsigned long GetBirthID(CTQDevice* device, unsigned char* out, unsigned long* outLen)
{
    if (outLen == nullptr)
        return TQ_ERROR_INVALID_ARG;
    return FileMgrAPDU(device).GetBirthID(out, outLen);
}

unsigned long GetPKCSObjectInfo(CTQDevice* device, unsigned long index, unsigned char* out,
                                unsigned long* outLen)
{
    if (index < 1 || index > TQ_OBJECT_INFO_COUNT || outLen == nullptr)
        return TQ_ERROR_INVALID_HANDLE;
    if (out == nullptr || *outLen < TQ_OBJECT_INFO_LEN)
    {
        bool query = out == nullptr;
        *outLen = TQ_OBJECT_INFO_LEN;
        return query ? 0 : TQ_ERROR_BUFFER_TOO_SMALL;
    }
    unsigned long n = TQ_OBJECT_INFO_LEN;
    // Entries lie one after another and the index starts at 1: index 1 is read at offset 0, index
    // 2 at 136 and index 31 at 4080.
    unsigned long rc =
        FileMgrAPDU(device).ReadBin(TQ_FID_OBJECT_INFO, (index - 1) * TQ_OBJECT_INFO_LEN, out, &n);
    if (rc == 0)
        *outLen = n;
    return rc;
}

unsigned long SetPKCSObjectInfo(CTQDevice* device, unsigned long index, const unsigned char* data,
                                unsigned long len)
{
    // The length limit keeps a write inside its own entry; a longer one would run into the entry
    // of the next index.
    if (data == nullptr || len < 1 || len > TQ_OBJECT_INFO_LEN || index < 1 ||
        index > TQ_OBJECT_INFO_COUNT)
        return TQ_ERROR_INVALID_HANDLE;
    return FileMgrAPDU(device).UpdateBin(TQ_FID_OBJECT_INFO, (index - 1) * TQ_OBJECT_INFO_LEN, data,
                                         len);
}

unsigned long ReadBinFile(CTQDevice* device, unsigned long fileId, unsigned long offset,
                          unsigned char* out, unsigned long* len)
{
    if (out == nullptr)
        return 0;
    // The identifier is checked before it is narrowed to 16 bits; otherwise 0x10001 would address
    // file 0001.
    if (len == nullptr || fileId > 0xFFFF)
        return TQ_ERROR_INVALID_ARG;
    return FileMgrAPDU(device).ReadBin(static_cast<unsigned short>(fileId), offset, out, len);
}

unsigned long WriteBinFile(CTQDevice* device, unsigned long fileId, unsigned long offset,
                           const unsigned char* data, unsigned long len)
{
    if (data == nullptr)
        return 0;
    // As in ReadBinFile, the range check must come before the cast, here so that a write cannot
    // land in another file.
    if (fileId > 0xFFFF)
        return TQ_ERROR_INVALID_ARG;
    return FileMgrAPDU(device).UpdateBin(static_cast<unsigned short>(fileId), offset, data, len);
}
}  // namespace tokeninfo
