// Every exported call of the bank interface library, by family. Results are
// bank result codes (KfbResultCodes.h) unless a line says otherwise.
#ifndef KFB_BANK_EXPORTS_H
#define KFB_BANK_EXPORTS_H

#include "TQExport.h"

#include "CommonCertInfo.h"

typedef unsigned long long kfb_u64;

// The raw fields of a DER certificate (getCertDerInfo): each a complete TLV
// copied from the certificate, tag and length included, in a heap block one
// byte longer than the TLV (a NUL follows it); a field that is none is null
// with length 0. The caller frees them with freeCertInfo.
typedef struct kfb_cert_der_info
{
    unsigned char* serial;  // the TBSCertificate's serialNumber INTEGER
    kfb_u64 serialLen;
    unsigned char* signatureAlgorithm;  // the TBSCertificate's AlgorithmIdentifier
    kfb_u64 signatureAlgorithmLen;
    unsigned char* issuer;  // Name
    kfb_u64 issuerLen;
    unsigned char* validity;  // Validity SEQUENCE
    kfb_u64 validityLen;
    unsigned char* subject;  // Name
    kfb_u64 subjectLen;
    unsigned char* keyUsage;  // the OCTET STRING of the keyUsage extension
    kfb_u64 keyUsageLen;
} kfb_cert_der_info;
static_assert(sizeof(kfb_cert_der_info) == 96, "certificate field record layout");

