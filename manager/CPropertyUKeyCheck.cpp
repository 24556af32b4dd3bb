/*
 * Fills a four-row table with the state of the system and of the key chosen in the device box. A
 * run opens the key once, keeps its handle in m_hDevice for the row functions, then closes it and
 * resets the field, so outside a run those functions give their no-key texts. Labels are looked up
 * in the current language's file on each run, so a language change shows at the next one.
 */
#include "CPropertyUKeyCheck.h"

#include <QHeaderView>
#include <QPushButton>
#include <QTableWidget>

#include "LanguageHelper.h"
#include "LoadTQToken.h"
#include "MainWindow.h"
#include "ManagerGlobals.h"
#include "PinRecord.h"
#include "PlatformApi.h"
#include "SystemPath.h"
#include "ui_MainWindow.h"

namespace
{
const int kRows = 4;
const int kColumns = 2;
const size_t kSerialBufferLen = 260;
const QSize kButtonSize(120, 40);

QString translated(const char* key)
{
    return Language_LoadString(QString::fromLatin1(key), g_szLanguageQmFileName);
}
}  // namespace

CPropertyUKeyCheck::CPropertyUKeyCheck(Ui::MainWindow* form, QObject* parent)
    : QObject(parent), m_ui(form)
{
    initSystemInfoTable();
    m_ui->pushButton_SystemCheck->resize(kButtonSize);
    m_ui->pushButton_SystemCheck->hide();
}

void CPropertyUKeyCheck::showWindow(short run)
{
    if (run == 0)
        return;
    // Cleared first, so without a main window the field stays null and the run still fills the
    // table, as for a missing key.
    m_hDevice = nullptr;
    if (g_hWnd != nullptr)
        g_hWnd->getDeviceHandleByCombox(&m_hDevice);
    // Laid out again on each run because the header texts depend on the language and the sizes on
    // the widget's present height and width.
    initSystemInfoTable();
    checkSystemInfo();
    if (m_hDevice != nullptr)
        TQToken_CloseDevice(m_hDevice);
    m_hDevice = nullptr;
}

void CPropertyUKeyCheck::initSystemInfoTable()
{
    QTableWidget* t = m_ui->tableWidget_SystemInfo;
    t->clearContents();
    t->setRowCount(kRows);
    t->setColumnCount(kColumns);
    t->setHorizontalHeaderItem(0, new QTableWidgetItem(translated("System_Check")));
    t->setHorizontalHeaderItem(1, new QTableWidgetItem(translated("UKeyState")));
    t->verticalHeader()->setVisible(false);
    t->setAutoScroll(false);
    t->setEditTriggers(QAbstractItemView::NoEditTriggers);
    t->setSelectionBehavior(QAbstractItemView::SelectRows);
    // The header and four rows take a fifth of the height each: 250 gives 50 apiece. Of a width of
    // 400 the columns get 133 and 266.
    const int h = t->height();
    const int w = t->width();
    for (int r = 0; r < kRows; ++r)
        t->setRowHeight(r, h / 5);
    t->horizontalHeader()->setFixedHeight(h / 5);
    t->setColumnWidth(0, w / 3);
    t->setColumnWidth(1, (w / 3) * 2);
    t->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    t->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
}

void CPropertyUKeyCheck::setRow(int row, const char* key, const QString& value)
{
    QTableWidget* t = m_ui->tableWidget_SystemInfo;
    // The table owns its items and deletes the one that setItem replaces, so repeated runs do not
    // pile them up.
    t->setItem(row, 0, new QTableWidgetItem(translated(key)));
    t->setItem(row, 1, new QTableWidgetItem(value));
}

void CPropertyUKeyCheck::checkSystemInfo()
{
    // The function appends to what the buffer holds.
    char os[OS_VERSION_BUFFER_SIZE] = {0};
    getOSversion_Linux(os);
    os[sizeof os - 1] = '\0';
    setRow(0, "OS_Version", QString::fromUtf8(os));
    // One string serves three rows; each getter overwrites or clears it first, so a failed read
    // cannot show the text of the row before.
    QString text;
    GetDevConnect(text);
    setRow(1, "UKey_Connect", text);
    GetDevSN(text);
    setRow(2, "UKey_SN", text);
    GetUserPinState(text);
    setRow(3, "UKey_Pin_IsLocked", text);
}

void CPropertyUKeyCheck::GetDevConnect(QString& text)
{
    text = translated(m_hDevice != nullptr ? "Connect" : "DisConnect");
}

void CPropertyUKeyCheck::GetDevSN(QString& text)
{
    text.clear();
    if (m_hDevice == nullptr)
        return;
    char serial[kSerialBufferLen] = {0};
    unsigned long length = sizeof serial;
    if (TQToken_GetDeviceSerialNumber(m_hDevice, serial, &length) != 0)
        return;
    serial[sizeof serial - 1] = '\0';
    text = QString::fromUtf8(serial);
}

void CPropertyUKeyCheck::GetUserPinState(QString& text)
{
    // A record that cannot be read leaves the row empty, just as a missing key does.
    text.clear();
    PinRecord record;
    if (m_hDevice == nullptr || !readUserPinRecord(m_hDevice, &record))
        return;
    // A locked PIN shows as locked whether or not it was ever changed.
    if (!record.isSet())
        text = translated("PinUnSet");
    else if (record.isLocked())
        text = translated("PinLocked");
    else if (!record.wasChanged())
        text = translated("PinUnChanged");
    else
        text = translated("PinUnlock");
}
