// Byte strings and their hex text, as the simulator's log and control channel show them.
#ifndef KEYSIM_BYTES_H
#define KEYSIM_BYTES_H

#include <cstdint>
#include <string>
#include <vector>

namespace keysim
{
using Bytes = std::vector<uint8_t>;

// Upper-case hex, no separators.
std::string ToHex(const uint8_t* data, size_t length);
inline std::string ToHex(const Bytes& data)
{
    return ToHex(data.data(), data.size());
}

// Hex digits with optional blanks between bytes; false on anything else.
bool FromHex(const std::string& text, Bytes& out);

inline void PutBe16(Bytes& out, unsigned value)
{
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

inline void PutLe32(uint8_t* out, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<uint8_t>(value >> (8 * i));
}

inline uint32_t GetLe32(const uint8_t* in)
{
    return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 |
           static_cast<uint32_t>(in[2]) << 16 | static_cast<uint32_t>(in[3]) << 24;
}

// Overwrites a buffer that held key material.
void Wipe(Bytes& data);
}  // namespace keysim

#endif
