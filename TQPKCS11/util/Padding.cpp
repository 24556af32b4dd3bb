/*
 * Writes and checks PKCS padding, in which each pad byte holds the pad count.
 */
#include "util/Padding.h"

#include <cstring>

CK_RV add_pkcs_padding(CK_BYTE* pad, CK_ULONG block, CK_ULONG len, CK_ULONG capacity)
{
    if (pad == nullptr || block == 0 || block > 255)
        return CKR_FUNCTION_FAILED;
    // A whole block is added when len is already a multiple: block 8 gives p = 3 for len 5, but p
    // = 8 for len 16.
    CK_ULONG p = block - (len % block);
    // Subtracting avoids the wrap-around that len + p could have.
    if (len > capacity || p > capacity - len)
        return CKR_FUNCTION_FAILED;
    memset(pad, static_cast<int>(p), p);
    return CKR_OK;
}

CK_RV strip_pkcs_padding(const CK_BYTE* data, CK_ULONG len, CK_ULONG block, CK_ULONG* out_len)
{
    if (data == nullptr || out_len == nullptr || len == 0 || block == 0)
        return CKR_ENCRYPTED_DATA_INVALID;
    CK_ULONG p = data[len - 1];
    if (p == 0 || p > block || p > len)
        return CKR_ENCRYPTED_DATA_INVALID;
    // Every pad byte is compared, without an early exit on the first one that
    // differs.
    CK_BYTE diff = 0;
    for (CK_ULONG i = len - p; i < len; ++i)
        diff |= static_cast<CK_BYTE>(data[i] ^ p);
    // On failure *out_len keeps its old value.
    if (diff != 0)
        return CKR_ENCRYPTED_DATA_INVALID;
    *out_len = len - p;
    return CKR_OK;
}
