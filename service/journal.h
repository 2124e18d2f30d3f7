// journal.h - the SQLite journal: the only truth about jobs. Every job is
// on the disk before submit() answers; every step of a job that the
// exactly-once rule needs is on the disk before the printer is asked.
//
// In WAL mode, one service per journal (a second one is refused while the
// first runs: a lock on the file). A connection for the writes and a few for
// the reads, each with its own lock (a read sees the last commit and never
// waits for a write, nor a write for a read). The writes go through one writer thread, which
// commits all those queued at a time in one transaction (the group commit; a
// write that finds nothing queued and no batch at work commits itself);
// a commit is made durable by a group sync: the WAL file's fdatasync, outside
// the lock, one for all the commits written until it started
// (synchronous=NORMAL, so that SQLite itself syncs only around its
// checkpoints). A durable change returns once its commit is on the disk; a
// lazy one (a step that only tells how far a job went) returns at once, is
// written with the next batch, and is on the disk with the next durable
// commit. Every statement is prepared with bound parameters.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "service.h"

struct sqlite3;
struct sqlite3_stmt;

namespace dfserve {

// What the worker needs beyond the Job to carry on or settle it.
struct JobRow {
    Job job;
    std::string phase;           // "", "header", "closing" (receipt; "lines" from earlier versions); "sent" (other kinds)
    std::optional<int64_t> mark; // the witness before the act (PAR_NUM before the header, ...)
    std::optional<int64_t> markReports;  // and the daily reports in the fiscal memory then
    bool settle = false;         // unknown: the worker settles it when the printer answers
};

// A printer's counts: PAR_NUM (the receipts closed since the last daily
// report) and the daily reports in the fiscal memory.
struct PrinterCounts {
    int64_t receipts = 0, reports = 0;
};

// One atomic change of a job: the fields given are set, the steps appended,
// the state moved (only from `from` when given), in one transaction.
struct Change {
    std::optional<JobState> from;
    std::optional<JobState> to;
    std::optional<std::string> why;
    std::optional<bool> settle;
    std::optional<std::string> phase;
    bool setMark = false;
    std::optional<int64_t> mark;  // with setMark: the new mark (nullopt clears it)
    std::optional<int64_t> markReports;
    bool countAttempt = false;
    int64_t startedMs = 0, endedMs = 0;  // set when not 0
    std::optional<JobResult> result;
    std::vector<std::string> steps;
    // the job's printer's counts as they are after the change (printer_counts)
    std::optional<PrinterCounts> counts;
    // Queued for the writer, not waited on: for what the exactly-once rule
    // does not need before the next act (a job's start, a line's intent, a
    // note). It is written before any change queued after it, and the next
    // durable commit carries it to the disk. Always "applied" (true).
    bool lazy = false;
};

// The change as the journal makes it, on a copy held in memory (steps aside).
void applyTo(JobRow &row, const Change &c);

class Journal {
public:
    explicit Journal(const std::string &path);  // throws std::runtime_error
    ~Journal();
    Journal(const Journal &) = delete;
    Journal &operator=(const Journal &) = delete;

    enum class Added { Created, Existing, KeyReused };
    // Inserts the job (state queued) unless its key is taken: then the job
    // under that key is put in *existing and the answer says whether its
    // body (printer, kind and normalized body, by hash) is the same.
    // bodyText: job.body as journaled (its dump()). A created job is on the
    // disk when add() returns; with `commit` given, add() returns once it is
    // written and puts there the commit that durable() makes sure of.
    Added add(const Job &job, const std::string &bodyText, const std::string &hash, Job *existing,
              uint64_t *commit = nullptr);
    // Returns once that commit (add()'s) is on the disk; throws when the
    // journal cannot be synced.
    void durable(uint64_t commit);
    // The job under a key, Existing or KeyReused as add() would say; nullopt when the key is free.
    std::optional<Added> byKey(const std::string &key, const std::string &hash, Job *existing) const;

    std::optional<Job> job(const std::string &id, bool steps) const;
    std::optional<JobRow> row(const std::string &id) const;
    std::optional<JobState> stateOf(const std::string &id) const;
    // Newest first, as the query says.
    std::vector<Job> jobs(const JobQuery &q) const;
    // A printer's jobs in a state, in the order they were submitted.
    std::vector<JobRow> inState(const std::string &printer, JobState state) const;
    std::vector<std::pair<std::string, size_t>> countByState() const;

