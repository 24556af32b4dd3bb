// The two helpers of the soft keyboards and their PIN fields, exported with
// C++ linkage because they take Qt types.
#ifndef TQ_UI_KEYBOARD_HELPERS_H
#define TQ_UI_KEYBOARD_HELPERS_H

#include <QtGlobal>

QT_BEGIN_NAMESPACE
class QLineEdit;
class QRect;
QT_END_NAMESPACE

namespace tqui
{
// Appends the UTF-8 key to the field, or removes its last character for a
// null key; the field gets the focus. Nothing for a null field.
void redrawEdit(QLineEdit* edit, const char* key);
// Keeps a rectangle of rect's size at (x, y) inside the whole desktop.
void modifyPosition(int& x, int& y, const QRect& rect);
}  // namespace tqui

#endif
