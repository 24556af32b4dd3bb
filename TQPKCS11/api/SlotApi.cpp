// Slots, tokens and mechanisms: C_GetSlotList, C_GetSlotInfo, C_GetTokenInfo,
// C_WaitForSlotEvent, C_GetMechanismList, C_GetMechanismInfo, and the calls on
// a token as a whole (C_InitToken, C_InitPIN, C_SetPIN).
#include <cstring>

#include "LoadTQToken.h"
#include "LoadTQUIExtend.h"
#include "MechList.h"
#include "P11Frame.h"
#include "P11State.h"
#include "SessionPin.h"
#include "SlotTable.h"
#include "TQExport.h"
#include "TokenCheck.h"
#include "TokenInfo.h"
#include "tq_paths.h"

namespace
{
// Pause between two looks at the event and cancel words in waitForSlotEvent. A longer one delays
// the answer to an event, a shorter one wakes the process more often.
constexpr long kEventPollMs = 1000;

CK_RV slotState(P11Frame& f)
{
    // The library state is asked for only while the frame has no failure yet, so an earlier error
    // keeps its code instead of being replaced by CKR_CRYPTOKI_NOT_INITIALIZED.
    return f.Ok() && !GenAPI_Initialized() ? f.fail(CKR_CRYPTOKI_NOT_INITIALIZED).Result()
                                           : f.Result();
}

CK_RV waitForSlotEvent(P11Frame& f, CK_FLAGS flags, CK_SLOT_ID_PTR pSlot)
{
    // Lives until the function returns, so it spans the whole wait. The loop below also asks it
    // whether the library is being finalized.
    P11UnlockedCall call;
    if (call.Result() != CKR_OK || !GenAPI_Initialized())
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    // Picks this process's own entries in the slot table: the pending event, the cancel word and
    // the waiting flag.
    uint16_t index = g_pAnchor->procIndex;
    CK_SLOT_ID slot = 0;
    // A pending event is handed out before the flags are read, so a call with CKF_DONT_BLOCK gets
    // it too and answers CKR_NO_EVENT only when none could be taken.
    if (slot_table_take_event(index, &slot))
    {
        *pSlot = slot;
        f.note(", slotID = %lu", static_cast<unsigned long>(slot));
        return CKR_OK;
    }
    if ((flags & CKF_DONT_BLOCK) != 0)
        return CKR_NO_EVENT;
    // Asked for after the quick answers above, so a call that does not block never becomes the
    // waiter.
    if (!call.BecomeWaiter())
        return CKR_FUNCTION_FAILED;

    // The old cancel word is cleared before the waiting flag goes up. The other way round, a
    // cancel sent by someone who had just seen the flag would be wiped out and the wait would go
    // on.
    slot_table_set_cancel(index, 0);
    slot_table_set_waiting(index, 1);
    CK_RV rv = CKR_OK;
    for (;;)
    {
        // The event is only peeked at here and taken further down. The sleep ends for any of three
        // reasons, and the tests after it find out which.
        while (!call.Finalizing() && slot_table_peek_event(index) == TQ_SLOT_EVENT_NONE &&
               slot_table_cancel(index) == 0)
            call.SleepUnlessFinalizing(kEventPollMs);
        // Finalizing is tested first, so it wins over a cancel or an event that arrives at the
        // same moment. Such an event is not taken.
        if (call.Finalizing())
        {
            rv = CKR_CRYPTOKI_NOT_INITIALIZED;
            break;
        }
        // Read once into a local, so the test and the choice of the error see the same value even
        // if the word changes meanwhile.
        uint8_t cancel = slot_table_cancel(index);
        if (cancel != 0)
        {
            // The value 16 reports the library as not initialized; any other value, 1 for example,
            // gives CKR_GENERAL_ERROR.
            rv = cancel == 16 ? CKR_CRYPTOKI_NOT_INITIALIZED : CKR_GENERAL_ERROR;
            break;
        }
        // A word that names no slot is dropped and the wait goes on.
        if (slot_table_take_event(index, &slot))
        {
            *pSlot = slot;
            f.note(", slotID = %lu", static_cast<unsigned long>(slot));
            break;
        }
    }
    // The loop is left by break alone, so this line lowers the flag on each way out. A return
    // inside the loop would leave the process marked as waiting.
    slot_table_set_waiting(index, 0);
    return rv;
}
}  // namespace