    // false when the job is not there or not in c.from.
    bool apply(const std::string &id, const Change &c);

    // Returns once every commit written so far is on the disk.
    void sync();

    // ---- the journal over years ----
    // An ended job (done, failed: not unknown, which waits for an operator)
    // is kept for the retention after its end, then removed with its steps,
    // states and result, and the file's free pages are given back. Its key
    // is then free: a key names one job within the retention.
    //
    // The retention is never shorter than kMinRetention, the longest a job
    // may wait before it ends (deadlineSeconds at most 7 days): a client
    // that posts again with its key while its job may still be waiting, or
    // soon after its end, always finds the job.
    static constexpr std::chrono::hours kMinRetention{7 * 24};
    // What one sweep removed and gave back.
    struct Pruned {
        size_t jobs = 0;      // jobs removed (with their steps, states and results)
        size_t rows = 0;      // rows removed in all
        size_t pages = 0;     // free pages given back to the file system
    };
    // A sweep now, on the caller's thread: the ended jobs whose end is
    // before cutoffMs (ms since the epoch) removed, a few at a time, each
    // batch a short transaction of its own on the writer's connection,
    // taken only while no write waits for the writer (which goes first)
    // and none came for a moment, and followed by a pause as long; then the
    // free pages given back (incremental vacuum, in steps of the same kind)
    // and the WAL copied back by a connection of the sweep's own. Returns
    // early, with what it did, when the journal closes.
    Pruned prune(int64_t cutoffMs);
    // A sweep at once and then one every `every`, on a thread of the
    // journal's own, each removing what ended more than `retention` ago;
    // throws std::invalid_argument for a retention under kMinRetention.
    void startPruning(std::chrono::milliseconds retention, std::chrono::milliseconds every);

    // "" while the journal can be written; else why not: the last commit
    // failed (a full disk, an I/O error), or a sync did (for good).
    std::string writeProblem();

    // A printer's counts as last recorded (nullopt: never).
    std::optional<PrinterCounts> countsOf(const std::string &printer) const;
    // Records a printer's counts (when given) and an event ("" none) in one
    // durable commit.
    void recordPrinter(const std::string &printer, std::optional<PrinterCounts> counts, const std::string &event);

    // A durable change begun now and waited on later, so that its commit and
    // sync overlap the caller's work: queued for the writer like a lazy one
    // (written before any change queued after it), but its outcome is kept.
    // ready() returns once it is on the disk (false as apply() says), or
    // throws when it could not be written; an act that needs the change
    // durable is made only after ready(). A Pending dropped unwaited waits
    // for the writer in its destructor.
    class Pending {
    public:
        Pending() = default;
        Pending(Pending &&o) noexcept : j_(o.j_), w_(o.w_) { o.w_ = nullptr; }
        Pending &operator=(Pending &&o) noexcept;
        ~Pending();
        bool ready();
        explicit operator bool() const { return w_ != nullptr; }

