// Key initialisation, PIN change, the key's factory identity and its
// attestation that it holds the key pairs of given certificate requests.
//
// The operations that change a key act on the key of the serial number, or
// without one on the one bank key present: an initialisation wipes the key
// it is given, so it never falls to whichever key was enumerated last.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "BankConnect.h"
#include "BankExports.h"
#include "BankKeyMatch.h"
#include "BankMethods.h"
#include "BankOut.h"
#include "BankPinPolicy.h"
#include "BankStartup.h"
#include "KfbResultCodes.h"
#include "LoadTQSoftAlg.h"
#include "LoadTQToken.h"
#include "LoadTQUIExtend.h"
#include "LoadTQUtil.h"
#include "RequestKeys.h"
#include "TQLog.h"
#include "TQResultCodes.h"
#include "TQSecret.h"
#include "TQWipe.h"
#include "tq_paths.h"

namespace
{
// A PIN may have at most 259 characters: Take refuses 260 or more, so the last byte of the area is
// never part of a PIN.
const size_t kPinArea = 260;
const size_t kLabelArea = 260;
const unsigned long kBirthIdArea = 2048;
const unsigned long kAttestArea = 4096;
const unsigned long kAllTypes = 255;
const unsigned long kUserPin = 1;
const unsigned long kUserPinMet = 3;
const unsigned long kAttrType = 1, kAttrSignKey = 3, kAttrExchangeKey = 4;
const size_t kChallengeLen = 4;
// The longest attestation the kernel hands back (00 40 and SM2's r || s),
// as its size query answers it.
const size_t kAttestationLen = 66;
// Checked by the method form of GetPubKeySignValue, after decoding and before any public key is
// read from a request.
const size_t kMaxRequests = 8;
// The parts the decoder's form without a count takes.
const size_t kFirstForm = 2;
const unsigned long kSkbCancelled = TQ_ERROR_UI_SKB_CANCELLED;

// A PIN taken from the caller's text, which is wiped at once. false when it
// does not fit the 260-byte area (the caller's text is wiped all the same).
class PinCopy
{
public:
    // A null text counts as an empty PIN that fits, so callers that need a PIN must test the
    // pointer themselves, as ChangeKeyPin does. Only the characters are copied, not a terminator:
    // Text() is a C string only because the byte after the PIN is still as the array was created.
    bool Take(char* text)
    {
        if (text == nullptr)
            return true;
        // The scan stops at 260, so a longer text gives n = 260 and fits is false; 259 characters
        // give n = 259 and are taken.
        const size_t n = strnlen(text, kPinArea);
        const bool fits = n < kPinArea;
        if (fits)
        {
            memcpy(m_pin.data(), text, n);
            m_len = n;
        }
        // For a text that does not fit, n is only where the scan stopped, so the full length is
        // measured again. Wiping n bytes would leave the characters from the 261st on in the
        // caller's buffer.
        TQSecureWipe(text, fits ? n : strlen(text));
        return fits;
    }
    bool Empty() const { return m_len == 0; }
    const char* Text() const { return reinterpret_cast<const char*>(m_pin.data()); }
    unsigned long Length() const { return static_cast<unsigned long>(m_len); }

private:
    TQSecretArray<kPinArea> m_pin;
    size_t m_len = 0;
};

// An open key, closed when it goes.
struct Device
{
    // Filled through its address by the connect functions. It stays null when the connection fails
    // without setting it, and the destructor then does nothing.
    void* h = nullptr;
    ~Device()
    {
        if (h != nullptr)
        {
            // The containers go before the device they were opened on. Attest relies on this: it
            // closes no container itself, neither on its early returns nor when it moves on to the
            // next one.
            TQToken_CloseAllContainer(h);
            TQToken_CloseDevice(h);
        }
    }
};

std::string DefaultLabel()
{
    char area[kLabelArea] = {0};
    unsigned long len = sizeof area;
    // len is the area's size going in and the text's length coming out. A failed read or a length
    // that reaches 260 falls back to "USBKey", so an initialisation always has a label to pass on.
    if (TQUtil_GetIniStringA("TQTokenInfo", "DefaultLabel", "USBKey", area, &len,
                             TQ_PATH_CONFIG_FILE) != TQ_OK ||
        len >= sizeof area)
        return "USBKey";
    // Cuts at the first zero within len, so a length that counts the terminator does not put it
    // into the label.
    return std::string(area, strnlen(area, len));
}

// The same library code can mean different things on the two ways of initialising. A refusal has
// its own code only when the PIN came with the call, a cancelled soft keyboard only when the
// dialog asked for it; on the other way each ends as KFB_ERR_PARAM. A timeout is told apart on
// both.
int InitCardCode(unsigned long rc, bool dialog)
{
    if (rc == TQ_OK)
        return KFB_OK;
    if (rc == TQ_ERROR_TRANS_TIMEOUT)
        return KFB_ERR_INIT_TIMEOUT;
    if (!dialog && rc == TQ_ERROR_USER_REFUSED)
        return KFB_ERR_INIT_REFUSED;
    if (dialog && rc == kSkbCancelled)
        return KFB_ERR_INIT_CANCELLED;
    return KFB_ERR_PARAM;
}

int InitKey(char* serial, char* pin, char* pin2)
{
    PinCopy first, second;
    // A single & on purpose: both sides are always evaluated, so the second PIN is wiped even when
    // the first is too long. With && it would stay in the caller's memory. Both are taken before
    // the startup check for the same reason, so a failed load also leaves no PIN behind.
    const bool fit = first.Take(pin) & second.Take(pin2);
    if (!kfb::LazyStartup())
        return KFB_ERR_NOT_LOADED;
    if (!fit)
        return KFB_ERR_PARAM;
    Device d;
    // The connection's own code goes back unchanged, so the caller can tell a key that was not
    // found from a failed initialisation. Nothing has been changed on a key up to here.
    int rc = kfb::ConnectNamedOrSoleBankKey(serial, &d.h);
    if (rc != KFB_OK)
        return rc;
    const std::string label = DefaultLabel();
    unsigned long r;
    // An empty or null PIN chooses the dialog, where the library asks for the PIN itself. The same
    // test picks the log text and the code table below, so the three must stay in step.
    if (!first.Empty())
        r = fn_TQUIEx_InitTokenWithPin(d.h, label.c_str(), first.Text());
    else
        r = fn_TQUIEx_SuperInitToken(d.h, label.c_str());
    TQ_LOG(0x4000, "key initialisation %s: %lx", first.Empty() ? "by dialog" : "with a PIN", r);
    return InitCardCode(r, first.Empty());
}

int ChangeKeyPin(char* serial, char* oldPin, char* newPin)
{
    PinCopy oldCopy, newCopy;
    // Noted before the copies are taken, because Take accepts null as an empty PIN and the
    // difference would be lost. A null PIN answers KFB_ERR_NOT_LOADED, one that is too long
    // KFB_ERR_PARAM; an empty but non-null one is passed on to the library.
    const bool missing = oldPin == nullptr || newPin == nullptr;
    // Both texts are copied and wiped before the first return, again with & so that neither is
    // skipped.
    const bool fit = oldCopy.Take(oldPin) & newCopy.Take(newPin);
    if (!kfb::LazyStartup() || missing)
        return KFB_ERR_NOT_LOADED;
    if (!fit)
        return KFB_ERR_PARAM;
    Device d;
    int rc = kfb::ConnectNamedOrSoleBankKey(serial, &d.h);
    if (rc != KFB_OK)
        return rc;
    unsigned long r = 0;
    // Two results come back: rc tells whether SendPagePin went through, r is what the library
    // answered to the change itself. r is looked at only once rc is KFB_OK. The lambda holds the
    // copies by reference, so they must live until SendPagePin returns.
    rc = kfb::SendPagePin(
        d.h,
        [&]
        {
            return fn_TQUIEx_ChangePinForCSPKCS(d.h, kUserPin, oldCopy.Text(), oldCopy.Length(),
                                                newCopy.Text(), newCopy.Length());
        },
        &r);
    if (rc != KFB_OK)
        return rc;
    if (r != TQ_OK)
    {
        TQ_LOG(0x4000, "the PIN change failed: %lx", r);
        return KFB_ERR_PARAM;
    }
    return KFB_OK;
}

int BirthId(char* serial, std::vector<unsigned char>* id)
{
    if (!kfb::LazyStartup())
        return KFB_ERR_NOT_LOADED;
    Device d;
    // Reading the identity changes nothing on the key, so it uses the plain connection by serial
    // number instead of the named-or-sole rule of the changing operations. Each connection failure
    // becomes KFB_ERR_PARAM.
    if (IN_ConnectbyKeyID(serial, &d.h) != KFB_OK)
        return KFB_ERR_PARAM;
    id->assign(kBirthIdArea, 0);
    unsigned long len = kBirthIdArea;
    unsigned long rc = TQToken_GetBirthID(d.h, id->data(), &len);
    // The length is checked against the area before resize. A larger one would make the vector
    // grow and pass added zeros off as part of the identity.
    if (rc != TQ_OK || len > kBirthIdArea)
    {
        TQ_LOG(0x4000, "TQToken_GetBirthID return %lx", rc);
        return KFB_ERR_PARAM;
    }
    id->resize(len);
    return KFB_OK;
}

// ---- attestation ----

// The factory key's signature of the challenge under the card index of the
// key pair whose public key is the blob: 0, or 105 (no such pair, a PIN or
// signing failure).
int Attest(const char* random4, char* serial, const unsigned char* blob, size_t blobLen,
           std::vector<unsigned char>* sig)
{
    // The blob must fill its length exactly: trailing bytes are refused here, because SameKey
    // works out the RSA modulus length from blobLen.
    if (kfbtext::BlobLength(blob, blobLen) != blobLen)
        return KFB_ERR_PARAM;
    Device d;
    if (IN_ConnectbyKeyID(serial, &d.h) != KFB_OK)
        return KFB_ERR_PARAM;
    // The kind of key follows from the length alone. An RSA blob is its modulus and 7 further
    // bytes, so 1024 bits give 128 + 7 = 135, while an SM2 blob holds just two coordinates and
    // stays below 128.
    const unsigned long wanted = blobLen < 128 ? kfb::kContainerSm2 : kfb::kContainerRsa;
    unsigned long index = 0;
    void* hContainer = nullptr;
    // The loop never changes index; the enumeration moves it on through the pointer. Running out
    // of containers and an enumeration error both end the loop and are reported as no matching
    // pair.
    while (TQToken_EnumContainer(d.h, kAllTypes, &index, &hContainer) == TQ_OK)
    {
        uint64_t type = 0;
        if (!kfb::ReadContainerNumber(hContainer, kAttrType, &type))
            return KFB_ERR_PARAM;
        if (type != wanted)
            continue;
        // Both handles are closed at the end of each pass, also on continue and return. d was
        // declared earlier and so is destroyed later, which keeps the device open while the keys
        // are closed.
        kfb::ContainerKey signKey(hContainer, kAttrSignKey),
            exchangeKey(hContainer, kAttrExchangeKey);
        void* match = nullptr;
        // The signing key is tried before the exchange key, so if both hold the same public key
        // the signing key's index is used.
        if (kfb::SameKey(signKey.h, d.h, wanted, blob, blobLen))
            match = signKey.h;
        else if (kfb::SameKey(exchangeKey.h, d.h, wanted, blob, blobLen))
            match = exchangeKey.h;
        if (match == nullptr)
            continue;
        uint64_t cardIndex = 0;
        // A match whose card index cannot be read does not end the search: a later container may
        // still hold the same key. An unreadable container type, in contrast, fails the whole call
        // above.
        if (kfb::CardKeyIndex(match, d.h, &cardIndex) != TQ_OK)
            continue;
        // Asked only after a match was found, so a request for a key that is not on this device
        // never brings up a PIN prompt. A PIN that is already verified is not asked for again.
        if (TQToken_IsMeetSecurityStatus(d.h, kUserPinMet) != 1 &&
            kfb::VerifyPinWithShm(d.h, false) != KFB_OK)
            return KFB_ERR_PARAM;
        sig->assign(kAttestArea, 0);
        unsigned long sigLen = kAttestArea;
        // The four challenge bytes go in as they are, with a fixed length. random4 needs no
        // terminator and may contain zero bytes, but four bytes must be readable.
        unsigned long rc = TQToken_BirthIDSignHash(d.h, static_cast<unsigned long>(cardIndex),
                                                   reinterpret_cast<const unsigned char*>(random4),
                                                   kChallengeLen, sig->data(), &sigLen);
        // An empty signature is refused as well. AttestList and the method form depend on that:
        // they add a separator only when the text so far is not empty.
        if (rc != TQ_OK || sigLen == 0 || sigLen > kAttestArea)
        {
            TQ_LOG(0x4000, "TQToken_BirthIDSignHash return %lx", rc);
            return KFB_ERR_PARAM;
        }
        sig->resize(sigLen);
        return KFB_OK;
    }
    TQ_LOG(0x4000, "no key pair of the request's key");
    return KFB_ERR_PARAM;
}

// The attestations of every blob of the list joined by "||".
int AttestList(const char* random4, char* serial, const unsigned char* list, size_t listLen,
               std::string* joined)
{
    std::vector<std::pair<size_t, size_t>> blobs;
    if (!kfbtext::SplitBlobList(list, listLen, &blobs))
        return KFB_ERR_PARAM;
    // One scope spans the whole list here, while the method form opens one for each request.
    kfb::PinCallScope call;
    for (const auto& b : blobs)
    {
        std::vector<unsigned char> sig;
        // Each blob connects to the key anew, since Attest owns its device. The first failure ends
        // the list, and what is already in joined must then be dropped by the caller.
        int rc = Attest(random4, serial, list + b.first, b.second, &sig);
        if (rc != KFB_OK)
            return rc;
        if (!joined->empty())
            *joined += "||";
        // Raw bytes, starting with 00, so joined has to be handed on with its size and never as a
        // C string.
        joined->append(sig.begin(), sig.end());
    }
    return KFB_OK;
}

// The Base64 parts of a text joined by "||", decoded: 0 or 1008.
int DecodeRequests(const char* text, size_t len, std::vector<std::vector<unsigned char>>* out)
{
    out->clear();
    if (!kfb::BindSoftAlg())
        return KFB_ERR_NOT_LOADED;
    for (const std::string& part : kfbtext::SplitList(std::string(text, len)))
    {
        // Base64 turns 4 characters into at most 3 bytes, so an area of the text's size plus one
        // is large enough for the decoded part.
        std::vector<unsigned char> der(part.size() + 1, 0);
        unsigned int derLen = static_cast<unsigned int>(der.size());
        // An empty part is caught before the decoder is called. One bad part fails the whole text,
        // though the parts before it are already in out; callers use out only on KFB_OK.
        if (part.empty() ||
            fn_TQBase64Decode(part.data(), static_cast<unsigned int>(part.size()), der.data(),
                              &derLen) != TQ_OK ||
            derLen == 0 || derLen > der.size())
            return KFB_ERR_BASE64_DECODE;
        der.resize(derLen);
        out->push_back(der);
    }
    return KFB_OK;
}

std::string UpperHex(const std::vector<unsigned char>& bytes)
{
    std::string text(bytes.size() * 2, '\0');
    IN_HexToStr(bytes.data(), bytes.size(), &text[0]);
    return text;
}

// The length of n attestations of len bytes each joined by "||".
size_t JoinedLength(size_t n, size_t len)
{
    // Two attestations of 66 bytes give 2 * 66 + 2 = 134. Zero is handled apart because n - 1
    // would wrap round in the unsigned type.
    return n == 0 ? 0 : n * len + (n - 1) * 2;
}

// For methods whose data is a mere success flag, "0" or "1", while rc still carries the exact
// code.
int Flag(int rc, kfb::Data* data)
{
    data->Set(rc == KFB_OK ? "0" : "1");
    return rc;
}

}  // namespace

