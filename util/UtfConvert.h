// UTF-8 <-> UTF-32 in the reference conversion rules, lenient mode: a lone
// surrogate becomes U+FFFD; malformed UTF-8 or a value above U+10FFFF stops
// the conversion as illegal.
#ifndef TQ_UTF_CONVERT_H
#define TQ_UTF_CONVERT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum ConversionResult
{
    conversionOK,
    sourceExhausted,
    targetExhausted,
    sourceIllegal
};

ConversionResult ConvertUTF8toUTF32(const unsigned char* source, size_t length,
                                    std::vector<uint32_t>& target);
ConversionResult ConvertUTF32toUTF8(const uint32_t* source, size_t length, std::string& target);

#endif
