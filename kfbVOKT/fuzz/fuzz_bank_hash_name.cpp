// The hash names of the signature calls, any text, with or without one:
// GetSignature's choice is one of the five hashes and suits the key exactly
// when it says so; a name the PKCS#7 calls take exactly names the same hash
// for either key.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "BankHashName.h"
#include "FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in(data, size);
    const unsigned long container = in.Byte() % 4;
    std::string name = in.Text(64);
    const bool none = in.Byte() % 2 == 0;
    const char* text = none ? nullptr : name.c_str();
    kfbtext::Hash h{0, 0};
    const bool suits = kfbtext::ChooseHash(text, container, &h);
    static const unsigned long codes[][2] = {{20, 4}, {21, 5}, {22, 6}, {23, 7}, {16, 16}};
    bool known = false;
    for (const auto& c : codes)
        known = known || (h.sigCode == c[0] && h.digestId == c[1]);
    if (!known || suits != ((h.sigCode == kfbtext::kSm3SigCode) == (container == 2)))
        abort();
    if (kfbtext::KnownExactName(text) && text != nullptr && text[0] != '\0')
    {
        // An exact name is one GetSignature reads as named, whatever the key.
        kfbtext::Hash other{0, 0};
        kfbtext::ChooseHash(text, container == 2 ? 1 : 2, &other);
        if (other.sigCode != h.sigCode)
            abort();
    }
    return 0;
}
