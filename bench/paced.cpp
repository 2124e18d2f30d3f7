// paced.cpp - measurement 3: receipts on a line paced at 9600 and 38400
// bit/s, wall time against the line time of every character exchanged (10
// bits each, both directions).
//
// The simulator paces only what it sends; on a pty the PC's characters take
// no time at all. So the receipts run twice:
// - through the benchmark's SerialLine, which paces both directions: the
//   fair figure, wall time against the line time of all characters;
// - straight on the simulator's pty: wall time against the line time of
//   all characters (which it cannot reach) and of the printer's alone.
#include <cstdio>

#include "bench.h"
#include "client.h"
#include "df_lib.h"
#include "line.h"
#include "receipt.h"
#include "serial.h"
#include "sim.h"

namespace dfbench {

namespace {

Row row(const std::string &what, double lib, double base, const std::string &goal) {
    Row r;
    r.measurement = what;
    r.library = lib;
    r.baseline = base;
    r.ratio = base > 0 ? lib / base : 0;
    r.goal = goal;
    return r;
}

double lineSeconds(uint64_t chars, unsigned baud) { return static_cast<double>(chars) * 10.0 / baud; }

// What the simulator sent for what it received, as its record tells: one
// status byte per ENQ and DLE, and "N#Z" framed for every sequence.
uint64_t answeredChars(const dfsim::Simulator &sim) {
    return sim.countOf(0x05) + sim.countOf(0x10) + sim.sequences().size() * dfsim::frame("0#Z").size();
}

void pacedOnLine(const Settings &s, unsigned baud, const std::vector<int> &counts, int clientLines,
                 std::vector<Row> &rows) {
    char pre[64];
    std::snprintf(pre, sizeof pre, "paced %u, ", baud);
    dfsim::Options opt;
    opt.baud = baud;
    dfsim::Simulator sim(opt);
    sim.start();
    SerialLine line(sim.device(), baud);
    if (!line.ok()) {
        rows.push_back(failed(std::string(pre) + "both sides", "cannot set up the paced line"));
        return;
    }
    SerSetDevice(1, line.device().c_str());
    if (DfInit(1, baud, nullptr) != 0) {
        rows.push_back(failed(std::string(pre) + "both sides", "DfInit failed"));
        return;
    }
    libraryReceipt(2);  // warm-up

    std::vector<double> perLine(counts.size()), perLineLine(counts.size());
    double libraryAtClientLines = 0;
    for (size_t k = 0; k < counts.size(); ++k) {
        const int n = counts[k];
        char what[160];
        std::snprintf(what, sizeof what, "%s%d lines: wall ms / line time ms", pre, n);
        sim.clearRecord();
        uint64_t u0 = line.toPrinter(), d0 = line.toPc();
        ReceiptTimes t = libraryReceipt(n);
        uint64_t up = line.toPrinter() - u0, down = line.toPc() - d0;
        if (!t.ok) {
            rows.push_back(failed(what, t.failure));
            continue;
        }
        if (sim.texts() != receiptTexts(n) || answeredChars(sim) != down)
            std::fprintf(s.err, "dfbench: %s: the record is not the expected receipt\n", what);
        const double lt = lineSeconds(up + down, baud);
        if (n == clientLines) libraryAtClientLines = t.total;
        rows.push_back(row(what, t.total * 1e3, lt * 1e3, "<= 1.03"));
        // the sale lines alone: every line is the same command and answer
        const uint64_t perLineChars = dfsim::frame(dfsim::withChecksum(receiptTexts(1)[1])).size() +
                                      dfsim::frame("0#Z").size();
        perLine[k] = t.lines / n;
        perLineLine[k] = lineSeconds(perLineChars, baud);
    }
    DfClose();

    for (size_t k = 0; k + 1 < counts.size(); ++k) {
        const size_t last = counts.size() - 1;
        if (perLine[k] == 0 || perLine[last] == 0) continue;
        char what[160];
        std::snprintf(what, sizeof what, "%sms per sale line, %d vs %d lines", pre, counts[last], counts[k]);
        rows.push_back(row(what, perLine[last] * 1e3, perLine[k] * 1e3, "0.97 .. 1.03"));
    }
    if (!counts.empty() && perLine.back() > 0) {
        char what[160];
        std::snprintf(what, sizeof what, "%sms per sale line, %d lines / its line time", pre, counts.back());
        rows.push_back(row(what, perLine.back() * 1e3, perLineLine.back() * 1e3, "<= 1.03"));
    }

    // the minimal client on the same line: what the line and the simulator
    // leave to any program
    {
        char what[160];
        std::snprintf(what, sizeof what, "%s%d lines, minimal client: wall ms / line time ms", pre,
                      clientLines);
        MinimalClient client(line.device());
        uint64_t u0 = line.toPrinter(), d0 = line.toPc();
        ReceiptTimes t = clientReceipt(client, clientLines);
        uint64_t chars = line.toPrinter() - u0 + line.toPc() - d0;
        if (!t.ok) {
            rows.push_back(failed(what, t.failure));
            return;
        }
        rows.push_back(row(what, t.total * 1e3, lineSeconds(chars, baud) * 1e3, "(reference)"));
        if (libraryAtClientLines > 0) {
            std::snprintf(what, sizeof what, "%s%d lines, library / minimal client: wall ms / wall ms", pre,
                          clientLines);
            rows.push_back(row(what, libraryAtClientLines * 1e3, t.total * 1e3, "(reference)"));
        }
    }
}

// The simulator's pty without the benchmark's line: only the printer's side is paced.
void pacedPrinterOnly(unsigned baud, int n, std::vector<Row> &rows) {
    char pre[160];
    std::snprintf(pre, sizeof pre, "paced %u, PC side unpaced, %d lines: wall ms / line time ms", baud, n);
    dfsim::Options opt;
    opt.baud = baud;
    dfsim::Simulator sim(opt);
    sim.start();
    SerSetDevice(1, sim.device().c_str());
    if (DfInit(1, baud, nullptr) != 0) {
        rows.push_back(failed(pre, "DfInit failed"));
        return;
    }
    libraryReceipt(2);
    sim.clearRecord();
    ReceiptTimes t = libraryReceipt(n);
    const uint64_t up = sim.received().size(), down = answeredChars(sim);
    DfClose();
    if (!t.ok) {
        rows.push_back(failed(pre, t.failure));
        return;
    }
    rows.push_back(row(std::string(pre) + " of both sides", t.total * 1e3, lineSeconds(up + down, baud) * 1e3,
                       "(reference)"));
    rows.push_back(row(std::string(pre) + " of the printer's", t.total * 1e3, lineSeconds(down, baud) * 1e3,
                       "(reference)"));
}

}  // namespace

void measurePacedLine(const Settings &s, std::vector<Row> &rows) {
    if (s.quick) {
        pacedOnLine(s, 38400, {10, 100}, 10, rows);
        pacedPrinterOnly(38400, 10, rows);
        return;
    }
    for (unsigned baud : {9600u, 38400u}) {
        pacedOnLine(s, baud, {10, 100, 1000}, 100, rows);
        pacedPrinterOnly(baud, 100, rows);
    }
}

}  // namespace dfbench
