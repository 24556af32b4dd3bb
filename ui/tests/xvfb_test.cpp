// The staged libTQUI on a real X server (an Xvfb of its own, 1920 x 1080):
// TQUI_ModifyPositon against that desktop; message boxes 16, 49, 64 and 3 in
// the three languages, placed where topMost asks, grabbed from the X server
// as pictures into the test artifacts, every character shown present in the
// font that draws it, and each box ended by a click that xdotool sends
// through the server.
#include <cstdio>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QDesktopWidget>
#include <QDir>
#include <QLabel>
#include <QMessageBox>

#include <gtest/gtest.h>

#include "TsCatalog.h"
#include "UiTestSupport.h"
#include "XvfbSupport.h"
#include "tq_paths.h"

namespace
{
// Shared by both tests; main passes the same object to runOnXvfb.
tqtest::StagedTQUI g_ui;
}  // namespace

// Table-driven: each case gives a wished position and a size, and the position that must come
// back.
TEST(Xvfb, ModifyPositonKeepsTheRectangleOnTheDesktop)
{
    const QRect desktop = QApplication::desktop()->geometry();
    // The wanted positions below hold only for this desktop size, so another size ends the test
    // here.
    ASSERT_EQ(desktop.size(), QSize(1920, 1080));
    struct Case
    {
        int x, y, w, h, wantX, wantY;
    };
    // A rectangle over the right or bottom edge moves back until it just fits: 1920 - 498 = 1422
    // and 1080 - 182 = 898, so 1422,898 stays while 1423,899 moves by one each way. Negative
    // positions become 0. One larger than the desktop is centred instead: (1920 - 2000) / 2 = -80
    // and (1080 - 1200) / 2 = -120.
    const Case cases[] = {
        {-5, 2000, 498, 182, 0, 898},     {1500, 10, 498, 182, 1422, 10},
        {100, 200, 498, 182, 100, 200},   {1422, 898, 498, 182, 1422, 898},
        {1423, 899, 498, 182, 1422, 898}, {-1, -1, 498, 182, 0, 0},
        {0, 0, 1920, 1080, 0, 0},         {10, 10, 2000, 1200, -80, -120},
    };
    for (const Case& c : cases)
    {
        int x = c.x, y = c.y;
        // x and y are changed in place. The QRect counts only by its size: its corner 333,444
        // appears in no wanted result.
        g_ui.ModifyPositon(x, y, QRect(333, 444, c.w, c.h));
        EXPECT_EQ(x, c.wantX) << c.x << "," << c.y << " " << c.w << "x" << c.h;
        EXPECT_EQ(y, c.wantY) << c.x << "," << c.y << " " << c.w << "x" << c.h;
    }
}

// Runs each box type in each language; the callback inspects and clicks the box while
// TQUI_MessageBox is still blocked, and the results are checked after it returns.
TEST(Xvfb, MessageBoxesInEveryLanguageAsTheServerShowsThem)
{
    struct Box
    {
        unsigned int type;
        // A source text of the translation catalogue, not what the box displays; click is one as
        // well.
        const char* text;
        const char* click;  // the caption xdotool clicks
        unsigned long want;
    };
    // want is the return value that belongs to the clicked button: 1 for Ok, 2 for Cancel, 7 for
    // No.
    const Box boxes[] = {
        {16, "Pin_Locked", "Ok", 1},
        {49, "CheckPinRegual_PinWeak", "Cancel", 2},
        {64, "ChangePin_Failed", "Ok", 1},
        {3, "RetryPin_Last", "No", 7},
    };
    tqtest::StagedLanguage staged;
    ASSERT_EQ(g_ui.TQUI_InitCtx(), 1u);
    QDir().mkpath(TQ_ARTIFACT_DIR);
    for (const char* code : {"2052", "1028", "1033"})
    {
        // The one context made above serves all three languages; only the staged setting changes
        // between rounds.
        staged.set(code);
        const tqtest::TsCatalog ts =
            tqtest::readTsFile(std::string(TQ_TS_DIR) + "/" + code + ".ts");
        for (const Box& b : boxes)
        {
            const std::string name =
                std::string("messagebox-") + code + "-type" + std::to_string(b.type);
            SCOPED_TRACE(name);
            // The buttons carry translated captions, so the one to click is found by its
            // translation.
            const QString clickText = ts.find("QObject", b.click)->translation;
            QPoint shownAt;
            std::vector<std::pair<QString, tqtest::Coverage>> texts;
            // Must be registered before the blocking call below. It captures this round's locals
            // by reference, which outlive it because the box ends within the same round.
            tqtest::onNextModal(
                [&](QWidget* w)
                {
                    // Whatever fails here, the box is ended so that the call returns.
                    auto* box = qobject_cast<QMessageBox*>(w);
                    // qt_msgbox_label is the object name Qt gives a message box's main text label.
                    auto* label = box ? box->findChild<QLabel*>("qt_msgbox_label") : nullptr;
                    if (label == nullptr || !QTest::qWaitForWindowExposed(box))
                    {
                        ADD_FAILURE() << "no message box shown";
                        w->close();
                        return;
                    }
                    shownAt = box->pos();
                    const QImage shot = tqtest::grabFromServer(box);
                    EXPECT_TRUE(shot.save(QString(TQ_ARTIFACT_DIR) + "/" +
                                          QString::fromStdString(name) + ".png"));
                    // The label goes in first: the check of texts[0] after the call relies on it.
                    texts.push_back(
                        {label->text(), tqtest::coverage(label->text(), label->font())});
                    QAbstractButton* target = nullptr;
                    // No break on a match, so that every caption gets its font check.
                    for (QAbstractButton* button : box->buttons())
                    {
                        texts.push_back(
                            {button->text(), tqtest::coverage(button->text(), button->font())});
                        if (button->text() == clickText)
                            target = button;
                    }
                    if (target == nullptr)
                    {
                        ADD_FAILURE() << "no button " << clickText.toStdString();
                        box->done(0);
                        return;
                    }
                    // A real click through the X server.
                    tqtest::clickThroughServer(TQ_XDOTOOL, target, box, [box] { box->done(0); });
                });
            EXPECT_EQ(g_ui.TQUI_MessageBox(b.text, "MessageBox_Title_Notice", b.type, 1), b.want);
            // That is 1140,440.
            EXPECT_EQ(shownAt, QPoint(1920 / 2 + 180, 1080 / 2 - 100));
            // Stays empty when the callback gave up before reading the label; texts[0] needs an
            // entry.
            ASSERT_FALSE(texts.empty());
            EXPECT_EQ(texts[0].first, ts.find("QObject", b.text)->translation);
            for (const auto& [text, cov] : texts)
            {
                EXPECT_TRUE(cov.missing.isEmpty())
                    << text.toStdString() << ": not in the font: " << cov.missing.toStdString();
                QStringList fonts;
                for (const QString& f : cov.fonts)
                    fonts << f;
                std::printf("[ font ] %s %s: %s\n", name.c_str(), text.toUtf8().constData(),
                            fonts.join(", ").toUtf8().constData());
            }
        }
    }
    g_ui.TQUI_FreeCtx();
}

int main(int argc, char** argv)
{
    return tqtest::runOnXvfb(argc, argv, TQ_XVFB, g_ui);
}
