// libFuzzer target of what C_UnwrapKey and C_DeriveKey read from a host:
//   first byte even: a CFCA RSA key envelope on its way into the key (the
//   decoder, the session key and the private key's blob). The token kernel
//   is a stand-in: the exchange key's decryption gives back the ciphertext's
//   first bytes (as many as the second input byte says), the session key's
//   gives back its input unchanged, so the PrivateKeyInfo is the input's.
//   Only an envelope that is one SEQUENCE, with a 24-byte session key and an
//   RSA key of 1024 or 2048 bits that fits its fields, reaches the import.
//   first byte odd: the SSL 3.0 key-material parameters (sizes, export flag,
//   randoms, the write keys' type) over a 48-byte master secret that may
//   derive (CKA_DERIVE TRUE), with hashes of the stand-in. A derivation that
//   succeeds made four keys of the sizes asked, a key block within 416
//   bytes, and wrote no IV byte beyond its size. With the flags byte's
//   second bit the master secret may not derive: refused, nothing made.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "TQAlgIds.h"
#include "TQKeyBlobs.h"
#include "binding/TokenCfca.h"
#include "binding/TokenKernel.h"
#include "fuzz/FuzzKernel.h"
#include "obj_mgr/ObjMgr.h"
#include "ssl3/Ssl3.h"

