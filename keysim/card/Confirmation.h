// A command that waits for the holder's button before it takes effect. The key
// keeps at most one; its press-status polls and the transaction's signature
// poll decide it with the button action the control channel set.
#ifndef KEYSIM_CONFIRMATION_H
#define KEYSIM_CONFIRMATION_H

#include <chrono>
#include <cstdint>
#include <functional>

#include "Bytes.h"

namespace keysim
{
struct Confirmation
{
    // Runs on the press; returns the command's own answer (data and status word).
    using Action = std::function<Bytes()>;

    bool active = false;
    uint8_t ins = 0;            // the command that waits
    bool needsUserPin = false;  // the press counts only once the user PIN is verified
    Action onPress;
    std::chrono::steady_clock::time_point started;

    void Start(uint8_t command, Action action, bool userPin = false)
    {
        active = true;
        ins = command;
        needsUserPin = userPin;
        onPress = std::move(action);
        started = std::chrono::steady_clock::now();
    }
    void Cancel()
    {
        active = false;
        needsUserPin = false;
        onPress = nullptr;
    }
};
}  // namespace keysim

#endif
