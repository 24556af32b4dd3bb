// The request pipe's frames and request texts, without I/O: what the key
// daemon reads and the flow library's client writes.
//
// Frame: one length byte L (1 to 255, not 0x82) and L bytes of text, or 0x82,
// a 16-bit big-endian length and that many bytes. The text:
//   "TQUIEx_VerifyPin i<0|1> PID:<pid>", "TQUIEx_ChangePin i<0|1> PID:<pid>",
//   "TQUIEx_InitToken PID:<pid>".
// Reply: the result code as signed decimal text, NUL-padded to 32 bytes.
#ifndef TQ_REQUEST_FRAME_H
#define TQ_REQUEST_FRAME_H

#include <cstddef>
#include <string>

namespace reqframe
{
// The longest request text read or written; the valid ones are under 40.
const size_t kMaxText = 512;
const unsigned char kLongForm = 0x82;
const size_t kReplySize = 32;

// The frame of a text of 1 to kMaxText bytes; false (frame untouched) else.
bool BuildFrame(const std::string& text, std::string* frame);

enum class Head
{
    NeedMore,  // not enough bytes yet to know the text's length
    Ready,     // *headLen and *textLen are set
    Empty,     // a length of 0
    TooLong    // a length above kMaxText
};
// The frame head at the start of bytes[0..n).
Head ParseHead(const unsigned char* bytes, size_t n, size_t* headLen, size_t* textLen);

enum class Function
{
    VerifyPin,
    ChangePin,
    InitToken
};

enum class TextResult
{
    Ok,
    BadParameter,  // a known function with other arguments
    Undefined      // no function of that name
};

struct Request
{
    TextResult result = TextResult::Undefined;
    Function function = Function::VerifyPin;
    unsigned long pinType = 0;
    // The decimal number that ends the text after " PID:" (1 to 10 digits,
    // at most INT_MAX); -1 when the text carries none.
    long pid = -1;
    std::string name;  // the text before the first blank, printable only
};

Request ParseText(const char* text, size_t len);

// The first of bytes[0..n) that is not printable ASCII (blank to '~'); n
// when all are. A request's text is printable, so a frame head that takes in
// anything else (a reply's digits and NULs, the next frame's length byte)
// stands where no request begins.
size_t FirstUnprintable(const unsigned char* bytes, size_t n);

// The reply block of a result code.
std::string Reply(unsigned long result);

// A whole reply: kReplySize bytes, a signed decimal of an int and NULs to the
// end. False for anything else (a part of one, another's bytes).
bool ParseReply(const char* bytes, size_t n, unsigned long* result);
}  // namespace reqframe

#endif
