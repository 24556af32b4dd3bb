// The CFCA encrypted key envelope that a bank's CA delivers for import.
//
// RSA form: SEQUENCE { INTEGER version, OBJECT IDENTIFIER, OBJECT IDENTIFIER,
// OCTET STRING session key encrypted under the container's exchange key,
// OCTET STRING private key encrypted with that session key }. The version and
// the two OIDs are not checked. SM2 form: an OCTET STRING 04 81 L of at least
// 96 bytes of SM2 ciphertext.
#ifndef TQ_P11_CFCA_ENVELOPE_H
#define TQ_P11_CFCA_ENVELOPE_H

#include "TQPkcs11.h"

// The RSA form: each of the five elements must lie within the SEQUENCE and
// the SEQUENCE within the envelope length; the outputs are the contents of the
// OIDs and OCTET STRINGs, pointing into the envelope. CKR_FUNCTION_FAILED for
// anything else.
CK_RV ber_decode_EVPPrivateKey_CFCA(const CK_BYTE* envelope, CK_ULONG envelope_len,
                                    const CK_BYTE** first_oid, CK_ULONG* first_oid_len,
                                    const CK_BYTE** second_oid, CK_ULONG* second_oid_len,
                                    const CK_BYTE** enc_session_key, CK_ULONG* enc_session_key_len,
                                    const CK_BYTE** enc_priv_key, CK_ULONG* enc_priv_key_len);

// The SM2 form: the L ciphertext bytes, which must lie within the envelope;
// CKR_ARGUMENTS_BAD for anything else.
CK_RV ber_decode_SM2Envelope_CFCA(const CK_BYTE* envelope, CK_ULONG envelope_len,
                                  const CK_BYTE** ciphertext, CK_ULONG* ciphertext_len);

// The shortest SM2 ciphertext: C1 (64 bytes) and C3 (32 bytes).
#define CFCA_SM2_MIN_CIPHERTEXT 0x60

#endif
