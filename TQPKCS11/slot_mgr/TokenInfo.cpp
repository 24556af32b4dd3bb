/*
 * Reads a key's token record and PIN state from the device and turns them into the CK_TOKEN_INFO
 * that PKCS#11 callers expect. One path opens the slot's device by the name in the slot table,
 * reads both records and closes it again; the builder then converts text, flags and sizes from
 * those bytes without touching the device. The other path uses a handle that is already open and
 * stores the fresh record in the slot table. The TQToken_ functions are pointers that may be null,
 * so they are tested before use.
 */
#include "TokenInfo.h"

#include <cstring>
#include <ctime>

#include "LoadTQToken.h"
#include "SlotTable.h"
#include "TQTokenInfo.h"

namespace
{
// One character of UTF-16LE units at *at (advanced): its code point, or -1
// for a unit that stands for nothing (NUL, a lone surrogate).
long nextCodePoint(const uint8_t* units, size_t count, size_t* at)
{
    // Little-endian: the bytes 2D 4E make 0x4E2D. The caller ensures *at is below count.
    unsigned u = units[2 * *at] | (units[2 * *at + 1] << 8);
    ++*at;
    if (u == 0)
        return -1;
    if (u >= 0xD800 && u <= 0xDBFF)
    {
        // A high surrogate in the last unit has no partner to read, and the test keeps the read
        // inside the label.
        if (*at < count)
        {
            unsigned low = units[2 * *at] | (units[2 * *at + 1] << 8);
            if (low >= 0xDC00 && low <= 0xDFFF)
            {
                ++*at;
                // The units D83D DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                return 0x10000 + ((static_cast<long>(u) - 0xD800) << 10) + (low - 0xDC00);
            }
        }
        // Only the high surrogate is used up; the unit after it is decoded on its own by the next
        // call.
        return -1;
    }
    if (u >= 0xDC00 && u <= 0xDFFF)
        return -1;
    return static_cast<long>(u);
}

// Expects a code point of 0 or more, as its caller has dropped the -1 results. Returns the bytes
// written: 0x4E2D becomes E4 B8 AD (3), 0x1F600 becomes F0 9F 98 80 (4).
size_t encodeUtf8(long cp, uint8_t out[4])
{
    if (cp < 0x80)
    {
        out[0] = static_cast<uint8_t>(cp);
        return 1;
    }
    if (cp < 0x800)
    {
        out[0] = static_cast<uint8_t>(0xC0 | (cp >> 6));
        out[1] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000)
    {
        out[0] = static_cast<uint8_t>(0xE0 | (cp >> 12));
        out[1] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<uint8_t>(0xF0 | (cp >> 18));
    out[1] = static_cast<uint8_t>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
    return 4;
}

// Owns an opened device and closes it on every way out of the scope. Copying is barred because two
// owners would close one handle twice.
class DeviceHandle
{
public:
    DeviceHandle() = default;
    ~DeviceHandle()
    {
        if (m_handle != nullptr && TQToken_CloseDevice != nullptr)
            TQToken_CloseDevice(m_handle);
    }
    DeviceHandle(const DeviceHandle&) = delete;
    DeviceHandle& operator=(const DeviceHandle&) = delete;
    // For a single open call: a second handle written here would replace the first without closing
    // it.
    void** Out() { return &m_handle; }
    void* Get() const { return m_handle; }

private:
    void* m_handle = nullptr;
};

// All four are checked before anything is opened, so a device is not opened without the means to
// close it.
bool kernelBound()
{
    return TQToken_OpenDeviceByNameAndSetSlotID != nullptr && TQToken_GetTokenInfo != nullptr &&
           TQToken_GetPinInfo != nullptr && TQToken_CloseDevice != nullptr;
}
}  // namespace

void p11_label_to_utf8(const uint8_t label[32], CK_UTF8CHAR out[32])
{
    // Measured in whole units: a character whose high byte is 0x20 (U+2000
    // to U+20FF) is never cut in half. The fill is the field's last byte: the
    // key's blank bytes (a unit of two blanks is fill, as the kernel's label
    // length has it) or the kernel's NULs (a unit of two NULs is fill).
    const uint8_t fill = label[31] == ' ' ? ' ' : '\0';
    size_t units = 16;
    // Drops a unit only when both its bytes are fill. "AB" stored as 41 00 42 00 and 28 NULs goes
    // from 16 units to 2; a label of fill alone ends at 0 and comes out as 32 blanks.
    while (units > 0 && label[2 * units - 2] == fill && label[2 * units - 1] == fill)
        --units;
    const uint8_t* padded = label;

    size_t len = 0;
    size_t at = 0;
    while (at < units)
    {
        long cp = nextCodePoint(padded, units, &at);
        // Units that stand for nothing are left out, and the characters after them still follow.
        if (cp < 0)
            continue;
        uint8_t bytes[4];
        size_t n = encodeUtf8(cp, bytes);
        // Stops at a whole character: of sixteen 3-byte characters ten fit (30 bytes), the
        // eleventh would need 33, and two blanks fill the rest.
        if (len + n > 32)
            break;
        memcpy(out + len, bytes, n);
        len += n;
    }
    memset(out + len, ' ', 32 - len);
}

// For the fixed-width text fields of PKCS#11, which are blank-padded and carry no terminator.
// Whatever follows the first NUL is replaced by blanks; with no NUL all len bytes are copied. Both
// buffers must hold len bytes.
void p11_blank_pad(const uint8_t* in, size_t len, CK_UTF8CHAR* out)
{
    const void* nul = memchr(in, '\0', len);
    size_t used = nul != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - in) : len;
    memcpy(out, in, used);
    memset(out + used, ' ', len - used);
}

