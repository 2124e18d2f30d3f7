// dftest's console: a run in a real terminal (a pty on its standard input
// and output), signals on every way out, and a link that cannot be opened.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "prog_fixture.h"

extern char **environ;

namespace dftest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool sameTermios(const termios &a, const termios &b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
           cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

// dftest on a pseudo-terminal of its own, as in a terminal window. The test
// keeps the slave side open to read its settings before, during and after.
class PtyRun {
public:
    PtyRun(const std::string &device, const std::string &dir) {
        if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) return;
        fcntl(master_, F_SETFD, FD_CLOEXEC);
        fcntl(slave_, F_SETFD, FD_CLOEXEC);
        tcgetattr(slave_, &before);

        std::string com = "DF_COM1=" + device;
        std::vector<char *> env;
        for (char **e = environ; *e; ++e)
            if (strncmp(*e, "DF_COM", 6) != 0) env.push_back(*e);
        env.push_back(const_cast<char *>(com.c_str()));
        env.push_back(nullptr);
        char *argv[] = {const_cast<char *>("dftest"), nullptr};

        pid_ = fork();
        if (pid_ == 0) {
            setsid();
            ioctl(slave_, TIOCSCTTY, 0);
            dup2(slave_, 0);
            dup2(slave_, 1);
            dup2(slave_, 2);
            if (chdir(dir.c_str()) != 0) _exit(126);
            execve(DFTEST_BIN, argv, env.data());
            _exit(127);
        }
    }
    ~PtyRun() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) close(master_);
        if (slave_ >= 0) close(slave_);
    }
    bool started() const { return pid_ > 0; }

    // Reads the terminal's screen output until it holds needle after from.
    bool readUntil(const std::string &needle, size_t from = 0, std::chrono::seconds bound = 30s) {
        auto deadline = Clock::now() + bound;
        while (out.find(needle, from) == std::string::npos) {
            if (Clock::now() > deadline) return false;
            struct pollfd p = {master_, POLLIN, 0};
            if (poll(&p, 1, 50) > 0) {
                char buf[4096];
                ssize_t n = read(master_, buf, sizeof buf);
                if (n > 0) out.append(buf, static_cast<size_t>(n));
            }
        }
        return true;
    }
    void type(const std::string &keys) { ASSERT_EQ((ssize_t)keys.size(), write(master_, keys.data(), keys.size())); }
    termios now() {
        termios t{};
        tcgetattr(slave_, &t);
        return t;
    }
    // Exit status, or -1 when it did not end within the bound.
    int wait(std::chrono::seconds bound = 60s) {
        auto deadline = Clock::now() + bound;
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) != pid_) {
            if (Clock::now() > deadline) return -1;
            readUntil("\x01\x02", 0, 0s);  // keep the output drained
            std::this_thread::sleep_for(5ms);
        }
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    }

    termios before{};
    std::string out;

private:
    int master_ = -1, slave_ = -1;
    pid_t pid_ = -1;
    bool reaped_ = false;
};

const std::string kMainMenuOnTty =
    "Wybierz:\r\n1 - Logowanie\r\n2 - Odczyty informacji\r\n3 - Raporty\r\n4 - Transakcje\r\n"
    "0 - Zakonczenie pracy\r\n";
const std::string kClear = "\033[H\033[2J";

using ProgConsole = ProgTest;

TEST_F(ProgConsole, InATerminalKeysComeAtOnceWithoutEchoAndTheTerminalIsPutBack) {
    PtyRun t(sim->device(), tmp.path());
    ASSERT_TRUE(t.started());
    ASSERT_TRUE(t.readUntil(kMainMenuOnTty)) << t.out;
    EXPECT_NE(std::string::npos, t.out.find(kClear + kMainMenuOnTty)) << t.out;

    termios during = t.now();
    EXPECT_FALSE(during.c_lflag & ICANON);
    EXPECT_FALSE(during.c_lflag & ECHO);
    EXPECT_TRUE(during.c_lflag & ISIG);  // Ctrl-C still reaches the program
    EXPECT_EQ(1, during.c_cc[VMIN]);
    ASSERT_TRUE(t.before.c_lflag & ICANON);
    ASSERT_TRUE(t.before.c_lflag & ECHO);

    // One key, no Enter: the logging menu follows, and no echo of the key
    // comes before its cleared screen.
    size_t mark = t.out.size();
    t.type("1");
    ASSERT_TRUE(t.readUntil("0 - Powrot do glownego menu\r\n\r\n", mark)) << t.out;
    EXPECT_EQ(0u, t.out.compare(mark, kClear.size(), kClear)) << t.out.substr(mark);
    EXPECT_NE(std::string::npos, t.out.find("1 - Zalogowanie kasjera\r\n", mark));

    t.type("00");
    EXPECT_EQ(0, t.wait());
    EXPECT_TRUE(sameTermios(t.before, t.now()));
    EXPECT_NE(std::string::npos, readFile(tmp.file("LogFile.txt")).find("LOG END"));
}

