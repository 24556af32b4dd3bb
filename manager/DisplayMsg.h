// Message boxes of the key manager, by translation keys, shown by the flow
// library's message box (the dialog library translates the keys).
#ifndef TQ_DISPLAY_MSG_H
#define TQ_DISPLAY_MSG_H

#include <QString>

// Type words of the dialog library's message box.
#define TQ_MSG_ERROR       16  // error icon, OK
#define TQ_MSG_INFORMATION 64  // information icon, OK

#define TQ_MSG_TITLE_NOTICE "MessageBox_Title_Notice"

// Each key is taken as 8-bit text of at most 259 bytes; the box's answer is
// not used. Nothing happens while the flow library is not bound.
void DisplayMsg(QString* textKey, QString* titleKey, unsigned int type, short topmost);
// The key's message under the title "MessageBox_Title_Notice", not topmost.
void DisplayNotice(const char* textKey, unsigned int type);

#endif
