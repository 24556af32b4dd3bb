// What the login and PIN calls share: the one PIN-length rule, the dialog
// request and the signal to the key manager after a user-PIN change.
#ifndef TQ_P11_SESSION_PIN_H
#define TQ_P11_SESSION_PIN_H

#include "TQPkcs11.h"

// [PIN] MinPinLen and MaxPinLen as the token information gives them.
void p11_pin_lengths(CK_ULONG* minLen, CK_ULONG* maxLen);
// The range C_Login, C_InitPIN and C_SetPIN test: the configured one, or 6
// to 32 when MaxPinLen is 0 or below MinPinLen.
bool p11_pin_length_ok(CK_ULONG len, CK_ULONG minLen, CK_ULONG maxLen);
// An empty PIN, or the 10-byte marker PIN: the holder types it in the PIN
// dialog.
bool p11_pin_asks_dialog(const CK_UTF8CHAR* pin, CK_ULONG len);
// The officer's PIN record on the key has no tries left.
bool p11_so_pin_locked(void* device);

// The processes of this user whose executable is the installed key manager
// (the link /proc/<pid>/exe names exactly that path); SIGWINCH goes to the
// one when there is exactly one. No shell, no PATH, nothing printed.
// Returns the count found.
int p11_signal_key_manager(const char* path);

#endif
