// journal.cpp - the jobs, their steps, states and results in SQLite.
#include "journal.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <memory>
#include <thread>
#include <stdexcept>

#include "timeutil.h"

namespace dfserve {

namespace {

// The schema. One key space for the whole service: an Idempotency-Key names
// at most one job, whatever its printer, within the retention. Only the
// oldest rows are ever deleted (the pruning of ended jobs), so the rowids
// (seq, n) keep the order of insertion without AUTOINCREMENT (whose
// sqlite_sequence would cost every insert a page more): a new row's is one
// above the largest there.
const char *const kSchema[] = {
    "CREATE TABLE IF NOT EXISTS meta ("
    " name TEXT PRIMARY KEY,"
    " value TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS jobs ("
    " seq INTEGER PRIMARY KEY,"                // submission order: each printer's FIFO
    " id TEXT NOT NULL UNIQUE,"
    " printer TEXT NOT NULL,"
    " kind TEXT NOT NULL,"
    " body TEXT NOT NULL,"                     // the normalized body (JSON)
    " body_hash TEXT NOT NULL,"                // SHA-256 of printer, kind and body
    " idem_key TEXT UNIQUE,"                   // NULL without a key
    " state TEXT NOT NULL,"
    " why TEXT NOT NULL DEFAULT '',"
    " settle INTEGER NOT NULL DEFAULT 0,"      // unknown: 1 settled by the worker when the printer answers
    " attempts INTEGER NOT NULL DEFAULT 0,"
    " phase TEXT NOT NULL DEFAULT '',"         // how far the act went: '', header, closing (lines: earlier versions), sent
    " mark INTEGER,"                           // the witness before the act (PAR_NUM before the header)
    " mark_reports INTEGER,"                   // with it, the daily reports in the fiscal memory
    " created_ms INTEGER NOT NULL,"
    " started_ms INTEGER NOT NULL DEFAULT 0,"
    " ended_ms INTEGER NOT NULL DEFAULT 0,"
    " deadline_ms INTEGER NOT NULL)",
    "CREATE INDEX IF NOT EXISTS jobs_by_printer_state ON jobs(printer, state, seq)",
    "CREATE TABLE IF NOT EXISTS steps ("
    " n INTEGER PRIMARY KEY,"
    " job_id TEXT NOT NULL REFERENCES jobs(id),"
    " at_ms INTEGER NOT NULL,"
    " what TEXT NOT NULL)",
    "CREATE INDEX IF NOT EXISTS steps_by_job ON steps(job_id, n)",
    // the history of states, for whoever reads the file: the service writes it and never queries it
    "CREATE TABLE IF NOT EXISTS states ("
    " n INTEGER PRIMARY KEY,"
    " job_id TEXT NOT NULL REFERENCES jobs(id),"
    " at_ms INTEGER NOT NULL,"
    " state TEXT NOT NULL,"
    " why TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS results ("
    " job_id TEXT PRIMARY KEY REFERENCES jobs(id),"
    " code INTEGER NOT NULL,"
    " printer_error INTEGER NOT NULL,"
    " text_en TEXT NOT NULL,"
    " text_pl TEXT NOT NULL,"
    " detail TEXT NOT NULL,"
    " reply TEXT NOT NULL)",
    // each printer's counts as the journal last saw them: the receipts closed
    // since the last daily report (PAR_NUM) and the daily reports in the
    // fiscal memory, written with the end of each job and at each start; a
    // printer found ahead of them at a start is held (docs/service.md)
    "CREATE TABLE IF NOT EXISTS printer_counts ("
    " printer TEXT PRIMARY KEY,"
    " receipts INTEGER NOT NULL,"
    " reports INTEGER NOT NULL,"
    " at_ms INTEGER NOT NULL)",
    // what befell a printer: held at a start, released by an operator
    "CREATE TABLE IF NOT EXISTS printer_events ("
    " n INTEGER PRIMARY KEY,"
    " printer TEXT NOT NULL,"
    " at_ms INTEGER NOT NULL,"
    " what TEXT NOT NULL)",
};
// 1: the first (AUTOINCREMENT on jobs, steps and states, an index of states
// by job). 2: the index of states dropped; a journal of schema 1 keeps its
// tables as they are (their AUTOINCREMENT changes nothing the service reads).
// 3: a job's first state and step ("queued", at its created_ms) are not rows
// of their own: they follow from the job's row, and its insert changes three
// pages less; the jobs of a journal of schema 1 or 2 keep theirs.
// 4: the tables printer_counts and printer_events; a journal of schema 1 to
// 3 gets them empty (its printers are compared from their next start on).
// 5: the file gives its free pages back (auto_vacuum INCREMENTAL: a journal
// of schema 1 to 4 is switched by a VACUUM, once, at its first open), as
// the ended jobs past the retention are removed; the tables are the same.
const char *const kSchemaVersion = "5";
// the first step of every job, stored as a row by schemas 1 and 2
const char *const kFirstStep = "queued";

#define JOB_COLUMNS \
    "id, printer, kind, body, idem_key, state, why, attempts, created_ms, started_ms, ended_ms, deadline_ms, phase, mark, settle, mark_reports"

const char *const kSelectState = "SELECT state FROM jobs WHERE id = ?1";
const char *const kSelectById = "SELECT " JOB_COLUMNS " FROM jobs WHERE id = ?1";
const char *const kSelectByKey = "SELECT " JOB_COLUMNS ", body_hash FROM jobs WHERE idem_key = ?1";
#define QUERY_REST                                                                                          \
    " AND (?1 = '' OR printer = ?1) AND (?2 IS NULL OR state = ?2) AND (?3 IS NULL OR kind = ?3)"              \
    " AND (?5 IS NULL OR created_ms >= ?5) AND (?6 IS NULL OR created_ms < ?6)"                              \
    " AND (?7 IS NULL OR seq < (SELECT seq FROM jobs WHERE id = ?7)) ORDER BY seq DESC LIMIT ?8"
const char *const kSelectQuery = "SELECT " JOB_COLUMNS " FROM jobs WHERE ?4 IS NULL" QUERY_REST;
// with a key: its unique index finds the job
const char *const kSelectQueryByKey = "SELECT " JOB_COLUMNS " FROM jobs WHERE idem_key = ?4" QUERY_REST;
#undef QUERY_REST
const char *const kSelectInState = "SELECT " JOB_COLUMNS " FROM jobs WHERE printer = ?1 AND state = ?2 ORDER BY seq";
const char *const kCount = "SELECT state, COUNT(*) FROM jobs GROUP BY state ORDER BY state";
const char *const kInsertJob =
    "INSERT INTO jobs (id, printer, kind, body, body_hash, idem_key, state, created_ms, deadline_ms)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'queued', ?7, ?8)";
const char *const kInsertStep = "INSERT INTO steps (job_id, at_ms, what) VALUES (?1, ?2, ?3)";
const char *const kInsertState = "INSERT INTO states (job_id, at_ms, state, why) VALUES (?1, ?2, ?3, ?4)";
const char *const kInsertResult =
    "INSERT OR REPLACE INTO results (job_id, code, printer_error, text_en, text_pl, detail, reply)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
const char *const kSelectSteps = "SELECT at_ms, what FROM steps WHERE job_id = ?1 ORDER BY n";
const char *const kSelectResult =
    "SELECT code, printer_error, text_en, text_pl, detail, reply FROM results WHERE job_id = ?1";
#define DFSERVE_UPDATE_REST                                                                              \
    " why = COALESCE(?3, why), settle = COALESCE(?4, settle),"                                           \
    " phase = COALESCE(?5, phase), mark = CASE WHEN ?6 THEN ?7 ELSE mark END,"                           \
    " mark_reports = CASE WHEN ?6 THEN ?12 ELSE mark_reports END, attempts = attempts + ?8,"             \
    " started_ms = CASE WHEN ?9 > 0 THEN ?9 ELSE started_ms END,"                                        \
    " ended_ms = CASE WHEN ?10 > 0 THEN ?10 ELSE ended_ms END"                                           \
    " WHERE id = ?1 AND (?11 IS NULL OR state = ?11)"
const char *const kUpdate = "UPDATE jobs SET state = ?2," DFSERVE_UPDATE_REST;
// The same for a change that leaves the state as it is: SQLite rewrites the
// index by printer and state for every UPDATE that sets the state, even to
// the value it had, and that would be a page more in the commit.
const char *const kUpdateKeepState = "UPDATE jobs SET" DFSERVE_UPDATE_REST;
#undef DFSERVE_UPDATE_REST
const char *const kUpsertCounts =
    "INSERT INTO printer_counts (printer, receipts, reports, at_ms) VALUES (?1, ?2, ?3, ?4)"
    " ON CONFLICT(printer) DO UPDATE SET receipts = excluded.receipts, reports = excluded.reports,"
    " at_ms = excluded.at_ms";
const char *const kUpsertCountsOfJob =
    "INSERT INTO printer_counts (printer, receipts, reports, at_ms) SELECT printer, ?2, ?3, ?4 FROM jobs"
    " WHERE id = ?1 ON CONFLICT(printer) DO UPDATE SET receipts = excluded.receipts,"
    " reports = excluded.reports, at_ms = excluded.at_ms";
const char *const kSelectCounts = "SELECT receipts, reports, at_ms FROM printer_counts WHERE printer = ?1";
const char *const kInsertEvent = "INSERT INTO printer_events (printer, at_ms, what) VALUES (?1, ?2, ?3)";
const char *const kSelectMeta = "SELECT value FROM meta WHERE name = 'schema'";
const char *const kInsertMeta = "INSERT OR REPLACE INTO meta (name, value) VALUES ('schema', ?1)";

std::string columnText(sqlite3_stmt *s, int i) {
    const unsigned char *t = sqlite3_column_text(s, i);
    return t ? std::string(reinterpret_cast<const char *>(t), static_cast<size_t>(sqlite3_column_bytes(s, i)))
             : std::string();
}

void bindText(sqlite3_stmt *s, int i, const std::string &t) {
    sqlite3_bind_text(s, i, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
}

// Resets the statement whatever happens to the caller.
class Use {
public:
    explicit Use(sqlite3_stmt *s) : s_(s) {}
    ~Use() {
        sqlite3_reset(s_);
        sqlite3_clear_bindings(s_);
    }
    sqlite3_stmt *operator*() const { return s_; }

private:
    sqlite3_stmt *s_;
};

}  // namespace

// A transaction taken at once for writing; rolled back unless committed.
class Tx {
public:
    explicit Tx(sqlite3 *db, const std::string &path) : db_(db), path_(path) { run("BEGIN IMMEDIATE"); }
    // with the journal's prepared BEGIN IMMEDIATE and COMMIT
    Tx(sqlite3 *db, const std::string &path, sqlite3_stmt *begin, sqlite3_stmt *commit)
        : db_(db), path_(path), commit_(commit) {
        step(begin, "BEGIN IMMEDIATE");
    }
    ~Tx() {
        if (!done_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    void commit() {
        if (commit_)
            step(commit_, "COMMIT");
        else
            run("COMMIT");
        done_ = true;
    }
    void rollback() {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        done_ = true;
    }

private:
    void run(const char *sql) {
        if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
            throw std::runtime_error("journal " + path_ + ": " + sql + ": " + sqlite3_errmsg(db_));
    }
    void step(sqlite3_stmt *s, const char *sql) {
        const int rc = sqlite3_step(s);
        sqlite3_reset(s);
        if (rc != SQLITE_DONE) throw std::runtime_error("journal " + path_ + ": " + sql + ": " + sqlite3_errmsg(db_));
    }
    sqlite3 *db_;
    std::string path_;
    sqlite3_stmt *commit_ = nullptr;
    bool done_ = false;
};

// Why a service cannot have the journal: another one has it.
static std::string inUse(const std::string &path) { return "the journal " + path + " is in use by another service"; }

// What a reader asks is read in one transaction of a readers' connection:
// a job, its steps and its result as one commit left them.
class Journal::Read {
public:
    explicit Read(const Journal &j) : j_(j), r_(take(j)) { run("BEGIN"); }
    ~Read() {
        run("COMMIT");
        r_.mu.unlock();
    }
    Conn &conn() const { return r_.conn; }
    sqlite3_stmt *stmt(const char *sql) const { return j_.stmt(r_.conn, sql); }

private:
    // a free one, the next in turn first; else waits for the next in turn
    static Reader &take(const Journal &j) {
        const size_t first = j.nextReader_.fetch_add(1, std::memory_order_relaxed);
        for (size_t i = 0; i < kReaders; ++i) {
            Reader &r = j.readers_[(first + i) % kReaders];
            if (r.mu.try_lock()) return r;
        }
        Reader &r = j.readers_[first % kReaders];
        r.mu.lock();
        return r;
    }
    void run(const char *sql) {
        sqlite3_stmt *s = j_.stmt(r_.conn, sql);
        sqlite3_step(s);
        sqlite3_reset(s);
    }
    const Journal &j_;
    Reader &r_;
};

Journal::Journal(const std::string &path) : path_(path) {
    // one service per journal: the file is locked for this one while it runs
    // (a lock of its own kind, beside SQLite's locks on the same file; its
    // descriptor is closed after SQLite's, which a close of it would release)
    lockFd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lockFd_ < 0) throw std::runtime_error("cannot open the journal " + path + ": " + strerror(errno));
    if (flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(lockFd_);
        lockFd_ = -1;
        throw std::runtime_error(err == EWOULDBLOCK ? inUse(path)
                                                    : "cannot lock the journal " + path + ": " + strerror(err));
    }
    try {
        open(w_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        // before WAL mode, which writes the file's first page: a new journal
        // is made so; one made without takes it at its VACUUM (incrementalVacuum)
        exec("PRAGMA auto_vacuum = INCREMENTAL");
        sqlite3_stmt *s = nullptr;
        if (sqlite3_prepare_v2(w_.db, "PRAGMA journal_mode = WAL", -1, &s, nullptr) != SQLITE_OK) fail("WAL mode");
        std::string mode = sqlite3_step(s) == SQLITE_ROW ? columnText(s, 0) : std::string();
        int rc = sqlite3_finalize(s);
        if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED)
            throw std::runtime_error(inUse(path));
        if (mode != "wal") fail("WAL mode (the journal's file system may not allow it): got \"" + mode + "\"");
        exec("PRAGMA synchronous = NORMAL");
        exec("PRAGMA foreign_keys = ON");
        // the WAL copied back into the database file every 250 pages (a
        // million bytes) rather than SQLite's 1,000: each copy holds the
        // writer up for less, and the WAL stays small
        exec("PRAGMA wal_autocheckpoint = 250");
        quickCheck();
        incrementalVacuum();
        Tx tx(w_.db, path_);
        // the version first: the tables of another one are not touched
        std::string version;
        bool hasMeta;
        {
            Use u(stmt("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'meta'"));
            hasMeta = sqlite3_step(*u) == SQLITE_ROW;
        }
        if (hasMeta) {
            Use m(stmt(kSelectMeta));
            if (sqlite3_step(*m) == SQLITE_ROW) version = columnText(*m, 0);
        }
        if (version == "1")
            exec("DROP INDEX IF EXISTS states_by_job");  // schema 1 to 2 (and 3: nothing more)
        else if (!version.empty() && version != "2" && version != "3" && version != "4" && version != kSchemaVersion)
            throw std::runtime_error("the journal " + path + " has schema " + version + ", this service reads 1 to " +
                                     kSchemaVersion);
        for (const char *ddl : kSchema) exec(ddl);
        {
            // written at every open, so that the WAL file is there for the group sync
            Use ins(stmt(kInsertMeta));
            sqlite3_bind_text(*ins, 1, kSchemaVersion, -1, SQLITE_STATIC);
            if (sqlite3_step(*ins) != SQLITE_DONE) fail("schema version");
        }
        tx.commit();
        const char *file = sqlite3_db_filename(w_.db, "main");
        if (file && *file) walFd_ = ::open((std::string(file) + "-wal").c_str(), O_RDONLY | O_CLOEXEC);
        if (walFd_ < 0 || fdatasync(walFd_) != 0) {
            // no WAL file of its own to sync (or it cannot be synced): every commit syncs itself
            if (walFd_ >= 0) ::close(walFd_);
            walFd_ = -1;
            exec("PRAGMA synchronous = FULL");
        }
        for (Reader &r : readers_) {
            open(r.conn, SQLITE_OPEN_READWRITE);
            // its cache starts empty at nearly every read: a small one will do
            exec(r.conn, "PRAGMA cache_size = -256");
        }
        writer_ = std::thread([this] { writer(); });
    } catch (const std::runtime_error &e) {
        std::string why = e.what();
        if (w_.db && (sqlite3_errcode(w_.db) == SQLITE_BUSY || sqlite3_errcode(w_.db) == SQLITE_LOCKED))
            why = inUse(path);
        for (Reader &r : readers_) close(r.conn);
        close(w_);
        if (walFd_ >= 0) ::close(walFd_);
        walFd_ = -1;
        ::close(lockFd_);
        lockFd_ = -1;
        throw std::runtime_error(why);
    }
}

Journal::~Journal() {
    closing_ = true;
    {
        std::lock_guard<std::mutex> pl(pruneMu_);
        stopPruning_ = true;
        pruneCv_.notify_all();
    }
    if (pruner_.joinable()) pruner_.join();
    {
        std::lock_guard<std::mutex> wl(writeMu_);
        stopWriter_ = true;
        writeCv_.notify_all();
    }
    if (writer_.joinable()) writer_.join();
    for (Reader &r : readers_) {
        std::lock_guard<std::mutex> rl(r.mu);
        close(r.conn);
    }
    {
        // the last connection: SQLite copies the WAL back and removes it
        std::lock_guard<std::recursive_mutex> lk(mu_);
        close(w_);
    }
    if (walFd_ >= 0) ::close(walFd_);
    if (lockFd_ >= 0) ::close(lockFd_);
}

void Journal::open(Conn &c, int flags) {
    const int rc = sqlite3_open_v2(path_.c_str(), &c.db, flags, nullptr);
    if (rc != SQLITE_OK) {
        std::string why = c.db ? sqlite3_errmsg(c.db) : sqlite3_errstr(rc);
        sqlite3_close(c.db);
        c.db = nullptr;
        throw std::runtime_error("cannot open the journal " + path_ + ": " + why);
    }
    sqlite3_busy_timeout(c.db, 2000);
}

void Journal::close(Conn &c) {
    for (auto &kv : c.stmts) sqlite3_finalize(kv.second);
    c.stmts.clear();
    if (c.db) sqlite3_close(c.db);
    c.db = nullptr;
}

// The group sync: a caller whose commit no sync in flight covers syncs the
// WAL file for every commit made until then; the others wait for the sync
// that covers theirs. A commit made while a sync runs need not wait for its
// end: a second sync may start at once (fdatasync returns once everything
// written before the call is on the disk, whatever else is being synced), up
// to kSyncsAtOnce in flight.
void Journal::durable(uint64_t commit) {
    if (walFd_ < 0) return;  // synchronous=FULL: the commit synced itself
    std::unique_lock<std::mutex> lk(syncMu_);
    while (synced_ < commit) {
        if (!syncError_.empty()) throw std::runtime_error(syncError_);
        // covered_: the most a sync in flight (or ended) will have synced;
        // one that ended well moved synced_ there, one that failed set the error
        if (covered_ >= commit || syncing_ >= kSyncsAtOnce) {
            syncCv_.wait(lk);
            continue;
        }
        const uint64_t upTo = commits_.load();  // each written before its number is given
        covered_ = std::max(covered_, upTo);
        ++syncing_;
        lk.unlock();
        const int rc = fdatasync(walFd_);
        const int err = errno;
        lk.lock();
        --syncing_;
        if (rc == 0)
            synced_ = std::max(synced_, upTo);
        else
            syncError_ = "journal " + path_ + ": the WAL file cannot be synced: " + strerror(err);
        syncCv_.notify_all();
        if (rc != 0) throw std::runtime_error(syncError_);
    }
}

void Journal::sync() { durable(commits_.load()); }

std::optional<JobState> Journal::stateOf(const std::string &id) const {
    Read r(*this);
    Use u(r.stmt(kSelectState));
    bindText(*u, 1, id);
    if (sqlite3_step(*u) != SQLITE_ROW) return std::nullopt;
    return stateFromName(columnText(*u, 0)).value_or(JobState::Unknown);
}

void Journal::fail(const std::string &what, sqlite3 *db) const {
    throw std::runtime_error("journal " + path_ + ": " + what + ": " + sqlite3_errmsg(db ? db : w_.db));
}

void Journal::exec(Conn &c, const char *sql) {
    char *err = nullptr;
    if (sqlite3_exec(c.db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        std::string e = err ? err : sqlite3_errmsg(c.db);
        sqlite3_free(err);
        throw std::runtime_error("journal " + path_ + ": " + e);
    }
}

sqlite3_stmt *Journal::stmt(Conn &c, const char *sql) const {
    auto it = c.stmts.find(sql);
    if (it != c.stmts.end()) return it->second;
    sqlite3_stmt *s = nullptr;
    if (sqlite3_prepare_v2(c.db, sql, -1, &s, nullptr) != SQLITE_OK) fail("prepare", c.db);
    c.stmts[sql] = s;
    return s;
}

Job Journal::readJob(Conn &c, sqlite3_stmt *s, bool steps) const {
    Job j;
    j.id = columnText(s, 0);
    j.printer = columnText(s, 1);
    j.kind = kindFromName(columnText(s, 2)).value_or(JobKind::Raw);
    j.body = Json::parse(columnText(s, 3), nullptr, false);
    j.key = columnText(s, 4);
    j.state = stateFromName(columnText(s, 5)).value_or(JobState::Unknown);
    j.why = columnText(s, 6);
    j.attempts = sqlite3_column_int(s, 7);
    j.createdMs = sqlite3_column_int64(s, 8);
    j.startedMs = sqlite3_column_int64(s, 9);
    j.endedMs = sqlite3_column_int64(s, 10);
    j.deadlineMs = sqlite3_column_int64(s, 11);
    j.result = resultOf(c, j.id);
    if (steps) {
        j.steps = stepsOf(c, j.id);
        // the first step, a row of its own only in a journal of schema 1 or 2
        if (j.steps.empty() || j.steps.front().what != kFirstStep)
            j.steps.insert(j.steps.begin(), JobStep{j.createdMs, kFirstStep});
    }
    return j;
}

JobRow Journal::readRow(Conn &c, sqlite3_stmt *s, bool steps) const {
    JobRow r;
    r.job = readJob(c, s, steps);
    r.phase = columnText(s, 12);
    if (sqlite3_column_type(s, 13) != SQLITE_NULL) r.mark = sqlite3_column_int64(s, 13);
    r.settle = sqlite3_column_int(s, 14) != 0;
    if (sqlite3_column_type(s, 15) != SQLITE_NULL) r.markReports = sqlite3_column_int64(s, 15);
    return r;
}

std::vector<JobStep> Journal::stepsOf(Conn &c, const std::string &id) const {
    std::vector<JobStep> out;
    Use u(stmt(c, kSelectSteps));
    bindText(*u, 1, id);
    while (sqlite3_step(*u) == SQLITE_ROW) out.push_back({sqlite3_column_int64(*u, 0), columnText(*u, 1)});
    return out;
}

std::optional<JobResult> Journal::resultOf(Conn &c, const std::string &id) const {
    Use u(stmt(c, kSelectResult));
    bindText(*u, 1, id);
    if (sqlite3_step(*u) != SQLITE_ROW) return std::nullopt;
    JobResult r;
    r.code = sqlite3_column_int(*u, 0);
    r.printerError = sqlite3_column_int(*u, 1);
    r.textEn = columnText(*u, 2);
    r.textPl = columnText(*u, 3);
    r.detail = columnText(*u, 4);
    r.reply = columnText(*u, 5);
    return r;
}

// In the writer's transaction: the job inserted unless its key is taken.
Journal::Added Journal::doAdd(const Job &job, const std::string &bodyText, const std::string &hash, Job *existing) {
    if (!job.key.empty()) {
        Use u(stmt(kSelectByKey));
        bindText(*u, 1, job.key);
        if (sqlite3_step(*u) == SQLITE_ROW) {
            if (existing) *existing = readJob(w_, *u, false);
            return columnText(*u, 16) == hash ? Added::Existing : Added::KeyReused;
        }
    }
    {
        Use u(stmt(kInsertJob));
        bindText(*u, 1, job.id);
        bindText(*u, 2, job.printer);
        sqlite3_bind_text(*u, 3, kindName(job.kind), -1, SQLITE_STATIC);
        bindText(*u, 4, bodyText);
        bindText(*u, 5, hash);
        if (job.key.empty())
            sqlite3_bind_null(*u, 6);
        else
            bindText(*u, 6, job.key);
        sqlite3_bind_int64(*u, 7, job.createdMs);
        sqlite3_bind_int64(*u, 8, job.deadlineMs);
        if (sqlite3_step(*u) != SQLITE_DONE) fail("add a job");
    }
    // its first state and step are the row's (readJob)
    return Added::Created;
}

Journal::Added Journal::add(const Job &job, const std::string &bodyText, const std::string &hash, Job *existing,
                            uint64_t *commit) {
    Write w;
    w.job = &job;
    w.bodyText = &bodyText;
    w.hash = &hash;
    w.existing = existing;
    write(w);
    if (commit)
        *commit = w.commit;
    else if (w.added == Added::Created)
        durable(w.commit);
    return w.added;
}

std::optional<Journal::Added> Journal::byKey(const std::string &key, const std::string &hash, Job *existing) const {
    Read r(*this);
    Use u(r.stmt(kSelectByKey));
    bindText(*u, 1, key);
    if (sqlite3_step(*u) != SQLITE_ROW) return std::nullopt;
    if (existing) *existing = readJob(r.conn(), *u, false);
    return columnText(*u, 16) == hash ? Added::Existing : Added::KeyReused;
}

std::optional<Job> Journal::job(const std::string &id, bool steps) const {
    Read r(*this);
    Use u(r.stmt(kSelectById));
    bindText(*u, 1, id);
    if (sqlite3_step(*u) != SQLITE_ROW) return std::nullopt;
    return readJob(r.conn(), *u, steps);
}

std::optional<JobRow> Journal::row(const std::string &id) const {
    Read r(*this);
    Use u(r.stmt(kSelectById));
    bindText(*u, 1, id);
    if (sqlite3_step(*u) != SQLITE_ROW) return std::nullopt;
    return readRow(r.conn(), *u, false);
}

std::vector<Job> Journal::jobs(const JobQuery &q) const {
    Read r(*this);
    std::vector<Job> out;
    Use u(r.stmt(q.key.empty() ? kSelectQuery : kSelectQueryByKey));
    bindText(*u, 1, q.printer);
    if (q.state) sqlite3_bind_text(*u, 2, stateName(*q.state), -1, SQLITE_STATIC);
    else sqlite3_bind_null(*u, 2);
    if (q.kind) sqlite3_bind_text(*u, 3, kindName(*q.kind), -1, SQLITE_STATIC);
    else sqlite3_bind_null(*u, 3);
    if (!q.key.empty()) bindText(*u, 4, q.key);
    else sqlite3_bind_null(*u, 4);
    if (q.sinceMs) sqlite3_bind_int64(*u, 5, *q.sinceMs);
    else sqlite3_bind_null(*u, 5);
    if (q.untilMs) sqlite3_bind_int64(*u, 6, *q.untilMs);
    else sqlite3_bind_null(*u, 6);
    if (!q.before.empty()) bindText(*u, 7, q.before);
    else sqlite3_bind_null(*u, 7);
    sqlite3_bind_int64(*u, 8, static_cast<sqlite3_int64>(q.limit > 1000000 ? 1000000 : q.limit));
    while (sqlite3_step(*u) == SQLITE_ROW) out.push_back(readJob(r.conn(), *u, false));
    return out;
}

std::vector<JobRow> Journal::inState(const std::string &printer, JobState state) const {
    Read r(*this);
    std::vector<JobRow> out;
    Use u(r.stmt(kSelectInState));
    bindText(*u, 1, printer);
    sqlite3_bind_text(*u, 2, stateName(state), -1, SQLITE_STATIC);
    while (sqlite3_step(*u) == SQLITE_ROW) out.push_back(readRow(r.conn(), *u, false));
    return out;
}

std::vector<std::pair<std::string, size_t>> Journal::countByState() const {
    Read r(*this);
    std::vector<std::pair<std::string, size_t>> out;
    Use u(r.stmt(kCount));
    while (sqlite3_step(*u) == SQLITE_ROW)
        out.emplace_back(columnText(*u, 0), static_cast<size_t>(sqlite3_column_int64(*u, 1)));
    return out;
}

// In the writer's transaction: false when the job is not there or not in c.from.
bool Journal::doApply(const std::string &id, const Change &c) {
    const int64_t now = nowMs();
    // a lazy note (steps only, of the job a worker has in hand) leaves the
    // job's row as it is: its steps alone are added
    const bool stepsOnly = c.lazy && !c.from && !c.to && !c.why && !c.settle && !c.phase && !c.setMark &&
                           !c.countAttempt && c.startedMs == 0 && c.endedMs == 0 && !c.result && !c.counts;
    if (!stepsOnly) {
        Use u(stmt(c.to ? kUpdate : kUpdateKeepState));
        bindText(*u, 1, id);
        if (c.to) sqlite3_bind_text(*u, 2, stateName(*c.to), -1, SQLITE_STATIC);
        if (c.why)
            bindText(*u, 3, *c.why);
        else
            sqlite3_bind_null(*u, 3);
        if (c.settle)
            sqlite3_bind_int(*u, 4, *c.settle ? 1 : 0);
        else
            sqlite3_bind_null(*u, 4);
        if (c.phase)
            bindText(*u, 5, *c.phase);
        else
            sqlite3_bind_null(*u, 5);
        sqlite3_bind_int(*u, 6, c.setMark ? 1 : 0);
        if (c.mark)
            sqlite3_bind_int64(*u, 7, *c.mark);
        else
            sqlite3_bind_null(*u, 7);
        sqlite3_bind_int(*u, 8, c.countAttempt ? 1 : 0);
        sqlite3_bind_int64(*u, 9, c.startedMs);
        sqlite3_bind_int64(*u, 10, c.endedMs);
        if (c.from)
            sqlite3_bind_text(*u, 11, stateName(*c.from), -1, SQLITE_STATIC);
        else
            sqlite3_bind_null(*u, 11);
        if (c.markReports)
            sqlite3_bind_int64(*u, 12, *c.markReports);
        else
            sqlite3_bind_null(*u, 12);
        if (sqlite3_step(*u) != SQLITE_DONE) fail("change a job");
        if (sqlite3_changes(w_.db) == 0) return false;
    }
    if (c.to) {
        Use u(stmt(kInsertState));
        bindText(*u, 1, id);
        sqlite3_bind_int64(*u, 2, now);
        sqlite3_bind_text(*u, 3, stateName(*c.to), -1, SQLITE_STATIC);
        bindText(*u, 4, c.why.value_or(""));
        if (sqlite3_step(*u) != SQLITE_DONE) fail("add a state");
    }
    for (const std::string &what : c.steps) {
        Use u(stmt(kInsertStep));
        bindText(*u, 1, id);
        sqlite3_bind_int64(*u, 2, now);
        bindText(*u, 3, what);
        if (sqlite3_step(*u) != SQLITE_DONE) fail("add a step");
    }
    if (c.counts) {
        Use u(stmt(kUpsertCountsOfJob));
        bindText(*u, 1, id);
        sqlite3_bind_int64(*u, 2, c.counts->receipts);
        sqlite3_bind_int64(*u, 3, c.counts->reports);
        sqlite3_bind_int64(*u, 4, now);
        if (sqlite3_step(*u) != SQLITE_DONE) fail("record the printer's counts");
    }
    if (c.result) {
        const JobResult &r = *c.result;
        Use u(stmt(kInsertResult));
        bindText(*u, 1, id);
        sqlite3_bind_int(*u, 2, r.code);
        sqlite3_bind_int(*u, 3, r.printerError);
        bindText(*u, 4, r.textEn);
        bindText(*u, 5, r.textPl);
        bindText(*u, 6, r.detail);
        bindText(*u, 7, r.reply);
        if (sqlite3_step(*u) != SQLITE_DONE) fail("add a result");
    }
    return true;
}

bool Journal::apply(const std::string &id, const Change &c) {
    if (c.lazy) {
        // queued, and the caller goes on: the writer commits it with what comes with it
        Write *w = new Write;
        w->id = id;
        w->change = c;
        w->lazy = true;
        std::lock_guard<std::mutex> lk(writeMu_);
        writes_.push_back(w);
        writeCv_.notify_one();
        return true;
    }
    Write w;
    w.id = id;
    w.change = c;
    write(w);
    if (w.changed) durable(w.commit);
    return w.changed;
}

Journal::Pending Journal::begin(const std::string &id, const Change &c) {
    Write *w = new Write;
    w->id = id;
    w->change = c;
    w->change.lazy = false;
    w->pending = true;
    Pending p;
    p.j_ = this;
    p.w_ = w;
    std::lock_guard<std::mutex> lk(writeMu_);
    if (!writer_.joinable()) {
        delete w;
        throw std::runtime_error("journal " + path_ + ": closed");
    }
    writes_.push_back(w);
    writeCv_.notify_one();
    return p;
}

void Journal::waitWritten(Write &w) {
    std::unique_lock<std::mutex> lk(writeMu_);
    w.cv.wait(lk, [&] { return w.done; });
}

bool Journal::Pending::ready() {
    if (!w_) throw std::logic_error("journal: a pending change waited on twice");
    std::unique_ptr<Write> w(static_cast<Write *>(w_));
    w_ = nullptr;
    j_->waitWritten(*w);
    if (w->error) std::rethrow_exception(w->error);
    if (w->changed) j_->durable(w->commit);
    return w->changed;
}

Journal::Pending &Journal::Pending::operator=(Pending &&o) noexcept {
    if (this != &o) {
        this->~Pending();
        j_ = o.j_;
        w_ = o.w_;
        o.w_ = nullptr;
    }
    return *this;
}

Journal::Pending::~Pending() {
    if (!w_) return;
    std::unique_ptr<Write> w(static_cast<Write *>(w_));
    w_ = nullptr;
    j_->waitWritten(*w);  // the writer still holds it until then
}

// The group commit: the writes are queued for the journal's writer thread,
// which commits everything queued at a time in one transaction (what comes
// meanwhile goes in the next); a durable write then waits for the group sync.
void Journal::write(Write &w) {
    std::unique_lock<std::mutex> lk(writeMu_);
    if (!writer_.joinable()) throw std::runtime_error("journal " + path_ + ": closed");
    if (!writing_ && writes_.empty()) {
        // nothing else to write: committed here, without the hand-over
        writing_ = true;
        lk.unlock();
        std::vector<Write *> one{&w};
        commitBatch(one);
        lk.lock();
        writing_ = false;
        if (!writes_.empty()) writeCv_.notify_one();
    } else {
        writes_.push_back(&w);
        writeCv_.notify_one();
        w.cv.wait(lk, [&] { return w.done; });
    }
    if (w.error) std::rethrow_exception(w.error);
}

void Journal::writer() {
    std::vector<Write *> batch, waited;
    std::unique_lock<std::mutex> lk(writeMu_);
    for (;;) {
        writeCv_.wait(lk, [&] { return (!writes_.empty() && !writing_) || (stopWriter_ && !writing_); });
        if (writes_.empty()) return;  // stopping, and nothing left
        batch.clear();
        batch.swap(writes_);
        writing_ = true;
        lk.unlock();
        commitBatch(batch);
        waited.clear();
        for (Write *w : batch) {
            if (!w->lazy) {
                waited.push_back(w);  // its caller's (or its Pending's), told below
                continue;
            }
            if (w->error) {
                try {
                    std::rethrow_exception(w->error);
                } catch (const std::exception &e) {
                    fprintf(stderr, "dfserve: a step of job %s not journaled: %s\n", w->id.c_str(), e.what());
                }
            }
            delete w;
        }
        lk.lock();
        writing_ = false;
        for (Write *w : waited) {
            w->done = true;
            w->cv.notify_one();  // each waiter woken once, for its own write
        }
    }
}

void Journal::commitBatch(const std::vector<Write *> &batch) {
    std::lock_guard<std::recursive_mutex> lk(mu_);
    struct Stamp {
        std::atomic<int64_t> &at;
        ~Stamp() { at = std::chrono::steady_clock::now().time_since_epoch().count(); }
    } stamp{lastCommit_};
    auto run = [&](Write &w) {
        if (w.job)
            w.added = doAdd(*w.job, *w.bodyText, *w.hash, w.existing);
        else if (w.printer)
            doPrinter(*w.printer);
        else
            w.changed = doApply(w.id, w.change);
    };
    try {
        Tx tx(w_.db, path_, stmt("BEGIN IMMEDIATE"), stmt("COMMIT"));
        for (Write *w : batch) run(*w);
        tx.commit();
        const uint64_t n = ++commits_;
        for (Write *w : batch) w->commit = n;
        commitWent();
        return;
    } catch (...) {
        if (batch.size() == 1) {
            batch[0]->error = std::current_exception();
            commitFailed(batch[0]->error);
            return;
        }
    }
    // one at a time: a write that fails alone fails alone (a job the
    // journal refuses), and the others go
    bool went = false;
    std::exception_ptr failed;
    for (Write *w : batch) {
        try {
            Tx tx(w_.db, path_);
            run(*w);
            tx.commit();
            w->commit = ++commits_;
            went = true;
        } catch (...) {
            w->error = std::current_exception();
            failed = w->error;
        }
    }
    if (went)
        commitWent();
    else if (failed)
        commitFailed(failed);
}

void Journal::commitFailed(const std::exception_ptr &e) {
    std::string why;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception &x) {
        why = x.what();
    } catch (...) {
        why = "a commit failed";
    }
    std::lock_guard<std::mutex> lk(syncMu_);
    commitError_ = why;
}

void Journal::commitWent() {
    std::lock_guard<std::mutex> lk(syncMu_);
    commitError_.clear();
}

std::string Journal::writeProblem() {
    {
        std::lock_guard<std::mutex> lk(syncMu_);
        if (!syncError_.empty()) return syncError_;
        if (commitError_.empty()) return "";
        // after a failed commit, a write of its own once a second at most
        // tells when the journal takes writes again (the disk has room)
        const int64_t now = nowMs();
        if (now - lastProbeMs_ < 1000) return commitError_;
        lastProbeMs_ = now;
    }
    try {
        recordPrinter("", std::nullopt, "");
    } catch (const std::exception &) {
    }
    std::lock_guard<std::mutex> lk(syncMu_);
    return !syncError_.empty() ? syncError_ : commitError_;
}


// In the writer's transaction: a printer's counts and event.
void Journal::doPrinter(const PrinterWrite &p) {
    const int64_t now = nowMs();
    if (p.printer.empty()) {
        // writeProblem()'s probe: a row written again as it is
        Use ins(stmt(kInsertMeta));
        sqlite3_bind_text(*ins, 1, kSchemaVersion, -1, SQLITE_STATIC);
        if (sqlite3_step(*ins) != SQLITE_DONE) fail("schema version");
        return;
    }
    if (p.counts) {
        Use u(stmt(kUpsertCounts));
        bindText(*u, 1, p.printer);
        sqlite3_bind_int64(*u, 2, p.counts->receipts);
        sqlite3_bind_int64(*u, 3, p.counts->reports);
        sqlite3_bind_int64(*u, 4, now);
        if (sqlite3_step(*u) != SQLITE_DONE) fail("record the printer's counts");
    }
    if (!p.event.empty()) {
        Use u(stmt(kInsertEvent));
        bindText(*u, 1, p.printer);
        sqlite3_bind_int64(*u, 2, now);
        bindText(*u, 3, p.event);
        if (sqlite3_step(*u) != SQLITE_DONE) fail("record the printer's event");
    }
}

void Journal::recordPrinter(const std::string &printer, std::optional<PrinterCounts> counts, const std::string &event) {
    PrinterWrite p{printer, counts, event};
    Write w;
    w.printer = &p;
    write(w);
    durable(w.commit);
}

std::optional<PrinterCounts> Journal::countsOf(const std::string &printer) const {
    Read r(*this);
    Use u(r.stmt(kSelectCounts));
    bindText(*u, 1, printer);
    if (sqlite3_step(*u) != SQLITE_ROW) return std::nullopt;
    return PrinterCounts{sqlite3_column_int64(*u, 0), sqlite3_column_int64(*u, 1)};
}

// SQLite's quick check of the whole file (its pages, their records and the
// indexes' order, not the indexes' content): a journal that fails it is not
// taken, whatever part of it the service would read.
void Journal::quickCheck() {
    sqlite3_stmt *s = nullptr;
    if (sqlite3_prepare_v2(w_.db, "PRAGMA quick_check(5)", -1, &s, nullptr) != SQLITE_OK) fail("quick check");
    std::string found;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        const std::string line = columnText(s, 0);
        if (line == "ok") continue;
        if (!found.empty()) found += "; ";
        found += line;
    }
    if (rc != SQLITE_DONE && found.empty()) found = sqlite3_errmsg(w_.db);
    sqlite3_finalize(s);
    if (!found.empty())
        throw std::runtime_error("the journal " + path_ + " is damaged (SQLite's quick check: " + found +
                                 "); the service does not take it: restore a copy, or move it away to start afresh");
}

// ---- the journal over years ----

namespace {

const char *const kPruneScan = "SELECT seq, id, state, created_ms, ended_ms FROM jobs WHERE seq > ?1 ORDER BY seq LIMIT ?2";
const char *const kPruneSteps = "DELETE FROM steps WHERE job_id = ?1";
const char *const kPruneResult = "DELETE FROM results WHERE job_id = ?1";
const char *const kPruneJob = "DELETE FROM jobs WHERE seq = ?1";
const char *const kPruneStateScan = "SELECT n, job_id, at_ms FROM states WHERE n > ?1 ORDER BY n LIMIT ?2";
const char *const kJobThere = "SELECT 1 FROM jobs WHERE id = ?1";
const char *const kPruneState = "DELETE FROM states WHERE n = ?1";
const char *const kFreePages = "PRAGMA freelist_count";
// One batch, one short transaction: the rows looked at, the jobs removed
// (each with its steps and result, some ten rows), the pages given back.
constexpr int kPruneScanRows = 512;
constexpr size_t kPruneJobs = 16;
constexpr int kPruneStateRows = 512;
constexpr int kVacuumPages = 128;
// between two batches: the writes queued meanwhile have gone first
const std::chrono::milliseconds kPrunePause{1};
constexpr int kCheckpointEvery = 8;  // batches
const std::chrono::milliseconds kQuiet{10};         // the writer free this long before a batch
const std::chrono::milliseconds kQuietAtMost{250};  // ... or a batch after this long whatever
constexpr int kWalPages = 250;       // the writer's autocheckpoint (the open's wal_autocheckpoint)
using Clock = std::chrono::steady_clock;

// Every state but those that still wait for something (the printer, an
// operator) is an end.
bool prunable(const std::string &state) { return state != "queued" && state != "running" && state != "unknown"; }

}  // namespace

// Free pages given back to the file system as the ended jobs go: a journal
// made without (schema 1 to 4) is switched by a VACUUM, which rewrites the
// file once (and needs as much free space as the file for a moment); a new
// one has it from its first table (the pragma at the open).
void Journal::incrementalVacuum() {
    auto one = [&](const char *sql) {
        Use u(stmt(sql));
        if (sqlite3_step(*u) != SQLITE_ROW) fail(sql);
        return sqlite3_column_int64(*u, 0);
    };
    if (one("PRAGMA auto_vacuum") == 2 || one("SELECT COUNT(*) FROM sqlite_master") == 0) return;
    fprintf(stderr, "dfserve: journal %s: rewritten once (VACUUM) so that it gives back the pages of the jobs it removes\n",
            path_.c_str());
    exec("VACUUM");
}

bool Journal::whenIdle(const std::function<void()> &fn) {
    const Clock::time_point since = Clock::now();
    for (;;) {
        {
            std::lock_guard<std::mutex> lk(writeMu_);
            if (closing_ || stopWriter_) return false;
            // a worker's writes come in bursts (a receipt's, a few ms
            // apart): the writer is taken once it was quiet a moment, or
            // after a while whatever comes
            const Clock::time_point now = Clock::now();
            const bool quiet = now - Clock::time_point(Clock::duration(lastCommit_.load())) >= kQuiet ||
                               now - since >= kQuietAtMost;
            if (!writing_ && writes_.empty() && quiet) {
                writing_ = true;
                break;
            }
        }
        std::this_thread::sleep_for(kPrunePause);
    }
    struct Release {
        Journal &j;
        ~Release() {
            std::lock_guard<std::mutex> lk(j.writeMu_);
            j.writing_ = false;
            if (!j.writes_.empty()) j.writeCv_.notify_one();  // the writer, the only one waiting on it
        }
    } release{*this};
    std::lock_guard<std::recursive_mutex> lk(mu_);
    fn();
    return true;
}

bool Journal::pruneBatch(int64_t cutoffMs, int64_t &seq, Pruned &out) {
    // Foreign keys unchecked while the jobs go: the states have no index by
    // job (the service never reads them), so each job's delete would read
    // them all; the states of the jobs removed go after (pruneStates).
    exec("PRAGMA foreign_keys = OFF");
    struct KeysOn {
        Journal &j;
        ~KeysOn() { sqlite3_exec(j.w_.db, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr); }
    } keysOn{*this};
    Tx tx(w_.db, path_, stmt("BEGIN IMMEDIATE"), stmt("COMMIT"));
    std::vector<std::pair<int64_t, std::string>> gone;
    bool more = false;
    {
        Use u(stmt(kPruneScan));
        sqlite3_bind_int64(*u, 1, seq);
        sqlite3_bind_int(*u, 2, kPruneScanRows);
        int rows = 0, rc;
        while ((rc = sqlite3_step(*u)) == SQLITE_ROW) {
            ++rows;
            // jobs in the order they came: none made after the cutoff ended before it
            if (sqlite3_column_int64(*u, 3) >= cutoffMs) break;
            seq = sqlite3_column_int64(*u, 0);
            const int64_t ended = sqlite3_column_int64(*u, 4);
            if (ended > 0 && ended < cutoffMs && prunable(columnText(*u, 2))) {
                gone.emplace_back(seq, columnText(*u, 1));
                if (gone.size() >= kPruneJobs) {
                    more = true;
                    break;
                }
            }
        }
        if (rc == SQLITE_DONE) more = rows == kPruneScanRows;
        else if (rc != SQLITE_ROW) fail("look for ended jobs");
    }
    for (const auto &g : gone) {
        for (const char *sql : {kPruneSteps, kPruneResult}) {
            Use u(stmt(sql));
            bindText(*u, 1, g.second);
            if (sqlite3_step(*u) != SQLITE_DONE) fail("remove an ended job");
            out.rows += static_cast<size_t>(sqlite3_changes(w_.db));
        }
        Use u(stmt(kPruneJob));
        sqlite3_bind_int64(*u, 1, g.first);
        if (sqlite3_step(*u) != SQLITE_DONE) fail("remove an ended job");
        out.rows += static_cast<size_t>(sqlite3_changes(w_.db));
    }
    tx.commit();
    out.jobs += gone.size();
    return more;
}

// The states whose job is gone, oldest first, up to the cutoff (every state
// of a job removed is older than its end).
bool Journal::pruneStates(int64_t cutoffMs, int64_t &n, Pruned &out) {
    Tx tx(w_.db, path_, stmt("BEGIN IMMEDIATE"), stmt("COMMIT"));
    std::vector<int64_t> gone;
    bool more = false;
    {
        Use u(stmt(kPruneStateScan));
        sqlite3_bind_int64(*u, 1, n);
        sqlite3_bind_int(*u, 2, kPruneStateRows);
        int rows = 0, rc;
        while ((rc = sqlite3_step(*u)) == SQLITE_ROW) {
            ++rows;
            if (sqlite3_column_int64(*u, 2) >= cutoffMs) break;
            n = sqlite3_column_int64(*u, 0);
            Use there(stmt(kJobThere));
            bindText(*there, 1, columnText(*u, 1));
            const int found = sqlite3_step(*there);
            if (found == SQLITE_DONE) gone.push_back(n);
            else if (found != SQLITE_ROW) fail("look for a state's job");
        }
        if (rc == SQLITE_DONE) more = rows == kPruneStateRows;
        else if (rc != SQLITE_ROW) fail("look for old states");
    }
    for (int64_t g : gone) {
        Use u(stmt(kPruneState));
        sqlite3_bind_int64(*u, 1, g);
        if (sqlite3_step(*u) != SQLITE_DONE) fail("remove a state");
    }
    tx.commit();
    out.rows += gone.size();
    return more;
}

bool Journal::vacuumStep(Pruned &out) {
    auto freePages = [&] {
        Use u(stmt(kFreePages));
        if (sqlite3_step(*u) != SQLITE_ROW) fail("free pages");
        return sqlite3_column_int64(*u, 0);
    };
    const int64_t before = freePages();
    if (before == 0) return false;
    Tx tx(w_.db, path_, stmt("BEGIN IMMEDIATE"), stmt("COMMIT"));
    exec(("PRAGMA incremental_vacuum(" + std::to_string(kVacuumPages) + ")").c_str());
    tx.commit();
    const int64_t after = freePages();
    if (after < before) out.pages += static_cast<size_t>(before - after);
    return after > 0 && after < before;
}

Journal::Pruned Journal::prune(int64_t cutoffMs) {
    Pruned out;
    // While the sweep runs, the WAL is copied back into the file by a
    // connection of the sweep's own, between its batches and beside the
    // writes (a checkpoint takes no write lock), and not by whichever of
    // the writer's commits finds it past its pages: the sweep's batches
    // would otherwise fill it, and a receipt's commit would pay for it.
    Conn cp;
    open(cp, SQLITE_OPEN_READWRITE);
    struct Close {
        Conn &c;
        ~Close() { close(c); }
    } closeCp{cp};
    if (!whenIdle([&] { sqlite3_wal_autocheckpoint(w_.db, 0); })) return out;
    struct Restore {
        Journal &j;
        ~Restore() { j.whenIdle([&] { sqlite3_wal_autocheckpoint(j.w_.db, kWalPages); }); }
    } restore{*this};
    auto checkpoint = [&] { sqlite3_wal_checkpoint_v2(cp.db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr); };
    // each batch followed by a pause at least as long as it took: the
    // sweep has the writer's connection half of the time at most
    auto steps = [&](const std::function<bool()> &batch) {
        bool more = true;
        for (int k = 1; more; ++k) {
            Clock::duration took{};
            if (!whenIdle([&] {
                    const Clock::time_point t0 = Clock::now();
                    more = batch();
                    took = Clock::now() - t0;
                }))
                break;
            if (k % kCheckpointEvery == 0) checkpoint();
            std::this_thread::sleep_for(std::max<Clock::duration>(kPrunePause, took));
        }
    };
    int64_t seq = 0, n = 0;
    steps([&] { return pruneBatch(cutoffMs, seq, out); });
    steps([&] { return pruneStates(cutoffMs, n, out); });
    steps([&] { return vacuumStep(out); });
    // the WAL copied back, which cuts the file to its pages
    checkpoint();
    return out;
}

void Journal::startPruning(std::chrono::milliseconds retention, std::chrono::milliseconds every) {
    if (retention < kMinRetention)
        throw std::invalid_argument("the journal's retention is at least " + std::to_string(kMinRetention.count() / 24) +
                                    " days (the longest a job may wait)");
    if (every <= std::chrono::milliseconds(0)) throw std::invalid_argument("the pruning's period must be positive");
    std::lock_guard<std::mutex> lk(pruneMu_);
    if (pruner_.joinable() || stopPruning_) return;
    pruner_ = std::thread([this, retention, every] { pruner(retention, every); });
}

void Journal::pruner(std::chrono::milliseconds retention, std::chrono::milliseconds every) {
    std::unique_lock<std::mutex> lk(pruneMu_);
    while (!stopPruning_) {
        lk.unlock();
        const int64_t cutoff = nowMs() - retention.count();
        try {
            const Pruned p = prune(cutoff);
            if (p.jobs > 0)
                fprintf(stderr, "dfserve: journal: %zu jobs that ended before %s removed (the retention), %zu pages given back\n",
                        p.jobs, isoTime(cutoff).c_str(), p.pages);
        } catch (const std::exception &e) {
            fprintf(stderr, "dfserve: journal: the old jobs could not be removed (tried again later): %s\n", e.what());
        }
        lk.lock();
        pruneCv_.wait_for(lk, every, [&] { return stopPruning_; });
    }
}

void applyTo(JobRow &row, const Change &c) {
    Job &j = row.job;
    if (c.to) j.state = *c.to;
    if (c.why) j.why = *c.why;
    if (c.settle) row.settle = *c.settle;
    if (c.phase) row.phase = *c.phase;
    if (c.setMark) {
        row.mark = c.mark;
        row.markReports = c.markReports;
    }
    if (c.countAttempt) ++j.attempts;
    if (c.startedMs > 0) j.startedMs = c.startedMs;
    if (c.endedMs > 0) j.endedMs = c.endedMs;
    if (c.result) j.result = c.result;
}

}  // namespace dfserve
