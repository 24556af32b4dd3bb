/*
 * Splits an encrypted key envelope into pointers to its parts without copying or decrypting
 * anything. The RSA form is walked by a table of decoders over a shrinking byte range; the SM2
 * form is a single OCTET STRING whose header is tested first. Outputs are written only after the
 * whole parse has succeeded, and null outputs are skipped.
 */
#include "der/CfcaEnvelope.h"

#include "der/BerCodec.h"

namespace
{
// The signature shared by the BerCodec decoders, which lets one loop run them from a table.
typedef CK_RV (*Decoder)(const CK_BYTE*, CK_ULONG, const CK_BYTE**, CK_ULONG*, CK_ULONG*);
}

CK_RV ber_decode_EVPPrivateKey_CFCA(const CK_BYTE* envelope, CK_ULONG envelope_len,
                                    const CK_BYTE** first_oid, CK_ULONG* first_oid_len,
                                    const CK_BYTE** second_oid, CK_ULONG* second_oid_len,
                                    const CK_BYTE** enc_session_key, CK_ULONG* enc_session_key_len,
                                    const CK_BYTE** enc_priv_key, CK_ULONG* enc_priv_key_len)
{
    if (envelope == nullptr || envelope_len == 0)
        return CKR_FUNCTION_FAILED;
    const CK_BYTE* seq = nullptr;
    CK_ULONG left = 0;
    CK_RV rv = ber_decode_SEQUENCE(envelope, envelope_len, &seq, &left, nullptr);
    if (rv != CKR_OK)
        return rv;
    // The table order is the element order of the envelope; content and length use the same index.
    static const Decoder decoders[5] = {ber_decode_INTEGER, ber_decode_OBJECT_IDENTIFIER,
                                        ber_decode_OBJECT_IDENTIFIER, ber_decode_OCTET_STRING,
                                        ber_decode_OCTET_STRING};
    const CK_BYTE* content[5] = {};
    CK_ULONG length[5] = {};
    for (int i = 0; i < 5; ++i)
    {
        CK_ULONG field = 0;
        if ((rv = decoders[i](seq, left, &content[i], &length[i], &field)) != CKR_OK)
            return rv;
        // The field length includes the header, so seq lands on the next tag and left stays the
        // rest of the SEQUENCE.
        seq += field;
        left -= field;
    }
    const CK_BYTE** ptrOut[4] = {first_oid, second_oid, enc_session_key, enc_priv_key};
    CK_ULONG* lenOut[4] = {first_oid_len, second_oid_len, enc_session_key_len, enc_priv_key_len};
    for (int i = 0; i < 4; ++i)
    {
        // Index 0 is the version, which is not returned, hence i + 1.
        if (ptrOut[i] != nullptr)
            *ptrOut[i] = content[i + 1];
        if (lenOut[i] != nullptr)
            *lenOut[i] = length[i + 1];
    }
    return CKR_OK;
}

CK_RV ber_decode_SM2Envelope_CFCA(const CK_BYTE* envelope, CK_ULONG envelope_len,
                                  const CK_BYTE** ciphertext, CK_ULONG* ciphertext_len)
{
    // Only the one-byte long form 04 81 L is this envelope.
    if (envelope == nullptr || envelope_len < 3 || envelope[0] != BER_TAG_OCTET_STRING ||
        envelope[1] != 0x81 || envelope[2] < CFCA_SM2_MIN_CIPHERTEXT)
        return CKR_ARGUMENTS_BAD;
    const CK_BYTE* content = nullptr;
    CK_ULONG len = 0;
    // Checks that the L bytes are really there: 04 81 60 needs at least 3 + 96 = 99 bytes.
    if (ber_decode_OCTET_STRING(envelope, envelope_len, &content, &len, nullptr) != CKR_OK)
        return CKR_ARGUMENTS_BAD;
    if (ciphertext != nullptr)
        *ciphertext = content;
    if (ciphertext_len != nullptr)
        *ciphertext_len = len;
    return CKR_OK;
}
