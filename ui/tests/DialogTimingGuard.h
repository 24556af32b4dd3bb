// The dialogs' pauses (tqui::g_dialogTiming) for one test of the library's
// sources, restored when the guard goes.
#ifndef TQ_UI_DIALOG_TIMING_GUARD_H
#define TQ_UI_DIALOG_TIMING_GUARD_H

#include "DialogTiming.h"

namespace tqtest
{
class Timing
{
public:
    Timing() : m_saved(tqui::g_dialogTiming) {}
    Timing(const Timing&) = delete;
    Timing& operator=(const Timing&) = delete;
    ~Timing() { tqui::g_dialogTiming = m_saved; }

private:
    tqui::DialogTiming m_saved;
};
}  // namespace tqtest

#endif