TQ_EXPORT_C CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList,
                                CK_ULONG_PTR pulCount)
{
    return p11_entry("C_GetSlotList",
                     [&](P11Frame& f)
                     {
                         if (slotState(f) != CKR_OK)
                             return f.Result();
                         // Tested before dispatch because the body reads and writes *pulCount,
                         // also when pSlotList is null.
                         if (pulCount == nullptr)
                             return f.fail(CKR_FUNCTION_FAILED).Result();
                         return f.dispatch(
                             [&]
                             {
                                 // The IDs are gathered in a local array first, so the count is
                                 // known before the caller's buffer is touched.
                                 CK_SLOT_ID ids[TQ_SLOT_COUNT];
                                 CK_ULONG count = 0;
                                 CK_RV rv =
                                     slot_table_slot_list(tokenPresent != CK_FALSE, ids, &count);
                                 if (rv != CKR_OK)
                                     return rv;
                                 // The caller's size is read here, before the line below
                                 // overwrites it with the count. With 3 slots and *pulCount 2,
                                 // nothing is copied, *pulCount becomes 3 and the answer is
                                 // CKR_BUFFER_TOO_SMALL. A null list gives the count and CKR_OK.
                                 if (pSlotList != nullptr && *pulCount < count)
                                     rv = CKR_BUFFER_TOO_SMALL;
                                 else if (pSlotList != nullptr)
                                     memcpy(pSlotList, ids, count * sizeof ids[0]);
                                 *pulCount = count;
                                 return rv;
                             });
                     });
}

TQ_EXPORT_C CK_RV C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo)
{
    return p11_entry("C_GetSlotInfo",
                     [&](P11Frame& f)
                     {
                         f.note(", slotID=%lu", static_cast<unsigned long>(slotID));
                         if (slotState(f) != CKR_OK)
                             return f.Result();
                         if (pInfo == nullptr)
                             return f.fail(CKR_FUNCTION_FAILED).Result();
                         return f.dispatch(
                             [&]
                             {
                                 SlotSnapshot snap;
                                 // The slot number is not tested in this function; an error for it
                                 // comes from the snapshot and is returned before pInfo is
                                 // written.
                                 CK_RV rv = slot_table_snapshot(slotID, &snap);
                                 if (rv != CKR_OK)
                                     return rv;
                                 // PKCS#11 text fields have a fixed width, are filled with blanks
                                 // and carry no terminator. The width is taken from the caller's
                                 // field, the one being written, which is why the record is copied
                                 // member by member and not as a whole.
                                 p11_blank_pad(snap.slotInfo.slotDescription,
                                               sizeof pInfo->slotDescription,
                                               pInfo->slotDescription);
                                 p11_blank_pad(snap.slotInfo.manufacturerID,
                                               sizeof pInfo->manufacturerID, pInfo->manufacturerID);
                                 pInfo->flags = snap.slotInfo.flags;
                                 pInfo->hardwareVersion.major = snap.slotInfo.hardwareVersion.major;
                                 pInfo->hardwareVersion.minor = snap.slotInfo.hardwareVersion.minor;
                                 pInfo->firmwareVersion.major = snap.slotInfo.firmwareVersion.major;
                                 pInfo->firmwareVersion.minor = snap.slotInfo.firmwareVersion.minor;
                                 return CKR_OK;
                             });
                     });
}

// Without the process mutex: the key is read under no lock at all, the slot
// table only for the copy of the slot's record.
TQ_EXPORT_C CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo)
{
    return p11_entry("C_GetTokenInfo", P11Mutex::None, P11Init::Required,
                     [&](P11Frame& f)
                     {
                         // Declared in the entry's body, not inside dispatch, so it lasts until
                         // the token information is built and noted.
                         P11UnlockedCall call;
                         if (call.Result() != CKR_OK)
                             return call.Result();
                         if (slotState(f) != CKR_OK)
                             return f.Result();
                         // Comes before args, so a slot out of range is answered with
                         // CKR_SLOT_ID_INVALID even if pInfo is null as well.
                         if (slotID >= TQ_SLOT_COUNT)
                             return f.fail(CKR_SLOT_ID_INVALID).Result();
                         return f.args(pInfo).dispatch(
                             [&]
                             {
                                 // Both records are on the stack, so calls running at the same
                                 // time do not share them.
                                 uint8_t record[TQ_SLOT_TOKENINFO_LEN];
                                 uint8_t pin[P11_PIN_RECORD_LEN];
                                 CK_RV rv = SlotApi_GetTokenInfoFromDev(slotID, record, pin);
                                 // The raw error is not returned as it is: p11_token_info_failure
                                 // turns it into the answer, with the slot to go by.
                                 if (rv != CKR_OK)
                                     return p11_token_info_failure(slotID, rv);
                                 CK_ULONG minLen = 0, maxLen = 0;
                                 p11_pin_lengths(&minLen, &maxLen);
                                 // Mind the order: p11_pin_lengths fills the minimum first, this
                                 // call takes the maximum first. Both are CK_ULONG, so the
                                 // compiler would not notice a swap.
                                 p11_build_token_info(record, pin, maxLen, minLen, pInfo);
                                 // The label has 32 bytes and no terminator, so the precision in
                                 // the format is what stops the read at its end.
                                 f.note(" label=%.32s",
                                        reinterpret_cast<const char*>(pInfo->label));
                                 return static_cast<CK_RV>(CKR_OK);
                             });
                     });
}

