#include "CommandApdu.h"

namespace keysim
{
bool CommandApdu::Parse(const Bytes& raw, CommandApdu& out)
{
    out = CommandApdu();
    if (raw.size() < 4)
        return false;
    out.cla = raw[0];
    out.ins = raw[1];
    out.p1 = raw[2];
    out.p2 = raw[3];
    const size_t n = raw.size();
    if (n == 4)
        return true;
    if (n == 5)
    {
        out.le = raw[4] ? raw[4] : 256;
        return true;
    }
    if (raw[4] != 0)
    {
        size_t lc = raw[4];
        if (n != 5 + lc && n != 6 + lc)
            return false;
        out.data.assign(raw.begin() + 5, raw.begin() + 5 + lc);
        if (n == 6 + lc)
            out.le = raw[n - 1] ? raw[n - 1] : 256;
        return true;
    }
    // Extended length: 00 then two bytes.
    out.extended = true;
    if (n == 7)
    {
        int le = raw[5] << 8 | raw[6];
        out.le = le ? le : 65536;
        return true;
    }
    if (n < 7)
        return false;
    size_t lc = static_cast<size_t>(raw[5] << 8 | raw[6]);
    if (lc == 0 || (n != 7 + lc && n != 9 + lc))
        return false;
    out.data.assign(raw.begin() + 7, raw.begin() + 7 + lc);
    if (n == 9 + lc)
    {
        int le = raw[n - 2] << 8 | raw[n - 1];
        out.le = le ? le : 65536;
    }
    return true;
}
}  // namespace keysim
