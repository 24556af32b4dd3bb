#include "CPropertyUKeyManager.h"

#include <cstring>

#include <QComboBox>
#include <QPushButton>

#include "DeviceBoxKey.h"
#include "DisplayMsg.h"
#include "LoadTQToken.h"
#include "LoadTQUIExtend.h"
#include "MainWindow.h"
#include "ManagerGlobals.h"
#include "PinRecord.h"
#include "PlatformApi.h"
#include "SlotManager.h"
#include "TQLog.h"
#include "TQResultCodes.h"
#include "ui_MainWindow.h"

namespace
{
const unsigned long kUserPin = 1;
const unsigned long kAttrSlot = 4;
const size_t kLabelBufferLen = 260;
// The kernel writes a serial number only with its terminator and asks for at
// least [TQTokenInfo] SerialNumberLen bytes.
const size_t kSerialBufferLen = 260;
const QSize kButtonSize(120, 40);

// A PIN flow's answer as the page reports it.
void reportPinFlow(unsigned long rc, const char* success, const char* failed)
{
    if (rc == TQ_ERROR_PIN_LOCKED)
        DisplayNotice("Pin_Locked", TQ_MSG_ERROR);
    else if (rc == TQ_ERROR_FAILED)
        return;  // cancelled
    else if (rc != 0)
        DisplayNotice(failed, TQ_MSG_ERROR);
    else
        DisplayNotice(success, TQ_MSG_INFORMATION);
}

// Whether a PIN flow may start: false (with the message when one is due)
// for a record that cannot be read, a key without a PIN and a locked PIN.
bool pinFlowMayStart(void* hDevice, PinRecord* record)
{
    if (!readUserPinRecord(hDevice, record))
        return false;
    if (!record->isSet())
    {
        DisplayNotice("InitToken_Needed", TQ_MSG_ERROR);
        return false;
    }
    if (record->isLocked())
    {
        DisplayNotice("Pin_Locked", TQ_MSG_ERROR);
        return false;
    }
    return true;
}

// The UTF-16LE units before the first zero unit of the flow's buffer.
int labelUnits(const unsigned char* label)
{
    int n = 0;
    while (static_cast<size_t>(2 * n + 1) < kLabelBufferLen &&
           (label[2 * n] != 0 || label[2 * n + 1] != 0))
        ++n;
    return n;
}
}  // namespace

CPropertyUKeyManager::CPropertyUKeyManager(Ui::MainWindow* form, QObject* parent)
    : QObject(parent), m_ui(form)
{
    connect(m_ui->pushButton_VerifyPIn, &QPushButton::clicked, this,
            &CPropertyUKeyManager::slot_verifyPin);
    connect(m_ui->pushButton_ChangePin, &QPushButton::clicked, this,
            &CPropertyUKeyManager::slot_changePin);
    connect(m_ui->pushButton_ChangeLabel, &QPushButton::clicked, this,
            &CPropertyUKeyManager::slot_changeDevName);
    connect(m_ui->pushButton_ViewInfo, &QPushButton::clicked, this,
            &CPropertyUKeyManager::slot_showDeviceInfo);
    for (QPushButton* b : {m_ui->pushButton_VerifyPIn, m_ui->pushButton_ChangePin,
                           m_ui->pushButton_ChangeLabel, m_ui->pushButton_ViewInfo})
        b->resize(kButtonSize);
}

void CPropertyUKeyManager::slot_verifyPin()
{
    OpenKey key;
    if (key.handle() == nullptr)
        return;
    PinRecord record;
    if (!pinFlowMayStart(key.handle(), &record))
        return;
    TQ_LOG(0x4000, "slot_verifyPin()");
    reportPinFlow(fn_TQUIEx_VerifyPin(key.handle(), kUserPin), "VerifyPin_Success",
                  "VerifyPin_Failed");
}

void CPropertyUKeyManager::slot_changePin()
{
    OpenKey key;
    if (key.handle() == nullptr)
        return;
    PinRecord record;
    if (!pinFlowMayStart(key.handle(), &record))
        return;
    // A PIN that still has its first value is set, not changed.
    const unsigned long rc = record.wasChanged() ? fn_TQUIEx_ChangePin(key.handle(), kUserPin)
                                                 : fn_TQUIEx_SetPin(key.handle(), kUserPin);
    reportPinFlow(rc, "ChangePin_Success", "ChangePin_Failed");
}

void CPropertyUKeyManager::slot_changeDevName()
{
    // Read before the key is opened, with no event loop between: the name of
    // the key that is opened.
    char name[MAX_PATH] = {0};
    if (g_hWnd == nullptr || g_hWnd->getCurrentDeviceNameByCombox(name) != 0)
        return;
    OpenKey key;
    if (key.handle() == nullptr)
        return;
    TQ_LOG(0x4000, "fn_TQUIEx_ChangeDevName() ");
    unsigned char label[kLabelBufferLen] = {0};
    const unsigned long rc = fn_TQUIEx_ChangeDevName(key.handle(), reinterpret_cast<char*>(label));
    if (rc == TQ_ERROR_FAILED)
        return;
    if (rc != 0)
    {
        DisplayNotice("ChangeLabel_Failed", TQ_MSG_ERROR);
        return;
    }
    const int units = labelUnits(label);
    uint64_t slot = 0;
    unsigned long slotLen = sizeof slot;
    if (TQToken_GetDeviceAttr(key.handle(), kAttrSlot, reinterpret_cast<unsigned char*>(&slot),
                              &slotLen) == 0)
        SlotManagerChangeDeviceLabel(static_cast<unsigned long>(slot), label,
                                     static_cast<unsigned long>(2 * units));
    char serial[kSerialBufferLen] = {0};
    unsigned long serialLen = sizeof serial;
    const bool serialRead = TQToken_GetDeviceSerialNumber(key.handle(), serial, &serialLen) == 0;
    serial[sizeof serial - 1] = '\0';
    // The key took the label whatever the serial read answers.
    relabelItem(QByteArray(name), QString::fromUtf8(serial), serialRead,
                QString::fromUtf16(reinterpret_cast<const char16_t*>(label), units));
    DisplayNotice("ChangeLabel_Success", TQ_MSG_INFORMATION);
}

void CPropertyUKeyManager::relabelItem(const QByteArray& name, const QString& serial,
                                       bool serialRead, const QString& label)
{
    // The box may have been rebuilt while the dialog ran: only the item of
    // this key takes the label.
    std::lock_guard<std::mutex> hold(g_mutexDeviceCombox);
    QComboBox* box = m_ui->comboBox_Dev;
    const int index = box->findData(QVariant(name));
    if (index < 0)
        return;
    QString sn = serial;
    if (!serialRead)
    {
        const QString old = box->itemText(index);
        const int end = old.indexOf(QStringLiteral("  Label:"));
        sn = old.startsWith(QStringLiteral("SN:")) && end >= 3 ? old.mid(3, end - 3) : QString();
    }
    box->setItemText(index, QStringLiteral("SN:") + sn + QStringLiteral("  Label:") + label);
}

void CPropertyUKeyManager::slot_showDeviceInfo()
{
    OpenKey key;
    if (key.handle() == nullptr)
        return;
    fn_TQUIEx_ShowDevInfo(key.handle());
}
