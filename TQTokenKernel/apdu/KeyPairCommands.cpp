// Builders of the key-pair commands: generation, import, public-key reads,
// checks, erasure and the private-key operations.
#include "apdu/ApduCommand.h"
#include "apdu/KorvelAPDU.h"
#include "PlatformApi.h"
#include "TQResultCodes.h"

namespace
{
// Accepts pair numbers 0 to 30. On a bad number it sets the last error itself, so callers just
// return 0.
bool badPair(unsigned long n)
{
    if (n <= 30)
        return false;
    SetLastError(TQ_ERROR_INVALID_ARG);
    return true;
}

// Only 2048 gets its own code; every other size, not just 1024, is coded as 01, and no error is
// raised.
uint8_t sizeCode(unsigned long bits)
{
    return bits == 2048 ? 0x02 : 0x01;
}

// 04 f 0F s 00 11 u 00: the key-pair file, its size code and its usage.
void keyTemplate(ApduCommand& c, unsigned long n, uint8_t size, uint8_t usage)
{
    // Adds 9 bytes in a fixed order. Generation and the import's first step share this layout, so
    // a change here affects both, for RSA and SM2 alike.
    c.Append(0x04).AppendBe16(TQ_KEYPAIR_FID(n)).Append(0x0F).Append(size).Append(0x00);
    c.Append(0x11).Append(usage).Append(0x00);
}
}  // namespace

// Turns the caller's flag bits into the usage byte of the key template. Generation uses it; the
// import commands send a fixed 0x10 instead.
unsigned char KorvelAPDU::KeyUsageByte(unsigned long flags, bool sm2)
{
    unsigned char base = 0x00;
    // The first match wins: 0x2 outranks 0x8, which outranks 0x4. Flags 0x8 give 01, while 0xA
    // gives 03.
    if (flags & 0x2)
        base = 0x03;
    else if (flags & 0x8)
        base = 0x01;
    else if (flags & 0x4)
        base = 0x02;
    // For SM2 the bit is added to the base, so flags 0x9 give 11. For RSA the base is dropped and
    // the result is 13 whatever the other flags are.
    if (flags & 0x1)
        return sm2 ? static_cast<unsigned char>(base | 0x10) : 0x13;
    return base;
}

unsigned short KorvelAPDU::GenerateRSAKey(unsigned long n, unsigned long bits, unsigned long flags)
{
    if (badPair(n))
        return 0;
    ApduCommand c(0xC0, 0x46, 0x00, 0x00);
    keyTemplate(c, n, sizeCode(bits), KeyUsageByte(flags, false));
    return Exchange(c);
}

unsigned short KorvelAPDU::GenerateSM2Key(unsigned long n, unsigned long flags)
{
    if (badPair(n))
        return 0;
    ApduCommand c(0xC0, 0x46, 0x00, 0x00);
    // SM2 has a single size code, 04, so no bit length is taken.
    keyTemplate(c, n, 0x04, KeyUsageByte(flags, true));
    return Exchange(c);
}

// First step of an import, marked by P1 01. The part commands (P1 02) carry no pair number, so
// this is where the target pair is named; UpdateKeyPairEnd (P1 03) closes the sequence.
unsigned short KorvelAPDU::UpdateRSAKeyPairInit(unsigned long n, unsigned long bits)
{
    if (badPair(n))
        return 0;
    ApduCommand c(0xC0, 0x7C, 0x01, 0x00);
    keyTemplate(c, n, sizeCode(bits), 0x10);
    return Exchange(c);
}

unsigned short KorvelAPDU::UpdateSM2KeyPairInit(unsigned long n)
{
    if (badPair(n))
        return 0;
    ApduCommand c(0xC0, 0x7C, 0x01, 0x00);
    keyTemplate(c, n, 0x04, 0x10);
    return Exchange(c);
}

// Shared by the RSA part methods below, which differ only in the part code sent in P2. Each code
// is a separate bit, from 01 for N to 40 for Qinv.
unsigned short KorvelAPDU::UpdateRSAPart(unsigned char part, const unsigned char* value,
                                         unsigned long len)
{
    if (value == nullptr || len == 0 || len > 256)
    {
        SetLastError(TQ_ERROR_INVALID_ARG);
        return 0;
    }
    ApduCommand c(0xC0, 0x7C, 0x02, part);
    // A 2048-bit modulus is 256 bytes, one more than a short Lc can hold. The extended form is
    // used for shorter parts too, so all RSA parts are laid out alike.
    c.SetExtended().Append(value, len);
    return Exchange(c);
}

unsigned short KorvelAPDU::UpdateSM2Part(unsigned char part, const unsigned char* value,
                                         unsigned long len)
{
    // At most 64 bytes, so the short form is enough here, unlike for the RSA parts.
    if (value == nullptr || len == 0 || len > 64)
    {
        SetLastError(TQ_ERROR_INVALID_ARG);
        return 0;
    }
    ApduCommand c(0xC0, 0x7C, 0x02, part);
    c.Append(value, len);
    return Exchange(c);
}

