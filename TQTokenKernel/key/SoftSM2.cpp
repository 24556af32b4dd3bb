/*
 * Wraps the SM2 library for keys held in host memory, and for public-key work on behalf of card
 * keys. Each operation builds its own Sm2Context, loads the one key it needs and lets the
 * destructor free it, so no state passes between calls. Ciphertexts go in and out as C1 || C3 ||
 * C2, while the library works with 04 || C1 || C2 || C3; SoftSM2Reorder converts between them. The
 * length question is answered before any curve work.
 */
#include "key/SoftSM2.h"

#include <cstring>

#include "TQSecret.h"
#include "TQWipe.h"
#include "core/TokenHelp.h"
#include "sm2.h"

namespace
{
// Host randomness for the ephemeral and private keys: the operating system's
// secure source.
int hostRandom(void*, unsigned char* out, size_t len)
{
    // The library expects 0 for success; any failure of the source becomes -1 and stops the
    // operation that asked.
    return TokenHelp::GenerateRand(static_cast<unsigned long>(len), out) == 0 ? 0 : -1;
}

// An SM2 context freed on every path.
class Sm2Context
{
public:
    Sm2Context() { m_ok = sm2_init(&m_ctx) == 0; }
    ~Sm2Context() { sm2_free(&m_ctx); }
    // A failed sm2_init shows up as null here, so callers test the pointer and need no separate
    // state check.
    sm2_context* get() { return m_ok ? &m_ctx : nullptr; }

private:
    // A copy would free the same context contents a second time.
    Sm2Context(const Sm2Context&) = delete;
    Sm2Context& operator=(const Sm2Context&) = delete;
    sm2_context m_ctx;
    bool m_ok;
};

// A context holding the public key X || Y, or null when it is not on the curve.
sm2_context* withPublic(Sm2Context& c, const unsigned char* pub)
{
    sm2_context* ctx = c.get();
    if (ctx == nullptr || pub == nullptr ||
        sm2_pubkey_read_binary(ctx, pub, pub + TQ_SM2_PRIVATE_LEN) != 0)
        return nullptr;
    return ctx;
}

// Length answer of the provider calls: true when out can take size bytes now.
bool mayWrite(unsigned long size, const unsigned char* out, unsigned long* outLen, int* answer)
{
    if (outLen == nullptr)
    {
        *answer = 0;
        return false;
    }
    const unsigned long room = *outLen;
    *outLen = size;
    *answer = out == nullptr ? 1 : 0;
    return out != nullptr && room >= size;
}
}  // namespace

int SM2_GenKey(unsigned char* priv, unsigned char* pub)
{
    if (priv == nullptr || pub == nullptr)
        return 0;
    Sm2Context c;
    sm2_context* ctx = c.get();
    unsigned char point[SM2_PUBKEY_BINARY_LEN];
    size_t n = sizeof point;
    // The private key is written before the public point is exported, so a failure at the export
    // must still wipe priv.
    if (ctx == nullptr || sm2_gen_keypair(ctx, hostRandom, nullptr) != 0 ||
        mbedtls_mpi_write_binary(&ctx->d, priv, TQ_SM2_PRIVATE_LEN) != 0 ||
        sm2_pubkey_write_binary(ctx, point, &n) != 0 || n != sizeof point)
    {
        TQSecureWipe(priv, TQ_SM2_PRIVATE_LEN);
        return 0;
    }
    // Skips the leading format byte of the exported point, leaving X || Y.
    memcpy(pub, point + 1, TQ_SM2_PUBLIC_LEN);
    return 1;
}

int SM2_Encrypt(const unsigned char* pub, const unsigned char* in, unsigned long inLen,
                unsigned char* out, unsigned long* outLen)
{
    // The upper bound also keeps the additions of the overhead below from overflowing.
    if (in == nullptr || inLen == 0 || inLen > 0x100000)
        return 0;
    int answer = 0;
    if (!mayWrite(inLen + TQ_SM2_CIPHER_OVERHEAD, out, outLen, &answer))
        return answer;
    Sm2Context c;
    sm2_context* ctx = withPublic(c, pub);
    // crypto-sm writes 04 || C1 || C2 || C3.
    TQSecretBytes c123(inLen + SM2_CIPHERTEXT_OVERHEAD);
    size_t n = c123.size();
    if (ctx == nullptr || sm2_encrypt(ctx, in, inLen, c123.data(), &n, hostRandom, nullptr) != 0 ||
        n != c123.size())
        return 0;
    SoftSM2Reorder(c123.data() + 1, n - 1, out, true);
    return 1;
}

int SM2_Decrypt(const unsigned char* priv, const unsigned char* in, unsigned long inLen,
                unsigned char* out, unsigned long* outLen)
{
    // A ciphertext of exactly 96 bytes would carry an empty message and is refused.
    if (priv == nullptr || in == nullptr || inLen <= TQ_SM2_CIPHER_OVERHEAD || inLen > 0x100000)
        return 0;
    const unsigned long mlen = inLen - TQ_SM2_CIPHER_OVERHEAD;
    int answer = 0;
    if (!mayWrite(mlen, out, outLen, &answer))
        return answer;
    Sm2Context c;
    sm2_context* ctx = c.get();
    TQSecretBytes c123(inLen + 1);
    c123[0] = 0x04;
    SoftSM2Reorder(in, inLen, c123.data() + 1, false);
    // The message is decrypted into a wiping buffer and copied only on success, so a failed check
    // leaves out untouched.
    TQSecretBytes plain(mlen);
    size_t n = plain.size();
    if (ctx == nullptr || mbedtls_mpi_read_binary(&ctx->d, priv, TQ_SM2_PRIVATE_LEN) != 0 ||
        sm2_decrypt(ctx, c123.data(), c123.size(), plain.data(), &n) != 0 || n != mlen)
        return 0;
    memcpy(out, plain.data(), mlen);
    return 1;
}

bool SoftSM2Verify(const unsigned char* pub, const unsigned char* e, size_t eLen,
                   const unsigned char* rs)
{
    Sm2Context c;
    sm2_context* ctx = withPublic(c, pub);
    return ctx != nullptr && e != nullptr && rs != nullptr &&
           sm2_verify(ctx, e, eLen, rs, rs + 32) == 0;
}

bool SoftSM2ComputeZ(const unsigned char* pub, const unsigned char* id, size_t idLen,
                     unsigned char* z)
{
    // ENTL is the id's length in bits in two bytes.
    if (z == nullptr || id == nullptr || idLen == 0 || idLen > 0xFFFF / 8)
        return false;
    Sm2Context c;
    sm2_context* ctx = withPublic(c, pub);
    return ctx != nullptr && compute_Z(ctx, id, idLen, z) == 0;
}

void SoftSM2Reorder(const unsigned char* in, size_t len, unsigned char* out, bool toC1C3C2)
{
    // The subtraction is unsigned and would wrap for len below 96, so callers check the length
    // first. For len 100, c2 is 4: towards C1 || C3 || C2, C3 moves from offset 68 to 64 and C2
    // from 64 to 96.
    const size_t c1 = 64, c3 = 32, c2 = len - c1 - c3;
    memcpy(out, in, c1);
    if (toC1C3C2)
    {
        memcpy(out + c1, in + c1 + c2, c3);
        memcpy(out + c1 + c3, in + c1, c2);
    }
    else
    {
        memcpy(out + c1, in + c1 + c3, c2);
        memcpy(out + c1 + c2, in + c1, c3);
    }
}
