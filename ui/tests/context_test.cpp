// The library's state and its one entry-point shape, compiled for a test
// root of their own (offscreen): libTQUtil bound or not, configuration reads
// before and after, the guarded parent widget, and the result rules of the
// entry wrapper with its window always deleted.
#include <stdexcept>
#include <string>
#include <thread>

#include <QDialog>
#include <QTimer>

#include <gtest/gtest.h>

#include "DialogEntry.h"
#include "TestFiles.h"
#include "SystemPath.h"
#include "UIContext.h"
#include "UiTestSupport.h"
#include "tq_paths.h"

namespace
{
// The UTF-8 signature, written ahead of the first section in both ini files that the fixture
// creates.
const std::string kBom = "\xEF\xBB\xBF";

// Every test starts with the utility library absent, so initContext() has nothing to bind until
// the test calls placeUtilityLibrary().
class Root : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Removes a library that an earlier test placed; the result is ignored because the file
        // may well not exist.
        unlink(TQ_PATH_LIB_TQUTIL);
        // MaxPinLen is 11 here while the tests pass 8 as the default, so the value read tells
        // whether the file or the default answered.
        tqtest::writeFile(TQ_PATH_CONFIG_FILE, kBom +
                                                   "[TQTokenInfo]\nCSPName = TQ UI Root\n"
                                                   "[PIN]\nMaxPinLen = 11\n");
        tqtest::writeFile(TQ_PATH_LANGUAGE_INI,
                          kBom + "[LanguageDefaultSetting]\nlanguage = 1033\n");
    }
    // Runs after a failed assertion too, so a bound library does not carry over into the next
    // test. A test that has already freed the context only gets 0 here.
    void TearDown() override { tqui::freeContext(); }

    static void placeUtilityLibrary()
    {
        tqtest::writeFile(TQ_PATH_LIB_TQUTIL, tqtest::readFile(TQ_UTIL_LIBRARY));
    }

    static std::string languageFile()
    {
        // Zero-filled, so the returned string is empty if the call writes nothing.
        char name[MAX_PATH] = {0};
        tqui::currentLanguageFile(name);
        return name;
    }
};

// Counts its instances, so that a test sees every dialog deleted.
class CountedDialog : public QDialog
{
public:
    explicit CountedDialog(QWidget* parent) : QDialog(parent) { ++alive; }
    ~CountedDialog() override { --alive; }
    unsigned long resultWord = 0;
    static int alive;
};
int CountedDialog::alive = 0;

// Ends the next modal dialog with done(code).
void endNextDialog(int code)
{
    // Only arms a timer and returns, so it must be called before the blocking call that opens the
    // dialog. The cast relies on the next modal window being a QDialog.
    tqtest::onNextModal([code](QWidget* w) { static_cast<QDialog*>(w)->done(code); });
}
}  // namespace

TEST_F(Root, WithoutTheUtilityLibraryReadsTakeTheirDefaults)
{
    // The files on disk say 11 and 1033, yet 8 and 2052.qm are expected below: without the library
    // they are not consulted.
    EXPECT_EQ(tqui::initContext(), 0u);
    EXPECT_EQ(tqui::configUInt("PIN", "MaxPinLen", 8), 8u);
    EXPECT_EQ(languageFile(), std::string(TQ_PATH_LANGUAGE_DIR) + "2052.qm");
}

TEST_F(Root, BoundReadsTheConfigurationUntilFreed)
{
    // Before any start the built-in values.
    EXPECT_EQ(tqui::configUInt("PIN", "MaxPinLen", 8), 8u);
    EXPECT_EQ(languageFile(), std::string(TQ_PATH_LANGUAGE_DIR) + "2052.qm");

    placeUtilityLibrary();
    ASSERT_EQ(tqui::initContext(), 1u);
    EXPECT_STREQ(g_szConfigFilePath, TQ_PATH_CONFIG_FILE);
    EXPECT_EQ(tqui::configUInt("PIN", "MaxPinLen", 8), 11u);
    // Even when bound, a key absent from the file yields the caller's default.
    EXPECT_EQ(tqui::configUInt("PIN", "NoSuchKey", 8), 8u);
    EXPECT_EQ(languageFile(), std::string(TQ_PATH_LANGUAGE_DIR) + "1033.qm");

    EXPECT_EQ(tqui::freeContext(), 1u);
    EXPECT_EQ(tqui::configUInt("PIN", "MaxPinLen", 8), 8u);
    EXPECT_EQ(languageFile(), std::string(TQ_PATH_LANGUAGE_DIR) + "2052.qm");
    // The first call released the context, so a second finds nothing to free and answers 0.
    EXPECT_EQ(tqui::freeContext(), 0u);
}

TEST(ParentWidget, ADestroyedParentCountsAsNone)
{
    auto* parent = new QWidget();
    tqui::setParentWidget(parent);
    EXPECT_EQ(tqui::parentWidget(), parent);
    // The pointer set above is not cleared by hand; the getter itself must notice the deletion.
    delete parent;
    EXPECT_EQ(tqui::parentWidget(), nullptr);
    QWidget other;
    tqui::setParentWidget(&other);
    EXPECT_EQ(tqui::parentWidget(), &other);
    tqui::setParentWidget(nullptr);
    EXPECT_EQ(tqui::parentWidget(), nullptr);
}

