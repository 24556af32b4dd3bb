#include "IniRC4.h"

#include "TQWipe.h"

// The low-level RC4 calls are deprecated in OpenSSL 3 but need no provider.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <openssl/rc4.h>

void IniRC4(const unsigned char* key, size_t keyLength, const unsigned char* in, size_t length,
            unsigned char* out)
{
    RC4_KEY schedule;
    RC4_set_key(&schedule, static_cast<int>(keyLength), key);
    if (length > 0)
        RC4(&schedule, length, in, out);
    TQSecureWipe(&schedule, sizeof schedule);
}
#pragma GCC diagnostic pop
