/* libFuzzer target: the PKCS#7 / GM/T 0010 signed-data reader and verifier. */
#include <stddef.h>
#include <stdint.h>

#include "pkcs7.h"

/* Parses each input as a PKCS#7 message and, if it is accepted, runs the getters and both
   verifiers, the detached one over the input's first half, ignoring their results. */
int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    pkcs7_context ctx;
    pkcs7_init(&ctx);
    if (pkcs7_parse(&ctx, data, size) == 0)
    {
        int count = 0;
        pkcs7_get_type(&ctx);
        pkcs7_get_singer_info_count(&ctx, &count);
        pkcs7_get_signed_data_content_type(&ctx);
        pkcs7_verify_signed_data(&ctx);
        pkcs7_verify_signed_data_detached(&ctx, data, size / 2);
    }
    pkcs7_free(&ctx);
    return 0;
}
