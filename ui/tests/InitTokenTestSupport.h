// What the tests of the two initialise-key windows share: a fake of the
// flows' CALLBACK_InitToken that records its calls and plays given answers,
// and the windows' common widgets by name.
#ifndef TQ_UI_INIT_TOKEN_TEST_SUPPORT_H
#define TQ_UI_INIT_TOKEN_TEST_SUPPORT_H

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QString>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

namespace tqtest
{
// One call of the fake flows' callback.
struct InitTokenCall
{
    std::string userPin, repeatPin, label;
    short check = -1;
    void* hDev = nullptr;
};

// Plays the flows' CALLBACK_InitToken: answers[i] (and its error key) for
// the i-th call, 0 past the end; during, when set, runs inside each call (as
// the flows' own message boxes do).
struct FakeInitFlows
{
    std::vector<std::pair<unsigned long, QString>> answers;
    std::vector<InitTokenCall> calls;
    std::function<void()> during;

    static FakeInitFlows*& current()
    {
        static FakeInitFlows* flows = nullptr;
        return flows;
    }
    static unsigned long callback(void* hDev, char* userPin, char* repeatPin, char* label,
                                  QString& err, short check)
    {
        FakeInitFlows& f = *current();
        EXPECT_TRUE(err.isEmpty());
        f.calls.push_back({userPin, repeatPin, label, check, hDev});
        if (f.during)
            f.during();
        const size_t i = f.calls.size() - 1;
        if (i >= f.answers.size())
            return 0;
        err = f.answers[i].second;
        return f.answers[i].first;
    }
};

// Texts outside printable ASCII that only TQUI_RedrawEdit can put into a
// PIN field (it takes any UTF-8), and the field they go to.
struct OutsideAscii
{
    bool userField;
    const char* key;
};
const OutsideAscii kOutsideAscii[] = {
    {true, "\xC3\xA9"}, {false, "\xE5\xAF\x86"}, {true, "\x7F"}, {false, "\t"}};

template <class T>
T* child(QWidget* w, const char* name)
{
    T* found = w->findChild<T*>(name);
    EXPECT_NE(found, nullptr) << name;
    return found;
}
inline QLineEdit* userField(QWidget* w)
{
    return child<QLineEdit>(w, "lineEdit_UserPin");
}
inline QLineEdit* repeatField(QWidget* w)
{
    return child<QLineEdit>(w, "lineEdit_RepeatPin");
}
inline QLabel* info(QWidget* w)
{
    return child<QLabel>(w, "label_InitTokenInfo");
}
inline void click(QWidget* w, const char* name)
{
    QTest::mouseClick(child<QPushButton>(w, name), Qt::LeftButton);
}
}  // namespace tqtest

#endif
