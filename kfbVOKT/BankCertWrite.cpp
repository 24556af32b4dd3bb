// Certificate writing and certificate information: the certificates the
// bank issued, sent back as Base64 PKCS#7 lists (or DER certificates end to
// end), each written beside the key pair whose public key it carries, and
// the certificate records a key's containers give.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "BankCertNames.h"
#include "BankConnect.h"
#include "BankExports.h"
#include "BankKeyMatch.h"
#include "CertList.h"
#include "BankMethods.h"
#include "BankOut.h"
#include "BankStartup.h"
#include "KfbResultCodes.h"
#include "BankPinPolicy.h"
#include "LoadTQSoftAlg.h"
#include "LoadTQToken.h"
#include "BankText.h"
#include "RequestKeys.h"
#include "TQGuard.h"
#include "TQLog.h"
#include "TQResultCodes.h"

namespace
{
const unsigned int kCertArea = 4096;
const int kSubjectName = 1, kIssuerName = 2, kLastType = 5;
const unsigned long kAllTypes = 255;
const unsigned long kAttrName = 0, kAttrType = 1, kAttrSignKey = 3, kAttrExchangeKey = 4,
                    kAttrSignCert = 6, kAttrExchangeCert = 7, kAttrStatus = 8;
const unsigned long kDeviceAttrSlot = 4;
const uint64_t kCacheEntries = 16;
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

// The key pair a certificate belongs to: the first container key whose
// public key it carries. act(hContainer, hKey) runs for it and gives the
// answer; 0x10000002 without one (bytes that are no certificate, a
// certificate without a key).
template <typename Act>
unsigned long ForPairOf(void* hDevice, const Bytes& der, Act act)
{
    Bytes key, blob;
    if (kfb::CertKeyAndSubject(der.data(), der.size(), &key, nullptr) != KFB_OK ||
        !kfbtext::BlobOfPublicKey(key.data(), key.size(), &blob))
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
            kfb::ContainerKey pair(hContainer, attr);
            if (kfb::SameKey(pair.h, hDevice, static_cast<unsigned long>(type), blob.data(),
                             blob.size()))
                return act(hContainer, pair.h);
        }
    } while (TQToken_EnumContainer(hDevice, kAllTypes, &index, &hContainer) == TQ_OK);
    return TQ_ERROR_GENERAL;
}

bool HasPair(void* hDevice, const Bytes& der)
{
    return ForPairOf(hDevice, der, [](void*, void*) { return TQ_OK; }) == TQ_OK;
}

// The certificate written under the card index of its key pair and the
// container marked certified; the PIN step is the caller's. 0, 0x10000002
// without a pair, or the kernel's code.
unsigned long WriteCert(void* hDevice, const Bytes& der)
{
    return ForPairOf(hDevice, der,
                     [&](void* hContainer, void* hKey)
                     {
                         uint64_t cardIndex = 0;
                         unsigned long rc = kfb::CardKeyIndex(hKey, hDevice, &cardIndex);
                         if (rc != TQ_OK)
                             return rc;
                         rc = TQToken_WriteCert(hDevice, static_cast<unsigned long>(cardIndex),
                                                der.data(), static_cast<unsigned long>(der.size()));
                         if (rc != TQ_OK)
                             return rc;
                         unsigned char status[8];
                         memcpy(status, &kStatusCertified, sizeof status);
                         return TQToken_SetContainerAttr(hContainer, kAttrStatus, status,
                                                         sizeof status);
                     });
}

// A number attribute of a container or device, signed as the kernel keeps it.
bool Number(unsigned long rc, const unsigned char* v, int64_t* value)
{
    if (rc != TQ_OK)
        return false;
    memcpy(value, v, sizeof *value);
    return true;
}

std::string ContainerName(void* hContainer)
{
    unsigned long len = 0;
    if (TQToken_GetContainerAttr(hContainer, kAttrName, nullptr, &len) != TQ_OK)
        return std::string();
    std::vector<char> name(len + 1, '\0');
    if (TQToken_GetContainerAttr(hContainer, kAttrName,
                                 reinterpret_cast<unsigned char*>(name.data()), &len) != TQ_OK)
        return std::string();
    return std::string(name.data(), strnlen(name.data(), name.size()));
}

// The certificate of the id from the slot's cache when asked and it has one,
// else from the key.
bool ReadCertOf(void* hDevice, int64_t slot, int64_t id, bool fromCache, Bytes* der)
{
    if (id < 1)
        return false;
    der->assign(kCertArea, 0);
    unsigned long len = kCertArea;
    unsigned long rc = TQ_ERROR_FAILED;
    if (fromCache && slot >= 0 && static_cast<uint64_t>(id) <= kCacheEntries)
        rc = TQToken_ReadMemCertByIndex(static_cast<unsigned long>(slot),
                                        static_cast<unsigned long>(id), der->data(), &len);
    if (rc != TQ_OK || len == 0 || len > kCertArea)
    {
        len = kCertArea;
        rc = TQToken_ReadCert(hDevice, static_cast<unsigned long>(id), der->data(), &len);
    }
    if (rc != TQ_OK || len == 0 || len > kCertArea)
        return false;
    der->resize(len);
    return true;
}

