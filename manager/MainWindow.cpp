/*
 * Builds the main window, brings up the libraries and worker threads behind it, and changes its
 * widgets on the GUI thread. initDialog works in stages and sets a flag after several of them; the
 * destructor stops the threads and undoes the stages whose flags are set. Workers call the send
 * methods, whose signals reach the slots through Qt's event queue. The device box keeps each
 * device name as item data, and that name, not the box index, leads to a slot and an open handle.
 */
#include "MainWindow.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QThread>
#include <QTranslator>

#include "ButtonFlags.h"
#include "CPropertyCert.h"
#include "CPropertyHelp.h"
#include "CPropertyUKeyCheck.h"
#include "CPropertyUKeyManager.h"
#include "DeviceThreads.h"
#include "ForcedPinPrompt.h"
#include "LanguageBox.h"
#include "LanguageHelper.h"
#include "LoadTQToken.h"
#include "LoadTQUIExtend.h"
#include "LoadTQUtil.h"
#include "ManagerGlobals.h"
#include "PlatformApp.h"
#include "SharedMemory.h"
#include "SignalWake.h"
#include "SlotManager.h"
#include "SystemPath.h"
#include "TQLog.h"
#include "TQResultCodes.h"
#include "WinProcLock.h"
#include "tq_paths.h"
#include "ui_MainWindow.h"

namespace
{
const unsigned long kUserPin = 1;
const int kStatusLineHeight = 25;
const int kDeviceBoxMaxVisible = 10;
const QPoint kSingleCertButtonAt(200, 25);

// The PINs this process cached (its verify dialog caches one with [PIN]
// CachePIN) must not outlive it: the window releases them as it goes, and
// this releases them on an end the window never sees (Qt ends the program
// with exit() once its display is gone).
void releaseCachedPins()
{
    if (TQToken_WriteShmPin != nullptr)
        TQToken_WriteShmPin(nullptr, nullptr, 0);
}

// Once the kernel is bound: then it runs before the kernel's own clean-up at
// exit (handlers run in the reverse order of their registration). A signal
// that ends the program at once clears them in place from its handler.
void releaseCachedPinsAtExit()
{
    // The flag limits the registration to one per process, even if the function is called again;
    // the signal hook below is set on each call.
    static std::once_flag registered;
    std::call_once(registered, [] { atexit(releaseCachedPins); });
    SignalWake::clearAtFatalSignals(TQToken_ClearShmPinAtEnd);
}
}  // namespace

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent), ui(new Ui::MainWindow)
{
    ui->setupUi(this);
    ui->tabWidget->setCurrentIndex(0);

    // activated fires for a choice made by the user, not for setCurrentIndex, so filling either
    // box from code starts no language change and no device selection.
    connect(ui->comboBox_Lang, QOverload<int>::of(&QComboBox::activated), this,
            &MainWindow::slot_ChangeLanguage);
    connect(ui->comboBox_Dev, QOverload<int>::of(&QComboBox::activated), this,
            &MainWindow::slot_changeDevice);
    connect(ui->pushButton_Exit, &QPushButton::clicked, this, &MainWindow::slot_closeDlg);
    connect(ui->tabWidget, &QTabWidget::currentChanged, this, &MainWindow::slot_currentTabChanged);
    // Automatic connections: a worker's signal runs its slot later on this thread.
    connect(this, &MainWindow::signal_addDeviceName, this, &MainWindow::slot_addDevComboBox);
    connect(this, &MainWindow::signal_displayButton, this, &MainWindow::slot_displayButton);
    connect(this, &MainWindow::singal_setChangePinButtonText, this,
            &MainWindow::slot_setChangePinButtonText);
    connect(this, &MainWindow::singal_setStatusBarText, this, &MainWindow::slot_setStatusBarText);
    // A refresh request enters the same slot as a tab change, carrying a tab index or -1.
    connect(this, &MainWindow::singal_refreshTableWidget, this,
            &MainWindow::slot_currentTabChanged);
    connect(this, &MainWindow::singal_setButtonTextByDevicePinStatus, this,
            &MainWindow::slot_setButtonTextByDevicePinStatus);

    // Workers and the PIN prompt reach the window through this pointer, so it is set before any
    // thread starts and cleared last in the destructor.
    g_hWnd = this;
    // The pages share this window's ui object, so they must be deleted before it.
    m_cert = new CPropertyCert(ui);
    m_keyPage = new CPropertyUKeyManager(ui);
    m_check = new CPropertyUKeyCheck(ui);
    m_help = new CPropertyHelp(ui);
    initCertificateManager();

    ui->pushButton_Exit->resize(98, 28);
    ui->label_logoJPG->setPixmap(QPixmap(QString::fromUtf8(TQ_PATH_DIALOG_JPG)));
}