namespace kfb
{
namespace method
{
int initCard(const Args& args, unsigned int, Data* data)
{
    // No serial number, so the one bank key present is initialised. The exported function takes
    // the lock, and the const_cast lets it wipe the PIN in the argument's own storage.
    return Flag(InitCard(nullptr, const_cast<char*>(args.Text(0)), nullptr), data);
}

int initCardWithMediaID(const Args& args, unsigned int, Data* data)
{
    // The page passes the PIN first and the serial number second, the reverse of InitCard's order.
    return Flag(InitCard(const_cast<char*>(args.Text(1)), const_cast<char*>(args.Text(0)), nullptr),
                data);
}

int ChangePIN(const Args& args, unsigned int, Data* data)
{
    // An empty serial number becomes null, which chooses the one bank key present.
    char* serial = args.Length(0) > 0 ? const_cast<char*>(args.Text(0)) : nullptr;
    return Flag(
        ::ChangePIN(serial, const_cast<char*>(args.Text(1)), const_cast<char*>(args.Text(2))),
        data);
}

int GetIDValue(const Args& args, unsigned int, Data* data)
{
    std::vector<unsigned char> id;
    // The serial number is the second argument. On failure data is left unset, as no flag is used
    // here.
    int rc = Locked(KFB_ERR_PARAM, [&] { return BirthId(const_cast<char*>(args.Text(1)), &id); });
    if (rc == KFB_OK)
        data->Set(UpperHex(id));
    return rc;
}

int GetPubKeySignValue(const Args& args, unsigned int outSize, Data* data)
{
    return Locked(
        KFB_ERR_PARAM,
        [&]
        {
            std::vector<std::vector<unsigned char>> requests;
            int rc = DecodeRequests(args.Text(2), static_cast<size_t>(args.Length(2)), &requests);
            if (rc == KFB_OK && requests.size() > kMaxRequests)
                rc = KFB_ERR_PARAM;
            if (rc != KFB_OK)
                return Flag(rc, data);
            // The number is signed as four bytes, highest first: 258 becomes 00 00 01 02.
            const uint32_t random = static_cast<uint32_t>(args.Number(1));
            char challenge[kChallengeLen] = {
                static_cast<char>(random >> 24), static_cast<char>(random >> 16),
                static_cast<char>(random >> 8), static_cast<char>(random)};
            // Every request's key first: nothing is signed for a list with
            // a request that names no key.
            std::vector<std::vector<unsigned char>> blobs;
            for (const std::vector<unsigned char>& der : requests)
            {
                blobs.emplace_back();
                if (!kfbtext::PubkeyFromRequest(der.data(), der.size(), &blobs.back()))
                    return Flag(KFB_ERR_PARAM, data);
            }
            // The area, before the key or the holder is asked: every
            // attestation in hexadecimal and its separator.
            const size_t longest = JoinedLength(blobs.size(), 2 * kAttestationLen);
            if (longest >= outSize)
            {
                TQ_LOG(0x4000, "the area is too small for the attestations: the key is not asked");
                return KFB_ERR_OUT_TOO_SMALL;
            }
            std::string text;
            for (const std::vector<unsigned char>& blob : blobs)
            {
                std::vector<unsigned char> sig;
                if (!LazyStartup())
                    return Flag(KFB_ERR_NOT_LOADED, data);
                PinCallScope call;
                rc = Attest(challenge, const_cast<char*>(args.Text(3)), blob.data(), blob.size(),
                            &sig);
                // A failure part way replaces everything with the flag "1": the attestations
                // collected so far live only in text and are never handed out.
                if (rc != KFB_OK)
                    return Flag(rc, data);
                if (!text.empty())
                    text += "||";
                text += UpperHex(sig);
            }
            data->Set(text);
            return KFB_OK;
        });
}
}  // namespace method
}  // namespace kfb