// The record of the last certificate that the key's containers give (the
// signature certificate of a container before its exchange certificate): 0,
// or 0x10000002 when the key's slot cannot be read. The record's key stays
// open for the caller; a record without a certificate has none.
unsigned long CertInfo(void* hDevice, common_cert_info* record, bool fromCache)
{
    memset(record, 0, sizeof *record);
    unsigned char v[8] = {0};
    unsigned long vLen = sizeof v;
    int64_t slot = -1;
    if (!Number(TQToken_GetDeviceAttr(hDevice, kDeviceAttrSlot, v, &vLen), v, &slot))
        return TQ_ERROR_GENERAL;
    const struct
    {
        unsigned long keyAttr, certAttr;
        uint8_t keySpec;
    } sides[] = {{kAttrSignKey, kAttrSignCert, 2}, {kAttrExchangeKey, kAttrExchangeCert, 1}};
    unsigned long index = 0;
    void* hContainer = nullptr;
    while (TQToken_EnumContainer(hDevice, kAllTypes, &index, &hContainer) == TQ_OK)
    {
        const std::string name = ContainerName(hContainer);
        for (const auto& side : sides)
        {
            uint64_t id = 0, key = 0;
            Bytes der, publicKey;
            std::string subject;
            if (!kfb::ReadContainerNumber(hContainer, side.certAttr, &id) ||
                !ReadCertOf(hDevice, slot, static_cast<int64_t>(id), fromCache, &der) ||
                kfb::CertKeyAndSubject(der.data(), der.size(), &publicKey, &subject) != KFB_OK)
                continue;
            if (record->hKey != nullptr)
                TQToken_CloseKey(record->hKey);
            memset(record, 0, sizeof *record);
            if (kfb::ReadContainerNumber(hContainer, side.keyAttr, &key))
                record->hKey = reinterpret_cast<void*>(static_cast<uintptr_t>(key));
            record->certIndex = id;
            record->keySpec = side.keySpec;
            record->keyType = publicKey.size() == 64    ? 3
                              : publicKey.size() == 256 ? 2
                              : publicKey.size() == 128 ? 1
                                                        : 0;
            memcpy(record->certificate, der.data(), der.size());
            record->certLength = der.size();
            std::string cut = kfbtext::CutUtf8(subject, sizeof record->subject - 1);
            memcpy(record->subject, cut.c_str(), cut.size() + 1);
            cut = kfbtext::CutUtf8(name, sizeof record->containerName - 1);
            memcpy(record->containerName, cut.c_str(), cut.size() + 1);
        }
    }
    TQToken_CloseAllContainer(hDevice);
    return TQ_OK;
}

// Whether the record CertInfo gives from the key is this certificate.
bool IsLastRecord(void* hDevice, const Bytes& der)
{
    std::unique_ptr<common_cert_info> record(new common_cert_info);
    if (CertInfo(hDevice, record.get(), false) != TQ_OK)
        return false;
    if (record->hKey != nullptr)
        TQToken_CloseKey(record->hKey);
    return record->certLength == der.size() &&
           memcmp(record->certificate, der.data(), der.size()) == 0;
}

// Every certificate of the lists that belongs to a key pair of the key,
// written beside it after one PIN step for the call; one without a pair is
// passed over, and without any nothing is asked. A certificate that the
// key's record then gives back is written once more. 0, or 105 for a part
// that is not Base64, a PIN step that failed (nothing is written then) or a
// certificate of a pair that could not be written; *written: how many were.
int WriteLists(void* hDevice, const char* lists, size_t len, int* written)
{
    *written = 0;
    std::vector<Bytes> certs;
    if (CertificatesOfLists(lists, len, &certs) != KFB_OK)
        return KFB_ERR_PARAM;
    std::vector<const Bytes*> theirs;
    for (const Bytes& der : certs)
    {
        if (HasPair(hDevice, der))
            theirs.push_back(&der);
        else
            TQ_LOG(0x4000, "no key pair of a certificate of %zu bytes: passed over", der.size());
    }
    if (theirs.empty())
        return KFB_OK;
    kfb::PinCallScope call;
    const int pin = kfb::VerifyPinWithShm(hDevice, false);
    if (pin != KFB_OK)
    {
        TQ_LOG(0x4000, "the PIN step failed (%x): no certificate written", pin);
        return KFB_ERR_PARAM;
    }
    for (const Bytes* der : theirs)
    {
        unsigned long rc = WriteCert(hDevice, *der);
        TQ_LOG(0x4000, "certificate of %zu bytes: %lx", der->size(), rc);
        if (rc != TQ_OK)
            return KFB_ERR_PARAM;
        ++*written;
        if (!IsLastRecord(hDevice, *der))
            continue;
        rc = WriteCert(hDevice, *der);
        TQ_LOG(0x4000, "certificate of %zu bytes written again: %lx", der->size(), rc);
        if (rc != TQ_OK)
            return KFB_ERR_PARAM;
    }
    return KFB_OK;
}

