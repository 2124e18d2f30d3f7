// The simulated printer's own pace: what it sends at --baud N must take the
// line time of its characters (10 bits each), so that paced tests and
// demonstrations behave as a real line does.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "bench.h"
#include "sim.h"

namespace dfbench {

void measureSimPace(const Settings &s, std::vector<Row> &rows) {
    (void)s;
    const unsigned baud = 9600;
    dfsim::Options opt;
    opt.baud = baud;
    dfsim::Simulator sim(opt);
    sim.start();
    int fd = open(sim.device().c_str(), O_RDWR | O_NOCTTY);
    Row row;
    row.measurement = "dfsim --baud 9600, a sequence of 96 characters: wall ms / line time ms";
    row.goal = "about 1";
    if (fd < 0) {
        row.valid = false;
        row.note = "cannot open the simulator's device";
        rows.push_back(row);
        return;
    }
    struct termios t;
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
    const std::string seq = dfsim::frame(std::string(92, 'x'));  // 92 + ESC 'P' + ESC '\'
    Clock::time_point t0 = Clock::now(), last = t0;
    sim.sendRaw(seq);
    size_t got = 0;
    char buf[256];
    while (got < seq.size()) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 2000) <= 0) break;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got += (size_t)n;
        last = Clock::now();
    }
    close(fd);
    sim.stop();
    row.library = seconds(t0, last) * 1000.0;
    row.baseline = seq.size() * 10.0 / baud * 1000.0;
    row.ratio = row.baseline > 0 ? row.library / row.baseline : 0;
    if (got < seq.size()) {
        row.valid = false;
        row.note = "the sequence did not arrive whole";
    }
    rows.push_back(row);
}

}  // namespace dfbench
