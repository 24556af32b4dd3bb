// A small DER reader for the structure checks of the builders' output.
#ifndef TQ_SOFTALG_DER_WALK_H
#define TQ_SOFTALG_DER_WALK_H

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace dw
{
typedef std::vector<unsigned char> Bytes;

struct Node
{
    unsigned char tag = 0;
    Bytes whole;  // tag, length and content
    Bytes content;
    std::vector<Node> kids;  // for constructed tags
    bool ok = true;

    const Node& operator[](size_t i) const
    {
        static Node none;
        none.ok = false;
        return i < kids.size() ? kids[i] : none;
    }
};

// Strict DER: definite minimal lengths; every element within its parent.
inline bool ParseOne(const Bytes& b, size_t* at, size_t end, Node* n, bool strict = true)
{
    size_t p = *at;
    if (end - p < 2)
        return false;
    n->tag = b[p++];
    size_t len = b[p++];
    if (len & 0x80)
    {
        size_t k = len & 0x7F;
        if (k == 0 || k > 4 || end - p < k || (strict && b[p] == 0))
            return false;
        len = 0;
        for (size_t i = 0; i < k; ++i)
            len = (len << 8) | b[p++];
        if (strict && (len < 0x80 || (k > 1 && len < (1UL << (8 * (k - 1))))))
            return false;  // not minimal
    }
    if (end - p < len)
        return false;
    n->content.assign(b.begin() + p, b.begin() + p + len);
    n->whole.assign(b.begin() + *at, b.begin() + p + len);
    if (n->tag & 0x20)
    {
        size_t q = 0;
        while (q < n->content.size())
        {
            Node kid;
            if (!ParseOne(n->content, &q, n->content.size(), &kid, strict))
                return false;
            n->kids.push_back(kid);
        }
    }
    *at = p + len;
    return true;
}

// strict false admits non-minimal lengths (BER definite form).
inline Node Parse(const Bytes& b, bool strict = true)
{
    Node n;
    size_t at = 0;
    n.ok = ParseOne(b, &at, b.size(), &n, strict) && at == b.size();
    return n;
}

inline Bytes Oid(const Node& n)
{
    EXPECT_EQ(n.tag, 0x06);
    return n.whole;
}

// Minimal INTEGER content: no superfluous leading 00, positive.
inline bool MinimalInteger(const Node& n)
{
    const Bytes& c = n.content;
    if (n.tag != 0x02 || c.empty())
        return false;
    if (c.size() > 1 && c[0] == 0 && !(c[1] & 0x80))
        return false;
    return !(c[0] & 0x80);
}
}  // namespace dw

#endif
