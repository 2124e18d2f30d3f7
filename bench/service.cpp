// service.cpp - the print service's rows: dfserve, the built program in a
// process of its own, spoken to over HTTP on loopback as a point of sale
// would, against baselines taken in the same run:
//
//   - a 10-line receipt posted with Prefer: wait, on a serial line paced at
//     9600 bit/s, against a printer handle in this process printing the same
//     receipt (the same commands, checked in the simulators' records) on a
//     line of its own of the same kind;
//   - the time of requests that need no printer (GET /healthz, GET
//     /v1/printers) on a kept connection, against the least an HTTP server
//     can do on loopback (a thread here that answers every request with a
//     fixed text);
//   - receipts accepted per second (202, each committed to the journal with
//     synchronous=FULL before the answer) against a bare SQLite loop of one
//     insert and commit, with the same settings, in the same directory;
//   - 64 simulated printers in one dfserve: their receipts per second
//     together against 64 times one printer's alone, the service's CPU
//     while nothing is asked of it, and its resident memory;
//   - the memory 2,000 idle connections take (from 63 addresses of the
//     loopback range, within the limit of each), over the service's own at
//     rest, while /healthz is still answered.
#include "service.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#ifdef DFBENCH_SQLITE
#include <sqlite3.h>
#endif

#include "df_lib.h"
#include "dfserve.h"
#include "http.h"
#include "line.h"
#include "receipt.h"
#include "sim.h"

namespace dfbench {

namespace {

void discard(int, const char *, void *) {}

Row row(const std::string &what, double lib, double base, double ratio, const std::string &goal) {
    Row r;
    r.measurement = what;
    r.library = lib;
    r.baseline = base;
    r.ratio = ratio;
    r.goal = goal;
    return r;
}

Row failedRow(const std::string &what, const std::string &why, const std::string &goal) {
    Row r = failed(what, why);
    r.goal = goal;
    return r;
}

// The p-th quantile (0..1) of the times, nearest rank.
double quantile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t rank = static_cast<size_t>(std::ceil(p * static_cast<double>(v.size())));
    return v[rank == 0 ? 0 : rank - 1];
}

std::string total(int lines) { return std::to_string(lines) + ".00"; }

}  // namespace

std::string receiptPost(int port, const std::string &printer, const std::string &body, bool wait,
                        const char *what) {
    std::vector<std::pair<std::string, std::string>> h = {{"Content-Type", "application/json"},
                                                          {"Idempotency-Key", nextKey(what)}};
    if (wait) h.push_back({"Prefer", "wait=60"});
    return HttpClient::text("POST", "/v1/printers/" + printer + "/receipts", port, h, body);
}

// The answer of a receipt posted with Prefer: wait: 200 with the job done.
bool printed(HttpClient &c, const std::string &request, std::string &failure) {
    HttpAnswer a;
    if (!c.exchange(request, a)) {
        failure = "no answer to a receipt: " + c.why();
        return false;
    }
    if (a.status != 200 || a.body.find("\"state\":\"done\"") == std::string::npos) {
        failure = "a receipt answered " + std::to_string(a.status) + ": " + a.body.substr(0, 160);
        return false;
    }
    return true;
}

