/*
 * Turns the text of a certificate-request list into checked RequestGroup records, and packs a raw
 * SM2 signature as DER. A list is cut by SplitList and a group by Fields; the four fields then go
 * through the tables in Lookup, which fills the record. Fields given apart go straight to Lookup,
 * so both ways accept the same names. The public readers reset their output first and again on
 * failure, so a caller never sees a half-filled result.
 */
#include "RequestGroups.h"

#include <algorithm>

#include "RequestKeys.h"

namespace kfbtext
{
namespace
{
const int kOk = 0, kParam = 105, kGroup = 1009;

// The fields between '|', consecutive ones counting as one.
std::vector<std::string> Fields(const std::string& group)
{
    std::vector<std::string> fields;
    size_t from = 0;
    while (from < group.size())
    {
        size_t at = group.find('|', from);
        if (at == std::string::npos)
            at = group.size();
        // An empty field is dropped, not kept as an empty string: "a||b|c" gives three fields and
        // so fails the count of four.
        if (at > from)
            fields.push_back(group.substr(from, at - from));
        from = at + 1;
    }
    return fields;
}

// Needs four fields and a zeroed g: a name missing from its table leaves its id at 0, which the
// return then refuses.
bool Lookup(const std::vector<std::string>& f, RequestGroup* g)
{
    const struct
    {
        const char* name;
        unsigned long alg, bits;
    } algs[] = {{"RSA1024", 0x20000, 1024}, {"RSA2048", 0x20000, 2048}, {"SM2", 0x10000, 256}};
    const struct
    {
        const char* name;
        unsigned long id;
    } hashes[] = {{"SHA1", 4}, {"SHA256", 5}, {"SHA384", 6}, {"SHA512", 7}, {"SM3", 16}},
      usages[] = {{"1", 2}, {"2", 4}, {"3", 8}};
    for (const auto& a : algs)
        if (f[1] == a.name)
        {
            g->alg = a.alg;
            g->bits = a.bits;
        }
    for (const auto& h : hashes)
        if (f[2] == h.name)
            g->hashId = h.id;
    for (const auto& u : usages)
        if (f[3] == u.name)
            g->usage = u.id;
    g->dn = f[0];
    // The request's signature: SM2 signs with SM3, RSA with the SHA family.
    const bool fits = (g->alg == 0x10000) == (g->hashId == 16);
    // fits is not enough alone: an unknown algorithm with SHA256 makes both of its sides false and
    // so equal; the zero checks catch that.
    return g->alg != 0 && g->hashId != 0 && g->usage != 0 && fits;
}

void Integer(const unsigned char* v, std::vector<unsigned char>* out)
{
    size_t skip = 0;
    // Stops at the last byte, so a value of zero still has one, and keeps a zero before a byte of
    // 0x80 or more as the sign byte: 00 00 90 ... loses one byte and gets length 31.
    while (skip < 31 && v[skip] == 0 && v[skip + 1] < 0x80)
        ++skip;
    const bool pad = v[skip] >= 0x80;
    out->push_back(0x02);
    out->push_back(static_cast<unsigned char>(32 - skip + (pad ? 1 : 0)));
    if (pad)
        out->push_back(0x00);
    out->insert(out->end(), v + skip, v + 32);
}
}  // namespace

namespace
{
int ReadGroup(const std::string& group, RequestGroup* g)
{
    if (group.size() > kMaxRequestGroup)
        return kParam;
    std::vector<std::string> f = Fields(group);
    if (f.empty())
        return kParam;
    if (f.size() != 4)
        return kGroup;
    return Lookup(f, g) ? kOk : kParam;
}

int ReadGroups(const std::string& list, std::vector<RequestGroup>* groups)
{
    if (list.empty() || list.size() > kMaxRequestList)
        return kParam;
    // A list ending in "||" has an empty last part and fails with 105.
    for (const std::string& group : SplitList(list))
    {
        RequestGroup g;
        const int rc = ReadGroup(group, &g);
        if (rc != kOk)
            return rc;
        groups->push_back(g);
    }
    return kOk;
}
}  // namespace

int ReadRequestGroup(const std::string& group, RequestGroup* g)
{
    *g = RequestGroup();
    const int rc = ReadGroup(group, g);
    if (rc != kOk)
        *g = RequestGroup();
    return rc;
}

bool RequestGroupOf(const std::string& dn, const std::string& alg, const std::string& hash,
                    const std::string& usage, RequestGroup* g)
{
    *g = RequestGroup();
    if (dn.empty() || dn.size() > kMaxRequestGroup || !Lookup({dn, alg, hash, usage}, g))
    {
        *g = RequestGroup();
        return false;
    }
    return true;
}

int ReadRequestGroups(const std::string& list, std::vector<RequestGroup>* groups)
{
    groups->clear();
    const int rc = ReadGroups(list, groups);
    if (rc != kOk)
        groups->clear();
    return rc;
}

std::vector<unsigned char> Sm2SignatureDer(const unsigned char* rs)
{
    std::vector<unsigned char> body;
    Integer(rs, &body);
    Integer(rs + 32, &body);
    std::vector<unsigned char> der(2 + body.size());
    der[0] = 0x30;
    // One length byte is enough: two integers of at most 2 + 33 bytes make a body of at most 70,
    // below the 128 where the long form starts.
    der[1] = static_cast<unsigned char>(body.size());
    std::copy(body.begin(), body.end(), der.begin() + 2);
    return der;
}
}  // namespace kfbtext