TQ_EXPORT_C CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved)
{
    return p11_entry(
        "C_WaitForSlotEvent", P11Mutex::NoneWaits, P11Init::Required,
        [&](P11Frame& f)
        {
            OCK_LOG_DEBUG("%s:  flags is %lu\n", "C_WaitForSlotEvent",
                          static_cast<unsigned long>(flags));
            // PKCS#11 reserves this parameter and requires it to be null.
            if (pReserved != nullptr)
                return f.fail(CKR_ARGUMENTS_BAD).Result();
            return f.args(pSlot).dispatch([&] { return waitForSlotEvent(f, flags, pSlot); });
        });
}

TQ_EXPORT_C CK_RV C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList,
                                     CK_ULONG_PTR pulCount)
{
    return p11_entry("C_GetMechanismList",
                     [&](P11Frame& f)
                     {
                         g_Slot = slotID;
                         if (pulCount == nullptr)
                             return f.fail(CKR_FUNCTION_FAILED).Result();
                         if (slotID >= TQ_SLOT_COUNT)
                             return f.fail(CKR_SLOT_ID_INVALID).Result();
                         return f.dispatch(
                             [&]
                             {
                                 CK_RV rv = CKR_OK;
                                 // A null list asks for the count. A list with room for one entry
                                 // less than MECH_LIST_COUNT gets nothing written and
                                 // CKR_BUFFER_TOO_SMALL. In both cases *pulCount then holds the
                                 // size needed, and it must be compared before it is set.
                                 if (pMechanismList != nullptr && *pulCount < MECH_LIST_COUNT)
                                     rv = CKR_BUFFER_TOO_SMALL;
                                 else if (pMechanismList != nullptr)
                                     for (CK_ULONG i = 0; i < MECH_LIST_COUNT; ++i)
                                         pMechanismList[i] = mech_list[i].type;
                                 *pulCount = MECH_LIST_COUNT;
                                 return rv;
                             });
                     });
}

TQ_EXPORT_C CK_RV C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type,
                                     CK_MECHANISM_INFO_PTR pInfo)
{
    return p11_entry("C_GetMechanismInfo",
                     [&](P11Frame& f)
                     {
                         if (pInfo == nullptr)
                             return f.fail(CKR_FUNCTION_FAILED).Result();
                         if (slotID >= TQ_SLOT_COUNT)
                             return f.fail(CKR_SLOT_ID_INVALID).Result();
                         return f.dispatch(
                             [&]
                             {
                                 // The lookup goes by type alone: the slot is checked for range
                                 // but does not change the answer. For an unknown type *pInfo
                                 // stays untouched.
                                 const mech_list_entry* entry = mech_list_find(type);
                                 if (entry == nullptr)
                                     return static_cast<CK_RV>(CKR_MECHANISM_INVALID);
                                 *pInfo = entry->info;
                                 return static_cast<CK_RV>(CKR_OK);
                             });
                     });
}

