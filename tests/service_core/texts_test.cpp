// What an operator reads of a job: each state and outcome in words, in
// English and Polish, with what to do; the printer's error number with its
// meaning.
#include <gtest/gtest.h>

#include "df_lib.h"
#include "service.h"
#include "texts.h"

namespace {

using dfserve::Job;
using dfserve::JobKind;
using dfserve::JobResult;
using dfserve::JobState;

// Both texts come from DfErrorText for the code, so a case below states only the code, the
// printer's error number and the detail.
JobResult result(int code, int printerError, const std::string &detail) {
    JobResult r;
    r.code = code;
    r.printerError = printerError;
    r.textEn = DfErrorText(code, "en");
    r.textPl = DfErrorText(code, "pl");
    r.detail = detail;
    return r;
}

TEST(service_core_texts, EveryOutcomeInWords) {
    // Must come before the loop: a Job names only its printer, and the table registered under that
    // name turns error 14 into words. Without it that case would read "no text for it", as number
    // 99 does.
    dfserve::useErrorTexts("t1", dfserve::simErrorTexts());
    struct Case {
        JobState state;
        JobKind kind;
        // The reason kept with the job. State and kind alone do not settle the words: the three
        // queued receipts below differ in nothing else, and each gets its own advice.
        const char *why;
        // Left empty for the queued, running and unknown cases; the ended ones carry a result.
        std::optional<JobResult> result;
        // The whole English text, compared for equality, so a change of one character in the
        // wording fails the test.
        const char *en;
        const char *pl;  // a part of the Polish text
    };
    // The three done receipts differ only in the result's detail, which therefore picks the
    // sentence: plain, confirmed by the printer, or marked by an operator. DF_OK does not mean
    // printed: a receipt marked not printed and a withdrawn job carry it too, so the state has to
    // be read as well.
    const Case cases[] = {
        {JobState::Queued, JobKind::Receipt, "", std::nullopt, "Waiting for printer t1", "Czeka na drukarke t1"},
        {JobState::Queued, JobKind::Receipt, "printer off line", std::nullopt,
         "Printer t1 does not answer: check its power and cable; the receipt is printed when it is ready",
         "nie odpowiada"},
        {JobState::Queued, JobKind::Receipt, "printer out of paper", std::nullopt,
         "Printer t1 is out of paper: put in a new roll; the receipt is printed when it is ready", "papier"},
        {JobState::Queued, JobKind::DailyReport, "printer held until an operator releases it: ...", std::nullopt,
         "Waiting: printer t1 is held until an operator releases it (see the printer)", "wstrzymana"},
        {JobState::Running, JobKind::Receipt, "", std::nullopt, "Printing on t1", "W trakcie"},
        {JobState::Unknown, JobKind::Receipt, "printer off line: whether the receipt was printed is settled when it answers",
         std::nullopt,
         "Printer t1 does not answer: check its power and cable; the receipt will be settled when it answers",
         "zostanie rozstrzygniety"},
        {JobState::Unknown, JobKind::Receipt, "witnesses disagree: ...: an operator decides", std::nullopt,
         "Printer t1 cannot tell whether the receipt was printed: look at its paper, then mark it printed or not printed",
         "oznacz"},
        {JobState::Done, JobKind::Receipt, "", result(DF_OK, 0, "printed"), "The receipt is done on t1", "wykonany"},
        {JobState::Done, JobKind::Receipt, "",
         result(DF_OK, 0, "printed (settled by the printer: no receipt open, PAR_NUM moved by one)"),
         "The receipt is done on t1 (the printer confirmed it after an answer was lost): nothing to do", "potwierdzila"},
        {JobState::Done, JobKind::Receipt, "", result(DF_OK, 0, "an operator decided: printed"),
         "Marked printed by an operator", "operatora"},
        {JobState::Failed, JobKind::CashOut, "the printer refused the cash out: printer error 14: ...",
         result(DF_ERR_PRINTER, 14, "the printer refused the cash out: printer error 14: not so much cash in the drawer"),
         "Printer t1 refused the cash out (printer error 14: not so much cash in the drawer): nothing was printed; "
         "correct it and send it again",
         "blad drukarki 14: brak tyle gotowki w szufladzie"},
        {JobState::Failed, JobKind::Receipt, "", result(DF_ERR_PRINTER, 99, "receipt line 1 refused"),
         "Printer t1 refused the receipt (printer error 99 (no text for it)): nothing was printed; correct it and "
         "send it again",
         "blad drukarki 99 (brak opisu)"},
        {JobState::Failed, JobKind::Receipt, "deadline passed while waiting: printer off line",
         result(DF_ERR_LINE, 0, "deadline passed while waiting: printer off line"),
         "The receipt was not printed: printer t1 was not ready before the job's deadline; send it again if it is "
         "still wanted",
         "przed terminem"},
        {JobState::Failed, JobKind::Receipt, "an operator decided: not printed",
         result(DF_OK, 0, "an operator decided: not printed"),
         "Marked not printed by an operator: send it again if it is still wanted", "niewydrukowane"},
        {JobState::Withdrawn, JobKind::Receipt, "withdrawn", result(DF_OK, 0, "withdrawn before the printer took it"),
         "Withdrawn before the printer took it: nothing was printed", "Wycofane"},
        // a job withdrawn by an older service, journaled as failed
        {JobState::Failed, JobKind::Receipt, "withdrawn", result(DF_OK, 0, "withdrawn before the printer took it"),
         "Withdrawn before the printer took it: nothing was printed", "Wycofane"},
    };
    for (const Case &c : cases) {
        // A fresh job for each case, so nothing carries over; fields not set here keep their
        // defaults and must not be needed for the text.
        Job j;
        j.printer = "t1";
        j.state = c.state;
        j.kind = c.kind;
        j.why = c.why;
        j.result = c.result;
        const dfserve::Words w = dfserve::operatorText(j);
        // The cases have no names, so the state and the reason are printed to tell which one
        // failed.
        EXPECT_EQ(c.en, w.en) << dfserve::stateName(c.state) << " " << c.why;
        EXPECT_NE(std::string::npos, w.pl.find(c.pl)) << w.pl;
        // The loop variable is unsigned because a plain char may be signed, and a byte of 0x80 or
        // more would then compare as negative. Space to tilde passes; a line break or a letter
        // with a diacritic fails, hence "drukarke" in the expected parts.
        for (unsigned char ch : w.pl) EXPECT_TRUE(ch >= 0x20 && ch < 0x7F) << "plain ASCII: " << w.pl;
        // the job's JSON carries it, and the text written directly is the same
        const dfserve::Json js = dfserve::toJson(j);
        EXPECT_EQ(c.en, js["operator"]["en"]);
        // jobText writes the JSON as text without going through toJson here, so the two are
        // compared after parsing. Comparing the whole operator object holds both languages to the
        // same words.
        dfserve::Json direct = dfserve::Json::parse(dfserve::jobText(j, "/v1/jobs/x"));
        EXPECT_EQ(js["operator"], direct["operator"]);
    }
}

TEST(service_core_texts, TheSimulatorsTableCoversItsErrorNumbers) {
    const dfserve::ErrorTexts &t = dfserve::simErrorTexts();
    for (int n = 1; n <= 24; ++n) {
        // Asserted, not expected: at() throws for a missing number, so the test has to stop before
        // the next two lines.
        ASSERT_EQ(1u, t.count(n)) << n;
        EXPECT_FALSE(t.at(n).first.empty());
        EXPECT_FALSE(t.at(n).second.empty());
    }
    // The table ends at 24. That is why number 99 in the cases above has no words, while 14 has.
    EXPECT_EQ(0u, t.count(25));
}

}  // namespace
