// serial_posix.cpp - the serial line driver's platform on Linux: which device
// a port is, the termios device opened raw with exclusive access, and the
// receive thread that hands every byte from the line to the character layer,
// and the monotonic clock that every deadline of the driver is on.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "serial.h"
#include "serial_internal.h"
#include "serial_net.h"
#include "trace.h"

#define SER_PORTS 4

// ---- device mapping ----

static char gSerDefault[SER_PORTS][16];

const char *SerGetDevice(int aPort) {
    if (aPort < 1 || aPort > SER_PORTS) return NULL;
    if (const char *set = SerDeviceSet(aPort)) return set;
    char var[] = "DF_COMn";
    var[6] = (char)('0' + aPort);
    const char *env = getenv(var);
    if (env != NULL && env[0] != '\0') return env;
    snprintf(gSerDefault[aPort - 1], sizeof gSerDefault[0], "/dev/ttyS%d", aPort - 1);
    return gSerDefault[aPort - 1];
}

// ---- the open device ----

static int gSerFd = -1;
static int gSerWakeFd = -1;  // eventfd: SerClose wakes the receive thread's poll with it
static char gSerPath[PATH_MAX];  // the open device, for the trace line when it goes
static std::atomic<bool> gSerGoneTold{false};
static struct termios gSerOldTios;
static uint32_t gSerSpeed;
// Never destroyed by the C++ runtime: a program that ends with the port open
// must not abort in the destructor of a running thread (SerCloseAtExit closes
// it properly; a forked child that exits must not touch it at all).
static std::thread *gSerRxThread = NULL;
static pid_t gSerOpener = 0;  // the process that opened the port
static bool gSerIsSocket = false;  // the open device is a network serial server (serial_net.cpp)

static speed_t SerSpeedCode(uint32_t aBaudRate) {
    switch (aBaudRate) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    default: return B38400;
    }
}

// The device has gone: one trace line, written before the port is marked
// failed, so that whoever sees the mark has the line already behind him.
static void SerGone(const char *aWhy) {
    if (!gSerGoneTold.exchange(true)) DfTrace("Error: %s gone: %s\n", gSerPath, aWhy);
    SerDeviceGone();
}

// Who reads the line. The receive thread does, except while the caller
// waits for characters: then the caller reads the device itself
// (SerPlatReadInput), so that an answer wakes the waiting thread directly,
// and the receive thread stands aside until the caller is done. A read and
// the handing over of its bytes happen under gSerRxMx, so bytes reach the
// ring in the order of the line whoever reads them.
static std::mutex gSerRxMx;
// Set under gSerRxMx (the receive thread looks again under it before it
// reads), cleared under gSerAsideMx (where the receive thread waits for it).
static std::atomic<bool> gSerCallerReads{false};
// Counts the caller's reads. With VMIN and VTIME 0 a tty read that finds
// nothing returns 0, which a lone reader takes for a hang-up; the receive
// thread must not read on a readiness that the caller has used up since.
static std::atomic<unsigned> gSerCallerReadCount{0};
// The receive thread stands aside on these, apart from gSerRxMx, so that the
// caller's read does not wait for it.
static std::mutex gSerAsideMx;
static std::condition_variable gSerAsideCv;
static bool gSerRxAside = false;  // under gSerAsideMx: the receive thread waits on gSerAsideCv
static bool gSerRxStop = false;   // under gSerAsideMx: SerClose wants the thread to end

// Who is woken. Watched by poll, every arrival would wake both the waiting
// caller and the receive thread, and the thread's wake-up would delay the
// caller's. So the device is watched through two epoll instances with
// EPOLLEXCLUSIVE, the caller's registered first: an arrival wakes the caller
// when it waits, and the receive thread only when the caller does not. Where
// the kernel has no EPOLLEXCLUSIVE both fall back to poll.
static int gSerCallerEp = -1;  // the device alone
static int gSerRxEp = -1;      // the device and the receive thread's eventfd

static void SerUnwatch(void) {
    if (gSerCallerEp >= 0) close(gSerCallerEp);
    if (gSerRxEp >= 0) close(gSerRxEp);
    gSerCallerEp = gSerRxEp = -1;
}

static bool gSerWatchWithPoll = false;  // the tests' choice of the fallback

void SerWatchWithPoll(int aOn) { gSerWatchWithPoll = aOn != 0; }

