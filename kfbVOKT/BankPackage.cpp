// The transaction package, the DN splitter and the Base64 and digest calls.
//
// The package, its items, the attach flags, the text code and the DN
// splitter are not built yet: their calls and methods answer
// KFB_ERR_REQUEST beside the Base64 and digest calls that work.
#include <cstring>
#include <string>

#include "BankExports.h"
#include "BankMethods.h"
#include "BankStartup.h"
#include "KfbResultCodes.h"
#include "LoadTQSoftAlg.h"
#include "LoadTQToken.h"
#include "TQAlgIds.h"
#include "TQGuard.h"
#include "TQResultCodes.h"

namespace
{
const unsigned long kSha1Id = TQ_ALG_SHA1;
const unsigned long kSha1Len = 20;
const unsigned long kDigestArea = 128;

int Base64Encode(const unsigned char* in, int len, char* out, int* outLen)
{
    if (in == nullptr || len <= 0 || out == nullptr || outLen == nullptr || *outLen < 0)
        return KFB_ERR_PARAM;
    if (!kfb::BindSoftAlg())
        return KFB_ERR_NOT_LOADED;
    unsigned int cap = static_cast<unsigned int>(*outLen);
    unsigned long rc = fn_TQBase64Encode(in, static_cast<unsigned int>(len), out, &cap);
    if (rc == TQ_ERROR_BUFFER_TOO_SMALL)
    {
        *outLen = static_cast<int>(cap);
        return KFB_ERR_OUT_TOO_SMALL;
    }
    if (rc != TQ_OK)
        return KFB_ERR_BASE64_ENCODE;
    *outLen = static_cast<int>(cap);
    return KFB_OK;
}

// The text element through one of the EXT_ calls into the output area; the
// table's data "1" for an empty text and the call's failures.
typedef int (*ExtCall)(const char*, int, char*, int*);
int TextToOutput(ExtCall call, const kfb::Args& args, unsigned int room, kfb::Data* data)
{
    if (args.Length(0) == 0)
    {
        data->Set("1", 1);
        return KFB_ERR_PARAM;
    }
    std::string out(room, '\0');
    int outLen = static_cast<int>(room);
    int rc = call(args.Text(0), args.Length(0), &out[0], &outLen);
    if (rc == KFB_OK)
        data->Set(out.data(), static_cast<size_t>(outLen));
    else if (rc == KFB_ERR_OUT_TOO_SMALL)
        data->Set("", 0);
    else if (rc != KFB_ERR_NOT_LOADED)
        data->Set("1", 1);
    return rc;
}
}  // namespace

namespace kfb
{
namespace method
{
int setDNspliter(const Args&, unsigned int, Data*)
{
    return KFB_ERR_REQUEST;
}

int getDNspliter(const Args&, unsigned int, Data*)
{
    return KFB_ERR_REQUEST;
}

int Base64Encode(const Args& args, unsigned int outSize, Data* data)
{
    // The encoder wants room for a terminator beyond the text.
    return TextToOutput(EXT_Base64Encode, args, outSize, data);
}

int Base64Decode(const Args& args, unsigned int outSize, Data* data)
{
    return TextToOutput(EXT_Base64Decode, args, outSize > 0 ? outSize - 1 : 0, data);
}

int HashAndBase64Encode(const Args& args, unsigned int outSize, Data* data)
{
    return TextToOutput(EXT_HashAndBase64Encode, args, outSize, data);
}

int AddFormItem(const Args&, unsigned int, Data*)
{
    return KFB_ERR_REQUEST;
}

int AddFile(const Args&, unsigned int, Data*)
{
    return KFB_ERR_REQUEST;
}

int AddFileStr(const Args&, unsigned int, Data*)
{
    return KFB_ERR_REQUEST;
}

int GetAttachFlags(const Args&, unsigned int, Data*)
{
    return KFB_ERR_REQUEST;
}

int GetDataToKey(const Args&, unsigned int, Data*)
{
    return KFB_ERR_REQUEST;
}

int ClearData(const Args&, unsigned int, Data*)
{
    return KFB_ERR_REQUEST;
}

int SetTextCode(const Args&, unsigned int, Data*)
{
    return KFB_ERR_REQUEST;
}
}  // namespace method
}  // namespace kfb

