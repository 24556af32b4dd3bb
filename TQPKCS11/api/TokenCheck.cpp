#include "TokenCheck.h"

#include <cstddef>
#include <cstring>

#include "LoadTQToken.h"
#include "P11Log.h"
#include "TQResultCodes.h"
#include "TQTokenInfo.h"
#include "TokenInfo.h"

namespace
{
const CK_ULONG kPcscFamily = 0x80100000UL;
const size_t kSerialAt = offsetof(TQ_TOKEN_INFO32, serialNumber);

// Results that mean the key gave no answer through the device: the exchange
// failed, the PC/SC layer lost the reader or the card, the device is gone
// from the kernel's lists, or the key vanished in the middle of opening it.
bool unanswered(CK_RV rc)
{
    return rc == TQ_ERROR_EXCHANGE || rc == TQ_ERROR_INVALID_HANDLE || rc == TQ_ERROR_CHALLENGE ||
           (rc & ~0xFFUL) == TQ_ERROR_DEVICE_NOT_FOUND || (rc & ~0xFFUL) == kPcscFamily;
}

// The answers a call gives when its key went away under it.
bool lostKeyAnswer(CK_RV rv)
{
    return rv == CKR_FUNCTION_FAILED || rv == CKR_GENERAL_ERROR || rv == CKR_DEVICE_ERROR ||
           rv == TQ_ERROR_FAILED || rv == TQ_ERROR_GENERAL || unanswered(rv);
}

CK_RV removedOrReplaced(const SlotKeyMark& now)
{
    return now.present ? CKR_SESSION_HANDLE_INVALID : CKR_DEVICE_REMOVED;
}

// Whether the key answers the session's device at all: its token
// information read (only a read of the key's file tells; the kernel answers
// the serial number from what it kept of the key).
bool keyAnswers(const p11_session* s)
{
    if (TQToken_GetTokenInfo == nullptr)
        return true;
    uint8_t record[TQ_SLOT_TOKENINFO_LEN] = {0};
    unsigned long len = sizeof record;
    return !unanswered(TQToken_GetTokenInfo(s->hDevice, record, &len));
}

// The table moved: the key's token information through the session's
// device, written into the slot's record as the check always did.
CK_RV readKey(p11_session* s, const SlotKeyMark& now)
{
    p11_token_seen& seen = s->seen;
    if (TQToken_GetTokenInfo == nullptr)
        return CKR_FUNCTION_FAILED;
    uint8_t record[TQ_SLOT_TOKENINFO_LEN] = {0};
    unsigned long len = sizeof record;
    const CK_RV rc = TQToken_GetTokenInfo(s->hDevice, record, &len);
    if (rc != CKR_OK)
    {
        if (!unanswered(rc))
            return rc;
        seen.gone = CK_TRUE;
        return removedOrReplaced(now);
    }
    const uint8_t* serial = record + kSerialAt;
    if (seen.has_key_serial && memcmp(seen.key_serial, serial, sizeof seen.key_serial) != 0)
    {
        seen.gone = CK_TRUE;
        return CKR_SESSION_HANDLE_INVALID;
    }
    // A key kept open from the last signing is opened anew: the table
    // moved, and a key pair may have moved with it.
    sign_mgr_release(&s->sign_ctx);
    const CK_SLOT_ID slot = s->obj.session_info.slotID;
    const bool written = slot_table_write_token_info(slot, record) == CKR_OK;
    memcpy(seen.key_serial, serial, sizeof seen.key_serial);
    seen.has_key_serial = CK_TRUE;
    memcpy(seen.table_serial, written ? serial : now.serial, sizeof seen.table_serial);
    seen.generation = now.generation;
    return CKR_OK;
}

// The check of a session opened on a listed key, with the table's mark.
CK_RV checkSeen(p11_session* s, const SlotKeyMark& now)
{
    p11_token_seen& seen = s->seen;
    switch (p11_key_step(seen, now))
    {
        case P11KeyStep::Same:
            return CKR_OK;
        case P11KeyStep::Replaced:
            return CKR_SESSION_HANDLE_INVALID;
        case P11KeyStep::Removed:
            // A table cleared under a key that still answers (the key daemon
            // starting again) is no pull.
            if (!seen.gone && keyAnswers(s))
                return CKR_OK;
            seen.gone = CK_TRUE;
            return CKR_DEVICE_REMOVED;
        case P11KeyStep::Changed:
            return readKey(s, now);
    }
    return CKR_OK;
}
}  // namespace