extern "C" {
TQ_EXPORT int InitCard(char* serial, char* pin, char* pin2)
{
    return kfb::Locked(KFB_ERR_PARAM, [&] { return InitKey(serial, pin, pin2); });
}

TQ_EXPORT int ChangePIN(char* serial, char* oldPin, char* newPin)
{
    return kfb::Locked(KFB_ERR_PARAM, [&] { return ChangeKeyPin(serial, oldPin, newPin); });
}

TQ_EXPORT int GetIDValue(char* serial, char* out, int* outLen)
{
    return kfb::Locked(KFB_ERR_PARAM,
                       [&]
                       {
                           if (outLen == nullptr)
                               return KFB_ERR_PARAM;
                           std::vector<unsigned char> id;
                           int rc = BirthId(serial, &id);
                           // The raw bytes go out here, where the method of the same name gives
                           // them in hexadecimal.
                           return rc == KFB_OK ? kfb::PutOut(id.data(), id.size(), out, outLen)
                                               : rc;
                       });
}

TQ_EXPORT int GetPubKeySignValue(char* random4, char* serial, char* blobList, int listLen,
                                 char* out, int* outLen)
{
    return kfb::Locked(KFB_ERR_PARAM,
                       [&]
                       {
                           if (!kfb::LazyStartup())
                               return KFB_ERR_NOT_LOADED;
                           // The serial number is required in this form, and the library must have
                           // loaded before the arguments are even looked at.
                           if (random4 == nullptr || serial == nullptr || blobList == nullptr ||
                               outLen == nullptr || listLen < 0)
                               return KFB_ERR_PARAM;
                           // The size query answers with the length of the list itself. The list
                           // is not parsed, so success here does not mean that its blobs are well
                           // formed.
                           if (out == nullptr || *outLen <= 0)
                           {
                               *outLen = listLen;
                               return KFB_OK;
                           }
                           // From here on a failure leaves an empty string. The check above
                           // guarantees room for this one byte.
                           out[0] = '\0';
                           // The area, before the key or the holder is asked.
                           std::vector<std::pair<size_t, size_t>> blobs;
                           if (!kfbtext::SplitBlobList(reinterpret_cast<unsigned char*>(blobList),
                                                       static_cast<size_t>(listLen), &blobs))
                               return KFB_ERR_PARAM;
                           const size_t longest = JoinedLength(blobs.size(), kAttestationLen);
                           // Counted in raw bytes, unlike the method form: two blobs need 134, so
                           // *outLen must be at least 135, and that is the value handed back.
                           if (longest >= static_cast<size_t>(*outLen))
                           {
                               *outLen = static_cast<int>(longest + 1);
                               return KFB_ERR_OUT_TOO_SMALL;
                           }
                           std::string joined;
                           int rc = AttestList(random4, serial,
                                               reinterpret_cast<unsigned char*>(blobList),
                                               static_cast<size_t>(listLen), &joined);
                           // Whatever failed for a blob, the caller sees only KFB_ERR_PARAM.
                           if (rc != KFB_OK)
                               return KFB_ERR_PARAM;
                           return kfb::PutOut(reinterpret_cast<const unsigned char*>(joined.data()),
                                              joined.size(), out, outLen);
                       });
}

TQ_EXPORT int IN_GetSinglePubKeySignValue(char* random4, char* serial, char* blob, int blobLen,
                                          char* sig, int* sigLen)
{
    return kfb::Locked(KFB_ERR_PARAM,
                       [&]
                       {
                           if (random4 == nullptr || blob == nullptr || blobLen < 0 ||
                               sig == nullptr || sigLen == nullptr)
                               return KFB_ERR_PARAM;
                           if (!kfb::LazyStartup())
                               return KFB_ERR_NOT_LOADED;
                           // The area, before the key or the holder is asked.
                           if (*sigLen <= static_cast<int>(kAttestationLen))
                           {
                               *sigLen = static_cast<int>(kAttestationLen + 1);
                               return KFB_ERR_PARAM;
                           }
                           kfb::PinCallScope call;
                           std::vector<unsigned char> s;
                           int rc = Attest(random4, serial, reinterpret_cast<unsigned char*>(blob),
                                           static_cast<size_t>(blobLen), &s);
                           if (rc != KFB_OK)
                           {
                               *sigLen = 0;
                               return rc;
                           }
                           // Only within the caller's area.
                           if (kfb::PutOut(s.data(), s.size(), sig, sigLen) != KFB_OK)
                               return KFB_ERR_PARAM;
                           return KFB_OK;
                       });
}

TQ_EXPORT int IN_GetPubkeyFromCertRequest(unsigned char* der, kfb_u64 len, unsigned char* blob,
                                          kfb_u64* blobLen)
{
    // Returns 1 for success and 0 for failure, the opposite of the KFB codes. It only parses
    // memory and touches no key, so it runs without the lock. An area that is too small leaves
    // *blobLen as it was.
    return TQGuard(0,
                   [&]
                   {
                       std::vector<unsigned char> b;
                       if (blob == nullptr || blobLen == nullptr ||
                           !kfbtext::PubkeyFromRequest(der, static_cast<size_t>(len), &b) ||
                           *blobLen < b.size())
                           return 0;
                       memcpy(blob, b.data(), b.size());
                       *blobLen = b.size();
                       return 1;
                   });
}

TQ_EXPORT int IN_DecodeBase64Cert(char* text, int len, void* table, int* count)
{
    return kfb::Locked(KFB_ERR_BASE64_DECODE,
                       [&]
                       {
                           if (text == nullptr || len < 0 || table == nullptr || count == nullptr)
                               return KFB_ERR_BASE64_DECODE;
                           std::vector<std::vector<unsigned char>> parts;
                           int rc = DecodeRequests(text, static_cast<size_t>(len), &parts);
                           if (rc != KFB_OK)
                               return rc;
                           // *count: the entries the table holds; more parts are refused.
                           if (*count < 0 || parts.size() > static_cast<size_t>(*count))
                           {
                               *count = static_cast<int>(parts.size());
                               return KFB_ERR_PARAM;
                           }
                           rc = kfb::PutEntries(parts, static_cast<Decoded_P10*>(table))
                                    ? KFB_OK
                                    : KFB_ERR_BASE64_DECODE;
                           if (rc == KFB_OK)
                               *count = static_cast<int>(parts.size());
                           return rc;
                       });
}

TQ_EXPORT int IN_GetSplicedPuksFromP10(char* text, int len, char* out, int* outLen)
{
    return kfb::Locked(KFB_ERR_BASE64_DECODE,
                       [&]
                       {
                           if (text == nullptr || len < 0 || outLen == nullptr)
                               return KFB_ERR_BASE64_DECODE;
                           std::vector<std::vector<unsigned char>> parts;
                           int rc = DecodeRequests(text, static_cast<size_t>(len), &parts);
                           if (rc != KFB_OK)
                               return rc;
                           std::string joined;
                           for (const std::vector<unsigned char>& der : parts)
                           {
                               std::vector<unsigned char> blob;
                               // One request without a readable key refuses the whole text, so the
                               // blobs handed out match the requests one to one and in order.
                               if (!kfbtext::PubkeyFromRequest(der.data(), der.size(), &blob))
                                   return KFB_ERR_BASE64_DECODE;
                               if (!joined.empty())
                                   joined += "||";
                               joined.append(blob.begin(), blob.end());
                           }
                           return kfb::PutOut(reinterpret_cast<const unsigned char*>(joined.data()),
                                              joined.size(), out, outLen);
                       });
}
}

