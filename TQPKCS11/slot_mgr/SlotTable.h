// The provider's readers and writers of the slot table that the key daemon
// keeps. Any local process may write the table, so every byte read from it is
// checked before use: a device name counts only when it ends within its 256
// bytes, an event word only when it names a slot 0 to 3. Each call holds the
// slot-table lock for its own copy in or out and calls nothing else meanwhile.
#ifndef TQ_P11_SLOT_TABLE_H
#define TQ_P11_SLOT_TABLE_H

#include <stdint.h>

#include "TQPkcs11.h"
#include "TQSlotTable.h"
#include "TQTokenInfo.h"

struct SlotSnapshot
{
    bool present;  // the present byte set and a device name that ends in its field
    char deviceName[TQ_SLOT_DEVNAME_LEN];
    TQ_SLOT_CK_SLOT_INFO slotInfo;
    uint8_t tokenInfo[TQ_SLOT_TOKENINFO_LEN];
};

// The checks on bytes read from the table, without the lock: a copy of a
// slot record, and the slot an event word names (false for none).
void slot_record_read(const TQ_SLOT_RECORD& rec, SlotSnapshot* out);
bool slot_event_word_slot(int32_t word, CK_SLOT_ID* slot);

// What tells a slot's key from the key it held before, read without a copy
// of the whole record: presence as in SlotSnapshot, the table's add counter
// (its slot count, one more at every key the key daemon adds) and the
// serial number in the slot's token information.
#define SLOT_SERIAL_LEN 16
struct SlotKeyMark
{
    bool present;
    uint8_t generation;
    uint8_t serial[SLOT_SERIAL_LEN];
};
static_assert(sizeof(SlotKeyMark::serial) == sizeof(TQ_TOKEN_INFO32::serialNumber),
              "the token information's serial number");
// CKR_OK; CKR_SLOT_ID_INVALID for 4 and above; CKR_FUNCTION_FAILED when the
// table is not mapped or its lock fails.
CK_RV slot_table_key_mark(CK_SLOT_ID slot, SlotKeyMark* out);
// The same bytes looked at without the lock, one at a time as the event
// word is (present: the present byte alone): a glance that tells only
// whether they still read as a mark taken under the lock. A table a new key
// daemon made in place of the mapped one is followed first (under the lock,
// once; looked for at most every 100 ms). False when the table is not
// mapped.
bool slot_table_key_glance(CK_SLOT_ID slot, SlotKeyMark* out);

// A copy of the slot's record: CKR_OK; CKR_SLOT_ID_INVALID for 4 and above;
// CKR_FUNCTION_FAILED when the table is not mapped or its lock fails.
CK_RV slot_table_snapshot(CK_SLOT_ID slot, SlotSnapshot* out);
// Writes the token information of a slot.
CK_RV slot_table_write_token_info(CK_SLOT_ID slot, const uint8_t info[TQ_SLOT_TOKENINFO_LEN]);
// The slots whose CK_SLOT_INFO flags hold CKF_TOKEN_PRESENT (all four when
// tokenPresent is false), in slot order.
CK_RV slot_table_slot_list(bool tokenPresent, CK_SLOT_ID ids[TQ_SLOT_COUNT], CK_ULONG* count);

// Registration: this process's record (one whose owner is gone counts as
// free), in use with this pid and the time, its event word -1, its waiting
// and cancel bytes 0. The other records' event words are left alone.
// CKR_OK with the index; CKR_FUNCTION_FAILED when all 100 are held.
CK_RV slot_table_register(uint32_t pid, uint16_t* index);
// The record of that process freed: all 0, event word -1. A record that
// holds another process id (a forked child's parent) stays.
void slot_table_unregister(uint16_t index, uint32_t pid);

// The pending event of the record: 1 with the slot (the word set back to
// -1), 0 without one. A word that names no slot 0 to 3 is set back to -1 and
// not delivered.
int slot_table_take_event(uint16_t index, CK_SLOT_ID* slot);
// The event word read without the lock (one aligned 4-byte load).
int32_t slot_table_peek_event(uint16_t index);
void slot_table_set_waiting(uint16_t index, uint8_t waiting);
uint8_t slot_table_cancel(uint16_t index);
void slot_table_set_cancel(uint16_t index, uint8_t cancel);

#endif
