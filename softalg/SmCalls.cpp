// The exported SM calls: SM3 with the SM2 Z prefix of a public-key blob, and
// the SM2 signature check over such a blob.
#include <cstring>
#include <new>

#include "TQAlgIds.h"
#include "TQGuard.h"
#include "TQKeyBlobs.h"
#include "TQResultCodes.h"
#include "TQSoftAlgApi.h"
#include "TQWipe.h"
#include "digest_middle.h"
#include "sm2.h"
#include "sm3.h"

namespace
{
const unsigned char* BlobX(const unsigned char* blob)
{
    return blob + offsetof(_SM2PUBLICKEYBLOB, XCoordinate) + TQ_SM2_FIELD_LEN - TQ_SM2_COORD_LEN;
}

const unsigned char* BlobY(const unsigned char* blob)
{
    return blob + offsetof(_SM2PUBLICKEYBLOB, YCoordinate) + TQ_SM2_FIELD_LEN - TQ_SM2_COORD_LEN;
}

// An SM2 context that frees itself.
struct Sm2Ctx
{
    Sm2Ctx() { loaded = sm2_init(&ctx) == 0; }
    ~Sm2Ctx() { sm2_free(&ctx); }
    sm2_context ctx;
    bool loaded;
};

// Z of GM/T 0009 with the default user id over the blob's X and Y as they
// stand (no curve check: the digest is only a digest of these bytes).
bool ZOfBlob(const unsigned char* blob, unsigned char z[32])
{
    Sm2Ctx k;
    if (!k.loaded)
        return false;
    if (mbedtls_mpi_read_binary(&k.ctx.Q.X, BlobX(blob), TQ_SM2_COORD_LEN) != 0 ||
        mbedtls_mpi_read_binary(&k.ctx.Q.Y, BlobY(blob), TQ_SM2_COORD_LEN) != 0 ||
        mbedtls_mpi_lset(&k.ctx.Q.Z, 1) != 0)
        return false;
    return compute_Z(&k.ctx, default_user_id, SM2_DEFAULT_USER_ID_LEN, z) == 0;
}
}  // namespace

extern "C" {
unsigned long TQSM3Digest(const unsigned char* sm2PubBlob, const unsigned char* data,
                          unsigned long dataLen, unsigned char* out, unsigned long* outLen,
                          unsigned short flag, unsigned long* remain)
{
    if (!sm2PubBlob || !data || !out || !outLen || (flag && !remain))
        return TQ_ERROR_INVALID_ARG;
    if (*outLen < SM3_DIGEST_SIZE)
    {
        *outLen = SM3_DIGEST_SIZE;
        return TQ_ERROR_BUFFER_TOO_SMALL;
    }
    return TQGuard(TQ_ERROR_GENERAL, TQ_ERROR_MEMORY,
                   [&]() -> unsigned long
                   {
                       unsigned char z[32];
                       if (!ZOfBlob(sm2PubBlob, z))
                           return TQ_ERROR_FAILED;
                       sm3_context ctx;
                       sm3_init(&ctx);
                       sm3_starts(&ctx);
                       sm3_update(&ctx, z, sizeof z);
                       if (flag == 0)
                       {
                           sm3_update(&ctx, data, dataLen);
                           sm3_finish(&ctx, out);
                       }
                       else
                       {
                           // The chaining value after the last whole block of Z || data.
                           size_t left = 0;
                           sm3_update_middle(&ctx, data, dataLen, out, &left);
                           if (dataLen == 0)
                           {
                               // Nothing absorbed: the state is that after no whole block.
                               for (int i = 0; i < 8; ++i)
                               {
                                   out[4 * i] = static_cast<unsigned char>(ctx.state[i] >> 24);
                                   out[4 * i + 1] = static_cast<unsigned char>(ctx.state[i] >> 16);
                                   out[4 * i + 2] = static_cast<unsigned char>(ctx.state[i] >> 8);
                                   out[4 * i + 3] = static_cast<unsigned char>(ctx.state[i]);
                               }
                           }
                           *remain = left;
                       }
                       sm3_free(&ctx);
                       TQSecureWipe(z, sizeof z);
                       *outLen = SM3_DIGEST_SIZE;
                       return TQ_OK;
                   });
}

unsigned long TQSM2VerifyHash(const unsigned char* sm2PubBlob, unsigned long hashId,
                              const unsigned char* data, unsigned long dataLen,
                              const unsigned char* sig, unsigned long sigLen)
{
    if (hashId != TQ_ALG_SM3 || !sm2PubBlob || !data || !sig || dataLen == 0 || sigLen == 0)
        return TQ_ERROR_INVALID_ARG;
    const unsigned char* r;
    const unsigned char* s;
    if (sigLen == 64)
    {
        r = sig;
        s = sig + 32;
    }
    else if (sigLen >= 128)
    {
        // Two 64-byte fields, each value in its last 32 bytes.
        r = sig + 32;
        s = sig + 96;
    }
    else
    {
        return TQ_ERROR_INVALID_ARG;
    }
    return TQGuard(TQ_ERROR_GENERAL,
                   [&]() -> unsigned long
                   {
                       Sm2Ctx k;
                       if (!k.loaded || sm2_pubkey_read_binary(&k.ctx, BlobX(sm2PubBlob),
                                                               BlobY(sm2PubBlob)) != 0)
                           return TQ_ERROR_FAILED;
                       unsigned char e[32];
                       if (hash_msg_with_user_id(&k.ctx, data, dataLen, default_user_id,
                                                 SM2_DEFAULT_USER_ID_LEN, e) == 0 &&
                           sm2_verify(&k.ctx, e, sizeof e, r, s) == 0)
                           return TQ_OK;
                       // The data may be the digest itself.
                       if (sm2_verify(&k.ctx, data, dataLen, r, s) == 0)
                           return TQ_OK;
                       return TQ_ERROR_FAILED;
                   });
}

}  // extern "C"
