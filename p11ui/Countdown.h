// The countdown of a window: the seconds left, shared between the window's
// tick and gtkClose on another thread, and the texts it shows.
#ifndef TQ_P11UI_COUNTDOWN_H
#define TQ_P11UI_COUNTDOWN_H

#include <atomic>
#include <string>

namespace p11ui
{
// The record timeDone is given: the countdown label (none in the transaction
// window), the language name (none there) and the seconds left.
struct CountdownRecord
{
    void* label = nullptr;
    const char* language = nullptr;
    std::atomic<int> seconds{0};
};

// One tick: false when the countdown is over (0 or below). Else *shown gets
// the seconds left, which go down by one - only from a positive value, so a
// close that stored 0 meanwhile is never turned into -1.
bool CountdownTick(std::atomic<int>& seconds, int* shown);

// True for the language names of the Chinese texts ("2052.qm", "1028.qm").
bool IsChinese(const char* language);

// The press-the-key line of the language.
const char* PressKeyText(const char* language);

// The countdown line: the start text, " <seconds> ", the end text and the
// dots of seconds modulo 3 (0: five, 1: three, 2: one).
std::string CountdownText(const char* language, int seconds);
}  // namespace p11ui

#endif
