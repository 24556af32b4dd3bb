// Certificate requests (PKCS#10) made on the key: for each request group a
// new container under a fresh UUID name, a new signature key pair in it, the
// request info built by the software algorithm library and signed on the
// key. Every group is checked before the first container is made, and a call
// that fails takes away the containers and key pairs it made: the page never
// receives their requests.
#include <uuid/uuid.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "BankExports.h"
#include "BankKeyMatch.h"
#include "BankMethods.h"
#include "BankPinPolicy.h"
#include "BankStartup.h"
#include "KfbResultCodes.h"
#include "LoadTQSoftAlg.h"
#include "LoadTQToken.h"
#include "LoadTQUIExtend.h"
#include "RequestGroups.h"
#include "TQKeyBlobs.h"
#include "TQLog.h"
#include "TQResultCodes.h"

namespace
{
const unsigned long kResultArea = 8192;
const unsigned long kArea = 4096;
const unsigned long kSigArea = 260;
const unsigned long kOidArea = 256;
const unsigned long kDigestArea = 256;
const unsigned long kContainerType = 8;
const unsigned long kUserPinMet = 3;
const unsigned long kAttrSignKey = 3, kAttrExchangeKey = 4;
const unsigned long kKeyAttrBlob = 2;
const unsigned long kSm3 = 16;
const unsigned long kSm2 = 0x10000;
const unsigned char kExponent[] = {0x00, 0x01, 0x00, 0x01};
typedef std::vector<unsigned char> Bytes;

// What a call made on the key, taken away again unless it succeeds.
class Made
{
public:
    explicit Made(void* hDevice) : m_hDevice(hDevice) {}
    ~Made()
    {
        if (m_kept)
            return;
        for (auto it = m_made.rbegin(); it != m_made.rend(); ++it)
        {
            if (it->hasPair)
                fn_TQUIEx_EraseKeyPairs(m_hDevice, static_cast<unsigned long>(it->keyIndex));
            TQToken_DeleteContainerByHandle(it->hContainer);
        }
    }
    Made(const Made&) = delete;
    Made& operator=(const Made&) = delete;
    void Container(void* hContainer) { m_made.push_back({hContainer, false, 0}); }
    void Pair(uint64_t keyIndex)
    {
        m_made.back().hasPair = true;
        m_made.back().keyIndex = keyIndex;
    }
    void Keep() { m_kept = true; }

private:
    struct Entry
    {
        void* hContainer;
        bool hasPair;
        uint64_t keyIndex;
    };
    void* m_hDevice;
    std::vector<Entry> m_made;
    bool m_kept = false;
};

// A key object, closed when it goes.
struct Key
{
    void* h = nullptr;
    ~Key()
    {
        if (h != nullptr)
            TQToken_CloseKey(h);
    }
};

bool PinStep(void* hDevice)
{
    return TQToken_IsMeetSecurityStatus(hDevice, kUserPinMet) == 1 ||
           kfb::VerifyPinWithShm(hDevice, false) == KFB_OK;
}

std::string NewContainerName()
{
    uuid_t id;
    uuid_generate(id);
    char text[37] = {0};
    uuid_unparse_lower(id, text);
    return text;
}

// A new key pair of the group bound to the container.
int GenKey(void* hDevice, void* hContainer, unsigned long alg, unsigned long bits,
           unsigned long usage, Key* key)
{
    if (!PinStep(hDevice))
        return KFB_ERR_PARAM;
    if (fn_TQUIEx_GenKeyPair(hDevice, alg, bits, usage, 1, &key->h) != TQ_OK || key->h == nullptr)
        return KFB_ERR_PARAM;
    if (!PinStep(hDevice))
        return KFB_ERR_PARAM;
    int64_t value = static_cast<int64_t>(reinterpret_cast<intptr_t>(key->h));
    unsigned char v[8];
    memcpy(v, &value, sizeof v);
    return TQToken_SetContainerAttr(hContainer, usage == 1 ? kAttrExchangeKey : kAttrSignKey, v,
                                    sizeof v) == TQ_OK
               ? KFB_OK
               : KFB_ERR_PARAM;
}

// The signature of the request info: SM3 with the SM2 Z value and a DER
// signature for SM2, the hash of the id for RSA.
int SignData(void* hDevice, void* hKey, const unsigned char* blob, unsigned long hashId,
             const unsigned char* data, unsigned long len, Bytes* sig)
{
    unsigned char digest[kDigestArea] = {0};
    unsigned long digestLen = sizeof digest;
    if (hashId == kSm3)
    {
        if (fn_TQSM3Digest(blob, data, len, digest, &digestLen, 0, nullptr) != TQ_OK)
            return KFB_ERR_PARAM;
    }
    else
    {
        void* hHash = nullptr;
        unsigned long rc = TQToken_CreateHashObject(hashId, &hHash);
        if (rc == TQ_OK)
            rc = TQToken_HashUpdate(hHash, data, len);
        if (rc == TQ_OK)
            rc = TQToken_HashFinal(hHash, digest, &digestLen);
        if (hHash != nullptr)
            TQToken_DestoryObject(hHash);
        if (rc != TQ_OK)
            return KFB_ERR_PARAM;
    }
    if (digestLen > sizeof digest || !PinStep(hDevice))
        return KFB_ERR_PARAM;
    unsigned char raw[kSigArea] = {0};
    unsigned long rawLen = sizeof raw;
    if (TQToken_SignHash(hKey, 0, hashId, digest, digestLen, raw, &rawLen) != TQ_OK ||
        rawLen > sizeof raw)
        return KFB_ERR_PARAM;
    if (hashId != kSm3)
    {
        sig->assign(raw, raw + rawLen);
        return KFB_OK;
    }
    if (rawLen != 64)
        return KFB_ERR_PARAM;
    *sig = kfbtext::Sm2SignatureDer(raw);
    return KFB_OK;
}

// The Base64 request of one group, its container and key pair recorded in
// made.
int GenP10(void* hDevice, const kfbtext::RequestGroup& g, Made* made, std::string* request)
{
    const std::string name = NewContainerName();
    if (kfb::VerifyPinWithShm(hDevice, false) != KFB_OK)
        return KFB_ERR_PARAM;
    void* hContainer = nullptr;
    unsigned long rc = TQToken_CreateContainer(hDevice, name.c_str(), kContainerType, &hContainer);
    if (rc != TQ_OK)
        return static_cast<int>(rc);
    made->Container(hContainer);
    Key key;
    if (GenKey(hDevice, hContainer, g.alg, g.bits, g.usage, &key) != KFB_OK)
        return KFB_ERR_PARAM;
    uint64_t keyIndex = 0;
    if (kfb::CardKeyIndex(key.h, hDevice, &keyIndex) == TQ_OK)
        made->Pair(keyIndex);
    kfb::ContainerKey signKey(hContainer, kAttrSignKey);
    if (signKey.h == nullptr)
        return KFB_ERR_PARAM;
    Bytes blob(kArea, 0);
    unsigned long blobLen = kArea;
    rc = TQToken_GetKeyAttr(signKey.h, hDevice, kKeyAttrBlob, blob.data(), &blobLen);
    if (rc != TQ_OK)
        return static_cast<int>(rc);
    const unsigned char *part1, *part2;
    unsigned long len1, len2;
    if (g.alg == kSm2)
    {
        _SM2PUBLICKEYBLOB sm2;
        if (blobLen < sizeof sm2)
            return KFB_ERR_PARAM;
        const _SM2PUBLICKEYBLOB* b = reinterpret_cast<const _SM2PUBLICKEYBLOB*>(blob.data());
        part1 = b->XCoordinate + TQ_SM2_FIELD_LEN - TQ_SM2_COORD_LEN;
        part2 = b->YCoordinate + TQ_SM2_FIELD_LEN - TQ_SM2_COORD_LEN;
        len1 = len2 = TQ_SM2_COORD_LEN;
    }
    else
    {
        if (blobLen < sizeof(R_RSA_PUBLIC_KEY))
            return KFB_ERR_PARAM;
        const R_RSA_PUBLIC_KEY* b = reinterpret_cast<const R_RSA_PUBLIC_KEY*>(blob.data());
        len1 = g.bits / 8;
        part1 = b->modulus + TQ_RSA_MAX_MODULUS_LEN - len1;
        part2 = kExponent;
        len2 = sizeof kExponent;
    }
    Bytes info(kArea, 0), oid(kOidArea, 0);
    unsigned int infoLen = kArea;
    unsigned long oidLen = kOidArea;
    long r = fn_TQGenP10Context(g.dn.c_str(), g.bits, g.usage, g.hashId, part1, len1, part2, len2,
                                info.data(), &infoLen, oid.data(), &oidLen);
    if (r != 0 || infoLen > kArea || oidLen > kOidArea)
        return r != 0 ? static_cast<int>(r) : KFB_ERR_PARAM;
    Bytes sig;
    int s = SignData(hDevice, signKey.h, blob.data(), g.hashId, info.data(), infoLen, &sig);
    if (s != KFB_OK)
        return s;
    std::string text(kArea, '\0');
    unsigned int textLen = kArea;
    // The builder answers the positive length of its text.
    r = fn_TQGenP10Csr(info.data(), infoLen, sig.data(), static_cast<unsigned int>(sig.size()),
                       oid.data(), oidLen, &text[0], &textLen);
    if (r <= 0 || textLen == 0 || textLen > kArea)
        return KFB_ERR_HASH_NAME;
    text.resize(textLen);
    *request = text;
    return KFB_OK;
}

int CreateRequests(const char* list, int listLen, char* serial, char* out, int* outLen)
{
    if (!kfb::LazyStartup())
        return KFB_ERR_NOT_LOADED;
    if (outLen == nullptr)
        return KFB_ERR_PARAM;
    if (out == nullptr)
    {
        *outLen = static_cast<int>(kResultArea);
        return KFB_OK;
    }
    if (list == nullptr || listLen <= 0)
        return KFB_ERR_PARAM;
    std::vector<kfbtext::RequestGroup> groups;
    int rc = kfbtext::ReadRequestGroups(
        std::string(list, strnlen(list, static_cast<size_t>(listLen))), &groups);
    if (rc != KFB_OK)
        return rc;
    void* hDevice = nullptr;
    if (IN_ConnectbyKeyID(serial, &hDevice) != KFB_OK)
        return KFB_ERR_NOT_LOADED;
    std::string result;
    {
        kfb::PinCallScope call;
        Made made(hDevice);
        for (const kfbtext::RequestGroup& g : groups)
        {
            std::string request;
            rc = GenP10(hDevice, g, &made, &request);
            if (rc != KFB_OK)
                break;
            if (!result.empty())
                result += "||";
            result += request;
        }
        if (rc == KFB_OK && (result.size() >= kResultArea || *outLen <= 0 ||
                             result.size() >= static_cast<size_t>(*outLen)))
        {
            *outLen = static_cast<int>(result.size() + 1);
            rc = KFB_ERR_OUT_TOO_SMALL;
        }
        if (rc == KFB_OK)
            made.Keep();
        else
            TQ_LOG(0x4000, "certificate requests failed (%d): what they made is taken away", rc);
    }
    TQToken_CloseAllContainer(hDevice);
    TQToken_CloseDevice(hDevice);
    if (rc != KFB_OK)
        return rc;
    memcpy(out, result.c_str(), result.size() + 1);
    *outLen = static_cast<int>(result.size());
    return KFB_OK;
}
}  // namespace

