/*
 * Starts and ends the servers that stand between a network client and a serial line, and reads
 * back the line settings of a pty. Ser2net picks a free port, writes a configuration for it, forks
 * the program and polls the kernel's socket table until the port listens; stop() must reap that
 * child before another attempt reuses pid_. ScriptedConverter instead plays its server on a thread
 * inside the test process, and a pipe ends that thread. Both bind to loopback only, on ports the
 * kernel chooses.
 */
#include "bridge.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace bridge {

using Clock = std::chrono::steady_clock;

const char *modeName(Mode m) { return m == Mode::Raw ? "raw" : "rfc2217"; }

std::string ser2netPath() {
    std::string dirs = getenv("PATH") ? getenv("PATH") : "";
    // The system directories come last, so a copy on PATH wins; an ordinary user's PATH often
    // lacks them.
    dirs += ":/usr/sbin:/sbin:/usr/local/sbin";
    std::stringstream ss(dirs);
    std::string dir;
    while (std::getline(ss, dir, ':')) {
        if (dir.empty()) continue;
        std::string p = dir + "/ser2net";
        if (access(p.c_str(), X_OK) == 0) return p;
    }
    return "";
}

static sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Binding to port 0 lets the kernel choose, and getsockname() then tells which port it was. The
// caller owns the descriptor; close-on-exec keeps it out of a ser2net started meanwhile.
int boundSocket(int *aPort) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        throw std::runtime_error(std::string("bind: ") + std::strerror(errno));
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    *aPort = ntohs(a.sin_port);
    return fd;
}

int freePort() {
    int port = 0;
    close(boundSocket(&port));
    return port;
}

// Whether something listens on 127.0.0.1:aPort, from the kernel's table of
// TCP sockets (a connection to find out would make ser2net open its device).
static bool listensOn(int aPort) {
    char want[32];
    snprintf(want, sizeof want, "0100007F:%04X", aPort);
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string slot, local, remote, state;
        f >> slot >> local >> remote >> state;
        if (local == want && state == "0A") return true;  // 0A: LISTEN
    }
    return false;
}

// ---- ser2net ----

Ser2net::Ser2net(Mode aMode, const std::string &aDevice, const std::string &aSerial) : mode_(aMode) {
    // A port taken by someone else between freePort() and ser2net's bind is
    // only a reason to take another.
    for (int attempt = 0; attempt < 3 && !listening_; ++attempt) {
        // An attempt that timed out leaves its child running, and it must go before start()
        // overwrites pid_. After a child that ended by itself pid_ is -1 and this does nothing.
        if (attempt > 0) stop();
        listening_ = start(aDevice, aSerial);
    }
}

Ser2net::~Ser2net() { stop(); }

