// libFuzzer target: the display list a transaction window is given (the
// token kernel's list behind the flows' encoding byte). An accepted list has
// items, each read from inside the list; GBK items go through the
// conversion the window uses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "TextConvert.h"
#include "TransList.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    p11ui::TransList list;
    const int r = p11ui::ReadTransList(data, size, &list);
    if (r != 0)
    {
        if (!list.items.empty() || (r != 1 && r != 2))
            abort();
        return 0;
    }
    size_t text = 0;
    for (const p11ui::TransItem& item : list.items)
    {
        text += item.name.size() + item.value.size() + 1;
        if (list.gbk)
        {
            p11ui::GbkTextToUtf8(item.name);
            p11ui::GbkTextToUtf8(item.value);
        }
    }
    // Items, their NULs and the closing NUL lie in the item area.
    if (list.items.empty() || text + 1 + 14 > size)
        abort();
    return 0;
}
