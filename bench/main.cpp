// main.cpp - dfbench: measures the driver library against baselines taken in
// the same run and prints one row per measurement (measurement, library,
// baseline, ratio, goal) and the machine it ran on. It reports; it asserts
// nothing, and its exit status says only whether it could run.
//
//   dfbench           the full run (about two minutes)
//   dfbench --quick   a short run for CI (a few seconds)
//   dfbench --json    the rows as a JSON array
//   dfbench --only NAME   one measurement: turnaround, idle, paced, log,
//                         simpace, handles, handle, net, service, mqtt or
//                         budgets;
//                         or fleet, run by name only (root, a minute or two)
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench.h"
#include "cli.h"
#include "mqtt.h"
#include "service.h"

namespace {

using dfbench::Row;

std::string cpuModel() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 10, "model name") == 0 || line.compare(0, 9, "Processor") == 0) {
            size_t colon = line.find(':');
            if (colon != std::string::npos) {
                size_t start = line.find_first_not_of(" \t", colon + 1);
                return start == std::string::npos ? std::string() : line.substr(start);
            }
        }
    }
    return "unknown";
}

std::string machine() {
    struct utsname u;
    std::string kernel = uname(&u) == 0 ? std::string(u.sysname) + " " + u.release + " " + u.machine : "unknown";
    return "CPU " + cpuModel() + ", " + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + " cores, kernel " +
           kernel;
}

std::string number(double v) {
    char b[32];
    if (v != 0 && std::fabs(v) < 0.01)
        std::snprintf(b, sizeof b, "%.5f", v);
    else if (std::fabs(v) < 100)
        std::snprintf(b, sizeof b, "%.3f", v);
    else
        std::snprintf(b, sizeof b, "%.1f", v);
    return b;
}

std::string jsonString(const std::string &s) {
    std::string o = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            o += '\\';
            o += static_cast<char>(c);
        } else if (c < 0x20) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", c);
            o += b;
        } else {
            o += static_cast<char>(c);
        }
    }
    return o + "\"";
}

void printTable(FILE *out, const std::vector<Row> &rows, bool quick) {
    std::fprintf(out, "dfbench%s: the driver library against baselines measured in the same run\n",
                 quick ? " --quick" : "");
    std::fprintf(out, "machine: %s\n\n", machine().c_str());
    size_t w = 11;
    for (const Row &r : rows) w = std::max(w, r.measurement.size());
    std::fprintf(out, "%-*s %12s %12s %9s  %s\n", static_cast<int>(w), "measurement", "library", "baseline",
                 "ratio", "goal");
    for (const Row &r : rows) {
        if (r.valid)
            std::fprintf(out, "%-*s %12s %12s %9s  %s\n", static_cast<int>(w), r.measurement.c_str(),
                         number(r.library).c_str(), number(r.baseline).c_str(), number(r.ratio).c_str(),
                         r.goal.c_str());
        else
            std::fprintf(out, "%-*s %12s %12s %9s  %s (not measured: %s)\n", static_cast<int>(w),
                         r.measurement.c_str(), "-", "-", "-", r.goal.c_str(), r.note.c_str());
    }
}

void printJson(FILE *out, const std::vector<Row> &rows) {
    std::fprintf(out, "[\n");
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row &r = rows[i];
        std::string m = r.valid ? r.measurement : r.measurement + " (not measured: " + r.note + ")";
        auto val = [&](double v) { return r.valid ? number(v) : std::string("null"); };
        std::fprintf(out, "  {\"measurement\": %s, \"library\": %s, \"baseline\": %s, \"ratio\": %s, \"goal\": %s}%s\n",
                     jsonString(m).c_str(), val(r.library).c_str(), val(r.baseline).c_str(),
                     val(r.ratio).c_str(), jsonString(r.goal).c_str(), i + 1 < rows.size() ? "," : "");
    }
    std::fprintf(out, "]\n");
}

}  // namespace

