// line_net_win.cpp - Windows: the connection to a network serial server
// over Winsock (line_net.cpp on Linux): the address "HOST:PORT" or
// "[IPV6]:PORT", the bounded connect, the closing that lets queued bytes
// reach the server.
#include "win_compat.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <chrono>

#include "line_net.h"

using NetClock = std::chrono::steady_clock;

// Connects by aDeadline; the socket stays non-blocking, as the tty does.
static int ConnectBy(const struct addrinfo *a, NetClock::time_point aDeadline, int *aErr) {
    SOCKET s = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (s == INVALID_SOCKET) {
        *aErr = WSAGetLastError();
        return -1;
    }
    SetHandleInformation((HANDLE)s, HANDLE_FLAG_INHERIT, 0);
    DfWinNonBlocking((int)s);
    if (connect(s, a->ai_addr, (int)a->ai_addrlen) != 0) {
        int e = WSAGetLastError();
        if (e != WSAEWOULDBLOCK && e != WSAEINPROGRESS) {
            *aErr = e;
            closesocket(s);
            return -1;
        }
        WSAPOLLFD p;
        p.fd = s;
        p.events = POLLWRNORM;
        p.revents = 0;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(aDeadline - NetClock::now()).count();
        int r = left > 0 ? WSAPoll(&p, 1, (int)left + 1) : 0;
        int soerr = 0;
        int len = sizeof soerr;
        if (r == 0) soerr = WSAETIMEDOUT;
        else if (r < 0) soerr = WSAGetLastError();
        else if (getsockopt(s, SOL_SOCKET, SO_ERROR, (char *)&soerr, &len) != 0) soerr = WSAGetLastError();
        else if (soerr == 0 && (p.revents & (POLLERR | POLLHUP))) soerr = WSAECONNREFUSED;
        if (soerr != 0) {
            *aErr = soerr;
            closesocket(s);
            return -1;
        }
    }
    BOOL one = TRUE;
    // every character of the protocol is a turn of the conversation: no batching
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, (const char *)&one, sizeof one);
    setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, (const char *)&one, sizeof one);
    return (int)s;
}

int SerNetCheckAddress(const char *aAddr) {
    char host[256], port[16];
    return SerNetSplitHostPort(aAddr, host, sizeof host, port, sizeof port);
}

// Winsock's texts for the errors a connection meets, as strerror words them
static const char *ConnectError(int aErr) {
    switch (aErr) {
    case WSAECONNREFUSED: return "Connection refused";
    case WSAETIMEDOUT: return "Connection timed out";
    case WSAEHOSTUNREACH: return "No route to host";
    case WSAENETUNREACH: return "Network is unreachable";
    default: return DfWinErrorText((unsigned long)aErr);
    }
}

int SerNetOpen(const char *aAddr, int aTimeoutMs, char *aErr, size_t aErrLen) {
    DfWinsockUp();
    char host[256], port[16];
    if (SerNetSplitHostPort(aAddr, host, sizeof host, port, sizeof port) != 0) {
        snprintf(aErr, aErrLen, "not of the form HOST:PORT");
        return -1;
    }
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    struct addrinfo *list = NULL;
    int g = getaddrinfo(host, port, &hints, &list);
    if (g != 0) {
        snprintf(aErr, aErrLen, "%s", gai_strerrorA(g));
        return -1;
    }
    // one bound for all the addresses a name has
    NetClock::time_point deadline = NetClock::now() + std::chrono::milliseconds(aTimeoutMs);
    int err = WSAECONNREFUSED;
    int fd = -1;
    for (struct addrinfo *a = list; a && fd < 0; a = a->ai_next) fd = ConnectBy(a, deadline, &err);
    freeaddrinfo(list);
    if (fd < 0) snprintf(aErr, aErrLen, "%s", ConnectError(err));
    return fd;
}

void SerNetClose(int aFd, int aDrain) {
    // Winsock cannot tell what the server has not yet acknowledged: a
    // graceful close (shutdown of the sending side, then closesocket with
    // no linger reset) lets what is queued go on after the socket is closed.
    (void)aDrain;
    shutdown((SOCKET)aFd, aDrain ? SD_SEND : SD_BOTH);
    closesocket((SOCKET)aFd);
}
