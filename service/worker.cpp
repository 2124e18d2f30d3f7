// worker.cpp - a printer's thread: open, the queue, status polls between
// jobs, the jobs' start and end in the journal. The jobs' own steps, and the
// exactly-once rule, are in recovery.cpp.
#include "worker.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "decimal.h"
#include "trace.h"
#include "timeutil.h"

namespace dfserve {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {
constexpr int kEnqEvery = 5;  // idle polls: ENQ at one in five (and whenever DLE changed)
}  // namespace

Worker::Worker(Core &core, const PrinterConfig &cfg) : core_(core), cfg_(cfg), errorTexts_(errorTextsFor(cfg)) {
    info_.id = cfg.id;
    info_.device = cfg.device;
    info_.baud = cfg.baud;
    info_.state = PrinterState::Offline;
}

// The stop request must come before the join, as run() leaves its loop only once stop_ is set. A
// std::thread still joinable when destroyed would end the whole program.
Worker::~Worker() {
    requestStop();
    join();
}

// Both lists keep the order they are given in. No notify is sent here, unlike in push(), so this
// belongs before start().
void Worker::preload(const std::vector<JobRow> &queued, const std::vector<std::string> &toSettle) {
    std::lock_guard<std::mutex> lk(mu_);
    for (const JobRow &r : queued) queue_.push_back({r.job.id, r.job.deadlineMs});
    for (const std::string &id : toSettle) settle_.push_back(id);
}

void Worker::start() { thread_ = std::thread([this] { run(); }); }

// stop_ is set first and mu_ taken afterwards. A waiter tests stop_ with mu_ held, so it either
// sees the flag or is already asleep when the notify arrives, and the wake-up cannot be lost.
void Worker::requestStop() {
    stop_ = true;
    std::lock_guard<std::mutex> lk(mu_);
    cv_.notify_all();
}

void Worker::abandon() {
    abandoned_ = true;
    std::lock_guard<std::mutex> hl(handleMu_);
    if (h_) dfp_Cancel(h_);
}

bool Worker::endedBy(Clock::time_point until) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_until(lk, until, [&] { return ended_ || !thread_.joinable(); });
}

void Worker::join() {
    // The test lets join() be called more than once, or on a worker never started; the destructor
    // calls it in any case.
    if (thread_.joinable()) thread_.join();
}

bool Worker::held() const {
    std::lock_guard<std::mutex> lk(mu_);
    return !info_.holdEn.empty();
}

bool Worker::release() {
    std::string why;
    std::optional<PrinterCounts> counts;
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (info_.holdEn.empty()) return false;
        why = info_.holdEn;
        counts = heldCounts_;
    }
    // the counts found at the hold become the journal's: the next start
    // compares the printer with them
    core_.journal().recordPrinter(cfg_.id, counts, "released by an operator (it was held: " + why + ")");
    fprintf(stderr, "dfserve: printer %s released by an operator: its jobs go on\n", cfg_.id.c_str());
    setInfo([](PrinterInfo &i) {
        i.holdEn.clear();
        i.holdPl.clear();
        i.heldMs = 0;
    });
    std::lock_guard<std::mutex> lk(mu_);
    cv_.notify_all();
    return true;
}

// ---- the queue ----

size_t Worker::queueLength() const {
    std::lock_guard<std::mutex> lk(mu_);
    return queue_.size();
}

void Worker::push(const std::string &id, int64_t deadlineMs) {
    {
        std::lock_guard<std::mutex> lk(mu_);
        queue_.push_back({id, deadlineMs});
        // only a worker waiting for work is woken: one off line, settling or
        // printing finds the job when it comes back to its queue
        if (waitsForJobs_) cv_.notify_all();
    }
}

// True means the job was still waiting and this call removed it, so the thread will not pick it up
// from this entry. False means the queue does not hold it, for instance because run() has already
// popped it. Both sides work under mu_, so only one of them gets the entry.
bool Worker::take(const std::string &id) {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        if (it->id == id) {
            queue_.erase(it);
            return true;
        }
    }
    return false;
}

bool Worker::hasQueued(const std::string &id) const {
    std::lock_guard<std::mutex> lk(mu_);
    for (const Item &i : queue_)
        if (i.id == id) return true;
    return false;
}

