// The bank request as the host and the dispatcher read it: a JSON object with
// "Method" (a string) and "Param" (a string holding the text of a JSON
// array). JsonCpp validates and reads the structure; the texts that may carry
// a PIN never reach it: a small bounded scanner of our own takes the "Param"
// string, and the chosen elements of the array, into wiping buffers first and
// hands JsonCpp a copy with them blanked.
#ifndef KFB_BANK_REQUEST_H
#define KFB_BANK_REQUEST_H

#include <json/value.h>

#include <cstddef>
#include <string>
#include <vector>

#include "TQSecret.h"

namespace kfbmsg
{
// A text that may carry a PIN: no terminator, wiped when it goes.
typedef TQSecretBytes SecretText;

struct Request
{
    bool hasMethod = false;
    bool methodIsString = false;
    std::string method;  // "Method" up to its first '|' (or NUL)
    bool hasParam = false;
    bool paramIsString = false;
    SecretText param;  // the "Param" string's text
};

// false when the text (up to len or its first NUL) is not one JSON object.
bool ReadRequest(const char* text, size_t len, Request* out);

struct ParamArray
{
    Json::Value values;  // the array, the secret elements blanked to ""
    // By index: the text of a secret element that is a string.
    std::vector<SecretText> secrets;
    std::vector<bool> secretIsString;
};

// false when the text is not one JSON array. Bit i of secretMask marks
// element i as secret.
bool ReadParamArray(const SecretText& param, unsigned long secretMask, ParamArray* out);

// Wipes the bytes of every string value in v (through getString) and below.
void WipeStrings(Json::Value& v);

// The scanner's pieces, for tests and the fuzz target.
namespace scan
{
// The value of a hexadecimal digit of either case, -1 for any other byte.
int HexValue(unsigned char c);
// The end of the JSON value that starts at text[at] (after blanks), or npos
// when there is none within len. Iterative: nesting costs no stack.
size_t SkipValue(const unsigned char* text, size_t len, size_t at);
// Decodes the string literal text[at..end) (quotes included) into out.
bool DecodeString(const unsigned char* text, size_t at, size_t end, SecretText* out);
}  // namespace scan
}  // namespace kfbmsg

#endif
