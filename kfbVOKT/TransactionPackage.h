// The transaction package a bank page assembles item by item for the holder
// to confirm on the key: form items, files and a text code, rebuilt after
// every change into the byte string the token kernel reads. One object per
// process holds it all, with the attach flags and the DN splitter the pages
// keep here.
#ifndef KFB_TRANSACTION_PACKAGE_H
#define KFB_TRANSACTION_PACKAGE_H

#include <cstddef>
#include <string>
#include <vector>

namespace kfb
{
class TransactionPackage
{
public:
    static const size_t kSlots = 128;        // form items tried, file items
    static const size_t kBlockLimit = 1024;  // a file or form block, a file's content
    static const size_t kSplitterMax = 127;

    // A form item: flag '1' marks it S. Refused (attach flag "1", 105) when a
    // text is missing or empty or the number is not 1 or 2 decimal digits;
    // 1002 with nothing recorded past the 128th. Else the builder's code.
    int AddFormItem(char flag, const char* number, int numberLen, const char* name, int nameLen,
                    const char* value, int valueLen);
    // A file item of a name and a content: 105 for a missing or empty one,
    // 1002 for one above 1024 bytes or past the 128th. Else the builder's code.
    int AddFile(const char* name, int nameLen, const char* content, int contentLen);
    // The file item of that index replaced, or the next one: 0, 105 for
    // another index or a missing or empty text, 1002 as above. No rebuild.
    int SetFile(size_t index, const char* name, int nameLen, const char* content, int contentLen);
    bool FilesFull() const { return m_files.size() >= kSlots; }

    // Rebuilds the package: 0, 1009 (text code), 1001 (no form item or a
    // refused one), 1002 (a block above 1024 bytes).
    int Build();
    // The package's three blocks, each with its tag and length: 0 or the
    // builder's code for that block.
    int HeadBlock(std::string* out) const;
    int FileBlock(std::string* out) const;
    int FormBlock(std::string* out) const;

    // The last package built; empty when there is none.
    const std::string& Package() const { return m_package; }
    // "0" for every form item added, "1" for every one refused, in order.
    const std::string& AttachFlags() const { return m_attachFlags; }

    // Every item, the counts, the attach flags and the package; the text code
    // and the splitter stay.
    void Clear();
    // The items and counts only.
    void ClearItems();

    void SetTextCode(long code) { m_textCode = code; }
    void SetSplitter(const char* text, int len);
    // "|" while none is set.
    const std::string& Splitter();

private:
    struct FormItem
    {
        bool s;
        int number;
        std::string name, value;
    };
    struct FileItem
    {
        std::string name, content;
    };
    int Refuse();

    std::vector<FormItem> m_forms;
    std::vector<FileItem> m_files;
    std::string m_attachFlags;
    size_t m_tried = 0;  // form items tried since the items were cleared
    size_t m_refused = 0;
    long m_textCode = 1001;
    std::string m_package;
    std::string m_splitter;
};

// The process's package.
TransactionPackage& Package();
}  // namespace kfb

#endif
