// net.cpp - reference rows: the library through a network serial server.
// ser2net, started by the benchmark on loopback, bridges a TCP port to a
// simulator's pty: raw ("tcp:127.0.0.1:N") and as a Telnet server with the
// COM port option ("rfc2217:127.0.0.1:N"), both set for a conversation of
// short turns (TCP_NODELAY, no character delay). The paced receipt also goes
// through a raw port with ser2net's own settings. Beside them a simulator of
// the same kind is opened straight on its pty. Every printer has a simulator
// of its own and is a printer handle whose trace goes to a sink that
// discards it; rounds of them alternate. Two kinds of figure: the unpaced
// turnaround exchange of turnaround.cpp, and a 10-line receipt with the
// printers paced at 38400 bit/s (the printer's side; the PC's characters
// cross at once).
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>

#include "bench.h"
#include "df_lib.h"
#include "receipt.h"
#include "ser2net.h"
#include "sim.h"

namespace dfbench {

namespace {

void discard(int, const char *, void *) {}

// DfOpen with what it traces to the standard error stream caught: the
// reason of a failed open (the text stays on standard error otherwise).
int openCaught(const std::string &device, unsigned baud, DfPrinter **p, std::string &why) {
    fflush(stderr);
    int saved = dup(2);
    int mem = memfd_create("dfbench-open", MFD_CLOEXEC);
    if (saved < 0 || mem < 0) {
        if (saved >= 0) close(saved);
        if (mem >= 0) close(mem);
        return DfOpen(device.c_str(), baud, nullptr, p);
    }
    dup2(mem, 2);
    int rc = DfOpen(device.c_str(), baud, nullptr, p);
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string text;
    char buf[512];
    ssize_t n;
    lseek(mem, 0, SEEK_SET);
    while ((n = read(mem, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(mem);
    size_t at = text.find("Error: ");
    if (at != std::string::npos) {
        size_t end = text.find('\n', at);
        why = text.substr(at + 7, end == std::string::npos ? std::string::npos : end - at - 7);
    } else {
        why = "DfOpen failed";
    }
    return rc;
}

// One printer of the comparison: its simulator, the device the library
// opens, the handle, and why it could not be opened.
struct Way {
    std::string name;  // "pty", "tcp", "rfc2217"
    std::unique_ptr<dfsim::Simulator> sim;
    std::string device;
    DfPrinter *printer = nullptr;
    std::string why;
    std::vector<double> times;  // seconds, one per round
};

void openWay(Way &w, unsigned baud) {
    if (w.device.empty()) return;  // why was said
    std::string why;
    if (openCaught(w.device, baud, &w.printer, why) != 0) {
        w.printer = nullptr;
        w.why = why.find("unknown device scheme") != std::string::npos
                    ? "no " + w.device.substr(0, w.device.find(':')) + " backend"
                    : "DfOpen " + w.device.substr(0, w.device.find(':')) + ": " + why;
        return;
    }
    dfp_SetTrace(w.printer, discard, nullptr);
}

// Rounds of `measure` on every way that is open, the order rotating.
void rounds(std::vector<Way> &ways, int n, const std::function<double(Way &)> &measure) {
    for (int round = 0; round < n; ++round)
        for (size_t k = 0; k < ways.size(); ++k) {
            Way &w = ways[(round + k) % ways.size()];
            if (!w.printer || !w.why.empty()) continue;
            double t = measure(w);
            if (t < 0) {
                w.why = "an exchange failed";
                continue;
            }
            w.times.push_back(t);
        }
}

void netRows(const std::vector<Way> &ways, const std::string &what, double scale, std::vector<Row> &rows) {
    const Way &pty = ways[0];
    for (size_t i = 1; i < ways.size(); ++i) {
        const Way &w = ways[i];
        std::string m = w.name + ": through ser2net / pty, " + what;
        if (!w.why.empty() || w.times.empty()) {
            rows.push_back(failed(m, w.why.empty() ? "no round" : w.why));
            rows.back().goal = "(reference)";
            continue;
        }
        if (!pty.why.empty() || pty.times.empty()) {
            rows.push_back(failed(m, "the pty: " + (pty.why.empty() ? "no round" : pty.why)));
            rows.back().goal = "(reference)";
            continue;
        }
        Row r;
        r.measurement = m;
        r.library = median(w.times) * scale;
        r.baseline = median(pty.times) * scale;
        r.ratio = r.library / r.baseline;
        r.goal = "(reference)";
        rows.push_back(r);
    }
}

// The printers: on the pty, through ser2net's raw port, through its RFC 2217
// port (both set for short turns), and with `defaults` one more through a
// raw port with ser2net's own settings.
std::vector<Way> printers(unsigned baud, bool defaults, std::unique_ptr<Ser2net> &server,
                          const std::string &noServer) {
    dfsim::Options opt;
    opt.baud = baud;
    std::vector<Way> ways(defaults ? 4 : 3);
    ways[0].name = "pty";
    ways[1].name = "tcp";
    ways[2].name = "rfc2217";
    if (defaults) ways[3].name = "tcp (ser2net's defaults)";
    for (Way &w : ways) {
        w.sim.reset(new dfsim::Simulator(opt));
        w.sim->start();
    }
    ways[0].device = ways[0].sim->device();
    if (!noServer.empty()) {
        for (size_t i = 1; i < ways.size(); ++i) ways[i].why = noServer;
        return ways;
    }
    const unsigned speed = baud ? baud : 9600;
    std::vector<Ser2net::Port> ports;
    for (size_t i = 1; i < ways.size(); ++i) {
        Ser2net::Port p;
        p.rfc2217 = i == 2;
        p.interactive = i != 3;
        p.device = ways[i].sim->device();
        p.baud = speed;
        ports.push_back(p);
    }
    server.reset(new Ser2net(ports));
    for (size_t i = 1; i < ways.size(); ++i) {
        if (!server->ok())
            ways[i].why = server->why();
        else
            ways[i].device = server->address(i - 1);
    }
    return ways;
}

void closeWays(std::vector<Way> &ways) {
    for (Way &w : ways)
        if (w.printer) {
            DfClosePrinter(w.printer);
            w.printer = nullptr;
        }
}

}  // namespace

void measureNet(const Settings &s, std::vector<Row> &rows) {
    const std::string noServer = Ser2net::program().empty() ? "ser2net is not installed" : "";
    const int turnRounds = s.quick ? 2 : 7;
    const int perRound = s.quick ? 50 : 300;
    const int receiptRounds = s.quick ? 2 : 7;
    const int warm = 10;

    {
        std::unique_ptr<Ser2net> server;
        std::vector<Way> ways = printers(0, false, server, noServer);
        for (Way &w : ways) openWay(w, 9600);
        rounds(ways, turnRounds, [&](Way &w) {
            for (int i = 0; i < warm; ++i)
                if (dfp_LBCSHSTS(w.printer, 0) != 0) return -1.0;
            Clock::time_point t0 = Clock::now();
            for (int i = 0; i < perRound; ++i)
                if (dfp_LBCSHSTS(w.printer, 0) != 0) return -1.0;
            return seconds(t0, Clock::now()) / perRound;
        });
        closeWays(ways);
        netRows(ways, "turnaround \"0#t\": us per exchange", 1e6, rows);
    }
    {
        const unsigned baud = 38400;
        const int lines = 10;
        std::unique_ptr<Ser2net> server;
        std::vector<Way> ways = printers(baud, true, server, noServer);
        for (Way &w : ways) {
            openWay(w, baud);
            if (w.printer && !handleReceipt(w.printer, 1).ok) w.why = "the warm-up receipt failed";
        }
        rounds(ways, receiptRounds, [&](Way &w) {
            ReceiptTimes t = handleReceipt(w.printer, lines);
            return t.ok ? t.total : -1.0;
        });
        closeWays(ways);
        char what[120];
        std::snprintf(what, sizeof what, "paced %u, %d-line receipt: wall ms", baud, lines);
        netRows(ways, what, 1e3, rows);
    }
}

}  // namespace dfbench
