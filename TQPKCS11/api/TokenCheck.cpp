#include "TokenCheck.h"

#include <cstddef>
#include <cstring>

#include "LoadTQToken.h"
#include "P11Log.h"
#include "TQResultCodes.h"
#include "TQTokenInfo.h"
#include "obj_mgr/KeyHoldings.h"
#include "TokenInfo.h"

namespace
{
const CK_ULONG kPcscFamily = 0x80100000UL;
// Security levels of the key: the officer's and the user's PIN verified.
const unsigned long kLevelOfficer = 2;
const unsigned long kLevelUser = 3;
const size_t kSerialAt = offsetof(TQ_TOKEN_INFO32, serialNumber);

// Results that mean the key gave no answer through the device: the exchange
// failed, the PC/SC layer lost the reader or the card, the device is gone
// from the kernel's lists, or the key vanished in the middle of opening it.
bool unanswered(CK_RV rc)
{
    return rc == TQ_ERROR_EXCHANGE || rc == TQ_ERROR_INVALID_HANDLE || rc == TQ_ERROR_CHALLENGE ||
           (rc & ~0xFFUL) == TQ_ERROR_DEVICE_NOT_FOUND || (rc & ~0xFFUL) == kPcscFamily;
}

// The answers a call gives when its key went away under it (all bits set:
// a kernel call's failed card step).
bool lostKeyAnswer(CK_RV rv)
{
    return rv == CKR_FUNCTION_FAILED || rv == CKR_GENERAL_ERROR || rv == CKR_DEVICE_ERROR ||
           rv == TQ_ERROR_FAILED || rv == TQ_ERROR_GENERAL || rv == TQ_ERROR_ALL_ONES ||
           unanswered(rv);
}

// The session's key is gone: its card keys go (they are of a device that
// is gone), and the slot's login with them (P11Session.h).
void lose(p11_session* s)
{
    if (s->seen.gone)
        return;
    s->seen.gone = CK_TRUE;
    p11_held_key_close(&s->sign_ctx.held_key);
    sign_mgr_release(&s->sign_ctx);
    p11_holdings_drop(&s->obj);
    session_mgr_key_lost(s);
}

// Whether a new opening of the slot's key (by the name the table lists)
// reads its token information.
bool slotKeyAnswers(CK_SLOT_ID slot)
{
    void* device = nullptr;
    bool answers = GetDeviceHandle(slot, &device) == CKR_OK && device != nullptr;
    if (answers && TQToken_GetTokenInfo != nullptr)
    {
        uint8_t record[TQ_SLOT_TOKENINFO_LEN] = {0};
        unsigned long len = sizeof record;
        answers = !unanswered(TQToken_GetTokenInfo(device, record, &len));
    }
    if (device != nullptr && TQToken_CloseDevice != nullptr)
        TQToken_CloseDevice(device);
    return answers;
}

// A gone session's answer: CKR_SESSION_HANDLE_INVALID once the slot holds a
// key again. While the table lists the slot as it did when the key went
// (not caught up yet, or the key was back before the key daemon saw it go),
// the slot's key is asked.
CK_RV goneAnswer(p11_session* s, const SlotKeyMark& now)
{
    p11_token_seen& seen = s->seen;
    if (!now.present)
        seen.loss_seen = CK_TRUE;
    else if (p11_key_step(seen, now) == P11KeyStep::Removed &&
             slotKeyAnswers(s->obj.session_info.slotID))
        seen.loss_seen = CK_TRUE;
    return now.present && p11_key_step(seen, now) == P11KeyStep::Replaced
               ? CKR_SESSION_HANDLE_INVALID
               : CKR_DEVICE_REMOVED;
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
    const CK_RV rc = TQToken_GetTokenInfo(s->hDevice, record, &len);
    if (!unanswered(rc))
        return true;
    OCK_LOG_DEBUG("the key does not answer session %lu: 0x%08lx\n",
                  static_cast<unsigned long>(s->handle), static_cast<unsigned long>(rc));
    return false;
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
        lose(s);
        return goneAnswer(s, now);
    }
    const uint8_t* serial = record + kSerialAt;
    if (seen.has_key_serial && memcmp(seen.key_serial, serial, sizeof seen.key_serial) != 0)
    {
        lose(s);
        return CKR_SESSION_HANDLE_INVALID;
    }
    // A key kept open from the last signing is opened anew, and what the
    // session read of the key is read again: the table moved, and a key
    // pair may have moved with it.
    sign_mgr_release(&s->sign_ctx);
    p11_holdings_drop(&s->obj);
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
    if (seen.gone)
        return goneAnswer(s, now);
    switch (p11_key_step(seen, now))
    {
        case P11KeyStep::Same:
            return CKR_OK;
        case P11KeyStep::Replaced:
            return CKR_SESSION_HANDLE_INVALID;
        case P11KeyStep::Removed:
            // A table cleared under a key that still answers (the key daemon
            // starting again) is no pull.
            if (keyAnswers(s))
                return CKR_OK;
            lose(s);
            return goneAnswer(s, now);
        case P11KeyStep::Changed:
            return readKey(s, now);
    }
    return CKR_OK;
}
}  // namespace

