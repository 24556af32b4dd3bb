// Objects of the key read with C0 1A beside the device certificate (object
// 00 01): the factory identity record, object 00 02.
#include "Card.h"

namespace keysim
{
// C0 1A offH offL 02 00 02 Le: the record's 2-byte big-endian length, then
// the record, read as files are read.
bool Card::ReadTokenObject(const CommandApdu& apdu, Bytes& answer)
{
    if (apdu.cla != 0xC0 || apdu.ins != 0x1A || apdu.data.size() != 2 || apdu.data[0] != 0x00 ||
        apdu.data[1] != 0x02)
        return false;
    if (m_config.birthId.empty())
    {
        answer = StatusOnly(SW_FILE_NOT_FOUND);
        return true;
    }
    Bytes content;
    PutBe16(content, static_cast<unsigned>(m_config.birthId.size()));
    content.insert(content.end(), m_config.birthId.begin(), m_config.birthId.end());
    answer = ReadFrom(content, static_cast<size_t>(apdu.p1 << 8 | apdu.p2), apdu.le);
    return true;
}
}  // namespace keysim
