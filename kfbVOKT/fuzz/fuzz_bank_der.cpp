// The bank's DER readers over any bytes, against OpenSSL: the identifier and
// length reader (TQASN1_get_object, asn1_get_length), the header readers of
// the other bank calls (IN_GetHeadLen, IN_GetValueLen, IN_GetTotalLen) and
// the certificate field splitter (getCertDerInfo, getX509Name, getX509time)
// over an input whose outer element OpenSSL finds inside it, copied to a
// block of exactly that extent. The first byte picks the part.
#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "BankExports.h"

namespace
{
typedef std::vector<unsigned char> Bytes;

void Check(bool ok)
{
    if (!ok)
        abort();
}

// OpenSSL's header of the element at p: its return, and the header's length.
int OpensslHeader(const unsigned char* p, long max, long* len, int* tag, int* cls, long* header)
{
    const unsigned char* q = p;
    int r = ASN1_get_object(&q, len, tag, cls, max);
    *header = static_cast<long>(q - p);
    return r;
}

void Readers(const Bytes& in)
{
    // Zeros after the input: OpenSSL's reader may look at up to 127 length bytes.
    Bytes padded = in;
    padded.resize(in.size() + 160, 0);
    unsigned char* p = padded.data();
    kfb_u64 length = 0;
    int tag = -1, cls = -1;
    int ours = TQASN1_get_object(&p, &length, &tag, &cls);
    long olen = 0, header = 0;
    int otag = 0, ocls = 0;
    int oret = OpensslHeader(padded.data(), 1L << 40, &olen, &otag, &ocls, &header);
    if (ours != 0x80)
    {
        Check((oret & 0x80) == 0 && ours == (oret & 0x21) && static_cast<long>(length) == olen &&
              tag == otag && cls == ocls && p - padded.data() == header && header <= 15);
    }
    else
    {
        Check(p == padded.data());
        // Short headers of lengths below 2^31 that OpenSSL reads are read.
        Check((oret & 0x80) != 0 || header > 6 || olen >= (1L << 31));
    }
    unsigned char* c = padded.data();
    int indefinite = -1;
    kfb_u64 l = 0;
    int r = asn1_get_length(&c, &indefinite, &l);
    Check(r == 0 || r == 1);
    Check(c - padded.data() <= 9);

    // The other calls' header readers over a buffer that holds their bytes.
    size_t pos = in.empty() ? 0 : in[0] % 8;
    Bytes b = in;
    b.resize(pos + 4 + in.size(), 0);
    int head = IN_GetHeadLen(b.data(), pos);
    int value = IN_GetValueLen(b.data(), pos);
    Check(IN_GetTotalLen(b.data(), pos) == head + value);
    unsigned char lb = b[pos + 1];
    Check(head == ((lb & 0x80) != 0 ? 2 + (lb & 0x7F) : 2));
    if ((b[pos] & 0x1F) != 0x1F && (lb < 0x80 || lb == 0x81 || lb == 0x82) &&
        (OpensslHeader(b.data() + pos, static_cast<long>(b.size() - pos), &olen, &otag, &ocls,
                       &header) &
         0x80) == 0)
        Check(head == header && value == olen);
}

Bytes FieldOf(unsigned char* p, kfb_u64 n)
{
    return p == nullptr ? Bytes() : Bytes(p, p + n);
}

template <typename T, typename F>
Bytes Encoded(T* object, F i2d)
{
    unsigned char* out = nullptr;
    int n = i2d(object, &out);
    Bytes b(out, out + (n > 0 ? n : 0));
    OPENSSL_free(out);
    return b;
}

// The date text of an ASN1_TIME, as YYYY/MM/DD.
std::string DateOf(const ASN1_TIME* t)
{
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    if (ASN1_TIME_to_tm(t, &tm) != 1)
        return "";
    char text[16];
    snprintf(text, sizeof text, "%04d/%02d/%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    return text;
}

// Whether every element has the form DER gives its type (SEQUENCE and SET
// constructed, the other universal types primitive) and a definite length.
bool DerForms(const unsigned char* p, long len)
{
    while (len > 0)
    {
        const unsigned char* start = p;
        long contentLen = 0;
        int tag = 0, cls = 0;
        const int r = ASN1_get_object(&p, &contentLen, &tag, &cls, len);
        if ((r & 0x80) != 0 || r == 0x21)
            return false;
        const bool constructed = (r & 0x20) != 0;
        if (cls == V_ASN1_UNIVERSAL && constructed != (tag == V_ASN1_SEQUENCE || tag == V_ASN1_SET))
            return false;
        if (constructed && !DerForms(p, contentLen))
            return false;
        p += contentLen;
        len -= static_cast<long>(p - start);
    }
    return len == 0;
}

void Splitter(const Bytes& in)
{
    long len = 0, header = 0;
    int tag = 0, cls = 0;
    if (in.empty() ||
        (OpensslHeader(in.data(), static_cast<long>(in.size()), &len, &tag, &cls, &header) &
         0xA1) != 0x20)
        return;
    // Exactly the outer element's extent, on the heap.
    const size_t extent = static_cast<size_t>(header + len);
    unsigned char* der = static_cast<unsigned char*>(malloc(extent));
    memcpy(der, in.data(), extent);

    kfb_cert_der_info r;
    memset(&r, 0xAB, sizeof r);
    int rc = getCertDerInfo(der, nullptr, &r);
    unsigned char* fields[6] = {r.serial,  r.signatureAlgorithm, r.issuer, r.validity, r.subject,
                                r.keyUsage};
    const kfb_u64 lens[6] = {r.serialLen,  r.signatureAlgorithmLen,
                             r.issuerLen,  r.validityLen,
                             r.subjectLen, r.keyUsageLen};
    if (rc == -1)
    {
        for (unsigned char* f : fields)
            Check(f == nullptr);
    }
    else
    {
        Check(rc == 0);
        const unsigned char tags[6] = {0x02, 0x30, 0x30, 0x30, 0x30, 0x04};
        for (int i = 0; i < 6; ++i)
            if (fields[i] != nullptr)
                Check(fields[i][0] == tags[i] && fields[i][lens[i]] == 0 &&
                      memmem(der, extent, fields[i], static_cast<size_t>(lens[i])) != nullptr);
        Check(r.serial != nullptr && r.signatureAlgorithm != nullptr && r.issuer != nullptr &&
              r.validity != nullptr && r.subject != nullptr);
    }

    // A DER certificate OpenSSL reads is split into OpenSSL's fields. OpenSSL
    // also reads other forms and gives their bytes back (a primitive SEQUENCE
    // or SET, a constructed OCTET STRING), which the splitter refuses.
    const unsigned char* q = der;
    X509* x = d2i_X509(nullptr, &q, static_cast<long>(extent));
    if (x != nullptr && q == der + extent && Encoded(x, i2d_X509) == Bytes(der, der + extent) &&
        DerForms(der, static_cast<long>(extent)))
    {
        Check(rc == 0);
        Check(FieldOf(r.serial, r.serialLen) ==
              Encoded(X509_get0_serialNumber(x), i2d_ASN1_INTEGER));
        Check(FieldOf(r.signatureAlgorithm, r.signatureAlgorithmLen) ==
              Encoded(X509_get0_tbs_sigalg(x), i2d_X509_ALGOR));
        Check(FieldOf(r.issuer, r.issuerLen) == Encoded(X509_get_issuer_name(x), i2d_X509_NAME));
        Check(FieldOf(r.subject, r.subjectLen) == Encoded(X509_get_subject_name(x), i2d_X509_NAME));
        char date[11];
        for (int which = 0; which < 2; ++which)
        {
            const ASN1_TIME* t = which == 0 ? X509_get0_notBefore(x) : X509_get0_notAfter(x);
            std::string expected = DateOf(t);
            if (!expected.empty() && (ASN1_STRING_type(t) == V_ASN1_GENERALIZEDTIME ||
                                      ASN1_STRING_type(t) == V_ASN1_UTCTIME))
            {
                Check(getX509time(r.validity, date, which) == 0 && expected == date);
            }
        }
        int at = X509_NAME_get_index_by_NID(X509_get_subject_name(x), NID_commonName, -1);
        char* value = nullptr;
        int vlen = -1, vtag = -1;
        Check(getX509Name(r.subject, &value, &vlen, &vtag) == 0);
        if (at >= 0)
        {
            ASN1_STRING* s =
                X509_NAME_ENTRY_get_data(X509_NAME_get_entry(X509_get_subject_name(x), at));
            Check(value != nullptr && vtag == ASN1_STRING_type(s) &&
                  vlen == ASN1_STRING_length(s) &&
                  memcmp(value, ASN1_STRING_get0_data(s), static_cast<size_t>(vlen)) == 0);
        }
        else
            Check(value == nullptr);
        free(value);
    }
    X509_free(x);
    if (rc == 0)
        freeCertInfo(&r);

    // The name and date readers over the same extent.
    char* value = nullptr;
    int vlen = 0, vtag = 0;
    if (getX509Name(der, &value, &vlen, &vtag) == 0 && value != nullptr)
    {
        Check(value[vlen] == '\0');
        free(value);
    }
    char date[11];
    if (getX509time(der, date, in[0] & 1) == 0)
        Check(strlen(date) == 10 && date[4] == '/' && date[7] == '/');
    free(der);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    Bytes in(data + 1, data + size);
    if (data[0] % 2 == 0)
        Readers(in);
    else
        Splitter(in);
    return 0;
}
