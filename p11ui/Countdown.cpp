/*
 * Counts a window's remaining seconds down without a lock and builds the label texts shown at each
 * tick.
 */
#include "Countdown.h"

#include <cstring>

namespace p11ui
{
bool CountdownTick(std::atomic<int>& seconds, int* shown)
{
    int left = seconds.load();
    while (left > 0)
    {
        // A failed exchange, which the weak form may also give spuriously, reloads left; the loop
        // then retries, or stops if another thread stored 0.
        if (seconds.compare_exchange_weak(left, left - 1))
        {
            *shown = left;
            return true;
        }
    }
    return false;
}

bool IsChinese(const char* language)
{
    return language != nullptr &&
           (std::strcmp(language, "2052.qm") == 0 || std::strcmp(language, "1028.qm") == 0);
}

const char* PressKeyText(const char* language)
{
    return IsChinese(language) ? "按「OK」键确认，按「C」键取消"
                               : "click「OK」to confirm or click「C」to cancel";
}

std::string CountdownText(const char* language, int seconds)
{
    static const char* const kDots[3] = {".....", "...", "."};
    const bool chinese = IsChinese(language);
    std::string text = chinese ? "请在" : "please press key within";
    text += " " + std::to_string(seconds) + " ";
    text += chinese ? "秒内按键" : "seconds";
    int m = seconds % 3;
    // The remainder of a negative is negative in C++: -1 gives -1, moved up to index 2.
    text += kDots[m < 0 ? m + 3 : m];
    return text;
}
}  // namespace p11ui
