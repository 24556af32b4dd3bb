// The translation helpers over the staged translations: the language that
// the staged Language.ini names is what they show (its texts read from the
// translators' .ts files), a missing file leaves the keys, only the exact
// file name loads, and no translator stays installed after a call.
#include <string>

#include <QDialog>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QStatusBar>

#include <gtest/gtest.h>

#include "LanguageHelper.h"
#include "LoadTQUtil.h"
#include "QObjectKeys.h"
#include "SystemPath.h"
#include "TestFiles.h"
#include "TsCatalog.h"
#include "UiTestSupport.h"
#include "tq_paths.h"

namespace
{
const char* const kCodes[] = {"2052", "1028", "1033"};

std::string tsFile(const std::string& code)
{
    return std::string(TQ_TS_DIR) + "/" + code + ".ts";
}

// A form as uic makes them: retranslateUi sets the window's texts.
struct Ui_TestDialog
{
    int calls = 0;
    void retranslateUi(QDialog* dialog)
    {
        ++calls;
        dialog->setWindowTitle(tqlang::translateKey("MessageBox_Title_Notice"));
    }
};

struct Ui_TestMainWindow
{
    int calls = 0;
    void retranslateUi(QMainWindow* window)
    {
        ++calls;
        window->setWindowTitle(tqlang::translateKey("MessageBox_Title_Notice"));
    }
};

// Every helper's text for key with fileName, in the order label, button,
// status bar, loaded string.
std::vector<QString> helperTexts(const QString& key, const char* fileName)
{
    QLabel label;
    QPushButton button;
    QStatusBar bar;
    setLabelText(&label, key, fileName);
    setPushButtonText(&button, key, fileName);
    setStatusBarText(&bar, key, fileName);
    return {label.text(), button.text(), bar.currentMessage(), Language_LoadString(key, fileName)};
}

class StagedTranslations : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { ASSERT_EQ(LoadTQUtilLib(), 1); }
    static void TearDownTestSuite() { FreeTQUtilLib(); }

    // Stores the choice through the system's own writer and reads back the
    // current translation file as every window does.
    std::string choose(const char* code)
    {
        EXPECT_EQ(setDefaultLanguage(code), 0u);
        char name[MAX_PATH] = {0};
        EXPECT_EQ(getLanguageFileName(name), 0u);
        return name;
    }

    tqtest::StagedLanguage staged;
};
}  // namespace

TEST_F(StagedTranslations, EveryHelperShowsTheLanguageThatLanguageIniNames)
{
    for (const char* code : kCodes)
    {
        SCOPED_TRACE(code);
        const std::string file = choose(code);
        EXPECT_EQ(file, std::string(TQ_PATH_LANGUAGE_DIR) + code + ".qm");
        const tqtest::TsCatalog ts = tqtest::readTsFile(tsFile(code));
        ASSERT_TRUE(ts.error.isEmpty());
        for (size_t i = 0; i < tqlang::kQObjectKeyCount; ++i)
        {
            const QString key = QString::fromUtf8(tqlang::kQObjectKeys[i]);
            const tqtest::TsMessage* want = ts.find("QObject", key);
            ASSERT_NE(want, nullptr) << key.toStdString();
            for (const QString& shown : helperTexts(key, file.c_str()))
                EXPECT_EQ(shown, want->translation) << key.toStdString();
            // The helper's translator is gone again.
            EXPECT_EQ(tqlang::translateKey(key), key);
        }
    }
}

TEST_F(StagedTranslations, FormTranslationRunsWithTheFileInstalledOnly)
{
    for (const char* code : kCodes)
    {
        SCOPED_TRACE(code);
        const std::string file = choose(code);
        const QString want = tqtest::readTsFile(tsFile(code))
                                 .find("QObject", "MessageBox_Title_Notice")
                                 ->translation;

        Ui_TestDialog form;
        QDialog dialog;
        EXPECT_EQ(
            Language_SetDialogStr(&form, &Ui_TestDialog::retranslateUi, &dialog, file.c_str()), 0u);
        EXPECT_EQ(form.calls, 1);
        EXPECT_EQ(dialog.windowTitle(), want);

        Ui_TestMainWindow mainForm;
        QMainWindow window;
        EXPECT_EQ(Language_SetMainWindowStr(&mainForm, &Ui_TestMainWindow::retranslateUi, &window,
                                            file.c_str()),
                  0u);
        EXPECT_EQ(mainForm.calls, 1);
        EXPECT_EQ(window.windowTitle(), want);
        EXPECT_EQ(tqlang::translateKey("MessageBox_Title_Notice"), "MessageBox_Title_Notice");
    }
}

