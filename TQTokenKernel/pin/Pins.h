// The PIN operations on a device object: verify, change and unblock with the
// default PINs and the retry rule of the security status, PIN information and
// state, the security level, the key's initialisation, and the PIN cache.
// The calls behind the TQToken_ exports resolve the handle and hold the card
// lock for the whole operation.
#ifndef TQ_PINS_H
#define TQ_PINS_H

class CTQDevice;

#define TQ_PIN_TYPE_SO   0UL
#define TQ_PIN_TYPE_USER 1UL
#define TQ_PIN_MAX_LEN   128  // longest PIN the calls take

namespace pins
{
// An empty PIN stands for the type's default PIN, which goes only as the PIN
// step's rule allows (pin/PinStep.h; the handle, when given, for its marks):
// otherwise the answer is the wrong-PIN code and nothing is sent.
unsigned long VerifyPin(CTQDevice* device, unsigned long type, const char* pin, unsigned long len,
                        void* handle = nullptr);
unsigned long ChangePin(CTQDevice* device, unsigned long type, const char* oldPin,
                        unsigned long oldLen, const char* newPin, unsigned long newLen,
                        void* handle = nullptr);
// The new PIN reaches the key as the encoded PIN and the sealed SHA-1 of it.
unsigned long UnlockPin(void* handle, CTQDevice* device, unsigned long type, const char* newPin,
                        unsigned long newLen, const char* soPin, unsigned long soLen);
unsigned long GetPinRetryNum(CTQDevice* device, unsigned long type, unsigned long* tries);
unsigned long GetPinInfo(CTQDevice* device, unsigned long type, unsigned char* out,
                         unsigned long* outLen);
unsigned long GetPinStatus(CTQDevice* device, unsigned long* status);
unsigned long CheckPinLockOrUnChange(CTQDevice* device);
// 1 when the key's security state meets the level, else 0.
unsigned long IsMeetSecurityStatus(CTQDevice* device, unsigned long level);
unsigned long InitTokenPin(CTQDevice* device, const char* pin, unsigned long len);
unsigned long InitTokenOther(void* handle, CTQDevice* device, const char* pin, unsigned long pinLen,
                             const char* label, unsigned long labelLen);
// The PIN cache entry of the handle's slot in this process (enciphered under
// the key's application master key), written everywhere it is cached, for
// the session the key holds now (asked of the key); an empty PIN clears all
// of this process's entries.
unsigned long WriteShmPin(void* handle, CTQDevice* device, const char* pin, unsigned long len);
// The cached PIN of the handle's slot (mode 1: this process's entry, 2: any
// process's), NUL-terminated; *outLen: room in, PIN length out.
unsigned long ReadShmPin(void* handle, CTQDevice* device, char* out, unsigned long* outLen,
                         unsigned long mode);
// The PIN of a cache entry's bytes, as ReadShmPin answers it.
unsigned long OpenSealedPin(CTQDevice* device, const unsigned char* sealed, unsigned long sealedLen,
                            char* out, unsigned long* outLen);
}  // namespace pins

#endif
