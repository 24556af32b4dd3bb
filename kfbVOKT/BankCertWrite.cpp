// Certificate writing and certificate information: the certificates the
// bank issued, sent back as Base64 PKCS#7 lists (or DER certificates end to
// end), each written beside the key pair whose public key it carries.
//
// Not built yet: AnalysisCert, IN_GetCertInfo and IN_CheckCert answer
// KFB_ERR_REQUEST.
#include <cstring>
#include <string>
#include <vector>

#include "BankCertNames.h"
#include "BankConnect.h"
#include "BankExports.h"
#include "BankKeyMatch.h"
#include "CertList.h"
#include "BankMethods.h"
#include "BankStartup.h"
#include "KfbResultCodes.h"
#include "BankPinPolicy.h"
#include "LoadTQSoftAlg.h"
#include "LoadTQToken.h"
#include "RequestKeys.h"
#include "TQLog.h"
#include "TQResultCodes.h"

namespace
{
const unsigned int kCertArea = 4096;
const int kSubjectName = 1, kIssuerName = 2, kLastType = 5;
const unsigned long kAllTypes = 255;
const unsigned long kAttrType = 1, kAttrSignKey = 3, kAttrExchangeKey = 4, kAttrStatus = 8;
const uint64_t kStatusCertified = 2;
using kfb::Bytes;

// Every certificate of every Base64 part of the lists: 0, -1 for no list,
// 105 for a part that is not Base64.
int CertificatesOfLists(const char* lists, size_t len, std::vector<Bytes>* certs)
{
    if (lists == nullptr || len == 0)
        return -1;
    if (!kfb::BindSoftAlg())
        return KFB_ERR_PARAM;
    for (const std::string& part : kfbtext::SplitList(std::string(lists, len)))
    {
        Bytes der(part.size() + 1, 0);
        unsigned int derLen = static_cast<unsigned int>(der.size());
        if (part.empty() ||
            fn_TQBase64Decode(part.data(), static_cast<unsigned int>(part.size()), der.data(),
                              &derLen) != TQ_OK ||
            derLen > der.size())
            return KFB_ERR_PARAM;
        kfb::CertificatesOf(der.data(), derLen, certs);
    }
    return KFB_OK;
}

// The certificate written under the card index of the container key that
// has its public key, and the container marked certified: 0, 0x10000002 (no
// such key, a certificate without a key), or the kernel's code.
unsigned long WriteCert(void* hDevice, const Bytes& der)
{
    Bytes blob;
    if (!kfbtext::PubkeyFromCertificate(der.data(), der.size(), &blob))
        return TQ_ERROR_GENERAL;
    unsigned long index = 0;
    void* hContainer = nullptr;
    if (TQToken_EnumContainer(hDevice, kAllTypes, &index, &hContainer) != TQ_OK)
        return TQ_ERROR_GENERAL;
    do
    {
        uint64_t type = 0;
        if (!kfb::ReadContainerNumber(hContainer, kAttrType, &type) ||
            (type != kfb::kContainerRsa && type != kfb::kContainerSm2) ||
            (type == kfb::kContainerSm2) != (blob.size() == kfbtext::kSm2BlobLen))
            continue;
        for (unsigned long attr : {kAttrSignKey, kAttrExchangeKey})
        {
            kfb::ContainerKey key(hContainer, attr);
            if (!kfb::SameKey(key.h, hDevice, static_cast<unsigned long>(type), blob.data(),
                              blob.size()))
                continue;
            uint64_t cardIndex = 0;
            unsigned long rc = kfb::CardKeyIndex(key.h, hDevice, &cardIndex);
            if (rc != TQ_OK)
                return rc;
            kfb::VerifyPinWithShm(hDevice, false);
            rc = TQToken_WriteCert(hDevice, static_cast<unsigned long>(cardIndex), der.data(),
                                   static_cast<unsigned long>(der.size()));
            if (rc != TQ_OK)
                return rc;
            kfb::VerifyPinWithShm(hDevice, false);
            unsigned char status[8];
            memcpy(status, &kStatusCertified, sizeof status);
            return TQToken_SetContainerAttr(hContainer, kAttrStatus, status, sizeof status);
        }
    } while (TQToken_EnumContainer(hDevice, kAllTypes, &index, &hContainer) == TQ_OK);
    return TQ_ERROR_GENERAL;
}

// Every certificate of the lists written where it belongs; one without a
// key pair on the key is passed over. 0 or 105.
int WriteLists(void* hDevice, const char* lists, size_t len)
{
    std::vector<Bytes> certs;
    if (CertificatesOfLists(lists, len, &certs) != KFB_OK)
        return KFB_ERR_PARAM;
    kfb::PinCallScope call;
    for (const Bytes& der : certs)
    {
        unsigned long rc = WriteCert(hDevice, der);
        TQ_LOG(0x4000, "certificate of %zu bytes: %lx", der.size(), rc);
    }
    return KFB_OK;
}

// Entries of a caller's certificate table.
int FillTable(const std::vector<Bytes>& certs, void* table, int* count)
{
    if (*count < 0 || certs.size() > static_cast<size_t>(*count))
    {
        *count = static_cast<int>(certs.size());
        return KFB_ERR_PARAM;
    }
    Cert_For_Write* entries = static_cast<Cert_For_Write*>(table);
    for (size_t i = 0; i < certs.size(); ++i)
    {
        if (certs[i].size() > sizeof entries[i].data)
            return KFB_ERR_PARAM;
        memcpy(entries[i].data, certs[i].data(), certs[i].size());
        entries[i].len = certs[i].size();
    }
    *count = static_cast<int>(certs.size());
    return KFB_OK;
}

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
int WritePKCS7(const Args& args, unsigned int, Data* data)
{
    int rc = ::WritePKCS7(const_cast<char*>(args.Text(2)), const_cast<char*>(args.Text(0)),
                          args.Length(0));
    data->Set(rc == KFB_OK ? "0" : "1");
    return rc;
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
TQ_EXPORT int WritePKCS7(char* serial, char* lists, int listsLen)
{
    return kfb::Locked(KFB_ERR_PARAM,
                       [&]
                       {
                           if (!kfb::LazyStartup())
                               return KFB_ERR_NOT_LOADED;
                           void* hDevice = nullptr;
                           int rc = IN_ConnectbyKeyID(serial, &hDevice);
                           if (rc != KFB_OK)
                               return KFB_ERR_NOT_LOADED;
                           rc = listsLen > 0
                                    ? WriteLists(hDevice, lists, static_cast<size_t>(listsLen))
                                    : KFB_ERR_PARAM;
                           TQToken_CloseAllContainer(hDevice);
                           TQToken_CloseDevice(hDevice);
                           return rc;
                       });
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

TQ_EXPORT int IN_WritePKCS7(void* hDevice, char* lists, kfb_u64 len)
{
    return kfb::Locked(KFB_ERR_PARAM,
                       [&]
                       {
                           if (hDevice == nullptr || !kfb::BindToken())
                               return KFB_ERR_PARAM;
                           return WriteLists(hDevice, lists, static_cast<size_t>(len));
                       });
}

TQ_EXPORT int IN_SliceStrToCertList(char* lists, int len, void* table, int* count)
{
    return kfb::Locked(KFB_ERR_PARAM,
                       [&]
                       {
                           if (len < 0 || table == nullptr || count == nullptr)
                               return KFB_ERR_PARAM;
                           std::vector<Bytes> certs;
                           int rc = CertificatesOfLists(lists, static_cast<size_t>(len), &certs);
                           return rc != KFB_OK ? rc : FillTable(certs, table, count);
                       });
}

TQ_EXPORT int IN_AnalyzeP7B(unsigned char* der, kfb_u64 len, void* table, int* count)
{
    return kfb::Locked(KFB_ERR_PARAM,
                       [&]
                       {
                           if (der == nullptr || table == nullptr || count == nullptr)
                               return KFB_ERR_PARAM;
                           std::vector<Bytes> certs;
                           kfb::CertificatesOf(der, static_cast<size_t>(len), &certs);
                           return FillTable(certs, table, count);
                       });
}

TQ_EXPORT int IN_WriteCert(void* hDevice, char* der, kfb_u64 len)
{
    return kfb::Locked(
        static_cast<int>(TQ_ERROR_GENERAL),
        [&]
        {
            if (hDevice == nullptr || der == nullptr || !kfb::BindToken())
                return static_cast<int>(TQ_ERROR_GENERAL);
            kfb::PinCallScope call;
            const unsigned char* b = reinterpret_cast<unsigned char*>(der);
            return static_cast<int>(WriteCert(hDevice, Bytes(b, b + static_cast<size_t>(len))));
        });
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