// The queue is in order of arrival, with requeued jobs at the front, not in order of deadline, so
// every entry is looked at. An empty queue gives no value.
std::optional<int64_t> Worker::earliestDeadline() const {
    std::lock_guard<std::mutex> lk(mu_);
    std::optional<int64_t> out;
    for (const Item &i : queue_)
        if (!out || i.deadlineMs < *out) out = i.deadlineMs;
    return out;
}

// Removes the overdue jobs and hands their ids to the caller. A deadline equal to now counts as
// overdue: with deadlines 100, 200 and 300 and now at 200, the first two go and the third stays. A
// job the thread has already popped is not affected.
std::vector<std::string> Worker::expired(int64_t now) {
    std::vector<std::string> out;
    std::lock_guard<std::mutex> lk(mu_);
    for (auto it = queue_.begin(); it != queue_.end();) {
        if (it->deadlineMs <= now) {
            out.push_back(it->id);
            // erase() invalidates the iterator, so the loop goes on from the one it returns and
            // does not advance again.
            it = queue_.erase(it);
        } else {
            ++it;
        }
    }
    return out;
}

// ---- the printer's state ----

PrinterInfo Worker::info() const {
    std::lock_guard<std::mutex> lk(mu_);
    PrinterInfo p = info_;
    p.queueLength = queue_.size();
    return p;
}

// Asks the thread for a fresh reading and waits for it: the counter is noted, the flag raised, and
// refreshDetail() moves the counter when it is done. On a timeout or a stop the caller gets the
// last known state instead. The worker's own thread must not call this, as it would be waiting for
// itself.
PrinterInfo Worker::detailed(std::chrono::milliseconds aFor) {
    std::unique_lock<std::mutex> lk(mu_);
    uint64_t gen = detailGen_;
    detailWanted_ = true;
    cv_.notify_all();
    cv_.wait_for(lk, aFor, [&] { return detailGen_ != gen || stop_; });
    PrinterInfo p = info_;
    p.queueLength = queue_.size();
    return p;
}

std::string Worker::waitReason() const {
    std::lock_guard<std::mutex> lk(mu_);
    if (!info_.holdEn.empty()) return "printer held until an operator releases it: " + info_.holdEn;
    switch (info_.state) {
    case PrinterState::Online: return "";
    case PrinterState::Offline: return "printer off line";
    case PrinterState::PaperOut: return "printer out of paper";
    case PrinterState::Fault: return "printer malfunction";
    }
    return "";
}

void Worker::setInfo(const std::function<void(PrinterInfo &)> &f) {
    PrinterInfo now;
    bool changed;
    {
        std::lock_guard<std::mutex> lk(mu_);
        PrinterInfo before = info_;
        f(info_);
        changed = before.state != info_.state || before.receiptOpen != info_.receiptOpen ||
                  before.lastError != info_.lastError || before.type != info_.type ||
                  before.version != info_.version || before.holdEn != info_.holdEn;
        now = info_;
        now.queueLength = queue_.size();
        if (before.state != info_.state) {
            // each change of the printer's state is the operator's news: one line
            if (info_.state == PrinterState::Online)
                fprintf(stderr, "dfserve: printer %s: on line\n", cfg_.id.c_str());
            else
                fprintf(stderr, "dfserve: printer %s: %s (%s)\n", cfg_.id.c_str(), printerStateName(info_.state),
                        info_.lastError.empty() ? "no detail" : info_.lastError.c_str());
        }
    }
    if (changed) core_.printerChanged(now);
}

