// The journal over years: the ended jobs past the retention go, with their
// steps, states and results, while receipts print; the jobs that still wait
// (queued, unknown) stay whatever their age; the file gives its pages back;
// a key is free again once its job has gone, and taken while it is kept.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "journal.h"
#include "svc.h"
#include "timeutil.h"

namespace svctest {
namespace {

using dfserve::Submitted;

constexpr int64_t kDay = 24LL * 3600 * 1000;

class service_core_retention : public ServiceTest {};

// Runs SQL on the file with a connection of the test's own; "" or why not.
// The first column of the first row goes to *first.
std::string sql(const std::string &file, const std::string &text, std::string *first = nullptr) {
    sqlite3 *db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) return "cannot open";
    sqlite3_busy_timeout(db, 5000);
    char *err = nullptr;
    auto take = [](void *out, int n, char **values, char **) {
        if (out && n > 0 && values[0] && static_cast<std::string *>(out)->empty()) *static_cast<std::string *>(out) = values[0];
        return 0;
    };
    std::string why;
    if (sqlite3_exec(db, text.c_str(), take, first, &err) != SQLITE_OK) why = err ? err : "error";
    sqlite3_free(err);
    sqlite3_close(db);
    return why;
}

int64_t number(const std::string &file, const std::string &query) {
    std::string v;
    EXPECT_EQ("", sql(file, query, &v)) << query;
    return v.empty() ? -1 : std::stoll(v);
}

int64_t sizeOf(const std::string &file) {
    struct stat st{};
    int64_t n = 0;
    for (const std::string &f : {file, file + "-wal"})
        if (stat(f.c_str(), &st) == 0) n += st.st_size;
    return n;
}

// A year of jobs in the journal, made straight with SQLite in one
// transaction: `jobs` receipts done (one in 50 failed) at even steps from a
// year ago to now, each with two steps, a state and a result, so five rows
// a job; and two that still wait, from 300 days ago: one unknown and one
// queued. Key "old-I" is the I-th job's.
void fillAYear(const std::string &file, int jobs, int64_t now) {
    sqlite3 *db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(file.c_str(), &db));
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, "PRAGMA synchronous = OFF; BEGIN", nullptr, nullptr, nullptr));
    sqlite3_stmt *job = nullptr, *step = nullptr, *state = nullptr, *result = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db,
                                            "INSERT INTO jobs (id, printer, kind, body, body_hash, idem_key, state,"
                                            " attempts, created_ms, started_ms, ended_ms, deadline_ms)"
                                            " VALUES (?1, 'p1', 'receipt', ?2, ?3, ?4, ?5, 1, ?6, ?6 + 5, ?6 + 900, ?6 + 600000)",
                                            -1, &job, nullptr));
    ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, "INSERT INTO steps (job_id, at_ms, what) VALUES (?1, ?2, ?3)", -1, &step, nullptr));
    ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, "INSERT INTO states (job_id, at_ms, state, why) VALUES (?1, ?2, ?3, '')", -1,
                                            &state, nullptr));
    ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db,
                                            "INSERT INTO results (job_id, code, printer_error, text_en, text_pl, detail, reply)"
                                            " VALUES (?1, 0, 0, 'the operation succeeded', 'operacja zakonczyla sie powodzeniem',"
                                            " 'printed', '')",
                                            -1, &result, nullptr));
    const std::string body = exampleReceipt("old").dump();
    const int64_t from = now - 365 * kDay, every = 365 * kDay / jobs;
    auto run = [](sqlite3_stmt *s) {
        const int rc = sqlite3_step(s);
        sqlite3_reset(s);
        return rc;
    };
    for (int i = 0; i < jobs; ++i) {
        char id[32];
        std::snprintf(id, sizeof id, "j%012llx%012x", static_cast<unsigned long long>(from + i * every), i);
        const int64_t at = from + i * every;
        const std::string key = "old-" + std::to_string(i), what = i % 50 == 7 ? "failed" : "done";
        sqlite3_bind_text(job, 1, id, -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(job, 2, body.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(job, 3, "h", -1, SQLITE_STATIC);
        sqlite3_bind_text(job, 4, key.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(job, 5, what.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(job, 6, at);
        ASSERT_EQ(SQLITE_DONE, run(job));
        for (const char *w : {"header sent", "closed"}) {
            sqlite3_bind_text(step, 1, id, -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(step, 2, at + 100);
            sqlite3_bind_text(step, 3, w, -1, SQLITE_STATIC);
            ASSERT_EQ(SQLITE_DONE, run(step));
        }
        sqlite3_bind_text(state, 1, id, -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(state, 2, at + 900);
        sqlite3_bind_text(state, 3, what.c_str(), -1, SQLITE_TRANSIENT);
        ASSERT_EQ(SQLITE_DONE, run(state));
        sqlite3_bind_text(result, 1, id, -1, SQLITE_TRANSIENT);
        ASSERT_EQ(SQLITE_DONE, run(result));
        if (i == jobs / 6) {
            // the two that wait, among the old ones
            const int64_t old = now - 300 * kDay;
            char sq[800];
            std::snprintf(sq, sizeof sq,
                          "INSERT INTO jobs (id, printer, kind, body, body_hash, idem_key, state, why, created_ms, started_ms,"
                          " deadline_ms) VALUES ('jwaits-unknown', 'p1', 'receipt', '{}', 'h', 'waits-unknown', 'unknown',"
                          " 'the printer did not answer', %lld, %lld, %lld);"
                          "INSERT INTO states (job_id, at_ms, state, why) VALUES ('jwaits-unknown', %lld, 'unknown', '');"
                          "INSERT INTO jobs (id, printer, kind, body, body_hash, idem_key, state, created_ms, deadline_ms)"
                          " VALUES ('jwaits-queued', 'p1', 'daily-report', '{}', 'h', 'waits-queued', 'queued', %lld, %lld);",
                          static_cast<long long>(old), static_cast<long long>(old + 10),
                          static_cast<long long>(old + 600000), static_cast<long long>(old + 20),
                          static_cast<long long>(old), static_cast<long long>(now + 3650 * kDay));
            ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, sq, nullptr, nullptr, nullptr)) << sqlite3_errmsg(db);
        }
    }
    for (sqlite3_stmt *s : {job, step, state, result}) sqlite3_finalize(s);
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, "COMMIT; PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr));
    sqlite3_close(db);
}

// A year of a shop's jobs (a million rows) is pruned to the retention by
// the service's own pruning, which starts with it, while receipts print:
// each receipt once, the jobs that wait kept, the file smaller.
TEST_F(service_core_retention, AYearOfJobsIsPrunedToTheRetentionWhileReceiptsPrint) {
    const int kJobs = 200000;
    const std::string file = config().journal;
    {
        dfserve::Journal made(file);  // the schema, as the service makes it
    }
    const int64_t now = dfserve::nowMs();
    fillAYear(file, kJobs, now);
    if (HasFatalFailure()) return;
    const int64_t rowsBefore = number(file, "SELECT (SELECT COUNT(*) FROM jobs) + (SELECT COUNT(*) FROM steps) +"
                                            " (SELECT COUNT(*) FROM states) + (SELECT COUNT(*) FROM results)");
    ASSERT_GE(rowsBefore, 1000000);
    const int64_t sizeBefore = sizeOf(file);
    const int64_t cutoff = now - 90 * kDay;
    // the service's own cutoff is later by the time the test takes (a minute
    // under a sanitizer): a job that ended just after the test's may go too,
    // so what must stay is counted from ten minutes after it
    const int64_t keptFrom = cutoff + 10 * 60 * 1000;
    const int64_t keptBefore = number(file, "SELECT COUNT(*) FROM jobs WHERE ended_ms >= " + std::to_string(keptFrom));

    startPrinter();
    dfserve::Config cfg = config();
    cfg.retention = std::chrono::hours(90 * 24);
    dfserve::Service &s = open(cfg);
    // receipts while it prunes
    const std::string old = " FROM jobs WHERE ended_ms > 0 AND ended_ms < " + std::to_string(cutoff) +
                            " AND state IN ('done', 'failed')";
    std::vector<std::string> tags;
    for (int i = 0; i < 6; ++i) {
        tags.push_back("now-" + std::to_string(i));
        Job j = run(JobKind::Receipt, exampleReceipt(tags.back()), tags.back());
        EXPECT_EQ(JobState::Done, j.state) << j.why;
    }
    EXPECT_GT(number(file, "SELECT COUNT(*)" + old), 0) << "the pruning went on while the receipts printed";
    // until the oldest jobs are gone and the pages given back (the sweep's
    // last part), looked at cheaply and seldom: a long read of the test's
    // would keep the WAL from being copied back
    const auto until = std::chrono::steady_clock::now() + 100s;
    const std::string front = "SELECT COUNT(*) FROM (SELECT state, ended_ms FROM jobs ORDER BY seq LIMIT 100) WHERE"
                              " ended_ms > 0 AND ended_ms < " + std::to_string(cutoff) + " AND state IN ('done', 'failed')";
    while (std::chrono::steady_clock::now() < until &&
           !(number(file, front) == 0 && number(file, "PRAGMA freelist_count") == 0))
        std::this_thread::sleep_for(250ms);
    ASSERT_EQ(0, number(file, "SELECT COUNT(*)" + old));
    EXPECT_EQ(0, number(file, "SELECT COUNT(*) FROM states WHERE job_id NOT IN (SELECT id FROM jobs)"));
    EXPECT_EQ(0, number(file, "PRAGMA freelist_count"));

    // what waits stays, however old; what ended within the retention stays
    ASSERT_TRUE(s.job("jwaits-unknown"));
    EXPECT_EQ(JobState::Unknown, s.job("jwaits-unknown")->state);
    ASSERT_TRUE(s.job("jwaits-queued"));
    EXPECT_EQ(1, number(file, "SELECT COUNT(*) FROM states WHERE job_id = 'jwaits-unknown'"));
    // the receipts and the old queued daily report, which prints now (on a
    // slow machine it may still be printing: waited for, bounded)
    for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
        auto r = s.job("jwaits-queued");
        if (r && r->state != JobState::Queued && r->state != JobState::Running) break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(keptBefore + 7, number(file, "SELECT COUNT(*) FROM jobs WHERE ended_ms >= " + std::to_string(keptFrom)));
    EXPECT_EQ(0, number(file, "SELECT COUNT(*) FROM steps WHERE job_id NOT IN (SELECT id FROM jobs)"));
    EXPECT_EQ(0, number(file, "SELECT COUNT(*) FROM results WHERE job_id NOT IN (SELECT id FROM jobs)"));
    // a key past the retention is free; one within it names its job
    EXPECT_EQ(Submitted::Created, s.submit("p1", JobKind::Display, Json{{"text", "a"}}, "old-10").outcome);
    const std::string recent = "old-" + std::to_string(kJobs - 10);
    EXPECT_EQ(Submitted::KeyReused, s.submit("p1", JobKind::Display, Json{{"text", "a"}}, recent).outcome);
    close();

    const std::string paper = sim->paper();
    for (const std::string &t : tags) EXPECT_EQ(1u, printed(paper, t)) << t;
    const int64_t sizeAfter = sizeOf(file);
    EXPECT_LT(sizeAfter, sizeBefore / 2) << "before " << sizeBefore << ", after " << sizeAfter;
    EXPECT_EQ("", sql(file, "PRAGMA integrity_check"));
}

// The retention's floor is the longest a job may wait.
TEST_F(service_core_retention, ARetentionUnderSevenDaysIsRefused) {
    dfserve::Config cfg = config();
    cfg.retention = std::chrono::hours(6 * 24);
    EXPECT_THROW(open(cfg), std::runtime_error);
    cfg.retention = std::chrono::hours(7 * 24);
    EXPECT_NO_THROW(open(cfg));
}

}  // namespace
}  // namespace svctest
