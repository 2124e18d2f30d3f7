// support.h - what the test suites share: a simulated printer on a pty for
// the library's port 1, a private temporary directory, and capture of the
// standard output and error streams at descriptor level.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "df_lib.h"
#include "sim.h"

namespace dftest {

using namespace std::chrono_literals;

// Redirects descriptors 1 and 2 into files while alive.
class StdCapture {
public:
    StdCapture();
    ~StdCapture();
    std::string out();  // everything written to standard output so far
    std::string err();  // everything written to standard error so far
    void stop();        // put the descriptors back (the texts stay readable)

private:
    int saved_[2] = {-1, -1};
    std::string path_[2];
    bool active_ = false;
};

// A fresh temporary directory, removed with its files at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string readFile(const std::string &path);

// A pty that is the controlling terminal of a session of its own: a child
// that became a session leader and opened it, as a shell's terminal is. Its
// settings are made cooked at 38400 bit/s, as a shell's are.
class SessionTerminal {
public:
    SessionTerminal();
    ~SessionTerminal();
    SessionTerminal(const SessionTerminal &) = delete;
    SessionTerminal &operator=(const SessionTerminal &) = delete;
    bool ready() const { return ready_; }
    const std::string &name() const { return name_; }
    // Its settings as they were made, not exclusive, and nothing written into it.
    void expectUntouched() const;

private:
    int master_ = -1, slave_ = -1;
    int child_ = -1;
    bool ready_ = false;
    std::string name_;
    std::vector<unsigned char> before_;  // its struct termios
};

// A test with a running simulated printer mapped to port 1.
class SimTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // DfInit(1, 9600, log) against the simulator, then forget the start-up traffic.
    // Returns DfInit's result.
    int openLink(const char *logName = nullptr);
    // Short timeouts for tests that wait on purpose.
    void quickTimeouts(int timeout = 1, int offline = 2);

    dfsim::Options simOptions;  // set before SetUp runs (in the constructor) to change it
    std::unique_ptr<dfsim::Simulator> sim;
    TempDir tmp;
};

}  // namespace dftest
