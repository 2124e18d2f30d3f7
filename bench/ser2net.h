// ser2net.h - a network serial server for the reference rows: the
// benchmark starts ser2net itself, with a configuration file of its own in
// a scratch directory, listening on loopback ports that were free, and stops
// it by its pid. Each port bridges a TCP connection to one device (a
// simulator's pty): raw, as "tcp:HOST:PORT" speaks it, or Telnet with the
// COM port option (RFC 2217), as "rfc2217:HOST:PORT" does.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace dfbench {

class Ser2net {
public:
    struct Port {
        bool rfc2217 = false;  // false: raw TCP
        // true: set for a conversation of short turns, TCP_NODELAY and no
        // character delay; false: ser2net's own defaults (it holds what
        // comes from the device for a few character times, at least a
        // millisecond, to send it in one segment, and Nagle's algorithm on)
        bool interactive = true;
        std::string device;    // the serial device it opens for a connection
        unsigned baud = 9600;  // what it sets on the device
    };

    // Starts ser2net and waits until every port listens; ok() says whether
    // it did, why() why not.
    explicit Ser2net(const std::vector<Port> &ports);
    ~Ser2net();  // stops it (SIGTERM to its pid, then SIGKILL) and removes its files
    Ser2net(const Ser2net &) = delete;
    Ser2net &operator=(const Ser2net &) = delete;

    bool ok() const { return why_.empty(); }
    const std::string &why() const { return why_; }
    // The device name the library opens for port i: "tcp:127.0.0.1:N" or "rfc2217:127.0.0.1:N".
    std::string address(size_t i) const;

    // The program's path, "" when it is not installed.
    static std::string program();

private:
    void stop();
    std::vector<Port> ports_;
    std::vector<int> numbers_;
    std::string dir_, why_;
    pid_t pid_ = -1;
};

}  // namespace dfbench
