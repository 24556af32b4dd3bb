/*
 * Runs the certificate page of the main window: lists the certificates of the selected key, shows
 * the chosen one's names and dates, opens the viewer and deletes. showWindow rebuilds the list and
 * records the device, slot and count it was built for; g_CertInfoWithItem maps its rows to
 * certificate indexes. Selecting or viewing reads the certificate again by the index stored in the
 * item. Deleting goes by the row map, after checking that device and slot are still those of the
 * list. Its order is count, PIN, certificate read, count again, key pair erased, certificate
 * deleted.
 */
#include "CPropertyCert.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <QColor>
#include <QIcon>
#include <QMessageBox>
#include <QPalette>

#include "CDialogCertificateViewer.h"
#include "CertFields.h"
#include "CommonCertInfo.h"
#include "DeviceBoxKey.h"
#include "DisplayMsg.h"
#include "PinRecord.h"
#include "LoadTQToken.h"
#include "LoadTQUIExtend.h"
#include "MainWindow.h"
#include "ManagerGlobals.h"
#include "SystemPath.h"
#include "TQLog.h"
#include "TQResultCodes.h"
#include "TQSecret.h"
#include "ui_MainWindow.h"

// Entries 0 to 15 hold the number of certificates listed for that slot; entries 16 to 31 hold the
// certificate index of a row. The row part is shared by the slots, so it describes the list built
// last.
int32_t g_CertInfoWithItem[32];

namespace
{
const unsigned long kCertRoom = 4096;
const int kFirstIndex = 1;
const int kLastIndex = 16;
const int kRowBase = 16;
const int kSlotEntries = 16;
const unsigned long kSlotAttr = 4;
const unsigned long kUserPin = 1;
const unsigned long kUserPinVerified = 3;
const unsigned long kPinRoom = 260;
const unsigned long kAnyProcess = 2;
// The card's "file not found" as the kernel passes it on: the pair is gone.
const unsigned long kPairAlreadyGone = 0x6A82;

bool slotOf(void* hDevice, long* slot)
{
    // Starts at zero so that an answer shorter than eight bytes leaves no stray bytes; on failure
    // *slot keeps its old value.
    uint64_t value = 0;
    unsigned long length = sizeof value;
    if (TQToken_GetDeviceAttr(hDevice, kSlotAttr, reinterpret_cast<unsigned char*>(&value),
                              &length) != 0)
        return false;
    *slot = static_cast<long>(value);
    return true;
}

// Whether the key holds more than one of the certificates the page can list,
// read from the key itself: the list and the button's state may be older.
bool keyHoldsSeveral(void* hDevice)
{
    std::vector<unsigned char> der(kCertRoom);
    int held = 0;
    // Two are enough to decide, so the loop stops there. A read that fails counts as no
    // certificate, so errors lean towards refusing the delete.
    for (int index = kFirstIndex; index <= kLastIndex && held < 2; ++index)
    {
        unsigned long length = kCertRoom;
        if (TQToken_ReadCert(hDevice, static_cast<unsigned long>(index), der.data(), &length) ==
                0 &&
            length > 0 && length <= kCertRoom)
            ++held;
    }
    return held > 1;
}

// The pair of the index erased, then its certificate deleted: true when the
// list is to be read again.
bool eraseAndDelete(void* hDevice, int index, const std::vector<unsigned char>& der,
                    unsigned long length);

QByteArray currentDeviceName()
{
    char name[MAX_PATH] = {0};
    if (g_hWnd == nullptr || g_hWnd->getCurrentDeviceNameByCombox(name) != 0)
        return QByteArray();
    return QByteArray(name);
}

void logCacheMiss(unsigned long rc, unsigned long length)
{
    TQ_LOG(0x4000,
           "CPropertyCert::showWindow()->TQToken_ReadMemCertByIndex(). Error = 0x%lx, "
           "dwCertLen = %lu",
           rc, length);
}
}  // namespace

