// The staged libTQUI's key and worker windows on a real X server (an Xvfb of
// its own, 1920 x 1080), in the three languages: the button wait with its
// animation and count, both progress windows, the rename, selection and
// information windows, each grabbed from the server as a picture into the
// test artifacts, every character shown present in the font that draws it;
// the key windows ended by a click that xdotool sends through the server.
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include <QAbstractButton>
#include <QDesktopWidget>
#include <QDialog>
#include <QDir>
#include <QLabel>
#include <QMovie>
#include <QProgressBar>
#include <QPushButton>

#include <gtest/gtest.h>

#include "FitCheck.h"
#include "TsCatalog.h"
#include "UiTestSupport.h"
#include "XvfbSupport.h"
#include "tq_paths.h"

namespace
{
tqtest::StagedTQUI g_ui;
tqtest::Gate* g_gate = nullptr;

using tqtest::utf16le;

// What one language shows: the key's label and texts for its windows.
struct Language
{
    const char* code;
    QString label;
};

QString g_label;  // the key's label for the rename and information callbacks

class XvfbDialogs : public ::testing::TestWithParam<Language>
{
protected:
    void SetUp() override
    {
        staged.set(GetParam().code);
        ASSERT_EQ(g_ui.TQUI_InitCtx(), 1u);
        QDir().mkpath(TQ_ARTIFACT_DIR);
        g_label = GetParam().label;
    }
    void TearDown() override { g_ui.TQUI_FreeCtx(); }

    // Waits until the window is on the screen, grabs it into
    // <name>-<code>.png and checks that its form fits and every text shown
    // has its glyphs.
    void shoot(QWidget* w, const char* name)
    {
        ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
        const QImage shot = tqtest::grabFromServer(w);
        const QString file = QString("%1/%2-%3.png").arg(TQ_ARTIFACT_DIR, name, GetParam().code);
        EXPECT_TRUE(shot.save(file)) << file.toStdString();
        const tqtest::FitReport fit = tqtest::checkFit(w);
        EXPECT_TRUE(fit.faults.isEmpty()) << fit.faults.join('\n').toStdString();
        int texts = 0;
        for (QWidget* child : w->findChildren<QWidget*>())
        {
            QString text;
            if (auto* label = qobject_cast<QLabel*>(child))
                text = label->text();
            else if (auto* button = qobject_cast<QAbstractButton*>(child))
                text = button->text();
            if (text.isEmpty())
                continue;
            ++texts;
            const tqtest::Coverage cov = tqtest::coverage(text, child->font());
            EXPECT_TRUE(cov.missing.isEmpty())
                << text.toStdString() << ": not in the font: " << cov.missing.toStdString();
            QStringList fonts;
            for (const QString& f : cov.fonts)
                fonts << f;
            std::printf("[ font ] %s-%s %s: %s\n", name, GetParam().code, text.toUtf8().constData(),
                        fonts.join(", ").toUtf8().constData());
        }
        EXPECT_GT(texts, 0);
    }

