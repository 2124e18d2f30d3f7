// turnaround.cpp - measurement 1: many short exchanges in error-handling
// mode 3 (a command without a reply, confirmed by its error report) against
// the simulator on an unpaced pty, the library against the minimal client on
// the same pty and the same simulator. Rounds of the two alternate, so that
// a slow moment of the machine falls on both.
#include "bench.h"
#include "client.h"
#include "df_lib.h"
#include "serial.h"
#include "sim.h"

namespace dfbench {

void measureTurnaround(const Settings &s, std::vector<Row> &rows) {
    const int rounds = s.quick ? 3 : 10;
    const int perRound = s.quick ? 200 : 1000;
    const int warm = 20;
    const std::string what = "turnaround, mode 3 \"0#t\" + \"0#Z\": us per exchange";

    dfsim::Simulator sim;
    sim.start();
    SerSetDevice(1, sim.device().c_str());

    // The link's own start puts the printer into mode 3; one exchange then
    // gives the exact bytes the minimal client is to send.
    if (DfInit(1, 9600, nullptr) != 0) {
        rows.push_back(failed(what, "DfInit failed"));
        return;
    }
    sim.clearRecord();
    int rc = df_LBCSHSTS(0);
    const std::string command = sim.received();
    DfClose();
    if (rc != 0 || command.empty()) {
        rows.push_back(failed(what, "df_LBCSHSTS failed with " + std::to_string(rc)));
        return;
    }

    std::vector<double> lib, cli, libCpu, cliCpu;
    for (int round = 0; round < rounds; ++round) {
        {
            MinimalClient client(sim.device());
            if (!client.ok()) {
                rows.push_back(failed(what, "the minimal client cannot open the pty"));
                return;
            }
            for (int i = 0; i < warm; ++i) client.exchange(command);
            double c0 = processCpuSeconds();
            Clock::time_point t0 = Clock::now();
            for (int i = 0; i < perRound; ++i) {
                if (client.exchange(command) != "0#Z") {
                    rows.push_back(failed(what, "the minimal client's exchange failed"));
                    return;
                }
            }
            cli.push_back(seconds(t0, Clock::now()) / perRound);
            cliCpu.push_back((processCpuSeconds() - c0) / perRound);
        }
        {
            if (DfInit(1, 9600, nullptr) != 0) {
                rows.push_back(failed(what, "DfInit failed"));
                return;
            }
            for (int i = 0; i < warm; ++i) df_LBCSHSTS(0);
            double c0 = processCpuSeconds();
            Clock::time_point t0 = Clock::now();
            for (int i = 0; i < perRound; ++i) {
                if ((rc = df_LBCSHSTS(0)) != 0) {
                    DfClose();
                    rows.push_back(failed(what, "df_LBCSHSTS failed with " + std::to_string(rc)));
                    return;
                }
            }
            lib.push_back(seconds(t0, Clock::now()) / perRound);
            libCpu.push_back((processCpuSeconds() - c0) / perRound);
            DfClose();
        }
        sim.clearRecord();
    }

    Row t;
    t.measurement = what;
    t.library = median(lib) * 1e6;
    t.baseline = median(cli) * 1e6;
    t.ratio = t.library / t.baseline;
    t.goal = "<= 1.25";
    rows.push_back(t);

    Row c;
    c.measurement = "turnaround: CPU us per exchange (whole process, simulator too)";
    c.library = median(libCpu) * 1e6;
    c.baseline = median(cliCpu) * 1e6;
    c.ratio = c.library / c.baseline;
    c.goal = "(reference)";
    rows.push_back(c);
}

}  // namespace dfbench
