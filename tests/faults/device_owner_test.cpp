// A name that the printer's device had, taken by something that is not the
// printer: somebody's terminal (a pty that is a session's controlling
// terminal, as a new shell or tmux pane gets the freed /dev/pts/N) or
// another USB device. The library leaves it exactly as it found it, at the
// first open and at every reopen, says so once, and takes the printer back
// when it is there again. The name is a link the test points (see
// device_faults_test.cpp); the identity of a device comes from the test.
#include <unistd.h>

#include <string>

#include "df_lib.h"
#include "faults.h"
#include "identity.h"
#include "serial_internal.h"

namespace faults {
namespace {

void pointLink(const std::string &aLink, const std::string &aTarget) {
    std::string tmp = aLink + ".new";
    unlink(tmp.c_str());
    ASSERT_EQ(0, symlink(aTarget.c_str(), tmp.c_str()));
    ASSERT_EQ(0, rename(tmp.c_str(), aLink.c_str()));
}

size_t count(const std::string &aText, const std::string &aWhat) {
    size_t n = 0;
    for (size_t at = aText.find(aWhat); at != std::string::npos; at = aText.find(aWhat, at + 1)) ++n;
    return n;
}

// The link opened on the printer, then the printer's pty gone: the port
// waits for its device to come back.
class OwnerTest : public FaultTest {
protected:
    void openAndLose() {
        pointLink(link, sim->device());
        ASSERT_EQ(0, SerSetDevice(1, link.c_str()));
        ASSERT_EQ(0, openLink());
        quickTimeouts(1, 3);
        ASSERT_EQ(0, df_LBSERM(0));
        sim.reset();
        ASSERT_TRUE(waitFor([] { return SerPortFailed() != 0; }));
    }
    // A printer again, a new pty, under the name.
    void printerBack() {
        sim = std::make_unique<dfsim::Simulator>(simOptions);
        sim->start();
        pointLink(link, sim->device());
    }
    std::string link = tmp.file("printer");
};

// Opened under a name that is somebody's terminal: refused, untouched.
TEST_F(FaultTest, ATerminalOfAnotherSessionIsNotOpened) {
    dftest::SessionTerminal term;
    ASSERT_TRUE(term.ready());
    std::string link = tmp.file("printer");
    pointLink(link, term.name());
    ASSERT_EQ(0, SerSetDevice(1, link.c_str()));
    dftest::StdCapture cap;
    EXPECT_EQ(-1, DfInit(1, 9600, nullptr));
    DfPrinter *p = nullptr;
    EXPECT_EQ(-1, DfOpen(link.c_str(), 9600, nullptr, &p));
    cap.stop();
    EXPECT_EQ(2u, count(cap.err(), "Error: " + link + " is the terminal of another session; not taken\n"))
        << cap.err();
    term.expectUntouched();
}

// The printer's pty goes; the name comes back as somebody's terminal. The
// reopens leave it alone and say so once; when a printer is under the name
// again, it is reopened as after any restart.
TEST_F(OwnerTest, ATerminalThatTakesThePrintersNameIsLeftAsItWas) {
    dftest::StdCapture cap;
    openAndLose();
    {
        dftest::SessionTerminal term;
        ASSERT_TRUE(term.ready());
        pointLink(link, term.name());
        EXPECT_EQ(-1, df_LBFEED(1));  // about 3 reopens tried while it waits
        EXPECT_EQ(-1, df_LBFEED(1));
        term.expectUntouched();
    }
    printerBack();
    EXPECT_EQ(0, df_LBSERM(3));
    cap.stop();
    EXPECT_EQ(1u, count(cap.err(), "Error: " + link + " is the terminal of another session; not taken\n"))
        << cap.err();
    EXPECT_NE(std::string::npos, cap.err().find("Port 1 reopened: " + link + "\n"));
}

std::string gIdentity;
std::string testIdentity(const char *) { return gIdentity; }

// The device under the name is another one than at the first open (another
// adapter, a scale, a modem): refused before it is opened, and taken again
// when the printer's adapter is back.
TEST_F(OwnerTest, AnotherDeviceUnderThePrintersNameIsRefused) {
    gIdentity = "USB 0403:6001 \"FT232R USB UART\" serial A1";
    DfSetIdentitySource(testIdentity);
    struct Reset {
        ~Reset() { DfSetIdentitySource(nullptr); }
    } reset;
    dftest::StdCapture cap;
    openAndLose();
    printerBack();
    gIdentity = "USB 067b:2303 serial none";
    EXPECT_EQ(-1, df_LBFEED(1));
    gIdentity = "";  // a device that says nothing of itself is not the printer's either
    EXPECT_EQ(-1, df_LBFEED(1));
    EXPECT_EQ("", sim->received()) << "the other device was written to";
    gIdentity = "USB 0403:6001 \"FT232R USB UART\" serial A1";
    EXPECT_EQ(0, df_LBSERM(3));
    cap.stop();
    const std::string was = "Error: " + link + " is now another device (was USB 0403:6001 \"FT232R USB UART\" serial A1";
    EXPECT_EQ(1u, count(cap.err(), was + ", now USB 067b:2303 serial none); not taken\n")) << cap.err();
    EXPECT_EQ(1u, count(cap.err(), was + ", now one that does not say what it is); not taken\n")) << cap.err();
    EXPECT_NE(std::string::npos, cap.err().find("Port 1 reopened: " + link + "\n"));
}

}  // namespace
}  // namespace faults

namespace faults {
namespace {

// What Windows' device instance IDs tell of a port's device: a USB
// adapter's vendor, product and serial number, on the USB bus or an adapter
// driver's own; nothing of a built-in port.
TEST(ComIdentity, AnInstanceIdTellsTheAdapter) {
    struct Case {
        const char *id, *identity;
    } cases[] = {
        {"USB\\VID_0403&PID_6001\\A50285BI", "USB 0403:6001 serial A50285BI"},
        {"usb\\vid_067b&pid_2303\\5&1a2b3c&0&2", "USB 067b:2303 serial none"},  // no serial: made up by Windows
        {"FTDIBUS\\VID_0403+PID_6001+A50285BIA\\0000", "USB 0403:6001 serial A50285BIA"},
        {"USB\\VID_1A86&PID_7523", "USB 1a86:7523 serial none"},
        {"ACPI\\PNP0501\\1", ""},
        {"USB\\VID_04X3&PID_6001\\A1", ""},  // not a vendor number
        {"", ""},
    };
    for (const Case &c : cases) EXPECT_EQ(c.identity, DfComIdentity(c.id)) << c.id;
}

}  // namespace
}  // namespace faults
