// The staged PIN and password windows on a real X server (an Xvfb of its
// own, 1920 x 1080): in the three languages each window grabbed from the
// server into the test artifacts, as it opens and with a message shown,
// every text inside its widget and present in the font that draws it; and a
// middle click with the X primary selection set, Ctrl+V and Shift+Insert,
// sent through the server, insert nothing into any secret field while they
// paste into a plain line edit.
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QClipboard>
#include <QDialog>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>

#include "FitCheck.h"
#include "TsCatalog.h"
#include "UiTestSupport.h"
#include "XvfbSupport.h"
#include "tq_paths.h"

namespace
{
tqtest::StagedTQUI g_ui;

// What a fake callback answers, and how often one ran.
unsigned long g_code = 0;
QString g_message;
int g_calls = 0;

unsigned long verifyCb(void*, unsigned long, char*, QString& err)
{
    ++g_calls;
    err = g_message;
    return g_code;
}
unsigned long changeCb(void*, unsigned long, char*, char*, char*, QString& err)
{
    ++g_calls;
    err = g_message;
    return g_code;
}
unsigned long setCb(void*, unsigned long, char*, char*, QString& err)
{
    ++g_calls;
    err = g_message;
    return g_code;
}
unsigned long unlockCb(void*, char*, char*, char*, QString& err)
{
    ++g_calls;
    err = g_message;
    return g_code;
}
unsigned long pfxCb(CRYPTOAPI_BLOB*, char*)
{
    ++g_calls;
    return g_code;
}
CRYPTOAPI_BLOB g_blob = {0, nullptr};

// One window: how to open it, its fields and OK, and the message that a
// failed OK shows (a callback's, in its code and text key; or, where the
// window ends at its first OK, its own for a text that is not printable
// ASCII; none for the PFX window, which has no label).
struct Window
{
    const char* name;
    std::function<unsigned long()> open;
    std::vector<const char*> fields;
    const char* ok;
    unsigned long code;
    const char* messageKey;
    bool ownMessage;
};
const std::vector<Window>& windows()
{
    static const std::vector<Window> all = {
        {"Dialog_Verify_Pin",
         [] { return g_ui.TQUI_VerifyPin(verifyCb, nullptr, 1, 0); },
         {"lineEdit_PIN"},
         "pushButton_ok",
         TQ_ERROR_UI_PIN_RETRY,
         "RetryPin_Left_Num",
         false},
        {"Dialog_Change_Pin",
         [] { return g_ui.TQUI_ChangePin(changeCb, nullptr, 1, 0, 2); },
         {"lineEdit_OLD_PIN", "lineEdit_NEW_PIN", "lineEdit_NEW_PIN_REP"},
         "pushButton_Ok",
         TQ_ERROR_UI_PIN_INVALID,
         "ChangePin_NewPin_OldPin_Error",
         false},
        {"Dialog_Set_Pin",
         [] { return g_ui.TQUI_SetPin(setCb, nullptr, 0); },
         {"lineEdit_newPin", "lineEdit_repPin"},
         "pushButton_ok",
         TQ_ERROR_UI_PIN_IS_DEFAULT,
         "ChangePin_Default",
         false},
        {"Dialog_Unlock_Pin",
         [] { return g_ui.TQUI_UnlockPin(unlockCb, nullptr, 0); },
         {"lineEdit_unlockPIn", "lineEdit_NEW_PIN", "lineEdit_NEW_PIN_REP"},
         "pushButton_Ok",
         0,
         "CharacterChangeError",
         true},
        {"Dialog_Verify_ImportCert",
         [] { return g_ui.TQUI_VerifyImportCertPin(pfxCb, &g_blob, 0); },
         {"lineEdit_PFXCERT_PIN"},
         "pushButton_ok",
         0,
         nullptr,
         false},
    };
    return all;
}

QLineEdit* field(QWidget* w, const char* name)
{
    QLineEdit* f = w->findChild<QLineEdit*>(name);
    EXPECT_NE(f, nullptr) << name;
    return f;
}

// Runs script on the window that open() shows, from inside its modal loop,
// and ends the window afterwards.
void run(const std::function<unsigned long()>& open, const std::function<void(QWidget*)>& script)
{
    tqtest::onNextModal(
        [script](QWidget* w)
        {
            w->activateWindow();
            EXPECT_TRUE(QTest::qWaitForWindowActive(w));
            script(w);
            if (w->isVisible())
                static_cast<QDialog*>(w)->done(0);
        });
    open();
}

bool xdotool(const QStringList& args)
{
    return tqtest::runXdotool(TQ_XDOTOOL, args);
}

struct Language
{
    const char* code;
};

class PinDialogsXvfb : public ::testing::TestWithParam<Language>
{
protected:
    void SetUp() override
    {
        staged.set(GetParam().code);
        ASSERT_EQ(g_ui.TQUI_InitCtx(), 1u);
        QDir().mkpath(TQ_ARTIFACT_DIR);
        texts = tqtest::readTsFile(std::string(TQ_TS_DIR) + "/" + GetParam().code + ".ts");
        g_calls = 0;
    }
    void TearDown() override { g_ui.TQUI_FreeCtx(); }

    QString text(const char* key) const
    {
        const tqtest::TsMessage* m = texts.find("QObject", key);
        EXPECT_NE(m, nullptr) << key;
        return m ? m->translation : QString();
    }

