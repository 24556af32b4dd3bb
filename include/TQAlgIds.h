// Algorithm ids of the token kernel, the software algorithm library and their callers.
#ifndef TQ_ALG_IDS_H
#define TQ_ALG_IDS_H

// Hashes.
#define TQ_ALG_MD2    1UL
#define TQ_ALG_MD4    2UL
#define TQ_ALG_MD5    3UL
#define TQ_ALG_SHA1   4UL
#define TQ_ALG_SHA256 5UL
#define TQ_ALG_SHA384 6UL
#define TQ_ALG_SHA512 7UL
#define TQ_ALG_HASH8  8UL  // only a transaction hash-method bit; no digest
#define TQ_ALG_SM3    16UL

// Hash of a signature (signature and transaction-signing calls).
#define TQ_ALG_SIG_SHA1   20UL
#define TQ_ALG_SIG_SHA256 21UL
#define TQ_ALG_SIG_SHA384 22UL
#define TQ_ALG_SIG_SHA512 23UL

// Symmetric ciphers.
#define TQ_ALG_DES     0x100UL
#define TQ_ALG_3DES112 0x200UL  // two-key triple DES
#define TQ_ALG_3DES168 0x300UL  // three-key triple DES
#define TQ_ALG_AES     0x400UL
#define TQ_ALG_SM1     0x500UL
#define TQ_ALG_SMS4    0x600UL  // SM4
#define TQ_ALG_SSF33   0x700UL
#define TQ_ALG_RC2     0x800UL
#define TQ_ALG_RC4     0x1100UL

// Key pairs.
#define TQ_ALG_SM2 0x10000UL
#define TQ_ALG_RSA 0x20000UL

#endif
