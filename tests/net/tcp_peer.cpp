/*
 * Provides IPv4 loopback sockets for tests that need a plain TCP peer, a refusing port or a server
 * that stays mute. The two server classes let the kernel pick their port and read it back, so
 * tests need no fixed numbers. Each object owns its descriptors, and a port behaves as described
 * only while its object lives.
 */
#include "tcp_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace nettest {

namespace {

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A socket bound to a free loopback port; the port in *port.
int boundSocket(int *port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        throw std::runtime_error(std::string("bind: ") + std::strerror(errno));
    socklen_t len = sizeof a;
    // Port 0 let the kernel choose; this replaces the 0 in a with the port it picked.
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

// connect(); 0 or the errno.
int connectTo(int fd, int port) {
    sockaddr_in a = loopback(port);
    return connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 ? 0 : errno;
}

}  // namespace

int portOf(const std::string &device) {
    const std::string prefix = "tcp:127.0.0.1:";
    if (device.rfind(prefix, 0) != 0) return -1;
    return std::stoi(device.substr(prefix.size()));
}

std::string loopbackDevice(int port) { return "tcp:127.0.0.1:" + std::to_string(port); }

Client::Client(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int e = connectTo(fd_, port);
    if (e != 0) {
        // The destructor does not run when a constructor throws, so the descriptor is closed here.
        close(fd_);
        throw std::runtime_error(std::string("connect: ") + std::strerror(e));
    }
}

Client::~Client() {
    if (fd_ >= 0) close(fd_);
}

void Client::send(const std::string &bytes) {
    // MSG_NOSIGNAL turns a send to a closed peer into an error instead of a SIGPIPE; a partial
    // send counts as failure too.
    if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
        throw std::runtime_error("send failed");
}

int Client::byte(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return -1;
    unsigned char c;
    ssize_t n = recv(fd_, &c, 1, 0);
    // A byte comes back as 0 to 255, clear of the negative codes; a recv() error such as a reset
    // also gives -2.
    return n == 1 ? c : -2;
}

bool refused(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int e = connectTo(fd, port);
    close(fd);
    return e == ECONNREFUSED;
}

ClosedPort::ClosedPort() { fd_ = boundSocket(&port_); }

ClosedPort::~ClosedPort() { close(fd_); }

DeafServer::DeafServer() {
    fd_ = boundSocket(&port_);
    listen(fd_, 0);  // room for the one connection below, and no more
    first_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The kernel completes this handshake without an accept(), so the connection stays in the
    // queue and fills it.
    if (connectTo(first_, port_) != 0) throw std::runtime_error("the first connection failed");
}

DeafServer::~DeafServer() {
    close(first_);
    close(fd_);
}

}  // namespace nettest
