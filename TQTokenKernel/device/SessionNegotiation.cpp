/*
 * Obtains a session key from a key device in one challenge-and-answer run. A random R is drawn,
 * the device certificate is read in pieces and checked against the configured CAs, and R goes out
 * encrypted under the certificate's RSA key. The answer is decrypted with R itself as the DES key,
 * so only a holder of the private key could have built it. The echo of R and then the signature
 * are checked before the key is handed out. Nothing is kept between runs, and a failed step ends
 * the run.
 */
#include "device/SessionNegotiation.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>
#include <mbedtls/x509_crt.h>

#include "CTQDevice.h"
#include "core/KernelCall.h"
#include "TQAlgIds.h"
#include "TQLog.h"
#include "TQResultCodes.h"
#include "TQBytes.h"
#include "TQSecret.h"
#include "TQSoftAlgApi.h"
#include "apdu/ApduCommand.h"
#include "apdu/KorvelAPDU.h"
#include "core/HostCipher.h"
#include "core/KernelConfig.h"
#include "key/TQKey.h"
#include "key/TQSymKey.h"

namespace
{
const unsigned long kRandomLen = 8;
const unsigned long kKeyLen = 8;
const unsigned long kBlockLen = 128;
// 8 + 8 + 128 = 144 bytes, which is 18 whole DES blocks, so the answer decrypts without padding.
const unsigned long kAnswerLen = 144;  // R || K || S
const unsigned long kDeviceKeyBits = 1024;

// The device certificate's check admits RSA-1024 and SHA-1 (the device
// certificates are made so); every other check keeps the library's defaults.
const mbedtls_x509_crt_profile kDeviceCertProfile = {
    MBEDTLS_X509_ID_FLAG(MBEDTLS_MD_SHA1) | MBEDTLS_X509_ID_FLAG(MBEDTLS_MD_SHA224) |
        MBEDTLS_X509_ID_FLAG(MBEDTLS_MD_SHA256) | MBEDTLS_X509_ID_FLAG(MBEDTLS_MD_SHA384) |
        MBEDTLS_X509_ID_FLAG(MBEDTLS_MD_SHA512),
    MBEDTLS_X509_ID_FLAG(MBEDTLS_PK_RSA),
    0,
    1024,
};

// One command straight to the device; the answer with its status word.
unsigned long sendDirect(CTQDevice* device, const ApduCommand& command, unsigned char* answer,
                         unsigned long* answerLen)
{
    TQSecretArray<TQ_APDU_MAX_COMMAND> cmd;
    unsigned long cmdLen = cmd.size();
    unsigned long rc = command.Encode(cmd.data(), &cmdLen);
    if (rc != 0)
        return rc;
    // A null or closed device is refused here, so callers need no check of their own before
    // sending.
    if (device == nullptr || device->m_dwOpened == 0)
        return TQ_ERROR_EXCHANGE;
    return OnDevice(device,
                    [&] { return device->TQTransmitAPDU(cmd.data(), cmdLen, answer, answerLen); });
}

bool endsWithOk(const unsigned char* answer, unsigned long len)
{
    // The length test must come first: with fewer than two bytes, len - 2 would wrap round and
    // index far outside the answer.
    return len >= 2 && answer[len - 2] == 0x90 && answer[len - 1] == 0x00;
}

// A file of the settings, whole.
bool readFile(const char* path, std::vector<unsigned char>& out)
{
    out.clear();
    if (path == nullptr || path[0] == '\0')
        return false;
    FILE* f = fopen(path, "rb");
    if (f == nullptr)
        return false;
    unsigned char buf[4096];
    size_t n;
    // Reading stops once 1 MiB is held, that is after 256 full pieces of 4096 bytes, which bounds
    // the memory a wrong path can take.
    while ((n = fread(buf, 1, sizeof buf, f)) > 0 && out.size() < (1u << 20))
        out.insert(out.end(), buf, buf + n);
    // fread gives 0 both at the end and on an error, so ferror tells them apart; it must be asked
    // before fclose ends the stream. An empty file counts as unreadable.
    bool ok = ferror(f) == 0;
    fclose(f);
    return ok && !out.empty();
}

// A seeded random generator for one scope. The constructor cannot return a failure, so rc holds
// the seeding result and must be tested for 0 before drawing.
struct Drbg
{
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    int rc;
    Drbg(const char* personalisation)
    {
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&drbg);
        const unsigned char* p = reinterpret_cast<const unsigned char*>(personalisation);
        size_t n = personalisation ? strlen(personalisation) : 0;
        rc = mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, p, n);
    }
    ~Drbg()
    {
        // The generator keeps a pointer to the entropy context for reseeding, so it is freed
        // first.
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
    }
};

// Owns a certificate chain. Initialising it at once makes the free in the destructor valid on
// every return, also when nothing was parsed.
struct Crt
{
    mbedtls_x509_crt crt;
    Crt() { mbedtls_x509_crt_init(&crt); }
    ~Crt() { mbedtls_x509_crt_free(&crt); }
};

