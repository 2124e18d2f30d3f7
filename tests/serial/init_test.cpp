// Opening and closing the port: the order of SerInit's tests and its
// messages, devices that cannot be opened, the port-to-device mapping, and
// the line settings while open and after close.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "serial_fixture.h"
#include "trace.h"

namespace sertest {
namespace {

// One SerInit call with the return code and the exact standard error text it must give. An empty
// err means that the refusal is silent.
struct InitCase {
    int port;
    uint32_t speed;
    int rc;
    const char *err;
};

// Compared whole with the captured output, newline included, so a second message or a changed word
// fails the test.
const char kSpeedMsg[] = "Error: Incorrect baud rate passed to SerInit !\n";

// The first row has both a bad port and a bad speed and expects the speed message. Bad ports with
// a good speed are refused silently, which makes the order visible. 9600 + 65536 is 75136, whose
// low 16 bits are 9600 again, so a speed cut to 16 bits would be accepted.
TEST_F(SerialTest, InitRefusesBadArgumentsInOrderThenOpens) {
    const InitCase cases[] = {
        {7, 1234, -1, kSpeedMsg},  // the speed is looked at before the port
        {1, 57600, -1, kSpeedMsg},
        {1, 115200, -1, kSpeedMsg},
        {1, 300, -1, kSpeedMsg},
        {1, 0, -1, kSpeedMsg},
        {1, 9600 + 65536, -1, kSpeedMsg},  // all 32 bits count
        {0, 9600, -1, ""},
        {5, 9600, -1, ""},
        {-1, 9600, -1, ""},
    };
    for (const InitCase &c : cases) {
        dftest::StdCapture cap;
        EXPECT_EQ(c.rc, SerInit(c.port, c.speed)) << c.port << " " << c.speed;
        EXPECT_EQ(c.err, cap.err()) << c.port << " " << c.speed;
        EXPECT_EQ("", cap.out());
        // SerClose returns -1 when no port is open, so this shows that the refused call left
        // nothing behind for the next row to trip over.
        EXPECT_EQ(-1, SerClose()) << "port left open by SerInit(" << c.port << ", " << c.speed << ")";
    }
    dftest::StdCapture cap;
    EXPECT_EQ(0, SerInit(1, 9600));
    EXPECT_EQ("", cap.err());
}

TEST_F(SerialTest, InitWhileOpenSaysSoBeforeLookingAtTheSpeed) {
    openPort();
    dftest::StdCapture cap;
    EXPECT_EQ(-1, SerInit(1, 9600));
    EXPECT_EQ(-1, SerInit(1, 1234));
    // Port 9 would be refused without a word if the port number were tested first, so the third
    // message puts the open test ahead of that as well.
    EXPECT_EQ(-1, SerInit(9, 9600));
    EXPECT_EQ("Error: Port already open !\nError: Port already open !\nError: Port already open !\n", cap.err());
    // the open port is undisturbed
    SerSetTimeout(1);
    peer.send("k");
    EXPECT_EQ('k', SerGetChar());
}

TEST_F(SerialTest, CloseTwice) {
    openPort();
    dftest::StdCapture cap;
    EXPECT_EQ(0, SerClose());
    EXPECT_EQ(-1, SerClose());
    EXPECT_EQ("", cap.err());
}

TEST_F(SerialTest, EverySpeedOfTheTableIsSetOnTheDevice) {
    const struct {
        uint32_t speed;
        // The B constants are termios codes and need not equal the speed in bit/s, hence the
        // pairs.
        speed_t code;
    } speeds[] = {{1200, B1200}, {2400, B2400}, {4800, B4800}, {9600, B9600}, {19200, B19200}, {38400, B38400}};
    for (auto s : speeds) {
        ASSERT_EQ(0, SerInit(1, s.speed)) << s.speed;
        struct termios t;
        // Terminal settings belong to the terminal and not to a descriptor, so the peer's own
        // descriptor shows what SerInit has set.
        ASSERT_EQ(0, tcgetattr(peer.slave(), &t));
        EXPECT_EQ(s.code, cfgetospeed(&t)) << s.speed;
        EXPECT_EQ(s.code, cfgetispeed(&t)) << s.speed;
        // Each round must close the port, or the next SerInit would be refused as already open.
        EXPECT_EQ(0, SerClose());
    }
}

// What a fresh terminal has: cooked, echoing, with kernel XON/XOFF on.
void makeCooked(int fd) {
    struct termios t;
    // ASSERT_EQ in a helper returns from the helper only: the failure is recorded, but the calling
    // test runs on.
    ASSERT_EQ(0, tcgetattr(fd, &t));
    t.c_iflag = ICRNL | IXON | IXANY | IXOFF | BRKINT;
    t.c_oflag = OPOST | ONLCR;
    t.c_cflag = CS7 | PARENB | CREAD | HUPCL | CRTSCTS;
    t.c_lflag = ICANON | ECHO | ECHOE | ISIG | IEXTEN;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 5;
    // On Linux the speed is kept in bits of c_cflag, so it has to be set after the assignment to
    // c_cflag above, which would wipe it.
    cfsetispeed(&t, B1200);
    cfsetospeed(&t, B1200);
    ASSERT_EQ(0, tcsetattr(fd, TCSANOW, &t));
}

TEST_F(SerialTest, DeviceIsRawWhileOpenAndRestoredAtClose) {
    makeCooked(peer.slave());
    struct termios before;
    // Read back instead of taken from makeCooked, because a pty keeps 8 data bits and no parity
    // whatever it is asked. The comparison after the close needs what the terminal really took.
    ASSERT_EQ(0, tcgetattr(peer.slave(), &before));

    ASSERT_EQ(0, SerInit(1, 9600));
    struct termios t;
    ASSERT_EQ(0, tcgetattr(peer.slave(), &t));
    EXPECT_EQ(0u, t.c_iflag & (IXON | IXOFF | IXANY)) << "kernel XON/XOFF would hide the printer's hold";
    EXPECT_EQ(0u, t.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP | BRKINT | PARMRK | INPCK));
    EXPECT_EQ(0u, t.c_oflag & OPOST);
    EXPECT_EQ(0u, t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN));
    // The character size is a field of several bits and not a flag: CS7 shares a bit with CS8, so
    // the masked value is compared whole.
    EXPECT_EQ((tcflag_t)CS8, t.c_cflag & CSIZE);
    EXPECT_EQ(0u, t.c_cflag & (PARENB | CSTOPB | CRTSCTS));
    EXPECT_EQ((tcflag_t)(CREAD | CLOCAL), t.c_cflag & (CREAD | CLOCAL));
    // With VMIN and VTIME both 0 a read returns at once, even with nothing to give, so the
    // terminal itself never makes a reader wait.
    EXPECT_EQ(0, t.c_cc[VMIN]);
    EXPECT_EQ(0, t.c_cc[VTIME]);
    EXPECT_EQ(B9600, cfgetospeed(&t));

