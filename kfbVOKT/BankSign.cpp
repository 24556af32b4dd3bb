// Signatures with the certificate a page names by its DN, and PKCS#7 signed
// data around them: ordinary data digested here and signed on the key, a
// transaction package signed after the holder confirms it on the key.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "BankCertNames.h"
#include "BankExports.h"
#include "BankHashName.h"
#include "BankMethods.h"
#include "BankOut.h"
#include "BankPinPolicy.h"
#include "BankStartup.h"
#include "KfbResultCodes.h"
#include "LoadTQSoftAlg.h"
#include "LoadTQToken.h"
#include "LoadTQUIExtend.h"
#include "TQAlgIds.h"
#include "TQGuard.h"
#include "TQLog.h"
#include "TQResultCodes.h"
#include "TransactionPackage.h"

namespace
{
const unsigned long kSigArea = 512;
const unsigned long kCertArea = 4096;
const unsigned long kDigestArea = 1024;
const unsigned long kBlobArea = 2048;
const unsigned long kP7Area = 4096;
const unsigned long kUserPinMet = 3;
const unsigned long kOidSetGm = 1001;
const unsigned long kP7Attached = 1, kP7Detached = 2;
const unsigned long kP7Rsa = 1, kP7Sm2 = 2;
const unsigned long kSm2SignatureLen = 64;

// The key's answers that GetSignature tells apart.
const unsigned long kWrongPinInTransaction = 0x10000419UL;
const unsigned long kWrongPinTriesLeft = 0x30001011UL;
const unsigned long kRefusedOnKey = 0x10000502UL;
const unsigned long kRefusedByHolder = 0x10000801UL;

using kfbtext::ChooseHash;
using kfbtext::Hash;
using kfbtext::KnownExactName;
const unsigned long kSm3SigCode = kfbtext::kSm3SigCode;

int MapResult(unsigned long rc)
{
    switch (rc)
    {
        case TQ_OK:
            return KFB_OK;
        case kWrongPinInTransaction:
        case kWrongPinTriesLeft:
            return KFB_ERR_PIN_WRONG;
        case kRefusedOnKey:
        case kRefusedByHolder:
            return KFB_ERR_REFUSED;
        default:
            return KFB_ERR_PARAM;
    }
}

// The device, container and key object of a DN's certificate, closed when
// they go.
struct Signer
{
    void* hDevice = nullptr;
    void* hContainer = nullptr;
    void* hKey = nullptr;
    unsigned long long containerType = 0, keyAttr = 0;
    std::vector<unsigned char> cert = std::vector<unsigned char>(kCertArea, 0);
    ~Signer()
    {
        if (hKey != nullptr)
            TQToken_CloseKey(hKey);
        if (hDevice != nullptr)
            TQToken_CloseDevice(hDevice);
    }
};

// The PIN step of a transaction: the dialog once the re-entry interval has
// passed, else the cached PIN or the dialog unless the key's state is met.
unsigned long TransactionPin(void* hDevice)
{
    if (kfb::PinDialogDue())
    {
        unsigned long rc = fn_TQUIEx_VerifyPin(hDevice, 1);
        if (rc == TQ_OK)
            kfb::RecordPinDialog();
        return rc;
    }
    if (TQToken_IsMeetSecurityStatus(hDevice, kUserPinMet) == 1)
        return TQ_OK;
    return static_cast<unsigned long>(kfb::VerifyPinWithShm(hDevice, true));
}

unsigned long OrdinarySignature(Signer& s, const Hash& hash, const unsigned char* data,
                                unsigned long len, unsigned char* sig, unsigned long* sigLen,
                                bool* digestFailed)
{
    if (TQToken_IsMeetSecurityStatus(s.hDevice, kUserPinMet) != 1)
    {
        int rc = kfb::VerifyPinWithShm(s.hDevice, false);
        if (rc != KFB_OK)
            return static_cast<unsigned long>(rc);
    }
    unsigned char digest[kDigestArea] = {0};
    unsigned long digestLen = sizeof digest;
    unsigned long rc;
    if (hash.sigCode == kSm3SigCode)
    {
        unsigned char blob[kBlobArea] = {0};
        unsigned long blobLen = sizeof blob;
        rc = TQToken_GetKeyAttr(s.hKey, s.hDevice, 2, blob, &blobLen);
        if (rc != TQ_OK)
            return rc;
        digestLen = 32;
        rc = fn_TQSM3Digest(blob, data, len, digest, &digestLen, 0, nullptr);
    }
    else
        rc = TQToken_MessageDigest(s.hDevice, data, len, hash.digestId, 0, digest, &digestLen);
    if (rc != TQ_OK || digestLen > sizeof digest)
    {
        *digestFailed = true;
        return rc;
    }
    return TQToken_SignHash(s.hKey, 1, hash.sigCode, digest, digestLen, sig, sigLen);
}

struct Signature
{
    Hash hash = {20, 4};
    std::vector<unsigned char> sig, cert;
};

// The signed data a signature goes into, built before the key is asked;
// room: the caller's area for its text and terminator (-1: no bound), and
// needed: where a too small area hears the length it needs.
struct P7Step
{
    unsigned long mode;
    const char* content;
    size_t contentLen;
    const char* hashName;
    long room;
    int* needed;
};

int SignedData(unsigned long mode, const Signature& s, const char* content, size_t contentLen,
               const char* hashName, std::string* text);

// The length of a signature by the certificate's key: r || s for SM2, the
// modulus for RSA.
size_t SignatureLength(const Signature& s)
{
    if (s.hash.sigCode == kSm3SigCode)
        return kSm2SignatureLen;
    std::vector<unsigned char> key;
    if (kfb::CertKeyAndSubject(s.cert.data(), s.cert.size(), &key, nullptr) != KFB_OK ||
        key.empty() || key.size() > kSigArea)
        return kSigArea / 2;
    return key.size();
}

// Whatever the signed data would refuse (the signer certificate, the hash,
// a caller's area too small for it), refused while the key has not been
// asked: a confirmed transaction or a signature is never made for nothing.
// The trial signature's bytes have their top bit set, which makes SM2's r
// and s their longest: the real signed data is never longer.
int CheckP7Step(const P7Step& p7, const Signature& s)
{
    Signature trial;
    trial.hash = s.hash;
    trial.cert = s.cert;
    trial.sig.assign(SignatureLength(s), 0xFF);
    std::string built;
    const int rc = SignedData(p7.mode, trial, p7.content, p7.contentLen, p7.hashName, &built);
    if (rc != KFB_OK)
    {
        TQ_LOG(0x4000, "the signed data cannot be built (%d): the key is not asked", rc);
        return rc;
    }
    // The text and its terminator, as the area takes them.
    const size_t needed = built.size() + 1;
    if (p7.room >= 0 && needed > static_cast<size_t>(p7.room))
    {
        TQ_LOG(0x4000, "the area is too small for the signed data: the key is not asked");
        if (p7.needed != nullptr)
            *p7.needed = static_cast<int>(needed);
        return KFB_ERR_OUT_TOO_SMALL;
    }
    return KFB_OK;
}

// What must hold before the key or the holder is asked for a signature
// whose hash and certificate are known (the caller's areas, the signed data
// it goes into): 0, or the call's answer.
typedef std::function<int(const Signature&)> BeforeTheKey;

// The signature of data with the DN's certificate. transactionOnly: data
// that is not this key's transaction is not signed at all. before: checked
// once the certificate is found, while neither the key nor the holder has
// been asked.
int Sign(const char* data, int dataLen, const char* dn, int dnLen, const char* hashName,
         bool transactionOnly, const BeforeTheKey& before, Signature* out)
{
    if (!kfb::LazyStartup())
        return KFB_ERR_NOT_LOADED;
    if (data == nullptr || dataLen < 1 || dn == nullptr || dnLen < 1)
        return KFB_ERR_PARAM;
    kfb::PinCallScope call;
    Signer s;
    std::string name(dn, strnlen(dn, static_cast<size_t>(dnLen)));
    unsigned long long certLen = s.cert.size();
    int found = IN_GetCertByDN(&name[0], &s.hDevice, &s.hContainer, &s.hKey, &s.containerType,
                               &s.keyAttr, s.cert.data(), &certLen);
    if (found != KFB_OK || s.hDevice == nullptr || s.hKey == nullptr)
        return KFB_ERR_PARAM;
    s.cert.resize(static_cast<size_t>(certLen));
    if (!ChooseHash(hashName, static_cast<unsigned long>(s.containerType), &out->hash))
        return KFB_ERR_PARAM;
    out->cert = s.cert;
    if (before)
    {
        const int checked = before(*out);
        if (checked != KFB_OK)
            return checked;
    }

    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(data);
    const unsigned long len = static_cast<unsigned long>(dataLen);
    unsigned char sig[kSigArea] = {0};
    unsigned long sigLen = sizeof sig;
    unsigned long rc;
    if (TQToken_IsTranHashMeth(out->hash.sigCode, bytes, len) != 0 || transactionOnly)
    {
        // The package for this key's confirmation only: a key that would sign
        // it without its button signs nothing.
        if (TQToken_IsTranHashMethByHandle(s.hDevice, s.hKey, out->hash.sigCode, bytes, len, 0,
                                           nullptr, nullptr, nullptr, nullptr) == 0)
        {
            TQ_LOG(0x4000, "not a transaction of this key: nothing signed");
            return KFB_ERR_PARAM;
        }
        rc = TransactionPin(s.hDevice);
        if (rc == TQ_OK)
            rc = fn_TQUIEx_TransDataSign(s.hDevice, s.hKey, out->hash.sigCode, bytes, len, sig,
                                         &sigLen);
    }
    else
    {
        bool digestFailed = false;
        rc = OrdinarySignature(s, out->hash, bytes, len, sig, &sigLen, &digestFailed);
        if (digestFailed)
            return KFB_ERR_PARAM;
    }
    if (rc != TQ_OK || sigLen > sizeof sig)
        return MapResult(rc != TQ_OK ? rc : TQ_ERROR_GENERAL);
    out->sig.assign(sig, sig + sigLen);
    return KFB_OK;
}

// The PKCS#7 of a signature, in an area as large as the builder asks.
int SignedData(unsigned long mode, const Signature& s, const char* content, size_t contentLen,
               const char* hashName, std::string* text)
{
    if ((hashName == nullptr || hashName[0] == '\0') && s.sig.size() < kSm2SignatureLen)
        return KFB_ERR_SHORT_SIGNATURE;
    const bool sm2 = s.hash.sigCode == kSm3SigCode;
    if (!kfb::BindSoftAlg())
        return KFB_ERR_NOT_LOADED;
    std::string area(kP7Area, '\0');
    for (int attempt = 0; attempt < 2; ++attempt)
    {
        unsigned long len = area.size();
        unsigned long rc =
            fn_TQCreateP7(kOidSetGm, mode, sm2 ? kP7Sm2 : kP7Rsa, s.hash.digestId,
                          reinterpret_cast<const unsigned char*>(content), contentLen,
                          s.cert.data(), s.sig.data(), s.sig.size(), &area[0], &len);
        if (rc == TQ_ERROR_BUFFER_TOO_SMALL && len > area.size())
        {
            area.assign(len, '\0');
            continue;
        }
        if (rc != TQ_OK || len > area.size())
            return KFB_ERR_BASE64_ENCODE;
        text->assign(area.data(), len);
        return KFB_OK;
    }
    return KFB_ERR_BASE64_ENCODE;
}

int DetachedSign(const char* data, int dataLen, const char* dn, int dnLen, const char* hashName,
                 long room, int* needed, std::string* text)
{
    if (!KnownExactName(hashName))
        return KFB_ERR_HASH_NAME;
    if (data == nullptr || dataLen < 1)
        return KFB_ERR_BASE64_DECODE;
    if (!kfb::LazyStartup())
        return KFB_ERR_NOT_LOADED;
    std::vector<unsigned char> decoded(static_cast<size_t>(dataLen) + 1, 0);
    unsigned int decodedLen = static_cast<unsigned int>(decoded.size());
    if (fn_TQBase64Decode(data, static_cast<unsigned int>(dataLen), decoded.data(), &decodedLen) !=
            TQ_OK ||
        decodedLen > decoded.size())
        return KFB_ERR_BASE64_DECODE;
    Signature s;
    const P7Step p7 = {kP7Detached, reinterpret_cast<const char*>(decoded.data()),
                       decodedLen,  hashName,
                       room,        needed};
    int rc = Sign(
        reinterpret_cast<const char*>(decoded.data()), static_cast<int>(decodedLen), dn, dnLen,
        hashName, false, [&](const Signature& sig) { return CheckP7Step(p7, sig); }, &s);
    if (rc != KFB_OK)
        return rc;
    return SignedData(kP7Detached, s, reinterpret_cast<const char*>(decoded.data()), decodedLen,
                      hashName, text);
}

int AttachedSign(const char* dn, int dnLen, const char* hashName, bool haveOut, long room,
                 int* needed, std::string* text)
{
    kfb::TransactionPackage& p = kfb::Package();
    // The package goes whatever the outcome.
    struct Consume
    {
        kfb::TransactionPackage& p;
        ~Consume() { p.Clear(); }
    } consume{p};
    if (p.Package().empty())
        return KFB_ERR_NO_PACKAGE;
    // Nowhere to put the signed data: the key is not asked.
    if (!haveOut)
        return KFB_ERR_PARAM;
    if (!KnownExactName(hashName))
        return KFB_ERR_HASH_NAME;
    const std::string package = p.Package();
    Signature s;
    const P7Step p7 = {kP7Attached, package.data(), package.size(), hashName, room, needed};
    int rc = Sign(
        package.data(), static_cast<int>(package.size()), dn, dnLen, hashName, true,
        [&](const Signature& sig) { return CheckP7Step(p7, sig); }, &s);
    if (rc != KFB_OK)
        return rc;
    return SignedData(kP7Attached, s, package.data(), package.size(), hashName, text);
}

}  // namespace