void Worker::traceSink(int kind, const char *text, void *ctx) {
    Worker *w = static_cast<Worker *>(ctx);
    if (kind == DF_TRACE_ERROR) {
        std::string t = text;
        while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
        if (t.compare(0, 7, "Error: ") == 0) t.erase(0, 7);
        w->lastTraceError_ = t;
        // what became of the device (not the printer's any more, or not to be
        // opened) is the operator's news: logged once for each new finding
        const bool notTaken = t.size() > 11 && t.compare(t.size() - 11, 11, "; not taken") == 0;
        if ((notTaken || t.compare(0, 12, "cannot open ") == 0) && t != w->lastDeviceLog_) {
            w->lastDeviceLog_ = t;
            fprintf(stderr, "dfserve: printer %s: %s\n", w->cfg_.id.c_str(), t.c_str());
        }
    }
    if (kind == DF_TRACE_EVENT && std::strstr(text, " reopened: ")) {
        w->lastDeviceLog_.clear();
        fprintf(stderr, "dfserve: printer %s: its device %s was reopened\n", w->cfg_.id.c_str(),
                w->cfg_.device.c_str());
    }
    if (kind == DF_TRACE_RECEIVED ||
        (kind == DF_TRACE_EVENT && (std::strcmp(text, " dle \n") == 0 || std::strcmp(text, " enq \n") == 0)))
        w->answered();
    if (kind == DF_TRACE_PROMPT && std::strncmp(text, "Make printer online", 19) == 0 && w->h_) {
        // the on-line wait inside a command: the printer is not on line now
        w->setInfo([w](PrinterInfo &i) {
            if (i.state == PrinterState::Online) {
                i.state = PrinterState::Offline;
                i.lastError = "the printer does not answer in the middle of a command";
                w->offlineInCommand_ = true;
            }
        });
    }
    if (kind == DF_TRACE_RECEIVED && w->offlineInCommand_) {
        // it answers a command again: on line, as the next poll will confirm
        w->offlineInCommand_ = false;
        w->setInfo([](PrinterInfo &i) {
            if (i.state == PrinterState::Offline) i.state = PrinterState::Online;
        });
    }
    if (kind == DF_TRACE_RECEIVED && std::strncmp(text, "ret_seq: -->", 12) == 0) {
        const char *end = std::strstr(text + 12, "<--");
        w->lastReply_.assign(text + 12, end ? static_cast<size_t>(end - (text + 12)) : std::strlen(text + 12));
    }
    if (w->core_.config().trace && kind != DF_TRACE_ECHO) {
        std::string t = text;
        if (t.empty() || t.back() != '\n') t += '\n';
        const std::string at = isoTime(nowMs());
        fprintf(stderr, "[%s %s] %s", w->cfg_.id.c_str(), at.substr(11, 12).c_str(), t.c_str());
    }
}

// ---- the handle ----

void Worker::quickTimeouts() { dfp_SetTimeouts(h_, cfg_.budgets.statusSeconds, 0); }

void Worker::commandTimeouts() { dfp_SetTimeouts(h_, cfg_.budgets.answerSeconds, cfg_.budgets.onLineRounds); }

void Worker::budgetTimeouts(int seconds) { dfp_SetTimeouts(h_, seconds, cfg_.budgets.onLineRounds); }

void Worker::answered() {
    const int64_t now = nowMs();
    std::lock_guard<std::mutex> lk(mu_);
    info_.lastAnswerMs = now;
}

bool Worker::answersNow() {
    nextResync_ = Clock::time_point();  // a printer in the middle of a sequence is taken out of it
    return pollStatus(Enq::No) == PrinterState::Online;
}

bool Worker::openPrinter() {
    if (Clock::now() < nextOpen_) return false;
    DfPrinter *p = nullptr;
    // a device path that is not there (an adapter not plugged in) is not
    // opened, so that the library does not say so at every try
    const std::string &d = cfg_.device;
    const bool path = !d.empty() && (d[0] == '/' || d[0] == '.');
    bool opened = false;
    lastTraceError_.clear();
    const bool there = !path || access(d.c_str(), F_OK) == 0;
    if (!there && !absentLogged_) {
        absentLogged_ = true;
        fprintf(stderr, "dfserve: printer %s: %s is not there (an adapter not plugged in, a wrong name): it is opened "
                        "when it appears\n", cfg_.id.c_str(), d.c_str());
    }
    if (there) absentLogged_ = false;
    if (there) {
        // the open's trace comes to this worker's sink, which says why it failed
        void *prevCtx = nullptr;
        DfTraceSinkFn prev = DfTraceSinkInUse(&prevCtx);
        DfTraceUseSink(traceSink, this);
        opened = DfOpen(d.c_str(), cfg_.baud, nullptr, &p) == 0;
        DfTraceUseSink(prev, prevCtx);
    }
    if (!opened) {
        openBackoffMs_ = openBackoffMs_ == 0 ? 500 : std::min(openBackoffMs_ * 2, 5000);
        nextOpen_ = Clock::now() + std::chrono::milliseconds(openBackoffMs_);
        const std::string why = !there ? cfg_.device + " is not there"
                                : lastTraceError_.empty() ? "cannot open " + cfg_.device : lastTraceError_;
        setInfo([&](PrinterInfo &i) {
            i.state = PrinterState::Offline;
            i.lastError = why;
        });
        return false;
    }
    lastDeviceLog_.clear();
    openBackoffMs_ = 0;
    {
        std::lock_guard<std::mutex> hl(handleMu_);
        h_ = p;
    }
    dfp_SetTrace(h_, traceSink, this);
    commandTimeouts();
    openEnded_ = dfp_Status(h_)->receiptEnded != 0;
    counts_.reset();
    loggedIn_.clear();
    pollStatus(Enq::Always);
    nextPoll_ = Clock::now() + core_.config().statusEvery;
    return true;
}