CK_FLAGS p11_token_flags(const uint8_t pin[P11_PIN_RECORD_LEN])
{
    CK_FLAGS flags =
        CKF_RNG | CKF_LOGIN_REQUIRED | CKF_DUAL_CRYPTO_OPERATIONS | CKF_TOKEN_INITIALIZED;
    // Byte 0 is used as the number of tries allowed and byte 1 as the tries left. With 10 and 1
    // both COUNT_LOW and FINAL_TRY are set; with 10 and 0, COUNT_LOW and LOCKED; with 10 and 10,
    // none of the three.
    uint8_t limit = pin[0];
    uint8_t left = pin[1];
    if (limit != 0 && pin[5] != 0)
        flags |= CKF_USER_PIN_INITIALIZED;
    if (limit != 0 && left < limit)
        flags |= CKF_USER_PIN_COUNT_LOW;
    if (limit != 0 && left == 1)
        flags |= CKF_USER_PIN_FINAL_TRY;
    // Not tied to the limit as the tests above are: a record with 0 in both bytes also reports the
    // PIN as locked.
    if (left == 0)
        flags |= CKF_USER_PIN_LOCKED;
    if (pin[2] == 0)
        flags |= CKF_USER_PIN_TO_BE_CHANGED;
    return flags;
}

void p11_build_token_info(const uint8_t record[TQ_SLOT_TOKENINFO_LEN],
                          const uint8_t pin[P11_PIN_RECORD_LEN], CK_ULONG maxPinLen,
                          CK_ULONG minPinLen, CK_TOKEN_INFO* info)
{
    // The kernel answers the card's record, whose integers are 4 bytes wide.
    TQ_TOKEN_INFO32 card;
    static_assert(sizeof card <= TQ_SLOT_TOKENINFO_LEN, "the record fits the slot's area");
    // Copied rather than cast, as the byte array need not be aligned for the structure's integers.
    memcpy(&card, record, sizeof card);

    // Fields that are not assigned below reach the caller as 0.
    memset(info, 0, sizeof *info);
    p11_label_to_utf8(card.label, info->label);
    p11_blank_pad(card.manufacturerID, sizeof card.manufacturerID, info->manufacturerID);
    p11_blank_pad(card.model, sizeof card.model, info->model);
    p11_blank_pad(card.serialNumber, sizeof card.serialNumber, info->serialNumber);
    info->flags = p11_token_flags(pin);
    info->ulMaxSessionCount = card.ulMaxSessionCount;
    info->ulSessionCount = card.ulSessionCount;
    info->ulMaxRwSessionCount = card.ulMaxRwSessionCount;
    info->ulRwSessionCount = card.ulRwSessionCount;
    info->ulMaxPinLen = maxPinLen;
    info->ulMinPinLen = minPinLen;
    info->ulTotalPublicMemory = card.ulTotalPublicMemory;

    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    // One byte longer than the field, so strftime has room for its terminator, which is not
    // copied. The zero fill leaves NULs after a shorter text: "14:05:09" takes 8 of the 16 bytes.
    char text[sizeof info->utcTime + 1] = {0};
    strftime(text, sizeof text, "%X", &local);
    memcpy(info->utcTime, text, sizeof info->utcTime);
}

