// Certificate requests (PKCS#10) made on the key: for each request group a
// new container under a fresh UUID name, a new signature key pair in it, the
// request info built by the software algorithm library and signed on the
// key. Every group is checked before the first container is made, and a call
// that fails takes away the containers and key pairs it made: the page never
// receives their requests.
#include <uuid/uuid.h>

#include <climits>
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
const unsigned long kKeyAttrAlg = 0, kKeyAttrBlob = 2, kKeyAttrBits = 3;
const unsigned long kSm3 = 16;
// SM2's r || s, and its DER form with both integers at their longest.
const size_t kSm2SignatureLen = 64, kSm2DerLongest = 72;
// The SM2 curve's base point: a public key the request builder takes, of
// the length every SM2 public key has in a request.
const unsigned char kSm2Gx[32] = {0x32, 0xC4, 0xAE, 0x2C, 0x1F, 0x19, 0x81, 0x19, 0x5F, 0x99, 0x04,
                                  0x46, 0x6A, 0x39, 0xC9, 0x94, 0x8F, 0xE3, 0x0B, 0xBF, 0xF2, 0x66,
                                  0x0B, 0xE1, 0x71, 0x5A, 0x45, 0x89, 0x33, 0x4C, 0x74, 0xC7};
const unsigned char kSm2Gy[32] = {0xBC, 0x37, 0x36, 0xA2, 0xF4, 0xF6, 0x77, 0x9C, 0x59, 0xBD, 0xCE,
                                  0xE3, 0x6B, 0x69, 0x21, 0x53, 0xD0, 0xA9, 0x87, 0x7C, 0xC6, 0x2A,
                                  0x47, 0x40, 0x02, 0xDF, 0x32, 0xE5, 0x21, 0x39, 0xF0, 0xA0};
const unsigned long kSm2 = 0x10000, kRsa = 0x20000;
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