void Worker::closePrinter() {
    {
        std::lock_guard<std::mutex> hl(handleMu_);
        if (h_) DfClosePrinter(h_);
        h_ = nullptr;
    }
    setInfo([](PrinterInfo &i) {
        i.state = PrinterState::Offline;
        i.lastError = "closed: the service stops";
    });
}

PrinterState Worker::pollStatus(Enq enq) {
    quickTimeouts();
    byte d = dfp_DLE(h_);
    if (d != 0) answered();
    if (d == 0 && Clock::now() >= nextResync_) {
        // A printer in the middle of a sequence (a program that died while
        // sending one) takes status bytes as text until the next ESC: a framed
        // command starts it afresh.
        nextResync_ = Clock::now() + std::chrono::seconds(5);
        if (dfp_Resync(h_) == DF_OK) d = dfp_DLE(h_);
    }
    offlineInCommand_ = false;  // the poll says what the printer is
    PrinterState s = PrinterState::Offline;
    if (d & DF_DLE_ON_LINE)
        s = PrinterState::Online;
    else if (d & DF_DLE_MALFUNCTION)
        s = PrinterState::Fault;
    else if (d & DF_DLE_PAPER_OUT)
        s = PrinterState::PaperOut;
    std::optional<bool> open;
    // an idle poll asks ENQ too when DLE's answer is not the last one's: something changed
    if (s == PrinterState::Online && (enq == Enq::Always || (enq == Enq::IfChanged && d != lastDle_))) {
        byte e = dfp_ENQ(h_);
        if (e != 0xFF) open = (e & DF_ENQ_TRANSACTION) != 0;
        idlePolls_ = 0;
    }
    lastDle_ = d;
    commandTimeouts();
    setInfo([&](PrinterInfo &i) {
        if (s == PrinterState::Offline && i.state != PrinterState::Offline)
            i.lastError = "no answer to the status query (DLE)" +
                          (lastTraceError_.empty() ? std::string() : ": " + lastTraceError_);
        if (s == PrinterState::PaperOut) i.lastError = "the printer reports paper out";
        if (s == PrinterState::Fault) i.lastError = "the printer reports a malfunction";
        // back on line: what a poll found wrong is over (a job's failure stays until the next is done)
        if (s == PrinterState::Online && i.state != PrinterState::Online &&
            (i.lastError.rfind("no answer to the status query", 0) == 0 || i.lastError.rfind("the printer reports", 0) == 0 ||
             i.lastError.rfind("the printer does not answer", 0) == 0))
            i.lastError.clear();
        i.state = s;
        if (open) i.receiptOpen = *open;
    });
    return s;
}

void Worker::refreshDetail() {
    {
        // The flag is cleared before the printer is asked. A request that arrives during the
        // exchange raises it again and gets a reading of its own on the next pass.
        std::lock_guard<std::mutex> lk(mu_);
        detailWanted_ = false;
    }
    commandTimeouts();
    std::string type, version, clock;
    char *t = nullptr, *v = nullptr;
    if (dfp_LBIDRQ(h_, &t, &v) == 0) {
        type = t ? t : "";
        version = v ? v : "";
    }
    byte y, mo, d, hh, mi;
    // The five bytes are filled in by the call, so they are read only when it succeeds; otherwise
    // the clock stays empty.
    if (dfp_LBSENDCK(h_, &y, &mo, &d, &hh, &mi) == 0) {
        char buf[32];
        // Two digits per part: 5, 3, 9, 7 and 4 give "2005-03-09 07:04".
        snprintf(buf, sizeof buf, "20%02u-%02u-%02u %02u:%02u", y % 100u, mo, d, hh, mi);
        clock = buf;
    }
    pollStatus(Enq::Always);
    setInfo([&](PrinterInfo &i) {
        i.type = type;
        i.version = version;
        i.clock = clock;
    });
    std::lock_guard<std::mutex> lk(mu_);
    // The counter moves only after setInfo() has stored the figures, so a caller woken in
    // detailed() copies the new ones.
    ++detailGen_;
    cv_.notify_all();
}

// ---- the thread ----

