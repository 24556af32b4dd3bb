// The display list of a program-1801 transaction: the items of its XML that
// the host's confirmation window shows, with the ones the second element
// names emphasised.
//
// Layout, lengths big-endian: 00 01, S (2), S bytes of items (each name ":"
// value NUL, then one more NUL), 00 02 00 01, the language byte, 00 03, A (2),
// A bytes of emphasised item numbers (2 each, counting displayed items from
// 1), 00 04 00 01, 02. S + A + 18 bytes in all.
#ifndef TQ_TRAN_DISPLAY_LIST_H
#define TQ_TRAN_DISPLAY_LIST_H

#include <vector>

namespace tranformat
{
// The language byte: 12 for language 2052, else 2.
unsigned char DisplayLanguageByte(unsigned long language);

// At most this many items are emphasised; later ones are shown plainly.
const unsigned long kMaxEmphasised = 254;

// From the FIELD elements between <TRADEDATA> and </TRADEDATA> (tag and
// attribute names in any case; NAME, VALUE and DISPLAYONSCREEN in this
// order, DISPLAYONSCREEN "TRUE" or "FALSE"). False, with out left empty, when
// the markers are missing, an element is malformed, no element is displayed
// or the items do not fit their 16-bit length.
bool BuildDisplayList(const unsigned char* xml, unsigned long xmlLen, const unsigned char* second,
                      unsigned long secondLen, unsigned long language,
                      std::vector<unsigned char>* out);
}  // namespace tranformat

#endif
