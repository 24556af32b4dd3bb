// Host random bytes: the operating system's cryptographically secure source.
#ifndef TQ_SOFTALG_HOST_RANDOM_H
#define TQ_SOFTALG_HOST_RANDOM_H

#include <stddef.h>

// Fills len bytes; false when the source fails.
bool HostRandomBytes(unsigned char* out, size_t len);

// The same in the crypto library's random-function shape (0 or a negative code).
int HostRandomRng(void* unused, unsigned char* out, size_t len);

// Provider behind the export TQGenerateRand: 0, 0x10000007 or 0x10000001.
extern "C" unsigned long Rand_TQ(unsigned char* out, unsigned long len);

#endif
