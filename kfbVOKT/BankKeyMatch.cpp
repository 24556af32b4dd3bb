/*
 * Decides whether a key on the token is the one a public key blob names, and reads the numbers
 * needed to use it. A caller takes a key handle out of a container with ContainerKey, which closes
 * it again when it goes, compares it through SameKey and then asks CardKeyIndex for its index.
 */
#include "BankKeyMatch.h"

#include <cstring>
#include <vector>

#include "LoadTQToken.h"
#include "RequestKeys.h"
#include "TQKeyBlobs.h"
#include "TQResultCodes.h"

namespace kfb
{
namespace
{
const unsigned long kNumberSize = 8;
const unsigned long kKeyBlobArea = 4096;
const unsigned long kKeyAttrBlob = 2, kKeyAttrIndex = 5;
}  // namespace

bool ReadContainerNumber(void* hContainer, unsigned long attr, uint64_t* value)
{
    unsigned char v[kNumberSize] = {0};
    unsigned long len = sizeof v;
    if (TQToken_GetContainerAttr(hContainer, attr, v, &len) != TQ_OK)
        return false;
    // value is written only on success, so callers must give it a start value.
    memcpy(value, v, sizeof *value);
    return true;
}

ContainerKey::ContainerKey(void* hContainer, unsigned long attr)
{
    uint64_t v = 0;
    if (ReadContainerNumber(hContainer, attr, &v))
        h = reinterpret_cast<void*>(static_cast<uintptr_t>(v));
}

ContainerKey::~ContainerKey()
{
    if (h != nullptr)
        TQToken_CloseKey(h);
}

bool SameKey(void* hKey, void* hDevice, unsigned long type, const unsigned char* blob,
             size_t blobLen)
{
    if (hKey == nullptr || blob == nullptr || blobLen < 7)
        return false;
    std::vector<unsigned char> key(kKeyBlobArea, 0);
    unsigned long len = kKeyBlobArea;
    if (TQToken_GetKeyAttr(hKey, hDevice, kKeyAttrBlob, key.data(), &len) != TQ_OK)
        return false;
    if (type == kContainerRsa)
    {
        // A 135-byte blob gives n = 128, leaving lead = 128 of the 256-byte field.
        const size_t n = blobLen - 7;
        R_RSA_PUBLIC_KEY rsa;
        if (len < sizeof rsa || n > TQ_RSA_MAX_MODULUS_LEN)
            return false;
        memcpy(&rsa, key.data(), sizeof rsa);
        // Right-aligned: a 1024-bit modulus leaves the field's first half zero.
        const size_t lead = TQ_RSA_MAX_MODULUS_LEN - n;
        // Without this check a longer modulus that merely ends in the same bytes would match.
        for (size_t i = 0; i < lead; ++i)
            if (rsa.modulus[i] != 0)
                return false;
        return memcmp(rsa.modulus + lead, blob + 2, n) == 0;
    }
    _SM2PUBLICKEYBLOB sm2;
    if (len < sizeof sm2)
        return false;
    memcpy(&sm2, key.data(), sizeof sm2);
    const size_t c = kfbtext::kSm2CoordLen;
    // Two bytes precede each coordinate in the blob, so X starts at 2 and Y at 4 + c. The token's
    // fields are right-aligned too.
    return memcmp(sm2.XCoordinate + TQ_SM2_FIELD_LEN - c, blob + 2, c) == 0 &&
           memcmp(sm2.YCoordinate + TQ_SM2_FIELD_LEN - c, blob + 4 + c, c) == 0;
}

unsigned long KeyNumber(void* hKey, void* hDevice, unsigned long attr, uint64_t* value)
{
    unsigned char v[kNumberSize] = {0};
    unsigned long len = sizeof v;
    unsigned long rc = TQToken_GetKeyAttr(hKey, hDevice, attr, v, &len);
    if (rc == TQ_OK)
        memcpy(value, v, sizeof *value);
    return rc;
}

unsigned long CardKeyIndex(void* hKey, void* hDevice, uint64_t* index)
{
    return KeyNumber(hKey, hDevice, kKeyAttrIndex, index);
}
}  // namespace kfb
