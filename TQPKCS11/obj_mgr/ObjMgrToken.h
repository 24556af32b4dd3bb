// What the object manager keeps on the key for token objects: the PKCS
// object-info record of each card key index (the CKA_ID, CKA_SUBJECT and
// usage flags that key containers do not hold), the keys and certificates
// hosts create as token objects written into key containers, the searches
// that pair a key or certificate with its other half, and the removal of
// what a token object stands for on the key. Every call works through the
// session's device (obj_session::device) and the bound kernel
// (binding/TokenKernel.h).
#ifndef TQ_P11_OBJ_MGR_TOKEN_H
#define TQ_P11_OBJ_MGR_TOKEN_H

#include "obj_mgr/ObjSession.h"
#include "object/P11Object.h"

// The object-info record: CKA_ID (64 bytes, read back up to its first zero
// byte), CKA_SUBJECT (64 bytes), the usage bits (8 bytes, little-endian).
#define P11_RECORD_LEN        136
#define P11_RECORD_ID_LEN     64
#define P11_RECORD_SUBJECT_AT 64
#define P11_RECORD_USAGE_AT   128

// The attribute of each usage bit, bit 0 first (18 of them).
extern const CK_ATTRIBUTE_TYPE p11_usage_bits[18];

// True when the record's usage bits count as not set: the low 32 bits all
// ones, or no bit at all (a record that was never written, the key's file
// starting zeroed, or that was erased with its container).
bool p11_record_usage_unset(const CK_BYTE record[P11_RECORD_LEN]);

// The record of a card key index (1 to 31) through the device.
CK_RV p11_record_read(void* device, CK_ULONG index, CK_BYTE record[P11_RECORD_LEN]);
// All 136 bytes of the record of the index: CKR_OK or CKR_FUNCTION_FAILED.
CK_RV p11_record_write(void* device, CK_ULONG index, const CK_BYTE record[P11_RECORD_LEN]);
// The record over an array of attributes with room: the stored CKA_ID when
// it holds "#1" or "#2"; for keys (key) also a stored CKA_SUBJECT and the
// flags of the usage bits unless those are unset. An element too short for
// the stored value keeps its own. (The parser of a record read off the key.)
CK_RV p11_record_apply(const CK_BYTE record[P11_RECORD_LEN], bool key, CK_ATTRIBUTE* array,
                       CK_ULONG count);

// Record writers: a private key's record composed anew, a public key's
// merged into the stored one, the attributes a host changed. Each needs the
// device and the current record; the first two, written within the write of
// their key, need the key's PIN state (p11_assure_user_pin). CKR_OK or
// CKR_FUNCTION_FAILED: the write they belong to then fails, the key as it
// was.
CK_RV object_mgr_save_PriKeyObject(obj_session* sess, const p11_object* obj);
CK_RV object_mgr_save_PubKeyObject(obj_session* sess, const p11_object* obj);
CK_RV object_mgr_update_key_attribute_value(obj_session* sess, CK_ULONG index, CK_ULONG reserved,
                                            const CK_ATTRIBUTE* array, CK_ULONG count);
// The same for a token key whose attributes have just been changed: a public
// key's record that holds none of its own flags yet first takes them all
// from the object, so the flags the host did not change read back as they
// were.
CK_RV object_mgr_update_key_record(obj_session* sess, const p11_object* obj,
                                   const CK_ATTRIBUTE* array, CK_ULONG count);

// Record readers over an array of attributes with room (each element's
// pValue and ulValueLen; a CKA_ID element needs 64 bytes, a flag one byte):
// the stored CKA_ID when it holds "#1" or "#2"; for keys also CKA_SUBJECT
// and the flags of the usage bits unless those are unset. CKR_FUNCTION_FAILED
// without a device or a readable record, the array then unchanged.
CK_RV object_mgr_load_Key_attribute_value(obj_session* sess, CK_ULONG index, CK_ULONG reserved,
                                          CK_ATTRIBUTE* array, CK_ULONG count);
CK_RV object_mgr_load_cert_attribute_value(obj_session* sess, CK_ULONG index, CK_ATTRIBUTE* array,
                                           CK_ULONG count);

// A token certificate into the container of its public key (key_role 2 the
// signature key, 1 the exchange key): the container's status read (4 or 5)
// and the PIN assured before the certificate is written, then status 4
// becomes 2 or 5.
CK_RV save_x509_certificate_for_csp(void* device, p11_object* cert, CK_ULONG key_role,
                                    const char* container_name);
// A token RSA or SM2 private key into a container of the name (KeySpec,
// bits for RSA, private_flag TRUE): imported into a free card key index and
// bound; the object gets the card key index and the container's name. A
// listed private key of the same value: RSA fails with that key's index and
// container, SM2 takes them and succeeds without writing. A public key
// (private_flag FALSE) fails: the key keeps none without its pair (the
// object manager binds one to its private key instead). A name whose
// container cannot take the pair (p11_container_for_key) is
// CKR_TEMPLATE_INCONSISTENT, other failures CKR_FUNCTION_FAILED.
// then: a step of the write once the object has the pair's index (its
// object record): when it fails, a pair written here goes again (and a
// container made for it), and the call answers the step's code.
struct p11_written_step
{
    CK_RV (*run)(void* data, p11_object* obj);
    void* data;
};
CK_RV save_rsa_key_for_csp(void* device, p11_object* obj, CK_ULONG key_spec, const char* name,
                           CK_ULONG bits, CK_BBOOL private_flag,
                           const p11_written_step* then = nullptr);
CK_RV save_sm2_key_for_csp(void* device, p11_object* obj, CK_ULONG key_spec, const char* name,
                           CK_ULONG reserved, CK_BBOOL private_flag,
                           const p11_written_step* then = nullptr);
// Takes a pair the call wrote, bound in the named container, off the key
// again: erased, and its container with it when it held that pair alone,
// else its index out of the container; then the index's record as it was
// (record, when given).
void p11_erase_written_pair(void* device, CK_ULONG index, const char* container,
                            const CK_BYTE* record);
// The kernel's R_RSA_PRIVATE_KEY (1416 bytes) of an RSA private key object:
// all eight components required, each within its field.
CK_RV rsa_convert_private_key(const p11_object* obj, CK_BYTE* blob, CK_ULONG* blob_len);

// Pair searches over what the session may see: the first hit, or FALSE. The
// host's own search on the session is left as it is.
CK_BBOOL find_public_key_object_by_certificate(obj_session* sess, const p11_object* cert,
                                               CK_ULONG reserved, p11_object** out);
CK_BBOOL find_public_key_object_by_privateObj(obj_session* sess, const p11_object* priv,
                                              CK_ULONG reserved, CK_ULONG key_type,
                                              p11_object** out);
CK_BBOOL find_private_key_object_by_publicObj(obj_session* sess, const p11_object* publ,
                                              CK_ULONG reserved, CK_ULONG key_type,
                                              p11_object** out);

// Removes what a token object stands for on the key, after the PIN (for a
// pair the session generated, the PIN rule of its generation: the key's PIN
// state first): a private key its pair (erased, its index out of its
// container with its certificate and record); a certificate the certificate
// of its card key index; a public key that certificate too, and its
// container's mark that the pair's public key is gone (TQContainerAttr.h).
// The pair stays until its private key goes. CKR_OK without a session or
// for an object without a card key; a failed assurance 0x10000001;
// CKR_FUNCTION_FAILED when the key refuses.
CK_RV delete_token_object(obj_session* sess, const p11_object* obj);

#endif
