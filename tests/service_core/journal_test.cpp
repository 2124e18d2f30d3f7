// The journal: jobs survive the service, keys name one job in the whole
// service, a job is on the disk before submit() answers, one service per
// journal; and what a printer that is not there does to its queue: jobs wait,
// fail at their deadline, can be withdrawn, and a full queue refuses.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "journal.h"
#include "svc.h"

namespace svctest {
namespace {

using dfserve::Submitted;

class service_core_journal : public ServiceTest {};

// No printer is there: the jobs stay queued.
TEST_F(service_core_journal, JobsSurviveTheServiceAndAKeyNamesOneJob) {
    std::string id;
    {
        dfserve::Service &s = open();
        Submitted a = s.submit("p1", JobKind::Receipt, exampleReceipt(), "key-1");
        ASSERT_EQ(Submitted::Created, a.outcome);
        id = a.job->id;
        EXPECT_EQ(JobState::Queued, a.job->state);
        Submitted again = s.submit("p1", JobKind::Receipt, exampleReceipt(), "key-1");
        EXPECT_EQ(Submitted::Existing, again.outcome);
        EXPECT_EQ(id, again.job->id);
        close();
    }
    dfserve::Service &s = open();
    std::optional<Job> j = s.job(id);
    ASSERT_TRUE(j);
    EXPECT_EQ(JobState::Queued, j->state);
    EXPECT_EQ("p1", j->printer);
    EXPECT_EQ("key-1", j->key);
    EXPECT_EQ("1.98", j->body["lines"][1]["value"]) << "the journal keeps the normalized body";
    EXPECT_EQ("printer off line", j->why);
    ASSERT_FALSE(j->steps.empty());
    EXPECT_EQ("queued", j->steps.front().what);
    EXPECT_EQ(j->createdMs, j->steps.front().atMs);
    EXPECT_EQ(1, std::count_if(j->steps.begin(), j->steps.end(), [](const dfserve::JobStep &st) { return st.what == "queued"; }));

    Submitted same = s.submit("p1", JobKind::Receipt, exampleReceipt(), "key-1");
    EXPECT_EQ(Submitted::Existing, same.outcome);
    EXPECT_EQ(id, same.job->id);
    EXPECT_EQ(Submitted::KeyReused, s.submit("p1", JobKind::Receipt, exampleReceipt("other"), "key-1").outcome);
    EXPECT_EQ(Submitted::KeyReused, s.submit("p1", JobKind::DailyReport, Json::object(), "key-1").outcome);
    Submitted fresh = s.submit("p1", JobKind::Receipt, exampleReceipt(), "key-2");
    EXPECT_EQ(Submitted::Created, fresh.outcome);
    EXPECT_NE(id, fresh.job->id);
    // without a key every submission is a job of its own
    EXPECT_NE(s.submit("p1", JobKind::DailyReport, Json::object(), "").job->id,
              s.submit("p1", JobKind::DailyReport, Json::object(), "").job->id);

    std::vector<Job> list = s.jobs("p1", JobState::Queued, 10);
    ASSERT_EQ(4u, list.size());
    EXPECT_EQ(id, list.back().id) << "newest first";
    EXPECT_EQ(1u, s.jobs("", std::nullopt, 1).size());
    EXPECT_TRUE(s.jobs("p2", std::nullopt, 10).empty());
}

TEST_F(service_core_journal, OneKeySpaceForAllPrinters) {
    dfserve::Config cfg = config();
    cfg.printers.push_back({"p2", tmp.file("no-printer-2"), 9600, {}});
    dfserve::Service &s = open(cfg);
    ASSERT_EQ(Submitted::Created, s.submit("p1", JobKind::DailyReport, Json::object(), "z-1").outcome);
    EXPECT_EQ(Submitted::KeyReused, s.submit("p2", JobKind::DailyReport, Json::object(), "z-1").outcome);
    EXPECT_EQ(Submitted::NoPrinter, s.submit("p3", JobKind::DailyReport, Json::object(), "z-2").outcome);
}

// The child answers for the job the moment submit() returns, and dies: the
// job must be on the disk.
TEST_F(service_core_journal, AJobIsCommittedBeforeSubmitReturns) {
    const dfserve::Config cfg = config();
    int status = inChild([&] {
        dfserve::Service s(cfg);
        Submitted a = s.submit("p1", JobKind::Receipt, exampleReceipt(), "committed");
        _exit(a.outcome == Submitted::Created ? 7 : 1);
    });
    ASSERT_EQ(7, status);
    dfserve::Service &s = open(cfg);
    Submitted again = s.submit("p1", JobKind::Receipt, exampleReceipt(), "committed");
    EXPECT_EQ(Submitted::Existing, again.outcome);
}

TEST_F(service_core_journal, OneServicePerJournal) {
    open();
    try {
        dfserve::Service second(config());
        ADD_FAILURE() << "a second service opened the journal";
    } catch (const std::runtime_error &e) {
        EXPECT_NE(std::string::npos, std::string(e.what()).find("is in use by another service")) << e.what();
    }
    close();
    EXPECT_NO_THROW(open());
}

// A job's id begins with the time it was made: a newer job's id sorts after
// every older one's (so the journal's indexes by job grow at their ends).
TEST_F(service_core_journal, ANewerJobsIdSortsAfterTheOlderOnes) {
    dfserve::Service &s = open();
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        Submitted a = s.submit("p1", JobKind::DailyReport, Json::object(), "");
        ASSERT_TRUE(a.job);
        ids.push_back(a.job->id);
    }
    for (size_t i = 1; i < ids.size(); ++i) {
        EXPECT_LT(ids[i - 1], ids[i]);
        EXPECT_EQ(ids[0].size(), ids[i].size());
    }
    EXPECT_EQ(25u, ids[0].size()) << ids[0];
    EXPECT_EQ(std::string::npos, ids[0].find_first_not_of("j0123456789abcdef")) << ids[0];
}

TEST_F(service_core_journal, ABadConfigurationIsRefusedWithAClearText) {
    struct Case {
        const char *what;
        std::function<void(dfserve::Config &)> change;
        const char *says;
    };
    const std::vector<Case> cases = {
        {"a device of an unknown scheme", [](dfserve::Config &c) { c.printers[0].device = "usb:1"; }, "usb:1"},
        {"a tcp device without a port", [](dfserve::Config &c) { c.printers[0].device = "tcp:printer"; }, "tcp:HOST:PORT"},
        {"no device", [](dfserve::Config &c) { c.printers[0].device = ""; }, "no device"},
        {"a baud rate the line has not", [](dfserve::Config &c) { c.printers[0].baud = 115200; }, "115200"},
        {"a printer id with a space", [](dfserve::Config &c) { c.printers[0].id = "till 1"; }, "till 1"},
        {"one id twice", [](dfserve::Config &c) { c.printers.push_back(c.printers[0]); }, "twice"},
        {"a journal in a directory that is not there", [&](dfserve::Config &c) { c.journal = tmp.file("no/such/dir/j.db"); }, "journal"},
    };
    for (const Case &c : cases) {
        dfserve::Config cfg = config();
        c.change(cfg);
        try {
            dfserve::Service s(cfg);
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const std::runtime_error &e) {
            EXPECT_NE(std::string::npos, std::string(e.what()).find(c.says)) << c.what << ": " << e.what();
        }
    }
}

TEST_F(service_core_journal, JobsOfAPrinterOffLineFailAtTheirDeadline) {
    dfserve::Service &s = open();
    // the patient one first: the deadline watch, asleep until its deadline,
    // is woken by the quick one's
    Submitted patient = s.submit("p1", JobKind::Receipt, exampleReceipt("p"), "");
    Submitted quick = s.submit("p1", JobKind::Receipt, exampleReceipt("q"), "", 300ms);
    ASSERT_EQ(Submitted::Created, quick.outcome);
    Job j = waitEnded(quick.job->id, 10000ms);
    EXPECT_EQ(JobState::Failed, j.state);
    ASSERT_TRUE(j.result);
    EXPECT_EQ(-1, j.result->code);
    EXPECT_NE(std::string::npos, j.result->detail.find("deadline passed while waiting: printer off line"))
        << j.result->detail;
    EXPECT_FALSE(j.result->textPl.empty());
    EXPECT_EQ(JobState::Queued, stateOf(patient.job->id));
    EXPECT_EQ(1u, s.printers()[0].queueLength);
    EXPECT_EQ(dfserve::PrinterState::Offline, s.printers()[0].state);
    EXPECT_EQ(Submitted::Invalid, s.submit("p1", JobKind::DailyReport, Json::object(), "", 0ms).outcome);
}

TEST_F(service_core_journal, AFullQueueRefusesButStillAnswersForItsJobs) {
    dfserve::Config cfg = config();
    cfg.queueLimit = 3;
    dfserve::Service &s = open(cfg);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(Submitted::Created, s.submit("p1", JobKind::DailyReport, Json::object(), "k" + std::to_string(i)).outcome);
    Submitted full = s.submit("p1", JobKind::DailyReport, Json::object(), "k3");
    EXPECT_EQ(Submitted::QueueFull, full.outcome);
    EXPECT_GE(full.retryAfter.count(), 1);
    EXPECT_FALSE(full.job);
    EXPECT_EQ(Submitted::Existing, s.submit("p1", JobKind::DailyReport, Json::object(), "k1").outcome);
    // a job taken back makes room
    std::string id = s.jobs("p1", JobState::Queued, 1)[0].id;
    EXPECT_EQ(dfserve::Service::Withdrawn::Taken, s.withdraw(id));
    EXPECT_EQ(Submitted::Created, s.submit("p1", JobKind::DailyReport, Json::object(), "k3").outcome);
}

TEST_F(service_core_journal, WithdrawTakesBackAQueuedJobOnlyOnce) {
    dfserve::Service &s = open();
    Submitted a = s.submit("p1", JobKind::Receipt, exampleReceipt(), "w");
    EXPECT_EQ(dfserve::Service::Withdrawn::Taken, s.withdraw(a.job->id));
    std::optional<Job> j = s.job(a.job->id);
    EXPECT_EQ(JobState::Withdrawn, j->state);
    EXPECT_EQ("withdrawn", j->why);
    EXPECT_EQ(dfserve::Service::Withdrawn::NotQueued, s.withdraw(a.job->id));
    EXPECT_EQ(dfserve::Service::Withdrawn::NotFound, s.withdraw("no-such-job"));
    EXPECT_EQ(dfserve::Service::Resolved::NotUnknown, s.resolve(a.job->id, true));
    EXPECT_EQ(dfserve::Service::Resolved::NotFound, s.resolve("no-such-job", true));
    // the key still names it
    EXPECT_EQ(Submitted::Existing, s.submit("p1", JobKind::Receipt, exampleReceipt(), "w").outcome);
}

TEST_F(service_core_journal, AStoppedServiceTakesNoJobs) {
    dfserve::Service &s = open();
    s.stop();
    EXPECT_TRUE(s.stopping());
    EXPECT_EQ(Submitted::Stopping, s.submit("p1", JobKind::DailyReport, Json::object(), "").outcome);
    s.stop();  // twice is harmless
}


// Runs SQL on a journal file while no service has it; "" or the error.
std::string sql(const std::string &file, const std::string &text, std::string *firstValue = nullptr) {
    sqlite3 *db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) {
        sqlite3_close(db);
        return "cannot open";
    }
    char *err = nullptr;
    auto take = [](void *out, int n, char **values, char **) {
        if (out && n > 0 && values[0] && static_cast<std::string *>(out)->empty()) *static_cast<std::string *>(out) = values[0];
        return 0;
    };
    std::string why;
    if (sqlite3_exec(db, text.c_str(), take, firstValue, &err) != SQLITE_OK) why = err ? err : "error";
    sqlite3_free(err);
    sqlite3_close(db);
    return why;
}