// Codes that all read as 0: the wrapper answers the table it is given.
const tqui::EntryCodes kAllZero = {0, 0, 0};

TEST(EntryWrapper, ResultByRuleAndByTheWayTheDialogEnded)
{
    struct Case
    {
        const char* name;
        tqui::EntryCodes codes;
        bool argumentsValid;
        int endWith;  // done() code; -1: no dialog expected
        unsigned long want;
    };
    // Only done(1) counts as accepted and returns the dialog's resultWord: under rule 1, done(5)
    // gives TQ_ERROR_FAILED just as done(0) does.
    const Case cases[] = {
        {"rule 1 accepted", tqui::kRule1, true, 1, 0x30001011},
        {"rule 1 rejected", tqui::kRule1, true, 0, TQ_ERROR_FAILED},
        {"rule 1 other end", tqui::kRule1, true, 5, TQ_ERROR_FAILED},
        {"rule 1 bad argument", tqui::kRule1, false, -1, TQ_ERROR_INVALID_ARG},
        {"rule 2 accepted", tqui::kRule2, true, 1, 0x30001011},
        {"rule 2 rejected", tqui::kRule2, true, 0, TQ_ERROR_UI_SKB_CANCELLED},
        {"all-zero codes accepted", kAllZero, true, 1, 0x30001011},
        {"all-zero codes rejected", kAllZero, true, 0, 0},
        {"all-zero codes bad argument", kAllZero, false, -1, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        int prepared = 0;
        // Not armed for -1: with no dialog to end, the timer would stay pending and close the next
        // case's dialog with the wrong code.
        if (c.endWith >= 0)
            endNextDialog(c.endWith);
        // The first callable prepares the dialog before it runs; the second reads the result after
        // an accepted end.
        const unsigned long result = tqui::runDialog<CountedDialog>(
            c.codes, c.argumentsValid, nullptr,
            [&](CountedDialog& d)
            {
                ++prepared;
                d.resultWord = 0x30001011;
            },
            [](CountedDialog& d) { return d.resultWord; });
        EXPECT_EQ(result, c.want);
        // Bad arguments must be refused before the preparing callable runs, hence 0 for those
        // cases.
        EXPECT_EQ(prepared, c.endWith >= 0 ? 1 : 0);
        EXPECT_EQ(CountedDialog::alive, 0);
    }
}

TEST(EntryWrapper, AnExceptionDeletesTheDialogAndGivesTheRulesCode)
{
    for (const tqui::EntryCodes& codes : {tqui::kRule1, kAllZero})
    {
        // Thrown while the dialog is prepared.
        EXPECT_EQ(
            tqui::runDialog<CountedDialog>(
                codes, true, nullptr, [](CountedDialog&) { throw std::runtime_error("prepare"); },
                [](CountedDialog&) { return 0ul; }),
            codes.exception);
        EXPECT_EQ(CountedDialog::alive, 0);

        // Thrown by the dialog's own code while it runs.
        QTimer::singleShot(0, [] { throw std::bad_alloc(); });
        // The zero timer queued above cannot fire until an event loop runs, which is the dialog's
        // own, so the exception comes out of the running dialog and not out of the preparation.
        EXPECT_EQ(
            tqui::runDialog<CountedDialog>(
                codes, true, nullptr, [](CountedDialog&) {}, [](CountedDialog&) { return 0ul; }),
            codes.exception);
        EXPECT_EQ(CountedDialog::alive, 0);
    }
}

TEST(EntryWrapper, AParentDestroyedWhileTheDialogRunsEndsItOnce)
{
    auto* parent = new QWidget();
    // The parent is on the heap because this action deletes it, and its child dialog with it,
    // while runDialog is still in the modal loop. The wrapper must then neither touch nor delete
    // the dialog again.
    tqtest::onNextModal([parent](QWidget*) { delete parent; });
    EXPECT_EQ(
        tqui::runDialog<CountedDialog>(
            tqui::kRule1, true, parent, [](CountedDialog&) {}, [](CountedDialog&) { return 0ul; }),
        TQ_ERROR_FAILED);
    EXPECT_EQ(CountedDialog::alive, 0);
}

TEST(EntryWrapper, OffTheGuiThreadNothingIsBuilt)
{
    unsigned long result = 0;
    int prepared = 0;
    std::thread worker(
        [&]
        {
            // The expected answer is TQ_ERROR_INVALID_ARG itself, not an entry of the all-zero
            // table passed here.
            result = tqui::runDialog<CountedDialog>(
                kAllZero, true, nullptr, [&](CountedDialog&) { ++prepared; },
                [](CountedDialog&) { return 0ul; });
        });
    // The worker writes result and prepared without a lock; joining first makes reading them here
    // well defined.
    worker.join();
    EXPECT_EQ(result, TQ_ERROR_INVALID_ARG);
    EXPECT_EQ(prepared, 0);
    EXPECT_EQ(CountedDialog::alive, 0);
}

int main(int argc, char** argv)
{
    return tqtest::runInQApplication(argc, argv);
}