CPropertyCert::CPropertyCert(Ui::MainWindow* form, QObject* parent) : QObject(parent), m_ui(form)
{
    connect(m_ui->m_listWidgetCert, &QListWidget::itemDoubleClicked, this,
            &CPropertyCert::slot_doubleClicked_certList);
    connect(m_ui->pushButton_ViewCert, &QPushButton::clicked, this,
            &CPropertyCert::slot_clickedViewCert);
    connect(m_ui->pushButton_DelCert, &QPushButton::clicked, this,
            &CPropertyCert::slot_clickedDelCert);
    connect(m_ui->m_listWidgetCert, &QListWidget::itemSelectionChanged, this,
            &CPropertyCert::slot_itemSelectionChanged);
    m_ui->pushButton_Regist->hide();
    m_ui->pushButton_UnRegist->hide();
    m_ui->pushButton_ViewCert->setEnabled(false);
    m_ui->pushButton_DelCert->setEnabled(false);
    for (QPushButton* b : {m_ui->pushButton_Regist, m_ui->pushButton_UnRegist,
                           m_ui->pushButton_ViewCert, m_ui->pushButton_DelCert})
        b->resize(120, 40);
    m_ui->m_listWidgetCert->setSelectionMode(QAbstractItemView::SingleSelection);
}

void MainWindow::initCertificateManager()
{
    ui->m_textedit_subject->clear();
    ui->m_textedit_issuer->clear();
    ui->m_label_date->clear();
    for (QTextEdit* field : {ui->m_textedit_subject, ui->m_textedit_issuer})
    {
        field->setFrameShape(QFrame::NoFrame);
        QPalette palette = field->palette();
        // Alpha 0 makes the base colour fully transparent, so the field shows what lies behind it.
        palette.setColor(QPalette::All, QPalette::Base, QColor(255, 0, 0, 0));
        field->setPalette(palette);
        field->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        field->setReadOnly(true);
    }
}

void CPropertyCert::clearDetails()
{
    m_ui->m_textedit_subject->clear();
    m_ui->m_textedit_issuer->clear();
    m_ui->m_label_date->clear();
}

void CPropertyCert::enableButtons()
{
    const bool listed = m_listSlot >= 0 && m_listCount > 0;
    m_ui->pushButton_ViewCert->setEnabled(listed);
    // Deleting needs a second certificate in the list. This is a first check; the delete itself
    // counts on the key.
    m_ui->pushButton_DelCert->setEnabled(listed && m_listCount > 1);
}

int CPropertyCert::indexOfRow(int64_t row) const
{
    if (m_listSlot < 0 || row < 0 || row >= m_listCount)
        return 0;
    // Rows and indexes part where the key has gaps: with certificates at 1, 3 and 7, row 1 is
    // entry 17, which holds 3.
    return g_CertInfoWithItem[kRowBase + row];
}

void CPropertyCert::showWindow(short refresh)
{
    if (refresh == 0)
        return;
    // Setting the current row below runs slot_itemSelectionChanged at once, with this mutex held.
    // A std::mutex cannot be locked twice by one thread, so that slot and what it calls must not
    // take it.
    std::lock_guard<std::mutex> hold(g_mutexDeviceEvent);
    // Reset first, so that an early return leaves slot -1 and count 0: both buttons stay off and
    // indexOfRow gives 0.
    m_listSlot = -1;
    m_listCount = 0;
    m_listDevice.clear();
    m_ui->m_listWidgetCert->clear();
    clearDetails();
    enableButtons();

    m_listDevice = currentDeviceName();
    OpenKey key;
    if (key.handle() == nullptr)
    {
        fprintf(stdout, "+DEBUG: CPropertyCert::getDeviceHandleByCombox == null \n");
        return;
    }
    long slot = 0;
    // The slot is used as an index into the first 16 entries; a larger one would reach the row
    // part.
    if (!slotOf(key.handle(), &slot) || slot < 0 || slot >= kSlotEntries)
    {
        fprintf(stdout, "+DEBUG: CPropertyCert::pfn_PXToken_GetDeviceAttr != TQ_ERROR_OK \n");
        return;
    }
    g_CertInfoWithItem[slot] = 0;
    std::vector<unsigned char> der(kCertRoom);
    for (int index = kFirstIndex; index <= kLastIndex; ++index)
    {
        // A fresh room for every read: the cache answers a short one with
        // 0x10000005 and leaves the length it needed.
        unsigned long length = kCertRoom;
        const unsigned long rc = TQToken_ReadMemCertByIndex(static_cast<unsigned long>(slot), index,
                                                            der.data(), &length);
        // An index that cannot be read is skipped and takes no row, so the rows stay without gaps.
        if (rc != 0 || length == 0 || length > kCertRoom)
        {
            logCacheMiss(rc, rc == 0 ? length : 0);
            continue;
        }
        char name[tqcert::kNameLen] = {0};
        GetCertName_linux(der.data(), length, nullptr, nullptr, name);
        TQ_LOG(0x4000, "CPropertyCert::showWindow(), dwSlotID = %ld, i = %d, GetCertName = %s.",
               slot, index, name);
        // The count before the increment is the new row. With 16 indexes tried there are at most
        // 16 rows, so the last entry used is 31.
        const int row = g_CertInfoWithItem[slot]++;
        g_CertInfoWithItem[kRowBase + row] = index;
        auto* item = new QListWidgetItem(QIcon(QStringLiteral(":/Image/Res/cert.ico")),
                                         QString::fromUtf8(name));
        item->setData(Qt::UserRole, index);
        m_ui->m_listWidgetCert->addItem(item);
    }
    // Stored only now that the rows are in place; -1 until then makes enableButtons and indexOfRow
    // treat the list as empty.
    m_listSlot = slot;
    m_listCount = g_CertInfoWithItem[slot];
    if (m_listCount > 0)
    {
        m_ui->m_listWidgetCert->setCurrentRow(0);
        m_ui->m_listWidgetCert->item(0)->setSelected(true);
    }
    enableButtons();
}

