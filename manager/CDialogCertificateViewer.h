// The certificate viewer: the fields of one certificate record as a tree
// whose header is the record's subject, and the value of the field chosen.
// GUI thread only.
#ifndef TQ_CDIALOG_CERTIFICATE_VIEWER_H
#define TQ_CDIALOG_CERTIFICATE_VIEWER_H

#include <mutex>

#include <QDialog>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVector>

#include "CommonCertInfo.h"

namespace Ui
{
class dialog_certviewer;
}
class QTreeWidgetItem;

class CDialogCertificateViewer : public QDialog
{
    Q_OBJECT

public:
    explicit CDialogCertificateViewer(QWidget* parent = nullptr);
    ~CDialogCertificateViewer() override;

    // 0; the tree of the record's certificate.
    int showCertificate(common_cert_info* record);

    // The nodes' names, levels, values and items (item i belongs to node i).
    const QStringList& nodeNames() const { return m_treeNodeName; }
    const QVector<int>& nodeLevels() const { return m_treeNodeLevel; }
    const QStringList& nodeContents() const { return m_treeNodeContent; }
    const QList<QTreeWidgetItem*>& nodeItems() const { return m_treeNodeItem; }

public Q_SLOTS:
    void slot_itemClicked(QTreeWidgetItem* item, int column);
    void slot_itemChanged(QTreeWidgetItem* current, QTreeWidgetItem* previous);
    void slot_closedWindow(bool checked);

private:
    void decodeCertificateDetail(common_cert_info* record);
    void pushBackContainer(const QString& name, int level, const char* value);
    void showValueOf(QTreeWidgetItem* item);

    Ui::dialog_certviewer* ui;
    // The viewer's own: a second viewer never shares them. Recursive:
    // clearing the tree moves its current item, which looks a value up.
    std::recursive_mutex m_mutex_viewCert;
    QStringList m_treeNodeName;
    QVector<int> m_treeNodeLevel;
    QStringList m_treeNodeContent;
    QList<QTreeWidgetItem*> m_treeNodeItem;
};

#endif
