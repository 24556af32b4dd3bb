// The pauses of the worker dialogs. These are the shipped values; tests built
// from the sources make them short instead of waiting seconds.
#ifndef TQ_UI_DIALOG_TIMING_H
#define TQ_UI_DIALOG_TIMING_H

namespace tqui
{
struct DialogTiming
{
    int countdownTickMs;            // the button wait's countdown step
    int progressStepMs;             // the key-pair bar's step, each a wait for the end
    unsigned long transferStartMs;  // before the transaction-data callback starts
};

extern DialogTiming g_dialogTiming;
}  // namespace tqui

#endif
