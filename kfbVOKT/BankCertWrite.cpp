// Certificate writing and certificate information.
//
// Not built yet: the writing calls and their method answer KFB_ERR_REQUEST.
#include <cstring>
#include <string>
#include <vector>

#include "BankCertNames.h"
#include "BankExports.h"
#include "BankMethods.h"
#include "BankStartup.h"
#include "KfbResultCodes.h"
#include "LoadTQSoftAlg.h"
#include "TQResultCodes.h"

namespace
{
const unsigned int kCertArea = 4096;
const int kSubjectName = 1, kIssuerName = 2, kLastType = 5;

// The common name a Base64 certificate's record gives for the type (empty
// for types 3 to 5): 0, 105, 1007 (not Base64), 2008 (no certificate in it).
int SignerCertName(const char* cert, int certLen, int type, std::string* name)
{
    if (cert == nullptr || cert[0] == '\0' || certLen <= 0 || type < kSubjectName ||
        type > kLastType)
        return KFB_ERR_PARAM;
    if (!kfb::BindSoftAlg())
        return KFB_ERR_NOT_LOADED;
    std::vector<unsigned char> der(kCertArea, 0);
    unsigned int derLen = kCertArea;
    if (fn_TQBase64Decode(cert, static_cast<unsigned int>(certLen), der.data(), &derLen) != TQ_OK ||
        derLen > kCertArea)
        return KFB_ERR_BASE64_ENCODE;
    std::string subject, issuer;
    kfb::CertCommonNames(der.data(), derLen, &subject, &issuer);
    // A text that decodes to nothing, or to bytes that are no certificate.
    if (derLen == 0 || (subject.empty() && issuer.empty()))
        return KFB_ERR_EMPTY_CERT;
    if (type == kSubjectName)
        *name = subject;
    else if (type == kIssuerName)
        *name = issuer;
    return KFB_OK;
}
}  // namespace

namespace kfb
{
namespace method
{
int WritePKCS7(const Args&, unsigned int, Data*)
{
    return KFB_ERR_REQUEST;
}

int GetSignerCertInfo(const Args& args, unsigned int, Data* data)
{
    std::string name;
    const long long type = args.Number(1);
    int rc = Locked(KFB_ERR_PARAM,
                    [&]
                    {
                        return type < kSubjectName || type > kLastType
                                   ? KFB_ERR_PARAM
                                   : SignerCertName(args.Text(0), args.Length(0),
                                                    static_cast<int>(type), &name);
                    });
    if (rc == KFB_OK && (type == kSubjectName || type == kIssuerName))
        data->Set(name);
    return rc;
}

}  // namespace method
}  // namespace kfb

extern "C" {
TQ_EXPORT int WritePKCS7(char*, char*, int)
{
    return KFB_ERR_REQUEST;
}

TQ_EXPORT int EXT_GetSignerCertInfo(char* cert, int certLen, int type, char* out, int* outLen)
{
    return kfb::Locked(KFB_ERR_PARAM,
                       [&]
                       {
                           std::string name;
                           int rc = SignerCertName(cert, certLen, type, &name);
                           if (rc != KFB_OK || (type != kSubjectName && type != kIssuerName))
                               return rc;
                           if (out == nullptr || outLen == nullptr)
                               return KFB_ERR_PARAM;
                           // No terminator; only within the caller's area.
                           if (*outLen < static_cast<int>(name.size()))
                           {
                               *outLen = static_cast<int>(name.size());
                               return KFB_ERR_OUT_TOO_SMALL;
                           }
                           memcpy(out, name.data(), name.size());
                           *outLen = static_cast<int>(name.size());
                           return KFB_OK;
                       });
}

TQ_EXPORT int IN_WritePKCS7(void*, char*, kfb_u64)
{
    return KFB_ERR_REQUEST;
}

TQ_EXPORT int IN_SliceStrToCertList(char*, int, void*, int*)
{
    return KFB_ERR_REQUEST;
}

TQ_EXPORT int IN_AnalyzeP7B(unsigned char*, kfb_u64, void*, int*)
{
    return KFB_ERR_REQUEST;
}

TQ_EXPORT int IN_WriteCert(void*, char*, kfb_u64)
{
    return KFB_ERR_REQUEST;
}

TQ_EXPORT int AnalysisCert(unsigned char*, kfb_u64, unsigned char*, kfb_u64*, unsigned char*)
{
    return KFB_ERR_REQUEST;
}

TQ_EXPORT int IN_GetCertInfo(void*, common_cert_info*, short)
{
    return KFB_ERR_REQUEST;
}

TQ_EXPORT int IN_CheckCert(void*, char*, kfb_u64)
{
    return KFB_ERR_REQUEST;
}
}
