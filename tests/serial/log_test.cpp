// The traffic log and its console echo.
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include "serial_fixture.h"

namespace sertest {
namespace {

// Drives the serial driver through a pty and compares the log file and the console echo byte for
// byte with what was sent and taken. Direction marks depend on the last character recorded, a
// state that outlives a log, so tests that expect marks fix it with primeLogDirection before
// opening their own log. A character is logged when it is sent or when SerGetChar hands it out,
// not when it arrives.
const std::string kStart = "--------- LOG START ----------------------------\n";
const std::string kEnd = "\n---------- LOG END -----------------------------\n";

TEST_F(SerialTest, LogOfTheExampleExchange) {
    openPort();
    primeLogDirection(0);  // as at the start of a program run
    std::string log = tmp.file("LogFile.txt");
    dftest::StdCapture cap;
    ASSERT_EQ(0, SerOpenLog(log.c_str()));
    SerSetTimeout(1);
    EXPECT_EQ(0, SerSendChr('A'));
    EXPECT_EQ(0, SerSendChr('B'));
    peer.send("x\r");
    EXPECT_EQ('x', SerGetChar());
    EXPECT_EQ('\r', SerGetChar());  // the caller gets the CR itself
    EXPECT_EQ(0, SerSendChr('y'));
    // Sending was primed, so A and B get no mark; x turns the direction and gets a new line with
    // ">> ", the CR is written as "_", and y turns it back. The file is read while the log is
    // still open.
    EXPECT_EQ(kStart + "AB\n>> x_\n<< y", dftest::readFile(log)) << "not flushed per character";
    ASSERT_EQ(0, SerCloseLog());
    EXPECT_EQ(kStart + "AB\n>> x_\n<< y" + kEnd, dftest::readFile(log));
    EXPECT_EQ("ABx_y", cap.out());
    EXPECT_EQ("ABy", peer.receive(3));
}

TEST_F(SerialTest, LogRemembersTheDirectionAcrossLogs) {
    openPort();
    primeLogDirection(1);  // the last character recorded in the run was received
    std::string log = tmp.file("second.txt");
    dftest::StdCapture cap;
    ASSERT_EQ(0, SerOpenLog(log.c_str()));
    SerSetTimeout(1);
    peer.send("b");
    EXPECT_EQ('b', SerGetChar());
    EXPECT_EQ(0, SerSendChrIm('A'));
    ASSERT_EQ(0, SerCloseLog());
    EXPECT_EQ(kStart + "b\n<< A" + kEnd, dftest::readFile(log));

    primeLogDirection(1);
    ASSERT_EQ(0, SerOpenLog(log.c_str()));  // "w": the old content goes
    EXPECT_EQ(0, SerSendChr('A'));
    peer.send("b");
    EXPECT_EQ('b', SerGetChar());
    ASSERT_EQ(0, SerCloseLog());
    EXPECT_EQ(kStart + "\n<< A\n>> b" + kEnd, dftest::readFile(log));
}

TEST_F(SerialTest, FlowControlBytesNeverReachTheLog) {
    openPort();
    primeLogDirection(0);
    std::string log = tmp.file("flow.txt");
    dftest::StdCapture cap;
    ASSERT_EQ(0, SerOpenLog(log.c_str()));
    SerSetTimeout(1);
    // The length is given, and the last XOFF leaves the hold on. That does not stop the reads
    // below, since the hold concerns sending.
    peer.send(std::string("\x13p\x11q\x13", 5));
    EXPECT_EQ('p', SerGetChar());
    EXPECT_EQ('q', SerGetChar());
    peer.send("\x11");
    ASSERT_TRUE(waitFor([] { return SerHoldOnXoff() == 0; }));
    peer.send("r");  // received but never taken: never logged
    barrier();
    ASSERT_EQ(0, SerCloseLog());
    EXPECT_EQ(kStart + "\n>> pq" + kEnd, dftest::readFile(log));
    EXPECT_EQ("pq", cap.out());
}

TEST_F(SerialTest, EchoShowsControlCharactersVisibly) {
    openPort();
    primeLogDirection(1);
    std::string log = tmp.file("echo.txt");
    // The length 14 keeps the zero byte from ending the string early.
    const std::string line("\x1bP\x05\x10\x07\x7f\x80\xff\n\r\x00\x1f\t|", 14);
    dftest::StdCapture cap;
    ASSERT_EQ(0, SerOpenLog(log.c_str()));
    SerSetTimeout(1);
    peer.send(line);
    for (unsigned char c : line) EXPECT_EQ(c, SerGetChar());
    EXPECT_EQ(0, SerSendChr(0x1B));
    EXPECT_EQ(0, SerSendChrIm(0x10));
    ASSERT_EQ(0, SerCloseLog());
    // A control byte shows as a caret and the byte with bit 0x40 flipped: 0x1B gives ^[ and 0x7F
    // gives ^?. Bytes from 0x80 show as hex, a newline passes, and a CR becomes "_".
    EXPECT_EQ("^[P^E^P^G^?\\x80\\xFF\n_^@^_^I|^[^P", cap.out());
    std::string raw = line;
    raw[9] = '_';
    EXPECT_EQ(kStart + raw + "\n<< \x1b\x10" + kEnd, dftest::readFile(log)) << "the log keeps the bytes as they are";
}

TEST_F(SerialTest, DefaultLogNameAndCloseTwice) {
    char cwd[PATH_MAX];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
    ASSERT_EQ(0, chdir(tmp.path().c_str()));
    // The checks up to the second chdir are EXPECTs, so a failure among them cannot leave the
    // process in the wrong directory.
    EXPECT_EQ(0, SerOpenLog(nullptr));
    EXPECT_EQ(kStart, dftest::readFile("ser_log.txt"));
    EXPECT_EQ(0, SerCloseLog());
    EXPECT_EQ(-1, SerCloseLog());
    EXPECT_EQ(kStart + kEnd, dftest::readFile("ser_log.txt"));
    ASSERT_EQ(0, chdir(cwd));
}

TEST_F(SerialTest, LogThatCannotBeOpened) {
    dftest::StdCapture cap;
    EXPECT_EQ(-1, SerOpenLog(tmp.file("no-dir/log.txt").c_str()));
    EXPECT_EQ(-1, SerCloseLog()) << "logging is on after a failed open";
    EXPECT_EQ("", cap.err());
    EXPECT_EQ("", cap.out());
}

TEST_F(SerialTest, SecondOpenEndsTheFirstLog) {
    std::string first = tmp.file("first.txt"), second = tmp.file("second.txt");
    ASSERT_EQ(0, SerOpenLog(first.c_str()));
    ASSERT_EQ(0, SerOpenLog(second.c_str()));
    EXPECT_EQ(kStart + kEnd, dftest::readFile(first));
    ASSERT_EQ(0, SerCloseLog());
    EXPECT_EQ(kStart + kEnd, dftest::readFile(second));
    EXPECT_EQ(-1, SerCloseLog());

    ASSERT_EQ(0, SerOpenLog(first.c_str()));
    // The first log must be ended before the file is truncated, or its end text could land in the
    // new log.
    ASSERT_EQ(0, SerOpenLog(first.c_str()));  // the same name again: a clean new log
    ASSERT_EQ(0, SerCloseLog());
    EXPECT_EQ(kStart + kEnd, dftest::readFile(first));
}

}  // namespace
}  // namespace sertest
