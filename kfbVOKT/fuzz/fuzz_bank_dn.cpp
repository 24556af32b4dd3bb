// The bank's DN reader over any text: IN_GetValue, IN_isSM2DN and the
// comparison of common names (IN_CertDNCompare), and the names of any DER
// (IN_GetCertName, IN_DNMatchCert). The first byte picks the part; an
// output stays within its 260 bytes with its terminator, a value is a part of
// the text it came from, and the comparison is symmetric and matches a text
// with itself unless its common name is empty.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "BankExports.h"
#include "FuzzInput.h"

namespace
{
const size_t kArea = 260;

struct Area
{
    char b[kArea + 40];
    Area() { memset(b, 'x', sizeof b); }
    void Check() const
    {
        if (memchr(b, '\0', kArea) == nullptr)
            abort();
        for (size_t i = kArea; i < sizeof b; ++i)
            if (b[i] != 'x')
                abort();
    }
};

bool AllBlank(const std::string& s)
{
    return s.find_first_not_of(" \t\r\n") == std::string::npos;
}

void Texts(FuzzInput& in)
{
    std::string text = in.Text(4000);
    std::string other = in.Text(4000);
    text = text.c_str();  // C strings end at their first NUL
    other = other.c_str();
    static const char* kKeys[] = {"CN", "T", "title", "O", "ST"};
    std::string key = kKeys[in.Byte() % 5];

    Area out;
    int rc = IN_GetValue(&text[0], &key[0], out.b);
    if (rc == 0)
    {
        out.Check();
        if (text.find(key + "=") == std::string::npos || text.find(out.b) == std::string::npos)
            abort();
    }
    else if (rc != 105)
        abort();

    int sm2 = IN_isSM2DN(&text[0]);
    if (sm2 != 0 && sm2 != 1)
        abort();
    if (sm2 == 1 && text.find("T=") == std::string::npos &&
        text.find("title=") == std::string::npos)
        abort();

    int ab = IN_CertDNCompare(&text[0], &other[0]);
    int ba = IN_CertDNCompare(&other[0], &text[0]);
    if (ab != ba || (ab != 0 && ab != 105))
        abort();
    // A text matches itself unless its common name is empty.
    Area cn;
    std::string cnKey = "CN";
    bool emptyName = IN_GetValue(&text[0], &cnKey[0], cn.b) == 0 ? cn.b[0] == '\0' : AllBlank(text);
    if ((IN_CertDNCompare(&text[0], &text[0]) == 0) == emptyName)
        abort();
}

void Der(FuzzInput& in)
{
    std::string dn = in.Text(300);
    dn = dn.c_str();
    std::string rest;
    while (!in.Empty())
        rest.push_back(static_cast<char>(in.Byte()));
    // An exact copy, so that a read past it is seen.
    unsigned char* der = static_cast<unsigned char*>(malloc(rest.size() + 1));
    memcpy(der, rest.data(), rest.size());
    Area s, i, s2;
    int rc = IN_GetCertName(der, rest.size(), s.b, i.b, s2.b);
    if (rc != (rest.empty() ? 0 : 1))
        abort();
    if (rc == 1)
    {
        s.Check();
        i.Check();
        s2.Check();
        if (strcmp(s.b, s2.b) != 0)
            abort();
    }
    int m = IN_DNMatchCert(&dn[0], der, rest.size());
    if (m != 0 && m != 105)
        abort();
    free(der);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in(data, size);
    if (in.Byte() % 2 == 0)
        Texts(in);
    else
        Der(in);
    return 0;
}
