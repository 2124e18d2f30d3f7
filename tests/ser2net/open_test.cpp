// Opening an rfc2217: device that cannot be used: a malformed address, no
// server, a server that is not a Telnet converter, a converter that refuses
// the COM port option, never confirms the settings or confirms other ones,
// and ser2net without its serial device. Each open fails with -1 and one
// "Error: cannot open ..." trace line, and leaves no port open.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "bridge.h"
#include "df_lib.h"
#include "serial.h"
#include "sim.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using dftest::StdCapture;

const std::string IAC = "\xff", DONT = "\xfe", DO = "\xfd", WONT = "\xfc", SB = "\xfa", SE = "\xf0", COM_PORT = "\x2c";

std::string confirm(std::initializer_list<int> body) {
    std::string s = IAC + SB + COM_PORT;
    for (int b : body) s += (char)b;
    return s + IAC + SE;
}

// The five confirmations of a converter that sets what it is asked, but
// this speed.
std::string confirmations(uint32_t baud) {
    return confirm({101, (int)(baud >> 24), (int)((baud >> 16) & 0xff), (int)((baud >> 8) & 0xff), (int)(baud & 0xff)}) +
           confirm({102, 8}) + confirm({103, 1}) + confirm({104, 1}) + confirm({105, 1});
}

double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// SerInit on the device at 19200 bit/s: -1 with exactly this trace line, and no port left open.
void expectOpenFails(const std::string &device, const std::string &reason) {
    SCOPED_TRACE(device);
    ASSERT_EQ(0, SerSetDevice(1, device.c_str()));
    StdCapture cap;
    EXPECT_EQ(-1, SerInit(1, 19200));
    cap.stop();
    EXPECT_EQ("Error: cannot open " + device + ": " + reason + "\n", cap.err());
    EXPECT_EQ(-1, SerClose()) << "a port was left open";
}

TEST(Rfc2217Open, MalformedAddressOrNoServer) {
    int port = 0;
    int closed = bridge::boundSocket(&port);
    const std::string malformed = "not of the form rfc2217:HOST:PORT";
    for (const std::string &dev :
         {std::string("rfc2217:"), std::string("rfc2217:127.0.0.1"), std::string("rfc2217::4001"),
          std::string("rfc2217:127.0.0.1:"), std::string("rfc2217:127.0.0.1:telnet"),
          std::string("rfc2217:127.0.0.1:4001x"), std::string("rfc2217:127.0.0.1:0"),
          std::string("rfc2217:127.0.0.1:65536"), std::string("rfc2217:[::1]4001"), std::string("rfc2217:[]:4001")})
        expectOpenFails(dev, malformed);
    expectOpenFails("rfc2217:127.0.0.1:" + std::to_string(port), "Connection refused");
    close(closed);
}

TEST(Rfc2217Open, ConverterThatRefusesTheOptionOrAnswersWithSomethingElse) {
    struct Case {
        const char *what;
        std::string greeting, onSettings, reason;
    } cases[] = {
        {"DONT", IAC + DONT + COM_PORT, "", "the converter refuses the COM port option"},
        {"WONT", IAC + WONT + COM_PORT, "", "the converter refuses the COM port option"},
        {"not Telnet", "SSH-2.0-OpenSSH_9.2p1\r\n", "",
         "the converter's answer is not Telnet (data came before the answer to the COM port option)"},
        {"another speed", IAC + DO + COM_PORT, confirmations(9600),
         "the converter set the speed to 9600 bit/s, not 19200"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        bridge::ScriptedConverter converter(c.greeting, c.onSettings);
        expectOpenFails(converter.device(), c.reason);
    }
    // the same port opens on a converter that confirms
    bridge::ScriptedConverter good(IAC + DO + COM_PORT, confirmations(19200));
    ASSERT_EQ(0, SerSetDevice(1, good.device().c_str()));
    EXPECT_EQ(0, SerInit(1, 19200));
    EXPECT_EQ(0, SerClose());
}

// The open is bounded: a converter that agrees to the option but never
// confirms the settings, and a server that is no Telnet server at all (the
// simulated printer's raw TCP port: it takes the Telnet bytes as line noise
// and answers nothing) are given up after the open's 5 s.
TEST(Rfc2217Open, ConverterThatNeverConfirmsIsGivenUp) {
    bridge::ScriptedConverter mute(IAC + DO + COM_PORT, "");
    auto t0 = Clock::now();
    expectOpenFails(mute.device(), "the converter did not confirm the line settings within 5 s");
    EXPECT_LT(secondsSince(t0), 20.0);
}

TEST(Rfc2217Open, RawServerGivesNoAnswerToTheOption) {
    dfsim::Options opt;
    opt.tcpListen = "0";
    dfsim::Simulator printer(opt);
    printer.start();
    const std::string dev = "rfc2217:" + printer.device().substr(4);  // tcp:HOST:PORT
    auto t0 = Clock::now();
    expectOpenFails(dev, "no answer to the COM port option within 5 s");
    EXPECT_LT(secondsSince(t0), 20.0);
}

// ser2net accepts the connection, agrees the option, and ends the
// connection with a line of text when it cannot open its serial device: the
// reason carries the text.
TEST(Rfc2217Open, Ser2netWithoutItsDeviceSaysWhy) {
    REQUIRE_SER2NET();
    dftest::TempDir dir;
    bridge::Ser2net s2n(bridge::Mode::Rfc2217, dir.file("no-such-tty"));
    ASSERT_TRUE(s2n.listening()) << s2n.log();
    ASSERT_EQ(0, SerSetDevice(1, s2n.device().c_str()));
    StdCapture cap;
    EXPECT_EQ(-1, DfInit(1, 9600, nullptr));
    cap.stop();
    // ser2net writes its reason and closes; when our negotiation reaches it
    // after the close, the reset that answers it can beat the reason to us
    const std::string prefix = "Error: cannot open " + s2n.device() + ": ";
    const std::string err = cap.err();
    EXPECT_EQ(0u, err.rfind(prefix, 0)) << err;
    EXPECT_TRUE(err.find("the converter ended the connection: \"Device open failure") != std::string::npos ||
                err.find("Connection reset by peer") != std::string::npos)
        << err;
    EXPECT_EQ(-1, SerClose()) << "a port was left open";
}

}  // namespace
