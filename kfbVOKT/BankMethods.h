// The dispatcher's methods: each maps the elements of a request onto one
// bank operation and leaves its data text. A method's body lives in the file
// of its operation's family; the table in CallFunction.cpp lists them in the
// order names are compared.
#ifndef KFB_BANK_METHODS_H
#define KFB_BANK_METHODS_H

#include <cstddef>
#include <string>
#include <vector>

#include "BankRequest.h"

namespace kfb
{
// The elements a method reads, copied whole into areas of their own (the
// areas of secret elements wipe themselves). An element past the end of the
// array reads as an empty text.
class Args
{
public:
    // NUL-terminated; the length counts every byte of the element.
    const char* Text(size_t i) const;
    int Length(size_t i) const;
    long long Number(size_t i) const;

    std::vector<kfbmsg::SecretText> texts;  // each with a terminator after its bytes
    std::vector<long long> numbers;
};

// The data text a method leaves; nothing written leaves the caller's output
// area as it was.
struct Data
{
    bool written = false;
    std::string text;
    void Set(const char* s, size_t n)
    {
        written = true;
        text.assign(s, n);
    }
    void Set(const std::string& s) { Set(s.data(), s.size()); }
};

// outSize: the caller's output area, terminator included.
typedef int (*MethodFn)(const Args& args, unsigned int outSize, Data* data);

// The 34 methods, in the table's order.
namespace method
{
int checkDriverEdition(const Args& args, unsigned int outSize, Data* data);
int checkDriver(const Args& args, unsigned int outSize, Data* data);
int checkCSP(const Args& args, unsigned int outSize, Data* data);
int checkDevice(const Args& args, unsigned int outSize, Data* data);
int checkWorkStatus(const Args& args, unsigned int outSize, Data* data);
int getMediaID(const Args& args, unsigned int outSize, Data* data);
int initCard(const Args& args, unsigned int outSize, Data* data);
int initCardWithMediaID(const Args& args, unsigned int outSize, Data* data);
int ChangePIN(const Args& args, unsigned int outSize, Data* data);
int getMediaIDCounts(const Args& args, unsigned int outSize, Data* data);
int GetIDValue(const Args& args, unsigned int outSize, Data* data);
int GetPubKeySignValue(const Args& args, unsigned int outSize, Data* data);
int CreatePKCS10(const Args& args, unsigned int outSize, Data* data);
int WritePKCS7(const Args& args, unsigned int outSize, Data* data);
int getCSPName(const Args& args, unsigned int outSize, Data* data);
int CSPName(const Args& args, unsigned int outSize, Data* data);
int getDeviceID(const Args& args, unsigned int outSize, Data* data);
int GetAllCertDN(const Args& args, unsigned int outSize, Data* data);
int GMDetachedSign(const Args& args, unsigned int outSize, Data* data);
int getVersion(const Args& args, unsigned int outSize, Data* data);
int setDNspliter(const Args& args, unsigned int outSize, Data* data);
int getDNspliter(const Args& args, unsigned int outSize, Data* data);
int Base64Encode(const Args& args, unsigned int outSize, Data* data);
int Base64Decode(const Args& args, unsigned int outSize, Data* data);
int HashAndBase64Encode(const Args& args, unsigned int outSize, Data* data);
int AddFormItem(const Args& args, unsigned int outSize, Data* data);
int AddFile(const Args& args, unsigned int outSize, Data* data);
int AddFileStr(const Args& args, unsigned int outSize, Data* data);
int GetAttachFlags(const Args& args, unsigned int outSize, Data* data);
int GetDataToKey(const Args& args, unsigned int outSize, Data* data);
int ClearData(const Args& args, unsigned int outSize, Data* data);
int GetSignerCertInfo(const Args& args, unsigned int outSize, Data* data);
int SetTextCode(const Args& args, unsigned int outSize, Data* data);
int GMAttachedSign(const Args& args, unsigned int outSize, Data* data);
}  // namespace method
}  // namespace kfb

#endif
