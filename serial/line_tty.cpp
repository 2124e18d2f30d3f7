// line_tty.cpp - a termios device: opened raw with exclusive access, its old
// settings put back at close, read and written without blocking.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <thread>

#include "identity.h"
#include "line.h"

namespace {

speed_t SpeedCode(uint32_t aBaudRate) {
    switch (aBaudRate) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    default: return B38400;
    }
}

class TtyLine : public DfLine {
public:
    explicit TtyLine(const char *aPath) : path_(aPath) {}
    ~TtyLine() override {
        if (fd_ >= 0) close(false);
    }

    bool open(uint32_t aBaudRate, bool aRetry, std::string &aWhy) override {
        const char *dev = path_.c_str();
        refused_ = false;
        // What the device is, before it is opened (an open alone raises a
        // serial port's DTR): a reopen takes only the device of the first open.
        if (!DfSameDevice(path_, aRetry, identity_, aWhy)) {
            refused_ = true;
            return false;
        }
        int fd = ::open(dev, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        // EBUSY: another opener holds TIOCEXCL (only root gets past it, and then meets the flock)
        if (fd < 0 && errno == EBUSY) return failed(aWhy, "in use by another program (exclusive)", -1);
        if (fd < 0) return failed(aWhy, strerror(errno), -1);
        if (!isatty(fd)) return failed(aWhy, "not a terminal", fd);
        // Somebody's terminal (a shell's, a tmux pane's, a serial console's
        // getty) is left exactly as it is: closed before anything is set.
        if (int owner = DfTerminalOwner(fd)) {
            ::close(fd);
            refused_ = true;
            aWhy = path_ + (owner == 1 ? " is this program's own terminal; not taken"
                                       : " is the terminal of another session; not taken");
            return false;
        }
        // flock holds for root too, which TIOCEXCL does not
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            int e = errno;
            return failed(aWhy, e == EWOULDBLOCK ? "in use by another program (locked)" : strerror(e), fd);
        }
        if (ioctl(fd, TIOCEXCL) != 0) return failed(aWhy, strerror(errno), fd);
        exclSet_ = true;
        struct termios old;
        if (tcgetattr(fd, &old) != 0) return failed(aWhy, strerror(errno), fd);
        fd_ = fd;
        old_ = old;
        if (!setSpeed(aBaudRate, aWhy)) {
            tcsetattr(fd, TCSANOW, &old);
            fd_ = -1;
            return failed(aWhy, aWhy.c_str(), fd);
        }
        // DTR and RTS off; a pty has no modem lines and says so
        int lines = TIOCM_DTR | TIOCM_RTS;
        if (ioctl(fd, TIOCMBIC, &lines) != 0 && errno != ENOTTY && errno != EINVAL) {
            int e = errno;
            tcsetattr(fd, TCSANOW, &old);
            fd_ = -1;
            return failed(aWhy, strerror(e), fd);
        }
        opener_ = getpid();
        exclSet_ = false;
        return true;
    }

    // Every field set, nothing inherited. No kernel XON/XOFF: the printer's
    // XOFF and XON must reach the library, which holds its own sending.
    bool setSpeed(uint32_t aBaudRate, std::string &aWhy) override {
        struct termios t;
        memset(&t, 0, sizeof t);
        t.c_iflag = 0;  // no IXON/IXOFF/IXANY, no CR/NL translation, no stripping, breaks read as 0
        t.c_oflag = 0;  // no output processing
        t.c_cflag = CS8 | CREAD | CLOCAL;  // 8N1, no CRTSCTS, no HUPCL
        t.c_lflag = 0;  // no ICANON, ECHO, ISIG, IEXTEN
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = 0;
        speed_t speed = SpeedCode(aBaudRate);
        cfsetispeed(&t, speed);
        cfsetospeed(&t, speed);
        if (tcsetattr(fd_, TCSANOW, &t) != 0) {
            aWhy = strerror(errno);
            return false;
        }
        // tcsetattr succeeds when any part was taken: read back what matters
        struct termios r;
        const tcflag_t cmask = CSIZE | PARENB | CSTOPB | CRTSCTS | CREAD | CLOCAL;
        if (tcgetattr(fd_, &r) != 0) {
            aWhy = strerror(errno);
            return false;
        }
        if (r.c_iflag != t.c_iflag || r.c_oflag != t.c_oflag || r.c_lflag != t.c_lflag ||
            (r.c_cflag & cmask) != (t.c_cflag & cmask) || r.c_cc[VMIN] != 0 || r.c_cc[VTIME] != 0 ||
            cfgetospeed(&r) != speed || cfgetispeed(&r) != speed) {
            aWhy = "the line settings were not accepted";
            return false;
        }
        speed_ = aBaudRate;
        return true;
    }

