// http_metrics.cpp - GET /metrics in the Prometheus text format.
#include <algorithm>
#include <cstdio>
#include <sstream>

#include "http_routes.h"

namespace dfserve::http {

namespace {

// Builds the metrics text from two sources: a snapshot of the service's stats and printers taken
// at each call, and running totals of receipt time and count. The totals are fed by a job listener
// that attach registers, so receipts that end before attach are not in them. The listener and the
// text builder share the totals under one mutex. Numbers that may be fractional are written with
// six significant digits.
std::string number(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.6g", v);
    return buf;
}

// A label value: printer ids are plain, but a value is escaped all the same.
std::string label(const std::string &v) {
    std::string out;
    for (char c : v) {
        if (c == '\\' || c == '"') out += '\\';
        // A raw newline would end the sample's line early, so it becomes a backslash and an "n";
        // quotes and backslashes get a backslash in front.
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

}  // namespace

void Metrics::attach(Service &svc) {
    // The listener holds the totals weakly: a job that ends after they are gone finds nothing to
    // lock and is ignored.
    std::weak_ptr<Receipts> weak = receipts_;
    // the receipts' durations only: the jobs' bodies are not needed
    svc.onJobChange([weak](const Job &j) {
        // Failed and unknown receipts are left out, as are those without a usable start and end,
        // so the sum never goes down.
        if (j.kind != JobKind::Receipt || j.state != JobState::Done || j.startedMs <= 0 || j.endedMs < j.startedMs) return;
        std::shared_ptr<Receipts> r = weak.lock();
        if (!r) return;
        std::lock_guard<std::mutex> lock(r->mutex);
        // Milliseconds to seconds: a receipt from 1000 to 2500 adds 1.5.
        r->sum += static_cast<double>(j.endedMs - j.startedMs) / 1000.0;
        ++r->count;
    }, false);
}

std::string Metrics::text(Service &svc) {
    const Service::Stats stats = svc.stats();
    const std::vector<PrinterInfo> printers = svc.printers();
    std::ostringstream o;

    o << "# HELP dfserve_jobs Jobs in the journal by state.\n# TYPE dfserve_jobs gauge\n";
    for (JobState s : allStates()) {
        // A state with no jobs is still written, as 0, so its series does not vanish between
        // scrapes.
        size_t n = 0;
        for (const auto &kv : stats.jobsByState)
            if (kv.first == stateName(s)) n = kv.second;
        o << "dfserve_jobs{state=\"" << stateName(s) << "\"} " << n << "\n";
    }

    o << "# HELP dfserve_queue_length Jobs waiting for each printer.\n# TYPE dfserve_queue_length gauge\n";
    for (const PrinterInfo &p : printers) o << "dfserve_queue_length{printer=\"" << label(p.id) << "\"} " << p.queueLength << "\n";

    o << "# HELP dfserve_printer_state The state of each printer (1 for the state it is in).\n"
         "# TYPE dfserve_printer_state gauge\n";
    // One line per printer and state: an online printer gives 1 for Online and 0 for the other
    // three.
    for (const PrinterInfo &p : printers)
        for (PrinterState s : {PrinterState::Online, PrinterState::Offline, PrinterState::PaperOut, PrinterState::Fault})
            o << "dfserve_printer_state{printer=\"" << label(p.id) << "\",state=\"" << printerStateName(s) << "\"} "
              << (p.state == s ? 1 : 0) << "\n";

    o << "# HELP dfserve_printer_receipt_open 1 while the printer holds a receipt open.\n"
         "# TYPE dfserve_printer_receipt_open gauge\n";
    for (const PrinterInfo &p : printers)
        o << "dfserve_printer_receipt_open{printer=\"" << label(p.id) << "\"} " << (p.receiptOpen ? 1 : 0) << "\n";

    o << "# HELP dfserve_jobs_settled_by_witnesses_total Jobs in doubt (an answer lost, the printer silent, the service "
         "stopped) that the printer's witnesses settled, since the start.\n"
         "# TYPE dfserve_jobs_settled_by_witnesses_total counter\n";
    o << "dfserve_jobs_settled_by_witnesses_total " << stats.settledByWitnesses << "\n";

    // quantiles over the recent receipts the core keeps; sum and count over
    // every receipt printed since the service started
    std::vector<double> recent = stats.receiptSeconds;
    std::sort(recent.begin(), recent.end());
    o << "# HELP dfserve_receipt_duration_seconds How long a receipt took from its first step to its end.\n"
         "# TYPE dfserve_receipt_duration_seconds summary\n";
    for (double q : {0.5, 0.9, 0.99}) {
        o << "dfserve_receipt_duration_seconds{quantile=\"" << number(q) << "\"} ";
        if (recent.empty()) {
            o << "NaN\n";
        } else {
            // The index is the quantile times the size, rounded down: with 4 durations, 0.5 takes
            // index 2 and 0.9 (3.6) index 3. The empty case is handled above because size() - 1
            // would wrap around.
            size_t at = std::min(recent.size() - 1, static_cast<size_t>(q * static_cast<double>(recent.size())));
            o << number(recent[at]) << "\n";
        }
    }
    // Locked so that sum and count belong to the same receipts; the quantiles come from the
    // earlier snapshot and may lag behind them.
    std::lock_guard<std::mutex> lock(receipts_->mutex);
    o << "dfserve_receipt_duration_seconds_sum " << number(receipts_->sum) << "\n";
    o << "dfserve_receipt_duration_seconds_count " << receipts_->count << "\n";
    return o.str();
}

}  // namespace dfserve::http
