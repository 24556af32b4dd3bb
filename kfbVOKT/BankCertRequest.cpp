// Certificate requests (PKCS#10) made on the key.
//
// Not built yet: these calls and their method answer KFB_ERR_REQUEST.
#include "BankExports.h"
#include "BankMethods.h"
#include "KfbResultCodes.h"

namespace kfb
{
namespace method
{
int CreatePKCS10(const Args&, unsigned int, Data*)
{
    return KFB_ERR_REQUEST;
}

}  // namespace method
}  // namespace kfb

extern "C" {
TQ_EXPORT int CreatePKCS10(char*, int, char*, char*, int*)
{
    return KFB_ERR_REQUEST;
}

TQ_EXPORT int IN_CreateSinglePKCS10(char*, int, void*, char*, int*)
{
    return KFB_ERR_REQUEST;
}

TQ_EXPORT int IN_GenP10(void*, char*, char*, char*, char*, unsigned char*, kfb_u64*)
{
    return KFB_ERR_REQUEST;
}

TQ_EXPORT int IN_GenKey(void*, void*, int, int, int, void**)
{
    return KFB_ERR_REQUEST;
}

TQ_EXPORT int IN_SignData(void*, void*, unsigned char*, int, unsigned char*, kfb_u64,
                          unsigned char*, kfb_u64*)
{
    return KFB_ERR_REQUEST;
}

TQ_EXPORT int IN_GetPubKey(void*, void*, int, int, unsigned char*, kfb_u64*, unsigned char*,
                           kfb_u64*)
{
    return KFB_ERR_REQUEST;
}
}