bool Ser2net::start(const std::string &aDevice, const std::string &aSerial) {
    const std::string path = ser2netPath();
    if (path.empty()) return false;
    port_ = freePort();
    std::ostringstream c;
    c << "connection: &bridge\n"
      << "  accepter: " << (mode_ == Mode::Raw ? "" : "telnet(rfc2217),") << "tcp,127.0.0.1," << port_ << "\n"
      << "  connector: serialdev," << aDevice << "," << aSerial << ",local\n";
    config_ = c.str();
    const std::string configFile = dir_.file("ser2net.yaml");
    std::ofstream(configFile) << config_;
    const std::string logFile = dir_.file("ser2net.log");
    // Appending keeps the earlier attempts in the log. This also creates the file, which the child
    // opens without O_CREAT.
    std::ofstream(logFile, std::ios::app) << config_ << "----\n";
    const std::string pidFile = dir_.file("ser2net.pid");

    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the test
        int out = open(logFile.c_str(), O_WRONLY | O_APPEND);
        int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        // in the foreground, no UUCP lock files, the pid file of its own
        execl(path.c_str(), "ser2net", "-n", "-d", "-u", "-P", pidFile.c_str(), "-c", configFile.c_str(),
              (char *)nullptr);
        // Reached only when execl() fails. _exit() skips the exit handlers and stdio buffers
        // copied from the test process, and the parent sees the end through waitpid() below.
        _exit(127);
    }
    auto until = Clock::now() + 10s;
    while (Clock::now() < until) {
        if (listensOn(port_)) return true;
        int st;
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
            // The child is already reaped, so its number may be given to another process; -1 keeps
            // stop() from signalling that one.
            pid_ = -1;
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

std::string Ser2net::device() const {
    return std::string(mode_ == Mode::Raw ? "tcp" : "rfc2217") + ":127.0.0.1:" + std::to_string(port_);
}

std::string Ser2net::log() const { return dftest::readFile(dir_.file("ser2net.log")); }

void Ser2net::stop() {
    // Makes a second call harmless, and keeps kill() from getting -1, which would signal every
    // process the user may signal.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    auto until = Clock::now() + 5s;
    int st;
    while (waitpid(pid_, &st, WNOHANG) == 0) {
        if (Clock::now() >= until) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &st, 0);
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    pid_ = -1;
}

// ---- the scripted converter ----

ScriptedConverter::ScriptedConverter(const std::string &aGreeting, const std::string &aOnSettings) {
    listenFd_ = boundSocket(&port_);
    int p[2];
    if (listen(listenFd_, 4) != 0 || pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("listen");
    stopRead_ = p[0];
    stopWrite_ = p[1];
    // The thread starts last because run() uses the listening socket and the pipe at once.
    thread_ = std::thread([this, aGreeting, aOnSettings] { run(aGreeting, aOnSettings); });
}

ScriptedConverter::~ScriptedConverter() {
    if (write(stopWrite_, "x", 1) < 0) { /* a full pipe has woken the thread already */ }
    // The join comes before the closes, so that the thread never polls a descriptor that is closed
    // or reused.
    thread_.join();
    close(stopRead_);
    close(stopWrite_);
    close(listenFd_);
}

void ScriptedConverter::run(std::string aGreeting, std::string aOnSettings) {
    // SET-BAUDRATE as the client sends it: IAC SB COM-PORT-OPTION 1
    const std::string setBaud("\xff\xfa\x2c\x01", 4);
    int conn = -1;
    std::string got;
    bool answered = false;
    for (;;) {
        // One client is served at a time: while a connection is open it takes the listener's place
        // here, and further clients wait in the backlog.
        pollfd p[2] = {{stopRead_, POLLIN, 0}, {conn >= 0 ? conn : listenFd_, POLLIN, 0}};
        if (poll(p, 2, -1) < 0 && errno != EINTR) break;
        if (p[0].revents) break;
        if (!p[1].revents) continue;
        if (conn < 0) {
            conn = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            got.clear();
            answered = false;
            // MSG_NOSIGNAL turns a client that has already gone into an error return; SIGPIPE
            // would end the whole test process.
            if (conn >= 0 && !aGreeting.empty() && send(conn, aGreeting.data(), aGreeting.size(), MSG_NOSIGNAL) < 0) {
                close(conn);
                conn = -1;
            }
            continue;
        }
        char buf[256];
        ssize_t n = recv(conn, buf, sizeof buf, 0);
        if (n <= 0) {
            close(conn);
            conn = -1;
            continue;
        }
        // TCP may split the request, say ff fa in one read and 2c 01 in the next, so the search
        // runs over everything received on this connection.
        got.append(buf, (size_t)n);
        if (!answered && got.find(setBaud) != std::string::npos) {
            answered = true;
            if (!aOnSettings.empty() && send(conn, aOnSettings.data(), aOnSettings.size(), MSG_NOSIGNAL) < 0) {
                close(conn);
                conn = -1;
            }
        }
    }
    if (conn >= 0) close(conn);
}

// ---- termios ----

LineSettings settingsOf(int aPtyFd) {
    LineSettings s;
    termios t{};
    // On failure the defaults go back: speed 0, parity '?'.
    if (tcgetattr(aPtyFd, &t) != 0) return s;
    struct {
        speed_t code;
        unsigned baud;
    } speeds[] = {{B1200, 1200}, {B2400, 2400}, {B4800, 4800}, {B9600, 9600}, {B19200, 19200}, {B38400, 38400}, {B57600, 57600}, {B115200, 115200}};
    // cfgetospeed() returns a code, not bits per second, hence the table; a speed missing from it
    // leaves baud at 0.
    for (auto sp : speeds)
        if (cfgetospeed(&t) == sp.code) s.baud = sp.baud;
    switch (t.c_cflag & CSIZE) {
    case CS5: s.dataBits = 5; break;
    case CS6: s.dataBits = 6; break;
    case CS7: s.dataBits = 7; break;
    default: s.dataBits = 8; break;
    }
    // PARODD counts only while PARENB is set, so PARENB is tested first.
    s.parity = !(t.c_cflag & PARENB) ? 'n' : (t.c_cflag & PARODD) ? 'o' : 'e';
    s.stopBits = t.c_cflag & CSTOPB ? 2 : 1;
    s.rtscts = (t.c_cflag & CRTSCTS) != 0;
    s.xonxoff = (t.c_iflag & (IXON | IXOFF)) != 0;
    return s;
}

std::string describe(const LineSettings &s) {
    std::string d = std::to_string(s.baud) + " " + std::to_string(s.dataBits) + s.parity + std::to_string(s.stopBits);
    if (s.rtscts) d += " rtscts";
    if (s.xonxoff) d += " xonxoff";
    return d;
}

}  // namespace bridge