TEST_F(StagedTranslations, AMissingFileLeavesTheKeysAndTheFormUntouched)
{
    // A code without a translation file; no Language.ini at all (the name is
    // then the folder and ".qm", which names no translation).
    const std::string noCode = choose("1031");
    unlink(TQ_PATH_LANGUAGE_INI);
    char name[MAX_PATH] = {0};
    ASSERT_EQ(getLanguageFileName(name), 0u);
    const std::string noFile = name;
    EXPECT_EQ(noFile, std::string(TQ_PATH_LANGUAGE_DIR) + ".qm");

    for (const std::string& file : {noCode, noFile})
    {
        SCOPED_TRACE(file);
        for (const QString& shown : helperTexts("Pin_Limit_Len_Notice", file.c_str()))
            EXPECT_EQ(shown, "Pin_Limit_Len_Notice");

        Ui_TestDialog form;
        QDialog dialog;
        dialog.setWindowTitle("Verify Pin");
        EXPECT_EQ(
            Language_SetDialogStr(&form, &Ui_TestDialog::retranslateUi, &dialog, file.c_str()),
            TQ_ERROR_FAILED);
        EXPECT_EQ(form.calls, 0);
        EXPECT_EQ(dialog.windowTitle(), "Verify Pin");
    }
}

// Qt's own search, given ".../org.vokt.tessmark/Languages/1033.qm", would
// also take "1033.qm.qm", "1033" and at last ".../org.vokt.qm".
TEST(ExactFileName, AMissingFileLoadsNoPlantedNeighbour)
{
    const std::string root = std::string(TQ_TEST_WORK_DIR) + "/exact/opt/apps/";
    const std::string dir = root + "org.vokt.tessmark/Languages/";
    const std::string english = tqtest::readFile(std::string(TQ_PATH_LANGUAGE_DIR) + "1033.qm");
    ASSERT_FALSE(english.empty());
    const std::string name = dir + "1033.qm";
    const QString key = "Pin_Limit_Len_Notice";
    const QString translated = tqtest::readTsFile(tsFile("1033")).find("QObject", key)->translation;

    for (const std::string& planted : {root + "org.vokt.qm", dir + "1033", dir + "1033.qm.qm"})
    {
        SCOPED_TRACE(planted);
        tqtest::mkdirs(dir);
        unlink(name.c_str());
        tqtest::writeFile(planted, english);
        for (const QString& shown : helperTexts(key, name.c_str()))
            EXPECT_EQ(shown, key);
        Ui_TestDialog form;
        QDialog dialog;
        EXPECT_EQ(
            Language_SetDialogStr(&form, &Ui_TestDialog::retranslateUi, &dialog, name.c_str()),
            TQ_ERROR_FAILED);
        unlink(planted.c_str());
    }

    // The same content under the exact name is taken.
    tqtest::writeFile(name, english);
    for (const QString& shown : helperTexts(key, name.c_str()))
        EXPECT_EQ(shown, translated);
    unlink(name.c_str());
}

TEST(ExactFileName, ANullNameLoadsNothing)
{
    for (const QString& shown : helperTexts("Ok", nullptr))
        EXPECT_EQ(shown, "Ok");
    Ui_TestDialog form;
    QDialog dialog;
    EXPECT_EQ(Language_SetDialogStr(&form, &Ui_TestDialog::retranslateUi, &dialog, nullptr),
              TQ_ERROR_FAILED);
}

int main(int argc, char** argv)
{
    return tqtest::runInQApplication(argc, argv);
}
