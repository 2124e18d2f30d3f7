// dfserve.cpp - the service's process for the service rows (see dfserve.h).
#include "dfserve.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "bench.h"

namespace dfbench {

// The counter is incremented before use, so the first key in process 4711 for "budgets" is
// "dfbench-budgets-4711-1". It is shared by all values of what and is atomic, so threads calling
// at once still get different numbers.
std::string nextKey(const char *what) {
    static std::atomic<unsigned long> n{0};
    return std::string("dfbench-") + what + "-" + std::to_string(getpid()) + "-" + std::to_string(++n);
}

// Each line costs 1.00, so the sum is simply the line count: 10 lines give "10.00", which must
// stand alike in the cash payment and the total.
std::string receiptBody(int lines) {
    const std::string sum = std::to_string(lines) + ".00";
    std::string b = "{\"lines\":[";
    for (int i = 0; i < lines; ++i)
        b += std::string(i ? "," : "") + "{\"name\":\"Towar\",\"quantity\":\"1\",\"vat\":\"A\",\"price\":\"1.00\"}";
    return b + "],\"payments\":{\"cash\":\"" + sum + "\"},\"total\":\"" + sum + "\"}";
}

std::string DfserveProcess::program() {
    char self[PATH_MAX];
    // readlink writes no terminating zero, so the string below is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        std::string dir(self, static_cast<size_t>(n));
        dir = dir.substr(0, dir.rfind('/'));
        const std::string next = dir + "/dfserve";
        if (access(next.c_str(), X_OK) == 0) return next;
    }
#ifdef DFSERVE_BIN
    if (access(DFSERVE_BIN, X_OK) == 0) return DFSERVE_BIN;
#endif
    return std::string();
}

DfserveProcess::DfserveProcess(const Options &options, const std::string &dir) : dir_(dir) {
    const std::string prog = program();
    if (prog.empty()) {
        why_ = "dfserve is not built";
        return;
    }
    // Port 0 lets the kernel choose a free port; the number is learned from the program's output
    // further down.
    std::vector<std::string> args = {"dfserve", "--journal", journal(), "--listen", "127.0.0.1:0"};
    if (options.queueLimit || options.threads) {
        // the queue limit is a setting of the file only
        const std::string config = dir_ + "/dfserve.json";
        // The stream is closed at the end of this block, before the process that reads the file is
        // started.
        std::ofstream f(config);
        f << "{";
        // The separator stays empty until a first setting is written: threads alone gives
        // {"threads": 4}, both give {"queueLimit": 100, "threads": 4}.
        const char *sep = "";
        if (options.queueLimit) {
            f << "\"queueLimit\": " << options.queueLimit;
            sep = ", ";
        }
        if (options.threads) f << sep << "\"threads\": " << options.threads;
        f << "}\n";
        if (!f) {
            why_ = "cannot write the settings file";
            return;
        }
        args.push_back("--config");
        args.push_back(config);
    }
    for (const std::string &p : options.printers) {
        args.push_back("--printer");
        args.push_back(p);
    }
    args.insert(args.end(), options.more.begin(), options.more.end());
    // its standard output says where it listens (and carries what the
    // library echoes there); the log of its requests goes to its standard
    // error: both into files, so that nothing it writes ever waits for the
    // benchmark to read it
    const std::string outFile = dir_ + "/dfserve.out", errFile = dir_ + "/dfserve.err";
    int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out < 0 || err < 0 || in < 0) {
        // startChild closes these descriptors, but it is not reached here, so the ones that did
        // open are closed by hand.
        for (int fd : {out, err, in})
            if (fd >= 0) close(fd);
        why_ = "cannot create its output files";
        return;
    }

    pid_ = startChild(prog, args, in, out, err);
    if (pid_ < 0) {
        why_ = "cannot start dfserve (fork failed)";
        return;
    }

    const Clock::time_point until = Clock::now() + std::chrono::seconds(10);
    const std::string marker = "listening on http://127.0.0.1:";
    for (;;) {
        int status = 0;
        // Checked before the output is read, so an early exit is reported at once instead of after
        // 10 s. waitpid has reaped the child, so pid_ is cleared to keep stop() from signalling a
        // number the kernel may reuse. A death by signal 9 is shown as 137.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            why_ = "dfserve ended at its start (status " +
                   std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)) + ")";
            return;
        }
        std::ifstream f(outFile);
        std::stringstream text;
        text << f.rdbuf();
        const std::string t = text.str();
        size_t at = t.find(marker);
        // The file may be read while the line is half written. The slash after the port proves the
        // number is complete; without it, 43210 could be taken as 432.
        if (at != std::string::npos && t.find('/', at + marker.size()) != std::string::npos) {
            port_ = std::atoi(t.c_str() + at + marker.size());
            if (port_ > 0) return;
        }
        if (Clock::now() >= until) {
            why_ = "dfserve did not listen within 10 s";
            stop();
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

DfserveProcess::~DfserveProcess() { stop(); }

// Does nothing when no child is running, so the destructor may follow an explicit call or a failed
// start.
void DfserveProcess::stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    const Clock::time_point start = Clock::now();
    bool second = false;
    while (waitpid(pid_, &status, WNOHANG) != pid_) {
        const double waited = seconds(start, Clock::now());
        if (!second && waited >= 3) {
            kill(pid_, SIGTERM);  // a second signal: it ends at once
            second = true;
        } else if (waited >= 5) {
            kill(pid_, SIGKILL);
            // SIGKILL cannot be caught, so this wait may block; it reaps the child so that no
            // zombie remains.
            waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
}

// Returns -1 when the stat file cannot be read, as after stop(), when pid_ is -1.
double DfserveProcess::cpuSeconds() const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // the command's name is in parentheses and may hold spaces: the fields
    // are counted from after its closing one (field 3, the state, comes next)
    size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    // Skips the parenthesis and the space after it, so the first word read is field 3.
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
        if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
    }
    // Both values are in clock ticks: at 100 ticks per second, 200 + 50 gives 2.5 s.
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long DfserveProcess::statusKiB(const char *field) const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    // The colon makes the whole name match, not just a prefix of a longer one. strtol then skips
    // the blanks and stops at the unit: "VmRSS:   5120 kB" gives 5120.
    const std::string want = std::string(field) + ":";
    while (std::getline(f, line))
        if (line.compare(0, want.size(), want) == 0) return std::strtol(line.c_str() + want.size(), nullptr, 10);
    return -1;
}

}  // namespace dfbench