extern "C" {
TQ_EXPORT int EXT_AddFormItem(char, char*, int, char*, int, char*, int)
{
    return KFB_ERR_REQUEST;
}

TQ_EXPORT int EXT_AddFile(char*, int)
{
    return KFB_ERR_REQUEST;
}

TQ_EXPORT int EXT_AddFileStr(char*, int, char*, int)
{
    return KFB_ERR_REQUEST;
}

TQ_EXPORT int EXT_GetAttachFlags(char*, int*)
{
    return KFB_ERR_REQUEST;
}

TQ_EXPORT int EXT_GetDataToKey(char*, int*)
{
    return KFB_ERR_REQUEST;
}

TQ_EXPORT int EXT_ClearData(void)
{
    return KFB_ERR_REQUEST;
}

TQ_EXPORT int EXT_SetTextCode(long)
{
    return KFB_ERR_REQUEST;
}

TQ_EXPORT int EXT_setDNspliter(char*, int)
{
    return KFB_ERR_REQUEST;
}

TQ_EXPORT int EXT_getDNspliter(char*, int*)
{
    return KFB_ERR_REQUEST;
}

TQ_EXPORT int EXT_Base64Encode(const char* in, int len, char* out, int* outLen)
{
    return TQGuard(KFB_ERR_BASE64_ENCODE,
                   [&]
                   {
                       std::lock_guard<std::recursive_mutex> lock(kfb::CallLock());
                       return Base64Encode(reinterpret_cast<const unsigned char*>(in), len, out,
                                           outLen);
                   });
}

TQ_EXPORT int EXT_Base64Decode(const char* in, int len, char* out, int* outLen)
{
    return TQGuard(
        KFB_ERR_BASE64_DECODE,
        [&]
        {
            std::lock_guard<std::recursive_mutex> lock(kfb::CallLock());
            if (in == nullptr || len <= 0 || out == nullptr || outLen == nullptr || *outLen < 0)
                return KFB_ERR_PARAM;
            if (!kfb::BindSoftAlg())
                return KFB_ERR_NOT_LOADED;
            unsigned int cap = static_cast<unsigned int>(*outLen);
            unsigned long rc = fn_TQBase64Decode(in, static_cast<unsigned int>(len),
                                                 reinterpret_cast<unsigned char*>(out), &cap);
            if (rc == TQ_ERROR_BUFFER_TOO_SMALL)
            {
                *outLen = static_cast<int>(cap);
                return KFB_ERR_OUT_TOO_SMALL;
            }
            if (rc != TQ_OK)
                return KFB_ERR_BASE64_DECODE;
            *outLen = static_cast<int>(cap);
            return KFB_OK;
        });
}

TQ_EXPORT int EXT_HashAndBase64Encode(const char* in, int len, char* out, int* outLen)
{
    return TQGuard(
        KFB_ERR_DIGEST,
        [&]
        {
            std::lock_guard<std::recursive_mutex> lock(kfb::CallLock());
            if (in == nullptr || len <= 0 || out == nullptr || outLen == nullptr)
                return KFB_ERR_PARAM;
            if (!kfb::BindToken() || !kfb::BindSoftAlg())
                return KFB_ERR_NOT_LOADED;
            unsigned char digest[kDigestArea] = {0};
            unsigned long digestLen = kSha1Len;
            const unsigned char* data = reinterpret_cast<const unsigned char*>(in);
            unsigned long rc = TQToken_MessageDigest(nullptr, data, static_cast<unsigned long>(len),
                                                     kSha1Id, 0, digest, &digestLen);
            if (rc == TQ_ERROR_BUFFER_TOO_SMALL && digestLen <= sizeof digest)
                rc = TQToken_MessageDigest(nullptr, data, static_cast<unsigned long>(len), kSha1Id,
                                           0, digest, &digestLen);
            if (rc != TQ_OK || digestLen > sizeof digest)
                return KFB_ERR_DIGEST;
            return Base64Encode(digest, static_cast<int>(digestLen), out, outLen);
        });
}

TQ_EXPORT int IN_GetDataToKey(void)
{
    return KFB_ERR_REQUEST;
}

TQ_EXPORT int IN_PackageHead(char*, int*)
{
    return KFB_ERR_REQUEST;
}

TQ_EXPORT int IN_PackageFile(char*, int*)
{
    return KFB_ERR_REQUEST;
}

TQ_EXPORT int IN_PackageData(char*, int*)
{
    return KFB_ERR_REQUEST;
}

TQ_EXPORT int IN_ReadFileData(char*, char*, kfb_u64*)
{
    return KFB_ERR_REQUEST;
}

TQ_EXPORT int IN_SetFileItem(int, char*, int, char*, int)
{
    return KFB_ERR_REQUEST;
}

TQ_EXPORT int IN_ClearItem(void)
{
    return KFB_ERR_REQUEST;
}
}