namespace
{
// Width of a token label in PKCS#11, which is padded with blanks and need not end in a NUL.
constexpr CK_ULONG kLabelLen = 32;

CK_RV initToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pLabel)
{
    uint8_t record[TQ_SLOT_TOKENINFO_LEN];
    uint8_t pin[P11_PIN_RECORD_LEN];
    // Serves as a test that the token can be read; neither record is used afterwards. Whatever the
    // error was, the caller sees CKR_FUNCTION_FAILED.
    if (SlotApi_GetTokenInfoFromDev(slotID, record, pin) != CKR_OK)
        return CKR_FUNCTION_FAILED;
    // Initializing wipes the token's objects, so it is refused while sessions are open on the
    // slot. This is tested before the pointers, so it is reported first.
    if (session_mgr_GetSessionCount(slotID) != 0)
        return CKR_SESSION_EXISTS;
    if (pPin == nullptr || pLabel == nullptr)
        return CKR_ARGUMENTS_BAD;
    // All the loaded functions are tested before the device is obtained. Otherwise the work could
    // stop halfway, with an open device and no function to close it.
    if (TQToken_OpenDeviceByHandle == nullptr || TQToken_InitToken == nullptr ||
        TQToken_CloseDevice == nullptr || fn_TQUIEx_VerifyPinForCSPKCS == nullptr)
        return CKR_FUNCTION_FAILED;
    // Stays null until a handle is obtained; the cleanup at the end relies on that.
    void* device = nullptr;
    CK_RV rv = GetDeviceHandle(slotID, &device);
    if (rv == CKR_OK)
        rv = TQToken_OpenDeviceByHandle(device);
    // Checks the PIN as type 0, the type setPin uses for the officer. TQToken_InitToken runs only
    // if this succeeds, so a wrong PIN changes nothing in the token's content.
    if (rv == CKR_OK)
        rv = fn_TQUIEx_VerifyPinForCSPKCS(device, 0, reinterpret_cast<const char*>(pPin), ulPinLen);
    if (rv == CKR_OK)
    {
        // The search stops after 32 bytes, so a label without a NUL is not read past its end.
        // "ABC" with a NUL gives length 3; a label padded to full width gives 32, blanks included.
        const void* nul = memchr(pLabel, '\0', kLabelLen);
        CK_ULONG labelLen =
            nul != nullptr ? static_cast<CK_ULONG>(static_cast<const CK_UTF8CHAR*>(nul) - pLabel)
                           : kLabelLen;
        rv = TQToken_InitToken(device, nullptr, 0, reinterpret_cast<const char*>(pPin), ulPinLen,
                               reinterpret_cast<const char*>(pLabel), labelLen);
        // Reads the token information again, since the old label no longer holds. Its result
        // becomes the function's, so an error here can be returned although the token has already
        // been initialized.
        if (rv == CKR_OK)
            rv = SlotApi_GetTokenInfoBySession(slotID, device);
    }
    // Goes by the handle and not by rv, so the device is also closed after a refused PIN or a
    // failed initialization.
    if (device != nullptr)
        TQToken_CloseDevice(device);
    return rv;
}

// What C_InitPIN and C_SetPIN test first: the library state, the session's
// slot and device, the key's token information and the lock of the PIN the
// session's state works with: the user PIN's in a user session, the
// officer PIN's in the officer's (a public session has none yet).
CK_RV pinCallReady(const p11_session* s, uint8_t pinRecord[P11_PIN_RECORD_LEN])
{
    if (!GenAPI_Initialized())
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    CK_SLOT_ID slot = s->obj.session_info.slotID;
    if (slot >= TQ_SLOT_COUNT)
        return CKR_SLOT_ID_INVALID;
    if (s->hDevice == nullptr)
        return CKR_DEVICE_ERROR;
    CK_RV rv = SlotApi_GetTokenInfoBySession(slot, s->hDevice);
    if (rv != CKR_OK)
        return rv;
    // The change function is not used here, but initPin and setPin call it without a test of their
    // own and rely on this one.
    if (TQToken_GetPinInfo == nullptr || fn_TQUIEx_ChangePinForCSPKCS == nullptr)
        return CKR_FUNCTION_FAILED;
    // Passed by address: it tells the call how large the buffer is. The record is zeroed first, so
    // bytes the call does not fill read as 0.
    unsigned long len = P11_PIN_RECORD_LEN;
    memset(pinRecord, 0, P11_PIN_RECORD_LEN);
    // Type 1 is the user PIN, as in setPin. The record also goes back to the caller, and initPin
    // reads it.
    rv = TQToken_GetPinInfo(s->hDevice, 1, pinRecord, &len);
    if (rv != CKR_OK)
        return rv;
    const CK_STATE state = s->obj.session_info.state;
    // Both user states count, read-only and read-write. The officer has a single state below,
    // since PKCS#11 knows no read-only officer session.
    const bool user = state == CKS_RO_USER_FUNCTIONS || state == CKS_RW_USER_FUNCTIONS;
    if (user && (p11_token_flags(pinRecord) & CKF_USER_PIN_LOCKED) != 0)
        return CKR_PIN_LOCKED;
    if (state == CKS_RW_SO_FUNCTIONS && p11_so_pin_locked(s->hDevice))
        return CKR_PIN_LOCKED;
    return CKR_OK;
}

