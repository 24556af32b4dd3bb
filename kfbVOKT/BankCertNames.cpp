// Certificates and DNs by their common names: the names of a DER certificate,
// the attribute reader, the SM2 test and the comparison of common names.
#include "BankCertNames.h"

#include <cstring>
#include <vector>

#include "BankExports.h"
#include "BankText.h"
#include "CommonCertInfo.h"
#include "KfbResultCodes.h"
#include "TQGuard.h"
#include "sm_entries.h"

namespace kfb
{
namespace
{
// The DN as crypto-sm formats it; the area grows until the text fits (a value
// byte takes at most two characters, so a few doublings always do).
std::string DnText(const mbedtls_x509_name* name, size_t derLen)
{
    // derLen is the length of the whole certificate, so the area is generous for one DN. The
    // bounds allow four tries: 1000 bytes of DER give 2064, 4128, 8256 and 16512, all within the
    // limit of 17024.
    for (size_t size = 2 * derLen + 64; size <= 16 * derLen + 1024; size *= 2)
    {
        std::vector<char> text(size, '\0');
        int n = sm_x509_dn_gets(text.data(), text.size(), name);
        if (n >= 0)
            return std::string(text.data(), static_cast<size_t>(n));
        // Only a lack of room is worth another try; after any other error the DN is given as empty
        // text.
        if (n != MBEDTLS_ERR_X509_BUFFER_TOO_SMALL)
            break;
    }
    return std::string();
}

// The name cut to the output's room, with its terminator.
void PutName(const std::string& name, char* out)
{
    if (out == nullptr)
        return;
    // kNameOutMax is 259, which leaves the last of the output's 260 bytes for the terminator
    // copied below.
    std::string cut = kfbtext::CutUtf8(name, kNameOutMax);
    memcpy(out, cut.c_str(), cut.size() + 1);
}

// Answers 0 only for missing input and then leaves the outputs untouched. Bytes that do not parse
// still answer 1, with empty names. The subject's name goes to both subject outputs.
int CertName(const unsigned char* der, kfb_u64 len, char* subjectCN, char* issuerCN,
             char* subjectCN2)
{
    if (der == nullptr || len == 0)
        return 0;
    std::string subject, issuer;
    CertCommonNames(der, static_cast<size_t>(len), &subject, &issuer);
    PutName(subject, subjectCN);
    PutName(issuer, issuerCN);
    PutName(subject, subjectCN2);
    return 1;
}

// Lets a null DN go on as text without a name, where a null pointer could not be made into a
// string.
const char* OrEmpty(const char* s)
{
    return s != nullptr ? s : "";
}
}  // namespace

void CertCommonNames(const unsigned char* der, size_t len, std::string* subject,
                     std::string* issuer)
{
    // Cleared before the first return, so that no path leaves a name from an earlier call.
    if (subject != nullptr)
        subject->clear();
    if (issuer != nullptr)
        issuer->clear();
    if (der == nullptr || len == 0)
        return;
    mbedtls_x509_crt crt;
    // Must come before the parse: the free below also runs after a failed parse and needs an
    // initialised structure.
    mbedtls_x509_crt_init(&crt);
    if (sm_x509_crt_parse_der(&crt, der, len) == 0)
    {
        if (subject != nullptr)
            *subject = kfbtext::CommonNameOf(DnText(&crt.subject, len));
        if (issuer != nullptr)
            *issuer = kfbtext::CommonNameOf(DnText(&crt.issuer, len));
    }
    mbedtls_x509_crt_free(&crt);
}

int CertKeyAndSubject(const unsigned char* der, size_t len, std::vector<unsigned char>* publicKey,
                      std::string* subject)
{
    if (der == nullptr || len == 0)
        return -1;
    // Frees the certificate on each of the returns below. The key pointers used further down point
    // into it, so their numbers are copied out before it goes.
    struct Parsed
    {
        mbedtls_x509_crt crt;
        Parsed() { mbedtls_x509_crt_init(&crt); }
        ~Parsed() { mbedtls_x509_crt_free(&crt); }
    } parsed;
    mbedtls_x509_crt& crt = parsed.crt;
    if (sm_x509_crt_parse_der(&crt, der, len) != 0)
        return -1;
    // Written before the key is looked at, so a caller that gets KFB_ERR_NO_PUBLIC_KEY still has
    // the subject.
    if (subject != nullptr)
        *subject = DnText(&crt.subject, len);
    if (publicKey == nullptr)
        return KFB_OK;
    const size_t c = 32;
    if (const sm2_context* sm2 = sm_pk_sm2(&crt.pk))
    {
        // Each coordinate has a fixed half of the 64 bytes. The write pads a shorter number with
        // zeros on the left and fails for one longer than 32 bytes.
        publicKey->assign(2 * c, 0);
        if (mbedtls_mpi_write_binary(&sm2->Q.X, publicKey->data(), c) != 0 ||
            mbedtls_mpi_write_binary(&sm2->Q.Y, publicKey->data() + c, c) != 0)
            return KFB_ERR_NO_PUBLIC_KEY;
        return KFB_OK;
    }
    if (mbedtls_pk_get_type(&crt.pk) != MBEDTLS_PK_RSA)
        return KFB_ERR_NO_PUBLIC_KEY;
    const mbedtls_rsa_context* rsa = mbedtls_pk_rsa(crt.pk);
    // The number itself gives the size, so a 2048-bit modulus takes 256 bytes with no leading
    // zero. A modulus of zero has size 0 and is refused before anything is written.
    publicKey->assign(mbedtls_mpi_size(&rsa->N), 0);
    if (publicKey->empty() ||
        mbedtls_mpi_write_binary(&rsa->N, publicKey->data(), publicKey->size()) != 0)
        return KFB_ERR_NO_PUBLIC_KEY;
    return KFB_OK;
}
}  // namespace kfb