    // raw in practice: CR and the flow-control bytes pass, nothing is echoed
    SerSetTimeout(1);
    // With ICRNL still on, the CR would arrive as a second LF, and with IXON on, the kernel would
    // swallow the 0x13 and the hold would never show.
    peer.send("\r\n\x13");
    EXPECT_EQ('\r', SerGetChar());
    EXPECT_EQ('\n', SerGetChar());
    EXPECT_TRUE(waitFor([] { return SerHoldOnXoff() != 0; }));
    EXPECT_EQ("", peer.drain());
    peer.send("\x11");
    EXPECT_TRUE(waitFor([] { return SerHoldOnXoff() == 0; }));

    ASSERT_EQ(0, SerClose());
    struct termios after;
    ASSERT_EQ(0, tcgetattr(peer.slave(), &after));
    EXPECT_EQ(before.c_iflag, after.c_iflag);
    EXPECT_EQ(before.c_oflag, after.c_oflag);
    EXPECT_EQ(before.c_cflag, after.c_cflag);
    EXPECT_EQ(before.c_lflag, after.c_lflag);
    EXPECT_EQ(before.c_cc[VMIN], after.c_cc[VMIN]);
    EXPECT_EQ(before.c_cc[VTIME], after.c_cc[VTIME]);
    EXPECT_EQ(cfgetospeed(&before), cfgetospeed(&after));
}

// A device that cannot be opened: one trace line naming it and the reason,
// -1, and the port stays closed (a good device opens afterwards).
void expectOpenFails(const std::string &device, const std::string &reason) {
    // Port 1 stays mapped to the bad device after this returns. A caller that wants a good open
    // next must call SerSetDevice again first.
    ASSERT_EQ(0, SerSetDevice(1, device.c_str()));
    {
        dftest::StdCapture cap;
        EXPECT_EQ(-1, SerInit(1, 9600));
        EXPECT_EQ("Error: cannot open " + device + ": " + reason + "\n", cap.err());
    }
    EXPECT_EQ(-1, SerClose());
}