MainWindow::~MainWindow()
{
    // No thread may still ask for the window or the slot table once they go.
    g_nThreadExit.store(1);
    // A worker blocked on a prompt would otherwise never end, since this thread runs no events
    // during the wait that follows. The stop flag has to be set first, or the woken worker would
    // go back to sleep.
    wakePromptHandOvers();
    waitForDeviceThreads();
    delete m_cert;
    delete m_keyPage;
    delete m_check;
    delete m_help;
    // Each flag tells whether initDialog got that far, so a window whose set-up failed halfway
    // undoes only the stages it completed.
    if (m_registered)
        SlotManagerUnRegisterProcess();
    if (m_sharedMemoryOpened)
        DetachFromSharedMemory();
    if (m_lockCreated)
        DestroyWinProcLock();
    // As the PKCS#11 provider's C_Finalize.
    if (m_kernelBound)
        releaseCachedPins();
    if (m_flowsBound)
        FreeTQUIExtendLib();
    if (m_kernelBound)
    {
        // The signal hook goes before the library does, so that a late signal does not call into
        // code already released.
        SignalWake::clearAtFatalSignals(nullptr);
        FreeTQTokenLib(TQ_MODULE_MANAGER);
    }
    delete ui;
    // Cleared only while it still points here, so a pointer to another window is kept.
    if (g_pMainDlg == this)
        g_pMainDlg = nullptr;
    if (g_hWnd == this)
        g_hWnd = nullptr;
}

// Returns 0 or the first error code. A failure returns at once and leaves the completed stages to
// the destructor. The threads come last because they need the libraries, the slot table and the
// window.
unsigned long MainWindow::initDialog()
{
    TQ_LOG(0x4000, "initDialog");
    if (QScreen* screen = QGuiApplication::primaryScreen())
    {
        const QRect desktop = screen->geometry();
        // Centres the window: on a 1920-pixel-wide screen, a 900-pixel-wide window starts at x =
        // 510.
        move((desktop.width() - width()) / 2, (desktop.height() - height()) / 2);
    }
    // The size cannot change after this, so the status line's position computed from it below
    // stays right.
    setFixedSize(size());

    ui->tabWidget->setCurrentIndex(0);
    ui->m_listWidgetCert->setFocusPolicy(Qt::NoFocus);
    ui->tableWidget_SystemInfo->setFocusPolicy(Qt::NoFocus);
    initCertificateManager();

    ui->statusbar->setFixedHeight(kStatusLineHeight);
    ui->statusbar->setGeometry(0, height() - kStatusLineHeight, width(), kStatusLineHeight);

    unsigned long rc = initComboBoxLanguage();
    if (rc != 0)
        return rc;
    // Emitted on the GUI thread, so the connected slot runs before this call returns.
    Q_EMIT singal_setChangePinButtonText(QStringLiteral("ChangePin"), 0);

    g_dwIniForceModifyPin =
        TQUtil_GetIniUIntA("TQTokenInfo", "ForcedModifyPIN", 0, g_szConfigFilePath);

    if (!LoadTQUtilLib())
    {
        TQ_LOG(0x4000, "LoadTQUtilLib() failed!");
        return TQ_ERROR_LIBRARY_MISSING;
    }
    if (!LoadTQTokenLib(TQ_MODULE_MANAGER))
    {
        TQ_LOG(0x4000, "LoadTQTokenLib() Failed!");
        return TQ_ERROR_LIBRARY_MISSING;
    }
    m_kernelBound = true;
    // Needs the library's functions bound, so it cannot move above the load.
    releaseCachedPinsAtExit();
    if (!LoadTQUIExtendLib())
    {
        TQ_LOG(0x4000, "LoadTQUIExtendLib() Failed!");
        return TQ_ERROR_LIBRARY_MISSING;
    }
    m_flowsBound = true;
    fn_TQUIEx_SetParentHwnd(g_hWnd);

    rc = OpenSharedMemory();
    if (rc != 0)
        return rc;
    rc = AttachToSharedMemeory();
    if (rc != 0)
        return rc;
    m_sharedMemoryOpened = true;
    rc = CreateWinProcLock();
    if (rc != 0)
        return rc;
    m_lockCreated = true;
    // Success is 1 here, unlike the shared-memory and lock calls above, where it is 0.
    if (SlotManagerRegisterProcess() != 1)
        return TQ_ERROR_GENERAL;
    m_registered = true;

    // A failed read leaves the buffer empty: no flags.
    char buttons[TQ_BUTTONS_TEXT_LEN] = {0};
    unsigned long length = sizeof buttons;
    if (TQUtil_GetIniStringA("UkeyManage", "Buttons", nullptr, buttons, &length,
                             g_szConfigFilePath) != 0)
        memset(buttons, 0, sizeof buttons);
    buttons[sizeof buttons - 1] = '\0';
    TQ_LOG(0x4000, "Buttons  %s", buttons);
    // The 0 starts the window with the key buttons disabled, apart from the delete button; the
    // update thread enables them once it has found a key.
    Q_EMIT signal_displayButton(0, getButtonsFlag(reinterpret_cast<unsigned char*>(buttons)));

    ui->comboBox_Dev->setMaxVisibleItems(kDeviceBoxMaxVisible);

    runThreadWaitForSlotChanged();
    runThreadUpdateUI(&g_nPostions_init);
    TQ_LOG(0x4000, "runThreadUpdateUI(INIT)");
    return 0;
}

