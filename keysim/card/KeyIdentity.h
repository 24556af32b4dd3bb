// Who the key says it is: the attribute record (also its ATR), the serial-number
// text and the stored serial value, all made from a few per-key settings.
#ifndef KEYSIM_KEY_IDENTITY_H
#define KEYSIM_KEY_IDENTITY_H

#include <string>

#include "Bytes.h"

namespace keysim
{
struct KeyIdentity
{
    std::string prefix = "KSIM";     // the maker's four-character serial prefix
    std::string unit = "0001";       // four further characters, one per key
    std::string programId = "1801";  // up to 7 characters, ended by ';' in the serial text
    // The stored serial value when set (1 to 33 printable characters, the
    // record holds more than the serial text's part); else prefix, unit and
    // program id.
    std::string storedSerial;

    // False (with a reason) when a field has the wrong size or characters.
    bool Check(std::string& error) const;

    // 33 bytes: prefix, unit, program id, ';', zero bytes.
    Bytes SerialText() const;
    // The serial value the key keeps for 00 F6 04 00 (also the token
    // information's serial field, cut to its 16 bytes).
    Bytes StoredSerial() const;
    // 32 bytes, a well-formed ATR offering T=1: TS 3B, interface bytes, 15
    // historical bytes (prefix, unit, 7 bytes of SHA-1 over the serial text), TCK.
    Bytes AttributeRecord() const;
};
}  // namespace keysim

#endif
