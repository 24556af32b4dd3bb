// The soft keyboards' deal, in process: the index draw, the shuffle, and the
// count of each character at each key over many deals (the shuffle alone,
// the keyboards' and the secure initialise-key window's own openings)
// against a chi-square test at a fixed level, which the transposition deal
// kept here as reference fails; the secure window's orders differ between
// openings and between processes. Also the keyboards without a callback,
// and a failing random source.
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QKeyEvent>
#include <QProcess>
#include <QPushButton>

#include <gtest/gtest.h>

#include "Dialog_Keyboard_Character.h"
#include "Dialog_Keyboard_Number.h"
#include "Dialog_keyBoard.h"
#include "DealStatistics.h"
#include "Dialog_SuperInitlize_Token.h"
#include "FailingRandom.h"
#include "KeyboardTestSupport.h"
#include "KeyDeal.h"
#include "TQRandom.h"
#include "UiTestSupport.h"

namespace
{
using namespace tqtest;

// The deal of "n random transpositions" (n passes, each exchanging the
// characters at two independent uniform positions): not uniform.
std::string transpositionDeal(std::string s)
{
    const int n = static_cast<int>(s.size());
    for (int pass = 0; pass < n; ++pass)
        std::swap(s[tqui::randomBelow(n)], s[tqui::randomBelow(n)]);
    return s;
}

std::string shuffled(std::string s)
{
    tqui::mixupChars(&s[0], static_cast<int>(s.size()));
    return s;
}

// The secure initialise-key window's digit keys and letter keys in their
// positions.
std::string secureDigits(const QWidget& w)
{
    return keyChars(w, QStringLiteral("pushButton_1_%1"), 1, 10);
}
std::string secureLetters(const QWidget& w)
{
    return keyChars(w, QStringLiteral("pushButton_2_%1"), 1, 10) +
           keyChars(w, QStringLiteral("pushButton_3_%1"), 1, 9) +
           keyChars(w, QStringLiteral("pushButton_4_%1"), 1, 7);
}

// Set in a child run of this program: print the first secure window's deal
// and end.
const char kPrintDealVariable[] = "TQ_TEST_PRINT_SECURE_DEAL";
}  // namespace

TEST(KeyDeal, RandomBelowStaysInRangeWithoutModuloBias)
{
    EXPECT_THROW(tqui::randomBelow(0), std::invalid_argument);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(tqui::randomBelow(1), 0u);
    // Small ranges: every value, uniformly (chi-square, k - 1 degrees).
    for (std::uint32_t bound : {2u, 7u, 26u})
    {
        const long draws = 200000;
        std::vector<long> seen(bound, 0);
        for (long i = 0; i < draws; ++i)
        {
            const std::uint32_t v = tqui::randomBelow(bound);
            ASSERT_LT(v, bound);
            ++seen[v];
        }
        double x = 0;
        const double e = static_cast<double>(draws) / bound;
        for (long o : seen)
            x += (o - e) * (o - e) / e;
        EXPECT_GT(upperGammaQ((bound - 1) / 2.0, x / 2), kLevel) << bound;
    }
    // 3 x 2^30: a plain modulo of 32 random bits would put half the values
    // below 2^30 instead of a third.
    const std::uint32_t big = 0xC0000000u;
    const long draws = 60000;
    long low = 0;
    for (long i = 0; i < draws; ++i)
    {
        const std::uint32_t v = tqui::randomBelow(big);
        ASSERT_LT(v, big);
        low += v < 0x40000000u;
    }
    const double sigma = std::sqrt(draws * (1.0 / 3) * (2.0 / 3));
    EXPECT_NEAR(static_cast<double>(low), draws / 3.0, 5 * sigma);
}

TEST(KeyDeal, MixupCharsReordersOnlyWhatItIsGiven)
{
    tqui::mixupChars(nullptr, 10);  // nothing to deal
    char one[] = "x";
    tqui::mixupChars(one, 1);
    EXPECT_STREQ(one, "x");
    for (int n : {0, -3})
    {
        char s[] = "abc";
        tqui::mixupChars(s, n);
        EXPECT_STREQ(s, "abc");
    }
    // Only the first n characters move.
    for (int i = 0; i < 200; ++i)
    {
        char s[] = "0123456789XYZ";
        tqui::mixupChars(s, 10);
        EXPECT_EQ(std::string(s + 10), "XYZ");
        EXPECT_TRUE(isDealOf(std::string(s, 10), kDigits)) << s;
    }
}

