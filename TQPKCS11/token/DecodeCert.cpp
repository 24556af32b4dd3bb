#include "token/DecodeCert.h"

#include <algorithm>
#include <new>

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
    if (sm_x509_crt_parse_der(&crt, der, len) == 0 && crt.next == nullptr && crt.raw.len == len)
    {
        const CK_ULONG header = ber_header_length(crt.serial.len);
        try
        {
            if (header != 0)
            {
                out->serial.assign(header + crt.serial.len, 0);
                CK_BYTE* p = ber_put_header(out->serial.data(), BER_TAG_INTEGER, crt.serial.len);
                std::copy(crt.serial.p, crt.serial.p + crt.serial.len, p);
                out->subject.assign(crt.subject_raw.p, crt.subject_raw.p + crt.subject_raw.len);
                out->issuer.assign(crt.issuer_raw.p, crt.issuer_raw.p + crt.issuer_raw.len);
                result = 0;
            }
        }
        catch (const std::bad_alloc&)
        {
            result = -1;
        }
    }
    mbedtls_x509_crt_free(&crt);
    return result;
}
