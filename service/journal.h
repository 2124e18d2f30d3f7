// journal.h - the SQLite journal: the only truth about jobs. Every job is
// committed before submit() answers; every step of a job that the
// exactly-once rule needs is committed before the printer is asked.
//
// One connection, in WAL mode with synchronous=FULL (a commit is on the disk
// when it returns) and the exclusive locking mode (one service per journal:
// a second one is refused while the first runs). Thread-safe: one lock around
// the connection. Every statement is prepared with bound parameters.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "service.h"

struct sqlite3;
struct sqlite3_stmt;

namespace dfserve {

// What the worker needs beyond the Job to carry on or settle it.
struct JobRow {
    Job job;
    std::string phase;           // "", "header", "lines", "closing" (receipt); "sent" (other kinds)
    std::optional<int64_t> mark; // the witness before the act (PAR_NUM before the header, ...)
    std::optional<int64_t> markReports;  // and the daily reports in the fiscal memory then
    bool settle = false;         // unknown: the worker settles it when the printer answers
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
};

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
    Added add(const Job &job, const std::string &hash, Job *existing);
    // The job under a key, Existing or KeyReused as add() would say; nullopt when the key is free.
    std::optional<Added> byKey(const std::string &key, const std::string &hash, Job *existing) const;

    std::optional<Job> job(const std::string &id, bool steps) const;
    std::optional<JobRow> row(const std::string &id) const;
    // Newest first; printer "" for all; at most limit.
    std::vector<Job> jobs(const std::string &printer, std::optional<JobState> state, size_t limit) const;
    // A printer's jobs in a state, in the order they were submitted.
    std::vector<JobRow> inState(const std::string &printer, JobState state) const;
    std::vector<std::pair<std::string, size_t>> countByState() const;

    // false when the job is not there or not in c.from.
    bool apply(const std::string &id, const Change &c);

private:
    sqlite3_stmt *stmt(const char *sql) const;  // prepared once, reset for reuse
    void exec(const char *sql);
    Job readJob(sqlite3_stmt *s, bool steps) const;
    JobRow readRow(sqlite3_stmt *s, bool steps) const;
    std::vector<JobStep> stepsOf(const std::string &id) const;
    std::optional<JobResult> resultOf(const std::string &id) const;
    [[noreturn]] void fail(const std::string &what) const;

    mutable std::recursive_mutex mu_;
    sqlite3 *db_ = nullptr;
    std::string path_;
    mutable std::unordered_map<const char *, sqlite3_stmt *> stmts_;
};

}  // namespace dfserve
