// The PIN commands (verify, change, unblock, initialise, PIN record) and the
// button's press status.
#include <algorithm>

#include "Card.h"

namespace keysim
{
namespace
{
const uint16_t SW_WRONG_PIN = 0x63C0;  // | tries left
const uint16_t SW_PIN_LOCKED = 0x6983;
const uint16_t SW_REFUSED_ON_KEY = 0x6002;
const uint16_t SW_NO_CONFIRMATION = 0x6003;

const uint8_t INS_VERIFY = 0x20;
const uint8_t INS_CHANGE = 0x5E;
const uint8_t INS_UNBLOCK = 0x24;
const uint8_t INS_INITIALISE = 0x02;
const uint8_t INS_PIN_RECORD = 0x22;

// The press status repeats the header of the command it follows with bit 4 of
// the class set (00, 80, 84, C0 become 10, 90, 94, D0; F0 is a class of its own).
bool IsPressStatus(uint8_t cla)
{
    return cla == 0x10 || cla == 0x90 || cla == 0x94 || cla == 0xD0;
}

Bytes WrongPin(uint8_t triesLeft)
{
    return StatusOnly(static_cast<uint16_t>(SW_WRONG_PIN | (triesLeft > 15 ? 15 : triesLeft)));
}
}  // namespace

bool Card::RunPinCommand(const CommandApdu& apdu, const Bytes& challenge, Bytes& answer)
{
    if (IsPressStatus(apdu.cla))
    {
        answer = PressStatus(apdu);
        return true;
    }
    const uint8_t ins = apdu.ins;
    if (ins != INS_VERIFY && ins != INS_CHANGE && ins != INS_UNBLOCK && ins != INS_INITIALISE &&
        ins != INS_PIN_RECORD)
        return false;
    // Unblocking comes with class 84, or 80 when the host runs without secure messaging.
    bool classOk = ins == INS_UNBLOCK ? (apdu.cla == 0x84 || apdu.cla == 0x80) : apdu.cla == 0xC0;
    if (!classOk)
        answer = StatusOnly(SW_CLA_NOT_SUPPORTED);
    else if (ins == INS_VERIFY || ins == INS_CHANGE)
        answer = PinCryptogram(apdu, challenge, false);
    else if (ins == INS_UNBLOCK)
        answer = UnblockPin(apdu);
    else if (ins == INS_INITIALISE)
        answer = InitialisePin(apdu);
    else
        answer = ReadPinRecord(apdu);
    return true;
}

// C0 20 01 p 18 + the 24-byte verify cryptogram, or C0 5E 01 p 34 + the
// 52-byte change cryptogram, over the last challenge. A wrong PIN (for a
// change also a bad MAC) uses a try; a wrong verify also ends the security state.
Bytes Card::PinCryptogram(const CommandApdu& apdu, const Bytes& challenge, bool confirmed)
{
    const bool change = apdu.ins == INS_CHANGE;
    PinState* pin = m_pins.Find(apdu.p2);
    if (apdu.p1 != 0x01 || !pin)
        return StatusOnly(SW_WRONG_P1P2);
    if (apdu.data.size() != (change ? 52u : 24u) || apdu.le >= 0)
        return StatusOnly(SW_WRONG_LENGTH);
    if (pin->tries == 0)
        return StatusOnly(SW_PIN_LOCKED);
    // No fresh challenge, or a user PIN that was never set: no try is used.
    if (challenge.size() != 8 || !pin->set)
        return StatusOnly(SW_CONDITIONS_NOT_SATISFIED);
    if (!confirmed && ConfirmOn(apdu.ins))
    {
        m_confirmation.Start(
            apdu.ins, [this, apdu, challenge] { return PinCryptogram(apdu, challenge, true); });
        return StatusOnly(SW_WAIT_BUTTON);
    }
    Bytes newHash;
    PinCheck check = change ? m_pins.Change(apdu.p2, challenge, apdu.data, newHash)
                            : m_pins.Verify(apdu.p2, challenge, apdu.data);
    if (check == PinCheck::Locked)
        return StatusOnly(SW_PIN_LOCKED);
    if (check == PinCheck::Wrong)
    {
        m_pins.Refuse(apdu.p2);
        if (!change)
            m_pins.ClearSecurity();
        SaveState();
        return WrongPin(pin->tries);
    }
    if (change)
        m_pins.Replace(apdu.p2, newHash, true);
    Wipe(newHash);
    m_pins.Accept(apdu.p2);
    return StatusOnly(SaveState() ? SW_OK : SW_MEMORY_FAILURE);
}

// 84 24 02 01 30 + 16 bytes (the PIN encoded for the host's records, taken as
// given) + 32 bytes: two-key 3DES-ECB under the application master key of
// SHA-1(new PIN) || 80 00 00 00, then eight zero bytes. Needs the officer PIN.
Bytes Card::UnblockPin(const CommandApdu& apdu)
{
    if (apdu.p1 != kUserPin || apdu.p2 != 0x01)
        return StatusOnly(SW_WRONG_P1P2);
    if (apdu.data.size() != 48 || apdu.le >= 0)
        return StatusOnly(SW_WRONG_LENGTH);
    if (!m_pins.OfficerVerified())
        return StatusOnly(SW_SECURITY_NOT_SATISFIED);
    Bytes sealed(apdu.data.begin() + 16, apdu.data.begin() + 40), plain;
    static const uint8_t tail[] = {0x80, 0, 0, 0};
    bool ok =
        !m_unblockKey.empty() &&
        CardCrypto::Cipher("DES-EDE-ECB", false, m_unblockKey, sealed, plain) &&
        std::equal(tail, tail + 4, plain.begin() + 20) &&
        std::all_of(apdu.data.begin() + 40, apdu.data.end(), [](uint8_t b) { return b == 0; });
    if (!ok)
    {
        Wipe(plain);
        return StatusOnly(SW_WRONG_DATA);
    }
    PinState* user = m_pins.Find(kUserPin);
    m_pins.Replace(kUserPin, Bytes(plain.begin(), plain.begin() + 20), user->changed);
    Wipe(plain);
    return StatusOnly(SaveState() ? SW_OK : SW_MEMORY_FAILURE);
}

// C0 02 02 02 14 + SHA-1 of the new user PIN: waits for the button. On the
// press the key is initialised: the new user PIN (tries full, never changed,
// set), containers, object-info and validity records, certificates and key pairs emptied,
// the label kept, the session key dropped after the press status's answer.
Bytes Card::InitialisePin(const CommandApdu& apdu)
{
    if (apdu.p1 != 0x02 || apdu.p2 != kUserPin)
        return StatusOnly(SW_WRONG_P1P2);
    if (apdu.data.size() != 20 || apdu.le >= 0)
        return StatusOnly(SW_WRONG_LENGTH);
    Bytes hash = apdu.data;
    m_confirmation.Start(apdu.ins,
                         [this, hash]
                         {
                             m_pins.Replace(kUserPin, hash, false);
                             m_pins.ClearSecurity();
                             m_files.EmptyApplicationData();
                             m_keyPairs.EraseAll();
                             m_dropSessionKey = !m_sessionKey.empty();
                             return StatusOnly(SaveState() ? SW_OK : SW_MEMORY_FAILURE);
                         });
    Wipe(hash);
    return StatusOnly(SW_WAIT_BUTTON);
}

// C0 22 02 p 00: the 6-byte PIN record.
Bytes Card::ReadPinRecord(const CommandApdu& apdu)
{
    const PinState* pin = m_pins.Find(apdu.p2);
    if (apdu.p1 != 0x02 || !pin)
        return StatusOnly(SW_WRONG_P1P2);
    if (!apdu.data.empty() || (apdu.le != 256 && apdu.le != 6))
        return StatusOnly(SW_WRONG_LENGTH);
    Bytes answer = pin->Record();
    answer.push_back(0x90);
    answer.push_back(0x00);
    return answer;
}

Bytes Card::PressStatus(const CommandApdu& apdu)
{
    if (!apdu.data.empty())
        return StatusOnly(SW_WRONG_LENGTH);
    return PollConfirmation(false);
}

// Press: the waiting command's own answer; refuse 60 02; time-out 60 03; no
// action yet: 90 01 until the button time-out has run out, then 60 03. A
// confirmation that needs the user PIN answers D1 05 until it is verified and
// keeps a preset press for the poll after that. The signature poll leaves a
// press to the press status, which delivers the answer.
Bytes Card::PollConfirmation(bool signaturePoll)
{
    if (!m_confirmation.active)
        return StatusOnly(SW_CONDITIONS_NOT_SATISFIED);
    auto waited = std::chrono::steady_clock::now() - m_confirmation.started;
    const bool late = waited >= std::chrono::milliseconds(m_config.buttonTimeoutMs);
    Button action = m_button;
    if (action == Button::Refuse || action == Button::Timeout)
    {
        m_button = Button::None;
        EndConfirmation();
        return StatusOnly(action == Button::Refuse ? SW_REFUSED_ON_KEY : SW_NO_CONFIRMATION);
    }
    const bool pinMissing = m_confirmation.needsUserPin && !UserVerified();
    if (pinMissing && !late)
        return StatusOnly(SW_TRANSACTION_NEEDS_PIN);
    if (action == Button::Press && !signaturePoll && !pinMissing)
    {
        m_button = Button::None;
        Confirmation::Action run = std::move(m_confirmation.onPress);
        EndConfirmation();
        return run ? run() : StatusOnly(SW_OK);
    }
    if (late)
    {
        EndConfirmation();
        return StatusOnly(SW_NO_CONFIRMATION);
    }
    return StatusOnly(SW_WAIT_BUTTON);
}

void Card::DropSessionKeyAfterAnswer()
{
    if (!m_dropSessionKey)
        return;
    m_dropSessionKey = false;
    Wipe(m_sessionKey);
}

Bytes Card::PinRecord(uint8_t ref)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const PinState* pin = m_pins.Find(ref);
    return pin ? pin->Record() : Bytes();
}

uint8_t Card::CurrentSecurityState()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pins.SecurityState();
}

namespace
{
// The commands that may wait for the button, in the order of Card::m_confirm.
const uint8_t kConfirmable[] = {INS_VERIFY, INS_CHANGE, 0x46, 0x48};

int ConfirmSlot(uint8_t ins)
{
    for (int i = 0; i < 4; ++i)
        if (kConfirmable[i] == ins)
            return i;
    return -1;
}
}  // namespace

bool Card::ConfirmOn(uint8_t ins) const
{
    int slot = ConfirmSlot(ins);
    return slot >= 0 && m_confirm[slot] != 0;
}

bool Card::SetConfirm(uint8_t ins, bool on)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    int slot = ConfirmSlot(ins);
    if (slot < 0)
        return false;
    m_confirm[slot] = on ? 1 : 0;
    return true;
}

bool Card::Confirms(uint8_t ins)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return ConfirmOn(ins);
}

bool Card::HasUnblockKey()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return !m_unblockKey.empty();
}
}  // namespace keysim
