// serial_fixture.h - the printer's end of a pty, played by the test itself,
// and a fixture that maps port 1 to it. The serial tests talk to the driver
// byte by byte, below any printer protocol.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "serial.h"
#include "serial_internal.h"
#include "support.h"

namespace sertest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A pty pair: the driver opens the slave by its path, the test reads and
// writes the master. The test keeps a slave descriptor of its own so that
// the master never sees a hang-up while the driver has the slave closed.
class PtyPeer {
public:
    PtyPeer();
    ~PtyPeer();
    PtyPeer(const PtyPeer &) = delete;
    PtyPeer &operator=(const PtyPeer &) = delete;

    const std::string &path() const { return path_; }
    int slave() const { return slave_; }

    void send(const std::string &bytes);  // printer -> PC
    // What the PC has sent: waits up to `timeout` for n bytes, returns what came.
    std::string receive(size_t n, std::chrono::milliseconds timeout = 2000ms);
    // Whatever arrives within `quiet`.
    std::string drain(std::chrono::milliseconds quiet = 50ms);
    // The printer goes away: the driver's device is hung up.
    void closeMaster();

private:
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
};

// Polls a condition of the driver from the test side (the driver itself
// never polls); false when it did not hold within `timeout`.
bool waitFor(const std::function<bool()> &cond, std::chrono::milliseconds timeout = 2000ms);

// Bytes 0..n-1 as a pattern without XON and XOFF (which never enter the ring).
std::string pattern(size_t n, unsigned seed = 0);

class SerialTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // SerInit(1, speed) on the pty, with any hold left from earlier cleared.
    void openPort(uint32_t speed = 9600);
    // Everything sent before has passed through the receive thread: an XOFF
    // and an XON behind it have both been seen.
    void barrier();
    // Records one character in a throw-away log so that the remembered log
    // direction is aDir (0 sent, 1 received), whatever ran before.
    void primeLogDirection(int aDir);

    PtyPeer peer;
    dftest::TempDir tmp;
};

}  // namespace sertest
