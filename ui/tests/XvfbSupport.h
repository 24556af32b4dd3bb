// Helpers of the tests on a real X server: an Xvfb of the test program's
// own, a picture of a window as the server shows it, the fonts that draw a
// text, clicks that xdotool sends through the server, and the main() of such
// a test program.
#ifndef TQ_UI_XVFB_SUPPORT_H
#define TQ_UI_XVFB_SUPPORT_H

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGlyphRun>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QRawFont>
#include <QScreen>
#include <QTest>
#include <QTextLayout>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

#include "UiTestSupport.h"
#include "XvfbServer.h"
#include "tq_paths.h"

namespace tqtest
{
// The glyphs Qt lays out for text in widget's font: the fonts drawing them,
// and the characters that no font of the layout has (glyph 0 is the
// missing-glyph box).
struct Coverage
{
    std::set<QString> fonts;
    QString missing;
};

inline Coverage coverage(const QString& text, const QFont& font)
{
    Coverage c;
    QTextLayout layout(text, font);
    layout.beginLayout();
    while (layout.createLine().isValid())
    {
    }
    layout.endLayout();
    std::vector<QRawFont> raws;
    for (const QGlyphRun& run : layout.glyphRuns())
    {
        raws.push_back(run.rawFont());
        c.fonts.insert(run.rawFont().familyName());
        for (quint32 glyph : run.glyphIndexes())
            if (glyph == 0)
                c.missing += "?";
    }
    for (uint ch : text.toUcs4())
    {
        if (QChar::isSpace(ch))
            continue;
        bool inFont = false;
        for (const QRawFont& raw : raws)
            inFont = inFont || raw.supportsCharacter(ch);
        if (!inFont)
            c.missing += QString::fromUcs4(&ch, 1);
    }
    return c;
}

// Grabs the window's area from the X server once two grabs in a row agree
// and show more than a blank (the window has painted). The bound is long:
// under the sanitizers and beside other tests painting may take seconds.
inline QImage grabFromServer(QWidget* w)
{
    QScreen* screen = QGuiApplication::primaryScreen();
    const QRect area(w->pos(), w->frameSize());
    QImage last;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 15000)
    {
        QCoreApplication::processEvents();
        QImage now =
            screen->grabWindow(0, area.x(), area.y(), area.width(), area.height()).toImage();
        std::set<QRgb> colours;
        for (int y = 0; y < now.height(); y += 3)
            for (int x = 0; x < now.width(); x += 3)
                colours.insert(now.pixel(x, y));
        if (colours.size() > 8 && now == last)
            return now;
        last = now;
        QTest::qWait(20);
    }
    return last;
}
// Clicks the button's centre through the X server; a click that goes astray
// ends the window after a while, with a failure, through onAstray.
inline void clickThroughServer(const char* xdotoolPath, QAbstractButton* button, QWidget* window,
                               std::function<void()> onAstray)
{
    const QPoint at = button->mapToGlobal(button->rect().center());
    auto* xdotool = new QProcess();
    QObject::connect(xdotool, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), xdotool,
                     &QObject::deleteLater);
    xdotool->start(xdotoolPath, {"mousemove", "--sync", QString::number(at.x()),
                                 QString::number(at.y()), "click", "1"});
    QTimer::singleShot(10000, window,
                       [onAstray]
                       {
                           ADD_FAILURE() << "xdotool's click did not reach the window";
                           onAstray();
                       });
}

// Runs xdotool with args through the X server and waits for it; a failure
// is reported with what xdotool said.
inline bool runXdotool(const char* xdotoolPath, const QStringList& args)
{
    QProcess p;
    p.start(xdotoolPath, args);
    if (!p.waitForFinished(15000) || p.exitCode() != 0)
    {
        ADD_FAILURE() << "xdotool " << args.join(' ').toStdString() << ": "
                      << p.readAllStandardError().toStdString();
        return false;
    }
    return true;
}

// main() of a test program on an Xvfb of its own (1920 x 1080), with the
// staged libTQUI bound into ui when one is given (tests compiled with the
// library's sources have none).
inline int runOnXvfb(int argc, char** argv, const char* xvfb, StagedTQUI* ui)
{
    XvfbServer server;
    if (!server.start(xvfb, "1920x1080x24"))
    {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    std::string why;
    if (ui != nullptr && !ui->open(TQ_PATH_LIB_TQUI, &why))
    {
        std::fprintf(stderr, "%s\n", why.c_str());
        return 1;
    }
    return runInQApplication(argc, argv);
}
inline int runOnXvfb(int argc, char** argv, const char* xvfb, StagedTQUI& ui)
{
    return runOnXvfb(argc, argv, xvfb, &ui);
}
}  // namespace tqtest

#endif
