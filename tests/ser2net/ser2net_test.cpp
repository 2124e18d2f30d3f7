// The library through ser2net, a real network serial server, bridging a
// loopback port to the simulated printer's pty: once in its raw mode
// (tcp:HOST:PORT), once as a Telnet server with the COM port option
// (rfc2217:HOST:PORT). The sample receipt, the on-line wait, the printer's
// flow control, the printer unplugged and plugged in again behind the
// converter, and the line settings that the rfc2217: line gives the
// converter.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bridge.h"
#include "df_lib.h"
#include "line.h"
#include "program.h"
#include "serial.h"
#include "serial_internal.h"
#include "sim.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;
using bridge::Mode;
using bridge::Ser2net;
using Clock = std::chrono::steady_clock;
using dftest::StdCapture;

bool waitFor(const std::function<bool()> &cond, std::chrono::milliseconds timeout = 10000ms) {
    auto until = Clock::now() + timeout;
    while (!cond()) {
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::string modeName(const ::testing::TestParamInfo<Mode> &info) { return bridge::modeName(info.param); }

// An article name with a byte 0xFF: the Telnet line must double it on the
// way out, and the printer must get it once.
const char kNameFF[] = "Ser\xff";

// A session on port 1: open, login, a receipt of three lines, close.
struct Session {
    std::vector<int> codes;
    std::string sent;  // everything the printer received
    std::string log;   // the library's traffic log
};

Session runSession(const std::string &device, dfsim::Simulator &printer, const std::string &logPath) {
    Session s;
    EXPECT_EQ(0, SerSetDevice(1, device.c_str()));
    s.codes.push_back(DfInit(1, 9600, logPath.c_str()));
    s.codes.push_back(df_LBLOGIN("Jan", "7"));
    s.codes.push_back(df_LBTRSHDR(0));
    s.codes.push_back(df_LBTRSLN(1, 0, "Towar1", "1", 'A', "1.50", "1.50", "0"));
    s.codes.push_back(df_LBTRSLN(2, 0, kNameFF, "2", 'A', "2.00", "4.00", "0"));
    s.codes.push_back(df_LBTRSLN(3, 0, "Towar3", "3", 'B', "2.50", "7.50", "0"));
    s.codes.push_back(df_LBTREXIT(1, 0, "KAS", "13.00", "13.00"));
    s.codes.push_back(DfClose());
    s.sent = printer.received();
    s.log = dftest::readFile(logPath);
    return s;
}

// ---- the simulated printer in-process, on its pty, behind ser2net ----

class Through : public ::testing::TestWithParam<Mode> {
protected:
    void SetUp() override {
        REQUIRE_SER2NET();
        sim = std::make_unique<dfsim::Simulator>();
        sim->start();
        s2n = std::make_unique<Ser2net>(GetParam(), sim->device());
        ASSERT_TRUE(s2n->listening()) << s2n->log();
        ASSERT_EQ(0, SerSetDevice(1, s2n->device().c_str()));
    }
    void TearDown() override {
        DfClose();
        s2n.reset();
        sim.reset();
    }

    std::unique_ptr<dfsim::Simulator> sim;
    std::unique_ptr<Ser2net> s2n;
    dftest::TempDir tmp;
};

INSTANTIATE_TEST_SUITE_P(Ser2net, Through, ::testing::Values(Mode::Raw, Mode::Rfc2217), modeName);

// The receipt goes through byte for byte as on the pty itself, and the
// traffic log is the same: no Telnet byte reaches the printer or the log.
TEST_P(Through, SampleReceiptIsTheSameTrafficAsOnThePty) {
    Session pty, net;
    {
        StdCapture cap;  // the console echo of the traffic
        // The log goes on in the direction of the last character logged, so
        // the two runs to compare both come after one that ended the same way.
        dfsim::Simulator before, onPty;
        before.start();
        runSession(before.device(), before, tmp.file("before.txt"));
        onPty.start();
        pty = runSession(onPty.device(), onPty, tmp.file("pty.txt"));
        net = runSession(s2n->device(), *sim, tmp.file("net.txt"));
    }
    EXPECT_EQ(std::vector<int>(pty.codes.size(), 0), pty.codes);
    EXPECT_EQ(pty.codes, net.codes) << s2n->log();
    EXPECT_NE(std::string::npos, pty.sent.find(std::string("$l") + kNameFF + "\r2\rA/2.00/4.00/"));
    EXPECT_NE(std::string::npos, pty.sent.find("$eKAS\r13.00/13.00/"));
    EXPECT_EQ(pty.sent, net.sent) << "what the printer received differs";
    EXPECT_EQ(pty.log, net.log) << "the traffic logs differ";
    EXPECT_NE(std::string::npos, sim->paper().find("Towar3")) << sim->paper();
}

TEST_P(Through, OpenWaitsWhileThePrinterIsOffLine) {
    sim->queueDleAnswers({0x70, 0x70});  // off line at the first two polls
    StdCapture cap;
    EXPECT_EQ(0, DfInit(1, 9600, nullptr));
    byte y, m, d, h, mi;
    EXPECT_EQ(0, df_LBSENDCK(&y, &m, &d, &h, &mi));
    cap.stop();
    EXPECT_EQ(2u, count(cap.out(), "Make printer online")) << cap.out();
    EXPECT_EQ(3u, sim->countOf(0x10)) << "two polls off line, one on line";
}

// The printer's XOFF and XON reach the library: nothing on the way takes
// them for its own flow control.
TEST_P(Through, PrinterXoffHoldsTheLibraryUntilXon) {
    ASSERT_EQ(0, DfInit(1, 9600, nullptr));
    sim->clearRecord();
    sim->holdXoff();
    ASSERT_TRUE(waitFor([] { return SerHoldOnXoff() != 0; })) << "XOFF did not come through";
    Clock::time_point released;
    std::thread xon([&] {
        std::this_thread::sleep_for(300ms);
        released = Clock::now();
        sim->releaseXon();
    });
    byte y, m, d, h, mi;
    int r = df_LBSENDCK(&y, &m, &d, &h, &mi);
    xon.join();
    EXPECT_EQ(0, r);
    std::vector<dfsim::RxByte> rx = sim->receivedWithTimes();
    ASSERT_FALSE(rx.empty());
    EXPECT_GE(rx.front().at, released) << "a byte went while the printer held the line";
}

// ---- the printer unplugged behind the converter ----

// dfsim as a program, its pty reached through a link of a fixed name, so
// that the converter finds the printer again when it comes back on a new pty.
struct PrinterProgram {
    explicit PrinterProgram(const std::string &link) : prog(DFSIM_BIN, {"--link", link}) { device = prog.line(); }
    dftest::ChildProgram prog;
    std::string device;
};

// ser2net ends the connection when its device goes (the pty's other side is
// closed, as a USB adapter that is pulled out), and takes a connection while
// the device is missing only to say "Device open failure" and end it. The
// library sees its line go; a command meanwhile fails as with a printer that
// is switched off, and once the printer is back the next command reconnects
// and goes through.
TEST_P(Through, PrinterUnpluggedAndPluggedInAgainIsReachedByTheNextCommand) {
    const std::string link = tmp.file("printer");
    auto printer = std::make_unique<PrinterProgram>(link);
    ASSERT_EQ(0u, printer->device.rfind("/dev/", 0)) << printer->device;
    Ser2net behind(GetParam(), link);
    ASSERT_TRUE(behind.listening()) << behind.log();
    ASSERT_EQ(0, SerSetDevice(1, behind.device().c_str()));
    ASSERT_EQ(0, DfInit(1, 9600, nullptr));
    gDF.Timeout = 1;
    gDF.OffLineTimeOut = 2;
    byte y, m, d, h, mi;
    ASSERT_EQ(0, df_LBSENDCK(&y, &m, &d, &h, &mi));

    StdCapture cap;
    EXPECT_EQ(0, printer->prog.end(SIGTERM));
    printer.reset();
    ASSERT_TRUE(waitFor([] { return SerPortFailed() != 0; })) << "the end of the device was not seen";
    EXPECT_EQ(-1, df_LBSENDCK(&y, &m, &d, &h, &mi)) << "a command went through with no printer";

    printer = std::make_unique<PrinterProgram>(link);
    // the printer that comes back is in its own error-handling mode
    EXPECT_EQ(0, df_LBSERM(3)) << behind.log();
    EXPECT_EQ(0, df_LBSENDCK(&y, &m, &d, &h, &mi));
    cap.stop();
    const std::string err = cap.err();
    EXPECT_NE(std::string::npos, err.find("Error: " + behind.device() + " gone: ")) << err;
    EXPECT_NE(std::string::npos, err.find("Port 1 reopened: " + behind.device() + "\n")) << err;
    EXPECT_EQ(std::string::npos, err.find("cannot open")) << err;
    if (GetParam() == Mode::Rfc2217) {
        // a connection that only says "Device open failure" fails the
        // reopen: the port is reopened once, when the printer is back
        EXPECT_EQ(1u, count(err, "reopened")) << err;
    } else {
        // the raw line takes such a connection for the printer's: it is
        // "reopened" and gone again, and what ser2net said is dropped
        // unread by the next command
        EXPECT_LT(1u, count(err, "reopened")) << err;
    }
    EXPECT_EQ(0, DfClose());
}

// ---- the line settings ----

// A pty of the test's own for ser2net's device: its master shows the
// settings ser2net gives the line.
struct OwnPty {
    OwnPty() {
        char name[128];
        if (openpty(&master, &slave, name, nullptr, nullptr) == 0) path = name;
    }
    ~OwnPty() {
        if (master >= 0) close(master);
        if (slave >= 0) close(slave);
    }
    int master = -1, slave = -1;
    std::string path;
};

// ser2net is configured with other settings than the library's (2400 bit/s,
// 7 data bits, even parity, 2 stop bits, hardware and software flow
// control): through the COM port option every open sets the line to its own
// speed and 8N1 with no flow control, and setSpeed() sets the speed again.
// In raw mode the line keeps the converter's settings. (A pty always has 8
// data bits and no parity, whatever it is asked: those two are seen in the
// converter's confirmations only.)
const char kOtherSettings[] = "2400e72,rtscts,xonxoff";

TEST(Ser2netLine, Rfc2217OpenSetsTheSpeedAnd8N1OnTheConverter) {
    REQUIRE_SER2NET();
    OwnPty pty;
    ASSERT_FALSE(pty.path.empty());
    Ser2net s2n(Mode::Rfc2217, pty.path, kOtherSettings);
    ASSERT_TRUE(s2n.listening()) << s2n.log();
    ASSERT_EQ(0, SerSetDevice(1, s2n.device().c_str()));
    for (unsigned baud : {19200u, 9600u, 38400u}) {
        SCOPED_TRACE(baud);
        ASSERT_EQ(0, SerInit(1, baud)) << s2n.log();
        EXPECT_EQ(std::to_string(baud) + " 8n1", bridge::describe(bridge::settingsOf(pty.master)));
        EXPECT_EQ(0, SerClose());
    }

    std::string why;
    std::unique_ptr<DfLine> line = DfLineFor(s2n.device().c_str(), why);
    ASSERT_TRUE(line) << why;
    ASSERT_TRUE(line->open(19200, false, why)) << why;
    EXPECT_EQ("19200 8n1", bridge::describe(bridge::settingsOf(pty.master)));
    ASSERT_TRUE(line->setSpeed(4800, why)) << why;
    EXPECT_EQ("4800 8n1", bridge::describe(bridge::settingsOf(pty.master)));
    line->close(false);
}

TEST(Ser2netLine, RawModeKeepsTheConvertersOwnSettings) {
    REQUIRE_SER2NET();
    OwnPty pty;
    ASSERT_FALSE(pty.path.empty());
    Ser2net s2n(Mode::Raw, pty.path, kOtherSettings);
    ASSERT_TRUE(s2n.listening()) << s2n.log();
    ASSERT_EQ(0, SerSetDevice(1, s2n.device().c_str()));
    ASSERT_EQ(0, SerInit(1, 19200));
    // ser2net opens its device when the connection comes
    EXPECT_TRUE(waitFor([&] { return bridge::settingsOf(pty.master).baud == 2400; }));
    EXPECT_EQ("2400 8n2 rtscts xonxoff", bridge::describe(bridge::settingsOf(pty.master)));
    EXPECT_EQ(0, SerClose());
}

// The converter's software flow control would take the printer's XOFF and
// XON for itself (in raw mode, with this configuration, they never reach the
// library); the open switches it off.
TEST(Ser2netLine, Rfc2217OpenSwitchesOffTheConvertersXonXoff) {
    REQUIRE_SER2NET();
    dfsim::Simulator sim;
    sim.start();
    Ser2net s2n(Mode::Rfc2217, sim.device(), "9600n81,xonxoff");
    ASSERT_TRUE(s2n.listening()) << s2n.log();
    ASSERT_EQ(0, SerSetDevice(1, s2n.device().c_str()));
    ASSERT_EQ(0, DfInit(1, 9600, nullptr));
    sim.holdXoff();
    EXPECT_TRUE(waitFor([] { return SerHoldOnXoff() != 0; })) << "XOFF did not come through";
    sim.releaseXon();
    EXPECT_TRUE(waitFor([] { return SerHoldOnXoff() == 0; })) << "XON did not come through";
    EXPECT_EQ(0, DfClose());
}

// ---- a printer handle ----

TEST(Ser2netHandle, DfOpenOnAnRfc2217ConverterRunsAReceipt) {
    REQUIRE_SER2NET();
    dfsim::Simulator sim;
    sim.start();
    Ser2net s2n(Mode::Rfc2217, sim.device());
    ASSERT_TRUE(s2n.listening()) << s2n.log();
    DfPrinter *p = nullptr;
    StdCapture cap;
    ASSERT_EQ(0, DfOpen(s2n.device().c_str(), 19200, nullptr, &p));
    EXPECT_EQ(1, dfp_Online(p));
    EXPECT_EQ(0, dfp_LBTRSHDR(p, 0));
    EXPECT_EQ(0, dfp_LBTRSLN(p, 1, 0, "Towar1", "1", 'A', "1.50", "1.50", "0"));
    EXPECT_EQ(0, dfp_LBTRSLN(p, 2, 0, kNameFF, "2", 'A', "2.00", "4.00", "0"));
    EXPECT_EQ(0, dfp_LBTREXIT(p, 1, 0, "KAS", "5.50", "5.50"));
    EXPECT_EQ(0, DfClosePrinter(p));
    cap.stop();
    EXPECT_NE(std::string::npos, sim.received().find(std::string("$l") + kNameFF + "\r2\rA/2.00/4.00/"));
    EXPECT_NE(std::string::npos, sim.paper().find("Towar1")) << sim.paper();
}

// ser2net lets one connection at a time have its device, and tells a
// second one so before it ends it: with rfc2217: that is the reason of the
// failed open. Once the first has closed, the device is free again.
TEST(Ser2netHandle, ASecondOpenOfTheConverterIsToldItIsInUse) {
    REQUIRE_SER2NET();
    dfsim::Simulator sim;
    sim.start();
    Ser2net s2n(Mode::Rfc2217, sim.device());
    ASSERT_TRUE(s2n.listening()) << s2n.log();
    DfPrinter *first = nullptr, *second = nullptr;
    StdCapture cap;
    ASSERT_EQ(0, DfOpen(s2n.device().c_str(), 9600, nullptr, &first));
    EXPECT_EQ(-1, DfOpen(s2n.device().c_str(), 9600, nullptr, &second));
    EXPECT_EQ(nullptr, second);
    cap.stop();
    EXPECT_NE(std::string::npos, cap.err().find("Error: cannot open " + s2n.device() +
                                                ": the converter ended the connection: \"Port already in use\"\n"))
        << cap.err();
    EXPECT_EQ(0, DfClosePrinter(first));
    StdCapture again;
    ASSERT_EQ(0, DfOpen(s2n.device().c_str(), 9600, nullptr, &second));
    EXPECT_EQ(1, dfp_Online(second));
    EXPECT_EQ(0, DfClosePrinter(second));
}

}  // namespace
