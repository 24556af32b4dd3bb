#include "KeyDeal.h"

#include <stdexcept>
#include <utility>

#include "TQRandom.h"

namespace tqui
{
std::uint32_t randomBelow(std::uint32_t bound)
{
    if (bound == 0)
        throw std::invalid_argument("randomBelow: empty range");
    // The lowest 2^32 mod bound values are drawn again, so every residue has
    // the same number of 32-bit values behind it.
    const std::uint32_t rejected = static_cast<std::uint32_t>((std::uint64_t(1) << 32) % bound);
    std::uint32_t value = 0;
    do
    {
        if (!TQRandomBytes(&value, sizeof value))
            throw std::runtime_error("the system random source failed");
    } while (value < rejected);
    return value % bound;
}

void mixupChars(char* chars, int n)
{
    if (chars == nullptr)
        return;
    // Fisher-Yates: the character for each place from the end is drawn from
    // those not placed yet. (n random transpositions would leave a character
    // on its home key far more often than 1 in n.)
    for (int i = n - 1; i > 0; --i)
    {
        const std::uint32_t j = randomBelow(static_cast<std::uint32_t>(i) + 1);
        std::swap(chars[i], chars[j]);
    }
}
}  // namespace tqui
