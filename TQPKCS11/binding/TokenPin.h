// The user PIN on the key before the operations that need it: through the
// PIN dialog of the flow library, or with a PIN cached in the token kernel
// ([PIN] CachePIN of the table, binding/TokenKernel.h).
#ifndef TQ_P11_TOKEN_PIN_H
#define TQ_P11_TOKEN_PIN_H

#include "TQPkcs11.h"

// The key's security level once the user PIN is verified.
#define P11_LEVEL_USER 3UL

// Verifies the user PIN on the key, whatever its state: 0, or 0x10000001
// (TQ_ERROR_FAILED) when the dialog is cancelled, no PIN is cached, the key
// refuses it or nothing is bound.
CK_ULONG PKCSVerifyUserPin(void* device);

// How many PIN assurances have failed in this process: a call that sees the
// count move failed to have the user PIN on the key (TokenCheck.h tells
// whether the key's PIN state has ended).
unsigned long p11_pin_failures();

// 0 when the key's state already meets level 3, else PKCSVerifyUserPin.
CK_ULONG p11_assure_user_pin(void* device);

// The PIN of a host's write of a token certificate or public key: a
// session logged in as the user (state 1 or 3) writes under the key's PIN
// state (p11_assure_user_pin: no PIN while the key holds the user PIN
// verified); any other session's write assures the PIN (PKCSVerifyUserPin),
// whoever left the key verified.
CK_ULONG p11_assure_write_pin(void* device, CK_STATE state);

// CKR_USER_NOT_LOGGED_IN for a failed assurance (0x10000001), where it
// reaches the host; any other code unchanged.
CK_RV p11_pin_code_to_host(CK_ULONG code);

#endif