using namespace kfb;

extern "C" {
// Each given output: 260 bytes.
TQ_EXPORT int IN_GetCertName(const unsigned char* der, kfb_u64 len, char* subjectCN, char* issuerCN,
                             char* subjectCN2)
{
    return TQGuard(0, [&] { return CertName(der, len, subjectCN, issuerCN, subjectCN2); });
}

TQ_EXPORT int IN_GetCertProPerty(common_cert_info* record, char* subjectCN, char* issuerCN,
                                 char* subjectCN2, char*)
{
    return TQGuard(0,
                   [&]
                   {
                       // A length beyond the record's field is no certificate.
                       if (record == nullptr || record->certLength > sizeof record->certificate)
                           return 0;
                       // A certLength of 0 passes the check above and is answered with 0 by
                       // CertName.
                       return CertName(record->certificate, record->certLength, subjectCN, issuerCN,
                                       subjectCN2);
                   });
}

// Both arguments go through CommonNameOf, so the order of the two does not change how they are
// read. A mismatch and a null argument give the same code.
TQ_EXPORT int IN_CertDNCompare(char* name, char* dn)
{
    return TQGuard(KFB_ERR_PARAM,
                   [&]
                   {
                       if (name == nullptr || dn == nullptr)
                           return KFB_ERR_PARAM;
                       return kfbtext::SameCommonName(kfbtext::CommonNameOf(name),
                                                      kfbtext::CommonNameOf(dn))
                                  ? KFB_OK
                                  : KFB_ERR_PARAM;
                   });
}

// out: 260 bytes.
TQ_EXPORT int IN_GetValue(char* text, char* key, char* out)
{
    return TQGuard(KFB_ERR_PARAM,
                   [&]
                   {
                       std::string value;
                       // out is written only when the key is found; on every failure it keeps its
                       // old content, so the caller must look at the result first.
                       if (text == nullptr || key == nullptr || out == nullptr || key[0] == '\0' ||
                           !kfbtext::AttributeValue(text, key, &value))
                           return KFB_ERR_PARAM;
                       PutName(value, out);
                       return KFB_OK;
                   });
}

TQ_EXPORT int IN_isSM2DN(char* dn)
{
    // The conditional takes in the whole && expression, so a null DN answers 0 and is never passed
    // on. The result is 1 or 0, not a KFB code.
    return TQGuard(0, [&] { return dn != nullptr && kfbtext::IsSm2Dn(dn) ? 1 : 0; });
}

TQ_EXPORT int IN_DNMatchCert(char* dn, const unsigned char* der, kfb_u64 len)
{
    return TQGuard(KFB_ERR_PARAM,
                   [&]
                   {
                       if (der == nullptr || len == 0)
                           return KFB_ERR_PARAM;
                       std::string subject;
                       // The issuer is not needed and is passed as null. A certificate that does
                       // not parse leaves subject empty, and the comparison below then decides
                       // with an empty name.
                       CertCommonNames(der, static_cast<size_t>(len), &subject, nullptr);
                       return kfbtext::SameCommonName(kfbtext::CommonNameOf(OrEmpty(dn)), subject)
                                  ? KFB_OK
                                  : KFB_ERR_PARAM;
                   });
}
}
