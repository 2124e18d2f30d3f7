// Faults of the device: the adapter unplugged and plugged in again (on the
// sim: line with the virtual clock, and end to end on a pty whose other end
// closes), a second program on the same device, and many openings and
// closings, which must leave no descriptor, thread or memory behind.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "child_program.h"
#include "df_lib.h"
#include "faults.h"
#include "serial_internal.h"

namespace faults {
namespace {

double cpuSeconds() {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Points the link at aTarget, replacing it in one step.
void pointLink(const std::string &aLink, const std::string &aTarget) {
    std::string tmp = aLink + ".new";
    unlink(tmp.c_str());
    ASSERT_EQ(0, symlink(aTarget.c_str(), tmp.c_str()));
    ASSERT_EQ(0, rename(tmp.c_str(), aLink.c_str()));
}

// The device's name goes with it, as /dev/ttyUSB0 does when the adapter is
// pulled. (The pty's name would not: another program's new pty may get it, and
// a reopen would find that one.)
void unplug(const std::string &aLink) { pointLink(aLink, aLink + ".absent"); }

// The sim: line's device goes away (DfSimUnplug) and comes back with a new
// printer behind it, as an adapter pulled out and plugged in again in front
// of a printer that was switched off meanwhile. The times are the line's.
TEST_F(VirtualFaultTest, DeviceThatGoesAwayFailsLikeASilentPrinterAndIsReopenedWhenBack) {
    openQuick();

    dftest::StdCapture cap;
    const size_t before = sim->sequences().size();
    DfSimUnplug();
    EXPECT_TRUE(SerPortFailed()) << "the next look at the line sees it gone";

    auto t0 = SerPlatNow();
    EXPECT_EQ(-1, DfSendSeq("#r", DF_SEQ_CHK));
    double gone = dftest::lineSecondsSince(t0);
    EXPECT_EQ(-1, df_LBFEED(1)) << "every command fails while it is away";
    EXPECT_LT(gone, 30.0);

    // back: a new printer behind the same name; the next commands find it
    std::unique_ptr<dfsim::Simulator> away = std::move(sim);  // the line lets go of it at the reopen
    sim = std::make_unique<dfsim::Simulator>(simOptions);
    DfSimAttach(sim.get());
    DfSimPlugIn();
    t0 = SerPlatNow();
    int serm = df_LBSERM(3);  // a printer that was away starts in its own mode: set ours again
    double back = dftest::lineSecondsSince(t0);
    EXPECT_EQ(0, serm);
    EXPECT_EQ(0, DfSendSeq("#r", DF_SEQ_CHK));
    EXPECT_FALSE(SerPortFailed());
    cap.stop();
    report("DeviceGone", -1, gone);
    report("DeviceBack", serm, back);
    EXPECT_NE(std::string::npos, cap.err().find("Error: sim:clock=virtual gone: unplugged\n"));
    EXPECT_NE(std::string::npos, cap.out().find("Printer is offline\n"));
    EXPECT_NE(std::string::npos, cap.err().find("Port 1 reopened: sim:clock=virtual\n"));
    EXPECT_GE(sim->countOf(0x05), 1u) << "the mode command was not confirmed by ENQ";
    EXPECT_EQ(before, away->sequences().size()) << "a command reached the line while it was away";
    EXPECT_LT(back, 30.0);
}

// End to end on a pty: the other end closes and the device's name goes with
// it; a device that is away when a command starts and comes back during its
// on-line wait: the wait's DLE poll finds it, and the command goes through.
// The port is opened through a symbolic link, as a udev rule would give a
// USB adapter a stable name; a new simulator is a new pty, and the link is
// pointed at it when the "device" is back.
TEST_F(FaultTest, DeviceBackDuringTheOnLineWaitLetsTheCommandThrough) {
    std::string link = tmp.file("printer");
    pointLink(link, sim->device());
    ASSERT_EQ(0, SerSetDevice(1, link.c_str()));
    ASSERT_EQ(0, openLink());
    quickTimeouts(1, 5);
    ASSERT_EQ(0, df_LBSERM(0));  // confirmed by ENQ: a fresh printer in its own mode needs nothing more
    dftest::StdCapture cap;
    sim.reset();  // the other end closes: the receive side sees the hang-up
    unplug(link);
    ASSERT_TRUE(waitFor([] { return SerPortFailed() != 0; }));
    double cpu0 = cpuSeconds();
    std::this_thread::sleep_for(500ms);
    EXPECT_LT(cpuSeconds() - cpu0, 0.2) << "something spins on the gone device";
    std::thread plug([&] {
        std::this_thread::sleep_for(1500ms);
        sim = std::make_unique<dfsim::Simulator>(simOptions);
        sim->start();
        pointLink(link, sim->device());
    });
    auto t0 = Clock::now();
    int r = df_LBFEED(1);
    double took = secondsSince(t0);
    plug.join();
    cap.stop();
    report("DeviceBackDuringTheWait", r, took);
    EXPECT_EQ(0, r);
    EXPECT_NE(std::string::npos, cap.out().find("Make printer online")) << "it did not wait";
    EXPECT_EQ(std::string::npos, cap.out().find("Printer is offline"));
    EXPECT_NE(std::string::npos, cap.err().find("Error: " + link + " gone: "));
    EXPECT_NE(std::string::npos, cap.err().find("Port 1 reopened: " + link + "\n"));
    EXPECT_LT(took, 30.0);
}

// A second program on a device the library holds is refused (dftest ends
// with 255) with a trace line that says why; flock keeps out root too, whom
// TIOCEXCL lets through. The second program is a real one: a fork of this
// process, which has threads, could meet a lock one of them held.
TEST_F(FaultTest, SecondProgramOnTheDeviceIsRefused) {
    ASSERT_EQ(0, openLink());
    const std::string out = tmp.file("second.out"), err = tmp.file("second.err");
    pid_t child = dftest::spawnProgram({DFTEST_BIN, "--device", sim->device()}, tmp.path(), out, err);
    ASSERT_GT(child, 0);
    int status = dftest::reapProgram(child, std::chrono::seconds(60));
    EXPECT_EQ(255, status) << "the second program's open was not refused";
    const std::string said = dftest::readFile(err);
    EXPECT_NE(std::string::npos, said.find("Error: cannot open " + sim->device() + ": in use by another program"))
        << said;
    EXPECT_EQ(0, DfSendSeq("#r", DF_SEQ_CHK)) << "the first program's link was disturbed";
}

// 1,000 openings and closings: the same descriptors, threads and heap as before.
TEST_F(FaultTest, ThousandOpeningsAndClosingsLeaveNothingBehind) {
    std::string log = tmp.file("traffic.txt");
    auto cycle = [&] {
        if (DfInit(1, 9600, log.c_str()) != 0) return false;
        DfClose();
        sim->clearRecord();  // the simulator keeps what it was sent: keep that from growing
        return true;
    };
    dftest::StdCapture quiet;
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(cycle());  // the first openings set up what lives for good
    int fds = openDescriptors(), tasks = threads();
    size_t heap = heapInUse();
    auto t0 = Clock::now();
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(cycle()) << "cycle " << i;
    double took = secondsSince(t0);
    int fdsAfter = openDescriptors(), tasksAfter = threads();
    size_t heapAfter = heapInUse();
    quiet.stop();
    report("ThousandCycles", 0, took);
    EXPECT_EQ(fds, fdsAfter);
    EXPECT_EQ(tasks, tasksAfter);
    EXPECT_EQ(heap, heapAfter) << "the heap grew";
}

}  // namespace
}  // namespace faults
