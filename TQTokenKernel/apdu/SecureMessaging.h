// Secure messaging between the host and the key, under the 8-byte DES session
// key negotiated with the key.
//
// Wrapped command: E0 2B 00 00 | 00 nH nL | DES-ECB_K(P) | 00 00, where P is
// the plain command's length as 2 bytes, low byte first, the command, and
// 80 00.. up to a multiple of 8 (always added; n at most 1024).
//
// Wrapped answer: DES-ECB_K(m low, m high || inner answer || 80 00..) followed
// by an outer status word, which says nothing about the inner answer.
#ifndef TQ_SECURE_MESSAGING_H
#define TQ_SECURE_MESSAGING_H

#define TQ_SM_KEY_LEN     8
#define TQ_SM_MAX_BLOCK   1024
#define TQ_SM_MAX_COMMAND (TQ_SM_MAX_BLOCK + 9)

// True when the command goes wrapped once a session key exists: all but INS
// F6 (identity reads) and CLA E0 INS 1E (the communication lock).
bool SmWrapsCommand(const unsigned char* command, unsigned long length);

// The wrapped command into out (*outLen: capacity in, length out). 0;
// 0x10000007 for a null argument or a length that overflows; 0x10000005 when
// the padded block passes 1024 bytes or out is too small; 0x10000003 when no
// cipher object can be made; the cipher's code when it fails.
unsigned long SmWrapCommand(const unsigned char* key, const unsigned char* command,
                            unsigned long length, unsigned char* out, unsigned long* outLen);

// The inner answer (data and the card's status word) of a wrapped answer
// into inner (*innerLen: capacity in, length out). 0, or 0x1001 when the
// answer carries no whole cipher blocks, does not decrypt, its padding is not
// 80 00.., its inner length runs past the decrypted bytes or leaves no status
// word, or the inner answer does not fit; 0x10000003 when no cipher object can
// be made.
unsigned long SmUnwrapAnswer(const unsigned char* key, const unsigned char* answer,
                             unsigned long length, unsigned char* inner, unsigned long* innerLen);

#endif
