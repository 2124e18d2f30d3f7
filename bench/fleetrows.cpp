// fleetrows.cpp - the fleet's rows: dfbench runs bench/fleet/fleet.py
// --bench (the fleet in network namespaces: it needs root and Mosquitto)
// with this build's dfserve and dffleet, and takes the rows it writes. Only
// by name (--only fleet): it changes the machine's namespaces for a minute
// and more, which a plain benchmark run should not do.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "dfserve.h"
#include "mqtt.h"

#ifdef DFBENCH_FLEET_SCRIPT
#include <nlohmann/json.hpp>
#endif

namespace dfbench {

namespace {

constexpr int kSites = 10;

void notMeasured(std::vector<Row> &rows, const std::string &why) {
    const std::string n = std::to_string(kSites);
    const struct {
        std::string what, goal;
    } each[] = {{"fleet, " + n + " sites, calm: publish to done p50 s / one site alone", "(reference)"},
                {"fleet, " + n + " sites, calm: publish to done p99 s / one site alone", "(reference)"},
                {"fleet, " + n + " sites, every job published at once: jobs/s / " + n + " x one site alone",
                 ">= 0.9"}};
    for (const auto &e : each) {
        Row r = failed(e.what, why);
        r.goal = e.goal;
        rows.push_back(r);
    }
}

#ifdef DFBENCH_FLEET_SCRIPT
// The last line of a file that is not empty (what the script said last).
std::string lastLine(const std::string &file) {
    std::ifstream f(file);
    std::string line, last;
    while (std::getline(f, line))
        if (!line.empty()) last = line;
    return last;
}
#endif

}  // namespace

void measureFleet(const Settings &s, std::vector<Row> &rows) {
    (void)s;
#ifndef DFBENCH_FLEET_SCRIPT
    notMeasured(rows, "dfbench was built without dffleet (libmosquitto, nlohmann-json)");
#else
    if (geteuid() != 0) {
        notMeasured(rows, "needs root (network namespaces)");
        return;
    }
    const std::string script = DFBENCH_FLEET_SCRIPT, dfserve = DfserveProcess::program();
    if (access(script.c_str(), X_OK) != 0) {
        notMeasured(rows, "the fleet script is not where the build found it");
        return;
    }
    if (dfserve.empty() || access(DFFLEET_BIN, X_OK) != 0) {
        notMeasured(rows, "dfserve or dffleet is not built");
        return;
    }
    const std::string dir = makeScratch();
    if (dir.empty()) {
        notMeasured(rows, "no scratch directory");
        return;
    }
    const std::string json = dir + "/fleet.json", logFile = dir + "/fleet.log";
    std::vector<std::string> args = {script, "--bench", "--sites", std::to_string(kSites), "--dfserve", dfserve,
                                     "--dffleet", DFFLEET_BIN, "--json", json};
    int out = open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out < 0 || in < 0) {
        for (int fd : {out, in})
            if (fd >= 0) close(fd);
        removeScratch(dir);
        notMeasured(rows, "cannot create the fleet's log");
        return;
    }
    // the script takes its fleet down on SIGTERM, also when dfbench dies
    const pid_t pid = startChild(script, args, in, out, out);
    if (pid < 0) {
        removeScratch(dir);
        notMeasured(rows, "cannot start the fleet script (fork failed)");
        return;
    }
    std::fprintf(s.err, "dfbench: the fleet (%d sites, four runs, a minute or two)...\n", kSites);
    // four runs of about 20 s each and their set-up; 10 minutes is a hang
    int status = 0;
    const Clock::time_point start = Clock::now();
    bool signalled = false;
    while (waitpid(pid, &status, WNOHANG) != pid) {
        const double waited = seconds(start, Clock::now());
        if (!signalled && waited > 600) {
            kill(pid, SIGTERM);
            signalled = true;
        } else if (waited > 660) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (code != 0) {
        const std::string last = lastLine(logFile);
        notMeasured(rows, "fleet.py ended with status " + std::to_string(code) + (last.empty() ? "" : ": " + last));
        removeScratch(dir);
        return;
    }
    try {
        std::ifstream f(json);
        const nlohmann::json j = nlohmann::json::parse(f);
        for (const auto &r : j.at("rows")) {
            Row row;
            row.measurement = r.at("measurement").get<std::string>();
            row.goal = r.at("goal").get<std::string>();
            if (r.at("library").is_null() || r.at("baseline").is_null() || r.at("ratio").is_null()) {
                row.valid = false;
                row.note = "no figure for the one site alone";
            } else {
                row.library = r.at("library").get<double>();
                row.baseline = r.at("baseline").get<double>();
                row.ratio = r.at("ratio").get<double>();
            }
            rows.push_back(row);
        }
    } catch (const std::exception &e) {
        notMeasured(rows, std::string("the fleet's rows cannot be read: ") + e.what());
    }
    removeScratch(dir);
#endif
}

}  // namespace dfbench
