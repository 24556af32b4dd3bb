// The DER certificate field splitter: a BER tag and length reader, the
// certificate's raw fields, its first common name and its validity dates,
// without a full certificate parser.
//
// An input's extent is its outer element; every element read must lie inside
// its parent, so nothing past the input is read.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "BankExports.h"
#include "TQGuard.h"

namespace
{
// Lengths stay below 2^31, so they fit an int and a size_t, and a value under the limit can be
// shifted by another eight bits without overflowing 64.
const unsigned long long kLengthLimit = 1ULL << 31;
const int kMaxLengthBytes = 8;
const int kMaxTagBytes = 5;  // after the first: tag numbers up to INT_MAX
// Lies outside the bits ReadObject returns on success, 0x20 and 0x01, so an error cannot be
// mistaken for a result.
const int kError = 0x80;

// Whole identifier bytes, class and constructed bit included: 0x30 is tag number 16 with bit 0x20
// set, so a primitive 0x10 does not match it.
const unsigned char kTagInteger = 0x02;
const unsigned char kTagOctetString = 0x04;
const unsigned char kTagBoolean = 0x01;
const unsigned char kTagOid = 0x06;
const unsigned char kTagSequence = 0x30;
const unsigned char kTagSet = 0x31;
const unsigned char kTagUtcTime = 0x17;
const unsigned char kTagGeneralizedTime = 0x18;
const unsigned char kTagVersion = 0xA0;     // [0] EXPLICIT
const unsigned char kTagExtensions = 0xA3;  // [3] EXPLICIT

// Content bytes only, without tag and length, because SameOid compares them with an element's
// contents.
const unsigned char kOidKeyUsage[] = {0x55, 0x1D, 0x0F};
const unsigned char kOidCommonName[] = {0x55, 0x04, 0x03};

// n more bytes at p: always with no end (the caller's contract bounds it).
bool Room(const unsigned char* p, const unsigned char* end, size_t n)
{
    // Comparing the distance, rather than adding n to p, keeps a huge n from wrapping the pointer.
    // p <= end comes first because a negative distance would turn into a huge size_t.
    return end == nullptr || (p <= end && static_cast<size_t>(end - p) >= n);
}

// One BER length: 1, or 0 for an error.
int ReadLength(const unsigned char** cursor, const unsigned char* end, int* indefinite,
               unsigned long long* length)
{
    // The caller's cursor is written only on success; *indefinite and *length may already be
    // zeroed when an error is returned.
    const unsigned char* p = *cursor;
    if (!Room(p, end, 1))
        return 0;
    unsigned char first = *p++;
    *indefinite = 0;
    *length = 0;
    if (first == 0x80)
        *indefinite = 1;
    else if (first < 0x80)
        *length = first;
    else
    {
        // In the long form the low seven bits count the length bytes that follow: 82 01 2C gives n
        // = 2, v = 1, then 1 * 256 + 44 = 300. Leading zero bytes are accepted as long as n is at
        // most eight.
        int n = first & 0x7F;
        if (n > kMaxLengthBytes || !Room(p, end, static_cast<size_t>(n)))
            return 0;
        unsigned long long v = 0;
        for (int i = 0; i < n; ++i)
        {
            v = (v << 8) | *p++;
            if (v >= kLengthLimit)
                return 0;
        }
        *length = v;
    }
    *cursor = p;
    return 1;
}

// One identifier and length, the cursor moved to the contents: the
// constructed bit with 1 for an indefinite length, or 0x80.
int ReadObject(const unsigned char** cursor, const unsigned char* end, unsigned long long* length,
               int* tag, int* cls)
{
    const unsigned char* p = *cursor;
    if (!Room(p, end, 1))
        return kError;
    unsigned char first = *p++;
    int number = first & 0x1F;
    // Five set bits announce a tag number in base 128, where a high bit means another byte
    // follows: 1F 81 01 gives 1, then 1 * 128 + 1 = 129.
    if (number == 0x1F)
    {
        long long l = 0;
        for (int i = 0;; ++i)
        {
            if (i == kMaxTagBytes || !Room(p, end, 1))
                return kError;
            unsigned char b = *p++;
            l = (l << 7) | (b & 0x7F);
            if ((b & 0x80) == 0)
                break;
            // Checked only when another byte follows. INT_MAX >> 7 is 16777215, and 16777215 * 128
            // + 127 is exactly INT_MAX, so the cast after the loop cannot lose bits.
            if (l > (INT_MAX >> 7))
                return kError;
        }
        number = static_cast<int>(l);
    }
    int indefinite = 0;
    if (!ReadLength(&p, end, &indefinite, length))
        return kError;
    const int constructed = first & 0x20;
    // An indefinite length belongs to constructed elements only.
    if (indefinite && !constructed)
        return kError;
    *tag = number;
    *cls = first & 0xC0;
    *cursor = p;
    // 0x00 is a primitive element, 0x20 a constructed one with a known length, 0x21 a constructed
    // one of indefinite length, whose *length is 0.
    return constructed | indefinite;
}

// Points into the input and owns nothing, so it is valid only as long as the input is. A null tlv
// stands for an absent element, which is how a missing key usage reaches Copy.
struct Element
{
    const unsigned char* tlv = nullptr;  // from the identifier
    size_t tlvLen = 0;
    const unsigned char* contents = nullptr;
    size_t contentLen = 0;
    unsigned char first = 0;  // the identifier's first byte
};

// The element at *p, which must lie wholly before end (no end: an outer
// element whose header is trusted); *p moves past it. Indefinite lengths have
// no extent to check and are refused.
bool Next(const unsigned char** p, const unsigned char* end, Element* e)
{
    const unsigned char* q = *p;
    unsigned long long length = 0;
    int tag = 0, cls = 0;
    int r = ReadObject(&q, end, &length, &tag, &cls);
    // The contents must fit as well as the header; with that checked here, callers can use
    // contents + contentLen as the end for the children.
    if (r == kError || (r & 1) != 0 || !Room(q, end, static_cast<size_t>(length)))
        return false;
    e->tlv = *p;
    e->first = **p;
    e->contents = q;
    e->contentLen = static_cast<size_t>(length);
    // Header plus contents: 02 01 05 has a two-byte header and one content byte, so tlvLen is 3. A
    // header takes at least two bytes, so *p moves on even for empty contents and the loops over
    // siblings end.
    e->tlvLen = static_cast<size_t>(q - *p) + e->contentLen;
    *p = q + e->contentLen;
    return true;
}

// The outer element of an input: the extent everything else lies in.
bool Outer(const unsigned char* input, unsigned char tag, Element* e)
{
    // No input length is known here, so the caller must supply as many bytes as the outer header
    // announces. Everything read afterwards is bounded by this element.
    const unsigned char* p = input;
    return input != nullptr && Next(&p, nullptr, e) && e->first == tag;
}

// On a wrong tag *p has already moved past the element, so a false result means giving up, not
// trying another tag from the same cursor.
bool NextOf(const unsigned char** p, const unsigned char* end, unsigned char tag, Element* e)
{
    return Next(p, end, e) && e->first == tag;
}

bool SameOid(const Element& e, const unsigned char* oid, size_t len)
{
    // The lengths are compared first, which keeps memcmp inside the element's contents.
    return e.first == kTagOid && e.contentLen == len && memcmp(e.contents, oid, len) == 0;
}

// The OCTET STRING of the keyUsage extension in an Extensions element, none
// when there is none (e.tlv null); false for a malformed one.
bool KeyUsage(const Element& extensions, Element* usage)
{
    const unsigned char* p = extensions.contents;
    const unsigned char* end = p + extensions.contentLen;
    Element list;
    // The wrapper must hold exactly one SEQUENCE with nothing after it.
    if (!NextOf(&p, end, kTagSequence, &list) || p != end)
        return false;
    p = list.contents;
    end = p + list.contentLen;
    while (p < end)
    {
        Element ext, oid, value;
        if (!NextOf(&p, end, kTagSequence, &ext))
            return false;
        const unsigned char* q = ext.contents;
        const unsigned char* extEnd = q + ext.contentLen;
        if (!NextOf(&q, extEnd, kTagOid, &oid) || !Next(&q, extEnd, &value))
            return false;
        // The critical flag, when there is one, stands before the value.
        if (value.first == kTagBoolean && !Next(&q, extEnd, &value))
            return false;
        if (value.first != kTagOctetString)
            return false;
        // The first match ends the walk, so later extensions are not examined. The element handed
        // out is the whole OCTET STRING, its tag and length included.
        if (SameOid(oid, kOidKeyUsage, sizeof kOidKeyUsage))
        {
            *usage = value;
            return true;
        }
    }
    return true;
}

// The five fields and the key usage of a Certificate, or false.
bool Split(const unsigned char* der, Element fields[6])
{
    Element cert, tbs;
    if (!Outer(der, kTagSequence, &cert))
        return false;
    const unsigned char* p = cert.contents;
    if (!NextOf(&p, cert.contents + cert.contentLen, kTagSequence, &tbs))
        return false;
    p = tbs.contents;
    const unsigned char* end = tbs.contents + tbs.contentLen;
    Element e;
    // The version element is optional: version 1 certificates have none.
    const unsigned char* afterVersion = p;
    // The first element is read through a second cursor. If it is the version, p jumps past it; if
    // not, p still stands before it and the loop below reads it as the serial number.
    if (!Next(&afterVersion, end, &e))
        return false;
    if (e.first == kTagVersion)
        p = afterVersion;
    // The order of the certificate body: serial number, signature algorithm, issuer, validity,
    // subject. CertDerInfo pairs its outputs with the same indexes, so both must change together.
    const unsigned char kTags[5] = {kTagInteger, kTagSequence, kTagSequence, kTagSequence,
                                    kTagSequence};
    for (int i = 0; i < 5; ++i)
        if (!NextOf(&p, end, kTags[i], &fields[i]))
            return false;
    // The public key must be present, but it is only stepped over to reach what follows.
    Element spki;
    if (!NextOf(&p, end, kTagSequence, &spki))
        return false;
    // The unique identifiers may stand before the extensions.
    while (p < end)
    {
        if (!Next(&p, end, &e))
            return false;
        if (e.first == kTagExtensions)
            return KeyUsage(e, &fields[5]);
    }
    return true;
}

// Copies the element with its tag and length, so an issuer or validity field can be passed on to
// X509Name or X509Time, which expect the outer SEQUENCE. The added zero byte is not counted in
// *len. Null means an absent element or a failed allocation, and *len is then left alone.
unsigned char* Copy(const Element& e, kfb_u64* len)
{
    if (e.tlv == nullptr)
        return nullptr;
    unsigned char* block = static_cast<unsigned char*>(malloc(e.tlvLen + 1));
    if (block == nullptr)
        return nullptr;
    memcpy(block, e.tlv, e.tlvLen);
    block[e.tlvLen] = 0;
    *len = e.tlvLen;
    return block;
}

void Clear(kfb_cert_der_info* record)
{
    memset(record, 0, sizeof *record);
}

// free accepts null, and Clear resets the pointers afterwards, so a partly filled record or a
// second call does no harm.
void Free(kfb_cert_der_info* record)
{
    unsigned char** fields[] = {&record->serial,  &record->signatureAlgorithm,
                                &record->issuer,  &record->validity,
                                &record->subject, &record->keyUsage};
    for (unsigned char** f : fields)
        free(*f);
    Clear(record);
}

int CertDerInfo(const unsigned char* der, kfb_cert_der_info* record)
{
    if (record == nullptr)
        return -1;
    // Cleared without freeing, since the record may be uninitialised on entry. A record still
    // holding blocks from an earlier call has to go through freeCertInfo first.
    Clear(record);
    Element f[6];
    if (!Split(der, f))
        return -1;
    struct
    {
        unsigned char** data;
        kfb_u64* len;
    } out[6] = {{&record->serial, &record->serialLen},
                {&record->signatureAlgorithm, &record->signatureAlgorithmLen},
                {&record->issuer, &record->issuerLen},
                {&record->validity, &record->validityLen},
                {&record->subject, &record->subjectLen},
                {&record->keyUsage, &record->keyUsageLen}};
    for (int i = 0; i < 6; ++i)
    {
        *out[i].data = Copy(f[i], out[i].len);
        // A null block is an error only when the field exists; a certificate without key usage
        // succeeds with a null pointer and length 0.
        if (f[i].tlv != nullptr && *out[i].data == nullptr)
        {
            Free(record);
            return -1;
        }
    }
    return 0;
}

// Walks the SETs of the name and the type and value pairs in each, stopping at the first common
// name. A well-formed name without one also returns 0 but leaves the outputs untouched, so callers
// should set *value to null beforehand.
int X509Name(const unsigned char* name, char** value, int* length, int* tag)
{
    Element whole;
    if (value == nullptr || length == nullptr || tag == nullptr ||
        !Outer(name, kTagSequence, &whole))
        return -1;
    const unsigned char* p = whole.contents;
    const unsigned char* end = p + whole.contentLen;
    while (p < end)
    {
        Element rdn;
        if (!NextOf(&p, end, kTagSet, &rdn))
            return -1;
        const unsigned char* q = rdn.contents;
        const unsigned char* rdnEnd = q + rdn.contentLen;
        while (q < rdnEnd)
        {
            Element atv, oid, v;
            if (!NextOf(&q, rdnEnd, kTagSequence, &atv))
                return -1;
            const unsigned char* a = atv.contents;
            const unsigned char* atvEnd = a + atv.contentLen;
            if (!NextOf(&a, atvEnd, kTagOid, &oid))
                return -1;
            // Next moves a and keeps only the identifier's first byte, so the value's header is
            // read again from here for its tag number, such as 12 for a UTF8String (0x0C).
            const unsigned char* vp = a;
            unsigned long long vlen = 0;
            int number = 0, cls = 0;
            if (!Next(&a, atvEnd, &v) || ReadObject(&vp, atvEnd, &vlen, &number, &cls) == kError)
                return -1;
            if (!SameOid(oid, kOidCommonName, sizeof kOidCommonName))
                continue;
            // The block passes to the caller, who frees it. Its terminator is not counted in
            // *length, which is the real extent when the value itself contains zero bytes.
            char* copy = static_cast<char*>(malloc(v.contentLen + 1));
            if (copy == nullptr)
                return -1;
            memcpy(copy, v.contents, v.contentLen);
            copy[v.contentLen] = '\0';
            *value = copy;
            *length = static_cast<int>(v.contentLen);
            *tag = number;
            return 0;
        }
    }
    return 0;
}

// Callers check the content length before calling and ask for at most four digits, so neither the
// read nor the int can overrun.
bool Digits(const unsigned char* p, size_t n, int* value)
{
    *value = 0;
    for (size_t i = 0; i < n; ++i)
    {
        if (p[i] < '0' || p[i] > '9')
            return false;
        *value = *value * 10 + (p[i] - '0');
    }
    return true;
}

// out needs 11 bytes, ten characters and the terminator. It is emptied before parsing, so a
// failure leaves an empty text.
int X509Time(const unsigned char* validity, char* out, int which)
{
    if (out == nullptr)
        return -1;
    out[0] = '\0';
    Element whole, t;
    if (!Outer(validity, kTagSequence, &whole))
        return -1;
    const unsigned char* p = whole.contents;
    const unsigned char* end = p + whole.contentLen;
    // The first time is the start of validity, and any nonzero which reads on to the second, the
    // end.
    if (!Next(&p, end, &t) || (which != 0 && !Next(&p, end, &t)))
        return -1;
    int year = 0, month = 0, day = 0;
    // Two-digit years split at 50: "49" becomes 2049 and "50" becomes 1950. A UTCTime of
    // "240131120000Z" yields 2024/01/31; the time of day is ignored.
    if (t.first == kTagUtcTime && t.contentLen >= 6 && Digits(t.contents, 2, &year) &&
        Digits(t.contents + 2, 2, &month) && Digits(t.contents + 4, 2, &day))
        year += year < 50 ? 2000 : 1900;  // RFC 5280
    else if (!(t.first == kTagGeneralizedTime && t.contentLen >= 8 &&
               Digits(t.contents, 4, &year) && Digits(t.contents + 4, 2, &month) &&
               Digits(t.contents + 6, 2, &day)))
        return -1;
    // "YYYY/MM/DD": the digits read are at most four and two.
    const int parts[3] = {year, month, day};
    const int widths[3] = {4, 2, 2};
    char* o = out;
    for (int i = 0; i < 3; ++i)
    {
        if (i > 0)
            *o++ = '/';
        // Fills each part from its last digit leftwards, which pads with zeros: month 1 writes
        // '1', then '0', giving "01".
        for (int d = widths[i] - 1, v = parts[i]; d >= 0; --d, v /= 10)
            o[d] = static_cast<char>('0' + v % 10);
        o += widths[i];
    }
    *o = '\0';
    return 0;
}
}  // namespace

