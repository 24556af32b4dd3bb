// The host's reply text: {"Method":"...","error":N,"data":"..."}, members in
// this order. Chromium drops a reply that is not valid JSON and turns bytes
// that are not UTF-8 into U+FFFD, so the texts are escaped: '"', '\\' and
// control characters, and each byte outside well-formed UTF-8 as \u00XX
// (the character of that byte's value). Well-formed UTF-8 passes unchanged.
#ifndef KFB_BANK_REPLY_H
#define KFB_BANK_REPLY_H

#include <cstddef>
#include <string>

namespace kfbmsg
{
// Appends the escaped form of data (without quotes) to out.
void AppendEscaped(const char* data, size_t len, std::string* out);

// The whole reply text.
std::string ReplyText(const std::string& method, int code, const char* data, size_t len);
}  // namespace kfbmsg

#endif
