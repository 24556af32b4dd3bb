#include "des/TriDes.h"

#include <utility>

#include "TQBytes.h"
#include "TQWipe.h"

// The tables of FIPS 46-3, bit 1 being the most significant bit of the first
// byte. The key schedule reads PC-1, PC-2 and the shifts bit by bit. The
// rounds use the same tables in a faster form made from them at compile
// time: S-boxes and P combined into eight tables of 64 words, E as two
// rotations of the right half, and IP and its inverse as exchanges of bit
// groups, each checked against the table below when this file compiles.
namespace
{
constexpr unsigned char kIP[64] = {
    58, 50, 42, 34, 26, 18, 10, 2,  60, 52, 44, 36, 28, 20, 12, 4,  62, 54, 46, 38, 30, 22,
    14, 6,  64, 56, 48, 40, 32, 24, 16, 8,  57, 49, 41, 33, 25, 17, 9,  1,  59, 51, 43, 35,
    27, 19, 11, 3,  61, 53, 45, 37, 29, 21, 13, 5,  63, 55, 47, 39, 31, 23, 15, 7,
};

constexpr unsigned char kIPInverse[64] = {
    40, 8,  48, 16, 56, 24, 64, 32, 39, 7,  47, 15, 55, 23, 63, 31, 38, 6,  46, 14, 54, 22,
    62, 30, 37, 5,  45, 13, 53, 21, 61, 29, 36, 4,  44, 12, 52, 20, 60, 28, 35, 3,  43, 11,
    51, 19, 59, 27, 34, 2,  42, 10, 50, 18, 58, 26, 33, 1,  41, 9,  49, 17, 57, 25,
};

constexpr unsigned char kE[48] = {
    32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11, 12, 13, 12, 13, 14, 15, 16, 17,
    16, 17, 18, 19, 20, 21, 20, 21, 22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1,
};

constexpr unsigned char kP[32] = {
    16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
    2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25,
};

constexpr unsigned char kPC1[56] = {
    57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
    35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
    46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4,
};

constexpr unsigned char kPC2[48] = {
    14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,  26, 8,  16, 7,  27, 20, 13, 2,
    41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32,
};

constexpr unsigned char kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

constexpr unsigned char kS[8][4][16] = {
    {{14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7},
     {0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11, 9, 5, 3, 8},
     {4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0},
     {15, 12, 8, 2, 4, 9, 1, 7, 5, 11, 3, 14, 10, 0, 6, 13}},
    {{15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10},
     {3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10, 6, 9, 11, 5},
     {0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15},
     {13, 8, 10, 1, 3, 15, 4, 2, 11, 6, 7, 12, 0, 5, 14, 9}},
    {{10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8},
     {13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14, 12, 11, 15, 1},
     {13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7},
     {1, 10, 13, 0, 6, 9, 8, 7, 4, 15, 14, 3, 11, 5, 2, 12}},
    {{7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15},
     {13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12, 1, 10, 14, 9},
     {10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4},
     {3, 15, 0, 6, 10, 1, 13, 8, 9, 4, 5, 11, 12, 7, 2, 14}},
    {{2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9},
     {14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10, 3, 9, 8, 6},
     {4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14},
     {11, 8, 12, 7, 1, 14, 2, 13, 6, 15, 0, 9, 10, 4, 5, 3}},
    {{12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11},
     {10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14, 0, 11, 3, 8},
     {9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6},
     {4, 3, 2, 12, 9, 5, 15, 10, 11, 14, 1, 7, 6, 0, 8, 13}},
    {{4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1},
     {13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12, 2, 15, 8, 6},
     {1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2},
     {6, 11, 13, 8, 1, 4, 10, 7, 9, 5, 0, 15, 14, 2, 3, 12}},
    {{13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7},
     {1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11, 0, 14, 9, 2},
     {7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8},
     {2, 1, 14, 7, 4, 10, 8, 13, 15, 12, 9, 0, 3, 5, 6, 11}},
};

constexpr uint32_t Rotl(uint32_t x, unsigned n)
{
    return (x << n) | (x >> (32 - n));
}

constexpr uint32_t Rotr(uint32_t x, unsigned n)
{
    return (x >> n) | (x << (32 - n));
}

// ---- checks of the tables as transcribed ----

template <size_t N>
constexpr bool IsPermutation(const unsigned char (&t)[N], unsigned range)
{
    bool seen[65] = {};
    for (size_t i = 0; i < N; ++i)
    {
        if (t[i] < 1 || t[i] > range || seen[t[i]])
            return false;
        seen[t[i]] = true;
    }
    return true;
}

constexpr bool SBoxRowsArePermutations()
{
    for (int j = 0; j < 8; ++j)
        for (int row = 0; row < 4; ++row)
        {
            bool seen[16] = {};
            for (int col = 0; col < 16; ++col)
            {
                if (seen[kS[j][row][col]])
                    return false;
                seen[kS[j][row][col]] = true;
            }
        }
    return true;
}

// E takes, for S-box j, the bits 4j to 4j + 5 of the right half (bit 0 being
// bit 32): the rounds read them as the low six bits of the bytes of the half
// rotated (see Round).
constexpr bool EIsTheRotatedWindows()
{
    for (int j = 0; j < 8; ++j)
        for (int m = 0; m < 6; ++m)
            if (kE[6 * j + m] != (4 * j + m + 31) % 32 + 1)
                return false;
    return true;
}

static_assert(IsPermutation(kIP, 64) && IsPermutation(kIPInverse, 64), "IP");
static_assert(IsPermutation(kP, 32), "P");
static_assert(IsPermutation(kPC2, 56), "PC-2");
static_assert(SBoxRowsArePermutations(), "S-boxes");
static_assert(EIsTheRotatedWindows(), "E");

// PC-1 selects the 56 bits that are not parity bits (8, 16, ..., 64).
constexpr bool PC1SkipsParity()
{
    bool seen[65] = {};
    for (unsigned char b : kPC1)
    {
        if (b < 1 || b > 64 || b % 8 == 0 || seen[b])
            return false;
        seen[b] = true;
    }
    return true;
}
static_assert(PC1SkipsParity(), "PC-1");

// ---- S-boxes with P ----

struct SpTables
{
    uint32_t t[8][64];
};

// Entry x of table j: the output of S-box j for the six input bits x, put in
// its place among the 32 bits and permuted by P, rotated left by one bit as
// the halves are kept during the rounds.
constexpr SpTables MakeSp()
{
    SpTables sp{};
    for (int j = 0; j < 8; ++j)
        for (int x = 0; x < 64; ++x)
        {
            int row = ((x >> 4) & 2) | (x & 1);
            int col = (x >> 1) & 15;
            uint32_t pre = static_cast<uint32_t>(kS[j][row][col]) << (28 - 4 * j);
            uint32_t out = 0;
            for (int i = 0; i < 32; ++i)
                if ((pre >> (32 - kP[i])) & 1)
                    out |= 1u << (31 - i);
            sp.t[j][x] = Rotl(out, 1);
        }
    return sp;
}

constexpr SpTables kSp = MakeSp();

// ---- IP and its inverse ----

constexpr void Exchange(uint32_t& a, uint32_t& b, unsigned shift, uint32_t mask)
{
    uint32_t t = ((a >> shift) ^ b) & mask;
    b ^= t;
    a ^= t << shift;
}

// The block's words (first four bytes, last four, big-endian) to L0 and R0,
// each rotated left by one bit.
constexpr void InitialPermutation(uint32_t& l, uint32_t& r)
{
    Exchange(l, r, 4, 0x0F0F0F0F);
    Exchange(l, r, 16, 0x0000FFFF);
    Exchange(r, l, 2, 0x33333333);
    Exchange(r, l, 8, 0x00FF00FF);
    r = Rotl(r, 1);
    uint32_t t = (l ^ r) & 0xAAAAAAAA;
    l ^= t;
    r ^= t;
    l = Rotl(l, 1);
}

// The steps above undone: the pre-output block (two words rotated left by
// one bit) to the output block's words.
constexpr void FinalPermutation(uint32_t& l, uint32_t& r)
{
    l = Rotr(l, 1);
    uint32_t t = (l ^ r) & 0xAAAAAAAA;
    l ^= t;
    r ^= t;
    r = Rotr(r, 1);
    Exchange(r, l, 8, 0x00FF00FF);
    Exchange(r, l, 2, 0x33333333);
    Exchange(l, r, 16, 0x0000FFFF);
    Exchange(l, r, 4, 0x0F0F0F0F);
}

// Output bit i is input bit t[i].
constexpr uint64_t Permute(uint64_t x, const unsigned char (&t)[64])
{
    uint64_t out = 0;
    for (int i = 0; i < 64; ++i)
        if ((x >> (64 - t[i])) & 1)
            out |= uint64_t(1) << (63 - i);
    return out;
}

// Both are linear in the bits, so the 64 single bits show them whole.
constexpr bool PermutationsMatchTables()
{
    for (int i = 0; i < 64; ++i)
    {
        uint64_t x = uint64_t(1) << i;
        uint32_t l = static_cast<uint32_t>(x >> 32), r = static_cast<uint32_t>(x);
        InitialPermutation(l, r);
        if (((uint64_t(Rotr(l, 1)) << 32) | Rotr(r, 1)) != Permute(x, kIP))
            return false;
        l = Rotl(static_cast<uint32_t>(x >> 32), 1);
        r = Rotl(static_cast<uint32_t>(x), 1);
        FinalPermutation(l, r);
        if (((uint64_t(l) << 32) | r) != Permute(x, kIPInverse))
            return false;
    }
    return true;
}
static_assert(PermutationsMatchTables(), "IP and its inverse");

// ---- rounds ----

// l ^= f(r, K) for the round's two subkey words. The groups of E for the
// S-boxes 1, 3, 5, 7 are the low six bits of the bytes of r rotated right by
// four (r itself being R rotated left by one), those for 2, 4, 6, 8 the low
// six bits of the bytes of r.
inline void Round(uint32_t& l, uint32_t r, uint32_t k0, uint32_t k1)
{
    uint32_t w = Rotr(r, 4) ^ k0;
    uint32_t f = kSp.t[0][(w >> 24) & 63] ^ kSp.t[2][(w >> 16) & 63] ^ kSp.t[4][(w >> 8) & 63] ^
                 kSp.t[6][w & 63];
    w = r ^ k1;
    f ^= kSp.t[1][(w >> 24) & 63] ^ kSp.t[3][(w >> 16) & 63] ^ kSp.t[5][(w >> 8) & 63] ^
         kSp.t[7][w & 63];
    l ^= f;
}

// The 16 rounds on (L0, R0); afterwards (l, r) is the pre-output (R16, L16),
// which is also the (L0, R0) of a following DES.
template <bool Encrypt>
inline void Rounds(uint32_t& l, uint32_t& r, const DES_SUBKEYS& k)
{
    const uint32_t* w = k.word;
    if (Encrypt)
    {
        for (int i = 0; i < 32; i += 4)
        {
            Round(l, r, w[i], w[i + 1]);
            Round(r, l, w[i + 2], w[i + 3]);
        }
    }
    else
    {
        for (int i = 30; i > 0; i -= 4)
        {
            Round(l, r, w[i], w[i + 1]);
            Round(r, l, w[i - 2], w[i - 1]);
        }
    }
    std::swap(l, r);
}

// The subkey tables of one call, wiped when it returns.
template <int N>
struct Schedule
{
    DES_SUBKEYS k[N];

