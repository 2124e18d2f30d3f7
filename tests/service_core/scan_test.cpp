// scanPorts(): where a printer answers, at which speed; devices in use are
// left alone.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "svc.h"

namespace svctest {
namespace {

// Five candidates give four results: the device listed as in use is left out altogether, and the
// others keep the order they were passed in. That is why the silent printer is at index 2, though
// it was fourth in the list.
TEST(service_core_scan, FindsThePrintersThatAnswerAndLeavesTheOnesInUse) {
    dftest::TempDir tmp;
    dfsim::Simulator answering, silent, inUse;
    answering.start();
    silent.start();
    silent.setSilent(true);
    inUse.start();
    inUse.setDleDefault(0x72);
    const std::string missing = tmp.file("ttyUSB9");
    // udev's stable name of the answering device
    const std::string byId = tmp.file("by-id");
    ASSERT_EQ(0, mkdir(byId.c_str(), 0755));
    const std::string stable = byId + "/usb-Maker_Printer_A1B2-if00-port0";
    // The link's target is the answering device alone, so that entry reports this path as byId
    // while the silent one's stays empty.
    ASSERT_EQ(0, symlink(answering.device().c_str(), stable.c_str()));
    std::vector<dfserve::PortFound> found =
        dfserve::scanPorts({answering.device(), missing, inUse.device(), silent.device(), "tcp:127.0.0.1:1"},
                           {inUse.device()}, byId.c_str());
    ASSERT_EQ(4u, found.size());
    EXPECT_EQ(answering.device(), found[0].device);
    EXPECT_EQ(9600u, found[0].baud);
    EXPECT_EQ("on line", found[0].status);
    EXPECT_EQ(stable, found[0].byId);
    EXPECT_EQ("", found[2].byId);
    EXPECT_EQ(missing, found[1].device);
    EXPECT_EQ(0u, found[1].baud);
    EXPECT_EQ("cannot be opened", found[1].status);
    EXPECT_EQ(silent.device(), found[2].device);
    EXPECT_EQ(0u, found[2].baud);
    EXPECT_EQ("no answer", found[2].status);
    // The TCP address still gets an entry, with speed 0 and a reason, rather than being dropped.
    EXPECT_EQ(0u, found[3].baud);
    EXPECT_EQ("not a device path", found[3].status);
    // 0x10 is DLE: a count of zero shows that no such byte reached the printer in use.
    EXPECT_EQ(0u, inUse.countOf(0x10)) << "a device in use is never touched";
    EXPECT_GT(answering.countOf(0x05), 0u) << "ENQ asked whether a receipt is open";
}

}  // namespace
}  // namespace svctest
