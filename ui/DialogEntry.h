// The one shape of every window entry point of libTQUI:
//   1. argument tests (the table's code when they fail, nothing shown);
//   2. the calling thread must be the GUI thread of a QApplication, else
//      0x10000007 and nothing shown (a widget anywhere else aborts the host);
//   3. create the window, hand it the callback and its arguments, set its
//      flags and place; 4. run it modally (execModal) on the calling thread;
//   5. turn the way it ended into the result; 6. delete it.
// An exception anywhere in 3 to 5 deletes the window and gives the table's
// exception code. A dialog entry point reads:
//
//   return tqui::runDialog<Dialog_Verify_Pin>(
//       tqui::kRule1, cb != nullptr, nullptr,
//       [&](Dialog_Verify_Pin& d) { d.setCallback(cb, hDev, pinType); ... },
//       [](Dialog_Verify_Pin& d) { return d.resultWord(); });
#ifndef TQ_UI_DIALOG_ENTRY_H
#define TQ_UI_DIALOG_ENTRY_H

#include <cstddef>

#include <QDialog>
#include <QPointer>

#include "TQGuard.h"
#include "TQResultCodes.h"

namespace tqui
{
// What an entry point answers besides the window's own result.
struct EntryCodes
{
    unsigned long badArgument;  // an argument test failed
    unsigned long notAccepted;  // exec() ended with anything but 1
    unsigned long exception;    // thrown while the window was built or ran
};

// Rule 1 of the dialog entry points (the PFX password dialog's too, so that
// its cancel never reads as the callback's 0); rule 2 (secure-keyboard
// initialisation).
constexpr EntryCodes kRule1 = {TQ_ERROR_INVALID_ARG, TQ_ERROR_FAILED, TQ_ERROR_GENERAL};
constexpr EntryCodes kRule2 = {TQ_ERROR_INVALID_ARG, TQ_ERROR_UI_SKB_CANCELLED, TQ_ERROR_GENERAL};

// True on the thread of the process's QApplication.
bool onGuiThread();

// QDialog::exec(), but safe to leave by an exception: exec() keeps a pointer
// to its event loop inside the dialog, and once an exception has unwound the
// loop, deleting the dialog follows that pointer. The same modal loop is run
// here and belongs to this frame. Ends when the dialog is hidden (done(),
// close, Escape) or destroyed; the dialog's result, Rejected when destroyed.
int execModal(QDialog& dialog);

// Owns the window of one call. A parent destroyed while the window runs
// deletes it as its child, so the window is deleted here only while it lives.
template <class Window>
class OwnedWindow
{
public:
    explicit OwnedWindow(Window* window) : m_window(window) {}
    OwnedWindow(const OwnedWindow&) = delete;
    OwnedWindow& operator=(const OwnedWindow&) = delete;
    ~OwnedWindow() { delete m_window.data(); }

    Window* get() const { return m_window.data(); }

private:
    QPointer<Window> m_window;
};

// Steps 2 to 6 for any modal window: create() returns the new window,
// prepare(window) stores what it needs, finish(window, execResult) gives the
// result. A window deleted while it runs ends as not accepted.
template <class Window, class Create, class Prepare, class Finish>
unsigned long runModal(const EntryCodes& codes, bool argumentsValid, Create&& create,
                       Prepare&& prepare, Finish&& finish) noexcept
{
    if (!argumentsValid)
        return codes.badArgument;
    if (!onGuiThread())
        return TQ_ERROR_INVALID_ARG;
    return TQGuard(codes.exception,
                   [&]() -> unsigned long
                   {
                       OwnedWindow<Window> window(create());
                       prepare(*window.get());
                       const int ended = execModal(*window.get());
                       if (window.get() == nullptr)
                           return codes.notAccepted;
                       return finish(*window.get(), ended);
                   });
}

// A dialog of the rules 1 to 3: create() makes it (dialogs whose worker
// threads start in their constructor take the callback there); accepted
// (execModal gave 1) answers accepted(dialog), any other end codes.notAccepted.
template <class Dialog, class Create, class Prepare, class Accepted>
unsigned long runDialogMadeBy(const EntryCodes& codes, bool argumentsValid, Create&& create,
                              Prepare&& prepare, Accepted&& accepted) noexcept
{
    return runModal<Dialog>(
        codes, argumentsValid, create, prepare,
        [&](Dialog& dialog, int ended)
        { return ended == QDialog::Accepted ? accepted(dialog) : codes.notAccepted; });
}

// The same for a dialog built with Dialog(parent).
template <class Dialog, class Prepare, class Accepted>
unsigned long runDialog(const EntryCodes& codes, bool argumentsValid, QWidget* parent,
                        Prepare&& prepare, Accepted&& accepted) noexcept
{
    return runDialogMadeBy<Dialog>(
        codes, argumentsValid, [parent] { return new Dialog(parent); }, prepare, accepted);
}

// A caller's label text that fits a buffer of size bytes with its
// terminator; null fits (it is empty). Labels that do not fit are refused
// whole rather than cut.
bool labelFits(const char* label, size_t size);
// Zeroes the buffer and copies into it a label that fits; null leaves it empty.
void copyLabel(char* buffer, size_t size, const char* label);

// Moves a window to (desktop width / 2 + dx, desktop height / 2 + dy) of the
// whole desktop.
void moveFromDesktopCentre(QWidget& window, int dx, int dy);
}  // namespace tqui

#endif