static void SerWatch(int aFd, int aWakeFd) {
    SerUnwatch();
    if (gSerWatchWithPoll) return;
    gSerCallerEp = epoll_create1(EPOLL_CLOEXEC);
    gSerRxEp = epoll_create1(EPOLL_CLOEXEC);
    struct epoll_event dev = {}, wake = {};
    dev.events = EPOLLIN | EPOLLEXCLUSIVE;
    dev.data.fd = aFd;
    wake.events = EPOLLIN;
    wake.data.fd = aWakeFd;
    if (gSerCallerEp < 0 || gSerRxEp < 0 || epoll_ctl(gSerCallerEp, EPOLL_CTL_ADD, aFd, &dev) != 0 ||
        epoll_ctl(gSerRxEp, EPOLL_CTL_ADD, aFd, &dev) != 0 || epoll_ctl(gSerRxEp, EPOLL_CTL_ADD, aWakeFd, &wake) != 0)
        SerUnwatch();
}

static short SerPollBits(uint32_t aEpollEvents) {
    short r = 0;
    if (aEpollEvents & EPOLLIN) r |= POLLIN;
    if (aEpollEvents & EPOLLHUP) r |= POLLHUP;
    if (aEpollEvents & EPOLLERR) r |= POLLERR;
    return r;
}

// The receive thread's wait: what the device says, as poll's bits (0 when
// only the eventfd spoke, then *aStop is set); -1 with errno on failure.
static int SerRxWait(int aFd, int aWakeFd, bool *aStop) {
    *aStop = false;
    if (gSerRxEp >= 0) {
        struct epoll_event ev[2];
        int n = epoll_wait(gSerRxEp, ev, 2, -1);
        if (n < 0) return -1;
        short bits = 0;
        for (int i = 0; i < n; ++i) {
            if (ev[i].data.fd == aWakeFd)
                *aStop = true;
            else
                bits |= SerPollBits(ev[i].events);
        }
        return bits;
    }
    struct pollfd p[2] = {{aFd, POLLIN, 0}, {aWakeFd, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) return -1;
    *aStop = p[1].revents != 0;
    return p[0].revents;
}

// The caller's wait, at most aLeft: as poll's bits, 0 when nothing came.
static short SerCallerWait(int aFd, SerClock::duration aLeft) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(aLeft).count();
    if (ns < 0) ns = 0;
    if (gSerCallerEp >= 0) {
        long long ms = (ns + 999999) / 1000000;  // never short of the deadline
        struct epoll_event ev;
        int n = epoll_wait(gSerCallerEp, &ev, 1, ms > INT_MAX ? INT_MAX : (int)ms);
        return n > 0 ? SerPollBits(ev.events) : 0;
    }
    struct timespec ts = {(time_t)(ns / 1000000000), (long)(ns % 1000000000)};
    struct pollfd p = {aFd, POLLIN, 0};
    return ppoll(&p, 1, &ts, NULL) > 0 ? p.revents : 0;
}

