#include "RequestFrame.h"

#include <climits>
#include <cstdio>
#include <cstring>

namespace reqframe
{
namespace
{
const char kPidTag[] = " PID:";
const size_t kPidTagLen = sizeof kPidTag - 1;
const size_t kMaxPidDigits = 10;

struct Known
{
    const char* name;
    Function function;
    bool pinType;
};
const Known kKnown[] = {{"TQUIEx_VerifyPin", Function::VerifyPin, true},
                        {"TQUIEx_ChangePin", Function::ChangePin, true},
                        {"TQUIEx_InitToken", Function::InitToken, false}};

// The pid after the last " PID:" when only 1 to 10 digits follow it up to
// the end and their value fits an int; *headLen is where " PID:" starts.
long pidOf(const char* text, size_t len, size_t* headLen)
{
    *headLen = len;
    if (len < kPidTagLen + 1)
        return -1;
    size_t at = len - kPidTagLen;
    for (;; --at)
    {
        if (memcmp(text + at, kPidTag, kPidTagLen) == 0)
            break;
        if (at == 0)
            return -1;
    }
    const size_t digits = len - at - kPidTagLen;
    if (digits == 0 || digits > kMaxPidDigits)
        return -1;
    long long value = 0;
    for (size_t i = at + kPidTagLen; i < len; ++i)
    {
        if (text[i] < '0' || text[i] > '9')
            return -1;
        value = value * 10 + (text[i] - '0');
    }
    if (value > INT_MAX)
        return -1;
    *headLen = at;
    return static_cast<long>(value);
}
}  // namespace

bool BuildFrame(const std::string& text, std::string* frame)
{
    if (text.empty() || text.size() > kMaxText)
        return false;
    // The one-byte length cannot say 0x82: that is the long form's mark.
    if (text.size() <= 0xFF && text.size() != kLongForm)
        *frame = std::string(1, static_cast<char>(text.size())) + text;
    else
        *frame = std::string(1, static_cast<char>(kLongForm)) +
                 static_cast<char>(text.size() >> 8) + static_cast<char>(text.size() & 0xFF) + text;
    return true;
}

Head ParseHead(const unsigned char* bytes, size_t n, size_t* headLen, size_t* textLen)
{
    if (n < 1)
        return Head::NeedMore;
    size_t len = bytes[0];
    size_t head = 1;
    if (bytes[0] == kLongForm)
    {
        if (n < 3)
            return Head::NeedMore;
        len = static_cast<size_t>(bytes[1]) << 8 | bytes[2];
        head = 3;
    }
    *headLen = head;
    *textLen = len;
    if (len == 0)
        return Head::Empty;
    if (len > kMaxText)
        return Head::TooLong;
    return Head::Ready;
}

Request ParseText(const char* text, size_t len)
{
    Request r;
    if (text == nullptr)
        return r;
    size_t head = len;
    r.pid = pidOf(text, len, &head);
    size_t nameLen = 0;
    while (nameLen < head && text[nameLen] != ' ')
        ++nameLen;
    for (size_t i = 0; i < nameLen && i < 64; ++i)
        r.name.push_back(text[i] > 0x20 && text[i] < 0x7F ? text[i] : '?');
    for (const Known& k : kKnown)
    {
        if (nameLen != strlen(k.name) || memcmp(text, k.name, nameLen) != 0)
            continue;
        r.function = k.function;
        r.result = TextResult::BadParameter;
        if (r.pid < 0)
            return r;
        if (!k.pinType)
        {
            if (head == nameLen)
                r.result = TextResult::Ok;
            return r;
        }
        // " i" and the PIN type digit, then the pid.
        if (head == nameLen + 3 && text[nameLen] == ' ' && text[nameLen + 1] == 'i' &&
            (text[nameLen + 2] == '0' || text[nameLen + 2] == '1'))
        {
            r.pinType = static_cast<unsigned long>(text[nameLen + 2] - '0');
            r.result = TextResult::Ok;
        }
        return r;
    }
    return r;
}

size_t FirstUnprintable(const unsigned char* bytes, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (bytes[i] < 0x20 || bytes[i] > 0x7E)
            return i;
    return n;
}

bool ParseReply(const char* bytes, size_t n, unsigned long* result)
{
    if (bytes == nullptr || n != kReplySize)
        return false;
    size_t i = bytes[0] == '-' ? 1 : 0;
    const size_t first = i;
    long long value = 0;
    for (; i < n && bytes[i] >= '0' && bytes[i] <= '9' && i - first < 10; ++i)
        value = value * 10 + (bytes[i] - '0');
    if (i == first || (i - first > 1 && bytes[first] == '0'))
        return false;
    for (size_t k = i; k < n; ++k)
        if (bytes[k] != '\0')
            return false;
    if (first == 1)
        value = -value;
    if (value > INT_MAX || value < INT_MIN || (first == 1 && value == 0))
        return false;
    *result = static_cast<unsigned long>(static_cast<unsigned int>(static_cast<int>(value)));
    return true;
}

std::string Reply(unsigned long result)
{
    char text[kReplySize] = {0};
    snprintf(text, sizeof text, "%d", static_cast<int>(static_cast<unsigned int>(result)));
    return std::string(text, sizeof text);
}
}  // namespace reqframe
