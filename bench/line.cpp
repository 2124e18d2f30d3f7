// line.cpp - the benchmark's serial line (see line.h).
#include "line.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <exception>

#include "rawpty.h"

namespace dfbench {

// Carries bytes between a pty of its own and the printer's device and holds each back until a wire
// of the given speed would have delivered it. The constructor opens the descriptors and starts one
// thread; a step that fails returns early and leaves ok() false. In that thread, loop() polls both
// ends, take() stamps what it reads with a due time, and deliver() writes what is due. Both queues
// belong to the thread alone; other threads read just the atomic counters.
SerialLine::SerialLine(const std::string &printerDevice, unsigned baud) {
    try {
        dfsim::RawPty pty = dfsim::openRawPty("dfbench");
        master_ = pty.master;
        slave_ = pty.slave;
        device_ = pty.device;
    } catch (const std::exception &) {
        return;
    }
    printer_ = open(printerDevice.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (printer_ < 0 || wake_ < 0) return;
    // 10 bits a character give 10^10 / baud nanoseconds: 1041666 ns at 9600. A baud of 0 gives
    // zero, so bytes are due as soon as they are read.
    charTime_ = baud ? std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(10000000000LL / baud))
                     : Clock::duration::zero();
    up_.from = master_;
    up_.to = printer_;
    down_.from = printer_;
    down_.to = master_;
    up_.freeAt = down_.freeAt = Clock::now();
    running_ = true;
    thread_ = std::thread([this] { loop(); });
    ok_ = true;
}

SerialLine::~SerialLine() {
    // True just when the constructor got as far as starting the thread. The eventfd is needed
    // because ppoll() waits without a timeout while both queues are empty.
    if (running_.exchange(false)) {
        uint64_t one = 1;
        ssize_t r = write(wake_, &one, sizeof one);
        (void)r;
        thread_.join();
    }
    for (int fd : {master_, slave_, printer_, wake_})
        if (fd >= 0) close(fd);
}

void SerialLine::take(Direction &d, Clock::time_point now) {
    char buf[512];
    ssize_t n = read(d.from, buf, sizeof buf);
    for (ssize_t i = 0; i < n; ++i) {
        // A burst queues up behind itself: three bytes read at 0 on an idle line at 9600 are due
        // at about 1.04, 2.08 and 3.13 ms.
        Clock::time_point start = std::max(now, d.freeAt);
        d.freeAt = start + charTime_;
        d.queue.emplace_back(buf[i], d.freeAt);
    }
}

void SerialLine::deliver(Direction &d, Clock::time_point now) {
    std::string out;
    for (const auto &b : d.queue) {
        // freeAt never goes back, so the queue is in order of due time and the first byte not yet
        // due ends the search.
        if (b.second > now) break;
        out += b.first;
    }
    if (out.empty()) return;
    ssize_t w = write(d.to, out.data(), out.size());
    if (w <= 0) return;  // full: the next round tries again
    // A short write removes just the bytes taken; the rest stay at the front, in order.
    d.queue.erase(d.queue.begin(), d.queue.begin() + w);
    d.delivered += static_cast<uint64_t>(w);
}

void SerialLine::loop() {
    // A timer wakes this thread 10 to 30 us late on a virtual machine even
    // with no slack, and a UART is never late: the last stretch before a
    // character is due is waited out on the clock.
    const auto spin = std::chrono::microseconds(60);
    prctl(PR_SET_TIMERSLACK, 1UL);
    while (running_.load()) {
        Clock::time_point now = Clock::now();
        Clock::time_point due = Clock::time_point::max();
        for (Direction *d : {&up_, &down_})
            if (!d->queue.empty()) due = std::min(due, d->queue.front().second);
        struct timespec ts = {0, 0};
        struct timespec *timeout = nullptr;
        if (due != Clock::time_point::max()) {
            // The sleep ends 60 us before the due time. A due time already near or past gives 0, a
            // plain poll, and the cap of half a second keeps tv_nsec below one second.
            long long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(due - spin - now).count();
            ns = std::max(0LL, std::min(ns, 500000000LL));
            ts.tv_nsec = static_cast<long>(ns);
            timeout = &ts;
        }
        struct pollfd p[3] = {{master_, POLLIN, 0}, {printer_, POLLIN, 0}, {wake_, POLLIN, 0}};
        int r = ppoll(p, 3, timeout, nullptr);
        if (r < 0 && errno != EINTR) break;
        if (p[2].revents) break;
        if (((p[0].revents | p[1].revents) & (POLLHUP | POLLERR | POLLNVAL)) &&
            !((p[0].revents | p[1].revents) & POLLIN))
            usleep(1000);  // an end with nobody on it: do not spin
        now = Clock::now();
        if (p[0].revents & POLLIN) take(up_, now);
        if (p[1].revents & POLLIN) take(down_, now);
        // Waits on the clock just when the poll timed out, so input that has arrived is stamped
        // first. It leaves now at or past due, which lets deliver() send that byte in this round.
        if (r == 0 && due != Clock::time_point::max() && due - now < spin)
            while ((now = Clock::now()) < due) {
            }
        deliver(up_, now);
        deliver(down_, now);
    }
}

}  // namespace dfbench
