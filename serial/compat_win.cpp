// compat_win.cpp - the Winsock helpers of win_compat.h.
#include "win_compat.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <mutex>
#include <vector>

// Gives POSIX-style callers their socket calls on top of Winsock: error numbers, a connected
// socket pair, a socket that wakes a wait, and a poll. The two functions that create sockets start
// Winsock themselves through a once-only call, so threads may race to be first. Sockets travel as
// int, with a negative value meaning none, and both creators hand them out non-blocking. A wake
// byte sent to the wake socket makes it readable in the poll until it is drained.
void DfWinsockUp(void) {
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA d;
        WSAStartup(MAKEWORD(2, 2), &d);
    });
}

// Call this straight after the failing Winsock call, since a later one can replace the thread's
// last error. A code without a case becomes EIO.
int DfWinSockErrno(void) {
    int e;
    switch (WSAGetLastError()) {
    case WSAEWOULDBLOCK: e = EAGAIN; break;
    case WSAEINTR: e = EINTR; break;
    case WSAEINPROGRESS: e = EINPROGRESS; break;
    case WSAECONNRESET: e = ECONNRESET; break;
    case WSAECONNABORTED: e = ECONNABORTED; break;
    case WSAECONNREFUSED: e = ECONNREFUSED; break;
    case WSAETIMEDOUT: e = ETIMEDOUT; break;
    case WSAENOTCONN: e = ENOTCONN; break;
    case WSAESHUTDOWN: e = EPIPE; break;
    case WSAEADDRINUSE: e = EADDRINUSE; break;
    case WSAEHOSTUNREACH: e = EHOSTUNREACH; break;
    case WSAENETUNREACH: e = ENETUNREACH; break;
    default: e = EIO; break;
    }
    errno = e;
    return e;
}

// The text lives in one buffer per thread, so the next call on the same thread overwrites it.
const char *DfWinErrorText(unsigned long aError) {
    static thread_local char text[256];
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL, aError, 0, text,
                             sizeof text, NULL);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' ' || text[n - 1] == '.')) --n;
    // Also reached when trimming the line break and full stop left nothing.
    if (n == 0) snprintf(text, sizeof text, "error %lu", aError);
    else text[n] = '\0';
    return text;
}

void DfWinNonBlocking(int aSock) {
    u_long on = 1;
    ioctlsocket((SOCKET)aSock, FIONBIO, &on);
}

void DfWinCloseSocket(int aSock) {
    if (aSock >= 0) closesocket((SOCKET)aSock);
}

int DfWinSocketPair(int aSv[2]) {
    DfWinsockUp();
    SOCKET l = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    SOCKET a = INVALID_SOCKET, c = INVALID_SOCKET;
    struct sockaddr_in addr;
    int len = sizeof addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    // The port stays 0, so bind picks a free one and getsockname puts it into addr for the
    // connect.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // the listener is made for this one connection and gone before the pair is used
    bool ok = l != INVALID_SOCKET && bind(l, (struct sockaddr *)&addr, sizeof addr) == 0 &&
              getsockname(l, (struct sockaddr *)&addr, &len) == 0 && listen(l, 1) == 0 &&
              (c = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)) != INVALID_SOCKET &&
              connect(c, (struct sockaddr *)&addr, sizeof addr) == 0 &&
              (a = accept(l, NULL, NULL)) != INVALID_SOCKET;
    // Read the error before the closesocket calls below can change it.
    if (!ok) DfWinSockErrno();
    if (l != INVALID_SOCKET) closesocket(l);
    if (!ok) {
        if (c != INVALID_SOCKET) closesocket(c);
        return -1;
    }
    BOOL one = TRUE;
    setsockopt(a, IPPROTO_TCP, TCP_NODELAY, (const char *)&one, sizeof one);
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, (const char *)&one, sizeof one);
    aSv[0] = (int)a;
    aSv[1] = (int)c;
    DfWinNonBlocking(aSv[0]);
    DfWinNonBlocking(aSv[1]);
    return 0;
}

// A UDP socket connected to its own address: what is sent on it arrives on it.
int DfWinWakeSocket(void) {
    DfWinsockUp();
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) return -1;
    struct sockaddr_in addr;
    int len = sizeof addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, (struct sockaddr *)&addr, sizeof addr) != 0 ||
        getsockname(s, (struct sockaddr *)&addr, &len) != 0 ||
        connect(s, (struct sockaddr *)&addr, sizeof addr) != 0) {
        closesocket(s);
        return -1;
    }
    DfWinNonBlocking((int)s);
    return (int)s;
}

void DfWinWakeSend(int aSock) {
    char one = 1;
    if (aSock >= 0) send((SOCKET)aSock, &one, 1, 0);
}

// Ends only because the socket is non-blocking: recv fails once nothing is queued.
void DfWinWakeDrain(int aSock) {
    char buf[64];
    while (aSock >= 0 && recv((SOCKET)aSock, buf, sizeof buf, 0) > 0) {
    }
}

int DfWinPoll(struct pollfd *aFds, unsigned long aCount, int aTimeoutMs) {
    std::vector<WSAPOLLFD> p;
    std::vector<unsigned long> at;
    for (unsigned long i = 0; i < aCount; ++i) {
        aFds[i].revents = 0;
        // As with poll, a negative descriptor is skipped and keeps revents 0.
        if (aFds[i].fd == (SOCKET)-1 || (int)aFds[i].fd < 0) continue;
        WSAPOLLFD e;
        e.fd = aFds[i].fd;
        e.events = (short)(aFds[i].events & (POLLRDNORM | POLLWRNORM));
        e.revents = 0;
        p.push_back(e);
        at.push_back(i);
    }
    // WSAPoll refuses an empty set, so the timeout is slept out here.
    if (p.empty()) {
        Sleep(aTimeoutMs < 0 ? INFINITE : (DWORD)aTimeoutMs);
        return 0;
    }
    int r = WSAPoll(p.data(), (ULONG)p.size(), aTimeoutMs);
    if (r == SOCKET_ERROR) {
        DfWinSockErrno();
        return -1;
    }
    // With descriptors {-1, 5}, p holds one entry and at[0] is 1, so its result goes to aFds[1].
    for (size_t k = 0; k < p.size(); ++k) aFds[at[k]].revents = p[k].revents;
    return r;
}
