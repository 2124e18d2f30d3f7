// log.cpp - measurement 4: the paced receipt with the traffic log on and
// off, alternating, on the benchmark's line (both directions paced). An
// unpaced pair shows what the log costs when the line does not hide it.
#include <cstdio>
#include <memory>

#include "bench.h"
#include "df_lib.h"
#include "line.h"
#include "receipt.h"
#include "serial.h"
#include "sim.h"

namespace dfbench {

namespace {

// Times the same receipt with the library's traffic log off and on and reports the two means and
// their ratio. For each case measureTrafficLog() calls onAndOff(), which sets up a simulator, puts
// a SerialLine in front of it if the case is paced, and opens and closes the library around each
// timed receipt. Times are in seconds until the row is filled in, and a failure travels back as
// text in the Pair.
struct Pair {
    double on = 0, off = 0;
    std::string failure;
};

Pair onAndOff(unsigned baud, int lines, int reps, const std::string &logFile) {
    Pair p;
    dfsim::Options opt;
    opt.baud = baud;
    dfsim::Simulator sim(opt);
    sim.start();
    // unpaced: straight on the simulator's pty, with no line in between
    std::unique_ptr<SerialLine> line;
    if (baud) {
        line.reset(new SerialLine(sim.device(), baud));
        if (!line->ok()) {
            p.failure = "cannot set up the paced line";
            return p;
        }
    }
    // The library must open the line's own pty here; given the simulator's device it would bypass
    // the pacing towards the printer.
    SerSetDevice(1, line ? line->device().c_str() : sim.device().c_str());
    // Baud 0 means unpaced to the simulator, but DfInit() is still given a real speed.
    const unsigned speed = baud ? baud : 38400;
    // Each time adds its share, total / reps, so the sums end as means: 1.2 s and 1.4 s over two
    // reps give 0.6 + 0.7 = 1.3 s. A break below leaves just the inner loop; the failure text then
    // ends this one.
    for (int rep = 0; rep < reps && p.failure.empty(); ++rep) {
        for (bool on : {false, true}) {
            // The log is chosen when the library is opened, hence a fresh DfInit() and DfClose()
            // for each setting.
            if (DfInit(1, speed, on ? logFile.c_str() : nullptr) != 0) {
                p.failure = "DfInit failed";
                break;
            }
            libraryReceipt(1);  // warm-up
            ReceiptTimes t = libraryReceipt(lines);
            DfClose();
            if (!t.ok) {
                p.failure = t.failure;
                break;
            }
            (on ? p.on : p.off) += t.total / reps;
        }
    }
    return p;
}

}  // namespace

void measureTrafficLog(const Settings &s, std::vector<Row> &rows) {
    const std::string dir = makeScratch();
    const std::string logFile = dir + "/traffic.txt";
    struct Case {
        unsigned baud;
        int lines, reps;
        const char *goal;
    };
    // A quick run makes one repetition of 10 lines; the full run repeats the short unpaced receipt
    // more often than the slow paced ones.
    const std::vector<Case> cases =
        s.quick ? std::vector<Case>{{38400, 10, 1, "<= 1.02"}, {0, 10, 1, "(reference)"}}
                : std::vector<Case>{{9600, 100, 2, "<= 1.02"}, {38400, 100, 2, "<= 1.02"}, {0, 100, 5, "(reference)"}};
    for (const Case &c : cases) {
        char what[160];
        if (c.baud)
            std::snprintf(what, sizeof what, "traffic log, paced %u, %d lines: on ms / off ms", c.baud, c.lines);
        else
            std::snprintf(what, sizeof what, "traffic log, unpaced, %d lines: on ms / off ms", c.lines);
        Row r;
        r.measurement = what;
        r.goal = c.goal;
        // Without a scratch directory there is nowhere to write the log, so nothing is run and
        // each case still gets its row, marked invalid.
        Pair p = dir.empty() ? Pair{0, 0, "no scratch directory"} : onAndOff(c.baud, c.lines, c.reps, logFile);
        if (!p.failure.empty()) {
            r.valid = false;
            r.note = p.failure;
        } else {
            // Seconds become milliseconds; the ratio needs no scaling. Means of 1.02 s on and 1.00
            // s off give 1020, 1000 and 1.02.
            r.library = p.on * 1e3;
            r.baseline = p.off * 1e3;
            r.ratio = p.on / p.off;
        }
        rows.push_back(r);
    }
    removeScratch(dir);
}

}  // namespace dfbench