    private:
        friend class Journal;
        Journal *j_ = nullptr;
        void *w_ = nullptr;  // the queued Write
    };
    Pending begin(const std::string &id, const Change &c);

private:
    // A connection and its statements, each prepared once and reset for reuse.
    struct Conn {
        sqlite3 *db = nullptr;
        std::unordered_map<const char *, sqlite3_stmt *> stmts;
    };
    sqlite3_stmt *stmt(const char *sql) const { return stmt(w_, sql); }  // the writer's
    sqlite3_stmt *stmt(Conn &c, const char *sql) const;
    void open(Conn &c, int flags);
    static void close(Conn &c);
    void exec(const char *sql) { exec(w_, sql); }
    void exec(Conn &c, const char *sql);
    class Read;  // a read transaction on one of the readers' connections, under its lock
    Job readJob(Conn &c, sqlite3_stmt *s, bool steps) const;
    JobRow readRow(Conn &c, sqlite3_stmt *s, bool steps) const;
    std::vector<JobStep> stepsOf(Conn &c, const std::string &id) const;
    std::optional<JobResult> resultOf(Conn &c, const std::string &id) const;
    [[noreturn]] void fail(const std::string &what, sqlite3 *db = nullptr) const;  // db: the writer's when none
    struct PrinterWrite {
        std::string printer;
        std::optional<PrinterCounts> counts;
        std::string event;
    };
    void doPrinter(const PrinterWrite &p);
    void quickCheck();
    void incrementalVacuum();  // auto_vacuum=INCREMENTAL, by a VACUUM for a journal made without it
    // The writer's connection for fn, taken only while no write is queued or
    // being committed (the writes that come meanwhile wait at most for fn);
    // false when the journal closes first.
    bool whenIdle(const std::function<void()> &fn);
    bool pruneBatch(int64_t cutoffMs, int64_t &seq, Pruned &out);    // false: no more to look at
    bool pruneStates(int64_t cutoffMs, int64_t &n, Pruned &out);
    bool vacuumStep(Pruned &out);
    void pruner(std::chrono::milliseconds retention, std::chrono::milliseconds every);
    // one write of the group commit
    struct Write {
        std::string id;  // apply
        Change change;
        bool lazy = false;  // queued by apply(), deleted by the writer
        const Job *job = nullptr;         // add
        const PrinterWrite *printer = nullptr;  // recordPrinter
        const std::string *bodyText = nullptr, *hash = nullptr;
        Job *existing = nullptr;
        bool changed = false;
        Added added = Added::Created;
        bool pending = false;  // queued by begin(), told to and deleted by its Pending
        uint64_t commit = 0;  // the commit that holds it
        std::exception_ptr error;
        bool done = false;
        std::condition_variable cv;  // its waiter's alone, told once it is written
    };
    void write(Write &w);  // returns once it is written (not yet synced)
    void waitWritten(Write &w);
    void writer();         // the writer thread
    void commitBatch(const std::vector<Write *> &batch);
    Added doAdd(const Job &job, const std::string &bodyText, const std::string &hash, Job *existing);
    bool doApply(const std::string &id, const Change &c);

    std::string path_;
    int lockFd_ = -1;                   // the journal file, locked (flock) while this service has it
    mutable std::recursive_mutex mu_;   // the writer's connection
    mutable Conn w_;
    // The readers' connections, each with its lock: a read takes one that is
    // free (or waits for one). Each read of a connection begins with its
    // page cache emptied when the writer committed since its last, so a read
    // costs its pages' reads from the files: several connections let the
    // requests and the workers read at once.
    static constexpr size_t kReaders = 2;
    struct Reader {
        std::mutex mu;
        Conn conn;
    };
    mutable std::array<Reader, kReaders> readers_;
    mutable std::atomic<size_t> nextReader_{0};

    // the group sync
    int walFd_ = -1;             // the WAL file, for its fdatasync; -1: synchronous=FULL instead
    std::atomic<uint64_t> commits_{0};  // commits written, numbered in order
    std::mutex writeMu_;         // the writes waiting for the writer
    std::condition_variable writeCv_;
    std::vector<Write *> writes_;
    bool writing_ = false;  // a batch is being committed (by the writer or by a caller alone)
    bool stopWriter_ = false;
    std::thread writer_;
    // the pruning thread, stopped before the writer
    std::thread pruner_;
    std::mutex pruneMu_;
    std::condition_variable pruneCv_;
    bool stopPruning_ = false;
    std::atomic<bool> closing_{false};
    std::atomic<int64_t> lastCommit_{0};  // the end of the writer's last batch (steady clock, its ticks)
    mutable std::mutex syncMu_;
    std::condition_variable syncCv_;
    uint64_t synced_ = 0;        // every commit up to this one is on the disk
    uint64_t covered_ = 0;       // the most a sync begun so far covers
    int syncing_ = 0;            // syncs in flight
    static constexpr int kSyncsAtOnce = 4;
    // set by a failed sync, for good: after a failed fdatasync the kernel may
    // have dropped the pages it could not write, so a later sync that
    // succeeds proves nothing about the commits before it
    std::string syncError_;
    int64_t lastProbeMs_ = 0;
    std::string commitError_;  // the last commit's failure, "" once one succeeds (under syncMu_)
    void commitFailed(const std::exception_ptr &e);
    void commitWent();
};

}  // namespace dfserve
