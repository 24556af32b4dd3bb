/*
 * Turns a DER certificate into display texts. ParsedCert owns the mbedtls record, and the other
 * functions read names, times and key numbers out of it, so it has to outlive the pointers taken
 * from it. DecodeNodes runs the whole path: it parses once, then formats the fields into an
 * ordered list of strings that stay valid after the record is freed. Bytes that do not parse yield
 * the values of an empty record, not an error code.
 */
#include "CertFields.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <mbedtls/bignum.h>
#include <mbedtls/ecp.h>
#include <mbedtls/oid.h>
#include <mbedtls/rsa.h>

#include "BankText.h"
#include "sm_entries.h"

namespace tqcert
{
ParsedCert::ParsedCert(const unsigned char* der, size_t len)
{
    // Initialised before the input is looked at, so the destructor has a valid record to free even
    // when nothing was parsed.
    mbedtls_x509_crt_init(&m_crt);
    if (der != nullptr && len != 0)
        m_ok = sm_x509_crt_parse_der(&m_crt, der, len) == 0;
    if (!m_ok)
    {
        // A refused parse may leave a partly filled record.
        mbedtls_x509_crt_free(&m_crt);
        mbedtls_x509_crt_init(&m_crt);
    }
}

ParsedCert::~ParsedCert()
{
    mbedtls_x509_crt_free(&m_crt);
}

std::string DnText(const mbedtls_x509_name* dn)
{
    // Two attributes with a 3-byte OID and a 10-byte value count 42 bytes: the first room is 340,
    // doubled up to 5440, as the next step would pass the limit of 6784.
    size_t bytes = 0;
    for (const mbedtls_x509_name* n = dn; n != nullptr; n = n->next)
        bytes += n->oid.len + n->val.len + 8;
    // A value byte takes at most two characters; names of unknown OIDs a few
    // more; the room grows until the text fits.
    for (size_t size = 2 * bytes + 256; size <= 64 * bytes + 4096; size *= 2)
    {
        std::vector<char> text(size, '\0');
        const int n = sm_x509_dn_gets(text.data(), text.size(), dn);
        if (n >= 0)
            return std::string(text.data(), static_cast<size_t>(n));
        // Only a lack of room is worth another try; other errors end in the empty text.
        if (n != MBEDTLS_ERR_X509_BUFFER_TOO_SMALL)
            break;
    }
    return std::string();
}

std::string CommonName(const mbedtls_x509_name* dn)
{
    for (const mbedtls_x509_name* n = dn; n != nullptr; n = n->next)
    {
        if (MBEDTLS_OID_CMP(MBEDTLS_OID_AT_CN, &n->oid) != 0)
            continue;
        // Built from pointer and length, since an ASN.1 value has no terminator and may hold zero
        // bytes. Bytes from 0x80 up pass unchanged, which keeps UTF-8 whole. An empty first CN is
        // returned as it is, without falling back to the DN text.
        std::string value(reinterpret_cast<const char*>(n->val.p), n->val.len);
        for (char& c : value)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
                c = '?';
        return value;
    }
    return DnText(dn);
}

std::string CutName(const std::string& text, size_t max)
{
    return kfbtext::CutUtf8(text, max);
}

namespace
{
struct tm TimeOf(const mbedtls_x509_time& t)
{
    struct tm out;
    memset(&out, 0, sizeof out);
    // The standard library counts tm_year from 1900 and tm_mon from 0, so mktime or strftime would
    // misread this result.
    out.tm_year = t.year;
    out.tm_mon = t.mon;
    out.tm_mday = t.day;
    out.tm_hour = t.hour;
    out.tm_min = t.min;
    out.tm_sec = t.sec;
    return out;
}

std::string Printed(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Printed(const char* format, ...)
{
    // Longer output is cut to 127 characters; the six numbers of a validity text fit even at 11
    // characters each.
    char text[128] = {0};
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

void AppendNumber(std::string* out, const mbedtls_mpi& x)
{
    // An exponent of 65537 takes 3 bytes, so one zero byte goes in front: "00:01:00:01:". The
    // outer % 4 keeps a length that is already a multiple of 4 from getting four more. A zero
    // number has size 0 and adds nothing.
    const size_t n = mbedtls_mpi_size(&x);
    std::vector<unsigned char> bytes(n);
    if (n != 0 && mbedtls_mpi_write_binary(&x, bytes.data(), n) != 0)
        return;
    for (size_t pad = (4 - n % 4) % 4; pad > 0; --pad)
        *out += "00:";
    for (unsigned char b : bytes)
        *out += Printed("%02X:", b);
}

// The library's text of a field (a serial number, a signature algorithm).
template <typename F>
std::string LibraryText(F write)
{
    char text[1024] = {0};
    return write(text, sizeof text) < 0 ? std::string() : std::string(text);
}

std::string TimeText(const struct tm& t)
{
    return Printed(" %d-%d-%d %d:%d:%d\n", t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min,
                   t.tm_sec);
}
}  // namespace

struct tm NotBefore(const mbedtls_x509_crt* crt)
{
    return crt != nullptr ? TimeOf(crt->valid_from) : TimeOf(mbedtls_x509_time{});
}

struct tm NotAfter(const mbedtls_x509_crt* crt)
{
    return crt != nullptr ? TimeOf(crt->valid_to) : TimeOf(mbedtls_x509_time{});
}

std::string ValidityText(const mbedtls_x509_crt* crt)
{
    const struct tm b = NotBefore(crt), a = NotAfter(crt);
    return Printed("%d/%d/%d-%d/%d/%d", b.tm_year, b.tm_mon, b.tm_mday, a.tm_year, a.tm_mon,
                   a.tm_mday);
}

std::string PublicKeyText(const mbedtls_x509_crt* crt)
{
    std::string text;
    if (crt == nullptr)
        return text;
    const mbedtls_pk_context* pk = &crt->pk;
    // The type is settled first because the mbedtls accessors hand out the key's context as the
    // asked type without checking that it fits.
    const mbedtls_pk_type_t type = mbedtls_pk_get_type(pk);
    if (type == MBEDTLS_PK_RSA)
    {
        const mbedtls_rsa_context* rsa = mbedtls_pk_rsa(*pk);
        AppendNumber(&text, rsa->N);
        AppendNumber(&text, rsa->E);
    }
    else if (type == SM_PK_SM2)
    {
        const sm2_context* sm2 = sm_pk_sm2(pk);
        if (sm2 == nullptr)
            return text;
        AppendNumber(&text, sm2->Q.X);
        AppendNumber(&text, sm2->Q.Y);
    }
    else if (type == MBEDTLS_PK_ECKEY || type == MBEDTLS_PK_ECKEY_DH || type == MBEDTLS_PK_ECDSA)
    {
        const mbedtls_ecp_keypair* ec = mbedtls_pk_ec(*pk);
        AppendNumber(&text, ec->Q.X);
        AppendNumber(&text, ec->Q.Y);
    }
    // Tested because pop_back on an empty string is undefined.
    if (!text.empty())
        text.pop_back();
    return text;
}

std::vector<Node> DecodeNodes(const unsigned char* der, size_t len)
{
    const ParsedCert parsed(der, len);
    const mbedtls_x509_crt* crt = parsed.crt();
    std::vector<Node> nodes;
    // An empty record gives V0 here.
    nodes.push_back(
        {"Version", 1, Printed("Version : V%lx\n", static_cast<unsigned long>(crt->version))});
    nodes.push_back({"Serial Number", 1,
                     LibraryText([&](char* b, size_t n)
                                 { return mbedtls_x509_serial_gets(b, n, &crt->serial); })});
    nodes.push_back({"Signature Algorithm", 1,
                     LibraryText(
                         [&](char* b, size_t n) {
                             return sm_x509_sig_alg_gets(b, n, &crt->sig_oid, crt->sig_pk,
                                                         crt->sig_md, crt->sig_opts);
                         })});
    nodes.push_back({"Issuer", 1, DnText(&crt->issuer)});
    // A heading without a value; the two level-2 nodes belong to it by position, so they have to
    // follow it directly.
    nodes.push_back({"Validate", 1, std::string()});
    nodes.push_back({"Not Before", 2, TimeText(NotBefore(crt))});
    nodes.push_back({"Not After", 2, TimeText(NotAfter(crt))});
    nodes.push_back({"Subject", 1, DnText(&crt->subject)});
    if (parsed.ok() && mbedtls_pk_get_type(&crt->pk) != MBEDTLS_PK_NONE)
        nodes.push_back({"Detail Public Key Info", 1, PublicKeyText(crt)});
    return nodes;
}
}  // namespace tqcert
