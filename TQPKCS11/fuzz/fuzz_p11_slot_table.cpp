// The slot-table records as the provider reads them: a slot record (device
// name, present byte, slot information, token information), the label
// conversion and the CK_TOKEN_INFO built from the token information, and the
// event words of process records, all from arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "SlotTable.h"
#include "TokenInfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    TQ_SLOT_RECORD rec;
    memset(&rec, 0, sizeof rec);
    memcpy(&rec, data, size < sizeof rec ? size : sizeof rec);

    SlotSnapshot snap;
    slot_record_read(rec, &snap);
    if (snap.present && strnlen(snap.deviceName, sizeof snap.deviceName) == sizeof snap.deviceName)
        __builtin_trap();  // a name that does not end in its field was taken

    uint8_t pin[P11_PIN_RECORD_LEN] = {0};
    memcpy(pin, rec.reserved[0], sizeof pin);
    CK_TOKEN_INFO info;
    p11_build_token_info(snap.tokenInfo, pin, 8, 6, &info);
    CK_UTF8CHAR label[32];
    p11_label_to_utf8(rec.label, label);

    // Every 4 bytes after the record as an event word.
    for (size_t at = sizeof rec; at + 4 <= size; at += 4)
    {
        int32_t word;
        memcpy(&word, data + at, 4);
        CK_SLOT_ID slot = 99;
        if (slot_event_word_slot(word, &slot) && slot >= TQ_SLOT_COUNT)
            __builtin_trap();
    }
    return 0;
}
