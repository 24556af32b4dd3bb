// CallFunction: one JSON request in, one of 34 methods by name, the data text
// out. The request's Param array is read with its PIN elements taken into
// wiping areas before JsonCpp sees the text (BankRequest.h); every element
// goes whole to its operation, whose own limits refuse what is too long.
#include <alloca.h>
#include <pthread.h>

#include <cstring>
#include <string>

#include "BankExports.h"
#include "BankMethods.h"
#include "BankPinPolicy.h"
#include "BankRequest.h"
#include "BankStartup.h"
#include "KfbResultCodes.h"
#include "TQGuard.h"
#include "TQLog.h"
#include "TQWipe.h"

namespace kfb
{
namespace
{
enum Kind : unsigned char
{
    kUnread = 0,
    kText,
    kNumber,
    kPin,  // a text that is a PIN
};

const size_t kMaxElements = 5;

// room: the least output area the method's data always takes, its
// terminator counted (a one-character flag or count); a smaller one is
// refused before the method asks the key or the holder anything. 0 for a
// method whose data is known only once it ran, or that checks it itself.
struct Row
{
    const char* name;
    unsigned needs;
    unsigned room;
    Kind kinds[kMaxElements];
    MethodFn fn;
};

#define KFB_ROW_(name, needs, room, ...)                 \
    {                                                    \
#name, needs, room, {__VA_ARGS__ }, method::name \
    }
// In the order names are compared.
const Row kTable[] = {
    KFB_ROW_(checkDriverEdition, 0, 0),
    KFB_ROW_(checkDriver, 0, 2),
    KFB_ROW_(checkCSP, 0, 2),
    KFB_ROW_(checkDevice, 0, 2),
    KFB_ROW_(checkWorkStatus, 0, 2),
    KFB_ROW_(getMediaID, 0, 0),
    KFB_ROW_(initCard, 1, 2, kPin),
    KFB_ROW_(initCardWithMediaID, 2, 2, kPin, kText),
    KFB_ROW_(ChangePIN, 3, 2, kText, kPin, kPin),
    KFB_ROW_(getMediaIDCounts, 0, 2),
    KFB_ROW_(GetIDValue, 1, 0, kUnread, kText),
    KFB_ROW_(GetPubKeySignValue, 4, 0, kUnread, kNumber, kText, kText),
    KFB_ROW_(CreatePKCS10, 3, 0, kText, kUnread, kText),
    KFB_ROW_(WritePKCS7, 3, 2, kText, kUnread, kText),
    KFB_ROW_(getCSPName, 1, 0, kUnread, kText),
    KFB_ROW_(CSPName, 0, 0),
    KFB_ROW_(getDeviceID, 1, 0, kUnread, kText),
    KFB_ROW_(GetAllCertDN, 1, 0, kUnread, kText),
    KFB_ROW_(GMDetachedSign, 5, 0, kText, kText, kText, kUnread, kText),
    KFB_ROW_(getVersion, 0, 0),
    KFB_ROW_(setDNspliter, 1, 2, kText),
    KFB_ROW_(getDNspliter, 0, 0),
    KFB_ROW_(Base64Encode, 1, 0, kText),
    KFB_ROW_(Base64Decode, 1, 0, kText),
    KFB_ROW_(HashAndBase64Encode, 1, 0, kText),
    KFB_ROW_(AddFormItem, 4, 2, kText, kText, kText, kText),
    KFB_ROW_(AddFile, 1, 2, kText),
    KFB_ROW_(AddFileStr, 2, 2, kText, kText),
    KFB_ROW_(GetAttachFlags, 0, 0),
    KFB_ROW_(GetDataToKey, 0, 0),
    KFB_ROW_(ClearData, 0, 0),
    KFB_ROW_(GetSignerCertInfo, 2, 0, kText, kNumber),
    KFB_ROW_(SetTextCode, 1, 2, kNumber),
    KFB_ROW_(GMAttachedSign, 4, 0, kText, kText, kUnread, kText),
};
#undef KFB_ROW_
static_assert(sizeof kTable / sizeof kTable[0] == 34, "the dispatcher has 34 methods");

const Row* FindMethod(const std::string& name)
{
    for (const Row& row : kTable)
        if (name == row.name)
            return &row;
    return nullptr;
}

unsigned long PinMask(const Row& row)
{
    unsigned long mask = 0;
    for (size_t i = 0; i < kMaxElements; ++i)
        if (row.kinds[i] == kPin)
            mask |= 1UL << i;
    return mask;
}

void PutText(Args* args, size_t i, const unsigned char* b, size_t n)
{
    kfbmsg::SecretText& area = args->texts[i];
    area.reserve(n + 1);
    area.assign(b, b + n);
    area.push_back('\0');
}

// The elements the method reads into their areas: false for an element of
// the wrong type or range.
bool CopyElements(const Row& row, kfbmsg::ParamArray& array, Args* args)
{
    args->texts.assign(kMaxElements, kfbmsg::SecretText(1, '\0'));
    args->numbers.assign(kMaxElements, 0);
    for (size_t i = 0; i < kMaxElements; ++i)
    {
        Kind kind = row.kinds[i];
        if (kind == kUnread)
            continue;
        bool present = i < array.values.size();
        const Json::Value& v =
            present ? array.values[static_cast<Json::ArrayIndex>(i)] : Json::Value::nullSingleton();
        if (kind == kPin)
        {
            if (!present || !v.isString() || !array.secretIsString[i])
                return false;
            const kfbmsg::SecretText& pin = array.secrets[i];
            PutText(args, i, pin.data(), pin.size());
        }
        else if (kind == kText)
        {
            if (!present)
                continue;  // an empty text
            const char* b = nullptr;
            const char* e = nullptr;
            if (!v.isString() || !v.getString(&b, &e))
                return false;
            PutText(args, i, reinterpret_cast<const unsigned char*>(b), static_cast<size_t>(e - b));
        }
        else
        {
            // Numbers are read as integers; the random value of
            // GetPubKeySignValue may use all 32 bits.
            if (!present || !v.isNumeric())
                return false;
            if (v.isInt())
                args->numbers[i] = v.asInt();
            else if (v.isUInt())
                args->numbers[i] = static_cast<long long>(v.asUInt());
            else if (v.isDouble() && v.isConvertibleTo(Json::intValue))
                args->numbers[i] = v.asInt();
            else
                return false;
        }
    }
    return true;
}

int Dispatch(const char* request, unsigned int outSize, std::string* methodText, Data* data)
{
    kfbmsg::Request req;
    if (request == nullptr || !kfbmsg::ReadRequest(request, strlen(request), &req) ||
        !req.hasMethod || !req.methodIsString)
        return KFB_ERR_REQUEST;
    *methodText = req.method;
    const Row* row = FindMethod(req.method);
    if (row == nullptr)
        return KFB_ERR_REQUEST;
    Args args;
    if (row->needs > 0)
    {
        if (!req.hasParam || !req.paramIsString)
            return KFB_ERR_REQUEST;
        kfbmsg::ParamArray array;
        bool usable = kfbmsg::ReadParamArray(req.param, PinMask(*row), &array) &&
                      array.values.size() >= row->needs && CopyElements(*row, array, &args);
        kfbmsg::WipeStrings(array.values);
        if (!usable)
            return KFB_ERR_REQUEST;
    }
    else
    {
        args.texts.assign(kMaxElements, kfbmsg::SecretText(1, '\0'));
        args.numbers.assign(kMaxElements, 0);
    }
    if (outSize < row->room)
    {
        TQ_LOG(0x4000, "the output area is too small for %s: nothing is asked", row->name);
        return KFB_ERR_OUT_TOO_SMALL;
    }
    return row->fn(args, outSize, data);
}

// The log's copy of a text: non-printable bytes as \xHH, long texts cut.
std::string Printable(const std::string& s)
{
    const size_t kMaxLogged = 512;
    static const char hex[] = "0123456789abcdef";
    std::string out;
    size_t n = s.size() < kMaxLogged ? s.size() : kMaxLogged;
    for (size_t i = 0; i < n; ++i)
    {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c < 0x7F && c != '\\')
            out.push_back(static_cast<char>(c));
        else
        {
            out.append("\\x");
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    if (n < s.size())
        out.append("...");
    return out;
}

// What a request's calls left on the stack below this frame (the reader's
// and the operations' temporaries, PINs among them) is overwritten, as far
// as the thread's stack reaches.
__attribute__((noinline)) void ScrubStack()
{
    const size_t kScrub = 256 * 1024;
    const size_t kMargin = 16 * 1024;
    size_t size = kScrub;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0)
    {
        void* low = nullptr;
        size_t stackSize = 0;
        if (pthread_attr_getstack(&attr, &low, &stackSize) == 0 && low != nullptr)
        {
            char here = 0;
            size_t room = static_cast<size_t>(&here - static_cast<char*>(low));
            size = room > kMargin ? room - kMargin : 0;
            if (size > kScrub)
                size = kScrub;
        }
        pthread_attr_destroy(&attr);
    }
    if (size == 0)
        return;
    void* area = alloca(size);
    TQSecureWipe(area, size);
    asm volatile("" : : "r"(area) : "memory");
}

int Call(const char* request, char* out, unsigned int outSize)
{
    PinCallScope call;
    std::string methodText;
    Data data;
    int code =
        TQGuard(KFB_ERR_REQUEST, [&] { return Dispatch(request, outSize, &methodText, &data); });
    if (data.written && (out == nullptr || data.text.size() + 1 > outSize))
    {
        code = KFB_ERR_OUT_TOO_SMALL;
        data.text.clear();
    }
    else if (data.written)
    {
        memcpy(out, data.text.data(), data.text.size());
        out[data.text.size()] = '\0';
    }
    // An area too small, found before or after the method ran, holds an
    // empty text.
    if (code == KFB_ERR_OUT_TOO_SMALL && out != nullptr && outSize > 0)
        out[0] = '\0';
    TQ_LOG(0x10, "CallFunction %s: %d, data %s", Printable(methodText).c_str(), code,
           data.written ? Printable(data.text).c_str() : "(unchanged)");
    return code;
}
}  // namespace

const char* Args::Text(size_t i) const
{
    return i < texts.size() ? reinterpret_cast<const char*>(texts[i].data()) : "";
}

int Args::Length(size_t i) const
{
    return i < texts.size() && !texts[i].empty() ? static_cast<int>(texts[i].size() - 1) : 0;
}

long long Args::Number(size_t i) const
{
    return i < numbers.size() ? numbers[i] : 0;
}
}  // namespace kfb

extern "C" TQ_EXPORT int CallFunction(const char* request, char* out, unsigned int outSize)
{
    int code = TQGuard(KFB_ERR_REQUEST,
                       [&]
                       {
                           std::lock_guard<std::recursive_mutex> lock(kfb::CallLock());
                           return kfb::Call(request, out, outSize);
                       });
    kfb::ScrubStack();
    return code;
}