// Fills the language box and selects the current code's item. If no item has that code, index 0
// stays selected.
unsigned long MainWindow::initComboBoxLanguage()
{
    QString current;
    const unsigned long rc = readCurrentLanguageCode(&current);
    if (rc != 0)
        return rc;
    initLanguageCodeArray();
    const std::vector<LanguageItem> items = readSupportLanguages();
    int index = 0;
    for (size_t i = 0; i < items.size(); ++i)
    {
        // Entry i of the array belongs to item i of the box, and slot_ChangeLanguage relies on it,
        // so the box must be empty before this loop. The list has at most ten items, which is the
        // size of the array.
        g_qstrLanguageCodeArray[i] = items[i].code;
        TQ_LOG(0x4000, "initComboBoxLanguage strDefaultLanguageCode %s p %s i %d",
               current.toUtf8().constData(), items[i].code.toUtf8().constData(),
               static_cast<int>(i));
        ui->comboBox_Lang->addItem(items[i].name);
        if (items[i].code == current)
            index = static_cast<int>(i);
    }
    ui->comboBox_Lang->setCurrentIndex(index);
    m_languageIndex = index;
    return translateForm();
}

// Applies the file named in g_szLanguageQmFileName, so a caller that changes the language must
// update that name first.
unsigned long MainWindow::translateForm()
{
    Ui_MainWindow* form = ui;
    return Language_SetMainWindowStr(form, &Ui_MainWindow::retranslateUi,
                                     static_cast<QMainWindow*>(this), g_szLanguageQmFileName);
}

// Undoes the user's pick in the box after a failed change. m_languageIndex still holds the item in
// use, as a change moves it only after the new code is stored.
void MainWindow::restoreLanguageItem()
{
    ui->comboBox_Lang->setCurrentIndex(m_languageIndex);
}