void Worker::run() {
    auto nap = [&](std::chrono::milliseconds d) {
        std::unique_lock<std::mutex> lk(mu_);
        cv_.wait_for(lk, d, [&] { return stop_.load(); });
    };
    while (!stop_) {
        try {
            if (!h_) {
                if (!openPrinter()) nap(200ms);
                continue;
            }
            if (!checked_ && (pollStatus(Enq::No) != PrinterState::Online || !checkCounts())) {
                // checked when it answers; nothing is settled or printed before
                nap(1000ms);
                continue;
            }
            const bool isHeld = held();
            bool settling;
            {
                std::lock_guard<std::mutex> lk(mu_);
                settling = !isHeld && !settle_.empty();
            }
            if (settling) {
                settlePending();
                std::lock_guard<std::mutex> lk(mu_);
                settling = !settle_.empty();
            }
            if (settling) {
                nap(1000ms);
                continue;
            }
            bool wantDetail, queued;
            {
                std::unique_lock<std::mutex> lk(mu_);
                // a held printer's jobs wait: it is polled as an idle one
                // until an operator releases it
                auto work = [&] { return info_.holdEn.empty() && (!queue_.empty() || isHeld); };
                if (!work() && !detailWanted_) {
                    waitsForJobs_ = true;
                    cv_.wait_until(lk, nextPoll_, [&] { return stop_ || work() || detailWanted_; });
                    waitsForJobs_ = false;
                }
                wantDetail = detailWanted_;
                if (isHeld && info_.holdEn.empty()) {
                    lk.unlock();
                    if (wantDetail) refreshDetail();
                    continue;  // released: the jobs in doubt first
                }
                queued = info_.holdEn.empty() && !queue_.empty();
            }
            if (stop_) break;
            if (wantDetail) refreshDetail();
            if (!queued) {
                if (Clock::now() >= nextPoll_) {
                    // DLE at every idle poll (on line, paper, malfunction); ENQ
                    // (a receipt open) at every kEnqEvery-th, or when DLE changed
                    pollStatus(++idlePolls_ >= kEnqEvery ? Enq::Always : Enq::IfChanged);
                    nextPoll_ = Clock::now() + core_.config().statusEvery;
                }
                continue;
            }
            // a job waits: the printer must be on line to take it
            if (pollStatus(Enq::No) != PrinterState::Online) {
                nap(500ms);
                continue;
            }
            std::string id;
            {
                std::lock_guard<std::mutex> lk(mu_);
                if (queue_.empty()) continue;
                id = queue_.front().id;
                queue_.pop_front();
            }
            setInfo([](PrinterInfo &) {});
            runJob(id);
            nextPoll_ = Clock::now() + core_.config().statusEvery;
            idlePolls_ = kEnqEvery;  // the first idle poll after a job asks ENQ too
        } catch (const std::exception &e) {
            if (abandoned_) break;
            setInfo([&](PrinterInfo &i) { i.lastError = e.what(); });
            nap(1000ms);
        }
    }
    closePrinter();
    std::lock_guard<std::mutex> lk(mu_);
    ended_ = true;
    cv_.notify_all();
}

namespace {

std::string count(long long n) { return std::to_string(n); }

}  // namespace

