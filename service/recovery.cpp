// recovery.cpp - the jobs' steps on the printer, and the exactly-once rule.
//
// Intent before act: what is about to go to the printer (the header, each
// line, the closing) is committed to the journal before it is sent, and the
// outcome after. When an answer is lost, or the service finds a job running
// when it starts, the job is settled by two witnesses that must agree: the
// ENQ receipt-open bit (dfp_Resync) and PAR_NUM, the receipts closed since
// the last daily report, which is known before each receipt is opened (the
// mark journaled with the header). docs/service.md has the rule as a table.
#include <cstring>

#include "decimal.h"
#include "timeutil.h"
#include "worker.h"

namespace dfserve {

namespace {

constexpr int kMaxAttempts = 5;   // receipts opened for one job, each cancelled but the last
constexpr int kMaxRounds = 24;    // moves between printing and settling before an operator is asked

const char *nul(const std::string &s) { return s.c_str(); }

}  // namespace

// ---- receipts ----

void Worker::receipt(const std::string &id, bool settleFirst) {
    Next next = settleFirst ? Next::Settle : Next::Print;
    for (int round = 0; next != Next::End; ++round) {
        if (round >= kMaxRounds) {
            finish(id, JobState::Unknown, JobResult(),
                   "the printer's answers did not settle the receipt after " + std::to_string(kMaxRounds) +
                       " tries: an operator decides");
            return;
        }
        next = next == Next::Print ? printReceipt(id) : settleReceipt(id);
    }
}

int Worker::loginFor(const ReceiptPlan &p) {
    const std::string who = p.cashier + "\n" + p.till;
    if (loggedIn_ == who) return DF_OK;
    int rc = dfp_LBLOGIN(h_, nul(p.cashier), nul(p.till));
    if (rc == DF_ERR_PRINTER) {
        // another cashier is logged in: that one ends work first
        dfp_LBLOGOUT(h_, nul(p.cashier), nul(p.till));
        rc = dfp_LBLOGIN(h_, nul(p.cashier), nul(p.till));
    }
    if (rc == DF_OK) loggedIn_ = who;
    return rc;
}

Worker::Next Worker::printReceipt(const std::string &id) {
    const std::optional<JobRow> row = current(id);
    if (!row || row->job.state != JobState::Running) return Next::End;
    const Job &job = row->job;
    ReceiptPlan plan = planOf(job.body);
    toPrinter(cfg_.encoding, plan);  // the texts in the printer's code page
    if (job.attempts >= kMaxAttempts) {
        finish(id, JobState::Failed,
               resultOf(DF_ERR_LINE, "not printed: " + std::to_string(job.attempts) +
                                         " receipts were opened for it and each was cancelled"),
               "given up after " + std::to_string(job.attempts) + " attempts, none printed");
        return Next::End;
    }
    if (job.attempts > 0 && nowMs() > job.deadlineMs) {
        finish(id, JobState::Failed,
               resultOf(DF_ERR_LINE, "not printed: its receipt was cancelled on the printer and the deadline "
                                     "passed before it could be printed again"),
               "deadline passed: not printed again");
        return Next::End;
    }
    commandTimeouts();

    // No receipt of this job is on the printer now; one left open is nobody's.
    byte enq = dfp_ENQ(h_);
    if (enq == 0xFF) {
        requeueFront(id, "printer off line");
        return Next::End;
    }
    if (enq & DF_ENQ_TRANSACTION) {
        note(id, {"the printer holds a receipt open that no job is printing: cancelling it"});
        counts_.reset();
        if (dfp_LBTREXITCAN(h_, 0) != DF_OK && dfp_Resync(h_) != DF_OK) {
            requeueFront(id, "printer off line");
            return Next::End;
        }
        return Next::Print;
    }
    if (!plan.cashier.empty()) {
        int rc = loginFor(plan);
        if (said(rc) == Said::Refused) {
            finish(id, JobState::Failed, resultOf(rc, "the printer refused to log the cashier in; nothing printed"),
                   "cashier not logged in: not printed");
            return Next::End;
        }
        if (rc != DF_OK) {
            if (dfp_Resync(h_) != DF_OK) {
                requeueFront(id, "printer off line");
                return Next::End;
            }
            return Next::Print;
        }
    }
    if (!counts_ && !readCounts()) {
        requeueFront(id, "printer off line");
        return Next::End;
    }

    // the header
    const Counts before = *counts_;
    {
        Change c;
        c.phase = "header";
        c.setMark = true;
        c.mark = before.receipts;
        c.markReports = before.reports;
        c.countAttempt = true;
        c.steps = {"attempt " + std::to_string(job.attempts + 1) + ": about to open the receipt of " +
                   std::to_string(plan.lines.size()) + " lines (PAR_NUM " + std::to_string(before.receipts) +
                   ", daily reports " + std::to_string(before.reports) + ")"};
        change(id, c);
    }
    fault("before header");
    int rc = dfp_LBTRSHDR(h_, static_cast<byte>(plan.lines.size()));
    fault("after header");
    if (said(rc) == Said::Doubt) {
        note(id, {"no answer to the header: settling"});
        return Next::Settle;
    }
    if (said(rc) == Said::Refused) {
        finish(id, JobState::Failed, resultOf(rc, "the printer refused to open the receipt; nothing printed"),
               "header refused: not printed");
        return Next::End;
    }
    setInfo([](PrinterInfo &i) { i.receiptOpen = true; });

    // The closing's intent, begun as soon as the header is acknowledged: its
    // commit and sync run while the lines go to the printer, and the closing
    // is sent only once it is on the disk. A job found in phase closing with
    // its lines half sent is settled by the witnesses as one whose closing
    // did not take: the receipt open is cancelled (rule 2), or, ended by the
    // open of a new service, PAR_NUM has not moved (rule 5).
    Change closing;
    closing.phase = "closing";
    closing.steps = {"header acknowledged", "the closing's intent journaled ahead of the " +
                                                std::to_string(plan.lines.size()) + " lines (total " + plan.total +
                                                ", change " + plan.change + ")"};
    Journal::Pending closingIntent = core_.journal().begin(id, closing);
    // once the closing's intent is on the disk (or the receipt goes no further)
    auto closingDurable = [&] {
        if (!closingIntent) return true;
        if (!closingIntent.ready()) {
            cur_.reset();  // changed by another: read again when needed
            return false;
        }
        if (cur_ && cur_->job.id == id) applyTo(*cur_, closing);
        return true;
    };

    // the lines
    for (size_t i = 0; i < plan.lines.size(); ++i) {
        const PlanLine &l = plan.lines[i];
        const std::string n = std::to_string(i + 1);
        // lazy: how far the receipt went, for an operator; the phase is the
        // closing's already
        Change c;
        if (i > 0) c.steps = {"line " + std::to_string(i) + " acknowledged"};
        c.steps.push_back("about to send line " + n);
        c.lazy = true;
        change(id, c);
        fault("before line " + n);
        rc = dfp_LBTRSLN(h_, static_cast<byte>(i + 1), static_cast<byte>(l.discountKind), nul(l.name),
                         nul(l.quantity), static_cast<byte>(l.vat), nul(l.price), nul(l.gross),
                         l.discountKind ? nul(l.discountText) : nullptr);
        fault("after line " + n);
        if (said(rc) == Said::Doubt) {
            closingDurable();
            note(id, {"no answer to line " + n + ": settling"});
            return Next::Settle;
        }
        if (said(rc) == Said::Refused) {
            if (!closingDurable()) return Next::End;
            JobResult r = resultOf(rc, "receipt line " + n + " refused");
            bool cancelled = cancelOpen(id, "line " + n + " refused");
            r.detail += cancelled ? "; the receipt was cancelled" : "; the receipt is cancelled before the next one";
            finish(id, JobState::Failed, r, "line " + n + " refused: not printed");
            return Next::End;
        }
    }

    // the closing: its intent on the disk first
    if (!closingDurable()) return Next::End;
    note(id, {"line " + std::to_string(plan.lines.size()) + " acknowledged",
              "about to send the closing (total " + plan.total + ", change " + plan.change + ")"});
    fault("before closing");
    const char *empty = "";
    const std::string *foot[3] = {nullptr, nullptr, nullptr};
    for (size_t i = 0; i < plan.footer.size() && i < 3; ++i) foot[i] = &plan.footer[i];
    auto on = [](const std::string &s) { return static_cast<byte>(s.empty() ? 0 : 1); };
    auto or0 = [](const std::string &s) { return s.empty() ? "0" : s.c_str(); };
    // the printer prints the receipt before it answers the closing: a long one takes the long budget
    const Budgets &b = cfg_.budgets;
    budgetTimeouts(plan.lines.size() > static_cast<size_t>(b.longLines) ? b.longSeconds : b.closingSeconds);
    rc = dfp_LBTRXEND(h_, static_cast<byte>(plan.footer.size()), 0, 0, 0, on(plan.cash), on(plan.card),
                      on(plan.cheque), on(plan.voucher), 0, 0, 1, nul(plan.till), foot[0] ? nul(*foot[0]) : empty,
                      foot[1] ? nul(*foot[1]) : empty, foot[2] ? nul(*foot[2]) : empty, kCardName, kChequeName,
                      kVoucherName, nul(plan.total), "0", or0(plan.cash), or0(plan.card), or0(plan.cheque),
                      or0(plan.voucher), "0", "0", nul(plan.change));
    commandTimeouts();
    fault("after closing");
    if (said(rc) == Said::Ok) {
        counts_ = Counts{before.receipts + 1, before.reports};
        finish(id, JobState::Done, resultOf(DF_OK, "printed"), "closed: the receipt is printed");
        return Next::End;
    }
    if (said(rc) == Said::Doubt) {
        note(id, {"no answer to the closing: settling"});
        return Next::Settle;
    }
    JobResult r = resultOf(rc, "the printer refused the closing");
    bool cancelled = cancelOpen(id, "closing refused");
    r.detail += cancelled ? "; the receipt was cancelled" : "; the receipt is cancelled before the next one";
    finish(id, JobState::Failed, r, "closing refused: not printed");
    return Next::End;
}

// After a refusal: the open receipt (with this job's lines) is cancelled. A
// refused command was not executed, so the receipt was not closed.
bool Worker::cancelOpen(const std::string &id, const std::string &why) {
    for (int i = 0; i < 2; ++i) {
        note(id, {"about to cancel the receipt (" + why + ")"});
        fault("before cancel");
        int rc = dfp_LBTREXITCAN(h_, 0);
        fault("after cancel");
        bool gone = rc == DF_OK || (dfp_Resync(h_) == DF_OK && !dfp_Status(h_)->receiptOpenAtSync);
        if (gone) {
            setInfo([](PrinterInfo &i) { i.receiptOpen = false; });
            Change c;
            c.phase = "";
            c.steps = {"receipt cancelled"};
            change(id, c);
            return true;
        }
    }
    counts_.reset();
    return false;
}

Worker::Next Worker::settleReceipt(const std::string &id) {
    const std::optional<JobRow> row = current(id);
    if (!row || row->job.state != JobState::Running) return Next::End;
    commandTimeouts();
    counts_.reset();
    loggedIn_.clear();
    std::vector<std::string> notes;
    if (openEnded_) {
        notes.push_back("the printer's open found a receipt open and cancelled it");
        openEnded_ = false;
    }
    // a printer that does not answer at all is off line now: the job waits
    // for it as unknown rather than for the budgets of the witnesses' commands
    if (!answersNow()) {
        if (!notes.empty()) note(id, notes);
        unknownWhileOffline(id, "printer off line: whether the receipt was printed is settled when it answers");
        return Next::End;
    }
    commandTimeouts();
    // witness one: the receipt-open bit, with error-handling mode 3 set again
    // (a printer that was switched off is back in its own mode)
    if (dfp_Resync(h_) != DF_OK) {
        if (!notes.empty()) note(id, notes);
        unknownWhileOffline(id, "printer off line: whether the receipt was printed is settled when it answers");
        return Next::End;
    }
    const bool open = dfp_Status(h_)->receiptOpenAtSync != 0;
    setInfo([&](PrinterInfo &i) { i.receiptOpen = open; });
    if (open) {
        notes.push_back("the printer holds the receipt open: cancelling it, to print it again from its start");
        note(id, notes);
        fault("before cancel");
        int rc = dfp_LBTREXITCAN(h_, 0);
        fault("after cancel");
        if (rc != DF_OK) return Next::Settle;  // asked again: still open, or gone
        Change c;
        c.phase = "";
        c.setMark = true;
        c.steps = {"receipt cancelled on the printer: not printed"};
        change(id, c);
        setInfo([](PrinterInfo &i) { i.receiptOpen = false; });
        core_.settledByWitnesses();
        return Next::Print;
    }
    if (row->phase != "closing") {
        Change c;
        c.phase = "";
        c.setMark = true;
        notes.push_back(row->phase.empty() ? "nothing of the receipt was sent: printing it"
                                           : "no receipt open and the closing was never sent: not printed");
        c.steps = notes;
        change(id, c);
        return Next::Print;
    }
    // witness two: PAR_NUM moves by exactly one when the receipt was closed,
    // as long as no daily report (which sets it to 0) came between
    if (!readCounts()) {
        if (!notes.empty()) note(id, notes);
        unknownWhileOffline(id, "printer off line: whether the receipt was printed is settled when it answers");
        return Next::End;
    }
    const long long now = counts_->receipts;
    const long long before = row->mark.value_or(-1);
    const std::string counts = "PAR_NUM " + std::to_string(before) + " before the receipt, " + std::to_string(now) + " now";
    if (!notes.empty()) note(id, notes);
    if (!row->markReports || *row->markReports != counts_->reports) {
        finish(id, JobState::Unknown, JobResult(),
               "witnesses disagree: no receipt open, but a daily report was made since the receipt was opened (daily "
               "reports " + (row->markReports ? std::to_string(*row->markReports) : std::string("?")) + " then, " +
                   std::to_string(counts_->reports) + " now; " + counts + "): an operator decides",
               false);
        return Next::End;
    }
    if (before >= 0 && now == before + 1) {
        core_.settledByWitnesses();
        finish(id, JobState::Done, resultOf(DF_OK, "printed (settled by the printer: no receipt open, PAR_NUM moved by one)"),
               "recovered: printed (no receipt open, " + counts + ")");
        return Next::End;
    }
    if (before >= 0 && now == before) {
        Change c;
        c.phase = "";
        c.setMark = true;
        c.steps = {"no receipt open and PAR_NUM unchanged (" + counts + "): the receipt was cancelled, not printed"};
        change(id, c);
        core_.settledByWitnesses();
        return Next::Print;
    }
    finish(id, JobState::Unknown, JobResult(),
           "witnesses disagree: no receipt open, but " + counts + ": an operator decides", false);
    return Next::End;
}

// ---- the daily report and the drawer: witnessed by the printer's figures ----

void Worker::witnessed(const std::string &id, bool settleFirst) {
    Next next = settleFirst ? Next::Settle : Next::Print;
    for (int round = 0; next != Next::End; ++round) {
        const std::optional<JobRow> row = current(id);
        if (!row || row->job.state != JobState::Running) return;
        const Job &job = row->job;
        const bool daily = job.kind == JobKind::DailyReport;
        const bool in = job.kind == JobKind::CashIn;
        Money amount = 0;
        if (!daily) parseAmount(job.body.at("amount").get<std::string>(), amount);
        const char *what = daily ? "daily report" : in ? "cash in" : "cash out";
        // field 6: daily reports in the fiscal memory; field 25: the drawer
        std::optional<Figures> last;  // as read before the act
        auto figure = [&]() -> std::optional<long long> {
            std::optional<Figures> f = readFigures();
            if (!f) return std::nullopt;
            last = f;
            counts_ = Counts{f->receipts, f->reports};
            return daily ? f->reports : f->drawer;
        };
        if (round >= kMaxRounds || job.attempts >= kMaxAttempts) {
            finish(id, JobState::Unknown, JobResult(), std::string("the ") + what + " did not settle: an operator decides");
            return;
        }
        if (next == Next::Print) {
            std::optional<long long> mark = figure();
            if (!mark) {
                requeueFront(id, "printer off line");
                return;
            }
            Change c;
            c.phase = "sent";
            c.setMark = true;
            c.mark = *mark;
            c.countAttempt = true;
            c.steps = {std::string("about to send the ") + what + " (" +
                       (daily ? "daily reports in the fiscal memory: " + std::to_string(*mark)
                              : "drawer " + formatAmount(*mark)) +
                       ")"};
            change(id, c);
            fault(std::string("before ") + what);
            if (daily)
                budgetTimeouts(cfg_.budgets.longSeconds);  // the report prints the day: it takes a while
            else
                commandTimeouts();
            int rc = daily ? dfp_LBDAYREP(h_, 0)
                           : in ? dfp_LBINCCSH(h_, job.body.at("amount").get<std::string>().c_str(), 0)
                                : dfp_LBDECCSH(h_, job.body.at("amount").get<std::string>().c_str(), 0);
            commandTimeouts();
            fault(std::string("after ") + what);
            if (said(rc) == Said::Ok) {
                if (daily) counts_ = Counts{0, *mark + 1};
                // the figures the job gives: the day's as read before, the drawer after
                JobResult done = resultOf(DF_OK, "done");
                done.reply = figuresJson(job.kind, *last, readFigures()).dump();
                finish(id, JobState::Done, done, std::string(what) + " done");
                return;
            }
            if (said(rc) == Said::Refused) {
                finish(id, JobState::Failed, resultOf(rc, std::string("the printer refused the ") + what),
                       std::string(what) + " refused");
                return;
            }
            note(id, {std::string("no answer to the ") + what + ": settling"});
            next = Next::Settle;
            continue;
        }
        // settle
        if (row->phase != "sent" || !row->mark) {
            next = Next::Print;
            continue;
        }
        counts_.reset();
        std::optional<long long> now;
        const bool answers = answersNow();
        commandTimeouts();
        if (answers && dfp_Resync(h_) == DF_OK) now = figure();
        if (!now) {
            unknownWhileOffline(id, std::string("printer off line: whether the ") + what + " was done is settled when it answers");
            return;
        }
        const long long before = *row->mark;
        const long long expected = daily ? before + 1 : in ? before + amount : before - amount;
        auto show = [&](long long v) { return daily ? std::to_string(v) : formatAmount(v); };
        const std::string counts = (daily ? "daily reports " : "drawer ") + show(before) + " before, " + show(*now) + " now";
        if (*now == expected) {
            core_.settledByWitnesses();
            finish(id, JobState::Done, resultOf(DF_OK, "done (settled by the printer's figures)"),
                   std::string("recovered: ") + what + " done (" + counts + ")");
            return;
        }
        if (*now == before) {
            Change c;
            c.phase = "";
            c.setMark = true;
            c.steps = {std::string("the ") + what + " was not done (" + counts + "): sending it again"};
            change(id, c);
            core_.settledByWitnesses();
            next = Next::Print;
            continue;
        }
        finish(id, JobState::Unknown, JobResult(), "witnesses disagree: " + counts + ": an operator decides", false);
        return;
    }
}

// ---- display, clock, cancel: done twice is done once ----

void Worker::repeatable(const std::string &id) {
    const std::optional<JobRow> row = current(id);
    if (!row || row->job.state != JobState::Running) return;
    const Job &job = row->job;
    for (int attempt = 0; attempt < 3; ++attempt) {
        commandTimeouts();
        int rc = DF_OK;
        std::string detail = "done";
        switch (job.kind) {
        case JobKind::Display:
            rc = dfp_LBDSP(h_, 2, printerText(cfg_.encoding, job.body.at("text").get<std::string>()).c_str());
            break;
        case JobKind::SetClock: {
            const std::string t = job.body.at("time");
            rc = dfp_LBSETCK(h_, std::stoi(t.substr(2, 2)), std::stoi(t.substr(5, 2)), std::stoi(t.substr(8, 2)),
                             std::stoi(t.substr(11, 2)), std::stoi(t.substr(14, 2)), std::stoi(t.substr(17, 2)), 0);
            break;
        }
        case JobKind::Cancel: {
            byte enq = dfp_ENQ(h_);
            if (enq == 0xFF) {
                rc = DF_ERR_LINE;
            } else if (!(enq & DF_ENQ_TRANSACTION)) {
                detail = "no receipt was open";
            } else {
                rc = dfp_LBTREXITCAN(h_, 0);
                detail = "the open receipt was cancelled";
            }
            break;
        }
        default: return;
        }
        if (said(rc) == Said::Ok) {
            finish(id, JobState::Done, resultOf(DF_OK, detail), detail);
            return;
        }
        if (said(rc) == Said::Refused) {
            finish(id, JobState::Failed, resultOf(rc, std::string("the printer refused the ") + kindName(job.kind)),
                   "refused");
            return;
        }
        if (dfp_Resync(h_) != DF_OK) {
            requeueFront(id, "printer off line");
            return;
        }
    }
    finish(id, JobState::Failed, resultOf(DF_ERR_LINE, "no valid answer after 3 tries"), "no answer");
}

// ---- raw: what it did is the operator's to know ----

void Worker::raw(const std::string &id) {
    const std::optional<JobRow> row = current(id);
    if (!row || row->job.state != JobState::Running) return;
    const Job &job = row->job;
    byte flags = 0;
    for (const Json &f : job.body.at("flags")) {
        const std::string s = f;
        if (s == "checksum") flags |= DF_SEQ_CHK;
        if (s == "reply") flags |= DF_SEQ_REPLY;
        if (s == "reply-checksum") flags |= DF_SEQ_REPLY_CHK;
        if (s == "enq") flags |= DF_SEQ_ENQ;
    }
    Change c;
    c.phase = "sent";
    c.countAttempt = true;
    c.steps = {"about to send the raw command"};
    change(id, c);
    fault("before raw");
    commandTimeouts();
    lastReply_.clear();
    int rc = dfp_SendSeq(h_, printerText(cfg_.encoding, job.body.at("text").get<std::string>()).c_str(), flags);
    fault("after raw");
    // whatever it was, the service's own counts are not to be trusted after it
    counts_.reset();
    loggedIn_.clear();
    if (said(rc) == Said::Ok) {
        JobResult r = resultOf(DF_OK, "done");
        if (flags & DF_SEQ_REPLY) r.reply = codepage::decode(cfg_.encoding.page, lastReply_);  // in UTF-8
        finish(id, JobState::Done, r, "done");
        return;
    }
    if (said(rc) == Said::Refused) {
        finish(id, JobState::Failed, resultOf(rc, "the printer refused the raw command"), "refused");
        return;
    }
    finish(id, JobState::Unknown, JobResult(), "no answer to the raw command: the printer may have done it; an operator decides",
           false);
}

}  // namespace dfserve
