/*
 * Gathers the kernel's helpers for handles, random bytes, PIN cryptograms, signature blocks, key
 * indexes, name filters and hex text. The PIN calls hash the PIN, turn the device's challenge into
 * a DES key with GetPinKeyValue and encrypt a block of hashes under it; EncodePin instead takes
 * its key from GetMKeyValue. Key indexes come from the configured ranges, checked against a
 * container table that is read through a callback. Hashing and ciphers go through function
 * pointers of the software algorithm library, so these calls fail until that library is loaded.
 */
#include "TokenHelp.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include <sys/random.h>

#include "CTQDevice.h"
#include "KernelConfig.h"
#include "KernelHandle.h"
#include "KeyGenPrimitives.h"
#include "LoadTQSoftAlg.h"
#include "LoadTQUtil.h"
#include "TQAlgIds.h"
#include "TQResultCodes.h"
#include "TQTokenKernelApi.h"

namespace
{
// Shared by the whole process and null until SetContainerTableReader runs. While it is null,
// FindAvailableKeyIndex fails unless the configured container count is 0.
TokenHelp::PFN_ReadContainerTable g_pfnReadContainerTable = nullptr;

// Objects of the software algorithm library, destroyed by it.
class Digest
{
public:
    // The object is empty when the library is not loaded or refuses the id, so it must be tested
    // as a bool before -> is used.
    explicit Digest(unsigned long hashId)
        : m_p(fn_TQCreateMessageDigest ? fn_TQCreateMessageDigest(hashId) : nullptr)
    {
    }
    ~Digest()
    {
        if (m_p != nullptr && fn_TQDestroyMessageDigest)
            fn_TQDestroyMessageDigest(m_p);
    }
    MessageDigest* operator->() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }

private:
    // A copy would hold the same m_p and destroy it a second time.
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;
    MessageDigest* m_p;
};

// Owns a CCipher under the same rules as Digest: test it before use, never copy it.
class Cipher
{
public:
    explicit Cipher(unsigned long algId)
        : m_p(fn_TQCreateCipher ? fn_TQCreateCipher(algId) : nullptr)
    {
    }
    ~Cipher()
    {
        if (m_p != nullptr && fn_TQDestroyCipher)
            fn_TQDestroyCipher(m_p);
    }
    CCipher* operator->() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }

private:
    Cipher(const Cipher&) = delete;
    Cipher& operator=(const Cipher&) = delete;
    CCipher* m_p;
};

const unsigned long kCipherEcb = 2;
const unsigned long kCipherCbc = 1;
const unsigned long kPaddingNone = 0;
// Callers rely on this mode adding at least one byte up to a multiple of 8: 45 bytes become 48,
// and 16 become 24.
const unsigned long kPadding80 = 5;

// SHA-1 of a PIN into out (20 bytes). 0 or TQ_HELP_FAILED.
unsigned long sha1Of(const unsigned char* data, unsigned long len, unsigned char* out)
{
    Digest sha1(TQ_ALG_SHA1);
    if (!sha1)
        return TQ_HELP_FAILED;
    // Both the result and the length are checked, so 0 means that out holds a full 20 bytes.
    unsigned long outLen = 20;
    if (sha1->Digest(data, len, out, &outLen) != 0 || outLen != 20)
        return TQ_HELP_FAILED;
    return 0;
}

// One shot of a block cipher. 0, 0x10000003 without the cipher, or 0x10000401.
unsigned long runCipher(unsigned long algId, unsigned long mode, const unsigned char* key,
                        unsigned long keyLen, const unsigned char* iv, unsigned long padding,
                        const unsigned char* in, unsigned long inLen, unsigned char* out,
                        unsigned long* outLen)
{
    Cipher cipher(algId);
    if (!cipher)
        return TQ_ERROR_MEMORY;
    // The IV length is fixed at 8, so an IV can be given only for ciphers with 8-byte blocks.
    if (cipher->Init(mode, key, keyLen, iv, iv ? 8 : 0, 1, padding) != 0)
        return TQ_ERROR_HOST_CIPHER;
    unsigned long rc = cipher->Cipher(in, inLen, out, outLen);
    // Passed on unchanged so that callers can tell a short buffer from a cipher failure; other
    // errors become TQ_ERROR_HOST_CIPHER.
    if (rc == TQ_ERROR_BUFFER_TOO_SMALL)
        return rc;
    return rc == 0 ? 0 : TQ_ERROR_HOST_CIPHER;
}

