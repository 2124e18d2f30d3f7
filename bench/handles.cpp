// handles.cpp - many printers in one process: N printer handles, each on a
// simulated printer of its own paced at 9600 or 38400 bit/s, print receipts
// at the same time from N threads. Their aggregate rate is set against N
// times the rate of one handle printing alone on the same printers.
//
// The printers are the simulator on its pty: it paces what it sends, while
// the PC's characters cross the pty at once (the benchmark's SerialLine,
// which paces both directions, spends a core per few lines on its waits and
// would measure itself at 64 lines). Every handle traces to a sink of its
// own that discards the text, as a program with many printers would give
// each its own trace.
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "bench.h"
#include "df_lib.h"
#include "receipt.h"
#include "sim.h"

namespace dfbench {

namespace {

void discard(int, const char *, void *) {}

double threadCpuSeconds() {
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// What one handle did in a run: receipts finished, and the time from the
// run's start to the end of its last receipt.
struct Run {
    int receipts = 0;
    double seconds = 0;
    double cpu = 0;  // the thread's CPU seconds in the run
    std::string failure;
    double rate() const { return seconds > 0 ? receipts / seconds : 0; }
};

// The handles start together when go() is called and print receipts until
// the stop flag is set.
class StartLine {
public:
    void wait() {
        std::unique_lock<std::mutex> l(m_);
        cv_.wait(l, [this] { return open_; });
    }
    Clock::time_point go() {
        std::lock_guard<std::mutex> l(m_);
        open_ = true;
        start_ = Clock::now();
        cv_.notify_all();
        return start_;
    }
    Clock::time_point start() const { return start_; }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
    Clock::time_point start_;
};

void receiptsUntilStopped(DfPrinter *p, int lines, StartLine &line, const std::atomic<bool> &stop, Run &r) {
    line.wait();
    const double c0 = threadCpuSeconds();
    const Clock::time_point start = line.start();
    Clock::time_point last = start;
    while (!stop.load(std::memory_order_relaxed)) {
        ReceiptTimes t = handleReceipt(p, lines);
        if (!t.ok) {
            r.failure = t.failure;
            break;
        }
        ++r.receipts;
        last = Clock::now();
    }
    r.seconds = seconds(start, last);
    r.cpu = threadCpuSeconds() - c0;
}

// The given handles print receipts at once for `window` seconds.
std::vector<Run> together(const std::vector<DfPrinter *> &printers, int lines, double window) {
    std::vector<Run> runs(printers.size());
    std::atomic<bool> stop{false};
    StartLine line;
    std::vector<std::thread> threads;
    threads.reserve(printers.size());
    for (size_t i = 0; i < printers.size(); ++i)
        threads.emplace_back(receiptsUntilStopped, printers[i], lines, std::ref(line), std::cref(stop),
                             std::ref(runs[i]));
    // every thread is at the start line before the clock starts
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    line.go();
    std::this_thread::sleep_for(std::chrono::duration<double>(window));
    stop = true;
    for (std::thread &t : threads) t.join();
    return runs;
}

void manyHandles(const Settings &s, int count, unsigned baud, int lines, double window, std::vector<Row> &rows) {
    const auto failed = [](const std::string &what, const std::string &why) {
        Row r = dfbench::failed(what, why);
        r.goal = ">= 0.95";
        return r;
    };
    char what[200];
    std::snprintf(what, sizeof what, "%d handles at once%s, paced %u, %d-line receipts: receipts/s, all / %d x one alone",
                  count, s.quick ? " (quick: 8, not 64)" : "", baud, lines, count);

    dfsim::Options opt;
    opt.baud = baud;
    // The printers hand their answers over in runs (as a USB adapter does),
    // each when its last character is due: no character is early and every
    // answer ends on time, but a printer wakes once for a short answer, not
    // once for each character. With 64 printers paced a character at a time
    // the 64 simulators' threads took 55 to 60 % of the process and the
    // process ran out of cores at 38400 bit/s, which measured the
    // simulators; the library's own side is the same either way.
    opt.paceInRuns = true;
    std::vector<std::unique_ptr<dfsim::Simulator>> sims;
    std::vector<DfPrinter *> printers;
    auto closeAll = [&printers] {
        for (DfPrinter *p : printers) DfClosePrinter(p);
        printers.clear();
    };
    for (int i = 0; i < count; ++i) {
        sims.emplace_back(new dfsim::Simulator(opt));
        sims.back()->start();
        DfPrinter *p = nullptr;
        if (DfOpen(sims.back()->device().c_str(), baud, nullptr, &p) != 0) {
            closeAll();
            rows.push_back(failed(what, "DfOpen failed for printer " + std::to_string(i + 1)));
            return;
        }
        dfp_SetTrace(p, discard, nullptr);
        printers.push_back(p);
        handleReceipt(p, 1);  // warm-up
    }

    // one handle alone: the first, the middle and the last, each in turn
    std::vector<double> alone;
    for (size_t i : {size_t(0), printers.size() / 2, printers.size() - 1}) {
        Run r = together({printers[i]}, lines, window)[0];
        if (!r.failure.empty() || r.receipts == 0) {
            closeAll();
            rows.push_back(failed(what, "a handle alone: " + (r.failure.empty() ? "no receipt" : r.failure)));
            return;
        }
        alone.push_back(r.rate());
    }
    double aloneRate = 0;
    for (double a : alone) aloneRate += a / alone.size();

    double c0 = processCpuSeconds();
    std::vector<Run> runs = together(printers, lines, window);
    double cpu = processCpuSeconds() - c0;
    closeAll();
    double all = 0, threadsCpu = 0;
    int least = -1, receipts = 0;
    for (const Run &r : runs) {
        if (!r.failure.empty()) {
            rows.push_back(failed(what, "a handle among the others: " + r.failure));
            return;
        }
        all += r.rate();
        threadsCpu += r.cpu;
        receipts += r.receipts;
        if (least < 0 || r.receipts < least) least = r.receipts;
    }
    if (least == 0) {
        rows.push_back(failed(what, "a handle finished no receipt"));
        return;
    }
    Row row;
    row.measurement = what;
    row.library = all;
    row.baseline = aloneRate * count;
    row.ratio = row.library / row.baseline;
    row.goal = ">= 0.95";
    rows.push_back(row);

    // where the CPU went meanwhile: the handles' threads (the library) and
    // the whole process (the simulators' threads too)
    std::snprintf(what, sizeof what, "%d handles at once, paced %u: CPU ms per receipt, the handles' threads / whole process",
                  count, baud);
    Row c;
    c.measurement = what;
    c.library = threadsCpu / receipts * 1e3;
    c.baseline = cpu / receipts * 1e3;
    c.ratio = c.baseline > 0 ? c.library / c.baseline : 0;
    c.goal = "(reference)";
    rows.push_back(c);
}

}  // namespace

void measureHandles(const Settings &s, std::vector<Row> &rows) {
    const int count = s.quick ? 8 : 64;
    const double window = s.quick ? 0.75 : 2.0;
    if (s.quick) {
        manyHandles(s, count, 38400, 10, window, rows);
        return;
    }
    for (unsigned baud : {9600u, 38400u}) manyHandles(s, count, baud, 10, window, rows);
}

}  // namespace dfbench
