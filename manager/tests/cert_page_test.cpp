// The certificate page and the certificate viewer in the test program,
// offscreen, over the scripted kernel and flows: certificates made with
// OpenSSL (RSA-1024, RSA-2048, SM2 under an SM2 root signing with SM3; a
// Chinese common name, one with a comma, a DN over 1024 bytes) in the
// kernel's cache; the list, the names and validity against what the openssl
// command reads; the viewer's fields node by node against it; every branch
// of a deletion.
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTabWidget>
#include <QTextEdit>
#include <QTimer>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include "CDialogCertificateViewer.h"
#include "CPropertyCert.h"
#include "CertFields.h"
#include "CommonCertInfo.h"
#include "RunTool.h"
#include "TQResultCodes.h"
#include "TestHex.h"
#include "UserCerts.h"
#include "WindowFixture.h"

#include "CertMaker.h"

namespace
{
using mtest::certs;
using mtest::dateText;
using mtest::Made;
using mtest::nameField;
using mtest::openssl;
using mtest::opensslTime;
using mtest::str;
using tqtest::Der;

// The DN as one line, its attributes in order, ", " between them.
std::string dnLine(const Der& der, const char* which)
{
    // With sep_multiline the output is a heading line and then one indented line per attribute, so
    // reading starts after the first newline and the heading is dropped. A DN of CN and O thus
    // gives "CN=..., O=..." in the order of the certificate. Output without a newline gives an
    // empty string.
    const std::string out = openssl(der, {which, "-nameopt", "utf8,sep_multiline,sname"});
    std::string line;
    size_t p = out.find('\n');
    while (p != std::string::npos && p + 1 < out.size())
    {
        const size_t end = out.find('\n', p + 1);
        // On a last line without a newline end is npos; the count is then huge, substr stops at
        // the end of the text, and p = npos ends the loop. In the comma step below, the search
        // resumes at c + 2 because the insert moves the comma to c + 1; resuming any earlier would
        // find the same comma again.
        std::string entry = out.substr(p + 1, end - p - 1);
        entry.erase(0, entry.find_first_not_of(' '));
        // The crypto library writes a comma inside a value as "\,".
        for (size_t c = entry.find(','); c != std::string::npos; c = entry.find(',', c + 2))
            entry.insert(c, "\\");
        if (!line.empty())
            line += ", ";
        line += entry;
        p = end;
    }
    return line;
}

// Expects the usual struct tm offsets: tm_year 126, tm_mon 0, tm_mday 1 at 8:09:10 gives "
// 2026-1-1 8:9:10\n". Numbers are not padded, and the leading space and the newline belong to the
// text that is compared.
std::string timeNode(const struct tm& t)
{
    char text[64];
    snprintf(text, sizeof text, " %d-%d-%d %d:%d:%d\n", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
             t.tm_hour, t.tm_min, t.tm_sec);
    return text;
}

// "AB:CD:..." of bytes.
std::string colonHex(const std::string& bytes)
{
    // Each byte adds three characters and the last colon is taken off, so n bytes give 3n - 1
    // characters: 0A FF becomes "0A:FF". The loop variable is unsigned because a negative char
    // would be widened to more than two digits. The buffer holds exactly two digits, the colon and
    // the terminator.
    std::string out;
    char b[4];
    for (unsigned char c : bytes)
    {
        snprintf(b, sizeof b, "%02X:", c);
        out += b;
    }
    if (!out.empty())
        out.pop_back();
    return out;
}

// Lets hex texts be compared whatever case their digits are in. The inner cast is needed because
// toupper is undefined for negative char values.
std::string upper(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}

// Hex digits of "key=ABCD\n".
std::string valueAfter(const std::string& out, const std::string& key)
{
    const size_t p = out.find(key + "=");
    if (p == std::string::npos)
        return "<none>";
    const size_t end = out.find('\n', p);
    return out.substr(p + key.size() + 1, end - p - key.size() - 1);
}

// X || Y of an EC certificate's key, from the DER openssl writes of it.
std::string pointOf(const Der& der)
{
    // The certificate's public key comes out as PEM and a second openssl run turns it into DER. An
    // uncompressed point is the last thing in that DER, so on a 256-bit curve the final 64 bytes
    // are X and Y, 32 each, without the 04 byte in front. Other key sizes would need another
    // count.
    const std::string pem = openssl(der, {"-pubkey"});
    const std::string spki =
        tqtest::RunTool({"openssl", "pkey", "-pubin", "-outform", "DER"}, {}, pem).out;
    return spki.size() >= 64 ? spki.substr(spki.size() - 64) : std::string();
}

// Runs check on the next modal dialog (it closes it), while body runs.
void onModal(const std::function<void(QWidget*)>& check, const std::function<void()>& body,
             bool* seen)
{
    *seen = false;
    // body is expected to open a dialog that runs its own event loop; the timer fires inside that
    // loop, so check runs while body is still waiting. If no dialog appears, the timer ends with
    // this function and *seen stays false, which callers have to test.
    QTimer timer;
    timer.setInterval(20);
    QObject::connect(&timer, &QTimer::timeout,
                     [&]
                     {
                         QWidget* w = QApplication::activeModalWidget();
                         if (w == nullptr)
                             return;
                         // Stopped before check runs, so that events handled inside check can't
                         // enter it a second time. It also means that just the first dialog is
                         // answered; a second one opened by the same body would stay open and
                         // block.
                         timer.stop();
                         *seen = true;
                         // An ASSERT that fails inside check leaves check alone, so the dialog is
                         // still closed below and body can return. Whatever the caller needs from
                         // the dialog must be copied out during check.
                         check(w);
                         if (auto* box = qobject_cast<QMessageBox*>(w))
                             box->done(QMessageBox::Yes);
                         else if (auto* d = qobject_cast<QDialog*>(w))
                             d->done(0);
                     });
    timer.start();
    body();
}

// Fixture for the tests of the certificate page. A test fills the scripted cache through
// startWith, which brings the window up on the certificate tab, then drives the widgets and
// compares the rows and the recorded calls with what it expects. Cache entries are keyed by slot
// and certificate index, and a row's number is not its index: rowIndices gives the link between
// them.
class CertPage : public WindowFixture
{
protected:
    void SetUp() override
    {
        WindowFixture::SetUp();
        std::lock_guard<std::recursive_mutex> hold(S().mutex);
        // Taken after the base set-up and before anything is started, so a test begins with a
        // default certificate script and no scripted PIN answers.
        S().cert = tqmscript::CertScript();
        S().verifyPin = tqmscript::Flow();
    }
    // The key in slot 0 with certificates by index; the window on tab 1.
    void startWith(const std::map<unsigned long, Der>& byIndex, unsigned long slot = 0,
                   const char* unit = "0001")
    {
        // The key and its cache entries are put in place before start(), so the first listing
        // already finds them.
        addKey(static_cast<int>(slot), unit);
        for (const auto& c : byIndex)
            S().cert.cache[{slot, c.first}] = str(c.second);
        // A failing ASSERT here returns from startWith and not from the test that called it; the
        // test then goes on with a window that isn't ready.
        ASSERT_EQ(start(), 0u);
        ASSERT_TRUE(waitForStatus("Enum_FoundDev"));
        ui()->tabWidget->setCurrentIndex(1);
        QCoreApplication::processEvents();
    }
    QStringList rows()
    {
        QStringList out;
        for (int i = 0; i < ui()->m_listWidgetCert->count(); ++i)
            out << ui()->m_listWidgetCert->item(i)->text();
        return out;
    }
    // The certificate index travels with the row as its Qt::UserRole data; with indices 2, 5, 9
    // and 16, row 0 holds 2 and row 3 holds 16.
    std::vector<int> rowIndices()
    {
        std::vector<int> out;
        for (int i = 0; i < ui()->m_listWidgetCert->count(); ++i)
            out.push_back(ui()->m_listWidgetCert->item(i)->data(Qt::UserRole).toInt());
        return out;
    }
    // QAbstractButton::click() does nothing on a disabled button, so a test that wants the handler
    // to run must have the button enabled. The handler's dialogs and flows are finished when this
    // returns.
    void clickDelete() { ui()->pushButton_DelCert->click(); }
};

// ---- the list ------------------------------------------------------------

TEST_F(CertPage, ListsTheCachedCertificatesInIndexOrderByCommonName)
{
    const Made& m = certs();
    // The indices have gaps and include the highest, 16, so row numbers and certificate indices
    // can't be mistaken for one another in the checks below.
    startWith({{2, m.sm2}, {5, m.rsa1024}, {9, m.rsa2048}, {16, m.longDn}});
    EXPECT_EQ(rows(), (QStringList{QString::fromUtf8("张三"), "Doe, John", "RSA 2048 Holder",
                                   QString::fromStdString(m.longCn.substr(0, 510))}));
    EXPECT_EQ(rowIndices(), (std::vector<int>{2, 5, 9, 16}));
    EXPECT_EQ(g_CertInfoWithItem[0], 4);
    // Every index from 1 to 16 was read with a room of 4096 bytes, none other.
    std::vector<std::string> reads = calls("k.ReadMemCertByIndex 0 ");
    // Asks for at least one read of an index, not exactly one, since the list may be built more
    // than once while the window starts.
    for (int i = 1; i <= 16; ++i)
        EXPECT_NE(std::count(reads.begin(), reads.end(),
                             "k.ReadMemCertByIndex 0 " + std::to_string(i) + " 4096"),
                  0)
            << i;
    // The blank before the 0 matters: " 0 4096" matches a read of index 0 but not one of index 10,
    // whose text ends in " 10 4096".
    EXPECT_EQ(std::count_if(reads.begin(), reads.end(),
                            [](const std::string& c) {
                                return c.find(" 17 ") != std::string::npos ||
                                       c.find(" 0 4096") != std::string::npos;
                            }),
              0);
    EXPECT_EQ(ui()->m_listWidgetCert->currentRow(), 0);
    EXPECT_TRUE(ui()->m_listWidgetCert->item(0)->isSelected());
    EXPECT_TRUE(ui()->pushButton_ViewCert->isEnabled());
    EXPECT_TRUE(ui()->pushButton_DelCert->isEnabled());
    EXPECT_TRUE(ui()->pushButton_Regist->isHidden());
    EXPECT_TRUE(ui()->pushButton_UnRegist->isHidden());
    EXPECT_EQ(ui()->pushButton_ViewCert->size(), QSize(120, 40));

    // Owner, issuer and validity of each row as openssl reads them.
    const Der* ders[] = {&m.sm2, &m.rsa1024, &m.rsa2048, &m.longDn};
    for (int row = 0; row < 4; ++row)
    {
        ui()->m_listWidgetCert->setCurrentRow(row);
        const Der& d = *ders[row];
        std::string owner = nameField(d, "-subject", "CN");
        // The name shown is cut to 510 bytes, while openssl gives it whole, so the expected text
        // is cut the same way for the long DN.
        if (row == 3)
            owner = owner.substr(0, 510);
        EXPECT_EQ(ui()->m_textedit_subject->toPlainText().toStdString(), owner) << row;
        EXPECT_EQ(ui()->m_textedit_issuer->toPlainText().toStdString(),
                  nameField(d, "-issuer", "CN"))
            << row;
        EXPECT_EQ(ui()->m_label_date->text().toStdString(), dateText(d)) << row;
    }
    EXPECT_EQ(ui()->m_label_date->text().toStdString(), dateText(m.longDn));
    // A fixed text for one certificate ties dateText itself down; the comparisons above would also
    // hold if the helper and the page shared a mistake.
    EXPECT_EQ(dateText(m.sm2), "2026/1/1-2030/7/9");
}

// With a single certificate View is on and Delete is off; with none both are off and the details
// are blank. The second state is reached by emptying the cache and refreshing, so it also shows
// that the details of the row that was there before don't linger.
TEST_F(CertPage, OneCertificateMayBeViewedNotDeletedAndNoneNeither)
{
    startWith({{3, certs().rsa2048}});
    EXPECT_EQ(rows(), QStringList{"RSA 2048 Holder"});
    EXPECT_TRUE(ui()->pushButton_ViewCert->isEnabled());
    EXPECT_FALSE(ui()->pushButton_DelCert->isEnabled());

    S().cert.cache.clear();
    window->refreshCertificatePage();
    EXPECT_TRUE(rows().isEmpty());
    EXPECT_FALSE(ui()->pushButton_ViewCert->isEnabled());
    EXPECT_FALSE(ui()->pushButton_DelCert->isEnabled());
    EXPECT_TRUE(ui()->m_textedit_subject->toPlainText().isEmpty());
    EXPECT_TRUE(ui()->m_textedit_issuer->toPlainText().isEmpty());
    EXPECT_TRUE(ui()->m_label_date->text().isEmpty());
    // A click on the disabled Delete (or a stray one) erases nothing.
    S().calls.clear();
    clickDelete();
    EXPECT_TRUE(calls("f.").empty());
    EXPECT_TRUE(calls("k.GetPinInfo").empty());
}

TEST_F(CertPage, CacheAnswersOtherThanACertificateLeaveTheEntryOut)
{
    // Separates two kinds of bad answer. An empty entry and one of 5000 bytes, more than the 4096
    // offered, get no row; five bytes that can be read but are no certificate do get one, with an
    // empty name and a zero date. A row therefore doesn't prove that its certificate could be
    // parsed.
    const Made& m = certs();
    addKey(1, "0002");
    S().cert.cache[{1, 1}] = "";                         // empty
    S().cert.cache[{1, 2}] = std::string(5000, '\x30');  // longer than the room
    S().cert.cache[{1, 4}] = "\x30\x03\x02\x01\x01";     // no certificate: listed, no name
    S().cert.cache[{1, 7}] = str(m.rsa1024);
    ASSERT_EQ(start(), 0u);
    ASSERT_TRUE(waitForStatus("Enum_FoundDev"));
    ui()->tabWidget->setCurrentIndex(1);
    EXPECT_EQ(rows(), (QStringList{"", "Doe, John"}));
    EXPECT_EQ(rowIndices(), (std::vector<int>{4, 7}));
    ui()->m_listWidgetCert->setCurrentRow(0);
    EXPECT_TRUE(ui()->m_textedit_subject->toPlainText().isEmpty());
    EXPECT_EQ(ui()->m_label_date->text(), "0/0/0-0/0/0");

    // No slot number: nothing listed, both buttons off.
    S().keys["KEYSIM Reader 0002"].slotAttrRc = TQ_ERROR_GENERAL;
    // The failure is set after a good listing, so the refresh has to remove rows that are already
    // there and not just fail to add new ones.
    window->refreshCertificatePage();
    EXPECT_TRUE(rows().isEmpty());
    EXPECT_FALSE(ui()->pushButton_ViewCert->isEnabled());
    EXPECT_FALSE(ui()->pushButton_DelCert->isEnabled());
}

// A refresh must do its work even when the page is hidden, and must not bring the page to the
// front: the new entry is listed and the tab stays at 0.
TEST_F(CertPage, ARefreshRequestedWhileAnotherTabIsOnScreenRebuildsTheList)
{
    const Made& m = certs();
    startWith({{1, m.rsa1024}});
    ui()->tabWidget->setCurrentIndex(0);
    S().cert.cache[{0, 2}] = str(m.sm2);
    window->refreshCertificatePage();
    EXPECT_EQ(rows(), (QStringList{"Doe, John", QString::fromUtf8("张三")}));
    EXPECT_EQ(ui()->tabWidget->currentIndex(), 0);
}

TEST_F(CertPage, ViewWithoutARowShowsTheWarningOnly)
{
    startWith({{1, certs().rsa1024}, {2, certs().sm2}});
    // Row -1 means no current row, though the list has two entries and View is enabled. The calls
    // are cleared after this, so reads made while the list was built don't count against the
    // checks at the end.
    ui()->m_listWidgetCert->setCurrentRow(-1);
    S().calls.clear();
    bool seen = false;
    QString title, text;
    int buttons = 0;
    onModal(
        [&](QWidget* w)
        {
            auto* box = qobject_cast<QMessageBox*>(w);
            ASSERT_NE(box, nullptr);
            // Copied here because the box is closed as soon as this function returns.
            title = box->windowTitle();
            text = box->text();
            buttons = box->standardButtons();
        },
        [&] { ui()->pushButton_ViewCert->click(); }, &seen);
    EXPECT_TRUE(seen);
    EXPECT_EQ(title, "Warning");
    EXPECT_EQ(text, "Please select Certificate");
    EXPECT_EQ(buttons, static_cast<int>(QMessageBox::Yes));
    EXPECT_TRUE(calls("k.ReadMemCertByIndex").empty());
    EXPECT_TRUE(calls("k.Open").empty());
}

// ---- the viewer ----------------------------------------------------------

struct ViewerNodes
{
    // Copies of what the viewer showed, taken while it was open, since it is closed right after
    // the check. names, values and levels run in parallel: position i is the same node in all
    // three.
    QString header;
    std::vector<std::string> names, values;
    std::vector<int> levels;
    std::vector<std::string> childrenOfValidate;
    std::string shownAfterValidateClick;
};

// The viewer the page opens for a row (by View or by a double click).
ViewerNodes viewRow(Ui::MainWindow* ui, int row, bool doubleClick)
{
    ViewerNodes got;
    ui->m_listWidgetCert->setCurrentRow(row);
    bool seen = false;
    onModal(
        [&](QWidget* w)
        {
            auto* v = qobject_cast<CDialogCertificateViewer*>(w);
            ASSERT_NE(v, nullptr);
            auto* tree = v->findChild<QTreeWidget*>("treeWidget");
            got.header = tree->headerItem()->text(0);
            for (int i = 0; i < v->nodeNames().size(); ++i)
            {
                got.names.push_back(v->nodeNames()[i].toStdString());
                got.values.push_back(v->nodeContents()[i].toStdString());
                got.levels.push_back(v->nodeLevels()[i]);
                EXPECT_EQ(v->nodeItems()[i]->text(0), v->nodeNames()[i]);
            }
            // Without a recursive flag findItems looks at top-level items, so a hit also shows
            // that "Validate" is no child of another node.
            QList<QTreeWidgetItem*> validate = tree->findItems("Validate", Qt::MatchExactly);
            if (!validate.isEmpty())
            {
                for (int c = 0; c < validate[0]->childCount(); ++c)
                    got.childrenOfValidate.push_back(validate[0]->child(c)->text(0).toStdString());
                auto* value = v->findChild<QTextEdit*>("textEdit_certInfo");
                // Another node is made current first, so that the value box has been given that
                // node's text. An empty box after the click on "Validate" then comes from the slot
                // and not from a box that was never filled.
                tree->setCurrentItem(tree->topLevelItem(0));
                v->slot_itemClicked(validate[0], 0);
                got.shownAfterValidateClick = value->toPlainText().toStdString();
                tree->setCurrentItem(validate[0]->child(0));
                // Changing the current item, as the keyboard does, must show the value as well,
                // without a click. Position 5 is "Not Before", the first child of "Validate" in
                // the node order that the test checks.
                EXPECT_EQ(value->toPlainText().toStdString(), got.values[5]);
                EXPECT_TRUE(value->isReadOnly());
            }
            EXPECT_EQ(v->size(), QSize(527, 551));
        },
        [&]
        {
            // The signal is emitted directly, which reaches the page's handler without mouse
            // events or item positions.
            if (doubleClick)
                Q_EMIT ui->m_listWidgetCert->itemDoubleClicked(ui->m_listWidgetCert->item(row));
            else
                ui->pushButton_ViewCert->click();
        },
        &seen);
    EXPECT_TRUE(seen);
    return got;
}

TEST_F(CertPage, TheViewerShowsEveryFieldAsOpenSSLReadsIt)
{
    const Made& m = certs();
    startWith({{1, m.rsa2048}, {2, m.sm2}, {3, m.rsa1024}, {4, m.longDn}});
    const Der* ders[] = {&m.rsa2048, &m.sm2, &m.rsa1024, &m.longDn};
    const std::vector<std::string> names = {"Version",   "Serial Number", "Signature Algorithm",
                                            "Issuer",    "Validate",      "Not Before",
                                            "Not After", "Subject",       "Detail Public Key Info"};
    // Rows 0 and 2 are opened with View, rows 1 and 3 by a double click, so both ways in are used
    // with an RSA certificate and one other case.
    for (int row = 0; row < 4; ++row)
    {
        SCOPED_TRACE(row);
        const Der& d = *ders[row];
        const ViewerNodes v = viewRow(ui(), row, row % 2 == 1);
        // An ASSERT, because the fixed positions used below would read past the end of a shorter
        // list.
        ASSERT_EQ(v.names, names);
        EXPECT_EQ(v.levels, (std::vector<int>{1, 1, 1, 1, 1, 2, 2, 1, 1}));
        std::string cn = nameField(d, "-subject", "CN");
        // The heading uses the name cut to 510 bytes; the Subject node further down is compared
        // with the whole DN, uncut even for the long one.
        EXPECT_EQ(v.header.toStdString(), row == 3 ? cn.substr(0, 510) : cn);
        EXPECT_EQ(v.values[0], "Version : V3\n");
        // The viewer's serial is compared without its colons and in upper case, the form in which
        // openssl prints it.
        std::string serial = v.values[1];
        serial.erase(std::remove(serial.begin(), serial.end(), ':'), serial.end());
        EXPECT_EQ(upper(serial), valueAfter(openssl(d, {"-serial"}), "serial"));
        EXPECT_EQ(v.values[3], dnLine(d, "-issuer"));
        EXPECT_EQ(v.values[4], "");
        EXPECT_EQ(v.childrenOfValidate, (std::vector<std::string>{"Not Before", "Not After"}));
        EXPECT_EQ(v.shownAfterValidateClick, "");
        EXPECT_EQ(v.values[5], timeNode(opensslTime(d, "-startdate")));
        EXPECT_EQ(v.values[6], timeNode(opensslTime(d, "-enddate")));
        EXPECT_EQ(v.values[7], dnLine(d, "-subject"));
        const std::string key = v.values[8];
        EXPECT_NE(key.back(), ':');
        if (row == 1)
        {
            EXPECT_EQ(v.values[2], "SM2 with SM3");
            EXPECT_EQ(key, colonHex(pointOf(d)));
            // 64 bytes of X and Y at three characters each, less the last colon, make 191
            // characters; the 04 byte in front of the point is not shown.
            EXPECT_EQ(key.size(), 64u * 3 - 1);
        }
        else
        {
            std::string modulus = valueAfter(openssl(d, {"-modulus"}), "Modulus");
            std::string bytes;
            // Two hex digits make one byte, so a 2048-bit modulus of 512 digits becomes 256 bytes
            // and the 1024-bit one in row 2 becomes 128.
            for (size_t i = 0; i + 1 < modulus.size(); i += 2)
                bytes += static_cast<char>(std::stoi(modulus.substr(i, 2), nullptr, 16));
            // The modulus is followed by the public exponent as four bytes: 65537 is 00 01 00 01.
            EXPECT_EQ(key, colonHex(bytes) + ":00:01:00:01");
            EXPECT_EQ(bytes.size(), row == 2 ? 128u : 256u);
            EXPECT_EQ(v.values[2], "RSA with SHA-256");
        }
    }
}

TEST_F(CertPage, BrokenDerShowsTheNodesOfAnEmptyCertificate)
{
    // Three ways to be broken: a header that announces 256 bytes with 7 behind it, nothing at all,
    // and a real certificate cut after 300 bytes. The length 11 is given because the first text
    // holds a zero byte, where a plain C string would end.
    for (const std::string& der : {std::string("\x30\x82\x01\x00garbage", 11), std::string(),
                                   str(certs().rsa2048).substr(0, 300)})
    {
        common_cert_info record = {};
        memcpy(record.certificate, der.data(), der.size());
        record.certLength = der.size();
        // The heading must come from this field of the record, as the DER has no name to give.
        strcpy(record.subject, "someone");
        CDialogCertificateViewer v;
        EXPECT_EQ(v.showCertificate(&record), 0);
        // One node fewer than for a good certificate: the public key node is left out, while the
        // dates and names stay with zero or empty values. showCertificate still returns 0, so its
        // result doesn't tell a caller that parsing failed.
        ASSERT_EQ(v.nodeNames().size(), 8);
        EXPECT_EQ(v.nodeContents()[0], "Version : V0\n");
        EXPECT_EQ(v.nodeContents()[1], "");
        EXPECT_FALSE(v.nodeContents()[2].isEmpty());
        EXPECT_EQ(v.nodeContents()[3], "");
        EXPECT_EQ(v.nodeContents()[5], " 0-0-0 0:0:0\n");
        EXPECT_EQ(v.nodeContents()[6], " 0-0-0 0:0:0\n");
        EXPECT_EQ(v.nodeContents()[7], "");
        EXPECT_EQ(v.findChild<QTreeWidget*>("treeWidget")->headerItem()->text(0), "someone");
    }
    // A length beyond the record's field is no certificate either.
    common_cert_info record = {};
    // One byte more than the field can hold; the length has to be checked before the bytes are
    // used, or the parser would read beyond the field.
    record.certLength = sizeof record.certificate + 1;
    CDialogCertificateViewer v;
    v.showCertificate(&record);
    EXPECT_EQ(v.nodeNames().size(), 8);
    EXPECT_EQ(v.nodeContents()[0], "Version : V0\n");
}

TEST(CertNames, TheNamesOfTheOutputsAndTheirBounds)
{
    const Made& m = certs();
    char subject[512], issuer[512], list[512];
    Der der = m.longDn;
    // A null pointer or a zero length gives 0. Bytes that are present but can't be parsed give 1,
    // as the junk below shows, so 1 doesn't mean that a name was found.
    EXPECT_EQ(CPropertyCert::GetCertName_linux(nullptr, 10, subject, issuer, list), 0);
    EXPECT_EQ(CPropertyCert::GetCertName_linux(der.data(), 0, subject, issuer, list), 0);
    ASSERT_EQ(CPropertyCert::GetCertName_linux(der.data(), der.size(), subject, issuer, list), 1);
    EXPECT_EQ(std::string(subject), m.longCn.substr(0, 510));
    EXPECT_EQ(std::string(list), m.longCn.substr(0, 510));
    EXPECT_EQ(std::string(issuer), "RSA Root CA");
    unsigned char junk[] = {0x30, 0x01, 0x00};
    // Filled with 'x' so that the empty name must have been written by the call. The null pointers
    // show that a caller may leave out the outputs it doesn't want.
    memset(subject, 'x', sizeof subject);
    EXPECT_EQ(CPropertyCert::GetCertName_linux(junk, sizeof junk, subject, nullptr, nullptr), 1);
    EXPECT_EQ(subject[0], '\0');
    const struct tm zero = CPropertyCert::getNotBeforTime(nullptr);
    EXPECT_EQ(zero.tm_year + zero.tm_mon + zero.tm_mday + zero.tm_hour, 0);
    tqcert::ParsedCert p(m.sm2.data(), m.sm2.size());
    ASSERT_TRUE(p.ok());
    // These two functions fill struct tm with calendar values: tm_year is 2026 and tm_mon is 1 for
    // January, not 126 and 0. Passing the result to timeNode or to a C library time function would
    // be off by 1900 years and a month. The const_cast is there because they take a non-const
    // pointer.
    const struct tm b = CPropertyCert::getNotBeforTime(const_cast<mbedtls_x509_crt*>(p.crt()));
    const struct tm a = CPropertyCert::getNotAfterTime(const_cast<mbedtls_x509_crt*>(p.crt()));
    EXPECT_EQ(std::vector<int>({b.tm_year, b.tm_mon, b.tm_mday, b.tm_hour, b.tm_min, b.tm_sec}),
              std::vector<int>({2026, 1, 1, 8, 9, 10}));
    EXPECT_EQ(std::vector<int>({a.tm_year, a.tm_mon, a.tm_mday, a.tm_hour, a.tm_min, a.tm_sec}),
              std::vector<int>({2030, 7, 9, 10, 11, 12}));
    // A name without CN is its DN text; control characters in a CN are '?'.
    tqtest::CertSpec spec;
    spec.subject = {{"C", "CN"}, {"O", "No Common Name"}};
    tqtest::PkeyPtr k = tqtest::NewKey("SM2", 0);
    Der noCn = tqtest::IssueCert(spec, k.get(), nullptr, EVP_sm3());
    // The "c" is added separately because "\x7fc" would be read as one hex escape. The tab and the
    // 7F each become one '?', which gives "a?b?c".
    spec.subject = {{"CN", std::string("a\tb\x7f") + "c", V_ASN1_UTF8STRING}};
    Der ctrl = tqtest::IssueCert(spec, k.get(), nullptr, EVP_sm3());
    ASSERT_EQ(CPropertyCert::GetCertName_linux(noCn.data(), noCn.size(), subject, issuer, nullptr),
              1);
    EXPECT_EQ(std::string(subject), "C=CN, O=No Common Name");
    ASSERT_EQ(CPropertyCert::GetCertName_linux(ctrl.data(), ctrl.size(), subject, nullptr, nullptr),
              1);
    EXPECT_EQ(std::string(subject), "a?b?c");
}

// ---- deleting ------------------------------------------------------------

class CertDelete : public CertPage
{
protected:
    // Adds to CertPage a key that itself holds the three certificates the cache lists, with the
    // middle one chosen. The two stores are separate, and a deletion looks at both: the cache
    // supplies the list, and the number of certificates on the key decides whether one may go.
    void SetUp() override
    {
        CertPage::SetUp();
        // The key holds the certificates its slot's cache lists.
        S().certs = {{1, str(certs().rsa1024)}, {2, str(certs().sm2)}, {3, str(certs().rsa2048)}};
        startWith({{1, certs().rsa1024}, {2, certs().sm2}, {3, certs().rsa2048}});
        ui()->m_listWidgetCert->setCurrentRow(1);  // index 2
        S().calls.clear();
    }
    std::vector<std::string> flowCalls() { return calls("f."); }
};

TEST_F(CertDelete, PinStillVerifiedAsksOnceAndSendsNoPinAgain)
{
    // One scripted answer stands for one PIN dialog, in order, and 0 is success. Setting
    // pinVerified while the dialog runs makes the key count as verified afterwards, so the
    // deletion needs no PIN step of its own.
    S().verifyPin.results = {0};
    S().verifyPin.during = [] { S().cert.pinVerified = true; };
    S().cert.eraseResults = {0};
    clickDelete();
    // The order is fixed: the dialog, then the erasure of the key pair, then the certificate, and
    // nothing is erased before the PIN is accepted.
    EXPECT_EQ(flowCalls(), (std::vector<std::string>{"f.VerifyPin KEYSIM Reader 0001 1 gui",
                                                     "f.EraseKeyPairs KEYSIM Reader 0001 2"}));
    EXPECT_TRUE(calls("k.BeginPinStep").empty());
    EXPECT_TRUE(calls("k.VerifyPin").empty());
    EXPECT_EQ(calls("k.DeleteUserCert"),
              std::vector<std::string>{"k.DeleteUserCert KEYSIM Reader 0001 2 " +
                                       std::to_string(certs().sm2.size()) + " cached"});
    EXPECT_EQ(rows(), (QStringList{"Doe, John", "RSA 2048 Holder"}));
    EXPECT_TRUE(ui()->pushButton_DelCert->isEnabled());
    EXPECT_EQ(calls("k.GetPinInfo").size(), 1u);
}

TEST_F(CertDelete, StateNotMetAPinCachedByAnotherProcessVerifiesWithOneDialog)
{
    // pinVerified is left unset here, so after the erase the PIN has to be presented again. The
    // cached one is accepted, and the single scripted answer is enough.
    S().verifyPin.results = {0};
    S().cert.cachedPin = "12345678";
    S().cert.eraseResults = {0};
    clickDelete();
    EXPECT_EQ(calls("f.VerifyPin").size(), 1u);
    EXPECT_EQ(calls("k.BeginPinStep"),
              std::vector<std::string>{"k.BeginPinStep KEYSIM Reader 0001 1 1 2"});
    EXPECT_EQ(calls("k.VerifyPin"),
              std::vector<std::string>{"k.VerifyPin KEYSIM Reader 0001 1 right"});
    EXPECT_EQ(calls("k.EndPinStep"), std::vector<std::string>{"k.EndPinStep KEYSIM Reader 0001 0"});
    EXPECT_EQ(calls("k.DeleteUserCert").size(), 1u);
    EXPECT_EQ(rows().size(), 2);
}

TEST_F(CertDelete, AStaleCachedPinFallsBackToTheDialog)
{
    // Two answers: the first dialog comes before the erase, the second after the key has refused
    // the cached PIN. That PIN must then be dropped, or the next deletion would spend another try
    // on it.
    S().verifyPin.results = {0, 0};
    S().cert.cachedPin = "87654321";
    S().cert.eraseResults = {0};
    clickDelete();
    EXPECT_EQ(calls("k.VerifyPin"),
              std::vector<std::string>{"k.VerifyPin KEYSIM Reader 0001 1 wrong"});
    EXPECT_EQ(calls("f.VerifyPin").size(), 2u);
    EXPECT_EQ(calls("k.DeleteUserCert").size(), 1u);
    EXPECT_TRUE(S().cert.cachedPin.empty()) << "the refused PIN is dropped";
}

TEST_F(CertDelete, ACachedPinIsNotSentOnceATryIsSpent)
{
    S().verifyPin.results = {0, 0};
    S().cert.cachedPin = "12345678";
    // The cached PIN is the right one here; the lowered count alone keeps it from being sent. The
    // PIN step is still begun and ended, and the holder is asked a second time.
    S().cert.triesLeft = 9;
    S().cert.eraseResults = {0};
    clickDelete();
    EXPECT_EQ(calls("k.BeginPinStep").size(), 1u);
    EXPECT_TRUE(calls("k.VerifyPin").empty()) << "the cached PIN waits for a full count";
    EXPECT_EQ(calls("k.EndPinStep"), std::vector<std::string>{"k.EndPinStep KEYSIM Reader 0001 0"});
    EXPECT_EQ(calls("f.VerifyPin").size(), 2u) << "the holder is asked";
    EXPECT_EQ(calls("k.DeleteUserCert").size(), 1u);
}

TEST_F(CertDelete, SecondDialogCancelledThenDeleteAgainRemovesTheCertificate)
{
    // The second answer is a cancel, which comes when the key pair is already erased: the
    // certificate stays on the key without its pair, and Delete must remain usable to finish the
    // work.
    S().verifyPin.results = {0, TQ_ERROR_FAILED};
    S().cert.eraseResults = {0};
    clickDelete();
    EXPECT_EQ(calls("f.EraseKeyPairs").size(), 1u);
    EXPECT_EQ(calls("f.VerifyPin").size(), 2u);
    EXPECT_TRUE(calls("k.DeleteUserCert").empty());
    EXPECT_EQ(rows().size(), 3);
    EXPECT_TRUE(ui()->pushButton_DelCert->isEnabled());

    // The pair is gone: the key's 6A 82 from the erase; the certificate goes.
    S().calls.clear();
    S().verifyPin.results = {0, 0};
    // This answer to the erase has to be taken as "already gone" and not as a failure; otherwise a
    // certificate left behind by the cancelled run could never be removed.
    S().cert.eraseResults = {0x6A82};
    ui()->m_listWidgetCert->setCurrentRow(1);
    clickDelete();
    EXPECT_EQ(calls("f.EraseKeyPairs"),
              std::vector<std::string>{"f.EraseKeyPairs KEYSIM Reader 0001 2"});
    EXPECT_EQ(calls("k.DeleteUserCert").size(), 1u);
    EXPECT_EQ(rows(), (QStringList{"Doe, John", "RSA 2048 Holder"}));
}

TEST_F(CertDelete, EveryStopBeforeTheDeletion)
{
    struct Case
    {
        // what names the case in a failure message, script sets the failure up, and flows is the
        // exact list of flow calls expected before the stop.
        const char* what;
        std::function<void()> script;
        std::vector<std::string> flows;
    };
    const Case cases[] = {
        {"first dialog cancelled",
         [] { S().verifyPin.results = {TQ_ERROR_FAILED}; },
         {"f.VerifyPin KEYSIM Reader 0001 1 gui"}},
        {"erase fails",
         []
         {
             // The PIN succeeds and the erase fails, so the certificate must stay: removing it
             // would leave a key pair with no certificate listed for it.
             S().verifyPin.results = {0};
             S().cert.eraseResults = {TQ_ERROR_PRIVATE_KEY_OP};
         },
         {"f.VerifyPin KEYSIM Reader 0001 1 gui", "f.EraseKeyPairs KEYSIM Reader 0001 2"}},
        {"certificate left the cache",
         []
         {
             S().verifyPin.results = {0};
             S().cert.cache.erase({0, 2});
         },
         {"f.VerifyPin KEYSIM Reader 0001 1 gui"}},
        {"PIN information unreadable",
         [] { S().keys["KEYSIM Reader 0001"].pinInfoRc = TQ_ERROR_GENERAL; },
         {}},
        {"key not initialised",
         [] { S().keys["KEYSIM Reader 0001"].pinInfo[5] = 0; },
         {"f.Box InitToken_Needed|MessageBox_Title_Notice|16|0"}},
        {"PIN locked",
         [] { S().keys["KEYSIM Reader 0001"].pinInfo[1] = 0; },
         {"f.Box Pin_Locked|MessageBox_Title_Notice|16|0"}},
        {"no current row", [] {}, {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Saved before the script runs, since one case removes this entry; it is put back at the
        // end of the round for the next case.
        const std::string cached = S().cert.cache.at({0, 2});
        S().calls.clear();
        S().verifyPin = tqmscript::Flow();
        S().cert.eraseResults.clear();
        // A fresh key undoes the PIN information changed by an earlier case. All the resets have
        // to come before script(), which would otherwise lose its own settings.
        S().keys["KEYSIM Reader 0001"] = tqmscript::Key();
        c.script();
        // The row is chosen by comparing the case's text, so renaming "no current row" without
        // changing this line would turn it into an ordinary deletion.
        ui()->m_listWidgetCert->setCurrentRow(std::string(c.what) == "no current row" ? -1 : 1);
        clickDelete();
        EXPECT_EQ(flowCalls(), c.flows);
        EXPECT_TRUE(calls("k.DeleteUserCert").empty());
        S().cert.cache[{0, 2}] = cached;
        // Whichever step stops the deletion, the key's handle must have been closed again.
        EXPECT_EQ(S().openHandles, 0);
    }
}

// A key plugged and pulled while the page lists the only certificate of
// the box's key: each update enables Delete again after the list is built;
// a Delete then finds the single certificate on the key at the click and
// deletes nothing, asks no PIN. Two certificates on the key with one listed
// (the cache behind): the key's count decides.
TEST_F(CertPage, ASingleCertificateIsNeverDeletedWhateverTheButtonsState)
{
    S().certs = {{1, str(certs().rsa1024)}};
    startWith({{1, certs().rsa1024}});
    EXPECT_EQ(rows().size(), 1);
    // Reaching the expected number of keys isn't enough, as later updates may still touch the
    // buttons; another 1.5 seconds of events let those arrive before the test goes on.
    auto settled = [&](size_t keys)
    {
        EXPECT_TRUE(mtest::waitUntil([&] { return items().size() == keys; }, 5000));
        const long end = mtest::nowMs() + 1500;
        while (mtest::nowMs() < end)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    };
    addKey(1, "0002");
    settled(2);
    probe.remove(1);
    settled(1);
    EXPECT_EQ(rows().size(), 1);

    // Success is scripted for every step, so a deletion that wrongly started would run through and
    // show up in the checks.
    S().verifyPin.results = {0, 0};
    S().cert.eraseResults = {0};
    S().calls.clear();
    ui()->m_listWidgetCert->setCurrentRow(0);
    // Enabled by hand, because a click on a disabled button would never reach the handler and the
    // check made at the click would go untested.
    ui()->pushButton_DelCert->setEnabled(true);
    clickDelete();
    EXPECT_TRUE(calls("f.").empty());
    EXPECT_TRUE(calls("k.DeleteUserCert").empty());
    EXPECT_EQ(S().cert.cache.count({0, 1}), 1u);
    EXPECT_EQ(rows().size(), 1);
    EXPECT_FALSE(ui()->pushButton_DelCert->isEnabled());
    EXPECT_EQ(S().openHandles, 0);

    // Added to the key but not to the cache: the list still has one row, yet the key now holds two
    // certificates, so the same click goes ahead. The two PIN answers scripted above are still
    // unused at this point.
    S().certs[2] = str(certs().sm2);
    S().calls.clear();
    ui()->pushButton_DelCert->setEnabled(true);
    clickDelete();
    EXPECT_EQ(calls("f.EraseKeyPairs").size(), 1u);
    EXPECT_EQ(calls("k.DeleteUserCert").size(), 1u);
}

TEST_F(CertDelete, AKeyPluggedDuringTheDialogLeavesOnlyTheListedKeysPairErased)
{
    const Made& m = certs();
    // The same index 2 in the other slot, so an index taken without its slot would hit the wrong
    // key's certificate.
    S().cert.cache[{1, 2}] = str(m.rsa2048);
    S().verifyPin.results = {0, 0};
    // While the dialog is open a second key arrives first in the box and the
    // list is rebuilt for it.
    S().verifyPin.during = [&]
    {
        addKey(1, "0002");
        mtest::waitUntil([&] { return items().size() == 2; }, 5000);
        // Changes the current device and rebuilds the list while the deletion is waiting, so the
        // handler must keep the key and index it took before the dialog and not read them from the
        // widgets afterwards.
        ui()->comboBox_Dev->setCurrentIndex(1);
        window->refreshCertificatePage();
    };
    S().cert.eraseResults = {0};
    clickDelete();
    EXPECT_EQ(calls("f.EraseKeyPairs"),
              std::vector<std::string>{"f.EraseKeyPairs KEYSIM Reader 0001 2"});
    // This loop also passes when nothing was deleted; the two cache counts after it show that slot
    // 0 lost its entry and slot 1 kept its own.
    for (const std::string& c : calls("k.DeleteUserCert"))
        EXPECT_EQ(c.rfind("k.DeleteUserCert KEYSIM Reader 0001 2 ", 0), 0u) << c;
    EXPECT_EQ(S().cert.cache.count({1, 2}), 1u);
    EXPECT_EQ(S().cert.cache.count({0, 2}), 0u);
}
}  // namespace

int main(int argc, char** argv)
{
    // Widgets need a QApplication before the first of them is made, and this one serves all the
    // tests of the program. Qt takes its own options from the command line first, then GoogleTest
    // takes its own.
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
