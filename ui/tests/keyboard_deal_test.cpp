// The soft keyboards' deal, in process: the index draw, the shuffle, and the
// count of each character at each key over many deals (the shuffle alone
// and the keyboards' own openings) against a chi-square test at a fixed
// level, which the transposition deal kept here as reference fails. Also the
// keyboards without a callback, and a failing random source.
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <QKeyEvent>
#include <QPushButton>

#include <gtest/gtest.h>

#include "Dialog_Keyboard_Character.h"
#include "Dialog_Keyboard_Number.h"
#include "Dialog_keyBoard.h"
#include "FailingRandom.h"
#include "KeyboardTestSupport.h"
#include "KeyDeal.h"
#include "TQRandom.h"
#include "UiTestSupport.h"

namespace
{
using namespace tqtest;

// The false-rejection rate of each uniformity check.
constexpr double kLevel = 1e-5;

// Regularised upper incomplete gamma function Q(a, x): series below a + 1,
// continued fraction (modified Lentz) above.
double upperGammaQ(double a, double x)
{
    if (x <= 0)
        return 1.0;
    const double lead = std::exp(-x + a * std::log(x) - std::lgamma(a));
    if (x < a + 1)
    {
        double term = 1.0 / a, sum = term;
        for (int n = 1; n < 100000 && std::fabs(term) > std::fabs(sum) * 1e-15; ++n)
        {
            term *= x / (a + n);
            sum += term;
        }
        return 1.0 - sum * lead;
    }
    const double tiny = 1e-300;
    double b = x + 1 - a, c = 1 / tiny, d = 1 / b, h = d;
    for (int i = 1; i < 100000; ++i)
    {
        const double an = -i * (i - a);
        b += 2;
        d = an * d + b;
        d = std::fabs(d) < tiny ? tiny : d;
        c = b + an / c;
        c = std::fabs(c) < tiny ? tiny : c;
        d = 1 / d;
        const double delta = d * c;
        h *= delta;
        if (std::fabs(delta - 1) < 1e-15)
            break;
    }
    return lead * h;
}

// Counts of each character of a table at each of its positions over deals.
struct Tally
{
    explicit Tally(const std::string& t) : table(t), k(static_cast<int>(t.size())), cell(k * k, 0)
    {
    }
    void add(const std::string& dealt)
    {
        ++deals;
        if (!isDealOf(dealt, table))
        {
            permutations = false;
            return;
        }
        for (int pos = 0; pos < k; ++pos)
            ++cell[table.find(dealt[pos]) * k + pos];
    }
    double homeShare() const
    {
        long home = 0;
        for (int i = 0; i < k; ++i)
            home += cell[i * k + i];
        return static_cast<double>(home) / (static_cast<double>(deals) * k);
    }

    std::string table;
    int k;
    std::vector<long> cell;  // [character index * k + position]
    long deals = 0;
    bool permutations = true;
};

// Pearson's statistic over the k x k counts. A uniformly random permutation
// matrix has, on the (k-1)^2 dimensions where row and column sums vanish, the
// covariance 1/(k-1) in every direction, so the statistic times (k-1)/k
// follows chi-square with (k-1)^2 degrees of freedom. The p-value.
double uniformityP(const Tally& c)
{
    const double expected = static_cast<double>(c.deals) / c.k;
    double x = 0;
    for (long o : c.cell)
        x += (o - expected) * (o - expected) / expected;
    const double df = static_cast<double>(c.k - 1) * (c.k - 1);
    return upperGammaQ(df / 2, x * (c.k - 1) / c.k / 2);
}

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
    return tqtest::runInQApplication(argc, argv);
}