// Works in a fixed order: check the code, prove that its file loads, store the code, then switch
// the window. A failure in the first three steps puts the box back and leaves the shown language
// alone.
void MainWindow::slot_ChangeLanguage(int index)
{
    TQ_LOG(0x4000, "Enter>>>slot_ChangeLanguage %d", index);
    // Entries past the last language are empty text, which isLanguageCode refuses.
    if (index < 0 || index >= TQ_LANGUAGE_MAX_ITEMS ||
        !isLanguageCode(g_qstrLanguageCodeArray[index]))
    {
        restoreLanguageItem();
        return;
    }
    const QString code = g_qstrLanguageCodeArray[index];
    const QByteArray file = translationFileOf(code);
    // Nothing is stored before the new file is known to load: a stored code
    // whose file fails would end every later start.
    {
        QTranslator probe;
        // The probe is loaded but not installed, and it is gone at the end of the block. The size
        // test is strict because the copy below needs one more byte for the NUL.
        if (file.size() >= MAX_PATH || !tqlang::loadTranslationFile(probe, file.constData()))
        {
            TQ_LOG(0x4000, "slot_ChangeLanguage: %s does not load", file.constData());
            restoreLanguageItem();
            return;
        }
    }
    // Language.ini is the dialogs' language too: without the stored code the
    // window keeps its language, so both stay alike.
    const unsigned long rc = setDefaultLanguage(code.toUtf8().constData());
    if (rc != 0)
    {
        TQ_LOG(0x4000, "slot_ChangeLanguage: setDefaultLanguage %s = 0x%lx",
               code.toUtf8().constData(), rc);
        restoreLanguageItem();
        return;
    }
    // The extra byte is the NUL that QByteArray keeps after its data.
    memcpy(g_szLanguageQmFileName, file.constData(), static_cast<size_t>(file.size()) + 1);
    m_languageIndex = index;
    translateForm();
    // These texts are looked up by key at run time, so they are set again from the new file after
    // the form itself is translated.
    Q_EMIT singal_setChangePinButtonText(QStringLiteral("ChangePin"), 0);
    slot_setStatusBarText(getStatusLangDescript(), 0);
    sendSignal_refreshTableWidget();
}

// Copies the picked device name into a heap buffer and leaves the opening of the key to a worker,
// so the GUI thread does not wait for the device.
void MainWindow::slot_changeDevice(int index)
{
    QByteArray name;
    {
        std::lock_guard<std::mutex> hold(g_mutexDeviceCombox);
        const QVariant data = ui->comboBox_Dev->itemData(index);
        // An index of -1 or an item without data starts nothing.
        if (!data.isValid())
            return;
        name = data.toByteArray();
    }
    // The empty parentheses zero the buffer, so a name cut to 519 bytes still ends in a NUL.
    char* buffer = new char[TQ_DEVICE_SELECTION_NAME_LEN]();
    const int n = name.size() < TQ_DEVICE_SELECTION_NAME_LEN - 1 ? name.size()
                                                                 : TQ_DEVICE_SELECTION_NAME_LEN - 1;
    memcpy(buffer, name.constData(), static_cast<size_t>(n));
    // Ownership of the buffer passes on here, also when the thread cannot be started, so it must
    // not be touched or freed afterwards.
    runThreadChangeDevice(buffer);
}

// Role 0 empties the box and role 1 appends one key with its device name as item data. Either way
// an open popup is closed first, since its entries are about to change.
void MainWindow::slot_addDevComboBox(int role, QString text, QByteArray deviceName)
{
    std::lock_guard<std::mutex> hold(g_mutexDeviceCombox);
    QComboBox* box = ui->comboBox_Dev;
    box->setEnabled(false);
    box->hidePopup();
    if (role == 0)
        box->clear();
    else if (role == 1)
    {
        // Appended, so the keys stand in slot order; the first is current.
        box->addItem(text, QVariant(deviceName));
        // Selected again with each added key, so after an update the box stands on the lowest
        // present slot and an earlier choice is lost.
        box->setCurrentIndex(0);
    }
    box->setEnabled(true);
}

