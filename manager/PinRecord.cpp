/*
 * Reads a key's PIN record; only return code 0 counts as success.
 */
#include "PinRecord.h"

#include "LoadTQToken.h"

bool readUserPinRecord(void* hDevice, PinRecord* record)
{
    unsigned long length = sizeof record->bytes;
    return TQToken_GetPinInfo(hDevice, 1, record->bytes, &length) == 0;
}
