/* libFuzzer target: the one certificate parse of the layer and what callers
   then ask of a certificate. */
#include <stddef.h>
#include <stdint.h>

#include "sm_entries.h"

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    mbedtls_x509_crt chain;
    mbedtls_x509_crt_init(&chain);
    if (sm_x509_crt_parse_der(&chain, data, size) == 0)
    {
        char text[1024];
        unsigned char der[1200];
        sm_x509_dn_gets(text, sizeof(text), &chain.subject);
        sm_x509_dn_gets(text, 16, &chain.issuer);
        mbedtls_x509_serial_gets(text, sizeof(text), &chain.serial);
        sm_x509_sig_alg_gets(text, sizeof(text), &chain.sig_oid, chain.sig_pk, chain.sig_md,
                             chain.sig_opts);
        sm_pk_write_pubkey_der(&chain.pk, der, sizeof(der));
        sm_x509_crt_check_signature(&chain, &chain);
        /* A second certificate appended to the chain. */
        sm_x509_crt_parse_der(&chain, data, size);
    }
    mbedtls_x509_crt_free(&chain);
    return 0;
}
