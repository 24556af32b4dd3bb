// The token information record of card file 0001 (a PKCS#11 CK_TOKEN_INFO
// with 4-byte integers, 160 bytes), the long-label extension of file 000B, and
// the serial text made from a key's attribute record. Plain functions over
// bytes read from the card: every length is checked against what was read.
#ifndef TQ_TOKEN_INFO_RECORD_H
#define TQ_TOKEN_INFO_RECORD_H

#define TQ_TOKEN_INFO_LEN        160
#define TQ_TOKEN_LABEL_FIELD     32
#define TQ_TOKEN_SERIAL_OFFSET   80
#define TQ_TOKEN_SERIAL_FIELD    16
#define TQ_TOKEN_FLAGS_OFFSET    96
#define TQ_TOKEN_SESSIONS_OFFSET 100

// Flags of GetTokenInfo: login required, user PIN initialised, token
// initialised; the user PIN locked; the user PIN to be changed.
#define TQ_TOKEN_FLAGS_BASE             0x40CUL
#define TQ_TOKEN_FLAG_PIN_LOCKED        0x40000UL
#define TQ_TOKEN_FLAG_PIN_TO_BE_CHANGED 0x80000UL

// The long-label file: the extension at offset 8, [0x02][n][n bytes].
#define TQ_LONG_LABEL_OFFSET 8
#define TQ_LONG_LABEL_READ   34
#define TQ_LONG_LABEL_TAG    0x02
#define TQ_LONG_LABEL_MAX    32
#define TQ_LONG_LABEL_BUFFER 260
// The longest label the extension's length byte can tell (32 + 255 bytes).
#define TQ_LONG_LABEL_MAX_TOTAL 287

// Serial text from the attribute record: 12 hexadecimal digits and a NUL.
#define TQ_ATTR_SERIAL_DIGITS 12

namespace tokeninfo
{
// The label's length in a field of len bytes (at most 32 are looked at):
// walking back from the last byte, a blank at an even position always goes,
// one at an odd position only when the byte before it is a blank too; the
// walk stops at the first byte that stays.
unsigned long LabelLength(const unsigned char* field, unsigned long len);

// The same walk over the 32-byte label field of a whole record, writing NUL
// bytes over the blanks it drops.
void ClearLabelBlanks(unsigned char* record);

// The flags of the record from the user PIN's 6-byte information record:
// 0x40C, with 0x40000 when its byte 1 is 0 and 0x80000 when its byte 2 is 0;
// the maximum session count after them becomes 0.
void ApplyUserPinState(unsigned char* record, const unsigned char* pinRecord);

// The label bytes the extension read from 000B carries: got bytes read; true
// with *part and *partLen when it begins 0x02 n (n at most 32 and within got).
bool LongLabelPart(const unsigned char* ext, unsigned long got, const unsigned char** part,
                   unsigned long* partLen);

// What SetTokenLabel writes at offset 8 of 000B for a label of len bytes
// (33 to 287): 0x02, len - 32 and the bytes from 32 on, in a buffer of
// blanks; the result is the count to write (len - 30), 0 for another len.
unsigned long ComposeLongLabel(const unsigned char* label, unsigned long len,
                               unsigned char out[TQ_LONG_LABEL_BUFFER]);

// The last 6 attribute bytes as 12 upper-case hexadecimal digits and a NUL;
// false when the record is shorter than 6 bytes.
bool SerialFromAttribute(const unsigned char* attr, unsigned long attrLen,
                         char out[TQ_ATTR_SERIAL_DIGITS + 1]);
}  // namespace tokeninfo

#endif
