// bridge.h - the network serial servers of these tests: the real ser2net,
// run with a configuration of its own that bridges a free loopback port to a
// pty, in its raw mode or as a Telnet server with the COM port option; and a
// scripted converter that answers the Telnet negotiation in the ways a real
// one may fail.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>

#include "support.h"

namespace bridge {

using namespace std::chrono_literals;

enum class Mode { Raw, Rfc2217 };
const char *modeName(Mode m);
inline void PrintTo(Mode m, std::ostream *os) { *os << modeName(m); }

// The ser2net program: found on PATH or in the system directories, "" when
// it is not installed.
std::string ser2netPath();

// A free port on 127.0.0.1 (bound and let go: the next to bind it may take it).
int freePort();
// A socket bound to a free loopback port, not listening: connections to the
// port (in *aPort) are refused while it is open.
int boundSocket(int *aPort);

// Fails the test when ser2net is not installed (the Debian package ser2net).
#define REQUIRE_SER2NET() \
    ASSERT_FALSE(bridge::ser2netPath().empty()) << "ser2net is not installed (Debian package ser2net)"

// ser2net bridging 127.0.0.1:port() to a serial device, in the foreground,
// stopped by its pid.
class Ser2net {
public:
    // aSerial: the device's settings in the configuration ("9600n81", "2400e72,rtscts").
    Ser2net(Mode aMode, const std::string &aDevice, const std::string &aSerial = "9600n81");
    ~Ser2net();
    Ser2net(const Ser2net &) = delete;
    Ser2net &operator=(const Ser2net &) = delete;

    // Whether it listens; else why not in log().
    bool listening() const { return listening_; }
    // The device to give the library: "tcp:127.0.0.1:PORT" or "rfc2217:127.0.0.1:PORT".
    std::string device() const;
    int port() const { return port_; }
    const std::string &config() const { return config_; }
    // What it wrote (its configuration first).
    std::string log() const;
    // SIGTERM, then SIGKILL when it has not ended within a bound.
    void stop();

private:
    bool start(const std::string &aDevice, const std::string &aSerial);

    Mode mode_;
    dftest::TempDir dir_;
    std::string config_;
    pid_t pid_ = -1;
    int port_ = 0;
    bool listening_ = false;
};

// A converter on a loopback port that answers every connection with a
// script: aGreeting as soon as the connection comes, aOnSettings once the
// client has sent its speed (the COM port option's SET-BAUDRATE). The
// connection is then kept open and read until the converter ends.
class ScriptedConverter {
public:
    ScriptedConverter(const std::string &aGreeting, const std::string &aOnSettings);
    ~ScriptedConverter();
    ScriptedConverter(const ScriptedConverter &) = delete;
    ScriptedConverter &operator=(const ScriptedConverter &) = delete;

    int port() const { return port_; }
    std::string device() const { return "rfc2217:127.0.0.1:" + std::to_string(port_); }

private:
    void run(std::string aGreeting, std::string aOnSettings);

    int listenFd_ = -1;
    int stopRead_ = -1, stopWrite_ = -1;  // a byte on the pipe ends the thread
    int port_ = 0;
    std::thread thread_;
};

// The serial settings a pty has now (master and slave share them).
struct LineSettings {
    unsigned baud = 0;  // bit/s, 0 when not one of the usual speeds
    int dataBits = 0;
    char parity = '?';  // 'n', 'e', 'o'
    int stopBits = 0;
    bool rtscts = false;
    bool xonxoff = false;
};
LineSettings settingsOf(int aPtyFd);
std::string describe(const LineSettings &s);  // "19200 8n1" with " rtscts", " xonxoff"

}  // namespace bridge
