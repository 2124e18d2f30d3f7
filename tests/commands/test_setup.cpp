// Device set-up commands against the simulated printer: clock, display,
// VAT rates, receipt header, paper feed, LBSNDMD.
#include <ctime>

#include "cmd_fixture.h"

namespace {

using cmdtest::CommandTest;

// Fills only the date. struct tm counts years from 1900 and months from 0, so 31 December 2001 is
// stored as 101, 11, 31 and is expected on the line as "1;12;31". Weekday and day of the year stay
// 0, as nothing normalises the value.
struct tm dateOf(int year, int month, int day) {
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    return t;
}

const std::string kMaxNr(8, 'N');
const std::string kMaxName(32, 'K');
// 8 + 1 + 32 + 1 = 42 characters, the figure that the header's buffer limit is worked out with.
const std::string kMaxCI = kMaxNr + "\r" + kMaxName + "\r";

class SetupCommands : public CommandTest {};

TEST_F(SetupCommands, ClockTextsAndRanges) {
    // Somebody is logged in for the whole test, so the cases without the cashier flag also prove
    // that a login alone adds nothing to the text.
    loginState("nr1", "Kasjer1");
    // Numbers go out without leading zeros, and the cashier's data follows the "$c" instead of
    // standing with the numbers. 0xFE sets every bit of the byte except the lowest.
    expectSent({
        {"example", [] { return df_LBSETCK(1, 12, 31, 23, 59, 59, 0); }, "1;12;31;23;59;59;$c", true},
        {"zeros", [] { return df_LBSETCK(25, 1, 31, 12, 0, 0, 0); }, "25;1;31;12;0;0;$c", true},
        {"lowest", [] { return df_LBSETCK(0, 1, 1, 0, 0, 0, 0); }, "0;1;1;0;0;0;$c", true},
        {"cashier", [] { return df_LBSETCK(0, 1, 1, 0, 0, 0, DF_APPEND_CI); },
         "0;1;1;0;0;0;$cnr1\rKasjer1\r", true},
        {"other flag bits are not the cashier's", [] { return df_LBSETCK(1, 1, 1, 1, 1, 1, 0xFE); },
         "1;1;1;1;1;1;$c", true},
    });
    // Each case has one field out of range and the rest valid. The day has a lower limit of 1, and
    // a negative year is caught as well as 100.
    expectRefused({
        {"hour 24", [] { return df_LBSETCK(1, 12, 31, 24, 0, 0, 0); }, DF_ERR_PARAM_RANGE},
        {"minute 60", [] { return df_LBSETCK(1, 12, 31, 23, 60, 0, 0); }, DF_ERR_PARAM_RANGE},
        {"second 60", [] { return df_LBSETCK(1, 12, 31, 23, 0, 60, 0); }, DF_ERR_PARAM_RANGE},
        {"year 100", [] { return df_LBSETCK(100, 12, 31, 23, 0, 0, 0); }, DF_ERR_PARAM_RANGE},
        {"year -1", [] { return df_LBSETCK(-1, 12, 31, 23, 0, 0, 0); }, DF_ERR_PARAM_RANGE},
        {"month 13", [] { return df_LBSETCK(1, 13, 31, 23, 0, 0, 0); }, DF_ERR_PARAM_RANGE},
        {"day 0", [] { return df_LBSETCK(1, 12, 0, 23, 0, 0, 0); }, DF_ERR_PARAM_RANGE},
    });
}

TEST_F(SetupCommands, DisplayModesAndText) {
    const std::string longest(251, 'x');  // " 2$d" and 251 characters: 255
    // The mode is padded with a space to two characters, so 2 gives " 2" while 12 and 255 stay as
    // they are. Modes 2 and 5 need a text; for 0, 12 and 255 it is left out, so null does no harm
    // there.
    expectSent({
        {"example", [] { return df_LBDSP(2, "ABC"); }, " 2$dABC", false},
        {"mode 5", [] { return df_LBDSP(5, "Razem"); }, " 5$dRazem", false},
        {"empty text", [] { return df_LBDSP(2, ""); }, " 2$d", false},
        {"mode 12 ignores its text", [] { return df_LBDSP(12, "ABC"); }, "12$d", false},
        {"mode 0, null text", [] { return df_LBDSP(0, nullptr); }, " 0$d", false},
        {"mode 255", [] { return df_LBDSP(255, nullptr); }, "255$d", false},
        {"longest text", [&] { return df_LBDSP(5, longest.c_str()); }, " 5$d" + longest, false},
    });
    // " 2$d" and 252 characters make 256, one over the limit. The error is the range code, because
    // the whole text is measured and not the parameter.
    const std::string tooLong(252, 'x');
    expectRefused({
        {"mode 2, null text", [] { return df_LBDSP(2, nullptr); }, DF_ERR_PARAM_NULL},
        {"mode 5, null text", [] { return df_LBDSP(5, nullptr); }, DF_ERR_PARAM_NULL},
        {"one character too many", [&] { return df_LBDSP(2, tooLong.c_str()); },
         DF_ERR_PARAM_RANGE},
    });
}

TEST_F(SetupCommands, RateTables) {
    loginState("nr1", "Kasjer1");
    // The first and last years accepted are 2000 and 2099. Only the last two digits are sent,
    // without padding: 2000 gives "0;1;1" and 2099 gives "99;6;15".
    const struct tm d2001 = dateOf(2001, 12, 31), d2000 = dateOf(2000, 1, 1),
                    d2099 = dateOf(2099, 6, 15);
    // Rates are in hundredths and are written with a comma and two digits: 2200 becomes "22,00"
    // and 5 becomes "0,05".
    const word three[] = {2200, 700, 0};
    // Above 9999 only these two values pass; they are single exceptions and not the ends of a
    // range.
    const word special[] = {10000, 10100};
    const word small[] = {5, 9999};
    const word seven[] = {2200, 700, 300, 0, 500, 800, 1};
    expectSent({
        {"example", [&] { return df_LBSETPTU(3, three, &d2001, 0); },
         "3;1;12;31$p22,00/7,00/0,00/", true},
        {"special rates", [&] { return df_LBSETPTU(2, special, nullptr, DF_PTU_NO_DATE); },
         "2$p100,00/101,00/", true},
        {"no date", [&] { return df_LBSETPTU(1, three, nullptr, DF_PTU_NO_DATE); }, "1$p22,00/", true},
        {"two fraction digits", [&] { return df_LBSETPTU(2, small, &d2000, 0); },
         "2;0;1;1$p0,05/99,99/", true},
        {"cashier between date and rates", [&] { return df_LBSETPTU(1, three, &d2099, DF_APPEND_CI); },
         "1;99;6;15$pnr1\rKasjer1\r22,00/", true},
        {"cashier without date", [&] {
             // The flags combine: without a date its three fields vanish together with their
             // semicolons, and the cashier's data still comes between "$p" and the rates.
             return df_LBSETPTU(1, three, nullptr, DF_PTU_NO_DATE | DF_APPEND_CI);
         },
         "1$pnr1\rKasjer1\r22,00/", true},
        {"seven rates", [&] { return df_LBSETPTU(7, seven, nullptr, DF_PTU_NO_DATE); },
         "7$p22,00/7,00/3,00/0,00/5,00/8,00/0,01/", true},
    });
    // The days just outside the accepted years, one at each end.
    const struct tm d1999 = dateOf(1999, 12, 31), d2100 = dateOf(2100, 1, 1);
    // The valid first rate makes sure that the check goes on past the first element.
    const word bad[] = {2200, 10001};
    // Lies between the two special values, so a plain comparison with 10100 as the upper limit
    // would let it through.
    const word bad2[] = {10099};
    // A null date is an error only while DF_PTU_NO_DATE is missing. The last entry has both a bad
    // count and a null date, and the range code shows that the count is checked first.
    expectRefused({
        {"no rates", [&] { return df_LBSETPTU(0, three, &d2001, 0); }, DF_ERR_PARAM_RANGE},
        {"eight rates", [&] { return df_LBSETPTU(8, seven, &d2001, 0); }, DF_ERR_PARAM_RANGE},
        {"rate 10001 after a good one", [&] { return df_LBSETPTU(2, bad, &d2001, 0); },
         DF_ERR_PARAM_RANGE},
        {"rate 10099", [&] { return df_LBSETPTU(1, bad2, nullptr, DF_PTU_NO_DATE); },
         DF_ERR_PARAM_RANGE},
        {"1999", [&] { return df_LBSETPTU(1, three, &d1999, 0); }, DF_ERR_PARAM_RANGE},
        {"2100", [&] { return df_LBSETPTU(1, three, &d2100, 0); }, DF_ERR_PARAM_RANGE},
        {"null date", [&] { return df_LBSETPTU(1, three, nullptr, 0); }, DF_ERR_PARAM_NULL},
        {"null rates", [&] { return df_LBSETPTU(1, nullptr, nullptr, DF_PTU_NO_DATE); },
         DF_ERR_PARAM_NULL},
        {"count before date", [&] { return df_LBSETPTU(8, three, nullptr, 0); }, DF_ERR_PARAM_RANGE},
    });
}

TEST_F(SetupCommands, RateTableTraceOnlyWhenSent) {
    const word rates[] = {2200};
    const word bad[] = {10001};
    dftest::StdCapture cap;
    EXPECT_EQ(DF_ERR_PARAM_RANGE, df_LBSETPTU(1, bad, nullptr, DF_PTU_NO_DATE));
    // Has to be checked before the valid call below, which writes this very heading to the same
    // captured output.
    EXPECT_EQ(std::string::npos, cap.err().find("Programowanie stawek"));
    EXPECT_EQ(0, df_LBSETPTU(1, rates, nullptr, DF_PTU_NO_DATE));
    cap.stop();
    // One search covers heading, command text and both line ends, so the two lines must follow
    // each other with nothing in between.
    EXPECT_NE(std::string::npos, cap.err().find("Programowanie stawek\n1$p22,00/\n")) << cap.err();
}

TEST_F(SetupCommands, HeaderEndsInFFAndFitsItsBuffer) {
    const std::string h210(210, 'h'), h209(209, 'h');
    // The order of the entries matters: the one with nobody logged in expects two bare CRs, and
    // the last one logs a cashier in.
    expectSentAccepted({
        {"short", [] { return df_LBSETHDR("Sklep", 0); }, "0$fSklep\xFF", true},
        {"empty", [] { return df_LBSETHDR("", 0); }, "0$f\xFF", true},
        {"210 characters", [&] { return df_LBSETHDR(h210.c_str(), 0); }, "0$f" + h210 + "\xFF", true},
        {"nobody logged in", [] { return df_LBSETHDR("H", DF_APPEND_CI); }, "0$fH\xFF\r\r", true},
        // 3 + 209 + 1 + 42 characters: 255, the longest text the buffer holds
        {"209 characters and the longest cashier", [&] {
             // The login happens inside the case, when it runs. Done ahead of the list, it would
             // spoil the entry that needs nobody logged in.
             loginState(kMaxNr.c_str(), kMaxName.c_str());
             return df_LBSETHDR(h209.c_str(), DF_APPEND_CI);
         },
         "0$f" + h209 + "\xFF" + kMaxCI, true},
    });
    const std::string h211(211, 'h');
    // 3 + 210 + 1 + 42 = 256, one more than fits. The header alone is within its own limit of 210,
    // hence the range code and not the length code.
    expectRefused({
        {"211 characters", [&] { return df_LBSETHDR(h211.c_str(), 0); }, DF_ERR_PARAM_LENGTH},
        {"null", [] { return df_LBSETHDR(nullptr, 0); }, DF_ERR_PARAM_NULL},
        // no room left for the longest cashier data: refused whatever is logged in
        {"210 characters and the cashier", [&] { return df_LBSETHDR(h210.c_str(), DF_APPEND_CI); },
         DF_ERR_PARAM_RANGE},
    });
    // Clears the login left by the case above. The real text would now take only 3 + 210 + 1 + 2 =
    // 216 characters, yet it is still refused, as room is counted for the longest cashier.
    loginState("", "");
    expectRefused({
        {"210 characters, nobody logged in", [&] { return df_LBSETHDR(h210.c_str(), DF_APPEND_CI); },
         DF_ERR_PARAM_RANGE},
    });
}

TEST_F(SetupCommands, FeedAndModeSwitch) {
    expectSent({
        {"feed 20", [] { return df_LBFEED(20); }, "20#l", true},
        {"feed 0", [] { return df_LBFEED(0); }, "0#l", true},
        {"mode 1", [] { return df_LBSNDMD(1); }, "1#a", true},
        {"mode 0", [] { return df_LBSNDMD(0); }, "0#a", true},
    });
    // 21 and 2 are the first values past the accepted ones; 255 checks the far end of a byte.
    expectRefused({
        {"feed 21", [] { return df_LBFEED(21); }, DF_ERR_PARAM_RANGE},
        {"feed 255", [] { return df_LBFEED(255); }, DF_ERR_PARAM_RANGE},
        {"mode 2", [] { return df_LBSNDMD(2); }, DF_ERR_PARAM_RANGE},
    });
}

TEST_F(SetupCommands, PrinterErrorsAreReturnedUnchanged) {
    // The two refusals carry different numbers, 5 and 7, but both calls return DF_ERR_PRINTER. The
    // command text is still expected on the line, since it is the printer that refuses.
    expectSent({
        {"clock refused", [&] { sim->failNext("$c", 5); return df_LBSETCK(1, 1, 1, 1, 1, 1, 0); },
         "1;1;1;1;1;1;$c", true, DF_ERR_PRINTER},
        {"display refused", [&] { sim->failNext("$d", 7); return df_LBDSP(0, nullptr); }, " 0$d", false,
         DF_ERR_PRINTER},
    });
    // The number comes from the latest refusal, so this holds only while the display case stays
    // last in the list.
    EXPECT_EQ(7, df_GetLastError());
}

}  // namespace
