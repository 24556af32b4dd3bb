// What a session knows of its key between calls, so that the token check
// reads the key only when the slot table says something changed: the table's
// add counter and the slot's serial number as they stood when the key last
// answered, and the key's own serial number as the session's device read it.
// A session whose key is gone keeps them: the slot holds a key again once
// the table shows another add or serial number there, or showed the slot
// empty in between, or (a key put back too fast for the key daemon to see it
// go) once the slot's key answers a new opening.
#ifndef TQ_P11_TOKEN_SEEN_H
#define TQ_P11_TOKEN_SEEN_H

#include <stdint.h>

#include "TQPkcs11.h"

#define P11_SEEN_SERIAL_LEN 16

struct p11_token_seen
{
    CK_BBOOL known;      // opened on a key the table listed
    CK_BBOOL gone;       // the session's device no longer reaches its key
    CK_BBOOL loss_seen;  // and the loss is known: the table showed the slot empty
                         // since, or a new opening of the slot's key answered
    CK_BBOOL has_key_serial;
    uint8_t generation;
    uint8_t table_serial[P11_SEEN_SERIAL_LEN];
    uint8_t key_serial[P11_SEEN_SERIAL_LEN];
};

#endif
