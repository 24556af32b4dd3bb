#include "Card.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sys/stat.h>

namespace keysim
{
namespace
{
const uint16_t SW_NO_PRECISE_DIAGNOSIS = 0x6F00;
// The room a host keeps for the attribute record.
const size_t kHostAttributeRoom = 36;

Bytes WithStatus(Bytes data, uint16_t sw)
{
    data.push_back(static_cast<uint8_t>(sw >> 8));
    data.push_back(static_cast<uint8_t>(sw));
    return data;
}

bool IsGetResponse(uint8_t cla, uint8_t ins)
{
    return ins == 0xC0 && (cla == 0x00 || cla == 0xE0);
}

bool IsNegotiation(uint8_t cla, uint8_t ins)
{
    return cla == 0xC0 && (ins == 0x1A || ins == 0x1C);
}
}  // namespace

uint16_t StatusWord(const Bytes& answer)
{
    size_t n = answer.size();
    return n < 2 ? 0 : static_cast<uint16_t>(answer[n - 2] << 8 | answer[n - 1]);
}

Bytes StatusOnly(uint16_t sw)
{
    return WithStatus(Bytes(), sw);
}

bool CommandFilter::Matches(const Bytes& command) const
{
    if (cla >= 0 && (command.size() < 1 || command[0] != cla))
        return false;
    if (ins >= 0 && (command.size() < 2 || command[1] != ins))
        return false;
    if (p1 >= 0 && (command.size() < 3 || command[2] != p1))
        return false;
    return true;
}

bool Card::Init(const CardConfig& config, std::string& error)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_config = config;
    if (!m_config.identity.Check(error))
        return false;
    if (m_config.containerRecords < 1 || m_config.containerRecords > 64)
    {
        error = "container records must be 1 to 64";
        return false;
    }
    if (m_config.attributeLength < 32 || m_config.attributeLength > 255)
    {
        error = "the attribute record takes 32 to 255 bytes";
        return false;
    }
    if (!m_credential.Load(m_config.deviceCert, m_config.deviceKey, error))
        return false;
    m_attribute = m_config.identity.AttributeRecord();
    for (size_t i = m_attribute.size(); i < static_cast<size_t>(m_config.attributeLength); ++i)
        m_attribute.push_back(static_cast<uint8_t>(0xA0 + (i & 0x0F)));
    m_files.Personalise(m_config.identity, m_config.containerRecords);
    m_pins.Personalise(m_config.pins);
    if (!m_config.settingsFile.empty())
    {
        MakerSettings maker;
        if (!maker.Load(m_config.settingsFile, error))
            return false;
        // The key derives from its identity as the host keeps it: the record's
        // first 36 bytes.
        const size_t kept =
            m_attribute.size() < kHostAttributeRoom ? m_attribute.size() : kHostAttributeRoom;
        m_unblockKey = DeriveCardKey(maker, kPurposeApplicationMaster,
                                     Bytes(m_attribute.begin(), m_attribute.begin() + kept));
    }
    if (!m_config.stateFile.empty())
    {
        std::ifstream in(m_config.stateFile, std::ios::binary);
        if (in)
        {
            std::string text((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
            if (!LoadState(text, error))
            {
                error = m_config.stateFile + ": " + error;
                return false;
            }
        }
        else if (!SaveState())
        {
            error = "cannot write state file " + m_config.stateFile;
            return false;
        }
    }
    return true;
}

Bytes Card::Transmit(const Bytes& command, const char* source)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    uint16_t sw = 0;
    Bytes answer;
    if (TakeInjection(command, true, sw))
    {
        m_pending = Pending();
        answer = StatusOnly(sw);
        AddLog(source, false, true, command, answer);
        return answer;
    }
    bool injected = false;
    if (command.size() >= 2 && command[0] == 0xE0 && command[1] == 0x2B)
    {
        Bytes inner, innerAnswer;
        answer = HandleSecure(command, inner, innerAnswer, injected);
        if (!innerAnswer.empty())
            AddLog(source, true, injected, inner, innerAnswer);
        else
            AddLog(source, false, false, command, answer);
        Wipe(inner);
        DropSessionKeyAfterAnswer();
        return answer;
    }
    answer = Handle(command, false, injected);
    AddLog(source, false, injected, command, answer);
    DropSessionKeyAfterAnswer();
    return answer;
}

// The envelope: E0 2B 00 00, extended Lc, DES-ECB(length LE16 || command || 80 00..), Le 00 00.
Bytes Card::HandleSecure(const Bytes& raw, Bytes& inner, Bytes& innerAnswer, bool& injected)
{
    CommandApdu outer;
    if (!CommandApdu::Parse(raw, outer) || !outer.extended || outer.data.empty())
        return StatusOnly(SW_WRONG_LENGTH);
    if (outer.p1 || outer.p2)
        return StatusOnly(SW_WRONG_P1P2);
    if (m_sessionKey.empty())
        return StatusOnly(SW_CONDITIONS_NOT_SATISFIED);
    const size_t n = outer.data.size();
    if (n % 8 != 0 || n > 1024)
        return StatusOnly(SW_WRONG_LENGTH);
    Bytes plain;
    if (!CardCrypto::DesEcb(false, m_sessionKey, outer.data, plain))
        return StatusOnly(SW_NO_PRECISE_DIAGNOSIS);
    size_t length = static_cast<size_t>(plain[0] | plain[1] << 8);
    bool padded = length + 2 < n && n - (length + 2) <= 8 && plain[length + 2] == 0x80;
    for (size_t i = length + 3; padded && i < n; ++i)
        padded = plain[i] == 0;
    if (!padded)
    {
        Wipe(plain);
        return StatusOnly(SW_SM_INCORRECT);
    }
    inner.assign(plain.begin() + 2, plain.begin() + 2 + static_cast<long>(length));
    Wipe(plain);

    innerAnswer = Handle(inner, true, injected);
    Bytes block;
    block.push_back(static_cast<uint8_t>(innerAnswer.size()));
    block.push_back(static_cast<uint8_t>(innerAnswer.size() >> 8));
    block.insert(block.end(), innerAnswer.begin(), innerAnswer.end());
    block.push_back(0x80);
    while (block.size() % 8)
        block.push_back(0);
    if (TakeTamper(Tamper::Length))
    {
        // One byte more than the block holds after the length.
        size_t m = block.size() - 1;
        block[0] = static_cast<uint8_t>(m);
        block[1] = static_cast<uint8_t>(m >> 8);
    }
    if (TakeTamper(Tamper::Padding))
        block[2 + innerAnswer.size()] = 0x81;
    Bytes wrapped;
    bool ok = CardCrypto::DesEcb(true, m_sessionKey, block, wrapped);
    Wipe(block);
    if (!ok)
        return StatusOnly(SW_NO_PRECISE_DIAGNOSIS);
    return WithStatus(wrapped, SW_OK);
}

Bytes Card::Handle(const Bytes& raw, bool secure, bool& injected)
{
    uint16_t sw = 0;
    if (TakeInjection(raw, false, sw))
    {
        injected = true;
        m_pending = Pending();
        return StatusOnly(sw);
    }
    CommandApdu apdu;
    if (!CommandApdu::Parse(raw, apdu))
    {
        m_pending = Pending();
        return StatusOnly(SW_WRONG_LENGTH);
    }
    if (!secure && !m_sessionKey.empty() && !PlainAllowed(apdu))
    {
        m_pending = Pending();
        return StatusOnly(SW_SECURITY_NOT_SATISFIED);
    }
    if (IsGetResponse(apdu.cla, apdu.ins))
        return GetResponse(apdu);
    m_pending = Pending();
    Bytes answer = Execute(apdu);
    if (m_pending.kind != ChannelCase::Off)
    {
        // The command itself left an answer to fetch (a read past the end of a file).
        m_pending.secure = secure;
        return answer;
    }
    return ApplyChannelCase(raw, std::move(answer), secure);
}

// After a negotiation only the commands that the host's channel always sends
// in plain are taken without secure messaging.
bool Card::PlainAllowed(const CommandApdu& apdu) const
{
    if (apdu.ins == 0xF6)
        return true;
    if (apdu.cla == 0xE0 && apdu.ins == 0x1E)
        return true;
    if (IsNegotiation(apdu.cla, apdu.ins))
        return true;
    if (IsGetResponse(apdu.cla, apdu.ins))
        return m_pending.kind != ChannelCase::Off && !m_pending.secure;
    return false;
}

Bytes Card::ApplyChannelCase(const Bytes& command, Bytes answer, bool secure)
{
    if (m_channel.kind == ChannelCase::Off || !m_channel.filter.Matches(command))
        return answer;
    // The identity read also serves the reader driver's power-up, and the
    // negotiation goes to the device directly: neither follows the channel's cases.
    if (command[1] == 0xF6 || IsNegotiation(command[0], command[1]))
        return answer;
    uint16_t sw = StatusWord(answer);
    Bytes data(answer.begin(), answer.end() - 2);
    switch (m_channel.kind)
    {
        case ChannelCase::MoreData:
        {
            size_t chunk = static_cast<size_t>(m_channel.chunk);
            if (data.size() <= chunk)
                return answer;
            Bytes first(data.begin(), data.begin() + static_cast<long>(chunk));
            m_pending.kind = ChannelCase::MoreData;
            m_pending.data.assign(data.begin() + static_cast<long>(chunk), data.end());
            m_pending.sw = sw;
            m_pending.secure = secure;
            size_t rest = m_pending.data.size();
            return WithStatus(first, static_cast<uint16_t>(0x6100 | (rest >= 256 ? 0 : rest)));
        }
        case ChannelCase::WrongLength:
            if (data.empty() || data.size() > 256)
                return answer;
            m_pending.kind = ChannelCase::WrongLength;
            m_pending.data = data;
            m_pending.sw = sw;
            m_pending.secure = secure;
            return StatusOnly(static_cast<uint16_t>(0x6C00 | (data.size() & 0xFF)));
        case ChannelCase::Busy:
            m_pending.kind = ChannelCase::Busy;
            m_pending.data = answer;
            m_pending.pollsLeft = m_channel.polls - 1;
            m_pending.busyTimed = m_channel.busyMs > 0;
            m_pending.busyUntil =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(m_channel.busyMs);
            m_pending.secure = secure;
            return StatusOnly(SW_BUSY);
        case ChannelCase::Off:
            break;
    }
    return answer;
}

// 00 C0 fetches what a 61 xx or 6C xx answer kept; E0 C0 polls a busy key.
Bytes Card::GetResponse(const CommandApdu& apdu)
{
    Pending& p = m_pending;
    if (apdu.p1 || apdu.p2 || !apdu.data.empty())
    {
        p = Pending();
        return StatusOnly(apdu.data.empty() ? SW_WRONG_P1P2 : SW_WRONG_LENGTH);
    }
    if (apdu.cla == 0x00 && p.kind == ChannelCase::MoreData)
    {
        size_t want = apdu.le < 0 ? 256 : static_cast<size_t>(apdu.le);
        size_t n = want < p.data.size() ? want : p.data.size();
        Bytes out(p.data.begin(), p.data.begin() + static_cast<long>(n));
        p.data.erase(p.data.begin(), p.data.begin() + static_cast<long>(n));
        if (!p.data.empty())
        {
            size_t rest = p.data.size();
            return WithStatus(out, static_cast<uint16_t>(0x6100 | (rest >= 256 ? 0 : rest)));
        }
        uint16_t sw = p.sw;
        p = Pending();
        return WithStatus(out, sw);
    }
    if (apdu.cla == 0x00 && p.kind == ChannelCase::WrongLength)
    {
        if (apdu.le != static_cast<int>(p.data.size()))
            return StatusOnly(static_cast<uint16_t>(0x6C00 | (p.data.size() & 0xFF)));
        Bytes out = WithStatus(p.data, p.sw);
        p = Pending();
        return out;
    }
    if (apdu.cla == 0xE0 && p.kind == ChannelCase::Busy)
    {
        if (p.busyTimed && std::chrono::steady_clock::now() < p.busyUntil)
            return StatusOnly(SW_BUSY);
        if (!p.busyTimed && p.pollsLeft > 0)
        {
            --p.pollsLeft;
            return StatusOnly(SW_BUSY);
        }
        Bytes out = p.data;
        p = Pending();
        return out;
    }
    p = Pending();
    return StatusOnly(SW_CONDITIONS_NOT_SATISFIED);
}

Bytes Card::Execute(const CommandApdu& apdu)
{
    // A challenge serves only the command that follows it.
    Bytes challenge;
    challenge.swap(m_challenge);
    Bytes answer;
    if (RunPinCommand(apdu, challenge, answer) || ReadTokenObject(apdu, answer) ||
        RunKeyPairCommand(apdu, answer) || RunTransactionCommand(apdu, answer))
        return answer;
    switch (apdu.cla << 8 | apdu.ins)
    {
        case 0x00F6:
            return Identify(apdu);
        case 0x00A4:
            return Select(apdu);
        case 0x00B0:
            return ReadBinary(apdu);
        case 0x00D6:
            return UpdateBinary(apdu);
        case 0x0084:
            return GetChallenge(apdu);
        case 0xC01A:
            return ReadObject(apdu);
        case 0xC01C:
            return Negotiate(apdu);
        case 0xC0EA:
            return SetDisplayLanguage(apdu);
        case 0xC00C:
            return SecurityState(apdu);
        case 0xF00F:
            return ChannelType(apdu);
        case 0xC04A:
            return LifeCycle(apdu);
        case 0xE01E:
            return CommunicationLock(apdu);
        default:
            break;
    }
    static const uint8_t known[] = {0xF6, 0xA4, 0xB0, 0xD6, 0x84, 0x1A, 0x1C, 0xC0, 0xEA,
                                    0x0C, 0x0F, 0x4A, 0x1E, 0x46, 0x48, 0x78, 0x7C, 0x8A,
                                    0x86, 0x88, 0x51, 0x36, 0x38, 0x3A, 0x3C};
    for (uint8_t ins : known)
        if (apdu.ins == ins)
            return StatusOnly(SW_CLA_NOT_SUPPORTED);
    return StatusOnly(SW_INS_NOT_SUPPORTED);
}

Bytes Card::ReadFrom(const Bytes& content, size_t offset, int le)
{
    if (le < 0)
        return StatusOnly(SW_WRONG_LENGTH);
    if (offset >= content.size())
        return StatusOnly(SW_WRONG_OFFSET);
    size_t avail = content.size() - offset;
    auto from = content.begin() + static_cast<long>(offset);
    if (static_cast<size_t>(le) <= avail)
        return WithStatus(Bytes(from, from + le), SW_OK);
    if (avail > 256)
        return WithStatus(Bytes(from, content.end()), SW_END_OF_FILE);
    m_pending.kind = ChannelCase::WrongLength;
    m_pending.data.assign(from, content.end());
    m_pending.sw = SW_OK;
    return StatusOnly(static_cast<uint16_t>(0x6C00 | (avail & 0xFF)));
}

// 00 F6 P1 00 Le: 00 attribute record, 03 serial-number text, 04 stored serial value.
Bytes Card::Identify(const CommandApdu& apdu)
{
    if (!apdu.data.empty())
        return StatusOnly(SW_WRONG_LENGTH);
    if (apdu.p2 != 0)
        return StatusOnly(SW_WRONG_P1P2);
    Bytes content;
    switch (apdu.p1)
    {
        case 0x00:
            content = m_attribute;
            break;
        case 0x03:
            content = m_config.identity.SerialText();
            break;
        case 0x04:
            content = m_config.identity.StoredSerial();
            break;
        default:
            return StatusOnly(SW_WRONG_P1P2);
    }
    if (apdu.le < 0 || static_cast<size_t>(apdu.le) >= content.size())
        return WithStatus(content, SW_OK);
    m_pending.kind = ChannelCase::WrongLength;
    m_pending.data = content;
    m_pending.sw = SW_OK;
    return StatusOnly(static_cast<uint16_t>(0x6C00 | content.size()));
}

// 00 A4 P1 00 02 fid: P1 00 any file, 01 a directory, 02 an elementary file.
// The elementary files live in the application; they are found from the master
// file as well.
Bytes Card::Select(const CommandApdu& apdu)
{
    if (apdu.data.size() != 2)
        return StatusOnly(SW_WRONG_LENGTH);
    if (apdu.p2 != 0 || apdu.p1 > 2)
        return StatusOnly(SW_WRONG_P1P2);
    uint16_t fid = static_cast<uint16_t>(apdu.data[0] << 8 | apdu.data[1]);
    if (CardFiles::IsDirectory(fid))
    {
        if (apdu.p1 == 2)
            return StatusOnly(SW_FILE_NOT_FOUND);
        m_currentDf = fid;
        m_currentEf = -1;
        return StatusOnly(SW_OK);
    }
    if (apdu.p1 == 1 || !m_files.Find(fid))
        return StatusOnly(SW_FILE_NOT_FOUND);
    m_currentDf = CardFiles::kApplication;
    m_currentEf = fid;
    return StatusOnly(SW_OK);
}

Bytes Card::ReadBinary(const CommandApdu& apdu)
{
    if (!apdu.data.empty())
        return StatusOnly(SW_WRONG_LENGTH);
    if (apdu.p1 & 0x80)
        return StatusOnly(SW_WRONG_P1P2);
    Bytes* file = m_currentEf < 0 ? nullptr : m_files.Find(static_cast<uint16_t>(m_currentEf));
    if (!file)
        return StatusOnly(SW_NO_CURRENT_EF);
    return ReadFrom(*file, static_cast<size_t>(apdu.p1 << 8 | apdu.p2), apdu.le);
}

Bytes Card::UpdateBinary(const CommandApdu& apdu)
{
    if (apdu.data.empty())
        return StatusOnly(SW_WRONG_LENGTH);
    if (apdu.p1 & 0x80)
        return StatusOnly(SW_WRONG_P1P2);
    Bytes* file = m_currentEf < 0 ? nullptr : m_files.Find(static_cast<uint16_t>(m_currentEf));
    if (!file)
        return StatusOnly(SW_NO_CURRENT_EF);
    size_t offset = static_cast<size_t>(apdu.p1 << 8 | apdu.p2);
    if (offset >= file->size())
        return StatusOnly(SW_WRONG_OFFSET);
    if (apdu.data.size() > file->size() - offset)
        return StatusOnly(SW_FILE_FULL);
    std::copy(apdu.data.begin(), apdu.data.end(), file->begin() + static_cast<long>(offset));
    return StatusOnly(SaveState() ? SW_OK : SW_MEMORY_FAILURE);
}

// The host asks 8 bytes before a PIN command and 4, 8, 12 or 16 for its random.
Bytes Card::GetChallenge(const CommandApdu& apdu)
{
    if (apdu.p1 || apdu.p2)
        return StatusOnly(SW_WRONG_P1P2);
    if (!apdu.data.empty() || apdu.extended ||
        (apdu.le != 4 && apdu.le != 8 && apdu.le != 12 && apdu.le != 16))
        return StatusOnly(SW_WRONG_LENGTH);
    m_challenge = CardCrypto::Random(static_cast<size_t>(apdu.le));
    if (m_challenge.empty())
        return StatusOnly(SW_NO_PRECISE_DIAGNOSIS);
    return WithStatus(m_challenge, SW_OK);
}

// C0 1A offH offL 02 objH objL Le: object 00 01 is the device certificate,
// kept as a 2-byte big-endian length and the DER bytes.
Bytes Card::ReadObject(const CommandApdu& apdu)
{
    if (apdu.data.size() != 2)
        return StatusOnly(SW_WRONG_LENGTH);
    if (apdu.data[0] != 0x00 || apdu.data[1] != 0x01)
        return StatusOnly(SW_FILE_NOT_FOUND);
    const Bytes& cert = m_deviceObject.empty() ? m_credential.CertificateDer() : m_deviceObject;
    Bytes content;
    PutBe16(content, static_cast<unsigned>(cert.size()));
    content.insert(content.end(), cert.begin(), cert.end());
    return ReadFrom(content, static_cast<size_t>(apdu.p1 << 8 | apdu.p2), apdu.le);
}

// C0 1C 01 00 84 00 01 01 80 B: B opens with the device key to the host's R;
// the answer is DES-ECB under R of R || K || S, S the device key's signature
// (PKCS#1 v1.5, SHA-1) over R || K, and K becomes the session key.
Bytes Card::Negotiate(const CommandApdu& apdu)
{
    if (apdu.p1 != 0x01 || apdu.p2 != 0)
        return StatusOnly(SW_WRONG_P1P2);
    if (apdu.data.size() != 132)
        return StatusOnly(SW_WRONG_LENGTH);
    static const uint8_t head[] = {0x00, 0x01, 0x01, 0x80};
    if (!std::equal(head, head + 4, apdu.data.begin()))
        return StatusOnly(SW_WRONG_DATA);
    Bytes block(apdu.data.begin() + 4, apdu.data.end());
    Bytes r;
    if (!m_credential.DecryptPkcs1(block, r) || r.size() != 8)
    {
        Wipe(r);
        return StatusOnly(SW_WRONG_DATA);
    }
    Bytes k = CardCrypto::Random(8);
    CardCrypto::SetOddParity(k);
    Bytes plain = r;
    plain.insert(plain.end(), k.begin(), k.end());
    Bytes signature;
    bool ok = k.size() == 8 && m_credential.SignSha1(plain, signature) && signature.size() == 128;
    if (ok && TakeTamper(Tamper::Echo))
        plain[0] ^= 0x01;
    if (ok && TakeTamper(Tamper::Signature))
        signature[64] ^= 0x01;
    plain.insert(plain.end(), signature.begin(), signature.end());
    Bytes answer;
    ok = ok && CardCrypto::DesEcb(true, r, plain, answer);
    Wipe(r);
    Wipe(plain);
    if (!ok)
    {
        Wipe(k);
        return StatusOnly(SW_WRONG_DATA);
    }
    Wipe(m_sessionKey);
    m_sessionKey.swap(k);
    return WithStatus(answer, SW_OK);
}

// C0 EA 2E ll 00: the language of the key's display, 01 to 09.
Bytes Card::SetDisplayLanguage(const CommandApdu& apdu)
{
    if (!apdu.data.empty())
        return StatusOnly(SW_WRONG_LENGTH);
    if (apdu.p1 != 0x2E || apdu.p2 < 1 || apdu.p2 > 9)
        return StatusOnly(SW_WRONG_P1P2);
    m_displayLanguage = apdu.p2;
    return StatusOnly(SW_OK);
}

// C0 0C 00 00 01: one byte, 3 after the user PIN, 2 after the officer's, else 0.
Bytes Card::SecurityState(const CommandApdu& apdu)
{
    if (apdu.p1 || apdu.p2)
        return StatusOnly(SW_WRONG_P1P2);
    if (!apdu.data.empty() || apdu.le != 1)
        return StatusOnly(SW_WRONG_LENGTH);
    return WithStatus(Bytes{m_pins.SecurityState()}, SW_OK);
}

// F0 0F 00 00 00: the status word is the whole answer.
Bytes Card::ChannelType(const CommandApdu& apdu)
{
    if (apdu.p1 || apdu.p2)
        return StatusOnly(SW_WRONG_P1P2);
    if (!apdu.data.empty())
        return StatusOnly(SW_WRONG_LENGTH);
    return StatusOnly(SW_OK);
}

// C0 4A 01 ss 00, ss 03 or 04; 90 06 when the key is in that state already.
Bytes Card::LifeCycle(const CommandApdu& apdu)
{
    if (!apdu.data.empty())
        return StatusOnly(SW_WRONG_LENGTH);
    if (apdu.p1 != 0x01 || (apdu.p2 != 0x03 && apdu.p2 != 0x04))
        return StatusOnly(SW_WRONG_P1P2);
    if (m_lifeCycle == apdu.p2)
        return StatusOnly(SW_ALREADY_IN_STATE);
    m_lifeCycle = apdu.p2;
    return StatusOnly(SW_OK);
}

// E0 1E 01 00 00 sets the communication lock, E0 1E 02 aa 02 lo hi frees it,
// E0 1E 03 00 00 answers it as one byte.
Bytes Card::CommunicationLock(const CommandApdu& apdu)
{
    switch (apdu.p1)
    {
        case 0x01:
            if (apdu.p2 || !apdu.data.empty())
                return StatusOnly(apdu.p2 ? SW_WRONG_P1P2 : SW_WRONG_LENGTH);
            m_commLock = true;
            return StatusOnly(SW_OK);
        case 0x02:
            if (apdu.data.size() != 2)
                return StatusOnly(SW_WRONG_LENGTH);
            m_commLock = false;
            return StatusOnly(SW_OK);
        case 0x03:
            if (apdu.p2 || !apdu.data.empty())
                return StatusOnly(apdu.p2 ? SW_WRONG_P1P2 : SW_WRONG_LENGTH);
            return WithStatus(Bytes{static_cast<uint8_t>(m_commLock ? 1 : 0)}, SW_OK);
        default:
            return StatusOnly(SW_WRONG_P1P2);
    }
}

bool Card::SaveState()
{
    if (m_config.stateFile.empty())
        return true;
    std::string tmp = m_config.stateFile + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << ComposeState();
        if (!out.flush())
            return false;
    }
    return std::rename(tmp.c_str(), m_config.stateFile.c_str()) == 0;
}

