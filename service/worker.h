// worker.h - one printer: its FIFO queue and the one thread that owns its
// handle. The thread opens the printer, runs the jobs one at a time, settles
// those left in doubt by the exactly-once rule (recovery.cpp), and between
// jobs asks the printer for its status. Printers never wait for each other:
// each has its own thread, and what they share (the journal) is held only for
// a commit.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "decimal.h"
#include "df_lib.h"
#include "journal.h"
#include "plan.h"
#include "service.h"
#include "texts.h"

namespace dfserve {

// What a worker asks of the service around it.
class Core {
public:
    virtual ~Core() = default;
    virtual Journal &journal() = 0;
    virtual const Config &config() const = 0;
    // after a change of a job's state or why in the journal: the job as it is now (no steps)
    virtual void jobChanged(const Job &job) = 0;
    virtual void queuedAt(int64_t deadlineMs) = 0;  // a job is back in a queue with this deadline
    virtual void printerChanged(const PrinterInfo &p) = 0;
    virtual void receiptTook(double seconds) = 0;
    virtual void settledByWitnesses() = 0;  // a job in doubt settled by the printer's witnesses
};

class Worker {
public:
    Worker(Core &core, const PrinterConfig &cfg);
    ~Worker();  // stop() and join()
    Worker(const Worker &) = delete;
    Worker &operator=(const Worker &) = delete;

    const PrinterConfig &config() const { return cfg_; }

    // Before start(): the jobs found in the journal. Queued ones keep their
    // order; running and unknown ones (settled by the worker) go first.
    void preload(const std::vector<JobRow> &queued, const std::vector<std::string> &toSettle);
    void start();
    // No more jobs are taken; the receipt in progress is finished (or left
    // unknown when the printer stops answering). Returns at once.
    void requestStop();
    // After requestStop(): the library call in progress is cancelled (and
    // each one after it, at every call of this), and the worker writes
    // nothing more to the journal: the job in hand is left as the journal
    // has it, for the exactly-once rule at the next start.
    void abandon();
    // Whether the thread has ended (join() then returns at once); waits for
    // it until the time given.
    bool endedBy(std::chrono::steady_clock::time_point until);
    void join();

    // An operator's release of a printer held by the start's check: false
    // when it is not held. Recorded in the journal (throws when it cannot be).
    bool release();

    // ---- the queue (any thread) ----
    std::mutex &submitLock() { return submitMu_; }  // held by submit() across its check, commit and push
    size_t queueLength() const;
    void push(const std::string &id, int64_t deadlineMs);
    bool take(const std::string &id);  // a queued job taken back; false when not in the queue
    std::vector<std::string> expired(int64_t nowMs);  // queued jobs past their deadline, taken out
    bool hasQueued(const std::string &id) const;
    std::optional<int64_t> earliestDeadline() const;  // of the queued jobs

    // ---- the printer's state as last seen (any thread) ----
    PrinterInfo info() const;
    // Asks the worker to read type, version and clock between jobs; waits for it at most aFor.
    PrinterInfo detailed(std::chrono::milliseconds aFor);
    // Why a queued job waits, from the printer's state ("" when it just waits its turn).
    std::string waitReason() const;

private:
    struct Item {
        std::string id;
        int64_t deadlineMs;
    };
    enum class Next { Print, Settle, End };
    // what a command's return code says about the command
    enum class Said { Ok, Refused, Doubt };
    static Said said(int rc);