// The missing path and the directory fail with the system's own error text. /dev/null and the
// plain file can be opened, so they have to be refused by a test for a terminal.
TEST_F(SerialTest, DevicesThatCannotBeOpened) {
    expectOpenFails(tmp.file("no-such-tty"), "No such file or directory");
    expectOpenFails("/dev/null", "not a terminal");
    std::string plain = tmp.file("plain.txt");
    { FILE *f = fopen(plain.c_str(), "w"); ASSERT_NE(nullptr, f); fclose(f); }
    expectOpenFails(plain, "not a terminal");
    std::string dir = tmp.file("dir");
    ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
    expectOpenFails(dir, "Is a directory");

    ASSERT_EQ(0, SerSetDevice(1, peer.path().c_str()));
    EXPECT_EQ(0, SerInit(1, 9600));
}

TEST_F(SerialTest, BusyDeviceIsRefused) {
    // another program holds the device locked
    ASSERT_EQ(0, flock(peer.slave(), LOCK_EX | LOCK_NB));
    // A flock belongs to the open file description, so the lock taken through the peer's
    // descriptor shuts out the library's own open even within one process.
    expectOpenFails(peer.path(), "in use by another program (locked)");
    ASSERT_EQ(0, flock(peer.slave(), LOCK_UN));
    ASSERT_EQ(0, SerSetDevice(1, peer.path().c_str()));
    EXPECT_EQ(0, SerInit(1, 9600));
}

