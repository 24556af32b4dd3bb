// The card's own copies of the keys its maker derives for it: the same
// derivation as the host's (label, identity, directory level, seed table), made
// with OpenSSL from the maker's values in a settings file of the system.
#ifndef KEYSIM_CARD_KEYS_H
#define KEYSIM_CARD_KEYS_H

#include <string>

#include "Bytes.h"

namespace keysim
{
struct MakerSettings
{
    static constexpr int kSeeds = 16;
    static constexpr int kPurposes = 11;

    std::string cspName;             // [TQTokenInfo] CSPName
    std::string seeds[kSeeds];       // [KeyMaker] DerivationSeed0..15
    std::string purpose[kPurposes];  // [KeyMaker] PurposeText1..10 (0 unused)

    // Reads a plain UTF-8 INI file; false (with a reason) when it cannot be
    // read, names no CSP name or lacks a seed.
    bool Load(const std::string& path, std::string& error);
};

// Derived-key purposes the card uses.
enum CardKeyPurpose
{
    kPurposeApplicationMaster = 4,  // also the unblocking cryptogram's key
};

// The 16-byte key of a purpose for a key of that identity (attribute record);
// empty when the purpose is unknown.
Bytes DeriveCardKey(const MakerSettings& settings, int purpose, const Bytes& identity);
}  // namespace keysim

#endif