namespace kfb
{
namespace method
{
int CreatePKCS10(const Args& args, unsigned int outSize, Data* data)
{
    std::string out(outSize > 0 ? outSize : 1, '\0');
    int outLen = static_cast<int>(out.size());
    int rc = Locked(KFB_ERR_PARAM,
                    [&]
                    {
                        return CreateRequests(args.Text(0), args.Length(0),
                                              const_cast<char*>(args.Text(2)), &out[0], &outLen);
                    });
    if (rc == KFB_OK)
        data->Set(out.data(), static_cast<size_t>(outLen));
    return rc;
}

}  // namespace method
}  // namespace kfb

extern "C" {
TQ_EXPORT int CreatePKCS10(char* list, int listLen, char* serial, char* out, int* outLen)
{
    return kfb::Locked(KFB_ERR_PARAM,
                       [&] { return CreateRequests(list, listLen, serial, out, outLen); });
}

TQ_EXPORT int IN_CreateSinglePKCS10(char*, int, void*, char*, int*)
{
    return KFB_ERR_REQUEST;
}

TQ_EXPORT int IN_GenP10(void*, char*, char*, char*, char*, unsigned char*, kfb_u64*)
{
    return KFB_ERR_REQUEST;
}

TQ_EXPORT int IN_GenKey(void*, void*, int, int, int, void**)
{
    return KFB_ERR_REQUEST;
}

TQ_EXPORT int IN_SignData(void*, void*, unsigned char*, int, unsigned char*, kfb_u64,
                          unsigned char*, kfb_u64*)
{
    return KFB_ERR_REQUEST;
}

TQ_EXPORT int IN_GetPubKey(void*, void*, int, int, unsigned char*, kfb_u64*, unsigned char*,
                           kfb_u64*)
{
    return KFB_ERR_REQUEST;
}
}
