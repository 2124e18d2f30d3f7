// line_tcp.cpp - "tcp:HOST:PORT": a raw TCP serial server (an
// Ethernet-to-serial converter in its raw mode). The converter sets the line
// speed itself; the bytes, XON/XOFF included, pass through unchanged, so the
// rest of the driver treats the socket as the line.
#include <errno.h>
#include <string.h>
#ifdef _WIN32
#include "win_compat.h"
#else
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "line.h"
#include "line_net.h"
#include "line_socket.h"

DfSocketLine::~DfSocketLine() {
    if (fd_ >= 0) close(false);
}

long DfSocketLine::read(uint8_t *aBuf, size_t aLen, SerClock::time_point aUntil, std::string &aWhy) {
    return DfLineReadFd(fd_, true, wakeFd_, aBuf, aLen, aUntil, aWhy);
}

long DfSocketLine::write(const uint8_t *aData, size_t aLen, SerClock::time_point aUntil, std::string &aWhy) {
    return DfLineWriteFd(fd_, true, wakeFd_, aData, aLen, aUntil, aWhy);
}

// TIOCOUTQ on a socket counts what the server has not yet acknowledged
// (Winsock does not tell: 0).
long DfSocketLine::queued() {
#ifdef _WIN32
    return 0;
#else
    int q = 0;
    return ioctl(fd_, TIOCOUTQ, &q) == 0 ? q : 0;
#endif
}

void DfSocketLine::drain(SerClock::duration aBound) {
    SerClock::time_point bound = SerClock::now() + aBound;
    while (queued() > 0 && SerClock::now() < bound) {
        std::string why;
        DfLinePoll(-1, 0, wakeFd_, SerClock::now() + std::chrono::milliseconds(1));
    }
}

void DfSocketLine::close(bool aGone) {
    if (fd_ < 0) return;
    SerNetClose(fd_, aGone ? 0 : 1);
    fd_ = -1;
}

bool DfSocketLine::connect(const char *aAddr, bool aRetry, std::string &aWhy) {
    char why[256];
    fd_ = SerNetOpen(aAddr, aRetry ? SER_NET_RECONNECT_MS : SER_NET_CONNECT_MS, why, sizeof why);
    if (fd_ < 0) aWhy = why;
    return fd_ >= 0;
}

namespace {

class TcpLine : public DfSocketLine {
public:
    explicit TcpLine(const char *aAddr) : addr_(aAddr) {}
    bool open(uint32_t, bool aRetry, std::string &aWhy) override { return connect(addr_.c_str(), aRetry, aWhy); }
    // the converter's own setting: the speed given must still be one of the table
    bool setSpeed(uint32_t, std::string &) override { return true; }

private:
    std::string addr_;
};

}  // namespace

std::unique_ptr<DfLine> DfLineTcp(const char *aDevice, std::string &aWhy) {
    const char *addr = aDevice + 4;
    if (SerNetCheckAddress(addr) != 0) {
        aWhy = "not of the form tcp:HOST:PORT";
        return nullptr;
    }
    return std::unique_ptr<DfLine>(new TcpLine(addr));
}
