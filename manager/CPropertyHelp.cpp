/*
 * Loads the HTML help of the current language into the text browser: showWindow emits a signal
 * that the constructor has tied to the loading slot, and the slot works the path out afresh from
 * g_szLanguageQmFileName at each showing.
 */
#include "CPropertyHelp.h"

#include <cstring>

#include <QFileInfo>
#include <QUrl>

#include "SystemPath.h"
#include "ui_MainWindow.h"

CPropertyHelp::CPropertyHelp(Ui::MainWindow* form, QObject* parent) : QObject(parent), m_ui(form)
{
    connect(this, &CPropertyHelp::singal_setTextBrowserContext, this,
            &CPropertyHelp::slot_setTextBrowserContext);
    connect(m_ui->pushButton_MoreHelp, &QPushButton::clicked, this, &CPropertyHelp::slot_moreHelp);
    m_ui->pushButton_MoreHelp->hide();
}

void CPropertyHelp::showWindow(short show)
{
    if (show != 0)
        Q_EMIT singal_setTextBrowserContext();
}

void CPropertyHelp::slot_setTextBrowserContext()
{
    const QString path = getHelpFilePathName(g_szLanguageQmFileName);
    // A missing file leaves the page empty (QTextBrowser would keep the last one).
    if (path.isEmpty() || !QFileInfo(path).isFile())
    {
        m_ui->textBrowser_tips->clear();
        return;
    }
    m_ui->textBrowser_tips->setSource(QUrl::fromLocalFile(path));
}

void CPropertyHelp::slot_moreHelp() {}

QString CPropertyHelp::getHelpFilePathName(const char* translationFile)
{
    if (translationFile == nullptr)
        return QString();
    char path[MAX_PATH] = {0};
    // strncpy writes no terminator when the name fills the room; the zeroed last byte supplies it.
    strncpy(path, translationFile, sizeof path - 1);
    const char* slash = strrchr(path, '/');
    QString code = QString::fromUtf8(slash ? slash + 1 : path);
    const int dot = code.lastIndexOf(QLatin1Char('.'));
    if (dot >= 0)
        code.truncate(dot);
    // "x/abc.qm" gives index_abc.html. Nothing is put between folder and "..", so
    // g_szLanguageDirPath has to end in '/'.
    return QStringLiteral("%1../Resources/doc/index_%2.html")
        .arg(QString::fromUtf8(g_szLanguageDirPath), code);
}
