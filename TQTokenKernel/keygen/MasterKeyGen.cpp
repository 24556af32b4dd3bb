// The card-key derivation behind the MasterKeyGen export.
#include <cstring>
#include <string>

#include <QMutex>
#include <QMutexLocker>

#include "keygen/MasterKeyGen.h"

#include "core/KernelConfig.h"
#include "keygen/KeyGenPrimitives.h"

namespace
{
// One derivation's DES steps at a time, in every thread of the process.
QMutex g_keyGenMutex;

// Three encryptions in the encrypt direction: K1, then K2, then K1 again.
void encryptThrice(const unsigned char* k1, const unsigned char* k2, const unsigned char* in,
                   unsigned char* out)
{
    unsigned char a[8], b[8];
    keygen::DesEncrypt(k1, in, a);
    keygen::DesEncrypt(k2, a, b);
    keygen::DesEncrypt(k1, b, out);
    keygen::Wipe(a, sizeof a);
    keygen::Wipe(b, sizeof b);
}
}  // namespace

int keygen::DeriveCardKey(const char* pszLabel, const unsigned char* pbIdentity,
                          unsigned long ulIdentityLen, unsigned long ulLevel,
                          unsigned long ulOutLen, unsigned char* pbOut)
{
    if (pszLabel == nullptr || pbIdentity == nullptr || ulIdentityLen == 0 || pbOut == nullptr ||
        (ulOutLen != 8 && ulOutLen != 16))
        return 0;
    const size_t labelLen = strlen(pszLabel);
    std::string seed;
    // Without the configured table there is no key to give.
    if (!GetKeyGenSeed((ulIdentityLen + ulOutLen + labelLen) % TQ_KEYGEN_SEED_COUNT, &seed))
        return 0;

    const unsigned char level[2] = {static_cast<unsigned char>(ulLevel & 0xFF),
                                    static_cast<unsigned char>((ulLevel >> 8) & 0xFF)};
    unsigned char k[16];
    {
        keygen::Md5 md5;
        md5.Update(reinterpret_cast<const unsigned char*>(pszLabel), labelLen);
        md5.Update(level, sizeof level);
        md5.Update(reinterpret_cast<const unsigned char*>(seed.data()), seed.size());
        md5.Final(k);
    }
    keygen::Wipe(&seed[0], seed.size());
    unsigned char h[20];
    {
        keygen::Sha1 sha1;
        sha1.Update(pbIdentity, ulIdentityLen);
        sha1.Update(level, sizeof level);
        sha1.Final(h);
    }

    {
        QMutexLocker locker(&g_keyGenMutex);
        encryptThrice(k, k + 8, h, pbOut);
        if (ulOutLen == 16)
            encryptThrice(k, k + 8, h + 12, pbOut + 8);
    }
    keygen::Wipe(k, sizeof k);
    keygen::Wipe(h, sizeof h);
    return 1;
}
