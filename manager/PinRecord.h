// The user PIN information record of a key as the kernel reads it (6 bytes):
// byte 1 the tries left (0: locked), byte 2 0 while the PIN was never
// changed, byte 5 0 while no PIN is set (the key must be initialised).
#ifndef TQ_PIN_RECORD_H
#define TQ_PIN_RECORD_H

struct PinRecord
{
    unsigned char bytes[6] = {0};

    bool isLocked() const { return bytes[1] == 0; }
    bool wasChanged() const { return bytes[2] != 0; }
    bool isSet() const { return bytes[5] != 0; }
};

// False when the kernel refuses the read.
bool readUserPinRecord(void* hDevice, PinRecord* record);

#endif
