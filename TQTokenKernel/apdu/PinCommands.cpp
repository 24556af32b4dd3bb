// Builders of the PIN commands. A PIN command and the challenge its
// cryptogram answers form one unit under the card lock, so that no other
// process takes the challenge in between.
#include <cstring>

#include "apdu/ApduCommand.h"
#include "core/KernelConfig.h"
#include "apdu/KorvelAPDU.h"
#include "PlatformApi.h"
#include "TQResultCodes.h"
#include "TQSecret.h"
#include "core/TokenHelp.h"
#include "lock/TokenLogicLock.h"

namespace
{
// PIN types 0 and 1 travel as 01 and 02.
uint8_t pinByte(unsigned long type)
{
    return static_cast<uint8_t>(type + 1);
}
}  // namespace

// Fetches exactly le random bytes into out, which must have room for them. A card refusal such as
// 0x6982 is returned unchanged with last error 0, so callers must check the status word as well as
// the last error.
unsigned short KorvelAPDU::GetChallenge(unsigned char le, unsigned char* out)
{
    if (out == nullptr)
    {
        SetLastError(TQ_ERROR_INVALID_ARG);
        return 0;
    }
    ApduCommand c(0x00, 0x84, 0x00, 0x00);
    c.SetLe(le);
    // Goes in as the capacity of out and comes back as the answer's length. Exchange itself turns
    // a longer answer into status word 0, so the check below is left to catch a short one, for
    // example 4 bytes when 8 were asked.
    unsigned long len = le;
    unsigned short sw = Exchange(c, out, &len);
    if (sw == TQ_SW_OK && len != le)
    {
        SetLastError(TQ_ERROR_EXCHANGE);
        return 0;
    }
    return sw;
}

// GET CHALLENGE for 8 bytes and the PIN command whose cryptogram answers it,
// under the card lock. A refused challenge ends there with last error
// 0x10000400; a cryptogram that cannot be made sends nothing more.
unsigned short KorvelAPDU::challengeCommand(unsigned char ins, unsigned long type,
                                            const PinCryptogram& cryptogram,
                                            unsigned long* cryptogramError)
{
    // Held until this method returns, so the guard covers both exchanges and the computation
    // between them.
    CardLockGuard lock(m_pDevice);
    if (lock.Result() != 0)
    {
        SetLastError(lock.Result());
        return 0;
    }
    TQSecretArray<8> challenge;
    unsigned short sw = GetChallenge(8, challenge.data());
    if (sw != TQ_SW_OK)
    {
        // On status word 0 Exchange has already left the reason in the last error, which must not
        // be overwritten.
        if (sw != 0)
            SetLastError(TQ_ERROR_CHALLENGE);
        return sw;
    }
    TQSecretArray<64> crypto;
    // Capacity on the way in, actual length on the way out; the append below relies on the
    // callback having set it.
    unsigned long cryptoLen = crypto.size();
    unsigned long rc = cryptogram(challenge.data(), crypto.data(), &cryptoLen);
    if (rc != 0)
    {
        if (cryptogramError != nullptr)
            *cryptogramError = rc;
        SetLastError(rc);
        return 0;
    }
    // For the user PIN (type 1) a verification starts C0 20 01 02 and a change C0 5E 01 02.
    ApduCommand c(0xC0, ins, 0x01, pinByte(type));
    c.Append(crypto.data(), cryptoLen);
    return Exchange(c);
}

unsigned short KorvelAPDU::VerifyPin(unsigned long type, const unsigned char* pin,
                                     unsigned long len, unsigned long* cryptogramError)
{
    // Cleared before any check, so a nonzero value on return means that the cryptogram failed, not
    // the arguments, the lock or the exchange.
    if (cryptogramError != nullptr)
        *cryptogramError = 0;
    if (pin == nullptr || len == 0 || type > 1)
    {
        SetLastError(TQ_ERROR_INVALID_ARG);
        return 0;
    }
    // The lambda captures by reference, which holds because challengeCommand calls it before
    // returning and does not keep it.
    return challengeCommand(
        0x20, type,
        [&](const unsigned char* challenge, unsigned char* out, unsigned long* outLen)
        {
            unsigned long rc =
                TokenHelp::GetVerifyPinCiphertext(challenge, 8, pin, len, out, outLen);
            // A cryptogram of any length but 24 becomes an error here, so it is not sent to the
            // card. A failure code passes through unchanged.
            return rc == 0 && *outLen != 24 ? TQ_ERROR_GENERAL : rc;
        },
        cryptogramError);
}

unsigned short KorvelAPDU::ChangePin(unsigned long type, const unsigned char* oldPin,
                                     unsigned long oldLen, const unsigned char* newPin,
                                     unsigned long newLen, unsigned long* cryptogramError)
{
    if (cryptogramError != nullptr)
        *cryptogramError = 0;
    if (oldPin == nullptr || oldLen == 0 || newPin == nullptr || newLen == 0 || type > 1)
    {
        SetLastError(TQ_ERROR_INVALID_ARG);
        return 0;
    }
    return challengeCommand(
        0x5E, type,
        [&](const unsigned char* challenge, unsigned char* out, unsigned long* outLen)
        {
            return TokenHelp::GetChangePinCiphertext(challenge, 8, oldPin, oldLen, newPin, newLen,
                                                     out, outLen);
        },
        cryptogramError);
}

unsigned short KorvelAPDU::UnlockPin(unsigned long type, const unsigned char* value,
                                     unsigned long len)
{
    if (value == nullptr || len == 0 || len > 255 || type > 1)
    {
        SetLastError(TQ_ERROR_INVALID_ARG);
        return 0;
    }
    // Class 84 under secure messaging, 80 where the settings turn it off.
    ApduCommand c(g_ulSecMsg ? 0x84 : 0x80, 0x24, pinByte(type), 0x01);
    // The value goes out as the caller prepared it; no challenge is fetched here. The PIN byte
    // sits in P1, not in P2 as in the other PIN commands.
    c.Append(value, len);
    return Exchange(c);
}

unsigned short KorvelAPDU::InitPin(unsigned long type, const unsigned char* pinHash)
{
    if (pinHash == nullptr || type > 1)
    {
        SetLastError(TQ_ERROR_INVALID_ARG);
        return 0;
    }
    ApduCommand c(0xC0, 0x02, 0x02, pinByte(type));
    // Exactly 20 bytes are read and no length is passed, so pinHash must point to at least that
    // many.
    c.Append(pinHash, 20);
    return Exchange(c);
}

unsigned short KorvelAPDU::GetPinInfo(unsigned long type, unsigned char* out, unsigned long* outLen)
{
    if (type > 1)
    {
        SetLastError(TQ_ERROR_INVALID_ARG);
        return 0;
    }
    ApduCommand c(0xC0, 0x22, 0x02, pinByte(type));
    c.SetLe(0x00);
    // The buffers need no check here: with out null, Exchange stores just the answer's length, if
    // outLen is given.
    return Exchange(c, out, outLen);
}
