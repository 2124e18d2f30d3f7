// net.h - the simulated printer on a TCP port, as a raw TCP serial server
// (an Ethernet-to-serial converter) would offer it: the listening socket and
// the address the library is given. Not part of the interface.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <sys/socket.h>
#endif

#include <string>

namespace dfsim {

// "PORT", "HOST:PORT" or "[V6ADDR]:PORT" into host and port; a bare port is
// on 127.0.0.1. PORT is 0..65535 (0: a free one). False when malformed.
bool splitListenAddress(const std::string &address, std::string &host, std::string &port);

class TcpListener {
public:
    // Binds and listens; throws std::runtime_error saying why it cannot.
    explicit TcpListener(const std::string &address);
    ~TcpListener();
    TcpListener(const TcpListener &) = delete;
    TcpListener &operator=(const TcpListener &) = delete;

    int fd() const { return fd_; }  // the listening socket; -1 while refusing
    // "tcp:HOST:PORT" with the port bound; a wildcard address is given as the
    // loopback, the address that reaches it from this machine.
    const std::string &device() const { return device_; }

    // Nothing listens: connections are refused, but the port stays taken, so
    // that listen() gets it back.
    void refuse();
    // Listens again on the same address and port; false (errno set) when not.
    bool listen();
    // A connection that waits: non-blocking, close-on-exec, no delay; -1 none.
    int accept();

private:
    int openSocket(bool listening);

    sockaddr_storage addr_{};
    socklen_t addrLen_ = 0;
    int fd_ = -1;
    int hold_ = -1;  // bound, not listening: keeps the port while refusing
    std::string device_;
};

}  // namespace dfsim
