// libFuzzer target of the encrypt and decrypt managers with the AES and DES
// families: the input chooses the key, the mechanism, the direction, the IV
// and a sequence of single-part, update and final calls with their lengths,
// buffer sizes and length queries, over data (or ciphertext) of its own.
// OpenSSL's EVP is the model: the bytes the calls give out must be the
// prefix of EVP's result and, at a successful end, all of it; an end EVP
// refuses (bad length, bad padding) must be refused. A short buffer must
// answer CKR_BUFFER_TOO_SMALL with the length and change nothing.
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "P11CipherKernel.h"
#include "block/BlockCipher.h"
#include "crypt/CryptMgr.h"
#include "obj_mgr/ObjMgr.h"

namespace
{
typedef std::vector<unsigned char> Bytes;

void check(bool ok)
{
    if (!ok)
        abort();
}

struct Mech
{
    CK_MECHANISM_TYPE mech;
    CK_KEY_TYPE type;
    size_t keyLen, block;
    const char* evp;
    bool pad;
};

const Mech kMechs[] = {
    {CKM_DES_ECB, CKK_DES, 8, 8, "des-ecb", false},
    {CKM_DES_CBC, CKK_DES, 8, 8, "des-cbc", false},
    {CKM_DES_CBC_PAD, CKK_DES, 8, 8, "des-cbc", true},
    {CKM_DES3_ECB, CKK_DES2, 16, 8, "des-ede-ecb", false},
    {CKM_DES3_CBC, CKK_DES2, 16, 8, "des-ede-cbc", false},
    {CKM_DES3_CBC_PAD, CKK_DES3, 24, 8, "des-ede3-cbc", true},
    {CKM_DES3_ECB, CKK_DES3, 24, 8, "des-ede3-ecb", false},
    {CKM_AES_ECB, CKK_AES, 16, 16, "aes-128-ecb", false},
    {CKM_AES_CBC, CKK_AES, 16, 16, "aes-128-cbc", false},
    {CKM_AES_CBC_PAD, CKK_AES, 16, 16, "aes-128-cbc", true},
};

struct Input
{
    const uint8_t* p;
    size_t n;
    uint8_t byte() { return n ? (--n, *p++) : 0; }
    Bytes take(size_t k)
    {
        k = k < n ? k : n;
        Bytes b(p, p + k);
        p += k;
        n -= k;
        return b;
    }
};

EVP_CIPHER* g_ciphers[sizeof kMechs / sizeof kMechs[0]];

// EVP's whole result, or false when it refuses.
bool Model(size_t m, const Bytes& key, const Bytes& iv, const Bytes& in, bool enc, Bytes* out,
           bool pad)
{
    const Mech& x = kMechs[m];
    if (!pad && in.size() % x.block != 0)
        return false;
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    out->assign(in.size() + 32, 0);
    int n = 0, f = 0;
    bool ok = EVP_CipherInit_ex(c, g_ciphers[m], nullptr, key.data(),
                                iv.empty() ? nullptr : iv.data(), enc) == 1 &&
              EVP_CIPHER_CTX_set_padding(c, pad ? 1 : 0) == 1 &&
              EVP_CipherUpdate(c, out->data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
              EVP_CipherFinal_ex(c, out->data() + n, &f) == 1;
    EVP_CIPHER_CTX_free(c);
    out->resize(ok ? n + f : 0);
    return ok;
}

obj_session g_sess;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    OSSL_PROVIDER_load(nullptr, "legacy");
    OSSL_PROVIDER_load(nullptr, "default");
    for (size_t i = 0; i < sizeof kMechs / sizeof kMechs[0]; ++i)
        g_ciphers[i] = EVP_CIPHER_fetch(nullptr, kMechs[i].evp, nullptr);
    g_sess.session_info.slotID = 1;
    g_sess.session_info.state = CKS_RW_PUBLIC_SESSION;
    g_sess.session_info.flags = CKF_SERIAL_SESSION | CKF_RW_SESSION;
    check(p11test::bindCipherKernel());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Input in = {data, size};
    const size_t m = in.byte() % (sizeof kMechs / sizeof kMechs[0]);
    const Mech& x = kMechs[m];
    const bool enc = in.byte() & 1;
    Bytes key = in.take(x.keyLen);
    key.resize(x.keyLen, 0x5C);
    Bytes iv;
    if (strstr(x.evp, "cbc") != nullptr)
    {
        iv = in.take(x.block);
        iv.resize(x.block, 0x3A);
    }
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_BBOOL no = CK_FALSE;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_KEY_TYPE, const_cast<CK_KEY_TYPE*>(&x.type), sizeof x.type},
                        {CKA_TOKEN, &no, sizeof no},
                        {CKA_VALUE, key.data(), key.size()}};
    CK_OBJECT_HANDLE h = 0;
    check(object_mgr_add(&g_sess, t, 4, &h) == CKR_OK);
    Bytes ivCopy = iv;
    CK_MECHANISM mech = {x.mech, iv.empty() ? nullptr : iv.data(), iv.size()};
    crypt_context ctx = {};
    check((enc ? encr_mgr_init(&g_sess, &ctx, CRYPT_ENCRYPT, &mech, h)
               : decr_mgr_init(&g_sess, &ctx, CRYPT_DECRYPT, &mech, h)) == CKR_OK);

    Bytes fed, got;
    bool ended = false, single = false, updated = false;
    while (!ended)
    {
        const uint8_t op = in.byte();
        const bool last = in.n == 0 || (op & 3) == 0;
        single = last && !updated && (op & 4) != 0;
        updated = updated || !last;
        Bytes part;
        if (!last || single)
            part = in.take(in.byte() % 80);
        const unsigned char none = 0;
        const unsigned char* pp = part.empty() ? &none : part.data();
        // A length query first, then a buffer of the input's choosing.
        CK_ULONG want = 0;
        auto call = [&](CK_BBOOL q, unsigned char* out, CK_ULONG* n)
        {
            if (single)
                return enc ? encr_mgr_encrypt(&g_sess, q, &ctx, pp, part.size(), out, n)
                           : decr_mgr_decrypt(&g_sess, q, &ctx, pp, part.size(), out, n);
            if (!last)
                return enc ? encr_mgr_encrypt_update(&g_sess, q, &ctx, pp, part.size(), out, n)
                           : decr_mgr_decrypt_update(&g_sess, q, &ctx, pp, part.size(), out, n);
            return enc ? encr_mgr_encrypt_final(&g_sess, q, &ctx, out, n)
                       : decr_mgr_decrypt_final(&g_sess, q, &ctx, out, n);
        };
        CK_RV rv = call(CK_TRUE, nullptr, &want);
        fed.insert(fed.end(), part.begin(), part.end());
        Bytes model;
        const bool modelOk = Model(m, key, ivCopy, fed, enc, &model, x.pad);
        if (rv != CKR_OK)
        {
            // Refused before any data: only where EVP refuses the whole.
            check(!modelOk && (last || single));
            break;
        }
        Bytes out(static_cast<size_t>(in.byte()) % (want + 2) + 1, 0xEE);
        CK_ULONG n = out.size() - 1;
        rv = call(CK_FALSE, out.data(), &n);
        if (rv == CKR_BUFFER_TOO_SMALL)
        {
            check(n <= want && out[0] == 0xEE);
            out.assign(n + 1, 0xEE);
            rv = call(CK_FALSE, out.data(), &n);
        }
        if (rv != CKR_OK)
        {
            check(!modelOk && (last || single));
            check(rv == CKR_ENCRYPTED_DATA_INVALID || rv == CKR_DATA_LEN_RANGE ||
                  rv == CKR_ENCRYPTED_DATA_LEN_RANGE);
            break;
        }
        check(n <= want);
        got.insert(got.end(), out.begin(), out.begin() + n);
        if (last || single)
        {
            check(modelOk && got == model);
            ended = true;
        }
        else
        {
            // What has come out so far begins EVP's result of the whole
            // blocks that went in (padding only at an encryption's end; a
            // padded decryption's blocks without their padding check).
            Bytes whole, blocks(fed.begin(), fed.end() - fed.size() % x.block);
            const bool padded = enc && x.pad;
            check(Model(m, key, ivCopy, padded ? fed : blocks, enc, &whole, padded));
            check(got.size() <= whole.size() && std::equal(got.begin(), got.end(), whole.begin()));
        }
    }
    check(ivCopy == iv);  // the caller's IV is never written
    encr_mgr_cleanup(&ctx);
    object_mgr_purge_session_objects(&g_sess, OBJ_KIND_ALL);
    return 0;
}