// Reads what the line holds and hands it over, gSerRxMx held; aRevents is
// what poll said. False when the device has gone (told and marked).
static bool SerTakeFromLine(int aFd, short aRevents) {
    if (aRevents & POLLIN) {
        uint8_t chunk[256];
        ssize_t n = read(aFd, chunk, sizeof chunk);
        if (n > 0) {
            SerRxBytes(chunk, (size_t)n);
            return true;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
        // 0 bytes after poll said readable (a hung-up tty), EIO, or worse:
        // the device is gone; stop reading rather than spin on it
        SerGone(n == 0 ? "end of file" : strerror(errno));
        return false;
    }
    if (aRevents & (POLLHUP | POLLERR | POLLNVAL)) {
        SerGone(aRevents & POLLHUP ? "hang-up" : "device error");
        return false;
    }
    return true;
}

// Waits while the caller reads the line. False when SerClose wants the end.
static bool SerStandAside(void) {
    std::unique_lock<std::mutex> lk(gSerAsideMx);
    gSerRxAside = true;
    gSerAsideCv.wait(lk, [] { return !gSerCallerReads.load(std::memory_order_relaxed) || gSerRxStop; });
    gSerRxAside = false;
    return !gSerRxStop;
}

// Reads until SerClose writes the eventfd or the device goes. Reads in chunks
// and hands each chunk over whole, so waiters are woken once per chunk.
static void SerRxLoop(int aFd, int aWakeFd) {
    for (;;) {
        unsigned reads = gSerCallerReadCount.load(std::memory_order_acquire);
        bool stop;
        int revents = SerRxWait(aFd, aWakeFd, &stop);
        if (revents < 0) {
            if (errno == EINTR) continue;
            SerGone(strerror(errno));
            return;
        }
        if (stop) return;
        if (revents == 0) continue;
        if (gSerCallerReads.load(std::memory_order_acquire)) {
            if (!SerStandAside()) return;
            continue;  // what woke us is the caller's: look again
        }
        std::unique_lock<std::mutex> lk(gSerRxMx);
        if (gSerCallerReads.load(std::memory_order_relaxed)) continue;  // it took the line meanwhile
        if (gSerCallerReadCount.load(std::memory_order_relaxed) != reads) continue;  // and has read: poll again
        if (!SerTakeFromLine(aFd, (short)revents)) return;
    }
}

bool SerPlatReadInput(SerClock::time_point aUntil) {
    int fd = gSerFd;
    if (fd < 0 || SerPortFailed()) return false;
    {
        std::lock_guard<std::mutex> lk(gSerRxMx);
        // a chunk the receive thread handed over before we took the line is
        // in the ring already: the device may have nothing more to say
        if (SerInputWaiting()) return true;
        gSerCallerReads.store(true, std::memory_order_release);
    }
    // a signal to the caller ends the wait early: the caller looks again
    short revents = SerCallerWait(fd, aUntil - SerClock::now());
    if (revents != 0) {
        std::lock_guard<std::mutex> lk(gSerRxMx);
        SerTakeFromLine(fd, revents);
        gSerCallerReadCount.fetch_add(1, std::memory_order_release);
    }
    bool wake;
    {
        std::lock_guard<std::mutex> lk(gSerAsideMx);
        gSerCallerReads.store(false, std::memory_order_release);
        wake = gSerRxAside;
    }
    if (wake) gSerAsideCv.notify_one();
    return true;
}

// A program that ends with the port open still gets the device's settings
// back and its lock released. Only in the process that opened it: a forked
// child shares the descriptors but not the receive thread.
static void SerCloseAtExit(void) {
    if (gSerRxThread != NULL && getpid() == gSerOpener) SerClose();
}

static bool gSerExclSet;  // TIOCEXCL is on the open being set up
static bool gSerQuiet;    // the open being set up is a retry of a reopen: no trace

static int SerOpenFailed(const char *aDev, const char *aWhy, int aFd) {
    if (!gSerQuiet) DfTrace("Error: cannot open %s: %s\n", aDev, aWhy);
    if (aFd >= 0) {
        // TIOCEXCL belongs to the tty, not to this descriptor: take it back
        if (gSerExclSet) ioctl(aFd, TIOCNXCL);
        close(aFd);  // the flock goes with the descriptor
    }
    gSerExclSet = false;
    return -1;
}

// A network serial server in place of the tty: no line settings, lock or
// modem lines (the converter has its own, and its speed is its own setting).
// The receive thread and everything above treat the socket as the line.
// Starts the receive thread on the device. It takes no signals: they stay
// with the application's own threads, whose handlers and interrupted calls
// expect them.
static bool SerStartReceiver(int aFd, int aWake) {
    SerWatch(aFd, aWake);  // before the thread, which waits on them
    sigset_t all, mine;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &mine);
    try {
        gSerRxThread = new std::thread(SerRxLoop, aFd, aWake);
    } catch (...) {
        gSerRxThread = NULL;
    }
    pthread_sigmask(SIG_SETMASK, &mine, NULL);
    if (gSerRxThread == NULL) SerUnwatch();
    return gSerRxThread != NULL;
}

static int SerNetPlatOpen(const char *aDev, uint32_t aBaudRate) {
    char why[256];
    int fd = SerNetOpen(aDev, gSerQuiet ? SER_NET_RECONNECT_MS : SER_NET_CONNECT_MS, why, sizeof why);
    if (fd < 0) return SerOpenFailed(aDev, why, -1);
    int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return SerOpenFailed(aDev, strerror(errno), fd);
    snprintf(gSerPath, sizeof gSerPath, "%s", aDev);
    gSerGoneTold.store(false);
    if (!SerStartReceiver(fd, wake)) {
        close(wake);
        return SerOpenFailed(aDev, "cannot start the receive thread", fd);
    }
    gSerFd = fd;
    gSerWakeFd = wake;
    gSerSpeed = aBaudRate;
    gSerOpener = getpid();
    gSerIsSocket = true;
    static bool atExitSet = false;
    if (!atExitSet) atExitSet = atexit(SerCloseAtExit) == 0;
    return 0;
}

