// net.cpp - the listening socket of `dfsim --tcp` and the address that the
// library is given for it.
#include "net.h"

#include <errno.h>
#ifdef _WIN32
// Winsock: a SOCKET kept in an int, closed with closesocket
#include "win_compat.h"
#define close(fd) DfWinCloseSocket(fd)
#define SHUT_RDWR SD_BOTH
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>
#endif

#include <cstring>
#include <stdexcept>

namespace dfsim {

namespace {

bool portNumber(const std::string &s) {
    if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string::npos) return false;
    return std::stol(s) <= 65535;
}

std::string deviceOf(const sockaddr_storage &a) {
    char host[NI_MAXHOST], port[NI_MAXSERV];
    if (getnameinfo(reinterpret_cast<const sockaddr *>(&a), sizeof a, host, sizeof host, port, sizeof port,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return std::string();
    std::string h = host;
    if (a.ss_family == AF_INET6) {
        if (h == "::") h = "::1";
        return "tcp:[" + h + "]:" + port;
    }
    if (h == "0.0.0.0") h = "127.0.0.1";
    return "tcp:" + h + ":" + port;
}

}  // namespace

bool splitListenAddress(const std::string &address, std::string &host, std::string &port) {
    if (portNumber(address)) {
        host = "127.0.0.1";
        port = address;
        return true;
    }
    size_t colon;
    if (!address.empty() && address[0] == '[') {
        size_t close = address.find(']');
        if (close == std::string::npos || close < 2 || close + 1 >= address.size() || address[close + 1] != ':')
            return false;
        host = address.substr(1, close - 1);
        colon = close + 1;
    } else {
        colon = address.find(':');
        // an IPv6 address goes in brackets, so that its last group is not taken for the port
        if (colon == std::string::npos || colon == 0 || address.find(':', colon + 1) != std::string::npos)
            return false;
        host = address.substr(0, colon);
    }
    port = address.substr(colon + 1);
    return portNumber(port);
}

TcpListener::TcpListener(const std::string &address) {
    std::string host, port;
    if (!splitListenAddress(address, host, port))
        throw std::runtime_error("dfsim: not a TCP address (PORT, HOST:PORT or [ADDR]:PORT): " + address);
#ifdef _WIN32
    DfWinsockUp();
#endif
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo *list = nullptr;
    int g = getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
    if (g != 0) throw std::runtime_error("dfsim: cannot listen on " + address + ": " + gai_strerror(g));
    int err = EADDRNOTAVAIL;
    for (addrinfo *a = list; a && fd_ < 0; a = a->ai_next) {
        std::memcpy(&addr_, a->ai_addr, a->ai_addrlen);
        addrLen_ = a->ai_addrlen;
        fd_ = openSocket(true);
#ifdef _WIN32
        if (fd_ < 0) err = WSAGetLastError();
#else
        if (fd_ < 0) err = errno;
#endif
    }
    freeaddrinfo(list);
#ifdef _WIN32
    if (fd_ < 0) throw std::runtime_error("dfsim: cannot listen on " + address + ": " + DfWinErrorText((unsigned long)err));
#else
    if (fd_ < 0) throw std::runtime_error("dfsim: cannot listen on " + address + ": " + std::strerror(err));
#endif
    // port 0 has become a port of its own: listen() must come back to that one
    socklen_t len = sizeof addr_;
    getsockname(fd_, reinterpret_cast<sockaddr *>(&addr_), &len);
    addrLen_ = len;
    device_ = deviceOf(addr_);
}

TcpListener::~TcpListener() {
    if (fd_ >= 0) close(fd_);
    if (hold_ >= 0) close(hold_);
}

int TcpListener::openSocket(bool listening) {
#ifdef _WIN32
    SOCKET s = socket(addr_.ss_family, SOCK_STREAM, 0);
    if (s == INVALID_SOCKET) return -1;
    int fd = (int)s;
    DfWinNonBlocking(fd);
    // no SO_REUSEADDR: on Windows it lets another program take the port too;
    // a port in TIME_WAIT can be bound again there anyway
#else
    int fd = socket(addr_.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    // the connections this side closed linger in TIME_WAIT on the port
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
#endif
    if (bind(fd, reinterpret_cast<const sockaddr *>(&addr_), addrLen_) != 0 ||
        (listening && ::listen(fd, 4) != 0)) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// The port is never free on the way: a listening socket that is shut down
// keeps its port without listening, a bound socket that does not listen can
// share it, and a new listener may join that one.
void TcpListener::refuse() {
    if (fd_ < 0) return;
    shutdown(fd_, SHUT_RDWR);
    hold_ = openSocket(false);
    close(fd_);
    fd_ = -1;
}

bool TcpListener::listen() {
    if (fd_ >= 0) return true;
    fd_ = openSocket(true);
    if (fd_ < 0) return false;
    if (hold_ >= 0) close(hold_);
    hold_ = -1;
    return true;
}

int TcpListener::accept() {
    if (fd_ < 0) return -1;
#ifdef _WIN32
    SOCKET s = ::accept((SOCKET)fd_, nullptr, nullptr);
    if (s == INVALID_SOCKET) return -1;
    int fd = (int)s;
    DfWinNonBlocking(fd);
    BOOL one = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, (const char *)&one, sizeof one);  // a status byte goes at once
#else
    int fd = accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // a status byte goes at once
#endif
    return fd;
}

}  // namespace dfsim