P11KeyStep p11_key_step(const p11_token_seen& seen, const SlotKeyMark& now)
{
    if (!now.present)
        return P11KeyStep::Removed;
    const bool moved = now.generation != seen.generation ||
                       memcmp(now.serial, seen.table_serial, sizeof seen.table_serial) != 0;
    if (seen.gone)
        return seen.loss_seen || moved ? P11KeyStep::Replaced : P11KeyStep::Removed;
    return moved ? P11KeyStep::Changed : P11KeyStep::Same;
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
    // Another session of the same key found it gone.
    if (s->slot_key != session_mgr_slot_key(slot))
        lose(s);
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
    if (!s->seen.known || !unanswered(rv))
        return rv;
    lose(s);
    return CKR_DEVICE_REMOVED;
}

namespace
{
// The sessions of the login's key checked in turn until one still reaches
// it as far as the table tells, kept for the question to the key (the
// others reach the same key: a session opened after it went is of the
// slot's next key).
void checkForLogin(p11_session* s, void* data)
{
    p11_session** answering = static_cast<p11_session**>(data);
    if (*answering != nullptr || session_mgr_public_session_exists(s->obj.session_info.slotID))
        return;
    bool compared = false;
    p11_session_key_check(s, &compared);
    if (s->seen.known && !s->seen.gone && s->hDevice != nullptr)
        *answering = s;
}
}  // namespace

void p11_slot_login_check(CK_SLOT_ID slot)
{
    if (slot >= TQ_SLOT_COUNT || session_mgr_public_session_exists(slot))
        return;
    p11_session* answering = nullptr;
    session_mgr_for_each_current(slot, checkForLogin, &answering);
    if (answering != nullptr && !session_mgr_public_session_exists(slot) && !keyAnswers(answering))
        lose(answering);
}

namespace
{
// Whether the key's PIN state meets the slot's login: the user's (level 3)
// or the officer's (level 2). A key that does not answer meets nothing.
bool loginMet(const p11_session* s)
{
    const CK_SLOT_ID slot = s->obj.session_info.slotID;
    if (TQToken_IsMeetSecurityStatus == nullptr || s->hDevice == nullptr)
        return true;
    const unsigned long level = session_mgr_so_session_exists(slot) ? kLevelOfficer : kLevelUser;
    return TQToken_IsMeetSecurityStatus(s->hDevice, level) == 1;
}
}  // namespace

CK_RV p11_token_failure(p11_session* s, CK_RV rv, bool pinFailed)
{
    if (rv == CKR_OK || s == nullptr || s->hDevice == nullptr)
        return rv;
    if (s->seen.known && !s->seen.gone && (pinFailed || lostKeyAnswer(rv)) && !keyAnswers(s))
    {
        // Gone for good: removed while the slot holds no key, then invalid.
        lose(s);
        SlotKeyMark now;
        if (slot_table_key_mark(s->obj.session_info.slotID, &now) != CKR_OK)
            return CKR_DEVICE_REMOVED;
        return goneAnswer(s, now);
    }
    if (!pinFailed || s->seen.gone || TQToken_IsMeetSecurityStatus == nullptr ||
        TQToken_IsMeetSecurityStatus(s->hDevice, kLevelUser) == 1)
        return rv;
    // The user PIN is not verified on the key and could not be had: a
    // login of the slot is over (another process's wrong PIN or a reset of
    // the key ended the key's verified state).
    OCK_LOG_DEBUG("the key of session %lu has no verified PIN: the slot's login ends\n",
                  static_cast<unsigned long>(s->handle));
    if (session_mgr_user_session_exists(s->obj.session_info.slotID))
        session_mgr_end_login(s->obj.session_info.slotID);
    return CKR_USER_NOT_LOGGED_IN;
}

void p11_slot_login_met(p11_session* s)
{
    const CK_SLOT_ID slot = s->obj.session_info.slotID;
    if (slot >= TQ_SLOT_COUNT || session_mgr_public_session_exists(slot) || s->seen.gone ||
        loginMet(s))
        return;
    OCK_LOG_DEBUG("the key of slot %lu has no verified PIN: the slot's login ends\n",
                  static_cast<unsigned long>(slot));
    session_mgr_end_login(slot);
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
    // The card lock (or a reader) that another process held past the call's
    // deadline: the key is there, and asking it once more would only wait
    // (and fail) again.
    if (rv == TQ_ERROR_INVALID_ARG)
        return CKR_FUNCTION_FAILED;
    // The opening's own answers do not tell a key that went from one that
    // refused: one more opening and read do.
    return slotKeyAnswers(slot) ? CKR_FUNCTION_FAILED : CKR_DEVICE_REMOVED;
}
