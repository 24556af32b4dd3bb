// The staged soft keyboards on a real X server (an Xvfb of its own): key
// events that xdotool sends through the server, with Caps Lock, Num Lock and
// Shift in the server's keyboard state; clicks through the server; Return
// after a click, which clicks no key again; and
// pictures of the three keyboards as the server shows them, kept as test
// artifacts.
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <QDialog>
#include <QDir>
#include <QKeyEvent>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include "KeyboardTestSupport.h"
#include "UiTestSupport.h"
#include "XvfbSupport.h"
#include "tq_paths.h"

using namespace tqtest;

namespace
{
StagedTQUI g_ui;

// What the keyboard sent; "(null)" for backspace.
std::vector<std::string> g_sent;

unsigned long recordKey(const char* key)
{
    g_sent.push_back(key ? std::string(key) : std::string("(null)"));
    return 0;
}

// The native modifier word of every Caps Lock press the application sees.
class CapsLockWatch : public QObject
{
public:
    std::vector<quint32> seen;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::KeyPress && watched->isWidgetType() &&
            static_cast<QWidget*>(watched)->isWindow())
        {
            auto* key = static_cast<QKeyEvent*>(event);
            if (key->key() == Qt::Key_CapsLock)
                seen.push_back(key->nativeModifiers());
        }
        return false;
    }
};

bool xdotool(const QStringList& args)
{
    return runXdotool(TQ_XDOTOOL, args);
}

// Keys sent by xdotool have arrived once count keys reached the callback and
// nothing more follows for a moment.
void waitForKeys(size_t count)
{
    (void)QTest::qWaitFor([count] { return g_sent.size() >= count; }, 5000);
    QTest::qWait(150);
}

unsigned long withKeyboard(int type, int x, int y, const std::function<void(QDialog&)>& action)
{
    g_sent.clear();
    return tqtest::withKeyboard(g_ui, recordKey, type, x, y, action);
}

void saveShot(QDialog& k, const char* name)
{
    QDir().mkpath(TQ_ARTIFACT_DIR);
    const QImage shot = grabFromServer(&k);
    EXPECT_EQ(shot.size(), k.size()) << name;
    EXPECT_TRUE(shot.save(QString(TQ_ARTIFACT_DIR) + "/" + name + ".png")) << name;
}
}  // namespace

TEST(KeyboardXvfb, PhysicalLettersTakeTheCaseTheServerGivesThem)
{
    // Each row: what xdotool types, then what reaches the callback. The lock
    // keys are pressed twice so that every row starts with both off.
    struct Case
    {
        const char* what;
        QStringList keys;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"a", {"key", "a"}, {"a"}},
        {"Caps Lock on, Num Lock off", {"key", "Caps_Lock", "a", "Caps_Lock"}, {"A"}},
        {"Num Lock on alone", {"key", "Num_Lock", "a", "Num_Lock"}, {"a"}},
        {"Shift held", {"keydown", "Shift_L", "key", "a", "keyup", "Shift_L"}, {"A"}},
        {"Caps Lock and Num Lock on",
         {"key", "Num_Lock", "Caps_Lock", "b", "Caps_Lock", "Num_Lock"},
         {"B"}},
        {"Caps Lock on, Shift held",
         {"key", "Caps_Lock", "keydown", "Shift_L", "key", "c", "keyup", "Shift_L", "key",
          "Caps_Lock"},
         {"c"}},
        {"digits, signs, blank and backspace",
         {"key", "1", "exclam", "ampersand", "space", "BackSpace"},
         {"1", "!", "&", " ", "(null)"}},
    };
    CapsLockWatch watch;
    qApp->installEventFilter(&watch);
    unsigned long result = 1;
    bool closedByEscape = false;
    result = withKeyboard(0, 300, 300,
                          [&](QDialog& k)
                          {
                              for (const Case& c : cases)
                              {
                                  SCOPED_TRACE(c.what);
                                  g_sent.clear();
                                  ASSERT_TRUE(xdotool(c.keys));
                                  waitForKeys(c.want.size());
                                  EXPECT_EQ(g_sent, c.want);
                              }
                              g_sent.clear();
                              xdotool({"key", "Escape"});
                              closedByEscape =
                                  QTest::qWaitFor([&] { return !k.isVisible(); }, 5000);
                          });
    qApp->removeEventFilter(&watch);
    EXPECT_EQ(result, 0u);
    EXPECT_TRUE(closedByEscape);
    EXPECT_TRUE(g_sent.empty());
    // What the server reports with a Caps Lock press (the state before it):
    // 0 with Num Lock off, Num Lock's 0x10 with it on.
    std::printf("[ caps ] native modifier words of the Caps Lock presses:");
    for (quint32 m : watch.seen)
        std::printf(" 0x%x", m);
    std::printf("\n");
    ASSERT_GE(watch.seen.size(), 3u);
    EXPECT_EQ(watch.seen[0], 0u) << "Caps Lock pressed with Num Lock off";
    EXPECT_EQ(watch.seen[2], 0x10u) << "Caps Lock pressed with Num Lock on";
}

