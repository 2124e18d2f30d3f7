// rawpty.h - the pseudo-terminal the simulated printer (and the replay, and the
// benchmark's line) sits on.
#pragma once

#include <string>

namespace dfsim {

// A pty pair, raw from the start: master and slave share one termios, and
// nothing written before the PC opens the slave may be echoed or translated;
// no kernel XON/XOFF, so the printer's reach the PC. The master is
// non-blocking; both are close-on-exec. Throws std::runtime_error with
// aWho's name when no pty can be had.
struct RawPty {
    int master = -1;
    int slave = -1;
    std::string device;  // the slave's path, e.g. /dev/pts/7
};
RawPty openRawPty(const char *aWho);

}  // namespace dfsim
