/*
 * Encrypts commands for the key and decrypts its answers under the caller's session key, both ways
 * through one single-DES ECB helper. A caller asks SmWrapsCommand whether a command goes wrapped,
 * sends what SmWrapCommand builds, and hands the reply to SmUnwrapAnswer with the same key.
 * Nothing is kept between calls, so the key and the buffers come in as arguments.
 */
#include "apdu/SecureMessaging.h"

#include <cstring>

#include "TQSoftAlgApi.h"
#include "core/HostCipher.h"
#include "TQAlgIds.h"
#include "TQResultCodes.h"
#include "TQBytes.h"
#include "TQSecret.h"

namespace
{
// Single DES in ECB mode over whole blocks, no padding.
unsigned long desEcb(bool encrypt, const unsigned char* key, const unsigned char* in,
                     unsigned long len, unsigned char* out)
{
    hostcipher::Cipher cipher(TQ_ALG_DES);
    if (!cipher)
        return TQ_ERROR_MEMORY;
    unsigned long rc = cipher->Init(TQ_CIPHER_MODE_ECB, key, TQ_SM_KEY_LEN, nullptr, 0,
                                    encrypt ? 1 : 0, TQ_PADDING_NONE);
    unsigned long outLen = len;
    if (rc == 0)
        rc = cipher->Cipher(in, len, out, &outLen);
    // Without padding the output is as long as the input, so another length counts as a failure
    // even when the cipher reports success.
    if (rc == 0 && outLen != len)
        rc = TQ_ERROR_GENERAL;
    return rc;
}
}  // namespace

bool SmWrapsCommand(const unsigned char* command, unsigned long length)
{
    // Too short to hold class and instruction: neither exception can be recognised, so the default
    // applies.
    if (command == nullptr || length < 2)
        return true;
    if (command[1] == 0xF6)
        return false;
    return !(command[0] == 0xE0 && command[1] == 0x1E);
}

unsigned long SmWrapCommand(const unsigned char* key, const unsigned char* command,
                            unsigned long length, unsigned char* out, unsigned long* outLen)
{
    if (key == nullptr || command == nullptr || out == nullptr || outLen == nullptr)
        return TQ_ERROR_INVALID_ARG;
    if (length > 0xFFFF || length + 2 < length)
        return TQ_ERROR_INVALID_ARG;
    // Length, command, then 80 and zeros to a whole block; a full block of
    // padding when the text already ends on one.
    unsigned long n = (length + 2) / 8 * 8 + 8;
    // The two length bytes and at least one padding byte leave room for 1021 command bytes: 1021 +
    // 2 = 1023 gives n = 1024, while 1022 gives 1032. A 5-byte command fills one block, a 6-byte
    // one takes two.
    if (n > TQ_SM_MAX_BLOCK)
        return TQ_ERROR_BUFFER_TOO_SMALL;
    if (*outLen < n + 9)
    {
        *outLen = n + 9;
        return TQ_ERROR_BUFFER_TOO_SMALL;
    }
    TQSecretArray<TQ_SM_MAX_BLOCK> block;
    TQPutLE16(block.data(), static_cast<uint16_t>(length));
    memcpy(block.data() + 2, command, length);
    block[2 + length] = 0x80;
    static const unsigned char head[] = {0xE0, 0x2B, 0x00, 0x00, 0x00};
    memcpy(out, head, sizeof head);
    TQPutBE16(out + 5, static_cast<uint16_t>(n));
    unsigned long rc = desEcb(true, key, block.data(), n, out + 7);
    if (rc != 0)
    {
        TQSecureWipe(out, n + 9);
        return rc;
    }
    out[7 + n] = 0x00;
    out[8 + n] = 0x00;
    *outLen = n + 9;
    return 0;
}

unsigned long SmUnwrapAnswer(const unsigned char* key, const unsigned char* answer,
                             unsigned long length, unsigned char* inner, unsigned long* innerLen)
{
    if (key == nullptr || answer == nullptr || inner == nullptr || innerLen == nullptr)
        return TQ_ERROR_INVALID_ARG;
    // The ciphertext is all but the outer status word: whole blocks, at least one.
    if (length < 10 || (length - 2) % 8 != 0)
        return TQ_ERROR_EXCHANGE;
    const unsigned long n = length - 2;
    TQSecretBytes plain(n);
    unsigned long rc = desEcb(false, key, answer, n, plain.data());
    if (rc == TQ_ERROR_MEMORY)
        return rc;
    unsigned long result = TQ_ERROR_EXCHANGE;
    if (rc == 0)
    {
        // 80 then zeros, in the last block only.
        unsigned long end = n;
        // The loop drops up to eight zeros; the test below then wants the 80 within the last 8
        // bytes, so seven zeros after it pass and eight fail.
        while (end > 0 && plain[end - 1] == 0x00 && n - end < 8)
            --end;
        bool padded = end > 0 && plain[end - 1] == 0x80 && n - (end - 1) <= 8;
        unsigned long text = padded ? end - 1 : 0;
        unsigned long m = TQGetLE16(plain.data());
        // With n = 16 and the 80 at index 12, text is 12 and m may be 2 to 10. text is tested
        // first because text - 2 would wrap for smaller values.
        if (padded && text >= 2 && m >= 2 && m <= text - 2)
        {
            if (m <= *innerLen)
            {
                memcpy(inner, plain.data() + 2, m);
                *innerLen = m;
                result = 0;
            }
        }
    }
    return result;
}
