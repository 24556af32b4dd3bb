// RC4 with a freshly set-up key schedule for every call.
#ifndef TQ_INI_RC4_H
#define TQ_INI_RC4_H

#include <cstddef>

void IniRC4(const unsigned char* key, size_t keyLength, const unsigned char* in, size_t length,
            unsigned char* out);

#endif
