// The exported names of libTQP11UI; no exception leaves them.
#include "GtkWindows.h"
#include "TQGuard.h"
#include "TQP11UIApi.h"
#include "TextConvert.h"

TQ_EXPORT_C int gtkShow(const char* languageName, int seconds, const char* animationPath)
{
    return TQGuard(TQ_P11UI_NO_WINDOW,
                   [&] { return p11ui::ShowPressKey(languageName, seconds, animationPath); });
}

TQ_EXPORT_C int gtkShowTrans(const char* tips, const unsigned char* list, unsigned long listLen,
                             int seconds, const char* animationPath)
{
    return TQGuard(TQ_P11UI_NO_WINDOW, [&]
                   { return p11ui::ShowTransaction(tips, list, listLen, seconds, animationPath); });
}

// Returns without waiting for the window to go: the countdown is zeroed and an idle callback
// queued, so the thread running the window's loop destroys it.
TQ_EXPORT_C void gtkClose(void)
{
    p11ui::CloseWindow();
}

// The GLib timeout callback runWindow installs at 1000 ms: nonzero keeps the timer, 0 removes it.
TQ_EXPORT_C int timeDone(void* record)
{
    return TQGuard(0, [&] { return p11ui::Tick(record); });
}

TQ_EXPORT_C int Convert(const char* from, const char* to, const char* in, size_t inLen, char* out,
                        size_t outLen)
{
    return TQGuard(-1,
                   [&] { return p11ui::ConvertText(from, to, in, inLen, out, outLen) ? 0 : -1; });
}

// outLen must cover the terminating zero too: one two-byte character that becomes three UTF-8
// bytes needs 4.
TQ_EXPORT_C int GbkToUtf8(const char* in, size_t inLen, char* out, size_t outLen)
{
    return Convert("GBK", "UTF-8", in, inLen, out, outLen);
}
