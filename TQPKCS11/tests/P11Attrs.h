// Attribute arrays for the provider's tests: a list of (type, bytes) that
// keeps its values alive and gives a CK_ATTRIBUTE array over them, and value
// makers (8-byte CK_ULONG, CK_BBOOL, n bytes, text).
#ifndef TQ_P11_ATTRS_H
#define TQ_P11_ATTRS_H

#include <cstring>
#include <string>
#include <vector>

#include "TQPkcs11.h"
#include "TQPkcs11Vendor.h"

namespace p11test
{
typedef std::vector<unsigned char> Value;

inline Value U(CK_ULONG v)
{
    Value b(sizeof v);
    memcpy(b.data(), &v, sizeof v);
    return b;
}

inline Value B(CK_BBOOL v)
{
    return Value(1, v);
}

// n bytes 1, 2, 3, ... (never a leading zero).
inline Value N(size_t n, unsigned char first = 1)
{
    Value b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] =
            static_cast<unsigned char>(first + i) == 0 ? 1 : static_cast<unsigned char>(first + i);
    return b;
}

inline Value S(const std::string& s)
{
    return Value(s.begin(), s.end());
}

struct A
{
    CK_ATTRIBUTE_TYPE type;
    Value value;
};

class Attrs
{
public:
    Attrs() {}
    Attrs(std::initializer_list<A> l) : m_items(l) {}
    Attrs& add(CK_ATTRIBUTE_TYPE t, const Value& v)
    {
        m_items.push_back({t, v});
        return *this;
    }
    Attrs operator+(const Attrs& o) const
    {
        Attrs r = *this;
        r.m_items.insert(r.m_items.end(), o.m_items.begin(), o.m_items.end());
        return r;
    }
    // The array; valid while this object lives and is not changed.
    CK_ATTRIBUTE* data()
    {
        m_array.clear();
        for (A& a : m_items)
            m_array.push_back({a.type, a.value.empty() ? nullptr : a.value.data(),
                               static_cast<CK_ULONG>(a.value.size())});
        return m_array.empty() ? nullptr : m_array.data();
    }
    CK_ULONG count() const { return static_cast<CK_ULONG>(m_items.size()); }

private:
    std::vector<A> m_items;
    std::vector<CK_ATTRIBUTE> m_array;
};

// A template asking for one attribute with room for len bytes.
struct Read
{
    CK_ATTRIBUTE attr;
    Value buf;
    Read(CK_ATTRIBUTE_TYPE t, size_t len = 512) : buf(len)
    {
        attr = {t, buf.empty() ? nullptr : buf.data(), static_cast<CK_ULONG>(len)};
    }
    Value value() const
    {
        if (attr.ulValueLen == CK_UNAVAILABLE_INFORMATION)
            return Value();
        return Value(buf.begin(), buf.begin() + static_cast<long>(attr.ulValueLen));
    }
};
}  // namespace p11test

#endif
