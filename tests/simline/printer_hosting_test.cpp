// The two ways the sim: line hosts the simulated printer, tried on the
// Simulator itself: serving a socket it is given (its thread reads and
// writes it), and stepped by its host with no thread (feed, advance, take,
// nextDue); and the actions scheduled on the printer's clock in both.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "sim.h"
#include "support.h"

using namespace std::chrono_literals;
using dfsim::Clock;

namespace {

const uint8_t ENQ = 0x05, DLE = 0x10;

// With stepped set, start() makes no thread: bytes come in by feed(), time moves by advance(), and
// answers wait until take().
dfsim::Options stepped() {
    dfsim::Options o;
    o.stepped = true;
    return o;
}

// Removes what it returns, so a second call gives "" until the printer has more to send. The
// string is built by length, so a zero byte would not cut it short.
std::string taken(dfsim::Simulator &s) {
    uint8_t buf[1024];
    size_t n = s.take(buf, sizeof buf);
    return std::string(reinterpret_cast<char *>(buf), n);
}

void feed(dfsim::Simulator &s, const std::string &bytes) {
    s.feed(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
}

// Away from the clock's zero, so that a default time_point can stand for "has not run" in the
// tests below.
const Clock::time_point T0 = Clock::time_point(std::chrono::hours(2));

TEST(ServedSocket, ThePrinterAnswersOnTheOtherEndAndLetsGoWhenItCloses) {
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
    dfsim::Options o;
    o.serveFd = sv[0];
    dfsim::Simulator sim(o);
    EXPECT_EQ("", sim.device());
    sim.start();
    ASSERT_EQ(1, write(sv[1], &ENQ, 1));
    pollfd p = {sv[1], POLLIN, 0};
    // Waits at most 5 s, so a printer that does not answer fails here instead of blocking the
    // read.
    ASSERT_EQ(1, poll(&p, 1, 5000));
    uint8_t c = 0;
    ASSERT_EQ(1, read(sv[1], &c, 1));
    EXPECT_EQ(0x64, c);
    EXPECT_EQ(1u, sim.countOf(ENQ));
    // the PC's end goes: the printer stops reading it and does not spin
    close(sv[1]);
    // Gives the printer's thread time to notice the close before the measurement begins.
    std::this_thread::sleep_for(100ms);
    // clock() counts the processor time of the whole process, and this thread sleeps meanwhile. A
    // thread spinning for the 300 ms would use about 0.3 s, well over the limit of 0.1.
    clock_t cpu0 = clock();
    std::this_thread::sleep_for(300ms);
    EXPECT_LT(double(clock() - cpu0) / CLOCKS_PER_SEC, 0.1) << "the printer spins on a closed line";
    sim.stop();
}

TEST(SteppedPrinter, AnswersAtTheHostsTimeAndOnlyWhenFed) {
    dfsim::Simulator sim(stepped());
    sim.start();  // nothing: no thread
    sim.advance(T0);
    EXPECT_EQ(T0, sim.now());
    EXPECT_EQ(Clock::time_point::max(), sim.nextDue());
    EXPECT_EQ("", taken(sim));
    feed(sim, std::string(1, ENQ) + std::string(1, DLE));
    EXPECT_EQ("\x64\x74", taken(sim));
    EXPECT_EQ("", taken(sim)) << "taken once";
    ASSERT_EQ(2u, sim.receivedWithTimes().size());
    EXPECT_EQ(T0, sim.receivedWithTimes()[0].at);
    // Handled on arrival, so its sequence is stamped T0 although the clock moves on before the
    // answers are taken. It sends no bytes of its own: the 0x64 taken below answers the ENQ.
    feed(sim, dfsim::frame(dfsim::withChecksum("3#e")));
    sim.advance(T0 + 1s);
    feed(sim, std::string(1, ENQ));
    EXPECT_EQ("\x64", taken(sim));
    EXPECT_EQ(3, sim.sermMode());
    ASSERT_EQ(1u, sim.sequences().size());
    EXPECT_EQ(T0, sim.sequences()[0].at);
    // its clock never goes back
    sim.advance(T0);
    EXPECT_EQ(T0 + 1s, sim.now());
}

TEST(SteppedPrinter, PacedCharactersAreDueOneCharacterTimeApart) {
    dfsim::Options o = stepped();
    o.baud = 9600;
    dfsim::Simulator sim(o);
    // Ten bits a character: 10^10 / 9600 gives 1041666 ns, the division dropping the fraction.
    const auto ct = std::chrono::nanoseconds(10000000000LL / 9600);
    sim.advance(T0);
    // Three answers queued at one moment: due at T0, T0 + ct and T0 + 2 ct.
    feed(sim, std::string(3, DLE));
    EXPECT_EQ("\x74", taken(sim)) << "the first leaves at once";
    for (int i = 1; i < 3; ++i) {
        EXPECT_EQ(T0 + i * ct, sim.nextDue());
        sim.advance(T0 + i * ct - 1ns);
        EXPECT_EQ("", taken(sim));
        sim.advance(T0 + i * ct);
        EXPECT_EQ("\x74", taken(sim));
    }
    EXPECT_EQ(Clock::time_point::max(), sim.nextDue());
    // a jump of the host's clock still sends each at its own time
    sim.setGarbageBetween("abc");
    feed(sim, std::string(1, DLE));
    // Four characters need only about 4 ms at this pace, so this single step covers them all.
    sim.advance(T0 + 1s);
    EXPECT_EQ("abc\x74", taken(sim));
}

TEST(SteppedPrinter, PrintingKeepsTheNextCommandUntilItEnds) {
    dfsim::Options o = stepped();
    o.printLinesPerSecond = 10;
    dfsim::Simulator sim(o);
    sim.advance(T0);
    feed(sim, dfsim::frame(dfsim::withChecksum("3#l")));  // three lines: 0.3 s of printing
    // The paper is busy until T0 + 300 ms, so this command is held, and the ENQ behind it too, to
    // keep their order.
    feed(sim, dfsim::frame(dfsim::withChecksum("1#l")) + std::string(1, ENQ));
    EXPECT_EQ("", taken(sim)) << "the ENQ after a waiting command waits with it";
    EXPECT_EQ(T0 + 300ms, sim.nextDue());
    feed(sim, std::string(1, DLE));
    EXPECT_EQ("\x74", taken(sim)) << "DLE is answered while it prints";
    sim.advance(T0 + 299ms);
    EXPECT_EQ("", taken(sim));
    // Passes both printings in one step: the first ends at 300 ms and the second needs 100 ms
    // more.
    sim.advance(T0 + 2s);
    EXPECT_EQ("\x64", taken(sim));
    EXPECT_EQ(T0 + 2s, sim.now());
    EXPECT_EQ(2u, sim.sequences().size());
}

TEST(SteppedPrinter, ScheduledActionRunsAtItsTimeWithinTheAdvancePastIt) {
    dfsim::Simulator sim(stepped());
    sim.advance(T0);
    Clock::time_point ranAt{};
    sim.after(5s, [&] {
        // Reads T0 + 5 s even though the host advances straight to T0 + 60 s: the clock stops at
        // each due time on its way.
        ranAt = sim.now();
        sim.sendRaw("x");
    });
    EXPECT_EQ(T0 + 5s, sim.nextDue());
    sim.advance(T0 + 5s - 1ns);
    EXPECT_EQ(Clock::time_point{}, ranAt);
    sim.advance(T0 + 60s);
    EXPECT_EQ(T0 + 5s, ranAt);
    EXPECT_EQ("x", taken(sim));
    EXPECT_EQ(Clock::time_point::max(), sim.nextDue());
}

TEST(ThreadPrinter, ScheduledActionRunsInThePrintersThread) {
    dfsim::Simulator sim;
    sim.start();
    std::atomic<bool> ran{false};
    std::thread::id where;
    // Taken before scheduling, so the measured delay cannot come out shorter than the 20 ms asked
    // for.
    auto t0 = sim.now();
    Clock::time_point at{};
    sim.after(20ms, [&] {
        where = std::this_thread::get_id();
        at = sim.now();
        // Set last: the atomic store publishes the plain variables where and at to the test's
        // thread, which reads them only after seeing ran.
        ran = true;
    });
    // Up to 500 waits of 10 ms, about 5 s, before giving up.
    for (int i = 0; i < 500 && !ran; ++i) std::this_thread::sleep_for(10ms);
    // Stopped before the checks because the action refers to locals declared after sim, which are
    // destroyed before it is.
    sim.stop();
    ASSERT_TRUE(ran);
    EXPECT_NE(std::this_thread::get_id(), where);
    EXPECT_GE(at - t0, 20ms);
}

}  // namespace
