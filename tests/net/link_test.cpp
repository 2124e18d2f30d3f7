// The library on a network serial server: the simulated printer listening on
// a loopback TCP port, the library's port 1 set to its tcp: device. The same
// traffic as on the pty, the same flow control and on-line wait, a lost
// connection taken back by the next command, and the ways an open can fail.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "df_lib.h"
#include "serial.h"
#include "serial_internal.h"
#include "sim.h"
#include "support.h"
#include "tcp_peer.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using dftest::StdCapture;

bool waitFor(const std::function<bool()> &cond, std::chrono::milliseconds timeout = 3000ms) {
    auto until = Clock::now() + timeout;
    while (!cond()) {
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

class NetLink : public dftest::SimTest {
protected:
    NetLink() { simOptions.tcpListen = "0"; }
};

// A whole session: open, a receipt with a cancelled line, a record read, close.
struct Session {
    std::vector<int> codes;
    std::string sent;  // everything the printer received
    std::string log;   // the library's traffic log
};

Session runSession(dfsim::Simulator &printer, const std::string &logPath) {
    Session s;
    EXPECT_EQ(0, SerSetDevice(1, printer.device().c_str()));
    s.codes.push_back(DfInit(1, 9600, logPath.c_str()));
    s.codes.push_back(df_LBLOGIN("Jan", "7"));
    s.codes.push_back(df_LBTRSHDR(0));
    s.codes.push_back(df_LBTRSLN(1, 0, "Towar1", "1", 'A', "1.50", "1.50", "0"));
    s.codes.push_back(df_LBTRSLN(2, 0, "Towar2", "2", 'A', "2.00", "4.00", "0"));
    s.codes.push_back(df_LBTRSLN(0, 0, "Towar2", "2", 'A', "2.00", "4.00", "0"));
    s.codes.push_back(df_LBTRSLN(3, 0, "Towar3", "3", 'B', "2.50", "7.50", "0"));
    s.codes.push_back(df_LBTREXIT(1, 0, "KAS", "10.00", "9.00"));
    char *fields[16];
    byte n = 0;
    s.codes.push_back(df_LBFSTRQ24(16, fields, &n));
    s.codes.push_back(DfClose());
    s.sent = printer.received();
    s.log = dftest::readFile(logPath);
    return s;
}

TEST_F(NetLink, ReceiptIsTheSameTrafficAsOnThePty) {
    ASSERT_GT(nettest::portOf(sim->device()), 0) << sim->device();
    Session pty, net;
    {
        StdCapture cap;  // the console echo of the traffic
        // The log goes on in the direction of the last character logged, so
        // the two runs to compare both come after one that ended the same way.
        dfsim::Simulator before, onPty;
        before.start();
        runSession(before, tmp.file("before.txt"));
        onPty.start();
        pty = runSession(onPty, tmp.file("pty.txt"));
        net = runSession(*sim, tmp.file("net.txt"));
    }
    EXPECT_EQ(std::vector<int>(pty.codes.size(), 0), pty.codes);
    EXPECT_EQ(pty.codes, net.codes);
    EXPECT_NE(std::string::npos, pty.sent.find("$lTowar3\r3\rB/2.50/7.50/"));
    EXPECT_NE(std::string::npos, pty.sent.find("$eKAS\r10.00/9.00/"));
    EXPECT_EQ(pty.sent, net.sent) << "what the printer received differs";
    EXPECT_NE(std::string::npos, pty.log.find("24#X")) << "the record's reply is not in the log";
    EXPECT_EQ(pty.log, net.log) << "the traffic logs differ";
}

TEST_F(NetLink, XoffHoldsTheLibraryUntilXon) {
    ASSERT_EQ(0, openLink());
    sim->holdXoff();
    ASSERT_TRUE(waitFor([] { return SerHoldOnXoff() != 0; })) << "XOFF did not come through";
    Clock::time_point released;
    std::thread xon([&] {
        std::this_thread::sleep_for(300ms);
        released = Clock::now();
        sim->releaseXon();
    });
    char *fields[16];
    byte n = 0;
    int r = df_LBFSTRQ24(16, fields, &n);
    xon.join();
    EXPECT_EQ(0, r);
    std::vector<dfsim::RxByte> rx = sim->receivedWithTimes();
    ASSERT_FALSE(rx.empty());
    EXPECT_GE(rx.front().at, released) << "a byte went while the printer held the line";
    EXPECT_EQ(std::vector<std::string>{"24#s"}, sim->texts());
}

TEST_F(NetLink, OpenWaitsForThePrinterToComeOnLine) {
    sim->queueDleAnswers({0x70});  // off line at the first poll
    StdCapture cap;
    EXPECT_EQ(0, DfInit(1, 9600, nullptr));
    cap.stop();
    EXPECT_NE(std::string::npos, cap.out().find("Make printer online")) << cap.out();
    EXPECT_EQ(2u, sim->countOf(0x10)) << "one poll off line, one on line";
}

// The printer's side ends the connection (a converter restarted, the network
// lost it); the library sees its device go, and the next command reconnects.
TEST_F(NetLink, LostConnectionIsReopenedByTheNextCommand) {
    ASSERT_EQ(0, openLink());
    quickTimeouts();
    StdCapture cap;
    sim->dropConnection();
    ASSERT_TRUE(waitFor([] { return SerPortFailed() != 0; })) << "the end of the connection was not seen";
    char *fields[16];
    byte n = 0;
    EXPECT_EQ(0, df_LBFSTRQ24(16, fields, &n));
    EXPECT_EQ(std::vector<std::string>{"24#s"}, sim->texts());
    cap.stop();
    const std::string err = cap.err();
    EXPECT_NE(std::string::npos, err.find("Error: " + sim->device() + " gone: ")) << err;
    EXPECT_NE(std::string::npos, err.find("Port 1 reopened: " + sim->device() + "\n")) << err;
    EXPECT_EQ(std::string::npos, err.find("cannot open")) << err;
}

// While the server refuses connections the line is silent: the command fails
// as with a printer that is switched off, quietly retrying; once the server
// listens again, the next command goes through on a new connection.
TEST_F(NetLink, CommandDuringAnOutageFailsAndTheNextSucceeds) {
    ASSERT_EQ(0, openLink());
    quickTimeouts(1, 2);
    sim->refuseConnections(true);
    sim->dropConnection();
    ASSERT_TRUE(waitFor([] { return SerPortFailed() != 0; }));
    char *fields[16];
    byte n = 0;
    {
        StdCapture cap;
        auto t0 = Clock::now();
        EXPECT_EQ(-1, df_LBFSTRQ24(16, fields, &n));
        EXPECT_LT(secondsSince(t0), 30.0);
        cap.stop();
        // the on-line wait of a printer that does not answer at all
        EXPECT_EQ("Make printer online,   2 seconds left\nMake printer online,   1 seconds left\n"
                  "Printer is offline\n",
                  cap.out());
        EXPECT_EQ(std::string::npos, cap.err().find("cannot open")) << "a retry was reported: " << cap.err();
    }
    EXPECT_TRUE(sim->received().empty()) << "something reached the printer during the outage";

    sim->refuseConnections(false);
    {
        StdCapture cap;
        EXPECT_EQ(0, df_LBFSTRQ24(16, fields, &n));
        cap.stop();
        EXPECT_NE(std::string::npos, cap.err().find("Port 1 reopened: " + sim->device())) << cap.err();
    }
    EXPECT_EQ(std::vector<std::string>{"24#s"}, sim->texts());
    EXPECT_EQ(0, DfClose());
}

// ---- opening ----

struct OpenCase {
    std::string device;
    std::string reason;  // of the trace line
};

void expectOpenFails(const std::vector<OpenCase> &cases) {
    for (const OpenCase &c : cases) {
        SCOPED_TRACE(c.device);
        ASSERT_EQ(0, SerSetDevice(1, c.device.c_str()));
        StdCapture cap;
        EXPECT_EQ(-1, SerInit(1, 9600));
        cap.stop();
        EXPECT_EQ("Error: cannot open " + c.device + ": " + c.reason + "\n", cap.err());
        EXPECT_EQ(-1, SerClose()) << "a port was left open";
    }
}

TEST(NetOpen, ServerThatRefusesOrMalformedDeviceGivesMinusOneAndOneTraceLine) {
    nettest::ClosedPort closed;
    const std::string malformed = "not of the form tcp:HOST:PORT";
    expectOpenFails({
        {nettest::loopbackDevice(closed.port()), "Connection refused"},
        {"tcp:", malformed},
        {"tcp:127.0.0.1", malformed},
        {"tcp::4001", malformed},
        {"tcp:127.0.0.1:", malformed},
        {"tcp:127.0.0.1:http", malformed},
        {"tcp:127.0.0.1:4001x", malformed},
        {"tcp:127.0.0.1:0", malformed},
        {"tcp:127.0.0.1:65536", malformed},
        {"tcp:[::1]4001", malformed},
        {"tcp:[::1:4001", malformed},
        {"tcp:[]:4001", malformed},
    });

    // nothing was left behind: the same port opens on a server that is there
    dfsim::Options opt;
    opt.tcpListen = "0";
    dfsim::Simulator printer(opt);
    printer.start();
    ASSERT_EQ(0, SerSetDevice(1, printer.device().c_str()));
    EXPECT_EQ(0, SerInit(1, 9600));
    EXPECT_EQ(0, SerClose());
}

TEST(NetOpen, DfInitOnARefusingServerFails) {
    nettest::ClosedPort closed;
    ASSERT_EQ(0, SerSetDevice(1, nettest::loopbackDevice(closed.port()).c_str()));
    StdCapture cap;
    EXPECT_EQ(-1, DfInit(1, 9600, nullptr));
    cap.stop();
    EXPECT_EQ("Error: cannot open " + nettest::loopbackDevice(closed.port()) + ": Connection refused\n", cap.err());
}

// A server that never answers the connection (a converter switched off on
// the far side of a router) does not hold the open for good.
TEST(NetOpen, UnansweredConnectionIsGivenUp) {
    nettest::DeafServer deaf;
    const std::string dev = nettest::loopbackDevice(deaf.port());
    ASSERT_EQ(0, SerSetDevice(1, dev.c_str()));
    StdCapture cap;
    auto t0 = Clock::now();
    EXPECT_EQ(-1, SerInit(1, 9600));
    EXPECT_LT(secondsSince(t0), 20.0);
    cap.stop();
    EXPECT_EQ("Error: cannot open " + dev + ": Connection timed out\n", cap.err());
}

// The speed is the converter's business, but it is still checked first.
TEST(NetOpen, SpeedIsCheckedAsForATty) {
    ASSERT_EQ(0, SerSetDevice(1, "tcp:127.0.0.1:1"));
    StdCapture cap;
    EXPECT_EQ(-1, SerInit(1, 57600));
    cap.stop();
    EXPECT_EQ("Error: Incorrect baud rate passed to SerInit !\n", cap.err());
}

}  // namespace
