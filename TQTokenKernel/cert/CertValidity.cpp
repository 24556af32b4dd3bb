/*
 * Converts certificate validity times to and from the fixed-size record stored on the key.
 * CertValidityTimes takes both times out of a DER certificate as text, BuildRecord packs two texts
 * behind a three-byte head, and ParseRecord unpacks them again.
 */
#include "cert/CertValidity.h"

#include <cstdio>
#include <cstring>

#include "mbedtls/x509_crt.h"
#include "sm_entries.h"

namespace certvalidity
{
namespace
{
const unsigned char kRecordHead[3] = {0x11, 0x15, 0x01};

// Longer text is cut to the field size, and text that fills the field has no terminating zero.
void putField(unsigned char* field, const char* text, size_t len)
{
    memset(field, 0, TQ_VALIDITY_TEXT_FIELD);
    if (text != nullptr)
        memcpy(field, text, len < TQ_VALIDITY_TEXT_FIELD ? len : TQ_VALIDITY_TEXT_FIELD);
}

// Stops at the first zero or the field's end, so out needs one byte more than the field.
size_t getField(const unsigned char* field, char* out)
{
    size_t n = 0;
    while (n < TQ_VALIDITY_TEXT_FIELD && field[n] != 0)
        ++n;
    memcpy(out, field, n);
    out[n] = '\0';
    return n;
}

// The range checks hold each part to two digits, which fixes the length: 2031-01-02 03:04:05
// becomes 310102030405Z, 13 characters.
bool formatTime(const mbedtls_x509_time& t, char out[TQ_VALIDITY_TIME_SIZE])
{
    if (t.year < 0 || t.mon < 1 || t.mon > 12 || t.day < 1 || t.day > 31 || t.hour < 0 ||
        t.hour > 23 || t.min < 0 || t.min > 59 || t.sec < 0 || t.sec > 60)
        return false;
    return snprintf(out, TQ_VALIDITY_TIME_SIZE, "%02d%02d%02d%02d%02d%02dZ", t.year % 100, t.mon,
                    t.day, t.hour, t.min, t.sec) == TQ_VALIDITY_TIME_SIZE - 1;
}
}  // namespace

void BuildRecord(const char* notBefore, size_t nbLen, const char* notAfter, size_t naLen,
                 unsigned char record[TQ_VALIDITY_RECORD_SIZE])
{
    memcpy(record, kRecordHead, sizeof kRecordHead);
    putField(record + 3, notBefore, nbLen);
    putField(record + 3 + TQ_VALIDITY_TEXT_FIELD, notAfter, naLen);
}

bool ParseRecord(const unsigned char record[TQ_VALIDITY_RECORD_SIZE],
                 char notBefore[TQ_VALIDITY_TEXT_FIELD + 1], size_t* nbLen,
                 char notAfter[TQ_VALIDITY_TEXT_FIELD + 1], size_t* naLen)
{
    // The third head byte is not compared, so records that differ only there still parse.
    if (record[0] != kRecordHead[0] || record[1] != kRecordHead[1])
        return false;
    *nbLen = getField(record + 3, notBefore);
    *naLen = getField(record + 3 + TQ_VALIDITY_TEXT_FIELD, notAfter);
    return true;
}

bool CertValidityTimes(const unsigned char* der, size_t len, char notBefore[TQ_VALIDITY_TIME_SIZE],
                       char notAfter[TQ_VALIDITY_TIME_SIZE])
{
    if (der == nullptr || len == 0)
        return false;
    mbedtls_x509_crt crt;
    mbedtls_x509_crt_init(&crt);
    // Stops at the first failure, so the output texts are valid only when true is returned; the
    // certificate is freed either way.
    bool ok = sm_x509_crt_parse_der(&crt, der, len) == 0 && formatTime(crt.valid_from, notBefore) &&
              formatTime(crt.valid_to, notAfter);
    mbedtls_x509_crt_free(&crt);
    return ok;
}
}  // namespace certvalidity
