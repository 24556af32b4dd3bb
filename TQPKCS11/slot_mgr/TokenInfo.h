// Token information: the key's record read through the token kernel, and the
// CK_TOKEN_INFO built from it for the host.
#ifndef TQ_P11_TOKEN_INFO_H
#define TQ_P11_TOKEN_INFO_H

#include <stddef.h>
#include <stdint.h>

#include "TQPkcs11.h"
#include "TQSlotTable.h"

#define P11_PIN_RECORD_LEN 6

// The key's label (32 bytes of UTF-16LE) as UTF-8 in 32 bytes, blank-padded:
// the used units end at the last one that is not fill (two blank bytes when
// the field ends in a blank, else two NULs), the units
// convert as one text (surrogate pairs kept, a lone surrogate or a NUL unit
// adds nothing), cut at the last whole character that fits.
void p11_label_to_utf8(const uint8_t label[32], CK_UTF8CHAR out[32]);
// A text field of the key's record as PKCS#11 has it: the bytes up to the
// first NUL, blanks after.
void p11_blank_pad(const uint8_t* in, size_t len, CK_UTF8CHAR* out);
// The token flags from the user PIN record.
CK_FLAGS p11_token_flags(const uint8_t pin[P11_PIN_RECORD_LEN]);
// The answer of C_GetTokenInfo from the kernel's record (4-byte counters),
// the PIN record and the configured PIN lengths.
void p11_build_token_info(const uint8_t record[TQ_SLOT_TOKENINFO_LEN],
                          const uint8_t pin[P11_PIN_RECORD_LEN], CK_ULONG maxPinLen,
                          CK_ULONG minPinLen, CK_TOKEN_INFO* info);

// Opens the slot's key by its device name and slot number: CKR_SLOT_ID_INVALID
// for 4 and above, CKR_DEVICE_REMOVED when the slot is not present, else the
// kernel's answer.
CK_RV GetDeviceHandle(CK_SLOT_ID slot, void** hDevice);
// Reads a slot's token information and user PIN record from its key into
// local buffers; the device opened for it is closed on every path. CKR_OK,
// CKR_SLOT_ID_INVALID, CKR_DEVICE_REMOVED or the kernel's code.
CK_RV SlotApi_GetTokenInfoFromDev(CK_SLOT_ID slot, uint8_t record[TQ_SLOT_TOKENINFO_LEN],
                                  uint8_t pin[P11_PIN_RECORD_LEN]);
// The token check of the frame: the key's token information read with the
// session's device handle and written into the slot's record.
CK_RV SlotApi_GetTokenInfoBySession(CK_SLOT_ID slot, void* hDevice);

#endif
