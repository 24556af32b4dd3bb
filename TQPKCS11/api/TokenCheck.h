// The frame's check of a session's key. The key daemon adds one to the slot
// table's counter for every key it adds and marks a pulled key's slot absent;
// a session opened on a listed key compares the slot with what it saw before
// and reads the key only when the table moved (its counter or the slot's
// serial number), so that a call costs the key nothing while nothing changed.
//
// Answers to hosts: CKR_DEVICE_REMOVED while the session's key is gone
// (the slot absent, or the key no longer answering the session's device
// while the table still lists it), CKR_SESSION_HANDLE_INVALID once the table
// has caught up and lists a key in the slot again (the same one back, or
// another): an old session never reaches the key that is there now. A
// session found gone stays gone, the other sessions opened on that key with
// it, and the slot's login goes with the key it was made on
// (session_mgr_key_lost).
// A session the check never saw opened (one the frame's tests make) is
// checked by reading the key every time, with the kernel's code unchanged.
#ifndef TQ_P11_TOKEN_CHECK_H
#define TQ_P11_TOKEN_CHECK_H

#include "P11Session.h"
#include "SlotTable.h"
#include "TQPkcs11.h"

// What the table says against what the session saw.
enum class P11KeyStep
{
    Same,     // nothing moved: the key as it was
    Changed,  // a key was added somewhere, or the slot's serial moved: ask the key
    Removed,  // the slot is absent, or the session's key was found gone and the
              // table has not caught up yet
    Replaced  // the session's key is gone, and the table has shown the slot empty
              // since, or another add or serial number in it
};
P11KeyStep p11_key_step(const p11_token_seen& seen, const SlotKeyMark& now);

// The session opened on the key of the slot as the table listed it before
// the device was opened (mark.present false: nothing is known).
void p11_token_seen_start(p11_token_seen* seen, const SlotKeyMark& mark);

// Every call on a session but its closing: a gone key's answer, the key read
// once when the table moved. compared: whether the table was compared at all
// (not for a session the check never saw opened, nor without a table).
CK_RV p11_session_key_check(p11_session* s, bool* compared);
// The token check of the calls that start work on the key: slot 0 to 3 and
// a device handle, then as above unless the session test compared already;
// with nothing to compare with, the key's token information read.
CK_RV p11_token_check(p11_session* s, bool compared);
// After a call on a session failed with a code that a lost key also gives,
// or with a PIN assurance that failed (pinFailed): when the key no longer
// answers the session's device (pulled or replugged, and the key daemon has
// not yet said so, or never will), the session is gone from then on:
// CKR_DEVICE_REMOVED, or CKR_SESSION_HANDLE_INVALID when the slot's key
// answers a new opening already. Else, after a failed PIN assurance, when
// the user PIN is not verified on the key: CKR_USER_NOT_LOGGED_IN, and the
// slot's login ends. Else rv unchanged.
CK_RV p11_token_failure(p11_session* s, CK_RV rv, bool pinFailed = false);
// Before C_Login reads the slot's login: a login whose PIN the key no
// longer holds verified (another process's wrong PIN, a reset of the key)
// ends. Asks the key only while the slot has a login.
void p11_slot_login_met(p11_session* s);
// Before a login of the slot is read (C_OpenSession, C_Login): the sessions
// opened on the slot's current key are checked as a call on them is, then,
// as the table may not have caught up with a pull yet, the key is asked once
// through one of them. A key found gone takes the slot's login with it.
// Nothing is asked while the slot has no login.
void p11_slot_login_check(CK_SLOT_ID slot);
// C_GetTokenInfo's answer for a slot whose key could not be read:
// CKR_DEVICE_REMOVED when the table still lists it but the key is not there
// (it cannot be opened, or does not answer), else CKR_FUNCTION_FAILED (also
// at once for the kernel's lock error, 0x10000007: another process held the
// card lock or the reader past the call's deadline).
CK_RV p11_token_info_failure(CK_SLOT_ID slot, CK_RV rv);

#endif
