// Sequences of package calls: form items, files, text codes, the splitter,
// clearing. After every call the package is none or reads back as its three
// blocks, each within its limit, the form entries matching the items added;
// the attach flags never pass 128 and the splitter stays within 127.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzInput.h"
#include "KfbResultCodes.h"
#include "TransactionPackage.h"

namespace
{
uint64_t Decimal(const std::string& s, size_t at, size_t n)
{
    if (at + n > s.size())
        abort();
    uint64_t v = 0;
    for (size_t i = at; i < at + n; ++i)
    {
        if (s[i] < '0' || s[i] > '9')
            abort();
        v = v * 10 + static_cast<uint64_t>(s[i] - '0');
    }
    return v;
}

// The package read back: head, file and form blocks, nothing after them;
// forms: the number of form items it must hold, or -1 when not known.
void CheckPackage(const std::string& p, long forms)
{
    if (p.empty())
        return;
    if (p.compare(0, 18, "020000000000000004") != 0 || p.size() < 22)
        abort();
    const char c0 = p[18], c3 = p[21];
    if (c0 < '1' || c0 > '3' || c3 < '1' || c3 > '3')
        abort();
    size_t at = 22;
    for (const char* tag : {"01", "00"})
    {
        if (p.compare(at, 2, tag) != 0)
            abort();
        uint64_t len = Decimal(p, at + 2, 16);
        if (len > kfb::TransactionPackage::kBlockLimit || at + 18 + len > p.size())
            abort();
        if (tag[1] == '0')
        {
            // Form entries: two halves per item.
            size_t e = at + 18, end = at + 18 + len, items = 0;
            while (e < end)
            {
                for (char half : {'N', 'V'})
                {
                    if ((p[e] != 'S' && p[e] != 'D') || p[e + 1] != half)
                        abort();
                    e += 4 + 4 + Decimal(p, e + 4, 4);
                }
                ++items;
            }
            if (e != end || items == 0 || (forms >= 0 && static_cast<long>(items) != forms))
                abort();
        }
        at += 18 + len;
    }
    if (at != p.size())
        abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in(data, size);
    kfb::TransactionPackage p;
    size_t forms = 0, tried = 0;  // since the items were cleared
    // The package that clearing the items alone leaves in place.
    std::string kept;
    while (!in.Empty())
    {
        int rc = KFB_OK;
        switch (in.Byte() % 7)
        {
            case 0:
            {
                std::string number = in.Text(4), name = in.Text(1100), value = in.Text(1100);
                char flag = static_cast<char>(in.Byte());
                // Lengths may say less than the texts hold, never more.
                rc = p.AddFormItem(flag, number.c_str(), static_cast<int>(number.size()),
                                   name.c_str(), static_cast<int>(name.size()), value.c_str(),
                                   static_cast<int>(value.size()));
                if (tried >= kfb::TransactionPackage::kSlots)
                {
                    if (rc != KFB_ERR_TOO_LONG)
                        abort();
                }
                else
                {
                    ++tried;
                    if (rc != KFB_ERR_PARAM)
                        ++forms;
                }
                break;
            }
            case 1:
            {
                std::string name = in.Text(1100), content = in.Text(1100);
                rc = p.AddFile(name.data(), static_cast<int>(name.size()), content.data(),
                               static_cast<int>(content.size()));
                break;
            }
            case 2:
                p.SetTextCode(static_cast<long>(static_cast<int32_t>(in.Number(4))));
                rc = p.Build();
                break;
            case 3:
            {
                std::string s = in.Text(300);
                p.SetSplitter(s.c_str(), static_cast<int>(in.Number(2)));
                if (p.Splitter().empty() || p.Splitter().size() > 127)
                    abort();
                break;
            }
            case 4:
                p.Clear();
                forms = tried = 0;
                kept.clear();
                if (!p.AttachFlags().empty() || !p.Package().empty())
                    abort();
                break;
            case 5:
                p.ClearItems();
                forms = tried = 0;
                kept = p.Package();
                break;
            default:
            {
                std::string name = in.Text(40), content = in.Text(40);
                rc = p.SetFile(in.Byte(), name.data(), static_cast<int>(name.size()),
                               content.data(), static_cast<int>(content.size()));
                break;
            }
        }
        switch (rc)
        {
            case KFB_OK:
            case KFB_ERR_PARAM:
            case KFB_ERR_PACKAGE_INCOMPLETE:
            case KFB_ERR_TOO_LONG:
            case KFB_ERR_HASH_NAME:
                break;
            default:
                abort();
        }
        if (p.AttachFlags().size() > kfb::TransactionPackage::kSlots)
            abort();
        const bool stale = !kept.empty() && p.Package() == kept;
        CheckPackage(p.Package(), stale ? -1 : static_cast<long>(forms));
    }
    return 0;
}
