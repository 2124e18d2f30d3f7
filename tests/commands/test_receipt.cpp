// Receipt commands against the simulated printer: open, sale line,
// deposits, cancel and end.
#include "cmd_fixture.h"
#include "model.h"

namespace {

using cmdtest::CommandTest;

// Checks the text and the return codes of the commands that open a receipt, add sale lines and
// deposits, and cancel or end it. Most tables look at one command on its own, at the edges of its
// arguments, without opening a receipt first. The later tests run whole sequences in which the
// simulator's own receipt state decides what is accepted, so there the order open, lines, deposit,
// end or cancel matters. Printer errors are read in two steps: the call returns DF_ERR_PRINTER and
// df_GetLastError gives the number.
class ReceiptCommands : public CommandTest {};

TEST_F(ReceiptCommands, OpenAnnouncesItsLines) {
    // An open is refused while a receipt is still open, so the receipt left by one row has to be
    // cancelled before the next row can open its own.
    auto cancel = [] { ASSERT_EQ(0, df_LBTREXITCAN(0)); };
    expectSent({
        {"no lines", [] { return df_LBTRSHDR(0); }, "0$h", true},
        {"five lines", [] { return df_LBTRSHDR(5); }, "5$h", true, DF_OK, cancel},
        {"80 lines", [] { return df_LBTRSHDR(80); }, "80$h", true, DF_OK, cancel},
    });
    // not even the status query goes out
    expectRefused({{"81 lines", [] { return df_LBTRSHDR(81); }, DF_ERR_PARAM_RANGE}});
}

TEST_F(ReceiptCommands, OpenRefusedOverAnOpenReceipt) {
    // The message gives the status in hexadecimal, so 0x66 appears as 66. One query and no command
    // text may go out.
    sim->setEnqStatus(0x66);  // executed, transaction open
    dftest::StdCapture cap;
    EXPECT_EQ(DF_ERR_TRANSACTION_OPEN, df_LBTRSHDR(1));
    cap.stop();
    EXPECT_NE(std::string::npos, cap.err().find("drukarka w trybie transakcyjnym 66\n")) << cap.err();
    EXPECT_EQ(1u, sim->countOf(0x05));  // the ENQ query
    EXPECT_TRUE(sim->texts().empty());
}

// No status byte comes: the query's 0xFF counts as an open receipt.
TEST_F(ReceiptCommands, OpenRefusedWhenTheStatusQueryFails) {
    quickTimeouts(1, 0);
    sim->setSilent(true);
    dftest::StdCapture cap;
    EXPECT_EQ(DF_ERR_TRANSACTION_OPEN, df_LBTRSHDR(0));
    cap.stop();
    EXPECT_NE(std::string::npos, cap.err().find("drukarka w trybie transakcyjnym")) << cap.err();
    // The query is not repeated when no answer comes, and the open command is not sent after it.
    EXPECT_EQ(1u, sim->countOf(0x05));
    EXPECT_TRUE(sim->texts().empty());
}

// Line number and kind stand before $l; name and quantity each end in a carriage return; rate,
// price, gross and discount each end in a slash. Kind 0 leaves the discount out, so the "9" in the
// rate Z row is not sent.
TEST_F(ReceiptCommands, SaleLines) {
    // qty16 is 16 characters long, and its number with the blank that ends it takes 10. Those are
    // the total and number limits used in the quantity check tests.
    const std::string name40(40, 'n'), qty16 = "123456789 szt.xy", rabat165(165, '1');
    // An empty or null discount turns any kind into 0 before the kind is checked. That is why kind
    // 5, refused with a discount, is accepted without one.
    expectSentAccepted({
        {"example", [] { return df_LBTRSLN(1, 0, "Towar1", "1", 'A', "0.50", "0.50", "0"); },
         "1;0$lTowar1\r1\rA/0.50/0.50/", true},
        {"discount", [] { return df_LBTRSLN(2, 3, "T", "2.5kg", 'B', "1.00", "2.50", "0.25"); },
         "2;3$lT\r2.5kg\rB/1.00/2.50/0.25/", true},
        {"empty discount makes kind 0", [] { return df_LBTRSLN(3, 3, "T", "1", 'C', "1", "1", ""); },
         "3;0$lT\r1\rC/1/1/", true},
        {"null discount makes kind 0", [] { return df_LBTRSLN(3, 4, "T", "1", 'C', "1", "1", nullptr); },
         "3;0$lT\r1\rC/1/1/", true},
        {"kind 5 without discount", [] { return df_LBTRSLN(4, 5, "T", "1", 'D', "1", "1", ""); },
         "4;0$lT\r1\rD/1/1/", true},
        {"rate Z, line 0", [] { return df_LBTRSLN(0, 0, "T", "1", 'Z', "1", "1", "9"); },
         "0;0$lT\r1\rZ/1/1/", true},
        {"rate G, line 255", [] { return df_LBTRSLN(255, 1, "T", "1", 'G', "1", "1", "1"); },
         "255;1$lT\r1\rG/1/1/1/", true},
        // 89 characters around a discount of 165: 255 in all
        {"longest discount", [&] {
             // Before the discount stand 7 characters of "255;4$l", 41 for the name, 17 for the
             // quantity, 2 for the rate and 11 each for price and gross: 89. With 165 for the
             // discount and 1 for its slash the text reaches 255.
             return df_LBTRSLN(255, 4, name40.c_str(), qty16.c_str(), 'A', "12345678.9",
                               "1234567.89", rabat165.c_str());
         },
         "255;4$l" + name40 + "\r" + qty16 + "\rA/12345678.9/1234567.89/" + rabat165 + "/", true},
    });
    const std::string name41(41, 'n'), rabat166(166, '1');
    // The rows about order carry two bad arguments whose codes differ, so the code returned tells
    // which was checked first. For example, a name of 41 with a null quantity gives the length
    // error, not the null error.
    expectRefused({
        {"kind 5 with discount", [] { return df_LBTRSLN(1, 5, "T", "1", 'A', "1", "1", "1"); },
         DF_ERR_PARAM_RANGE},
        {"rate H", [] { return df_LBTRSLN(1, 0, "T", "1", 'H', "1", "1", "1"); }, DF_ERR_PARAM_RANGE},
        {"rate a", [] { return df_LBTRSLN(1, 0, "T", "1", 'a', "1", "1", "1"); }, DF_ERR_PARAM_RANGE},
        {"name 41", [&] { return df_LBTRSLN(1, 0, name41.c_str(), "1", 'A', "1", "1", ""); },
         DF_ERR_PARAM_LENGTH},
        {"null name", [] { return df_LBTRSLN(1, 0, nullptr, "1", 'A', "1", "1", ""); },
         DF_ERR_PARAM_NULL},
        {"quantity without number", [] { return df_LBTRSLN(1, 0, "T", "kg", 'A', "1", "1", ""); },
         DF_ERR_PARAM_FORMAT},
        {"price 3 decimals", [] { return df_LBTRSLN(1, 0, "T", "1", 'A', "1.001", "1", ""); },
         DF_ERR_PARAM_FORMAT},
        {"null gross", [] { return df_LBTRSLN(1, 0, "T", "1", 'A', "1", nullptr, ""); },
         DF_ERR_PARAM_NULL},
        // order: kind, name, quantity, price, gross, then the rate letter
        {"kind before name", [] { return df_LBTRSLN(1, 5, nullptr, "1", 'A', "1", "1", "1"); },
         DF_ERR_PARAM_RANGE},
        {"name before quantity", [&] { return df_LBTRSLN(1, 0, name41.c_str(), nullptr, 'A', "1", "1", ""); },
         DF_ERR_PARAM_LENGTH},
        {"quantity before price", [] { return df_LBTRSLN(1, 0, "T", nullptr, 'A', "x", "1", ""); },
         DF_ERR_PARAM_NULL},
        {"gross before rate", [] { return df_LBTRSLN(1, 0, "T", "1", 'H', "1", "1,0", ""); },
         DF_ERR_PARAM_FORMAT},
        {"discount one too long", [&] {
             // Skipping one character of name41 leaves a valid name of 40. Each argument passes
             // its own check, and only the total of 256 characters is refused, with the range code
             // and not the length code.
             return df_LBTRSLN(255, 4, name41.c_str() + 1, "123456789 szt.xy", 'A', "12345678.9",
                               "1234567.89", rabat166.c_str());
         },
         DF_ERR_PARAM_RANGE},
    });
}

// The four public calls differ in the mode before $d: 6, 7, 10 and 11. The body does not restrict
// the mode, as the row with 8 shows. The number may be empty but not null, and holds at most 4
// characters.
TEST_F(ReceiptCommands, Deposits) {
    expectSentAccepted({
        {"collected", [] { return df_LBDEP_P("7.77", "1", "1"); }, "6$d7.77/1\r1\r", true},
        {"collected cancelled", [] { return df_LBDEPSTR_P("7.77", "1234", "2 szt"); },
         "7$d7.77/1234\r2 szt\r", true},
        {"paid back, empty number", [] { return df_LBDEP_M("1.00", "", "2"); }, "10$d1.00/\r2\r", true},
        {"paid back cancelled", [] { return df_LBDEPSTR_M("0", "9", "1"); }, "11$d0/9\r1\r", true},
        {"body with another mode", [] { return _df_LBDEP(8, "1", "1", "1"); }, "8$d1/1\r1\r", true},
    });
    // The quantity is the third argument but is checked second. With a null number and the
    // quantity "y" the result is therefore the format error, not the null error.
    expectRefused({
        {"amount", [] { return df_LBDEP_P("1.234", "1", "1"); }, DF_ERR_PARAM_FORMAT},
        {"null amount", [] { return df_LBDEP_P(nullptr, "1", "1"); }, DF_ERR_PARAM_NULL},
        {"quantity", [] { return df_LBDEP_M("1", "1", "x"); }, DF_ERR_PARAM_FORMAT},
        {"number of 5", [] { return df_LBDEPSTR_P("1", "12345", "1"); }, DF_ERR_PARAM_LENGTH},
        {"null number", [] { return df_LBDEPSTR_M("1", nullptr, "1"); }, DF_ERR_PARAM_NULL},
        // order: amount, quantity, number
        {"amount before quantity", [] { return df_LBDEP_P("x", "1", nullptr); }, DF_ERR_PARAM_FORMAT},
        {"quantity before number", [] { return df_LBDEP_P("1", nullptr, "y"); }, DF_ERR_PARAM_FORMAT},
    });
}

TEST_F(ReceiptCommands, CancelAndEnd) {
    const std::string kod226(226, 'K');
    // Row order matters: loginState in the third row keeps its effect, so the row with nobody
    // logged in, which sends two empty cashier fields, has to come earlier. A code under three
    // characters is padded with blanks on the left, a null code becomes three blanks, and a longer
    // one is not cut. The extra flag bit 0x02 leaves the text unchanged.
    expectSentAccepted({
        {"cancel", [] { return df_LBTREXITCAN(0); }, "0$e", true},
        {"cancel, nobody logged in", [] { return df_LBTREXITCAN(DF_APPEND_CI); }, "0$e\r\r", true},
        {"cancel, cashier", [&] {
             loginState("nr1", "Kasjer1");
             return df_LBTREXITCAN(DF_APPEND_CI | 0x02);
         },
         "0$enr1\rKasjer1\r", true},
        {"start-up end", [] { return df_LBTREXIT(0, 0, "INI", "0", "0"); }, "0;0$eINI\r0/0/", true},
        {"normal end", [] { return df_LBTREXIT(1, 99, "KAS", "10.00", "9.50"); },
         "1;99$eKAS\r10.00/9.50/", true},
        {"short code", [] { return df_LBTREXIT(1, 0, "K", "1", "1"); }, "1;0$e  K\r1/1/", true},
        {"null code", [] { return df_LBTREXIT(1, 0, nullptr, "1", "1"); }, "1;0$e   \r1/1/", true},
        {"long code whole", [] { return df_LBTREXIT(1, 0, "KASA", "1", "1"); }, "1;0$eKASA\r1/1/", true},
        // 6 + 226 + 1 + 2 * 11 characters: 255
        {"longest code", [&] { return df_LBTREXIT(0, 99, kod226.c_str(), "12345678.9", "12345678.9"); },
         "0;99$e" + kod226 + "\r12345678.9/12345678.9/", true},
    });
    const std::string kod227(227, 'K');
    expectRefused({
        {"ps 2", [] { return df_LBTREXIT(2, 0, "KAS", "1", "1"); }, DF_ERR_PARAM_RANGE},
        {"pr 100", [] { return df_LBTREXIT(1, 100, "KAS", "1", "1"); }, DF_ERR_PARAM_RANGE},
        {"payment", [] { return df_LBTREXIT(1, 0, "KAS", "1.5.", "1"); }, DF_ERR_PARAM_FORMAT},
        {"null total", [] { return df_LBTREXIT(1, 0, "KAS", "1", nullptr); }, DF_ERR_PARAM_NULL},
        {"payment before total", [] { return df_LBTREXIT(1, 0, "KAS", nullptr, "x"); },
         DF_ERR_PARAM_NULL},
        {"code one too long", [&] {
             // One more character makes 6 + 227 + 1 + 22 = 256. As with the sale line, a text that
             // is too long as a whole gives the range code.
             return df_LBTREXIT(0, 99, kod227.c_str(), "12345678.9", "12345678.9");
         },
         DF_ERR_PARAM_RANGE},
    });
}

// A receipt the printer itself accepts: lines, a discount, a deposit, and the
// end with the right total.
TEST_F(ReceiptCommands, WholeReceiptAsThePrinterJudgesIt) {
    // The total must be 2.00: 0.50 for the first line plus 2.00 - 0.50 for the second. The deposit
    // of 7.77 is not part of it, and 10.00 is the payment.
    expectSent({
        {"open", [] { return df_LBTRSHDR(0); }, "0$h", true},
        {"line", [] { return df_LBTRSLN(1, 0, "Towar1", "1", 'A', "0.50", "0.50", ""); },
         "1;0$lTowar1\r1\rA/0.50/0.50/", true},
        {"line with discount", [] { return df_LBTRSLN(2, 1, "Towar2", "2", 'B', "1.00", "2.00", "0.50"); },
         "2;1$lTowar2\r2\rB/1.00/2.00/0.50/", true},
        {"deposit", [] { return df_LBDEP_P("7.77", "1", "1"); }, "6$d7.77/1\r1\r", true},
        {"end", [] { return df_LBTREXIT(1, 0, "KAS", "10.00", "2.00"); }, "1;0$eKAS\r10.00/2.00/", true},
    });
    EXPECT_FALSE(sim->model().receiptOpen());
    EXPECT_NE(std::string::npos, sim->paper().find("Towar2"));
}

// Five lines are announced and only one is sent; the cancel is still accepted and closes the
// receipt.
TEST_F(ReceiptCommands, CancelledBlockReceipt) {
    expectSent({
        {"open", [] { return df_LBTRSHDR(5); }, "5$h", true},
        {"line", [] { return df_LBTRSLN(1, 0, "Towar1", "1", 'A', "0.50", "0.50", ""); },
         "1;0$lTowar1\r1\rA/0.50/0.50/", true},
        {"cancel", [] { return df_LBTREXITCAN(0); }, "0$e", true},
    });
    EXPECT_FALSE(sim->model().receiptOpen());
    // the printer's own verdict reaches the caller: no receipt to add a line to
    expectSent({{"line without receipt", [] { return df_LBTRSLN(1, 0, "T", "1", 'A', "1", "1", ""); },
                 "1;0$lT\r1\rA/1/1/", true, DF_ERR_PRINTER}});
    EXPECT_EQ(dfsim::kNoReceipt, df_GetLastError());
}

// The number 12 is scripted, so the test does not depend on the receipt state. It shows that the
// number reaches the caller through df_GetLastError.
TEST_F(ReceiptCommands, PrinterErrorsAreReturnedUnchanged) {
    expectSent({
        {"line refused", [&] {
             sim->failNext("$l", 12);
             return df_LBTRSLN(1, 0, "T", "1", 'A', "1", "1", "");
         },
         "1;0$lT\r1\rA/1/1/", true, DF_ERR_PRINTER},
    });
    EXPECT_EQ(12, df_GetLastError());
}

}  // namespace
