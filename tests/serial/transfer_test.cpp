// Character transfer: the ring, the printer's XON/XOFF hold, the countdown
// and the waits, and a device that goes away.
#include <sys/ioctl.h>
#include <sys/resource.h>

#include <atomic>
#include <thread>

#include "serial_fixture.h"

namespace sertest {
namespace {

// Checks how characters pass between the pty peer and the driver's calls: reads come from a ring
// filled by the receive side, and sends obey the XOFF hold and a countdown loaded by
// SerSetTimeout. Most timing checks take a start time, make one blocking call and compare the
// elapsed seconds with a lower and an upper bound. Where input must already be in the ring,
// barrier comes before the read. Tests that expect a call to fail at once load a countdown of zero
// first.
double secondsSince(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

TEST(SerCountdown, LoadsSecondsTimesEighteenModulo65536) {
    const struct {
        int secs;
        uint16_t ticks;
    } cases[] = {{5, 90}, {0, 0}, {1, 18}, {3641, 2}, {3640, 65520}, {-1, 65518}, {20, 360}};
    for (auto c : cases) {
        SerSetTimeout(c.secs);
        EXPECT_EQ(c.ticks, SerTimeoutTicks()) << c.secs;
    }
}

TEST(SerCountdown, RunsOutAfterTheTicksLoaded) {
    SerSetTimeout(0);
    EXPECT_TRUE(SerTimeoutExpired());
    // The wrap-around serves as a way to get a countdown shorter than the 18 ticks of one second.
    SerSetTimeout(3641);  // 2 ticks: about 110 ms
    EXPECT_FALSE(SerTimeoutExpired());
    EXPECT_TRUE(waitFor([] { return SerTimeoutExpired() != 0; }, 2000ms));
    SerSetTimeout(1);  // 18 ticks: about 0.99 s
    auto t0 = Clock::now();
    ASSERT_TRUE(waitFor([] { return SerTimeoutExpired() != 0; }, 3000ms));
    EXPECT_GE(secondsSince(t0), 0.95);
}

TEST_F(SerialTest, GetCharWaitsForACharacter) {
    openPort();
    SerSetTimeout(2);
    // The character is sent from a second thread because SerGetChar blocks this one.
    std::thread printer([this] {
        std::this_thread::sleep_for(150ms);
        peer.send("Q");
    });
    auto t0 = Clock::now();
    dftest::StdCapture cap;
    EXPECT_EQ('Q', SerGetChar());
    double waited = secondsSince(t0);
    printer.join();
    // The clock starts after the thread does, so the bound lies below its 150 ms sleep.
    EXPECT_GE(waited, 0.1);
    // The countdown is 2 s, so a return before 1.5 s shows that the character ended the wait and
    // not the expiry.
    EXPECT_LT(waited, 1.5) << "the waiter was not woken by the character";
    EXPECT_EQ("", cap.err());
}

TEST_F(SerialTest, GetCharTimesOutWithItsMessageEachTime) {
    openPort();
    dftest::StdCapture cap;
    SerSetTimeout(1);
    auto t0 = Clock::now();
    EXPECT_EQ(-1, SerGetChar());
    double waited = secondsSince(t0);
    EXPECT_GE(waited, 0.95);
    EXPECT_LT(waited, 3.0);
    EXPECT_EQ(-1, SerGetChar());  // the countdown stays 0: at once, and the message again
    EXPECT_EQ("Error: Timeout while receiving...\nError: Timeout while receiving...\n", cap.err());
}

TEST_F(SerialTest, WaitingCharacterBeatsAnExpiredCountdown) {
    openPort();
    peer.send("w");
    // Puts "w" in the ring for certain; with the countdown at zero a read that came too early
    // would fail.
    barrier();
    SerSetTimeout(0);
    dftest::StdCapture cap;
    EXPECT_EQ('w', SerGetChar());
    EXPECT_EQ("", cap.err());
    EXPECT_EQ(-1, SerGetChar());
    EXPECT_EQ("Error: Timeout while receiving...\n", cap.err());
}

TEST_F(SerialTest, XonXoffDriveTheHoldAndNeverReachTheRing) {
    openPort();
    SerSetTimeout(1);
    // The literal is split because b, c and d are hex digits and would otherwise be read as part
    // of the \x escape before them.
    peer.send(std::string("a\x13" "b\x11" "c\x13\x13" "d\x11\x11", 10));
    barrier();
    EXPECT_EQ('a', SerGetChar());
    EXPECT_EQ('b', SerGetChar());
    EXPECT_EQ('c', SerGetChar());
    EXPECT_EQ('d', SerGetChar());
    SerSetTimeout(0);
    dftest::StdCapture cap;
    // The ring held four characters and no XON or XOFF, so a fifth read finds nothing.
    EXPECT_EQ(-1, SerGetChar());

    peer.send("\x13");
    EXPECT_TRUE(waitFor([] { return SerHoldOnXoff() != 0; }));
    peer.send("\x11");
    EXPECT_TRUE(waitFor([] { return SerHoldOnXoff() == 0; }));
}

TEST_F(SerialTest, HoldSurvivesCloseAndReopenWhileTheRingIsEmptied) {
    openPort();
    peer.send("left\x13");
    // The XOFF was sent behind "left", so once the hold is on, those four characters have been
    // through the receive side too.
    ASSERT_TRUE(waitFor([] { return SerHoldOnXoff() != 0; }));
    ASSERT_EQ(0, SerClose());
    EXPECT_TRUE(SerHoldOnXoff());
    ASSERT_EQ(0, SerInit(1, 9600));
    EXPECT_TRUE(SerHoldOnXoff());
    SerSetTimeout(0);
    dftest::StdCapture cap;
    // Reopening empties the ring but keeps the hold: the printer's XOFF still counts although the
    // port was closed in between.
    EXPECT_EQ(-1, SerGetChar()) << "characters from before the close came out";
    EXPECT_EQ(-1, SerSendChr('n')) << "the hold from before the close was lost";
    peer.send("\x11");
    EXPECT_TRUE(waitFor([] { return SerHoldOnXoff() == 0; }));
}

TEST_F(SerialTest, SendGoesAtOnceEvenWithTheCountdownAtZero) {
    openPort();
    SerSetTimeout(0);
    dftest::StdCapture cap;
    EXPECT_EQ(0, SerSendChr('A'));
    EXPECT_EQ(0, SerSendChr(0x00));
    EXPECT_EQ(0, SerSendChr(0xFF));
    // 0x00 and 0xFF must travel like any other byte, hence the explicit length of 3.
    EXPECT_EQ(std::string("A\0\xFF", 3), peer.receive(3));
    EXPECT_EQ("", cap.err());
}

TEST_F(SerialTest, HeldSendWaitsForXon) {
    openPort();
    peer.send("\x13");
    ASSERT_TRUE(waitFor([] { return SerHoldOnXoff() != 0; }));
    SerSetTimeout(2);
    std::thread printer([this] {
        std::this_thread::sleep_for(200ms);
        peer.send("\x11");
    });
    auto t0 = Clock::now();
    dftest::StdCapture cap;
    // The send blocks on the hold until the other thread's XON arrives after about 200 ms, well
    // inside the 2 s countdown.
    EXPECT_EQ(0, SerSendChr('H'));
    double waited = secondsSince(t0);
    printer.join();
    EXPECT_GE(waited, 0.15) << "sent through the hold";
    EXPECT_LT(waited, 1.5) << "the XON did not wake the sender";
    EXPECT_EQ("H", peer.receive(1));
    EXPECT_EQ("", cap.err());
}

TEST_F(SerialTest, HeldSendTimesOutButImmediateSendPasses) {
    openPort();
    ASSERT_EQ(0, SerOpenLog(tmp.file("held.txt").c_str()));
    peer.send("\x13");
    ASSERT_TRUE(waitFor([] { return SerHoldOnXoff() != 0; }));
    dftest::StdCapture cap;
    SerSetTimeout(1);
    auto t0 = Clock::now();
    EXPECT_EQ(-1, SerSendChr('X'));
    double waited = secondsSince(t0);
    EXPECT_GE(waited, 0.95);
    EXPECT_LT(waited, 3.0);
    EXPECT_EQ(-1, SerSendChr('X'));  // countdown 0 and held: at once
    EXPECT_EQ("Error: Timeout while sending...\nError: Timeout while sending...\n", cap.err());

    EXPECT_EQ(0, SerSendChrIm(0x10));  // the status query goes through the hold
    EXPECT_EQ("\x10", peer.receive(1));
    // Neither X may be queued for later: a character whose send returned -1 must not appear on the
    // line afterwards.
    EXPECT_EQ("", peer.drain()) << "a timed-out character went out";
    EXPECT_TRUE(SerHoldOnXoff());
    ASSERT_EQ(0, SerCloseLog());
    EXPECT_EQ(std::string("--------- LOG START ----------------------------\n\x10"
                          "\n---------- LOG END -----------------------------\n"),
              dftest::readFile(tmp.file("held.txt")))
        << "the characters that failed were logged";
    peer.send("\x11");
}

TEST_F(SerialTest, RingKeeps511InOrder) {
    openPort();
    // 511 is as many characters as the ring takes; the overflow test shows that those after the
    // 511th are dropped.
    std::string sent = pattern(511);
    peer.send(sent);
    barrier();
    SerSetTimeout(0);
    dftest::StdCapture cap;
    std::string got;
    // c is an int so that the byte 0xFF, returned as 255, is not mistaken for the -1 that ends the
    // loop. That last call also causes the one timeout message expected below.
    for (int c; (c = SerGetChar()) >= 0;) got.push_back((char)c);
    EXPECT_EQ(sent, got);
    EXPECT_EQ("Error: Timeout while receiving...\n", cap.err()) << "nothing was dropped, nothing to report";
}

TEST_F(SerialTest, OrderHoldsAcrossTheEndOfTheRing) {
    openPort();
    SerSetTimeout(0);
    std::string got;
    // The ring has 512 cells, so 400 + 200 = 600 ends at cell 600 - 512 = 88. The first 400 are
    // taken before the second batch is sent, so the ring does not fill.
    std::string a = pattern(400, 1), b = pattern(200, 2);
    peer.send(a);
    barrier();
    for (size_t i = 0; i < a.size(); ++i) got.push_back((char)SerGetChar());
    peer.send(b);  // from cell 400 round to cell 88
    barrier();
    for (size_t i = 0; i < b.size(); ++i) got.push_back((char)SerGetChar());
    EXPECT_EQ(a + b, got);
}

TEST_F(SerialTest, FullRingDropsNewCharactersAndTellsOnce) {
    openPort();
    // 520 sent less the 511 that fit makes the 9 in the message.
    std::string sent = pattern(520, 3);
    peer.send(sent);
    barrier();  // the receive side went on: it neither waited nor failed
    SerSetTimeout(0);
    dftest::StdCapture cap;
    // The loss is reported by the next read, which still returns the oldest character. Later reads
    // do not repeat it.
    EXPECT_EQ((unsigned char)sent[0], SerGetChar());
    EXPECT_EQ("Error: receive buffer full, 9 characters dropped\n", cap.err());
    std::string got(1, sent[0]);
    for (int c; (c = SerGetChar()) >= 0;) got.push_back((char)c);
    EXPECT_EQ(sent.substr(0, 511), got) << "the waiting characters were overrun";
    EXPECT_EQ("Error: receive buffer full, 9 characters dropped\nError: Timeout while receiving...\n", cap.err());
}

TEST_F(SerialTest, StreamThroughTheRingWhileTaking) {
    openPort();
    std::string sent = pattern(6000, 5);
    std::atomic<size_t> taken{0};
    std::thread printer([&] {
        // never more than 300 ahead of the taker: the ring must not fill
        for (size_t i = 0; i < sent.size(); i += 100) {
            // Block i = 300 goes once 100 have been taken, which puts 400 on the way and leaves
            // the lead at 300, below the ring's 511. If the taker gives up, this wait fails after
            // 5 s and the thread ends, so the join below returns.
            if (!waitFor([&] { return i <= taken.load() + 200; }, 5000ms)) return;
            peer.send(sent.substr(i, 100));
        }
    });
    SerSetTimeout(5);
    std::string got;
    for (size_t i = 0; i < sent.size(); ++i) {
        int c = SerGetChar();
        if (c < 0) break;
        got.push_back((char)c);
        // The count is stored after the character is taken, so the printer thread cannot run ahead
        // on a character still in the ring.
        taken.store(got.size());
    }
    printer.join();
    EXPECT_EQ(sent, got);
}

TEST_F(SerialTest, ClrInBufDropsWhatIsWaiting) {
    openPort();
    peer.send("old");
    // Without this, part of "old" could arrive after the clearing and be read in front of "new".
    barrier();
    SerClrInBuf();
    SerSetTimeout(1);
    peer.send("new");
    EXPECT_EQ('n', SerGetChar());
    EXPECT_EQ('e', SerGetChar());
    EXPECT_EQ('w', SerGetChar());
}

// Before a command the line is looked at for an XOFF and for characters
// nobody read; on a paced line that a read found drained less than a
// character time ago, with nothing sent since, the look is left out. What
// comes later than that, or after something was sent, is still seen before
// the next command goes.
TEST_F(SerialTest, WhatCameAfterTheLastReadIsSeenBeforeTheNextCommand) {
    const struct {
        const char *what;
        bool sendFirst;     // the PC sends a character after the read, the printer answers it
        std::string later;  // what the printer sends then
    } cases[] = {
        {"stray characters, later than a character time", false, "old"},
        {"an XOFF, later than a character time", false, "\x13"},
        {"an XOFF answering what was just sent", true, "\x13"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each round opens the port anew; openPort also lifts the hold that the XOFF of an earlier
        // round leaves behind.
        openPort();  // 9600: a character time is 1.04 ms
        SerSetTimeout(1);
        peer.send("a");
        ASSERT_EQ('a', SerGetChar());  // a read that takes all there is
        if (c.sendFirst) {
            ASSERT_EQ(0, SerSendChr('x'));
            // Waiting for the x makes sure that the printer's XOFF follows the send, as an answer
            // would.
            ASSERT_EQ("x", peer.receive(1));
        } else {
            // 20 ms is far beyond one character time, so the look at the line is due again by
            // then.
            std::this_thread::sleep_for(20ms);
        }
        peer.send(c.later);
        // the characters are in the tty's input, not yet read by the driver
        ASSERT_TRUE(waitFor([&] {
            // FIONREAD counts the waiting bytes without taking them. Had the driver already read
            // them, the count would stay short and the wait would fail.
            int n = 0;
            return ioctl(peer.slave(), FIONREAD, &n) == 0 && n >= (int)c.later.size();
        }));
        if (c.later == "\x13") {
            // With the countdown at zero a held send gives up at once instead of waiting for an
            // XON that does not come.
            SerSetTimeout(0);
            dftest::StdCapture cap;
            EXPECT_EQ(0u, SerSendChrs((const uint8_t *)"y", 1)) << "sent through the XOFF";
            EXPECT_EQ("", peer.drain(50ms));
            EXPECT_EQ("Error: Timeout while sending...\n", cap.err());
        } else {
            EXPECT_EQ(c.later.size(), SerDropInput());
        }
        ASSERT_EQ(0, SerClose());
    }
}

TEST_F(SerialTest, FullDeviceQueueTimesOutThenDrains) {
    openPort();
    // The printer reads nothing: fill the line until a write cannot go.
    SerSetTimeout(0);
    // Counts the characters accepted, for the comparison at the end. The limit of 4000000 keeps
    // the loop finite should the line never fill.
    size_t written = 0;
    {
        dftest::StdCapture cap;
        while (written < 4000000 && SerSendChr('f') == 0) ++written;
        EXPECT_EQ("Error: Timeout while sending...\n", cap.err());
    }
    ASSERT_LT(written, 4000000u);
    SerSetTimeout(1);
    {
        dftest::StdCapture cap;
        auto t0 = Clock::now();
        EXPECT_EQ(-1, SerSendChr('f'));
        EXPECT_GE(secondsSince(t0), 0.95);
        EXPECT_EQ("Error: Timeout while sending...\n", cap.err());
    }
    {
        // the status query has a bound of its own, and says when it is reached
        dftest::StdCapture cap;
        auto t0 = Clock::now();
        // The result is 0 although the character did not go; the message is the sign of it. The
        // countdown has run out by now, so the wait of about a second is this call's own.
        EXPECT_EQ(0, SerSendChrIm('i'));
        double waited = secondsSince(t0);
        EXPECT_GE(waited, 0.9);
        EXPECT_LT(waited, 3.0);
        EXPECT_EQ("Error: Timeout while sending...\n", cap.err());
    }
    SerSetTimeout(2);
    std::string line;
    std::thread printer([&] {
        std::this_thread::sleep_for(200ms);
        // The reading makes room for z. The main thread touches line again after the join, so no
        // lock is needed.
        line = peer.drain(300ms);
    });
    EXPECT_EQ(0, SerSendChr('z'));
    printer.join();
    line += peer.drain(300ms);
    // The two f that failed and the i must be missing, which shows that a timed-out character is
    // not sent later.
    EXPECT_EQ(std::string(written, 'f') + "z", line);
}

TEST_F(SerialTest, CloseDoesNotHangOnALineThatTakesNothing) {
    openPort();
    SerSetTimeout(0);
    size_t written = 0;
    {
        dftest::StdCapture cap;
        while (written < 4000000 && SerSendChr('f') == 0) ++written;
    }
    auto t0 = Clock::now();
    // The queue is still full and nobody reads it, so a close that waited for all output to leave
    // would not return.
    EXPECT_EQ(0, SerClose());
    EXPECT_LT(secondsSince(t0), 5.0);
}

// Adds a CPU clock to the fixture, so that a test can tell a sleeping wait from a busy one. It
// covers the whole process because the receive thread could spin as well as the caller.
class GoneDevice : public SerialTest {
protected:
    // CPU time of the whole process (every thread), in seconds
    static double cpuSeconds() {
        struct rusage ru;
        getrusage(RUSAGE_SELF, &ru);
        return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    }
};

TEST_F(GoneDevice, LooksLikeASilentPrinterAndCostsNoCpu) {
    openPort();
    ASSERT_EQ(0, SerOpenLog(tmp.file("gone.txt").c_str()));
    peer.closeMaster();
    // The hang-up reaches the driver asynchronously; the timing below must start after it has been
    // noticed.
    ASSERT_TRUE(waitFor([] { return SerPortFailed() != 0; })) << "the hang-up was not seen";

    dftest::StdCapture cap;
    SerSetTimeout(1);
    auto t0 = Clock::now();
    double cpu0 = cpuSeconds();
    EXPECT_EQ(-1, SerGetChar());
    double wall = secondsSince(t0), cpu = cpuSeconds() - cpu0;
    EXPECT_GE(wall, 0.95);
    // Elapsed time alone cannot show a busy loop, so CPU use is held under 30 percent of it.
    EXPECT_LT(cpu, 0.3 * wall) << "the wait spins";

    SerSetTimeout(1);
    t0 = Clock::now();
    cpu0 = cpuSeconds();
    EXPECT_EQ(-1, SerSendChr('s'));
    wall = secondsSince(t0), cpu = cpuSeconds() - cpu0;
    EXPECT_GE(wall, 0.95);
    EXPECT_LT(cpu, 0.3 * wall) << "the wait spins";

    // The immediate send returns 0 on a dead device too and adds no message: the text expected
    // next has one line for the read and one for the ordinary send.
    EXPECT_EQ(0, SerSendChrIm(0x10));
    EXPECT_EQ("Error: Timeout while receiving...\nError: Timeout while sending...\n", cap.err());
    cap.stop();
    EXPECT_EQ("", cap.out()) << "a character that did not go was echoed";

    EXPECT_EQ(0, SerClose());
    // The failure mark belongs to the open port and is gone after the close.
    EXPECT_FALSE(SerPortFailed());
    ASSERT_EQ(0, SerCloseLog());
    EXPECT_EQ("--------- LOG START ----------------------------\n\n---------- LOG END -----------------------------\n",
              dftest::readFile(tmp.file("gone.txt")));
}

TEST_F(GoneDevice, ClosedPortSendsNothing) {
    // There is no openPort in this test, so both sends meet a port that is not open.
    SerSetTimeout(0);
    dftest::StdCapture cap;
    EXPECT_EQ(-1, SerSendChr('c'));
    EXPECT_EQ(0, SerSendChrIm('c'));
    EXPECT_EQ("Error: Timeout while sending...\n", cap.err());
}

}  // namespace
}  // namespace sertest
