// What the soft-keyboard tests know of the keyboards: their key tables,
// written here from their character codes, and how to read the characters
// that a keyboard's keys show.
#ifndef TQ_UI_KEYBOARD_TEST_SUPPORT_H
#define TQ_UI_KEYBOARD_TEST_SUPPORT_H

#include <algorithm>
#include <functional>
#include <string>

#include <QApplication>
#include <QDialog>
#include <QPushButton>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <gtest/gtest.h>

#include "UiTestSupport.h"

namespace tqtest
{
const std::string kDigits = "0123456789";
const std::string kLine1Off = "0123456789`";
const std::string kLine1On = "#$^(&)~*%@!";
const std::string kLine2Off = "[/];\\='.-,";
const std::string kLine2On = ">+}_{?:|\"<";
const std::string kLower = "abcdefghijklmnopqrstuvwxyz";
const std::string kUpper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";

inline QPushButton* keyNamed(const QWidget& keyboard, const QString& name)
{
    return keyboard.findChild<QPushButton*>(name);
}

// The character a key shows: "&&" is the ampersand; 0 for a label that is
// not one character.
inline char keyChar(const QString& label)
{
    if (label == QLatin1String("&&"))
        return '&';
    return label.size() == 1 && label.at(0).unicode() < 0x80 ? label.at(0).toLatin1() : '\0';
}

// The characters of the keys named pattern.arg(from) to pattern.arg(to).
inline std::string keyChars(const QWidget& keyboard, const QString& pattern, int from, int to)
{
    std::string s;
    for (int n = from; n <= to; ++n)
    {
        QPushButton* key = keyNamed(keyboard, pattern.arg(n));
        s += key ? keyChar(key->text()) : '\0';
    }
    return s;
}

// The full keyboard's rows (row 2 starts after Shift), its 26 letter keys,
// the letters keyboard's and the keypad's keys.
inline std::string fullRow1(const QWidget& k)
{
    return keyChars(k, QStringLiteral("pushButton_1_%1"), 1, 11);
}
inline std::string fullRow2(const QWidget& k)
{
    return keyChars(k, QStringLiteral("pushButton_2_%1"), 2, 11);
}
inline std::string fullLetters(const QWidget& k)
{
    return keyChars(k, QStringLiteral("pushButton_3_%1"), 1, 13) +
           keyChars(k, QStringLiteral("pushButton_4_%1"), 1, 13);
}
inline std::string numberedKeys(const QWidget& k, int count)
{
    return keyChars(k, QStringLiteral("pushButton_%1"), 1, count);
}

// True when dealt holds each character of table exactly once.
inline bool isDealOf(std::string dealt, std::string table)
{
    std::sort(dealt.begin(), dealt.end());
    std::sort(table.begin(), table.end());
    return dealt == table;
}

inline void clickKey(const QWidget& keyboard, const char* name)
{
    if (QPushButton* key = keyNamed(keyboard, name))
        key->click();
}
// Opens a keyboard through the staged TQUI_ShowKeyBoard and runs action on
// it once it is exposed, from inside its modal loop; what the call answered.
// A keyboard that action leaves open is closed by its close key.
inline unsigned long withKeyboard(StagedTQUI& ui, PFN_CALLBACK_KeyInput callback, int type, int x,
                                  int y, const std::function<void(QDialog&)>& action)
{
    // Lives for this call only, so it never acts after the call returned.
    QTimer timer;
    int waited = 0;
    QObject::connect(&timer, &QTimer::timeout,
                     [&]
                     {
                         auto* k = qobject_cast<QDialog*>(QApplication::activePopupWidget());
                         const bool shown = k != nullptr && k->windowHandle() != nullptr &&
                                            k->windowHandle()->isExposed();
                         if (!shown && ++waited < 1000)
                             return;
                         timer.stop();
                         if (k == nullptr)
                         {
                             ADD_FAILURE() << "no keyboard shown";
                             for (QWidget* w : QApplication::topLevelWidgets())
                                 w->close();
                             return;
                         }
                         action(*k);
                         if (k->isVisible())
                             clickKey(*k, "pushButton_close");
                     });
    timer.start(5);
    return ui.TQUI_ShowKeyBoard(callback, type, x, y);
}
}  // namespace tqtest

#endif
