/*
 * Stateless helpers that check handles, map algorithm ids, match names against configured lists
 * and convert bytes to and from hex. Handle checks read the kind stored in the object behind the
 * pointer, so the caller must pass a live handle. The program id check depends on a process global
 * that the configuration read fills, and the version text needs the utility library bound first.
 * The remaining conversions work on the caller's buffers alone.
 */
#include "core/TokenHelp.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "LoadTQUtil.h"
#include "TQAlgIds.h"
#include "TQRandom.h"
#include "TQResultCodes.h"
#include "TQTwoCall.h"
#include "core/KernelConfig.h"
#include "core/KernelHandle.h"
#include "core/TokenHelpSupport.h"

using namespace tokenhelp;

bool TokenHelp::IsValidateHandle(void* handle, unsigned long kind)
{
    if (handle == nullptr)
        return false;
    // TQ_HANDLE_ANY short-circuits before the pointer is dereferenced; any other kind reads the
    // object, so a freed handle must not get here.
    return kind == TQ_HANDLE_ANY || TQHandleObject::FromHandle(handle)->HandleKind() == kind;
}

unsigned long TokenHelp::GetHandleType(void* handle, unsigned long* kind)
{
    unsigned long found = 0;
    for (unsigned long k : {TQ_HANDLE_CONTAINER, TQ_HANDLE_DEVICE, TQ_HANDLE_KEY, TQ_HANDLE_HASH})
    {
        if (IsValidateHandle(handle, k))
        {
            found = k;
            break;
        }
    }
    // A null handle or an unlisted kind leaves 0, which is stored as well as returned.
    if (kind != nullptr)
        *kind = found;
    return found;
}

bool TokenHelp::IsTQAlg(unsigned long algId)
{
    switch (algId)
    {
        case TQ_ALG_MD2:
        case TQ_ALG_MD4:
        case TQ_ALG_MD5:
        case TQ_ALG_SHA1:
        case TQ_ALG_SHA256:
        case TQ_ALG_SHA384:
        case TQ_ALG_SHA512:
        case TQ_ALG_SM3:
        case TQ_ALG_DES:
        case TQ_ALG_3DES112:
        case TQ_ALG_3DES168:
        case TQ_ALG_AES:
        case TQ_ALG_SM1:
        case TQ_ALG_SMS4:
        case TQ_ALG_SSF33:
        case TQ_ALG_RC2:
        case TQ_ALG_RC4:
        case TQ_ALG_SM2:
        case TQ_ALG_RSA:
            return true;
        default:
            return false;
    }
}

unsigned long TokenHelp::GetTQSKAlg(unsigned long index)
{
    switch (index)
    {
        case 1:
            return TQ_ALG_DES;
        case 2:
            return TQ_ALG_SM1;
        case 3:
            return TQ_ALG_SSF33;
        case 4:
            return TQ_ALG_SMS4;
        // Every index outside 1 to 4, 0 included, selects two-key triple DES instead of failing.
        default:
            return TQ_ALG_3DES112;
    }
}

unsigned long TokenHelp::GenerateRand(unsigned long len, unsigned char* out)
{
    return TQRandomBytes(out, len) ? 0 : TQ_ERROR_INVALID_ARG;
}

bool TokenHelp::TQDevFilter(const char* name, const char* words)
{
    if (name == nullptr)
        return false;
    std::string n = Lower(name);
    for (const std::string& word : SplitList(words))
        if (word.empty() || n.find(Lower(word.c_str())) != std::string::npos)
            return true;
    return false;
}

bool TokenHelp::IsSupportProgramID(const char* text)
{
    if (g_szSupportProgramID[0] == '\0')
        return true;
    if (text == nullptr)
        return false;
    for (const std::string& entry : SplitList(g_szSupportProgramID))
        if (!entry.empty() && entry == text)
            return true;
    return false;
}

unsigned long TokenHelp::ComposeCosVer(const unsigned char* attr, unsigned long attrLen, char* out)
{
    if (attr == nullptr || out == nullptr || attrLen < 16 || TQUtil_AnsiToHexA == nullptr)
        return TQ_ERROR_INVALID_ARG;
    // Three bytes give six digits and a NUL, so out must hold 7 bytes: 01 02 0A becomes "01020A".
    unsigned long len = 7;
    return TQUtil_AnsiToHexA(attr + 13, 3, out, &len);
}

void TokenHelp::SwapBytes(unsigned char* data, unsigned long len)
{
    if (data == nullptr)
        return;
    // j is one past the upper byte, which keeps length 0 from underflowing. With length 3, bytes 0
    // and 2 swap, then 1 + 1 < 2 fails and the middle byte stays.
    for (unsigned long i = 0, j = len; i + 1 < j; ++i, --j)
    {
        unsigned char t = data[i];
        data[i] = data[j - 1];
        data[j - 1] = t;
    }
}

std::string TokenHelp::BytesToHex(const unsigned char* data, unsigned long len)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    if (data == nullptr)
        return hex;
    hex.reserve(len * 2);
    for (unsigned long i = 0; i < len; ++i)
    {
        hex.push_back(digits[data[i] >> 4]);
        hex.push_back(digits[data[i] & 0x0F]);
    }
    return hex;
}

unsigned long TokenHelp::HexToBytes(const char* text, unsigned char* out, unsigned long* outLen)
{
    if (text == nullptr || outLen == nullptr)
        return TQ_ERROR_INVALID_ARG;
    size_t n = strlen(text);
    if (n % 2 != 0)
        return TQ_ERROR_INVALID_ARG;
    // The whole text is checked before anything is written, so malformed text leaves out untouched
    // and fails a length query too. The cast keeps negative char values out of isxdigit.
    for (size_t i = 0; i < n; ++i)
        if (!isxdigit(static_cast<unsigned char>(text[i])))
            return TQ_ERROR_INVALID_ARG;
    unsigned long answer = 0;
    // A refusal here ends the call with the two-call helper's own answer.
    if (!TQTwoCallMayWrite(static_cast<unsigned long>(n / 2), out, outLen, &answer))
        return answer;
    for (size_t i = 0; i < n / 2; ++i)
    {
        // The NUL stops strtoul after two digits: "3F" gives 0x3F.
        char pair[3] = {text[2 * i], text[2 * i + 1], 0};
        out[i] = static_cast<unsigned char>(strtoul(pair, nullptr, 16));
    }
    return 0;
}