    tqtest::StagedLanguage staged;
};

QAbstractButton* button(QWidget* w, const char* name)
{
    return w->findChild<QAbstractButton*>(name);
}

TEST_P(XvfbDialogs, ButtonWaitWithItsAnimationAndCount)
{
    tqtest::Gate gate;
    g_gate = &gate;
    QPoint shownAt;
    int framesSeen = 0;
    tqtest::onNextModal(
        [&](QWidget* w)
        {
            shownAt = w->pos();
            // The countdown's first tick now rather than after a second.
            QMetaObject::invokeMethod(w, "slot_timerDone", Qt::DirectConnection);
            QMovie* movie = w->findChild<QLabel*>("label_gif")->movie();
            if (movie != nullptr)
            {
                // The animation runs; the picture is taken on a frame of it
                // with the finger on the button.
                const int first = movie->currentFrameNumber();
                framesSeen =
                    QTest::qWaitFor([&] { return movie->currentFrameNumber() != first; }, 2000) ? 2
                                                                                                : 1;
                EXPECT_TRUE(
                    QTest::qWaitFor([&] { return movie->currentFrameNumber() == 8; }, 5000));
                movie->setPaused(true);
            }
            shoot(w, "waitkey");
            gate.release(0);
        });
    EXPECT_EQ(g_ui.TQUI_WaitKeyPressEvent([](void*, void*, dialog_resource*, unsigned char*,
                                             unsigned long*) { return g_gate->wait(); },
                                          nullptr, nullptr, 15, nullptr, nullptr, 1),
              0u);
    EXPECT_EQ(shownAt, QPoint(1920 / 2 + 180, 1080 / 2 - 250));
    EXPECT_EQ(framesSeen, 2);
}

TEST_P(XvfbDialogs, ProgressWindows)
{
    tqtest::Gate gate;
    g_gate = &gate;
    tqtest::onNextModal(
        [&](QWidget* w)
        {
            auto* bar = w->findChild<QProgressBar*>("progressBar");
            EXPECT_TRUE(QTest::qWaitFor([bar] { return bar->value() >= 500; }, 5000));
            shoot(w, "genkeypair");
            gate.release(0);
        });
    void* key = nullptr;
    EXPECT_EQ(g_ui.TQUI_GenKeyPairProgress([](void*, unsigned long, unsigned long, unsigned long,
                                              short, void**) { return g_gate->wait(); },
                                           nullptr, 0x201, 1024, 2, 1, &key, 1),
              0u);

    tqtest::Gate transfer;
    g_gate = &transfer;
    tqtest::onNextModal(
        [&](QWidget* w)
        {
            auto* bar = w->findChild<QProgressBar*>("progressBar");
            EXPECT_TRUE(QTest::qWaitFor([bar] { return bar->value() == 1200; }, 5000));
            shoot(w, "transdata");
            transfer.release(0);
        });
    unsigned char data[400] = {0};
    EXPECT_EQ(g_ui.TQUI_WaitTransDataEvent(
                  [](void*, dialog_resource* res, unsigned char*, unsigned long)
                  {
                      QCoreApplication::postEvent(static_cast<QObject*>(res->pDialog),
                                                  new TQUIProgressEvent(1200));
                      return g_gate->wait();
                  },
                  nullptr, data, sizeof data, nullptr, 0),
              0u);
}

TEST_P(XvfbDialogs, KeyWindowsEndedThroughTheServer)
{
    // Rename: the key's label read, OK clicked.
    static std::string written;
    written.clear();
    tqtest::onNextModal(
        [&](QWidget* w)
        {
            shoot(w, "changedevname");
            auto* d = static_cast<QDialog*>(w);
            tqtest::clickThroughServer(TQ_XDOTOOL, button(w, "pushButton_ok"), w,
                                       [d] { d->done(0); });
        });
    EXPECT_EQ(g_ui.TQUI_ChangeDevName(
                  [](void*, char* label, unsigned long* len, short set)
                  {
                      if (set == 0)
                      {
                          const std::string bytes = utf16le(g_label);
                          std::memcpy(label, bytes.data(), bytes.size());
                          *len = bytes.size();
                          label[*len] = 0;
                      }
                      else
                          written.assign(label, *len);
                      return 0ul;
                  },
                  nullptr, nullptr, 1),
              0u);
    EXPECT_EQ(written, utf16le(g_label));

    // Selection: three names, OK clicked on the first.
    std::string names(3 * 32, '\0');
    const std::string first = g_label.toStdString();
    std::memcpy(&names[0], first.data(), std::min<size_t>(first.size(), 31));
    std::memcpy(&names[32], "Key B", 5);
    std::memcpy(&names[64], "Key C", 5);
    unsigned long selected = 9;
    tqtest::onNextModal(
        [&](QWidget* w)
        {
            shoot(w, "selectdev");
            auto* d = static_cast<QDialog*>(w);
            tqtest::clickThroughServer(TQ_XDOTOOL, button(w, "pushButton_Ok"), w,
                                       [d] { d->done(0); });
        });
    EXPECT_EQ(g_ui.TQUI_SelectDevice(names.data(), 3, &selected, 1), 0u);
    EXPECT_EQ(selected, 0u);

    // Key information, OK clicked.
    tqtest::onNextModal(
        [&](QWidget* w)
        {
            shoot(w, "ukeyinfo");
            auto* d = static_cast<QDialog*>(w);
            tqtest::clickThroughServer(TQ_XDOTOOL, button(w, "pushButton"), w, [d] { d->done(0); });
        });
    EXPECT_EQ(g_ui.TQUI_ShowDevInfo(
                  [](void*, char* name, char* serial, char* firmware, char* cos)
                  {
                      const std::string bytes = utf16le(g_label);
                      std::memcpy(name, bytes.data(), bytes.size());
                      std::strcpy(serial, "TQ2024000123");
                      std::strcpy(firmware, "6");
                      std::strcpy(cos, "64KB");
                      return 0ul;
                  },
                  nullptr, 1),
              0u);
}

INSTANTIATE_TEST_SUITE_P(Languages, XvfbDialogs,
                         ::testing::Values(Language{"2052", QString::fromUtf8("我的密钥")},
                                           Language{"1028", QString::fromUtf8("我的金鑰")},
                                           Language{"1033", QString("My Key")}),
                         [](const ::testing::TestParamInfo<Language>& info)
                         { return std::string(info.param.code); });
}  // namespace

int main(int argc, char** argv)
{
    return tqtest::runOnXvfb(argc, argv, TQ_XVFB, g_ui);
}
