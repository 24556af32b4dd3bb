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

#define KFB_METHODS(X)                                                          \
    X(checkDriverEdition) X(checkDriver) X(checkCSP) X(checkDevice)             \
    X(checkWorkStatus) X(getMediaID) X(initCard) X(initCardWithMediaID)         \
    X(ChangePIN) X(getMediaIDCounts) X(GetIDValue) X(GetPubKeySignValue)        \
    X(CreatePKCS10) X(WritePKCS7) X(getCSPName) X(CSPName) X(getDeviceID)       \
    X(GetAllCertDN) X(GMDetachedSign) X(getVersion) X(setDNspliter)             \
    X(getDNspliter) X(Base64Encode) X(Base64Decode) X(HashAndBase64Encode)      \
    X(AddFormItem) X(AddFile) X(AddFileStr) X(GetAttachFlags) X(GetDataToKey)   \
    X(ClearData) X(GetSignerCertInfo) X(SetTextCode) X(GMAttachedSign)

namespace method
{
#define KFB_DECLARE_METHOD_(name) int name(const Args& args, unsigned int outSize, Data* data);
KFB_METHODS(KFB_DECLARE_METHOD_)
#undef KFB_DECLARE_METHOD_
}  // namespace method
}  // namespace kfb

#endif
