/*
 * Collects form items and files and serialises them into one text package of three blocks: head,
 * files, forms. Adding an item or a file rebuilds the whole package, and a failed build leaves it
 * empty, so a partial one is not kept. A refused form item blocks building until the items are
 * cleared, while a flag per attempt records which ones were refused. One shared object holds this
 * state between calls, so a new page has to start by clearing it.
 */
#include "TransactionPackage.h"

#include <cstdio>
#include <cstring>

#include "KfbResultCodes.h"

namespace kfb
{
namespace
{
// The head block's length field, 16 digits like the others, for its fixed four-digit code.
const char kHeadLength[] = "0000000000000004";
const size_t kLengthDigits = 16;

// n as exactly `digits` decimal digits; the callers keep n below 10^digits.
std::string Digits(size_t n, int digits)
{
    // Room for 16 digits and the terminator. The width only pads: a larger n is written in full,
    // not cut.
    char b[24];
    snprintf(b, sizeof b, "%0*zu", digits, n);
    return b;
}

std::string Block(const char* tag, const std::string& entries)
{
    // Tag, 16-digit length, entries: 22 bytes of form entries under "00" begin with
    // "000000000000000022".
    return tag + Digits(entries.size(), kLengthDigits) + entries;
}

// A text of the caller's: present, of a positive length, not beginning with
// a NUL.
bool Given(const char* s, int len)
{
    // The length is tested before s[0] is read.
    return s != nullptr && len > 0 && s[0] != '\0';
}

// An item number: 1 or 2 decimal digits.
bool ItemNumber(const char* s, int len, int* number)
{
    if (s == nullptr || len < 1 || len > 2)
        return false;
    *number = 0;
    // "7" and "07" both give 7, which FormBlock writes as "07".
    for (int i = 0; i < len; ++i)
    {
        if (s[i] < '0' || s[i] > '9')
            return false;
        *number = *number * 10 + (s[i] - '0');
    }
    return true;
}

bool CodeDigit(char c)
{
    return c >= '1' && c <= '3';
}
}  // namespace

int TransactionPackage::Refuse()
{
    // ClearItems resets m_tried but keeps the flags, so after it the old flags are overwritten
    // slot by slot; beyond them a new one is appended.
    if (m_tried < m_attachFlags.size())
        m_attachFlags[m_tried] = '1';
    else
        m_attachFlags.push_back('1');
    ++m_tried;
    ++m_refused;
    // No package stands for the page's items any more.
    m_package.clear();
    return KFB_ERR_PARAM;
}

int TransactionPackage::AddFormItem(char flag, const char* number, int numberLen, const char* name,
                                    int nameLen, const char* value, int valueLen)
{
    if (m_tried >= kSlots)
        return KFB_ERR_TOO_LONG;
    int n = 0;
    if (!Given(number, numberLen) || !Given(name, nameLen) || !Given(value, valueLen) ||
        !ItemNumber(number, numberLen, &n))
        return Refuse();
    // The item is stored before Build runs, so it stays and counts as accepted even when Build
    // then fails, for instance on the text code.
    m_forms.push_back({flag == '1', n, std::string(name, static_cast<size_t>(nameLen)),
                       std::string(value, static_cast<size_t>(valueLen))});
    if (m_tried < m_attachFlags.size())
        m_attachFlags[m_tried] = '0';
    else
        m_attachFlags.push_back('0');
    ++m_tried;
    return Build();
}

int TransactionPackage::SetFile(size_t index, const char* name, int nameLen, const char* content,
                                int contentLen)
{
    if (!Given(name, nameLen) || !Given(content, contentLen) || index > m_files.size())
        return KFB_ERR_PARAM;
    if (static_cast<size_t>(nameLen) > kBlockLimit ||
        static_cast<size_t>(contentLen) > kBlockLimit || index >= kSlots)
        return KFB_ERR_TOO_LONG;
    FileItem f{std::string(name, static_cast<size_t>(nameLen)),
               std::string(content, static_cast<size_t>(contentLen))};
    // An index equal to the count appends and a smaller one replaces; larger ones were refused
    // above, so no gaps arise. The package is not rebuilt here.
    if (index == m_files.size())
        m_files.push_back(f);
    else
        m_files[index] = f;
    return KFB_OK;
}

int TransactionPackage::AddFile(const char* name, int nameLen, const char* content, int contentLen)
{
    // A file added before any form item is kept, although Build returns
    // KFB_ERR_PACKAGE_INCOMPLETE; the next accepted form item builds a package that includes it.
    int rc = SetFile(m_files.size(), name, nameLen, content, contentLen);
    return rc == KFB_OK ? Build() : rc;
}

int TransactionPackage::HeadBlock(std::string* out) const
{
    // "%04d" of a code beyond four digits would pass the digit test with
    // five; only codes of four digits at most are codes.
    if (m_textCode < 0 || m_textCode > 9999)
        return KFB_ERR_HASH_NAME;
    std::string code = Digits(static_cast<size_t>(m_textCode), 4);
    // The first and last digits must be 1 to 3 and the middle two are free: 1001 passes, while 7
    // becomes "0007" and is refused.
    if (!CodeDigit(code[0]) || !CodeDigit(code[3]))
        return KFB_ERR_HASH_NAME;
    *out = std::string("02") + kHeadLength + code;
    return KFB_OK;
}

int TransactionPackage::FileBlock(std::string* out) const
{
    // entries never exceeds kBlockLimit, so the subtraction below cannot wrap. The 16 stands for
    // the two 8-digit length fields of an entry.
    std::string entries;
    for (const FileItem& f : m_files)
    {
        // Checked before anything is written: the fields stay in range.
        if (16 + f.name.size() + f.content.size() > kBlockLimit - entries.size())
            return KFB_ERR_TOO_LONG;
        entries += Digits(f.name.size() + 8, 8) + Digits(f.name.size(), 8) + f.name + f.content;
    }
    *out = Block("01", entries);
    return KFB_OK;
}

int TransactionPackage::FormBlock(std::string* out) const
{
    if (m_refused > 0 || m_forms.empty())
        return KFB_ERR_PACKAGE_INCOMPLETE;
    std::string entries;
    for (const FormItem& f : m_forms)
    {
        // Each half has eight bytes of its own: S or D, N or V, two digits of number, four of
        // length. Flag '1', number 3, name "Acct" and value "12" give "SN030004Acct" and
        // "SV03000212", 16 + 4 + 2 = 22 bytes.
        if (2 * 8 + f.name.size() + f.value.size() > kBlockLimit - entries.size())
            return KFB_ERR_TOO_LONG;
        const std::string sd = f.s ? "S" : "D";
        const std::string number = Digits(static_cast<size_t>(f.number), 2);
        entries += sd + "N" + number + Digits(f.name.size(), 4) + f.name;
        entries += sd + "V" + number + Digits(f.value.size(), 4) + f.value;
    }
    *out = Block("00", entries);
    return KFB_OK;
}

int TransactionPackage::Build()
{
    std::string head, files, forms;
    // The first block that fails decides the result, and later ones are not built.
    int rc = HeadBlock(&head);
    if (rc == KFB_OK)
        rc = FileBlock(&files);
    if (rc == KFB_OK)
        rc = FormBlock(&forms);
    // A package that no longer holds every item is none: it must not be
    // signed in their place.
    m_package = rc == KFB_OK ? head + files + forms : std::string();
    return rc;
}

// Leaves the attach flags and the last built package in place, so both can still be read
// afterwards; Clear drops them too.
void TransactionPackage::ClearItems()
{
    m_forms.clear();
    m_files.clear();
    m_tried = 0;
    m_refused = 0;
}

// The text code and the splitter are settings and survive.
void TransactionPackage::Clear()
{
    ClearItems();
    m_attachFlags.clear();
    m_package.clear();
}

void TransactionPackage::SetSplitter(const char* text, int len)
{
    m_splitter.clear();
    if (text != nullptr && len > 0 && text[0] != '\0')
    {
        size_t n =
            static_cast<size_t>(len) < kSplitterMax ? static_cast<size_t>(len) : kSplitterMax;
        // Stops at a NUL inside the given length, so the text need not be terminated.
        m_splitter.assign(text, strnlen(text, n));
    }
    else
        m_splitter = "|";
}

const std::string& TransactionPackage::Splitter()
{
    // Covers a splitter that was never set; filling it in here is why this getter is not const.
    if (m_splitter.empty())
        m_splitter = "|";
    return m_splitter;
}

TransactionPackage& Package()
{
    // Every caller gets the same object, created on first use. The language guards only its
    // construction, so concurrent use needs a lock outside.
    static TransactionPackage package;
    return package;
}
}  // namespace kfb
