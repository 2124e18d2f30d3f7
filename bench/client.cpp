// client.cpp - the minimal client (see client.h).
#include "client.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

namespace dfbench {

MinimalClient::MinimalClient(const std::string &device) {
    fd_ = open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) return;
    // Locked as the library locks it: a program elsewhere on the machine
    // whose device has gone, and which reopens its name every second, finds
    // this pty taken instead of joining the conversation (the pty's number
    // may be the one its device had). Not on the path of an exchange.
    if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        close(fd_);
        fd_ = -1;
        return;
    }
    tcgetattr(fd_, &old_);
    struct termios t = old_;
    cfmakeraw(&t);
    t.c_iflag &= ~(IXON | IXOFF | IXANY);
    t.c_cflag |= CLOCAL | CREAD;
    // blocking reads that return what has come; 5 s of silence ends them
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 50;
    if (tcsetattr(fd_, TCSANOW, &t) != 0) {
        close(fd_);
        fd_ = -1;
    }
}

MinimalClient::~MinimalClient() {
    if (fd_ < 0) return;
    tcsetattr(fd_, TCSANOW, &old_);
    close(fd_);
}

int MinimalClient::readSome() {
    char buf[256];
    for (;;) {
        ssize_t n = read(fd_, buf, sizeof buf);
        if (n > 0) {
            in_.append(buf, static_cast<size_t>(n));
            return static_cast<int>(n);
        }
        if (n < 0 && errno == EINTR) continue;
        return -1;  // silence or an error
    }
}

std::string MinimalClient::exchange(const std::string &bytes) {
    if (fd_ < 0) return std::string();
    if (write(fd_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return std::string();
    for (;;) {
        size_t start = in_.find("\x1bP");
        if (start != std::string::npos) {
            size_t end = in_.find("\x1b\\", start + 2);
            if (end != std::string::npos) {
                std::string text = in_.substr(start + 2, end - start - 2);
                in_.erase(0, end + 2);
                return text;
            }
        }
        if (readSome() < 0) return std::string();
    }
}

int MinimalClient::status(uint8_t query) {
    if (fd_ < 0) return -1;
    char q = static_cast<char>(query);
    if (write(fd_, &q, 1) != 1) return -1;
    while (in_.empty())
        if (readSome() < 0) return -1;
    int c = static_cast<unsigned char>(in_[0]);
    in_.erase(0, 1);
    return c;
}

}  // namespace dfbench
