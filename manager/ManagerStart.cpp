/*
 * Runs the program from banner to event loop. The utility library comes first, then the command
 * line, and the search for an earlier instance comes before any window exists, so a second start
 * only signals the first and leaves. Once the window is initialised, signals read from the pipe
 * reach answerSignal through a Qt connection, on the GUI thread.
 */
#include "ManagerStart.h"

#include <csignal>
#include <cstdio>

#include <QApplication>
#include <QMessageBox>

#include "CommandLine.h"
#include "LoadTQUtil.h"
#include "MainWindow.h"
#include "ManagerGlobals.h"
#include "SignalWake.h"
#include "SingleInstance.h"
#include "SystemPath.h"
#include "TQLog.h"
#include "tq_paths.h"

namespace
{
// How long a second start waits for the first to answer SIGUSR2.
const long kShowWaitMs = 3000;

void line(const char* text)
{
    // Flushed per line, so the text appears at once even when stdout is a pipe or a file.
    fputs(text, stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

// The action of a signal, on the GUI thread.
void answerSignal(MainWindow& window, int signum)
{
    switch (signum)
    {
        case SIGUSR2:
            line("+DEBUG: main receSignal() signum == SIGUSR2");
            window.show_MainWindow();
            break;
        case SIGUSR1:
            line("+DEBUG: main receSignal() signum == SIGUSR1");
            window.hide_MainWindow();
            break;
        case SIGXFSZ:
            line("+DEBUG: main receSignal() SIGXFSZ == signum");
            window.refreshCertificatePage();
            break;
        case SIGWINCH:
            window.setButtonTextByDevicePinStatus();
            break;
        case SIGTERM:
        case SIGHUP:
        case SIGINT:
            window.hide_MainWindow();
            break;
        default:
            break;
    }
}
}  // namespace

int kfbukeyMain(int argc, char** argv)
{
    line("+Welcome to TQUKeyManagerTools.");
    if (!LoadTQUtilLib())
    {
        TQ_LOG(0x4000, "LoadPXUtilLib() failed!");
        // A message box needs an application object, and the regular one is not built yet on this
        // path.
        QApplication app(argc, argv);
        QMessageBox::warning(nullptr, QStringLiteral("Warning"),
                             QStringLiteral("LoadTQUtilLib() failed!"), QMessageBox::Yes,
                             QMessageBox::Yes);
        return 0;
    }
    // Before QApplication, which removes the options it recognises from argc and argv.
    parse_commandline(argc, argv);
    TQ_LOG(0x4000, "Enter main");
    TQ_LOG(0x4000, "argc = %d", argc);

    QApplication app(argc, argv);
    // Every way of closing ends the loop itself; a dialog closed while the
    // window is hidden must not.
    app.setQuitOnLastWindowClosed(false);

    pid_t other = 0;
    if (findOtherInstance(TQ_PATH_KFBUKEY, &other))
    {
        showOtherInstance(other, TQ_PATH_KFBUKEY, kShowWaitMs);
        TQ_LOG(0x4000, "Found process, Send signal, exit...");
        return 0;
    }

    // With the option set, the window is still built and the loop still runs, so a later SIGUSR2
    // can bring it up.
    const bool bShow = g_options[TQ_OPTION_SYS].flag == 0;
    TQ_LOG(0x4000, bShow ? "bShow = true" : "bShow = false");
    initSystemPath(g_szLanguageDirPath, g_szConfigFilePath);
    getLanguageFileName(g_szLanguageQmFileName);
    TQ_LOG(0x4000, "g_szConfigFilePath = %s", g_szConfigFilePath);

    // Declared after app and before wake: destruction runs in reverse, so wake goes while the
    // window its lambda refers to still exists, and the window goes before the application.
    MainWindow w;
    if (w.initDialog() != 0)
    {
        TQ_LOG(0x4000, "MainWindow.initDialog Failed!");
        return 0;
    }
    if (bShow)
    {
        TQ_LOG(0x4000, "w.show();");
        w.show();
    }
    else
    {
        TQ_LOG(0x4000, "w.hide();");
        w.hide();
    }
    g_pMainDlg = &w;

    // From here the GUI thread acts on the signals, those of the start-up too.
    SignalWake wake;
    // With w as context object, the connection ends when the window does.
    QObject::connect(&wake, &SignalWake::arrived, &w,
                     [&w](int signum) { answerSignal(w, signum); });
    wake.start();
    return app.exec();
}