// len carries the buffer's room in and the certificate's length out, 0 when the read fails. The
// earlier returns leave it as it was, so callers must go by the result and not by the length.
unsigned long CPropertyCert::readCertFromMemByIndex(unsigned char* buffer, uint64_t* len, int index)
{
    if (buffer == nullptr || len == nullptr)
        return TQ_ERROR_ALL_ONES;
    OpenKey key;
    if (key.handle() == nullptr)
        return TQ_ERROR_INVALID_HANDLE;
    uint64_t slot = 0;
    unsigned long slotLength = sizeof slot;
    unsigned long rc = TQToken_GetDeviceAttr(key.handle(), kSlotAttr,
                                             reinterpret_cast<unsigned char*>(&slot), &slotLength);
    if (rc != 0)
        return rc;
    // A copy, because the call takes a pointer to unsigned long, which is narrower than uint64_t
    // on some platforms.
    unsigned long length = static_cast<unsigned long>(*len);
    rc = TQToken_ReadMemCertByIndex(static_cast<unsigned long>(slot),
                                    static_cast<unsigned long>(index), buffer, &length);
    *len = rc == 0 ? length : 0;
    return rc;
}

// Returns 0, with the outputs untouched, only for null or empty input; bytes that do not parse
// give 1 and empty names. An output may be null; otherwise it needs room for the cut name and its
// NUL.
int CPropertyCert::GetCertName_linux(unsigned char* der, unsigned long len, char* subjectName,
                                     char* issuerName, char* listName)
{
    if (der == nullptr || len == 0)
        return 0;
    const tqcert::ParsedCert cert(der, len);
    std::string subject, issuer;
    if (cert.ok())
    {
        subject = tqcert::CutName(tqcert::CommonName(&cert.crt()->subject));
        issuer = tqcert::CutName(tqcert::CommonName(&cert.crt()->issuer));
    }
    for (auto out : {std::make_pair(subjectName, &subject), std::make_pair(issuerName, &issuer),
                     std::make_pair(listName, &subject)})
        if (out.first != nullptr)
            memcpy(out.first, out.second->c_str(), out.second->size() + 1);
    return 1;
}

struct tm CPropertyCert::getNotBeforTime(mbedtls_x509_crt* crt)
{
    return tqcert::NotBefore(crt);
}

struct tm CPropertyCert::getNotAfterTime(mbedtls_x509_crt* crt)
{
    return tqcert::NotAfter(crt);
}

