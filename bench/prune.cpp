// prune.cpp - the service row of the journal's pruning: a 10-line receipt
// posted with Prefer: wait to a dfserve whose journal holds a year of jobs,
// three quarters of them past the retention and being removed by the
// service's own pruning as the receipt prints, against the same receipt on
// a second dfserve whose journal holds as many jobs, all within the
// retention (nothing to remove). Both run at once on simulated printers of
// the same speed (sim:baud=9600), the receipts alternating between them;
// only the rounds that ended with the pruning still at work count.
#include "service.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#ifdef DFBENCH_SQLITE
#include <sqlite3.h>
#endif

#include "dfserve.h"
#include "http.h"

namespace dfbench {

namespace {

const char *const kWhat = "service, 10-line receipt while the journal prunes a year of jobs / without: wall ms";
const char *const kGoal = "<= 1.05";
constexpr long long kDay = 24LL * 3600 * 1000;

long long wallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

Row failedRow(const std::string &why) {
    Row r = failed(kWhat, why);
    r.goal = kGoal;
    return r;
}

#ifdef DFBENCH_SQLITE

// `jobs` ended receipts, each with two steps, a state and a result, created
// at even steps over the `days` before now, straight into the journal dfserve
// made (its schema), in one transaction.
std::string fill(const std::string &file, int jobs, int days) {
    sqlite3 *db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) return "cannot open the journal";
    std::string why;
    sqlite3_stmt *st[4] = {};
    const char *sql[4] = {
        "INSERT INTO jobs (id, printer, kind, body, body_hash, idem_key, state, attempts, created_ms, started_ms,"
        " ended_ms, deadline_ms) VALUES (?1, 'p', 'receipt', ?2, 'h', ?1, 'done', 1, ?3, ?3 + 5, ?3 + 900, ?3 + 600000)",
        "INSERT INTO steps (job_id, at_ms, what) VALUES (?1, ?2 + 100, 'header sent'), (?1, ?2 + 800, 'closed')",
        "INSERT INTO states (job_id, at_ms, state, why) VALUES (?1, ?2 + 900, 'done', '')",
        "INSERT INTO results (job_id, code, printer_error, text_en, text_pl, detail, reply) VALUES (?1, 0, 0,"
        " 'the operation succeeded', 'operacja zakonczyla sie powodzeniem', 'printed', '')"};
    if (sqlite3_exec(db, "PRAGMA synchronous = OFF; BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK)
        why = sqlite3_errmsg(db);
    for (int i = 0; i < 4 && why.empty(); ++i)
        if (sqlite3_prepare_v2(db, sql[i], -1, &st[i], nullptr) != SQLITE_OK) why = sqlite3_errmsg(db);
    const std::string body = receiptBody(10);
    const long long from = wallMs() - days * kDay, every = days * kDay / jobs;
    for (int n = 0; n < jobs && why.empty(); ++n) {
        char id[40];
        std::snprintf(id, sizeof id, "j%012llx%012x", from + n * every, n);
        for (int i = 0; i < 4 && why.empty(); ++i) {
            sqlite3_bind_text(st[i], 1, id, -1, SQLITE_TRANSIENT);
            if (i == 0) sqlite3_bind_text(st[i], 2, body.c_str(), -1, SQLITE_STATIC);
            if (i == 0) sqlite3_bind_int64(st[i], 3, from + n * every);
            if (i == 1 || i == 2) sqlite3_bind_int64(st[i], 2, from + n * every);
            if (sqlite3_step(st[i]) != SQLITE_DONE) why = sqlite3_errmsg(db);
            sqlite3_reset(st[i]);
        }
    }
    for (sqlite3_stmt *s : st) sqlite3_finalize(s);
    if (why.empty() && sqlite3_exec(db, "COMMIT; PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr) != SQLITE_OK)
        why = sqlite3_errmsg(db);
    sqlite3_close(db);
    return why;
}

// Whether the oldest job of the journal is still past the retention.
bool stillPruning(const std::string &file, long long cutoff) {
    sqlite3 *db = nullptr;
    bool old = false;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 1000);
        sqlite3_stmt *s = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT created_ms FROM jobs ORDER BY seq LIMIT 1", -1, &s, nullptr) == SQLITE_OK &&
            sqlite3_step(s) == SQLITE_ROW)
            old = sqlite3_column_int64(s, 0) < cutoff;
        sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return old;
}

bool receipt(int port, HttpClient &c, std::string &failure) {
    return printed(c, receiptPost(port, "p", receiptBody(10), true, "prune"), failure);
}

#endif

}  // namespace

void pruneRows(const Settings &s, const std::string &dir, std::vector<Row> &rows) {
#ifndef DFBENCH_SQLITE
    (void)s;
    (void)dir;
    rows.push_back(failedRow("not measured: dfbench was built without SQLite"));
#else
    // a year of a busy shop's jobs (four rows beside each): 200 000 jobs,
    // a million rows; --quick a tenth
    const int jobs = s.quick ? 20000 : 200000;
    DfserveProcess::Options o;
    o.printers = {"p=sim:baud=9600"};
    const std::string dirs[2] = {dir + "/pruning", dir + "/kept"};
    for (int i = 0; i < 2; ++i) {
        mkdir(dirs[i].c_str(), 0700);
        {
            DfserveProcess made(o, dirs[i]);  // the journal, of this dfserve's schema
            if (!made.ok()) return rows.push_back(failedRow(made.why()));
            made.stop();
        }
        const std::string why = fill(dirs[i] + "/journal.sqlite", jobs, i == 0 ? 365 : 80);
        if (!why.empty()) return rows.push_back(failedRow("cannot fill the journal: " + why));
    }
    const long long cutoff = wallMs() - 90 * kDay;
    // the one without first, so that the pruning, which starts with its
    // service, is at work through the rounds
    DfserveProcess kept(o, dirs[1]);
    if (!kept.ok()) return rows.push_back(failedRow(kept.why()));
    HttpClient toKept(kept.port());
    std::string failure;
    if (!receipt(kept.port(), toKept, failure)) return rows.push_back(failedRow(failure));
    DfserveProcess pruning(o, dirs[0]);
    if (!pruning.ok()) return rows.push_back(failedRow(pruning.why()));
    HttpClient toPruning(pruning.port());
    if (!receipt(pruning.port(), toPruning, failure)) return rows.push_back(failedRow(failure));

    std::vector<double> with, without, ratios;
    for (int r = 0; r < 200 && failure.empty() && stillPruning(pruning.journal(), cutoff); ++r) {
        double t[2] = {0, 0};
        for (int k = 0; k < 2 && failure.empty(); ++k) {
            const bool p = (r + k) % 2 == 0;  // the order alternates from round to round
            const Clock::time_point t0 = Clock::now();
            if (receipt(p ? pruning.port() : kept.port(), p ? toPruning : toKept, failure))
                t[p ? 0 : 1] = seconds(t0, Clock::now());
        }
        if (!failure.empty() || !stillPruning(pruning.journal(), cutoff)) break;
        with.push_back(t[0]);
        without.push_back(t[1]);
        ratios.push_back(t[0] / t[1]);
    }
    toKept.close();
    toPruning.close();
    pruning.stop();
    kept.stop();
    if (!failure.empty()) return rows.push_back(failedRow(failure));
    if (ratios.empty()) return rows.push_back(failedRow("the pruning ended before the first round did"));
    Row row;
    row.measurement = kWhat;
    row.library = median(with) * 1e3;
    row.baseline = median(without) * 1e3;
    row.ratio = median(ratios);
    row.goal = kGoal;
    row.note = std::to_string(ratios.size()) + " rounds while it pruned";
    rows.push_back(row);
#endif
}

}  // namespace dfbench
