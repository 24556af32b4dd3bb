// What a token object stands for on the key, and the one test of whether the
// key still holds it.
//
// A token object read off the key, generated or written there (on_key)
// stands for exactly one thing: its container (by name), its card key index
// there, and its content. A certificate's content is its DER (CKA_VALUE): the
// key holds it while its container holds the index, says a certificate was
// written (status 2 or 5) and keeps exactly that certificate at the index. A
// key's content is its pair's public values (CKA_MODULUS and
// CKA_PUBLIC_EXPONENT, or CKA_SM2_X and CKA_SM2_Y, leading zero bytes
// aside): the key holds it while its container holds a pair of that index
// with those values. Labels, IDs, flags and records are not part of it. A
// pair whose public key was destroyed (its container's mark,
// TQContainerAttr.h) holds its private key alone: no public key or
// certificate of it.
//
// Every rule about token objects goes through these calls:
//   the load keeps a listed object whose identity equals one it reads
//   (p11_identity_same: the listed one keeps its handle and takes the new
//   attributes) and asks object_mgr_token_held for each listed object it
//   did not meet; a search asks it for every listed object
//   (token/LoadTokenObjects.h); every call that changes the key or starts
//   work with a key asks it first (obj_mgr/ObjMgr.h: object_mgr_find_current
//   and object_mgr_check_key, which drop what is no longer held), but the
//   start of a signature, which takes the session's last read of the key
//   (object_mgr_token_read, obj_mgr/KeyHoldings.h); every RSA and SM2
//   signature and every RSA decryption is checked against the key object's
//   content before it is handed over (p11_identity_signed_rsa,
//   p11_identity_signed_sm2, p11_identity_decrypted_rsa), an SM2
//   decryption's pair asked of the key once it decrypted; a call that
//   computed with its operation's key and failed asks the key whether it
//   still holds the key object (the frame: P11Frame::keyStillHeld).
#ifndef TQ_P11_TOKEN_IDENTITY_H
#define TQ_P11_TOKEN_IDENTITY_H

#include <vector>

#include "obj_mgr/ObjSession.h"
#include "object/P11Object.h"

struct p11_identity
{
    CK_SLOT_ID slot;
    CK_ULONG cls;  // CKO_CERTIFICATE, CKO_PUBLIC_KEY or CKO_PRIVATE_KEY
    char container[260];
    CK_ULONG key_index;
    // A certificate's DER; a key's two public numbers, each with its length
    // in front.
    std::vector<CK_BYTE> content;
};

// What the object stands for; false when it stands for nothing on the key
// (not on_key, or not a certificate or an RSA or SM2 key).
bool p11_identity_of(const p11_object* obj, p11_identity* out);
// The same thing: slot, class, container, index and content alike.
bool p11_identity_same(const p11_identity& a, const p11_identity& b);
// The same pair: a key of either class and the other half of it.
bool p11_identity_same_pair(const p11_identity& a, const p11_identity& b);

enum p11_held
{
    P11_HELD,      // the key holds it (or it stands for nothing on the key)
    P11_GONE,      // its container, its index there or its certificate is gone
    P11_REPLACED,  // another certificate or pair stands at its place
    P11_UNREAD     // the key could not be read: not known
};
// Asks the key through the session's device. A pair it finds held goes
// into the session's holdings (obj_mgr/KeyHoldings.h), what it finds gone
// or replaced out of every session's.
p11_held object_mgr_token_held(obj_session* sess, const p11_object* obj);
// P11_HELD when the session's last read of its key found it held (the
// start of a signature, whose signatures are checked); else the key asked.
p11_held object_mgr_token_read(obj_session* sess, const p11_object* obj);
// Gone or replaced: the object stands for nothing the key holds. Every
// call but C_DestroyObject answers the two alike; destroying an object whose
// thing is gone erases nothing and is done, one whose place another took
// erases nothing and is refused.
inline bool p11_not_held(p11_held h)
{
    return h == P11_GONE || h == P11_REPLACED;
}

// A card key's public values as its objects take them (the load and the
// test above read them alike): the modulus and the exponent's last 4 bytes,
// or X and Y, with the bit length. False for a blob of another size or a
// length out of range.
struct p11_public_values
{
    CK_ULONG bits;
    CK_BYTE first[256];  // modulus or X
    CK_ULONG first_len;
    CK_BYTE second[256];  // public exponent or Y
    CK_ULONG second_len;
};
bool p11_card_public_values(void* key, CK_ULONG container_type, p11_public_values* out);

// Drops an object the key no longer holds with its handle; a private key
// takes the listed objects of its pair with it (its public key: the same
// container, index and public values). A public key goes alone: its pair may
// stay with its private key (a public key destroyed by another process). The
// object is freed.
void object_mgr_drop_unheld(p11_object* obj);

// Whether a k-byte RSA signature is the key object's: its public values take
// it to the bytes the key was handed (k bytes, signed raw) or to a type-1
// block ending with them (the key padded them, after the DigestInfo it puts
// before a digest).
bool p11_identity_signed_rsa(const p11_object* key, const CK_BYTE* handed, CK_ULONG len, CK_ULONG k,
                             const CK_BYTE* sig);
// Whether the k bytes m are the key object's RSA decryption of the k-byte
// c (below its modulus): its public values take m back to c.
bool p11_identity_decrypted_rsa(const p11_object* key, const CK_BYTE* c, CK_ULONG k,
                                const CK_BYTE* m);
// Whether r || s is the key object's SM2 signature of the message.
bool p11_identity_signed_sm2(const p11_object* key, const CK_BYTE* msg, CK_ULONG len,
                             const CK_BYTE rs[64]);

#endif
