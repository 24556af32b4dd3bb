// Signatures and PKCS#7 signing.
//
// Not built yet: these calls and their methods answer KFB_ERR_REQUEST.
#include "BankExports.h"
#include "BankMethods.h"
#include "KfbResultCodes.h"

namespace kfb
{
namespace method
{
int GMDetachedSign(const Args&, unsigned int, Data*)
{
    return KFB_ERR_REQUEST;
}

int GMAttachedSign(const Args&, unsigned int, Data*)
{
    return KFB_ERR_REQUEST;
}

}  // namespace method
}  // namespace kfb

extern "C" {
TQ_EXPORT int GetSignature(char*, int, char*, int, char*, void*, char*, int*, char*, int*)
{
    return KFB_ERR_REQUEST;
}

TQ_EXPORT int EXT_GMDetachedSign(char*, int, char*, int, char*, int, char*, int, char*, int, char*,
                                 int*)
{
    return KFB_ERR_REQUEST;
}

TQ_EXPORT int EXT_GMAttachedSign(char*, int, char*, int, char*, int, char*, int, char*, int*)
{
    return KFB_ERR_REQUEST;
}
}