// A journal as the service's first schema wrote it: AUTOINCREMENT keys, an
// index of the states by job; one receipt queued under a key.
const char *const kSchema1Journal =
    "PRAGMA journal_mode = WAL;"
    "CREATE TABLE meta (name TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "CREATE TABLE jobs (seq INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL UNIQUE, printer TEXT NOT NULL,"
    " kind TEXT NOT NULL, body TEXT NOT NULL, body_hash TEXT NOT NULL, idem_key TEXT UNIQUE, state TEXT NOT NULL,"
    " why TEXT NOT NULL DEFAULT '', settle INTEGER NOT NULL DEFAULT 0, attempts INTEGER NOT NULL DEFAULT 0,"
    " phase TEXT NOT NULL DEFAULT '', mark INTEGER, mark_reports INTEGER, created_ms INTEGER NOT NULL,"
    " started_ms INTEGER NOT NULL DEFAULT 0, ended_ms INTEGER NOT NULL DEFAULT 0, deadline_ms INTEGER NOT NULL);"
    "CREATE INDEX jobs_by_printer_state ON jobs(printer, state, seq);"
    "CREATE TABLE steps (n INTEGER PRIMARY KEY AUTOINCREMENT, job_id TEXT NOT NULL REFERENCES jobs(id),"
    " at_ms INTEGER NOT NULL, what TEXT NOT NULL);"
    "CREATE INDEX steps_by_job ON steps(job_id, n);"
    "CREATE TABLE states (n INTEGER PRIMARY KEY AUTOINCREMENT, job_id TEXT NOT NULL REFERENCES jobs(id),"
    " at_ms INTEGER NOT NULL, state TEXT NOT NULL, why TEXT NOT NULL);"
    "CREATE INDEX states_by_job ON states(job_id, n);"
    "CREATE TABLE results (job_id TEXT PRIMARY KEY REFERENCES jobs(id), code INTEGER NOT NULL,"
    " printer_error INTEGER NOT NULL, text_en TEXT NOT NULL, text_pl TEXT NOT NULL, detail TEXT NOT NULL,"
    " reply TEXT NOT NULL);"
    "INSERT INTO meta VALUES ('schema', '1');"
    "INSERT INTO jobs (id, printer, kind, body, body_hash, idem_key, state, created_ms, deadline_ms) VALUES"
    " ('jold', 'p1', 'receipt', '{\"lines\":[]}', 'h', 'old-key', 'queued', 1, 9999999999999);"
    "INSERT INTO steps (job_id, at_ms, what) VALUES ('jold', 1, 'queued');"
    "INSERT INTO states (job_id, at_ms, state, why) VALUES ('jold', 1, 'queued', '');";

// A journal of the previous schema opens: its jobs are the service's, new
// ones go in beside them, and it is of the new schema from then on. One of a
// schema this service does not know is refused, and left as it was.
TEST_F(service_core_journal, AJournalOfTheFirstSchemaOpensAndOneOfAnUnknownSchemaIsRefused) {
    const std::string file = config().journal;
    ASSERT_EQ("", sql(file, kSchema1Journal));
    {
        dfserve::Service &s = open();
        std::optional<Job> old = s.job("jold");
        ASSERT_TRUE(old);
        EXPECT_EQ(JobState::Queued, old->state);
        EXPECT_EQ("old-key", old->key);
        ASSERT_EQ(1u, old->steps.size());
        Submitted fresh = s.submit("p1", JobKind::Receipt, exampleReceipt(), "new-key");
        ASSERT_EQ(Submitted::Created, fresh.outcome);
        ASSERT_TRUE(s.withdraw("jold") == dfserve::Service::Withdrawn::Taken) << "the old job is in its queue";
        std::vector<Job> all = s.jobs("p1", std::nullopt, 10);
        ASSERT_EQ(2u, all.size());
        EXPECT_EQ(fresh.job->id, all.front().id) << "newest first, after the old one";
        close();
    }
    std::string schema, index;
    EXPECT_EQ("", sql(file, "SELECT value FROM meta WHERE name = 'schema'", &schema));
    EXPECT_EQ("5", schema);
    std::string vacuum;
    EXPECT_EQ("", sql(file, "PRAGMA auto_vacuum", &vacuum));
    EXPECT_EQ("2", vacuum) << "switched to give back its free pages (incremental)";
    EXPECT_EQ("", sql(file, "SELECT name FROM sqlite_master WHERE name = 'states_by_job'", &index));
    EXPECT_EQ("", index) << "the index of states is dropped";

    ASSERT_EQ("", sql(file, "UPDATE meta SET value = '7' WHERE name = 'schema'"));
    try {
        open();
        ADD_FAILURE() << "a journal of schema 7 was opened";
    } catch (const std::runtime_error &e) {
        EXPECT_NE(std::string::npos, std::string(e.what()).find("has schema 7")) << e.what();
    }
    schema.clear();
    EXPECT_EQ("", sql(file, "SELECT value FROM meta WHERE name = 'schema'", &schema));
    EXPECT_EQ("7", schema);
}

// A queued receipt job as the journal takes it from submit().
Job receiptJob(const std::string &id) {
    Job job;
    job.id = id;
    job.printer = "p1";
    job.kind = JobKind::Receipt;
    job.body = exampleReceipt();
    job.createdMs = 1;
    job.deadlineMs = 2;
    return job;
}

// A durable change begun and waited on later (the closing's intent while the
// lines are sent): written in its place among the lazy changes around it,
// told as applied or not, and its waiter gets the journal's failure.
TEST_F(service_core_journal, AChangeBegunNowIsWrittenInOrderAndWaitedOnLater) {
    const std::string file = tmp.file("begun.sqlite");
    {
        dfserve::Journal j(file);
        const Job job = receiptJob("j1");
        const std::string text = job.body.dump(), hash = "h";
        ASSERT_EQ(dfserve::Journal::Added::Created, j.add(job, text, hash, nullptr));
        auto step = [](const std::string &what, std::optional<std::string> phase, bool lazy) {
            dfserve::Change c;
            c.phase = phase;
            c.steps = {what};
            c.lazy = lazy;
            return c;
        };
        j.apply("j1", step("lazy before", "header", true));
        dfserve::Journal::Pending begun = j.begin("j1", step("begun", "closing", false));
        j.apply("j1", step("lazy after", std::nullopt, true));
        dfserve::Journal::Pending missing = j.begin("nobody", step("begun", "closing", false));
        EXPECT_TRUE(begun.ready());
        EXPECT_FALSE(missing.ready()) << "no such job";
        EXPECT_THROW(begun.ready(), std::logic_error) << "waited on once";
        j.sync();
        std::optional<dfserve::JobRow> row = j.row("j1");
        ASSERT_TRUE(row);
        EXPECT_EQ("closing", row->phase);
        std::vector<std::string> what;
        const std::optional<Job> written = j.job("j1", true);
        for (const dfserve::JobStep &s : written->steps) what.push_back(s.what);
        EXPECT_EQ((std::vector<std::string>{"queued", "lazy before", "begun", "lazy after"}), what);
        // one dropped unwaited is still written before the journal closes
        dfserve::Journal::Pending dropped = j.begin("j1", step("dropped", std::nullopt, false));
    }
    dfserve::Journal again(file);
    std::vector<std::string> what;
    const std::optional<Job> reopened = again.job("j1", true);
    ASSERT_TRUE(reopened);
    for (const dfserve::JobStep &s : reopened->steps) what.push_back(s.what);
    ASSERT_FALSE(what.empty());
    EXPECT_EQ("dropped", what.back());
}

// The descriptor this process has open read-only on a file, found by its
// path (SQLite's own descriptor of the same file is open for writing).
static int readOnlyFdOf(const std::string &path) {
    for (int fd = 3; fd < 1024; ++fd) {
        char link[64], target[4096];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        const ssize_t n = readlink(link, target, sizeof target - 1);
        if (n <= 0 || std::string(target, (size_t)n) != path) continue;
        snprintf(link, sizeof link, "/proc/self/fdinfo/%d", fd);
        FILE *info = fopen(link, "r");
        if (!info) continue;
        char line[256];
        long flags = -1;
        while (fgets(line, sizeof line, info))
            if (sscanf(line, "flags: %lo", &flags) == 1) break;
        fclose(info);
        if (flags >= 0 && (flags & 3) == 0) return fd;
    }
    return -1;
}

// A failed sync of the WAL fails every durable write after it, also once the
// file could be synced again: the kernel may have dropped the pages it could
// not write, so a later sync that succeeds proves nothing of the commits
// before it. (The WAL's descriptor is swapped for a pipe, whose fdatasync
// fails, and then put back.)
TEST_F(service_core_journal, AFailedSyncFailsEveryDurableWriteAfterIt) {
    const std::string file = tmp.file("sync.sqlite");
    dfserve::Journal j(file);
    const Job job = receiptJob("j1");
    ASSERT_EQ(dfserve::Journal::Added::Created, j.add(job, job.body.dump(), "h", nullptr));
    char real[4096];
    ASSERT_NE(nullptr, realpath((file + "-wal").c_str(), real));
    const int wal = readOnlyFdOf(real);
    ASSERT_GE(wal, 0) << "the journal keeps its WAL open for the group sync";
    const int saved = dup(wal);
    int pipeFds[2];
    ASSERT_EQ(0, pipe(pipeFds));
    ASSERT_EQ(wal, dup2(pipeFds[0], wal));
    dfserve::Change c;
    c.steps = {"a durable step"};
    EXPECT_THROW(j.apply("j1", c), std::runtime_error);
    ASSERT_EQ(wal, dup2(saved, wal));  // the file is there again
    EXPECT_THROW(j.apply("j1", c), std::runtime_error);
    EXPECT_THROW(j.sync(), std::runtime_error);
    ::close(saved);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
}


// ---- the start's check of each printer's counts ----

std::string holdOf(dfserve::Service &s) {
    std::optional<dfserve::PrinterInfo> p = s.printer("p1", false);
    return p ? p->holdEn : "no printer";
}

// The journal knows how many receipts (PAR_NUM) and daily reports the
// printer had after its last job. At a start, a printer ahead of that by
// more than the journal's jobs in doubt explain has printed what the journal
// does not know of: it is held, its jobs wait (queued, not printed) until an
// operator releases it, and the release is recorded, so that the next start
// does not hold it again. A printer behind (another printer, a reset one) is
// not held. Each case makes the journal lose what a lost commit, a copy put
// back or another program would make it lose.
TEST_F(service_core_journal, APrinterAheadOfTheJournalIsHeldAndItsJobsWaitUntilReleased) {
    startPrinter();
    const std::string file = config().journal;
    struct Case {
        const char *what, *change, *says;  // says: "" not held
    } cases[] = {
        {"two receipts the journal lost", "UPDATE printer_counts SET receipts = receipts - 2",
         "closed more receipts than the journal knows of"},
        {"a daily report the journal lost", "UPDATE printer_counts SET reports = reports - 1",
         "more daily reports than the journal knows of"},
        {"the journal ahead of the printer", "UPDATE printer_counts SET receipts = receipts + 5", ""},
        {"a receipt whose closing the journal holds in doubt",
         "UPDATE printer_counts SET receipts = receipts - 1;"
         " UPDATE jobs SET state = 'running', phase = 'closing', mark = mark WHERE idem_key = 'doubt-1'",
         ""},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string tag = "case" + std::to_string(++n);
        dfserve::Service &s = open();
        const std::string first = n == 4 ? "doubt-1" : tag + "-a";
        ASSERT_EQ(JobState::Done, run(JobKind::Receipt, exampleReceipt(tag + "a"), first).state);
        EXPECT_EQ("", holdOf(s));
        close();
        ASSERT_EQ("", sql(file, c.change));

        dfserve::Service &again = open();
        Job waiting;
        if (*c.says) {
            ASSERT_TRUE(waitFor([&] { return !holdOf(again).empty(); })) << "not held";
            EXPECT_NE(std::string::npos, holdOf(again).find(c.says)) << holdOf(again);
            dfserve::Submitted sub = again.submit("p1", JobKind::Receipt, exampleReceipt(tag + "b"), tag + "-b");
            ASSERT_EQ(dfserve::Submitted::Created, sub.outcome);
            // the worker polls the held printer many times over, and takes nothing
            std::this_thread::sleep_for(600ms);
            std::optional<Job> j = again.job(sub.job->id);
            ASSERT_TRUE(j);
            EXPECT_EQ(JobState::Queued, j->state);
            EXPECT_EQ(0u, j->why.find("printer held")) << j->why;
            EXPECT_EQ(0u, printed(sim->paper(), tag + "b"));
            EXPECT_EQ(dfserve::Service::Released::Done, again.release("p1"));
            EXPECT_EQ(dfserve::Service::Released::NotHeld, again.release("p1"));
            EXPECT_EQ(JobState::Done, waitEnded(sub.job->id).state);
            EXPECT_EQ(1u, printed(sim->paper(), tag + "b"));
            std::string events;
            EXPECT_EQ("", sql(file, "SELECT group_concat(substr(what, 1, 8), '|') FROM printer_events", &events));
            EXPECT_NE(std::string::npos, events.find("held: th|released")) << events;
        } else {
            EXPECT_EQ(JobState::Done, run(JobKind::Receipt, exampleReceipt(tag + "b"), tag + "-b").state);
            EXPECT_EQ("", holdOf(again));
        }
        close();
        // released or never held: the next start takes it as it is
        dfserve::Service &third = open();
        EXPECT_EQ(JobState::Done, run(JobKind::Receipt, exampleReceipt(tag + "c"), tag + "-c").state);
        EXPECT_EQ("", holdOf(third));
        close();
    }
    EXPECT_EQ(dfserve::Service::Released::NotFound, open().release("nope"));
}

// A journal that SQLite's quick check finds damaged is refused at the
// start, with what the check found, and left as it was.
TEST_F(service_core_journal, AJournalThatFailsTheQuickCheckIsRefused) {
    const std::string file = config().journal;
    open();
    for (int i = 0; i < 40; ++i) service->submit("p1", JobKind::Receipt, exampleReceipt(std::to_string(i)), "k" + std::to_string(i));
    close();
    // a page of the jobs' index overwritten
    std::string root;
    ASSERT_EQ("", sql(file, "SELECT rootpage FROM sqlite_master WHERE name = 'jobs_by_printer_state'", &root));
    FILE *f = fopen(file.c_str(), "r+b");
    ASSERT_TRUE(f);
    ASSERT_EQ(0, fseek(f, (std::stol(root) - 1) * 4096, SEEK_SET));
    const std::string junk(4096, '\xff');
    ASSERT_EQ(junk.size(), fwrite(junk.data(), 1, junk.size(), f));
    fclose(f);
    try {
        open();
        ADD_FAILURE() << "a damaged journal was opened";
    } catch (const std::runtime_error &e) {
        EXPECT_NE(std::string::npos, std::string(e.what()).find("is damaged")) << e.what();
    }
}

// /readyz's question: whether the journal can be written. A commit that the
// disk refuses (here a file size limit, as a full disk would) makes it say
// why, and once the disk takes writes again it says nothing: the service
// tries a write of its own, at most once a second, to find out.
TEST_F(service_core_journal, TheServiceKnowsWhileItsJournalCannotBeWritten) {
    const std::string wal = config().journal + "-wal";
    int status = inChild([&] {
        signal(SIGXFSZ, SIG_IGN);
        dfserve::Service &s = open();
        if (!s.journalProblem().empty()) _exit(10);
        s.submit("p1", JobKind::Display, {{"text", "one"}}, "k1");
        struct stat st;
        if (stat(wal.c_str(), &st) != 0) _exit(11);
        rlimit lim{};
        getrlimit(RLIMIT_FSIZE, &lim);
        const rlim_t hard = lim.rlim_max;
        lim.rlim_cur = static_cast<rlim_t>(st.st_size);
        setrlimit(RLIMIT_FSIZE, &lim);
        bool refused = false;
        for (int i = 0; i < 20 && !refused; ++i) {
            try {
                dfserve::Submitted r = s.submit("p1", JobKind::Display, {{"text", "two"}}, "k2-" + std::to_string(i));
                refused = r.outcome != dfserve::Submitted::Created;
            } catch (const std::exception &) {
                refused = true;
            }
        }
        if (!refused) _exit(12);
        const std::string why = s.journalProblem();
        if (why.empty()) _exit(13);
        lim.rlim_cur = hard;
        setrlimit(RLIMIT_FSIZE, &lim);
        if (!waitFor([&] { return s.journalProblem().empty(); }, 5000ms)) _exit(14);
        if (s.submit("p1", JobKind::Display, {{"text", "three"}}, "k3").outcome != dfserve::Submitted::Created) _exit(15);
        _exit(0);
    });
    EXPECT_EQ(0, status) << "10: a problem at the start, 12: no write refused, 13: none told, 14: not over, 15: no job after";
}

}  // namespace
}  // namespace svctest
