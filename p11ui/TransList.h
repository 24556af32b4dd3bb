// The display list of a transaction window, read without GTK: its encoding
// byte, its items split into name and value, and which items are bold.
#ifndef TQ_P11UI_TRANS_LIST_H
#define TQ_P11UI_TRANS_LIST_H

#include <string>
#include <vector>

namespace p11ui
{
struct TransItem
{
    std::string name;   // up to and including the first ':'
    std::string value;  // the rest (empty without ':')
    bool bold = false;
};

struct TransList
{
    bool gbk = false;  // encoding byte 1: the items are GBK text
    std::vector<TransItem> items;
};

// TQ_P11UI_CLOSED (0) with the list read into out, TQ_P11UI_BAD_LIST when
// the list is malformed, TQ_P11UI_EMPTY_LIST when it holds no item.
int ReadTransList(const unsigned char* list, unsigned long listLen, TransList* out);
}  // namespace p11ui

#endif
