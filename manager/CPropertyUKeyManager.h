// The key page (tab 0): verify or change the user PIN of the key chosen in
// the device box, give it a new label, show its information. GUI thread
// only; every operation opens the key and closes it on every path, and PINs
// pass only through the flows.
#ifndef TQ_CPROPERTY_UKEY_MANAGER_H
#define TQ_CPROPERTY_UKEY_MANAGER_H

#include <QByteArray>
#include <QObject>
#include <QString>

namespace Ui
{
class MainWindow;
}

class CPropertyUKeyManager : public QObject
{
    Q_OBJECT

public:
    // form: the main window's, not owned.
    explicit CPropertyUKeyManager(Ui::MainWindow* form, QObject* parent = nullptr);

public Q_SLOTS:
    void slot_verifyPin();
    void slot_changePin();
    void slot_changeDevName();
    void slot_showDeviceInfo();

private:
    // The item whose data is name gets the label; the serial text is the
    // key's when it was read, else the item's own.
    void relabelItem(const QByteArray& name, const QString& serial, bool serialRead,
                     const QString& label);

    Ui::MainWindow* m_ui;
};

#endif
