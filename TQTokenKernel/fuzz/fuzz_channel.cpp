// libFuzzer target: the channel's answer handling fed arbitrary answers. The
// input is a flag byte (bit 0: the key has a session key, bit 1: a second
// negotiation succeeds), a command choice, the caller's capacity, then the
// key's answers, each a length byte and that many bytes. The channel unwraps
// and follows them (61 xx, 6C xx, 90 FD, bare answers) and the builders and a
// card layer turn what comes back into status words and results.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <mbedtls/des.h>

#include "CTQDevice.h"
#include "LoadTQSoftAlg.h"
#include "TQKeyBlobs.h"
#include "apdu/KorvelAPDU.h"
#include "apdu/SecureMessaging.h"
#include "card/CryptoAlgAPDU.h"

namespace
{
const unsigned char kKey[8] = {0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1};
bool g_hasKey = false;
bool g_renegotiates = false;

// DES in ECB mode over whole blocks: the only cipher the channel asks for.
class FuzzDes : public CCipher
{
public:
    unsigned long Init(unsigned long, const unsigned char* key, unsigned long keyLen,
                       const unsigned char*, unsigned long, unsigned long encrypt,
                       unsigned long) override
    {
        if (keyLen != 8)
            return 1;
        mbedtls_des_init(&m_ctx);
        if (encrypt)
            mbedtls_des_setkey_enc(&m_ctx, key);
        else
            mbedtls_des_setkey_dec(&m_ctx, key);
        return 0;
    }
    unsigned long Cipher(const unsigned char* in, unsigned long inLen, unsigned char* out,
                         unsigned long* outLen) override
    {
        if (inLen % 8 != 0 || *outLen < inLen)
            return 1;
        for (unsigned long i = 0; i < inLen; i += 8)
            mbedtls_des_crypt_ecb(&m_ctx, in + i, out + i);
        *outLen = inLen;
        return 0;
    }
    unsigned long CipherUpdate(const unsigned char* in, unsigned long inLen, unsigned char* out,
                               unsigned long* outLen) override
    {
        return Cipher(in, inLen, out, outLen);
    }
    unsigned long CipherFinal(const unsigned char* in, unsigned long inLen, unsigned char* out,
                              unsigned long* outLen) override
    {
        return Cipher(in, inLen, out, outLen);
    }
    unsigned long GenKey(unsigned char*, unsigned char*) override { return 0; }
    ~FuzzDes() override { mbedtls_des_free(&m_ctx); }

private:
    mbedtls_des_context m_ctx;
};

CCipher* createCipher(unsigned long)
{
    return new FuzzDes();
}

void destroyCipher(CCipher* c)
{
    delete c;
}

// Plays the answers of the input, one per exchange, then fails.
class FuzzDevice : public CTQDevice
{
public:
    FuzzDevice(const uint8_t* data, size_t size) : m_data(data), m_size(size) { m_dwOpened = 1; }
    unsigned long TQOpenDevice(const char*) override { return 0; }
    unsigned long TQCloseDevice() override { return 0; }
    unsigned long TQTransmitAPDU(const unsigned char*, unsigned long, unsigned char* resp,
                                 unsigned long* respLen) override
    {
        if (m_at >= m_size)
            return 0x80100016;
        size_t n = m_data[m_at++];
        if (n > m_size - m_at)
            n = m_size - m_at;
        if (n > *respLen)
            return 0x80100008;
        // An exact copy, no byte more: the sanitizer sees any read past it.
        std::vector<unsigned char> answer(m_data + m_at, m_data + m_at + n);
        m_at += n;
        if (n > 0)
            memcpy(resp, answer.data(), n);
        *respLen = n;
        return 0;
    }
    unsigned long TQResetDevice(unsigned char*, unsigned long* len) override
    {
        *len = 0;
        return 0;
    }
    unsigned long TQEnumDevice(const char* const*, unsigned long, char (*)[TQ_DEV_NAME_LEN],
                               unsigned long* count) override
    {
        *count = 0;
        return 0;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_at = 0;
};

unsigned long renegotiate(CTQDevice*)
{
    return g_renegotiates ? 0 : 1;
}
}  // namespace

// The session-key store of the harness: the fixed key, or none.
unsigned long TokenKernelShmApi_ReadSessionKey(CTQDevice*, unsigned char* out, unsigned long* len)
{
    if (*len < 8)
        return 0x10000005;
    if (!g_hasKey)
    {
        *len = 0;
        return 0;
    }
    memcpy(out, kKey, 8);
    *len = 8;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3)
        return 0;
    fn_TQCreateCipher = createCipher;
    fn_TQDestroyCipher = destroyCipher;
    KorvelAPDU::SetRenegotiator(renegotiate);
    KorvelAPDU::SetWaitLimit(20);
    g_hasKey = (data[0] & 1) != 0;
    g_renegotiates = (data[0] & 2) != 0;
    const uint8_t choice = data[1];
    unsigned long capacity = data[2] * 8u;

