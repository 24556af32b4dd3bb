// Keys and certificates found by serial number and DN.
//
// Not built yet: these calls and their methods answer KFB_ERR_REQUEST (the
// yes/no and count calls their "no").
#include "BankExports.h"
#include "BankMethods.h"
#include "KfbResultCodes.h"

namespace kfb
{
namespace method
{
int checkDevice(const Args&, unsigned int, Data*)
{
    return KFB_ERR_REQUEST;
}

int checkWorkStatus(const Args&, unsigned int, Data*)
{
    return KFB_ERR_REQUEST;
}

int getMediaID(const Args&, unsigned int, Data*)
{
    return KFB_ERR_REQUEST;
}

int getMediaIDCounts(const Args&, unsigned int, Data*)
{
    return KFB_ERR_REQUEST;
}

int getCSPName(const Args&, unsigned int, Data*)
{
    return KFB_ERR_REQUEST;
}

int getDeviceID(const Args&, unsigned int, Data*)
{
    return KFB_ERR_REQUEST;
}

int GetAllCertDN(const Args&, unsigned int, Data*)
{
    return KFB_ERR_REQUEST;
}

}  // namespace method
}  // namespace kfb

extern "C" {
TQ_EXPORT int GetMediaID(char*, int*)
{
    return KFB_ERR_REQUEST;
}

TQ_EXPORT int GetListNum(void)
{
    return 0;
}

TQ_EXPORT int CheckDevice(void)
{
    return 0;
}

TQ_EXPORT int CheckWorkStatus(void)
{
    return 0;
}

TQ_EXPORT int getAllCertDN(char*, char*, int*)
{
    return KFB_ERR_REQUEST;
}

TQ_EXPORT int GetDeviceSN(char*, char*, int*)
{
    return KFB_ERR_REQUEST;
}

TQ_EXPORT int GetCSPName(char*, char*, int*)
{
    return KFB_ERR_REQUEST;
}

TQ_EXPORT int IN_GetMediaID(char*, int*, int*)
{
    return KFB_ERR_REQUEST;
}

TQ_EXPORT int IN_ConnectbyKeyID(char*, void**)
{
    return KFB_ERR_REQUEST;
}

TQ_EXPORT int IN_GetAllCertDN(char*, char*, int*)
{
    return KFB_ERR_REQUEST;
}

TQ_EXPORT int IN_GetCertByDN(char*, void**, void**, void**, kfb_u64*, kfb_u64*, unsigned char*,
                             kfb_u64*)
{
    return KFB_ERR_REQUEST;
}

TQ_EXPORT int IN_GetCertName(const unsigned char*, kfb_u64, char*, char*, char*)
{
    return 0;
}

TQ_EXPORT int IN_GetCertProPerty(common_cert_info*, char*, char*, char*, char*)
{
    return KFB_ERR_REQUEST;
}

TQ_EXPORT int IN_CertDNCompare(char*, char*)
{
    return KFB_ERR_REQUEST;
}

TQ_EXPORT int IN_GetValue(char*, char*, char*)
{
    return KFB_ERR_REQUEST;
}

TQ_EXPORT int IN_isSM2DN(char*)
{
    return 0;
}

TQ_EXPORT int IN_DNMatchCert(char*, const unsigned char*, kfb_u64)
{
    return KFB_ERR_REQUEST;
}
}
