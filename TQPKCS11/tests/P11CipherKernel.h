// A token-kernel stand-in for the session-key ciphers: TQToken_GenSessionKey,
// SetKeyAttr, Encrypt, Decrypt and CloseKey with AES-128 in ECB and CBC
// (no padding) computed by OpenSSL, and every other algorithm refused at
// GenSessionKey the way the kernel refuses the ciphers that would run on the
// key (SSF33). The calls are counted. The table's other calls are never
// reached by the ciphers; they answer a failure.
#ifndef TQ_P11_CIPHER_KERNEL_H
#define TQ_P11_CIPHER_KERNEL_H

#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "TQAlgIds.h"
#include "binding/TokenContainer.h"
#include "binding/TokenKernel.h"

namespace p11test
{
struct CipherKernelLog
{
    int gen = 0, close = 0, encrypt = 0, decrypt = 0;
    std::vector<unsigned long> algs;
};

inline CipherKernelLog& cipherKernelLog()
{
    static CipherKernelLog log;
    return log;
}

struct StandInKey
{
    std::vector<unsigned char> value;
    unsigned char iv[16] = {};
    unsigned long mode = 2;  // 1 CBC, 2 ECB
};

inline unsigned long standInGen(void*, unsigned long alg, unsigned long, const unsigned char* seed,
                                unsigned long seedLen, unsigned long, void** ph)
{
    cipherKernelLog().gen++;
    cipherKernelLog().algs.push_back(alg);
    if (alg != TQ_ALG_AES || ph == nullptr)
        return 0x10000001UL;
    *ph = new StandInKey{std::vector<unsigned char>(seed, seed + seedLen)};
    return 0;
}

inline unsigned long standInClose(void* h)
{
    cipherKernelLog().close++;
    delete static_cast<StandInKey*>(h);
    return 0;
}

inline unsigned long standInSetAttr(void* h, void*, unsigned long attr, const unsigned char* in,
                                    unsigned long len)
{
    StandInKey* k = static_cast<StandInKey*>(h);
    if (attr == P11_KATTR_VALUE)
        k->value.assign(in, in + len);
    else if (attr == P11_KATTR_IV && len == 16)
        memcpy(k->iv, in, 16);
    else if (attr == P11_KATTR_MODE && len == 8)
        memcpy(&k->mode, in, 8);
    return 0;
}

inline unsigned long standInRun(void* h, bool enc, const unsigned char* in, unsigned long len,
                                unsigned char* out, unsigned long* outLen)
{
    (enc ? cipherKernelLog().encrypt : cipherKernelLog().decrypt)++;
    StandInKey* k = static_cast<StandInKey*>(h);
    if (k->value.size() != 16 || len % 16 != 0 || *outLen < len)
        return 0x10000001UL;
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int n = 0, m = 0;
    bool ok = EVP_CipherInit_ex(c, k->mode == 1 ? EVP_aes_128_cbc() : EVP_aes_128_ecb(), nullptr,
                                k->value.data(), k->iv, enc ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_set_padding(c, 0) == 1 &&
              EVP_CipherUpdate(c, out, &n, in, static_cast<int>(len)) == 1 &&
              EVP_CipherFinal_ex(c, out + n, &m) == 1;
    EVP_CIPHER_CTX_free(c);
    if (!ok)
        return 0x10000001UL;
    *outLen = static_cast<unsigned long>(n + m);
    return 0;
}

inline unsigned long standInEncrypt(void* h, unsigned long, const unsigned char* in,
                                    unsigned long len, unsigned char* out, unsigned long* outLen)
{
    return standInRun(h, true, in, len, out, outLen);
}

inline unsigned long standInDecrypt(void* h, unsigned long, const unsigned char* in,
                                    unsigned long len, unsigned char* out, unsigned long* outLen)
{
    return standInRun(h, false, in, len, out, outLen);
}

inline unsigned long standInRefuse()
{
    return 0x10000001UL;
}

// Binds the stand-in as the provider's kernel.
inline bool bindCipherKernel()
{
    p11_token_kernel t = {};
#define P11_STAND_IN_(name) \
    t.name = reinterpret_cast<PFN_##name>(reinterpret_cast<void (*)(void)>(&standInRefuse));
    P11_KERNEL_CALLS(P11_STAND_IN_)
    P11_FLOW_CALLS(P11_STAND_IN_)
#undef P11_STAND_IN_
    t.TQToken_GenSessionKey = standInGen;
    t.TQToken_CloseKey = standInClose;
    t.TQToken_SetKeyAttr = standInSetAttr;
    t.TQToken_Encrypt = standInEncrypt;
    t.TQToken_Decrypt = standInDecrypt;
    return p11_kernel_bind(&t);
}
}  // namespace p11test

#endif
