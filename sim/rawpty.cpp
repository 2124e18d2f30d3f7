// rawpty.cpp - the raw pseudo-terminal of the simulated printer.
#include "rawpty.h"

#include <errno.h>
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace dfsim {

// Opens a pseudo-terminal pair and sets the slave side to pass bytes unchanged, without echo, line
// editing or flow control. The caller gets both descriptors and the device name.
RawPty openRawPty(const char *aWho) {
    RawPty p;
    char name[256] = {};
    if (openpty(&p.master, &p.slave, name, nullptr, nullptr) != 0)
        throw std::runtime_error(std::string(aWho) + ": cannot open a pseudo-terminal: " + std::strerror(errno));
    p.device = name;
    termios t;
    tcgetattr(p.slave, &t);
    cfmakeraw(&t);
    t.c_iflag &= ~(IXON | IXOFF | IXANY);
    t.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag |= CLOCAL | CREAD;
    // With both values zero, a read on the slave returns at once, even without data.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    tcsetattr(p.slave, TCSANOW, &t);
    // Only the master is made non-blocking.
    fcntl(p.master, F_SETFL, fcntl(p.master, F_GETFL) | O_NONBLOCK);
    fcntl(p.master, F_SETFD, FD_CLOEXEC);
    fcntl(p.slave, F_SETFD, FD_CLOEXEC);
    return p;
}

}  // namespace dfsim