unsigned short KorvelAPDU::UpdateRSAPubKey_N(const unsigned char* v, unsigned long len)
{
    return UpdateRSAPart(0x01, v, len);
}
unsigned short KorvelAPDU::UpdateRSAPubKey_E(const unsigned char* v, unsigned long len)
{
    return UpdateRSAPart(0x02, v, len);
}
unsigned short KorvelAPDU::UpdateRSAPriKey_P(const unsigned char* v, unsigned long len)
{
    return UpdateRSAPart(0x04, v, len);
}
unsigned short KorvelAPDU::UpdateRSAPriKey_Q(const unsigned char* v, unsigned long len)
{
    return UpdateRSAPart(0x08, v, len);
}
unsigned short KorvelAPDU::UpdateRSAPriKey_Dp(const unsigned char* v, unsigned long len)
{
    return UpdateRSAPart(0x10, v, len);
}
unsigned short KorvelAPDU::UpdateRSAPriKey_Dq(const unsigned char* v, unsigned long len)
{
    return UpdateRSAPart(0x20, v, len);
}
unsigned short KorvelAPDU::UpdateRSAPriKey_Qinv(const unsigned char* v, unsigned long len)
{
    return UpdateRSAPart(0x40, v, len);
}
// SM2 part codes are numbered on their own: 04 is D here but P in an RSA import, so the code has
// meaning only after the matching init command.
unsigned short KorvelAPDU::UpdateSM2PubKey_X(const unsigned char* v, unsigned long len)
{
    return UpdateSM2Part(0x01, v, len);
}
unsigned short KorvelAPDU::UpdateSM2PubKey_Y(const unsigned char* v, unsigned long len)
{
    return UpdateSM2Part(0x02, v, len);
}
unsigned short KorvelAPDU::UpdateSM2PriKey_D(const unsigned char* v, unsigned long len)
{
    return UpdateSM2Part(0x04, v, len);
}

// Takes no pair number; it refers to the import already under way.
unsigned short KorvelAPDU::UpdateKeyPairEnd()
{
    ApduCommand c(0xC0, 0x7C, 0x03, 0x00);
    c.SetLe(0x00);
    return Exchange(c);
}

// The caller must pass the pair's size, because Le is computed from it and the card is not asked
// for it first.
unsigned short KorvelAPDU::ReadRSAPubKey_N(unsigned long n, unsigned long bits, unsigned char* out,
                                           unsigned long* outLen)
{
    if (badPair(n))
        return 0;
    ApduCommand c(0xC0, 0x78, 0x00, 0x01);
    c.AppendBe16(TQ_KEYPAIR_FID(n));
    c.SetLe(static_cast<unsigned int>((bits / 8) & 0xFF));  // 80 for 1024 bits, 00 for 2048
    return Exchange(c, out, outLen);
}

unsigned short KorvelAPDU::ReadSM2PubKey_X(unsigned long n, unsigned char* out,
                                           unsigned long* outLen)
{
    if (badPair(n))
        return 0;
    // P2 picks the coordinate: 01 for X here, 02 for Y in ReadSM2PubKey_Y. Each is 32 bytes, so
    // the full public key takes two calls.
    ApduCommand c(0xC0, 0x78, 0x00, 0x01);
    c.AppendBe16(TQ_KEYPAIR_FID(n)).SetLe(0x20);
    return Exchange(c, out, outLen);
}

unsigned short KorvelAPDU::ReadSM2PubKey_Y(unsigned long n, unsigned char* out,
                                           unsigned long* outLen)
{
    if (badPair(n))
        return 0;
    ApduCommand c(0xC0, 0x78, 0x00, 0x02);
    c.AppendBe16(TQ_KEYPAIR_FID(n)).SetLe(0x20);
    return Exchange(c, out, outLen);
}

// The command returns no data; the outcome is in the status word alone.
unsigned short KorvelAPDU::VerifyKeyPair(unsigned long n)
{
    if (badPair(n))
        return 0;
    ApduCommand c(0xC0, 0x8A, 0x00, 0x00);
    c.AppendBe16(TQ_KEYPAIR_FID(n));
    return Exchange(c);
}

unsigned short KorvelAPDU::EraseKeyPair(unsigned long n)
{
    if (badPair(n))
        return 0;
    ApduCommand c(0xC0, 0x48, 0x00, 0x00);
    c.AppendBe16(TQ_KEYPAIR_FID(n));
    return Exchange(c);
}