// The caller's buffer must hold MAX_PATH bytes; a longer name is cut to fit with its NUL. The
// buffer is written only when the result is 0.
unsigned long MainWindow::getCurrentDeviceNameByCombox(char* name)
{
    std::lock_guard<std::mutex> hold(g_mutexDeviceCombox);
    if (ui->comboBox_Dev->count() == 0)
    {
        TQ_LOG(0x4000,
               "leave  getCurrentDeviceNameByCombox failed because ui->comboBox_Dev->count()=0");
        return TQ_ERROR_FAILED;
    }
    // An index of -1, when nothing is selected, gives an invalid value and so takes the failure
    // path below.
    const QVariant data = ui->comboBox_Dev->itemData(ui->comboBox_Dev->currentIndex());
    if (!data.isValid())
    {
        TQ_LOG(0x4000,
               "leave  getCurrentDeviceNameByCombox failed because qVar.isValid() == false");
        return TQ_ERROR_FAILED;
    }
    const QByteArray bytes = data.toByteArray();
    const int n = bytes.size() < MAX_PATH - 1 ? bytes.size() : MAX_PATH - 1;
    memcpy(name, bytes.constData(), static_cast<size_t>(n));
    name[n] = '\0';
    return 0;
}

// Gives an open handle that the caller must close, or null when the box is empty, the key is no
// longer in the slot table or it does not open. It reads a widget, so it belongs on the GUI
// thread.
void MainWindow::getDeviceHandleByCombox(void** hDevice)
{
    *hDevice = nullptr;
    char name[MAX_PATH] = {0};
    if (getCurrentDeviceNameByCombox(name) != 0)
        return;
    // Only the slot of this very key: another slot's number would give the
    // pages that key's certificate cache and cached PINs.
    unsigned long slot = 0;
    if (!findSlotOfName(name, &slot))
    {
        TQ_LOG(0x4000, "getDeviceHandleByCombox: no present slot holds %s", name);
        return;
    }
    void* opened = nullptr;
    if (TQToken_OpenDeviceByNameAndSetSlotID(name, &opened, slot) == 0)
        *hDevice = opened;
}

// Changes the stored status text only on failure: no key could be opened, or its PIN record could
// not be read. On success the text stays as it was, and the record's bytes are not used.
void MainWindow::setButtonTextByDevicePinStatus()
{
    void* hDevice = nullptr;
    getDeviceHandleByCombox(&hDevice);
    if (hDevice == nullptr)
    {
        TQ_LOG(0x4000, "getDeviceHandleByCombox failed hDev=NULL");
        setStatusLangDescript(QStringLiteral(TQ_STATUS_NOT_FOUND_DEV));
        return;
    }
    unsigned char record[6] = {0};
    unsigned long length = sizeof record;
    const unsigned long rc = TQToken_GetPinInfo(hDevice, kUserPin, record, &length);
    if (rc != 0)
    {
        TQ_LOG(0x4000, "TQToken_GetPinStatus failed dwRet=%lx", rc);
        setStatusLangDescript(QStringLiteral(TQ_STATUS_CONNECT_ERROR));
    }
    TQToken_CloseDevice(hDevice);
}

void MainWindow::show_MainWindow()
{
    platformapi_showApp(this);
    ui->tabWidget->setCurrentIndex(0);
}

void MainWindow::hide_MainWindow()
{
    platformapi_hideApp(this);
    QCoreApplication::exit(0);
}

// Flags of 0 mean no change of visibility, which lets the update thread switch only the enabled
// state. Otherwise each governed button is shown exactly when its bit is set.
void MainWindow::displayPropertyUKeyManagerButtons(short enable, unsigned long flags)
{
    if (flags != 0)
    {
        const struct
        {
            QPushButton* button;
            unsigned long bit;
        } governed[] = {
            {ui->pushButton_VerifyPIn, TQ_BUTTON_VERIFY_PIN},
            {ui->pushButton_ChangePin, TQ_BUTTON_CHANGE_PIN},
            {ui->pushButton_ChangeLabel, TQ_BUTTON_CHANGE_LABEL},
            {ui->pushButton_ViewInfo, TQ_BUTTON_VIEW_KEY_INFO},
            {ui->pushButton_ViewCert, TQ_BUTTON_VIEW_CERT},
            {ui->pushButton_DelCert, TQ_BUTTON_DEL_CERT},
        };
        for (const auto& g : governed)
            g.button->setVisible((flags & g.bit) != 0);
        // isHidden tells whether the button itself was hidden; isVisible would also be false while
        // the window or the button's tab is not on screen.
        const bool view = !ui->pushButton_ViewCert->isHidden();
        const bool del = !ui->pushButton_DelCert->isHidden();
        // A certificate button left alone takes the fixed place at 200, 25; when both or neither
        // are shown, nothing moves.
        if (view != del)
            (view ? ui->pushButton_ViewCert : ui->pushButton_DelCert)->move(kSingleCertButtonAt);
    }
    // Only 1 enables: a value of -1 becomes 65535 and disables like 0.
    const bool on = static_cast<unsigned short>(enable) == 1;
    for (QPushButton* b :
         {ui->pushButton_VerifyPIn, ui->pushButton_ChangePin, ui->pushButton_ChangeLabel,
          ui->pushButton_ViewInfo, ui->pushButton_ViewCert})
        b->setEnabled(on);
    // Stays enabled whatever the argument says, so its handler must cope with there being no key.
    ui->pushButton_DelCert->setEnabled(true);
}

