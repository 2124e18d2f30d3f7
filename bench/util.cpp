// util.cpp - clocks, scratch directories, ports and child programs for the
// measurements.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "bench.h"

namespace dfbench {

double seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// Sorts its own copy, so the caller's samples keep their order. An even count averages the two
// middle values: 1, 2, 3, 10 gives 2.5. No samples give 0.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double processCpuSeconds() {
    struct timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::string makeScratch() {
    const char *base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/dfbench.XXXXXX";
    // mkdtemp writes the name it made over the X's in tmpl. A failure gives an empty string, which
    // removeScratch ignores.
    if (mkdtemp(&tmpl[0]) == nullptr) return std::string();
    return tmpl;
}

void removeScratch(const std::string &dir) {
    if (dir.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

int freeLoopbackPort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    // The zeroed sin_port asks the kernel to choose a port; getsockname then reads which one it
    // bound. 0 means failure.
    if (fd >= 0 && bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<struct sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0) close(fd);
    return port;
}

pid_t startChild(const std::string &path, std::vector<std::string> args, int in, int out, int err) {
    // The pointers lead into args, this function's own copy, which outlives the fork. execv needs
    // the closing null, and args must begin with the program's name.
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        // ends with the benchmark (SIGTERM), whatever becomes of it
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl took effect, no death signal would ever come, so the
        // child leaves by itself.
        if (getppid() != parent) _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        close_range(3, ~0U, 0);
        // signals blocked or ignored here would be so in the child
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    // The three descriptors belong to this function and are closed in the parent even when fork
    // fails and -1 is returned. err may be the same descriptor as out, and is then closed once.
    close(in);
    close(out);
    if (err != out) close(err);
    return pid;
}

Row failed(const std::string &what, const std::string &why) {
    Row r;
    r.measurement = what;
    r.valid = false;
    r.note = why;
    return r;
}

}  // namespace dfbench
