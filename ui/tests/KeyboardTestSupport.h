// What the soft-keyboard tests know of the keyboards: their key tables,
// written here from their character codes, and how to read the characters
// that a keyboard's keys show.
#ifndef TQ_UI_KEYBOARD_TEST_SUPPORT_H
#define TQ_UI_KEYBOARD_TEST_SUPPORT_H

#include <algorithm>
#include <string>

#include <QPushButton>
#include <QString>
#include <QWidget>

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
}  // namespace tqtest

#endif