int SerPlatOpen(int aComm, uint32_t aBaudRate, int aQuiet) {
    gSerQuiet = aQuiet != 0;
    const char *dev = SerGetDevice(aComm);
    if (SerNetIsDevice(dev)) return SerNetPlatOpen(dev, aBaudRate);
    int fd = open(dev, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    // EBUSY: another opener holds TIOCEXCL (only root gets past it, and then meets the flock)
    if (fd < 0 && errno == EBUSY) return SerOpenFailed(dev, "in use by another program (exclusive)", -1);
    if (fd < 0) return SerOpenFailed(dev, strerror(errno), -1);
    if (!isatty(fd)) return SerOpenFailed(dev, "not a terminal", fd);
    // flock holds for root too, which TIOCEXCL does not
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int e = errno;
        return SerOpenFailed(dev, e == EWOULDBLOCK ? "in use by another program (locked)" : strerror(e), fd);
    }
    if (ioctl(fd, TIOCEXCL) != 0) return SerOpenFailed(dev, strerror(errno), fd);
    gSerExclSet = true;
    struct termios old;
    if (tcgetattr(fd, &old) != 0) return SerOpenFailed(dev, strerror(errno), fd);

    // Every field set, nothing inherited. No kernel XON/XOFF: the printer's
    // XOFF and XON must reach the library, which holds its own sending.
    struct termios t;
    memset(&t, 0, sizeof t);
    t.c_iflag = 0;  // no IXON/IXOFF/IXANY, no CR/NL translation, no stripping, breaks read as 0
    t.c_oflag = 0;  // no output processing
    t.c_cflag = CS8 | CREAD | CLOCAL;  // 8N1, no CRTSCTS, no HUPCL
    t.c_lflag = 0;  // no ICANON, ECHO, ISIG, IEXTEN
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    speed_t speed = SerSpeedCode(aBaudRate);
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    if (tcsetattr(fd, TCSANOW, &t) != 0) return SerOpenFailed(dev, strerror(errno), fd);

    // tcsetattr succeeds when any part was taken: read back what matters
    struct termios r;
    const tcflag_t cmask = CSIZE | PARENB | CSTOPB | CRTSCTS | CREAD | CLOCAL;
    if (tcgetattr(fd, &r) != 0) return SerOpenFailed(dev, strerror(errno), fd);
    if (r.c_iflag != t.c_iflag || r.c_oflag != t.c_oflag || r.c_lflag != t.c_lflag ||
        (r.c_cflag & cmask) != (t.c_cflag & cmask) || r.c_cc[VMIN] != 0 || r.c_cc[VTIME] != 0 ||
        cfgetospeed(&r) != speed || cfgetispeed(&r) != speed) {
        tcsetattr(fd, TCSANOW, &old);
        return SerOpenFailed(dev, "the line settings were not accepted", fd);
    }

    // DTR and RTS off; a pty has no modem lines and says so
    int lines = TIOCM_DTR | TIOCM_RTS;
    if (ioctl(fd, TIOCMBIC, &lines) != 0 && errno != ENOTTY && errno != EINVAL) {
        int e = errno;
        tcsetattr(fd, TCSANOW, &old);
        return SerOpenFailed(dev, strerror(e), fd);
    }

    int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        int e = errno;
        tcsetattr(fd, TCSANOW, &old);
        return SerOpenFailed(dev, strerror(e), fd);
    }
    // before the thread: it names the device when it sees it go
    snprintf(gSerPath, sizeof gSerPath, "%s", dev);
    gSerGoneTold.store(false);
    if (!SerStartReceiver(fd, wake)) {
        close(wake);
        tcsetattr(fd, TCSANOW, &old);
        return SerOpenFailed(dev, "cannot start the receive thread", fd);
    }
    gSerFd = fd;
    gSerWakeFd = wake;
    gSerOldTios = old;
    gSerSpeed = aBaudRate;
    gSerOpener = getpid();
    gSerExclSet = false;
    static bool atExitSet = false;
    if (!atExitSet) atExitSet = atexit(SerCloseAtExit) == 0;
    return 0;
}

// Lets the last characters leave at the line's own settings before the old
// ones come back. Without flow control the queue always drains, so the bound
// only matters for a device that has stopped working.
static void SerDrainOutput(void) {
    SerClock::time_point bound = SerClock::now() + std::chrono::seconds(2);
    int queued = 0;
    while (ioctl(gSerFd, TIOCOUTQ, &queued) == 0 && queued > 0) {
        if (SerClock::now() >= bound) {
            tcflush(gSerFd, TCOFLUSH);  // it will not go: drop it
            tcsetattr(gSerFd, TCSANOW, &gSerOldTios);
            return;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(1000 + (uint64_t)queued * 10u * 1000000u / gSerSpeed));
    }
    // TCSADRAIN also waits for the transmitter's own FIFO
    tcsetattr(gSerFd, TCSADRAIN, &gSerOldTios);
}

