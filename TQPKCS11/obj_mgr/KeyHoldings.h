// What each session last read of its key: the key pairs its reads found
// held (obj_mgr/TokenIdentity.h: their identities), each with the card key
// that read opened, kept for the session's signings. A host command (open,
// log in, search, sign) then reads each pair once.
//
// The session's load starts its holdings afresh and notes every pair it
// reads; object_mgr_token_held notes the pairs it finds held and forgets
// what it finds gone or replaced; a dropped object is forgotten in every
// session. The holdings go when the session's key changes (its token check
// finds the table moved or the key lost) and when it closes.
//
// Only the start of a signature trusts them (object_mgr_token_read): every
// RSA and SM2 signature is checked against its key object before it is
// handed over, and a signing the key refuses asks the key afresh. Searches,
// destroys, changes, the other operations and restored states ask the key.
#ifndef TQ_P11_KEY_HOLDINGS_H
#define TQ_P11_KEY_HOLDINGS_H

#include "binding/TokenKeyPair.h"
#include "obj_mgr/TokenIdentity.h"

// The pair (a key's identity) as held by the session's key; its card key,
// when given (its handle not null), is taken over (an older one is closed).
// A certificate's identity is not kept.
void p11_holdings_note(obj_session* sess, const p11_identity& id, p11_held_key* key);
// Whether the session's last read found the object's identity held.
bool p11_holdings_known(const obj_session* sess, const p11_object* obj);
// Moves the card key noted for the object's pair out of the session's
// holdings (the identity stays known); false when none is there.
bool p11_holdings_take(obj_session* sess, const p11_object* obj, p11_held_key* out);
// No session of the process knows the pair held any more (either half
// names it); their card keys of it are closed.
void p11_holdings_forget(const p11_identity& id);
void p11_holdings_forget_object(const p11_object* obj);
// No session knows anything held at the identity's place (its slot,
// container and card key index) any more: what stood there was removed.
void p11_holdings_forget_place(const p11_identity& id);
// The session's holdings go, their card keys closed.
void p11_holdings_drop(const obj_session* sess);
// A forked child: every session's holdings go, the parent's card keys left
// open (they are the parent's).
void p11_holdings_abandon();
// C_Finalize: no holdings left, their memory given back.
void p11_holdings_release();

#endif
