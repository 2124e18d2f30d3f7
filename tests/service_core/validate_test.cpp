// validate(): the whole body checked before it is journaled, each bad field
// named, and a receipt's arithmetic done as the printer does it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "svc.h"

namespace svctest {
namespace {

using dfserve::FieldError;
using dfserve::validate;

// Reduces the errors to their field paths, in the order validate() reported them, with duplicates
// kept. Tests compare the whole list, so a missing, an extra or a reordered error fails; the
// reasons are not compared and may be reworded freely.
std::vector<std::string> fieldsOf(const std::vector<FieldError> &errs) {
    std::vector<std::string> out;
    for (const FieldError &e : errs) out.push_back(e.field);
    return out;
}

TEST(service_core_validate, TheExampleReceiptIsGoodAndGetsItsGrossesValuesAndChange) {
    Json n;
    auto errs = validate(JobKind::Receipt, exampleReceipt(), false, &n);
    // An ASSERT, since n is filled only for a good body and the lines below read it. The message
    // after << is evaluated only on failure, so errs[0] is not touched when the list is empty.
    ASSERT_TRUE(errs.empty()) << errs[0].field << ": " << errs[0].reason;
    // Amounts in the normalized Json are texts with two decimals. Comparing with a text also fails
    // if one ever turns into a JSON number.
    EXPECT_EQ("7.00", n["lines"][0]["gross"]);
    EXPECT_EQ("7.00", n["lines"][0]["value"]);
    EXPECT_EQ("2.20", n["lines"][1]["gross"]);
    EXPECT_EQ("1.98", n["lines"][1]["value"]);  // 10 % of 2.20 off
    EXPECT_EQ("0.02", n["change"]);             // 9.00 paid, cash gives the change
    EXPECT_EQ(Json::array({"Zamowienie 1234"}), n["footer"]);
    EXPECT_EQ("Anna", n["cashier"]);
}

// Each change to the example makes exactly the named field bad.
TEST(service_core_validate, EachBadFieldIsNamed) {
    // change edits a fresh copy of the example, and field is the one path expected afterwards. A
    // change that would upset two fields therefore needs validate() to report just one of them.
    struct Case {
        const char *what;
        std::function<void(Json &)> change;
        const char *field;
    };
    // Shared by the name and the footer cases. Their lambdas capture it by reference, so it has to
    // stay declared in the test body, where it outlives the loop that calls them.
    const std::string name41(41, 'x');
    // A bad line must not bring a second error about the total: with the price "3.505" no sum can
    // match 8.98, yet only lines/0/price is expected. The sums are near misses: 9.00 is what is
    // paid, not the 8.98 due; cash 8.97 is one hundredth short; card 9.00 is 0.02 over, which only
    // cash may be. 1000 x 99999.99 is blamed on the line as a whole, since neither number is bad
    // alone. A discount of 2.20 on a line of 2.20 would leave nothing to pay.
    const std::vector<Case> cases = {
        {"an unknown field", [](Json &b) { b["tip"] = "1.00"; }, "tip"},
        {"an unknown field of a line", [](Json &b) { b["lines"][0]["colour"] = "red"; }, "lines/0/colour"},
        {"no lines", [](Json &b) { b.erase("lines"); }, "lines"},
        {"lines not a list", [](Json &b) { b["lines"] = "Chleb"; }, "lines"},
        {"a line without its name", [](Json &b) { b["lines"][0].erase("name"); }, "lines/0/name"},
        {"an empty name", [](Json &b) { b["lines"][0]["name"] = ""; }, "lines/0/name"},
        {"a name of 41 characters", [&](Json &b) { b["lines"][0]["name"] = name41; }, "lines/0/name"},
        {"a name with a CR", [](Json &b) { b["lines"][0]["name"] = "Chl\reb"; }, "lines/0/name"},
        {"a name that is a number", [](Json &b) { b["lines"][0]["name"] = 5; }, "lines/0/name"},
        {"a quantity without a number", [](Json &b) { b["lines"][0]["quantity"] = "kg"; }, "lines/0/quantity"},
        {"a quantity of 0", [](Json &b) { b["lines"][0]["quantity"] = "0"; }, "lines/0/quantity"},
        {"a quantity of 17 characters", [](Json &b) { b["lines"][0]["quantity"] = "2 kilogramy chleb"; }, "lines/0/quantity"},
        {"a quantity as a JSON number", [](Json &b) { b["lines"][0]["quantity"] = 2; }, "lines/0/quantity"},
        {"VAT letter H", [](Json &b) { b["lines"][0]["vat"] = "H"; }, "lines/0/vat"},
        {"VAT letter in lower case", [](Json &b) { b["lines"][0]["vat"] = "a"; }, "lines/0/vat"},
        {"a price with 3 decimals", [](Json &b) { b["lines"][0]["price"] = "3.505"; }, "lines/0/price"},
        {"a price of 11 characters", [](Json &b) { b["lines"][0]["price"] = "00000003.50"; }, "lines/0/price"},
        {"a negative price", [](Json &b) { b["lines"][0]["price"] = "-3.50"; }, "lines/0/price"},
        {"a point for a price", [](Json &b) { b["lines"][0]["price"] = "."; }, "lines/0/price"},
        {"quantity x price too large", [](Json &b) { b["lines"][0]["quantity"] = "1000"; b["lines"][0]["price"] = "99999.99"; }, "lines/0"},
        {"a discount of an unknown kind", [](Json &b) { b["lines"][1]["discount"]["kind"] = "coupon"; }, "lines/1/discount/kind"},
        {"a discount of 100 %", [](Json &b) { b["lines"][1]["discount"]["value"] = "100"; }, "lines/1/discount/value"},
        {"a discount of 0", [](Json &b) { b["lines"][1]["discount"]["value"] = "0"; }, "lines/1/discount/value"},
        {"a discount as large as the line", [](Json &b) { b["lines"][1]["discount"] = {{"kind", "amount"}, {"value", "2.20"}}; }, "lines/1/discount/value"},
        {"an unknown field of a discount", [](Json &b) { b["lines"][1]["discount"]["why"] = "x"; }, "lines/1/discount/why"},
        {"a discount and a surcharge", [](Json &b) { b["lines"][1]["surcharge"] = {{"kind", "amount"}, {"value", "1"}}; }, "lines/1/surcharge"},
        {"one article at two rates", [](Json &b) { b["lines"][1]["name"] = "Chleb"; b["lines"][1]["vat"] = "B"; }, "lines/1/vat"},
        {"a total that is not the lines' sum", [](Json &b) { b["total"] = "9.00"; }, "total"},
        {"no total", [](Json &b) { b.erase("total"); }, "total"},
        {"no payments", [](Json &b) { b.erase("payments"); }, "payments"},
        {"payments that do not cover the total", [](Json &b) { b["payments"] = {{"cash", "8.97"}}; }, "payments"},
        {"card beyond the total", [](Json &b) { b["payments"] = {{"card", "9.00"}}; }, "payments"},
        {"an unknown payment form", [](Json &b) { b["payments"]["crypto"] = "1.00"; }, "payments/crypto"},
        {"a payment that is not an amount", [](Json &b) { b["payments"]["card"] = "4,00"; }, "payments/card"},
        {"an empty payments object", [](Json &b) { b["payments"] = Json::object(); }, "payments"},
        {"four footer lines", [](Json &b) { b["footer"] = {"a", "b", "c", "d"}; }, "footer"},
        {"a footer line of 41 characters", [&](Json &b) { b["footer"] = {name41}; }, "footer/0"},
        {"a footer line that is not a text", [](Json &b) { b["footer"] = {1}; }, "footer/0"},
        {"a cashier of 33 characters", [](Json &b) { b["cashier"] = std::string(33, 'A'); }, "cashier"},
        {"an empty cashier", [](Json &b) { b["cashier"] = ""; }, "cashier"},
        {"a till of 9 characters", [](Json &b) { b["till"] = "KASA-0001"; }, "till"},
    };
    for (const Case &c : cases) {
        Json body = exampleReceipt();
        c.change(body);
        // A marker that no normalized body equals. If validate() wrote its output before it had
        // finished checking, even in part, the comparison below would show it.
        Json n = "untouched";
        auto errs = validate(JobKind::Receipt, body, false, &n);
        EXPECT_EQ(std::vector<std::string>{c.field}, fieldsOf(errs)) << c.what;
        EXPECT_EQ("untouched", n) << c.what << ": a bad body is not normalized";
        // The same check by the other way out: no Json is asked for, only the text. The errors
        // must not depend on which outputs the caller wants, and the text too is left alone when
        // there are any.
        std::string t = "untouched";
        EXPECT_EQ(std::vector<std::string>{c.field}, fieldsOf(validate(JobKind::Receipt, body, false, nullptr, &t)))
            << c.what << ": the same errors when only the text is asked for";
        EXPECT_EQ("untouched", t) << c.what;
    }
}

// Eighty lines of 0.10 make 8.00, exactly what total and cash say. The list is then one line too
// long and after that empty; both times "lines" is the only error.
TEST(service_core_validate, LineLimitsAndSeveralErrorsAtOnce) {
    Json body = exampleReceipt();
    Json line = {{"name", "Guma"}, {"quantity", "1"}, {"vat", "A"}, {"price", "0.10"}};
    body["lines"] = Json::array();
    for (int i = 0; i < 80; ++i) body["lines"].push_back(line);
    body["total"] = "8.00";
    body["payments"] = {{"cash", "8.00"}};
    EXPECT_TRUE(validate(JobKind::Receipt, body, false, nullptr).empty()) << "80 lines is the printer's limit";
    body["lines"].push_back(line);
    // The total follows the 81st line, but cash stays at 8.00 and no longer covers it. Only
    // "lines" is expected all the same, so a bad list of lines keeps the payments from being
    // judged.
    body["total"] = "8.10";
    EXPECT_EQ(std::vector<std::string>{"lines"}, fieldsOf(validate(JobKind::Receipt, body, false, nullptr)));
    body["lines"] = Json::array();
    EXPECT_EQ(std::vector<std::string>{"lines"}, fieldsOf(validate(JobKind::Receipt, body, false, nullptr)));

    // Three independent faults, reported in one call: lines by index first, then the fields of the
    // receipt itself. No error about the total is expected, since two lines have no usable value
    // to add up.
    Json bad = exampleReceipt();
    bad["lines"][0]["vat"] = "X";
    bad["lines"][1]["price"] = "abc";
    bad["till"] = 7;
    // The extra parentheses are for the preprocessor, which would otherwise split the macro's
    // arguments at the commas inside the braces. The lists of one element need none.
    EXPECT_EQ((std::vector<std::string>{"lines/0/vat", "lines/1/price", "till"}),
              fieldsOf(validate(JobKind::Receipt, bad, false, nullptr)));
    // A body that is not an object has no field to blame, so the path is the word "body" and
    // nothing further is checked.
    EXPECT_EQ(std::vector<std::string>{"body"}, fieldsOf(validate(JobKind::Receipt, Json::array(), false, nullptr)));
}

// The printer's arithmetic: quantity x price and percentages rounded half up
// to the hundredth; the quantity is the first number of its text.
TEST(service_core_validate, GrossAndValueAreRoundedAsThePrinterRoundsThem) {
    // A null discount and a null surchargeKind both mean that the line goes without. A row sets
    // one of them at most, because a line with both is refused.
    struct Case {
        const char *quantity, *price;
        Json discount;  // null: none
        const char *surchargeKind, *surchargeValue;
        const char *gross, *value;
    };
    // 0.333 x 1.00 rounds down to 0.33 and 0.335 up to 0.34. The percentage is rounded before it
    // is taken off: 0.23 from 2.25 leaves 2.02, while rounding the exact 2.025 half up would give
    // 2.03. A surcharge may pass 100 %, so 150 % on 10.00 adds 15.00. A price of 0 is good, though
    // a quantity of 0 is not.
    const std::vector<Case> cases = {
        {"0.333", "1.00", nullptr, nullptr, nullptr, "0.33", "0.33"},
        {"0.335", "1.00", nullptr, nullptr, nullptr, "0.34", "0.34"},  // half up
        {"2.5kg", "2.00", nullptr, nullptr, nullptr, "5.00", "5.00"},
        {"x3 szt", "1.15", nullptr, nullptr, nullptr, "3.45", "3.45"},
        {"1", "2.25", {{"kind", "percent"}, {"value", "10"}}, nullptr, nullptr, "2.25", "2.02"},     // 0.225 -> 0.23
        {"1", "10.00", {{"kind", "percent"}, {"value", "12.5"}}, nullptr, nullptr, "10.00", "8.75"},
        {"1", "10.00", {{"kind", "amount"}, {"value", "0.5"}}, nullptr, nullptr, "10.00", "9.50"},
        {"1", "10.00", nullptr, "percent", "150", "10.00", "25.00"},
        {"1", "10.00", nullptr, "amount", "1.01", "10.00", "11.01"},
        {"3", "0", nullptr, nullptr, nullptr, "0.00", "0.00"},
    };
    for (const Case &c : cases) {
        Json line = {{"name", "Towar"}, {"quantity", c.quantity}, {"vat", "A"}, {"price", c.price}};
        // The key is left out rather than set to null, so the cases without a discount or
        // surcharge do not lean on how a null is taken.
        if (!c.discount.is_null()) line["discount"] = c.discount;
        if (c.surchargeKind) line["surcharge"] = {{"kind", c.surchargeKind}, {"value", c.surchargeValue}};
        // Total and cash are both the expected value. If validate() computes another one, it
        // already reports the total as wrong, and the ASSERT below stops before the amounts are
        // compared.
        Json body = {{"lines", {line}}, {"total", c.value}, {"payments", {{"cash", c.value}}}};
        Json n;
        auto errs = validate(JobKind::Receipt, body, false, &n);
        ASSERT_TRUE(errs.empty()) << c.quantity << " x " << c.price << ": " << errs[0].field << ": " << errs[0].reason;
        EXPECT_EQ(c.gross, n["lines"][0]["gross"]) << c.quantity << " x " << c.price;
        EXPECT_EQ(c.value, n["lines"][0]["value"]) << c.quantity << " x " << c.price;
        EXPECT_EQ(c.quantity, n["lines"][0]["quantity"]) << "the quantity's text goes as given";
    }
}

// The text a good body is journaled as is the normalized Json's dump(),
// byte for byte (the digests of journaled jobs are over it), whether the
// Json is made or not; the example's text is the one jobs were journaled with.
TEST(service_core_validate, TheTextIsTheNormalizedJsonDumped) {
    // Keys stand in alphabetical order at every level, as the Json library's default object sorts
    // them, not in the order of the request. A renamed key, a new field or another way to write an
    // amount changes this text.
    EXPECT_EQ(R"({"cashier":"Anna","change":"0.02","footer":["Zamowienie 1234"],"lines":[)"
              R"({"gross":"7.00","name":"Chleb","price":"3.50","quantity":"2","value":"7.00","vat":"A"},)"
              R"({"discount":{"kind":"percent","value":"10"},"gross":"2.20","name":"Mleko","price":"2.20",)"
              R"("quantity":"1","value":"1.98","vat":"A"}],"payments":{"card":"4.00","cash":"5.00"},)"
              R"("till":"K1","total":"8.98"})",
              [] {
                  // Only EXPECT can be used inside this lambda: a failing ASSERT returns without a
                  // value, which does not compile in a function that returns a string.
                  std::string t;
                  EXPECT_TRUE(validate(JobKind::Receipt, exampleReceipt(), false, nullptr, &t).empty());
                  return t;
              }());
    struct Case {
        const char *what;
        JobKind kind;
        const char *body;
    };
    // The surcharge case is 2.5 x 4.00 + 1 = 11.00, paid with 16.00, of which 6.00 is not cash. In
    // the case with escapes, 0.99 less .5 is 0.49; 3 x 5. is 15.00, and 33.33 % of it, 4.9995,
    // rounds to 5.00, so the lines make 10.49. It also shows that ".5" and "5." are amounts,
    // though "." alone is not.
    const std::vector<Case> cases = {
        {"a surcharge, every payment form", JobKind::Receipt,
         R"({"lines":[{"name":"Kawa","quantity":"2.5kg","vat":"B","price":"4.00","surcharge":{"kind":"amount","value":"1"}}],
             "payments":{"voucher":"1.00","cheque":"2.00","card":"3.00","cash":"10.00"},"total":"11.00"})"},
        {"an empty footer, an empty till, a null cashier", JobKind::Receipt,
         R"({"lines":[{"name":"A","quantity":"1","vat":"A","price":"1"}],"payments":{"cash":"1"},"total":"1",
             "footer":[],"till":"","cashier":null})"},
        {"texts the library escapes", JobKind::Receipt,
         R"({"lines":[{"name":"Chleb \"razowy\" \\ 1/2","quantity":"1 \"szt\"","vat":"C","price":"0.99",
              "discount":{"kind":"amount","value":".5"}},
             {"name":"Ser","quantity":"3","vat":"A","price":"5.","discount":{"kind":"percent","value":"33.33"}}],
             "payments":{"cash":"11.50"},"total":"10.49","footer":["\"Dzi\\ekujemy\"","",""],"cashier":"Ola \"O\""})"},
        {"non-ASCII texts", JobKind::Receipt,
         R"({"lines":[{"name":"Ż\u00f3łw","quantity":"1","vat":"A","price":"1.00"}],"payments":{"cash":"1.00"},
             "total":"1.00","footer":["Dziękujemy"],"cashier":"Łucja"})"},
        {"a cash-in", JobKind::CashIn, R"({"amount":"10.5"})"},
        {"a display text", JobKind::Display, R"({"text":"Dzien \"dobry\""})"},
        {"a raw command", JobKind::Raw, R"({"text":"0#c","flags":["reply","checksum","reply"]})"},
        {"a daily report", JobKind::DailyReport, "{}"},
    };
    for (const Case &c : cases) {
        const Json body = Json::parse(c.body);
        Json n;
        std::string alone, both;
        // Raw jobs are allowed for every case, because one of them is raw. The text is made once
        // alone and once along with the Json, and both must equal n.dump(), so the two ways of
        // making it cannot drift apart.
        auto errs = validate(c.kind, body, true, nullptr, &alone);
        ASSERT_TRUE(errs.empty()) << c.what << ": " << errs[0].field << ": " << errs[0].reason;
        ASSERT_TRUE(validate(c.kind, body, true, &n, &both).empty()) << c.what;
        EXPECT_EQ(n.dump(), alone) << c.what;
        EXPECT_EQ(alone, both) << c.what;
    }
    std::string untouched = "untouched";
    Json bad = exampleReceipt();
    bad["total"] = "9.00";
    EXPECT_FALSE(validate(JobKind::Receipt, bad, false, nullptr, &untouched).empty());
    EXPECT_EQ("untouched", untouched) << "a bad body has no text";
}

