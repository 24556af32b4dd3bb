// An ISO/IEC 7816-4 command APDU as the key receives it: header, data, expected length.
#ifndef KEYSIM_COMMAND_APDU_H
#define KEYSIM_COMMAND_APDU_H

#include "Bytes.h"

namespace keysim
{
struct CommandApdu
{
    uint8_t cla = 0;
    uint8_t ins = 0;
    uint8_t p1 = 0;
    uint8_t p2 = 0;
    Bytes data;
    // Expected answer length: -1 when absent; a coded 0 stands for 256 (short)
    // or 65536 (extended).
    int le = -1;
    bool extended = false;

    // Splits a command into its fields (cases 1 to 4, short and extended);
    // false when the length bytes do not add up.
    static bool Parse(const Bytes& raw, CommandApdu& out);
};
}  // namespace keysim

#endif
