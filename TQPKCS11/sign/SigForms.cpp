/*
 * Builds and takes apart the byte layouts around RSA and SM2 signatures, working only on the
 * caller's buffers and keeping no state. The RSA side recognises a DigestInfo and writes or strips
 * type-1 padding; the SM2 side converts between r || s and DER, with readInteger decoding one half
 * at a time. Lengths are tested before the bytes they cover are read, and the order of those tests
 * matters.
 */
#include "sign/SigForms.h"

#include <cstring>

namespace
{
struct DigestInfoPrefix
{
    const CK_BYTE* bytes;
    CK_ULONG len;
    CK_ULONG digest;
};

const CK_BYTE kMd5[] = {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48,
                        0x86, 0xF7, 0x0D, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
const CK_BYTE kSha1[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                         0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
const CK_BYTE kSha256[] = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                           0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
const CK_BYTE kSha384[] = {0x30, 0x41, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                           0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
const CK_BYTE kSha512[] = {0x30, 0x51, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                           0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};

// Prefix, its length and the length of the digest that must follow it; a further digest needs only
// a row here.
const DigestInfoPrefix kPrefixes[] = {
    {kMd5, sizeof kMd5, 16},       {kSha1, sizeof kSha1, 20},     {kSha256, sizeof kSha256, 32},
    {kSha384, sizeof kSha384, 48}, {kSha512, sizeof kSha512, 64},
};

// One INTEGER at p (avail bytes): its significant bytes right-aligned into
// out[32]; the element's length in *used.
bool readInteger(const CK_BYTE* p, CK_ULONG avail, CK_BYTE out[32], CK_ULONG* used)
{
    if (avail < 3 || p[0] != 0x02)
        return false;
    const CK_ULONG n = p[1];
    // Short-form lengths only: an INTEGER of r or s never needs more.
    if (n == 0 || n > 0x7F || n > avail - 2)
        return false;
    const CK_BYTE* v = p + 2;
    if (v[0] & 0x80)
        return false;  // negative
    // Leading zeros do not count towards the 32 bytes. With n = 33 and a first byte of 00, len
    // becomes 32 and *used is 35; a value of zero ends with len 0 and leaves out all zero.
    CK_ULONG len = n;
    while (len > 0 && *v == 0)
    {
        ++v;
        --len;
    }
    if (len > 32)
        return false;
    memset(out, 0, 32);
    if (len > 0)
        memcpy(out + 32 - len, v, len);
    *used = 2 + n;
    return true;
}
}  // namespace

bool p11_digest_info_digest(const CK_BYTE* data, CK_ULONG len, CK_ULONG* offset,
                            CK_ULONG* digest_len)
{
    if (data == nullptr || offset == nullptr || digest_len == nullptr)
        return false;
    // The exact length is compared first, which keeps memcmp inside data. For SHA-256 that is 19 +
    // 32 = 51 bytes, giving offset 19 and digest length 32.
    for (const DigestInfoPrefix& p : kPrefixes)
        if (len == p.len + p.digest && memcmp(data, p.bytes, p.len) == 0)
        {
            *offset = p.len;
            *digest_len = p.digest;
            return true;
        }
    return false;
}

CK_RV p11_type1_build(const CK_BYTE* data, CK_ULONG len, CK_BYTE* block, CK_ULONG k)
{
    // k < 11 is tested before k - 11 is computed, as the unsigned subtraction would wrap. The
    // limit leaves at least eight FF bytes: k = 256 and len = 51 give 202 of them, the 00 at 204
    // and the data from 205.
    if (block == nullptr || (data == nullptr && len > 0) || k < 11 || len > k - 11)
        return CKR_DATA_LEN_RANGE;
    block[0] = 0x00;
    block[1] = 0x01;
    memset(block + 2, 0xFF, k - len - 3);
    block[k - len - 1] = 0x00;
    if (len > 0)
        memcpy(block + k - len, data, len);
    return CKR_OK;
}

CK_RV p11_type1_parse(const CK_BYTE* block, CK_ULONG len, CK_BYTE* out, CK_ULONG* out_len)
{
    if (block == nullptr || out_len == nullptr || len <= 11)
        return CKR_ENCRYPTED_DATA_INVALID;
    if (block[0] != 0x00 || block[1] != 0x01)
        return CKR_ENCRYPTED_DATA_INVALID;
    CK_ULONG i = 2;
    while (i < len && block[i] == 0xFF)
        ++i;
    // The data may be empty: a signature of no bytes is 00 01 FF..FF 00.
    if (i - 2 < 8 || i >= len || block[i] != 0x00)
        return CKR_ENCRYPTED_DATA_INVALID;
    const CK_ULONG n = len - (i + 1);
    if (*out_len < n)
        return CKR_BUFFER_TOO_SMALL;
    if (n > 0)
    {
        if (out == nullptr)
            return CKR_BUFFER_TOO_SMALL;
        memcpy(out, block + i + 1, n);
    }
    *out_len = n;
    return CKR_OK;
}

CK_ULONG p11_sm2_der_write(const CK_BYTE rs[64], CK_BYTE out[P11_SM2_DER_MAX])
{
    CK_BYTE* p = out + 2;
    for (int half = 0; half < 2; ++half)
    {
        const CK_BYTE* v = rs + 32 * half;
        CK_ULONG n = 32;
        // Stops at one byte, so that a zero half is still written as 02 01 00.
        while (n > 1 && *v == 0)
        {
            ++v;
            --n;
        }
        // A set top bit would read as negative, so a 00 goes in front. At worst a half takes 2 +
        // 33 bytes, and two halves with the outer header make 72.
        const bool sign = (*v & 0x80) != 0;
        *p++ = 0x02;
        *p++ = static_cast<CK_BYTE>(n + (sign ? 1 : 0));
        if (sign)
            *p++ = 0x00;
        memcpy(p, v, n);
        p += n;
    }
    const CK_ULONG total = static_cast<CK_ULONG>(p - out);
    out[0] = 0x30;
    out[1] = static_cast<CK_BYTE>(total - 2);
    return total;
}

bool p11_sm2_sig_read(const CK_BYTE* sig, CK_ULONG len, CK_BYTE rs[64])
{
    if (sig == nullptr || rs == nullptr)
        return false;
    // Tried before the DER reading because its halves are raw: one with the top bit set would be
    // refused as negative by readInteger.
    static const CK_BYTE fixedHead[4] = {0x30, 0x44, 0x02, 0x20};
    if (len == 70 && memcmp(sig, fixedHead, 4) == 0 && sig[36] == 0x02 && sig[37] == 0x20)
    {
        memcpy(rs, sig + 4, 32);
        memcpy(rs + 32, sig + 38, 32);
        return true;
    }
    if (len < 2 || sig[0] != 0x30 || sig[1] > 0x7F || sig[1] != len - 2)
        return false;
    CK_ULONG at = 2, used = 0;
    if (!readInteger(sig + at, len - at, rs, &used))
        return false;
    at += used;
    if (!readInteger(sig + at, len - at, rs + 32, &used))
        return false;
    // Bytes left over inside the SEQUENCE make the result false, although rs has been filled by
    // then.
    return at + used == len;
}

bool p11_equal_bytes(const CK_BYTE* a, const CK_BYTE* b, CK_ULONG len)
{
    // Differences are gathered over the whole length without an early exit; volatile keeps the
    // compiler from adding one. Zero length compares equal.
    volatile CK_BYTE acc = 0;
    for (CK_ULONG i = 0; i < len; ++i)
        acc = static_cast<CK_BYTE>(acc | (a[i] ^ b[i]));
    return acc == 0;
}
