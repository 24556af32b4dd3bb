/*
 * Builds the byte strings that name the key from four text settings and keeps nothing between
 * calls. SerialText and AttributeRecord rely on the sizes Check enforces, so Check must pass
 * first. Only then do 16 fixed bytes, 4 + 4 of text, 7 of digest and the check byte make 32.
 */
#include "KeyIdentity.h"

#include "CardCrypto.h"

namespace keysim
{
static bool Printable(const std::string& s)
{
    // The ';' is refused because it ends the program id in the serial text. An empty string
    // passes, so Check accepts an unset storedSerial.
    for (char c : s)
        if (c <= 0x20 || c >= 0x7F || c == ';')
            return false;
    return true;
}

bool KeyIdentity::Check(std::string& error) const
{
    if (prefix.size() != 4 || !Printable(prefix))
        error = "prefix must be 4 printable characters";
    else if (unit.size() != 4 || !Printable(unit))
        error = "unit must be 4 printable characters";
    else if (programId.empty() || programId.size() > 7 || !Printable(programId))
        error = "program id must be 1 to 7 printable characters";
    else if (storedSerial.size() > 33 || !Printable(storedSerial))
        error = "serial value must be 1 to 33 printable characters";
    else
        return true;
    return false;
}

Bytes KeyIdentity::SerialText() const
{
    std::string text = prefix + unit + programId + ";";
    Bytes out(text.begin(), text.end());
    out.resize(33, 0);
    return out;
}

Bytes KeyIdentity::StoredSerial() const
{
    const std::string text = storedSerial.empty() ? prefix + unit + programId : storedSerial;
    return Bytes(text.begin(), text.end());
}

Bytes KeyIdentity::AttributeRecord() const
{
    // T0 = FF: TA1 TB1 TC1 TD1 and 15 historical bytes; then T=1 groups and a
    // T=15 global byte, which bring the record to the 32 bytes that identify the key.
    Bytes atr = {0x3B, 0xFF, 0x11, 0x00, 0x00, 0x81, 0xF1, 0xFE,
                 0x45, 0x00, 0xF1, 0xFE, 0x45, 0x00, 0x1F, 0x03};
    atr.insert(atr.end(), prefix.begin(), prefix.end());
    atr.insert(atr.end(), unit.begin(), unit.end());
    Bytes digest = CardCrypto::Sha1(SerialText());
    digest.resize(7);
    atr.insert(atr.end(), digest.begin(), digest.end());
    uint8_t tck = 0;
    // Starts at index 1 because TCK leaves out TS; the XOR from T0 through TCK is then zero.
    for (size_t i = 1; i < atr.size(); ++i)
        tck ^= atr[i];
    atr.push_back(tck);
    return atr;
}
}  // namespace keysim
