// Saving and restoring the one operation running in a session
// (C_GetOperationState, C_SetOperationState). A saved state is, little-endian
// with 64-bit words:
//   0  the session's state (CK_STATE) when saved
//   8  the kind: 1 encrypt, 2 decrypt, 3 digest, 4 sign, 5 verify
//   16 L, the length of what follows up to the tag: record + context +
//      parameter bytes
//   24 the context record (56 bytes; 48 for a digest), its key and pointer
//      fields written as zero, its padding zero
//   .. the context's own bytes, then the mechanism parameter's
//   .. a 32-byte HMAC-SHA-256 tag over all bytes before it, keyed by 32
//      random bytes of this process drawn at C_Initialize
// A state carries values only: contexts whose mechanism holds a kernel hash
// object or a buffer (every digest, the HMACs and the hash-then-sign
// mechanisms) are never saved.
#ifndef TQ_P11_OP_STATE_H
#define TQ_P11_OP_STATE_H

#include "P11Session.h"
#include "TQPkcs11.h"

// The tag key: drawn anew by C_Initialize (false when the system's random
// source fails; saving then answers CKR_STATE_UNSAVEABLE), wiped by
// C_Finalize, so that a state of another process or of before the
// C_Finalize fails its tag.
bool session_state_key_new();
void session_state_key_wipe();
// The tag of len bytes under this process's key (the field tests of the fuzz
// target reach past it with this): false without a key.
bool session_state_tag(const CK_BYTE* data, CK_ULONG len, CK_BYTE tag[32]);

// The state of the session's one operation, or with length_only its size
// (0 and CKR_OK when none runs). CKR_STATE_UNSAVEABLE during a search, with
// more than one operation (the length query too) or for an operation that
// cannot be saved; CKR_BUFFER_TOO_SMALL with the size. The operation keeps
// running.
CK_RV session_mgr_get_op_state(p11_session* session, CK_BBOOL length_only, CK_BYTE* state,
                               CK_ULONG* state_len);
// Continues a saved operation in the session: the tag, then every field and
// the key are checked before the session's running operations end and the
// saved one is installed; any failure leaves the session as it was.
// CKR_SAVED_STATE_INVALID, CKR_KEY_NEEDED, CKR_KEY_NOT_NEEDED,
// CKR_KEY_HANDLE_INVALID, CKR_KEY_FUNCTION_NOT_PERMITTED.
CK_RV session_mgr_set_op_state(p11_session* session, CK_OBJECT_HANDLE encryption_key,
                               CK_OBJECT_HANDLE authentication_key, const CK_BYTE* state,
                               CK_ULONG state_len);

#endif
