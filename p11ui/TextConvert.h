// Text conversion with glibc's iconv, for the items of a transaction window.
#ifndef TQ_P11UI_TEXT_CONVERT_H
#define TQ_P11UI_TEXT_CONVERT_H

#include <cstddef>
#include <string>

namespace p11ui
{
// The whole of in converted from one encoding to another into out, which is
// zeroed first and keeps a zero byte after the text. False, out zeroed, when a
// byte does not convert or the text does not fit.
bool ConvertText(const char* from, const char* to, const char* in, size_t inLen, char* out,
                 size_t outLen);

// GBK text as UTF-8, in a buffer of three times its length; empty when it does
// not convert.
std::string GbkTextToUtf8(const std::string& gbk);
}  // namespace p11ui

#endif