void SerPlatClose(void) {
    // closing the descriptor would not wake the thread's poll: the eventfd does
    uint64_t one = 1;
    if (write(gSerWakeFd, &one, sizeof one) < 0) { /* a full counter still wakes */ }
    {
        std::lock_guard<std::mutex> lk(gSerAsideMx);
        gSerRxStop = true;
    }
    gSerAsideCv.notify_one();
    gSerRxThread->join();
    gSerRxStop = false;
    SerUnwatch();
    delete gSerRxThread;
    gSerRxThread = NULL;
    if (gSerIsSocket) {  // no settings to put back, no lock to release
        SerNetClose(gSerFd, !SerPortFailed());
        close(gSerWakeFd);
        gSerFd = -1;
        gSerWakeFd = -1;
        gSerIsSocket = false;
        return;
    }
    if (SerPortFailed())
        tcsetattr(gSerFd, TCSANOW, &gSerOldTios);  // fails on a hung-up device: nothing to restore then
    else
        SerDrainOutput();
    ioctl(gSerFd, TIOCNXCL);
    flock(gSerFd, LOCK_UN);
    close(gSerFd);
    close(gSerWakeFd);
    gSerFd = -1;
    gSerWakeFd = -1;
}

// With kernel flow control off, the printer's XOFF does not stop the kernel's
// output queue; the library's hold does. So "the transmitter can take a
// byte" means the queue holds no more than a UART's FIFO.
// No more than a FIFO's worth beyond what is queued: with the kernel's flow
// control off, only the library's hold can stop the rest on XOFF.
long SerPlatTxBacklog(size_t *aRoom) {
    if (gSerFd < 0 || SerPortFailed()) return -1;
    int queued = 0;
    if (ioctl(gSerFd, TIOCOUTQ, &queued) != 0) queued = 0;  // cannot tell: take it as free
    if (queued > SER_TX_ROOM) return queued - SER_TX_ROOM;
    if (aRoom) *aRoom = queued < SER_TX_ROOM ? (size_t)(SER_TX_ROOM - queued) : 1;
    return 0;
}

int SerPlatWrite(uint8_t aChar, SerClock::time_point aDeadline) {
    return SerPlatWriteSome(&aChar, 1, 1, aDeadline) == 1;
}

size_t SerPlatWriteSome(const uint8_t *aData, size_t aLen, size_t aRoom, SerClock::time_point aDeadline) {
    if (gSerFd < 0 || SerPortFailed() || aLen == 0) return 0;
    if (aLen > aRoom) aLen = aRoom > 0 ? aRoom : 1;
    for (;;) {
        // a server that has gone must give EPIPE, not a SIGPIPE that ends the application
        ssize_t n = gSerIsSocket ? send(gSerFd, aData, aLen, MSG_NOSIGNAL) : write(gSerFd, aData, aLen);
        if (n > 0) return (size_t)n;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            SerClock::time_point now = SerClock::now();
            if (now >= aDeadline) return 0;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(aDeadline - now).count() + 1;
            DfTraceFlush();
            struct pollfd p = {gSerFd, POLLOUT, 0};
            int r = poll(&p, 1, left > INT_MAX ? INT_MAX : (int)left);
            if (r < 0 && errno != EINTR) {
                SerGone(strerror(errno));
                return 0;
            }
            if (r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL))) {
                SerGone(p.revents & POLLHUP ? "hang-up" : "device error");
                return 0;
            }
            continue;
        }
        SerGone(strerror(errno));  // EIO from a hung-up device, or anything else that will not pass
        return 0;
    }
}

// ---- clock, waits and sleep ----

SerClock::time_point SerPlatNow(void) { return SerClock::now(); }

void SerPlatWaitUntil(std::unique_lock<std::mutex> &aLock, std::condition_variable &aCv,
                      SerClock::time_point aUntil) {
    aCv.wait_until(aLock, aUntil);
}

void SerPlatSleep(SerClock::duration aTime) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(aTime).count();
    if (ns <= 0) return;
    struct timespec ts = {(time_t)(ns / 1000000000), (long)(ns % 1000000000)};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}
