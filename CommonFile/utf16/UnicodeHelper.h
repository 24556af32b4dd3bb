// UTF-16 text helpers (16-bit units, NUL-terminated).
#ifndef TQ_UNICODE_HELPER_H
#define TQ_UNICODE_HELPER_H

#ifdef __cplusplus
extern "C" {
#endif

// Widens the byte text in place; the buffer must hold 2 * (length + 1) bytes.
unsigned short* charToUnicode(char* text);
unsigned short* unicodeStringCat(unsigned short* dst, const unsigned short* src);
int unicodeStringCompare(const unsigned short* a, const unsigned short* b);
// UTF-8 bytes of the NUL-terminated UTF-16 text (at most srcLen units when
// srcLen > 0), without a terminating NUL; their number goes to *dstLen.
int QtUTF16toUTF8(const unsigned short* src, int srcLen, char* dst, int* dstLen);

#ifdef __cplusplus
}
#endif

#endif