extern "C" {
// Dispatcher.
TQ_EXPORT int CallFunction(const char* request, char* out, unsigned int outSize);

// Start-up and identity.
TQ_EXPORT int InitTQCtrl(void);
TQ_EXPORT int FreeTQCtrl(void);
TQ_EXPORT int CheckDriver(void);
TQ_EXPORT int CheckCSP(void);
// out: 260 bytes at least.
TQ_EXPORT int CheckDriverEdition(char* out);
TQ_EXPORT int CSPName(char* out, int* outLen);
TQ_EXPORT int CheckShareMem(void);
TQ_EXPORT int CheckShareLibs(void);

// Text and DER routines.
TQ_EXPORT int IN_HexToStr(const unsigned char* bytes, unsigned long n, char* text);
TQ_EXPORT int IN_StrToHex(const char* text, unsigned long n, unsigned char* bytes);
TQ_EXPORT void IN_HexPrint(const unsigned char* bytes, unsigned long n);
TQ_EXPORT void IN_DebugTraceHex(const unsigned char* bytes, unsigned long n);
TQ_EXPORT int IN_StrTrim(const char* text, char* out);
TQ_EXPORT int reCusName(const char* text, char* out);
TQ_EXPORT int IN_CharToTchar(const char* text, wchar_t* wide);
TQ_EXPORT void Reverse(unsigned char* buf, unsigned long n);
TQ_EXPORT int IN_GetHeadLen(const unsigned char* der, unsigned long pos);
TQ_EXPORT int IN_GetValueLen(const unsigned char* der, unsigned long pos);
TQ_EXPORT int IN_GetTotalLen(const unsigned char* der, unsigned long pos);
TQ_EXPORT int IN_GetRADAHashID(int hashId);
TQ_EXPORT int IN_SetCommLock(void* handle);
TQ_EXPORT int IN_FreeCommLock(void* handle);

// Keys and certificates by serial number and DN.
TQ_EXPORT int GetMediaID(char* out, int* outLen);
TQ_EXPORT int GetListNum(void);
TQ_EXPORT int CheckDevice(void);
TQ_EXPORT int CheckWorkStatus(void);
TQ_EXPORT int getAllCertDN(char* serial, char* out, int* outLen);
TQ_EXPORT int GetDeviceSN(char* subject, char* out, int* outLen);
TQ_EXPORT int GetCSPName(char* subject, char* out, int* outLen);
TQ_EXPORT int IN_GetMediaID(char* out, int* outLen, int* count);
TQ_EXPORT int IN_ConnectbyKeyID(char* serial, void** hDevice);
TQ_EXPORT int IN_GetAllCertDN(char* serial, char* out, int* outLen);
TQ_EXPORT int IN_GetCertByDN(char* dn, void** hDevice, void** hContainer, void** hKey,
                             kfb_u64* containerType, kfb_u64* keyAttrId, unsigned char* cert,
                             kfb_u64* certLen);
TQ_EXPORT int IN_GetCertName(const unsigned char* der, kfb_u64 len, char* subjectCN, char* issuerCN,
                             char* subjectCN2);
TQ_EXPORT int IN_GetCertProPerty(common_cert_info* record, char* subjectCN, char* issuerCN,
                                 char* subjectCN2, char* data);
TQ_EXPORT int IN_CertDNCompare(char* name, char* dn);
TQ_EXPORT int IN_GetValue(char* text, char* key, char* out);
TQ_EXPORT int IN_isSM2DN(char* dn);
TQ_EXPORT int IN_DNMatchCert(char* dn, const unsigned char* der, kfb_u64 len);

// PIN-cache policy.
TQ_EXPORT int IN_VerifyPinWithShm(void** hDevice, bool recordTime);
TQ_EXPORT bool IN_IsVerifyPin(void);
TQ_EXPORT int IN_WriteLastVerifyPinTime(void);
TQ_EXPORT int IN_GetLastVerifyPinTime(void);

// Signatures and PKCS#7.
TQ_EXPORT int GetSignature(char* data, int dataLen, char* dn, int dnLen, char* hashName,
                           void* reserved, char* sig, int* sigLen, char* cert, int* certLen);
TQ_EXPORT int EXT_GMDetachedSign(char* data, int dataLen, char* dn, int dnLen, char* hashName,
                                 int hashLen, char* unused, int unusedLen, char* flag, int flagLen,
                                 char* out, int* outLen);
TQ_EXPORT int EXT_GMAttachedSign(char* dn, int dnLen, char* hashName, int hashLen, char* unused,
                                 int unusedLen, char* flag, int flagLen, char* out, int* outLen);

// Transaction package and the EXT_ calls.
TQ_EXPORT int EXT_AddFormItem(char flag, char* number, int numberLen, char* name, int nameLen,
                              char* value, int valueLen);
TQ_EXPORT int EXT_AddFile(char* path, int pathLen);
TQ_EXPORT int EXT_AddFileStr(char* name, int nameLen, char* content, int contentLen);
TQ_EXPORT int EXT_GetAttachFlags(char* out, int* outLen);
TQ_EXPORT int EXT_GetDataToKey(char* out, int* outLen);
TQ_EXPORT int EXT_ClearData(void);
TQ_EXPORT int EXT_SetTextCode(long code);
TQ_EXPORT int EXT_setDNspliter(char* text, int len);
TQ_EXPORT int EXT_getDNspliter(char* out, int* outLen);
// *outLen: out's capacity on entry, the result's length on return.
TQ_EXPORT int EXT_Base64Encode(const char* in, int len, char* out, int* outLen);
TQ_EXPORT int EXT_Base64Decode(const char* in, int len, char* out, int* outLen);
TQ_EXPORT int EXT_HashAndBase64Encode(const char* in, int len, char* out, int* outLen);
TQ_EXPORT int IN_GetDataToKey(void);
TQ_EXPORT int IN_PackageHead(char* out, int* outLen);
TQ_EXPORT int IN_PackageFile(char* out, int* outLen);
TQ_EXPORT int IN_PackageData(char* out, int* outLen);
TQ_EXPORT int IN_ReadFileData(char* path, char* out, kfb_u64* len);
TQ_EXPORT int IN_SetFileItem(int index, char* name, int nameLen, char* content, int contentLen);
TQ_EXPORT int IN_ClearItem(void);

// Certificate requests.
TQ_EXPORT int CreatePKCS10(char* list, int listLen, char* serial, char* out, int* outLen);
// *outLen: out's size on entry (1004 with the size the longest request
// needs when it does not fit, before the key is asked).
TQ_EXPORT int IN_CreateSinglePKCS10(char* group, int groupLen, void* hDevice, char* out,
                                    int* outLen);
// *outLen: out's size on entry, as for IN_CreateSinglePKCS10; without out,
// the size the longest request needs (0), and nothing is made.
TQ_EXPORT int IN_GenP10(void* hDevice, char* dn, char* alg, char* hash, char* usage,
                        unsigned char* out, kfb_u64* outLen);
// *hKey: the new pair's key, which the caller closes.
TQ_EXPORT int IN_GenKey(void* hDevice, void* hContainer, int alg, int bits, int usage, void** hKey);
// *sigLen, *len1, *len2: the areas' sizes on entry (105 when a result does
// not fit; IN_SignData's *sigLen then the longest signature of the key,
// before the key is asked), the results' lengths on return.
TQ_EXPORT int IN_SignData(void* hDevice, void* hKey, unsigned char* publicKeyBlob, int hashId,
                          unsigned char* data, kfb_u64 dataLen, unsigned char* sig,
                          kfb_u64* sigLen);
TQ_EXPORT int IN_GetPubKey(void* hKey, void* hDevice, int alg, int bits, unsigned char* modulusOrX,
                           kfb_u64* len1, unsigned char* exponentOrY, kfb_u64* len2);

// Certificate writing and certificate information.
TQ_EXPORT int WritePKCS7(char* serial, char* lists, int listsLen);
TQ_EXPORT int EXT_GetSignerCertInfo(char* cert, int certLen, int type, char* out, int* outLen);
TQ_EXPORT int IN_WritePKCS7(void* hDevice, char* lists, kfb_u64 len);
TQ_EXPORT int IN_SliceStrToCertList(char* lists, int len, void* table, int* count);
// table: *count entries of Cert_For_Write on entry; *count the certificates
// on return (105 with their number when they do not fit).
typedef struct Cert_For_Write
{
    unsigned char data[4096];
    kfb_u64 len;
} Cert_For_Write;
TQ_EXPORT int IN_AnalyzeP7B(unsigned char* der, kfb_u64 len, void* table, int* count);
TQ_EXPORT int IN_WriteCert(void* hDevice, char* der, kfb_u64 len);
// *publicKeyLen: publicKey's size on entry (1004 with the key's length when
// it does not fit); subject: 512 bytes.
TQ_EXPORT int AnalysisCert(unsigned char* der, kfb_u64 len, unsigned char* publicKey,
                           kfb_u64* publicKeyLen, unsigned char* subject);
// The record's key (hKey) stays open for the caller to close.
TQ_EXPORT int IN_GetCertInfo(void* hDevice, common_cert_info* record, short fromCache);
TQ_EXPORT int IN_CheckCert(void* hDevice, char* der, kfb_u64 len);

// Key initialisation, PIN change and key attestation.
TQ_EXPORT int InitCard(char* serial, char* pin, char* pin2);
TQ_EXPORT int ChangePIN(char* serial, char* oldPin, char* newPin);
TQ_EXPORT int GetIDValue(char* serial, char* out, int* outLen);
TQ_EXPORT int GetPubKeySignValue(char* random4, char* serial, char* blobList, int listLen,
                                 char* out, int* outLen);
TQ_EXPORT int IN_GetSinglePubKeySignValue(char* random4, char* serial, char* blob, int blobLen,
                                          char* sig, int* sigLen);
TQ_EXPORT int IN_GetPubkeyFromCertRequest(unsigned char* der, kfb_u64 len, unsigned char* blob,
                                          kfb_u64* blobLen);
// table: *count entries of Decoded_P10 on entry; *count the decoded
// requests on return (105 with the number of parts when they do not fit).
typedef struct Decoded_P10
{
    unsigned char data[4096];
    kfb_u64 len;
} Decoded_P10;
TQ_EXPORT int IN_DecodeBase64Cert(char* text, int len, void* table, int* count);
TQ_EXPORT int IN_GetSplicedPuksFromP10(char* text, int len, char* out, int* outLen);

// DER certificate field splitter. The two readers read one length (at most 9
// bytes) or one identifier and length (at most 15 bytes) at *cursor; the
// callers' buffers hold that much. The other calls take an element whose
// header they trust and read nothing outside its extent.
// 1, or 0 for a length of more than 8 bytes or of 2^31 or more.
TQ_EXPORT int asn1_get_length(unsigned char** cursor, int* indefinite, kfb_u64* length);
// The constructed bit (0x20) ORed with 1 for an indefinite length, or 0x80;
// *cls the class bits of the identifier (0x00, 0x40, 0x80 or 0xC0).
TQ_EXPORT int TQASN1_get_object(unsigned char** cursor, kfb_u64* length, int* tag, int* cls);
// der: a Certificate SEQUENCE. 0, or -1 with every field none for an input
// that is not one. The record's earlier fields are not freed.
TQ_EXPORT int getCertDerInfo(unsigned char* der, void* reserved, kfb_cert_der_info* record);
// name: a Name. 0 (the outputs untouched without a commonName), -1 for an
// input that is not one.
TQ_EXPORT int getX509Name(unsigned char* name, char** value, int* length, int* tag);
// validity: a Validity SEQUENCE; out: 11 bytes, "YYYY/MM/DD". 0, or -1 with
// out empty.
TQ_EXPORT int getX509time(unsigned char* validity, char* out, int which);
TQ_EXPORT void freeCertInfo(kfb_cert_der_info* record);
}

// IN_DecodeBase64Cert without a count: at most the first two parts, into a
// table of two Decoded_P10 entries. C++ linkage: the plain name is the form
// with a count.
TQ_EXPORT int IN_DecodeBase64Cert(char* text, int len, void* table);

#endif
