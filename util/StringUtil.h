// Byte-order and hexadecimal helpers behind the utility calls.
#ifndef TQ_STRING_UTIL_H
#define TQ_STRING_UTIL_H

// Holds no data, so the exported calls build one on the stack each time. AnsiToHex ends its output
// with a NUL, HexToAnsi does not.
class StringUtil
{
public:
    StringUtil() {}
    virtual ~StringUtil() {}

    void SwapBytes(unsigned char* data, unsigned long length);
    unsigned long AnsiToHex(const unsigned char* data, unsigned long dataLength, char* buffer,
                            unsigned long* length);
    unsigned long HexToAnsi(const char* text, unsigned char* buffer, unsigned long* length);
};

#endif
