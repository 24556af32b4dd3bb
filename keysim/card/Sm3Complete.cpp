// SM3 (GB/T 32905) from an exported chaining value: the key completes a hash
// whose first blocks the host has already compressed.
#include "CardCrypto.h"

#include <cstdint>

namespace keysim
{
namespace
{
uint32_t Rotl(uint32_t x, unsigned n)
{
    // The count is reduced first because Compress passes round numbers up to 63. A count of 0, as
    // in round 32, returns early, since shifting a 32-bit value right by 32 is undefined.
    n %= 32;
    return n == 0 ? x : (x << n | x >> (32 - n));
}

uint32_t P0(uint32_t x)
{
    return x ^ Rotl(x, 9) ^ Rotl(x, 17);
}

uint32_t P1(uint32_t x)
{
    return x ^ Rotl(x, 15) ^ Rotl(x, 23);
}

void Compress(uint32_t v[8], const uint8_t* block)
{
    // Four words more than the 64 rounds need, because the last w1 entry reads w[67].
    uint32_t w[68], w1[64];
    for (int i = 0; i < 16; ++i)
        w[i] = static_cast<uint32_t>(block[4 * i]) << 24 |
               static_cast<uint32_t>(block[4 * i + 1]) << 16 |
               static_cast<uint32_t>(block[4 * i + 2]) << 8 | block[4 * i + 3];
    for (int i = 16; i < 68; ++i)
        w[i] = P1(w[i - 16] ^ w[i - 9] ^ Rotl(w[i - 3], 15)) ^ Rotl(w[i - 13], 7) ^ w[i - 6];
    for (int i = 0; i < 64; ++i)
        w1[i] = w[i] ^ w[i + 4];
    uint32_t a = v[0], b = v[1], c = v[2], d = v[3], e = v[4], f = v[5], g = v[6], h = v[7];
    for (unsigned j = 0; j < 64; ++j)
    {
        uint32_t t = j < 16 ? 0x79cc4519u : 0x7a879d8au;
        uint32_t ss1 = Rotl(Rotl(a, 12) + e + Rotl(t, j), 7);
        uint32_t ss2 = ss1 ^ Rotl(a, 12);
        uint32_t ff = j < 16 ? (a ^ b ^ c) : ((a & b) | (a & c) | (b & c));
        uint32_t gg = j < 16 ? (e ^ f ^ g) : ((e & f) | (~e & g));
        uint32_t tt1 = ff + d + ss2 + w1[j];
        uint32_t tt2 = gg + h + ss1 + w[j];
        // The registers move along one place, so each old value must be copied before it is
        // overwritten. tt1 and tt2 are computed beforehand because they still need the old d and
        // h.
        d = c;
        c = Rotl(b, 9);
        b = a;
        a = tt1;
        h = g;
        g = Rotl(f, 19);
        f = e;
        e = P0(tt2);
    }
    v[0] ^= a;
    v[1] ^= b;
    v[2] ^= c;
    v[3] ^= d;
    v[4] ^= e;
    v[5] ^= f;
    v[6] ^= g;
    v[7] ^= h;
}
}  // namespace

namespace CardCrypto
{
// An empty result means the state is not 32 bytes or processed is not a whole number of 64-byte
// blocks.
Bytes Sm3Complete(const Bytes& state, uint64_t processed, const Bytes& tail)
{
    if (state.size() != 32 || processed % 64 != 0)
        return Bytes();
    uint32_t v[8];
    for (int i = 0; i < 8; ++i)
        v[i] = static_cast<uint32_t>(state[4 * i]) << 24 |
               static_cast<uint32_t>(state[4 * i + 1]) << 16 |
               static_cast<uint32_t>(state[4 * i + 2]) << 8 | state[4 * i + 3];
    Bytes rest = tail;
    // The length covers the whole message, not just the tail: 128 bytes processed and a tail of 10
    // give 1104 bits. It is taken before padding makes rest longer.
    const uint64_t bits = (processed + tail.size()) * 8;
    rest.push_back(0x80);
    // A tail of 10 bytes pads to one block. A tail of 56 has no room left for the length and pads
    // to 120 bytes, then 128, so two blocks are compressed.
    while (rest.size() % 64 != 56)
        rest.push_back(0x00);
    for (int i = 7; i >= 0; --i)
        rest.push_back(static_cast<uint8_t>(bits >> (8 * i)));
    for (size_t off = 0; off < rest.size(); off += 64)
        Compress(v, rest.data() + off);
    Bytes out(32);
    for (int i = 0; i < 8; ++i)
    {
        out[4 * i] = static_cast<uint8_t>(v[i] >> 24);
        out[4 * i + 1] = static_cast<uint8_t>(v[i] >> 16);
        out[4 * i + 2] = static_cast<uint8_t>(v[i] >> 8);
        out[4 * i + 3] = static_cast<uint8_t>(v[i]);
    }
    return out;
}
}  // namespace CardCrypto
}  // namespace keysim