void CPropertyCert::slot_itemSelectionChanged()
{
    m_currentRow = m_ui->m_listWidgetCert->currentRow();
    QListWidgetItem* item = m_ui->m_listWidgetCert->currentItem();
    // Cleared before anything can fail, so the previous certificate's details do not stay beside
    // another row.
    clearDetails();
    if (item == nullptr)
        return;
    std::vector<unsigned char> der(kCertRoom);
    uint64_t length = kCertRoom;
    // Length 0 makes GetCertName_linux return at once, and the zeroed name buffers then show as
    // empty fields.
    if (readCertFromMemByIndex(der.data(), &length, item->data(Qt::UserRole).toInt()) != 0)
        length = 0;
    char subject[tqcert::kNameLen] = {0};
    char issuer[tqcert::kNameLen] = {0};
    GetCertName_linux(der.data(), static_cast<unsigned long>(length), subject, issuer, nullptr);
    const tqcert::ParsedCert cert(der.data(), static_cast<size_t>(length));
    m_ui->m_label_date->setText(QString::fromLatin1(tqcert::ValidityText(cert.crt()).c_str()));
    m_ui->m_textedit_subject->setText(QString::fromUtf8(subject));
    m_ui->m_textedit_issuer->setText(QString::fromUtf8(issuer));
}

void CPropertyCert::viewCurrent(bool storeRow)
{
    QListWidget* list = m_ui->m_listWidgetCert;
    const int row = list->currentRow();
    QListWidgetItem* item = list->currentItem();
    if (item == nullptr || row < 0)
    {
        QMessageBox::warning(nullptr, QStringLiteral("Warning"),
                             QStringLiteral("Please select Certificate"), QMessageBox::Yes,
                             QMessageBox::Yes);
        return;
    }
    if (storeRow)
        m_currentRow = row;
    // The record is large; it lives on the heap for the dialog's run.
    std::unique_ptr<common_cert_info> record(new common_cert_info());
    uint64_t length = sizeof record->certificate;
    if (readCertFromMemByIndex(record->certificate, &length, item->data(Qt::UserRole).toInt()) != 0)
    {
        // A failed read may have written part of the buffer, so it is wiped. The viewer still
        // opens, with a length of 0.
        memset(record->certificate, 0, sizeof record->certificate);
        length = 0;
    }
    record->certLength = length;
    char issuer[tqcert::kNameLen] = {0};
    GetCertName_linux(record->certificate, static_cast<unsigned long>(length), record->subject,
                      issuer, nullptr);
    CDialogCertificateViewer viewer;
    viewer.showCertificate(record.get());
    viewer.exec();
}

void CPropertyCert::slot_clickedViewCert(bool)
{
    viewCurrent(true);
}

void CPropertyCert::slot_doubleClicked_certList(QListWidgetItem*)
{
    viewCurrent(false);
}

void CPropertyCert::slot_clickedDelCert(bool)
{
    // Only an entry of the list just built, for the key it was built for.
    const int index = indexOfRow(m_ui->m_listWidgetCert->currentRow());
    const QByteArray listedDevice = m_listDevice;
    const long listedSlot = m_listSlot;
    // Index 0 means no row of the current list. The device name is compared with the one selected
    // now, since the selection may have changed after the list was built.
    if (index == 0 || listedDevice.isEmpty() || currentDeviceName() != listedDevice)
    {
        enableButtons();
        return;
    }
    // The key's only certificate is never deleted, whatever the button said:
    // the key's count at the click decides; the list then shows the key.
    bool several = false;
    {
        OpenKey key;
        // A key that cannot be opened counts as not holding several, so the list is rebuilt and
        // nothing is deleted.
        several = key.handle() != nullptr && keyHoldsSeveral(key.handle());
    }
    if (!several)
    {
        TQ_LOG(0x4000, "slot_clickedDelCert: the key holds no second certificate");
        showWindow(1);
        enableButtons();
        return;
    }
    bool refreshed = false;
    {
        OpenKey key;
        long slot = -1;
        // The key was opened anew, so its slot is compared with the list's: the index means
        // nothing for a key in another slot.
        if (key.handle() == nullptr || !slotOf(key.handle(), &slot) || slot != listedSlot)
        {
            enableButtons();
            return;
        }
        PinRecord record;
        if (!readUserPinRecord(key.handle(), &record))
        {
            enableButtons();
            return;
        }
        QString title = QStringLiteral(TQ_MSG_TITLE_NOTICE);
        // With no PIN set or a locked one the PIN dialog could not succeed, so the user is told
        // the reason instead.
        if (!record.isSet() || record.isLocked())
        {
            QString text =
                !record.isSet() ? QStringLiteral("InitToken_Needed") : QStringLiteral("Pin_Locked");
            DisplayMsg(&text, &title, TQ_MSG_ERROR, 0);
            enableButtons();
            return;
        }
        TQ_LOG(0x4000, "slot_clickedDelCert()");
        // Nothing has been erased up to here, so a cancelled or refused PIN leaves pair and
        // certificate in place.
        if (fn_TQUIEx_VerifyPin(key.handle(), kUserPin) != 0)
        {
            enableButtons();
            return;
        }
        // Read before the erase: the delete needs these bytes, and a failure here still leaves the
        // key pair in place.
        std::vector<unsigned char> der(kCertRoom);
        unsigned long length = kCertRoom;
        const unsigned long rc =
            TQToken_ReadMemCertByIndex(static_cast<unsigned long>(slot),
                                       static_cast<unsigned long>(index), der.data(), &length);
        if (rc != 0 || length == 0 || length > kCertRoom)
        {
            logCacheMiss(rc, rc == 0 ? length : 0);
            enableButtons();
            return;
        }
        // The count again, with no dialog between it and the erase: another
        // program may have deleted a certificate while the PIN dialog was open.
        if (!keyHoldsSeveral(key.handle()))
        {
            TQ_LOG(0x4000, "slot_clickedDelCert: the key holds no second certificate now");
            // Nothing was deleted, but the list is out of date and has to be read again.
            refreshed = true;
        }
        else
            refreshed = eraseAndDelete(key.handle(), index, der, length);
    }
    // Done after the key's block has ended, since showWindow opens the selected key for itself. A
    // false result keeps the rows as they are.
    if (refreshed)
        showWindow(1);
    enableButtons();
}