    long read(uint8_t *aBuf, size_t aLen, SerClock::time_point aUntil, std::string &aWhy) override {
        return DfLineReadFd(fd_, false, wakeFd_, aBuf, aLen, aUntil, aWhy);
    }

    bool paced() override { return true; }

    // The sleep watches only the wake-up eventfd; the read after it comes
    // first (what was due is usually there: one system call), the poll only
    // when nothing has come, which also tells a hang-up from a quiet line.
    long readAfter(SerClock::time_point aFrom, uint8_t *aBuf, size_t aLen, SerClock::time_point aUntil,
                   std::string &aWhy) override {
        if (aFrom > aUntil) aFrom = aUntil;
        if (aFrom > SerClock::now()) DfLinePoll(-1, 0, wakeFd_, aFrom);
        ssize_t n = ::read(fd_, aBuf, aLen);
        if (n > 0) return (long)n;
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            aWhy = strerror(errno);
            return -1;
        }
        return DfLineReadFd(fd_, false, wakeFd_, aBuf, aLen, aUntil, aWhy);
    }

    long write(const uint8_t *aData, size_t aLen, SerClock::time_point aUntil, std::string &aWhy) override {
        return DfLineWriteFd(fd_, false, wakeFd_, aData, aLen, aUntil, aWhy);
    }

    long queued() override {
        int q = 0;
        return ioctl(fd_, TIOCOUTQ, &q) == 0 ? q : 0;
    }

    // Without flow control the queue always drains, so the bound only
    // matters for a device that has stopped working.
    void drain(SerClock::duration aBound) override {
        SerClock::time_point bound = SerClock::now() + aBound;
        int q = 0;
        while (ioctl(fd_, TIOCOUTQ, &q) == 0 && q > 0) {
            if (SerClock::now() >= bound) {
                tcflush(fd_, TCOFLUSH);  // it will not go: drop it
                return;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(1000 + (uint64_t)q * 10u * 1000000u / speed_));
        }
        tcdrain(fd_);  // the transmitter's own FIFO too
    }

    void close(bool aGone) override {
        if (fd_ < 0) return;
        // A process that did not open the device (a forked child) only lets
        // go of its own descriptor: the lock, the exclusive mode and the
        // settings are the opener's.
        if (getpid() == opener_) {
            if (aGone)
                tcsetattr(fd_, TCSANOW, &old_);  // fails on a hung-up device: nothing to restore then
            else {
                drain(std::chrono::seconds(2));
                tcsetattr(fd_, TCSADRAIN, &old_);
            }
            ioctl(fd_, TIOCNXCL);
            flock(fd_, LOCK_UN);
        }
        ::close(fd_);
        fd_ = -1;
    }

private:
    bool failed(std::string &aWhy, const char *aReason, int aFd) {
        std::string why = aReason;
        if (aFd >= 0) {
            // TIOCEXCL belongs to the tty, not to this descriptor: take it back
            if (exclSet_) ioctl(aFd, TIOCNXCL);
            ::close(aFd);  // the flock goes with the descriptor
        }
        exclSet_ = false;
        aWhy = why;
        return false;
    }

    std::string path_;
    std::string identity_;  // the device's at the first open ("" when it does not tell)
    int fd_ = -1;
    struct termios old_ = {};
    uint32_t speed_ = 9600;
    pid_t opener_ = 0;
    bool exclSet_ = false;
};

}  // namespace

std::unique_ptr<DfLine> DfLineTty(const char *aPath) { return std::unique_ptr<DfLine>(new TtyLine(aPath)); }
