// Report commands against the simulated printer: the cash-register report
// with payment forms, the register/shift report, the daily report, LBCASREP,
// and the longer timeout of the two long reports.
#include <chrono>

#include "cmd_fixture.h"
#include "virtual_sim.h"

namespace {

using cmdtest::CommandTest;

// All 50 parameters of LBCSHREP1; no payment form in use unless a case says so.
struct Rep {
    // These counts go out as the first three fields, so 8, 4 and 4 give "8;4;4#f". Those are also
    // the largest values accepted; 9, 5 and 5 are refused.
    byte pk = 0, pc = 0, pb = 0;
    const char *zmiana = "Z1", *kasjer = "Kasjer1";
    // The empty braces leave each slot null. A null is allowed only in a slot beyond its count,
    // where the name goes out empty and the amount as 0; within the count it is refused with
    // DF_ERR_PARAM_NULL.
    const char *cardName[8] = {}, *chequeName[4] = {}, *voucherName[4] = {};
    const char *poczatek = "01-01-01 08:00", *koniec = "01-01-01 16:00";
    // These two, and the five on the line for wplaty, are not checked for format, only for null,
    // so "abc" and "" reach the printer as they stand.
    const char *przychod = "100.00", *sprzedGot = "90.00";
    const char *card[8] = {}, *cheque[4] = {}, *voucher[4] = {};
    const char *wplaty = "1", *przyjecia = "2", *wyplaty = "3", *wydania = "4", *stanKasy = "5";
    // Each counter may go up to 99999; 100000 is a range error.
    word4 ilParag = 10, ilAnul = 1, ilStorno = 2;
    const char *nrKasy = "nr1";
    int operator()() const {
        // The call is positional and nearly all arguments have the same type, so the compiler
        // cannot notice two that are swapped. Names come before the period and amounts after it,
        // which is why a form's name and amount stand 20 arguments apart.
        return df_LBCSHREP1(pk, pc, pb, zmiana, kasjer, cardName[0], cardName[1], cardName[2],
                            cardName[3], cardName[4], cardName[5], cardName[6], cardName[7],
                            chequeName[0], chequeName[1], chequeName[2], chequeName[3],
                            voucherName[0], voucherName[1], voucherName[2], voucherName[3],
                            poczatek, koniec, przychod, sprzedGot, card[0], card[1], card[2],
                            card[3], card[4], card[5], card[6], card[7], cheque[0], cheque[1],
                            cheque[2], cheque[3], voucher[0], voucher[1], voucher[2], voucher[3],
                            wplaty, przyjecia, wyplaty, wydania, stanKasy, ilParag, ilAnul,
                            ilStorno, nrKasy);
    }
};

// Turns a small edit of the defaults into a case that the fixture can run later. The set function
// receives the Rep by reference and changes only the fields its case is about.
template <typename F>
std::function<int()> rep(F set) {
    // The setter itself is copied, but strings it captured by reference are not. They must outlive
    // the run of the case, so the tests keep them as locals declared ahead of the list.
    return [set] {
        // A new Rep is built on each call, so no case sees the changes made by another.
        Rep r;
        set(r);
        return r();
    };
}

std::string repeat(const std::string &s, int n) {
    std::string out;
    for (int i = 0; i < n; i++) out += s;
    return out;
}

// This and the next two constants spell out the defaults of Rep as they are sent. A changed
// default needs the same change here, or the expected texts stop matching.
const std::string kHead = "Z1\rKasjer1\r";
const std::string kPeriod = "01-01-01 08:00\r01-01-01 16:00\r";
// The five amounts end in a slash, while the three counters and the register number end in CR. The
// first counter therefore follows the last amount directly, as in "5/10\r".
const std::string kTail = "1/2/3/4/5/10\r1\r2\rnr1\r";

class ReportCommands : public CommandTest {};

TEST_F(ReportCommands, CashReportWithPaymentForms) {
    // everything but aPrzychod, with no forms in use
    const std::string fixed = "0;0;0#f" + kHead + repeat("\r", 16) + kPeriod + "/90.00/" +
                              repeat("0/", 16) + kTail;
    // The fixed part has 7 + 11 + 16 + 30 + 7 + 32 + 21 = 124 characters, so 259 sevens fill the
    // text up to 383. The income figure can serve as padding because neither its length nor its
    // format is checked by itself.
    const std::string longest(383 - fixed.size(), '7');
    expectSent({
        {"no forms: sixteen empty names and zero amounts, nulls allowed", rep([](Rep &) {}),
         "0;0;0#f" + kHead + repeat("\r", 16) + kPeriod + "100.00/90.00/" + repeat("0/", 16) + kTail,
         true},
        {"one card: the other slots still appear", rep([](Rep &r) {
             // The sixteen CRs expected after "Visa" are the end of that name and fifteen empty
             // ones; the amounts likewise show 20.00 and then fifteen zeros.
             r.pk = 1, r.cardName[0] = "Visa", r.card[0] = "20.00";
         }),
         "1;0;0#f" + kHead + "Visa" + repeat("\r", 16) + kPeriod + "100.00/90.00/20.00/" +
             repeat("0/", 15) + kTail,
         true},
        {"names 20 fields before their amounts", rep([](Rep &r) {
             r.pk = 8, r.pc = 4, r.pb = 4;
             // Every slot gets a value of its own, so two swapped arguments would show in the
             // text. The arrays end with this lambda, but Rep keeps pointers to string literals,
             // which stay valid for the call that follows.
             const char *n[16] = {"K1", "K2", "K3", "K4", "K5", "K6", "K7", "K8",
                                  "C1", "C2", "C3", "C4", "B1", "B2", "B3", "B4"};
             const char *a[16] = {"1", "2", "3", "4", "5", "6", "7", "8",
                                  "9", "10", "11", "12", "13", "14", "15", "16"};
             for (int i = 0; i < 8; i++) r.cardName[i] = n[i], r.card[i] = a[i];
             for (int i = 0; i < 4; i++) r.chequeName[i] = n[8 + i], r.cheque[i] = a[8 + i];
             for (int i = 0; i < 4; i++) r.voucherName[i] = n[12 + i], r.voucher[i] = a[12 + i];
         }),
         "8;4;4#f" + kHead + "K1\rK2\rK3\rK4\rK5\rK6\rK7\rK8\rC1\rC2\rC3\rC4\rB1\rB2\rB3\rB4\r" + kPeriod +
             "100.00/90.00/1/2/3/4/5/6/7/8/9/10/11/12/13/14/15/16/" + kTail,
         true},
        {"counters at 99999", rep([](Rep &r) { r.ilParag = r.ilAnul = r.ilStorno = 99999; }),
         "0;0;0#f" + kHead + repeat("\r", 16) + kPeriod + "100.00/90.00/" + repeat("0/", 16) +
             "1/2/3/4/5/99999\r99999\r99999\rnr1\r",
         true},
        {"unchecked figures sent as given", rep([](Rep &r) {
             // The empty cash sales figure leaves only its slash, hence "abc//" in the expected
             // text.
             r.przychod = "abc", r.sprzedGot = "", r.wplaty = "1,5", r.stanKasy = "-7";
         }),
         "0;0;0#f" + kHead + repeat("\r", 16) + kPeriod + "abc//" + repeat("0/", 16) +
             "1,5/2/3/4/-7/10\r1\r2\rnr1\r",
         true},
        {"longest text: 383 characters", rep([&](Rep &r) { r.przychod = longest.c_str(); }),
         "0;0;0#f" + kHead + repeat("\r", 16) + kPeriod + longest + "/90.00/" + repeat("0/", 16) + kTail,
         true},
    });
}

TEST_F(ReportCommands, CashReportRefusals) {
    const std::string fixed = "0;0;0#f" + kHead + repeat("\r", 16) + kPeriod + "/90.00/" +
                              repeat("0/", 16) + kTail;
    // One more than the longest accepted text: 124 fixed characters and 260 sevens make 384. The
    // total length is reported as a range error, not as a length error.
    const std::string tooLong(384 - fixed.size(), '7');
    // The 16-character string has two uses: it is too long for the start time, yet it is the
    // longest form name allowed, 17 being refused.
    const std::string s9(9, 'z'), s33(33, 'k'), s16(16, 'p'), s17(17, 'n');
    // Most entries hold a single fault. Those about order hold at least two with different codes,
    // so the returned code tells which check ran first.
    expectRefused({
        {"pk 9", rep([](Rep &r) { r.pk = 9; }), DF_ERR_PARAM_RANGE},
        {"pc 5", rep([](Rep &r) { r.pc = 5; }), DF_ERR_PARAM_RANGE},
        {"pb 5", rep([](Rep &r) { r.pb = 5; }), DF_ERR_PARAM_RANGE},
        {"shift 9", rep([&](Rep &r) { r.zmiana = s9.c_str(); }), DF_ERR_PARAM_LENGTH},
        {"cashier 33", rep([&](Rep &r) { r.kasjer = s33.c_str(); }), DF_ERR_PARAM_LENGTH},
        {"start 16", rep([&](Rep &r) { r.poczatek = s16.c_str(); }), DF_ERR_PARAM_LENGTH},
        {"end null", rep([](Rep &r) { r.koniec = nullptr; }), DF_ERR_PARAM_NULL},
        {"null register number", rep([](Rep &r) { r.nrKasy = nullptr; }), DF_ERR_PARAM_NULL},
        {"register number 9", rep([&](Rep &r) { r.nrKasy = s9.c_str(); }), DF_ERR_PARAM_LENGTH},
        {"cancellations 100000", rep([](Rep &r) { r.ilStorno = 100000; }), DF_ERR_PARAM_RANGE},
        {"receipts 100000", rep([](Rep &r) { r.ilParag = 100000; }), DF_ERR_PARAM_RANGE},
        {"second card amount", rep([](Rep &r) {
             // The first card is valid, so the refusal can only come from the second slot, whose
             // amount has three fraction digits.
             r.pk = 2, r.card[0] = "1", r.cardName[0] = "A", r.card[1] = "1.234", r.cardName[1] = "B";
         }),
         DF_ERR_PARAM_FORMAT},
        {"card amount before its name", rep([&](Rep &r) {
             // Both texts are bad. Getting the format error instead of the length error shows that
             // a slot's amount is checked ahead of its name.
             r.pk = 1, r.card[0] = "x", r.cardName[0] = s17.c_str();
         }),
         DF_ERR_PARAM_FORMAT},
        {"card name 17", rep([&](Rep &r) { r.pk = 1, r.card[0] = "1", r.cardName[0] = s17.c_str(); }),
         DF_ERR_PARAM_LENGTH},
        {"cheque name missing", rep([](Rep &r) { r.pc = 1, r.cheque[0] = "1"; }), DF_ERR_PARAM_NULL},
        {"voucher 4 amount missing", rep([](Rep &r) {
             r.pb = 4;
             // Stops one short of the count: the fourth voucher has a name but a null amount,
             // which is the only fault.
             for (int i = 0; i < 3; i++) r.voucher[i] = "1";
             for (int i = 0; i < 4; i++) r.voucherName[i] = "B";
         }),
         DF_ERR_PARAM_NULL},
        {"cards before cheques", rep([](Rep &r) { r.pk = 1, r.pc = 1, r.card[0] = "1,0"; }),
         DF_ERR_PARAM_FORMAT},
        // order: counts, texts, counters, then the forms
        {"counts first", rep([](Rep &r) { r.pk = 9, r.zmiana = nullptr; }), DF_ERR_PARAM_RANGE},
        {"texts before counters", rep([](Rep &r) { r.nrKasy = nullptr, r.ilParag = 100000; }),
         DF_ERR_PARAM_NULL},
        {"counters before forms", rep([](Rep &r) { r.ilAnul = 100000, r.pk = 1; }), DF_ERR_PARAM_RANGE},
        {"null income", rep([](Rep &r) { r.przychod = nullptr; }), DF_ERR_PARAM_NULL},
        {"null cash sales", rep([](Rep &r) { r.sprzedGot = nullptr; }), DF_ERR_PARAM_NULL},
        {"null drawer", rep([](Rep &r) { r.stanKasy = nullptr; }), DF_ERR_PARAM_NULL},
        {"one character too many", rep([&](Rep &r) { r.przychod = tooLong.c_str(); }),
         DF_ERR_PARAM_RANGE},
        // every checked text at its longest, all forms in use: far beyond 383
        {"every form at its longest", rep([&](Rep &r) {
             // The sum is 7 + 11 + 272 for names + 30 + 13 + 176 for amounts + 21 = 530
             // characters. Each text passes its own check, so only the limit on the whole can
             // refuse it.
             r.pk = 8, r.pc = 4, r.pb = 4;
             for (int i = 0; i < 8; i++) r.cardName[i] = s16.c_str(), r.card[i] = "12345678.9";
             for (int i = 0; i < 4; i++) r.chequeName[i] = s16.c_str(), r.cheque[i] = "12345678.9";
             for (int i = 0; i < 4; i++) r.voucherName[i] = s16.c_str(), r.voucher[i] = "12345678.9";
         }),
         DF_ERR_PARAM_RANGE},
    });
}

TEST_F(ReportCommands, ShiftDailyAndCasReports) {
    // The login is there for the daily report: with DF_APPEND_CI it sends this number and name,
    // and with 0 it sends neither although somebody is logged in.
    loginState("nr1", "Kasjer1");
    // A null register number drops the whole field, while an empty one keeps its CR: compare
    // "0#kZ\rK\r" with "255#k\r\r\r". The report with payment forms differs here and refuses the
    // null.
    expectSent({
        {"shift", [] { return df_LBCSHREP(23, "Zmiana1", "Kasjer1", "nr1"); },
         "23#kZmiana1\rKasjer1\rnr1\r", true},
        {"shift without register number", [] { return df_LBCSHREP(0, "Z", "K", nullptr); },
         "0#kZ\rK\r", true},
        {"shift, empty register number", [] { return df_LBCSHREP(255, "", "", ""); }, "255#k\r\r\r", true},
        {"daily", [] { return df_LBDAYREP(0); }, "#r", true},
        {"daily with cashier", [] { return df_LBDAYREP(DF_APPEND_CI); }, "#rnr1\rKasjer1\r", true},
        {"cas", [] { return df_LBCASREP(); }, "#j", true},
    });
    const std::string s9(9, 'z'), s33(33, 'k');
    // In the last entry the shift is too long and the cashier null; the length error shows that
    // the shift is checked first.
    expectRefused({
        {"shift 9", [&] { return df_LBCSHREP(23, s9.c_str(), "K", "nr1"); }, DF_ERR_PARAM_LENGTH},
        {"null shift", [] { return df_LBCSHREP(23, nullptr, "K", "nr1"); }, DF_ERR_PARAM_NULL},
        {"cashier 33", [&] { return df_LBCSHREP(23, "Z", s33.c_str(), "nr1"); }, DF_ERR_PARAM_LENGTH},
        {"register 9", [&] { return df_LBCSHREP(23, "Z", "K", s9.c_str()); }, DF_ERR_PARAM_LENGTH},
        {"shift before cashier", [&] { return df_LBCSHREP(23, s9.c_str(), nullptr, "nr1"); },
         DF_ERR_PARAM_LENGTH},
    });
}

// The long reports raise the timeout for their own exchange only.
TEST_F(ReportCommands, TimeoutPutBackWhateverTheOutcome) {
    Rep plain;
    // Any value other than the reports' own 10 seconds works here, since a timeout left raised
    // would then differ from it.
    gDF.Timeout = 3;
    EXPECT_EQ(0, plain());
    EXPECT_EQ(3, gDF.Timeout);
    EXPECT_EQ(0, df_LBCASREP());
    EXPECT_EQ(3, gDF.Timeout);

    // The refusal is set up again ahead of each call that has to fail, and the code names the
    // command it applies to: "#f" for the report with forms, "#j" for LBCASREP.
    sim->failNext("#f", 9);
    EXPECT_EQ(DF_ERR_PRINTER, plain());
    EXPECT_EQ(3, gDF.Timeout);
    sim->failNext("#j", 9);
    EXPECT_EQ(DF_ERR_PRINTER, df_LBCASREP());
    EXPECT_EQ(3, gDF.Timeout);

    // confirmed by ENQ: a refused command fails with -1
    ASSERT_EQ(0, df_LBSERM(1));
    sim->failNext("#f", 9);
    EXPECT_EQ(DF_ERR_LINE, plain());
    EXPECT_EQ(3, gDF.Timeout);
    sim->failNext("#j", 9);
    EXPECT_EQ(DF_ERR_LINE, df_LBCASREP());
    EXPECT_EQ(3, gDF.Timeout);

    // the other reports leave it alone
    EXPECT_EQ(0, df_LBDAYREP(0));
    EXPECT_EQ(3, gDF.Timeout);
}

// On the sim: line with the virtual clock: the silent printer's waits take
// no real time, and the library's clock tells how long they were.
class VirtualReportCommands : public dftest::VirtualSimTest {
protected:
    void SetUp() override {
        VirtualSimTest::SetUp();
        // A failed ASSERT in the base SetUp only returns from that function, so without this check
        // the link would be opened on a half-made fixture.
        if (HasFatalFailure()) return;
        ASSERT_EQ(0, openLink());
    }
};

TEST_F(VirtualReportCommands, TimeoutPutBackAfterASilentPrinter) {
    quickTimeouts(1, 0);  // no on-line wait: the exchange ends when its own timeout runs out
    // Comes after the link was opened in SetUp, so the silence meets the report's exchange and not
    // the opening.
    sim->setSilent(true);
    // Two clocks are read: this one moves with the simulated waits, the steady clock with real
    // time.
    auto start = SerPlatNow();
    auto realStart = std::chrono::steady_clock::now();
    EXPECT_EQ(DF_ERR_LINE, df_LBCASREP());
    // Taken straight after the call, so that only the report's exchange is measured.
    auto waited = SerPlatNow() - start;
    EXPECT_EQ(1, gDF.Timeout);
    // the exchange ran on the report's 10 seconds, not on the caller's 1
    EXPECT_GE(waited, std::chrono::seconds(9));
    // An upper bound well above 10 seconds leaves room for extra waits within the exchange but
    // still catches one that runs on.
    EXPECT_LT(waited, std::chrono::seconds(60));
    EXPECT_LT(std::chrono::steady_clock::now() - realStart, std::chrono::seconds(60)) << "a hang";
}

}  // namespace
