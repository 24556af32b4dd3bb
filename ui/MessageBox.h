// The message box of TQUI_MessageBox: a Win32-style type word (icon in the
// high nibble of the low byte, buttons in the low nibble), translation keys
// for title, text and captions, and a Win32-style result by the role of the
// button that ended the box.
#ifndef TQ_UI_MESSAGE_BOX_H
#define TQ_UI_MESSAGE_BOX_H

namespace tqui
{
// 1 accept, 2 reject, 6 yes, 7 no; 0x10000007 off the GUI thread of a
// QApplication; 0x10000002 for an exception. Null keys show empty.
unsigned long showMessageBox(const char* text, const char* caption, unsigned int type,
                             short topMost);
}  // namespace tqui

#endif
