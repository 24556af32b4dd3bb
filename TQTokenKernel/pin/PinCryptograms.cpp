// The PIN cryptograms of the PIN commands and the encoded PIN of unblocking
// and personalisation.
#include <cstring>

#include "TQAlgIds.h"
#include "TQResultCodes.h"
#include "core/HostCipher.h"
#include "core/TokenHelp.h"
#include "core/TokenHelpSupport.h"
#include "keygen/KeyGenPrimitives.h"

using namespace hostcipher;
using namespace tokenhelp;

unsigned long TokenHelp::GetPinKeyValue(const unsigned char* challenge, unsigned long challengeLen,
                                        const unsigned char* pin, unsigned long pinLen,
                                        unsigned char* out, unsigned long* outLen)
{
    if (challenge == nullptr || outLen == nullptr || (pin == nullptr && pinLen > 0) ||
        pinLen > TQ_PIN_MAX_HASHED)
        return TQ_ERROR_INVALID_ARG;
    unsigned char digest[20];
    unsigned long rc = Sha1Of(pin, pinLen, digest);
    if (rc == 0)
    {
        rc = RunCipher(TQ_ALG_DES, kCipherEcb, digest, 8, nullptr, kPaddingNone, challenge,
                       challengeLen, out, outLen);
        if (rc == TQ_ERROR_MEMORY)
            rc = TQ_ERROR_BUFFER_TOO_SMALL;  // no key object
    }
    keygen::Wipe(digest, sizeof digest);
    return rc;
}

unsigned long TokenHelp::GetVerifyPinCiphertext(const unsigned char* challenge,
                                                unsigned long challengeLen,
                                                const unsigned char* pin, unsigned long pinLen,
                                                unsigned char* out, unsigned long* outLen)
{
    if (challenge == nullptr || out == nullptr || outLen == nullptr)
        return TQ_ERROR_INVALID_ARG;
    unsigned char block[22] = {20, 0};
    unsigned long rc = Sha1Of(pin, pinLen, block + 2);
    unsigned char key[64];
    unsigned long keyLen = sizeof key;
    if (rc == 0)
        rc = GetPinKeyValue(challenge, challengeLen, pin, pinLen, key, &keyLen);
    if (rc == 0 && keyLen < 8)
        rc = TQ_ERROR_HOST_CIPHER;
    if (rc == 0)
        rc = RunCipher(TQ_ALG_DES, kCipherEcb, key, 8, nullptr, kPadding80, block, sizeof block,
                       out, outLen);
    keygen::Wipe(block, sizeof block);
    keygen::Wipe(key, sizeof key);
    return rc;
}

unsigned long TokenHelp::GetChangePinCiphertext(const unsigned char* challenge,
                                                unsigned long challengeLen,
                                                const unsigned char* oldPin, unsigned long oldLen,
                                                const unsigned char* newPin, unsigned long newLen,
                                                unsigned char* out, unsigned long* outLen)
{
    if (challenge == nullptr || challengeLen < 8 || out == nullptr || outLen == nullptr)
        return TQ_ERROR_INVALID_ARG;
    if (*outLen < 52)
    {
        *outLen = 52;
        return TQ_ERROR_BUFFER_TOO_SMALL;
    }
    unsigned char block[45] = {43, 0, 20};
    block[23] = 0xFF;
    block[24] = 20;
    unsigned long rc = Sha1Of(oldPin, oldLen, block + 3);
    if (rc == 0)
        rc = Sha1Of(newPin, newLen, block + 25);
    unsigned char key[64];
    unsigned long keyLen = sizeof key;
    if (rc == 0)
        rc = GetPinKeyValue(challenge, challengeLen, oldPin, oldLen, key, &keyLen);
    if (rc == 0 && keyLen < 8)
        rc = TQ_ERROR_HOST_CIPHER;
    unsigned char e[48];
    unsigned long eLen = sizeof e;
    if (rc == 0)
        rc = RunCipher(TQ_ALG_DES, kCipherEcb, key, 8, nullptr, kPadding80, block, sizeof block, e,
                       &eLen);
    if (rc == 0 && eLen != sizeof e)
        rc = TQ_ERROR_HOST_CIPHER;
    unsigned char chained[48];
    unsigned long chainedLen = sizeof chained;
    if (rc == 0)
        rc = RunCipher(TQ_ALG_DES, kCipherCbc, key, 8, challenge, kPaddingNone, e, sizeof e,
                       chained, &chainedLen);
    if (rc == 0)
    {
        memcpy(out, e, sizeof e);
        memcpy(out + sizeof e, chained + sizeof chained - 8, 4);
        *outLen = 52;
    }
    keygen::Wipe(block, sizeof block);
    keygen::Wipe(key, sizeof key);
    keygen::Wipe(e, sizeof e);
    keygen::Wipe(chained, sizeof chained);
    return rc;
}

unsigned long TokenHelp::EncodePin(CTQDevice* device, const unsigned char* pin,
                                   unsigned long pinLen, unsigned long form, unsigned char* out)
{
    if (form != 16 && form != 8)
        return TQ_ERROR_INVALID_ARG;
    if (device == nullptr || out == nullptr || (pin == nullptr && pinLen > 0))
        return TQ_ERROR_INVALID_ARG;
    unsigned char k[TQ_MKEY_LEN];
    unsigned long kLen = sizeof k;
    unsigned char d[16];
    unsigned char work[24];
    unsigned long rc = GetMKeyValue(device, TQ_MKEY_ADF_MASTER, k, &kLen);
    if (rc != 0)
        rc = TQ_HELP_FAILED;
    if (rc == 0)
    {
        Digest md5(TQ_ALG_MD5);
        const unsigned char* attr = nullptr;
        unsigned long attrLen = DeviceAttr(device, &attr);
        unsigned long dLen = sizeof d;
        if (!md5 || (attrLen > 0 && md5->DigestUpdate(attr, attrLen) != 0) ||
            (pinLen > 0 && md5->DigestUpdate(pin, pinLen) != 0) ||
            md5->DigestFinal(d, &dLen) != 0 || dLen != sizeof d)
            rc = TQ_HELP_FAILED;
    }
    if (rc == 0)
    {
        unsigned long workLen = sizeof work;
        if (form == 16)
        {
            rc = RunCipher(TQ_ALG_3DES112, kCipherEcb, k, sizeof k, nullptr, kPaddingNone, d,
                           sizeof d, work, &workLen);
            if (rc == 0)
                memcpy(out, work, 16);
        }
        else
        {
            const unsigned char zeroIv[8] = {0};
            rc = RunCipher(TQ_ALG_3DES112, kCipherCbc, k, sizeof k, zeroIv, kPadding80, d, sizeof d,
                           work, &workLen);
            if (rc == 0 && workLen != sizeof work)
                rc = TQ_ERROR_HOST_CIPHER;
            if (rc == 0)
                memcpy(out, work + 16, 8);
        }
    }
    keygen::Wipe(k, sizeof k);
    keygen::Wipe(d, sizeof d);
    keygen::Wipe(work, sizeof work);
    return rc;
}
