// Interface of libTQP11UI: the GTK 3 windows of a button wait outside the
// dialogs (the press-the-key window with its countdown, and the transaction
// window with the tips and the transaction's items), and the text conversion
// they use.
//
// The interaction flows open the library for each wait and bind the names of
// TQP11UI_LOADER_NAMES; the prototypes are seen only while the library itself
// is compiled. A show runs its own main loop on the calling thread and returns
// when its window has closed; gtkClose may be called from any thread.
#ifndef TQ_P11UI_API_H
#define TQ_P11UI_API_H

#include <stddef.h>

#include "TQExport.h"

#ifdef TQ_BUILDING_TQP11UI
#define TQP11UI_API TQ_API_PROTOTYPE
#else
#define TQP11UI_API TQ_API_POINTER
#endif

// Results of the shows.
#define TQ_P11UI_CLOSED     0  // the window was shown and has closed
#define TQ_P11UI_BAD_LIST   1  // the display list is malformed (no window)
#define TQ_P11UI_EMPTY_LIST 2  // the display list holds no item (no window)
#define TQ_P11UI_NO_WINDOW  3  // no display, or GTK belongs to another thread (no window)

#ifdef __cplusplus
extern "C" {
#endif

// The press-the-key window: Chinese texts for "2052.qm" and "1028.qm",
// English for any other language name; closes when the countdown of seconds
// runs out or after gtkClose. animationPath: a GIF (none: no picture).
TQP11UI_API(int, gtkShow, (const char* languageName, int seconds, const char* animationPath));
// The transaction window over a display list: the encoding byte (1 GBK, else
// UTF-8), then 00 01, S (2 bytes, big-endian), S bytes of items (name ":"
// value NUL, then a NUL), 00 02 00 01, one byte, 00 03, A (2), A bytes of
// 1-based item numbers (2 bytes each) shown in bold. tips: UTF-8.
TQP11UI_API(int, gtkShowTrans,
            (const char* tips, const unsigned char* list, unsigned long listLen, int seconds,
             const char* animationPath));
// Ends the countdown of the window being shown: it closes as soon as the
// thread that shows it runs its main loop again (at its next tick at the latest).
TQP11UI_API(void, gtkClose, (void));
// The one-second tick of a window (a GLib timeout callback of the library's
// own countdown record): non-zero while the countdown goes on.
TQP11UI_API(int, timeDone, (void* record));
// iconv conversion of the whole of in into out, which is zeroed first and
// keeps at least one zero byte after the text. 0, or -1 (out left zeroed).
TQP11UI_API(int, Convert,
            (const char* from, const char* to, const char* in, size_t inLen, char* out,
             size_t outLen));
// Convert from GBK to UTF-8.
TQP11UI_API(int, GbkToUtf8, (const char* in, size_t inLen, char* out, size_t outLen));

// The names the interaction flows bind, in their order.
#define TQP11UI_LOADER_NAMES(X) \
    X(gtkShow)                  \
    X(gtkClose)                 \
    X(gtkShowTrans)

#ifdef __cplusplus
}
#endif

#endif
