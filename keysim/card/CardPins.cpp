#include "CardPins.h"

#include <algorithm>

#include "CardCrypto.h"

namespace keysim
{
namespace
{
const size_t kHashSize = 20;

Bytes HashOf(const std::string& pin)
{
    Bytes p(pin.begin(), pin.end());
    Bytes h = CardCrypto::Sha1(p);
    Wipe(p);
    return h;
}

// The card's copy of the one-time key: DES-ECB under the first 8 bytes of the
// stored hash, over the challenge.
bool PinKey(const Bytes& hash, const Bytes& challenge, Bytes& key)
{
    Bytes k(hash.begin(), hash.begin() + 8);
    bool ok = challenge.size() == 8 && CardCrypto::DesEcb(true, k, challenge, key);
    Wipe(k);
    return ok;
}

// Last block of DES-CBC under key over data (whole blocks), from iv.
bool CbcMac(const Bytes& key, const Bytes& iv, const Bytes& data, Bytes& mac)
{
    Bytes chain = iv;
    for (size_t at = 0; at < data.size(); at += 8)
    {
        Bytes block(8);
        for (size_t i = 0; i < 8; ++i)
            block[i] = static_cast<uint8_t>(chain[i] ^ data[at + i]);
        if (!CardCrypto::DesEcb(true, key, block, chain))
            return false;
    }
    mac.swap(chain);
    return true;
}

bool Equal(const Bytes& a, size_t at, const Bytes& b)
{
    return a.size() >= at + b.size() && std::equal(b.begin(), b.end(), a.begin() + at);
}
}  // namespace

Bytes PinState::Record() const
{
    return Bytes{limit, tries, static_cast<uint8_t>(changed ? 1 : 0),
                 0,     0,     static_cast<uint8_t>(set ? 1 : 0)};
}

void CardPins::Personalise(const PinSettings& s)
{
    m_user = PinState();
    m_user.hash = HashOf(s.userPin);
    m_user.limit = m_user.tries = s.userLimit;
    m_user.changed = s.userChanged;
    m_user.set = s.initialised;
    m_officer = PinState();
    m_officer.hash = HashOf(s.officerPin);
    m_officer.limit = m_officer.tries = s.officerLimit;
    m_officer.set = true;
    ClearSecurity();
}

PinState* CardPins::Find(uint8_t ref)
{
    return ref == kUserPin ? &m_user : ref == kOfficerPin ? &m_officer : nullptr;
}

const PinState* CardPins::Find(uint8_t ref) const
{
    return ref == kUserPin ? &m_user : ref == kOfficerPin ? &m_officer : nullptr;
}

// Cryptogram = DES-ECB_Kp(14 00 || H || 80 00).
PinCheck CardPins::Verify(uint8_t ref, const Bytes& challenge, const Bytes& cryptogram)
{
    PinState* pin = Find(ref);
    if (!pin || pin->tries == 0)
        return PinCheck::Locked;
    Bytes key, plain;
    bool right = cryptogram.size() == 24 && PinKey(pin->hash, challenge, key) &&
                 CardCrypto::DesEcb(false, key, cryptogram, plain) && plain[0] == 0x14 &&
                 plain[1] == 0x00 && Equal(plain, 2, pin->hash) && plain[22] == 0x80 &&
                 plain[23] == 0x00;
    Wipe(key);
    Wipe(plain);
    return right ? PinCheck::Right : PinCheck::Wrong;
}

// Cryptogram = E || MAC[0..3], E = DES-ECB_Kp(2B 00 14 || H_old || FF 14 || H_new ||
// 80 00 00), MAC = last block of DES-CBC_Kp over E from the challenge.
PinCheck CardPins::Change(uint8_t ref, const Bytes& challenge, const Bytes& cryptogram,
                          Bytes& newHash)
{
    newHash.clear();
    PinState* pin = Find(ref);
    if (!pin || pin->tries == 0)
        return PinCheck::Locked;
    if (cryptogram.size() != 52)
        return PinCheck::Wrong;
    Bytes key, plain, mac;
    Bytes e(cryptogram.begin(), cryptogram.begin() + 48);
    bool right = PinKey(pin->hash, challenge, key) && CbcMac(key, challenge, e, mac) &&
                 std::equal(mac.begin(), mac.begin() + 4, cryptogram.begin() + 48) &&
                 CardCrypto::DesEcb(false, key, e, plain);
    static const uint8_t head[] = {0x2B, 0x00, 0x14};
    right = right && std::equal(head, head + 3, plain.begin()) && Equal(plain, 3, pin->hash) &&
            plain[23] == 0xFF && plain[24] == 0x14 && plain[45] == 0x80 && plain[46] == 0 &&
            plain[47] == 0;
    if (right)
        newHash.assign(plain.begin() + 25, plain.begin() + 25 + kHashSize);
    Wipe(key);
    Wipe(plain);
    return right ? PinCheck::Right : PinCheck::Wrong;
}

void CardPins::Accept(uint8_t ref)
{
    PinState* pin = Find(ref);
    if (!pin)
        return;
    pin->tries = pin->limit;
    (ref == kUserPin ? m_userVerified : m_officerVerified) = true;
}

void CardPins::Refuse(uint8_t ref)
{
    PinState* pin = Find(ref);
    if (pin && pin->tries > 0)
        --pin->tries;
}

void CardPins::Replace(uint8_t ref, const Bytes& hash, bool changed)
{
    PinState* pin = Find(ref);
    if (!pin || hash.size() != kHashSize)
        return;
    pin->hash = hash;
    pin->tries = pin->limit;
    pin->changed = changed;
    pin->set = true;
}

uint8_t CardPins::SecurityState() const
{
    return m_userVerified ? 3 : m_officerVerified ? 2 : 0;
}

void CardPins::ClearSecurity()
{
    m_userVerified = false;
    m_officerVerified = false;
}

void CardPins::Write(std::vector<std::string>& lines) const
{
    for (uint8_t ref : {kOfficerPin, kUserPin})
    {
        const PinState* pin = Find(ref);
        lines.push_back(std::string(Kind()) + " " + ToHex(&ref, 1) + " " + ToHex(pin->hash) + " " +
                        ToHex(pin->Record()));
    }
}

bool CardPins::Read(const std::vector<std::string>& words, std::string& error)
{
    Bytes ref, hash, record;
    if (words.size() != 4 || !FromHex(words[1], ref) || ref.size() != 1 || !Find(ref[0]) ||
        !FromHex(words[2], hash) || hash.size() != kHashSize || !FromHex(words[3], record) ||
        record.size() != 6 || record[1] > record[0] || record[2] > 1 || record[5] > 1)
    {
        error = "is not \"pin 01|02 HASH RECORD\" with a 20-byte hash and a 6-byte record";
        return false;
    }
    PinState* pin = Find(ref[0]);
    pin->hash = hash;
    pin->limit = record[0];
    pin->tries = record[1];
    pin->changed = record[2] != 0;
    pin->set = record[5] != 0;
    return true;
}
}  // namespace keysim
