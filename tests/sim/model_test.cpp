// The printer model, driven over the line in mode 3: the test program's sample
// receipts, every refusal with its error number, the daily report and the
// fiscal memory, the rate table, the clock, the article database, the cash.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

#include "model.h"
#include "pc.h"

using namespace simtest;

namespace {

// Builds a sale command: line(1, "Towar1", "1", "1.50", "1.50") gives
// "1;0$lTowar1\r1\rA/1.50/1.50/". The 0 after the number means no discount, and a line number of 0
// makes the command cancel an equal earlier line. The gross is passed in, not computed, so that a
// test can send one that does not match quantity x price.
std::string line(int nr, const std::string &name, const std::string &qty, const std::string &price,
                 const std::string &gross, char rate = 'A') {
    return std::to_string(nr) + ";0$l" + name + "\r" + qty + "\r" + rate + "/" + price + "/" + gross + "/";
}

// Five announced lines add up to 1.50 + 4.00 + 7.50 + 12.00 + 17.50 = 42.50. The extended closing
// repeats that total and splits it into 21.25 cash and 21.25 by card, so day total and drawer must
// come out different.
const std::vector<std::string> kBlockReceipt = {
    "5$h",
    line(1, "Towar1", "1", "1.50", "1.50"),
    line(2, "Towar2", "2", "2.00", "4.00"),
    line(3, "Towar3", "3", "2.50", "7.50"),
    line(4, "Towar4", "4", "3.00", "12.00"),
    line(5, "Towar5", "5", "3.50", "17.50"),
    "2;0;0;0;1;1;0;0;1;0;0$xKAS\rDziekujemy,\rZapraszamy ponownie\r\r\r\rKarta\r\r\r"
    "42.50/0/21.25/21.25/0/0/0/0/0/",
};

// The sales add up to 1.00 + 3.00 + 6.00 + 10.00 + 15.00 = 35.00. The deposit of 7.77 sits between
// sale lines and stays out of the closing's total; it has its own field there, and a closing that
// differs from the deposit lines is refused with 17.
const std::vector<std::string> kDepositReceipt = {
    "0$h",
    line(1, "Towar1", "1", "1.00", "1.00"),
    line(2, "Towar2", "2", "1.50", "3.00"),
    line(3, "Towar3", "3", "2.00", "6.00"),
    "6$d7.77/1\r1\r",
    line(4, "Towar4", "4", "2.50", "10.00"),
    line(5, "Towar5", "5", "3.00", "15.00"),
    "2;0;0;0;0;0;0;0;1;0;0$xKAS\rDziekujemy,\rZapraszamy ponownie\r\r\r\r\r\r\r"
    "35.00/0/0/0/0/0/7.77/0/0/",
};

const std::vector<std::string> kCancelReceipt = {
    "0$h",
    line(1, "Towar1", "1", "1.00", "1.00"),
    line(2, "Towar2", "2", "1.50", "3.00"),
    line(3, "Towar3", "3", "2.00", "6.00"),
    line(0, "Towar3", "3", "2.00", "6.00"),
    line(5, "Towar4", "4", "2.50", "10.00"),
    line(6, "Towar5", "5", "3.00", "15.00"),
    "1;0$eKAS\r29.00/29.00/",
};

// ASSERT_EQ needs a function that returns void, and on failure it leaves this helper, not the
// calling test. The commands after the failing one are then not sent, while the test goes on with
// the checks that follow the call.
void runAll(Printer &p, const std::vector<std::string> &cmds) {
    for (const std::string &c : cmds) ASSERT_EQ(0, p.run(c)) << c;
}

// Splits the parameters of a reply at each '/'. The reply must contain a '#', and with checksum
// set it must have at least two characters, as the last two are cut off before the split. A
// refused query gives "", which does not meet that.
std::vector<std::string> fields(std::string reply, bool checksum) {
    if (checksum) reply.resize(reply.size() - 2);
    size_t id = reply.find('#');
    std::vector<std::string> f;
    std::string cur;
    // Starting at id + 2 skips the '#' and the one letter after it, so "1#X1/2" yields "1" and "2"
    // and the number in front of the '#' is dropped.
    for (char c : reply.substr(id + 2)) {
        if (c == '/') {
            f.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    // The piece after the last '/' is kept even when it is empty. A reply ending in '/' therefore
    // has one field more than it has values, which matters to the size checks in the tests.
    f.push_back(cur);
    return f;
}

// Both texts go into the regular expression as they are: a '.' matches any character, and
// characters such as '*' or '(' would need escaping by the caller. The whole paper is searched, so
// a line of an earlier document on the same printer matches as well.
bool contains(const std::string &paper, const std::string &a, const std::string &b) {
    // a paper line with a on the left and b on the right
    std::regex re("(^|\n)" + a + " +" + b + "(\n|$)");
    return std::regex_search(paper, re);
}

}  // namespace

// One printer takes all three receipts, so the expected amounts accumulate. Amounts in the model
// are whole hundredths: 42.50 is 4250.
TEST(SampleReceipts, AllThreeAcceptedWithTheirTotals) {
    Printer p;
    runAll(p, kBlockReceipt);
    dfsim::Model &m = p.sim.model();
    EXPECT_EQ(4250, m.dayTotal('A'));
    EXPECT_EQ(2125, m.drawer());  // the card half is not cash
    runAll(p, kDepositReceipt);
    EXPECT_EQ(4250 + 3500, m.dayTotal('A'));  // the deposit is not a sale
    EXPECT_EQ(2125 + 3500 + 777, m.drawer());  // no payment given: paid in cash
    runAll(p, kCancelReceipt);
    EXPECT_EQ(4250 + 3500 + 2900, m.dayTotal('A'));
    EXPECT_EQ(3u, m.dayReceipts());
    EXPECT_EQ(3u, m.receiptNumber());
    EXPECT_FALSE(m.receiptOpen());

    const std::string paper = p.sim.paper();
    EXPECT_TRUE(contains(paper, "SUMA PLN", "42.50"));
    EXPECT_TRUE(contains(paper, "GOTOWKA", "21.25"));
    EXPECT_TRUE(contains(paper, "KARTA Karta", "21.25"));
    EXPECT_TRUE(contains(paper, "KAUCJE POBRANE", "7.77"));
    // The amount due adds the deposit to the sales, 35.00 + 7.77 = 42.77, while SUMA PLN of the
    // same receipt stays at 35.00.
    EXPECT_TRUE(contains(paper, "DO ZAPLATY", "42.77"));
    EXPECT_TRUE(contains(paper, "SUMA PLN", "35.00"));
    EXPECT_NE(std::string::npos, paper.find("STORNO Towar3\n"));
    EXPECT_TRUE(contains(paper, "   3 x 2.00", "-6.00 A"));
    EXPECT_TRUE(contains(paper, "SUMA PLN", "29.00"));
    EXPECT_NE(std::string::npos, paper.find("Zapraszamy ponownie"));

    // the cash information shows them
    std::string info = p.query("23#s");
    // The figures cover the three receipts together: sales at rate A are 42.50 + 35.00 + 29.00 =
    // 106.50, and the cash is 21.25 + 35.00 + 7.77 + 29.00 = 93.02. The card payment is missing
    // from the cash and the deposit from the sales.
    std::vector<std::string> f = fields(info, true);
    ASSERT_EQ(26u, f.size());
    EXPECT_EQ("3", f[16]);        // PAR_NUM
    EXPECT_EQ("106.50", f[17]);   // TOT_A
    EXPECT_EQ("0.00", f[18]);     // TOT_B
    EXPECT_EQ("93.02", f[24]);    // CASH
    EXPECT_EQ("23.00", f[9]);     // PTU_A
    EXPECT_EQ("100.00", f[13]);   // PTU_E: not set
}

// With a record limit the printer keeps its newest closed receipts only;
// its counters go on.
TEST(SampleReceipts, ARecordLimitKeepsTheNewestClosedReceipts) {
    dfsim::Options o;
    o.recordLimit = 64;  // 2 to 3 receipts
    Printer p(o);
    for (int i = 0; i < 6; ++i) runAll(p, kBlockReceipt);
    const std::vector<dfsim::ClosedReceipt> r = p.sim.receipts();
    // The limit is not a count of receipts, so the test accepts two or three of the six and checks
    // below that they are the last ones without a gap. With three kept, the front must be number 6
    // - 3 + 1 = 4.
    ASSERT_GE(r.size(), 2u);
    EXPECT_LT(r.size(), 4u);
    EXPECT_EQ(6u, r.back().number);
    EXPECT_EQ(r.back().number - r.size() + 1, r.front().number) << "the newest, in order";
    EXPECT_EQ(6u, p.sim.model().receiptNumber());
}

// Runs a table of refusals. Besides the returned error number, each case compares sums, counters
// and the open receipt before and after, because a command that fails halfway must not leave part
// of its effect behind.
TEST(Refusals, EachWithItsErrorNumberAndNoTrace) {
    const std::string one = line(1, "Towar1", "1", "1.00", "1.00");
    // The setup commands must all succeed; then the command must fail with the given number. In
    // the gross case 2 x 1.50 is 3.00 but 3.50 is sent, hence 7. When adding a case, keep
    // everything else in the command valid, or another check may answer first with its own number.
    struct Case {
        const char *what;
        std::vector<std::string> setup;
        std::string command;
        int error;
    } cases[] = {
        {"unknown command", {}, "#w", 1},
        {"no identifier", {}, "hello", 1},
        {"malformed", {}, "x$h", 2},
        {"line count out of range", {}, "81$h", 3},
        {"feed out of range", {}, "21#l", 3},
        {"rate letter out of range", {"0$h"}, line(1, "Towar1", "1", "1.00", "1.00", 'H'), 3},
        {"header while a receipt is open", {"0$h"}, "0$h", 4},
        {"daily report while a receipt is open", {"0$h"}, "#r", 4},
        {"receipt header text while a receipt is open", {"0$h"}, "0$fSklep\xFF", 4},
        {"line without a receipt", {}, one, 5},
        {"cancel without a receipt", {}, "0$e", 5},
        {"rate letter not set", {"0$h"}, line(1, "Towar1", "1", "1.00", "1.00", 'E'), 6},
        {"gross not quantity x price", {"0$h"}, line(1, "Towar1", "2", "1.50", "3.50"), 7},
        {"cancelling line matches nothing", {"0$h", one}, line(0, "Towar1", "2", "1.00", "2.00"), 8},
        {"closing with a wrong total", {"0$h", one}, "1;0$eKAS\r2.00/2.00/", 9},
        {"extended closing with a wrong total", {"0$h", one},
         "0;0;0;0;1;0;0;0;0;0;0$xKAS\r\r\r\r\r\r\r\r\r1.10/0/1.10/0/0/0/0/0/0/", 9},
        {"payment short", {"0$h", line(1, "Towar1", "1", "5.00", "5.00")}, "1;0$eKAS\r4.00/5.00/", 10},
        {"article under another rate", {"0$h", one}, line(2, "Towar1", "1", "1.00", "1.00", 'B'), 11},
        {"discount as large as the line", {"0$h"}, "1;1$lTowar1\r1\rA/1.00/1.00/1.00/", 12},
        {"more lines than announced", {"1$h", one}, line(2, "Towar2", "1", "1.00", "1.00"), 13},
        {"cash out beyond the drawer", {}, "0#d5.00/", 14},
        {"periodic report over no records", {}, "16#o1/10/", 15},
        {"deposit cancelled that was never taken", {"0$h"}, "7$d7.77/1\r1\r", 16},
        {"closing deposits differ from the lines", {"0$h", one, "6$d1.00/1\r1\r"},
         "0;0;0;0;0;0;0;0;1;0;0$xKAS\r\r\r\r\r\r\r\r\r1.00/0/0/0/0/0/2.00/0/0/", 17},
        {"card beyond the amount due", {"0$h", one},
         "0;0;0;0;0;1;0;0;0;0;0$xKAS\r\r\r\r\r\rKarta\r\r\r1.00/0/0/2.00/0/0/0/0/0/", 18},
        {"change that does not match", {"0$h", one},
         "0;0;0;0;1;0;0;0;0;0;1$xKAS\r\r\r\r\r\r\r\r\r1.00/0/5.00/0/0/0/0/0/3.00/", 19},
        {"another cashier logged in", {"0#pKasjer1\rnr1\r"}, "0#pKasjer2\rnr2\r", 20},
        {"rates changed on a day with sales", {"0$h", one, "1;0$eKAS\r1.00/1.00/"}, "1$p22,00/", 21},
        {"clock set before the last record", {"#r"}, "20;1;1;0;0;0;$c", 22},
        {"sale line without a name", {"0$h"}, line(1, "", "1", "1.00", "1.00"), 23},
        {"closing an empty receipt", {"0$h"}, "1;0$eKAS\r0/0/", 24},
    };
    // A new printer for each case keeps receipts, articles and the last error of one case from
    // influencing the next.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Printer p;
        runAll(p, c.setup);
        dfsim::Model &m = p.sim.model();
        // Taken after the setup and before the refused command, as these are the values that have
        // to be found unchanged afterwards.
        const dfsim::Money sum = m.receiptSum(), drawer = m.drawer(), day = m.dayTotal('A');
        const uint32_t receipts = m.dayReceipts();
        const bool open = m.receiptOpen();
        EXPECT_EQ(c.error, p.run(c.command));
        EXPECT_EQ(c.error, m.lastError());
        // a refused command changes nothing
        EXPECT_EQ(sum, m.receiptSum());
        EXPECT_EQ(drawer, m.drawer());
        EXPECT_EQ(day, m.dayTotal('A'));
        EXPECT_EQ(receipts, m.dayReceipts());
        EXPECT_EQ(open, m.receiptOpen());
        // the error number query reports it, and does not count itself
        char expected[8];
        std::snprintf(expected, sizeof expected, "#n%02d", c.error);
        // query() also checks that the query itself ends with error 0, and yet its text still
        // carries the number of the refused command. Asking a second time shows that reading the
        // number does not reset it.
        EXPECT_EQ(expected, p.query("#n"));
        EXPECT_EQ(expected, p.query("#n"));
    }
}

// Uses a plain Line, as Printer would switch to mode 3. The outcome is read from the status byte:
// 0x04 is set when the last command was executed and 0x02 while a receipt is open. So 0x66 is
// executed and open, 0x62 refused and open, 0x60 refused with none open.
TEST(Refusals, ThroughEnqInModeOne) {
    Line l;
    ASSERT_TRUE(l.setMode(1));
    l.pc.command(line(1, "Towar1", "1", "1.00", "1.00"));
    EXPECT_EQ(0x60, l.pc.status(ENQ));  // no receipt: not executed
    l.pc.command("0$h");
    EXPECT_EQ(0x66, l.pc.status(ENQ));
    l.pc.command(line(1, "Towar1", "2", "1.00", "1.50"));
    EXPECT_EQ(0x62, l.pc.status(ENQ));
    l.pc.command("#n", false);
    EXPECT_EQ("#n07", l.pc.nextSeq());
    // The reply to the query is all that arrives: mode 1 adds no error report after it, unlike the
    // mode that Printer uses.
    EXPECT_EQ("", l.pc.drain());
}

// Follows the running sum through the four discount kinds: 9.00 + 9.00 + 1.50 + 2.25 = 21.75. A
// line's gross is sent before the discount, so the first one states 10.00 although it adds 9.00.
TEST(Receipt, DiscountsCancelAndExactCash) {
    Printer p;
    dfsim::Model &m = p.sim.model();
    ASSERT_EQ(0, p.run("0$h"));
    // 1: amount off, 2: percent off, 3: amount on, 4: percent on
    ASSERT_EQ(0, p.run("1;1$lTowar1\r2\rA/5.00/10.00/1.00/"));  // 9.00
    ASSERT_EQ(0, p.run("2;2$lTowar2\r1\rA/10.00/10.00/10/"));   // 9.00
    ASSERT_EQ(0, p.run("3;3$lTowar3\r1\rA/1.00/1.00/0.50/"));   // 1.50
    // The quantity text may carry a unit: "0.5kg" counts as 0.5, so the gross is 0.5 x 3.00 =
    // 1.50, and 50 percent on top makes 2.25.
    ASSERT_EQ(0, p.run("4;4$lTowar4\r0.5kg\rA/3.00/1.50/50/"));  // 2.25
    EXPECT_EQ(2175, m.receiptSum());
    // the cancelling line must repeat the discount too
    EXPECT_EQ(8, p.run("0;1$lTowar1\r2\rA/5.00/10.00/0.50/"));
    ASSERT_EQ(0, p.run("0;1$lTowar1\r2\rA/5.00/10.00/1.00/"));
    // The cancellation takes off the discounted value, 21.75 - 9.00 = 12.75, and not the gross of
    // 10.00.
    EXPECT_EQ(1275, m.receiptSum());
    EXPECT_EQ(8, p.run("0;1$lTowar1\r2\rA/5.00/10.00/1.00/"));  // only once
    // a payment of 0 is the exact amount in cash; more gives change
    ASSERT_EQ(0, p.run("1;0$eKAS\r20.00/12.75/"));
    // The drawer grows by the receipt's total, not by the 20.00 handed over; the difference of
    // 7.25 is printed as change.
    EXPECT_EQ(1275, m.drawer());
    EXPECT_TRUE(contains(p.sim.paper(), "RESZTA", "7.25"));

    ASSERT_EQ(0, p.run("0$h"));
    ASSERT_EQ(0, p.run(line(1, "Towar5", "1", "4.00", "4.00", 'B')));
    ASSERT_EQ(0, p.run("1;0$eKAS\r0/4.00/"));
    EXPECT_EQ(1275 + 400, m.drawer());
    EXPECT_EQ(400, m.dayTotal('B'));
}

// Here the day totals and the drawer differ on purpose: sales are 18.00 after the discount, but
// the 2.00 of returned deposits leave the drawer too, so it gains 16.00. Deposit mode 6 takes a
// deposit, 7 cancels a taken one and 10 pays one back.
TEST(Receipt, ExtendedClosingWithDiscountChangeAndDepositsReturned) {
    Printer p;
    dfsim::Model &m = p.sim.model();
    ASSERT_EQ(0, p.run("0$h"));
    ASSERT_EQ(0, p.run(line(1, "Towar1", "1", "10.00", "10.00")));
    ASSERT_EQ(0, p.run(line(2, "Towar2", "1", "10.00", "10.00", 'B')));
    ASSERT_EQ(0, p.run("10$d2.00/5\r1\r"));  // deposit paid back
    ASSERT_EQ(0, p.run("6$d1.00/6\r1\r"));
    ASSERT_EQ(0, p.run("7$d1.00/6\r1\r"));   // and cancelled again
    // 10% off 20.00 = 18.00, less 2.00 paid back = 16.00; 20.00 cash, change 4.00
    ASSERT_EQ(0, p.run("1;0;0;2;1;0;0;0;0;1;1$xKAS\rDziekujemy\r\r\r\r\r\r\r\r"
                       "20.00/10/20.00/0/0/0/0/2.00/4.00/"));
    // The 2.00 discount falls on two equal shares of 10.00, so each rate loses 1.00 and ends at
    // 9.00.
    EXPECT_EQ(900, m.dayTotal('A'));  // the discount is spread over the rates
    EXPECT_EQ(900, m.dayTotal('B'));
    EXPECT_EQ(1600, m.drawer());
    const std::string paper = p.sim.paper();
    EXPECT_TRUE(contains(paper, "rabat", "-2.00"));
    EXPECT_TRUE(contains(paper, "KAUCJE ZWROCONE", "-2.00"));
    EXPECT_TRUE(contains(paper, "RESZTA", "4.00"));
}

TEST(Receipt, CancelledReceiptIsMarkedAndCounted) {
    Printer p;
    ASSERT_EQ(0, p.run("0$h"));
    ASSERT_EQ(0, p.run(line(1, "Towar1", "1", "1.00", "1.00")));
    EXPECT_EQ(0x66, p.pc.status(ENQ));
    ASSERT_EQ(0, p.run("0;0$eINI\r0/0/"));  // what the library sends at start-up
    EXPECT_EQ(0x64, p.pc.status(ENQ));
    EXPECT_EQ(1u, p.sim.model().dayCancelled());
    EXPECT_EQ(0u, p.sim.model().dayReceipts());
    EXPECT_EQ(0, p.sim.model().dayTotal('A'));
    EXPECT_NE(std::string::npos, p.sim.paper().find("*** PARAGON ANULOWANY ***"));
}

// Two daily reports make two records, which are then read one at a time with "27#s" after a "26#s"
// or "25...#s" command has chosen where to start. The order matters, as each "27#s" moves on to
// the next record.
TEST(FiscalMemory, DailyReportRecordsReadBackEndingWithType25) {
    Printer p;
    runAll(p, kBlockReceipt);
    ASSERT_EQ(0, p.run("#r"));
    dfsim::Model &m = p.sim.model();
    EXPECT_EQ(0, m.dayTotal('A'));  // the day is zeroed
    EXPECT_EQ(0u, m.dayReceipts());
    EXPECT_TRUE(contains(p.sim.paper(), "SPRZEDAZ OPODATK. A", "42.50"));
    runAll(p, kCancelReceipt);
    ASSERT_EQ(0, p.run("#r"));
    ASSERT_EQ(2u, m.fiscalMemory().size());

    // The number after "26#s" is the record to continue after: 0 begins with record 1, and 1,
    // further down, begins with record 2.
    ASSERT_EQ(0, p.run("26#s0/", nullptr, false));
    std::string r1 = p.query("27#s");
    std::string r2 = p.query("27#s");
    std::string end = p.query("27#s");
    ASSERT_EQ(dfsim::withChecksum(r1.substr(0, r1.size() - 2)), r1);
    EXPECT_EQ(0, r1.rfind("1#X", 0));
    std::vector<std::string> f1 = fields(r1, true), f2 = fields(r2, true);
    ASSERT_EQ(17u, f1.size());
    EXPECT_EQ("1", f1[0]);
    EXPECT_EQ("42.50", f1[6]);  // A
    // Rate A is 23 percent and the total includes the tax: 42.50 x 23 / 123 = 7.947, rounded to
    // 7.95.
    EXPECT_EQ("7.95", f1[14]);  // VAT
    EXPECT_EQ("1", f1[15]);     // receipts
    EXPECT_EQ("2", f2[0]);
    EXPECT_EQ("29.00", f2[6]);
    EXPECT_EQ(0, end.rfind("25#X2/", 0)) << end;
    EXPECT_EQ(0, p.query("27#s").rfind("25#X", 0));  // and stays at the end

    ASSERT_EQ(0, p.run("26#s1/", nullptr, false));
    EXPECT_EQ("2", fields(p.query("27#s"), true)[0]);
    ASSERT_EQ(0, p.run("25;0;1;1;0;0;0#s", nullptr, false));  // from long ago: the first
    EXPECT_EQ("1", fields(p.query("27#s"), true)[0]);
    ASSERT_EQ(0, p.run("25;99;1;1;0;0;0#s", nullptr, false));  // after the last: the end
    EXPECT_EQ(0, p.query("27#s").rfind("25#X", 0));
    // 30 February is refused with 3, so the start date is checked against the calendar and not
    // just for a day up to 31.
    EXPECT_EQ(3, p.run("25;26;2;30;0;0;0#s", nullptr, false));

    // the periodic reports over them
    ASSERT_EQ(0, p.run("16#o1/2/"));
    EXPECT_NE(std::string::npos, p.sim.paper().find("RAPORT OKRESOWY"));
    // The sum over both records, 42.50 + 29.00 = 71.50.
    EXPECT_TRUE(contains(p.sim.paper(), "SUMA PLN", "71.50"));
    ASSERT_EQ(0, p.run("0;1;1;99;12;31;1#o"));
    EXPECT_EQ(3, p.run("0;1;1;99;12;31;2#o"));
    EXPECT_EQ(3, p.run("16#o2/1/"));
    // Numbers 3 to 9 are in order but no such record exists, which gives 15; the reversed range 2
    // to 1 just above is a bad parameter and gives 3.
    EXPECT_EQ(15, p.run("16#o3/9/"));
}

TEST(Setup, RateTableHeaderClockDisplayFeed) {
    Printer p;
    dfsim::Model &m = p.sim.model();
    // The first parameter is the number of rates that follow. Two values are no percentages:
    // 101,00 marks a letter as exempt and 100,00 as not in use, which is why 100,01 is refused
    // further down.
    ASSERT_EQ(0, p.run("3;26;1;31$p22,00/7,00/101,00/"));
    EXPECT_EQ("22.00", m.rate('A'));
    EXPECT_EQ("7.00", m.rate('B'));
    EXPECT_EQ("exempt", m.rate('C'));
    EXPECT_EQ("", m.rate('D'));  // beyond the count: not set
    EXPECT_EQ(2, p.run("2$p22,00/"));        // fewer rates than announced
    EXPECT_EQ(3, p.run("1$p100,01/"));
    ASSERT_EQ(0, p.run("2$pnr1\rKasjer1\r23,00/100,00/"));  // cashier data before the rates
    EXPECT_EQ("23.00", m.rate('A'));
    EXPECT_EQ("", m.rate('B'));  // 100,00: not in use
    ASSERT_EQ(0, p.run("0$h"));
    EXPECT_EQ(6, p.run(line(1, "Towar1", "1", "1.00", "1.00", 'B')));
    ASSERT_EQ(0, p.run(line(1, "Towar1", "1", "1.00", "1.00", 'Z')));  // Z is always exempt
    // Cancels the open receipt, since a new header text is refused with 4 while one is open.
    ASSERT_EQ(0, p.run("0$e"));

    ASSERT_EQ(0, p.run("0$fSklep Testowy\rul. Prosta 1\xFF"));
    EXPECT_EQ("Sklep Testowy\rul. Prosta 1", m.header());
    EXPECT_EQ(2, p.run("0$fBez konca"));
    // One character over the limit of 210; the 0xFF that ends the text is not counted.
    EXPECT_EQ(3, p.run("0$f" + std::string(211, 'x') + "\xFF"));
    ASSERT_EQ(0, p.run("0$h"));
    EXPECT_NE(std::string::npos, p.sim.paper().find("Sklep Testowy"));
    ASSERT_EQ(0, p.run("0$e"));

    ASSERT_EQ(0, p.run("25;1;31;12;0;0;$c"));
    std::string clock = p.query("0#c");
    // The pattern leaves the last digit of the seconds open, because the clock runs on between
    // setting and asking.
    EXPECT_TRUE(std::regex_match(clock, std::regex("#c25/01/31/12/00/0\\d"))) << clock;
    EXPECT_EQ(3, p.run("25;2;30;12;0;0;$c"));
    EXPECT_EQ(2, p.run("25;2;3;12;0;$c"));

    EXPECT_EQ(0, p.run(" 2$dABC", nullptr, false));
    EXPECT_EQ("ABC", p.sim.display());
    EXPECT_EQ(0, p.run("12$d", nullptr, false));
    EXPECT_EQ("ABC", p.sim.display());
    EXPECT_EQ(0, p.run(" 0$d", nullptr, false));
    EXPECT_EQ("", p.sim.display());

    // Remembers the length of the paper so that the comparison sees just what the feed adds.
    const size_t before = p.sim.paper().size();
    ASSERT_EQ(0, p.run("3#l"));
    EXPECT_EQ("\n\n\n", p.sim.paper().substr(before));
    EXPECT_EQ(0, p.run("1#a"));
    EXPECT_EQ(3, p.run("2#a"));
}

TEST(Cashier, LoginLogoutAndTheDrawer) {
    Printer p;
    dfsim::Model &m = p.sim.model();
    ASSERT_EQ(0, p.run("0#pKasjer1\rnr1\r"));
    EXPECT_EQ("Kasjer1", m.cashier());
    ASSERT_EQ(0, p.run("0#pKasjer1\rnr1\r"));  // the same cashier again
    ASSERT_EQ(0, p.run("0#qX\rY\r"));           // logs out whoever is logged in
    EXPECT_EQ("", m.cashier());
    ASSERT_EQ(0, p.run("0#qX\rY\r"));

    ASSERT_EQ(0, p.run("0#i100.00/"));
    ASSERT_EQ(0, p.run("0#d30.50/nr1\rKasjer1\r"));
    // 100.00 paid in less 30.50 paid out leaves 69.50. The cashier data after the amount may be
    // left out, as in the first of the two commands.
    EXPECT_EQ(6950, m.drawer());
    EXPECT_EQ(2, p.run("0#i12.345/"));
    ASSERT_EQ(0, p.run("0#t"));
    EXPECT_TRUE(contains(p.sim.paper(), "Gotowka w kasie", "69.50"));
}

TEST(Articles, DatabaseQueriesAndReports) {
    Printer p;
    ASSERT_EQ(0, p.run("0$h"));
    ASSERT_EQ(0, p.run(line(1, "Mleko", "1", "3.00", "3.00", 'C')));
    ASSERT_EQ(0, p.run("1;0$eKAS\r3.00/3.00/"));
    EXPECT_EQ('C', p.sim.model().articleRate("Mleko"));
    // The digit in front of '#' is the answer: 1 for an article known under this letter, 2 for one
    // known under another letter, 0 for an unknown name. Selling Mleko at C above is what
    // registered it.
    EXPECT_EQ("1#b", p.query("1#bMleko\rC/"));
    EXPECT_EQ("2#b", p.query("1#bMleko\rA/"));
    EXPECT_EQ("0#b", p.query("1#bChleb\rA/"));
    EXPECT_EQ("#g1/C", p.query("$gMleko\rC/"));
    EXPECT_EQ("#g2/C", p.query("$gMleko\rA/"));  // the letter it is known under
    EXPECT_EQ("#g0/B", p.query("$gChleb\rB/"));
    EXPECT_EQ(3, p.run("1#bMleko\rH/"));
    EXPECT_EQ(3, p.run("3#b"));
    std::string reply;
    ASSERT_EQ(0, p.run("0#b", &reply));
    EXPECT_EQ("0#b", reply);
    EXPECT_TRUE(contains(p.sim.paper(), "Mleko", "C"));
    ASSERT_EQ(0, p.run("4#b"));
    EXPECT_TRUE(contains(p.sim.paper(), "Towary PTU C", "1"));
}

TEST(Reports, CashReportsPrintTheirFigures) {
    Printer p;
    runAll(p, kBlockReceipt);
    ASSERT_EQ(0, p.run("23#kZmiana1\rKasjer1\rnr1\r"));
    EXPECT_TRUE(contains(p.sim.paper(), "Sprzedaz", "42.50"));
    ASSERT_EQ(0, p.run("23#kZmiana1\rKasjer1\r"));  // without the register number
    ASSERT_EQ(0, p.run("#j"));
    EXPECT_TRUE(contains(p.sim.paper(), "Stan kasy", "21.25"));
    std::string forms = "1;1;1#fZmiana1\rKasjer1\rVisa\r\r\r\r\r\r\r\rCzek1\r\r\r\rBon1\r\r\r\r"
                        "01-01\r01-02\r123456.78/123.45/777.88/0/0/0/0/0/0/0/111.22/0/0/0/"
                        "222.33/0/0/0/678.91/13.01/14.02/15.03/16.04/5\r1\r2\rnr1\r";
    ASSERT_EQ(0, p.run(forms));
    EXPECT_TRUE(contains(p.sim.paper(), "Karta Visa", "777.88"));
    EXPECT_TRUE(contains(p.sim.paper(), "Bon Bon1", "222.33"));
    // substr(7) cuts off the seven characters "1;1;1#f", so the same valid data is sent with a
    // first parameter that is out of range.
    EXPECT_EQ(3, p.run("9;0;0#f" + forms.substr(7)));
    EXPECT_EQ(2, p.run("1;1;1#fZmiana1\rKasjer1\r"));
}

// What the printer holds at most: beyond it a command is refused and changes
// nothing, so that the state file can never hold more than the printer reads
// back (tests/sim/state_test.cpp).
TEST(Capacity, FullPartsAndTotalsRefuseMore) {
    // Talks to the model directly instead of over the line, since the cases below send thousands
    // of commands.
    auto run = [](dfsim::Model &m, const std::string &text) { return m.execute(text).error; };
    auto sale = [](size_t i) { return line(1, "Towar" + std::to_string(i), "1", "0.01", "0.01"); };
    {
        SCOPED_TRACE("a quantity text of 16 characters, no more");
        dfsim::Model m{dfsim::Options()};
        ASSERT_EQ(0, run(m, "0$h"));
        EXPECT_EQ(0, run(m, line(1, "Towar1", "1.00000000000000", "1.00", "1.00")));
        EXPECT_EQ(3, run(m, line(1, "Towar1", "1.000000000000000", "1.00", "1.00")));
        EXPECT_EQ(0, run(m, "6$d1.00/1\r1234567890123456\r"));
        EXPECT_EQ(3, run(m, "6$d1.00/1\r12345678901234567\r"));
        EXPECT_EQ(100, m.receiptSum());
    }
    {
        SCOPED_TRACE("1000 sale lines and 100 deposit lines on a receipt");
        dfsim::Model m{dfsim::Options()};
        ASSERT_EQ(0, run(m, "0$h"));
        // Ten names are used over and over, so the limit met here is that of the sale lines and
        // not that of the article database.
        for (size_t i = 0; i < 1000; ++i) ASSERT_EQ(0, run(m, sale(i % 10))) << i;
        EXPECT_EQ(13, run(m, sale(0)));
        EXPECT_EQ(1000, m.receiptSum());
        EXPECT_EQ(0, run(m, line(0, "Towar0", "1", "0.01", "0.01")));  // a cancellation still goes
        for (size_t i = 0; i < 100; ++i) ASSERT_EQ(0, run(m, "6$d1.00/1\r1\r")) << i;
        EXPECT_EQ(13, run(m, "7$d1.00/1\r1\r"));
        // 1000 x 0.01 less the cancelled 0.01 makes 9.99. The hundred deposits do not belong to
        // the total of this closing.
        EXPECT_EQ(0, run(m, "1;0$eKAS\r0/9.99/"));
    }
    {
        SCOPED_TRACE("10000 articles");
        dfsim::Model m{dfsim::Options()};
        // A receipt takes 1000 sale lines, so ten receipts with new names on each line are needed
        // to register 10000 articles.
        for (size_t r = 0; r < 10; ++r) {
            ASSERT_EQ(0, run(m, "0$h"));
            for (size_t i = 0; i < 1000; ++i) ASSERT_EQ(0, run(m, sale(r * 1000 + i))) << i;
            ASSERT_EQ(0, run(m, "1;0$eKAS\r0/10.00/"));
        }
        ASSERT_EQ(0, run(m, "0$h"));
        EXPECT_EQ(3, run(m, sale(10000)));
        EXPECT_EQ(0, m.articleRate("Towar10000"));
        EXPECT_EQ(0, run(m, sale(9999)));  // a known article still sells
    }
    {
        SCOPED_TRACE("2000 daily reports in the fiscal memory");
        dfsim::Model m{dfsim::Options()};
        for (size_t i = 0; i < 2000; ++i) ASSERT_EQ(0, run(m, "#r")) << i;
        EXPECT_EQ(3, run(m, "#r"));
        EXPECT_EQ(2000u, m.fiscalMemory().size());
    }
    {
        SCOPED_TRACE("12 digits in the drawer and in a day's total");
        dfsim::Model m{dfsim::Options()};
        // 999999999990.00 + 9.99 reaches exactly 999999999999.99, the largest amount, stored as
        // 99999999999999. Adding 10.00 would go one hundredth beyond it and is refused as a whole.
        EXPECT_EQ(0, run(m, "0#i999999999990.00/"));
        EXPECT_EQ(3, run(m, "0#i10.00/"));
        EXPECT_EQ(0, run(m, "0#i9.99/"));
        EXPECT_EQ(99999999999999, m.drawer());
        // paid by card: the drawer takes nothing
        ASSERT_EQ(0, run(m, "0$h"));
        ASSERT_EQ(0, run(m, line(1, "Drogie", "1", "999999999999.99", "999999999999.99")));
        ASSERT_EQ(0, run(m, "0;0;0;0;0;1;0;0;0;0;0$xKAS\r\r\r\r\r\rKarta\r\r\r"
                            "999999999999.99/0/0/999999999999.99/0/0/0/0/0/"));
        EXPECT_EQ(99999999999999, m.dayTotal('A'));
        ASSERT_EQ(0, run(m, "0$h"));
        ASSERT_EQ(0, run(m, line(1, "Tanie", "1", "0.01", "0.01")));
        EXPECT_EQ(3, run(m, "0;0;0;0;0;1;0;0;0;0;0$xKAS\r\r\r\r\r\rKarta\r\r\r0.01/0/0/0.01/0/0/0/0/0/"));
        EXPECT_EQ(3, run(m, "1;0$eKAS\r0/0.01/"));  // nor in cash
        // Both refused closings leave the receipt open, so it can still be cancelled below.
        EXPECT_TRUE(m.receiptOpen());
        EXPECT_EQ(99999999999999, m.dayTotal('A'));
        EXPECT_EQ(0, run(m, "0$e"));
    }
}
