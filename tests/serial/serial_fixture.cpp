/*
 * Plays the printer on the master side of a pty while the driver under test opens the slave side
 * by path. SetUp maps port 1 to that path, openPort starts the driver with the hold off, and
 * TearDown closes driver and log before the peer member is destroyed. Waiting is bounded by poll
 * timeouts or by waitFor.
 */
#include "serial_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <thread>

namespace sertest {

PtyPeer::PtyPeer() {
    char name[256];
    if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) {
        ADD_FAILURE() << "openpty failed";
        // path_ stays empty here, which SetUp takes as the sign of failure, and the test body is
        // then skipped.
        return;
    }
    path_ = name;
    struct termios t;
    tcgetattr(slave_, &t);
    // Raw mode keeps the tty from echoing, turning CR into newline or acting on XON and XOFF
    // itself.
    cfmakeraw(&t);
    tcsetattr(slave_, TCSANOW, &t);
    tcgetattr(master_, &t);
    cfmakeraw(&t);
    tcsetattr(master_, TCSANOW, &t);
    // Without blocking, a write to a full pty returns at once and send can bound its wait with
    // poll.
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
}

PtyPeer::~PtyPeer() {
    closeMaster();
    if (slave_ >= 0) close(slave_);
}

void PtyPeer::send(const std::string &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += (size_t)n;
            continue;
        }
        struct pollfd p = {master_, POLLOUT, 0};
        if (poll(&p, 1, 2000) <= 0) {
            ADD_FAILURE() << "the pty master takes no more bytes";
            return;
        }
    }
}

std::string PtyPeer::receive(size_t n, std::chrono::milliseconds timeout) {
    std::string got;
    auto end = Clock::now() + timeout;
    while (got.size() < n) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) break;
        struct pollfd p = {master_, POLLIN, 0};
        if (poll(&p, 1, (int)left) <= 0) break;
        char buf[4096];
        // Asking for no more than is missing leaves later bytes in the pty for the next call.
        ssize_t r = read(master_, buf, std::min(sizeof buf, n - got.size()));
        if (r <= 0) break;
        got.append(buf, (size_t)r);
    }
    return got;
}

std::string PtyPeer::drain(std::chrono::milliseconds quiet) {
    std::string got;
    for (;;) {
        struct pollfd p = {master_, POLLIN, 0};
        // The quiet time starts anew after each chunk, so the call ends at the first gap of that
        // length.
        if (poll(&p, 1, (int)quiet.count()) <= 0) return got;
        char buf[4096];
        ssize_t r = read(master_, buf, sizeof buf);
        if (r <= 0) return got;
        got.append(buf, (size_t)r);
    }
}

void PtyPeer::closeMaster() {
    if (master_ >= 0) close(master_);
    // The destructor calls this again, and -1 keeps it from closing a descriptor number that may
    // be in use elsewhere by then.
    master_ = -1;
}

bool waitFor(const std::function<bool()> &cond, std::chrono::milliseconds timeout) {
    auto end = Clock::now() + timeout;
    // The condition is tested before the clock, so it is tried at least once even with a zero
    // timeout.
    while (!cond()) {
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

std::string pattern(size_t n, unsigned seed) {
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = (unsigned char)((i * 7 + seed) % 256);
        // With seed 3, i = 2 gives 17, which is 0x11, and becomes 0x12.
        if (c == 0x11 || c == 0x13) c = (unsigned char)(c + 1);
        s.push_back((char)c);
    }
    return s;
}

void SerialTest::SetUp() {
    ASSERT_FALSE(peer.path().empty());
    ASSERT_EQ(0, SerSetDevice(1, peer.path().c_str()));
}

void SerialTest::TearDown() {
    SerClose();
    SerCloseLog();
    SerSetDevice(1, nullptr);
}

void SerialTest::openPort(uint32_t speed) {
    ASSERT_EQ(0, SerInit(1, speed));
    if (SerHoldOnXoff()) {
        peer.send("\x11");
        ASSERT_TRUE(waitFor([] { return !SerHoldOnXoff(); }));
    }
}

void SerialTest::barrier() {
    // An XON alone would prove nothing, because the hold is normally off already and the wait
    // would pass at once.
    peer.send("\x13");
    ASSERT_TRUE(waitFor([] { return SerHoldOnXoff() != 0; }));
    peer.send("\x11");
    ASSERT_TRUE(waitFor([] { return SerHoldOnXoff() == 0; }));
}

void SerialTest::primeLogDirection(int aDir) {
    dftest::StdCapture quiet;  // keep the echo of the throw-away character off the console
    ASSERT_EQ(0, SerOpenLog(tmp.file("prime.txt").c_str()));
    SerSetTimeout(1);
    if (aDir == 0) {
        ASSERT_EQ(0, SerSendChr('#'));
        // Takes the "#" off the line so that it does not turn up in what the test receives later.
        peer.receive(1);
    } else {
        peer.send("#");
        ASSERT_EQ('#', SerGetChar());
    }
    ASSERT_EQ(0, SerCloseLog());
}

}  // namespace sertest
