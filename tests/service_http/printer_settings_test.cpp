// A printer's own settings in the configuration file: its budgets and the
// texts of its error numbers; and what those texts make of an error number.
#include "fixture.h"

#ifdef DFSERVE_BIN

#include <gmock/gmock.h>

#include <fstream>

#include "http_settings.h"
#include "texts.h"

namespace dfserve_test {
namespace {

using namespace dfserve::http;
using ::testing::HasSubstr;

// Number 14 is read three ways: with printer a's own file, with the simulator's table for b, and
// with no texts at all. That shows the texts belong to one printer and do not leak into another's.
TEST(service_http_printer_settings, BudgetsAndErrorTextsPerPrinter) {
    dftest::TempDir tmp;
    // The stream is a temporary, closed and flushed at the end of this statement, so the text is
    // on disk before loadConfigFile() reads it. The configuration names this file without a
    // folder, and both files lie in the same one.
    std::ofstream(tmp.file("errors.json")) << R"({"14": {"en": "drawer short", "pl": "brak gotowki"}, "7": {"en": "bad gross"}})";
    std::ofstream(tmp.file("c.json")) << R"({"printers": [
        {"id": "a", "device": "/dev/ttyUSB0", "budgets": {"answerSeconds": 3, "longSeconds": 60}, "errorTexts": "errors.json"},
        {"id": "b", "device": "sim:"}]})";
    ProgramSettings s;
    loadConfigFile(tmp.file("c.json"), s);
    ASSERT_EQ(2u, s.core.printers.size());
    // References into the vector inside s, so s.core.printers must not grow or be reloaded while
    // they are in use.
    const dfserve::PrinterConfig &a = s.core.printers[0], &b = s.core.printers[1];
    EXPECT_EQ(3, a.budgets.answerSeconds);
    EXPECT_EQ(60, a.budgets.longSeconds);
    EXPECT_EQ(dfserve::Budgets{}.closingSeconds, a.budgets.closingSeconds) << "the others keep their defaults";
    // Printer b gives no budgets and keeps the default, even though a, read before it, sets its
    // own.
    EXPECT_EQ(dfserve::Budgets{}.answerSeconds, b.budgets.answerSeconds);

    const dfserve::ErrorTexts ta = dfserve::errorTextsFor(a), tb = dfserve::errorTextsFor(b);
    EXPECT_EQ("printer error 14: drawer short", dfserve::printerError(ta, 14).en);
    EXPECT_EQ("blad drukarki 14: brak gotowki", dfserve::printerError(ta, 14).pl);
    EXPECT_EQ("printer error 7: bad gross", dfserve::printerError(ta, 7).en);
    EXPECT_EQ("blad drukarki 7: bad gross", dfserve::printerError(ta, 7).pl) << "no Polish text: the English one";
    EXPECT_EQ("printer error 99 (no text for it)", dfserve::printerError(ta, 99).en);
    // a sim: printer reads its numbers with the simulator's table
    EXPECT_EQ("printer error 14: not so much cash in the drawer", dfserve::printerError(tb, 14).en);
    EXPECT_EQ("printer error 14 (no text for it)", dfserve::printerError(dfserve::ErrorTexts{}, 14).en);
}

// Each case has one thing wrong, in the printer's entry or in errors.json, and the message must
// say where. The position counts from 0, so the only printer here is "printers/0".
TEST(service_http_printer_settings, AWrongBudgetOrErrorTextsFileIsNamed) {
    struct Case {
        const char *printer;  // the printer entry's extra fields
        const char *errors;   // errors.json
        const char *named;
    };
    const Case cases[] = {
        {R"("budgets": {"answerSeconds": 0})", "{}", "printers/0/budgets/answerSeconds: not a whole number 1 to 3600"},
        {R"("budgets": {"answerSecond": 2})", "{}", "printers/0/budgets/answerSecond: unknown field"},
        {R"("budgets": 2)", "{}", "printers/0/budgets: not an object"},
        {R"("errorTexts": "missing.json")", "{}", "printers/0/errorTexts: errorTexts: cannot read"},
        {R"("errorTexts": "errors.json")", R"({"x": {"en": "a"}})", "\"x\" is not an error number 0 to 255"},
        {R"("errorTexts": "errors.json")", R"({"300": {"en": "a"}})", "\"300\" is not an error number 0 to 255"},
        {R"("errorTexts": "errors.json")", R"({"3": {"pl": "a"}})", "3 has no \"en\""},
        {R"("errorTexts": "errors.json")", R"({"3": {"en": ""}})", "3/en is not a text of 1 to 200 characters"},
        {R"("errorTexts": "errors.json")", R"({"3": {"en": "a", "de": "b"}})", "3/de: unknown field"},
        {R"("errorTexts": "errors.json")", "[1]", "is not a JSON object of numbers to texts"},
    };
    for (const Case &c : cases) {
        // A new folder for each case, so no file is left over from the one before, and
        // "missing.json" is missing.
        dftest::TempDir tmp;
        std::ofstream(tmp.file("errors.json")) << c.errors;
        // The case's fields are spliced in after the device and the brackets closed behind them.
        // The third case gives {"printers": [{"id": "a", "device": "/dev/ttyUSB0", "budgets":
        // 2}]}.
        std::ofstream(tmp.file("c.json")) << std::string(R"({"printers": [{"id": "a", "device": "/dev/ttyUSB0", )") +
                                                 c.printer + "}]}";
        ProgramSettings s;
        try {
            loadConfigFile(tmp.file("c.json"), s);
            // Reached only when the load throws nothing, which means the wrong file was accepted.
            // An exception of another type is not caught here and fails the test at that case.
            ADD_FAILURE() << c.printer << " " << c.errors << ": taken";
        } catch (const SettingsError &e) {
            // Only a part of the message is compared, so its wording around the named fault may
            // change freely.
            EXPECT_THAT(e.what(), HasSubstr(c.named)) << c.printer << " " << c.errors;
        }
    }
}

}  // namespace
}  // namespace dfserve_test

#endif
