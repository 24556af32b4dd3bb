/*
 * Edits a PIN field for the soft keyboards and keeps a window's position within the desktop. Both
 * functions return without any change when called off the GUI thread, because Qt's widgets belong
 * to that thread.
 */
#include "KeyboardHelpers.h"

#include <QApplication>
#include <QDesktopWidget>
#include <QLineEdit>

#include "DialogEntry.h"

namespace tqui
{
void redrawEdit(QLineEdit* edit, const char* key)
{
    // A widget is touched only on its own thread.
    if (edit == nullptr || !onGuiThread())
        return;
    QString text = edit->text();
    edit->setFocus(Qt::OtherFocusReason);
    if (key != nullptr)
    {
        text.append(QString::fromUtf8(key));
        edit->setText(text);
        return;
    }
    if (text.isEmpty())
        return;
    // A character outside the BMP is two UTF-16 units.
    int cut = 1;
    if (text.size() >= 2 && text.at(text.size() - 1).isLowSurrogate() &&
        text.at(text.size() - 2).isHighSurrogate())
        cut = 2;
    text.chop(cut);
    edit->setText(text);
}

void modifyPosition(int& x, int& y, const QRect& rect)
{
    if (!onGuiThread())
        return;
    const QRect desktop = QApplication::desktop()->geometry();
    if (x < 0)
        x = 0;
    // The largest x that still shows the whole width: on a desktop 1920 wide, a 300-wide window
    // asked for at 1700 moves to 1620.
    if (x > desktop.width() - rect.width())
        x = desktop.width() - rect.width();
    if (y < 0)
        y = 0;
    if (y > desktop.height() - rect.height())
        y = desktop.height() - rect.height();
}
}  // namespace tqui