// The form without a count: the first two parts at most, into a table of two
// entries (an entry without a part has the length 0). 0 or 1008.
TQ_EXPORT int IN_DecodeBase64Cert(char* text, int len, void* table)
{
    // This overload stands outside the extern "C" block because two functions of one name cannot
    // both have C linkage.
    return kfb::Locked(KFB_ERR_BASE64_DECODE,
                       [&]
                       {
                           if (text == nullptr || len < 0 || table == nullptr)
                               return KFB_ERR_BASE64_DECODE;
                           const std::vector<std::string> all =
                               kfbtext::SplitList(std::string(text, static_cast<size_t>(len)));
                           // Cut down before decoding, so "A||B||C" becomes "A||B" and a malformed
                           // third part does no harm.
                           std::string firstTwo;
                           for (size_t i = 0; i < all.size() && i < kFirstForm; ++i)
                               firstTwo += (i == 0 ? "" : "||") + all[i];
                           std::vector<std::vector<unsigned char>> parts;
                           int rc = DecodeRequests(firstTwo.data(), firstTwo.size(), &parts);
                           if (rc != KFB_OK)
                               return rc;
                           Decoded_P10* entries = static_cast<Decoded_P10*>(table);
                           // Cleared only once decoding has succeeded, and before PutEntries,
                           // which with a single part has nothing for the second entry.
                           for (size_t i = 0; i < kFirstForm; ++i)
                               entries[i].len = 0;
                           return kfb::PutEntries(parts, entries) ? KFB_OK : KFB_ERR_BASE64_DECODE;
                       });
}
