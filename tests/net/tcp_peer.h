// tcp_peer.h - the bare sockets of the network tests: a PC that speaks to the
// simulator byte by byte, and servers that misbehave at the TCP level.
#pragma once

#include <chrono>
#include <string>

namespace nettest {

using namespace std::chrono_literals;

// The port of a "tcp:127.0.0.1:PORT" device.
int portOf(const std::string &device);
// "tcp:127.0.0.1:PORT".
std::string loopbackDevice(int port);

// A connection to 127.0.0.1:port.
class Client {
public:
    explicit Client(int port);  // throws when it cannot connect
    ~Client();
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    void send(const std::string &bytes);
    // The next byte; -1 when none came within timeout, -2 at the end of the connection.
    int byte(std::chrono::milliseconds timeout = 2000ms);

private:
    int fd_ = -1;
};

// Whether a connection to 127.0.0.1:port is refused.
bool refused(int port);

// A loopback port bound but not listening: a connection to it is refused
// for as long as this lives, and no one else can take the port.
class ClosedPort {
public:
    ClosedPort();
    ~ClosedPort();
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// A server that never answers a connection: it listens with no room in its
// queue and one connection already waiting, so a new one gets no reply.
class DeafServer {
public:
    DeafServer();
    ~DeafServer();
    int port() const { return port_; }

private:
    int fd_ = -1, first_ = -1;
    int port_ = 0;
};

}  // namespace nettest
