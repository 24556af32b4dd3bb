// The public key of a certificate request, the blob lists of the key's
// attestation and the request lists of certificate requests, any bytes: the
// first byte chooses the reader. A blob is one of the two forms whole; a
// list's blobs lie inside it, each of the length its first two bytes give,
// joined by "||" and ending at the list's end; a request list read gives
// only groups of the table's values, and one refused gives none.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "BlobCheck.h"
#include "RequestGroups.h"
#include "RequestKeys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const unsigned char* bytes = data + 1;
    const size_t len = size - 1;
    // An exact copy, so that a read past the end is one past the input.
    std::vector<unsigned char> input(bytes, bytes + len);
    if (data[0] % 3 == 2)
    {
        std::vector<kfbtext::RequestGroup> groups;
        const int rc = kfbtext::ReadRequestGroups(std::string(input.begin(), input.end()), &groups);
        if ((rc == 0) == groups.empty() || (rc != 0 && rc != 105 && rc != 1009))
            abort();
        for (const kfbtext::RequestGroup& g : groups)
            if (g.dn.empty() || g.dn.find('|') != std::string::npos ||
                (g.alg == 0x10000) != (g.bits == 256) ||
                (g.usage != 2 && g.usage != 4 && g.usage != 8))
                abort();
        return 0;
    }
    if (data[0] % 3 == 0)
    {
        std::vector<unsigned char> blob;
        if (kfbtext::PubkeyFromRequest(input.data(), input.size(), &blob))
        {
            if (blob.empty())
                abort();
            CheckKeyBlob(blob);
        }
        else if (!blob.empty())
            abort();
        return 0;
    }
    std::vector<std::pair<size_t, size_t>> blobs;
    if (!kfbtext::SplitBlobList(input.data(), input.size(), &blobs))
        return 0;
    size_t expect = 0;
    for (const auto& b : blobs)
    {
        if (b.first != expect || b.second > len - b.first ||
            kfbtext::BlobLength(input.data() + b.first, b.second) != b.second)
            abort();
        expect = b.first + b.second;
        if (expect < len)
        {
            if (len - expect < 2 || input[expect] != '|' || input[expect + 1] != '|')
                abort();
            expect += 2;
        }
    }
    if (expect != len)
        abort();
    return 0;
}
