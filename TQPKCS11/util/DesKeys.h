// DES key parity and the weak keys that DES key generation draws again.
#ifndef TQ_P11_DES_KEYS_H
#define TQ_P11_DES_KEYS_H

extern const unsigned char des_weak_keys[4][8];
extern const unsigned char des_semi_weak_keys[12][8];
extern const unsigned char des_possibly_weak_keys[48][8];
extern const unsigned long des_weak_count, des_semi_weak_count, des_possibly_weak_count;

// True when the byte has an odd number of one bits.
bool parity_is_odd(unsigned char b);
// The byte with bit 0 set or cleared so that it has odd parity.
unsigned char parity_adjust(unsigned char b);

// True when the 8 bytes are one of the 64 listed keys, compared exactly
// (parity bits included).
bool des_check_weak_key(const unsigned char key[8]);

#endif
