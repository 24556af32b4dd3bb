// The card operating system of the simulated key: identity records, files, card
// random, the device certificate and the session-key negotiation, secure
// messaging, PINs, key pairs, the channel's answer cases, injected status words
// and the APDU log.
// One object is one key; every call is serialised on the object's own lock.
#ifndef KEYSIM_CARD_H
#define KEYSIM_CARD_H

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "Bytes.h"
#include "CardCrypto.h"
#include "CardFiles.h"
#include "CardKeyPairs.h"
#include "CardKeys.h"
#include "CardPins.h"
#include "CommandApdu.h"
#include "Confirmation.h"
#include "KeyIdentity.h"

namespace keysim
{
// Status words of the key.
enum : uint16_t
{
    SW_OK = 0x9000,
    SW_WAIT_BUTTON = 0x9001,
    SW_ALREADY_IN_STATE = 0x9006,
    SW_BUSY = 0x90FD,
    SW_END_OF_FILE = 0x6282,
    SW_MEMORY_FAILURE = 0x6581,
    SW_TRANSACTION_BAD_END = 0x66FE,
    SW_WRONG_LENGTH = 0x6700,
    SW_NO_TRANSACTION = 0x67CD,
    SW_SECURITY_NOT_SATISFIED = 0x6982,
    SW_CONDITIONS_NOT_SATISFIED = 0x6985,
    SW_NO_CURRENT_EF = 0x6986,
    SW_SM_INCORRECT = 0x6988,
    SW_WRONG_DATA = 0x6A80,
    SW_FILE_NOT_FOUND = 0x6A82,
    SW_FILE_FULL = 0x6A84,
    SW_WRONG_P1P2 = 0x6A86,
    SW_WRONG_OFFSET = 0x6B00,
    SW_INS_NOT_SUPPORTED = 0x6D00,
    SW_CLA_NOT_SUPPORTED = 0x6E00,
    SW_TRANSACTION_NEEDS_PIN = 0xD105,
};

enum class Button
{
    None,
    Press,
    Refuse,
    Timeout,
};

// One transaction: its data phase (C0 36, C0 38 blocks), then, after C0 3A,
// the confirmation that signs.
struct Transaction
{
    enum class Phase
    {
        None,
        Data,
        Confirm,
    };
    Phase phase = Phase::None;
    int pair = -1;
    uint16_t hashCode = 0;
    Bytes data;
    std::string display;  // what the key's display shows while it waits
    // The data phase ends when no block has come for the button time-out.
    std::chrono::steady_clock::time_point started;
};

// Which commands an injection or a channel case applies to; -1 matches any value.
struct CommandFilter
{
    int cla = -1;
    int ins = -1;
    int p1 = -1;
    bool Matches(const Bytes& command) const;
};

// The next `count` matching commands are answered with `sw` alone and not run.
// An outer injection answers the command as it arrives on the wire (a secure-
// messaging envelope then gets a plain status word); otherwise the command
// inside the envelope is matched and the status word goes back wrapped.
struct Injection
{
    uint16_t sw = 0;
    int count = 1;
    int skip = 0;  // matching commands run as usual before the first answered
    CommandFilter filter;
    bool outer = false;
};

enum class ChannelCase
{
    Off,
    MoreData,     // 61 xx: the first `chunk` data bytes, the rest by GET RESPONSE
    WrongLength,  // 6C xx: the answer only by GET RESPONSE with Le = xx
    Busy,         // 90 FD `polls` times (or for `busyMs`), the answer by E0 C0 00 00 00
};

struct ChannelMode
{
    ChannelCase kind = ChannelCase::Off;
    int chunk = 0;
    int polls = 1;
    // Busy for this long after the command instead of for a number of polls.
    int busyMs = 0;
    CommandFilter filter;
};

// Answers the next negotiation or wrapped answers spoil on purpose, so that
// the host's checks can be seen to refuse them.
enum class Tamper
{
    Echo,       // the negotiation answer carries another R
    Signature,  // the negotiation answer's signature does not match R || K
    Length,     // a wrapped answer's inner length runs past what was decrypted
    Padding,    // a wrapped answer's padding is not 80 00..
};

struct LogEntry
{
    uint64_t seq = 0;
    std::string source;   // the road the command came by: api, apdu, usb, vpcd
    bool secure = false;  // command and answer are the ones inside secure messaging
    bool injected = false;
    Bytes command;
    Bytes answer;
};

struct CardConfig
{
    KeyIdentity identity;
    std::string deviceCert;  // DER
    std::string deviceKey;   // PEM
    int containerRecords = 5;
    // The attribute record's length: the 32 bytes that identify the key, then
    // filler bytes up to this length (at most 255).
    int attributeLength = 32;
    std::string stateFile;  // empty: the card state lives only in memory
    PinSettings pins;
    // The system's settings file with the maker's values, from which the card
    // takes its unblocking key; empty: the key has none.
    std::string settingsFile;
    Bytes birthId;                // the factory identity record; empty: no such object
    int buttonTimeoutMs = 60000;  // a confirmation nobody answers ends then
};

class Card
{
public:
    static constexpr size_t kLogLimit = 10000;