// A printer that has closed more receipts (or made more daily reports) than
// the journal recorded, beyond what its own jobs in doubt may have done, has
// printed what the journal does not know of: a journal restored from a copy,
// one whose last commits were lost (a damaged WAL), or receipts printed by
// another program. Its jobs may be ones the journal lost and a till posts
// again: it is held until an operator looks.
bool Worker::checkCounts() {
    std::optional<Figures> f = readFigures();
    if (!f) return false;
    counts_ = Counts{f->receipts, f->reports};
    checked_ = true;
    Journal &j = core_.journal();
    const PrinterCounts now{f->receipts, f->reports};
    if (std::optional<PrinterCounts> was = j.countsOf(cfg_.id)) {
        long long receiptsInDoubt = 0, reportsInDoubt = 0;
        for (JobState st : {JobState::Running, JobState::Unknown})
            for (const JobRow &r : j.inState(cfg_.id, st)) {
                if (r.job.kind == JobKind::Receipt && r.phase == "closing") ++receiptsInDoubt;
                if (r.job.kind == JobKind::DailyReport && r.phase == "sent") ++reportsInDoubt;
            }
        std::string en, pl;
        const std::string doubt = count(receiptsInDoubt) + " receipt(s) and " + count(reportsInDoubt) +
                                  " daily report(s) of the journal in doubt";
        const std::string doubtPl = "w toku " + count(receiptsInDoubt) + " paragon(y) i " + count(reportsInDoubt) +
                                    " raport(y) dobowe z dziennika";
        if (now.reports > was->reports + reportsInDoubt) {
            en = "the printer has made more daily reports than the journal knows of (" + count(now.reports) +
                 ", the journal " + count(was->reports) + ", " + doubt + ")";
            pl = "drukarka wykonala wiecej raportow dobowych, niz zna dziennik (" + count(now.reports) +
                 ", w dzienniku " + count(was->reports) + ", " + doubtPl + ")";
        } else if ((now.reports > was->reports && now.receipts > receiptsInDoubt) ||
                   (now.reports == was->reports && now.receipts > was->receipts + receiptsInDoubt)) {
            const long long known = now.reports > was->reports ? 0 : was->receipts;
            en = "the printer has closed more receipts than the journal knows of (PAR_NUM " + count(now.receipts) +
                 ", the journal " + count(known) + ", " + doubt + ")";
            pl = "drukarka zamknela wiecej paragonow, niz zna dziennik (PAR_NUM " + count(now.receipts) +
                 ", w dzienniku " + count(known) + ", " + doubtPl + ")";
        }
        if (!en.empty()) {
            en += ": a journal restored from a copy, a damaged journal or another program printed; its jobs wait until "
                  "an operator releases it";
            pl += ": dziennik odtworzony z kopii, uszkodzony dziennik lub drukowal inny program; zadania czekaja, az "
                  "operator zwolni drukarke";
            j.recordPrinter(cfg_.id, std::nullopt, "held: " + en);
            fprintf(stderr, "dfserve: printer %s held: %s\n", cfg_.id.c_str(), en.c_str());
            {
                std::lock_guard<std::mutex> lk(mu_);
                heldCounts_ = now;
            }
            setInfo([&](PrinterInfo &i) {
                i.holdEn = en;
                i.holdPl = pl;
                i.heldMs = nowMs();
            });
            return true;
        }
    }
    j.recordPrinter(cfg_.id, now, "");
    return true;
}

// The jobs in doubt first: a receipt whose fate the printer can tell as soon
// as it answers, or one found running when the service started.
void Worker::settlePending() {
    for (;;) {
        std::string id;
        {
            std::lock_guard<std::mutex> lk(mu_);
            if (settle_.empty() || stop_) return;
            id = settle_.front();
            settle_.pop_front();
        }
        cur_.reset();  // read again: an operator may have decided it meanwhile
        std::optional<JobRow> row = current(id);
        if (!row) continue;
        if (row->job.state == JobState::Unknown) {
            if (!row->settle) continue;  // an operator decides
            if (pollStatus(Enq::No) != PrinterState::Online) {
                // Back to the front, so the order of settling is kept; run() tries again after its
                // pause.
                std::lock_guard<std::mutex> lk(mu_);
                settle_.push_front(id);
                return;
            }
            // finish() and requeueFront() accept only a job that is Running, so one in doubt is
            // moved back to that state before its handler is called.
            Change c;
            c.from = JobState::Unknown;
            c.to = JobState::Running;
            c.why = "";
            c.settle = false;
            c.steps = {"the printer answers: settling the job"};
            if (!change(id, c)) continue;  // decided meanwhile
        } else if (row->job.state != JobState::Running) {
            continue;
        }
        try {
            // The true given to receipt() and witnessed() marks a job that may have been partly
            // carried out; runJob() gives false for a fresh one. A raw command is not sent again
            // here: it becomes Unknown with settle false, so later passes leave it alone.
            switch (row->job.kind) {
            case JobKind::Receipt: receipt(id, true); break;
            case JobKind::DailyReport:
            case JobKind::CashIn:
            case JobKind::CashOut: witnessed(id, true); break;
            case JobKind::Display:
            case JobKind::SetClock:
            case JobKind::Cancel: repeatable(id); break;
            case JobKind::Raw: {
                Change c;
                c.from = JobState::Running;
                c.to = JobState::Unknown;
                c.why = "the service stopped while a raw command was with the printer: an operator decides";
                c.settle = false;
                c.steps = {c.why.value()};
                change(id, c);
                break;
            }
            }
        } catch (...) {
            // The id was already popped, so it is put back before the exception goes on to run();
            // otherwise the job would stay unsettled.
            std::lock_guard<std::mutex> lk(mu_);
            settle_.push_front(id);
            throw;
        }
    }
}