extern "C" {
// No end is passed on, so the caller must guarantee that the whole length field is readable. On
// failure *cursor and *length keep their values.
TQ_EXPORT int asn1_get_length(unsigned char** cursor, int* indefinite, kfb_u64* length)
{
    return TQGuard(0,
                   [&]
                   {
                       if (cursor == nullptr || *cursor == nullptr || indefinite == nullptr ||
                           length == nullptr)
                           return 0;
                       const unsigned char* p = *cursor;
                       unsigned long long n = 0;
                       int r = ReadLength(&p, nullptr, indefinite, &n);
                       if (r == 1)
                       {
                           *length = n;
                           *cursor += p - *cursor;
                       }
                       return r;
                   });
}

// As above, the header must be readable in full. The outputs and the cursor change only on
// success; whether the contents fit is left to the caller.
TQ_EXPORT int TQASN1_get_object(unsigned char** cursor, kfb_u64* length, int* tag, int* cls)
{
    return TQGuard(kError,
                   [&]
                   {
                       if (cursor == nullptr || *cursor == nullptr || length == nullptr ||
                           tag == nullptr || cls == nullptr)
                           return kError;
                       const unsigned char* p = *cursor;
                       unsigned long long n = 0;
                       int r = ReadObject(&p, nullptr, &n, tag, cls);
                       if (r != kError)
                       {
                           *length = n;
                           *cursor += p - *cursor;
                       }
                       return r;
                   });
}

// The second argument is ignored. On success the record owns its blocks until freeCertInfo.
TQ_EXPORT int getCertDerInfo(unsigned char* der, void*, kfb_cert_der_info* record)
{
    return TQGuard(-1, [&] { return CertDerInfo(der, record); });
}

TQ_EXPORT int getX509Name(unsigned char* name, char** value, int* length, int* tag)
{
    return TQGuard(-1, [&] { return X509Name(name, value, length, tag); });
}

TQ_EXPORT int getX509time(unsigned char* validity, char* out, int which)
{
    return TQGuard(-1, [&] { return X509Time(validity, out, which); });
}

TQ_EXPORT void freeCertInfo(kfb_cert_der_info* record)
{
    if (record != nullptr)
        Free(record);
}
}