    // Loads the device credential, personalises the files and reads the state file.
    bool Init(const CardConfig& config, std::string& error);

    // One command in, one answer (data and status word) out.
    Bytes Transmit(const Bytes& command, const char* source = "api");

    // Power-on or reset: no current file, no pending answer; the session key stays.
    void WarmReset();
    // The key lost power (unplugged): as a reset, and the session key is gone.
    void PowerLoss();

    void Inject(const Injection& injection);
    void ClearInjections();
    size_t PendingInjections() const;
    void SetChannelMode(const ChannelMode& mode);
    ChannelMode GetChannelMode() const;

    // The holder's next action on the button, taken by the commands that wait for it.
    void SetButton(Button action);
    Button GetButton() const;
    Button TakeButton();

    std::vector<LogEntry> Log() const;
    void ClearLog();

    bool HasSessionKey() const;
    void ClearSessionKey();

    // The next `count` answers of that kind come back spoilt; count 0 clears it.
    void SetTamper(Tamper kind, int count);
    void ClearTampers();
    // Object 0001 serves these bytes in place of the device certificate (the
    // device key stays); empty bytes bring the certificate back.
    void SetDeviceObject(const Bytes& content);

    const KeyIdentity& Identity() const { return m_config.identity; }
    Bytes AttributeRecord() const { return m_attribute; }
    Bytes SerialText() const { return m_config.identity.SerialText(); }
    Bytes DeviceCertificate() const { return m_credential.CertificateDer(); }
    // A copy of an elementary file, empty when there is none.
    Bytes FileContent(uint16_t fid);

    // The 6-byte record of PIN 01 (officer) or 02 (user); empty for others.
    Bytes PinRecord(uint8_t ref);
    uint8_t CurrentSecurityState();
    // Whether C0 20, 5E, 46 or 48 waits for the button (off by default);
    // false for a command that cannot.
    bool SetConfirm(uint8_t ins, bool on);
    bool Confirms(uint8_t ins);
    bool HasUnblockKey();
    // "05:rsa1024 06:sm2": the key pairs the key holds.
    std::string KeyPairSummary();
    // "none", "data" or "confirm", and the text the key displays (empty
    // unless a transaction waits for its confirmation).
    std::string TransactionPhase();
    std::string TransactionDisplay();

private:
    struct Pending
    {
        ChannelCase kind = ChannelCase::Off;
        Bytes data;
        uint16_t sw = 0;
        int pollsLeft = 0;
        // A busy answer that lasts until then (set: the polls do not count).
        std::chrono::steady_clock::time_point busyUntil;
        bool busyTimed = false;
        bool secure = false;
    };

    Bytes Handle(const Bytes& raw, bool secure, bool& injected);
    Bytes HandleSecure(const Bytes& raw, Bytes& inner, Bytes& innerAnswer, bool& injected);
    Bytes Execute(const CommandApdu& apdu);
    Bytes ApplyChannelCase(const Bytes& command, Bytes answer, bool secure);
    Bytes GetResponse(const CommandApdu& apdu);
    bool PlainAllowed(const CommandApdu& apdu) const;
    bool TakeInjection(const Bytes& command, bool outer, uint16_t& sw);

    // The state file's text and its reading (CardState.cpp).
    std::string ComposeState() const;
    bool LoadState(const std::string& text, std::string& error);
    // An initialisation confirmed under secure messaging drops the session
    // key once its answer has gone out wrapped.
    void DropSessionKeyAfterAnswer();

