// The extended receipt end against the simulated printer: switches, field
// order, the parts that are off, and the buffer's limit.
#include "cmd_fixture.h"
#include "model.h"

namespace {

using cmdtest::CommandTest;

// All 27 parameters, each part off and every text null unless a case sets it.
struct Trx {
    // All eleven go out first, in this order, parted by semicolons. A part that is off sends 0 or
    // an empty text and its parameters are not looked at. Of these, pn, pc and px are limited to
    // 3, 2 and 4; py is accepted even at 255.
    byte pn = 0, pc = 0, py = 0, px = 0, pg = 0, pk = 0, pz = 0, pb = 0, po1 = 0, po2 = 0, pr = 0;
    // The code is set right in three characters: "AB" goes out as " AB" and null as three spaces.
    // The lines may have up to 40 characters each, and only the first pn of them are read.
    const char *kod = "KAS", *l1 = nullptr, *l2 = nullptr, *l3 = nullptr;
    const char *cardName = nullptr, *chequeName = nullptr, *voucherName = nullptr;
    // The total belongs to no switch, so it is the one amount that must be given in every case. It
    // is sent as it stands, without a format check.
    const char *total = "5.00", *rabat = nullptr, *wplata = nullptr, *karta = nullptr,
               *czek = nullptr, *bon = nullptr, *przyjecie = nullptr, *wydanie = nullptr,
               *reszta = nullptr;
    int operator()() const {
        // Positional, with sixteen texts in a row that the compiler cannot tell apart; the order
        // here must follow the declaration of df_LBTRXEND.
        return df_LBTRXEND(pn, pc, py, px, pg, pk, pz, pb, po1, po2, pr, kod, l1, l2, l3, cardName,
                           chequeName, voucherName, total, rabat, wplata, karta, czek, bon,
                           przyjecie, wydanie, reszta);
    }
};

template <typename F>
std::function<int()> with(F set) {
    // The setter is copied and a new Trx is made on each call, so cases stay independent. Strings
    // that a setter captures by reference must still be alive when the case runs.
    return [set] {
        Trx t;
        set(t);
        return t();
    };
}

// Only three of the five lines can be filled through the parameters; the last two stay empty even
// when every part is on.
const std::string kNoParts = "\r\r\r\r\r\r\r\r";  // five lines and three names, all empty
const std::string kZeros = "0/0/0/0/0/0/0/0/";  // the eight amounts, all off

class ExtendedEnd : public CommandTest {};

TEST_F(ExtendedEnd, ExampleByteForByte) {
    expectSentAccepted({
        {"example", [] {
             // The third line and the two spare ones give the three empty fields before "Karta".
             // The deposit switch is on with the amount "0", which looks the same on the line as a
             // part that is off.
             return df_LBTRXEND(2, 0, 0, 0, 1, 1, 0, 0, 1, 0, 0, "KAS", "Dziekujemy,",
                                "Zapraszamy ponownie", nullptr, "Karta", nullptr, nullptr, "10.00",
                                nullptr, "4.00", "6.00", nullptr, nullptr, "0", nullptr, nullptr);
         },
         "2;0;0;0;1;1;0;0;1;0;0$xKAS\rDziekujemy,\rZapraszamy ponownie\r\r\r\rKarta\r\r\r10.00/0/4.00/"
         "6.00/0/0/0/0/0/",
         true},
    });
}

// The same end on a receipt of 10.00, as the printer judges it: cash and card
// make up the total.
TEST_F(ExtendedEnd, ExampleAcceptedByThePrinter) {
    // The receipt must be open and hold its line before it can be ended. These are ASSERTs because
    // the rest of the test means nothing without them.
    ASSERT_EQ(0, df_LBTRSHDR(0));
    ASSERT_EQ(0, df_LBTRSLN(1, 0, "Towar", "1", 'A', "10.00", "10.00", ""));
    expectSent({
        {"example", [] {
             return df_LBTRXEND(2, 0, 0, 0, 1, 1, 0, 0, 1, 0, 0, "KAS", "Dziekujemy,",
                                "Zapraszamy ponownie", nullptr, "Karta", nullptr, nullptr, "10.00",
                                nullptr, "4.00", "6.00", nullptr, nullptr, "0", nullptr, nullptr);
         },
         "2;0;0;0;1;1;0;0;1;0;0$xKAS\rDziekujemy,\rZapraszamy ponownie\r\r\r\rKarta\r\r\r10.00/0/4.00/"
         "6.00/0/0/0/0/0/",
         true},
    });
    // Shows that the printer did more than take the text: the receipt is closed, and the line
    // checked next is on the paper.
    EXPECT_FALSE(sim->model().receiptOpen());
    EXPECT_NE(std::string::npos, sim->paper().find("Zapraszamy ponownie"));
}

TEST_F(ExtendedEnd, SwitchesAndFieldOrder) {
    const std::string total203(203, '9');
    expectSentAccepted({
        {"everything off, null code", with([](Trx &t) { t.kod = nullptr; }),
         "0;0;0;0;0;0;0;0;0;0;0$x   \r" + kNoParts + "5.00/" + kZeros, true},
        {"two-character code", with([](Trx &t) { t.kod = "AB"; }),
         "0;0;0;0;0;0;0;0;0;0;0$x AB\r" + kNoParts + "5.00/" + kZeros, true},
        {"one line of three given", with([](Trx &t) {
             // All three lines are given but the count is 1, so the other two leave empty fields.
             // The eight CRs after "L1" are its own end and seven empty fields.
             t.pn = 1, t.l1 = "L1", t.l2 = "L2", t.l3 = "L3";
         }),
         "1;0;0;0;0;0;0;0;0;0;0$xKAS\rL1\r\r\r\r\r\r\r\r5.00/" + kZeros, true},
        {"lines beyond the count are not looked at", with([](Trx &t) {
             t.pn = 1, t.l1 = "L1", t.l2 = "this line is far longer than the forty characters allowed";
         }),
         "1;0;0;0;0;0;0;0;0;0;0$xKAS\rL1\r\r\r\r\r\r\r\r5.00/" + kZeros, true},
        {"card off with its texts given", with([](Trx &t) {
             // With the card on, this amount would be a format error and this name a length error.
             // Being accepted proves that neither is checked while pk is 0.
             t.karta = "x.y.z", t.cardName = "a name longer than 16";
         }),
         "0;0;0;0;0;0;0;0;0;0;0$xKAS\r" + kNoParts + "5.00/" + kZeros, true},
        {"switch 2 sent as 2", with([](Trx &t) { t.pg = 2, t.wplata = "20.00"; }),
         "0;0;0;0;2;0;0;0;0;0;0$xKAS\r" + kNoParts + "5.00/0/20.00/0/0/0/0/0/0/", true},
        // names before the total, each amount in its own position after the cash
        {"every part on", with([](Trx &t) {
             // Switches with several valid values get different ones, and they are expected
             // unchanged.
             t.pn = 3, t.pc = 2, t.py = 255, t.px = 4, t.pg = 1, t.pk = 1, t.pz = 1, t.pb = 1;
             t.po1 = 1, t.po2 = 1, t.pr = 9;
             // Each amount is a different digit, so "9/1/2/3/4/5/6/7/8/" would change if two of
             // them were swapped. The total comes first and the change last.
             t.l1 = "A", t.l2 = "B", t.l3 = "C", t.cardName = "K", t.chequeName = "Cz",
             t.voucherName = "Bon", t.total = "9", t.rabat = "1", t.wplata = "2", t.karta = "3",
             t.czek = "4", t.bon = "5", t.przyjecie = "6", t.wydanie = "7", t.reszta = "8";
         }),
         "3;2;255;4;1;1;1;1;1;1;9$xKAS\rA\rB\rC\r\r\rK\rCz\rBon\r9/1/2/3/4/5/6/7/8/", true},
        // 52 characters around the total: 255
        {"longest total", with([&](Trx &t) { t.total = total203.c_str(); }),
         "0;0;0;0;0;0;0;0;0;0;0$xKAS\r" + kNoParts + total203 + "/" + kZeros, true},
    });
}

TEST_F(ExtendedEnd, Refusals) {
    // 40 characters is the longest line and 16 the longest name, so line41 and name17 are one too
    // many. The total of 204 makes 52 + 204 = 256, one over the limit.
    const std::string line41(41, 'l'), line40(40, 'l'), name16(16, 'n'), name17(17, 'n'),
        total204(204, '9');
    // Entries that speak of one thing before another carry two faults with different codes, and
    // the code returned shows which check comes first. The rest have one fault each, among them
    // nine digits before the point, a comma for a point, and a minus sign.
    expectRefused({
        {"pc 3", with([](Trx &t) { t.pc = 3; }), DF_ERR_PARAM_RANGE},
        {"px 5", with([](Trx &t) { t.px = 5; }), DF_ERR_PARAM_RANGE},
        {"pn 4", with([](Trx &t) { t.pn = 4; }), DF_ERR_PARAM_RANGE},
        {"range before lines", with([&](Trx &t) { t.pn = 4, t.l1 = line41.c_str(); }),
         DF_ERR_PARAM_RANGE},
        {"line 3 of 41", with([&](Trx &t) { t.pn = 3, t.l1 = "a", t.l2 = "b", t.l3 = line41.c_str(); }),
         DF_ERR_PARAM_LENGTH},
        {"line 2 missing", with([](Trx &t) { t.pn = 2, t.l1 = "a"; }), DF_ERR_PARAM_NULL},
        {"discount on, null", with([](Trx &t) { t.px = 1; }), DF_ERR_PARAM_NULL},
        {"cash on, bad", with([](Trx &t) { t.pg = 1, t.wplata = "1,00"; }), DF_ERR_PARAM_FORMAT},
        {"card amount before its name", with([&](Trx &t) { t.pk = 1, t.cardName = name17.c_str(); }),
         DF_ERR_PARAM_NULL},
        {"card name 17", with([&](Trx &t) { t.pk = 1, t.karta = "1", t.cardName = name17.c_str(); }),
         DF_ERR_PARAM_LENGTH},
        {"cheque name missing", with([](Trx &t) { t.pz = 1, t.czek = "1"; }), DF_ERR_PARAM_NULL},
        {"voucher amount", with([](Trx &t) { t.pb = 1, t.bon = "1.001", t.voucherName = "B"; }),
         DF_ERR_PARAM_FORMAT},
        {"deposits in", with([](Trx &t) { t.po1 = 1; }), DF_ERR_PARAM_NULL},
        {"deposits out", with([](Trx &t) { t.po2 = 3, t.wydanie = "123456789"; }),
         DF_ERR_PARAM_FORMAT},
        {"change", with([](Trx &t) { t.pr = 1, t.reszta = "-1"; }), DF_ERR_PARAM_FORMAT},
        {"discount before cash", with([](Trx &t) { t.px = 1, t.rabat = "x", t.pg = 1; }),
         DF_ERR_PARAM_FORMAT},
        {"null total", with([](Trx &t) { t.total = nullptr; }), DF_ERR_PARAM_NULL},
        {"total one too long", with([&](Trx &t) { t.total = total204.c_str(); }), DF_ERR_PARAM_RANGE},
        // every checked text at its longest: 293 characters with a one-digit total
        {"every part at its longest", with([&](Trx &t) {
             // The 293 are 27 up to the code's CR, 123 for three lines, 2 for the spare ones, 51
             // for the names, 2 for the total and 88 for eight amounts. Each part passes its own
             // check, so only the limit of 255 refuses it.
             t.pn = 3, t.px = 1, t.pg = 1, t.pk = 1, t.pz = 1, t.pb = 1, t.po1 = 1, t.po2 = 1, t.pr = 1;
             t.l1 = t.l2 = t.l3 = line40.c_str();
             t.cardName = t.chequeName = t.voucherName = name16.c_str();
             t.total = "1";
             t.rabat = t.wplata = t.karta = t.czek = t.bon = t.przyjecie = t.wydanie = t.reszta =
                 "12345678.9";
         }),
         DF_ERR_PARAM_RANGE},
    });
}

}  // namespace