bool newPinLengthOk(CK_ULONG len)
{
    // The limits come from the same function that C_GetTokenInfo uses, so the lengths accepted
    // here are those reported to the application.
    CK_ULONG minLen = 0, maxLen = 0;
    p11_pin_lengths(&minLen, &maxLen);
    return p11_pin_length_ok(len, minLen, maxLen);
}

CK_RV initPin(const p11_session* s, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen)
{
    uint8_t pin[P11_PIN_RECORD_LEN];
    CK_RV rv = pinCallReady(s, pin);
    if (rv != CKR_OK)
        return rv;
    // Only the officer may set the user's PIN. The test follows pinCallReady, so a locked officer
    // PIN is reported before a missing login.
    if (s->obj.session_info.state != CKS_RW_SO_FUNCTIONS)
        return CKR_USER_NOT_LOGGED_IN;
    if (!newPinLengthOk(ulPinLen))
        return CKR_PIN_LEN_RANGE;
    // Without an old PIN the change takes the key's default user PIN: only
    // a user PIN never changed can be set this way.
    if (pin[2] != 0)
        return CKR_FUNCTION_NOT_SUPPORTED;
    // Type 1 again: the officer is logged in, but the PIN being changed is the user's.
    return fn_TQUIEx_ChangePinForCSPKCS(s->hDevice, 1, nullptr, 0,
                                        reinterpret_cast<const char*>(pPin), ulPinLen);
}

CK_RV setPin(const p11_session* s, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
             CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen)
{
    uint8_t pin[P11_PIN_RECORD_LEN];
    CK_RV rv = pinCallReady(s, pin);
    if (rv != CKR_OK)
        return rv;
    // Only the new PIN's length is tested here; the old PIN is passed on to the change function as
    // given.
    if (!newPinLengthOk(ulNewLen))
        return CKR_PIN_LEN_RANGE;
    unsigned long pinType;
    // The session's state decides whose PIN changes. A public read-write session changes the user
    // PIN, so no login is needed there, as the old PIN is part of the call. The read-only states
    // fall to default, which returns, so pinType is set whenever it is used.
    switch (s->obj.session_info.state)
    {
        case CKS_RW_PUBLIC_SESSION:
        case CKS_RW_USER_FUNCTIONS:
            pinType = 1;
            break;
        case CKS_RW_SO_FUNCTIONS:
            pinType = 0;
            break;
        default:
            return CKR_SESSION_READ_ONLY;
    }
    rv = fn_TQUIEx_ChangePinForCSPKCS(s->hDevice, pinType, reinterpret_cast<const char*>(pOldPin),
                                      ulOldLen, reinterpret_cast<const char*>(pNewPin), ulNewLen);
    // Sent after a successful change of the user PIN only; a changed officer PIN or a failure
    // sends no signal.
    if (rv == CKR_OK && pinType == 1)
        p11_signal_key_manager(TQ_PATH_KFBUKEY);
    return rv;
}
}  // namespace

TQ_EXPORT_C CK_RV C_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen,
                              CK_UTF8CHAR_PTR pLabel)
{
    return p11_entry(
        "C_InitToken",
        [&](P11Frame& f)
        {
            f.note(", slotID=%lu", static_cast<unsigned long>(slotID));
            // The arguments go on untested, because initToken looks at the token and the open
            // sessions before it looks at the pointers.
            return f.dispatch([&] { return initToken(slotID, pPin, ulPinLen, pLabel); });
        });
}

TQ_EXPORT_C CK_RV C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen)
{
    return p11_entry("C_InitPin",
                     [&](P11Frame& f)
                     {
                         f.note(", session = %lu", static_cast<unsigned long>(hSession));
                         // Unlike C_SetPIN, this hands the PIN pointer to args, without its
                         // length.
                         return f.args(pPin).session(hSession).dispatch(
                             [&] { return initPin(f.Session(), pPin, ulPinLen); });
                     });
}

TQ_EXPORT_C CK_RV C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
                           CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen)
{
    return p11_entry(
        "C_SetPin",
        [&](P11Frame& f)
        {
            f.note(", session = %lu", static_cast<unsigned long>(hSession));
            // A null PIN is refused only when a length comes with it: null with 4 gives
            // CKR_ARGUMENTS_BAD, null with 0 goes on. An empty new PIN is then judged by the
            // length test in setPin.
            if ((pOldPin == nullptr && ulOldLen != 0) || (pNewPin == nullptr && ulNewLen != 0))
                return f.fail(CKR_ARGUMENTS_BAD).Result();
            return f.session(hSession).dispatch(
                [&] { return setPin(f.Session(), pOldPin, ulOldLen, pNewPin, ulNewLen); });
        });
}