void Card::AddLog(const char* source, bool secure, bool injected, const Bytes& command,
                  const Bytes& answer)
{
    LogEntry e;
    e.seq = m_nextSeq++;
    e.source = source ? source : "";
    e.secure = secure;
    e.injected = injected;
    e.command = command;
    e.answer = answer;
    m_log.push_back(std::move(e));
    while (m_log.size() > kLogLimit)
        m_log.pop_front();
}

bool Card::TakeInjection(const Bytes& command, bool outer, uint16_t& sw)
{
    for (auto it = m_injections.begin(); it != m_injections.end(); ++it)
    {
        if (it->outer != outer || !it->filter.Matches(command))
            continue;
        if (it->skip > 0)
        {
            --it->skip;
            continue;
        }
        sw = it->sw;
        if (--it->count <= 0)
            m_injections.erase(it);
        return true;
    }
    return false;
}

void Card::WarmReset()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pins.ClearSecurity();
    m_confirmation.Cancel();
    m_transaction = Transaction();
    m_currentDf = CardFiles::kApplication;
    m_currentEf = -1;
    m_pending = Pending();
    m_keyPairs.ImportCancel();
    Wipe(m_challenge);
}

void Card::PowerLoss()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pins.ClearSecurity();
    m_confirmation.Cancel();
    m_transaction = Transaction();
    m_currentDf = CardFiles::kApplication;
    m_currentEf = -1;
    m_pending = Pending();
    m_commLock = false;
    m_keyPairs.ImportCancel();
    Wipe(m_challenge);
    Wipe(m_sessionKey);
}

