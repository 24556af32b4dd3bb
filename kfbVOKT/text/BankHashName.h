// The hash names of the bank's signature calls: GetSignature reads them
// without regard to case and falls back on the key's algorithm; the PKCS#7
// calls take only the exact upper- or lower-case names.
#ifndef KFB_BANK_HASH_NAME_H
#define KFB_BANK_HASH_NAME_H

namespace kfbtext
{
// A hash: the signature calls' code (20 to 23, 16) and the digest id (4 to 7,
// 16).
struct Hash
{
    unsigned long sigCode;
    unsigned long digestId;
};
const unsigned long kSm3SigCode = 16;

// GetSignature's hash for a name (none: by the key) and a container type (2
// SM2, else RSA); false when the hash does not suit the key.
bool ChooseHash(const char* name, unsigned long containerType, Hash* hash);

// No name, or one of "SHA1", "SHA256", "SHA384", "SHA512", "SM3" written all
// upper or all lower case.
bool KnownExactName(const char* name);
}  // namespace kfbtext

#endif
