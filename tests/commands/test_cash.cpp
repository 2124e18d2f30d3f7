// Card, cash and cashier commands against the simulated printer.
#include "cmd_fixture.h"

namespace {

using cmdtest::CommandTest;

// The card command's parameters, valid unless a case changes them.
struct Card {
    // Chooses the operation in operator(); both take the same parameters, so one set of cases can
    // serve either.
    bool cancel = false;  // LBSTOCARD instead of LBTRSCARD
    byte ps = 0, pn = 1;
    const char *kasy = "7", *kasjera = "12345", *par = "123456789012", *kontrahent = "K",
               *terminal = "T1", *nazwa = "VISA", *numer = "4111", *kod = "A1";
    byte m = 12, r = 99;
    const char *kwota = "10.00";
    int operator()() const {
        // The choice works because both functions have the same signature. The call order differs
        // from the field order: the month and year go between the card number and the
        // authorisation code.
        auto op = cancel ? df_LBSTOCARD : df_LBTRSCARD;
        return op(ps, pn, kasy, kasjera, par, kontrahent, terminal, nazwa, numer, m, r, kod, kwota);
    }
};

// Turns a change to the default parameters into a call for the case tables. The setter is copied
// into the result, but whatever it captured by reference must still exist when the table runs.
template <typename F>
std::function<int()> card(F set) {
    return [set] {
        // A fresh set for each call, so a change made by one case can't leak into the next.
        Card c;
        set(c);
        return c();
    };
}

// The command text after the cashier number, built from the defaults in Card. A change to one of
// those defaults has to be repeated here.
const std::string kTail = "123456789012\rK\rT1\rVISA\r4111\r12\r99\rA1\r10.00/";

class CashCommands : public CommandTest {};

TEST_F(CashCommands, CardTexts) {
    // These lengths are the greatest that are accepted; the refusal table further down goes one
    // character beyond each.
    const std::string kasjera5 = "12345";
    const std::string k20(20, '4'), k16(16, 'N'), k15(15, 'M'), k12(12, 'P'), k8(8, 'T');
    // the register number is the one text without a limit: it takes what the others leave
    std::string longest = "0;255#g";
    const std::string rest = "\r" + kasjera5 + "\r" + k12 + "\r" + k15 + "\r" + k8 + "\r" + k16 +
                             "\r" + k20 + "\r12\r99\r" + k15 + "\r12345678.9/";
    // The fixed parts take 7 characters in front and 116 behind, which leaves 255 - 7 - 116 = 132
    // digits for the register number.
    const std::string kasy(255 - longest.size() - rest.size(), '9');
    longest += kasy + rest;
    ASSERT_EQ(255u, longest.size());
    // Captured by value, so the strings live inside the closure and the pointers put into the Card
    // refer to that copy while the call runs.
    auto atLongest = [=](Card &c) {
        c.pn = 255, c.kasy = kasy.c_str(), c.kasjera = kasjera5.c_str(), c.par = k12.c_str(),
        c.kontrahent = k15.c_str(), c.terminal = k8.c_str(), c.nazwa = k16.c_str(),
        c.numer = k20.c_str(), c.kod = k15.c_str(), c.kwota = "12345678.9";
    };
    // The printer is scripted to confirm, so only the text counts. A short register number is
    // padded on the left to two places: "7" goes out as " 7" and an empty one as two spaces, while
    // "1234" stays whole. With ps 1 both numbers are left empty, and a null register number is
    // then accepted.
    expectSentAccepted({
        {"register number right-aligned", card([](Card &) {}), "0;1#g 7\r12345\r" + kTail, true},
        {"cancellation", card([](Card &c) { c.cancel = true; }), "0;1#h 7\r12345\r" + kTail, true},
        {"ps 1 sends neither number", card([](Card &c) { c.ps = 1, c.kasy = nullptr; }),
         "1;1#g\r\r" + kTail, true},
        {"ps 1 with numbers given", card([](Card &c) { c.ps = 1, c.kasy = "77"; }),
         "1;1#g\r\r" + kTail, true},
        {"long register number whole", card([](Card &c) { c.kasy = "1234"; }),
         "0;1#g1234\r12345\r" + kTail, true},
        {"empty texts, month 1, year 0", card([](Card &c) {
             c.kasy = "", c.kasjera = "", c.par = "", c.kontrahent = "", c.terminal = "",
             c.nazwa = "", c.numer = "", c.kod = "", c.m = 1, c.r = 0, c.kwota = "";
         }),
         "0;1#g  \r\r\r\r\r\r\r1\r0\r\r/", true},
        {"longest register number", card(atLongest), longest, true},
    });
    const std::string k6(6, '1'), k13(13, 'P'), k16b(16, 'M'), k9(9, 'T'), k17(17, 'N'),
        k21(21, '4');
    // One digit more makes a text of 256 characters, which is refused as a range error and not as
    // a length error.
    const std::string kasyTooLong = kasy + "9";
    // Cases with two faults pin the order of the checks: a cashier number that is too long
    // together with month 13 must report the length.
    expectRefused({
        {"cashier number 6", card([&](Card &c) { c.kasjera = k6.c_str(); }), DF_ERR_PARAM_LENGTH},
        {"receipt number 13", card([&](Card &c) { c.par = k13.c_str(); }), DF_ERR_PARAM_LENGTH},
        {"merchant 16", card([&](Card &c) { c.kontrahent = k16b.c_str(); }), DF_ERR_PARAM_LENGTH},
        {"terminal 9", card([&](Card &c) { c.terminal = k9.c_str(); }), DF_ERR_PARAM_LENGTH},
        {"card name 17", card([&](Card &c) { c.nazwa = k17.c_str(); }), DF_ERR_PARAM_LENGTH},
        {"card number 21", card([&](Card &c) { c.numer = k21.c_str(); }), DF_ERR_PARAM_LENGTH},
        {"authorisation 16", card([&](Card &c) { c.kod = k16b.c_str(); }), DF_ERR_PARAM_LENGTH},
        {"amount", card([](Card &c) { c.kwota = "1.001"; }), DF_ERR_PARAM_FORMAT},
        {"null merchant", card([](Card &c) { c.kontrahent = nullptr; }), DF_ERR_PARAM_NULL},
        {"month 0", card([](Card &c) { c.m = 0; }), DF_ERR_PARAM_RANGE},
        {"month 13", card([](Card &c) { c.cancel = true, c.m = 13; }), DF_ERR_PARAM_RANGE},
        {"year 100", card([](Card &c) { c.r = 100; }), DF_ERR_PARAM_RANGE},
        // the byte checks come after every text check
        {"text before month", card([&](Card &c) { c.cancel = true, c.kasjera = k6.c_str(), c.m = 13; }),
         DF_ERR_PARAM_LENGTH},
        {"amount before month", card([](Card &c) { c.kwota = nullptr, c.m = 13; }), DF_ERR_PARAM_NULL},
        {"null register number when sent", card([](Card &c) { c.kasy = nullptr; }), DF_ERR_PARAM_NULL},
        {"register number one too long", card([&](Card &c) {
             atLongest(c);
             c.kasy = kasyTooLong.c_str();
         }),
         DF_ERR_PARAM_RANGE},
    });
}

TEST_F(CashCommands, CashMovementsAndStatus) {
    // SetUp empties the stored cashier, so DF_APPEND_CI adds two empty fields here, seen as two
    // bare carriage returns at the end.
    expectSent({
        {"paid in", [] { return df_LBINCCSH("100.00", 0); }, "0#i100.00/", true},
        {"taken out", [] { return df_LBDECCSH("12.34", 0); }, "0#d12.34/", true},
        {"taken out, nobody logged in", [] { return df_LBDECCSH("1", DF_APPEND_CI); }, "0#d1/\r\r", true},
        {"status", [] { return df_LBCSHSTS(0); }, "0#t", true},
        {"status, nobody logged in", [] { return df_LBCSHSTS(DF_APPEND_CI); }, "0#t\r\r", true},
    });
    // The amount "12345678.90" has 11 characters; the card test shows the 10 of "12345678.9" being
    // accepted.
    expectRefused({
        {"three decimals", [] { return df_LBDECCSH("12.345", 0); }, DF_ERR_PARAM_FORMAT},
        {"null amount", [] { return df_LBINCCSH(nullptr, DF_APPEND_CI); }, DF_ERR_PARAM_NULL},
        {"amount 11", [] { return df_LBINCCSH("12345678.90", 0); }, DF_ERR_PARAM_LENGTH},
    });
}

TEST_F(CashCommands, LoginFeedsTheCashierData) {
    // The order of the cases matters: the login stores the cashier that the next two append. Login
    // sends the name before the register number, the appended data has them the other way round.
    expectSent({
        {"login", [] { return df_LBLOGIN("Kasjer1", "nr1"); }, "0#pKasjer1\rnr1\r", true},
        {"paid in with cashier", [] { return df_LBINCCSH("5", DF_APPEND_CI); }, "0#i5/nr1\rKasjer1\r", true},
        {"status with cashier", [] { return df_LBCSHSTS(DF_APPEND_CI); }, "0#tnr1\rKasjer1\r", true},
    });
    EXPECT_STREQ("Kasjer1", gDF.kasjer);
    EXPECT_STREQ("nr1", gDF.nr_kasy);

    const std::string name33(33, 'k'), nr9(9, '1');
    // None of these may alter the stored cashier, which expectRefused checks by comparing gDF
    // before and after. The last case has two faults and must report the name, which is checked
    // first.
    expectRefused({
        {"name 33", [&] { return df_LBLOGIN(name33.c_str(), "nr2"); }, DF_ERR_PARAM_LENGTH},
        {"register 9", [&] { return df_LBLOGIN("K2", nr9.c_str()); }, DF_ERR_PARAM_LENGTH},
        {"null name", [] { return df_LBLOGIN(nullptr, "nr2"); }, DF_ERR_PARAM_NULL},
        {"null register", [] { return df_LBLOGOUT("K", nullptr); }, DF_ERR_PARAM_NULL},
        {"name before register", [&] { return df_LBLOGIN(name33.c_str(), nullptr); }, DF_ERR_PARAM_LENGTH},
    });

    // a login the printer refuses keeps the cashier who is logged in
    expectSent({
        {"refused login", [&] {
             // Armed just before the login, whose text still reaches the line: the refusal comes
             // from the printer and not from a parameter check.
             sim->failNext("#p", 3);
             return df_LBLOGIN("Kasjer2", "nr2");
         },
         "0#pKasjer2\rnr2\r", true, DF_ERR_PRINTER},
    });
    EXPECT_STREQ("Kasjer1", gDF.kasjer);
    EXPECT_STREQ("nr1", gDF.nr_kasy);

    // so does a refused logout; a logout empties both whatever texts it names
    expectSent({
        {"refused logout", [&] {
             sim->failNext("#q", 4);
             return df_LBLOGOUT("Kasjer1", "nr1");
         },
         "0#qKasjer1\rnr1\r", true, DF_ERR_PRINTER},
    });
    EXPECT_STREQ("Kasjer1", gDF.kasjer);
    // The texts differ from the stored cashier on purpose, to show that logout does not compare
    // them.
    expectSent({{"logout", [] { return df_LBLOGOUT("X", "Y"); }, "0#qX\rY\r", true}});
    EXPECT_STREQ("", gDF.kasjer);
    EXPECT_STREQ("", gDF.nr_kasy);
    // The emptied fields must also show in what is sent, not just in gDF.
    expectSent({{"after logout", [] { return df_LBCSHSTS(DF_APPEND_CI); }, "0#t\r\r", true}});
}

TEST_F(CashCommands, LongestCashierIsStoredWhole) {
    // The greatest lengths accepted, as 33 and 9 are refused in the test above. Storing them whole
    // takes one more byte each for the terminator.
    const std::string name32(32, 'k'), nr8(8, '8');
    expectSent({
        {"login", [&] { return df_LBLOGIN(name32.c_str(), nr8.c_str()); },
         "0#p" + name32 + "\r" + nr8 + "\r", true},
        {"status with cashier", [] { return df_LBCSHSTS(DF_APPEND_CI); },
         "0#t" + nr8 + "\r" + name32 + "\r", true},
    });
    // With a std::string on the left this compares contents, so a cut-off name or a missing
    // terminator would show.
    EXPECT_EQ(name32, gDF.kasjer);
    EXPECT_EQ(nr8, gDF.nr_kasy);
}

}  // namespace