void Card::SetTamper(Tamper kind, int count)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_tamper[static_cast<int>(kind)] = count > 0 ? count : 0;
}

void Card::ClearTampers()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (int& t : m_tamper)
        t = 0;
}

bool Card::TakeTamper(Tamper kind)
{
    int& left = m_tamper[static_cast<int>(kind)];
    if (left <= 0)
        return false;
    --left;
    return true;
}

void Card::SetDeviceObject(const Bytes& content)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_deviceObject = content;
}

void Card::Inject(const Injection& injection)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (injection.count > 0)
        m_injections.push_back(injection);
}

void Card::ClearInjections()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_injections.clear();
}

size_t Card::PendingInjections() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_injections.size();
}

void Card::SetChannelMode(const ChannelMode& mode)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_channel = mode;
    if (m_channel.polls < 1)
        m_channel.polls = 1;
    if (m_channel.chunk < 0)
        m_channel.chunk = 0;
}

ChannelMode Card::GetChannelMode() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_channel;
}

void Card::SetButton(Button action)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_button = action;
}

Button Card::GetButton() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_button;
}

Button Card::TakeButton()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Button b = m_button;
    m_button = Button::None;
    return b;
}

std::vector<LogEntry> Card::Log() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::vector<LogEntry>(m_log.begin(), m_log.end());
}

void Card::ClearLog()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_log.clear();
}

bool Card::HasSessionKey() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return !m_sessionKey.empty();
}

void Card::ClearSessionKey()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Wipe(m_sessionKey);
}

Bytes Card::FileContent(uint16_t fid)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Bytes* f = m_files.Find(fid);
    return f ? *f : Bytes();
}
}  // namespace keysim