TEST(KeyboardXvfb, PhysicalKeysOnTheLettersAndDigitsKeyboardsSendNothing)
{
    for (int type : {2, 1})
    {
        SCOPED_TRACE(type);
        bool openAfterKeys = false, closedByReturn = false;
        const unsigned long result =
            withKeyboard(type, 100, 100,
                         [&](QDialog& k)
                         {
                             xdotool({"key", "space", "a", "1", "BackSpace"});
                             QTest::qWait(300);
                             openAfterKeys = k.isVisible();
                             xdotool({"key", "Return"});
                             closedByReturn = QTest::qWaitFor([&] { return !k.isVisible(); }, 1000);
                         });
        EXPECT_EQ(result, 0u);
        EXPECT_EQ(g_sent, std::vector<std::string>());
        EXPECT_TRUE(openAfterKeys);
        // Return closes the keypad (its default button); the letters keyboard
        // has no default button.
        EXPECT_EQ(closedByReturn, type == 1);
    }
}

// A key clicked through the server, then Return and Enter: the keys send
// only the click's character (a key that the click left focused or made the
// dialog's default would send another); Return closes only the keypad,
// whose close key is its one default button.
TEST(KeyboardXvfb, ReturnAfterAClickTypesNoKey)
{
    struct Case
    {
        int type;
        const char* key;
        const char* defaultKey;
    };
    const Case cases[] = {
        {0, "pushButton_3_1", nullptr},
        {2, "pushButton_1", nullptr},
        {1, "pushButton_1", "pushButton_close"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.type);
        std::string shown;
        bool closedByReturn = false;
        QStringList defaults, autoDefaults;
        const unsigned long result =
            withKeyboard(c.type, 300, 300,
                         [&](QDialog& k)
                         {
                             QPushButton* key = keyNamed(k, c.key);
                             ASSERT_NE(key, nullptr);
                             shown = std::string(1, keyChar(key->text()));
                             const QPoint at = key->mapToGlobal(key->rect().center());
                             xdotool({"mousemove", "--sync", QString::number(at.x()),
                                      QString::number(at.y()), "click", "1"});
                             waitForKeys(1);
                             for (QPushButton* b : k.findChildren<QPushButton*>())
                             {
                                 if (b->isDefault())
                                     defaults << b->objectName();
                                 if (b->autoDefault())
                                     autoDefaults << b->objectName();
                             }
                             xdotool({"key", "Return", "KP_Enter"});
                             closedByReturn = QTest::qWaitFor([&] { return !k.isVisible(); }, 1000);
                             QTest::qWait(150);
                         });
        EXPECT_EQ(result, 0u);
        EXPECT_EQ(g_sent, std::vector<std::string>{shown});
        EXPECT_EQ(closedByReturn, c.defaultKey != nullptr);
        EXPECT_EQ(defaults.join(' ').toStdString(), c.defaultKey ? c.defaultKey : "");
        EXPECT_EQ(autoDefaults.join(' ').toStdString(), "");
    }
}

TEST(KeyboardXvfb, ClicksThroughTheServerAndPicturesOfTheKeyboards)
{
    struct Case
    {
        int type;
        const char* picture;
        const char* key;     // clicked through the server
        const char* toggle;  // clicked first, for a second picture
    };
    const Case cases[] = {
        {0, "keyboard-full", "pushButton_3_1", "pushButton_2_1"},
        {2, "keyboard-letters", "pushButton_1", "pushButton_capslock"},
        {1, "keyboard-digits", "pushButton_1", nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.picture);
        std::string shown;
        bool closedByClickOutside = false;
        const unsigned long result = withKeyboard(
            c.type, 400, 200,
            [&](QDialog& k)
            {
                saveShot(k, c.picture);
                if (c.toggle)
                {
                    clickKey(k, c.toggle);
                    saveShot(k, (std::string(c.picture) + "-toggled").c_str());
                }
                QPushButton* key = keyNamed(k, c.key);
                ASSERT_NE(key, nullptr);
                shown = std::string(1, keyChar(key->text()));
                const QPoint at = key->mapToGlobal(key->rect().center());
                xdotool({"mousemove", "--sync", QString::number(at.x()), QString::number(at.y()),
                         "click", "1"});
                waitForKeys(1);
                // A click outside the keyboard closes it.
                xdotool({"mousemove", "--sync", "5", "5", "click", "1"});
                closedByClickOutside = QTest::qWaitFor([&] { return !k.isVisible(); }, 5000);
            });
        EXPECT_EQ(result, 0u);
        EXPECT_EQ(g_sent, std::vector<std::string>{shown});
        EXPECT_TRUE(closedByClickOutside);
    }
}

int main(int argc, char** argv)
{
    return tqtest::runOnXvfb(argc, argv, TQ_XVFB, g_ui);
}
