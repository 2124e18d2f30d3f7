// The simulated printer's refusals as the library sees them: -10 and the
// printer's error number from df_GetLastError, with the printer's state
// unharmed for the next command.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "df_lib.h"
#include "sim.h"
#include "support.h"

using dftest::SimTest;

namespace {

class Refusals : public SimTest {};

// Takes the rate as a plain letter and puts the arguments in the library's order, where the
// quantity comes before the rate. The two arguments fixed at zero play no part in these refusals.
int saleLine(byte pi, const char *name, char rate, const char *qty, const char *price,
             const char *gross) {
    return df_LBTRSLN(pi, 0, name, qty, (byte)rate, price, gross, "0");
}

TEST_F(Refusals, EachRefusalGivesMinusTenWithItsNumber) {
    ASSERT_EQ(0, openLink());
    struct Case {
        const char *what;
        // Returns void because ASSERT_EQ needs that; a failed assertion leaves only this lambda,
        // and the case still goes on.
        std::function<void()> before;  // puts the printer in the state the refusal needs
        std::function<int()> refused;
        int errorNumber;
    } cases[] = {
        {"a sale line without a receipt", [] {}, [] { return saleLine(1, "Towar1", 'A', "1", "1.00", "1.00"); }, 5},
        {"a header while a receipt is open (sent past the library's own ENQ test)",
         [] { ASSERT_EQ(0, df_LBTRSHDR(0)); }, [] { return DfSendSeq("0$h", DF_SEQ_CHK); }, 4},
        {"gross not equal to quantity times price", [] { ASSERT_EQ(0, df_LBTRSHDR(0)); },
         [] { return saleLine(1, "Towar1", 'A', "2", "1.00", "3.00"); }, 7},
        {"a rate letter that is not set", [] { ASSERT_EQ(0, df_LBTRSHDR(0)); },
         [] { return saleLine(1, "Towar1", 'E', "1", "1.00", "1.00"); }, 6},
        {"a closing with a wrong total",
         [] {
             ASSERT_EQ(0, df_LBTRSHDR(0));
             // The receipt adds up to 1.00, so the 2.00 given at the closing is what gets refused.
             ASSERT_EQ(0, saleLine(1, "Towar1", 'A', "1", "1.00", "1.00"));
         },
         [] { return df_LBTREXIT(1, 0, "KAS", "2.00", "2.00"); }, 9},
        {"an article sold under another rate than before",
         [] {
             ASSERT_EQ(0, df_LBTRSHDR(0));
             // This line ties the article to rate A; the same name under B is then refused, though
             // its amounts are right.
             ASSERT_EQ(0, saleLine(1, "Mleko", 'A', "1", "1.00", "1.00"));
         },
         [] { return saleLine(2, "Mleko", 'B', "1", "1.00", "1.00"); }, 11},
    };
    // The cases share one link and one printer, so each must end with no receipt open. Otherwise
    // the next case's header would be refused in its own setup.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        c.before();
        EXPECT_EQ(-10, c.refused());
        // Read straight after the refusal, because the next confirmed command sets the number back
        // to 0, as the end of the loop checks.
        EXPECT_EQ(c.errorNumber, df_GetLastError());
        // whatever was left open is cancelled, and the printer takes the next command
        if (gDF.enq & DF_ENQ_TRANSACTION || (df_ENQ() & DF_ENQ_TRANSACTION)) {
            EXPECT_EQ(0, df_LBTREXITCAN(0));
        }
        EXPECT_EQ(0, df_LBCSHSTS(0));
        EXPECT_EQ(0, df_GetLastError());
    }
}

TEST_F(Refusals, HeaderOverAnOpenReceiptNeverReachesThePrinter) {
    ASSERT_EQ(0, openLink());
    ASSERT_EQ(0, df_LBTRSHDR(0));
    // Drops the first header from the record, so that a "$h" found below could only come from the
    // second one.
    sim->clearRecord();
    dftest::StdCapture cap;
    // The library's own code, not -10: the refusal is made before anything is sent as a header.
    EXPECT_EQ(DF_ERR_TRANSACTION_OPEN, df_LBTRSHDR(0));
    EXPECT_NE(std::string::npos, cap.err().find("drukarka w trybie transakcyjnym 66\n"));
    for (const auto &t : sim->texts()) EXPECT_EQ(std::string::npos, t.find("$h")) << t;
}

TEST_F(Refusals, ModeOneRefusalIsAFailedEnqTest) {
    ASSERT_EQ(0, openLink());
    // In this mode the same refused sale line gives -1 instead of -10, and LastSeqErr is 1 rather
    // than the printer's number.
    ASSERT_EQ(0, df_LBSERM(1));
    EXPECT_EQ(-1, saleLine(1, "Towar1", 'A', "1", "1.00", "1.00"));  // no receipt open
    EXPECT_EQ(1, gDF.LastSeqErr);
}

}  // namespace