// On success the caller owns the handle and has to close it. The name comes from a snapshot, so
// the table lock is already released when the device is opened.
CK_RV GetDeviceHandle(CK_SLOT_ID slot, void** hDevice)
{
    SlotSnapshot snap;
    CK_RV rv = slot_table_snapshot(slot, &snap);
    if (rv != CKR_OK)
        return rv;
    if (!snap.present)
        return CKR_DEVICE_REMOVED;
    if (TQToken_OpenDeviceByNameAndSetSlotID == nullptr)
        return CKR_FUNCTION_FAILED;
    return TQToken_OpenDeviceByNameAndSetSlotID(snap.deviceName, hDevice, slot);
}

CK_RV SlotApi_GetTokenInfoFromDev(CK_SLOT_ID slot, uint8_t record[TQ_SLOT_TOKENINFO_LEN],
                                  uint8_t pin[P11_PIN_RECORD_LEN])
{
    if (!kernelBound())
        return CKR_FUNCTION_FAILED;
    DeviceHandle device;
    CK_RV rv = GetDeviceHandle(slot, device.Out());
    if (rv != CKR_OK)
        return rv;
    // Cleared first, so that an answer shorter than the area leaves zeros behind it and not the
    // caller's old bytes.
    memset(record, 0, TQ_SLOT_TOKENINFO_LEN);
    unsigned long len = TQ_SLOT_TOKENINFO_LEN;
    rv = TQToken_GetTokenInfo(device.Get(), record, &len);
    if (rv != CKR_OK)
        return rv;
    unsigned long pinLen = P11_PIN_RECORD_LEN;
    memset(pin, 0, P11_PIN_RECORD_LEN);
    // By now the record is filled, so a failure here leaves it written while the call as a whole
    // reports the error.
    return TQToken_GetPinInfo(device.Get(), 1, pin, &pinLen);
}

// The handle stays open and remains the caller's.
CK_RV SlotApi_GetTokenInfoBySession(CK_SLOT_ID slot, void* hDevice)
{
    if (slot >= TQ_SLOT_COUNT)
        return CKR_SLOT_ID_INVALID;
    if (hDevice == nullptr)
        return CKR_DEVICE_ERROR;
    if (TQToken_GetTokenInfo == nullptr)
        return CKR_FUNCTION_FAILED;
    // Read into a local buffer first: the table is written only after a successful read, and its
    // lock is not held while the device answers.
    uint8_t record[TQ_SLOT_TOKENINFO_LEN] = {0};
    unsigned long len = sizeof record;
    CK_RV rv = TQToken_GetTokenInfo(hDevice, record, &len);
    if (rv != CKR_OK)
        return rv;
    return slot_table_write_token_info(slot, record);
}
