// The token objects of a key: each key pair in its containers as a public-key
// and a private-key object, each certificate written for one of those keys as
// a certificate object, read anew whenever a session opens (C_OpenSession).
// They go to the object manager's token lists; an object that stands for
// the same thing on the key as a listed one (obj_mgr/TokenIdentity.h)
// updates that one in place. Once the whole key has been read, each listed
// object of the slot that the load did not meet is asked of the key, and
// those it no longer holds are dropped with their handles: a handle never
// reaches a pair or a certificate other than its own.
#ifndef TQ_P11_LOAD_TOKEN_OBJECTS_H
#define TQ_P11_LOAD_TOKEN_OBJECTS_H

#include "TQPkcs11.h"
#include "obj_mgr/ObjSession.h"

// CKR_OK, or CKR_FUNCTION_FAILED when the container walk stops with another
// answer than "no more containers" (the objects read until then stay).
CK_RV load_token_objects(obj_session* sess, void* device, CK_SLOT_ID slot, CK_ULONG reserved);
// Before a search: each listed object of the slot is asked of the key
// (object_mgr_token_held), and those another process removed or replaced
// (a pair, or a certificate renewed at its index) go with their handles.
// The objects still held keep their attributes; what was made since is
// listed by the next session's load.
void refresh_token_objects(obj_session* sess, CK_SLOT_ID slot);
// Before a search that may find them (the user logged in; no CKA_LABEL or
// CKA_ID to match but an empty one; the class a private key's or none),
// once after each load of the slot: the pairs the key holds out of every
// container (earlier builds left pairs so) are listed as private keys with
// their public values and no label, ID or use, which a host may destroy
// (the pair is erased). They stand for their pair while no container holds
// its index (obj_mgr/TokenIdentity.h).
void list_pairs_out_of_containers(obj_session* sess, CK_SLOT_ID slot, const CK_ATTRIBUTE* tmpl,
                                  CK_ULONG count);
// At C_Finalize: what the loads remember of the slots holds no memory.
void load_token_objects_release();

// One key of a container as the objects take it.
struct p11_token_key
{
    CK_ULONG container_type;  // 1 RSA, 2 SM2
    CK_ULONG key_role;        // 1 exchange, 2 signature
    CK_ULONG bits;
    CK_ULONG key_index;
    const char* name;      // the container's name
    CK_ULONG name_len;     // with its NUL
    const CK_BYTE* first;  // modulus or X
    CK_ULONG first_len;
    const CK_BYTE* second;  // public exponent or Y
    CK_ULONG second_len;
};

// The certificate's values for its object.
struct p11_token_cert
{
    const CK_BYTE* serial;  // the DER INTEGER
    CK_ULONG serial_len;
    const CK_BYTE* subject;
    CK_ULONG subject_len;
    const CK_BYTE* issuer;
    CK_ULONG issuer_len;
    const CK_BYTE* der;
    CK_ULONG der_len;
};

// Builds one object and lists it (or updates the listed one in its place):
// CKR_OK, or the builder's error.
CK_RV AddPubKeyObjToPubList(obj_session* sess, CK_SLOT_ID slot, const p11_token_key* key);
CK_RV AddPrivKeyObjToPrivList(obj_session* sess, CK_SLOT_ID slot, const p11_token_key* key,
                              const CK_BYTE* subject, CK_ULONG subject_len);
CK_RV AddCertObjToPubList(obj_session* sess, CK_SLOT_ID slot, const p11_token_key* key,
                          const p11_token_cert* cert);

#endif