TEST(KeyDeal, EveryCharacterEquallyLikelyOnEveryKey)
{
    struct Check
    {
        const char* name;
        Tally tally;
        bool uniform;
    };
    std::vector<Check> checks = {
        {"mixupChars digits", Tally(kDigits), true},
        {"mixupChars row 1", Tally(kLine1Off), true},
        {"mixupChars row 2 shifted", Tally(kLine2On), true},
        {"mixupChars letters", Tally(kLower), true},
        {"full keyboard row 1", Tally(kLine1Off), true},
        {"full keyboard row 1 shifted", Tally(kLine1On), true},
        {"full keyboard row 2", Tally(kLine2Off), true},
        {"full keyboard row 2 shifted", Tally(kLine2On), true},
        {"full keyboard letters", Tally(kLower), true},
        {"letters keyboard", Tally(kLower), true},
        {"letters keyboard after Shift", Tally(kUpper), true},
        {"digits keypad", Tally(kDigits), true},
        {"secure window digits", Tally(kDigits), true},
        {"secure window letters", Tally(kLower), true},
        // The reference, rejected by the same test with as many deals.
        {"transpositions digits", Tally(kDigits), false},
        {"transpositions row 1", Tally(kLine1Off), false},
        {"transpositions letters", Tally(kLower), false},
    };
    auto tally = [&](const char* name) -> Tally&
    {
        for (Check& c : checks)
            if (std::string(c.name) == name)
                return c.tally;
        throw std::logic_error(name);
    };
    const int many = 20000, openings = 1500;
    for (int d = 0; d < many; ++d)
    {
        tally("mixupChars digits").add(shuffled(kDigits));
        tally("mixupChars row 1").add(shuffled(kLine1Off));
        tally("mixupChars row 2 shifted").add(shuffled(kLine2On));
        tally("mixupChars letters").add(shuffled(kLower));
    }
    for (int d = 0; d < openings; ++d)
    {
        Dialog_keyBoard full;
        full.init();
        tally("full keyboard row 1").add(fullRow1(full));
        tally("full keyboard row 2").add(fullRow2(full));
        tally("full keyboard letters").add(fullLetters(full));
        clickKey(full, "pushButton_2_1");
        tally("full keyboard row 1 shifted").add(fullRow1(full));
        tally("full keyboard row 2 shifted").add(fullRow2(full));

        Dialog_Keyboard_Character letters;
        letters.init();
        tally("letters keyboard").add(numberedKeys(letters, 26));
        clickKey(letters, "pushButton_shift");
        tally("letters keyboard after Shift").add(numberedKeys(letters, 26));

        Dialog_Keyboard_Number digits;
        digits.init();
        tally("digits keypad").add(numberedKeys(digits, 10));

        Dialog_SuperInitlize_Token secure;
        tally("secure window digits").add(secureDigits(secure));
        tally("secure window letters").add(secureLetters(secure));

        tally("transpositions digits").add(transpositionDeal(kDigits));
        tally("transpositions row 1").add(transpositionDeal(kLine1Off));
        tally("transpositions letters").add(transpositionDeal(kLower));
    }
    for (const Check& c : checks)
    {
        EXPECT_TRUE(c.tally.permutations) << c.name << ": a deal that is not the table reordered";
        const double p = uniformityP(c.tally);
        std::printf("[ deal ] %-30s %6ld deals, p = %.3g, on the home key %.4f (uniform %.4f)\n",
                    c.name, c.tally.deals, p, c.tally.homeShare(), 1.0 / c.tally.k);
        if (c.uniform)
            EXPECT_GT(p, kLevel) << c.name;
        else
            EXPECT_LT(p, kLevel) << c.name;
    }
}

