// A door made and dropped while its service goes on (a test, or a program
// that stops its HTTP door first): the listener the door gave the service
// (the receipts' durations for /metrics) must not outlive it. A listener
// left pointing into the freed door is a heap-use-after-free, which the
// sanitizer builds report, at the next job that ends.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "http_door.h"
#include "service.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;
using dfserve::JobKind;
using dfserve::JobState;
using dfserve::Json;

TEST(service_http_door, ADoorGoneBeforeItsServiceLeavesNoListenerBehind) {
    dftest::TempDir tmp;
    dfserve::Config cfg;
    cfg.printers = {{"p1", "sim:paper=" + tmp.file("paper.txt") + ",state=" + tmp.file("printer.state"), 9600, {}}};
    cfg.journal = tmp.file("journal.sqlite");
    dfserve::Service svc(cfg);
    const Json receipt = {{"lines", {{{"name", "Chleb"}, {"quantity", "1"}, {"vat", "A"}, {"price", "3.50"}}}},
                          {"payments", {{"cash", "3.50"}}},
                          {"total", "3.50"}};
    {
        dfserve::http::Settings hs;
        hs.port = 0;
        dfserve::http::Door door(svc, hs);
        dfserve::Submitted s = svc.submit("p1", JobKind::Receipt, receipt, "");
        ASSERT_TRUE(s.job);
        auto j = svc.wait(s.job->id, 60000ms);
        ASSERT_TRUE(j);
        EXPECT_EQ(JobState::Done, j->state);
    }
    // the door is gone; the receipts that end now meet what it left
    for (int i = 0; i < 2; ++i) {
        dfserve::Submitted s = svc.submit("p1", JobKind::Receipt, receipt, "");
        ASSERT_TRUE(s.job);
        auto j = svc.wait(s.job->id, 60000ms);
        ASSERT_TRUE(j);
        EXPECT_EQ(JobState::Done, j->state) << j->why;
    }
    svc.stop();
}

}  // namespace
