// TQGenP10Context and TQGenP10Csr: a PKCS#10 request for a key pair whose
// private half stays on the key. The first call writes the
// CertificationRequestInfo and names the signature algorithm; the caller has
// the key sign that DER; the second call assembles the request as Base64.
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <mbedtls/asn1write.h>
#include <mbedtls/base64.h>
#include <mbedtls/oid.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>
#include <mbedtls/x509.h>
#include <mbedtls/x509_csr.h>

#include "Sm2Pk.h"
#include "TQAlgIds.h"
#include "TQGuard.h"
#include "TQLog.h"
#include "TQSoftAlgApi.h"

namespace
{
const size_t kWorkSize = 2048;

// The crypto library knows the title attribute only as "title": an attribute
// named exactly T (at the start or after an unescaped comma) is renamed, once.
// ST and other names that end in T are left alone.
std::string RenameTitle(const char* subject)
{
    std::string s(subject);
    bool atName = true, escaped = false;
    for (size_t i = 0; i < s.size(); ++i)
    {
        char c = s[i];
        if (atName)
        {
            if (c == 'T' && i + 1 < s.size() && s[i + 1] == '=')
            {
                s.replace(i, 1, "title");
                return s;
            }
            atName = false;
        }
        if (escaped)
            escaped = false;
        else if (c == '\\')
            escaped = true;
        else if (c == ',')
            atName = true;
    }
    return s;
}

// The crypto library's parser stores a second part with the same attribute
// over the first (two OU parts would come out as one); the text is parsed
// part by part instead, in the library's syntax, and every part kept in order.
int ParseSubject(mbedtls_asn1_named_data** head, const std::string& text)
{
    mbedtls_asn1_free_named_data_list(head);
    if (text.empty())
        return 0;
    size_t start = 0;
    bool escaped = false;
    for (size_t i = 0; i <= text.size(); ++i)
    {
        if (i < text.size())
        {
            if (escaped)
            {
                escaped = false;
                continue;
            }
            if (text[i] == '\\')
            {
                escaped = true;
                continue;
            }
            if (text[i] != ',')
                continue;
        }
        std::string part = text.substr(start, i - start);
        mbedtls_asn1_named_data* one = nullptr;
        int ret = mbedtls_x509_string_to_names(&one, part.c_str());
        if (ret != 0 || !one || one->next)
        {
            mbedtls_asn1_free_named_data_list(&one);
            return ret ? ret : MBEDTLS_ERR_X509_INVALID_NAME;
        }
        // The library's lists run from the last part to the first.
        one->next = *head;
        *head = one;
        start = i + 1;
    }
    return 0;
}

// UTF-8 as RFC 3629 defines it: shortest forms only, no surrogates, nothing
// above U+10FFFF. Values go out as UTF8String, and a peer refuses a request
// whose UTF8String is not UTF-8.
bool IsUtf8(const mbedtls_asn1_buf& v)
{
    size_t i = 0;
    while (i < v.len)
    {
        unsigned char c = v.p[i];
        size_t more;
        unsigned long cp, min;
        if (c < 0x80)
        {
            ++i;
            continue;
        }
        if (c >= 0xC2 && c <= 0xDF)
        {
            more = 1;
            cp = c & 0x1F;
            min = 0x80;
        }
        else if (c >= 0xE0 && c <= 0xEF)
        {
            more = 2;
            cp = c & 0x0F;
            min = 0x800;
        }
        else if (c >= 0xF0 && c <= 0xF4)
        {
            more = 3;
            cp = c & 0x07;
            min = 0x10000;
        }
        else
        {
            return false;
        }
        if (v.len - i <= more)
            return false;
        for (size_t k = 1; k <= more; ++k)
        {
            unsigned char n = v.p[i + k];
            if ((n & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (n & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += more + 1;
    }
    return true;
}

bool IsPrintableString(const mbedtls_asn1_buf& v)
{
    for (size_t i = 0; i < v.len; ++i)
    {
        unsigned char c = v.p[i];
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  strchr(" '()+,-./:=?", c) != nullptr;
        if (!ok || c == 0)
            return false;
    }
    return true;
}

bool IsAscii(const mbedtls_asn1_buf& v)
{
    for (size_t i = 0; i < v.len; ++i)
        if (v.p[i] >= 0x80)
            return false;
    return true;
}

bool IsEmailOid(const mbedtls_asn1_buf& oid)
{
    return oid.len == MBEDTLS_OID_SIZE(MBEDTLS_OID_PKCS9_EMAIL) &&
           memcmp(oid.p, MBEDTLS_OID_PKCS9_EMAIL, oid.len) == 0;
}

// Tags of the RSA form: PrintableString, e-mail addresses IA5String; a value
// outside those alphabets would make the DER malformed and is written as
// UTF8String instead.
void SetRsaTags(mbedtls_asn1_named_data* names)
{
    for (mbedtls_asn1_named_data* n = names; n; n = n->next)
    {
        if (IsEmailOid(n->oid))
            n->val.tag = IsAscii(n->val) ? MBEDTLS_ASN1_IA5_STRING : MBEDTLS_ASN1_UTF8_STRING;
        else
            n->val.tag = IsPrintableString(n->val) ? MBEDTLS_ASN1_PRINTABLE_STRING
                                                   : MBEDTLS_ASN1_UTF8_STRING;
    }
}

// The SM2 form: one SET per name part, each value a UTF8String.
int WriteSm2Names(unsigned char** p, unsigned char* start, mbedtls_asn1_named_data* names)
{
    int ret;
    size_t len = 0;
    for (mbedtls_asn1_named_data* n = names; n; n = n->next)
    {
        size_t part = 0;
        MBEDTLS_ASN1_CHK_ADD(
            part, mbedtls_asn1_write_utf8_string(p, start, reinterpret_cast<const char*>(n->val.p),
                                                 n->val.len));
        MBEDTLS_ASN1_CHK_ADD(
            part,
            mbedtls_asn1_write_oid(p, start, reinterpret_cast<const char*>(n->oid.p), n->oid.len));
        MBEDTLS_ASN1_CHK_ADD(part, mbedtls_asn1_write_len(p, start, part));
        MBEDTLS_ASN1_CHK_ADD(part, mbedtls_asn1_write_tag(
                                       p, start, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE));
        MBEDTLS_ASN1_CHK_ADD(part, mbedtls_asn1_write_len(p, start, part));
        MBEDTLS_ASN1_CHK_ADD(
            part, mbedtls_asn1_write_tag(p, start, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SET));
        len += part;
    }
    MBEDTLS_ASN1_CHK_ADD(len, mbedtls_asn1_write_len(p, start, len));
    MBEDTLS_ASN1_CHK_ADD(
        len, mbedtls_asn1_write_tag(p, start, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE));
    return static_cast<int>(len);
}

struct Csr
{
    Csr()
    {
        mbedtls_x509write_csr_init(&ctx);
        mbedtls_pk_init(&pk);
    }
    ~Csr()
    {
        mbedtls_x509write_csr_free(&ctx);
        mbedtls_pk_free(&pk);
    }
    mbedtls_x509write_csr ctx;
    mbedtls_pk_context pk;
};

bool LoadRsaKey(mbedtls_pk_context* pk, const unsigned char* n, size_t nLen, const unsigned char* e)
{
    if (nLen == 0 || mbedtls_pk_setup(pk, mbedtls_pk_info_from_type(MBEDTLS_PK_RSA)) != 0)
        return false;
    mbedtls_rsa_context* rsa = mbedtls_pk_rsa(*pk);
    return mbedtls_rsa_import_raw(rsa, n, nLen, nullptr, 0, nullptr, 0, nullptr, 0, e, 4) == 0 &&
           mbedtls_rsa_complete(rsa) == 0 && mbedtls_rsa_check_pubkey(rsa) == 0;
}

long Context(const char* subject, unsigned long keyBits, unsigned long hashId,
             const unsigned char* part1, unsigned long part1Len, const unsigned char* part2,
             unsigned char* infoOut, unsigned int* infoLen, unsigned char* oidOut,
             unsigned long* oidLen)
{
    const bool sm2 = keyBits == TQ_P10_SM2_KEY_BITS;
    Csr csr;
    std::string name = sm2 ? RenameTitle(subject) : std::string(subject);
    int ret = ParseSubject(&csr.ctx.subject, name);
    if (ret != 0)
    {
        // A subject the parser stops in would lose its later parts.
        TQ_LOG(1, "TQGenP10Context: subject not accepted (-0x%04X)", static_cast<unsigned>(-ret));
        return ret;
    }
    // Refused before anything is built: the caller would otherwise spend a
    // signature of the key on a request no peer loads.
    for (const mbedtls_asn1_named_data* n = csr.ctx.subject; n; n = n->next)
    {
        if (!IsUtf8(n->val))
        {
            TQ_LOG(1, "TQGenP10Context: a subject value is not UTF-8");
            return MBEDTLS_ERR_X509_INVALID_NAME;
        }
    }

    mbedtls_md_type_t md;
    const char* oid = nullptr;
    size_t oidSize = 0;
    unsigned char work[kWorkSize];
    unsigned char* c = work + sizeof work;
    size_t len = 0;

    // attributes [0], empty
    MBEDTLS_ASN1_CHK_ADD(len, mbedtls_asn1_write_len(&c, work, 0));
    MBEDTLS_ASN1_CHK_ADD(
        len,
        mbedtls_asn1_write_tag(&c, work, MBEDTLS_ASN1_CONTEXT_SPECIFIC | MBEDTLS_ASN1_CONSTRUCTED));

    if (sm2)
    {
        if (part1Len != 32)
            return TQ_P10_INVALID;
        md = SM2_MD_SM3;
        ret = Sm2WriteSubjectPublicKeyInfo(part1, part2, &c, work);
        if (ret == SM2PK_INVALID_KEY)
            return TQ_P10_INVALID;
        if (ret < 0)
            return ret;
        len += static_cast<size_t>(ret);
        ret = Sm2OidBySigAlg(md, &oid, &oidSize);
    }
    else
    {
        md = static_cast<mbedtls_md_type_t>(hashId > 4 ? hashId + 1 : hashId);
        if (!LoadRsaKey(&csr.pk, part1, part1Len, part2))
            return TQ_P10_INVALID;
        mbedtls_x509write_csr_set_key(&csr.ctx, &csr.pk);
        mbedtls_x509write_csr_set_md_alg(&csr.ctx, md);
        ret = mbedtls_pk_write_pubkey_der(&csr.pk, work, static_cast<size_t>(c - work));
        if (ret < 0)
            return ret;
        c -= ret;
        len += static_cast<size_t>(ret);
        ret = mbedtls_oid_get_oid_by_sig_alg(MBEDTLS_PK_RSA, md, &oid, &oidSize);
    }
    const int lookup = ret;

    if (hashId == TQ_ALG_SM3)
        MBEDTLS_ASN1_CHK_ADD(len, WriteSm2Names(&c, work, csr.ctx.subject));
    else
    {
        SetRsaTags(csr.ctx.subject);
        MBEDTLS_ASN1_CHK_ADD(len, mbedtls_x509_write_names(&c, work, csr.ctx.subject));
    }
    MBEDTLS_ASN1_CHK_ADD(len, mbedtls_asn1_write_int(&c, work, 0));
    MBEDTLS_ASN1_CHK_ADD(len, mbedtls_asn1_write_len(&c, work, len));
    MBEDTLS_ASN1_CHK_ADD(
        len, mbedtls_asn1_write_tag(&c, work, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE));

    if (lookup != 0)
        return lookup;
    if (*oidLen < oidSize || *infoLen < len)
    {
        *oidLen = oidSize;
        *infoLen = static_cast<unsigned int>(len);
        return MBEDTLS_ERR_ASN1_BUF_TOO_SMALL;
    }
    memcpy(oidOut, oid, oidSize);
    *oidLen = oidSize;
    memcpy(infoOut, c, len);
    *infoLen = static_cast<unsigned int>(len);
    return 0;
}
}  // namespace

extern "C" {
long TQGenP10Context(const char* subject, unsigned long keyBits, unsigned long /*keyUsage*/,
                     unsigned long hashId, const unsigned char* part1, unsigned long part1Len,
                     const unsigned char* part2, unsigned long /*part2Len*/, unsigned char* infoOut,
                     unsigned int* infoLen, unsigned char* oidOut, unsigned long* oidLen)
{
    if (!subject || !part1 || !part2 || !infoOut || !infoLen || !oidOut || !oidLen)
        return TQ_P10_INVALID;
    return TQGuard(MBEDTLS_ERR_ASN1_ALLOC_FAILED,
                   [&]() -> long
                   {
                       return Context(subject, keyBits, hashId, part1, part1Len, part2, infoOut,
                                      infoLen, oidOut, oidLen);
                   });
}

long TQGenP10Csr(const unsigned char* info, unsigned int infoLen, const unsigned char* sig,
                 unsigned int sigLen, const unsigned char* oid, unsigned long oidLen, char* out,
                 unsigned int* outLen)
{
    if (!info || infoLen == 0 || !sig || sigLen == 0 || !oid || oidLen == 0 || !out || !outLen)
        return MBEDTLS_ERR_X509_BAD_INPUT_DATA;
    unsigned char work[kWorkSize];
    unsigned char* c = work + sizeof work;
    int ret;
    size_t len = 0;
    // The crypto library's signature block: AlgorithmIdentifier with NULL, BIT STRING.
    MBEDTLS_ASN1_CHK_ADD(
        len, mbedtls_x509_write_sig(&c, work, reinterpret_cast<const char*>(oid), oidLen,
                                    const_cast<unsigned char*>(sig), sigLen));
    if (static_cast<size_t>(c - work) < infoLen)
        return MBEDTLS_ERR_ASN1_BUF_TOO_SMALL;
    c -= infoLen;
    memcpy(c, info, infoLen);
    len += infoLen;
    MBEDTLS_ASN1_CHK_ADD(len, mbedtls_asn1_write_len(&c, work, len));
    MBEDTLS_ASN1_CHK_ADD(
        len, mbedtls_asn1_write_tag(&c, work, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE));

    char text[kWorkSize];
    size_t textLen = 0;
    ret = mbedtls_base64_encode(reinterpret_cast<unsigned char*>(text), sizeof text, &textLen, c,
                                len);
    if (ret != 0)
        return ret;
    if (*outLen < textLen)
    {
        *outLen = static_cast<unsigned int>(textLen);
        return MBEDTLS_ERR_BASE64_BUFFER_TOO_SMALL;
    }
    memcpy(out, text, textLen);
    *outLen = static_cast<unsigned int>(textLen);
    return static_cast<long>(textLen);
}

}  // extern "C"
