// dfp_Cancel from another thread: a command blocked on a silent printer (in
// its reply wait, in the on-line wait's poll, in the pause between two polls;
// on a pty, a TCP connection, a sim: line) returns -1 soon after, with
// "Error: call cancelled", and the handle works on as before.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <tuple>

#include "df_lib.h"
#include "handles.h"
#include "line_sim.h"
#include "sim.h"
#include "support.h"

using namespace handletest;

namespace {

struct Moment {
    const char *name;
    // what the blocked call has traced when the cancel comes (its trace is
    // waited for), and how long after that; "" : from the start of the call
    const char *after;
    int afterKind;
    std::chrono::milliseconds delay;
};

void PrintTo(const Moment &m, std::ostream *os) { *os << m.name; }

// Each kind of line has a wake-up of its own: a pty, a TCP connection, the
// socket pair of a sim: line on the real clock.
class Cancel : public ::testing::TestWithParam<std::tuple<Moment, const char *>> {};

TEST_P(Cancel, FreesTheBlockedCallAndTheHandleWorksAfterwards) {
    const Moment &m = std::get<0>(GetParam());
    const std::string kind = std::get<1>(GetParam());
    std::unique_ptr<dfsim::Simulator> own;
    if (kind != "sim:") {
        dfsim::Options o;
        if (kind == "tcp") o.tcpListen = "0";
        own = std::make_unique<dfsim::Simulator>(o);
        own->start();
    }
    DfPrinter *p = nullptr;
    {
        dftest::StdCapture quiet;
        ASSERT_EQ(0, DfOpen(own ? own->device().c_str() : "sim:", 9600, nullptr, &p));
    }
    dfsim::Simulator &printer = own ? *own : *DfSimPrinter();
    TraceLog trace;
    ASSERT_EQ(0, trace.attach(p));
    // the default timeouts: an answer is awaited 5 s, the on-line wait polls 20 times
    ASSERT_EQ(5, dfp_Record(p)->Timeout);
    ASSERT_EQ(20, dfp_Record(p)->OffLineTimeOut);
    EXPECT_EQ(0, dfp_Cancel(p)) << "a cancel with no call in progress";

    printer.setSilent(true);
    Clock::time_point returned;
    auto blocked = std::async(std::launch::async, [&] {
        int r = dfp_LBCSHSTS(p, 0);
        returned = Clock::now();
        return r;
    });
    if (m.after[0]) {
        ASSERT_TRUE(trace.waitFor(m.afterKind, m.after, 30000ms)) << trace.text();
    }
    std::this_thread::sleep_for(m.delay);
    ASSERT_EQ(std::future_status::timeout, blocked.wait_for(0ms)) << "the call ended before the cancel";
    EXPECT_EQ(0u, trace.count(0, "Printer is offline"));

    Clock::time_point cancelled = Clock::now();
    EXPECT_EQ(0, dfp_Cancel(p));
    ASSERT_EQ(std::future_status::ready, blocked.wait_for(10s)) << "the cancel did not free the call";
    EXPECT_EQ(-1, blocked.get());
    double latency = std::chrono::duration<double, std::milli>(returned - cancelled).count();
    std::printf("[ cancel %s (%s): the call returned %.2f ms after dfp_Cancel ]\n", m.name, kind.c_str(), latency);
    RecordProperty("cancel_latency_ms", std::to_string(latency));
    EXPECT_LT(latency, 2000.0);
    EXPECT_EQ(1u, trace.count(DF_TRACE_ERROR, "Error: call cancelled")) << trace.text();

    // the printer answers again: the next call is not cancelled, and goes through
    printer.setSilent(false);
    trace.clear();
    printer.clearRecord();
    EXPECT_EQ(0, dfp_LBCSHSTS(p, 0)) << trace.text();
    EXPECT_EQ(std::vector<std::string>{"0#t"}, printer.texts());
    EXPECT_EQ("", trace.text(DF_TRACE_ERROR));
    EXPECT_EQ(1, dfp_Online(p)) << "the printer has answered an exchange since";
    // a cancel with nothing in progress is no news to the next call
    EXPECT_EQ(0, dfp_Cancel(p));
    EXPECT_EQ(0, dfp_LBCSHSTS(p, 0));
    EXPECT_EQ(0u, trace.count(0, "cancelled"));
    EXPECT_EQ(0, DfClosePrinter(p));
}

INSTANTIATE_TEST_SUITE_P(
    Moments, Cancel,
    ::testing::Combine(
        ::testing::Values(
            // blocked in the wait for the reply (5 s)
            Moment{"in the reply wait", "", 0, 300ms},
            // the reply did not come: the on-line wait's first DLE poll waits for its answer
            Moment{"in an on-line poll", "Error: Timeout while receiving", DF_TRACE_ERROR, 300ms},
            // a poll found no printer: the second's pause before the next one
            Moment{"between on-line polls", "Make printer online", DF_TRACE_PROMPT, 300ms}),
        ::testing::Values("pty", "tcp", "sim:")),
    [](const ::testing::TestParamInfo<std::tuple<Moment, const char *>> &i) {
        std::string n;
        for (const char *c = std::get<0>(i.param).name; *c; ++c)
            if (isalnum((unsigned char)*c)) n += *c;
        for (const char *c = std::get<1>(i.param); *c; ++c)
            if (isalnum((unsigned char)*c)) n += *c;
        return n;
    });

}  // namespace
