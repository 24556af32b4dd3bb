/*
 * Computes MD5 and SHA-1 digests and encrypts single DES blocks with plain integer arithmetic.
 * Both digest classes pass their input through the shared absorb helper, which hands every full
 * 64-byte block to the class's Block; Final sends its padding the same way and then writes out the
 * state. A digest object serves one message: any number of Update calls, then Final once, because
 * Final does not reset the state. DesEncrypt keeps nothing between calls and rebuilds its subkeys
 * each time. The tables and constants fix the results, so changing a single entry changes every
 * key derived through them.
 */
#include "keygen/KeyGenPrimitives.h"

#include <cstring>

#include "TQWipe.h"

namespace keygen
{
namespace
{
// Rotates left. n must be 1 to 31, since n = 0 would shift by 32, which is undefined for a 32-bit
// value; the callers here use 1 to 30.
inline uint32_t rotl(uint32_t x, unsigned n)
{
    return (x << n) | (x >> (32 - n));
}

const uint32_t kMd5K[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

const unsigned kMd5S[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                            5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                            4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                            6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// Adds bytes to a 64-byte block buffer, compressing each full block.
template <typename Compress>
void absorb(unsigned char* buffer, size_t* used, uint64_t* total, const unsigned char* data,
            size_t len, Compress compress)
{
    *total += len;
    // Example: with 60 bytes buffered and 10 arriving, the first pass takes 4 and compresses, the
    // second stores the other 6. A length of 0 never touches data.
    while (len > 0)
    {
        size_t take = 64 - *used;
        if (take > len)
            take = len;
        memcpy(buffer + *used, data, take);
        *used += take;
        data += take;
        len -= take;
        // Compressing as soon as the block is full keeps *used between 0 and 63 from call to call,
        // which the padding arithmetic in both Final methods relies on.
        if (*used == 64)
        {
            compress(buffer);
            *used = 0;
        }
    }
}
}  // namespace

// m_buffer needs no initial value, because its bytes are read only after absorb has filled all 64.
Md5::Md5() : m_state{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476}, m_total(0), m_used(0) {}

Md5::~Md5()
{
    TQSecureWipe(m_state, sizeof m_state);
    TQSecureWipe(m_buffer, sizeof m_buffer);
}

void Md5::Block(const unsigned char* block)
{
    uint32_t m[16];
    // Words are built low byte first with shifts, so the host's byte order and the alignment of
    // block do not matter: bytes 01 02 03 04 give 0x04030201.
    for (int i = 0; i < 16; ++i)
        m[i] = static_cast<uint32_t>(block[4 * i]) |
               (static_cast<uint32_t>(block[4 * i + 1]) << 8) |
               (static_cast<uint32_t>(block[4 * i + 2]) << 16) |
               (static_cast<uint32_t>(block[4 * i + 3]) << 24);
    uint32_t a = m_state[0], b = m_state[1], c = m_state[2], d = m_state[3];
    for (unsigned i = 0; i < 64; ++i)
    {
        uint32_t f;
        unsigned g;
        // Each group of 16 steps has its own mixing function and word order. Step 16 reads word 81
        // % 16 = 1, step 32 word 101 % 16 = 5 and step 48 word 336 % 16 = 0. The multipliers are
        // odd, so every group reads each word exactly once.
        if (i < 16)
        {
            f = (b & c) | (~b & d);
            g = i;
        }
        else if (i < 32)
        {
            f = (d & b) | (~d & c);
            g = (5 * i + 1) % 16;
        }
        else if (i < 48)
        {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        }
        else
        {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        // Takes in the old a before the registers move along; b is changed last because c needs
        // its old value.
        f = f + a + kMd5K[i] + m[g];
        a = d;
        d = c;
        c = b;
        b = b + rotl(f, kMd5S[i]);
    }
    m_state[0] += a;
    m_state[1] += b;
    m_state[2] += c;
    m_state[3] += d;
    TQSecureWipe(m, sizeof m);
}

void Md5::Update(const unsigned char* data, size_t len)
{
    absorb(m_buffer, &m_used, &m_total, data, len, [this](const unsigned char* b) { Block(b); });
}

void Md5::Final(unsigned char digest[16])
{
    // Must be read before the padding goes through Update, which adds to m_total as well.
    uint64_t bits = m_total * 8;
    unsigned char pad[72] = {0x80};
    // Padding runs up to byte 56 of a block, leaving 8 for the length. With 3 bytes buffered it is
    // 53 (3 + 53 + 8 = 64); with 60 it is 60, filling two blocks. It ranges from 1 to 64, so the
    // 0x80 byte always fits and pad never needs more than its 72 bytes.
    size_t padLen = (m_used < 56) ? 56 - m_used : 120 - m_used;
    // The length goes in low byte first, like the message words and the digest below.
    for (int i = 0; i < 8; ++i)
        pad[padLen + i] = static_cast<unsigned char>(bits >> (8 * i));
    Update(pad, padLen + 8);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            digest[4 * i + j] = static_cast<unsigned char>(m_state[i] >> (8 * j));
}

Sha1::Sha1()
    : m_state{0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0}, m_total(0), m_used(0)
{
}

Sha1::~Sha1()
{
    TQSecureWipe(m_state, sizeof m_state);
    TQSecureWipe(m_buffer, sizeof m_buffer);
}

void Sha1::Block(const unsigned char* block)
{
    uint32_t w[80];
    // High byte first, unlike Md5: bytes 01 02 03 04 give 0x01020304.
    for (int t = 0; t < 16; ++t)
        w[t] = (static_cast<uint32_t>(block[4 * t]) << 24) |
               (static_cast<uint32_t>(block[4 * t + 1]) << 16) |
               (static_cast<uint32_t>(block[4 * t + 2]) << 8) | block[4 * t + 3];
    // Each further word depends on words up to 16 places back, so the schedule has to be filled in
    // ascending order.
    for (int t = 16; t < 80; ++t)
        w[t] = rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
    uint32_t a = m_state[0], b = m_state[1], c = m_state[2], d = m_state[3], e = m_state[4];
    for (int t = 0; t < 80; ++t)
    {
        uint32_t f, k;
        if (t < 20)
        {
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        }
        else if (t < 40)
        {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        }
        else if (t < 60)
        {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        }
        else
        {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        // Computed before the registers shift, since it needs the old values of all five.
        uint32_t temp = rotl(a, 5) + f + e + k + w[t];
        e = d;
        d = c;
        c = rotl(b, 30);
        b = a;
        a = temp;
    }
    m_state[0] += a;
    m_state[1] += b;
    m_state[2] += c;
    m_state[3] += d;
    m_state[4] += e;
    TQSecureWipe(w, sizeof w);
}

void Sha1::Update(const unsigned char* data, size_t len)
{
    absorb(m_buffer, &m_used, &m_total, data, len, [this](const unsigned char* b) { Block(b); });
}

void Sha1::Final(unsigned char digest[20])
{
    uint64_t bits = m_total * 8;
    unsigned char pad[72] = {0x80};
    size_t padLen = (m_used < 56) ? 56 - m_used : 120 - m_used;
    // Here the bit count is stored high byte first; the padding length follows the same rule as in
    // Md5::Final.
    for (int i = 0; i < 8; ++i)
        pad[padLen + i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
    Update(pad, padLen + 8);
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 4; ++j)
            digest[4 * i + j] = static_cast<unsigned char>(m_state[i] >> (24 - 8 * j));
}

namespace
{
// Entries are bit positions counted from 1 at the most significant end. kFP is the inverse of kIP:
// kIP sends input bit 58 to place 1, and entry 58 of kFP is 1, sending it back.
const unsigned char kIP[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                               62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                               57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                               61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};
const unsigned char kFP[64] = {40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31,
                               38, 6, 46, 14, 54, 22, 62, 30, 37, 5, 45, 13, 53, 21, 61, 29,
                               36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
                               34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9,  49, 17, 57, 25};
// Widens 32 bits to 48 by using the bits at the edges of each group of four twice, so neighbouring
// S-boxes share input.
const unsigned char kE[48] = {32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11,
                              12, 13, 12, 13, 14, 15, 16, 17, 16, 17, 18, 19, 20, 21, 20, 21,
                              22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1};
const unsigned char kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                              2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
// Positions 8, 16 and so on up to 64 are absent, which is how the lowest bit of every key byte
// drops out.
const unsigned char kPC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                                10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                                63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                                14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
const unsigned char kPC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                                26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                                51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
// Rotations add up from round to round and total 28, a full turn of each 28-bit half.
const unsigned char kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
const unsigned char kS[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8, 3, 10, 6, 12, 5,  9,  0,  7,  0,  15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5, 3, 8,  4, 1,  14, 8,  13, 6,  2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2, 4, 9,  1, 7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4, 9,  7,  2, 13, 12, 0,  5,  10, 3,  13, 4,  7, 15, 2,
     8,  14, 12, 0,  1,  10, 6,  9, 11, 5,  0, 14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,
     9,  3,  2,  15, 13, 8,  10, 1, 3,  15, 4, 2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7, 11, 4,  2,  8,  13, 7, 0,  9, 3, 4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6, 4,  9,  8,  15, 3,  0, 11, 1, 2, 12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7, 4,  15, 14, 3,  11, 5, 2,  12},
    {7, 13, 14, 3, 0, 6,  9, 10, 1,  2, 8,  5, 11, 12, 4,  15, 13, 8,  11, 5, 6, 15,
     0, 3,  4,  7, 2, 12, 1, 10, 14, 9, 10, 6, 9,  0,  12, 11, 7,  13, 15, 1, 3, 14,
     5, 2,  8,  4, 3, 15, 0, 6,  10, 1, 13, 8, 9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4, 1,  7,  10, 11, 6, 8, 5,  3, 15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5, 0,  15, 10, 3,  9, 8, 6,  4, 2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0, 14, 11, 8,  12, 7, 1, 14, 2, 13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6, 8,  0, 13, 3,  4,  14, 7,  5, 11, 10, 15, 4, 2, 7, 12,
     9,  5,  6,  1,  13, 14, 0, 11, 3, 8,  9,  14, 15, 5,  2, 8,  12, 3,  7, 0, 4, 10,
     1,  13, 11, 6,  4,  3,  2, 12, 9, 5,  15, 10, 11, 14, 1, 7,  6,  0,  8, 13},
    {4, 11, 2,  14, 15, 0,  8,  13, 3, 12, 9,  7, 5,  10, 6,  1,  13, 0,  11, 7,  4, 9,
     1, 10, 14, 3,  5,  12, 2,  15, 8, 6,  1,  4, 11, 13, 12, 3,  7,  14, 10, 15, 6, 8,
     0, 5,  9,  2,  6,  11, 13, 8,  1, 4,  10, 7, 9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2, 8,  4, 6, 15, 11, 1,  10, 9,  3, 14, 5,  0,  12, 7,  1,  15, 13, 8, 10, 3,
     7,  4, 12, 5, 6, 11, 0,  14, 9,  2,  7, 11, 4,  1,  9,  12, 14, 2,  0,  6, 10, 13,
     15, 3, 5,  8, 2, 1,  14, 7,  4,  10, 8, 13, 15, 12, 9,  0,  3,  5,  6,  11}};

// Bit i of the table (1 = most significant of the inBits-wide input) to the output, in order.
uint64_t permute(uint64_t in, const unsigned char* table, int n, int inBits)
{
    // Table entries must lie between 1 and inBits to keep the shift valid: entry 58 of a 64-bit
    // input shifts by 6. The first entry ends up as the highest of the n output bits.
    uint64_t out = 0;
    for (int i = 0; i < n; ++i)
        out = (out << 1) | ((in >> (inBits - table[i])) & 1);
    return out;
}

uint32_t feistel(uint32_t r, uint64_t subkey)
{
    uint64_t x = permute(r, kE, 48, 32) ^ subkey;
    uint32_t s = 0;
    for (int box = 0; box < 8; ++box)
    {
        unsigned six = static_cast<unsigned>((x >> (42 - 6 * box)) & 0x3F);
        // The outer two bits pick the row and the middle four the column. For six = 45 (101101)
        // the row is 3 and the column 6, so box 0 reads entry 54, which is 1.
        unsigned row = ((six >> 4) & 2) | (six & 1);
        unsigned col = (six >> 1) & 0xF;
        s = (s << 4) | kS[box][row * 16 + col];
    }
    return static_cast<uint32_t>(permute(s, kP, 32, 32));
}
}  // namespace

// The input is read completely before out is written, so in and out may be the same buffer.
void DesEncrypt(const unsigned char key[8], const unsigned char in[8], unsigned char out[8])
{
    uint64_t k = 0, block = 0;
    for (int i = 0; i < 8; ++i)
    {
        k = (k << 8) | key[i];
        block = (block << 8) | in[i];
    }
    uint64_t cd = permute(k, kPC1, 56, 64);
    uint32_t c = static_cast<uint32_t>(cd >> 28) & 0x0FFFFFFF;
    uint32_t d = static_cast<uint32_t>(cd) & 0x0FFFFFFF;
    uint64_t subkeys[16];
    for (int round = 0; round < 16; ++round)
    {
        for (int s = 0; s < kShifts[round]; ++s)
        {
            // A rotation within 28 bits: the top bit returns at the bottom, and the mask removes
            // what spilled into bit 28.
            c = ((c << 1) | (c >> 27)) & 0x0FFFFFFF;
            d = ((d << 1) | (d >> 27)) & 0x0FFFFFFF;
        }
        subkeys[round] = permute((static_cast<uint64_t>(c) << 28) | d, kPC2, 48, 56);
    }

    uint64_t ip = permute(block, kIP, 64, 64);
    uint32_t l = static_cast<uint32_t>(ip >> 32), r = static_cast<uint32_t>(ip);
    for (int round = 0; round < 16; ++round)
    {
        // Held in a temporary because l must still receive the old r.
        uint32_t next = l ^ feistel(r, subkeys[round]);
        l = r;
        r = next;
    }
    // The halves are joined with r first, undoing the swap made by the last round.
    uint64_t result = permute((static_cast<uint64_t>(r) << 32) | l, kFP, 64, 64);
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<unsigned char>(result >> (56 - 8 * i));

    TQSecureWipe(subkeys, sizeof subkeys);
    TQSecureWipe(&k, sizeof k);
    TQSecureWipe(&cd, sizeof cd);
}
}  // namespace keygen
