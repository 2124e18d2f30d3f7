// The record's small operations and the reply parser: no line needed.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "df_lib.h"

namespace {

// The checksum starts at 0xFF and XORs in each byte, so empty text gives 0xFF itself. For "abc",
// 0x61 ^ 0x62 ^ 0x63 = 0x60, and 0x60 ^ 0xFF = 0x9F.
TEST(Checksum, KnownTextsAndLength) {
    struct Case {
        const char *text;
        byte chk;
        int len;
    } cases[] = {{"", 0xFF, 0}, {"3#e", 0x8A, 3}, {"abc", 0x9F, 3}};
    for (const auto &c : cases) {
        // Starts at -1 so that the 0 expected for the empty text can only come from the call.
        int2 len = -1;
        EXPECT_EQ(c.chk, DfCalcCheckSum(c.text, &len)) << c.text;
        EXPECT_EQ(c.len, len) << c.text;
    }
}

TEST(Checksum, AddChecksumWritesTwoDigitsWithLeadingZero) {
    char buf[16] = "abc";
    // The result is the new length, three characters plus two hex digits, and the digits go into
    // the caller's buffer, which needs room for them and the NUL.
    EXPECT_EQ(5, DfAddChecksum(buf));
    EXPECT_STREQ("abc9F", buf);
    // 0xFF ^ 0xF0 = 0x0F: a checksum below 0x10 keeps its leading zero
    char low[8] = "\xF0";
    EXPECT_EQ(3, DfAddChecksum(low));
    // The literal is split because a hex escape takes every hex digit that follows, so "\xF00F"
    // would be read as one character.
    EXPECT_STREQ("\xF0" "0F", low);
}

TEST(AppendCI, EmptyAndLoggedIn) {
    char buf[64];
    // Both texts come from the global gDF, so it is zeroed first; each is then empty and leaves
    // just its closing CR, two characters in all.
    memset(&gDF, 0, sizeof gDF);
    EXPECT_EQ(2, DfAppendCI(buf));
    EXPECT_STREQ("\r\r", buf);
    strcpy(gDF.nr_kasy, "nr1");
    strcpy(gDF.kasjer, "Kasjer1");
    EXPECT_EQ(12, DfAppendCI(buf));
    EXPECT_STREQ("nr1\rKasjer1\r", buf);
}

// LastSeqErr decides whether there is an error at all: while it is 0, the 42 left in LastSeqErrNo
// is not reported.
TEST(GetLastError, ZeroWhenConfirmedWhateverTheNumber) {
    gDF.LastSeqErr = 0;
    gDF.LastSeqErrNo = 42;
    EXPECT_EQ(0, df_GetLastError());
    gDF.LastSeqErr = 200;
    gDF.LastSeqErrNo = 200;
    EXPECT_EQ(200, df_GetLastError());
}

// A stored sequence as the dispatcher leaves it: text, ESC, NUL.
struct Parsed {
    byte id[2] = {0, 0};
    // Slot 0 holds the count and slots 1 to 15 the values, so 15 parameters fit.
    byte parms[16] = {0};
    byte *data = nullptr;
    // Only the fields after the first need an offset, so 32 entries serve 33 fields.
    word offs[32] = {0};
    // Starts at a value no test expects, so a count of 0 must have been written by the parser.
    byte fields = 0xEE;
    std::vector<byte> buf;

