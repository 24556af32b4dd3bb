// The translation files as the translators left them: every key the code
// looks up has a text in every language, the texts keep their placeholders,
// and each file is in its own language and script (ICU judges simplified
// against traditional characters).
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <QRegularExpression>

#include <gtest/gtest.h>
#include <unicode/translit.h>
#include <unicode/unistr.h>

#include "ManagerKeys.h"
#include "QObjectKeys.h"
#include "TsCatalog.h"

namespace
{
// Ties a translation file's base name to the locale its language attribute must hold: for code
// 2052, load opens 2052.ts and the first test expects zh_CN in it.
struct Language
{
    const char* code;
    const char* locale;
};
const Language kLanguages[] = {{"2052", "zh_CN"}, {"1028", "zh_TW"}, {"1033", "en_US"}};

tqtest::TsCatalog load(const char* code)
{
    // TQ_TS_DIR must expand to a C string without a trailing slash of its own, since the slash is
    // added here.
    return tqtest::readTsFile(std::string(TQ_TS_DIR) + "/" + code + ".ts");
}

std::set<QString> placeholders(const QString& text)
{
    // A set drops order and repeats, so a translation may move or repeat its placeholders: "%1 of
    // %2" and "%2: %1, %1" both give {%1, %2}.
    std::set<QString> found;
    // The pattern takes the whole run of digits, so "%10" counts as one placeholder and not as
    // "%1" followed by a zero. Forms without a digit right after the percent sign, such as "%n",
    // are not collected.
    QRegularExpressionMatchIterator it = QRegularExpression("%[0-9]+").globalMatch(text);
    while (it.hasNext())
        found.insert(it.next().captured(0));
    return found;
}

bool hasHan(const QString& text)
{
    // Rare Han characters take two UTF-16 units in a QString. Going through UCS-4 lets the script
    // test see the whole character instead of two surrogates.
    const QVector<uint> points = text.toUcs4();
    for (uint c : points)
        if (QChar::script(c) == QChar::Script_Han)
            return true;
    return false;
}

QString transliterate(const char* id, const QString& text)
{
    // ICU calls do nothing when handed a status that already holds a failure, so it has to start
    // as U_ZERO_ERROR.
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Transliterator> t(
        icu::Transliterator::createInstance(id, UTRANS_FORWARD, status));
    // An unknown id gives an empty string instead of a test failure here, so a caller must first
    // probe the id with a text that is not empty.
    if (U_FAILURE(status) || !t)
        return QString();
    icu::UnicodeString s = icu::UnicodeString::fromUTF8(text.toStdString());
    t->transliterate(s);
    std::string out;
    s.toUTF8String(out);
    return QString::fromStdString(out);
}
}  // namespace

TEST(TranslationFiles, EachReadsWholeInItsLanguageWithTheSameEntries)
{
    std::set<std::pair<QString, QString>> first;
    for (const Language& lang : kLanguages)
    {
        SCOPED_TRACE(lang.code);
        tqtest::TsCatalog ts = load(lang.code);
        // An unreadable file ends the test at once, as the checks below would only repeat that
        // failure entry by entry.
        ASSERT_TRUE(ts.error.isEmpty()) << ts.error.toStdString();
        EXPECT_EQ(ts.language.toStdString(), lang.locale);
        std::set<std::pair<QString, QString>> entries;
        for (const auto& m : ts.messages)
        {
            // The map key is the pair of context and source key, so the same key in two contexts
            // counts as two entries.
            entries.insert(m.first);
            // In a Qt .ts file a finished translation has no type attribute; "unfinished",
            // "obsolete" or "vanished" would show up here.
            EXPECT_TRUE(m.second.type.isEmpty())
                << m.first.second.toStdString() << " is " << m.second.type.toStdString();
            EXPECT_FALSE(m.second.translation.trimmed().isEmpty()) << m.first.second.toStdString();
        }
        if (first.empty())
            first = entries;
        EXPECT_EQ(entries, first) << lang.code << ".ts has other entries than 2052.ts";
    }
}

