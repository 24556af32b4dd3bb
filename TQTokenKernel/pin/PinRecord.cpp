/*
 * Copies the first 6 bytes given; shorter input leaves the record unchanged.
 */
#include "pin/PinRecord.h"

#include <cstring>

bool PinRecord::Take(const unsigned char* data, unsigned long len)
{
    if (data == nullptr || len < TQ_PIN_RECORD_LEN)
        return false;
    memcpy(bytes, data, TQ_PIN_RECORD_LEN);
    return true;
}
