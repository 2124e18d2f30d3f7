// bench.h - what the parts of dfbench share: the result rows, the run's
// settings, clocks, and the measurements that main() runs in turn.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace dfbench {

using Clock = std::chrono::steady_clock;

// One line of the table. A measurement that could not be taken has valid
// false and says why in note.
struct Row {
    std::string measurement;
    double library = 0;
    double baseline = 0;
    double ratio = 0;
    std::string goal;
    bool valid = true;
    std::string note;
};

struct Settings {
    bool quick = false;
    FILE *err = stderr;  // where the benchmark's own complaints go (the real stderr)
    std::string windowsBuild;  // --windows DIR: the Windows build of the "windows" row
};

// A row for a measurement that could not be taken, and why.
Row failed(const std::string &what, const std::string &why);

double seconds(Clock::time_point a, Clock::time_point b);
double median(std::vector<double> v);
double processCpuSeconds();
// A fresh private directory for log files, removed by removeScratch.
std::string makeScratch();
void removeScratch(const std::string &dir);
// A port on 127.0.0.1 that was free a moment ago (0: none found).
int freeLoopbackPort();
// Starts the program at path with argv args, its standard input, output and
// error on in, out and err (closed here, in the benchmark), nothing else
// open, the signals as by default, and SIGTERM when the benchmark ends: its
// pid, or -1 when fork failed.
pid_t startChild(const std::string &path, std::vector<std::string> args, int in, int out, int err);

// Each measurement appends its rows; each builds its own simulator, so the
// measurements do not depend on one another.
void measureTurnaround(const Settings &s, std::vector<Row> &rows);
void measureIdle(const Settings &s, std::vector<Row> &rows);
void measurePacedLine(const Settings &s, std::vector<Row> &rows);
void measureTrafficLog(const Settings &s, std::vector<Row> &rows);
void measureSimPace(const Settings &s, std::vector<Row> &rows);
void measureHandles(const Settings &s, std::vector<Row> &rows);
void measureHandleCall(const Settings &s, std::vector<Row> &rows);
void measureNet(const Settings &s, std::vector<Row> &rows);
void measureBudgets(const Settings &s, std::vector<Row> &rows);  // budgets.cpp: the service's doubts settled
void measureWindows(const Settings &s, std::vector<Row> &rows);  // wine.cpp: under Wine with --windows DIR

}  // namespace dfbench