    // PIN and button commands (PinCommands.cpp); true when the command is one of them.
    bool RunPinCommand(const CommandApdu& apdu, const Bytes& challenge, Bytes& answer);
    // Verify (C0 20) and change (C0 5E); `confirmed` after the button's press.
    Bytes PinCryptogram(const CommandApdu& apdu, const Bytes& challenge, bool confirmed);
    Bytes UnblockPin(const CommandApdu& apdu);
    Bytes InitialisePin(const CommandApdu& apdu);
    Bytes ReadPinRecord(const CommandApdu& apdu);
    Bytes PressStatus(const CommandApdu& apdu);
    // One poll of the pending confirmation with the button's preset action.
    // `signaturePoll`: the transaction's signature poll, which leaves a press to the press status.
    Bytes PollConfirmation(bool signaturePoll);
    // Ends the pending confirmation, and the transaction it belongs to.
    void EndConfirmation();
    // Transaction commands (TransactionCommands.cpp); true when the command is one of them.
    bool RunTransactionCommand(const CommandApdu& apdu, Bytes& answer);
    Bytes StartTransaction(const CommandApdu& apdu);
    Bytes AppendTransactionData(const CommandApdu& apdu);
    Bytes EndTransaction(const CommandApdu& apdu);
    Bytes TransactionSignaturePoll(const CommandApdu& apdu);
    // Whether a transaction is open; one past its time-out is dropped here.
    bool TransactionOpen(Transaction::Phase phase);
    // Objects of the key beside the device certificate (TokenObjects.cpp).
    bool ReadTokenObject(const CommandApdu& apdu, Bytes& answer);
    // Key-pair commands (KeyPairCommands.cpp); true when the command is one of them.
    bool RunKeyPairCommand(const CommandApdu& apdu, Bytes& answer);
    // Generation (C0 46) and erasure (C0 48); `confirmed` after the button's press.
    Bytes GenerateKeyPair(const CommandApdu& apdu, bool confirmed);
    Bytes EraseKeyPair(const CommandApdu& apdu, bool confirmed);
    Bytes ReadPublicKey(const CommandApdu& apdu);
    Bytes ImportKeyPair(const CommandApdu& apdu);
    Bytes CheckKeyPair(const CommandApdu& apdu);
    Bytes PrivateKeySign(const CommandApdu& apdu);
    Bytes PrivateKeyDecrypt(const CommandApdu& apdu);
    const KeyPair* PrivateKeyPair(const CommandApdu& apdu, Bytes& refusal) const;
    Bytes ComputeZ(const CommandApdu& apdu);
    Bytes BirthIdSign(const CommandApdu& apdu);
    bool UserVerified() const { return m_pins.SecurityState() == 3; }
    // Whether a command waits for the button before it runs.
    bool ConfirmOn(uint8_t ins) const;

    Bytes Identify(const CommandApdu& apdu);
    Bytes Select(const CommandApdu& apdu);
    Bytes ReadBinary(const CommandApdu& apdu);
    Bytes UpdateBinary(const CommandApdu& apdu);
    Bytes GetChallenge(const CommandApdu& apdu);
    Bytes ReadObject(const CommandApdu& apdu);
    Bytes Negotiate(const CommandApdu& apdu);
    Bytes SetDisplayLanguage(const CommandApdu& apdu);
    Bytes SecurityState(const CommandApdu& apdu);
    Bytes ChannelType(const CommandApdu& apdu);
    Bytes LifeCycle(const CommandApdu& apdu);
    Bytes CommunicationLock(const CommandApdu& apdu);
    bool TakeTamper(Tamper kind);
    // Le bytes from offset of content; 6C xx (answer kept for GET RESPONSE) when fewer remain.
    Bytes ReadFrom(const Bytes& content, size_t offset, int le);
    bool SaveState();
    void AddLog(const char* source, bool secure, bool injected, const Bytes& command,
                const Bytes& answer);

    mutable std::mutex m_mutex;
    CardConfig m_config;
    DeviceCredential m_credential;
    CardFiles m_files;
    CardPins m_pins;
    Bytes m_unblockKey;
    Confirmation m_confirmation;
    uint8_t m_confirm[4] = {0, 0, 0, 0};  // 1 for C0 20, 5E, 46, 48 waiting for the button
    CardKeyPairs m_keyPairs;
    Transaction m_transaction;
    bool m_dropSessionKey = false;  // after the answer that is being sent
    Bytes m_attribute;
    uint16_t m_currentDf = CardFiles::kApplication;
    int m_currentEf = -1;
    Bytes m_sessionKey;
    Bytes m_challenge;
    Pending m_pending;
    std::deque<Injection> m_injections;
    ChannelMode m_channel;
    Button m_button = Button::None;
    Bytes m_deviceObject;
    int m_tamper[4] = {0, 0, 0, 0};
    uint8_t m_displayLanguage = 1;
    uint8_t m_lifeCycle = 0x03;
    bool m_commLock = false;
    std::deque<LogEntry> m_log;
    uint64_t m_nextSeq = 1;
};

// The default SM2 signer identity, "1234567812345678".
const Bytes& DefaultSm2Id();

// The card's RSA signature of an input (a digest gets its DigestInfo by its
// length, k bytes are signed raw); the status word: 90 00, 67 00 or 6A 80.
uint16_t RsaCardSign(const KeyPair& pair, const Bytes& input, Bytes& signature);

// The answer's status word (0 when it has fewer than two bytes).
uint16_t StatusWord(const Bytes& answer);
Bytes StatusOnly(uint16_t sw);
}  // namespace keysim

#endif
