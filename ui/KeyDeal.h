// The deal of the soft keyboards' characters onto their keys, made anew at
// every opening so that click positions do not give a PIN away. The
// keyboards and the secure-keyboard dialog share it.
#ifndef TQ_UI_KEY_DEAL_H
#define TQ_UI_KEY_DEAL_H

#include <cstdint>

namespace tqui
{
// A value uniform in [0, bound) from the operating system's random source
// (bound > 0). Throws std::runtime_error when the source fails, so that no
// fixed or guessable layout is ever shown.
std::uint32_t randomBelow(std::uint32_t bound);

// Puts the n characters at chars into a uniformly random order (each of the
// n! orders equally likely). Nothing for n < 2. Throws as randomBelow does.
void mixupChars(char* chars, int n);
}  // namespace tqui

#endif
