// Slots, tokens and mechanisms: C_GetSlotList, C_GetSlotInfo, C_GetTokenInfo,
// C_WaitForSlotEvent, C_GetMechanismList, C_GetMechanismInfo, and the calls on
// a token as a whole (C_InitToken, C_InitPIN, C_SetPIN), which come with the
// sessions.
#include <cstring>

#include "LoadTQUtil.h"
#include "MechList.h"
#include "P11Frame.h"
#include "P11State.h"
#include "SlotTable.h"
#include "TQExport.h"
#include "TokenInfo.h"
#include "tq_paths.h"

namespace
{
constexpr long kEventPollMs = 1000;

CK_RV slotState(P11Frame& f)
{
    return f.Ok() && !GenAPI_Initialized() ? f.fail(CKR_CRYPTOKI_NOT_INITIALIZED).Result()
                                           : f.Result();
}

CK_ULONG pinLength(const char* key)
{
    return TQUtil_GetIniUIntA != nullptr ? TQUtil_GetIniUIntA("PIN", key, 0, TQ_PATH_CONFIG_FILE)
                                         : 0;
}

CK_RV waitForSlotEvent(P11Frame& f, CK_FLAGS flags, CK_SLOT_ID_PTR pSlot)
{
    P11UnlockedCall call;
    if (call.Result() != CKR_OK || !GenAPI_Initialized())
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    uint16_t index = g_pAnchor->procIndex;
    CK_SLOT_ID slot = 0;
    if (slot_table_take_event(index, &slot))
    {
        *pSlot = slot;
        f.note(", slotID = %lu", static_cast<unsigned long>(slot));
        return CKR_OK;
    }
    if ((flags & CKF_DONT_BLOCK) != 0)
        return CKR_NO_EVENT;
    if (!call.BecomeWaiter())
        return CKR_FUNCTION_FAILED;

    slot_table_set_cancel(index, 0);
    slot_table_set_waiting(index, 1);
    CK_RV rv = CKR_OK;
    for (;;)
    {
        while (!call.Finalizing() && slot_table_peek_event(index) == TQ_SLOT_EVENT_NONE &&
               slot_table_cancel(index) == 0)
            call.SleepUnlessFinalizing(kEventPollMs);
        if (call.Finalizing())
        {
            rv = CKR_CRYPTOKI_NOT_INITIALIZED;
            break;
        }
        uint8_t cancel = slot_table_cancel(index);
        if (cancel != 0)
        {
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
                         if (pulCount == nullptr)
                             return f.fail(CKR_FUNCTION_FAILED).Result();
                         return f.dispatch(
                             [&]
                             {
                                 CK_SLOT_ID ids[TQ_SLOT_COUNT];
                                 CK_ULONG count = 0;
                                 CK_RV rv =
                                     slot_table_slot_list(tokenPresent != CK_FALSE, ids, &count);
                                 if (rv != CKR_OK)
                                     return rv;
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
                                 CK_RV rv = slot_table_snapshot(slotID, &snap);
                                 if (rv != CKR_OK)
                                     return rv;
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
                         P11UnlockedCall call;
                         if (call.Result() != CKR_OK)
                             return call.Result();
                         if (slotState(f) != CKR_OK)
                             return f.Result();
                         if (slotID >= TQ_SLOT_COUNT)
                             return f.fail(CKR_SLOT_ID_INVALID).Result();
                         return f.args(pInfo).dispatch(
                             [&]
                             {
                                 uint8_t record[TQ_SLOT_TOKENINFO_LEN];
                                 uint8_t pin[P11_PIN_RECORD_LEN];
                                 if (SlotApi_GetTokenInfoFromDev(slotID, record, pin) != CKR_OK)
                                     return static_cast<CK_RV>(CKR_FUNCTION_FAILED);
                                 p11_build_token_info(record, pin, pinLength("MaxPinLen"),
                                                      pinLength("MinPinLen"), pInfo);
                                 f.note(" label=%.32s",
                                        reinterpret_cast<const char*>(pInfo->label));
                                 return static_cast<CK_RV>(CKR_OK);
                             });
                     });
}

TQ_EXPORT_C CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved)
{
    return p11_entry(
        "C_WaitForSlotEvent", P11Mutex::None, P11Init::Required,
        [&](P11Frame& f)
        {
            OCK_LOG_DEBUG("%s:  flags is %lu\n", "C_WaitForSlotEvent",
                          static_cast<unsigned long>(flags));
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
                                 const mech_list_entry* entry = mech_list_find(type);
                                 if (entry == nullptr)
                                     return static_cast<CK_RV>(CKR_MECHANISM_INVALID);
                                 *pInfo = entry->info;
                                 return static_cast<CK_RV>(CKR_OK);
                             });
                     });
}

// The token-wide PIN calls need the sessions (their state, the open-session
// count): CKR_FUNCTION_NOT_SUPPORTED until those are built.
TQ_EXPORT_C CK_RV C_InitToken(CK_SLOT_ID, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR)
{
    return p11_entry("C_InitToken", [&](P11Frame& f) { return f.dispatch(p11_not_built); });
}

TQ_EXPORT_C CK_RV C_InitPIN(CK_SESSION_HANDLE, CK_UTF8CHAR_PTR, CK_ULONG)
{
    return p11_entry("C_InitPIN", [&](P11Frame& f) { return f.dispatch(p11_not_built); });
}

TQ_EXPORT_C CK_RV C_SetPIN(CK_SESSION_HANDLE, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR, CK_ULONG)
{
    return p11_entry("C_SetPIN", [&](P11Frame& f) { return f.dispatch(p11_not_built); });
}
