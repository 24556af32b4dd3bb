// The kernel's software SM2, over crypto-sm linked into the kernel: key pairs,
// encryption and decryption for keys that do not live on the card (temporary
// keys), host-side encryption to a card key's public key, verification of a
// digest e and the Z value of GM/T 0009. Nothing here is left for the run-time
// linker: the three provider names are the kernel's own, hidden like the rest.
//
// Forms: public key X || Y (64 bytes), private key d (32 bytes), signature
// r || s (64 bytes), ciphertext as the card takes it: C1 (x1 || y1, 64 bytes,
// no 04) || C3 (32 bytes) || C2.
#ifndef TQ_SOFT_SM2_H
#define TQ_SOFT_SM2_H

#include <cstddef>

#define TQ_SM2_PUBLIC_LEN      64
#define TQ_SM2_PRIVATE_LEN     32
#define TQ_SM2_SIGNATURE_LEN   64
#define TQ_SM2_CIPHER_OVERHEAD 96  // C1 and C3
#define TQ_SM2_Z_LEN           32

// The software SM2 provider of the key objects. Non-zero on success.
// A new key pair into priv (d) and pub (X || Y).
int SM2_GenKey(unsigned char* priv, unsigned char* pub);
// C1 || C3 || C2 of in under pub; *outLen: capacity in, length out (inLen + 96);
// a null out asks for the length.
int SM2_Encrypt(const unsigned char* pub, const unsigned char* in, unsigned long inLen,
                unsigned char* out, unsigned long* outLen);
// The message of a C1 || C3 || C2 ciphertext under priv; a wrong C3 fails and
// leaves nothing in out. *outLen as for SM2_Encrypt (inLen - 96).
int SM2_Decrypt(const unsigned char* priv, const unsigned char* in, unsigned long inLen,
                unsigned char* out, unsigned long* outLen);

// True when rs is a valid signature of the digest e under pub.
bool SoftSM2Verify(const unsigned char* pub, const unsigned char* e, size_t eLen,
                   const unsigned char* rs);
// Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA) of pub; false for an
// empty id, an id too long for ENTL or a public key off the curve.
bool SoftSM2ComputeZ(const unsigned char* pub, const unsigned char* id, size_t idLen,
                     unsigned char* z);
// The other component order: C1 || C2 || C3 to C1 || C3 || C2 when toC1C3C2,
// else back; in and out of len >= 96 bytes, distinct.
void SoftSM2Reorder(const unsigned char* in, size_t len, unsigned char* out, bool toC1C3C2);

#endif
