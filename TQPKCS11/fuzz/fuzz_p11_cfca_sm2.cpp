// libFuzzer target of the CFCA SM2 key envelope on its way into the key: the
// envelope's form and the plaintext's length are checked before anything is
// imported. The token kernel is a stand-in here whose decryption gives back
// the ciphertext's first bytes (as many as the input's first byte says) and
// whose import records the blob. Only an envelope of exactly 3 + L bytes
// whose plaintext is 96 bytes reaches the import, as a 200-byte SM2 key-pair
// blob of 256 bits holding X, Y and D right-aligned.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "TQAlgIds.h"
#include "TQKeyBlobs.h"
#include "binding/TokenCfca.h"
#include "binding/TokenKernel.h"
#include "fuzz/FuzzKernel.h"

namespace
{
size_t g_plainLen;
std::vector<unsigned char> g_imported;
int g_imports;
unsigned char g_keyObject;

unsigned long decrypt(void*, unsigned long, const unsigned char* in, unsigned long len,
                      unsigned char* out, unsigned long* outLen)
{
    if (g_plainLen > len || g_plainLen > *outLen)
        return 0x10000001UL;
    memcpy(out, in, g_plainLen);
    *outLen = static_cast<unsigned long>(g_plainLen);
    return 0;
}

unsigned long importKey(void*, void*, unsigned long, unsigned long alg, unsigned long,
                        const unsigned char* blob, unsigned long len, void** key)
{
    fuzz_check(alg == TQ_ALG_SM2);
    ++g_imports;
    g_imported.assign(blob, blob + len);
    *key = &g_keyObject;
    return 0;
}

void bindStandIn()
{
    p11_token_kernel t = fuzz_kernel_table();
    t.TQToken_Decrypt = decrypt;
    t.TQToken_ImportKey = importKey;
    fuzz_check(p11_kernel_bind(&t));
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool bound = (bindStandIn(), true);
    (void)bound;
    if (size < 1)
        return 0;
    g_plainLen = data[0];
    g_imports = 0;
    std::vector<CK_BYTE> envelope(data + 1, data + size);
    CK_BYTE blob[sizeof(_SM2KEYPAIRBLOB) + 8];
    memset(blob, 0xA5, sizeof blob);
    CK_ULONG blobLen = sizeof(_SM2KEYPAIRBLOB);
    void* key = nullptr;
    const CK_RV rv = ImportEncKeyPairs_CFCA(&g_keyObject, &g_keyObject, TQ_ALG_SM2, 256, 1,
                                            envelope.data(), envelope.size(), blob, &blobLen, &key);
    for (size_t i = sizeof(_SM2KEYPAIRBLOB); i < sizeof blob; ++i)
        fuzz_check(blob[i] == 0xA5);
    const bool form = envelope.size() >= 3 && envelope[0] == 0x04 && envelope[1] == 0x81 &&
                      envelope[2] >= 0x60 && envelope.size() == 3u + envelope[2];
    if (rv != CKR_OK)
    {
        fuzz_check(g_imports == 0 && !(form && g_plainLen == 96));
        return 0;
    }
    fuzz_check(form && g_plainLen == 96 && g_imports == 1 && key == &g_keyObject);
    fuzz_check(blobLen == sizeof(_SM2KEYPAIRBLOB) && g_imported.size() == blobLen);
    _SM2KEYPAIRBLOB pair;
    memcpy(&pair, blob, sizeof pair);
    fuzz_check(pair.BitLen == 256);
    const unsigned char* plain = envelope.data() + 3;
    fuzz_check(memcmp(pair.XCoordinate + 32, plain, 32) == 0);
    fuzz_check(memcmp(pair.YCoordinate + 32, plain + 32, 32) == 0);
    fuzz_check(memcmp(pair.PrivateKey + 32, plain + 64, 32) == 0);
    for (int i = 0; i < 32; ++i)
        fuzz_check(pair.XCoordinate[i] == 0 && pair.YCoordinate[i] == 0 && pair.PrivateKey[i] == 0);
    return 0;
}
