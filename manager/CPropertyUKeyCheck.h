// The system check page (tab 2): the operating system's name, whether the
// key of the device box is connected, its serial number and the state of its
// user PIN, in a 4 x 2 table refilled each time the page is shown. GUI
// thread only.
#ifndef TQ_CPROPERTY_UKEY_CHECK_H
#define TQ_CPROPERTY_UKEY_CHECK_H

#include <QObject>
#include <QString>

namespace Ui
{
class MainWindow;
}

class CPropertyUKeyCheck : public QObject
{
    Q_OBJECT

public:
    // form: the main window's, not owned. Lays the table out and hides the
    // check button for the run.
    explicit CPropertyUKeyCheck(Ui::MainWindow* form, QObject* parent = nullptr);

    // 0 does nothing; otherwise the check runs on the key chosen now.
    void showWindow(short run);

    void initSystemInfoTable();
    void checkSystemInfo();
    // Row values (translated where they are keys); empty without a key.
    void GetDevConnect(QString& text);
    void GetDevSN(QString& text);
    void GetUserPinState(QString& text);

private:
    void setRow(int row, const char* key, const QString& value);

    Ui::MainWindow* m_ui;
    void* m_hDevice = nullptr;  // during a check only
};

#endif