// Opens an RSA block of the device key's private half: 00 01 FF.. 00 data.
bool openSignature(mbedtls_rsa_context* rsa, const unsigned char* s, const unsigned char* hash)
{
    TQSecretArray<kBlockLen> opened;
    unsigned char* block = opened.data();
    if (mbedtls_rsa_public(rsa, s, block) != 0)
        return false;
    bool ok = block[0] == 0x00 && block[1] == 0x01;
    size_t i = 2;
    while (ok && i < kBlockLen && block[i] == 0xFF)
        ++i;
    // i started at 2, so i >= 10 demands at least eight FF bytes. A block of FF to its end leaves
    // i at 128, and the bound is tested before block[i] is read.
    ok = ok && i >= 10 && i < kBlockLen && block[i] == 0x00;
    // A separator at index 107 leaves 128 - 108 = 20 bytes, the least that can hold a SHA-1 hash.
    size_t dataLen = ok ? kBlockLen - (i + 1) : 0;
    return ok && dataLen >= 20 && memcmp(block + kBlockLen - 20, hash, 20) == 0;
}
}  // namespace

unsigned long IN_ReadDevCertType2(CTQDevice* device, unsigned long, unsigned char* out,
                                  unsigned long* length)
{
    if (device == nullptr || length == nullptr)
        return TQ_ERROR_INVALID_ARG;
    // Room for the largest piece and its status word: 255 + 2 = 257 bytes.
    unsigned char answer[TQ_DEVICE_CERT_PIECE + 2];
    unsigned long n = sizeof answer;
    ApduCommand head(0xC0, 0x1A, 0x00, 0x00);
    head.AppendBe16(0x0001).SetLe(0x02);
    // Exactly four bytes are accepted: the two-byte big-endian length at offset 0, then 90 00.
    if (sendDirect(device, head, answer, &n) != 0 || !endsWithOk(answer, n) || n != 4)
        return TQ_ERROR_FAILED;
    const unsigned long total = TQGetBE16(answer);
    if (out == nullptr)
    {
        *length = total;
        return 0;
    }
    if (*length < total)
        return TQ_ERROR_BUFFER_TOO_SMALL;
    // Pieces of 255 bytes from offset 2; the last asks for what is left.
    for (unsigned long done = 0; done < total;)
    {
        // A certificate of 600 bytes is read as 255, 255 and 90 bytes, at offsets 2, 257 and 512.
        unsigned long piece =
            total - done < TQ_DEVICE_CERT_PIECE ? total - done : TQ_DEVICE_CERT_PIECE;
        unsigned long offset = 2 + done;
        ApduCommand c(0xC0, 0x1A, static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset));
        c.AppendBe16(0x0001).SetLe(static_cast<unsigned int>(piece));
        // n is the capacity going in and the answer's length coming out, so it is set anew for
        // each piece.
        n = sizeof answer;
        if (sendDirect(device, c, answer, &n) != 0 || !endsWithOk(answer, n) || n != piece + 2)
            return TQ_ERROR_FAILED;
        memcpy(out + done, answer, piece);
        done += piece;
    }
    *length = total;
    return 0;
}

bool IN_Verify509Cert(const unsigned char* certificate, unsigned long length)
{
    if (certificate == nullptr || length == 0)
        return false;
    // Parsing appends to trusted.crt, so the CA files of the loop form one chain; a single
    // unreadable file refuses the device certificate.
    Crt trusted, device;
    for (int i = 0; i < TQ_TRUSTED_CA_COUNT; ++i)
    {
        std::vector<unsigned char> der;
        if (!readFile(g_szTrustedCAFile[i], der) ||
            mbedtls_x509_crt_parse_der(&trusted.crt, der.data(), der.size()) != 0)
        {
            TQ_LOG(0x4000, "IN_Verify509Cert: trusted CA certificate %d (%s) cannot be read", i,
                   g_szTrustedCAFile[i]);
            return false;
        }
    }
    if (mbedtls_x509_crt_parse_der(&device.crt, certificate, length) != 0)
        return false;
    uint32_t flags = 0;
    int rc = mbedtls_x509_crt_verify_with_profile(
        &device.crt, &trusted.crt, nullptr, &kDeviceCertProfile, nullptr, &flags, nullptr, nullptr);
    if (rc != 0 || flags != 0)
    {
        TQ_LOG(0x4000, "IN_Verify509Cert: the device certificate does not verify (flags %x)",
               flags);
        return false;
    }
    // The profile only sets a minimum size. Exactly 1024 bits makes an RSA block 128 bytes, which
    // kBlockLen and the signature check rely on, and the RSA type is what lets the caller use
    // mbedtls_pk_rsa.
    if (mbedtls_pk_get_type(&device.crt.pk) != MBEDTLS_PK_RSA ||
        mbedtls_pk_get_bitlen(&device.crt.pk) != kDeviceKeyBits)
    {
        TQ_LOG(0x4000, "IN_Verify509Cert: the device key is not RSA-%lu", kDeviceKeyBits);
        return false;
    }
    return true;
}