TEST_F(SerialTest, OpenPortHoldsTheDeviceExclusively) {
    openPort();
    int excl = 0;
    ASSERT_EQ(0, ioctl(peer.slave(), TIOCGEXCL, &excl));
    EXPECT_EQ(1, excl) << "TIOCEXCL";
    // flock keeps out even root, whom TIOCEXCL lets through
    int other = open(peer.path().c_str(), O_RDWR | O_NOCTTY);
    // Either branch may run: a privileged user gets past TIOCEXCL and must then fail on the lock,
    // while others already fail in open with EBUSY.
    if (other >= 0) {
        EXPECT_NE(0, flock(other, LOCK_EX | LOCK_NB));
        close(other);
    } else {
        EXPECT_EQ(EBUSY, errno);
    }
    ASSERT_EQ(0, SerClose());
    // The peer keeps the terminal open, so the exclusive mode would outlast the library's
    // descriptor unless SerClose takes it off.
    ASSERT_EQ(0, ioctl(peer.slave(), TIOCGEXCL, &excl));
    EXPECT_EQ(0, excl) << "SerClose left TIOCEXCL on";
    other = open(peer.path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(other, 0);
    EXPECT_EQ(0, flock(other, LOCK_EX | LOCK_NB)) << "SerClose left the lock behind";
    close(other);
}

TEST_F(SerialTest, ProgramEndingWithThePortOpenRestoresTheDevice) {
    makeCooked(peer.slave());
    struct termios before;
    ASSERT_EQ(0, tcgetattr(peer.slave(), &before));
    // the child opens the port and ends without SerClose: no abort, settings back
    EXPECT_EXIT(
        {
            if (SerInit(1, 9600) != 0) _exit(2);
            SerSendChrIm('e');
            exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    // EXPECT_EXIT ran its block in a child process. Its exit(0) runs the at-exit handlers, on
    // which the restored settings depend; _exit(2), for a failed open, skips them.
    struct termios after;
    ASSERT_EQ(0, tcgetattr(peer.slave(), &after));
    EXPECT_EQ(before.c_iflag, after.c_iflag);
    EXPECT_EQ(before.c_lflag, after.c_lflag);
    EXPECT_EQ(before.c_cflag, after.c_cflag);
    EXPECT_EQ("e", peer.receive(1));
}

// Environment variables and port mappings last for the whole process, so both are cleared after
// each test, before the base class tears down the peer.
class DeviceMapping : public SerialTest {
protected:
    void TearDown() override {
        for (const char *v : {"DF_COM1", "DF_COM2", "DF_COM3", "DF_COM4"}) unsetenv(v);
        for (int p = 1; p <= 4; ++p) SerSetDevice(p, nullptr);
        SerialTest::TearDown();
    }
};

TEST_F(DeviceMapping, DefaultsEnvironmentAndSetDevice) {
    // Variables set in the shell that runs the tests would hide the defaults. The order checked
    // below is the path given to SerSetDevice, then a variable that is not empty, then /dev/ttyS
    // with the port number less one: port 4 gives ttyS3.
    for (const char *v : {"DF_COM1", "DF_COM2", "DF_COM3", "DF_COM4"}) unsetenv(v);
    SerSetDevice(1, nullptr);
    EXPECT_STREQ("/dev/ttyS0", SerGetDevice(1));
    EXPECT_STREQ("/dev/ttyS3", SerGetDevice(4));
    EXPECT_EQ(nullptr, SerGetDevice(0));
    EXPECT_EQ(nullptr, SerGetDevice(5));

    setenv("DF_COM2", "/dev/ttyUSB0", 1);
    EXPECT_STREQ("/dev/ttyUSB0", SerGetDevice(2));
    setenv("DF_COM2", "", 1);  // an empty variable is no setting
    EXPECT_STREQ("/dev/ttyS1", SerGetDevice(2));

    setenv("DF_COM3", "/dev/ttyUSB1", 1);
    EXPECT_EQ(0, SerSetDevice(3, "/dev/ttyACM0"));  // the call wins over the environment
    EXPECT_STREQ("/dev/ttyACM0", SerGetDevice(3));
    // A null path removes the mapping, and the variable counts again. An empty path, below, is
    // refused instead and changes nothing.
    EXPECT_EQ(0, SerSetDevice(3, nullptr));
    EXPECT_STREQ("/dev/ttyUSB1", SerGetDevice(3));

    EXPECT_EQ(-1, SerSetDevice(0, "/dev/ttyS0"));
    EXPECT_EQ(-1, SerSetDevice(5, "/dev/ttyS0"));
    EXPECT_EQ(-1, SerSetDevice(3, ""));
    // 5000 characters is more than Linux's PATH_MAX of 4096, so no open could take such a path.
    EXPECT_EQ(-1, SerSetDevice(3, std::string(5000, 'x').c_str()));
    EXPECT_STREQ("/dev/ttyUSB1", SerGetDevice(3)) << "a refused path changed the mapping";
}

TEST_F(DeviceMapping, EnvironmentIsReadAtInit) {
    // A path set by call would win over the variable, so it is dropped first.
    SerSetDevice(2, nullptr);
    setenv("DF_COM2", peer.path().c_str(), 1);
    ASSERT_EQ(0, SerInit(2, 19200));
    SerSetTimeout(1);
    EXPECT_EQ(0, SerSendChr('e'));
    EXPECT_EQ("e", peer.receive(1));
    EXPECT_EQ(0, SerClose());
}

TEST(DfTraceOutput, WritesToStandardErrorAsGiven) {
    dftest::StdCapture cap;
    // The newline comes from the %c argument: DfTrace adds none of its own.
    DfTrace("Error: %s %d%c", "x", 42, '\n');
    EXPECT_EQ("Error: x 42\n", cap.err());
    EXPECT_EQ("", cap.out());
}


// A forked child shares the parent's descriptors, not its port: the child's
// close (or its exit with the port open) lets go of its own descriptor only.
// The lock, the exclusive mode and the raw settings stay the parent's, and
// the child sends nothing.
TEST_F(SerialTest, CloseInAForkedChildLeavesTheParentsPortAlone) {
    openPort();
    struct termios raw;
    ASSERT_EQ(0, tcgetattr(peer.slave(), &raw));
    // The first round closes in the child and then exits; the second leaves everything to the
    // at-exit close.
    for (bool closeFirst : {true, false}) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (closeFirst) SerClose();
            exit(0);  // the at-exit close runs too
        }
        int status = 0;
        // The checks must wait for the child's end, or they could pass before its close has run.
        ASSERT_EQ(child, waitpid(child, &status, 0));
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

        int other = open(peer.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (other >= 0) {
            // Parent and child share one open file description and so one lock. Closing the
            // child's copy keeps it, but an explicit unlock there would release it for the parent
            // too.
            EXPECT_NE(0, flock(other, LOCK_EX | LOCK_NB)) << "the child's close released the parent's lock";
            close(other);
        } else {
            EXPECT_EQ(EBUSY, errno);
        }
        int excl = 0;
        ASSERT_EQ(0, ioctl(peer.slave(), TIOCGEXCL, &excl));
        EXPECT_EQ(1, excl) << "the child's close took TIOCEXCL off";
        struct termios now;
        ASSERT_EQ(0, tcgetattr(peer.slave(), &now));
        EXPECT_EQ(raw.c_lflag, now.c_lflag) << "the child put the old settings back";
        EXPECT_EQ(raw.c_iflag, now.c_iflag);
    }
    // Drained before the parent sends its own byte, so that anything found here can only come from
    // the children.
    EXPECT_EQ("", peer.drain()) << "the child sent something";
    // the parent's port still works
    SerSetTimeout(1);
    EXPECT_EQ(0, SerSendChr('p'));
    EXPECT_EQ("p", peer.receive(1));
}

}  // namespace
}  // namespace sertest
