// wine.cpp - the "windows" row: a 10-line receipt on a paced 9600 bit/s
// line, the Windows library under Wine over COM5 against the Linux library,
// both on one simulated printer. Wine maps COM5 to the simulator's pty
// (HKLM\Software\Wine\Ports); the simulator paces both ways (paceInput), as
// a real line does. Each side is the same program (bench/windows_receipt.cpp,
// built for Linux here and for Windows in the Windows build given with
// --windows DIR), which prints the receipt's own time; each side's median
// is taken. The library's trace goes to a file on both sides, as a till's
// log would: Wine takes /dev/null for a device and passes every line
// written to it through its server.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "bench.h"
#include "sim.h"

namespace dfbench {

namespace {

const char kWhat[] = "a 10-line receipt, paced 9600 both ways: Windows under Wine over COM5 ms / Linux ms";

// The program called aName on the PATH ("" when there is none).
std::string onPath(const char *aName) {
    const char *path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t at = 0;
    while (at <= dirs.size()) {
        size_t end = dirs.find(':', at);
        if (end == std::string::npos) end = dirs.size();
        std::string f = dirs.substr(at, end - at) + "/" + aName;
        if (end > at && access(f.c_str(), X_OK) == 0) return f;
        at = end + 1;
    }
    return "";
}

// Runs a program to its end (at most aBound seconds), its output to aOut
// and its errors to aErr: its exit status, or -1.
int run(const std::string &aPath, const std::vector<std::string> &aArgs, const std::string &aOut,
        const std::string &aErr, double aBound = 120) {
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int out = open(aOut.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    int err = open(aErr.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (in < 0 || out < 0 || err < 0) {
        for (int fd : {in, out, err})
            if (fd >= 0) close(fd);
        return -1;
    }
    const pid_t pid = startChild(aPath, aArgs, in, out, err);
    if (pid < 0) return -1;
    const Clock::time_point start = Clock::now();
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) != pid) {
        if (seconds(start, Clock::now()) > aBound) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The receipt times a side's runs printed, one a line.
std::vector<double> times(const std::string &aFile) {
    std::vector<double> v;
    std::ifstream f(aFile);
    for (double ms; f >> ms;) v.push_back(ms);
    return v;
}

}  // namespace

void measureWindows(const Settings &s, std::vector<Row> &rows) {
    if (s.windowsBuild.empty()) {
        rows.push_back(failed(kWhat, "no Windows build given (--windows DIR)"));
        return;
    }
    const std::string exe = s.windowsBuild + "/windows_receipt.exe", wine = onPath("wine"),
                      wineserver = onPath("wineserver");
    if (access(exe.c_str(), R_OK) != 0 || access((s.windowsBuild + "/dflib.dll").c_str(), R_OK) != 0) {
        rows.push_back(failed(kWhat, "no windows_receipt.exe and dflib.dll in " + s.windowsBuild));
        return;
    }
    if (wine.empty() || wineserver.empty()) {
        rows.push_back(failed(kWhat, "Wine is not installed"));
        return;
    }
    const std::string dir = makeScratch();
    if (dir.empty()) {
        rows.push_back(failed(kWhat, "no scratch directory"));
        return;
    }
    const std::string prefix = dir + "/wine", log = dir + "/wine.log";
    setenv("WINEPREFIX", prefix.c_str(), 1);
    setenv("WINEDEBUG", "-all", 1);
    auto serverDown = [&] {
        run(wineserver, {"wineserver", "-k"}, log, log);
        run(wineserver, {"wineserver", "-w"}, log, log);
    };

    dfsim::Options opt;
    opt.baud = 9600;
    opt.paceInput = true;
    dfsim::Simulator sim(opt);
    sim.start();
    const int runs = s.quick ? 3 : 9;
    std::string why;
    std::fprintf(s.err, "dfbench: the receipt under Wine over COM5 (%d runs a side)...\n", runs);
    // the prefix, COM5 mapped to the pty, and the server again so that it
    // reads the mapping; a first run lets Wine's own services settle
    if (run(wine, {"wine", "reg", "add", "HKLM\\Software\\Wine\\Ports", "/v", "COM5", "/d", sim.device(), "/f"},
            log, log, 300) != 0)
        why = "Wine did not take the COM5 mapping";
    serverDown();
    // the Linux side first: wineserver opens the pty for its clients and so
    // takes it as its own session's terminal, which the Linux library then
    // rightly refuses until wineserver has ended
    for (int i = 0; why.empty() && i < runs; ++i)
        if (run(DFBENCH_RECEIPT_BIN, {"windows_receipt", sim.device(), "10"}, dir + "/lin.t", dir + "/lin.err") != 0)
            why = "the Linux receipt failed";
    if (why.empty()) run(wine, {"wine", exe, "COM5", "10"}, dir + "/settle.t", dir + "/win.err", 300);
    for (int i = 0; why.empty() && i < runs; ++i)
        if (run(wine, {"wine", exe, "COM5", "10"}, dir + "/win.t", dir + "/win.err") != 0)
            why = "the receipt under Wine failed";
    serverDown();
    unsetenv("WINEPREFIX");
    unsetenv("WINEDEBUG");
    const std::vector<double> lin = times(dir + "/lin.t"), win = times(dir + "/win.t");
    removeScratch(dir);
    if (why.empty() && (lin.size() != (size_t)runs || win.size() != (size_t)runs)) why = "a run printed no time";
    if (!why.empty()) {
        rows.push_back(failed(kWhat, why));
        return;
    }
    Row r;
    r.measurement = kWhat;
    r.library = median(win);
    r.baseline = median(lin);
    r.ratio = r.library / r.baseline;
    r.goal = "<= 1.03";
    rows.push_back(r);
}

}  // namespace dfbench
