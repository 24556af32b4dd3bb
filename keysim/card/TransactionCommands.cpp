// Transaction signing: the data phase (C0 36 start, C0 38 blocks, C0 3A end),
// the confirmation on the button and the signature poll (C0 3C). The key signs
// once the holder has pressed its button with the user PIN verified.
#include <cstdio>

#include "Card.h"

namespace keysim
{
namespace
{
const uint8_t INS_START = 0x36;
const uint8_t INS_DATA = 0x38;
const uint8_t INS_END = 0x3A;
const uint8_t INS_SIGNATURE = 0x3C;
const size_t kMaxBlock = 0xC0;
const size_t kMaxData = 4096;
const uint16_t kSm3Code = 0x4000;

// The digest a card hash code names; nullptr for codes the key does not know.
const char* DigestOfCode(uint16_t code)
{
    switch (code)
    {
        case 0x0100:
            return "MD5";
        case 0x0200:
        case 0x0001:
            return "SHA1";
        case 0x0400:
        case 0x0002:
            return "SHA256";
        case 0x0800:
        case 0x0004:
            return "SHA384";
        case 0x1000:
        case 0x0008:
            return "SHA512";
        case kSm3Code:
            return "SM3";
        default:
            return nullptr;
    }
}

// `digits` decimal digits at `at`; false when they are not all digits.
bool Decimal(const Bytes& d, size_t at, size_t digits, size_t& value)
{
    if (d.size() < at + digits)
        return false;
    value = 0;
    for (size_t i = at; i < at + digits; ++i)
    {
        if (d[i] < '0' || d[i] > '9')
            return false;
        value = value * 10 + (d[i] - '0');
    }
    return true;
}

// Elements of a tag (2 characters), a length of `digits` decimal digits and
// the value, from `at` to the end of `d`; false when they do not fill it.
bool Elements(const Bytes& d, size_t at, size_t end, size_t digits,
              std::vector<std::pair<std::string, Bytes>>& out)
{
    while (at < end)
    {
        size_t len = 0;
        if (end - at < 2 + digits || !Decimal(d, at + 2, digits, len) ||
            len > end - at - 2 - digits)
            return false;
        std::string tag(d.begin() + static_cast<long>(at), d.begin() + static_cast<long>(at) + 2);
        auto from = d.begin() + static_cast<long>(at + 2 + digits);
        out.emplace_back(tag, Bytes(from, from + static_cast<long>(len)));
        at += 2 + digits + len;
    }
    return true;
}

const Bytes* Find(const std::vector<std::pair<std::string, Bytes>>& list, const char* tag)
{
    for (const auto& e : list)
        if (e.first == tag)
            return &e.second;
    return nullptr;
}

// The bank package of program 1801 (blocks "02" encoding, "01" hash
// elements, "00" the text to show): the digest the key signs and the display
// text; false on a package that does not parse or whose hash does not fit the code.
bool Parse1801(const Bytes& data, uint16_t code, Bytes& digest, Bytes& display)
{
    std::vector<std::pair<std::string, Bytes>> blocks, hash;
    if (!Elements(data, 0, data.size(), 10, blocks) || blocks.size() != 3 ||
        blocks[0].first != "02" || blocks[1].first != "01" || blocks[2].first != "00")
        return false;
    const Bytes& h = blocks[1].second;
    if (!Elements(h, 0, h.size(), 4, hash))
        return false;
    const Bytes* value = Find(hash, "12");
    if (!value)
        return false;
    display = blocks[2].second;
    if (code != kSm3Code)
    {
        Bytes probe = CardCrypto::Digest(DigestOfCode(code), Bytes());
        if (value->size() != probe.size() || hash.size() != 1)
            return false;
        digest = *value;
        return true;
    }
    const Bytes* total = Find(hash, "11");
    const Bytes* tail = Find(hash, "13");
    if (!total || total->size() != 4 || value->size() != 32)
        return false;
    uint64_t all = static_cast<uint64_t>((*total)[0]) << 24 | (*total)[1] << 16 | (*total)[2] << 8 |
                   (*total)[3];
    Bytes rest = tail ? *tail : Bytes();
    if (rest.size() >= 64 || all < rest.size())
        return false;
    digest = CardCrypto::Sm3Complete(*value, all - rest.size(), rest);
    return digest.size() == 32;
}

// Bytes shown as text: printable ASCII as it is, everything else as \xHH.
std::string Printable(const Bytes& text)
{
    std::string out;
    for (uint8_t c : text)
    {
        if (c >= 0x20 && c < 0x7F && c != '\\')
            out += static_cast<char>(c);
        else
        {
            char hex[5];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}
}  // namespace

bool Card::RunTransactionCommand(const CommandApdu& apdu, Bytes& answer)
{
    if (apdu.cla != 0xC0)
        return false;
    switch (apdu.ins)
    {
        case INS_START:
            answer = StartTransaction(apdu);
            return true;
        case INS_DATA:
            answer = AppendTransactionData(apdu);
            return true;
        case INS_END:
            answer = EndTransaction(apdu);
            return true;
        case INS_SIGNATURE:
            answer = TransactionSignaturePoll(apdu);
            return true;
        default:
            return false;
    }
}

bool Card::TransactionOpen(Transaction::Phase phase)
{
    if (m_transaction.phase == Transaction::Phase::Data &&
        std::chrono::steady_clock::now() - m_transaction.started >=
            std::chrono::milliseconds(m_config.buttonTimeoutMs))
        m_transaction = Transaction();
    if (m_transaction.phase == Transaction::Phase::Confirm &&
        (!m_confirmation.active || m_confirmation.ins != INS_END))
        m_transaction = Transaction();  // another confirmation took the button
    return m_transaction.phase == phase;
}

// C0 36 00 00 04 f hhhh: a transaction with key pair n and the card hash code.
// A data phase still open refuses it; one that has ended gives way.
Bytes Card::StartTransaction(const CommandApdu& apdu)
{
    if (apdu.p1 || apdu.p2)
        return StatusOnly(SW_WRONG_P1P2);
    if (apdu.data.size() != 4 || apdu.le >= 0)
        return StatusOnly(SW_WRONG_LENGTH);
    if (TransactionOpen(Transaction::Phase::Data))
        return StatusOnly(SW_CONDITIONS_NOT_SATISFIED);
    const int n = apdu.data[0] == 0x30 && apdu.data[1] < CardKeyPairs::kPairs ? apdu.data[1] : -1;
    const KeyPair* pair = m_keyPairs.Find(n);
    if (!pair)
        return StatusOnly(SW_FILE_NOT_FOUND);
    const uint16_t code = static_cast<uint16_t>(apdu.data[2] << 8 | apdu.data[3]);
    if (!DigestOfCode(code) || pair->IsRsa() == (code == kSm3Code))
        return StatusOnly(SW_WRONG_P1P2);
    if (m_transaction.phase == Transaction::Phase::Confirm)
        m_confirmation.Cancel();
    m_transaction = Transaction();
    m_transaction.phase = Transaction::Phase::Data;
    m_transaction.pair = n;
    m_transaction.hashCode = code;
    m_transaction.started = std::chrono::steady_clock::now();
    return StatusOnly(SW_OK);
}

// C0 38 00 00 Lc data: one block of at most C0 bytes, 4 KiB in all.
Bytes Card::AppendTransactionData(const CommandApdu& apdu)
{
    if (apdu.p1 || apdu.p2)
        return StatusOnly(SW_WRONG_P1P2);
    if (!TransactionOpen(Transaction::Phase::Data))
        return StatusOnly(SW_NO_TRANSACTION);
    if (apdu.data.empty() || apdu.data.size() > kMaxBlock || apdu.extended ||
        m_transaction.data.size() + apdu.data.size() > kMaxData)
        return StatusOnly(SW_WRONG_LENGTH);
    m_transaction.data.insert(m_transaction.data.end(), apdu.data.begin(), apdu.data.end());
    m_transaction.started = std::chrono::steady_clock::now();
    return StatusOnly(SW_OK);
}

// C0 3A 00 00 00: the data are complete. The key works out what it signs (for
// program 1801 the package's digest, else the code's hash over the data),
// shows the text and waits for its button; no data or a bad package end the
// transaction with 66 FE.
Bytes Card::EndTransaction(const CommandApdu& apdu)
{
    if (apdu.p1 || apdu.p2)
        return StatusOnly(SW_WRONG_P1P2);
    if (!apdu.data.empty())
        return StatusOnly(SW_WRONG_LENGTH);
    if (!TransactionOpen(Transaction::Phase::Data))
        return StatusOnly(SW_NO_TRANSACTION);
    const Transaction t = m_transaction;
    const KeyPair* pair = m_keyPairs.Find(t.pair);
    Bytes digest, display;
    bool ok = pair != nullptr && !t.data.empty();
    if (ok && m_config.identity.programId == "1801")
        ok = Parse1801(t.data, t.hashCode, digest, display);
    else if (ok && t.hashCode == kSm3Code)
    {
        Bytes in = pair->Sm2Z(DefaultSm2Id());
        in.insert(in.end(), t.data.begin(), t.data.end());
        digest = CardCrypto::Digest("SM3", in);
        display = t.data;
    }
    else if (ok)
    {
        digest = CardCrypto::Digest(DigestOfCode(t.hashCode), t.data);
        display = t.data;
    }
    if (!ok || digest.empty())
    {
        m_transaction = Transaction();
        return StatusOnly(SW_TRANSACTION_BAD_END);
    }
    m_transaction.phase = Transaction::Phase::Confirm;
    m_transaction.display = Printable(display);
    const int n = t.pair;
    m_confirmation.Start(
        INS_END,
        [this, n, digest]
        {
            const KeyPair* key = m_keyPairs.Find(n);
            Bytes signature;
            uint16_t sw = SW_FILE_NOT_FOUND;
            if (key && key->IsRsa())
                sw = RsaCardSign(*key, digest, signature);
            else if (key)
                sw = key->Sm2Sign(digest, signature) ? SW_OK : SW_WRONG_DATA;
            signature.push_back(static_cast<uint8_t>(sw >> 8));
            signature.push_back(static_cast<uint8_t>(sw));
            return signature;
        },
        true);
    return StatusOnly(SW_OK);
}

// C0 3C 00 00 00: the state of the confirmation; the signature itself comes
// with the press status after the press.
Bytes Card::TransactionSignaturePoll(const CommandApdu& apdu)
{
    if (apdu.p1 || apdu.p2)
        return StatusOnly(SW_WRONG_P1P2);
    if (!apdu.data.empty())
        return StatusOnly(SW_WRONG_LENGTH);
    if (!TransactionOpen(Transaction::Phase::Confirm))
        return StatusOnly(SW_NO_TRANSACTION);
    return PollConfirmation(true);
}

void Card::EndConfirmation()
{
    if (m_confirmation.ins == INS_END)
        m_transaction = Transaction();
    m_confirmation.Cancel();
}

std::string Card::TransactionPhase()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    TransactionOpen(Transaction::Phase::None);
    switch (m_transaction.phase)
    {
        case Transaction::Phase::Data:
            return "data";
        case Transaction::Phase::Confirm:
            return "confirm";
        case Transaction::Phase::None:
            break;
    }
    return "none";
}

std::string Card::TransactionDisplay()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    TransactionOpen(Transaction::Phase::None);
    return m_transaction.phase == Transaction::Phase::Confirm ? m_transaction.display
                                                              : std::string();
}
}  // namespace keysim
