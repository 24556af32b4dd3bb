#include "CardKeys.h"

#include <algorithm>
#include <cctype>
#include <fstream>

#include "CardCrypto.h"

namespace keysim
{
namespace
{
std::string Trim(const std::string& s)
{
    size_t b = s.find_first_not_of(" \t\r\n");
    size_t e = s.find_last_not_of(" \t\r\n");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

std::string Lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Three DES encryptions with K1, K2 and K1 again (the derivation's own form).
bool EncryptThrice(const Bytes& k1, const Bytes& k2, const Bytes& in, Bytes& out)
{
    Bytes a, b;
    bool ok = CardCrypto::DesEcb(true, k1, in, a) && CardCrypto::DesEcb(true, k2, a, b) &&
              CardCrypto::DesEcb(true, k1, b, out);
    Wipe(a);
    Wipe(b);
    return ok;
}
}  // namespace

bool MakerSettings::Load(const std::string& path, std::string& error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
    {
        error = "cannot read settings " + path;
        return false;
    }
    std::string section, line;
    bool first = true;
    bool seen[kSeeds] = {};
    while (std::getline(in, line))
    {
        if (first && line.compare(0, 3, "\xEF\xBB\xBF") == 0)
            line.erase(0, 3);
        first = false;
        line = Trim(line);
        if (line.empty() || line[0] == ';' || line[0] == '#')
            continue;
        if (line[0] == '[')
        {
            section = Lower(Trim(line.substr(1, line.find(']') - 1)));
            continue;
        }
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string key = Lower(Trim(line.substr(0, eq)));
        std::string value = Trim(line.substr(eq + 1));
        if (section == "tqtokeninfo" && key == "cspname")
            cspName = value;
        if (section != "keymaker")
            continue;
        for (int i = 0; i < kSeeds; ++i)
            if (key == "derivationseed" + std::to_string(i))
            {
                seeds[i] = value;
                seen[i] = true;
            }
        for (int i = 1; i < kPurposes; ++i)
            if (key == "purposetext" + std::to_string(i))
                purpose[i] = value;
    }
    if (cspName.empty())
    {
        error = path + " names no [TQTokenInfo] CSPName";
        return false;
    }
    for (int i = 0; i < kSeeds; ++i)
        if (!seen[i])
        {
            error = path + " lacks [KeyMaker] DerivationSeed" + std::to_string(i);
            return false;
        }
    return true;
}

// K = MD5(label || level LE16 || seed), H = SHA-1(identity || level LE16); the
// key is the thrice-encrypted first 8 bytes of H, then of its last 8 bytes. The
// seed is chosen by (identity length + key length + label length) mod 16.
Bytes DeriveCardKey(const MakerSettings& settings, int purpose, const Bytes& identity)
{
    if (purpose < 0 || purpose >= MakerSettings::kPurposes || identity.empty())
        return Bytes();
    // Purposes 0, 2 and 3 belong to the master file, the others to the application.
    const uint16_t level = (purpose == 0 || purpose == 2 || purpose == 3) ? 0x3F00 : 0x3F01;
    std::string label = settings.cspName + (purpose > 0 ? settings.purpose[purpose] : "");
    const size_t keyLength = 16;
    const std::string& seed =
        settings.seeds[(identity.size() + keyLength + label.size()) % MakerSettings::kSeeds];
    const Bytes levelBytes = {static_cast<uint8_t>(level), static_cast<uint8_t>(level >> 8)};

    Bytes kInput(label.begin(), label.end());
    kInput.insert(kInput.end(), levelBytes.begin(), levelBytes.end());
    kInput.insert(kInput.end(), seed.begin(), seed.end());
    Bytes k = CardCrypto::Digest("MD5", kInput);
    Wipe(kInput);
    Bytes hInput = identity;
    hInput.insert(hInput.end(), levelBytes.begin(), levelBytes.end());
    Bytes h = CardCrypto::Sha1(hInput);

    Bytes out;
    if (k.size() == 16 && h.size() == 20)
    {
        Bytes k1(k.begin(), k.begin() + 8), k2(k.begin() + 8, k.end());
        Bytes first, second;
        if (EncryptThrice(k1, k2, Bytes(h.begin(), h.begin() + 8), first) &&
            EncryptThrice(k1, k2, Bytes(h.begin() + 12, h.end()), second))
        {
            out = first;
            out.insert(out.end(), second.begin(), second.end());
        }
        Wipe(k1);
        Wipe(k2);
        Wipe(first);
        Wipe(second);
    }
    Wipe(k);
    return out;
}
}  // namespace keysim