    void run();
    bool openPrinter();
    void closePrinter();
    void quickTimeouts();                 // the status polls' budget
    void commandTimeouts();               // a command's
    void budgetTimeouts(int seconds);     // a longer one (the closing, the daily report)
    // After a doubt: whether the printer answers a status poll at all. A
    // silent one is off line at once, and the job in doubt is settled when
    // it answers, rather than after each command's whole budget.
    bool answersNow();
    void answered();                      // the printer answered something: lastAnswer
    enum class Enq { No, Always, IfChanged };  // IfChanged: when DLE's answer differs from the last
    PrinterState pollStatus(Enq enq);          // DLE (and ENQ): updates info_
    void refreshDetail();
    void setInfo(const std::function<void(PrinterInfo &)> &f);
    void settlePending();
    // The start's check: the printer's counts against the journal's last
    // record and the jobs in doubt. false: the printer did not answer.
    bool checkCounts();
    bool held() const;
    void runJob(const std::string &id);
    void fault(const std::string &point);
    bool change(const std::string &id, const Change &c);
    void note(const std::string &id, const std::vector<std::string> &steps);  // steps only, lazy
    // The job in hand as the journal has it, read once when the worker takes
    // it and then kept by change(): nullopt when it is not in the journal.
    std::optional<JobRow> current(const std::string &id);
    JobResult resultOf(int rc, const std::string &detail);
    void finish(const std::string &id, JobState to, const JobResult &r, const std::string &step, bool settle = false);
    void requeueFront(const std::string &id, const std::string &why);
    struct Figures {
        long long receipts = 0;  // PAR_NUM: receipts closed since the last daily report (field 17)
        long long reports = 0;   // daily reports in the fiscal memory (field 6)
        Money drawer = 0;        // cash in the drawer (field 25)
        // the day's sales by VAT rate A to G: the rate as the printer gives it
        // (fields 10 to 16) and the gross (fields 18 to 24); empty when the
        // record carries no readable totals
        std::vector<std::pair<std::string, Money>> byRate;
    };
    // The figures a daily report's or a cash job's result gives (JobResult::reply).
    static Json figuresJson(JobKind kind, const Figures &before, const std::optional<Figures> &after);
    std::optional<Figures> readFigures();  // the cash-register information, df_LBFSTRQ23
    bool readCounts();                     // counts_ from the printer

    // recovery.cpp: receipts and the other kinds, by the exactly-once rule
    void receipt(const std::string &id, bool settleFirst);
    Next printReceipt(const std::string &id);
    Next settleReceipt(const std::string &id);
    bool cancelOpen(const std::string &id, const std::string &why);
    int loginFor(const ReceiptPlan &p);
    void witnessed(const std::string &id, bool settleFirst);  // daily report, cash in and out
    void repeatable(const std::string &id);                   // display, clock, cancel
    void raw(const std::string &id);
    void unknownWhileOffline(const std::string &id, const std::string &what);

    Core &core_;
    PrinterConfig cfg_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> abandoned_{false};
    bool ended_ = false;                    // the thread's end (under mu_)
    std::mutex handleMu_;                   // h_'s open and close against abandon()'s cancel
    std::optional<PrinterCounts> heldCounts_;  // the counts found at a hold (under mu_)

    mutable std::mutex mu_;  // the queue, info_ and the wake-ups
    std::condition_variable cv_;
    bool waitsForJobs_ = false;  // in the wait that a new job ends (under mu_)
    std::deque<Item> queue_;
    PrinterInfo info_;
    bool detailWanted_ = false;
    uint64_t detailGen_ = 0;
    std::mutex submitMu_;

    // the worker thread's own
    DfPrinter *h_ = nullptr;
    std::deque<std::string> settle_;        // jobs in doubt, settled before the queue goes on
    std::optional<JobRow> cur_;             // the job in hand (current())
    uint8_t lastDle_ = 0;                   // the idle polls: the DLE answer of the last one
    int idlePolls_ = 0;                     // and how many since the last ENQ
    // PAR_NUM and the daily reports now, when known: read at the start and
    // after every doubt, otherwise counted
    struct Counts {
        long long receipts, reports;
    };
    std::optional<Counts> counts_;
    bool checked_ = false;                  // the start's check of the counts is made
    bool openEnded_ = false;                // the open found a receipt open and ended it
    std::string loggedIn_;                  // "cashier\ntill" logged in by this worker; "" unknown
    std::string lastTraceError_;
    std::string lastDeviceLog_;  // the device's last event logged (each new one is logged once)
    bool absentLogged_ = false;  // the device's path is not there: logged once until it is
    bool offlineInCommand_ = false;  // set off line by the on-line wait's prompt within a command
    ErrorTexts errorTexts_;      // the printer's error numbers in words
    std::string lastReply_;                 // the last reply sequence received, as the trace showed it
    int openBackoffMs_ = 0;
    std::chrono::steady_clock::time_point nextOpen_, nextPoll_, nextResync_;

    static void traceSink(int kind, const char *text, void *ctx);
};

}  // namespace dfserve
