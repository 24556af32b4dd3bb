// The two key blob forms whole, or none: what the fuzz targets of the bank's
// request and certificate keys check every blob against.
#ifndef KFB_FUZZ_BLOB_CHECK_H
#define KFB_FUZZ_BLOB_CHECK_H

#include <cstdlib>
#include <cstring>
#include <vector>

inline void CheckKeyBlob(const std::vector<unsigned char>& b)
{
    if (b.empty())
        return;
    const bool sm2 = b.size() == 68 && b[0] == 0 && b[1] == 0x20 && b[34] == 0 && b[35] == 0x20;
    const size_t n = b.size() > 2 ? (static_cast<size_t>(b[0]) << 8 | b[1]) : 0;
    const bool rsa = (n == 128 || n == 256) && b.size() == n + 7 &&
                     memcmp(b.data() + 2 + n, "\x00\x03\x01\x00\x01", 5) == 0;
    if (!sm2 && !rsa)
        abort();
}

#endif
