#include "token/DecodeCert.h"

#include <cstring>

#include "der/BerCodec.h"
#include "sm_entries.h"

int DecodeCert(const CK_BYTE* der, CK_ULONG len, p11_cert_fields* out)
{
    if (der == nullptr || len == 0 || out == nullptr)
        return -1;
    mbedtls_x509_crt crt;
    mbedtls_x509_crt_init(&crt);
    int result = -1;
    // One certificate and nothing after it.
    if (sm_x509_crt_parse_der(&crt, der, len) == 0 && crt.next == nullptr && crt.raw.len == len &&
        crt.serial.len <= P11_SERIAL_MAX)
    {
        out->serial[0] = BER_TAG_INTEGER;
        out->serial[1] = static_cast<CK_BYTE>(crt.serial.len);
        if (crt.serial.len > 0)
            memcpy(out->serial + 2, crt.serial.p, crt.serial.len);
        out->serial_len = 2 + crt.serial.len;
        // The parse keeps its own copy: the Names are taken at their place
        // in the caller's bytes.
        out->subject = der + (crt.subject_raw.p - crt.raw.p);
        out->subject_len = crt.subject_raw.len;
        out->issuer = der + (crt.issuer_raw.p - crt.raw.p);
        out->issuer_len = crt.issuer_raw.len;
        result = 0;
    }
    mbedtls_x509_crt_free(&crt);
    return result;
}