    explicit Schedule(const unsigned char* key)
    {
        for (int i = 0; i < N; ++i)
            DESsubkey(&k[i], key + 8 * i);
    }
    ~Schedule() { TQSecureWipe(k, sizeof k); }
    Schedule(const Schedule&) = delete;
    Schedule& operator=(const Schedule&) = delete;
};

// The working values of a loop, wiped when it ends.
struct Work
{
    uint32_t l = 0, r = 0;    // the block
    uint32_t cl = 0, cr = 0;  // the chaining value
    ~Work() { TQSecureWipe(this, sizeof *this); }
};

// Applies block(l, r) (whole DES or triple DES, IP to inverse IP) to every
// whole block.
template <typename Block>
void Ecb(size_t len, const unsigned char* in, unsigned char* out, Block block)
{
    Work w;
    for (size_t n = len / 8; n > 0; --n, in += 8, out += 8)
    {
        w.l = TQGetBE32(in);
        w.r = TQGetBE32(in + 4);
        block(w.l, w.r);
        TQPutBE32(out, w.l);
        TQPutBE32(out + 4, w.r);
    }
}

template <typename Block>
void CbcEncrypt(size_t len, const unsigned char* in, unsigned char* out, unsigned char iv[8],
                Block block)
{
    if (len < 8)
        return;
    Work w;
    w.cl = TQGetBE32(iv);
    w.cr = TQGetBE32(iv + 4);
    for (size_t n = len / 8; n > 0; --n, in += 8, out += 8)
    {
        w.l = TQGetBE32(in) ^ w.cl;
        w.r = TQGetBE32(in + 4) ^ w.cr;
        block(w.l, w.r);
        w.cl = w.l;
        w.cr = w.r;
        TQPutBE32(out, w.l);
        TQPutBE32(out + 4, w.r);
    }
    TQPutBE32(iv, w.cl);
    TQPutBE32(iv + 4, w.cr);
}

template <typename Block>
void CbcDecrypt(size_t len, const unsigned char* in, unsigned char* out, unsigned char iv[8],
                Block block)
{
    if (len < 8)
        return;
    Work w;
    w.cl = TQGetBE32(iv);
    w.cr = TQGetBE32(iv + 4);
    for (size_t n = len / 8; n > 0; --n, in += 8, out += 8)
    {
        // Read before writing: the output may be the input.
        uint32_t yl = TQGetBE32(in), yr = TQGetBE32(in + 4);
        w.l = yl;
        w.r = yr;
        block(w.l, w.r);
        TQPutBE32(out, w.l ^ w.cl);
        TQPutBE32(out + 4, w.r ^ w.cr);
        w.cl = yl;
        w.cr = yr;
    }
    TQPutBE32(iv, w.cl);
    TQPutBE32(iv + 4, w.cr);
}

template <bool Encrypt>
struct Single
{
    const DES_SUBKEYS& k;
    void operator()(uint32_t& l, uint32_t& r) const
    {
        InitialPermutation(l, r);
        Rounds<Encrypt>(l, r, k);
        FinalPermutation(l, r);
    }
};

// E_K3(D_K2(E_K1(x))) or D_K1(E_K2(D_K3(y))): the permutations between the
// three cancel.
template <bool Encrypt>
struct Triple
{
    const DES_SUBKEYS& k1;
    const DES_SUBKEYS& k2;
    const DES_SUBKEYS& k3;
    void operator()(uint32_t& l, uint32_t& r) const
    {
        InitialPermutation(l, r);
        if (Encrypt)
        {
            Rounds<true>(l, r, k1);
            Rounds<false>(l, r, k2);
            Rounds<true>(l, r, k3);
        }
        else
        {
            Rounds<false>(l, r, k3);
            Rounds<true>(l, r, k2);
            Rounds<false>(l, r, k1);
        }
        FinalPermutation(l, r);
    }
};

void TripleEcb(int mode, const DES_SUBKEYS& k1, const DES_SUBKEYS& k2, const DES_SUBKEYS& k3,
               size_t len, const unsigned char* in, unsigned char* out)
{
    if (mode == DES_ENCRYPT)
        Ecb(len, in, out, Triple<true>{k1, k2, k3});
    else
        Ecb(len, in, out, Triple<false>{k1, k2, k3});
}
}  // namespace

