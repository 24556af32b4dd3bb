// The provider's own DES and triple DES (FIPS 46-3): single DES in ECB and
// CBC, triple DES (encrypt, decrypt, encrypt) in ECB and CBC with three keys,
// and in ECB with two.
//
// Modes and directions: 1 encrypts, any other value decrypts. Only the
// len / 8 whole blocks are processed; a shorter tail is neither read nor
// written, and a length below 8 leaves the output and the IV alone. The
// parity bit of every key byte is ignored. The CBC routines read the caller's
// IV and leave the last ciphertext block in it, so that a following call
// continues the chain. Input and output may be the same buffer. Nothing is
// kept between calls and nothing is allocated; the subkeys and the working
// values are wiped before every return.
#ifndef TQ_P11_TRIDES_H
#define TQ_P11_TRIDES_H

#include <stddef.h>
#include <stdint.h>

#define DES_ENCRYPT 1
#define DES_DECRYPT 2

// The subkeys of one 8-byte key in the form the rounds read them: for each
// of the 16 rounds two words holding its eight six-bit groups, one a byte.
typedef struct
{
    uint32_t word[32];
} DES_SUBKEYS;

// Builds the 16 subkeys of key.
void DESsubkey(DES_SUBKEYS* subkeys, const unsigned char key[8]);

// One block: encryption uses the subkeys 1 to 16, decryption 16 to 1.
void DEScrypt(const DES_SUBKEYS* subkeys, unsigned char out[8], const unsigned char in[8],
              int direction);
void DESencrypt(const DES_SUBKEYS* subkeys, unsigned char out[8], const unsigned char in[8]);
void DESdecrypt(const DES_SUBKEYS* subkeys, unsigned char out[8], const unsigned char in[8]);

void DesECB(int mode, const unsigned char key[8], size_t len, const unsigned char* in,
            unsigned char* out);
void DesCBC(int mode, const unsigned char key[8], size_t len, const unsigned char* in,
            unsigned char* out, unsigned char iv[8]);
// key: K1 || K2 || K3.
void TriDesECB(int mode, const unsigned char key[24], size_t len, const unsigned char* in,
               unsigned char* out);
void TriDesCBC(int mode, const unsigned char key[24], size_t len, const unsigned char* in,
               unsigned char* out, unsigned char iv[8]);
// key: K1 || K2, with K3 = K1.
void TriDes_112ECB(int mode, const unsigned char key[16], size_t len, const unsigned char* in,
                   unsigned char* out);

// The 64 bits of a block, one byte (0 or 1) each, most significant bit of the
// first byte first (bit 1 of FIPS 46-3).
void Byte8_Bit64(unsigned char bits[64], const unsigned char in[8]);

#endif
