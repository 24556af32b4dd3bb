// libFuzzer target: the card's answers to the RSA key-pair commands the
// kernel parses, the public-key read (exponent and modulus) and the raw
// block of a decryption. An accepted public key is a 1024- or 2048-bit blob
// holding the answer right-aligned; an accepted block gives the bytes after
// its separator and never more than the block minus its eleven bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "TQResultCodes.h"
#include "key/RsaHost.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const unsigned long len = static_cast<unsigned long>(size);
    R_RSA_PUBLIC_KEY blob;
    unsigned long rc = rsahost::BlobFromCard(data, len, &blob);
    if (rc == TQ_OK)
    {
        const unsigned long k = len - 4;
        if ((blob.bits != 1024 && blob.bits != 2048) || k > blob.bits / 8 ||
            rsahost::ModulusBytes(blob) != blob.bits / 8 ||
            memcmp(blob.modulus + sizeof blob.modulus - k, data + 4, k) != 0 ||
            memcmp(blob.exponent + sizeof blob.exponent - 4, data, 4) != 0)
            abort();
        for (size_t i = 0; i < sizeof blob.modulus - k; ++i)
            if (blob.modulus[i] != 0)
                abort();
    }
    else if (rc != TQ_ERROR_READ_PUBKEY)
        abort();

    unsigned char out[512];
    unsigned long n = sizeof out;
    rc = rsahost::StripType2(data, len, out, &n);
    if (rc == TQ_OK)
    {
        if (len < 11 || n > len - 11 || memcmp(out, data + len - n, n) != 0 ||
            data[len - n - 1] != 0x00)
            abort();
    }
    else if (rc != TQ_ERROR_PRIVATE_KEY_OP && rc != TQ_ERROR_BUFFER_TOO_SMALL)
        abort();
    return 0;
}