std::string lower(const char* text)
{
    std::string s(text ? text : "");
    // The cast to unsigned char matters: tolower is undefined for negative values other than EOF.
    for (char& c : s)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

std::vector<std::string> splitList(const char* list)
{
    std::vector<std::string> items;
    std::string s(list ? list : "");
    size_t at = 0;
    for (;;)
    {
        size_t end = s.find(';', at);
        // Empty pieces are kept: "a;;b" gives three items, and a null or empty list gives one
        // empty item. TQDevFilter gives that empty item a meaning, while IsSupportProgramID skips
        // it.
        items.push_back(s.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return items;
}

// Built byte by byte, so the table offsets need no alignment and the host's byte order does not
// matter.
uint32_t le32(const unsigned char* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

bool sameName(const std::string& a, const std::string& b)
{
    return lower(a.c_str()) == lower(b.c_str());
}

struct DigestPrefix
{
    const unsigned char* bytes;
    unsigned long len;
};

const unsigned char kPrefixMd2[] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                    0x86, 0xf7, 0x0d, 0x02, 0x02, 0x05, 0x00, 0x04, 0x10};
const unsigned char kPrefixMd4[] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                    0x86, 0xf7, 0x0d, 0x02, 0x04, 0x05, 0x00, 0x04, 0x10};
const unsigned char kPrefixMd5[] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                    0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
const unsigned char kPrefixSha1[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                     0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
const unsigned char kPrefixSha256[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                       0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

// Ids 1, 2 and 8 pass the range check in EncodeSignData but have no prefix here, so their hash
// goes into the block bare.
DigestPrefix prefixOf(unsigned long hashId)
{
    switch (hashId)
    {
        case 3:
            return {kPrefixMd2, sizeof kPrefixMd2};
        case 4:
            return {kPrefixMd4, sizeof kPrefixMd4};
        case 5:
            return {kPrefixMd5, sizeof kPrefixMd5};
        case 6:
            return {kPrefixSha1, sizeof kPrefixSha1};
        case 7:
            return {kPrefixSha256, sizeof kPrefixSha256};
        default:
            return {nullptr, 0};
    }
}

// The bytes stay the device's own and are not copied. The length is capped at TQ_DEV_ATTR_LEN
// whatever m_ulAttrLen says.
unsigned long deviceAttr(const CTQDevice* device, const unsigned char** attr)
{
    *attr = device->m_bAttr;
    return device->m_ulAttrLen < TQ_DEV_ATTR_LEN ? static_cast<unsigned long>(device->m_ulAttrLen)
                                                 : TQ_DEV_ATTR_LEN;
}
}  // namespace

// Only null is caught without touching the object. For a specific kind the handle is dereferenced,
// so it must point to a live TQHandleObject; TQ_HANDLE_ANY accepts whatever is not null.
bool TokenHelp::IsValidateHandle(void* handle, unsigned long kind)
{
    if (handle == nullptr)
        return false;
    return kind == TQ_HANDLE_ANY || TQHandleObject::FromHandle(handle)->HandleKind() == kind;
}

unsigned long TokenHelp::GetHandleType(void* handle, unsigned long* kind)
{
    unsigned long found = 0;
    // The kinds are tried in turn, and found stays 0 for a null handle or an unlisted kind.
    for (unsigned long k : {TQ_HANDLE_CONTAINER, TQ_HANDLE_DEVICE, TQ_HANDLE_KEY, TQ_HANDLE_HASH})
    {
        if (IsValidateHandle(handle, k))
        {
            found = k;
            break;
        }
    }
    if (kind != nullptr)
        *kind = found;
    return found;
}

bool TokenHelp::IsTQAlg(unsigned long algId)
{
    switch (algId)
    {
        case TQ_ALG_MD2:
        case TQ_ALG_MD4:
        case TQ_ALG_MD5:
        case TQ_ALG_SHA1:
        case TQ_ALG_SHA256:
        case TQ_ALG_SHA384:
        case TQ_ALG_SHA512:
        case TQ_ALG_SM3:
        case TQ_ALG_DES:
        case TQ_ALG_3DES112:
        case TQ_ALG_3DES168:
        case TQ_ALG_AES:
        case TQ_ALG_SM1:
        case TQ_ALG_SMS4:
        case TQ_ALG_SSF33:
        case TQ_ALG_RC2:
        case TQ_ALG_RC4:
        case TQ_ALG_SM2:
        case TQ_ALG_RSA:
            return true;
        default:
            return false;
    }
}

// An index outside 1 to 4, 0 included, gives TQ_ALG_3DES112 and no error.
unsigned long TokenHelp::GetTQSKAlg(unsigned long index)
{
    switch (index)
    {
        case 1:
            return TQ_ALG_DES;
        case 2:
            return TQ_ALG_SM1;
        case 3:
            return TQ_ALG_SSF33;
        case 4:
            return TQ_ALG_SMS4;
        default:
            return TQ_ALG_3DES112;
    }
}

unsigned long TokenHelp::GenerateRand(unsigned long len, unsigned char* out)
{
    if (out == nullptr && len > 0)
        return TQ_ERROR_INVALID_ARG;
    unsigned long done = 0;
    while (done < len)
    {
        // getrandom may return fewer bytes than asked or be interrupted by a signal, hence the
        // loop: if 256 of 300 bytes arrive, the next call asks for 44 at out + 256.
        ssize_t n = getrandom(out + done, len - done, 0);
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            return TQ_ERROR_INVALID_ARG;
        }
        done += static_cast<unsigned long>(n);
    }
    return 0;
}

// The label is the configured g_szCSPName plus a suffix for the purpose. A purpose out of range
// gets no suffix and the ADF directory, without an error.
std::string TokenHelp::GetMKeyLabel(unsigned long purpose, unsigned short* directory)
{
    unsigned short dir = TQ_DIR_ADF;
    switch (purpose)
    {
        case TQ_MKEY_MF_BASE:
        case TQ_MKEY_MF_LINE:
        case TQ_MKEY_MF_EXT_AUTH:
            dir = TQ_DIR_MF;
            break;
        default:
            break;
    }
    if (directory != nullptr)
        *directory = dir;
    std::string label(g_szCSPName);
    if (purpose >= 1 && purpose < TQ_KEY_PURPOSE_COUNT)
        label += GetKeyPurposeSuffix(purpose);
    return label;
}

unsigned long TokenHelp::GetMKeyValue(CTQDevice* device, unsigned long purpose, unsigned char* out,
                                      unsigned long* outLen)
{
    if (outLen == nullptr)
        return TQ_ERROR_INVALID_ARG;
    // The size query is answered before the device is checked, so it works with a null device.
    if (out == nullptr)
    {
        *outLen = TQ_MKEY_LEN;
        return 0;
    }
    if (*outLen < TQ_MKEY_LEN)
    {
        *outLen = TQ_MKEY_LEN;
        return TQ_ERROR_BUFFER_TOO_SMALL;
    }
    if (device == nullptr)
        return TQ_ERROR_INVALID_ARG;
    unsigned short dir = 0;
    std::string label = GetMKeyLabel(purpose, &dir);
    const unsigned char* attr = nullptr;
    unsigned long attrLen = deviceAttr(device, &attr);
    // MasterKeyGen reports success as 1, not as 0 like the functions around it. Label, attributes
    // and directory all go into the key, so a change to one of them changes the derivation's
    // input.
    if (MasterKeyGen(label.c_str(), attr, attrLen, dir, TQ_MKEY_LEN, out) != 1)
        return TQ_HELP_FAILED;
    *outLen = TQ_MKEY_LEN;
    return 0;
}

// The result is the challenge encrypted with DES-ECB under the first 8 bytes of the PIN's SHA-1.
// No padding is used, so an 8-byte challenge gives an 8-byte key.
unsigned long TokenHelp::GetPinKeyValue(const unsigned char* challenge, unsigned long challengeLen,
                                        const unsigned char* pin, unsigned long pinLen,
                                        unsigned char* out, unsigned long* outLen)
{
    if (challenge == nullptr || outLen == nullptr || (pin == nullptr && pinLen > 0) ||
        pinLen > TQ_PIN_MAX_HASHED)
        return TQ_ERROR_INVALID_ARG;
    unsigned char digest[20];
    unsigned long rc = sha1Of(pin, pinLen, digest);
    if (rc == 0)
    {
        rc = runCipher(TQ_ALG_DES, kCipherEcb, digest, 8, nullptr, kPaddingNone, challenge,
                       challengeLen, out, outLen);
        // A cipher that cannot be created therefore reaches the caller with the same code as a
        // short out buffer.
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
    // Two length bytes, low byte first, then the 20 bytes of the PIN's hash: 22 bytes, which the
    // padding brings to 24.
    unsigned char block[22] = {20, 0};
    unsigned long rc = sha1Of(pin, pinLen, block + 2);
    unsigned char key[64];
    unsigned long keyLen = sizeof key;
    if (rc == 0)
        rc = GetPinKeyValue(challenge, challengeLen, pin, pinLen, key, &keyLen);
    // The cipher below takes exactly 8 bytes of key, so a shorter result must not get that far.
    if (rc == 0 && keyLen < 8)
        rc = TQ_ERROR_HOST_CIPHER;
    if (rc == 0)
        rc = runCipher(TQ_ALG_DES, kCipherEcb, key, 8, nullptr, kPadding80, block, sizeof block,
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
    // The challenge also serves as the 8-byte CBC IV further down, hence the minimum length.
    if (challenge == nullptr || challengeLen < 8 || out == nullptr || outLen == nullptr)
        return TQ_ERROR_INVALID_ARG;
    // 52 is the 48 bytes of encrypted block plus 4 check bytes.
    if (*outLen < 52)
    {
        *outLen = 52;
        return TQ_ERROR_BUFFER_TOO_SMALL;
    }
    // The first two bytes hold the length of the rest, low byte first: 1 + 20 for the old hash, 1
    // for the 0xFF separator and 1 + 20 for the new hash make 43. The old hash starts at 3 and the
    // new one at 25, 45 bytes in all.
    unsigned char block[45] = {43, 0, 20};
    block[23] = 0xFF;
    block[24] = 20;
    unsigned long rc = sha1Of(oldPin, oldLen, block + 3);
    if (rc == 0)
        rc = sha1Of(newPin, newLen, block + 25);
    unsigned char key[64];
    unsigned long keyLen = sizeof key;
    if (rc == 0)
        rc = GetPinKeyValue(challenge, challengeLen, oldPin, oldLen, key, &keyLen);
    if (rc == 0 && keyLen < 8)
        rc = TQ_ERROR_HOST_CIPHER;
    unsigned char e[48];
    unsigned long eLen = sizeof e;
    if (rc == 0)
        rc = runCipher(TQ_ALG_DES, kCipherEcb, key, 8, nullptr, kPadding80, block, sizeof block, e,
                       &eLen);
    if (rc == 0 && eLen != sizeof e)
        rc = TQ_ERROR_HOST_CIPHER;
    unsigned char chained[48];
    unsigned long chainedLen = sizeof chained;
    // Runs over the ciphertext e, not the plain block, so that the last CBC block depends on the
    // whole of e and on the challenge.
    if (rc == 0)
        rc = runCipher(TQ_ALG_DES, kCipherCbc, key, 8, challenge, kPaddingNone, e, sizeof e,
                       chained, &chainedLen);
    if (rc == 0)
    {
        memcpy(out, e, sizeof e);
        // Takes the first 4 bytes of the last chained block, offsets 40 to 43. Out is filled only
        // here, after each step has succeeded.
        memcpy(out + sizeof e, chained + sizeof chained - 8, 4);
        *outLen = 52;
    }
    // Failures above set rc instead of returning, so that the hashes and the key are wiped on
    // those paths too.
    keygen::Wipe(block, sizeof block);
    keygen::Wipe(key, sizeof key);
    keygen::Wipe(e, sizeof e);
    keygen::Wipe(chained, sizeof chained);
    return rc;
}

// Encrypts the MD5 of device attributes and PIN under the ADF master key, so the same PIN gives
// different input on devices with different attributes. Form 16 writes the 16 bytes of the ECB
// result; form 8 writes only the last CBC block. Out must have room for form bytes.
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
        unsigned long attrLen = deviceAttr(device, &attr);
        unsigned long dLen = sizeof d;
        // The tests run left to right: the object is checked before use, and the attributes are
        // hashed before the PIN. Swapping the two updates would change the encoded PIN.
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
            rc = runCipher(TQ_ALG_3DES112, kCipherEcb, k, sizeof k, nullptr, kPaddingNone, d,
                           sizeof d, work, &workLen);
            if (rc == 0)
                memcpy(out, work, 16);
        }
        else
        {
            const unsigned char zeroIv[8] = {0};
            rc = runCipher(TQ_ALG_3DES112, kCipherCbc, k, sizeof k, zeroIv, kPadding80, d, sizeof d,
                           work, &workLen);
            // The last block is taken from offset 16, which needs the full 24 bytes: 16 of digest
            // and 8 of padding.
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

unsigned long TokenHelp::EncodeSignData(unsigned long flag, unsigned long hashId,
                                        unsigned long bits, const unsigned char* hash,
                                        unsigned long hashLen, unsigned char* out,
                                        unsigned long* outLen)
{
    if (outLen == nullptr || (hash == nullptr && hashLen > 0))
        return TQ_ERROR_INVALID_ARG;
    DigestPrefix prefix = {nullptr, 0};
    // Only the low 16 bits of flag count, so 0x10000 is treated as 0 and adds no prefix.
    if (static_cast<unsigned short>(flag) != 0)
    {
        if (hashId < 1 || hashId > 8)
            return TQ_ERROR_INVALID_ARG;
        prefix = prefixOf(hashId);
    }
    // Keeps bits + 7 from wrapping where unsigned long has 32 bits.
    if (bits > 0xFFFFFFF0UL)
        return TQ_ERROR_INVALID_ARG;
    const unsigned long k = (bits + 7) / 8;
    // The 11 is three fixed bytes plus the 8 bytes of 0xFF that PKCS #1 v1.5 requires at least.
    if (k < hashLen + prefix.len + 11)
        return TQ_ERROR_INVALID_ARG;
    if (out == nullptr)
    {
        *outLen = k;
        return 0;
    }
    if (*outLen < k)
    {
        *outLen = k;
        return TQ_ERROR_BUFFER_TOO_SMALL;
    }
    // For 1024 bits and SHA-1, k is 128 and fill is 128 - 3 - 15 - 20 = 90; the prefix then starts
    // at 93 and the hash at 108, ending exactly at 128.
    const unsigned long fill = k - 3 - prefix.len - hashLen;
    out[0] = 0x00;
    out[1] = 0x01;
    memset(out + 2, 0xFF, fill);
    out[2 + fill] = 0x00;
    if (prefix.len > 0)
        memcpy(out + 3 + fill, prefix.bytes, prefix.len);
    if (hashLen > 0)
        memcpy(out + 3 + fill + prefix.len, hash, hashLen);
    *outLen = k;
    return 0;
}

void TokenHelp::SetContainerTableReader(PFN_ReadContainerTable reader)
{
    g_pfnReadContainerTable = reader;
}

unsigned long TokenHelp::FindAvailableKeyIndex(CTQDevice* device, unsigned long algId,
                                               unsigned long bits, unsigned long* index)
{
    if ((algId != TQ_ALG_SM2 && algId != TQ_ALG_RSA) || index == nullptr)
        return TQ_ERROR_INVALID_ARG;
    // The string and the vector can throw bad_alloc, which is turned into a result code below.
    try
    {
        unsigned long first = 1, last = TQ_MAX_KEY_INDEX;
        // Mode 0 limits the search to the range configured for a name such as "RSA2048"; other
        // modes search from 1 to TQ_MAX_KEY_INDEX.
        if (g_ulGenKeyMode == 0)
        {
            std::string type = (algId == TQ_ALG_SM2 ? "SM2" : "RSA") + std::to_string(bits);
            if (GetKeyPairIndexRange(type.c_str(), &first, &last) != 0)
                return TQ_HELP_FAILED;
        }

        const unsigned long count = g_ulMaxContainerCount;
        std::vector<unsigned char> table(count * TQ_CONTAINER_RECORD_LEN);
        if (count > 0 && (g_pfnReadContainerTable == nullptr ||
                          g_pfnReadContainerTable(device, table.data(),
                                                  static_cast<unsigned long>(table.size())) != 0))
            return TQ_ERROR_READ_CONTAINER_TABLE;

        // An empty range has last below first, so the loop does not run and the answer is
        // TQ_ERROR_NO_KEY_INDEX. The lowest free index wins.
        for (unsigned long candidate = first; candidate <= last; ++candidate)
        {
            if (candidate > TQ_MAX_KEY_INDEX)
                break;
            bool held = false;
            for (unsigned long r = 0; r < count && !held; ++r)
            {
                const unsigned char* rec = table.data() + r * TQ_CONTAINER_RECORD_LEN;
                // A record with all ones at offset 264 is skipped and holds no index.
                if (le32(rec + 264) == 0xFFFFFFFFu)
                    continue;
                // A record can hold up to three indexes, and a match with one of them is enough to
                // rule the candidate out.
                held = le32(rec + 268) == candidate || le32(rec + 272) == candidate ||
                       le32(rec + 276) == candidate;
            }
            if (!held)
            {
                *index = candidate;
                return 0;
            }
        }
        return TQ_ERROR_NO_KEY_INDEX;
    }
    catch (const std::bad_alloc&)
    {
        return TQ_ERROR_MEMORY;
    }
}

// The ranges lie end to end from index 1 in list order: counts 4, 0 and 2 give 1 to 4, an empty
// range, and 5 to 6. Reordering the list or changing a count therefore moves the ranges behind it.
unsigned long TokenHelp::GetKeyPairIndexRange(const char* name, unsigned long* first,
                                              unsigned long* last)
{
    if (name == nullptr || first == nullptr || last == nullptr)
        return TQ_HELP_FAILED;
    unsigned long start = 1;
    for (const KeyPairRange& entry : GetKeyPairRanges())
    {
        if (sameName(entry.name, name))
        {
            *first = start;
            *last = start + entry.count - 1;  // below first for an empty range
            return 0;
        }
        start += entry.count;
    }
    return TQ_HELP_FAILED;
}

unsigned long TokenHelp::GetKeyPairTypeByIndex(unsigned long index, std::string* name)
{
    if (name == nullptr || index == 0)
        return TQ_HELP_FAILED;
    unsigned long start = 1;
    for (const KeyPairRange& entry : GetKeyPairRanges())
    {
        // The reverse of GetKeyPairIndexRange; an empty range can never match, so with counts 4, 0
        // and 2 index 5 belongs to the third entry.
        if (index >= start && index < start + entry.count)
        {
            *name = entry.name;
            return 0;
        }
        start += entry.count;
    }
    return TQ_HELP_FAILED;
}

// Splits the range name into three letters and a number, so "RSA2048" gives TQ_ALG_RSA and 2048.
// The size check ensures at least one character after the letters.
unsigned long TokenHelp::GetKeyAttrByKeyIndex(unsigned long index, unsigned long* algId,
                                              unsigned long* bits)
{
    std::string name;
    if (algId == nullptr || bits == nullptr || GetKeyPairTypeByIndex(index, &name) != 0 ||
        name.size() < 4)
        return TQ_HELP_FAILED;
    std::string alg = lower(name.substr(0, 3).c_str());
    if (alg == "rsa")
        *algId = TQ_ALG_RSA;
    else if (alg == "sm2")
        *algId = TQ_ALG_SM2;
    else
        return TQ_HELP_FAILED;
    *bits = strtoul(name.c_str() + 3, nullptr, 10);
    return 0;
}

bool TokenHelp::TQDevFilter(const char* name, const char* words)
{
    if (name == nullptr)
        return false;
    std::string n = lower(name);
    // One matching word is enough, found anywhere in the name and in either case. An empty word
    // matches too, so a null list or a trailing ';' admits each name that is not null.
    for (const std::string& word : splitList(words))
        if (word.empty() || n.find(lower(word.c_str())) != std::string::npos)
            return true;
    return false;
}

bool TokenHelp::IsSupportProgramID(const char* text)
{
    // Tested before text, so with no ids configured even null is accepted.
    if (g_szSupportProgramID[0] == '\0')
        return true;
    if (text == nullptr)
        return false;
    // Stricter than TQDevFilter: the whole id must match, case included, and empty entries are
    // ignored.
    for (const std::string& entry : splitList(g_szSupportProgramID))
        if (!entry.empty() && entry == text)
            return true;
    return false;
}

unsigned long TokenHelp::ComposeCosVer(const unsigned char* attr, unsigned long attrLen, char* out)
{
    if (attr == nullptr || out == nullptr || attrLen < 16 || TQUtil_AnsiToHexA == nullptr)
        return TQ_ERROR_INVALID_ARG;
    // Bytes 13 to 15 make six hex digits, and the seventh place is for the terminator, so out
    // needs 7 bytes.
    unsigned long len = 7;
    return TQUtil_AnsiToHexA(attr + 13, 3, out, &len);
}

void TokenHelp::SwapBytes(unsigned char* data, unsigned long len)
{
    if (data == nullptr)
        return;
    // j is one past the right-hand byte, so len 0 never computes j - 1. With 5 bytes, 0 and 4 then
    // 1 and 3 are swapped and the middle one stays.
    for (unsigned long i = 0, j = len; i + 1 < j; ++i, --j)
    {
        unsigned char t = data[i];
        data[i] = data[j - 1];
        data[j - 1] = t;
    }
}

std::string TokenHelp::BytesToHex(const unsigned char* data, unsigned long len)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    if (data == nullptr)
        return hex;
    hex.reserve(len * 2);
    for (unsigned long i = 0; i < len; ++i)
    {
        hex.push_back(digits[data[i] >> 4]);
        hex.push_back(digits[data[i] & 0x0F]);
    }
    return hex;
}

unsigned long TokenHelp::HexToBytes(const char* text, unsigned char* out, unsigned long* outLen)
{
    if (text == nullptr || outLen == nullptr)
        return TQ_ERROR_INVALID_ARG;
    size_t n = strlen(text);
    if (n % 2 != 0)
        return TQ_ERROR_INVALID_ARG;
    // The whole text is checked before a byte is written, so a bad digit leaves out untouched. It
    // also keeps out the spaces and signs that strtoul would accept.
    for (size_t i = 0; i < n; ++i)
        if (!isxdigit(static_cast<unsigned char>(text[i])))
            return TQ_ERROR_INVALID_ARG;
    // Both cases report the needed size, but only a null out counts as a successful size query.
    if (out == nullptr || *outLen < n / 2)
    {
        unsigned long rc = out == nullptr ? 0 : TQ_ERROR_BUFFER_TOO_SMALL;
        *outLen = static_cast<unsigned long>(n / 2);
        return rc;
    }
    for (size_t i = 0; i < n / 2; ++i)
    {
        // strtoul needs a terminated string, so each pair is copied: "1A" gives 26.
        char pair[3] = {text[2 * i], text[2 * i + 1], 0};
        out[i] = static_cast<unsigned char>(strtoul(pair, nullptr, 16));
    }
    *outLen = static_cast<unsigned long>(n / 2);
    return 0;
}
