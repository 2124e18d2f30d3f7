// Periodic fiscal reports and article database reports against the
// simulated printer.
#include "cmd_fixture.h"

namespace {

using cmdtest::CommandTest;

// Compares the command text that the periodic report and article database calls produce with the
// text expected, and checks the codes and values they hand back. Argument tables go to the
// inherited helpers, one kind for calls that are sent and one for calls that are refused. Where a
// result matters, a reply is queued with sim->replyNext, or an error with sim->failNext, just
// before the call that consumes it. Outputs that must stay untouched are given a marker value
// first.
class FiscalCommands : public CommandTest {};

// All seven numbers stand before #o, joined by semicolons; the flags argument is not sent. The
// type 6 row passes 5-6-7 before 1-2-3 and is accepted, so the order of the two dates is not
// compared.
TEST_F(FiscalCommands, PeriodicReportByDates) {
    loginState("nr1", "Kasjer1");
    expectSentAccepted({
        {"example", [] { return df_LBFSKREP_D(1, 1, 1, 1, 12, 31, 0, 0); }, "1;1;1;1;12;31;0#o", true},
        {"type 1", [] { return df_LBFSKREP_D(0, 1, 1, 99, 12, 31, 1, 0); }, "0;1;1;99;12;31;1#o", true},
        {"type 6, dates reversed", [] { return df_LBFSKREP_D(5, 6, 7, 1, 2, 3, 6, 0); },
         "5;6;7;1;2;3;6#o", true},
        {"type 7 with cashier", [] { return df_LBFSKREP_D(1, 1, 1, 1, 1, 2, 7, DF_APPEND_CI); },
         "1;1;1;1;1;2;7#onr1\rKasjer1\r", true},
    });
    // Each row changes one argument of the accepted example, so the refusal can be traced to that
    // argument.
    expectRefused({
        {"type 2", [] { return df_LBFSKREP_D(1, 1, 1, 1, 12, 31, 2, 0); }, DF_ERR_PARAM_RANGE},
        {"type 16", [] { return df_LBFSKREP_D(1, 1, 1, 1, 12, 31, 16, 0); }, DF_ERR_PARAM_RANGE},
        {"first date", [] { return df_LBFSKREP_D(1, 13, 1, 1, 12, 31, 0, 0); }, DF_ERR_PARAM_RANGE},
        {"second date", [] { return df_LBFSKREP_D(1, 1, 1, 100, 12, 31, 0, 0); }, DF_ERR_PARAM_RANGE},
    });
}

TEST_F(FiscalCommands, PeriodicReportByNumbers) {
    loginState("nr1", "Kasjer1");
    // 4294967295 has all 32 bits set and so prints as -1, while 2147483647 is the largest value
    // that prints unchanged. A signed comparison would see 2147483647 above -1 and refuse the row
    // as reversed.
    expectSentAccepted({
        {"example", [] { return df_LBFSKREP_R(16, 1, 10, 0); }, "16#o1/10/", true},
        {"one number", [] { return df_LBFSKREP_R(17, 5, 5, 0); }, "17#o5/5/", true},
        {"with cashier", [] { return df_LBFSKREP_R(16, 1, 2, DF_APPEND_CI); }, "16#o1/2/nr1\rKasjer1\r",
         true},
        // compared unsigned, written as signed 32-bit decimals
        {"beyond 31 bits", [] { return df_LBFSKREP_R(16, 2147483647u, 4294967295u, 0); },
         "16#o2147483647/-1/", true},
    });
    // The range 0 to 0 is not reversed, so it is the zero that gets it refused. In the row beyond
    // 31 bits a signed comparison would read -1 to 1 and let it pass.
    expectRefused({
        {"from 0", [] { return df_LBFSKREP_R(16, 0, 10, 0); }, DF_ERR_PARAM_RANGE},
        {"to 0", [] { return df_LBFSKREP_R(16, 0, 0, 0); }, DF_ERR_PARAM_RANGE},
        {"reversed", [] { return df_LBFSKREP_R(16, 11, 10, 0); }, DF_ERR_PARAM_RANGE},
        {"reversed beyond 31 bits", [] { return df_LBFSKREP_R(16, 4294967295u, 1, 0); },
         DF_ERR_PARAM_RANGE},
        {"type 18", [] { return df_LBFSKREP_R(18, 1, 10, 0); }, DF_ERR_PARAM_RANGE},
        {"type 0", [] { return df_LBFSKREP_R(0, 1, 10, 0); }, DF_ERR_PARAM_RANGE},
    });
}

// The kind decides which arguments reach the text: 0 and 4 send none of them, 2 sends the cashier
// if asked, and 1 sends name and rate but no cashier even with DF_APPEND_CI.
TEST_F(FiscalCommands, DatabaseReportKinds) {
    loginState("nr1", "Kasjer1");
    const std::string name40(40, 'n');
    expectSent({
        {"kind 0", [] { return df_LBDBREP(0, "X", 'A', DF_APPEND_CI, nullptr); }, "0#b", true},
        {"kind 4", [] { return df_LBDBREP(4, "", 'Z', 0, nullptr); }, "4#b", true},
        {"kind 2", [] { return df_LBDBREP(2, "X", 'A', 0, nullptr); }, "2#b", true},
        {"kind 2 with cashier", [] { return df_LBDBREP(2, "X", 'G', DF_APPEND_CI, nullptr); },
         "2#bnr1\rKasjer1\r", true},
        {"kind 1, no output wanted", [&] {
             sim->replyNext("#b", "5#b");
             return df_LBDBREP(1, "Towar1", 'A', DF_APPEND_CI, nullptr);
         },
         "1#bTowar1\rA/", true},
        {"kind 1, longest name", [&] { return df_LBDBREP(1, name40.c_str(), 'Z', 0, nullptr); },
         "1#b" + name40 + "\rZ/", true},
    });
    const std::string name41(41, 'n');
    // Name and rate are checked even for kinds that do not send them. The last two rows each carry
    // two bad arguments with different codes, which fixes the order: rate, then name, then kind.
    expectRefused({
        {"kind 3", [] { return df_LBDBREP(3, "X", 'A', 0, nullptr); }, DF_ERR_PARAM_RANGE},
        {"kind 5", [] { return df_LBDBREP(5, "X", 'A', 0, nullptr); }, DF_ERR_PARAM_RANGE},
        {"rate H for kind 0", [] { return df_LBDBREP(0, "X", 'H', 0, nullptr); }, DF_ERR_PARAM_RANGE},
        {"null name for kind 0", [] { return df_LBDBREP(0, nullptr, 'A', 0, nullptr); },
         DF_ERR_PARAM_NULL},
        {"name 41", [&] { return df_LBDBREP(1, name41.c_str(), 'A', 0, nullptr); }, DF_ERR_PARAM_LENGTH},
        {"rate before name", [] { return df_LBDBREP(1, nullptr, 'a', 0, nullptr); }, DF_ERR_PARAM_RANGE},
        {"name before kind", [] { return df_LBDBREP(3, nullptr, 'A', 0, nullptr); }, DF_ERR_PARAM_NULL},
    });
}

TEST_F(FiscalCommands, DatabaseReportValue) {
    byte pe = 0xAA;
    // The number before #b in the reply is the value, stored as a number: "5#b" gives 5.
    sim->replyNext("#b", "5#b");
    EXPECT_EQ(0, df_LBDBREP(1, "Towar1", 'A', 0, &pe));
    EXPECT_EQ(5, pe);

    // only kind 1 returns the value
    pe = 0xAA;
    sim->replyNext("#b", "6#b");
    EXPECT_EQ(0, df_LBDBREP(0, "Towar1", 'A', 0, &pe));
    EXPECT_EQ(0xAA, pe);

    sim->failNext("#b", 3);
    EXPECT_EQ(DF_ERR_PRINTER, df_LBDBREP(1, "Towar1", 'A', 0, &pe));
    EXPECT_EQ(0xAA, pe);
}

TEST_F(FiscalCommands, ArticleQuery) {
    byte pe = 0;
    char *ptu = nullptr;
    expectSent({
        {"text", [&] {
             sim->replyNext("$g", "#g1/A/");
             return df_LBDBREPRS("Towar1", 'A', &pe, &ptu);
         },
         "$gTowar1\rA/", true},
    });
    // Unlike the database report, this call stores the character code, so a reply field "1" gives
    // 0x31 and not 1.
    EXPECT_EQ(0x31, pe);  // the character itself
    ASSERT_NE(nullptr, ptu);
    EXPECT_STREQ("A", ptu);

    // a long reply, then one with a single field: the stale offset is not read
    sim->replyNext("$g", "#g2/B/c/d/e/f");
    EXPECT_EQ(0, df_LBDBREPRS("T", 'B', &pe, &ptu));
    EXPECT_EQ('2', pe);
    EXPECT_STREQ("B", ptu);
    pe = 0xAA;
    char *const untouched = reinterpret_cast<char *>(0x1);
    ptu = untouched;
    // The first field is present here, yet neither output changes: both fields must be there
    // before either is stored.
    sim->replyNext("$g", "#g33");
    EXPECT_EQ(DF_ERR_LINE, df_LBDBREPRS("T", 'B', &pe, &ptu));
    EXPECT_EQ(0xAA, pe);
    EXPECT_EQ(untouched, ptu);

    sim->failNext("$g", 4);
    EXPECT_EQ(DF_ERR_PRINTER, df_LBDBREPRS("T", 'B', &pe, &ptu));
    EXPECT_EQ(untouched, ptu);

    const std::string name41(41, 'n');
    expectRefused({
        {"rate a", [&] { return df_LBDBREPRS("T", 'a', &pe, &ptu); }, DF_ERR_PARAM_RANGE},
        {"null name", [&] { return df_LBDBREPRS(nullptr, 'A', &pe, &ptu); }, DF_ERR_PARAM_NULL},
        {"name 41", [&] { return df_LBDBREPRS(name41.c_str(), 'A', &pe, &ptu); }, DF_ERR_PARAM_LENGTH},
    });
}

}  // namespace