unsigned long IN_GenSessionKeyType2(CTQDevice* device, unsigned char* key, unsigned long* keyLength)
{
    if (device == nullptr || key == nullptr || keyLength == nullptr)
        return TQ_ERROR_INVALID_ARG;
    if (*keyLength < kKeyLen)
        return TQ_ERROR_BUFFER_TOO_SMALL;

    // R, the answer and what it decrypts to are wiped on every return.
    TQSecretArray<kRandomLen> r;
    {
        // The inner scope frees the generator before the device is first addressed; only R lives
        // on.
        Drbg rng(g_szRandPersonalization);
        if (rng.rc != 0 || mbedtls_ctr_drbg_random(&rng.drbg, r.data(), r.size()) != 0)
            return TQ_ERROR_BUFFER_TOO_SMALL;
    }

    std::vector<unsigned char> cert(TQ_DEVICE_CERT_MAX);
    unsigned long certLen = TQ_DEVICE_CERT_MAX;
    unsigned long rc = IN_ReadDevCertType2(device, 0, cert.data(), &certLen);
    // A certificate over the maximum keeps its own code; other read failures become the general
    // one.
    if (rc != 0)
        return rc == TQ_ERROR_BUFFER_TOO_SMALL ? rc : TQ_ERROR_FAILED;
    // The check above keeps its parsed certificate to itself, so the same bytes are parsed again
    // here for the public key.
    Crt crt;
    if (!IN_Verify509Cert(cert.data(), certLen) ||
        mbedtls_x509_crt_parse_der(&crt.crt, cert.data(), certLen) != 0)
        return TQ_ERROR_FAILED;

    // R under the device key, PKCS#1 v1.5 block type 2.
    unsigned char block[kBlockLen];
    size_t blockLen = 0;
    {
        Drbg padRng(nullptr);
        if (padRng.rc != 0 ||
            mbedtls_pk_encrypt(&crt.crt.pk, r.data(), r.size(), block, &blockLen, sizeof block,
                               mbedtls_ctr_drbg_random, &padRng.drbg) != 0 ||
            blockLen != kBlockLen)
            return TQ_ERROR_FAILED;
    }
    ApduCommand exchange(0xC0, 0x1C, 0x01, 0x00);
    static const unsigned char head[4] = {0x00, 0x01, 0x01, 0x80};
    // Le 0x90 is 144, the length of R || K || S; with the status word the answer must be 146
    // bytes.
    exchange.Append(head, sizeof head).Append(block, sizeof block).SetLe(0x90);
    TQSecretArray<kAnswerLen + 16> answer;
    unsigned long answerLen = answer.size();
    rc = sendDirect(device, exchange, answer.data(), &answerLen);
    if (rc != 0 || !endsWithOk(answer.data(), answerLen) || answerLen != kAnswerLen + 2)
        return TQ_ERROR_FAILED;

    // R || K || S under DES keyed by R.
    TQSecretArray<kAnswerLen> plain;
    unsigned long plainLen = plain.size();
    std::unique_ptr<TQKey> des(TQKey::CreateInstance(TQ_ALG_DES));
    if (!des)
        return TQ_ERROR_BUFFER_TOO_SMALL;
    des->SetPadding(TQ_PADDING_NONE);
    // The cast relies on CreateInstance giving a TQSymKey for TQ_ALG_DES; another class behind
    // that id would break it.
    static_cast<TQSymKey*>(des.get())->SetMode(TQ_CIPHER_MODE_ECB);
    rc = des->ImportKey(nullptr, 0, 0, r.data(), r.size());
    if (rc == 0)
        rc = des->Decrypt(1, answer.data(), kAnswerLen, plain.data(), &plainLen);
    if (rc != 0 || plainLen != kAnswerLen)
        return TQ_ERROR_HOST_CIPHER;

    TQSecretArray<20> hash;
    // R must come back in the first 8 bytes. An answer made for an earlier random, or under
    // another DES key, stops here before any RSA work.
    if (memcmp(plain.data(), r.data(), kRandomLen) != 0)
    {
        TQ_LOG(0x4000, "IN_GenSessionKeyType2: the key's answer does not carry our random");
        return TQ_ERROR_FAILED;
    }
    // The hash covers the 16 bytes R || K, so the signature ties the new key to this run's random.
    if (hostcipher::Sha1Of(plain.data(), kRandomLen + kKeyLen, hash.data()) != 0)
        return TQ_ERROR_FAILED;
    if (!openSignature(mbedtls_pk_rsa(crt.crt.pk), plain.data() + kRandomLen + kKeyLen,
                       hash.data()))
    {
        TQ_LOG(0x4000, "IN_GenSessionKeyType2: the key's signature does not match");
        return TQ_ERROR_FAILED;
    }
    // K is bytes 8 to 15. It is copied only after both checks, so a failed run leaves the caller's
    // key buffer and length as they were.
    memcpy(key, plain.data() + kRandomLen, kKeyLen);
    *keyLength = kKeyLen;
    return 0;
}
