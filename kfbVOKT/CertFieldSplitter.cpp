// The DER certificate field splitter: a BER tag and length reader, the
// certificate's raw fields, its first common name and its validity dates.
//
// Not built yet: these calls answer 0 (the readers their error).
#include "BankExports.h"
#include "BankMethods.h"
#include "KfbResultCodes.h"

extern "C" {
TQ_EXPORT int asn1_get_length(unsigned char**, int*, kfb_u64*)
{
    return 0;
}

TQ_EXPORT int TQASN1_get_object(unsigned char**, kfb_u64*, int*, int*)
{
    return 0x80;
}

TQ_EXPORT int getCertDerInfo(unsigned char*, void*, kfb_cert_der_info*)
{
    return KFB_ERR_REQUEST;
}

TQ_EXPORT int getX509Name(unsigned char*, char**, int*, int*)
{
    return KFB_ERR_REQUEST;
}

TQ_EXPORT int getX509time(unsigned char*, char*, int)
{
    return KFB_ERR_REQUEST;
}

TQ_EXPORT void freeCertInfo(kfb_cert_der_info*) {}
}