    FuzzDevice device(data + 3, size - 3);
    KorvelAPDU apdu(&device);
    std::vector<unsigned char> out(capacity + 1);
    unsigned long outLen = capacity;
    unsigned short sw = 0;
    switch (choice % 6)
    {
        case 0:
        {
            static const unsigned char cmd[] = {0x00, 0xB0, 0x00, 0x00, 0x10};
            apdu.TransmitAPDU(cmd, sizeof cmd, out.data(), &outLen, &sw);
            break;
        }
        case 1:
            apdu.ReadCert(out.data(), &outLen);
            break;
        case 2:
        {
            CryptoAlgAPDU layer(&device);
            if ((choice & 0x20) == 0)
            {
                layer.ReadRSAPubKey(1, choice & 0x40 ? 2048 : 1024, out.data(), &outLen);
                break;
            }
            // The SM2 answers: public key, signature, Z and a decryption; each
            // accepted one has its length and fits the caller's room.
            unsigned long rc = layer.ReadSM2PubKey(1, 256, out.data(), &outLen);
            if (rc == 0 && (outLen != 64 || capacity < 64))
                abort();
            static const unsigned char e[32] = {1};
            outLen = capacity;
            rc = layer.SM2Signature(1, 256, e, sizeof e, out.data(), &outLen);
            if (rc == 0 && (outLen != 64 || capacity < 64))
                abort();
            static const unsigned char id[17] = {16,  '1', '2', '3', '4', '5', '6', '7', '8',
                                                 '1', '2', '3', '4', '5', '6', '7', '8'};
            outLen = capacity;
            rc = layer.SM3Hash(1, 1, id, sizeof id, out.data(), &outLen);
            if (rc == 0 && (outLen != 32 || capacity < 32))
                abort();
            static const unsigned char cipher[100] = {4};
            outLen = capacity;
            if (apdu.SM2PriKeyDecrypt(1, cipher, sizeof cipher, out.data(), &outLen) == 0x9000 &&
                outLen > capacity)
                abort();
            break;
        }
        case 3:
        {
            CryptoAlgAPDU layer(&device);
            layer.GetTransactionSignature(out.data(), &outLen);
            outLen = capacity;
            layer.GetDevicePressStatus(out.data(), &outLen);
            break;
        }
        case 4:
        {
            unsigned char state = 0;
            apdu.GetCurrentSecurityStatus(&state);
            outLen = capacity;
            apdu.GetCommLockStatus(out.data(), &outLen);
            break;
        }
        default:
        {
            // The unwrap alone, over the whole rest of the input.
            std::vector<unsigned char> answer(data + 3, data + size);
            unsigned long innerLen = capacity;
            SmUnwrapAnswer(kKey, answer.data(), static_cast<unsigned long>(answer.size()),
                           out.data(), &innerLen);
            break;
        }
    }
    return 0;
}
