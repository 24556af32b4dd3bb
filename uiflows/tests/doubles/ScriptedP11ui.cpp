// The GTK window library's three names the flows bind, answered from the
// test's script: a show that shows a window stays until gtkClose comes (at
// most 10 s), as the real window does.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "FlowScript.h"

// Records each show with its arguments in the shared script state, takes the scripted result and,
// when that is 0, blocks the calling thread in a simulated window. A close from another thread or
// from the script's hook sets a flag and wakes that wait. Two locks are involved: the script's
// own, and g_mutex for the window flags. The close takes g_mutex first and the script's lock
// inside it, while the show never holds both.
#define DOUBLE extern "C" __attribute__((visibility("default")))

namespace
{
tqscript::State& S()
{
    return tqscript::state();
}

std::mutex g_mutex;
std::condition_variable g_closed;
bool g_closeCame = false;
bool g_up = false;

std::string hexOf(const unsigned char* p, unsigned long n)
{
    std::string out;
    char two[4];
    for (unsigned long i = 0; p != nullptr && i < n; ++i)
    {
        snprintf(two, sizeof two, "%02x", p[i]);
        out += two;
    }
    return out;
}

std::string lastPart(const char* path)
{
    const std::string p = path != nullptr ? path : "(null)";
    // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole string is
    // kept.
    return p.substr(p.find_last_of('/') + 1);
}

// The window: up from now until a gtkClose.
int window(int result)
{
    if (result != 0)
        return result;
    unsigned long delayMs = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(S().mutex);
        delayMs = S().showDelayMs;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    {
        // A close that came during the delay is forgotten here, so only one from now on ends the
        // wait.
        std::lock_guard<std::mutex> lock(g_mutex);
        g_closeCame = false;
        g_up = true;
    }
    void (*during)() = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(S().mutex);
        during = S().duringShow;
    }
    // Runs with neither lock held, so the hook may call gtkClose itself; the flag then ends the
    // wait below at once.
    if (during != nullptr)
        during();
    std::unique_lock<std::mutex> lock(g_mutex);
    // The predicate covers a close that came before the wait began, and spurious wake-ups.
    g_closed.wait_for(lock, std::chrono::seconds(10), [] { return g_closeCame; });
    g_up = false;
    return 0;
}
}  // namespace

DOUBLE int gtkShow(const char* language, int seconds, const char* animation)
{
    int result = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(S().mutex);
        S().record("p.Show " + std::string(language != nullptr ? language : "(null)") + " " +
                   std::to_string(seconds) + " " + lastPart(animation));
        result = S().showResult;
    }
    return window(result);
}

DOUBLE int gtkShowTrans(const char* tips, const unsigned char* list, unsigned long listLen,
                        int seconds, const char* animation)
{
    int result = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(S().mutex);
        S().record("p.ShowTrans " + std::string(tips != nullptr ? tips : "(null)") + " " +
                   hexOf(list, listLen) + " " + std::to_string(seconds) + " " +
                   lastPart(animation));
        result = tqscript::State::next(S().showTransResults, 0);
    }
    return window(result);
}

DOUBLE void gtkClose(void)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    {
        std::lock_guard<std::recursive_mutex> state(S().mutex);
        ++S().closes;
        if (g_up)
            ++S().closesWhileShown;
    }
    g_closeCame = true;
    g_closed.notify_all();
}
