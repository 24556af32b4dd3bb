// The six padding schemes shared by the block-cipher objects and the
// exported padding calls (0 none, 1 PKCS#5/7, 2 random with a count,
// 3 zeros, 4 zeros with a count, 5 0x80 then zeros).
#ifndef TQ_SOFTALG_PADDING_H
#define TQ_SOFTALG_PADDING_H

// Adds the scheme's bytes behind the *dataLen bytes of buf (capacity bufSize).
unsigned long AddPadding(unsigned long scheme, unsigned char* buf, unsigned long blockSize,
                         unsigned long* dataLen, unsigned long bufSize);

// Sets *outLen to len minus the scheme's padding. Schemes 1, 3 and 5 write
// *outLen only when they remove something, so callers preset it to len.
unsigned long StripPadding(unsigned long scheme, const unsigned char* buf, unsigned long len,
                           unsigned long* outLen);

#endif