void Byte8_Bit64(unsigned char bits[64], const unsigned char in[8])
{
    for (int i = 0; i < 64; ++i)
        bits[i] = (in[i / 8] >> (7 - i % 8)) & 1;
}

void DESsubkey(DES_SUBKEYS* subkeys, const unsigned char key[8])
{
    unsigned char bits[64];
    unsigned char cd[56];  // C (28 bits) then D (28 bits)
    unsigned char k[48];
    Byte8_Bit64(bits, key);
    for (int i = 0; i < 56; ++i)
        cd[i] = bits[kPC1[i] - 1];
    for (int round = 0; round < 16; ++round)
    {
        for (int s = 0; s < kShifts[round]; ++s)
        {
            unsigned char c0 = cd[0], d0 = cd[28];
            for (int i = 0; i < 27; ++i)
            {
                cd[i] = cd[i + 1];
                cd[28 + i] = cd[29 + i];
            }
            cd[27] = c0;
            cd[55] = d0;
        }
        for (int i = 0; i < 48; ++i)
            k[i] = cd[kPC2[i] - 1];
        uint32_t g[8];
        for (int j = 0; j < 8; ++j)
        {
            g[j] = 0;
            for (int m = 0; m < 6; ++m)
                g[j] = (g[j] << 1) | k[6 * j + m];
        }
        subkeys->word[2 * round] = g[0] << 24 | g[2] << 16 | g[4] << 8 | g[6];
        subkeys->word[2 * round + 1] = g[1] << 24 | g[3] << 16 | g[5] << 8 | g[7];
        TQSecureWipe(g, sizeof g);
    }
    TQSecureWipe(bits, sizeof bits);
    TQSecureWipe(cd, sizeof cd);
    TQSecureWipe(k, sizeof k);
}