P11KeyStep p11_key_step(const p11_token_seen& seen, const SlotKeyMark& now)
{
    if (seen.gone)
        return now.present ? P11KeyStep::Replaced : P11KeyStep::Removed;
    if (!now.present)
        return P11KeyStep::Removed;
    if (now.generation != seen.generation ||
        memcmp(now.serial, seen.table_serial, sizeof seen.table_serial) != 0)
        return P11KeyStep::Changed;
    return P11KeyStep::Same;
}

void p11_token_seen_start(p11_token_seen* seen, const SlotKeyMark& mark)
{
    memset(seen, 0, sizeof *seen);
    if (!mark.present)
        return;
    seen->known = CK_TRUE;
    seen->generation = mark.generation;
    memcpy(seen->table_serial, mark.serial, sizeof seen->table_serial);
}

CK_RV p11_session_key_check(p11_session* s, bool* compared)
{
    *compared = false;
    const CK_SLOT_ID slot = s->obj.session_info.slotID;
    if (!s->seen.known || s->hDevice == nullptr || slot >= TQ_SLOT_COUNT)
        return CKR_OK;
    // The common case costs no lock: the slot as the session saw it.
    SlotKeyMark now;
    if (!s->seen.gone && slot_table_key_glance(slot, &now) &&
        p11_key_step(s->seen, now) == P11KeyStep::Same)
    {
        *compared = true;
        return CKR_OK;
    }
    if (slot_table_key_mark(slot, &now) != CKR_OK)
        return CKR_OK;
    *compared = true;
    return checkSeen(s, now);
}

CK_RV p11_token_check(p11_session* s, bool compared)
{
    const CK_SLOT_ID slot = s->obj.session_info.slotID;
    if (slot >= TQ_SLOT_COUNT)
        return CKR_SLOT_ID_INVALID;
    if (s->hDevice == nullptr)
        return CKR_DEVICE_ERROR;
    if (compared)
        return CKR_OK;
    bool now = false;
    const CK_RV checked = p11_session_key_check(s, &now);
    if (now)
        return checked;
    // Nothing to compare with: the key is read, and answers as it comes
    // (a key of a known session that gives no answer is gone).
    const CK_RV rv = SlotApi_GetTokenInfoBySession(slot, s->hDevice);
    return s->seen.known && unanswered(rv) ? CKR_DEVICE_REMOVED : rv;
}

CK_RV p11_token_failure(p11_session* s, CK_RV rv)
{
    if (rv == CKR_OK || s == nullptr || !s->seen.known || s->seen.gone || s->hDevice == nullptr ||
        !lostKeyAnswer(rv))
        return rv;
    if (keyAnswers(s))
        return rv;
    // Its card keys are of a device that is gone.
    p11_held_key_close(&s->sign_ctx.held_key);
    sign_mgr_release(&s->sign_ctx);
    return CKR_DEVICE_REMOVED;
}

CK_RV p11_token_info_failure(CK_SLOT_ID slot, CK_RV rv)
{
    OCK_LOG_DEBUG("the key of slot %lu was not read: 0x%08lx\n", static_cast<unsigned long>(slot),
                  static_cast<unsigned long>(rv));
    SlotKeyMark now;
    if (slot_table_key_mark(slot, &now) != CKR_OK || !now.present)
        return CKR_FUNCTION_FAILED;
    if (unanswered(rv))
        return CKR_DEVICE_REMOVED;
    // The opening's own answers do not tell a key that went from one that
    // refused: one more opening and read do.
    void* device = nullptr;
    bool gone = GetDeviceHandle(slot, &device) != CKR_OK || device == nullptr;
    if (!gone && TQToken_GetTokenInfo != nullptr)
    {
        uint8_t record[TQ_SLOT_TOKENINFO_LEN] = {0};
        unsigned long len = sizeof record;
        gone = unanswered(TQToken_GetTokenInfo(device, record, &len));
    }
    if (device != nullptr && TQToken_CloseDevice != nullptr)
        TQToken_CloseDevice(device);
    return gone ? CKR_DEVICE_REMOVED : CKR_FUNCTION_FAILED;
}
