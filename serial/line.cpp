// line.cpp - what every line has: the wake-up that cancels its waits, the
// real clock, the bounded poll of a real device, and the choice of backend
// by the device's name.
#include "line.h"
#include "line_sim.h"

#include <errno.h>
#include <limits.h>
#include <string.h>
#ifndef _WIN32
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#endif

#include "line_rfc2217.h"

// On Windows the waits are line_wait_win.cpp's
#ifndef _WIN32
DfLine::DfLine() { wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

DfLine::~DfLine() {
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

SerClock::time_point DfLine::now() { return SerClock::now(); }

void DfLine::sleepUntil(SerClock::time_point aUntil) {
    while (now() < aUntil) {
        if (DfLinePoll(-1, 0, wakeFd_, aUntil) == 0 && wakeFd_ >= 0) {
            struct pollfd p = {wakeFd_, POLLIN, 0};
            if (poll(&p, 1, 0) > 0) return;  // woken
        }
    }
}

void DfLine::wake() {
    uint64_t one = 1;
    if (wakeFd_ >= 0 && ::write(wakeFd_, &one, sizeof one) < 0) { /* a full counter still wakes */ }
}

void DfLine::rested() {
    uint64_t n;
    if (wakeFd_ >= 0 && ::read(wakeFd_, &n, sizeof n) < 0) { /* nothing was pending */ }
}

bool DfLine::paced() { return false; }

long DfLine::readAfter(SerClock::time_point, uint8_t *aBuf, size_t aLen, SerClock::time_point aUntil,
                       std::string &aWhy) {
    return read(aBuf, aLen, aUntil, aWhy);
}

short DfLinePoll(int aFd, short aEvents, int aWakeFd, SerClock::time_point aUntil) {
    for (;;) {
        auto left = aUntil - SerClock::now();
        long long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        if (ns < 0) ns = 0;
        struct timespec ts = {(time_t)(ns / 1000000000), (long)(ns % 1000000000)};
        struct pollfd p[2] = {{aFd, aEvents, 0}, {aWakeFd, POLLIN, 0}};
        int r = ppoll(p, 2, &ts, NULL);
        if (r < 0 && errno == EINTR) {
            if (ns == 0) return 0;
            continue;
        }
        if (r <= 0) return 0;
        if (p[1].revents) return 0;  // woken: the caller looks at its cancel flag
        return p[0].revents;
    }
}

long DfLineReadFd(int aFd, bool aSocket, int aWakeFd, uint8_t *aBuf, size_t aLen, SerClock::time_point aUntil,
                  std::string &aWhy) {
    for (;;) {
        short ev = DfLinePoll(aFd, POLLIN, aWakeFd, aUntil);
        if (ev == 0) return 0;
        if (!(ev & POLLIN)) {
            aWhy = ev & POLLHUP ? "hang-up" : aSocket ? "connection error" : "device error";
            return -1;
        }
        ssize_t n = aSocket ? recv(aFd, aBuf, aLen, 0) : ::read(aFd, aBuf, aLen);
        if (n > 0) return (long)n;
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // EIO from a hung-up tty; with VMIN and VTIME 0 a tty read that finds
        // nothing returns 0 as a hang-up does, so 0 here (after poll said
        // readable) is the end
        aWhy = n < 0 ? strerror(errno) : aSocket ? "connection closed by the server" : "end of file";
        return -1;
    }
}

long DfLineWriteFd(int aFd, bool aSocket, int aWakeFd, const uint8_t *aData, size_t aLen,
                   SerClock::time_point aUntil, std::string &aWhy) {
    for (;;) {
        ssize_t n = aSocket ? send(aFd, aData, aLen, MSG_NOSIGNAL) : ::write(aFd, aData, aLen);
        if (n > 0) return (long)n;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) {
            aWhy = strerror(errno);
            return -1;
        }
        if (SerClock::now() >= aUntil) return 0;
        short ev = DfLinePoll(aFd, POLLOUT, aWakeFd, aUntil);
        if (ev == 0) return 0;
        if (ev & (POLLERR | POLLHUP | POLLNVAL)) {
            aWhy = ev & POLLHUP ? "hang-up" : aSocket ? "connection error" : "device error";
            return -1;
        }
    }
}

#endif

std::unique_ptr<DfLine> DfLineFor(const char *aDevice, std::string &aWhy) {
    if (aDevice == NULL || aDevice[0] == '\0') {
        aWhy = "no device given";
        return nullptr;
    }
    if (strncmp(aDevice, "tcp:", 4) == 0) return DfLineTcp(aDevice, aWhy);
    if (strncmp(aDevice, "rfc2217:", 8) == 0) return DfLineRfc2217(aDevice, aWhy);
    if (strncmp(aDevice, "mem:", 4) == 0) return DfLineMem();
    if (strncmp(aDevice, "sim:", 4) == 0) return DfLineSim(aDevice + 4, aWhy);
#ifdef _WIN32
    if (DfComNumber(aDevice) > 0) return DfLineCom(aDevice);
#endif
    if (aDevice[0] != '/') {
        // anything else with a scheme is a name we do not know; a relative
        // path to a device is allowed
        const char *colon = strchr(aDevice, ':');
        const char *slash = strchr(aDevice, '/');
        if (colon && (!slash || colon < slash)) {
            aWhy = "unknown device scheme \"" + std::string(aDevice, (size_t)(colon - aDevice)) +
                   "\" (a path, COM1..COM4, tcp:HOST:PORT, rfc2217:HOST:PORT or sim:)";
            return nullptr;
        }
    }
#ifdef _WIN32
    aWhy = "not a serial port: \"" + std::string(aDevice) + "\" (COM1..COM256 or \\\\.\\COMn)";
    return nullptr;
#else
    return DfLineTty(aDevice);
#endif
}
