// Key initialisation, PIN change and key attestation.
//
// Not built yet: these calls and their methods answer KFB_ERR_REQUEST. The
// dispatcher already takes the PIN elements of initCard,
// initCardWithMediaID and ChangePIN into wiping areas.
#include "BankExports.h"
#include "BankMethods.h"
#include "KfbResultCodes.h"

namespace kfb
{
namespace method
{
int initCard(const Args&, unsigned int, Data*)
{
    return KFB_ERR_REQUEST;
}

int initCardWithMediaID(const Args&, unsigned int, Data*)
{
    return KFB_ERR_REQUEST;
}

int ChangePIN(const Args&, unsigned int, Data*)
{
    return KFB_ERR_REQUEST;
}

int GetIDValue(const Args&, unsigned int, Data*)
{
    return KFB_ERR_REQUEST;
}

int GetPubKeySignValue(const Args&, unsigned int, Data*)
{
    return KFB_ERR_REQUEST;
}

}  // namespace method
}  // namespace kfb

extern "C" {
TQ_EXPORT int InitCard(char*, char*, char*)
{
    return KFB_ERR_REQUEST;
}

TQ_EXPORT int ChangePIN(char*, char*, char*)
{
    return KFB_ERR_REQUEST;
}

TQ_EXPORT int GetIDValue(char*, char*, int*)
{
    return KFB_ERR_REQUEST;
}

TQ_EXPORT int GetPubKeySignValue(char*, char*, char*, int, char*, int*)
{
    return KFB_ERR_REQUEST;
}

TQ_EXPORT int IN_GetSinglePubKeySignValue(char*, char*, char*, int, char*, int*)
{
    return KFB_ERR_REQUEST;
}

TQ_EXPORT int IN_GetPubkeyFromCertRequest(unsigned char*, kfb_u64, unsigned char*, kfb_u64*)
{
    return 0;
}

TQ_EXPORT int IN_DecodeBase64Cert(char*, int, void*, int*)
{
    return KFB_ERR_REQUEST;
}

TQ_EXPORT int IN_GetSplicedPuksFromP10(char*, int, char*, int*)
{
    return KFB_ERR_REQUEST;
}
}
