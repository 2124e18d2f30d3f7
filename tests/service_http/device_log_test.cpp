// What dfserve tells of a printer's device that is not the printer's: a
// name that is somebody's terminal is left alone, its log says so once with
// the printer's id, and the printer's last error says why.
#include "fixture.h"

#ifdef DFSERVE_BIN

#include <gmock/gmock.h>
#include <unistd.h>

#include <thread>

namespace dfserve_test {
namespace {

using ::testing::HasSubstr;

TEST(service_http_device, ATerminalUnderThePrintersNameIsLoggedOnceAndLeftAlone) {
    dftest::TempDir tmp;
    dftest::SessionTerminal term;
    ASSERT_TRUE(term.ready());
    const std::string link = tmp.file("till1");
    ASSERT_EQ(0, symlink(term.name().c_str(), link.c_str()));
    Dfserve svc({"--printer", "till1=" + link, "--journal", tmp.file("journal.sqlite")}, tmp.path());
    ASSERT_TRUE(svc.listening()) << svc.err();
    const std::string said = "dfserve: printer till1: " + link + " is the terminal of another session; not taken\n";
    // the service tries the device again and again (every 0.5 to 5 s)
    Reply r;
    for (int i = 0; i < 100; ++i) {
        r = svc.get("/v1/printers/till1");
        if (r.json.is_object() && r.json.value("lastError", "").find("not taken") != std::string::npos) break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(link + " is the terminal of another session; not taken", r.json.value("lastError", "")) << r.body;
    std::this_thread::sleep_for(2s);  // a few more tries
    const std::string err = svc.err();
    size_t first = err.find(said);
    EXPECT_NE(std::string::npos, first) << err;
    EXPECT_EQ(std::string::npos, err.find(said, first + 1)) << "said more than once:\n" << err;
    term.expectUntouched();
}

// A printer whose device is not there (an adapter not plugged in): the log
// says so once, with its id, and again when it comes and the printer answers;
// /readyz stays about the service itself; the printer is offline with its
// problem in words until its device is there.
TEST(service_http_device, AMissingDeviceIsLoggedAndTheServiceStaysReady) {
    dftest::TempDir tmp;
    const std::string dev = tmp.file("ttyUSB0");
    Dfserve svc({"--printer", "till1=" + dev, "--journal", tmp.file("journal.sqlite")}, tmp.path());
    ASSERT_TRUE(svc.listening()) << svc.err();
    const std::string said = "dfserve: printer till1: " + dev + " is not there";
    for (int i = 0; i < 100 && svc.err().find(said) == std::string::npos; ++i) std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(1500ms);  // a few more tries
    const std::string err = svc.err();
    const size_t first = err.find(said);
    EXPECT_NE(std::string::npos, first) << err;
    EXPECT_EQ(std::string::npos, err.find(said, first + 1)) << "said more than once:\n" << err;
    EXPECT_EQ(200, svc.get("/readyz").status);
    Reply p = svc.get("/v1/printers/till1");
    EXPECT_EQ("offline", p.json.value("state", "")) << p.body;
    EXPECT_EQ(dev + " is not there", p.json.value("lastError", "")) << p.body;
    EXPECT_EQ("Printer till1 does not answer: check its power and cable", p.json["problem"].value("en", "")) << p.body;
    EXPECT_TRUE(p.json["lastAnswer"].is_null()) << p.body;
}

}  // namespace
}  // namespace dfserve_test

#endif
