/*
 * Runs RSA and SM2 public-key operations in software from the attribute values held in a key
 * object. Each operation fetches its values through valueOf, builds a library context from them,
 * computes, and releases the context before returning, so no key state outlives a call. The
 * operations do not test p11_key_on_host themselves; choosing this route is the caller's part.
 */
#include "binding/HostPublicKey.h"

#include <cstring>
#include <vector>

#include <mbedtls/rsa.h>

#include "sm2.h"

namespace
{
const CK_ULONG kSm2Coord = SM2_COORD_LEN;
const CK_ULONG kSm2Overhead = 96;  // C1 without its 04, and C3

// The attribute's bytes; false when it is absent or empty.
bool valueOf(const p11_object* key, CK_ATTRIBUTE_TYPE type, const CK_BYTE** p, CK_ULONG* n)
{
    attr_entry* e = nullptr;
    // The outputs are written only on success, and *p points at the attribute's own bytes, not a
    // copy, so it must not outlive them.
    if (key == nullptr || !template_attribute_find(key->tmpl, type, &e) || e->pValue == nullptr ||
        e->ulValueLen == 0)
        return false;
    *p = static_cast<const CK_BYTE*>(e->pValue);
    *n = e->ulValueLen;
    return true;
}

// The SM2 public key of the object's two 32-byte coordinates.
class Sm2Public
{
public:
    explicit Sm2Public(const p11_object* key)
    {
        const CK_BYTE *x = nullptr, *y = nullptr;
        CK_ULONG xn = 0, yn = 0;
        // sm2_pubkey_read_binary is given no lengths, so both coordinates must be exactly 32 bytes
        // before it runs; one stored as 31 bytes is refused, not padded.
        m_ok = sm2_init(&m_ctx) == 0 && valueOf(key, CKA_SM2_X, &x, &xn) &&
               valueOf(key, CKA_SM2_Y, &y, &yn) && xn == kSm2Coord && yn == kSm2Coord &&
               sm2_pubkey_read_binary(&m_ctx, x, y) == 0;
    }
    ~Sm2Public() { sm2_free(&m_ctx); }
    // The destructor frees what m_ctx holds, so a copy would free it twice.
    Sm2Public(const Sm2Public&) = delete;
    Sm2Public& operator=(const Sm2Public&) = delete;
    bool Ok() const { return m_ok; }
    sm2_context* Get() { return &m_ctx; }

private:
    sm2_context m_ctx;
    bool m_ok;
};
}  // namespace

bool p11_key_on_host(const p11_object* key)
{
    return key != nullptr && key->container_name[0] == '\0';
}

CK_RV p11_host_rsa_public(const p11_object* key, const CK_BYTE* in, CK_ULONG k, CK_BYTE* out)
{
    const CK_BYTE *n = nullptr, *e = nullptr;
    CK_ULONG nLen = 0, eLen = 0;
    if (in == nullptr || out == nullptr || !valueOf(key, CKA_MODULUS, &n, &nLen) ||
        !valueOf(key, CKA_PUBLIC_EXPONENT, &e, &eLen))
        return CKR_FUNCTION_FAILED;
    mbedtls_rsa_context rsa;
    mbedtls_rsa_init(&rsa, MBEDTLS_RSA_PKCS_V15, 0);
    CK_RV rv = CKR_FUNCTION_FAILED;
    // Only the modulus and exponent are imported. The length test comes last and keeps the
    // subtraction below from wrapping.
    if (mbedtls_rsa_import_raw(&rsa, n, nLen, nullptr, 0, nullptr, 0, nullptr, 0, e, eLen) == 0 &&
        mbedtls_rsa_complete(&rsa) == 0 && mbedtls_rsa_check_pubkey(&rsa) == 0 &&
        mbedtls_rsa_get_len(&rsa) <= k)
    {
        // A modulus given with leading zero bytes: the block's own leading
        // bytes must be zero too.
        const CK_ULONG lead = k - mbedtls_rsa_get_len(&rsa);
        // With k = 257 and a 256-byte modulus, lead is 1: in[0] must be 0, and the result fills
        // out[1] to out[256].
        CK_ULONG i = 0;
        while (i < lead && in[i] == 0)
            ++i;
        // A nonzero leading byte puts the block above the modulus, so it takes the code
        // mbedtls_rsa_public itself gives for that.
        const int rc = i < lead ? MBEDTLS_ERR_RSA_PUBLIC_FAILED + MBEDTLS_ERR_MPI_BAD_INPUT_DATA
                                : mbedtls_rsa_public(&rsa, in + lead, out + lead);
        memset(out, 0, lead);
        rv = rc == 0 ? CKR_OK
             : rc == MBEDTLS_ERR_RSA_PUBLIC_FAILED + MBEDTLS_ERR_MPI_BAD_INPUT_DATA
                 ? CKR_DATA_LEN_RANGE
                 : CKR_FUNCTION_FAILED;
    }
    mbedtls_rsa_free(&rsa);
    return rv;
}

CK_RV p11_host_sm2_verify(const p11_object* key, const CK_BYTE* msg, CK_ULONG len,
                          const CK_BYTE rs[64])
{
    // A null message is accepted with length 0, as an empty message can be signed too.
    if ((msg == nullptr && len > 0) || rs == nullptr)
        return CKR_FUNCTION_FAILED;
    Sm2Public pub(key);
    unsigned char e[32];
    if (!pub.Ok() || hash_msg_with_user_id(pub.Get(), msg, len, default_user_id,
                                           SM2_DEFAULT_USER_ID_LEN, e) != 0)
        return CKR_FUNCTION_FAILED;
    const int rc = sm2_verify(pub.Get(), e, sizeof e, rs, rs + 32);
    // Only a failed comparison condemns the signature; other errors give no verdict on it.
    return rc == 0                               ? CKR_OK
           : rc == MBEDTLS_ERR_ECP_VERIFY_FAILED ? CKR_SIGNATURE_INVALID
                                                 : CKR_FUNCTION_FAILED;
}

CK_RV p11_host_sm2_encrypt(const p11_object* key, const CK_BYTE* msg, CK_ULONG len, CK_BYTE* out,
                           CK_ULONG* out_len)
{
    if (msg == nullptr || len == 0 || out == nullptr || out_len == nullptr)
        return CKR_FUNCTION_FAILED;
    // A 10-byte message needs 106 bytes. The size is reported before the key is looked at.
    if (*out_len < len + kSm2Overhead)
    {
        *out_len = len + kSm2Overhead;
        return CKR_BUFFER_TOO_SMALL;
    }
    Sm2Public pub(key);
    if (!pub.Ok())
        return CKR_FUNCTION_FAILED;
    // crypto-sm writes 04 || C1 || C2 || C3.
    std::vector<unsigned char> c(len + SM2_CIPHERTEXT_OVERHEAD);
    size_t n = c.size();
    // The fixed offsets below hold only if the output has exactly the expected length.
    if (sm2_encrypt(pub.Get(), msg, len, c.data(), &n, nullptr, nullptr) != 0 || n != c.size())
        return CKR_FUNCTION_FAILED;
    // For a 10-byte message, c[1..64] goes to out[0..63], c[75..106] to out[64..95] and c[65..74]
    // to out[96..105].
    memcpy(out, c.data() + 1, 2 * kSm2Coord);
    memcpy(out + 2 * kSm2Coord, c.data() + 1 + 2 * kSm2Coord + len, 32);
    memcpy(out + kSm2Overhead, c.data() + 1 + 2 * kSm2Coord, len);
    *out_len = len + kSm2Overhead;
    return CKR_OK;
}
