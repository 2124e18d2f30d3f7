// line_net.cpp - the connection to a network serial server (an
// Ethernet-to-serial converter), shared by the lines that reach one: the
// address "HOST:PORT" or "[IPV6]:PORT", the bounded connect, the closing that
// lets queued bytes reach the server.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "line_net.h"

using NetClock = std::chrono::steady_clock;

// Connects by aDeadline; the socket stays non-blocking, as the tty does.
static int ConnectBy(const struct addrinfo *a, NetClock::time_point aDeadline, int *aErr) {
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
        *aErr = errno;
        return -1;
    }
    if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
        if (errno != EINPROGRESS) {
            *aErr = errno;
            close(fd);
            return -1;
        }
        struct pollfd p = {fd, POLLOUT, 0};
        int r;
        do {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(aDeadline - NetClock::now()).count();
            r = left > 0 ? poll(&p, 1, (int)left + 1) : 0;
        } while (r < 0 && errno == EINTR);
        int soerr = 0;
        socklen_t len = sizeof soerr;
        if (r == 0) soerr = ETIMEDOUT;
        else if (r < 0) soerr = errno;
        else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
        if (soerr != 0) {
            *aErr = soerr;
            close(fd);
            return -1;
        }
    }
    int one = 1;
    // every character of the protocol is a turn of the conversation: no batching
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    return fd;
}

int SerNetCheckAddress(const char *aAddr) {
    char host[256], port[16];
    return SerNetSplitHostPort(aAddr, host, sizeof host, port, sizeof port);
}

int SerNetOpen(const char *aAddr, int aTimeoutMs, char *aErr, size_t aErrLen) {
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
        snprintf(aErr, aErrLen, "%s", gai_strerror(g));
        return -1;
    }
    // one bound for all the addresses a name has
    NetClock::time_point deadline = NetClock::now() + std::chrono::milliseconds(aTimeoutMs);
    int err = ECONNREFUSED;
    int fd = -1;
    for (struct addrinfo *a = list; a && fd < 0; a = a->ai_next) fd = ConnectBy(a, deadline, &err);
    freeaddrinfo(list);
    if (fd < 0) snprintf(aErr, aErrLen, "%s", strerror(err));
    return fd;
}

void SerNetClose(int aFd, int aDrain) {
    // Closing with bytes still queued, while the server has sent something
    // unread, resets the connection and loses them. TIOCOUTQ on a socket
    // counts what the server has not yet acknowledged.
    NetClock::time_point bound = NetClock::now() + std::chrono::seconds(2);
    int queued = 0;
    while (aDrain && ioctl(aFd, TIOCOUTQ, &queued) == 0 && queued > 0 && NetClock::now() < bound)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    shutdown(aFd, SHUT_RDWR);
    close(aFd);
}
