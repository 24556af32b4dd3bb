// The card-key derivation: a key of 8 or 16 bytes from a label, the key's
// identity and a directory level. The seed table is the [KeyMaker]
// DerivationSeed0..15 setting, read at InitTQToken.
#ifndef TQ_MASTER_KEY_GEN_H
#define TQ_MASTER_KEY_GEN_H

namespace keygen
{
// 1 and ulOutLen (8 or 16) bytes in pbOut; 0 for a bad argument, or when the
// seed table is unread or a seed is longer than 32 bytes.
int DeriveCardKey(const char* pszLabel, const unsigned char* pbIdentity,
                  unsigned long ulIdentityLen, unsigned long ulLevel, unsigned long ulOutLen,
                  unsigned char* pbOut);
}  // namespace keygen

#endif