// The send methods may be called on any thread: from a worker the slot is queued with copies of
// the arguments, while on the GUI thread it runs at once.
void MainWindow::sendSingal_addDeviceName(int role, const QString& stringDeviceLabel,
                                          const QByteArray& szDeviceName)
{
    Q_EMIT signal_addDeviceName(role, stringDeviceLabel, szDeviceName);
}

void MainWindow::sendSingal_displayButton(unsigned long wParam, unsigned long lParam)
{
    Q_EMIT signal_displayButton(wParam, lParam);
}

void MainWindow::sendSingal_setChangePinButtonText(const QString& pushbuttonText,
                                                   unsigned long reserved)
{
    Q_EMIT singal_setChangePinButtonText(pushbuttonText, reserved);
}

void MainWindow::sendSingal_setStatusBarText(const QString& key, unsigned long reserved)
{
    Q_EMIT singal_setStatusBarText(key, reserved);
}

void MainWindow::sendSignal_refreshTableWidget()
{
    // A worker must not read the tab widget: the GUI thread does (-1).
    if (QThread::currentThread() == thread())
        Q_EMIT singal_refreshTableWidget(ui->tabWidget->currentIndex());
    else
        Q_EMIT singal_refreshTableWidget(-1);
}

void MainWindow::sendSignal_setButtonTextByDevicePinStatus()
{
    Q_EMIT singal_setButtonTextByDevicePinStatus();
}

void MainWindow::slot_displayButton(unsigned long wParam, unsigned long lParam)
{
    displayPropertyUKeyManagerButtons(static_cast<short>(wParam), lParam);
}

void MainWindow::slot_setChangePinButtonText(QString key, unsigned long)
{
    setPushButtonText(ui->pushButton_ChangePin, key, g_szLanguageQmFileName);
}

// Takes a translation key, not finished text, so the same key can be shown again after a language
// change.
void MainWindow::slot_setStatusBarText(QString key, unsigned long)
{
    setStatusBarText(ui->statusbar, key, g_szLanguageQmFileName);
}

void MainWindow::slot_closeDlg()
{
    platformapi_hideApp(this);
    // Only ends the event loop; the threads and libraries are still up until the destructor runs.
    QCoreApplication::exit(0);
}

void MainWindow::slot_currentTabChanged(int index)
{
    if (index < 0)
        index = ui->tabWidget->currentIndex();
    // Each page refreshes when it is the one on screen.
    m_cert->showWindow(index == 1);
    // Each page is told whether its tab is current, so at most one of the three gets true, and on
    // tab 0 none does.
    m_check->showWindow(index == 2);
    m_help->showWindow(index == 3);
}

void MainWindow::refreshCertificatePage()
{
    // Passes 1 without asking the tab widget, so the page refreshes whichever tab is current.
    m_cert->showWindow(1);
}

void MainWindow::slot_setButtonTextByDevicePinStatus()
{
    setButtonTextByDevicePinStatus();
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event)
{
    return QMainWindow::eventFilter(watched, event);
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    // The title bar's close ends the program, as Exit does.
    event->ignore();
    // With the event ignored, Qt does not close the window itself, so it is hidden here before the
    // event loop ends.
    platformapi_hideApp(this);
    QCoreApplication::exit(0);
}
