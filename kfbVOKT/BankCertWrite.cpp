// Certificate writing and certificate information.
//
// Not built yet: these calls and their methods answer KFB_ERR_REQUEST.
#include "BankExports.h"
#include "BankMethods.h"
#include "KfbResultCodes.h"

namespace kfb
{
namespace method
{
int WritePKCS7(const Args&, unsigned int, Data*)
{
    return KFB_ERR_REQUEST;
}

int GetSignerCertInfo(const Args&, unsigned int, Data*)
{
    return KFB_ERR_REQUEST;
}

}  // namespace method
}  // namespace kfb

extern "C" {
TQ_EXPORT int WritePKCS7(char*, char*, int)
{
    return KFB_ERR_REQUEST;
}

TQ_EXPORT int EXT_GetSignerCertInfo(char*, int, int, char*, int*)
{
    return KFB_ERR_REQUEST;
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
