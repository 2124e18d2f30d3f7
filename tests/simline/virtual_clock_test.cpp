// The sim: line's virtual clock: the library's waits for a printer that is
// silent, off line or holding the line take no real time, and the durations
// the library measures on it are those it has against a printer on a real
// line (docs/faults.md), a character of a paced printer coming at its time.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "df_lib.h"
#include "line_sim.h"
#include "serial_internal.h"
#include "support.h"
#include "virtual_sim.h"

using dftest::StdCapture;

namespace {

using RealClock = std::chrono::steady_clock;

double realSecondsSince(RealClock::time_point t0) {
    return std::chrono::duration<double>(RealClock::now() - t0).count();
}

// A timeout of T seconds is 18 T ticks of the PC timer.
double ticked(int aSeconds) { return 18.0 * aSeconds * 65536 / 1193182; }

size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

class VirtualClock : public dftest::VirtualSimTest {};

// The silent printer of the defaults: Timeout 5, OffLineTimeOut 20, about
// two minutes of the library's time.
TEST_F(VirtualClock, SilentPrintersOffLineWaitEndsAtOnce) {
    ASSERT_EQ(0, openLink());
    ASSERT_EQ(5, gDF.Timeout);
    ASSERT_EQ(20, gDF.OffLineTimeOut);
    sim->setSilent(true);
    StdCapture cap;
    auto t0 = SerPlatNow();
    auto r0 = RealClock::now();
    EXPECT_EQ(-1, DfSendSeq("#r", DF_SEQ_CHK));
    double took = dftest::lineSecondsSince(t0), real = realSecondsSince(r0);
    cap.stop();
    EXPECT_NEAR(ticked(5) + 20 * (ticked(5) + 1), took, 0.1);
    EXPECT_LT(real, 3.0);
    EXPECT_EQ(20u, count(cap.out(), "Make printer online"));
    EXPECT_NE(std::string::npos, cap.out().find("Printer is offline\n"));
    EXPECT_EQ(20u, sim->countOf(0x10)) << "one DLE poll a line";
}

// The faults of the fault tests, each with the time it takes on a real line.
TEST_F(VirtualClock, FaultsTakeTheTimesTheyTakeOnARealLine) {
    struct Noise {
        dfsim::Simulator *sim;
        void operator()() const {
            sim->sendRaw("U");
            sim->after(std::chrono::milliseconds(600), *this);
        }
    };
    struct Case {
        const char *name;
        int timeout, offline;
        std::function<void(dfsim::Simulator &)> inject;
        double seconds;  // on a real line
        double within;
    } cases[] = {
        {"silent", 1, 2, [](dfsim::Simulator &s) { s.setSilent(true); }, ticked(1) + 2 * (ticked(1) + 1), 0.05},
        {"silent, no on-line wait", 1, 0, [](dfsim::Simulator &s) { s.setSilent(true); }, ticked(1), 0.05},
        {"XOFF and never XON", 1, 2, [](dfsim::Simulator &s) { s.holdXoff(); }, 2 * ticked(1), 0.05},
        {"no error report", 1, 2, [](dfsim::Simulator &s) { s.setNoErrorReport(true); }, 2 * ticked(1), 0.05},
        {"no error report, defaults", 5, 20, [](dfsim::Simulator &s) { s.setNoErrorReport(true); }, 20 * ticked(5),
         0.1},
        // the budget of (2 + 2) * (1 + 1) s, ended at the first character after it
        {"noise beats every timeout", 1, 2,
         [](dfsim::Simulator &s) {
             s.setNoErrorReport(true);
             Noise{&s}();
         },
         8.3, 0.31},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // a new printer for each case
        DfClose();
        sim = std::make_unique<dfsim::Simulator>(simOptions);
        DfSimAttach(sim.get());
        ASSERT_EQ(0, openLink());
        quickTimeouts(c.timeout, c.offline);
        c.inject(*sim);
        StdCapture cap;
        auto t0 = SerPlatNow();
        auto r0 = RealClock::now();
        EXPECT_EQ(-1, DfSendSeq("#r", DF_SEQ_CHK));
        double took = dftest::lineSecondsSince(t0), real = realSecondsSince(r0);
        SerReleaseHold();  // a hold outlives the port in this process
        cap.stop();
        EXPECT_NEAR(c.seconds, took, c.within);
        EXPECT_LT(real, 3.0);
    }
}

// A printer that is not there: DfInit goes through its three counts of 20
// polls and returns 0 after about 367 s, as on a pty that nobody answers.
TEST(VirtualClockPort, DfInitOnAPrinterThatIsNotThere) {
    ASSERT_EQ(0, SerSetDevice(1, "sim:clock=virtual,silent-after=0"));
    StdCapture cap;
    auto r0 = RealClock::now();
    EXPECT_EQ(0, DfInit(1, 9600, nullptr));
    double real = realSecondsSince(r0);
    std::vector<dfsim::RxByte> rx = DfSimPrinter()->receivedWithTimes();
    ASSERT_FALSE(rx.empty());
    double took = dftest::lineSecondsSince(rx.front().at);  // from its first poll
    DfClose();
    SerSetDevice(1, nullptr);
    cap.stop();
    EXPECT_NEAR(366.8, took, 0.5);
    EXPECT_LT(real, 3.0);
    EXPECT_EQ(60u, count(cap.out(), "Make printer online"));
    EXPECT_EQ(2u, count(cap.out(), "Printer is offline\n"));
}

// A handle's open bounds all its waits to OffLineTimeOut seconds (20), on
// the line's clock too.
TEST(VirtualClockPort, HandleOpenBoundsItsWaits) {
    dfsim::Options opt;
    opt.stepped = true;
    dfsim::Simulator printer(opt);
    printer.setSilent(true);
    DfSimAttach(&printer);
    DfPrinter *p = nullptr;
    StdCapture cap;
    auto r0 = RealClock::now();
    ASSERT_EQ(0, DfOpen("sim:clock=virtual", 9600, nullptr, &p));
    double real = realSecondsSince(r0);
    EXPECT_EQ(0, dfp_Online(p));
    std::vector<dfsim::RxByte> rx = printer.receivedWithTimes();
    ASSERT_FALSE(rx.empty());
    double took = std::chrono::duration<double>(printer.now() - rx.front().at).count();
    DfClosePrinter(p);
    DfSimAttach(nullptr);
    cap.stop();
    EXPECT_GT(took, 19.0);
    EXPECT_LE(took, 20.0);
    EXPECT_LT(real, 3.0);
}

// A paced printer's characters come one character time apart on the line's
// clock, and the library's reads stop the clock at each.
class PacedVirtualClock : public dftest::VirtualSimTest {
protected:
    PacedVirtualClock() { simOptions.baud = 1200; }
};

TEST_F(PacedVirtualClock, EachCharacterComesAtItsTime) {
    ASSERT_EQ(0, SerInit(1, 9600));
    SerSetTimeout(1);
    const std::string text = "0123456789";
    sim->sendRaw(text);
    std::string got;
    std::vector<SerClock::time_point> at;
    for (size_t i = 0; i < text.size(); ++i) {
        int c = SerGetChar();
        ASSERT_GE(c, 0);
        got += static_cast<char>(c);
        at.push_back(SerPlatNow());
    }
    EXPECT_EQ(text, got);
    const auto charTime = std::chrono::nanoseconds(10000000000LL / 1200);
    for (size_t i = 1; i < at.size(); ++i) EXPECT_EQ(charTime, at[i] - at[i - 1]) << i;
    // nothing more: the countdown runs out on the line's clock
    StdCapture cap;
    SerSetTimeout(1);
    auto t0 = SerPlatNow();
    EXPECT_EQ(-1, SerGetChar());
    EXPECT_NEAR(ticked(1), dftest::lineSecondsSince(t0), 0.001);
}

}  // namespace