TEST(TranslationFiles, EveryKeyLookedUpInCodeHasATextInEveryLanguage)
{
    // The dialogs' and flows' table, and the key manager's.
    const struct
    {
        const char* const* keys;
        size_t count;
    } tables[] = {{tqlang::kQObjectKeys, tqlang::kQObjectKeyCount},
                  {tqmanager::kManagerKeys, tqmanager::kManagerKeyCount}};
    for (const auto& table : tables)
    {
        // An empty table would let the loops below pass without checking a single key.
        ASSERT_GT(table.count, 0u);
        for (const Language& lang : kLanguages)
        {
            tqtest::TsCatalog ts = load(lang.code);
            for (size_t i = 0; i < table.count; ++i)
            {
                const QString key = QString::fromUtf8(table.keys[i]);
                const tqtest::TsMessage* m = ts.find("QObject", key);
                // This must be an ASSERT, because the next line dereferences m.
                ASSERT_NE(m, nullptr) << lang.code << ".ts lacks QObject/" << key.toStdString();
                EXPECT_TRUE(m->type.isEmpty() && !m->translation.isEmpty()) << key.toStdString();
            }
        }
    }
}

// A count the code puts into a text must have its place in every language.
TEST(TranslationFiles, EveryLanguageKeepsTheSamePlaceholders)
{
    std::vector<tqtest::TsCatalog> files;
    for (const Language& lang : kLanguages)
        files.push_back(load(lang.code));
    int withPlaceholder = 0;
    // Walking the reference file is enough here: the first test already demands that the files
    // have equal sets of entries.
    for (const auto& m : files[0].messages)
    {
        const std::set<QString> want = placeholders(m.second.translation);
        withPlaceholder += want.empty() ? 0 : 1;
        for (size_t i = 0; i < files.size(); ++i)
        {
            const Language& lang = kLanguages[i];
            const tqtest::TsMessage* other = files[i].find(m.first.first, m.first.second);
            ASSERT_NE(other, nullptr);
            EXPECT_EQ(placeholders(other->translation), want)
                << lang.code << ": " << m.first.second.toStdString();
        }
    }
    // RetryPin_Left_Num and Pin_Input_Len_Num_Notice carry a count.
    EXPECT_GE(withPlaceholder, 2);
}

TEST(TranslationFiles, ChineseFilesAreInChineseAndTheEnglishOneIsNot)
{
    for (const Language& lang : kLanguages)
    {
        const bool chinese = std::string(lang.code) != "1033";
        // The temporary catalogue lives through the loop because messages is a data member, and
        // binding a reference to a member extends the whole object's life. Behind an accessor
        // function that would not hold.
        for (const auto& m : load(lang.code).messages)
        {
            // A text without letters ("..." on an icon button) has no language.
            const QString& text = m.second.translation;
            if (std::none_of(text.begin(), text.end(), [](QChar c) { return c.isLetter(); }))
                continue;
            // The comparison works both ways: an English text with one Han character fails, and so
            // does a Chinese text of Latin letters alone, such as "OK".
            EXPECT_EQ(hasHan(text), chinese)
                << lang.code << ": " << m.first.second.toStdString() << " = " << text.toStdString();
        }
    }
}

// 1028 is written in traditional characters: ICU's simplified-to-traditional
// transliteration leaves every text as it is, and wherever the simplified
// text has a character of its own the two files differ.
TEST(TranslationFiles, TraditionalFileIsTraditionalAndSimplifiedFileSimplified)
{
    // Probes the transliterator first. Without it transliterate returns empty strings, and each
    // comparison below would blame the translations instead of ICU.
    ASSERT_FALSE(transliterate("Hans-Hant", QString::fromUtf8("密码")).isEmpty())
        << "ICU has no Hans-Hant transliterator";
    tqtest::TsCatalog hans = load("2052");
    tqtest::TsCatalog hant = load("1028");
    int differing = 0;
    for (const auto& m : hans.messages)
    {
        const QString simplified = m.second.translation;
        const tqtest::TsMessage* t = hant.find(m.first.first, m.first.second);
        ASSERT_NE(t, nullptr);
        const QString key = m.first.second;
        EXPECT_EQ(transliterate("Hans-Hant", t->translation), t->translation)
            << "1028 " << key.toStdString() << " has simplified characters";
        EXPECT_EQ(transliterate("Hant-Hans", simplified), simplified)
            << "2052 " << key.toStdString() << " has traditional characters";
        // Texts written alike in both scripts, such as 中文, may be equal in the two files. Only
        // where conversion changes something, as 密码 becomes 密碼, does an equal text mean a copy.
        if (transliterate("Hans-Hant", simplified) != simplified)
        {
            ++differing;
            EXPECT_NE(t->translation, simplified) << key.toStdString() << " copied from 2052";
        }
    }
    // Shows that the check for copied texts ran at least once.
    EXPECT_GT(differing, 0);
}
