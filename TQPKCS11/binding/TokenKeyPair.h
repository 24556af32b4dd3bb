// RSA and SM2 key pairs on the key: generation into a container, the private
// key's operations (RSA signing, encryption and decryption; SM2 signing with
// e computed on the host, encryption and decryption), SM2 verification and
// SM3. The operations work on the calling session's key (its device) and on
// a key object's container and card key index (binding/TokenContainer.h).
#ifndef TQ_P11_TOKEN_KEY_PAIR_H
#define TQ_P11_TOKEN_KEY_PAIR_H

#include "TQPkcs11.h"
#include "obj_mgr/ObjSession.h"
#include "object/P11Object.h"

// The 210-byte input of Z: ENTL, the default user id of GM/T 0009, the
// curve's a, b, xG and yG, then the public key's X and Y.
#define P11_SM2_Z_INPUT_LEN 210
void p11_sm2_z_input(const CK_BYTE x[32], const CK_BYTE y[32], CK_BYTE out[P11_SM2_Z_INPUT_LEN]);

// Key generation from the templates of C_GenerateKeyPair. The private
// template's CKA_LABEL names the container (binding/TokenContainer.h: the
// name rule; a random UUID for an empty label) and is required; KeySpec 2
// when CKA_DECRYPT is FALSE and CKA_SIGN TRUE, else 1, and a CKA_ID ending
// in "#1" or "#2" decides over that. RSA needs CKA_MODULUS_BITS (1024 or
// 2048, else CKR_KEY_SIZE_RANGE) and CKA_PUBLIC_EXPONENT in the public
// template, SM2 CKA_SM2_BITS (CKR_TEMPLATE_INCOMPLETE otherwise). The key's
// values (modulus and a 4-byte exponent, or X and Y), CKA_LOCAL and the
// public key's CKA_LABEL are written into the templates; key_index and
// container_name (260 bytes) receive the card key index and the container
// as the kernel names it.
CK_RV token_specific_rsa_generate_keypair(obj_session* sess, attr_template* publ,
                                          attr_template* priv, CK_ULONG* key_index,
                                          char* container_name);
CK_RV token_specific_sm2_generate_keypair(obj_session* sess, attr_template* publ,
                                          attr_template* priv, CK_ULONG* key_index,
                                          char* container_name);

// A key pair of the algorithm (TQALG_RSA, TQALG_SM2), size and KeySpec made
// on the key and bound into the container name (p11_container_for_key: an
// existing key pair in that role is never replaced; a container made here is
// deleted again on a failure, with the key pair generated into it). blob
// (1024 bytes of room) receives the public-key blob, at most 520 bytes for
// RSA and 136 for SM2. No other container is touched. CKR_OK;
// CKR_USER_NOT_LOGGED_IN when the user PIN could not be assured before
// anything was written; CKR_TEMPLATE_INCONSISTENT when the name is taken by a
// container that cannot take the pair; CKR_FUNCTION_FAILED.
CK_RV generate_key_pair(void* device, CK_BYTE* blob, CK_ULONG* blob_len, CK_ULONG* key_index,
                        CK_ULONG alg_id, CK_ULONG bits, CK_ULONG key_spec, const char* name,
                        char* container_name);

// direction 1 encrypts, any other value decrypts; padding is the kernel's
// padding scheme (key attribute 8). A public key without a container
// encrypts on the host (binding/HostPublicKey.h: RSA raw only, a block not
// below the modulus CKR_DATA_LEN_RANGE). A failed PIN assurance returns
// CKR_USER_NOT_LOGGED_IN, any other failure CKR_FUNCTION_FAILED.
CK_RV token_specific_rsa_crypt(obj_session* sess, CK_ULONG padding, const CK_BYTE* in,
                               CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len,
                               const p11_object* key, CK_ULONG direction);
CK_RV token_specific_sm2_crypt(obj_session* sess, const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out,
                               CK_ULONG* out_len, const p11_object* key, CK_ULONG direction);

// A key object's card key held open for one signing operation, from its
// init to its end: the kernel's key handle, its length and, for SM2, Z of
// its public point. Each signature then sends the key its signing command
// alone (opening a container reads the container file; the length and the
// point are reads of their own). It names the container and card key index
// it was opened for: an object that names another is signed as if nothing
// were held. No secret is in it.
struct p11_held_key
{
    void* handle;  // null: nothing held
    CK_ULONG bits;
    CK_ULONG key_index;
    char container_name[260];
    CK_BBOOL has_z;
    CK_BYTE z[32];
};
// Opens the object's card key (p11_open_object_key), reads its length and,
// for an SM2 key, its point for Z: CKR_OK, or CKR_FUNCTION_FAILED with
// nothing held.
CK_RV p11_held_key_open(obj_session* sess, const p11_object* key, bool sm2, p11_held_key* out);
// A card key opened elsewhere (its handle set), made ready for a signing of
// its kind: its length read, or for SM2 its Z (bits 0 and has_z FALSE: not
// read yet). On failure it is closed.
CK_RV p11_held_key_ready(obj_session* sess, p11_held_key* held, bool sm2);
// Closes the held handle, if any; the record is zeroed.
void p11_held_key_close(p11_held_key* held);
// The held key when it was opened for this object (its container and card
// key index), else null.
const p11_held_key* p11_held_key_for(const p11_held_key* held, const p11_object* key);

// hash_id 0 signs the prepared data as given, a digest id (4 to 7, 16) the
// digest in its DigestInfo. With held (the operation's key, for this very
// object) no container is opened; a key that refuses the signature for the
// security state (another process may have reset it) gets the PIN assured
// and is asked once more.
CK_RV token_specific_rsa_sign(obj_session* sess, CK_ULONG hash_id, const CK_BYTE* data,
                              CK_ULONG len, CK_BYTE* sig, CK_ULONG* sig_len, const p11_object* key,
                              const p11_held_key* held = nullptr);
// r || s (64 bytes) of e = SM3(Z || message).
CK_RV token_specific_sm2_sign(obj_session* sess, CK_ULONG reserved, const CK_BYTE* msg,
                              CK_ULONG len, CK_BYTE* sig, CK_ULONG* sig_len, const p11_object* key,
                              const p11_held_key* held = nullptr);
// r || s against e = SM3(Z || message), on the key's container or, for a
// public key without one, on the host: CKR_OK; CKR_SIGNATURE_INVALID when it
// does not verify; CKR_FUNCTION_FAILED when no verification could be made.
CK_RV token_specific_sm2_verify(obj_session* sess, const CK_BYTE* msg, CK_ULONG len,
                                const CK_BYTE* sig, CK_ULONG sig_len, const p11_object* key);
CK_RV token_specific_sm3_hash(obj_session* sess, const CK_BYTE* data, CK_ULONG len, CK_BYTE* out,
                              CK_ULONG* out_len);

#endif