TEST(service_core_validate, TheOtherKinds) {
    // The expected list is compared whole and in order, so an empty one demands that the body has
    // no error.
    struct Case {
        JobKind kind;
        const char *body;
        bool allowRaw;
        std::vector<std::string> fields;  // empty: good
    };
    // The clock rows pair neighbours: 29 February is good in 2028, a leap year, and bad in 2026;
    // 23:59:59 is good and 24:00:00 is not. Raw without allowRaw is refused for its kind, before
    // its text matters. A list element is named by its index from 0, so "bogus" is flags/1.
    const std::vector<Case> cases = {
        {JobKind::DailyReport, "{}", false, {}},
        {JobKind::DailyReport, "null", false, {}},
        {JobKind::DailyReport, R"({"flags":1})", false, {"flags"}},
        {JobKind::Cancel, "{}", false, {}},
        {JobKind::CashIn, R"({"amount":"10.00"})", false, {}},
        {JobKind::CashIn, R"({})", false, {"amount"}},
        {JobKind::CashOut, R"({"amount":"0"})", false, {"amount"}},
        {JobKind::CashOut, R"({"amount":10})", false, {"amount"}},
        {JobKind::Display, R"({"text":"Dzien dobry"})", false, {}},
        {JobKind::Display, R"({"text":"a\u001bb"})", false, {"text"}},
        {JobKind::SetClock, R"({"time":"2026-12-24T10:00:00"})", false, {}},
        {JobKind::SetClock, R"({"time":"2028-02-29T23:59:59"})", false, {}},
        {JobKind::SetClock, R"({"time":"2026-02-29T10:00:00"})", false, {"time"}},
        {JobKind::SetClock, R"({"time":"2026-12-24 10:00:00"})", false, {"time"}},
        {JobKind::SetClock, R"({"time":"1999-12-24T10:00:00"})", false, {"time"}},
        {JobKind::SetClock, R"({"time":"2026-12-24T24:00:00"})", false, {"time"}},
        {JobKind::Raw, R"({"text":"0#c","flags":["reply"]})", false, {"kind"}},
        {JobKind::Raw, R"({"text":"0#c","flags":["reply"]})", true, {}},
        {JobKind::Raw, R"({"text":"0#c","flags":["reply","bogus"]})", true, {"flags/1"}},
        {JobKind::Raw, R"({"text":"0#\u001bc"})", true, {"text"}},
        {JobKind::Raw, R"({"flags":[]})", true, {"text"}},
    };
    for (const Case &c : cases) {
        auto errs = validate(c.kind, Json::parse(c.body), c.allowRaw, nullptr);
        EXPECT_EQ(c.fields, fieldsOf(errs)) << dfserve::kindName(c.kind) << " " << c.body;
    }
    // One character over the limit of a display text. Below, substr(1) drops one, and the 251 that
    // remain are accepted.
    std::string long252(252, 'x');
    EXPECT_EQ(std::vector<std::string>{"text"},
              fieldsOf(validate(JobKind::Display, Json{{"text", long252}}, false, nullptr)));
    EXPECT_TRUE(validate(JobKind::Display, Json{{"text", long252.substr(1)}}, false, nullptr).empty());
}

// Each name must lead back to the value it came from, so two values cannot share a name. The lists
// are written out by hand: a new state or kind is not covered until it is added here.
TEST(service_core_validate, NamesOfStatesAndKindsGoBothWays) {
    for (JobState s : {JobState::Queued, JobState::Running, JobState::Done, JobState::Failed, JobState::Unknown})
        EXPECT_EQ(s, dfserve::stateFromName(dfserve::stateName(s)));
    for (JobKind k : {JobKind::Receipt, JobKind::DailyReport, JobKind::CashIn, JobKind::CashOut, JobKind::Display,
                      JobKind::SetClock, JobKind::Cancel, JobKind::Raw})
        EXPECT_EQ(k, dfserve::kindFromName(dfserve::kindName(k)));
    // Names are matched whole and by case, and an unknown one gives an empty result instead of
    // some default value.
    EXPECT_FALSE(dfserve::kindFromName("receipts"));
    EXPECT_FALSE(dfserve::stateFromName("Done"));
}

}  // namespace
}  // namespace svctest