// Starts a job just popped from the queue. The journal decides: a job whose row is gone or no
// longer Queued is dropped without sending anything.
void Worker::runJob(const std::string &id) {
    cur_.reset();
    std::optional<JobRow> row = current(id);
    if (!row || row->job.state != JobState::Queued) return;
    // lazy: a job whose start is lost is found queued, and nothing of it was
    // sent; the first intent before an act (the header's) is durable and
    // carries the start with it
    Change c;
    c.from = JobState::Queued;
    c.to = JobState::Running;
    c.why = "";
    c.startedMs = nowMs();
    c.steps = {"taken by the printer's worker"};
    c.lazy = true;
    if (!change(id, c)) return;
    openEnded_ = false;  // what the open found belongs to the jobs found running then
    try {
        switch (row->job.kind) {
        case JobKind::Receipt: receipt(id, false); break;
        case JobKind::DailyReport:
        case JobKind::CashIn:
        case JobKind::CashOut: witnessed(id, false); break;
        case JobKind::Display:
        case JobKind::SetClock:
        case JobKind::Cancel: repeatable(id); break;
        case JobKind::Raw: raw(id); break;
        }
    } catch (...) {
        // the journal failed in the middle: the job is settled from what it holds
        std::lock_guard<std::mutex> lk(mu_);
        settle_.push_front(id);
        throw;
    }
}

// ---- helpers of the jobs ----

void Worker::fault(const std::string &point) {
    // Reports a named point of a job to the configured hook, and does nothing when there is none.
    const Config &c = core_.config();
    if (c.faultHook) c.faultHook(cfg_.id, point);
}

// Keeps the last row read, so the steps of one job do not read the journal each time. The caller
// gets a copy, which later changes do not alter.
std::optional<JobRow> Worker::current(const std::string &id) {
    if (!cur_ || cur_->job.id != id) cur_ = core_.journal().row(id);
    return cur_;
}

// What a worker that was abandoned at a stop would write: nothing, the job
// in hand stays as the journal has it.
static void checkAbandoned(const std::atomic<bool> &abandoned) {
    if (abandoned) throw std::runtime_error("the service stopped while the printer did not answer");
}

bool Worker::change(const std::string &id, const Change &c) {
    checkAbandoned(abandoned_);
    bool done = core_.journal().apply(id, c);
    if (!done) {
        cur_.reset();  // changed by another: read again when needed
        return false;
    }
    if (cur_ && cur_->job.id == id)
        applyTo(*cur_, c);
    else
        cur_ = core_.journal().row(id);
    if (cur_ && (c.to || c.why)) core_.jobChanged(cur_->job);
    return true;
}

void Worker::note(const std::string &id, const std::vector<std::string> &steps) {
    checkAbandoned(abandoned_);
    Change c;
    c.steps = steps;
    c.lazy = true;
    core_.journal().apply(id, c);
}

// Sorts a return code by what it says of the command: done, in doubt, or refused. A line error or
// an open transaction leaves open what the printer did, so these must not be treated as a refusal.
Worker::Said Worker::said(int rc) {
    if (rc == DF_OK) return Said::Ok;
    if (rc == DF_ERR_LINE || rc == DF_ERR_TRANSACTION_OPEN) return Said::Doubt;
    return Said::Refused;
}

JobResult Worker::resultOf(int rc, const std::string &detail) {
    JobResult r;
    r.code = rc;
    r.printerError = rc == DF_ERR_PRINTER ? dfp_GetLastError(h_) : 0;
    r.textEn = DfErrorText(rc, "en");
    r.textPl = DfErrorText(rc, "pl");
    r.detail = detail;
    if (rc == DF_ERR_PRINTER) {
        // "receipt line 3 refused: printer error 6: ..." before what follows of the detail
        r.detail += ": " + printerError(errorTexts_, r.printerError).en;
    }
    return r;
}