namespace {

size_t occurrences(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// Waits until `count` printers of the service say they are on line.
bool printersOnline(int port, size_t count, double timeout, std::string &why) {
    HttpClient c(port);
    const std::string req = HttpClient::text("GET", "/v1/printers", port);
    const Clock::time_point until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                       std::chrono::duration<double>(timeout));
    size_t online = 0;
    while (Clock::now() < until) {
        HttpAnswer a;
        if (c.exchange(req, a, 5) && a.status == 200) {
            online = occurrences(a.body, "\"state\":\"online\"");
            if (online >= count) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    why = std::to_string(online) + " of " + std::to_string(count) + " printers on line after " +
          std::to_string(static_cast<int>(timeout)) + " s";
    return false;
}

// The file system a directory is on, by name where it is a common one.
std::string fileSystem(const std::string &dir) {
    struct statfs f;
    if (statfs(dir.c_str(), &f) != 0) return "unknown";
    switch (static_cast<unsigned long>(f.f_type)) {
    case 0xEF53UL: return "ext4";
    case 0x58465342UL: return "xfs";
    case 0x9123683EUL: return "btrfs";
    case 0x01021994UL: return "tmpfs, no disk";
    case 0x794C7630UL: return "overlayfs";
    case 0xF2F52010UL: return "f2fs";
    case 0x2FC12FC1UL: return "zfs";
    case 0x6969UL: return "nfs";
    }
    char b[32];
    std::snprintf(b, sizeof b, "0x%lx", static_cast<unsigned long>(f.f_type));
    return b;
}

// ---- a receipt through the service against the library alone ----

// The receipt as the service's worker sends it, through a handle: the
// status it asks before it takes a job (DLE) and before it opens a receipt
// (ENQ), the header, the lines and the closing with its payment forms
// (df_LBTRXEND).
ReceiptTimes workerReceipt(DfPrinter *p, int lines) {
    ReceiptTimes r;
    const std::string sum = total(lines);
    Clock::time_point t0 = Clock::now();
    int rc = -1;
    if (dfp_DLE(p) & DF_DLE_ON_LINE) {
        byte e = dfp_ENQ(p);
        if (e != 0xFF && !(e & DF_ENQ_TRANSACTION)) rc = dfp_LBTRSHDR(p, static_cast<byte>(lines));
    }
    for (int i = 0; i < lines && rc == 0; ++i)
        rc = dfp_LBTRSLN(p, static_cast<byte>(i + 1), 0, "Towar", "1", 'A', "1.00", "1.00", nullptr);
    if (rc == 0)
        rc = dfp_LBTRXEND(p, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, "", "", "", "", "Karta", "Czek", "Bon", sum.c_str(),
                          "0", sum.c_str(), "0", "0", "0", "0", "0", "0.00");
    r.total = seconds(t0, Clock::now());
    r.ok = rc == 0;
    if (!r.ok) r.failure = "the handle's receipt failed with " + std::to_string(rc);
    return r;
}

struct Record {
    std::vector<std::string> texts;
    size_t dle = 0, enq = 0;
    bool operator==(const Record &o) const { return texts == o.texts && dle == o.dle && enq == o.enq; }
};

Record recordOf(const dfsim::Simulator &sim) { return {sim.texts(), sim.countOf(0x10), sim.countOf(0x05)}; }

// pacedLine: both on a SerialLine of their own (the PC's side paced too),
// each to a simulator in this process; else both on "sim:baud=N", the
// simulator inside dfserve and inside this process (the printer's side
// paced only).
void receiptRows(const Settings &s, const std::string &dir, unsigned baud, bool pacedLine, int lines, int rounds,
                 long &serviceHwm, std::vector<Row> &rows) {
    char what[200];
    if (pacedLine)
        std::snprintf(what, sizeof what,
                      "service, %d-line receipt, Prefer: wait, paced %u line / a handle on one: wall ms", lines,
                      baud);
    else
        std::snprintf(what, sizeof what,
                      "service, %d-line receipt, sim:baud=%u in dfserve / in dfbench, handle: wall ms", lines, baud);
    const std::string goal = pacedLine ? "<= 1.02" : "(reference)";

    std::unique_ptr<dfsim::Simulator> simA, simB;
    std::unique_ptr<SerialLine> lineA, lineB;
    std::string devA, devB;
    if (pacedLine) {
        dfsim::Options opt;
        opt.baud = baud;
        simA.reset(new dfsim::Simulator(opt));
        simB.reset(new dfsim::Simulator(opt));
        simA->start();
        simB->start();
        lineA.reset(new SerialLine(simA->device(), baud));
        lineB.reset(new SerialLine(simB->device(), baud));
        if (!lineA->ok() || !lineB->ok()) {
            rows.push_back(failedRow(what, "cannot set up the paced lines", goal));
            return;
        }
        devA = lineA->device();
        devB = lineB->device();
    } else {
        devA = devB = "sim:baud=" + std::to_string(baud);
    }

    DfserveProcess::Options o;
    o.printers = {"p=" + devA + "@" + std::to_string(baud)};
    DfserveProcess svc(o, dir);
    std::string why;
    if (!svc.ok() || !printersOnline(svc.port(), 1, 20, why)) {
        rows.push_back(failedRow(what, svc.ok() ? why : svc.why(), goal));
        return;
    }
    DfPrinter *h = nullptr;
    if (DfOpen(devB.c_str(), baud, nullptr, &h) != 0) {
        rows.push_back(failedRow(what, "DfOpen failed for the handle", goal));
        return;
    }
    dfp_SetTrace(h, discard, nullptr);
    dfp_SetTimeouts(h, 5, 20);

    HttpClient client(svc.port());
    const std::string body = receiptBody(lines);
    // the first receipt of each: the service reads the printer's counters
    // before it, the handle's line is opened
    std::string failure;
    if (!printed(client, receiptPost(svc.port(), "p", body, true, "receipt"), failure) ||
        !workerReceipt(h, lines).ok) {
        DfClosePrinter(h);
        rows.push_back(failedRow(what, failure.empty() ? "the handle's first receipt failed" : failure, goal));
        return;
    }

    std::vector<double> service, library, ratios;
    bool differs = false;
    for (int r = 0; r < rounds && failure.empty(); ++r) {
        // the order alternates from round to round
        for (int k = 0; k < 2 && failure.empty(); ++k) {
            if ((r + k) % 2 == 0) {
                const std::string req = receiptPost(svc.port(), "p", body, true, "receipt");
                if (simA) simA->clearRecord();
                Clock::time_point t0 = Clock::now();
                if (printed(client, req, failure)) service.push_back(seconds(t0, Clock::now()));
            } else {
                if (simB) simB->clearRecord();
                ReceiptTimes t = workerReceipt(h, lines);
                if (t.ok)
                    library.push_back(t.total);
                else
                    failure = t.failure;
            }
        }
        if (failure.empty()) ratios.push_back(service.back() / library.back());
        if (simA && failure.empty() && !(recordOf(*simA) == recordOf(*simB))) differs = true;
    }
    DfClosePrinter(h);
    serviceHwm = svc.statusKiB("VmHWM");
    client.close();  // the service would wait for a kept connection as it stops
    svc.stop();
    if (differs)
        std::fprintf(s.err, "dfbench: %s: the service and the handle did not send the same receipt\n", what);
    if (!failure.empty()) {
        rows.push_back(failedRow(what, failure, goal));
        return;
    }
    rows.push_back(row(what, median(service) * 1e3, median(library) * 1e3, median(ratios), goal));
}

// ---- requests that need no printer ----

// The least an HTTP server can do: one connection at a time, every request
// (a GET: the head alone) answered with the same text in one write.
class BareResponder {
public:
    BareResponder() {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (listen_ < 0 || bind(listen_, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0 ||
            listen(listen_, 4) != 0 || getsockname(listen_, reinterpret_cast<struct sockaddr *>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~BareResponder() {
        stop_ = true;
        if (listen_ >= 0) shutdown(listen_, SHUT_RDWR);
        int c = conn_.load();
        if (c >= 0) shutdown(c, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        if (listen_ >= 0) close(listen_);
    }
    int port() const { return port_; }

private:
    void serve() {
        static const char kAnswer[] =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 15\r\n\r\n{\"status\":\"ok\"}";
        while (!stop_) {
            int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                if (errno == EINTR) continue;
                return;
            }
            int one = 1;
            setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            conn_ = c;
            std::string in;
            char buf[4096];
            while (!stop_) {
                ssize_t n = recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                in.append(buf, static_cast<size_t>(n));
                size_t end;
                while ((end = in.find("\r\n\r\n")) != std::string::npos) {
                    in.erase(0, end + 4);
                    if (send(c, kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL) < 0) break;
                }
            }
            conn_ = -1;
            close(c);
        }
    }
    int listen_ = -1, port_ = 0;
    std::atomic<int> conn_{-1};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// n requests one after the other on the client's connection, each timed,
// or as many as come within `budget` seconds.
bool timedRequests(HttpClient &c, const std::string &req, int n, double budget, std::vector<double> &out,
                   std::string &why) {
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < n && seconds(start, Clock::now()) < budget; ++i) {
        HttpAnswer a;
        Clock::time_point t0 = Clock::now();
        bool ok = c.exchange(req, a, 5);
        Clock::time_point t1 = Clock::now();
        if (!ok || a.status != 200) {
            why = ok ? "answered " + std::to_string(a.status) : c.why();
            return false;
        }
        out.push_back(seconds(t0, t1));
    }
    return true;
}

void requestRows(const Settings &s, const std::string &dir, std::vector<Row> &rows) {
    const int blocks = s.quick ? 4 : 10, perBlock = s.quick ? 250 : 2000;
    const double budget = s.quick ? 0.1 : 0.5;  // seconds a block may take at most
    const struct {
        const char *path, *what;
        bool goal;
    } kinds[] = {{"/healthz", "service, GET /healthz, kept connection on loopback", true},
                 {"/v1/printers", "service, GET /v1/printers (no printer asked), kept connection", false}};

    DfserveProcess::Options o;
    o.printers = {"p=sim:"};
    DfserveProcess svc(o, dir);
    BareResponder bare;
    for (const auto &k : kinds) {
        const std::string p50 = std::string(k.what) + ": p50 ms / the least HTTP server's";
        const std::string p99 = std::string(k.what) + ": p99 ms / the least HTTP server's";
        const std::string g50 = k.goal ? "service <= 0.5 ms" : "(reference)";
        const std::string g99 = k.goal ? "service <= 2 ms" : "(reference)";
        std::string why;
        if (!svc.ok()) why = svc.why();
        else if (!bare.port()) why = "cannot listen on loopback";
        std::vector<double> service, least;
        if (why.empty()) {
            HttpClient sc(svc.port()), bc(bare.port());
            const std::string sreq = HttpClient::text("GET", k.path, svc.port());
            const std::string breq = HttpClient::text("GET", k.path, bare.port());
            std::vector<double> warm;
            bool ok = timedRequests(sc, sreq, 200, budget, warm, why) &&
                      timedRequests(bc, breq, 200, budget, warm, why);
            // blocks of each in turn: a slow moment of the machine falls on both
            for (int b = 0; b < blocks && ok; ++b)
                ok = timedRequests(sc, sreq, perBlock, budget, service, why) &&
                     timedRequests(bc, breq, perBlock, budget, least, why);
        }
        if (!why.empty()) {
            rows.push_back(failedRow(p50, why, g50));
            rows.push_back(failedRow(p99, why, g99));
            continue;
        }
        const double s50 = quantile(service, 0.5) * 1e3, b50 = quantile(least, 0.5) * 1e3;
        const double s99 = quantile(service, 0.99) * 1e3, b99 = quantile(least, 0.99) * 1e3;
        rows.push_back(row(p50, s50, b50, s50 / b50, g50));
        rows.push_back(row(p99, s99, b99, s99 / b99, g99));
    }
}

// ---- jobs accepted per second ----

#ifdef DFBENCH_SQLITE
// One insert and commit at a time, with the journal's settings: WAL (its
// shared-memory index, as the service's two connections use it),
// synchronous=FULL.
class BareJournal {
public:
    explicit BareJournal(const std::string &path) {
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) return;
        const char *setup[] = {"PRAGMA journal_mode = WAL",
                               "PRAGMA synchronous = FULL",
                               "CREATE TABLE jobs (seq INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL UNIQUE,"
                               " body TEXT NOT NULL, idem_key TEXT UNIQUE)"};
        for (const char *sql : setup)
            if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return;
        ok_ = sqlite3_prepare_v2(db_, "INSERT INTO jobs (id, body, idem_key) VALUES (?1, ?2, ?3)", -1, &insert_,
                                 nullptr) == SQLITE_OK;
    }
    ~BareJournal() {
        if (insert_) sqlite3_finalize(insert_);
        if (db_) sqlite3_close(db_);
    }
    bool ok() const { return ok_; }
    bool add(const std::string &body) {
        const std::string id = "j" + std::to_string(++n_), key = "k" + std::to_string(n_);
        if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
        sqlite3_bind_text(insert_, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert_, 2, body.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert_, 3, key.c_str(), -1, SQLITE_TRANSIENT);
        bool done = sqlite3_step(insert_) == SQLITE_DONE;
        sqlite3_reset(insert_);
        return sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK && done;
    }

private:
    sqlite3 *db_ = nullptr;
    sqlite3_stmt *insert_ = nullptr;
    bool ok_ = false;
    unsigned long n_ = 0;
};
#endif

// Receipts posted one after the other for `window` seconds; false at the
// first that was not accepted.
[[maybe_unused]] bool accepted(HttpClient &c, int port, const std::string &body, double window, int &count,
                               std::string &why) {
    const Clock::time_point t0 = Clock::now();
    while (seconds(t0, Clock::now()) < window) {
        const std::string req = receiptPost(port, "p", body, false, "accept");
        HttpAnswer a;
        if (!c.exchange(req, a, 10) || a.status != 202) {
            why = a.status ? "a receipt answered " + std::to_string(a.status) + ": " + a.body.substr(0, 160)
                           : "no answer to a receipt: " + c.why();
            return false;
        }
        ++count;
    }
    return true;
}

void acceptRows(const Settings &s, const std::string &dir, std::vector<Row> &rows) {
    const std::string fs = fileSystem(dir);
    // the client reads as it waits for each answer where the machine has
    // cores to spare for it (its wake-up is the client's time, not the
    // service's); the same client sleeping in poll is the reference row
    const bool spin = std::thread::hardware_concurrency() >= 4;
    const std::string what1 = std::string("service, POST receipt answered 202, 1 client") +
                              (spin ? " reading as it waits" : "") + ": jobs/s / bare SQLite insert+commit/s (" + fs +
                              ")";
    const std::string whatSleep =
        "service, the same, 1 client sleeping in poll until each answer: jobs/s / bare SQLite insert+commit/s";
    const std::string what8 = "service, the same, 8 clients at once: jobs/s / bare SQLite insert+commit/s";
#ifndef DFBENCH_SQLITE
    (void)s;
    rows.push_back(failedRow(what1, "dfbench was built without SQLite", ">= 0.5"));
    return;
#else
    const int rounds = s.quick ? 2 : 6;
    const double window = s.quick ? 0.25 : 0.5;
    // a printer that takes jobs and never prints one (a converter that
    // refuses the connection: the printer is off line, its jobs wait), and
    // a queue that holds them all: only the acceptance is measured
    const int closed = freeLoopbackPort();  // nothing listens on it
    if (closed == 0) {
        rows.push_back(failedRow(what1, "no free port on 127.0.0.1", ">= 0.5"));
        return;
    }
    DfserveProcess::Options o;
    o.printers = {"p=tcp:127.0.0.1:" + std::to_string(closed)};
    o.queueLimit = 100000;
    DfserveProcess svc(o, dir);
    BareJournal bare(dir + "/bare.sqlite");
    std::string why;
    if (!svc.ok()) why = svc.why();
    else if (!bare.ok()) why = "cannot set up the bare SQLite file";
    const std::string body = receiptBody(10);
    HttpClient c(svc.port()), sleeper(svc.port());
    if (spin) c.spinWhileWaiting(0.01);
    int warm = 0, jobs = 0, slept = 0, inserts = 0;
    double jobTime = 0, sleptTime = 0, insertTime = 0;
    if (why.empty()) accepted(c, svc.port(), body, 0.1, warm, why);
    if (why.empty()) accepted(sleeper, svc.port(), body, 0.1, warm, why);
    for (int i = 0; i < 50 && why.empty(); ++i)
        if (!bare.add(body)) why = "a bare insert failed";
    for (int r = 0; r < rounds && why.empty(); ++r) {
        Clock::time_point t0 = Clock::now();
        if (!accepted(c, svc.port(), body, window, jobs, why)) break;
        Clock::time_point t1 = Clock::now();
        while (seconds(t1, Clock::now()) < window) {
            if (!bare.add(body)) {
                why = "a bare insert failed";
                break;
            }
            ++inserts;
        }
        Clock::time_point t2 = Clock::now();
        if (why.empty() && !accepted(sleeper, svc.port(), body, window, slept, why)) break;
        jobTime += seconds(t0, t1);
        insertTime += seconds(t1, t2);
        sleptTime += seconds(t2, Clock::now());
    }
    if (!why.empty()) {
        rows.push_back(failedRow(what1, why, ">= 0.5"));
        return;
    }
    const double bareRate = inserts / insertTime;
    rows.push_back(row(what1, jobs / jobTime, bareRate, jobs / jobTime / bareRate, ">= 0.5"));
    rows.push_back(row(whatSleep, slept / sleptTime, bareRate, slept / sleptTime / bareRate, "(reference)"));

    // 8 clients at once for the same time as the one client had in all
    std::atomic<int> together{0};
    std::string failure;
    std::mutex failMu;
    const double all = rounds * window;
    Clock::time_point t0 = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            HttpClient own(svc.port());
            int n = 0;
            std::string w;
            if (!accepted(own, svc.port(), body, all, n, w)) {
                std::lock_guard<std::mutex> l(failMu);
                failure = w;
            }
            together += n;
        });
    for (std::thread &t : threads) t.join();
    const double took = seconds(t0, Clock::now());
    if (!failure.empty()) {
        rows.push_back(failedRow(what8, failure, "(reference)"));
        return;
    }
    rows.push_back(row(what8, together / took, bareRate, together / took / bareRate, "(reference)"));
#endif
}

// ---- many printers in one service ----

struct Run {
    int receipts = 0;
    double seconds = 0;
    std::string failure;
    double rate() const { return seconds > 0 ? receipts / seconds : 0; }
};

// Clients of the given printers, one each on a connection of its own, post
// receipts with Prefer: wait for `window` seconds (and at least `least`
// each), all starting together.
std::vector<Run> printTogether(int port, const std::vector<std::string> &printers, const std::string &body,
                               double window, int least = 0) {
    std::vector<Run> runs(printers.size());
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    Clock::time_point start;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (size_t i = 0; i < printers.size(); ++i)
        threads.emplace_back([&, i] {
            HttpClient c(port);
            Run &r = runs[i];
            {
                std::unique_lock<std::mutex> l(m);
                cv.wait(l, [&] { return open; });
            }
            Clock::time_point last = start;
            while (r.receipts < least || !stop.load(std::memory_order_relaxed)) {
                const std::string req = receiptPost(port, printers[i], body, true, "fleet");
                if (!printed(c, req, r.failure)) break;
                ++r.receipts;
                last = Clock::now();
            }
            r.seconds = seconds(start, last);
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // every client at the start line
    {
        std::lock_guard<std::mutex> l(m);
        start = Clock::now();
        open = true;
    }
    cv.notify_all();
    std::this_thread::sleep_for(std::chrono::duration<double>(window));
    stop = true;
    for (std::thread &t : threads) t.join();
    return runs;
}

// What the service's workers do while nothing is asked of them, done by
// handles in this process on the same kind of printer: every 2 s each asks
// its printer's status (DLE, then ENQ), the handles spread over the 2 s.
// The CPU time of this process (the handles' threads and their simulated
// printers') in `idle` seconds.
double pollsAlone(int count, double idle, double settle, std::string &why) {
    std::vector<DfPrinter *> printers;
    for (int i = 0; i < count; ++i) {
        DfPrinter *p = nullptr;
        if (DfOpen("sim:baud=9600", 9600, nullptr, &p) != 0) {
            why = "DfOpen failed for sim:baud=9600";
            break;
        }
        dfp_SetTrace(p, discard, nullptr);
        printers.push_back(p);
    }
    double cpu = -1;
    if (why.empty()) {
        std::mutex m;
        std::condition_variable cv;
        bool stop = false;
        const auto every = std::chrono::milliseconds(2000);
        const Clock::time_point start = Clock::now();
        std::vector<std::thread> threads;
        for (int i = 0; i < count; ++i)
            threads.emplace_back([&, i] {
                Clock::time_point next = start + every * i / count;
                std::unique_lock<std::mutex> l(m);
                while (!cv.wait_until(l, next, [&] { return stop; })) {
                    l.unlock();
                    dfp_SetTimeouts(printers[i], 1, 0);
                    if (dfp_DLE(printers[i]) & DF_DLE_ON_LINE) dfp_ENQ(printers[i]);
                    dfp_SetTimeouts(printers[i], 5, 20);
                    next += every;
                    l.lock();
                }
            });
        std::this_thread::sleep_for(std::chrono::duration<double>(settle));  // the handles have begun
        const double c0 = processCpuSeconds();
        const Clock::time_point t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(idle));
        cpu = (processCpuSeconds() - c0) / seconds(t0, Clock::now()) * idle;
        {
            std::lock_guard<std::mutex> l(m);
            stop = true;
        }
        cv.notify_all();
        for (std::thread &t : threads) t.join();
    }
    for (DfPrinter *p : printers) DfClosePrinter(p);
    return cpu;
}

void fleetRows(const Settings &s, const std::string &dir, long onePrinterHwm, std::vector<Row> &rows) {
    const int count = s.quick ? 8 : 64;
    const double window = s.quick ? 0.5 : 2.0, idle = s.quick ? 1.0 : 10.0;
    // before the idle time: each printer's worker polls again (2 s after its last job)
    const double settle = s.quick ? 0.5 : 2.5;
    const int lines = 10;
    const std::string n = std::to_string(count);
    const std::string quick = s.quick ? " (quick: 8, not 64)" : "";
    const std::string whatRate = n + " printers in one dfserve" + quick +
                                 ", sim:baud=9600,runs, 10-line receipts: receipts/s, all / " + n + " x one alone";
    const std::string whatCpu = n + " printers in one dfserve: its CPU ms per receipt, all at once / one alone";
    const std::string whatIdle = n + " printers in one dfserve, nothing asked: its CPU ms / wall ms";
    const std::string whatHwm = n + " printers in one dfserve: peak resident MiB (VmHWM) / one printer's dfserve";
    const std::string whatRss = n + " printers in one dfserve: resident MiB when idle (VmRSS) / its peak";
    auto failAll = [&](const std::string &why) {
        rows.push_back(failedRow(whatRate, why, ">= 0.95"));
        rows.push_back(failedRow(whatIdle, why, "<= 0.005"));
        rows.push_back(failedRow(whatHwm, why, "<= 64 MiB"));
    };

    DfserveProcess::Options o;
    std::vector<std::string> ids;
    for (int i = 1; i <= count; ++i) {
        ids.push_back("p" + std::to_string(i));
        // a paper roll each: the service takes no device twice
        o.printers.push_back(ids.back() + "=sim:baud=9600,runs,paper=" + dir + "/paper-" + ids.back() + ".txt");
    }
    // every client waits in a request of its own: Prefer: wait takes at
    // most half of the service's threads
    o.threads = 160;
    DfserveProcess svc(o, dir);
    std::string why;
    if (!svc.ok() || !printersOnline(svc.port(), static_cast<size_t>(count), 30, why)) {
        failAll(svc.ok() ? why : svc.why());
        return;
    }
    const std::string body = receiptBody(lines);
    // the first receipt of every printer: the service reads its counters first
    for (const Run &r : printTogether(svc.port(), ids, body, 0, 1))
        if (!r.failure.empty()) {
            failAll("the first receipts: " + r.failure);
            return;
        }

    // one printer alone: the first, the middle and the last, each in turn
    // (--quick: the first)
    std::vector<size_t> alone = {0};
    if (!s.quick) alone = {0, ids.size() / 2, ids.size() - 1};
    double aloneRate = 0, aloneCpu = 0;
    int aloneReceipts = 0;
    for (size_t i : alone) {
        const double c0 = svc.cpuSeconds();
        Run r = printTogether(svc.port(), {ids[i]}, body, window)[0];
        aloneCpu += svc.cpuSeconds() - c0;
        if (!r.failure.empty() || r.receipts == 0) {
            failAll("a printer alone: " + (r.failure.empty() ? std::string("no receipt") : r.failure));
            return;
        }
        aloneRate += r.rate() / static_cast<double>(alone.size());
        aloneReceipts += r.receipts;
    }

    const double c0 = svc.cpuSeconds();
    std::vector<Run> runs = printTogether(svc.port(), ids, body, window);
    const double cpu = svc.cpuSeconds() - c0;
    double all = 0;
    int receipts = 0;
    for (const Run &r : runs) {
        if (!r.failure.empty() || r.receipts == 0) {
            failAll("a printer among the others: " + (r.failure.empty() ? std::string("no receipt") : r.failure));
            return;
        }
        all += r.rate();
        receipts += r.receipts;
    }
    rows.push_back(row(whatRate, all, aloneRate * count, all / (aloneRate * count), ">= 0.95"));
    const double perAll = cpu / receipts * 1e3, perAlone = aloneCpu / aloneReceipts * 1e3;
    rows.push_back(row(whatCpu, perAll, perAlone, perAll / perAlone, "(reference)"));

    // nothing asked of it: the workers' status polls only (every 2 s each)
    std::this_thread::sleep_for(std::chrono::duration<double>(settle));
    const double i0 = svc.cpuSeconds();
    const Clock::time_point t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(idle));
    const double idleCpu = svc.cpuSeconds() - i0, wall = seconds(t0, Clock::now());
    const double hwm = svc.statusKiB("VmHWM") / 1024.0, rss = svc.statusKiB("VmRSS") / 1024.0;
    svc.stop();
    rows.push_back(row(whatIdle, idleCpu * 1e3, wall * 1e3, idleCpu / wall, "<= 0.005"));

    // the same status polls without the service
    const std::string whatPolls = "the same status polls from " + n + " handles in dfbench: CPU ms / wall ms";
    const double polls = pollsAlone(count, idle, settle, why);
    if (polls < 0)
        rows.push_back(failedRow(whatPolls, why, "(reference)"));
    else
        rows.push_back(row(whatPolls, polls * 1e3, idle * 1e3, polls / idle, "(reference)"));

    const double one = onePrinterHwm > 0 ? onePrinterHwm / 1024.0 : 0;
    rows.push_back(row(whatHwm, hwm, one, one > 0 ? hwm / one : 0, "<= 64 MiB"));
    rows.push_back(row(whatRss, rss, hwm, rss / hwm, "(reference)"));
}

}  // namespace

// ---- idle connections ----

// A connection from 127.0.0.N that sends nothing; -1 when it cannot be made.
int idleConnection(int port, int source) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7f000000u + static_cast<uint32_t>(source));
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0 ||
        connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

void idleRows(const Settings &s, const std::string &dir, std::vector<Row> &rows) {
    const int count = 2000, perAddress = 32;
    const std::string what = "service, 2,000 idle connections held: resident MiB over the service's at rest / at rest";
    const std::string goal = "<= 32 MiB";
    // a descriptor for each, here and in the service (which inherits the limit)
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_cur < 8192 && lim.rlim_max >= 8192) {
        lim.rlim_cur = 8192;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
    DfserveProcess::Options o;
    o.printers = {"p=sim:"};
    // room for all of them, for longer than the measurement
    o.more = {"--max-connections", "4096", "--header-timeout", "120"};
    DfserveProcess svc(o, dir);
    if (!svc.ok()) {
        rows.push_back(failedRow(what, svc.why(), goal));
        return;
    }
    std::string why;
    auto answers = [&] {
        HttpClient c(svc.port());
        std::vector<double> t;
        return timedRequests(c, HttpClient::text("GET", "/healthz", svc.port()), 50, 1.0, t, why);
    };
    if (!answers()) {
        rows.push_back(failedRow(what, why, goal));
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(s.quick ? 200 : 1000));
    const double rest = svc.statusKiB("VmRSS") / 1024.0;
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
        const int fd = idleConnection(svc.port(), 2 + i / perAddress);
        if (fd < 0) break;
        fds.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(s.quick ? 300 : 1000));
    const double held = svc.statusKiB("VmRSS") / 1024.0;
    const bool answered = answers();
    for (int fd : fds) close(fd);
    if (fds.size() < static_cast<size_t>(count))
        rows.push_back(failedRow(what, "only " + std::to_string(fds.size()) + " connections could be made", goal));
    else if (!answered)
        rows.push_back(failedRow(what, "/healthz unanswered while they were held: " + why, goal));
    else
        rows.push_back(row(what, held - rest, rest, (held - rest) / rest, goal));
}

void measureService(const Settings &s, std::vector<Row> &rows) {
    const std::string dir = makeScratch();
    if (dir.empty()) {
        rows.push_back(failed("service", "no scratch directory"));
        return;
    }
    // each part has a directory of its own: a journal of its own
    int part = 0;
    auto sub = [&] {
        const std::string d = dir + "/" + std::to_string(++part);
        return mkdir(d.c_str(), 0700) == 0 ? d : dir;
    };
    long hwm = -1;
    if (s.quick) {
        receiptRows(s, sub(), 38400, true, 10, 3, hwm, rows);
    } else {
        receiptRows(s, sub(), 9600, true, 10, 9, hwm, rows);
        long unused = -1;
        receiptRows(s, sub(), 9600, false, 10, 15, unused, rows);
    }
    requestRows(s, sub(), rows);
    acceptRows(s, sub(), rows);
    fleetRows(s, sub(), hwm, rows);
    idleRows(s, sub(), rows);
    pruneRows(s, sub(), rows);
    removeScratch(dir);
}

}  // namespace dfbench