unsigned short KorvelAPDU::RSAPriKeyCipher(bool sign, unsigned long n, unsigned long bits,
                                           const unsigned char* in, unsigned long inLen,
                                           unsigned char* out, unsigned long* outLen)
{
    if (badPair(n))
        return 0;
    // Unlike key generation, this accepts only the two exact sizes, since both the choice of form
    // and Le are worked out from bits.
    if (in == nullptr || inLen == 0 || inLen > 256 || (bits != 1024 && bits != 2048))
    {
        SetLastError(TQ_ERROR_INVALID_ARG);
        return 0;
    }
    // The short form only for a signature over an input shorter than the key;
    // everything else, inputs above 255 bytes among them, in one command with
    // extended lengths (the card has no chaining).
    const bool shortForm = sign && inLen * 8 < bits && inLen + 2 <= 255;
    // The instruction separates signing (86) from decryption (88); the data layout is the same for
    // both.
    ApduCommand c(0xC0, sign ? 0x86 : 0x88, 0x00, 0x00);
    // With 1024 bits, a 127-byte signature input goes short, as 127 * 8 = 1016 is below 1024, but
    // 128 bytes go extended. With 2048 bits the 2-byte file identifier sets the limit: 253 bytes
    // go short, 254 go extended.
    if (!shortForm)
        c.SetExtended();
    c.AppendBe16(TQ_PRIVATE_FID(TQ_KEYPAIR_FID(n))).Append(in, inLen);
    // A 2048-bit result is 256 bytes, sent as 00 in the short form and as 01 00 in the extended
    // one. Without the mask the short form would be refused by EncodedLength.
    c.SetLe(shortForm ? static_cast<unsigned int>((bits / 8) & 0xFF)
                      : static_cast<unsigned int>(bits / 8));
    return Exchange(c, out, outLen);
}

unsigned short KorvelAPDU::SM2Signature(unsigned long n, const unsigned char* in,
                                        unsigned long inLen, unsigned char* out,
                                        unsigned long* outLen)
{
    if (badPair(n))
        return 0;
    // The 2-byte file identifier shares the data field, so 253 + 2 = 255 just fits the short form.
    if (in == nullptr || inLen == 0 || inLen > 253)
    {
        SetLastError(TQ_ERROR_INVALID_ARG);
        return 0;
    }
    ApduCommand c(0xC0, 0x86, 0x00, 0x00);
    c.AppendBe16(TQ_PRIVATE_FID(TQ_KEYPAIR_FID(n))).Append(in, inLen).SetLe(0x40);
    return Exchange(c, out, outLen);
}

unsigned short KorvelAPDU::SM2PriKeyDecrypt(unsigned long n, const unsigned char* in,
                                            unsigned long inLen, unsigned char* out,
                                            unsigned long* outLen)
{
    if (badPair(n))
        return 0;
    // At the limit the command is 4 + 3 + 1002 + 2 = 1011 bytes, which stays within
    // TQ_APDU_MAX_COMMAND.
    if (in == nullptr || inLen == 0 || inLen > 1000)
    {
        SetLastError(TQ_ERROR_INVALID_ARG);
        return 0;
    }
    ApduCommand c(0xC0, 0x88, 0x00, 0x00);
    // Le 00 00: the whole plaintext (a digital envelope's key material is 96 bytes).
    c.SetExtended().AppendBe16(TQ_PRIVATE_FID(TQ_KEYPAIR_FID(n))).Append(in, inLen).SetLe(0x0000);
    return Exchange(c, out, outLen);
}

unsigned short KorvelAPDU::SM3Compress_ZA(unsigned long n, const unsigned char* userId,
                                          unsigned long idLen, unsigned char* out,
                                          unsigned long* outLen)
{
    if (badPair(n))
        return 0;
    // The identifier's own length byte comes first in the data, so 1 + 254 = 255 fills the short
    // form.
    if (userId == nullptr || idLen == 0 || idLen > 254)
    {
        SetLastError(TQ_ERROR_INVALID_ARG);
        return 0;
    }
    // Pair 0 is a special case with P2 00, not the 01 the formula would give. Pair 1 gives 09 and
    // pair 30 gives F1 (241), so each accepted number fits one byte.
    uint8_t p2 = n == 0 ? 0x00 : static_cast<uint8_t>(n * 8 + 1);
    ApduCommand c(0x80, 0x51, 0x02, p2);
    c.Append(static_cast<uint8_t>(idLen)).Append(userId, idLen);
    return Exchange(c, out, outLen);
}

// Nothing is sent. The status is produced locally, and the last error is cleared so that callers
// see a status word and not a local failure. UpdateKey and WriteTmpSymKey answer the same way.
unsigned short KorvelAPDU::SM2PubKeyEncrypt()
{
    SetLastError(0);
    return TQ_SW_NO_COMMAND;
}

unsigned short KorvelAPDU::UpdateKey()
{
    SetLastError(0);
    return TQ_SW_NO_COMMAND;
}

// The parameters are unnamed because they are ignored; even null or empty input gets the same
// status.
unsigned short KorvelAPDU::WriteTmpSymKey(unsigned long, const unsigned char*, unsigned long)
{
    SetLastError(0);
    return TQ_SW_NO_COMMAND;
}
