// A name that the printer's device had, taken by something that is not the
// printer: somebody's terminal (a pty that is a session's controlling
// terminal, as a new shell or tmux pane gets the freed /dev/pts/N) or
// another USB device. The library leaves it exactly as it found it, at the
// first open and at every reopen, says so once, and takes the printer back
// when it is there again. The name is a link the test points (see
// device_faults_test.cpp); the identity of a device comes from the test.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "df_lib.h"
#include "faults.h"
#include "identity.h"
#include "serial_internal.h"

namespace faults {
namespace {

void pointLink(const std::string &aLink, const std::string &aTarget) {
    std::string tmp = aLink + ".new";
    unlink(tmp.c_str());
    ASSERT_EQ(0, symlink(aTarget.c_str(), tmp.c_str()));
    ASSERT_EQ(0, rename(tmp.c_str(), aLink.c_str()));
}

size_t count(const std::string &aText, const std::string &aWhat) {
    size_t n = 0;
    for (size_t at = aText.find(aWhat); at != std::string::npos; at = aText.find(aWhat, at + 1)) ++n;
    return n;
}

// A pty that is the controlling terminal of a session of its own: a child
// that became a session leader and opened it, as a shell's terminal is.
class SessionTerminal {
public:
    SessionTerminal() {
        if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) return;
        name_ = ttyname(slave_);
        // cooked, as a shell's terminal is; what it is now is what it must stay
        struct termios t;
        tcgetattr(slave_, &t);
        t.c_lflag |= ICANON | ECHO | ISIG;
        cfsetospeed(&t, B38400);
        cfsetispeed(&t, B38400);
        tcsetattr(slave_, TCSANOW, &t);
        tcgetattr(slave_, &before_);
        int ready[2];
        if (pipe(ready) != 0) return;
        child_ = fork();
        if (child_ == 0) {
            close(ready[0]);
            setsid();
            int fd = open(name_.c_str(), O_RDWR);  // a session leader's first terminal becomes its own
            char ok = fd >= 0 && ioctl(fd, TIOCSCTTY, 0) == 0 ? 'y' : 'n';
            if (write(ready[1], &ok, 1) != 1) _exit(1);
            for (;;) pause();
        }
        close(ready[1]);
        char ok = 0;
        if (child_ > 0 && read(ready[0], &ok, 1) == 1 && ok == 'y') ready_ = true;
        close(ready[0]);
        fcntl(master_, F_SETFL, O_NONBLOCK);
    }
    ~SessionTerminal() {
        if (child_ > 0) {
            kill(child_, SIGKILL);
            waitpid(child_, nullptr, 0);
        }
        if (slave_ >= 0) close(slave_);
        if (master_ >= 0) close(master_);
    }
    bool ready() const { return ready_; }
    const std::string &name() const { return name_; }
    // Its settings as they were made, and nothing was written into it.
    void expectUntouched() const {
        struct termios now;
        ASSERT_EQ(0, tcgetattr(slave_, &now));
        EXPECT_EQ(before_.c_iflag, now.c_iflag);
        EXPECT_EQ(before_.c_oflag, now.c_oflag);
        EXPECT_EQ(before_.c_cflag, now.c_cflag);
        EXPECT_EQ(before_.c_lflag, now.c_lflag);
        EXPECT_EQ(0, memcmp(before_.c_cc, now.c_cc, sizeof now.c_cc));
        EXPECT_EQ(cfgetospeed(&before_), cfgetospeed(&now));
        char buf[64];
        EXPECT_EQ(-1, read(master_, buf, sizeof buf)) << "the library wrote into somebody's terminal";
        int excl = 0;
        if (ioctl(slave_, TIOCGEXCL, &excl) == 0) {
            EXPECT_EQ(0, excl) << "the terminal was left exclusive";
        }
    }

private:
    int master_ = -1, slave_ = -1;
    pid_t child_ = -1;
    bool ready_ = false;
    std::string name_;
    struct termios before_ = {};
};

// Opened under a name that is somebody's terminal: refused, untouched.
TEST_F(FaultTest, ATerminalOfAnotherSessionIsNotOpened) {
    SessionTerminal term;
    ASSERT_TRUE(term.ready());
    std::string link = tmp.file("printer");
    pointLink(link, term.name());
    ASSERT_EQ(0, SerSetDevice(1, link.c_str()));
    dftest::StdCapture cap;
    EXPECT_EQ(-1, DfInit(1, 9600, nullptr));
    DfPrinter *p = nullptr;
    EXPECT_EQ(-1, DfOpen(link.c_str(), 9600, nullptr, &p));
    cap.stop();
    EXPECT_EQ(2u, count(cap.err(), "Error: " + link + " is the terminal of another session; not taken\n"))
        << cap.err();
    term.expectUntouched();
}

// The printer's pty goes; the name comes back as somebody's terminal. The
// reopens leave it alone and say so once; when a printer is under the name
// again, it is reopened as after any restart.
TEST_F(FaultTest, ATerminalThatTakesThePrintersNameIsLeftAsItWas) {
    std::string link = tmp.file("printer");
    pointLink(link, sim->device());
    ASSERT_EQ(0, SerSetDevice(1, link.c_str()));
    ASSERT_EQ(0, openLink());
    quickTimeouts(1, 3);
    ASSERT_EQ(0, df_LBSERM(0));
    dftest::StdCapture cap;
    sim.reset();
    ASSERT_TRUE(waitFor([] { return SerPortFailed() != 0; }));
    {
        SessionTerminal term;
        ASSERT_TRUE(term.ready());
        pointLink(link, term.name());
        EXPECT_EQ(-1, df_LBFEED(1));  // about 3 reopens tried while it waits
        EXPECT_EQ(-1, df_LBFEED(1));
        term.expectUntouched();
    }
    sim = std::make_unique<dfsim::Simulator>(simOptions);
    sim->start();
    pointLink(link, sim->device());
    EXPECT_EQ(0, df_LBSERM(3));
    cap.stop();
    EXPECT_EQ(1u, count(cap.err(), "Error: " + link + " is the terminal of another session; not taken\n"))
        << cap.err();
    EXPECT_NE(std::string::npos, cap.err().find("Port 1 reopened: " + link + "\n"));
}

std::string gIdentity;
std::string testIdentity(const char *) { return gIdentity; }

// The device under the name is another one than at the first open (another
// adapter, a scale, a modem): refused before it is opened, and taken again
// when the printer's adapter is back.
TEST_F(FaultTest, AnotherDeviceUnderThePrintersNameIsRefused) {
    gIdentity = "USB 0403:6001 \"FT232R USB UART\" serial A1";
    DfSetIdentitySource(testIdentity);
    struct Reset {
        ~Reset() { DfSetIdentitySource(nullptr); }
    } reset;
    std::string link = tmp.file("printer");
    pointLink(link, sim->device());
    ASSERT_EQ(0, SerSetDevice(1, link.c_str()));
    ASSERT_EQ(0, openLink());
    quickTimeouts(1, 3);
    ASSERT_EQ(0, df_LBSERM(0));
    dftest::StdCapture cap;
    sim.reset();
    ASSERT_TRUE(waitFor([] { return SerPortFailed() != 0; }));
    sim = std::make_unique<dfsim::Simulator>(simOptions);
    sim->start();
    pointLink(link, sim->device());
    gIdentity = "USB 067b:2303 serial none";
    EXPECT_EQ(-1, df_LBFEED(1));
    gIdentity = "";  // a device that says nothing of itself is not the printer's either
    EXPECT_EQ(-1, df_LBFEED(1));
    EXPECT_EQ("", sim->received()) << "the other device was written to";
    gIdentity = "USB 0403:6001 \"FT232R USB UART\" serial A1";
    EXPECT_EQ(0, df_LBSERM(3));
    cap.stop();
    const std::string was = "Error: " + link + " is now another device (was USB 0403:6001 \"FT232R USB UART\" serial A1";
    EXPECT_EQ(1u, count(cap.err(), was + ", now USB 067b:2303 serial none); not taken\n")) << cap.err();
    EXPECT_EQ(1u, count(cap.err(), was + ", now one that does not say what it is); not taken\n")) << cap.err();
    EXPECT_NE(std::string::npos, cap.err().find("Port 1 reopened: " + link + "\n"));
}

}  // namespace
}  // namespace faults
