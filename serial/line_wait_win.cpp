// line_wait_win.cpp - Windows: what every line has (line.cpp on Linux): the
// wake-up that cancels its waits, an event of manual reset, and the bounded
// wait, read and write of a socket (the tcp:, rfc2217: and sim: lines).
// The serial port's own waits are in line_win.cpp.
#include "line.h"
#include "win_compat.h"

#include <errno.h>
#include <string.h>

#include <string>

DfLine::DfLine() { wakeFd_ = CreateEventA(NULL, TRUE, FALSE, NULL); }

DfLine::~DfLine() {
    if (wakeFd_) CloseHandle((HANDLE)wakeFd_);
}

SerClock::time_point DfLine::now() { return SerClock::now(); }

// Milliseconds until aUntil, rounded up: a wait never ends before its deadline.
static DWORD MsUntil(SerClock::time_point aUntil) {
    auto left = aUntil - SerClock::now();
    long long us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
    if (us <= 0) return 0;
    long long ms = (us + 999) / 1000;
    return ms > 0x7FFFFFFF ? 0x7FFFFFFF : (DWORD)ms;
}

static bool Woken(DfWake aWake) { return aWake && WaitForSingleObject((HANDLE)aWake, 0) == WAIT_OBJECT_0; }

void DfLine::sleepUntil(SerClock::time_point aUntil) {
    while (now() < aUntil) {
        if (Woken(wakeFd_)) return;
        DWORD ms = MsUntil(aUntil);
        if (wakeFd_) WaitForSingleObject((HANDLE)wakeFd_, ms);
        else Sleep(ms);
    }
}

void DfLine::wake() {
    if (wakeFd_) SetEvent((HANDLE)wakeFd_);
}

void DfLine::rested() {
    if (wakeFd_) ResetEvent((HANDLE)wakeFd_);
}

bool DfLine::paced() { return false; }

long DfLine::readAfter(SerClock::time_point, uint8_t *aBuf, size_t aLen, SerClock::time_point aUntil,
                       std::string &aWhy) {
    return read(aBuf, aLen, aUntil, aWhy);
}

bool DfLineWoken(DfWake aWake) { return Woken(aWake); }

// The state of the socket now, as poll bits (0: nothing of aEvents).
static short ReadyNow(SOCKET aSock, short aEvents) {
    WSAPOLLFD p;
    p.fd = aSock;
    p.events = (short)(((aEvents & POLLIN) ? POLLRDNORM : 0) | ((aEvents & POLLOUT) ? POLLWRNORM : 0));
    p.revents = 0;
    if (WSAPoll(&p, 1, 0) <= 0) return 0;
    short r = 0;
    if (p.revents & POLLRDNORM) r |= POLLIN;
    if (p.revents & POLLWRNORM) r |= POLLOUT;
    r |= (short)(p.revents & (POLLERR | POLLHUP | POLLNVAL));
    return r;
}

// The socket's readiness is waited for with an event that WSAEventSelect
// sets (FD_READ is recorded at once when data is already there), beside
// the line's wake-up event; what is ready is then read with a poll that does
// not wait. A write waits in slices of 10 ms: FD_WRITE is only recorded
// after a send has found no room.
short DfLinePoll(int aFd, short aEvents, DfWake aWakeFd, SerClock::time_point aUntil) {
    if (aFd < 0) {
        while (!Woken(aWakeFd)) {
            DWORD ms = MsUntil(aUntil);
            if (ms == 0) return 0;
            if (aWakeFd) WaitForSingleObject((HANDLE)aWakeFd, ms);
            else Sleep(ms);
        }
        return 0;
    }
    static thread_local WSAEVENT ev = WSACreateEvent();
    SOCKET s = (SOCKET)aFd;
    long mask = FD_CLOSE | ((aEvents & POLLIN) ? FD_READ : 0) | ((aEvents & POLLOUT) ? FD_WRITE : 0);
    for (;;) {
        short r = ReadyNow(s, aEvents);
        if (r) return r;
        if (Woken(aWakeFd)) return 0;
        DWORD ms = MsUntil(aUntil);
        if (ms == 0) return 0;
        if ((aEvents & POLLOUT) && ms > 10) ms = 10;
        WSAResetEvent(ev);
        WSAEventSelect(s, ev, mask);
        HANDLE hs[2] = {ev, (HANDLE)aWakeFd};
        WaitForMultipleObjects(aWakeFd ? 2 : 1, hs, FALSE, ms);
        WSAEventSelect(s, NULL, 0);  // the socket stays non-blocking
    }
}

long DfLineReadFd(int aFd, bool aSocket, DfWake aWakeFd, uint8_t *aBuf, size_t aLen, SerClock::time_point aUntil,
                  std::string &aWhy) {
    (void)aSocket;  // on Windows every descriptor of a line is a socket
    for (;;) {
        short ev = DfLinePoll(aFd, POLLIN, aWakeFd, aUntil);
        if (ev == 0) return 0;
        if (!(ev & POLLIN) && (ev & (POLLERR | POLLNVAL))) {
            aWhy = "connection error";
            return -1;
        }
        int n = recv((SOCKET)aFd, (char *)aBuf, (int)(aLen > 0x10000 ? 0x10000 : aLen), 0);
        if (n > 0) return (long)n;
        if (n < 0) {
            int e = DfWinSockErrno();
            if (e == EINTR || e == EAGAIN) continue;
            aWhy = DfWinErrorText((unsigned long)WSAGetLastError());
            return -1;
        }
        aWhy = (ev & POLLHUP) && !(ev & POLLIN) ? "hang-up" : "connection closed by the server";
        return -1;
    }
}

long DfLineWriteFd(int aFd, bool aSocket, DfWake aWakeFd, const uint8_t *aData, size_t aLen,
                   SerClock::time_point aUntil, std::string &aWhy) {
    (void)aSocket;
    for (;;) {
        int n = send((SOCKET)aFd, (const char *)aData, (int)(aLen > 0x10000 ? 0x10000 : aLen), 0);
        if (n > 0) return (long)n;
        if (n < 0) {
            int e = DfWinSockErrno();
            if (e == EINTR) continue;
            if (e != EAGAIN) {
                aWhy = DfWinErrorText((unsigned long)WSAGetLastError());
                return -1;
            }
        }
        if (SerClock::now() >= aUntil) return 0;
        short ev = DfLinePoll(aFd, POLLOUT, aWakeFd, aUntil);
        if (ev == 0) {
            if (SerClock::now() >= aUntil || Woken(aWakeFd)) return 0;
            continue;
        }
        if (ev & (POLLERR | POLLHUP | POLLNVAL)) {
            aWhy = ev & POLLHUP ? "hang-up" : "connection error";
            return -1;
        }
    }
}
