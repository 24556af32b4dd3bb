// The certificate page (tab 1): the certificates of the key in the device
// box, read from the token kernel's certificate cache of its slot; the names
// and validity of the selected one; the viewer; the deletion of a
// certificate with its key pair. GUI thread only.
#ifndef TQ_CPROPERTY_CERT_H
#define TQ_CPROPERTY_CERT_H

#include <cstdint>
#include <ctime>

#include <QByteArray>
#include <QObject>

#include <mbedtls/x509_crt.h>

namespace Ui
{
class MainWindow;
}
class QListWidgetItem;

// Entries 0 to 15: the number of certificates listed for a slot number;
// 16 to 31: the certificate index of list row 0 to 15.
extern int32_t g_CertInfoWithItem[32];

class CPropertyCert : public QObject
{
    Q_OBJECT

public:
    // form: the main window's, not owned.
    explicit CPropertyCert(Ui::MainWindow* form, QObject* parent = nullptr);

    // 0 does nothing; otherwise the list is rebuilt from the cache.
    void showWindow(short refresh);

    // The certificate of the given index of the device box's key from the
    // cache: ~0 for a NULL argument, 0x10000004 without a key, else the
    // kernel's answer. *len: the room in, the length out.
    unsigned long readCertFromMemByIndex(unsigned char* buffer, uint64_t* len, int index);

    // 0 for no certificate, else 1 (the outputs empty when it does not
    // parse). Each output that is not NULL takes 512 bytes: the common names
    // of the subject, the issuer and the subject again.
    static int GetCertName_linux(unsigned char* der, unsigned long len, char* subjectName,
                                 char* issuerName, char* listName);
    // The validity bounds (full year, month 1 to 12); all zero for NULL.
    static struct tm getNotBeforTime(mbedtls_x509_crt* crt);
    static struct tm getNotAfterTime(mbedtls_x509_crt* crt);

public Q_SLOTS:
    void slot_itemSelectionChanged();
    void slot_clickedViewCert(bool checked);
    void slot_doubleClicked_certList(QListWidgetItem* item);
    void slot_clickedDelCert(bool checked);

private:
    void viewCurrent(bool storeRow);
    void clearDetails();
    // The buttons by the list just built.
    void enableButtons();
    // The index of a row of the list just built, or 0.
    int indexOfRow(int64_t row) const;

    Ui::MainWindow* m_ui;
    int64_t m_currentRow = -1;
    // The list just built: its key, slot and number of certificates (-1: no
    // key or no slot number).
    QByteArray m_listDevice;
    long m_listSlot = -1;
    int m_listCount = 0;
};

#endif
