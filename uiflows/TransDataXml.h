// The structural check of transaction data given as XML: a root with groups,
// at least one group "S", each group holding 3 "I" and 4 "V", every "I" with
// one "D" and every "V" with one at most. The text is parsed with TinyXML;
// nothing of it is kept.
#ifndef TQ_UIFLOWS_TRANS_DATA_XML_H
#define TQ_UIFLOWS_TRANS_DATA_XML_H

#include <cstddef>

// At most len bytes of data are read (up to a NUL). 0 accepted, 0x10000001
// otherwise.
unsigned long TQParseTransData(const char* data, unsigned long len);
// The display language of a root "R" from its xml:lang attribute: 2052 "zh",
// 2057 "en", 3 any other value; langOut is unchanged without it. 0, or
// 0x10000001 (no data, no langOut, not XML, another root).
unsigned long TQGetTransDataDisplayLang(const char* data, unsigned long len,
                                        unsigned long* langOut);

namespace tqflows
{
// The deepest element nesting TinyXML reaches parsing text (the root is
// depth 1), found before TinyXML sees the text, with a recursion of at most
// limit levels: true when the text scans whole as TinyXML parses it and no
// element lies deeper than limit; false for a text TinyXML would not take
// whole, one it reads in a way the scan does not follow, or one nested
// deeper. *depth: the deepest element seen (limit + 1 for one nested
// deeper).
bool transXmlDepth(const char* text, size_t limit, size_t* depth);

// How deep the check lets a document nest: a transaction needs 4.
const size_t kTransXmlMaxDepth = 16;
}  // namespace tqflows

#endif
