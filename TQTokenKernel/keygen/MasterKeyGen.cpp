// The card-key derivation behind the MasterKeyGen export.
#include "keygen/MasterKeyGen.h"

#include <cstring>

#include <QMutex>
#include <QMutexLocker>

#include "TQLasting.h"
#include "TQLog.h"
#include "TQSecret.h"
#include "core/KernelConfig.h"
#include "keygen/KeyGenPrimitives.h"

namespace
{
// One derivation's DES steps at a time, in every thread of the process.
// Never destroyed: a call made while the host exits still finds it.
TQLasting<QMutex> g_keyGenMutex;

// Three encryptions in the encrypt direction: K1, then K2, then K1 again.
void encryptThrice(const unsigned char* k1, const unsigned char* k2, const unsigned char* in,
                   unsigned char* out)
{
    TQSecretArray<8> a, b;
    keygen::DesEncrypt(k1, in, a.data());
    keygen::DesEncrypt(k2, a.data(), b.data());
    keygen::DesEncrypt(k1, b.data(), out);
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
    TQSecretBytes seed;
    // Without the configured table there is no key to give.
    if (!GetKeyGenSeed((ulIdentityLen + ulOutLen + labelLen) % TQ_KEYGEN_SEED_COUNT, &seed))
    {
        TQ_LOG(0x4000, "MasterKeyGen: the [KeyMaker] seed table is not configured");
        return 0;
    }

    const unsigned char level[2] = {static_cast<unsigned char>(ulLevel & 0xFF),
                                    static_cast<unsigned char>((ulLevel >> 8) & 0xFF)};
    TQSecretArray<16> k;
    {
        keygen::Md5 md5;
        md5.Update(reinterpret_cast<const unsigned char*>(pszLabel), labelLen);
        md5.Update(level, sizeof level);
        md5.Update(seed.data(), seed.size());
        md5.Final(k.data());
    }
    TQSecretArray<20> h;
    {
        keygen::Sha1 sha1;
        sha1.Update(pbIdentity, ulIdentityLen);
        sha1.Update(level, sizeof level);
        sha1.Final(h.data());
    }

    {
        QMutexLocker locker(&*g_keyGenMutex);
        encryptThrice(k.data(), k.data() + 8, h.data(), pbOut);
        if (ulOutLen == 16)
            encryptThrice(k.data(), k.data() + 8, h.data() + 12, pbOut + 8);
    }
    return 1;
}
