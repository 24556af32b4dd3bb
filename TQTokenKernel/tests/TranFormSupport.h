// The transaction forms built byte by byte for the tests: program 1801's RSA
// and SM2 forms with every length declarable, and the byte helpers they use.
#ifndef TQ_TRAN_FORM_SUPPORT_H
#define TQ_TRAN_FORM_SUPPORT_H

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

namespace trantest
{
typedef std::vector<unsigned char> Bytes;

inline Bytes B(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

inline Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline std::string dec(uint64_t v, int width)
{
    char t[32];
    snprintf(t, sizeof t, "%0*llu", width, static_cast<unsigned long long>(v));
    return t;
}

inline Bytes be64(uint64_t v)
{
    Bytes b(8);
    for (int i = 7; i >= 0; --i, v >>= 8)
        b[i] = static_cast<unsigned char>(v);
    return b;
}

constexpr char kXml[] = "<?xml version=\"1.0\"?><T/>";

// --- the bank's package ---

// A block: tag, 16-digit length (declared, or the value's own), value.
inline Bytes bankBlock(const char* tag, const std::string& value, const std::string& declared = "")
{
    return B(tag + (declared.empty() ? dec(value.size(), 16) : declared) + value);
}

inline Bytes bankPackage(const std::string& head, const std::string& files, const std::string& form)
{
    return cat({bankBlock("02", head), bankBlock("01", files), bankBlock("00", form)});
}

// --- program 1801, RSA form ---

struct RsaForm
{
    std::string xml = kXml, second = "AMOUNT", third = "unused";
    // Declared values that replace the right ones when not empty.
    std::string total, n, m, b;
    Bytes build() const
    {
        std::string body = "21" + (n.empty() ? dec(xml.size(), 10) : n) + xml + "22" +
                           (m.empty() ? dec(second.size(), 10) : m) + second + "23" +
                           (b.empty() ? dec(third.size(), 10) : b) + third;
        return B("11" + (total.empty() ? dec(body.size(), 10) : total) + body);
    }
};

// --- program 1801, SM2 form ---

struct Sm2Form
{
    std::string xml = kXml, third = "unused", second = "AMOUNT";
    bool setTotal = false, setN = false, setL = false, setM = false;
    uint64_t total = 0, n = 0, l = 0, m = 0;
    Bytes build() const
    {
        Bytes body = cat({{0x21},
                          be64(setN ? n : xml.size()),
                          B(xml),
                          {0x23},
                          be64(setL ? l : third.size()),
                          B(third),
                          {0x22},
                          be64(setM ? m : second.size()),
                          B(second)});
        return cat({{0x11}, be64(setTotal ? total : body.size()), body});
    }
};

}  // namespace trantest

#endif
