// The card key indexes: the key-pair range list of [InitKeypairsNum] and the
// choice of a free index against the container table.
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "TQAlgIds.h"
#include "TQBytes.h"
#include "TQResultCodes.h"
#include "core/KernelConfig.h"
#include "core/TokenHelp.h"
#include "core/TokenHelpSupport.h"

using namespace tokenhelp;

namespace
{
// Set through SetContainerTableReader. While it is null, FindAvailableKeyIndex fails unless the
// container count is 0.
TokenHelp::PFN_ReadContainerTable g_pfnReadContainerTable = nullptr;

bool sameName(const std::string& a, const std::string& b)
{
    return Lower(a.c_str()) == Lower(b.c_str());
}
}  // namespace

void TokenHelp::SetContainerTableReader(PFN_ReadContainerTable reader)
{
    g_pfnReadContainerTable = reader;
}

// Answers the lowest index that no used container record names and that taken, when given, does
// not claim. *index is written only on success.
unsigned long TokenHelp::FindAvailableKeyIndex(CTQDevice* device, unsigned long algId,
                                               unsigned long bits, unsigned long* index,
                                               PFN_IndexTaken taken)
{
    if ((algId != TQ_ALG_SM2 && algId != TQ_ALG_RSA) || index == nullptr)
        return TQ_ERROR_INVALID_ARG;
    try
    {
        unsigned long first = 1, last = TQ_MAX_KEY_INDEX;
        // Mode 0 confines the search to the configured range of the key type, whose name is built
        // from algorithm and bits: RSA with 2048 gives "RSA2048", SM2 with 256 gives "SM2256". In
        // other modes any index from 1 to TQ_MAX_KEY_INDEX will do.
        if (g_ulGenKeyMode == 0)
        {
            std::string type = (algId == TQ_ALG_SM2 ? "SM2" : "RSA") + std::to_string(bits);
            if (GetKeyPairIndexRange(type.c_str(), &first, &last) != 0)
                return TQ_ERROR_ALL_ONES;
        }

        const unsigned long count = g_ulMaxContainerCount;
        std::vector<unsigned char> table(count * TQ_CONTAINER_RECORD_LEN);
        if (count > 0 && (g_pfnReadContainerTable == nullptr ||
                          g_pfnReadContainerTable(device, table.data(),
                                                  static_cast<unsigned long>(table.size())) != 0))
            return TQ_ERROR_READ_CONTAINER_TABLE;

        // An empty range has last below first, so the loop does not run and the answer is
        // TQ_ERROR_NO_KEY_INDEX.
        for (unsigned long candidate = first; candidate <= last; ++candidate)
        {
            if (candidate > TQ_MAX_KEY_INDEX)
                break;
            bool held = false;
            for (unsigned long r = 0; r < count && !held; ++r)
            {
                const unsigned char* rec = table.data() + r * TQ_CONTAINER_RECORD_LEN;
                if (TQGetLE32(rec + 264) == 0xFFFFFFFFu)
                    continue;
                // Signature, exchange and CA certificate indexes share one number space, so a
                // match in any of the three words rules the candidate out.
                held = TQGetLE32(rec + 268) == candidate || TQGetLE32(rec + 272) == candidate ||
                       TQGetLE32(rec + 276) == candidate;
            }
            // Asked after the table, and only for candidates the table leaves free.
            if (!held && taken != nullptr)
                held = taken(device, candidate);
            if (!held)
            {
                *index = candidate;
                return 0;
            }
        }
        return TQ_ERROR_NO_KEY_INDEX;
    }
    catch (const std::bad_alloc&)
    {
        return TQ_ERROR_MEMORY;
    }
}

// Ranges follow one another from index 1 in configured order. With RSA1024 = 4, RSA2048 = 4 and
// SM2256 = 2, RSA2048 gets 5 to 8 and SM2256 gets 9 to 10. Reordering the entries therefore
// changes which indexes belong to a type.
unsigned long TokenHelp::GetKeyPairIndexRange(const char* name, unsigned long* first,
                                              unsigned long* last)
{
    if (name == nullptr || first == nullptr || last == nullptr)
        return TQ_ERROR_ALL_ONES;
    unsigned long start = 1;
    for (const KeyPairRange& entry : GetKeyPairRanges())
    {
        if (sameName(entry.name, name))
        {
            *first = start;
            *last = start + entry.count - 1;  // below first for an empty range
            return 0;
        }
        start += entry.count;
    }
    return TQ_ERROR_ALL_ONES;
}

// The reverse of GetKeyPairIndexRange: in the example there, index 7 gives RSA2048. Index 0
// belongs to no range, and an empty range matches no index.
unsigned long TokenHelp::GetKeyPairTypeByIndex(unsigned long index, std::string* name)
{
    if (name == nullptr || index == 0)
        return TQ_ERROR_ALL_ONES;
    unsigned long start = 1;
    for (const KeyPairRange& entry : GetKeyPairRanges())
    {
        if (index >= start && index < start + entry.count)
        {
            *name = entry.name;
            return 0;
        }
        start += entry.count;
    }
    return TQ_ERROR_ALL_ONES;
}

// Splits the range name into a three-letter algorithm, in any case, and the bits after it:
// "SM2256" gives SM2 and 256. A name under four characters has no room for bits and is refused.
unsigned long TokenHelp::GetKeyAttrByKeyIndex(unsigned long index, unsigned long* algId,
                                              unsigned long* bits)
{
    std::string name;
    if (algId == nullptr || bits == nullptr || GetKeyPairTypeByIndex(index, &name) != 0 ||
        name.size() < 4)
        return TQ_ERROR_ALL_ONES;
    std::string alg = Lower(name.substr(0, 3).c_str());
    if (alg == "rsa")
        *algId = TQ_ALG_RSA;
    else if (alg == "sm2")
        *algId = TQ_ALG_SM2;
    else
        return TQ_ERROR_ALL_ONES;
    *bits = strtoul(name.c_str() + 3, nullptr, 10);
    return 0;
}
