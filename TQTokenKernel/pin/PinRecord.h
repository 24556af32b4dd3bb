// The key's 6-byte PIN information record, as the kernel reads it: byte 1,
// low nibble, the tries left (the whole byte 0: locked); byte 2, 0 while the
// PIN was never changed from its initial value. The other bytes pass to the
// callers unread.
#ifndef TQ_PIN_RECORD_H
#define TQ_PIN_RECORD_H

#define TQ_PIN_RECORD_LEN 6

struct PinRecord
{
    unsigned char bytes[TQ_PIN_RECORD_LEN] = {0};

    // False when fewer than 6 bytes came.
    bool Take(const unsigned char* data, unsigned long len);
    unsigned long TriesLeft() const { return bytes[1] & 0x0F; }
    bool Locked() const { return bytes[1] == 0; }
    bool NeverChanged() const { return bytes[2] == 0; }
};

#endif