namespace kfb
{
namespace method
{
int GMDetachedSign(const Args& args, unsigned int outSize, Data* data)
{
    std::string text;
    int rc = DetachedSign(args.Text(0), args.Length(0), args.Text(1), args.Length(1), args.Text(2),
                          static_cast<long>(outSize), nullptr, &text);
    if (rc == KFB_OK)
        data->Set(text);
    return rc;
}

int GMAttachedSign(const Args& args, unsigned int outSize, Data* data)
{
    std::string text;
    int rc = AttachedSign(args.Text(0), args.Length(0), args.Text(1), true,
                          static_cast<long>(outSize), nullptr, &text);
    if (rc == KFB_OK)
        data->Set(text);
    return rc;
}
}  // namespace method
}  // namespace kfb

extern "C" {
TQ_EXPORT int GetSignature(char* data, int dataLen, char* dn, int dnLen, char* hashName, void*,
                           char* sig, int* sigLen, char* cert, int* certLen)
{
    return kfb::Locked(
        KFB_ERR_PARAM,
        [&]
        {
            if (!kfb::LazyStartup())
                return KFB_ERR_NOT_LOADED;
            if (data == nullptr || dataLen < 1 || dn == nullptr || dnLen < 1 || sigLen == nullptr ||
                certLen == nullptr)
                return KFB_ERR_PARAM;
            if (sig == nullptr)
            {
                *sigLen = 256;
                *certLen = 5120;
                return KFB_OK;
            }
            // Both fit, or neither the key nor the holder is asked and
            // both lengths come back.
            auto areas = [&](const Signature& s)
            {
                const int sigNeeded = static_cast<int>(SignatureLength(s));
                const int certNeeded = static_cast<int>(s.cert.size());
                if (*sigLen >= sigNeeded && (cert == nullptr || *certLen >= certNeeded))
                    return KFB_OK;
                TQ_LOG(0x4000, "an area is too small for the signature: the key is not asked");
                *sigLen = sigNeeded;
                *certLen = certNeeded;
                return KFB_ERR_OUT_TOO_SMALL;
            };
            Signature s;
            int rc = Sign(data, dataLen, dn, dnLen, hashName, false, areas, &s);
            if (rc != KFB_OK)
                return rc;
            // The key's signature longer than its certificate says:
            // nothing is copied.
            const bool fits = *sigLen >= static_cast<int>(s.sig.size()) &&
                              (cert == nullptr || *certLen >= static_cast<int>(s.cert.size()));
            *sigLen = static_cast<int>(s.sig.size());
            *certLen = static_cast<int>(s.cert.size());
            if (!fits)
                return KFB_ERR_OUT_TOO_SMALL;
            memcpy(sig, s.sig.data(), s.sig.size());
            if (cert != nullptr)
                memcpy(cert, s.cert.data(), s.cert.size());
            return KFB_OK;
        });
}

TQ_EXPORT int EXT_GMDetachedSign(char* data, int dataLen, char* dn, int dnLen, char* hashName, int,
                                 char*, int, char*, int, char* out, int* outLen)
{
    return kfb::Locked(
        KFB_ERR_PARAM,
        [&]
        {
            // Nowhere to put the signed data: the key is not asked.
            if (out == nullptr || outLen == nullptr)
                return KFB_ERR_PARAM;
            std::string text;
            // A negative length is an area of none.
            const long room = *outLen > 0 ? *outLen : 0;
            int rc = DetachedSign(data, dataLen, dn, dnLen, hashName, room, outLen, &text);
            return rc == KFB_OK ? kfb::PutOut(text.data(), text.size(), out, outLen) : rc;
        });
}

TQ_EXPORT int EXT_GMAttachedSign(char* dn, int dnLen, char* hashName, int, char*, int, char*, int,
                                 char* out, int* outLen)
{
    return kfb::Locked(KFB_ERR_PARAM,
                       [&]
                       {
                           std::string text;
                           const bool haveOut = out != nullptr && outLen != nullptr;
                           // A negative length is an area of none.
                           const long room = haveOut && *outLen > 0 ? *outLen : 0;
                           int rc = AttachedSign(dn, dnLen, hashName, haveOut, room, outLen, &text);
                           return rc == KFB_OK ? kfb::PutOut(text.data(), text.size(), out, outLen)
                                               : rc;
                       });
}
}
