// ser2net.cpp - ser2net started and stopped by the benchmark (see ser2net.h).
#include "ser2net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "bench.h"

namespace dfbench {

namespace {

// Ports the kernel hands out as free on 127.0.0.1, all held at once so that
// they differ, then let go for ser2net to take.
std::vector<int> freePorts(size_t n) {
    std::vector<int> fds, ports;
    for (size_t i = 0; i < n; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) break;
        fds.push_back(fd);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        socklen_t len = sizeof a;
        if (bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0 ||
            getsockname(fd, reinterpret_cast<struct sockaddr *>(&a), &len) != 0)
            break;
        ports.push_back(ntohs(a.sin_port));
    }
    for (int fd : fds) close(fd);
    if (ports.size() != n) ports.clear();
    return ports;
}

// The TCP ports that listen on 127.0.0.1, as the kernel lists them.
std::set<int> listening() {
    std::set<int> ports;
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string slot, local, remote, state;
        f >> slot >> local >> remote >> state;
        if (state != "0A" || local.compare(0, 9, "0100007F:") != 0) continue;
        ports.insert(static_cast<int>(std::strtol(local.c_str() + 9, nullptr, 16)));
    }
    return ports;
}

}  // namespace

std::string Ser2net::program() {
    std::vector<std::string> dirs;
    if (const char *path = getenv("PATH")) {
        std::string p = path;
        size_t at = 0;
        while (at <= p.size()) {
            size_t colon = p.find(':', at);
            if (colon == std::string::npos) colon = p.size();
            if (colon > at) dirs.push_back(p.substr(at, colon - at));
            at = colon + 1;
        }
    }
    // a system program, not always on the PATH of an ordinary user
    for (const char *d : {"/usr/sbin", "/usr/local/sbin", "/sbin"}) dirs.push_back(d);
    for (const std::string &d : dirs) {
        std::string f = d + "/ser2net";
        if (access(f.c_str(), X_OK) == 0) return f;
    }
    return std::string();
}

Ser2net::Ser2net(const std::vector<Port> &ports) : ports_(ports) {
    const std::string prog = program();
    if (prog.empty()) {
        why_ = "ser2net is not installed";
        return;
    }
    numbers_ = freePorts(ports.size());
    if (numbers_.empty()) {
        why_ = "no free port on 127.0.0.1";
        return;
    }
    dir_ = makeScratch();
    if (dir_.empty()) {
        why_ = "no scratch directory";
        return;
    }
    // Each port opens its device when a connection comes and closes it when
    // the connection ends; no banner (its text would reach the library as
    // the printer's), and a new connection takes the device over from an
    // old one that was left.
    const std::string config = dir_ + "/ser2net.yaml";
    {
        std::ofstream f(config);
        f << "%YAML 1.1\n---\n";
        for (size_t i = 0; i < ports.size(); ++i) {
            const Port &p = ports[i];
            const char *tcp = p.interactive ? "tcp(nodelay)" : "tcp";
            f << "connection: &bench" << i << "\n"
              << "  accepter: " << (p.rfc2217 ? "telnet(rfc2217)," : "") << tcp << ",127.0.0.1," << numbers_[i]
              << "\n"
              << "  enable: on\n"
              << "  options:\n"
              << "    kickolduser: true\n"
              << (p.interactive ? "    chardelay: false\n" : "")
              << "  connector: serialdev," << p.device << "," << p.baud << "n81,local\n";
        }
        if (!f) {
            why_ = "cannot write the configuration file";
            return;
        }
    }

    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) {
        why_ = "cannot start ser2net (fork failed)";
        return;
    }
    if (pid_ == 0) {
        // ends with the benchmark, whatever becomes of it
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(127);
        // -n: in the foreground (its pid is this one), -u: no UUCP lock files
        execl(prog.c_str(), "ser2net", "-n", "-u", "-c", config.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }

    Clock::time_point until = Clock::now() + std::chrono::seconds(5);
    for (;;) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            why_ = "ser2net ended at its start (status " +
                   std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)) + ")";
            return;
        }
        std::set<int> up = listening();
        bool all = true;
        for (int n : numbers_) all = all && up.count(n);
        if (all) return;
        if (Clock::now() >= until) {
            why_ = "ser2net did not listen within 5 s";
            stop();
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

Ser2net::~Ser2net() {
    stop();
    removeScratch(dir_);
}

void Ser2net::stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    Clock::time_point until = Clock::now() + std::chrono::seconds(3);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) != pid_) {
        if (Clock::now() >= until) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
}

std::string Ser2net::address(size_t i) const {
    if (i >= numbers_.size()) return std::string();
    return std::string(ports_[i].rfc2217 ? "rfc2217:" : "tcp:") + "127.0.0.1:" + std::to_string(numbers_[i]);
}

}  // namespace dfbench