TEST_F(ProgConsole, CtrlCInATerminalClosesTheLinkAndPutsTheTerminalBack) {
    PtyRun t(sim->device(), tmp.path());
    ASSERT_TRUE(t.started());
    ASSERT_TRUE(t.readUntil(kMainMenuOnTty)) << t.out;
    t.type("2");
    ASSERT_TRUE(t.readUntil("4 - Odczyt rekordow z pamieci fiskalnej\r\n")) << t.out;
    EXPECT_FALSE(t.now().c_lflag & ECHO);
    t.type("\x03");  // the terminal turns it into SIGINT for the program
    EXPECT_EQ(128 + SIGINT, t.wait());
    EXPECT_TRUE(sameTermios(t.before, t.now()));
    EXPECT_NE(std::string::npos, readFile(tmp.file("LogFile.txt")).find("LOG END"));
}

// Driven through a pipe: a signal while a key is awaited ends the program at
// once, with the link closed (the traffic log got its end line).
TEST_F(ProgConsole, SignalWhileWaitingForAKey) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        TempDir dir;
        DftestProcess p(sim->device(), dir.path());
        ASSERT_TRUE(p.waitOut("0 - Zakonczenie pracy\n", 30s)) << p.out();
        p.send("1");
        ASSERT_TRUE(p.waitOut("0 - Powrot do glownego menu\n", 30s)) << p.out();
        p.kill(sig);
        RunResult r = p.wait();
        ASSERT_FALSE(r.hung);
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(128 + sig, r.exitCode);
        EXPECT_NE(std::string::npos, readFile(dir.file("LogFile.txt")).find("LOG END"));
    }
}

// A signal during a library call takes effect when the call has come back:
// its result is not shown, the link is closed.
class ProgConsoleSlow : public ProgTest {
protected:
    ProgConsoleSlow() { simOptions.baud = 300; }
};

TEST_F(ProgConsoleSlow, SignalDuringALibraryCall) {
    DftestProcess p(sim->device(), tmp.path());
    ASSERT_TRUE(p.waitOut("0 - Zakonczenie pracy\n", 30s)) << p.out();
    p.send("21");
    ASSERT_TRUE(p.waitOut("Sekwencja: LBSENDCK\n", 30s)) << p.out();
    p.kill(SIGTERM);
    RunResult r = p.wait();
    ASSERT_FALSE(r.hung);
    EXPECT_EQ(128 + SIGTERM, r.exitCode);
    EXPECT_EQ((std::vector<std::string>{"0#c"}), commands());
    size_t at = r.out.find("Sekwencja: LBSENDCK\n");
    EXPECT_EQ(std::string::npos, r.out.find("Wykonano.", at)) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("Nacisnij dowolny klawisz", at)) << r.out;
    EXPECT_NE(std::string::npos, readFile(tmp.file("LogFile.txt")).find("LOG END"));
}

// Against a silent printer a call can last long; a second signal ends the
// program without waiting for it (so the link is not closed).
TEST_F(ProgConsole, SecondSignalEndsAtOnce) {
    DftestProcess p(sim->device(), tmp.path());
    ASSERT_TRUE(p.waitOut("0 - Zakonczenie pracy\n", 30s)) << p.out();
    sim->setSilent(true);
    p.send("21");
    ASSERT_TRUE(p.waitOut("Sekwencja: LBSENDCK\n", 30s)) << p.out();
    p.kill(SIGINT);
    std::this_thread::sleep_for(200ms);
    p.kill(SIGINT);
    RunResult r = p.wait();
    ASSERT_FALSE(r.hung);
    EXPECT_EQ(128 + SIGINT, r.exitCode);
    EXPECT_EQ(std::string::npos, r.out.find("Wykonano.")) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("Operacja zakonczyla")) << r.out;
    EXPECT_EQ(std::string::npos, readFile(tmp.file("LogFile.txt")).find("LOG END"));
}

TEST_F(ProgConsole, LinkThatCannotBeOpened) {
    RunResult r = runDftest(tmp.file("no-such-device"), tmp.path(), "1");
    ASSERT_FALSE(r.hung);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(255, r.exitCode);  // -1
    EXPECT_EQ("\nBlad: DfInit. Problem z otwarciem/konfiguracja portu lub konfiguracja drukarki "
              "...\n\n",
              r.out);
    EXPECT_TRUE(sim->texts().empty());
}

}  // namespace
}  // namespace dftest
