/*
 * Helpers that hold process-wide resources for the length of a scope: the two output descriptors,
 * a temporary directory, and a pty with a child process as its session leader. Constructors
 * acquire and destructors give back. Captured output travels through files, which readFile loads
 * whole, so it can be read both during a capture and after stop(). The terminal helper records the
 * settings at construction and compares them later.
 */
#include "support.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace dftest {

StdCapture::StdCapture() {
    // Text still buffered from before the capture must reach the old descriptors, or it would land
    // in the capture files.
    fflush(stdout);
    fflush(stderr);
    for (int fd = 1; fd <= 2; ++fd) {
        char name[] = "/tmp/dfcapXXXXXX";
        int f = mkstemp(name);
        path_[fd - 1] = name;
        // Index fd - 1 pairs the arrays: 0 is standard output, 1 is standard error.
        saved_[fd - 1] = dup(fd);
        dup2(f, fd);
        close(f);
    }
    active_ = true;
}

void StdCapture::stop() {
    if (!active_) return;
    fflush(stdout);
    fflush(stderr);
    for (int fd = 1; fd <= 2; ++fd) {
        dup2(saved_[fd - 1], fd);
        close(saved_[fd - 1]);
    }
    active_ = false;
    // gtest reports a failure on standard output: while captured it would be
    // lost, so a failed test gets what was captured back on its streams.
    if (::testing::Test::HasFailure()) {
        std::string o = readFile(path_[0]), e = readFile(path_[1]);
        fwrite(e.data(), 1, e.size(), stderr);
        fwrite(o.data(), 1, o.size(), stdout);
        fflush(stdout);
    }
}

StdCapture::~StdCapture() {
    stop();
    // Only after stop(), which may still read these files to replay a failed test's output.
    for (auto &p : path_) unlink(p.c_str());
}

std::string StdCapture::out() {
    fflush(stdout);
    return readFile(path_[0]);
}

std::string StdCapture::err() {
    fflush(stderr);
    return readFile(path_[1]);
}

TempDir::TempDir() {
    char name[] = "/tmp/dftestXXXXXX";
    path_ = mkdtemp(name);
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace dftest

// ---- a session's terminal ----

#include <pty.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>

namespace dftest {

SessionTerminal::SessionTerminal() {
    if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) return;
    name_ = ttyname(slave_);
    struct termios t;
    tcgetattr(slave_, &t);
    t.c_lflag |= ICANON | ECHO | ISIG;
    cfsetospeed(&t, B38400);
    cfsetispeed(&t, B38400);
    tcsetattr(slave_, TCSANOW, &t);
    // Read back so that the later comparison starts from what the terminal actually took, not from
    // what was asked for.
    tcgetattr(slave_, &t);
    before_.assign(reinterpret_cast<unsigned char *>(&t), reinterpret_cast<unsigned char *>(&t) + sizeof t);
    int ready[2];
    if (pipe(ready) != 0) return;
    child_ = fork();
    if (child_ == 0) {
        close(ready[0]);
        // A process must lead a session without a terminal before it can acquire a controlling
        // one.
        setsid();
        int fd = open(name_.c_str(), O_RDWR);  // a session leader's first terminal becomes its own
        char ok = fd >= 0 && ioctl(fd, TIOCSCTTY, 0) == 0 ? 'y' : 'n';
        if (write(ready[1], &ok, 1) != 1) _exit(1);
        for (;;) pause();
    }
    // With the parent's write end closed, a child that dies early makes the read below return 0
    // instead of blocking.
    close(ready[1]);
    char ok = 0;
    if (child_ > 0 && read(ready[0], &ok, 1) == 1 && ok == 'y') ready_ = true;
    close(ready[0]);
    // Lets expectUntouched read an empty master and get -1 at once rather than wait.
    fcntl(master_, F_SETFL, O_NONBLOCK);
}

SessionTerminal::~SessionTerminal() {
    if (child_ > 0) {
        kill(child_, SIGKILL);
        waitpid(child_, nullptr, 0);
    }
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
}

void SessionTerminal::expectUntouched() const {
    struct termios before, now;
    ASSERT_EQ(sizeof before, before_.size());
    memcpy(&before, before_.data(), sizeof before);
    ASSERT_EQ(0, tcgetattr(slave_, &now));
    EXPECT_EQ(before.c_iflag, now.c_iflag);
    EXPECT_EQ(before.c_oflag, now.c_oflag);
    EXPECT_EQ(before.c_cflag, now.c_cflag);
    EXPECT_EQ(before.c_lflag, now.c_lflag);
    EXPECT_EQ(0, memcmp(before.c_cc, now.c_cc, sizeof now.c_cc));
    EXPECT_EQ(cfgetospeed(&before), cfgetospeed(&now));
    char buf[64];
    EXPECT_EQ(-1, read(master_, buf, sizeof buf)) << "something was written into somebody's terminal";
    int excl = 0;
    if (ioctl(slave_, TIOCGEXCL, &excl) == 0) {
        EXPECT_EQ(0, excl) << "the terminal was left exclusive";
    }
}

}  // namespace dftest
