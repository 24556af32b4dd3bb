// The key manager's main window: the device box, the language box, the four
// tab pages, the Exit button and the status line. Widgets are touched on the
// GUI thread only; the device threads reach the window through the signals
// below (queued when emitted on another thread) and the prompt hand-over.
#ifndef TQ_MAIN_WINDOW_H
#define TQ_MAIN_WINDOW_H

#include <QByteArray>
#include <QMainWindow>
#include <QString>

namespace Ui
{
class MainWindow;
}
class CPropertyCert;
class CPropertyHelp;
class CPropertyUKeyCheck;
class CPropertyUKeyManager;
class QCloseEvent;

class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit MainWindow(QWidget* parent = nullptr);
    // Stops and waits for the device threads before anything is freed, then
    // leaves the slot table and releases the flows and the kernel (only what
    // initDialog set up).
    ~MainWindow() override;

    // 0 when the window is ready; the failing step's code otherwise.
    unsigned long initDialog();

    // 0 with the current item's device name (260 bytes), or 0x10000001.
    unsigned long getCurrentDeviceNameByCombox(char* name);
    // An open kernel handle of the current item's key, or NULL; the caller
    // closes it.
    void getDeviceHandleByCombox(void** hDevice);
    // The PIN status check: the status key follows what the key answers.
    void setButtonTextByDevicePinStatus();
    void show_MainWindow();
    void hide_MainWindow();
    void displayPropertyUKeyManagerButtons(short enable, unsigned long flags);
    // The certificate page's detail fields: empty, frameless, read-only.
    void initCertificateManager();
    // The certificate list rebuilt, whichever page is on screen.
    void refreshCertificatePage();

    // The emitters. sendSignal_refreshTableWidget asks for the page on
    // screen: from the GUI thread with its index, from a worker with -1,
    // which the GUI thread resolves.
    void sendSingal_addDeviceName(int role, const QString& stringDeviceLabel,
                                  const QByteArray& szDeviceName);
    void sendSingal_displayButton(unsigned long wParam, unsigned long lParam);
    void sendSingal_setChangePinButtonText(const QString& pushbuttonText, unsigned long reserved);
    void sendSingal_setStatusBarText(const QString& key, unsigned long reserved);
    void sendSignal_refreshTableWidget();
    void sendSignal_setButtonTextByDevicePinStatus();

    Ui::MainWindow* form() const { return ui; }

Q_SIGNALS:
    // The name travels as a copy: the slot never reads a buffer that a later
    // update may rewrite.
    void signal_addDeviceName(int role, QString stringDeviceLabel, QByteArray szDeviceName);
    void signal_displayButton(unsigned long wParam, unsigned long lParam);
    void singal_setChangePinButtonText(QString pushbuttonText, unsigned long reserved);
    void singal_setStatusBarText(QString key, unsigned long reserved);
    void singal_refreshTableWidget(int index);
    void singal_setButtonTextByDevicePinStatus();

public Q_SLOTS:
    void slot_ChangeLanguage(int index);
    void slot_changeDevice(int index);
    void slot_addDevComboBox(int role, QString text, QByteArray deviceName);
    void slot_displayButton(unsigned long wParam, unsigned long lParam);
    void slot_setChangePinButtonText(QString key, unsigned long reserved);
    void slot_setStatusBarText(QString key, unsigned long reserved);
    void slot_closeDlg();
    void slot_currentTabChanged(int index);
    void slot_setButtonTextByDevicePinStatus();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    unsigned long initComboBoxLanguage();
    // The form's texts from the current translation file: 0, or 0x10000001.
    unsigned long translateForm();
    // The box's item of the current code (after a refused change).
    void restoreLanguageItem();

    Ui::MainWindow* ui;
    CPropertyCert* m_cert = nullptr;
    CPropertyUKeyManager* m_keyPage = nullptr;
    CPropertyUKeyCheck* m_check = nullptr;
    CPropertyHelp* m_help = nullptr;
    int m_languageIndex = 0;
    bool m_sharedMemoryOpened = false;
    bool m_lockCreated = false;
    bool m_registered = false;
    bool m_kernelBound = false;
    bool m_flowsBound = false;
};

#endif