    explicit Parsed(const std::string &text) {
        buf.assign(text.begin(), text.end());
        buf.push_back(0x1B);
        buf.push_back(0);
        // The rest of the buffer is filled with 0xAA, so that a read past the closing NUL does not
        // meet a zero by chance.
        buf.resize(DF_RCVBUF_SIZE, 0xAA);
        // The length passed counts the ESC but not the NUL after it.
        EXPECT_EQ(0, DFPARSESEQ(buf.data(), (word)(text.size() + 1), id, parms, &data, offs, &fields));
    }
    std::string field(int i) const {
        // Offsets count from data, not from the start of the buffer: field 0 is at data itself and
        // field i at offs[i - 1].
        const byte *p = i == 0 ? data : data + offs[i - 1];
        return std::string(reinterpret_cast<const char *>(p));
    }
    std::string ident() const { return std::string(reinterpret_cast<const char *>(id), 2); }
};

// Values are kept as bytes, so 300 becomes 300 - 256 = 44 and -1 becomes 255. A missing number
// counts as 0, even with no ';' at all. A separator at the end of the data opens one more, empty
// field.
TEST(Parse, ParametersIdentifierAndFields) {
    struct Case {
        std::string text;
        std::vector<int> parms;
        std::string ident;
        std::vector<std::string> fields;
    } cases[] = {
        {"#Z", {0}, "#Z", {}},
        {"5#Z", {5}, "#Z", {}},
        {"1;2;3#cabc/def/", {1, 2, 3}, "#c", {"abc", "def", ""}},
        {"1;2;3#cabc/def", {1, 2, 3}, "#c", {"abc", "def"}},
        {";#x", {0, 0}, "#x", {}},
        {"300;-1#a", {44, 255}, "#a", {}},
        {" +7#q", {7}, "#q", {}},
        {"#Za", {0}, "#Z", {}},        // one data character: no fields
        {"#Zab", {0}, "#Z", {"ab"}},   // two: one field
        {"#ga;b\xFF" "c\rd", {0}, "#g", {"a", "b", "c", "d"}},
        {"1$xa#b/c$d", {1}, "$x", {"a#b", "c$d"}},  // the first '#' or '$' is the identifier
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        Parsed p(c.text);
        // Asserted before the loop, since a wrong count would make the values below meaningless.
        ASSERT_EQ(c.parms.size(), p.parms[0]);
        for (size_t i = 0; i < c.parms.size(); ++i) EXPECT_EQ(c.parms[i], p.parms[i + 1]) << i;
        EXPECT_EQ(c.ident, p.ident());
        ASSERT_EQ(c.fields.size(), p.fields);
        for (size_t i = 0; i < c.fields.size(); ++i) EXPECT_EQ(c.fields[i], p.field((int)i)) << i;
    }
}

TEST(Parse, FieldOffsetsPointPastTheTerminators) {
    // In "abc/def/" the second field starts at 4 and the empty third one at 8, just after the last
    // '/'.
    Parsed p("1;2;3#cabc/def/");
    EXPECT_EQ(4, p.offs[0]);
    EXPECT_EQ(8, p.offs[1]);
}

TEST(Parse, TooManyParametersAreDroppedNotWrittenPastTheArray) {
    std::string text;
    // Twenty parameters for 15 slots: 1 to 15 are kept, 16 to 20 are dropped, and the count stops
    // at 15 too.
    for (int i = 1; i <= 20; ++i) text += std::to_string(i) + ";";
    text += "#Z";
    byte guard[32];
    memset(guard, 0x5A, sizeof guard);
    Parsed p(text);
    EXPECT_EQ(15, p.parms[0]);
    EXPECT_EQ(15, p.parms[15]);
    for (byte g : guard) EXPECT_EQ(0x5A, g);
}

TEST(Parse, TooManyFieldsAreCappedAtThirtyThree) {
    std::string text = "#s";
    for (int i = 0; i < 40; ++i) text += "f" + std::to_string(i) + "/";
    Parsed p(text);
    EXPECT_EQ(33, p.fields);
    EXPECT_EQ("f0", p.field(0));
    // The last field kept is found through offs[31], the final entry of the array.
    EXPECT_EQ("f32", p.field(32));
}

TEST(Parse, TextWithoutIdentifier) {
    Parsed p("12;34;56");
    EXPECT_EQ(0, p.id[0]);
    EXPECT_EQ(0, p.id[1]);
    EXPECT_EQ(2, p.parms[0]);  // two parameters ended by ';'; the last one has no end
    EXPECT_EQ(12, p.parms[1]);
    EXPECT_EQ(34, p.parms[2]);
    EXPECT_EQ(0, p.fields);
}

TEST(Parse, IdentifierAtTheVeryEnd) {
    // '#' as the last text character: its partner is the closing ESC
    Parsed p("7#");
    EXPECT_EQ('#', p.id[0]);
    EXPECT_EQ(0x1B, p.id[1]);
    EXPECT_EQ(7, p.parms[1]);
    EXPECT_EQ(0, p.fields);
}

}  // namespace