    // Grabs the window from the server into <name>-<code>.png and checks
    // that its form fits and every text shown has its glyphs.
    void shoot(QWidget* w, const QString& name)
    {
        const QImage shot = tqtest::grabFromServer(w);
        EXPECT_EQ(shot.size(), w->frameSize()) << name.toStdString();
        const QString file = QString("%1/%2-%3.png").arg(TQ_ARTIFACT_DIR, name, GetParam().code);
        EXPECT_TRUE(shot.save(file)) << file.toStdString();
        const tqtest::FitReport fit = tqtest::checkFit(w);
        EXPECT_TRUE(fit.faults.isEmpty()) << fit.faults.join('\n').toStdString();
        for (const QString& line : fit.measured)
            std::printf("[ fits ] %s-%s %s\n", name.toUtf8().constData(), GetParam().code,
                        line.toUtf8().constData());
        int shown = 0;
        for (QWidget* child : w->findChildren<QWidget*>())
        {
            QString t;
            if (auto* label = qobject_cast<QLabel*>(child))
                t = label->text();
            else if (auto* button = qobject_cast<QAbstractButton*>(child))
                t = button->text();
            if (t.isEmpty() || !child->isVisible())
                continue;
            ++shown;
            const tqtest::Coverage cov = tqtest::coverage(t, child->font());
            EXPECT_TRUE(cov.missing.isEmpty())
                << t.toStdString() << ": not in the font: " << cov.missing.toStdString();
        }
        EXPECT_GT(shown, 0);
    }

    tqtest::StagedLanguage staged;
    tqtest::TsCatalog texts;
};

// Each window as it opens with its fields filled, and with the message a
// failed OK shows.
TEST_P(PinDialogsXvfb, WindowsAsTheServerShowsThem)
{
    for (const Window& win : windows())
    {
        SCOPED_TRACE(win.name);
        const int callsBefore = g_calls;
        g_code = win.code;
        g_message = win.messageKey ? text(win.messageKey) : QString();
        if (g_message.contains(QLatin1String("%1")))
            g_message = g_message.arg(3);
        run(win.open,
            [&](QWidget* w)
            {
                for (const char* name : win.fields)
                    QTest::keyClicks(field(w, name), QStringLiteral("1234"));
                shoot(w, win.name);
                if (win.messageKey == nullptr)
                    return;
                if (win.ownMessage)
                    g_ui.RedrawEdit(field(w, win.fields.back()), "\xC3\xA9");
                QTest::mouseClick(w->findChild<QAbstractButton*>(win.ok), Qt::LeftButton);
                ASSERT_TRUE(w->isVisible());
                bool found = false;
                for (QLabel* label : w->findChildren<QLabel*>())
                    found = found || label->text() == g_message;
                EXPECT_TRUE(found) << g_message.toStdString();
                shoot(w, QString(win.name) + "-message");
            });
        EXPECT_EQ(g_calls - callsBefore, win.messageKey && !win.ownMessage ? 1 : 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Languages, PinDialogsXvfb,
                         ::testing::Values(Language{"2052"}, Language{"1028"}, Language{"1033"}),
                         [](const ::testing::TestParamInfo<Language>& info)
                         { return std::string(info.param.code); });

// The three acts that paste, each followed by a typed 9 that shows when the
// server's events before it have all arrived: the field's text afterwards,
// act by act. The pointer rests on the field, which has the focus.
std::vector<QString> pasteActs(QLineEdit* f)
{
    const QPoint at = f->mapToGlobal(f->rect().center());
    xdotool(
        {"mousemove", "--sync", QString::number(at.x()), QString::number(at.y()), "click", "1"});
    EXPECT_TRUE(QTest::qWaitFor([f] { return f->hasFocus(); }, 5000));
    const std::vector<QStringList> acts = {
        {"click", "2", "key", "9"},
        {"key", "ctrl+v", "key", "9"},
        {"key", "shift+Insert", "key", "9"},
    };
    std::vector<QString> seen;
    for (const QStringList& act : acts)
    {
        f->setText(QString());
        xdotool(act);
        EXPECT_TRUE(QTest::qWaitFor([f] { return f->text().endsWith('9'); }, 5000))
            << act.join(' ').toStdString();
        QTest::qWait(50);
        seen.push_back(f->text());
    }
    f->setText(QString());
    return seen;
}

TEST(PinDialogsXvfbPaste, TheSelectionAndClipboardNeverReachASecretField)
{
    tqtest::StagedLanguage staged;
    staged.set("1033");
    ASSERT_EQ(g_ui.TQUI_InitCtx(), 1u);
    QClipboard* clipboard = QApplication::clipboard();
    ASSERT_TRUE(clipboard->supportsSelection());
    clipboard->setText(QStringLiteral("424242"), QClipboard::Selection);
    clipboard->setText(QStringLiteral("535353"), QClipboard::Clipboard);
    ASSERT_TRUE(QTest::qWaitFor(
        [clipboard] { return clipboard->ownsSelection() && clipboard->ownsClipboard(); }, 5000));

    // The control: a plain line edit takes all three.
    QLineEdit control;
    control.resize(200, 30);
    control.move(400, 400);
    control.show();
    control.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&control));
    EXPECT_EQ(pasteActs(&control), (std::vector<QString>{"4242429", "5353539", "5353539"}));
    control.hide();

    g_calls = 0;
    for (const Window& win : windows())
    {
        SCOPED_TRACE(win.name);
        run(win.open,
            [&](QWidget* w)
            {
                for (const char* name : win.fields)
                {
                    EXPECT_EQ(pasteActs(field(w, name)), (std::vector<QString>{"9", "9", "9"}))
                        << name;
                }
            });
    }
    EXPECT_EQ(g_calls, 0);
    g_ui.TQUI_FreeCtx();
}
}  // namespace

int main(int argc, char** argv)
{
    return tqtest::runOnXvfb(argc, argv, TQ_XVFB, g_ui);
}
