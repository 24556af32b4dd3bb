/*
 * Converts between card bytes and the values the token calls hand out, without touching the card.
 * LabelLength holds the blank-trimming rule, which ClearLabelBlanks reuses so that the record and
 * the label call agree on where a label ends. LongLabelPart and ComposeLongLabel are the reading
 * and writing sides of one tag-length-value layout and must change together.
 */
#include "tokeninfo/TokenInfoRecord.h"

#include <cstring>

#include "TQBytes.h"

namespace tokeninfo
{
unsigned long LabelLength(const unsigned char* field, unsigned long len)
{
    if (field == nullptr)
        return 0;
    unsigned long n = len < TQ_TOKEN_LABEL_FIELD ? len : TQ_TOKEN_LABEL_FIELD;
    // "AB" and 30 blanks gives 2. "ABC" and 29 blanks gives 4: the blank at position 3 is odd and
    // follows 'C', so it stays.
    while (n > 0)
    {
        const unsigned long at = n - 1;
        if (field[at] != ' ')
            break;
        if (at % 2 == 1 && field[at - 1] != ' ')
            break;
        --n;
    }
    return n;
}

void ClearLabelBlanks(unsigned char* record)
{
    unsigned long keep = LabelLength(record, TQ_TOKEN_LABEL_FIELD);
    memset(record + keep, 0, TQ_TOKEN_LABEL_FIELD - keep);
}

void ApplyUserPinState(unsigned char* record, const unsigned char* pinRecord)
{
    // The flags are built anew and replace those from the card. A zero in byte 1 alone gives
    // 0x4040C, zeros in both bytes 0xC040C.
    uint32_t flags = static_cast<uint32_t>(TQ_TOKEN_FLAGS_BASE);
    if (pinRecord[1] == 0)
        flags |= static_cast<uint32_t>(TQ_TOKEN_FLAG_PIN_LOCKED);
    if (pinRecord[2] == 0)
        flags |= static_cast<uint32_t>(TQ_TOKEN_FLAG_PIN_TO_BE_CHANGED);
    TQPutLE32(record + TQ_TOKEN_FLAGS_OFFSET, flags);
    TQPutLE32(record + TQ_TOKEN_SESSIONS_OFFSET, 0);
}

bool LongLabelPart(const unsigned char* ext, unsigned long got, const unsigned char** part,
                   unsigned long* partLen)
{
    if (ext == nullptr || got < 2 || ext[0] != TQ_LONG_LABEL_TAG)
        return false;
    unsigned long n = ext[1];
    if (n > TQ_LONG_LABEL_MAX)
        n = TQ_LONG_LABEL_MAX;
    // The length byte comes from the card, so it is cut to the bytes really read: n = 10 with got
    // = 8 gives 6. The subtraction cannot wrap, as got is at least 2 here. The part points into
    // ext and lives only as long as that buffer.
    if (n > got - 2)
        n = got - 2;
    *part = ext + 2;
    *partLen = n;
    return true;
}

unsigned long ComposeLongLabel(const unsigned char* label, unsigned long len,
                               unsigned char out[TQ_LONG_LABEL_BUFFER])
{
    if (label == nullptr || len <= TQ_TOKEN_LABEL_FIELD || len > TQ_LONG_LABEL_MAX_TOTAL)
        return 0;
    memset(out, ' ', TQ_LONG_LABEL_BUFFER);
    out[0] = TQ_LONG_LABEL_TAG;
    out[1] = static_cast<unsigned char>(len - TQ_TOKEN_LABEL_FIELD);
    memcpy(out + 2, label + TQ_TOKEN_LABEL_FIELD, len - TQ_TOKEN_LABEL_FIELD);
    // This is the tag, the length byte and len - 32 label bytes: a label of 40 gives 10, and the
    // longest, 287, gives 257, within the 260-byte buffer.
    return len - 30;
}

bool SerialFromAttribute(const unsigned char* attr, unsigned long attrLen,
                         char out[TQ_ATTR_SERIAL_DIGITS + 1])
{
    static const char digits[] = "0123456789ABCDEF";
    if (attr == nullptr || attrLen < TQ_ATTR_SERIAL_DIGITS / 2)
        return false;
    const unsigned char* tail = attr + attrLen - TQ_ATTR_SERIAL_DIGITS / 2;
    for (int i = 0; i < TQ_ATTR_SERIAL_DIGITS / 2; ++i)
    {
        out[2 * i] = digits[tail[i] >> 4];
        out[2 * i + 1] = digits[tail[i] & 0x0F];
    }
    out[TQ_ATTR_SERIAL_DIGITS] = '\0';
    return true;
}
}  // namespace tokeninfo