namespace
{
// The key pair goes first, then the certificate. False can therefore also mean that the pair is
// gone and the certificate still there; a later delete of the same index can get on to the
// certificate through kPairAlreadyGone.
bool eraseAndDelete(void* hDevice, int index, const std::vector<unsigned char>& der,
                    unsigned long length)
{
    const unsigned long erased =
        fn_TQUIEx_EraseKeyPairs(hDevice, static_cast<unsigned long>(index));
    TQ_LOG(0x4000, "slot_clickedDelCert: erase of key pair %d = 0x%lx", index, erased);
    if (erased != 0 && erased != kPairAlreadyGone)
        return false;
    // The certificate goes under the user PIN: still verified, nothing more;
    // else a PIN another process cached; else the dialog.
    if (TQToken_IsMeetSecurityStatus(hDevice, kUserPinVerified) != 1)
    {
        bool verified = false;
        {
            // In the kernel's PIN step: only with the PIN's full count of
            // tries, and dropped everywhere once the key refuses it.
            TQSecretArray<kPinRoom> pin;
            // One byte of the room is held back, so a PIN has at most 259 bytes.
            unsigned long pinLength = kPinRoom - 1;
            unsigned long rc =
                TQToken_BeginPinStep(hDevice, kUserPin, TQ_PIN_STEP_CACHED, kAnyProcess,
                                     reinterpret_cast<char*>(pin.data()), &pinLength, nullptr);
            // Stays 0 when no PIN was tried, so the step is ended with an error only after
            // TQToken_VerifyPin gave one.
            unsigned long answer = 0;
            if (rc == 0 && pinLength > 0 && pinLength < kPinRoom)
            {
                answer = TQToken_VerifyPin(hDevice, kUserPin,
                                           reinterpret_cast<const char*>(pin.data()), pinLength);
                verified = answer == 0;
            }
            // Reached whether or not the step began or a PIN was tried, and before the dialog
            // below can open.
            TQToken_EndPinStep(hDevice, answer);
        }
        if (!verified && fn_TQUIEx_VerifyPin(hDevice, kUserPin) != 0)
            return false;
        // A dialog again: the count again before the certificate goes (the
        // pair is gone already; the certificate then stays, as after a
        // cancelled dialog).
        if (!verified && !keyHoldsSeveral(hDevice))
        {
            TQ_LOG(0x4000, "slot_clickedDelCert: the key holds no second certificate now");
            // True although the certificate stays: the key has changed, and the list must show it.
            return true;
        }
    }
    const unsigned long deleted =
        TQToken_DeleteUserCert(hDevice, static_cast<unsigned long>(index), der.data(), length);
    TQ_LOG(0x4000, "slot_clickedDelCert: certificate %d deleted = 0x%lx", index, deleted);
    return deleted == 0;
}
}  // namespace