void DEScrypt(const DES_SUBKEYS* subkeys, unsigned char out[8], const unsigned char in[8],
              int direction)
{
    if (direction == DES_ENCRYPT)
        Ecb(8, in, out, Single<true>{*subkeys});
    else
        Ecb(8, in, out, Single<false>{*subkeys});
}

void DESencrypt(const DES_SUBKEYS* subkeys, unsigned char out[8], const unsigned char in[8])
{
    DEScrypt(subkeys, out, in, DES_ENCRYPT);
}

void DESdecrypt(const DES_SUBKEYS* subkeys, unsigned char out[8], const unsigned char in[8])
{
    DEScrypt(subkeys, out, in, DES_DECRYPT);
}

void DesECB(int mode, const unsigned char key[8], size_t len, const unsigned char* in,
            unsigned char* out)
{
    if (len < 8)
        return;
    Schedule<1> s(key);
    if (mode == DES_ENCRYPT)
        Ecb(len, in, out, Single<true>{s.k[0]});
    else
        Ecb(len, in, out, Single<false>{s.k[0]});
}

void DesCBC(int mode, const unsigned char key[8], size_t len, const unsigned char* in,
            unsigned char* out, unsigned char iv[8])
{
    if (len < 8)
        return;
    Schedule<1> s(key);
    if (mode == DES_ENCRYPT)
        CbcEncrypt(len, in, out, iv, Single<true>{s.k[0]});
    else
        CbcDecrypt(len, in, out, iv, Single<false>{s.k[0]});
}

void TriDesECB(int mode, const unsigned char key[24], size_t len, const unsigned char* in,
               unsigned char* out)
{
    if (len < 8)
        return;
    Schedule<3> s(key);
    TripleEcb(mode, s.k[0], s.k[1], s.k[2], len, in, out);
}

void TriDesCBC(int mode, const unsigned char key[24], size_t len, const unsigned char* in,
               unsigned char* out, unsigned char iv[8])
{
    if (len < 8)
        return;
    Schedule<3> s(key);
    if (mode == DES_ENCRYPT)
        CbcEncrypt(len, in, out, iv, Triple<true>{s.k[0], s.k[1], s.k[2]});
    else
        CbcDecrypt(len, in, out, iv, Triple<false>{s.k[0], s.k[1], s.k[2]});
}

void TriDes_112ECB(int mode, const unsigned char key[16], size_t len, const unsigned char* in,
                   unsigned char* out)
{
    if (len < 8)
        return;
    Schedule<2> s(key);
    TripleEcb(mode, s.k[0], s.k[1], s.k[0], len, in, out);
}
