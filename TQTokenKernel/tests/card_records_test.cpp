// The records the kernel reads from the card and writes back: the token
// information record and its label field, the long-label extension, the
// serial text of an attribute record, container records and the PIN record.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "container/ContainerRecord.h"
#include "pin/PinRecord.h"
#include "tokeninfo/TokenInfoRecord.h"

namespace
{
using Bytes = std::vector<unsigned char>;

Bytes Text(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

// A 32-byte label field: the text, then blanks.
Bytes Field(const Bytes& text)
{
    // The field is 32 bytes long whatever the text, so the text must not be longer than that or
    // the copy would run past the end.
    Bytes f(32, ' ');
    std::copy(text.begin(), text.end(), f.begin());
    return f;
}

// Each unit goes out low byte first, so U+4E20 becomes 20 4E. The order decides which cases below
// have a blank at an even or an odd position.
Bytes Utf16(const std::u16string& s)
{
    Bytes out;
    for (char16_t c : s)
    {
        out.push_back(static_cast<unsigned char>(c));
        out.push_back(static_cast<unsigned char>(c >> 8));
    }
    return out;
}

TEST(TokenInfoRecord, LabelLengthWalksBackTwoBytesAtATime)
{
    // A pair goes only when both of its bytes are blanks. In "abc" the last pair kept is "c" and a
    // blank, which gives 4 and not 3; looking at single bytes would cut UTF-16 characters such as
    // 20 4E or 00 20 in half.
    struct Case
    {
        const char* what;
        Bytes field;
        unsigned long read;
        unsigned long length;
    } cases[] = {
        {"two letters, 30 blanks", Field(Text("ab")), 32, 2},
        {"three letters, 29 blanks: the odd blank after a letter stays", Field(Text("abc")), 32, 4},
        {"all blanks", Field(Bytes()), 32, 0},
        {"no blank", Bytes(32, 'x'), 32, 32},
        {"UTF-16LE KEYSIM 0001", Field(Utf16(u"KEYSIM 0001")), 32, 22},
        {"Chinese UTF-16LE", Field(Utf16(u"中文标签")), 32, 8},
        {"a character whose low byte is a blank (U+4E20)", Field(Utf16(u"a\u4E20")), 32, 4},
        {"a character whose high byte is a blank (U+2000) stays", Field(Utf16(u"a\u2000")), 32, 4},
        {"one whose both bytes are blanks (U+2020) goes with them", Field(Utf16(u"a\u2020")), 32,
         2},
        {"a short read", Field(Text("abcd")), 10, 4},
        {"nothing read", Field(Text("abcd")), 0, 0},
        {"longer than the field: 32 bytes looked at", Bytes(40, 'y'), 40, 32},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tokeninfo::LabelLength(c.field.data(), c.read), c.length) << c.what;
    EXPECT_EQ(tokeninfo::LabelLength(nullptr, 32), 0u);
}

TEST(TokenInfoRecord, ClearLabelBlanksWritesNulsOverWhatGoes)
{
    Bytes record(160, 0x5A);
    Bytes label = Field(Text("abc"));
    std::copy(label.begin(), label.end(), record.begin());
    // The length found for "abc" is 4, so the blank at index 3 survives and NULs start at index 4.
    // The 5A filler shows a write beyond the 32 bytes.
    tokeninfo::ClearLabelBlanks(record.data());
    Bytes expect = Text("abc ");
    expect.resize(32, 0);
    EXPECT_EQ(Bytes(record.begin(), record.begin() + 32), expect);
    EXPECT_EQ(Bytes(record.begin() + 32, record.end()), Bytes(128, 0x5A)) << "only the label field";
}

TEST(TokenInfoRecord, FlagsFollowTheUserPinRecord)
{
    // The bits follow two bytes of the PIN record: 0x40000 is added when byte 1 is 0 and 0x80000
    // when byte 2 is 0, so {10, 0, 0, ...} gives 0x40C + 0xC0000 = 0xC040C. 0x10 in byte 1 is not
    // 0, although its low nibble is.
    struct Case
    {
        Bytes pin;
        uint32_t flags;
    } cases[] = {
        {{10, 10, 1, 0, 0, 1}, 0x40C},   {{10, 0, 5, 0, 0, 1}, 0x4040C},
        {{10, 3, 0, 0, 0, 1}, 0x8040C},  {{10, 0, 0, 0, 0, 1}, 0xC040C},
        {{15, 0x10, 1, 0, 0, 1}, 0x40C},  // the whole byte 1 decides the lock
    };
    for (const Case& c : cases)
    {
        // The filler has bits set in the flag bytes, so flags merged into the old value instead of
        // replacing it would fail the comparison.
        Bytes record(160, 0xEE);
        tokeninfo::ApplyUserPinState(record.data(), c.pin.data());
        // The flags are stored low byte first. The top byte is widened before the shift, because
        // shifted as an int a value from 80 hex up would reach the sign bit.
        uint32_t flags =
            record[96] | record[97] << 8 | record[98] << 16 | uint32_t(record[99]) << 24;
        EXPECT_EQ(flags, c.flags);
        EXPECT_EQ(Bytes(record.begin() + 100, record.begin() + 104), Bytes(4, 0))
            << "the maximum session count becomes 0";
        EXPECT_EQ(Bytes(record.begin() + 104, record.end()), Bytes(56, 0xEE));
        EXPECT_EQ(Bytes(record.begin(), record.begin() + 96), Bytes(96, 0xEE));
    }
}

TEST(TokenInfoRecord, LongLabelExtension)
{
    // Byte 0 must be 2, byte 1 announces the length, and the text follows. The part is the
    // smallest of the announced length, 32 and the bytes read minus 2: {2, 9, 'a', 'b', 'c'} with
    // 5 read gives 3. An announced length of 0 is still an extension, whereas a single byte is
    // not.
    struct Case
    {
        const char* what;
        Bytes ext;
        unsigned long got;
        bool ok;
        Bytes part;
    } cases[] = {
        {"eight bytes", Bytes{2, 8, 1, 2, 3, 4, 5, 6, 7, 8, ' ', ' '}, 12, true,
         Bytes{1, 2, 3, 4, 5, 6, 7, 8}},
        {"no extension", Bytes(34, ' '), 34, false, Bytes()},
        {"more than 32 announced",
         []
         {
             Bytes b(34, 'z');
             b[0] = 2;
             b[1] = 40;
             return b;
         }(),
         34, true, Bytes(32, 'z')},
        {"more announced than read", Bytes{2, 9, 'a', 'b', 'c'}, 5, true, Text("abc")},
        {"one byte read", Bytes{2}, 1, false, Bytes()},
        {"empty", Bytes{2, 0}, 2, true, Bytes()},
    };
    for (const Case& c : cases)
    {
        const unsigned char* part = nullptr;
        // The odd start value makes a call that reports success without setting the length fail
        // the comparison.
        unsigned long n = 99;
        ASSERT_EQ(tokeninfo::LongLabelPart(c.ext.data(), c.got, &part, &n), c.ok) << c.what;
        if (c.ok)
        {
            EXPECT_EQ(Bytes(part, part + n), c.part) << c.what;
        }
    }
}

TEST(TokenInfoRecord, ComposeLongLabel)
{
    Bytes label(40);
    for (size_t i = 0; i < label.size(); ++i)
        label[i] = static_cast<unsigned char>(0x41 + i);
    unsigned char out[TQ_LONG_LABEL_BUFFER];
    // The first 32 bytes belong to the ordinary label field; the extension holds the other 40 - 32
    // = 8 behind its mark and length byte, which makes 10.
    ASSERT_EQ(tokeninfo::ComposeLongLabel(label.data(), 40, out), 10u);
    Bytes expect(label.begin() + 30, label.end());  // two bytes of room, then the last 8
    expect[0] = 0x02;
    expect[1] = 0x08;
    EXPECT_EQ(Bytes(out, out + 10), expect);
    EXPECT_EQ(Bytes(out + 10, out + TQ_LONG_LABEL_BUFFER), Bytes(TQ_LONG_LABEL_BUFFER - 10, ' '));

    Bytes longest(TQ_LONG_LABEL_MAX_TOTAL, 'q');
    // 257 is 2 + 255, the largest length that one byte can announce. One more byte of label would
    // need 256, so the result is 0.
    ASSERT_EQ(tokeninfo::ComposeLongLabel(longest.data(), TQ_LONG_LABEL_MAX_TOTAL, out), 257u);
    EXPECT_EQ(out[1], 255);
    Bytes tooLong(TQ_LONG_LABEL_MAX_TOTAL + 1, 'q');
    EXPECT_EQ(tokeninfo::ComposeLongLabel(tooLong.data(), TQ_LONG_LABEL_MAX_TOTAL + 1, out), 0u)
        << "the length byte cannot tell it";
    EXPECT_EQ(tokeninfo::ComposeLongLabel(label.data(), 32, out), 0u) << "no extension needed";
}

TEST(TokenInfoRecord, SerialFromTheAttributeRecord)
{
    const unsigned char attr[] = {0x3B, 0xFF, 0x77, 0x01, 0x02, 0x0A, 0x0B, 0xC0, 0xFF};
    char text[TQ_ATTR_SERIAL_DIGITS + 1];
    // The filler leaves no NUL behind the digits, so the string comparison also proves that the
    // function ends the text itself.
    memset(text, 'x', sizeof text);
    ASSERT_TRUE(tokeninfo::SerialFromAttribute(attr, sizeof attr, text));
    EXPECT_STREQ(text, "01020A0BC0FF");
    // The serial is the six bytes from index 3, twelve digits, so a record of 5 bytes ends before
    // it is complete.
    EXPECT_FALSE(tokeninfo::SerialFromAttribute(attr, 5, text));
    EXPECT_FALSE(tokeninfo::SerialFromAttribute(nullptr, 9, text));
}

// Builds the expected bytes independently of ContainerRecord: a 256-byte name field, then 4-byte
// words, low byte first. 256 + 6 * 4 = 280, so at most six words fit.
Bytes RecordBytes(const std::string& name, const std::vector<uint32_t>& words)
{
    Bytes r(280, 0);
    std::copy(name.begin(), name.end(), r.begin());
    for (size_t w = 0; w < words.size(); ++w)
        for (int i = 0; i < 4; ++i)
            r[256 + 4 * w + i] = static_cast<unsigned char>(words[w] >> (8 * i));
    return r;
}

TEST(ContainerRecord, FieldsAndBytes)
{
    // The attribute is not set here, so the 0x2A1F0000 expected as the first word has to come from
    // a new record's default.
    ContainerRecord c;
    c.name = "{A-container}";
    c.type = 2;
    c.status = 4;
    c.signIndex = 3;
    c.exchgIndex = 0xFFFFFFFF;
    c.caCertIndex = 0x01020304;
    // The filler shows that Compose writes each of the 280 bytes, the unused rest of the name
    // included.
    Bytes out(280, 0xEE);
    c.Compose(out.data());
    Bytes expect = RecordBytes("{A-container}", {0x2A1F0000, 2, 4, 3, 0xFFFFFFFF, 0x01020304});
    EXPECT_EQ(out, expect);

    ContainerRecord back = ContainerRecord::Parse(expect.data());
    EXPECT_EQ(back.name, "{A-container}");
    EXPECT_EQ(back.attribute, 0x2A1F0000u);
    EXPECT_EQ(back.type, 2u);
    EXPECT_EQ(back.status, 4u);
    EXPECT_EQ(back.signIndex, 3u);
    EXPECT_EQ(back.exchgIndex, 0xFFFFFFFFu);
    EXPECT_EQ(back.caCertIndex, 0x01020304u);
    EXPECT_FALSE(back.Free());

    Bytes free(280, 0xFF);
    EXPECT_TRUE(ContainerRecord::Parse(free.data()).Free());
    EXPECT_EQ(ContainerRecord::Parse(free.data()).name.size(), 255u)
        << "a name without NUL ends after 255 bytes";
}

TEST(ContainerRecord, NamesAtTheEdgeOfTheField)
{
    // The field has 256 bytes and its last one stays a NUL, so names of 256 and 400 are cut to
    // 255, while 255 still fits whole.
    struct Case
    {
        size_t length;
        size_t kept;
    } cases[] = {{0, 0}, {1, 1}, {254, 254}, {255, 255}, {256, 255}, {400, 255}};
    for (const Case& c : cases)
    {
        ContainerRecord r;
        r.name.assign(c.length, 'n');
        Bytes out(280, 0xEE);
        r.Compose(out.data());
        EXPECT_EQ(Bytes(out.begin(), out.begin() + c.kept), Bytes(c.kept, 'n')) << c.length;
        EXPECT_EQ(Bytes(out.begin() + c.kept, out.begin() + 256), Bytes(256 - c.kept, 0))
            << "NUL and zeros after the name, the last byte of the field a NUL";
        EXPECT_EQ(ContainerRecord::Parse(out.data()).name, std::string(c.kept, 'n'));
    }
}

TEST(PinRecord, WhatTheKernelReads)
{
    // The tries left are the low nibble of byte 1, so 0x1F gives 15, but the lock looks at the
    // whole byte: 0x10 has no tries in the nibble and is not locked. A PIN counts as never changed
    // while byte 2 is 0.
    struct Case
    {
        Bytes record;
        unsigned long tries;
        bool locked, neverChanged;
    } cases[] = {
        {{10, 10, 0, 0, 0, 1}, 10, false, true},  {{10, 9, 1, 0, 0, 1}, 9, false, false},
        {{10, 0, 1, 0, 0, 1}, 0, true, false},    {{15, 0x1F, 1, 0, 0, 1}, 15, false, false},
        {{15, 0x10, 0, 0, 0, 1}, 0, false, true},  // low nibble 0, but not locked
    };
    for (const Case& c : cases)
    {
        PinRecord r;
        ASSERT_TRUE(r.Take(c.record.data(), 6));
        EXPECT_EQ(r.TriesLeft(), c.tries);
        EXPECT_EQ(r.Locked(), c.locked);
        EXPECT_EQ(r.NeverChanged(), c.neverChanged);
    }
    PinRecord r;
    const unsigned char five[5] = {1, 2, 3, 4, 5};
    EXPECT_FALSE(r.Take(five, 5));
    EXPECT_FALSE(r.Take(nullptr, 6));
}
}  // namespace
