// handle.cpp - the printer handle's own cost: the turnaround exchange of
// turnaround.cpp ("0#t" in error-handling mode 3, confirmed by "0#Z") on an
// unpaced pty, made four ways on the same simulator:
//   - the plain call, df_LBCSHSTS after DfInit;
//   - the handle's call, dfp_LBCSHSTS after DfOpen, its trace where the
//     plain call's goes (the standard error stream);
//   - the handle's call with its trace sent to a sink that discards it;
//   - the minimal client, with the same bytes.
// The device is locked while one of them has it open, so they take turns:
// every round opens each in turn (the order rotating from round to round),
// makes its exchanges and closes it, and a slow moment of the machine falls
// on all of them.
#include <time.h>

#include <functional>

#include "bench.h"
#include "client.h"
#include "df_lib.h"
#include "serial.h"
#include "sim.h"

namespace dfbench {

namespace {

void discard(int, const char *, void *) {}

struct Times {
    // per exchange, one of each per round: wall time, CPU time of the whole
    // process (the simulator's thread too) and of the calling thread
    std::vector<double> wall, cpu, caller;
};

double threadCpuSeconds() {
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// `exchange` n times after `warm` unmeasured ones; false when one failed.
bool timed(int warm, int n, Times &t, const std::function<bool()> &exchange) {
    for (int i = 0; i < warm; ++i)
        if (!exchange()) return false;
    double c0 = processCpuSeconds(), k0 = threadCpuSeconds();
    Clock::time_point t0 = Clock::now();
    for (int i = 0; i < n; ++i)
        if (!exchange()) return false;
    t.wall.push_back(seconds(t0, Clock::now()) / n);
    t.caller.push_back((threadCpuSeconds() - k0) / n);
    t.cpu.push_back((processCpuSeconds() - c0) / n);
    return true;
}

// The ways take turns in an order that rotates by one from round to round,
// so that four rounds in a row have each way once in every place.
constexpr size_t kWays = 4;

// The columns are the medians of the rounds; the ratio is the median, over
// the turns of the rotation (four rounds in a row), of each turn's ratio:
// the mean of its four rounds' figures of the library over that of the
// baseline, taken within a fraction of a second of each other (a machine
// whose speed moves from one moment to the next moves both). A ratio of a
// single round depends on which of the two went first, and the rounds'
// ratios then fall into two heaps whose median jumps between them from run
// to run; a whole turn has both orders.
Row ratioRow(const std::string &what, const std::vector<double> &lib, const std::vector<double> &base,
             const std::string &goal) {
    Row r;
    r.measurement = what;
    r.library = median(lib) * 1e6;
    r.baseline = median(base) * 1e6;
    std::vector<double> ratios;
    const size_t n = std::min(lib.size(), base.size());
    for (size_t i = 0; i + kWays <= n || (i == 0 && n > 0); i += kWays) {
        double l = 0, b = 0;
        for (size_t k = i; k < i + kWays && k < n; ++k) {
            l += lib[k];
            b += base[k];
        }
        if (b > 0) ratios.push_back(l / b);
    }
    r.ratio = median(ratios);
    r.goal = goal;
    return r;
}

}  // namespace

void measureHandleCall(const Settings &s, std::vector<Row> &rows) {
    // Many short rounds rather than a few long ones (the same 20,000
    // exchanges a way in all as 41 rounds of 500): 25 whole turns of the
    // rotation, each of four rounds a few tens of milliseconds apart.
    const int rounds = s.quick ? 8 : 100;
    const int perRound = 200;
    const int warm = 20;
    const std::string plainWhat = "handle call / plain call, turnaround \"0#t\": us per exchange";
    const std::string sinkWhat = "handle, trace sent nowhere / minimal client, turnaround: us per exchange";

    dfsim::Simulator sim;
    sim.start();
    SerSetDevice(1, sim.device().c_str());

    // the bytes of one exchange, for the minimal client
    DfPrinter *p = nullptr;
    if (DfOpen(sim.device().c_str(), 9600, nullptr, &p) != 0) {
        rows.push_back(failed(plainWhat, "DfOpen failed"));
        rows.push_back(failed(sinkWhat, "DfOpen failed"));
        return;
    }
    sim.clearRecord();
    int rc = dfp_LBCSHSTS(p, 0);
    const std::string command = sim.received();
    DfClosePrinter(p);
    if (rc != 0 || command.empty()) {
        rows.push_back(failed(plainWhat, "dfp_LBCSHSTS failed with " + std::to_string(rc)));
        rows.push_back(failed(sinkWhat, "dfp_LBCSHSTS failed with " + std::to_string(rc)));
        return;
    }

    Times plain, handle, sink, client;
    std::string failure;
    auto runPlain = [&] {
        if (DfInit(1, 9600, nullptr) != 0) return std::string("DfInit failed");
        bool ok = timed(warm, perRound, plain, [] { return df_LBCSHSTS(0) == 0; });
        DfClose();
        return ok ? std::string() : std::string("df_LBCSHSTS failed");
    };
    auto runHandle = [&](bool quiet) {
        DfPrinter *h = nullptr;
        if (DfOpen(sim.device().c_str(), 9600, nullptr, &h) != 0) return std::string("DfOpen failed");
        if (quiet) {
            dfp_SetTrace(h, discard, nullptr);
            dfp_SetTraceKinds(h, 0);  // sent nowhere: not even formatted
        }
        bool ok = timed(warm, perRound, quiet ? sink : handle, [h] { return dfp_LBCSHSTS(h, 0) == 0; });
        DfClosePrinter(h);
        return ok ? std::string() : std::string("dfp_LBCSHSTS failed");
    };
    auto runClient = [&] {
        MinimalClient c(sim.device());
        if (!c.ok()) return std::string("the minimal client cannot open the pty");
        bool ok = timed(warm, perRound, client, [&] { return c.exchange(command) == "0#Z"; });
        return ok ? std::string() : std::string("the minimal client's exchange failed");
    };
    const std::function<std::string()> ways[] = {runPlain, [&] { return runHandle(false); },
                                                 [&] { return runHandle(true); }, runClient};
    for (int round = 0; round < rounds && failure.empty(); ++round) {
        for (int k = 0; k < (int)kWays && failure.empty(); ++k) failure = ways[(round + k) % kWays]();
        sim.clearRecord();
    }
    if (!failure.empty()) {
        rows.push_back(failed(plainWhat, failure));
        rows.back().goal = "<= 1.01";
        rows.push_back(failed(sinkWhat, failure));
        rows.back().goal = "<= 1.10";
        return;
    }

    rows.push_back(ratioRow(plainWhat, handle.wall, plain.wall, "<= 1.01"));
    rows.push_back(ratioRow("handle call / plain call: CPU us per exchange of the calling thread", handle.caller,
                            plain.caller, "(reference)"));
    rows.push_back(ratioRow(sinkWhat, sink.wall, client.wall, "<= 1.10"));
    rows.push_back(ratioRow("handle, trace sent nowhere / minimal client: CPU us per exchange of the calling thread",
                            sink.caller, client.caller, "(reference)"));
    rows.push_back(ratioRow("handle, trace sent nowhere / minimal client: CPU us per exchange (whole process)",
                            sink.cpu, client.cpu, "(reference)"));
    rows.push_back(ratioRow("handle, trace sent nowhere / trace to stderr: us per exchange", sink.wall, handle.wall,
                            "(reference)"));
}

}  // namespace dfbench