int main(int argc, char **argv) {
    const struct {
        const char *name;
        void (*run)(const dfbench::Settings &, std::vector<Row> &);
        bool byNameOnly = false;  // not in the full run nor in --quick: --only NAME
    } measurements[] = {{"turnaround", dfbench::measureTurnaround},
                        {"idle", dfbench::measureIdle},
                        {"paced", dfbench::measurePacedLine},
                        {"log", dfbench::measureTrafficLog},
                        {"simpace", dfbench::measureSimPace},
                        {"handles", dfbench::measureHandles},
                        {"handle", dfbench::measureHandleCall},
                        {"net", dfbench::measureNet},
                        {"service", dfbench::measureService},
                        {"mqtt", dfbench::measureMqtt},
                        {"budgets", dfbench::measureBudgets},
                        {"windows", dfbench::measureWindows, true},
                        {"fleet", dfbench::measureFleet, true}};

    dfbench::Settings s;
    bool json = false;
    std::string only;
    dfcli::CommandLine cli("dfbench", "usage: dfbench [--quick] [--json] [--only NAME] [--windows DIR]",
                           "Measures the driver library against baselines taken in the same run and\n"
                           "prints one row per measurement (measurement, library, baseline, ratio,\n"
                           "goal) and the machine it ran on. The full run takes about two minutes.");
    cli.app.footer("The rows are described in docs/benchmark.md. Exit status: 0 the run was made,\n"
                   "1 it could not run, 2 the arguments are wrong.");
    cli.app.add_flag("--quick", s.quick, "a short run for CI (a few seconds)");
    cli.app.add_flag("--json", json, "the rows as a JSON array");
    cli.app.add_option("--windows", s.windowsBuild,
                       "the Windows build (its windows_receipt.exe and dflib.dll)\nfor the windows row, "
                       "which is then in the run too")
        ->type_name("DIR")
        ->check(dfcli::valueCheck(
            [](const std::string &v) {
                struct stat st;
                return stat(v.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
            },
            "a directory that exists"));
    cli.app.add_option("--only", only,
                       "only this measurement: turnaround, idle, paced, log,\nsimpace, handles, handle, net, service, "
                       "mqtt, budgets;\nor fleet (by name only: needs root, a minute or two);\nor windows (by name or with --windows)")
        ->type_name("NAME")
        ->check(dfcli::valueCheck(
            [&measurements](const std::string &v) {
                for (const auto &m : measurements)
                    if (v == m.name) return true;
                return false;
            },
            "a measurement (turnaround, idle, paced, log, simpace, handles, handle, net, service, mqtt, "
            "budgets, fleet or windows)"));
    if (int status = cli.parse(argc, argv); status >= 0) return status;

    // The simulator and the line pace characters with timed waits, and their
    // threads inherit this thread's timer slack: the default 50 us would make
    // characters late. The library's waits are woken by events, not timers.
    prctl(PR_SET_TIMERSLACK, 1UL);
    signal(SIGPIPE, SIG_IGN);

    // The library traces to stderr and echoes the line to stdout; on a
    // terminal that would dominate every time measured. Both go to /dev/null
    // for the run; the results go to the saved descriptors.
    fflush(stdout);
    fflush(stderr);
    int outFd = dup(1), errFd = dup(2), null = open("/dev/null", O_WRONLY);
    if (outFd < 0 || errFd < 0 || null < 0) {
        std::perror("dfbench");
        return 1;
    }
    FILE *out = fdopen(outFd, "w");
    s.err = fdopen(errFd, "w");
    setvbuf(s.err, nullptr, _IONBF, 0);
    dup2(null, 1);
    dup2(null, 2);
    close(null);

    std::vector<Row> rows;
    try {
        for (const auto &m : measurements)
            if (only.empty() ? !m.byNameOnly || (m.run == dfbench::measureWindows && !s.windowsBuild.empty())
                             : only == m.name)
                m.run(s, rows);
    } catch (const std::exception &e) {
        std::fprintf(s.err, "dfbench: %s\n", e.what());
        return 1;
    }

    if (json)
        printJson(out, rows);
    else
        printTable(out, rows, s.quick);
    std::fclose(out);
    return 0;
}