// WritePKCS7 on the key of the serial number: 0, 101, 105.
int WriteToKey(char* serial, char* lists, int listsLen, int* written)
{
    *written = 0;
    if (!kfb::LazyStartup())
        return KFB_ERR_NOT_LOADED;
    void* hDevice = nullptr;
    if (IN_ConnectbyKeyID(serial, &hDevice) != KFB_OK)
        return KFB_ERR_NOT_LOADED;
    const int rc = listsLen > 0 ? WriteLists(hDevice, lists, static_cast<size_t>(listsLen), written)
                                : KFB_ERR_PARAM;
    TQToken_CloseAllContainer(hDevice);
    TQToken_CloseDevice(hDevice);
    return rc;
}

// Entries of a caller's certificate table.
int FillTable(const std::vector<Bytes>& certs, void* table, int* count)
{
    if (*count < 0 || certs.size() > static_cast<size_t>(*count))
    {
        *count = static_cast<int>(certs.size());
        return KFB_ERR_PARAM;
    }
    if (!kfb::PutEntries(certs, static_cast<Cert_For_Write*>(table)))
        return KFB_ERR_PARAM;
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
// The data: how many certificates were written.
int WritePKCS7(const Args& args, unsigned int, Data* data)
{
    int written = 0;
    int rc =
        Locked(KFB_ERR_PARAM,
               [&]
               {
                   return WriteToKey(const_cast<char*>(args.Text(2)),
                                     const_cast<char*>(args.Text(0)), args.Length(0), &written);
               });
    data->Set(std::to_string(written));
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
                           int written = 0;
                           return WriteToKey(serial, lists, listsLen, &written);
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
                           if (hDevice == nullptr || !kfb::LazyStartup())
                               return KFB_ERR_PARAM;
                           int written = 0;
                           return WriteLists(hDevice, lists, static_cast<size_t>(len), &written);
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
    return kfb::Locked(static_cast<int>(TQ_ERROR_GENERAL),
                       [&]
                       {
                           // The PIN step takes the flow library: the whole start-up.
                           if (hDevice == nullptr || der == nullptr || !kfb::LazyStartup())
                               return static_cast<int>(TQ_ERROR_GENERAL);
                           const unsigned char* b = reinterpret_cast<unsigned char*>(der);
                           const Bytes cert(b, b + static_cast<size_t>(len));
                           if (!HasPair(hDevice, cert))
                               return static_cast<int>(TQ_ERROR_GENERAL);
                           kfb::PinCallScope call;
                           const int pin = kfb::VerifyPinWithShm(hDevice, false);
                           if (pin != KFB_OK)
                               return pin;
                           return static_cast<int>(WriteCert(hDevice, cert));
                       });
}

TQ_EXPORT int AnalysisCert(unsigned char* der, kfb_u64 len, unsigned char* publicKey,
                           kfb_u64* publicKeyLen, unsigned char* subject)
{
    return TQGuard(-1,
                   [&]
                   {
                       if (publicKey != nullptr && publicKeyLen == nullptr)
                           return KFB_ERR_PARAM;
                       Bytes key;
                       std::string dn;
                       int rc = kfb::CertKeyAndSubject(der, static_cast<size_t>(len),
                                                       publicKey != nullptr ? &key : nullptr, &dn);
                       if (rc != KFB_OK)
                           return rc;
                       // Only within the caller's area.
                       if (publicKey != nullptr && key.size() > *publicKeyLen)
                       {
                           *publicKeyLen = key.size();
                           return KFB_ERR_OUT_TOO_SMALL;
                       }
                       if (subject != nullptr)
                       {
                           const std::string cut =
                               kfbtext::CutUtf8(dn, TQ_CERT_INFO_SUBJECT_LEN - 1);
                           memcpy(subject, cut.c_str(), cut.size() + 1);
                       }
                       if (publicKey != nullptr)
                       {
                           memcpy(publicKey, key.data(), key.size());
                           *publicKeyLen = key.size();
                       }
                       return KFB_OK;
                   });
}

TQ_EXPORT int IN_GetCertInfo(void* hDevice, common_cert_info* record, short fromCache)
{
    return kfb::Locked(static_cast<int>(TQ_ERROR_GENERAL),
                       [&]
                       {
                           if (hDevice == nullptr || record == nullptr || !kfb::BindToken())
                               return static_cast<int>(TQ_ERROR_GENERAL);
                           return static_cast<int>(CertInfo(hDevice, record, fromCache != 0));
                       });
}

TQ_EXPORT int IN_CheckCert(void* hDevice, char* der, kfb_u64 len)
{
    return kfb::Locked(
        0,
        [&]
        {
            if (hDevice == nullptr || der == nullptr || len == 0 || !kfb::BindToken())
                return 0;
            const unsigned char* b = reinterpret_cast<unsigned char*>(der);
            return IsLastRecord(hDevice, Bytes(b, b + static_cast<size_t>(len))) ? 1 : 0;
        });
}
}
