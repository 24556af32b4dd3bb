// The help page (tab 3): the help file of the current language in the text
// browser.
#ifndef TQ_CPROPERTY_HELP_H
#define TQ_CPROPERTY_HELP_H

#include <QObject>
#include <QString>

namespace Ui
{
class MainWindow;
}

class CPropertyHelp : public QObject
{
    Q_OBJECT

public:
    // form: the main window's, not owned. Hides the More button for the run.
    explicit CPropertyHelp(Ui::MainWindow* form, QObject* parent = nullptr);

    // 0 does nothing; otherwise loads the help file of the current language.
    void showWindow(short show);

    // The help file of the language of a translation file: the code is its
    // name without folder and extension; "<language folder>../Resources/doc/
    // index_<code>.html".
    static QString getHelpFilePathName(const char* translationFile);

Q_SIGNALS:
    void singal_setTextBrowserContext();

public Q_SLOTS:
    void slot_setTextBrowserContext();

private Q_SLOTS:
    void slot_moreHelp();

private:
    Ui::MainWindow* m_ui;
};

#endif