// A key object, closed when it goes unless it is handed out.
struct Key
{
    void* h = nullptr;
    Key() = default;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key()
    {
        if (h != nullptr)
            TQToken_CloseKey(h);
    }
    void* Release()
    {
        void* k = h;
        h = nullptr;
        return k;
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

// The key pair bound to the container as its exchange key (usage 1) or its
// signature key.
bool Bind(void* hContainer, unsigned long usage, void* hKey)
{
    int64_t value = static_cast<int64_t>(reinterpret_cast<intptr_t>(hKey));
    unsigned char v[8];
    memcpy(v, &value, sizeof v);
    return TQToken_SetContainerAttr(hContainer, usage == 1 ? kAttrExchangeKey : kAttrSignKey, v,
                                    sizeof v) == TQ_OK;
}

// A new key pair bound to the container. key->h is the new pair's key also
// when a later step fails, so that the caller can erase it.
int GenKey(void* hDevice, void* hContainer, unsigned long alg, unsigned long bits,
           unsigned long usage, Key* key)
{
    if (!PinStep(hDevice))
        return KFB_ERR_PARAM;
    if (fn_TQUIEx_GenKeyPair(hDevice, alg, bits, usage, 1, &key->h) != TQ_OK || key->h == nullptr)
        return KFB_ERR_PARAM;
    if (!PinStep(hDevice))
        return KFB_ERR_PARAM;
    return Bind(hContainer, usage, key->h) ? KFB_OK : KFB_ERR_PARAM;
}

// Erases a pair made but bound to no container. The kernel erases only a
// pair that a container's record holds, so a container of its own holds it
// meanwhile.
void EraseUnbound(void* hDevice, void* hKey, unsigned long usage)
{
    uint64_t keyIndex = 0;
    void* hContainer = nullptr;
    if (kfb::CardKeyIndex(hKey, hDevice, &keyIndex) != TQ_OK ||
        TQToken_CreateContainer(hDevice, NewContainerName().c_str(), kContainerType, &hContainer) !=
            TQ_OK)
    {
        TQ_LOG(0x4000, "a new key pair bound to no container stays on the key");
        return;
    }
    if (!Bind(hContainer, usage, hKey) ||
        fn_TQUIEx_EraseKeyPairs(hDevice, static_cast<unsigned long>(keyIndex)) != TQ_OK)
        TQ_LOG(0x4000, "a new key pair bound to no container stays on the key");
    TQToken_DeleteContainerByHandle(hContainer);
}

// The public key of a key object as a request carries it: the RSA modulus
// (bits / 8 bytes, right-aligned in the blob) and the exponent 00 01 00 01,
// or SM2's X and Y. The blob stays for the SM2 digest.
struct PublicParts
{
    Bytes blob;
    const unsigned char* part1 = nullptr;
    const unsigned char* part2 = nullptr;
    unsigned long len1 = 0, len2 = 0;
};

// 0, 105 for an algorithm or size the requests do not make, or the kernel's
// code.
int ReadPublicParts(void* hKey, void* hDevice, unsigned long alg, unsigned long bits,
                    PublicParts* p)
{
    if (alg != kSm2 && (alg != kRsa || (bits != 1024 && bits != 2048)))
        return KFB_ERR_PARAM;
    p->blob.assign(kArea, 0);
    unsigned long blobLen = kArea;
    unsigned long rc = TQToken_GetKeyAttr(hKey, hDevice, kKeyAttrBlob, p->blob.data(), &blobLen);
    if (rc != TQ_OK)
        return static_cast<int>(rc);
    if (alg == kSm2)
    {
        if (blobLen < sizeof(_SM2PUBLICKEYBLOB))
            return KFB_ERR_PARAM;
        const _SM2PUBLICKEYBLOB* b = reinterpret_cast<const _SM2PUBLICKEYBLOB*>(p->blob.data());
        p->part1 = b->XCoordinate + TQ_SM2_FIELD_LEN - TQ_SM2_COORD_LEN;
        p->part2 = b->YCoordinate + TQ_SM2_FIELD_LEN - TQ_SM2_COORD_LEN;
        p->len1 = p->len2 = TQ_SM2_COORD_LEN;
        return KFB_OK;
    }
    if (blobLen < sizeof(R_RSA_PUBLIC_KEY))
        return KFB_ERR_PARAM;
    const R_RSA_PUBLIC_KEY* b = reinterpret_cast<const R_RSA_PUBLIC_KEY*>(p->blob.data());
    p->len1 = bits / 8;
    p->part1 = b->modulus + TQ_RSA_MAX_MODULUS_LEN - p->len1;
    p->part2 = kExponent;
    p->len2 = sizeof kExponent;
    return KFB_OK;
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
        if (blob == nullptr ||
            fn_TQSM3Digest(blob, data, len, digest, &digestLen, 0, nullptr) != TQ_OK)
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

// The longest signature a key object gives for the hash: SM2's r || s (in
// DER under SM3), RSA's modulus; 0 when the key does not say.
size_t LongestSignature(void* hKey, void* hDevice, unsigned long hashId)
{
    uint64_t alg = 0, bits = 0;
    if (kfb::KeyNumber(hKey, hDevice, kKeyAttrAlg, &alg) != TQ_OK)
        return 0;
    if ((alg & 0xF0000) == kSm2)
        return hashId == kSm3 ? kSm2DerLongest : kSm2SignatureLen;
    if (kfb::KeyNumber(hKey, hDevice, kKeyAttrBits, &bits) != TQ_OK)
        return 0;
    return static_cast<size_t>(bits / 8);
}

// The length of the Base64 request a group gives at most, known before the
// key is asked: built as GenP10 builds it, with a public key of the group's
// algorithm and size (SM2: the curve's base point; RSA: a modulus of all
// ones bits, whose DER integer is as long as every modulus of that size)
// and a signature whose bytes have their top bit set (each DER integer at
// its longest). 0, or what GenP10 would answer for a group the builder
// refuses.
int LongestRequest(const kfbtext::RequestGroup& g, size_t* len)
{
    const bool sm2 = g.alg == kSm2;
    if (!sm2 && (g.alg != kRsa || (g.bits != 1024 && g.bits != 2048)))
        return KFB_ERR_PARAM;
    const Bytes top(sm2 ? kSm2SignatureLen : g.bits / 8, 0xFF);
    Bytes info(kArea, 0), oid(kOidArea, 0);
    unsigned int infoLen = kArea;
    unsigned long oidLen = kOidArea;
    long p =
        sm2 ? fn_TQGenP10Context(g.dn.c_str(), g.bits, g.usage, g.hashId, kSm2Gx, sizeof kSm2Gx,
                                 kSm2Gy, sizeof kSm2Gy, info.data(), &infoLen, oid.data(), &oidLen)
            : fn_TQGenP10Context(g.dn.c_str(), g.bits, g.usage, g.hashId, top.data(), top.size(),
                                 kExponent, sizeof kExponent, info.data(), &infoLen, oid.data(),
                                 &oidLen);
    if (p != 0 || infoLen > kArea || oidLen > kOidArea)
        return p != 0 ? static_cast<int>(p) : KFB_ERR_PARAM;
    const Bytes sig = sm2 ? kfbtext::Sm2SignatureDer(top.data()) : top;
    std::string text(kArea, '\0');
    unsigned int textLen = kArea;
    p = fn_TQGenP10Csr(info.data(), infoLen, sig.data(), static_cast<unsigned int>(sig.size()),
                       oid.data(), oidLen, &text[0], &textLen);
    if (p <= 0 || textLen == 0 || textLen > kArea)
        return KFB_ERR_HASH_NAME;
    *len = textLen;
    return KFB_OK;
}

// The requests of the groups joined by "||", at their longest.
int LongestRequests(const std::vector<kfbtext::RequestGroup>& groups, size_t* len)
{
    *len = 0;
    for (const kfbtext::RequestGroup& g : groups)
    {
        size_t one = 0;
        const int rc = LongestRequest(g, &one);
        if (rc != KFB_OK)
            return rc;
        *len += (*len == 0 ? 0 : 2) + one;
    }
    return KFB_OK;
}

// Whether an area of room bytes takes a text of len bytes and its
// terminator.
bool Takes(long long room, size_t len)
{
    return room > 0 && static_cast<unsigned long long>(room) > len;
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
    const int generated = GenKey(hDevice, hContainer, g.alg, g.bits, g.usage, &key);
    uint64_t keyIndex = 0;
    if (key.h != nullptr && kfb::CardKeyIndex(key.h, hDevice, &keyIndex) == TQ_OK)
        made->Pair(keyIndex);
    if (generated != KFB_OK)
    {
        // The kernel erases only a pair that a container's record holds: a
        // pair made but not bound is bound to the new container now, which
        // goes with it.
        if (key.h != nullptr && !Bind(hContainer, g.usage, key.h))
            TQ_LOG(0x4000, "the new key pair could not be bound for its erasure");
        return KFB_ERR_PARAM;
    }
    kfb::ContainerKey signKey(hContainer, kAttrSignKey);
    if (signKey.h == nullptr)
        return KFB_ERR_PARAM;
    PublicParts pub;
    int r = ReadPublicParts(signKey.h, hDevice, g.alg, g.bits, &pub);
    if (r != KFB_OK)
        return r;
    Bytes info(kArea, 0), oid(kOidArea, 0);
    unsigned int infoLen = kArea;
    unsigned long oidLen = kOidArea;
    long p = fn_TQGenP10Context(g.dn.c_str(), g.bits, g.usage, g.hashId, pub.part1, pub.len1,
                                pub.part2, pub.len2, info.data(), &infoLen, oid.data(), &oidLen);
    if (p != 0 || infoLen > kArea || oidLen > kOidArea)
        return p != 0 ? static_cast<int>(p) : KFB_ERR_PARAM;
    Bytes sig;
    r = SignData(hDevice, signKey.h, pub.blob.data(), g.hashId, info.data(), infoLen, &sig);
    if (r != KFB_OK)
        return r;
    std::string text(kArea, '\0');
    unsigned int textLen = kArea;
    // The builder answers the positive length of its text.
    p = fn_TQGenP10Csr(info.data(), infoLen, sig.data(), static_cast<unsigned int>(sig.size()),
                       oid.data(), oidLen, &text[0], &textLen);
    if (p <= 0 || textLen == 0 || textLen > kArea)
        return KFB_ERR_HASH_NAME;
    text.resize(textLen);
    *request = text;
    return KFB_OK;
}

// The request of one group text: 0, 105, 1009 (a group of other than four
// fields), 1004 when out cannot take it with its terminator; what a failed
// call made is taken away.
int SingleRequest(const char* group, int groupLen, void* hDevice, char* out, int* outLen)
{
    if (group == nullptr || hDevice == nullptr || outLen == nullptr || groupLen < 0)
        return KFB_ERR_PARAM;
    const size_t n = strnlen(
        group, groupLen > 0 ? static_cast<size_t>(groupLen) : kfbtext::kMaxRequestGroup + 1);
    kfbtext::RequestGroup g;
    int rc = kfbtext::ReadRequestGroup(std::string(group, n), &g);
    if (rc != KFB_OK)
        return rc;
    // The area, before anything is asked of the key or the holder.
    size_t longest = 0;
    if (LongestRequest(g, &longest) != KFB_OK)
        return KFB_ERR_PARAM;
    if (out == nullptr || !Takes(*outLen, longest))
    {
        *outLen = static_cast<int>(longest + 1);
        return KFB_ERR_OUT_TOO_SMALL;
    }
    kfb::PinCallScope call;
    Made made(hDevice);
    std::string request;
    if (GenP10(hDevice, g, &made, &request) != KFB_OK)
        return KFB_ERR_PARAM;
    if (out == nullptr || *outLen <= 0 || request.size() >= static_cast<size_t>(*outLen))
    {
        *outLen = static_cast<int>(request.size() + 1);
        return KFB_ERR_OUT_TOO_SMALL;
    }
    made.Keep();
    memcpy(out, request.c_str(), request.size() + 1);
    *outLen = static_cast<int>(request.size());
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
    // The areas, before anything is asked of the key or the holder: the
    // caller's and the result's.
    size_t longest = 0;
    if (LongestRequests(groups, &longest) != KFB_OK)
        return KFB_ERR_PARAM;
    if (!Takes(*outLen, longest) || !Takes(kResultArea, longest))
    {
        TQ_LOG(0x4000, "the area is too small for the requests: the key is not asked");
        *outLen = static_cast<int>(longest + 1);
        return KFB_ERR_OUT_TOO_SMALL;
    }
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
            // As a single group's request does, every failure of the
            // generation answers 105.
            const int r = GenP10(hDevice, g, &made, &request);
            if (r != KFB_OK)
            {
                TQ_LOG(0x4000, "certificate request failed (%d)", r);
                rc = KFB_ERR_PARAM;
                break;
            }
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

TQ_EXPORT int IN_CreateSinglePKCS10(char* group, int groupLen, void* hDevice, char* out,
                                    int* outLen)
{
    return kfb::Locked(KFB_ERR_PARAM,
                       [&]
                       {
                           if (!kfb::BindToken() || !kfb::BindSoftAlg() || !kfb::BindUIExtend())
                               return KFB_ERR_PARAM;
                           return SingleRequest(group, groupLen, hDevice, out, outLen);
                       });
}

TQ_EXPORT int IN_GenP10(void* hDevice, char* dn, char* alg, char* hash, char* usage,
                        unsigned char* out, kfb_u64* outLen)
{
    return kfb::Locked(KFB_ERR_PARAM,
                       [&]
                       {
                           kfbtext::RequestGroup g;
                           if (hDevice == nullptr || dn == nullptr || alg == nullptr ||
                               hash == nullptr || usage == nullptr || outLen == nullptr ||
                               !kfbtext::RequestGroupOf(dn, alg, hash, usage, &g))
                               return KFB_ERR_PARAM;
                           if (!kfb::BindToken() || !kfb::BindSoftAlg() || !kfb::BindUIExtend())
                               return KFB_ERR_PARAM;
                           // The area, before anything is asked of the key or the
                           // holder; without one, only the length it needs.
                           size_t longest = 0;
                           int rc = LongestRequest(g, &longest);
                           if (rc != KFB_OK)
                               return rc;
                           if (out == nullptr || longest >= *outLen)
                           {
                               *outLen = longest + 1;
                               return out == nullptr ? KFB_OK : KFB_ERR_OUT_TOO_SMALL;
                           }
                           kfb::PinCallScope call;
                           Made made(hDevice);
                           std::string request;
                           rc = GenP10(hDevice, g, &made, &request);
                           if (rc != KFB_OK)
                               return rc;
                           if (request.size() >= *outLen)
                           {
                               *outLen = request.size() + 1;
                               return KFB_ERR_OUT_TOO_SMALL;
                           }
                           memcpy(out, request.c_str(), request.size() + 1);
                           made.Keep();
                           *outLen = request.size();
                           return KFB_OK;
                       });
}

TQ_EXPORT int IN_GenKey(void* hDevice, void* hContainer, int alg, int bits, int usage, void** hKey)
{
    return kfb::Locked(KFB_ERR_PARAM,
                       [&]
                       {
                           if (hDevice == nullptr || hContainer == nullptr || hKey == nullptr ||
                               alg < 0 || bits < 0 || usage < 0 || !kfb::BindToken() ||
                               !kfb::BindUIExtend())
                               return KFB_ERR_PARAM;
                           kfb::PinCallScope call;
                           Key key;
                           int rc = GenKey(hDevice, hContainer, static_cast<unsigned long>(alg),
                                           static_cast<unsigned long>(bits),
                                           static_cast<unsigned long>(usage), &key);
                           if (rc == KFB_OK)
                               *hKey = key.Release();
                           else if (key.h != nullptr)
                               EraseUnbound(hDevice, key.h, static_cast<unsigned long>(usage));
                           return rc;
                       });
}

TQ_EXPORT int IN_SignData(void* hDevice, void* hKey, unsigned char* publicKeyBlob, int hashId,
                          unsigned char* data, kfb_u64 dataLen, unsigned char* sig, kfb_u64* sigLen)
{
    return kfb::Locked(
        KFB_ERR_PARAM,
        [&]
        {
            // The PIN step takes the flow library: the whole start-up.
            if (hDevice == nullptr || hKey == nullptr || data == nullptr || sig == nullptr ||
                sigLen == nullptr || hashId < 0 || dataLen > ULONG_MAX || !kfb::LazyStartup())
                return KFB_ERR_PARAM;
            // The area, before the key or the holder is asked.
            const size_t longest =
                LongestSignature(hKey, hDevice, static_cast<unsigned long>(hashId));
            if (longest > *sigLen)
            {
                TQ_LOG(0x4000, "the area is too small for the signature: the key is not asked");
                *sigLen = longest;
                return KFB_ERR_PARAM;
            }
            kfb::PinCallScope call;
            Bytes s;
            int rc = SignData(hDevice, hKey, publicKeyBlob, static_cast<unsigned long>(hashId),
                              data, static_cast<unsigned long>(dataLen), &s);
            // Only within the caller's area.
            if (rc != KFB_OK || s.size() > *sigLen)
                return KFB_ERR_PARAM;
            memcpy(sig, s.data(), s.size());
            *sigLen = s.size();
            return KFB_OK;
        });
}

TQ_EXPORT int IN_GetPubKey(void* hKey, void* hDevice, int alg, int bits, unsigned char* modulusOrX,
                           kfb_u64* len1, unsigned char* exponentOrY, kfb_u64* len2)
{
    return kfb::Locked(KFB_ERR_PARAM,
                       [&]
                       {
                           if (hKey == nullptr || modulusOrX == nullptr || len1 == nullptr ||
                               exponentOrY == nullptr || len2 == nullptr || alg < 0 || bits < 0 ||
                               !kfb::BindToken())
                               return KFB_ERR_PARAM;
                           PublicParts pub;
                           if (ReadPublicParts(hKey, hDevice, static_cast<unsigned long>(alg),
                                               static_cast<unsigned long>(bits), &pub) != KFB_OK ||
                               pub.len1 > *len1 || pub.len2 > *len2)
                               return KFB_ERR_PARAM;
                           memcpy(modulusOrX, pub.part1, pub.len1);
                           memcpy(exponentOrY, pub.part2, pub.len2);
                           *len1 = pub.len1;
                           *len2 = pub.len2;
                           IN_DebugTraceHex(pub.part1, pub.len1);
                           IN_DebugTraceHex(pub.part2, pub.len2);
                           return KFB_OK;
                       });
}
}
