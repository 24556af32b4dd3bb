// The key-pair commands: generation, public-key reads, import, check, erasure,
// signing, decryption, the Z value and the birth-ID signature.
#include <algorithm>

#include "Card.h"

namespace keysim
{
namespace
{
const uint8_t INS_GENERATE = 0x46;
const uint8_t INS_ERASE = 0x48;
const uint8_t INS_READ_PUBLIC = 0x78;
const uint8_t INS_IMPORT = 0x7C;
const uint8_t INS_CHECK = 0x8A;
const uint8_t INS_SIGN = 0x86;
const uint8_t INS_DECRYPT = 0x88;
const uint8_t INS_Z = 0x51;
const uint8_t INS_OBJECT_SIGN = 0x1C;

// 30 0n names key pair n (0 to 30); -1 for any other file.
int PairOf(const Bytes& data, size_t at)
{
    if (data.size() < at + 2 || data[at] != 0x30 || data[at + 1] >= CardKeyPairs::kPairs)
        return -1;
    return data[at + 1];
}

// The template of generation and import: 04 f 0F s 00 11 u 00. False when
// it is not one; n, type and usage from it otherwise.
bool ParseTemplate(const Bytes& d, int& n, KeyType& type, uint8_t& usage)
{
    if (d.size() != 9 || d[0] != 0x04 || d[3] != 0x0F || d[5] != 0x00 || d[6] != 0x11 ||
        d[8] != 0x00)
        return false;
    n = PairOf(d, 1);
    usage = d[7];
    return n >= 0 && KeyTypeOfCode(d[4], type);
}

// An answer of `size` bytes fits the command's Le: absent, or at least the size.
bool LeFits(const CommandApdu& apdu, size_t size)
{
    return apdu.le < 0 || static_cast<size_t>(apdu.le) >= size;
}

Bytes WithOk(Bytes data)
{
    data.push_back(0x90);
    data.push_back(0x00);
    return data;
}

// The DigestInfo prefix the card adds for an input of that length: 20 SHA-1,
// 32 SHA-256, 48 SHA-384, 64 SHA-512, 16 MD5; empty for other lengths.
Bytes DigestInfoPrefix(size_t hashLen)
{
    static const uint8_t sha1[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                   0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
    static const uint8_t md5[] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                  0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
    // SHA-2: 30 L 30 0D 06 09 60 86 48 01 65 03 04 02 x 05 00 04 h
    Bytes sha2 = {0x30, 0x00, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                  0x65, 0x03, 0x04, 0x02, 0x00, 0x05, 0x00, 0x04, 0x00};
    switch (hashLen)
    {
        case 20:
            return Bytes(sha1, sha1 + sizeof sha1);
        case 16:
            return Bytes(md5, md5 + sizeof md5);
        case 32:
        case 48:
        case 64:
            sha2[1] = static_cast<uint8_t>(17 + hashLen);
            sha2[14] = hashLen == 32 ? 1 : hashLen == 48 ? 2 : 3;
            sha2[18] = static_cast<uint8_t>(hashLen);
            return sha2;
        default:
            return Bytes();
    }
}
}  // namespace

const Bytes& DefaultSm2Id()
{
    static const Bytes id = {'1', '2', '3', '4', '5', '6', '7', '8',
                             '1', '2', '3', '4', '5', '6', '7', '8'};
    return id;
}

uint16_t RsaCardSign(const KeyPair& pair, const Bytes& input, Bytes& signature)
{
    const size_t k = pair.Size();
    Bytes block;
    if (input.size() == k)
        block = input;
    else
    {
        Bytes payload = DigestInfoPrefix(input.size());
        payload.insert(payload.end(), input.begin(), input.end());
        if (payload.size() + 11 > k)
            return SW_WRONG_LENGTH;
        block.assign(k, 0xFF);
        block[0] = 0x00;
        block[1] = 0x01;
        block[k - payload.size() - 1] = 0x00;
        std::copy(payload.begin(), payload.end(), block.end() - static_cast<long>(payload.size()));
    }
    return pair.RsaPrivate(block, signature) ? SW_OK : SW_WRONG_DATA;
}

bool Card::RunKeyPairCommand(const CommandApdu& apdu, Bytes& answer)
{
    if (apdu.cla == 0x80 && apdu.ins == INS_Z)
    {
        answer = ComputeZ(apdu);
        return true;
    }
    if (apdu.cla != 0xC0)
        return false;
    switch (apdu.ins)
    {
        case INS_GENERATE:
            answer = GenerateKeyPair(apdu, false);
            return true;
        case INS_ERASE:
            answer = EraseKeyPair(apdu, false);
            return true;
        case INS_READ_PUBLIC:
            answer = ReadPublicKey(apdu);
            return true;
        case INS_IMPORT:
            answer = ImportKeyPair(apdu);
            return true;
        case INS_CHECK:
            answer = CheckKeyPair(apdu);
            return true;
        case INS_SIGN:
            answer = PrivateKeySign(apdu);
            return true;
        case INS_DECRYPT:
            answer = PrivateKeyDecrypt(apdu);
            return true;
        case INS_OBJECT_SIGN:
            // P1 01 is the session-key negotiation.
            if (apdu.p1 != 0x02)
                return false;
            answer = BirthIdSign(apdu);
            return true;
        default:
            return false;
    }
}

// C0 46 00 00 09 04 f 0F s 00 11 u 00: a new pair in file f (s 01 RSA-1024,
// 02 RSA-2048, 04 SM2; e = 65537), replacing the one there.
Bytes Card::GenerateKeyPair(const CommandApdu& apdu, bool confirmed)
{
    int n = 0;
    KeyType type;
    uint8_t usage = 0;
    if (apdu.data.size() != 9)
        return StatusOnly(SW_WRONG_LENGTH);
    if (apdu.p1 || apdu.p2 || !ParseTemplate(apdu.data, n, type, usage))
        return StatusOnly(SW_WRONG_P1P2);
    if (!UserVerified())
        return StatusOnly(SW_SECURITY_NOT_SATISFIED);
    if (!confirmed && ConfirmOn(apdu.ins))
    {
        m_confirmation.Start(apdu.ins, [this, apdu] { return GenerateKeyPair(apdu, true); });
        return StatusOnly(SW_WAIT_BUTTON);
    }
    std::shared_ptr<KeyPair> pair = KeyPair::Generate(type, usage);
    if (!pair)
        return StatusOnly(SW_MEMORY_FAILURE);
    m_keyPairs.Store(n, pair);
    return StatusOnly(SaveState() ? SW_OK : SW_MEMORY_FAILURE);
}

// C0 48 00 00 02 f.
Bytes Card::EraseKeyPair(const CommandApdu& apdu, bool confirmed)
{
    if (apdu.p1 || apdu.p2)
        return StatusOnly(SW_WRONG_P1P2);
    if (apdu.data.size() != 2)
        return StatusOnly(SW_WRONG_LENGTH);
    if (!UserVerified())
        return StatusOnly(SW_SECURITY_NOT_SATISFIED);
    int n = PairOf(apdu.data, 0);
    if (!m_keyPairs.Find(n))
        return StatusOnly(SW_FILE_NOT_FOUND);
    if (!confirmed && ConfirmOn(apdu.ins))
    {
        m_confirmation.Start(apdu.ins, [this, apdu] { return EraseKeyPair(apdu, true); });
        return StatusOnly(SW_WAIT_BUTTON);
    }
    m_keyPairs.Erase(n);
    return StatusOnly(SaveState() ? SW_OK : SW_MEMORY_FAILURE);
}

// C0 78 00 01 02 f Le: the RSA modulus or SM2 X; C0 78 00 02 02 f 20: SM2 Y.
// Free to read.
Bytes Card::ReadPublicKey(const CommandApdu& apdu)
{
    if (apdu.p1 || (apdu.p2 != 1 && apdu.p2 != 2))
        return StatusOnly(SW_WRONG_P1P2);
    if (apdu.data.size() != 2)
        return StatusOnly(SW_WRONG_LENGTH);
    const KeyPair* pair = m_keyPairs.Find(PairOf(apdu.data, 0));
    if (!pair)
        return StatusOnly(SW_FILE_NOT_FOUND);
    Bytes value = pair->PublicPart(apdu.p2);
    if (value.empty())
        return StatusOnly(SW_WRONG_P1P2);
    if (!LeFits(apdu, value.size()))
        return StatusOnly(SW_WRONG_LENGTH);
    return WithOk(value);
}

// C0 7C 01 00 09 + template: start; C0 7C 02 mm + part; C0 7C 03 00 00: end,
// where the pair is checked and stored, or nothing is stored (6A 80).
Bytes Card::ImportKeyPair(const CommandApdu& apdu)
{
    switch (apdu.p1)
    {
        case 0x01:
        {
            int n = 0;
            KeyType type;
            uint8_t usage = 0;
            if (apdu.data.size() != 9)
                return StatusOnly(SW_WRONG_LENGTH);
            if (apdu.p2 || !ParseTemplate(apdu.data, n, type, usage))
                return StatusOnly(SW_WRONG_P1P2);
            if (!UserVerified())
                return StatusOnly(SW_SECURITY_NOT_SATISFIED);
            m_keyPairs.ImportStart(n, type, usage);
            return StatusOnly(SW_OK);
        }
        case 0x02:
        {
            if (apdu.data.empty())
                return StatusOnly(SW_WRONG_LENGTH);
            if (!UserVerified())
                return StatusOnly(SW_SECURITY_NOT_SATISFIED);
            if (!m_keyPairs.Importing())
                return StatusOnly(SW_CONDITIONS_NOT_SATISFIED);
            switch (m_keyPairs.ImportPart(apdu.p2, apdu.data))
            {
                case CardKeyPairs::Part::Taken:
                    return StatusOnly(SW_OK);
                case CardKeyPairs::Part::Unknown:
                    return StatusOnly(SW_WRONG_P1P2);
                case CardKeyPairs::Part::TooLong:
                    break;
            }
            return StatusOnly(SW_WRONG_LENGTH);
        }
        case 0x03:
            if (apdu.p2)
                return StatusOnly(SW_WRONG_P1P2);
            if (!apdu.data.empty())
                return StatusOnly(SW_WRONG_LENGTH);
            if (!UserVerified())
                return StatusOnly(SW_SECURITY_NOT_SATISFIED);
            if (!m_keyPairs.Importing())
                return StatusOnly(SW_CONDITIONS_NOT_SATISFIED);
            if (!m_keyPairs.ImportEnd())
                return StatusOnly(SW_WRONG_DATA);
            return StatusOnly(SaveState() ? SW_OK : SW_MEMORY_FAILURE);
        default:
            return StatusOnly(SW_WRONG_P1P2);
    }
}

// C0 8A 00 00 02 f: 90 00 when the pair is there and its halves belong
// together; 6A 82 when there is none. Free to use.
Bytes Card::CheckKeyPair(const CommandApdu& apdu)
{
    if (apdu.p1 || apdu.p2)
        return StatusOnly(SW_WRONG_P1P2);
    if (apdu.data.size() != 2)
        return StatusOnly(SW_WRONG_LENGTH);
    const KeyPair* pair = m_keyPairs.Find(PairOf(apdu.data, 0));
    if (!pair)
        return StatusOnly(SW_FILE_NOT_FOUND);
    return StatusOnly(pair->Check() ? SW_OK : SW_WRONG_DATA);
}

// The pair a private-key command (sign, decrypt) names: P1 P2 00 00, the
// pair's file and some input, after the user PIN; else null and the refusal.
const KeyPair* Card::PrivateKeyPair(const CommandApdu& apdu, Bytes& refusal) const
{
    const KeyPair* pair = nullptr;
    if (apdu.p1 || apdu.p2)
        refusal = StatusOnly(SW_WRONG_P1P2);
    else if (apdu.data.size() < 3)
        refusal = StatusOnly(SW_WRONG_LENGTH);
    else if (!UserVerified())
        refusal = StatusOnly(SW_SECURITY_NOT_SATISFIED);
    else if (!(pair = m_keyPairs.Find(PairOf(apdu.data, 0))))
        refusal = StatusOnly(SW_FILE_NOT_FOUND);
    return pair;
}

// C0 86 00 00 Lc f' input Le. RSA: the card builds the type-1 block with the
// DigestInfo the input's length names; other lengths are padded as given; an
// input of k bytes is signed raw; k - 10 to k - 1 bytes answer 67 00. SM2:
// r || s of the 32-byte e.
Bytes Card::PrivateKeySign(const CommandApdu& apdu)
{
    Bytes refusal;
    const KeyPair* pair = PrivateKeyPair(apdu, refusal);
    if (!pair)
        return refusal;
    const Bytes input(apdu.data.begin() + 2, apdu.data.end());
    Bytes signature;
    if (!pair->IsRsa())
    {
        if (input.size() != 32 || !LeFits(apdu, 64))
            return StatusOnly(SW_WRONG_LENGTH);
        if (!pair->Sm2Sign(input, signature))
            return StatusOnly(SW_WRONG_DATA);
        return WithOk(signature);
    }
    if (!LeFits(apdu, pair->Size()))
        return StatusOnly(SW_WRONG_LENGTH);
    uint16_t sw = RsaCardSign(*pair, input, signature);
    return sw == SW_OK ? WithOk(signature) : StatusOnly(sw);
}

// C0 88 00 00 ext Lc f' input ext Le. RSA: the raw k-byte result of a k-byte
// input; SM2: the whole plaintext of C1 || C3 || C2 (6A 80 on a wrong C3).
Bytes Card::PrivateKeyDecrypt(const CommandApdu& apdu)
{
    Bytes refusal;
    const KeyPair* pair = PrivateKeyPair(apdu, refusal);
    if (!pair)
        return refusal;
    const Bytes input(apdu.data.begin() + 2, apdu.data.end());
    Bytes plain;
    if (pair->IsRsa())
    {
        if (input.size() != pair->Size() || !LeFits(apdu, pair->Size()))
            return StatusOnly(SW_WRONG_LENGTH);
        if (!pair->RsaPrivate(input, plain))
            return StatusOnly(SW_WRONG_DATA);
    }
    else
    {
        if (input.size() < 97)
            return StatusOnly(SW_WRONG_LENGTH);
        if (!pair->Sm2Decrypt(input, plain))
            return StatusOnly(SW_WRONG_DATA);
        if (!LeFits(apdu, plain.size()))
        {
            Wipe(plain);
            return StatusOnly(SW_WRONG_LENGTH);
        }
    }
    Bytes answer = WithOk(plain);
    Wipe(plain);
    return answer;
}

// 80 51 02 P2 Lc len ID, P2 = 8n + 1: the Z value of pair n's public key over
// the user id. P2 00 names no pair. Free to use.
Bytes Card::ComputeZ(const CommandApdu& apdu)
{
    if (apdu.p1 != 0x02)
        return StatusOnly(SW_WRONG_P1P2);
    if (apdu.p2 == 0x00)
        return StatusOnly(SW_FILE_NOT_FOUND);
    if ((apdu.p2 - 1) % 8 != 0)
        return StatusOnly(SW_WRONG_P1P2);
    if (apdu.data.empty() || static_cast<size_t>(apdu.data[0]) + 1 != apdu.data.size())
        return StatusOnly(SW_WRONG_LENGTH);
    const KeyPair* pair = m_keyPairs.Find((apdu.p2 - 1) / 8);
    if (!pair)
        return StatusOnly(SW_FILE_NOT_FOUND);
    if (pair->IsRsa())
        return StatusOnly(SW_WRONG_P1P2);
    Bytes z = pair->Sm2Z(Bytes(apdu.data.begin() + 1, apdu.data.end()));
    if (z.size() != 32)
        return StatusOnly(SW_MEMORY_FAILURE);
    return WithOk(z);
}

// C0 1C 02 00 08 00 02 f' v1..v4 42: 00 40 and r || s, pair n's SM2
// signature of e = SM3(Z with the default id || v1..v4).
Bytes Card::BirthIdSign(const CommandApdu& apdu)
{
    if (apdu.p2)
        return StatusOnly(SW_WRONG_P1P2);
    if (apdu.data.size() != 8 || !LeFits(apdu, 66))
        return StatusOnly(SW_WRONG_LENGTH);
    if (apdu.data[0] != 0x00 || apdu.data[1] != 0x02)
        return StatusOnly(SW_WRONG_P1P2);
    if (!UserVerified())
        return StatusOnly(SW_SECURITY_NOT_SATISFIED);
    const KeyPair* pair = m_keyPairs.Find(PairOf(apdu.data, 2));
    if (!pair)
        return StatusOnly(SW_FILE_NOT_FOUND);
    if (pair->IsRsa())
        return StatusOnly(SW_WRONG_P1P2);
    Bytes in = pair->Sm2Z(DefaultSm2Id());
    in.insert(in.end(), apdu.data.begin() + 4, apdu.data.end());
    Bytes e = CardCrypto::Digest("SM3", in), rs;
    if (e.size() != 32 || !pair->Sm2Sign(e, rs))
        return StatusOnly(SW_MEMORY_FAILURE);
    Bytes answer = {0x00, 0x40};
    answer.insert(answer.end(), rs.begin(), rs.end());
    return WithOk(answer);
}

std::string Card::KeyPairSummary()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_keyPairs.Summary();
}
}  // namespace keysim
