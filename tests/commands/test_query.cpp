// Query commands against the simulated printer: what is sent, and what is
// decoded from scripted replies, short ones included.
#include "cmd_fixture.h"

namespace {

using cmdtest::CommandTest;
using dfsim::ReplyChecksum;

// Checks the query commands in both directions: the text each one sends, and how scripted replies
// turn into bytes, counts and pointers. A test queues a reply, makes the call and then inspects
// the outputs, which were filled with marker values so that partial writes show. Long replies come
// before short ones in places, because positions left over from an earlier reply must not be used
// for a later one. The simulator's record of sent texts builds up across calls, so tests clear it
// before checking a further command.
class QueryCommands : public CommandTest {
protected:
    byte y = 0xAA, m = 0xAA, d = 0xAA, h = 0xAA, mi = 0xAA;
    int clock() { return df_LBSENDCK(&y, &m, &d, &h, &mi); }
    void resetClock() { y = m = d = h = mi = 0xAA; }
    void expectClock(int ey, int em, int ed, int eh, int emi) {
        EXPECT_EQ(ey, y);
        EXPECT_EQ(em, m);
        EXPECT_EQ(ed, d);
        EXPECT_EQ(eh, h);
        EXPECT_EQ(emi, mi);
    }
    // Expects exactly one sequence since the record was last cleared. The size is asserted first
    // because seqs[0] must not be read from an empty list.
    void expectOnlyText(const std::string &text, bool checksum = false) {
        auto seqs = sim->sequences();
        ASSERT_EQ(1u, seqs.size());
        EXPECT_EQ(text, seqs[0].text);
        EXPECT_EQ(checksum, seqs[0].hasChecksum);
    }
};

// Joins n numbered fields with slashes and adds no closing slash: fields(3) gives "f0/f1/f2".
std::string fields(int n, const char *prefix = "f") {
    std::string s;
    for (int i = 0; i < n; i++) s += (i ? "/" : "") + std::string(prefix) + std::to_string(i);
    return s;
}

TEST_F(QueryCommands, ClockFields) {
    sim->replyNext("#c", "#c99/12/31/23/59");
    EXPECT_EQ(0, clock());
    expectOnlyText("0#c");
    expectClock(99, 12, 31, 23, 59);

    // only the low 8 bits of each value are kept
    sim->clearRecord();
    // 2001 is 7 * 256 + 209, so the year byte becomes 209. The closing slash adds no field that
    // matters.
    sim->replyNext("#c", "#c2001/1/2/3/4/");
    EXPECT_EQ(0, clock());
    expectClock(209, 1, 2, 3, 4);

    // the printer's own clock answer decodes too
    sim->clearRecord();
    resetClock();
    // With no reply queued the simulator answers from its own clock, so only ranges can be tested.
    // The marker 0xAA is 170 and would fail both, which shows that year and month were written.
    EXPECT_EQ(0, clock());
    expectOnlyText("0#c");
    EXPECT_LE(y, 99);
    EXPECT_TRUE(m >= 1 && m <= 12) << int(m);
}

// Decoding has two stages. Too few fields fail before anything is stored; after that the fields
// are converted and stored one by one, so a bad field leaves the earlier outputs already changed.
TEST_F(QueryCommands, ClockShortOrBadReplies) {
    // a long reply first, so that stale offsets lie beyond what follows
    sim->replyNext("#c", "#c" + fields(20));
    EXPECT_EQ(DF_ERR_LINE, clock());  // "f0" is no number
    expectClock(0xAA, 0xAA, 0xAA, 0xAA, 0xAA);

    // "#c99/12/31/23//" has a fifth field, though an empty one, so it gets past the count and
    // fails only at the last conversion. In the final row -1 keeps its low 8 bits as 255, "7x"
    // stops at the letter, and "08" is read as decimal.
    struct {
        const char *name, *reply;
        int rc, y, m, d, h, mi;
    } cases[] = {
        {"four fields", "#c99/12/31/23", DF_ERR_LINE, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA},
        {"no fields", "#c", DF_ERR_LINE, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA},
        {"second field no number", "#c99/xx/31/23/59", DF_ERR_LINE, 99, 0xAA, 0xAA, 0xAA, 0xAA},
        {"last field empty", "#c99/12/31/23//", DF_ERR_LINE, 99, 12, 31, 23, 0xAA},
        {"signs and blanks lead", "#c 5/+6/-1/7x/08", 0, 5, 6, 255, 7, 8},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A failing row may have stored some values, so the markers are restored before each
        // reply.
        resetClock();
        sim->replyNext("#c", c.reply);
        EXPECT_EQ(c.rc, clock());
        expectClock(c.y, c.m, c.d, c.h, c.mi);
    }
}

TEST_F(QueryCommands, ClockRefusedLeavesOutputsAlone) {
    sim->failNext("#c", 7);
    EXPECT_EQ(DF_ERR_PRINTER, clock());
    EXPECT_EQ(7, df_GetLastError());
    expectClock(0xAA, 0xAA, 0xAA, 0xAA, 0xAA);
}

TEST_F(QueryCommands, ErrorNumber) {
    byte e = 0xAA;
    sim->replyNext("#n", "#n42");
    EXPECT_EQ(0, df_LBERNRQ(&e));
    expectOnlyText("#n");
    EXPECT_EQ(42, e);

    // 300 - 256 = 44. This reply closes its field with a slash and the earlier "#n42" does not;
    // both are accepted.
    sim->replyNext("#n", "#n300/");
    EXPECT_EQ(0, df_LBERNRQ(&e));
    EXPECT_EQ(44, e);

    // Both failing calls share this marker, so the one check after them covers both.
    e = 0xAA;
    sim->replyNext("#n", "#n");
    EXPECT_EQ(DF_ERR_LINE, df_LBERNRQ(&e));
    sim->replyNext("#n", "#nabc/");
    EXPECT_EQ(DF_ERR_LINE, df_LBERNRQ(&e));
    EXPECT_EQ(0xAA, e);
}

TEST_F(QueryCommands, TypeAndVersion) {
    char *typ = nullptr, *wersja = nullptr;
    sim->replyNext("#v", "#vDF-1/2.05/");
    EXPECT_EQ(0, df_LBIDRQ(&typ, &wersja));
    expectOnlyText("#v");
    ASSERT_NE(nullptr, typ);
    ASSERT_NE(nullptr, wersja);
    EXPECT_STREQ("DF-1", typ);
    EXPECT_STREQ("2.05", wersja);
    // the texts lie in the receive buffer, valid until the next exchange
    EXPECT_TRUE(typ >= (char *)gDF.RcvBuf && typ < (char *)gDF.RcvBuf + sizeof gDF.RcvBuf);
    // This query is made only to reuse the receive buffer. typ still points at the old place,
    // which no longer reads "DF-1", so a caller that needs the text longer must copy it.
    sim->replyNext("#c", "#c01/02/03/04/05");
    EXPECT_EQ(0, clock());
    EXPECT_STRNE("DF-1", typ);

    // An address that is only compared and never read through; it differs from null, so a stored
    // null would be noticed too.
    char *const sentinel = reinterpret_cast<char *>(0x1);
    typ = wersja = sentinel;
    sim->replyNext("#v", "#vDF-1");
    EXPECT_EQ(DF_ERR_LINE, df_LBIDRQ(&typ, &wersja));
    EXPECT_EQ(sentinel, typ);
    EXPECT_EQ(sentinel, wersja);
}

// The count output tells how many fields the reply had, not how many pointers were stored. With a
// limit of 17 and 20 fields, count is 20 but ptr[17] onwards stays unwritten, so a caller must not
// loop to count without regard to its own limit.
TEST_F(QueryCommands, RecordReadsCountsAndPointers) {
    char *const untouched = reinterpret_cast<char *>(0x1);
    char *ptr[40];
    byte count = 0, type = 0;
    auto clear = [&] {
        for (auto &p : ptr) p = untouched;
        count = type = 0xAA;
    };

    // more fields than the caller takes: the count is the reply's
    clear();
    sim->replyNext("#s", "25#s" + fields(20), ReplyChecksum::Upper);
    EXPECT_EQ(0, df_LBFSTRQ27(17, ptr, &count, &type));
    expectOnlyText("27#s");
    EXPECT_EQ(20, count);
    EXPECT_EQ(25, type);
    for (int i = 0; i < 17; i++) EXPECT_EQ("f" + std::to_string(i), std::string(ptr[i])) << i;
    EXPECT_EQ(untouched, ptr[17]);

    // fewer fields than the caller takes: entries past the reply are not written
    clear();
    sim->clearRecord();
    sim->replyNext("#s", "#s" + fields(3), ReplyChecksum::Lower);
    EXPECT_EQ(0, df_LBFSTRQ23(26, ptr, &count));
    expectOnlyText("23#s");
    EXPECT_EQ(3, count);
    EXPECT_STREQ("f0", ptr[0]);
    EXPECT_STREQ("f2", ptr[2]);
    EXPECT_EQ(untouched, ptr[3]);

    // none taken: entry 0 is filled all the same
    clear();
    sim->clearRecord();
    sim->replyNext("#s", "#s" + fields(5), ReplyChecksum::Upper);
    // Even with a limit of 0 the caller must provide room for one pointer.
    EXPECT_EQ(0, df_LBFSTRQ24(0, ptr, &count));
    expectOnlyText("24#s");
    EXPECT_EQ(5, count);
    EXPECT_STREQ("f0", ptr[0]);
    EXPECT_EQ(untouched, ptr[1]);

    // the most fields a reply can describe
    clear();
    sim->replyNext("#s", "7#s" + fields(33), ReplyChecksum::Upper);
    EXPECT_EQ(0, df_LBFSTRQ27(40, ptr, &count, &type));
    EXPECT_EQ(33, count);
    EXPECT_EQ(7, type);
    EXPECT_STREQ("f32", ptr[32]);
    EXPECT_EQ(untouched, ptr[33]);
}

// Each failure on a link of its own: after a bad reply checksum the printer's
// error report is still on its way.
TEST_F(QueryCommands, RecordReadBadChecksumWritesNothing) {
    char *const untouched = reinterpret_cast<char *>(0x1);
    char *ptr[4] = {untouched, untouched, untouched, untouched};
    byte count = 0xAA, type = 0xAA;
    // Type and fields are well formed, so the wrong checksum alone keeps the outputs from being
    // written.
    sim->replyNext("#s", "25#sa/b", ReplyChecksum::Wrong);
    EXPECT_EQ(DF_ERR_LINE, df_LBFSTRQ27(4, ptr, &count, &type));
    EXPECT_EQ(untouched, ptr[0]);
    EXPECT_EQ(0xAA, count);
    EXPECT_EQ(0xAA, type);
}

TEST_F(QueryCommands, RecordReadRefusedWritesNothing) {
    char *const untouched = reinterpret_cast<char *>(0x1);
    char *ptr[4] = {untouched, untouched, untouched, untouched};
    byte count = 0xAA, type = 0xAA;
    // the error report in place of the reply, with the checksum the reply would carry
    sim->replyNext("#s", "8#Z", ReplyChecksum::Upper);
    EXPECT_EQ(DF_ERR_PRINTER, df_LBFSTRQ27(4, ptr, &count, &type));
    EXPECT_EQ(8, df_GetLastError());
    EXPECT_EQ(untouched, ptr[0]);
    EXPECT_EQ(0xAA, count);
    EXPECT_EQ(0xAA, type);
}

TEST_F(QueryCommands, RecordTypeOnlyForKind27) {
    char *ptr[2];
    byte count = 0, type = 0xAA;
    // The body is called directly because the wrapper for kind 23 takes no type pointer. The reply
    // does carry a 25, yet type keeps its marker.
    sim->replyNext("#s", "25#sab", ReplyChecksum::Upper);
    EXPECT_EQ(0, _df_LBFSTRQ(23, 2, ptr, &count, &type));
    EXPECT_EQ(0xAA, type);
    EXPECT_EQ(1, count);
}

TEST_F(QueryCommands, Positioning) {
    // Day 30 of month 2 is accepted because the length of the month is not tested. 2147483648 is
    // the first value with the top bit set, so it prints as -2147483648.
    expectSentAccepted({
        {"date and time", [] { return df_LBFSTRQ25(99, 2, 30, 0, 0, 0); }, "25;99;2;30;0;0;0#s", false},
        {"latest", [] { return df_LBFSTRQ25(0, 12, 31, 23, 59, 59); }, "25;0;12;31;23;59;59#s", false},
        {"record 0", [] { return df_LBFSTRQ26(0); }, "26#s0/", false},
        {"largest positive", [] { return df_LBFSTRQ26(2147483647u); }, "26#s2147483647/", false},
        {"above it, signed", [] { return df_LBFSTRQ26(2147483648u); }, "26#s-2147483648/", false},
        {"all ones", [] { return df_LBFSTRQ26(4294967295u); }, "26#s-1/", false},
    });
    expectRefused({
        {"month 13", [] { return df_LBFSTRQ25(1, 13, 1, 0, 0, 0); }, DF_ERR_PARAM_RANGE},
        {"day 0", [] { return df_LBFSTRQ25(1, 1, 0, 0, 0, 0); }, DF_ERR_PARAM_RANGE},
        {"year 100", [] { return df_LBFSTRQ25(100, 1, 1, 0, 0, 0); }, DF_ERR_PARAM_RANGE},
        {"hour 24", [] { return df_LBFSTRQ25(1, 1, 1, 24, 0, 0); }, DF_ERR_PARAM_RANGE},
        {"second 60", [] { return df_LBFSTRQ25(1, 1, 1, 0, 0, 60); }, DF_ERR_PARAM_RANGE},
    });
}

}  // namespace
