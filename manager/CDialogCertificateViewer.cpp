/*
 * Shows a certificate record as a tree of fields, with the value of the chosen field as text.
 * showCertificate has the record decoded into three parallel lists of names, levels and values,
 * then builds one tree item for each entry and keeps it in a fourth list at the same index. A
 * click or a change of the current item goes to showValueOf, which finds the item's index and
 * shows the value stored there. The four lists must stay in step, and the recursive mutex is held
 * while they are filled or searched.
 */
#include "CDialogCertificateViewer.h"

#include <algorithm>
#include <cstring>

#include "TQLog.h"
#include <QTreeWidgetItem>

#include "CertFields.h"
#include "LanguageHelper.h"
#include "SystemPath.h"
#include "ui_dialog_certviewer.h"

CDialogCertificateViewer::CDialogCertificateViewer(QWidget* parent)
    : QDialog(parent), ui(new Ui::dialog_certviewer)
{
    ui->setupUi(this);
    connect(ui->treeWidget, &QTreeWidget::itemClicked, this,
            &CDialogCertificateViewer::slot_itemClicked);
    connect(ui->treeWidget, &QTreeWidget::currentItemChanged, this,
            &CDialogCertificateViewer::slot_itemChanged);
    connect(ui->pushButton_close, &QPushButton::clicked, this,
            &CDialogCertificateViewer::slot_closedWindow);
    ui->textEdit_certInfo->setReadOnly(true);
    // A file that does not load leaves the keys as the texts.
    Ui_dialog_certviewer* form = ui;
    Language_SetDialogStr(form, &Ui_dialog_certviewer::retranslateUi, static_cast<QDialog*>(this),
                          g_szLanguageQmFileName);
}

CDialogCertificateViewer::~CDialogCertificateViewer()
{
    {
        std::lock_guard<std::recursive_mutex> hold(m_mutex_viewCert);
        // Emptied before the tree: a change of current item caused by the clearing then finds no
        // index and reads no value.
        m_treeNodeItem.clear();
        ui->treeWidget->clear();
    }
    // Frees only the struct of pointers; the widgets are children of the dialog and go with it.
    delete ui;
}

int CDialogCertificateViewer::showCertificate(common_cert_info* record)
{
    std::lock_guard<std::recursive_mutex> hold(m_mutex_viewCert);
    decodeCertificateDetail(record);
    // The old items are forgotten before the tree deletes them, since the value list already
    // belongs to the new record.
    m_treeNodeItem.clear();
    ui->treeWidget->clear();
    ui->textEdit_certInfo->clear();
    ui->treeWidget->setColumnCount(1);
    QString subject;
    // strnlen keeps the read inside the field when it holds no NUL.
    if (record != nullptr)
        subject = QString::fromUtf8(
            record->subject, static_cast<int>(strnlen(record->subject, sizeof record->subject)));
    ui->treeWidget->setHeaderLabels(QStringList{subject});
    for (int i = 0; i < m_treeNodeName.size(); ++i)
    {
        QTreeWidgetItem* parent = nullptr;
        // The parent is the nearest earlier node of a lower level; level 1 has none. With levels
        // 1, 2, 3, 2 the last node goes under the first.
        for (int j = i - 1; j >= 0 && m_treeNodeLevel[i] > 1; --j)
            if (m_treeNodeLevel[j] < m_treeNodeLevel[i])
            {
                parent = m_treeNodeItem[j];
                break;
            }
        QTreeWidgetItem* item = parent ? new QTreeWidgetItem(parent, QStringList{m_treeNodeName[i]})
                                       : new QTreeWidgetItem(QStringList{m_treeNodeName[i]});
        if (parent == nullptr)
            ui->treeWidget->addTopLevelItem(item);
        m_treeNodeItem.append(item);
    }
    ui->treeWidget->expandAll();
    return 0;
}

void CDialogCertificateViewer::decodeCertificateDetail(common_cert_info* record)
{
    m_treeNodeName.clear();
    m_treeNodeLevel.clear();
    m_treeNodeContent.clear();
    // A length beyond the record's field is no certificate.
    const bool usable = record != nullptr && record->certLength <= sizeof record->certificate;
    const std::vector<tqcert::Node> nodes =
        tqcert::DecodeNodes(usable ? record->certificate : nullptr,
                            usable ? static_cast<size_t>(record->certLength) : 0);
    for (const tqcert::Node& n : nodes)
        pushBackContainer(QString::fromLatin1(n.name), n.level, n.value.c_str());
}

void CDialogCertificateViewer::pushBackContainer(const QString& name, int level, const char* value)
{
    const QString text = QString::fromUtf8(value != nullptr ? value : "");
    m_treeNodeName.append(name);
    m_treeNodeLevel.append(level);
    m_treeNodeContent.append(text);
    TQ_LOG(0x4000, "%s %s", name.toUtf8().constData(), text.toUtf8().constData());
}

void CDialogCertificateViewer::showValueOf(QTreeWidgetItem* item)
{
    std::lock_guard<std::recursive_mutex> hold(m_mutex_viewCert);
    // An item not in the list gives -1 and leaves the text as it is.
    const int i = item != nullptr ? m_treeNodeItem.indexOf(item) : -1;
    if (i >= 0 && i < m_treeNodeContent.size())
        ui->textEdit_certInfo->setPlainText(m_treeNodeContent[i]);
}

void CDialogCertificateViewer::slot_itemClicked(QTreeWidgetItem* item, int)
{
    showValueOf(item);
}

void CDialogCertificateViewer::slot_itemChanged(QTreeWidgetItem* current, QTreeWidgetItem*)
{
    showValueOf(current);
}

void CDialogCertificateViewer::slot_closedWindow(bool)
{
    done(0);
}
