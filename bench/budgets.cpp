// budgets.cpp - the rows of the printers' budgets: how soon the print
// service settles a doubt, measured on dfserve (the built program, over
// HTTP on loopback) with a simulated printer paced at 9600 bit/s on the real
// clock and the service's default budgets:
//
//   - a lost answer to a sale line (sim:lose=P): from the line sent to the
//     receipt printed again or found printed, the longest of the receipts
//     whose line lost its answer (the bound is 15 s);
//   - a printer that falls silent in the middle of a receipt
//     (sim:silent-after=N): from the last line sent to the printer shown
//     offline in GET /v1/printers, and to its job unknown (the bound is 10 s).
//
// The bounds are reported beside the times (the ratio is time / bound, at
// most 1 when they hold); no row fails for them.
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "bench.h"
#include "dfserve.h"
#include "http.h"

#ifdef DFBENCH_JSON
#include <nlohmann/json.hpp>
#endif

namespace dfbench {

namespace {

Row boundRow(const std::string &what, double seconds, double bound) {
    Row r;
    r.measurement = what;
    r.library = seconds;
    r.baseline = bound;
    r.ratio = seconds / bound;
    r.goal = "at most " + std::to_string(static_cast<int>(bound)) + " s (time / bound at most 1)";
    return r;
}

Row notMeasured(const std::string &what, const std::string &why, double bound) {
    Row r = failed(what, why);
    r.goal = "at most " + std::to_string(static_cast<int>(bound)) + " s";
    return r;
}

#ifdef DFBENCH_JSON
using Json = nlohmann::json;

// "2027-01-04T23:37:17.123Z" in ms since the epoch (-1 when it is not one)
double msOf(const Json &t) {
    if (!t.is_string()) return -1;
    struct tm tm = {};
    int ms = 0;
    if (sscanf(t.get<std::string>().c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
               &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms) != 7)
        return -1;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return static_cast<double>(timegm(&tm)) * 1000.0 + ms;
}

double wallMs() {
    using namespace std::chrono;
    return static_cast<double>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

bool getJson(HttpClient &c, int port, const std::string &path, Json &out) {
    HttpAnswer a;
    if (!c.exchange(HttpClient::text("GET", path, port), a, 10) || a.status != 200) return false;
    out = Json::parse(a.body, nullptr, false);
    return !out.is_discarded();
}

std::string post(HttpClient &c, int port, const std::string &body, bool wait, std::string &why) {
    std::vector<std::pair<std::string, std::string>> h = {{"Content-Type", "application/json"},
                                                          {"Idempotency-Key", nextKey("budgets")}};
    if (wait) h.push_back({"Prefer", "wait=60"});
    HttpAnswer a;
    if (!c.exchange(HttpClient::text("POST", "/v1/printers/p1/receipts", port, h, body), a, 70)) {
        why = "no answer to a receipt: " + c.why();
        return "";
    }
    Json j = Json::parse(a.body, nullptr, false);
    if (j.is_discarded() || !j.contains("id")) {
        why = "a receipt answered " + std::to_string(a.status);
        return "";
    }
    return j["id"].get<std::string>();
}

// The lost answers: receipts of 10 lines until 5 of them lost a line's answer.
void lostAnswerRow(const Settings &s, const std::string &dir, std::vector<Row> &rows) {
    const std::string what = "lost answer to a sale line, paced 9600: command to receipt printed again, s (longest)";
    DfserveProcess::Options o;
    o.printers = {"p1=sim:baud=9600,lose=0.05,seed=11"};
    DfserveProcess svc(o, dir);
    if (!svc.ok()) return rows.push_back(notMeasured(what, svc.why(), 15));
    HttpClient c(svc.port());
    const std::string body = receiptBody(10);
    std::vector<double> times;
    std::string why;
    (void)s;
    const int wanted = 5, most = 60;
    for (int i = 0; i < most && static_cast<int>(times.size()) < wanted; ++i) {
        const std::string id = post(c, svc.port(), body, true, why);
        if (id.empty()) return rows.push_back(notMeasured(what, why, 15));
        Json j;
        if (!getJson(c, svc.port(), "/v1/jobs/" + id, j)) return rows.push_back(notMeasured(what, "no job " + id, 15));
        if (j["state"] != "done") continue;  // left to an operator: not this row's
        // the line whose answer was lost: "about to send line N" ... "no answer to line N: settling"
        double sent = -1;
        for (const Json &step : j["steps"]) {
            const std::string w = step["what"];
            if (w.compare(0, 19, "about to send line ") == 0) sent = msOf(step["at"]);
            if (w.compare(0, 18, "no answer to line ") == 0 && sent > 0) {
                times.push_back((msOf(j["ended"]) - sent) / 1000.0);
                break;
            }
        }
    }
    if (times.empty()) return rows.push_back(notMeasured(what, "no sale line lost its answer", 15));
    rows.push_back(boundRow(what, *std::max_element(times.begin(), times.end()), 15));
}

// The printer falls silent after the header and three lines of a receipt of 20.
void silentRows(const std::string &dir, std::vector<Row> &rows) {
    const std::string off = "printer falls silent mid-receipt, paced 9600: last line sent to offline in the API, s";
    const std::string unk = "printer falls silent mid-receipt, paced 9600: last line sent to its job unknown, s";
    DfserveProcess::Options o;
    // the open's mode command and the cash-register information, the header, 3 lines
    o.printers = {"p1=sim:baud=9600,silent-after=6"};
    DfserveProcess svc(o, dir);
    if (!svc.ok()) {
        rows.push_back(notMeasured(off, svc.why(), 10));
        return rows.push_back(notMeasured(unk, svc.why(), 10));
    }
    HttpClient c(svc.port());
    std::string why;
    // on line first: the service has opened and checked the printer
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    Json p;
    while (std::chrono::steady_clock::now() < until &&
           !(getJson(c, svc.port(), "/v1/printers/p1", p) && p["state"] == "online"))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::string id = post(c, svc.port(), receiptBody(20), false, why);
    if (id.empty()) {
        rows.push_back(notMeasured(off, why, 10));
        return rows.push_back(notMeasured(unk, why, 10));
    }
    double offlineAt = -1, unknownAt = -1;
    Json j;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    while (std::chrono::steady_clock::now() < end && (offlineAt < 0 || unknownAt < 0)) {
        if (offlineAt < 0 && getJson(c, svc.port(), "/v1/printers/p1", p) && p["state"] == "offline")
            offlineAt = wallMs();
        if (unknownAt < 0 && getJson(c, svc.port(), "/v1/jobs/" + id, j) && j["state"] == "unknown")
            unknownAt = wallMs();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    double sent = -1;
    if (getJson(c, svc.port(), "/v1/jobs/" + id, j))
        for (const Json &step : j["steps"]) {
            const std::string w = step["what"];
            if (w.compare(0, 19, "about to send line ") == 0) sent = msOf(step["at"]);
        }
    if (sent < 0 || offlineAt < 0) rows.push_back(notMeasured(off, "the printer was not seen offline", 10));
    else rows.push_back(boundRow(off, (offlineAt - sent) / 1000.0, 10));
    if (sent < 0 || unknownAt < 0) rows.push_back(notMeasured(unk, "the job was not seen unknown", 10));
    else rows.push_back(boundRow(unk, (unknownAt - sent) / 1000.0, 10));
}
#endif

}  // namespace

void measureBudgets(const Settings &s, std::vector<Row> &rows) {
#ifndef DFBENCH_JSON
    (void)s;
    rows.push_back(notMeasured("printers' budgets", "dfbench was built without nlohmann-json", 15));
#else
    if (DfserveProcess::program().empty()) {
        rows.push_back(notMeasured("printers' budgets", "no dfserve next to dfbench or in its build", 15));
        return;
    }
    if (s.quick) {
        // each doubt costs its budget in real time: the full run only
        rows.push_back(notMeasured("printers' budgets", "the full run only (--only budgets)", 15));
        return;
    }
    const std::string dir = makeScratch();
    if (dir.empty()) return rows.push_back(failed("printers' budgets", "no scratch directory"));
    const std::string a = dir + "/lost", b = dir + "/silent";
    mkdir(a.c_str(), 0700);
    mkdir(b.c_str(), 0700);
    lostAnswerRow(s, a, rows);
    silentRows(b, rows);
    removeScratch(dir);
#endif
}

}  // namespace dfbench