namespace
{
unsigned char g_exchange, g_session, g_imported;
size_t g_sessionKeyLen;
size_t g_sessionKeyGiven;
int g_imports;
std::vector<unsigned char> g_blob;

unsigned long decrypt(void* key, unsigned long, const unsigned char* in, unsigned long len,
                      unsigned char* out, unsigned long* outLen)
{
    const size_t n = key == &g_exchange ? g_sessionKeyLen : len;
    if (n > len || n > *outLen)
        return 0x10000001UL;
    memcpy(out, in, n);
    *outLen = static_cast<unsigned long>(n);
    if (key == &g_exchange)
        g_sessionKeyGiven = n;
    return 0;
}

unsigned long genSessionKey(void*, unsigned long, unsigned long, const unsigned char*,
                            unsigned long, unsigned long, void** key)
{
    *key = &g_session;
    return 0;
}

unsigned long setKeyAttr(void*, void*, unsigned long, const unsigned char*, unsigned long)
{
    return 0;
}

unsigned long closeKey(void*)
{
    return 0;
}

unsigned long importKey(void*, void*, unsigned long, unsigned long alg, unsigned long,
                        const unsigned char* blob, unsigned long len, void** key)
{
    fuzz_check(alg == TQ_ALG_RSA);
    ++g_imports;
    g_blob.assign(blob, blob + len);
    *key = &g_imported;
    return 0;
}

// A hash of the stand-in: its algorithm and a running mix of the bytes.
struct Hash
{
    unsigned long alg;
    uint64_t mix[3];
};

unsigned long createHash(unsigned long alg, void** h)
{
    Hash* x = static_cast<Hash*>(calloc(1, sizeof(Hash)));
    if (x == nullptr)
        return 0x10000001UL;
    x->alg = alg;
    *h = x;
    return 0;
}

unsigned long hashUpdate(void* h, const unsigned char* data, unsigned long len)
{
    Hash* x = static_cast<Hash*>(h);
    for (unsigned long i = 0; i < len; ++i)
        x->mix[i % 3] = x->mix[i % 3] * 1099511628211ULL + data[i] + 1;
    return 0;
}

unsigned long hashFinal(void* h, unsigned char* out, unsigned long* outLen)
{
    Hash* x = static_cast<Hash*>(h);
    const unsigned long n = x->alg == TQ_ALG_MD5 ? 16 : 20;
    if (*outLen < n)
        return 0x10000001UL;
    unsigned char all[24];
    memcpy(all, x->mix, sizeof all);
    memcpy(out, all, n);
    *outLen = n;
    return 0;
}

unsigned long destroyHash(void* h)
{
    free(h);
    return 0;
}

void bindStandIn()
{
    p11_token_kernel t = fuzz_kernel_table();
    t.TQToken_Decrypt = decrypt;
    t.TQToken_GenSessionKey = genSessionKey;
    t.TQToken_SetKeyAttr = setKeyAttr;
    t.TQToken_CloseKey = closeKey;
    t.TQToken_ImportKey = importKey;
    t.TQToken_CreateHashObject = createHash;
    t.TQToken_HashUpdate = hashUpdate;
    t.TQToken_HashFinal = hashFinal;
    t.TQToken_DestoryObject = destroyHash;
    fuzz_check(p11_kernel_bind(&t));
}

void envelope(const uint8_t* data, size_t size)
{
    if (size < 1)
        return;
    g_sessionKeyLen = data[0];
    g_sessionKeyGiven = 0;
    g_imports = 0;
    std::vector<CK_BYTE> env(data + 1, data + size);
    CK_BYTE blob[sizeof(R_RSA_PRIVATE_KEY) + 8];
    memset(blob, 0xA5, sizeof blob);
    CK_ULONG blobLen = sizeof(R_RSA_PRIVATE_KEY);
    void* key = nullptr;
    const CK_RV rv = ImportEncKeyPairs_CFCA(&g_exchange, &g_exchange, TQ_ALG_RSA, 0, 1, env.data(),
                                            env.size(), blob, &blobLen, &key);
    for (size_t i = sizeof(R_RSA_PRIVATE_KEY); i < sizeof blob; ++i)
        fuzz_check(blob[i] == 0xA5);
    if (rv != CKR_OK)
    {
        fuzz_check(g_imports == 0 && key == nullptr);
        return;
    }
    fuzz_check(g_imports == 1 && key == &g_imported && g_sessionKeyGiven == 24);
    fuzz_check(blobLen == sizeof(R_RSA_PRIVATE_KEY) && g_blob.size() == blobLen);
    R_RSA_PRIVATE_KEY k;
    memcpy(&k, blob, sizeof k);
    fuzz_check(k.bits == 1024 || k.bits == 2048);
    // The modulus fills its bits exactly.
    const size_t lead = sizeof k.modulus - k.bits / 8;
    for (size_t i = 0; i < lead; ++i)
        fuzz_check(k.modulus[i] == 0);
    fuzz_check(k.modulus[lead] != 0);
}

CK_ULONG bits(const uint8_t* p)
{
    return static_cast<CK_ULONG>(p[0]) << 8 | p[1];
}

void keyMaterial(const uint8_t* data, size_t size)
{
    if (size < 9)
        return;
    static obj_session sess;
    sess.session_info.state = CKS_RW_USER_FUNCTIONS;
    CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
    CK_KEY_TYPE generic = CKK_GENERIC_SECRET;
    CK_BYTE master[48];
    memset(master, 0x3C, sizeof master);
    CK_BBOOL no = CK_FALSE;
    const bool mayDerive = (data[6] & 2) == 0;
    CK_BBOOL derive = mayDerive ? CK_TRUE : CK_FALSE;
    CK_ATTRIBUTE base[] = {{CKA_CLASS, &secret, sizeof secret},
                           {CKA_KEY_TYPE, &generic, sizeof generic},
                           {CKA_VALUE, master, sizeof master},
                           {CKA_SENSITIVE, &no, 1},
                           {CKA_DERIVE, &derive, 1}};
    CK_OBJECT_HANDLE baseKey = 0;
    fuzz_check(object_mgr_add(&sess, base, 5, &baseKey) == CKR_OK);

    static const CK_KEY_TYPE types[] = {CKK_GENERIC_SECRET, CKK_DES, CKK_DES3, CKK_AES, CKK_RC4};
    CK_KEY_TYPE type = types[data[7] % 5];
    CK_ATTRIBUTE tmpl[] = {{CKA_KEY_TYPE, &type, sizeof type}, {CKA_SENSITIVE, &no, 1}};
    const size_t clientLen = data[8] % 64;
    std::vector<CK_BYTE> randoms(data + 9, data + size);
    const size_t c = clientLen < randoms.size() ? clientLen : randoms.size();
    const size_t room = 8192;
    std::vector<CK_BYTE> ivc(room + 16, 0xA5), ivs(room + 16, 0xA5);
    CK_SSL3_KEY_MAT_OUT out = {0, 0, 0, 0, ivc.data(), ivs.data()};
    CK_SSL3_KEY_MAT_PARAMS p = {bits(data),
                                bits(data + 2),
                                bits(data + 4),
                                static_cast<CK_BBOOL>(data[6] & 1),
                                {randoms.data(), c, randoms.data() + c, randoms.size() - c},
                                &out};
    CK_MECHANISM mech = {CKM_SSL3_KEY_AND_MAC_DERIVE, &p, sizeof p};
    const CK_RV rv = ssl3_key_and_mac_derive(&sess, &mech, baseKey, tmpl, 2);
    if (!mayDerive)
        fuzz_check(rv == CKR_KEY_FUNCTION_NOT_PERMITTED || rv == CKR_MECHANISM_PARAM_INVALID);
    const CK_ULONG M = (p.ulMacSizeInBits + 7) / 8, K = (p.ulKeySizeInBits + 7) / 8,
                   V = (p.ulIVSizeInBits + 7) / 8;
    if (rv == CKR_OK)
    {
        fuzz_check(2 * M + 2 * K + (p.bIsExport ? 0 : 2 * V) <= 416);
        const CK_OBJECT_HANDLE hs[4] = {out.hClientMacSecret, out.hServerMacSecret, out.hClientKey,
                                        out.hServerKey};
        const CK_ULONG lens[4] = {M, M, K, K};
        for (int i = 0; i < 4; ++i)
        {
            p11_object* o = nullptr;
            fuzz_check(object_mgr_find_in_map1(hs[i], &o) == CKR_OK);
            attr_entry* v = nullptr;
            fuzz_check(template_attribute_find(o->tmpl, CKA_VALUE, &v) && v->ulValueLen == lens[i]);
        }
    }
    const size_t written = rv == CKR_OK && p.ulIVSizeInBits != 0 ? V : 0;
    for (size_t i = written; i < ivc.size(); ++i)
        fuzz_check(ivc[i] == 0xA5 && ivs[i] == 0xA5);
    object_mgr_purge_session_objects(&sess, OBJ_KIND_ALL);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool bound = (bindStandIn(), true);
    (void)bound;
    if (size < 1)
        return 0;
    if (data[0] % 2 == 0)
        envelope(data + 1, size - 1);
    else
        keyMaterial(data + 1, size - 1);
    return 0;
}