void Worker::finish(const std::string &id, JobState to, const JobResult &r, const std::string &step, bool settle) {
    const std::optional<JobRow> row = current(id);
    Change c;
    c.from = JobState::Running;
    c.to = to;
    c.why = to == JobState::Done ? std::string() : (to == JobState::Unknown ? step : r.detail);
    c.settle = settle;
    if (to != JobState::Unknown) {
        c.endedMs = nowMs();
        c.result = r;
    }
    if (counts_) c.counts = PrinterCounts{counts_->receipts, counts_->reports};
    c.steps = {step};
    if (!change(id, c)) return;
    if (to == JobState::Unknown)
        fprintf(stderr, "dfserve: printer %s: job %s unknown: %s\n", cfg_.id.c_str(), id.c_str(), step.c_str());
    if (to == JobState::Done && row && row->job.kind == JobKind::Receipt && row->job.startedMs > 0)
        core_.receiptTook(static_cast<double>(c.endedMs - row->job.startedMs) / 1000.0);
    const bool receipt = row && row->job.kind == JobKind::Receipt;
    setInfo([&](PrinterInfo &i) {
        if (to == JobState::Done)
            i.lastError.clear();
        else
            i.lastError = to == JobState::Unknown ? step : r.detail;
        // a receipt printed is not open (one refused is cancelled by cancelOpen,
        // one in doubt is as the ENQ bit says when the printer answers)
        if (receipt && to == JobState::Done) i.receiptOpen = false;
    });
}

// To be used only when nothing of the job has been printed, since it will run again from the
// start. The journal is changed first; if it refuses, the job is not queued. The original deadline
// stays in force.
void Worker::requeueFront(const std::string &id, const std::string &why) {
    const std::optional<JobRow> row = current(id);
    if (!row) return;
    Change c;
    c.from = JobState::Running;
    c.to = JobState::Queued;
    c.why = why;
    c.steps = {"back at the head of the queue (" + why + "): nothing of it is on the printer"};
    if (!change(id, c)) return;
    {
        std::lock_guard<std::mutex> lk(mu_);
        queue_.push_front({id, row->job.deadlineMs});
    }
    core_.queuedAt(row->job.deadlineMs);
}

void Worker::unknownWhileOffline(const std::string &id, const std::string &what) {
    finish(id, JobState::Unknown, JobResult(), what, true);
    std::lock_guard<std::mutex> lk(mu_);
    // The settle flag set above is what lets settlePending() take the job up again. If finish()
    // was refused, the id does no harm: the row is read afresh, and a job neither Unknown nor
    // Running is skipped.
    settle_.push_front(id);
}

// The cash-register information (df_LBFSTRQ23): the figures the
// exactly-once rule reads.
std::optional<Worker::Figures> Worker::readFigures() {
    commandTimeouts();
    char *f[DF_MAX_DATA_FIELDS] = {};
    byte n = 0;
    if (dfp_LBFSTRQ23(h_, DF_MAX_DATA_FIELDS, f, &n) != DF_OK || n < 25) return std::nullopt;
    auto number = [&](int i, long long &out) {
        if (f[i] == nullptr) return false;
        char *end = nullptr;
        out = strtoll(f[i], &end, 10);
        return end != f[i] && *end == '\0';
    };
    Figures fig;
    if (!number(16, fig.receipts) || !number(5, fig.reports) || f[24] == nullptr ||
        !parseAmount(f[24], fig.drawer, true))
        return std::nullopt;
    for (int i = 0; i < 7; ++i) {
        Money gross = 0;
        if (f[9 + i] == nullptr || f[17 + i] == nullptr || !parseAmount(f[17 + i], gross, true)) {
            fig.byRate.clear();
            break;
        }
        fig.byRate.emplace_back(f[9 + i], gross);
    }
    return fig;
}

Json Worker::figuresJson(JobKind kind, const Figures &before, const std::optional<Figures> &after) {
    Json o = Json::object();
    if (kind == JobKind::DailyReport) {
        // the day the report closed: as read just before it
        o["receipts"] = before.receipts;
        Json totals = Json::array();
        static const char letters[] = "ABCDEFG";
        for (size_t i = 0; i < before.byRate.size() && i < 7; ++i)
            totals.push_back({{"vat", std::string(1, letters[i])},
                              {"rate", before.byRate[i].first},
                              {"gross", formatAmount(before.byRate[i].second)}});
        o["totals"] = totals;
        o["dailyReports"] = after ? after->reports : before.reports + 1;
    }
    o["drawerBefore"] = formatAmount(before.drawer);
    o["drawer"] = after ? Json(formatAmount(after->drawer)) : Json(nullptr);
    return o;
}

// On a failed reading counts_ keeps what it held, so the return value must be checked before
// relying on it as fresh.
bool Worker::readCounts() {
    std::optional<Figures> f = readFigures();
    if (!f) return false;
    counts_ = Counts{f->receipts, f->reports};
    return true;
}

}  // namespace dfserve