TEST(KeyDeal, SecureWindowDealsEveryDigitAndLetterOnceAnewAtEveryOpeningAndProcess)
{
    std::set<std::string> orders;
    const int openings = 30;
    for (int i = 0; i < openings; ++i)
    {
        Dialog_SuperInitlize_Token w;
        const std::string digits = secureDigits(w), letters = secureLetters(w);
        EXPECT_TRUE(isDealOf(digits, kDigits)) << digits;
        EXPECT_TRUE(isDealOf(letters, kLower)) << letters;
        orders.insert(digits + " " + letters);
    }
    // Two equal orders of 10! x 26! would mean a deal that repeats.
    EXPECT_EQ(orders.size(), static_cast<size_t>(openings));

    // Fresh processes: each first opening differs from the others and from
    // this process's.
    std::set<std::string> firsts;
    const int runs = 3;
    for (int i = 0; i < runs; ++i)
    {
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(kPrintDealVariable, "1");
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(), QStringList());
        ASSERT_TRUE(child.waitForFinished(60000));
        ASSERT_EQ(child.exitCode(), 0);
        const std::string line = child.readAllStandardOutput().trimmed().toStdString();
        ASSERT_EQ(line.size(), 10u + 1 + 26) << line;
        EXPECT_TRUE(isDealOf(line.substr(0, 10), kDigits)) << line;
        EXPECT_TRUE(isDealOf(line.substr(11), kLower)) << line;
        EXPECT_EQ(orders.count(line), 0u) << line;
        firsts.insert(line);
    }
    EXPECT_EQ(firsts.size(), static_cast<size_t>(runs));
}

TEST(KeyDeal, KeyboardsWithoutACallbackSendNothingAndSwallowPhysicalKeys)
{
    // Every key clicked on keyboards that have no callback: nothing to call,
    // nothing breaks.
    Dialog_keyBoard full;
    Dialog_Keyboard_Character letters;
    Dialog_Keyboard_Number digits;
    for (tqui::SoftKeyboard* k :
         std::initializer_list<tqui::SoftKeyboard*>{&full, &letters, &digits})
    {
        k->init();
        for (QPushButton* key : k->findChildren<QPushButton*>())
            if (key->objectName() != QLatin1String("pushButton_close"))
                key->click();
    }
    // The full keyboard's filter still takes printable keys and Backspace.
    struct Case
    {
        int key;
        const char* text;
        bool swallowed;
    };
    const Case cases[] = {
        {Qt::Key_A, "a", true},          {Qt::Key_1, "1", true},
        {Qt::Key_Space, " ", true},      {Qt::Key_AsciiTilde, "~", true},
        {Qt::Key_Backspace, "\b", true}, {Qt::Key_Shift, "", false},
        {Qt::Key_CapsLock, "", false},   {Qt::Key_Escape, "\x1b", false},
        {Qt::Key_Return, "\r", false},   {Qt::Key_F1, "", false},
    };
    for (const Case& c : cases)
    {
        QKeyEvent press(QEvent::KeyPress, c.key, Qt::NoModifier, QString::fromLatin1(c.text));
        EXPECT_EQ(full.eventFilter(&full, &press), c.swallowed) << c.text << " " << c.key;
    }
    // Events of other objects go to the base filter.
    QKeyEvent press(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, "a");
    EXPECT_FALSE(full.eventFilter(full.findChild<QPushButton*>("pushButton_1_1"), &press));
}

TEST(KeyDealDeathTest, AFailingRandomSourceDealsNothing)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // Fonts and styles are loaded before: the font configuration's XML
            // parser aborts the process when it finds no entropy.
            {
                Dialog_Keyboard_Number warm;
                warm.init();
            }
            if (!tqtest::makeGetrandomFail(EIO))
                _exit(2);
            char s[] = "0123456789";
            bool threw = false;
            try
            {
                tqui::mixupChars(s, 10);
            }
            catch (const std::runtime_error&)
            {
                threw = true;
            }
            bool keyboardThrew = false;
            try
            {
                Dialog_Keyboard_Number digits;
                digits.init();
            }
            catch (const std::runtime_error&)
            {
                keyboardThrew = true;
            }
            _exit(threw && keyboardThrew ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

int main(int argc, char** argv)
{
    if (getenv(kPrintDealVariable) != nullptr)
    {
        QApplication app(argc, argv);
        Dialog_SuperInitlize_Token w;
        std::printf("%s %s\n", secureDigits(w).c_str(), secureLetters(w).c_str());
        return 0;
    }
    return tqtest::runInQApplication(argc, argv);
}
