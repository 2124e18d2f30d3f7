// idle.cpp - measurement 2: the process's CPU time while the library waits
// for an answer that the printer gives only after a delay, against the wall
// time of the wait; the minimal client's blocking read beside it. The
// simulator is told to keep the error report to itself, and a helper thread
// sends it once the delay has passed.
#include <sys/resource.h>

#include <thread>

#include "bench.h"
#include "client.h"
#include "df_lib.h"
#include "serial.h"
#include "sim.h"

namespace dfbench {

namespace {

struct Wait {
    double wall = 0, cpu = 0;
    long wakeups = 0;  // voluntary context switches of the whole process
    bool ok = false;
};

long voluntarySwitches() {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_nvcsw;
}

// Runs `exchange` while the simulator holds the error report back for `delay`.
template <class F>
Wait delayedAnswer(dfsim::Simulator &sim, double delay, F exchange) {
    sim.clearRecord();
    sim.setNoErrorReport(true);
    std::thread later([&] {
        if (sim.waitSequences(1, std::chrono::seconds(10)))
            std::this_thread::sleep_for(std::chrono::duration<double>(delay));
        sim.sendRaw(dfsim::frame("0#Z"));
    });
    Wait w;
    long v0 = voluntarySwitches();
    double c0 = processCpuSeconds();
    Clock::time_point t0 = Clock::now();
    w.ok = exchange();
    w.wall = seconds(t0, Clock::now());
    w.cpu = processCpuSeconds() - c0;
    w.wakeups = voluntarySwitches() - v0;
    later.join();
    sim.setNoErrorReport(false);
    return w;
}

}  // namespace

void measureIdle(const Settings &s, std::vector<Row> &rows) {
    const double delay = s.quick ? 0.5 : 2.0;
    char what[160];
    std::snprintf(what, sizeof what, "idle, answer after %.1f s: CPU ms / wall ms", delay);

    dfsim::Simulator sim;
    sim.start();
    SerSetDevice(1, sim.device().c_str());
    Row lib;
    lib.measurement = what;
    lib.goal = "<= 0.005";
    if (DfInit(1, 9600, nullptr) != 0) {
        lib.valid = false;
        lib.note = "DfInit failed";
        rows.push_back(lib);
        return;
    }
    sim.clearRecord();
    df_LBCSHSTS(0);
    const std::string command = sim.received();
    Wait l = delayedAnswer(sim, delay, [] { return df_LBCSHSTS(0) == 0; });
    DfClose();

    Wait c;
    {
        MinimalClient client(sim.device());
        c = delayedAnswer(sim, delay, [&] { return client.exchange(command) == "0#Z"; });
    }

    lib.library = l.cpu * 1e3;
    lib.baseline = l.wall * 1e3;
    lib.ratio = l.cpu / l.wall;
    lib.valid = l.ok;
    if (!l.ok) lib.note = "the library's exchange failed";
    rows.push_back(lib);

    Row cli;
    cli.measurement = std::string(what) + ", minimal client";
    cli.library = c.cpu * 1e3;
    cli.baseline = c.wall * 1e3;
    cli.ratio = c.cpu / c.wall;
    cli.goal = "(reference)";
    cli.valid = c.ok;
    if (!c.ok) cli.note = "the minimal client's exchange failed";
    rows.push_back(cli);

    Row wk;
    wk.measurement = "idle: wake-ups in the wait (voluntary switches), lib vs client";
    wk.library = static_cast<double>(l.wakeups);
    wk.baseline = static_cast<double>(c.wakeups);
    wk.ratio = c.wakeups ? wk.library / wk.baseline : 0;
    wk.goal = "(reference)";
    wk.valid = l.ok && c.ok;
    rows.push_back(wk);
}

}  // namespace dfbench
