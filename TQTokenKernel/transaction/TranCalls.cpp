/*
 * Decides whether data to be signed are a transaction and, if so, produces the bytes for the key
 * and the list for the display. IsTranHashMethByHandle first asks GetProgramID which program the
 * key belongs to. One program goes to answer1801, which parses the form and builds both outputs;
 * for the others the data go to the key unchanged. Results leave through offer or noTransaction,
 * which keep one convention for the two length pointers.
 */
#include "transaction/TranCalls.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "LoadTQSoftAlg.h"
#include "LoadTQUtil.h"
#include "TQAlgIds.h"
#include "TQKeyBlobs.h"
#include "TQLog.h"
#include "TQResultCodes.h"
#include "TQTokenKernelApi.h"
#include "core/KernelConfig.h"
#include "device/DeviceAccess.h"
#include "shm/TokenKernelShm.h"
#include "transaction/TranCardPackage.h"
#include "transaction/TranDisplayList.h"
#include "transaction/TranFormats.h"
#include "tq_paths.h"

namespace trancalls
{
namespace
{
// Serves both as the answer when the TQUtil entry is not loaded and as the default given to it.
const unsigned long kDefaultLanguage = 2052;
const unsigned long kKeyAttrValue = 2;  // the public-key blob of a key pair

// Read again at every transaction, as the settings may change between them.
unsigned long configuredLanguage()
{
    if (TQUtil_GetIniUIntA == nullptr)
        return kDefaultLanguage;
    return TQUtil_GetIniUIntA("LanguageDefaultSetting", "language", kDefaultLanguage,
                              TQ_PATH_CONFIG_FILE);
}

bool configuredUtf8()
{
    char encoding[TQ_CFG_NAME_LEN] = "GBK";
    if (TQUtil_GetIniStringA != nullptr)
    {
        unsigned long len = sizeof encoding;
        // A failed read may have left something in the buffer, so the default is put back. The
        // last byte is then forced to NUL, since the text is compared as a C string.
        if (TQUtil_GetIniStringA("WarningTips", "Encoding", "GBK", encoding, &len,
                                 TQ_PATH_CONFIG_FILE) != 0)
            strcpy(encoding, "GBK");
        encoding[sizeof encoding - 1] = '\0';
    }
    return tranformat::IsUtf8Encoding(encoding);
}

// The key's 136-byte SM2 public-key blob (key attribute 2).
bool sm2PublicBlob(void* hKey, std::vector<unsigned char>* blob)
{
    blob->assign(sizeof(_SM2PUBLICKEYBLOB), 0);
    unsigned long len = blob->size();
    // The length must match exactly, as the digest code takes the blob as a whole structure
    // without a length.
    return TQToken_GetKeyAttr(hKey, nullptr, kKeyAttrValue, blob->data(), &len) == 0 &&
           len == sizeof(_SM2PUBLICKEYBLOB);
}

// Hands out bytes the call produced: a null buffer learns the length, a
// buffer shorter than the bytes gets none (length 0).
void offer(bool made, const unsigned char* bytes, unsigned long size, unsigned char* out,
           unsigned long* outLen)
{
    // A null length pointer means the caller does not want this output, and nothing is written to
    // the buffer either.
    if (outLen == nullptr)
        return;
    if (!made)
    {
        *outLen = 0;
        return;
    }
    if (out == nullptr)
    {
        *outLen = size;
        return;
    }
    // The needed size is not reported here. A caller learns it only by passing a null buffer
    // first.
    if (*outLen < size)
    {
        *outLen = 0;
        return;
    }
    memcpy(out, bytes, size);
    *outLen = size;
}

void noTransaction(unsigned long* toCardLen, unsigned long* displayLen)
{
    if (toCardLen != nullptr)
        *toCardLen = 0;
    if (displayLen != nullptr)
        *displayLen = 0;
}

unsigned long answer1801(void* hKey, unsigned long hashAlgId, const unsigned char* data,
                         unsigned long len, unsigned char* toCard, unsigned long* toCardLen,
                         unsigned char* display, unsigned long* displayLen)
{
    tranformat::Form1801 form;
    // The hash id alone selects the kind of form: SM3 means the SM2 layout, any other id the RSA
    // one.
    const bool sm2 = hashAlgId == TQ_ALG_SM3;
    if (!(sm2 ? tranformat::ParseForm1801Sm2(data, len, &form)
              : tranformat::ParseForm1801Rsa(data, len, &form)))
    {
        noTransaction(toCardLen, displayLen);
        return 0;
    }

    std::vector<unsigned char> list;
    bool listMade = false;
    // Each output is built only when its length pointer is given, so a caller wanting one of them
    // does not pay for the other.
    if (displayLen != nullptr)
        listMade = tranformat::BuildDisplayList(form.xml, form.xmlLen, form.second, form.secondLen,
                                                configuredLanguage(), &list);
    offer(listMade, list.data(), list.size(), display, displayLen);

    std::vector<unsigned char> package;
    bool packageMade = false;
    if (toCardLen != nullptr)
    {
        std::vector<unsigned char> blob;
        // Only the SM2 case needs the key; for RSA the handle is not used and a null blob is
        // passed on.
        if (!sm2 || sm2PublicBlob(hKey, &blob))
        {
            tranformat::SoftAlgDigester digester(fn_TQCreateMessageDigest,
                                                 fn_TQDestroyMessageDigest, fn_TQSM3Digest);
            packageMade =
                tranformat::BuildCardPackage(hashAlgId, configuredUtf8(), data, len, form,
                                             sm2 ? blob.data() : nullptr, digester, &package);
        }
        if (!packageMade)
            TQ_LOG(1, "IsTranHashMethByHandle: no package for hash id %lu", hashAlgId);
    }
    offer(packageMade, package.data(), package.size(), toCard, toCardLen);
    // A form that parsed counts as a transaction even when the list or the package could not be
    // made. The caller sees that from a length of 0, not from the result.
    return 1;
}
}  // namespace

unsigned long GetProgramID(void* hDevice)
{
    char text[TQ_SHM_PROGRAM_ID_MAX + 1] = {0};
    unsigned long len = TQ_SHM_PROGRAM_ID_MAX;
    // The length is checked before it serves as an index; the buffer has one byte more than the
    // maximum for the terminator. A cached text that converts to 0 counts as not cached.
    if (TokenKernelShmApi_ReadProgramID(hDevice, text, &len) == 0 && len <= TQ_SHM_PROGRAM_ID_MAX)
    {
        text[len] = '\0';
        unsigned long cached = strtoul(text, nullptr, 10);
        if (cached != 0)
            return cached;
    }
    // Not cached yet: the key's serial number tells, and the cache keeps it.
    unsigned long id = 0;
    // The result of WithDevice is not used. The lambda hands the number out through id, which
    // stays 0 when the device or its serial number cannot be read.
    WithDevice(
        hDevice, TQ_ERROR_INVALID_HANDLE,
        [&](CTQDevice* d)
        {
            // The length is set again, as the cache read above may have changed it.
            len = TQ_SHM_PROGRAM_ID_MAX;
            if (CDeviceMgr::GetDeviceProgramID(d, text, &len) != 0 || len > TQ_SHM_PROGRAM_ID_MAX)
                return 0UL;
            text[len] = '\0';
            id = strtoul(text, nullptr, 10);
            // Only a usable number is cached, so after a failure the next call asks the key again.
            if (id != 0)
                TokenKernelShmApi_WriteProgramID(d, text, len);
            return 0UL;
        });
    return id;
}

unsigned long IsTranHashMeth(unsigned long hashAlgId, const unsigned char* data, unsigned long len)
{
    if (data == nullptr)
        return tranformat::HashMethRuleWithoutData(hashAlgId, g_ulTranHashMeth) ? 1 : 0;
    unsigned long state = 0;
    // With data, the hash id plays no part. The format check must return 0 and also report a
    // complete package; a recognised but incomplete one gives 0.
    if (tranformat::IsKFBFormat(data, len, &state) != 0)
        return 0;
    return state == tranformat::kPackageComplete ? 1 : 0;
}

unsigned long IsTranHashMethByHandle(void* hDevice, void* hKey, unsigned long hashAlgId,
                                     const unsigned char* data, unsigned long len,
                                     unsigned char* toCard, unsigned long* toCardLen,
                                     unsigned char* display, unsigned long* displayLen)
{
    if (data == nullptr)
    {
        noTransaction(toCardLen, displayLen);
        return 0;
    }
    const unsigned long programId = GetProgramID(hDevice);
    if (programId == tranformat::kProgram1801)
        return answer1801(hKey, hashAlgId, data, len, toCard, toCardLen, display, displayLen);

    // For the other programs the configured TranHashMeth and the hash id take part in the decision
    // along with the data.
    if (!tranformat::IsTransactionOfProgram(programId, g_ulTranHashMeth, hashAlgId, data, len))
    {
        noTransaction(toCardLen, displayLen);
        return 0;
    }
    // The key gets the data as they are, and there is no display list, hence the length of 0.
    offer(true, data, len, toCard, toCardLen);
    if (displayLen != nullptr)
        *displayLen = 0;
    return 1;
}
}  // namespace trancalls
