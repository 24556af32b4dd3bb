// The certificate page and the certificate viewer on an X server of their
// own with openbox, in the three languages: the page with its certificates
// (a Chinese common name among them) and the viewer of that certificate,
// grabbed from the server into the test artifacts, their texts translated
// and every text shown present in the font that draws it.
#include <map>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTabWidget>
#include <QTextEdit>
#include <QTimer>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include "CDialogCertificateViewer.h"
#include "WindowFixture.h"

#include "CertMaker.h"
#include "ShownTexts.h"
#include "WindowManager.h"
#include "XvfbSupport.h"

namespace
{
// The codes choose the language file, the expected translations and the artifact names, and they
// key the viewer pictures compared at the end, where they are written out again.
const char* const kCodes[] = {"2052", "1028", "1033"};

// The coverage check uses the font of the widget that shows the text, since two widgets in one
// window may draw with different fonts. EXPECT keeps the loop going, so one run names all the
// texts that lack a glyph.
void expectGlyphs(QWidget* top)
{
    for (const auto& shown : mtest::shownTexts(top))
    {
        const tqtest::Coverage c = tqtest::coverage(shown.first, shown.second->font());
        EXPECT_TRUE(c.missing.isEmpty())
            << shown.second->objectName().toStdString() << ": \"" << shown.first.toStdString()
            << "\" lacks " << c.missing.toStdString();
    }
}

class CertXvfb : public WindowFixture
{
};

TEST_F(CertXvfb, PageAndViewerInEveryLanguageAsTheServerShowsThem)
{
    const mtest::Made& m = mtest::certs();
    // The key sits in slot 0, and the cache entries below use the same slot as the first half of
    // their key. Indexes 1 to 3 give the three rows expected later, with the SM2 certificate in
    // row 0.
    addKey(0, "0001");
    S().cert.cache[{0, 1}] = mtest::str(m.sm2);
    S().cert.cache[{0, 2}] = mtest::str(m.rsa1024);
    S().cert.cache[{0, 3}] = mtest::str(m.rsa2048);
    QDir().mkpath(TQ_ARTIFACT_DIR);
    std::map<std::string, QImage> viewers;
    for (const char* code : kCodes)
    {
        SCOPED_TRACE(code);
        // The window of the turn before goes first, so that the new language files are read by a
        // fresh one. The exit flag is global and outlives a window, hence its reset before
        // start().
        window.reset();
        g_nThreadExit.store(0);
        mtest::placeLanguageFiles(mtest::languageIni(code, mtest::threeLanguages()));
        ASSERT_EQ(start(), 0u);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        // The status text is awaited in the turn's language, so passing shows both that the key
        // was found and that the translation is in use before the page is read.
        ASSERT_TRUE(
            mtest::waitUntil([&] { return status() == tr(code, "QObject", "Enum_FoundDev"); }));
        ui()->tabWidget->setCurrentIndex(1);
        ASSERT_EQ(ui()->m_listWidgetCert->count(), 3);
        EXPECT_EQ(ui()->m_listWidgetCert->item(0)->text(), QString::fromUtf8("张三"));
        EXPECT_EQ(ui()->m_textedit_subject->toPlainText(), QString::fromUtf8("张三"));
        EXPECT_EQ(ui()->pushButton_ViewCert->text(), tr(code, "MainWindow", "m_ViewCert"));
        // Runs the event loop for a moment, so that the switch to the second tab is painted on the
        // server before the grab.
        QTest::qWait(200);
        const QImage page = tqtest::grabFromServer(window.get());
        // The size is compared with the frame's, not the client area's: the picture has to include
        // the decoration openbox draws.
        ASSERT_EQ(page.size(), window->frameSize());
        const QString pageFile =
            QString("%1/manager-certpage-%2.png").arg(TQ_ARTIFACT_DIR).arg(code);
        EXPECT_TRUE(page.save(pageFile)) << pageFile.toStdString();
        expectGlyphs(window.get());

        // The viewer of the first certificate, opened by View.
        bool seen = false;
        // The viewer is modal, so the click below does not come back while it is open. The timer's
        // ticks run inside that modal loop and do the checks from there.
        QTimer timer;
        timer.setInterval(50);
        QObject::connect(
            &timer, &QTimer::timeout,
            [&]
            {
                auto* v =
                    qobject_cast<CDialogCertificateViewer*>(QApplication::activeModalWidget());
                // A tick may come before the viewer is up, or while another widget is the active
                // modal one; it then leaves the work to a later tick.
                if (v == nullptr || !v->isVisible())
                    return;
                // Stopped before anything else, because the waits below run the event loop and a
                // further tick would enter this lambda again.
                timer.stop();
                seen = true;
                auto* tree = v->findChild<QTreeWidget*>("treeWidget");
                tree->setCurrentItem(tree->topLevelItem(3));  // Issuer
                EXPECT_TRUE(QTest::qWaitForWindowExposed(v));
                QTest::qWait(300);
                EXPECT_EQ(v->windowTitle(), tr(code, "dialog_certviewer", "CertViewer"));
                EXPECT_EQ(v->findChild<QTabWidget*>("tabWidget")->tabText(0),
                          tr(code, "dialog_certviewer", "Certificate Information"));
                EXPECT_EQ(v->findChild<QLabel*>("label_certfield")->text(),
                          tr(code, "dialog_certviewer", "Certificate Field"));
                EXPECT_EQ(v->findChild<QLabel*>("label_fieldvalue")->text(),
                          tr(code, "dialog_certviewer", "Field Value"));
                EXPECT_EQ(v->findChild<QPushButton*>("pushButton_close")->text(),
                          tr(code, "dialog_certviewer", "close"));
                EXPECT_EQ(tree->headerItem()->text(0), QString::fromUtf8("张三"));
                const QImage picture = tqtest::grabFromServer(v);
                EXPECT_EQ(picture.size(), v->frameSize());
                const QString file =
                    QString("%1/manager-certviewer-%2.png").arg(TQ_ARTIFACT_DIR).arg(code);
                EXPECT_TRUE(picture.save(file)) << file.toStdString();
                viewers[code] = picture;
                expectGlyphs(v);
                // Closes the viewer, which ends its modal loop and lets the click that opened it
                // return.
                v->findChild<QPushButton*>("pushButton_close")->click();
            });
        timer.start();
        ui()->pushButton_ViewCert->click();
        // Without this check a viewer that never opened would pass unnoticed, as the expectations
        // in the lambda would not have run.
        EXPECT_TRUE(seen);
    }
    // QImage compares contents, so equal pictures here would mean that the language made no
    // visible difference in the viewer.
    EXPECT_NE(viewers["2052"], viewers["1028"]);
    EXPECT_NE(viewers["2052"], viewers["1033"]);
}
}  // namespace

int main(int argc, char** argv)
{
    return mtest::runOnXvfbWithOpenbox(argc, argv,
                                       std::string(TQ_ARTIFACT_DIR) + "/openbox-home-cert");
}
