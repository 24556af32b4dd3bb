// The key's two PINs: what the card keeps of each (the SHA-1 of the PIN and
// the 6-byte PIN record), the checks of the PIN cryptograms and the security
// state that a verified PIN leaves.
#ifndef KEYSIM_CARD_PINS_H
#define KEYSIM_CARD_PINS_H

#include <string>
#include <vector>

#include "Bytes.h"

namespace keysim
{
// PIN references as the commands carry them: the host's PIN type plus one.
enum PinRef : uint8_t
{
    kOfficerPin = 0x01,
    kUserPin = 0x02,
};

// How a new key is personalised.
struct PinSettings
{
    std::string userPin = "907352";
    std::string officerPin = "52937146";
    uint8_t userLimit = 10;
    uint8_t officerLimit = 15;
    bool userChanged = false;  // the user PIN counts as changed from its initial value
    bool initialised = true;   // the user PIN is set
};

struct PinState
{
    Bytes hash;  // SHA-1 of the PIN, 20 bytes
    uint8_t limit = 0;
    uint8_t tries = 0;
    bool changed = false;
    bool set = false;

    // [0] try limit, [1] tries left, [2] 0 never changed / 1 changed, [3] [4] 0, [5] 1 when set.
    Bytes Record() const;
};

// Outcome of a PIN cryptogram check.
enum class PinCheck
{
    Right,
    Wrong,   // a try is used
    Locked,  // no tries left: nothing is checked
};

class CardPins
{
public:
    void Personalise(const PinSettings& settings);

    // Null for a reference other than 01 and 02.
    PinState* Find(uint8_t ref);
    const PinState* Find(uint8_t ref) const;

    // The 24-byte verify cryptogram against the PIN `ref` under the challenge.
    PinCheck Verify(uint8_t ref, const Bytes& challenge, const Bytes& cryptogram);
    // The 52-byte change cryptogram; on Right `newHash` is the new PIN's SHA-1.
    PinCheck Change(uint8_t ref, const Bytes& challenge, const Bytes& cryptogram, Bytes& newHash);
    // After a right PIN: tries full, the security state of that PIN.
    void Accept(uint8_t ref);
    // After a wrong PIN: one try less.
    void Refuse(uint8_t ref);
    // A new PIN value: tries full, set; `changed` as given.
    void Replace(uint8_t ref, const Bytes& hash, bool changed);

    // 3 after the user PIN (it takes precedence), 2 after the officer PIN, else 0.
    uint8_t SecurityState() const;
    bool OfficerVerified() const { return m_officerVerified; }
    void ClearSecurity();

    // State file lines: "pin REF HASH RECORD".
    static const char* Kind() { return "pin"; }
    void Write(std::vector<std::string>& lines) const;
    bool Read(const std::vector<std::string>& words, std::string& error);

private:
    PinState m_user;
    PinState m_officer;
    bool m_userVerified = false;
    bool m_officerVerified = false;
};
}  // namespace keysim

#endif
