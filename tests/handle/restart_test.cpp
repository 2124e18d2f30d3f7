// A printer that restarts under a handle: dfsim killed and started again from
// its state file behind the same device name, a converter's connection lost.
// The next command on the handle reopens the line, sets error-handling mode
// 3 again, reports the receipt that the restart left open, and goes through.
#include <gtest/gtest.h>

#include <signal.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "df_lib.h"
#include "handles.h"
#include "program.h"
#include "sim.h"
#include "support.h"

using namespace handletest;

namespace {

// dfsim as its own process, its device behind the link.
std::unique_ptr<dftest::ChildProgram> startDfsim(const std::string &state, const std::string &link) {
    auto p = std::make_unique<dftest::ChildProgram>(DFSIM_BIN, std::vector<std::string>{"--state", state, "--link", link});
    std::string dev = p->line();  // printed once the link is made
    EXPECT_EQ(0u, dev.rfind("/dev/", 0)) << dev;
    return p;
}

int sale(DfPrinter *p, int line) {
    static const char *const kLines[][4] = {
        {"Towar1", "1", "1.50", "1.50"}, {"Towar2", "2", "2.00", "4.00"}, {"Towar3", "3", "2.50", "7.50"}};
    const char *const *l = kLines[line - 1];
    return dfp_LBTRSLN(p, (byte)line, 0, l[0], l[1], 'A', l[2], l[3], "0");
}

struct Restart {
    const char *name;
    int linesBefore;  // sale lines printed before the restart; -1: no receipt open
};

void PrintTo(const Restart &r, std::ostream *os) { *os << r.name; }

class DfsimRestart : public ::testing::TestWithParam<Restart> {};

TEST_P(DfsimRestart, NextCommandResyncsAndReportsTheOpenReceipt) {
    const Restart &c = GetParam();
    dftest::TempDir tmp;
    const std::string state = tmp.file("printer.state"), link = tmp.file("printer");
    auto dfsim = startDfsim(state, link);
    DfPrinter *p = nullptr;
    {
        dftest::StdCapture quiet;
        ASSERT_EQ(0, DfOpen(link.c_str(), 9600, nullptr, &p));
    }
    ASSERT_EQ(1, dfp_Online(p));
    TraceLog trace;
    ASSERT_EQ(0, trace.attach(p));
    ASSERT_EQ(0, dfp_LBLOGIN(p, "Jan", "7"));
    if (c.linesBefore >= 0) {
        ASSERT_EQ(0, dfp_LBTRSHDR(p, 0));
        for (int i = 1; i <= c.linesBefore; ++i) ASSERT_EQ(0, sale(p, i));
    }
    ASSERT_EQ(0u, dfp_Status(p)->restarts);

    EXPECT_EQ(-1, dfsim->end(SIGKILL));  // nothing of its own end is done
    dfsim = startDfsim(state, link);      // the same name, a new pty, the state it had

    trace.clear();
    int next = c.linesBefore >= 0 ? sale(p, c.linesBefore + 1) : dfp_LBCSHSTS(p, 0);
    EXPECT_EQ(0, next) << trace.text();
    const tDfStatus *st = dfp_Status(p);
    EXPECT_EQ(1u, st->restarts);
    EXPECT_EQ(c.linesBefore >= 0 ? 1 : 0, st->receiptOpenAtSync);
    EXPECT_EQ(1, st->online);
    EXPECT_EQ(1u, trace.count(DF_TRACE_EVENT, "Line reopened: " + link)) << trace.text();
    EXPECT_EQ(1u, trace.count(DF_TRACE_EVENT, "Printer restarted: setting error-handling mode 3 again"))
        << trace.text();
    EXPECT_EQ(1u, trace.count(DF_TRACE_EVENT, c.linesBefore >= 0 ? "Resync: a receipt is open"
                                                                 : "Resync: no receipt open"))
        << trace.text();
    // the resync comes before the command: mode 3, then the command
    std::string sent = trace.text(DF_TRACE_SENT);
    EXPECT_EQ(0u, sent.find("Seq sent: -->3#e<--\n")) << sent;

    if (c.linesBefore >= 0) {
        // carried on: the receipt's total is that of the lines from before and after the restart
        for (int i = c.linesBefore + 2; i <= 3; ++i) EXPECT_EQ(0, sale(p, i)) << trace.text();
        EXPECT_EQ(0, dfp_LBTREXIT(p, 1, 0, "KAS", "20.00", "13.00")) << trace.text();
    }
    // once
    EXPECT_EQ(0, dfp_LBCSHSTS(p, 0));
    EXPECT_EQ(1u, dfp_Status(p)->restarts);
    EXPECT_EQ(1u, trace.count(0, "Printer restarted"));
    EXPECT_EQ(0, DfClosePrinter(p));
}

INSTANTIATE_TEST_SUITE_P(Moments, DfsimRestart,
                         ::testing::Values(Restart{"InTheMiddleOfAReceipt", 2}, Restart{"RightAfterItsHeader", 0},
                                           Restart{"WithNoReceiptOpen", -1}),
                         [](const ::testing::TestParamInfo<Restart> &i) { return std::string(i.param.name); });

// The converter's connection goes in the middle of a receipt; the printer
// behind it kept its state, and the handle cannot tell that from a restart.
TEST(ConnectionRestart, LostConnectionInAReceiptIsResyncedByTheNextCommand) {
    dfsim::Options o;
    o.tcpListen = "0";
    dfsim::Simulator printer(o);
    printer.start();
    DfPrinter *p = nullptr;
    {
        dftest::StdCapture quiet;
        ASSERT_EQ(0, DfOpen(printer.device().c_str(), 9600, nullptr, &p));
    }
    TraceLog trace;
    ASSERT_EQ(0, trace.attach(p));
    ASSERT_EQ(0, dfp_LBTRSHDR(p, 0));
    ASSERT_EQ(0, sale(p, 1));
    printer.dropConnection();
    std::this_thread::sleep_for(200ms);  // the end of the connection reaches the library's socket
    trace.clear();
    printer.clearRecord();
    EXPECT_EQ(0, sale(p, 2)) << trace.text();
    EXPECT_EQ(1u, dfp_Status(p)->restarts);
    EXPECT_EQ(1, dfp_Status(p)->receiptOpenAtSync);
    EXPECT_EQ(1u, trace.count(DF_TRACE_ERROR, "Error: " + printer.device() + " gone: ")) << trace.text();
    EXPECT_EQ(1u, trace.count(DF_TRACE_EVENT, "Printer restarted")) << trace.text();
    EXPECT_EQ(1u, trace.count(DF_TRACE_EVENT, "Resync: a receipt is open")) << trace.text();
    std::vector<std::string> texts = printer.texts();
    ASSERT_EQ(2u, texts.size());
    EXPECT_EQ("3#e", texts[0]);
    EXPECT_EQ(0u, texts[1].rfind("2;0$lTowar2", 0)) << texts[1];
    EXPECT_EQ(0, sale(p, 3));
    EXPECT_EQ(0, dfp_LBTREXIT(p, 1, 0, "KAS", "20.00", "13.00")) << trace.text();
    EXPECT_NE(std::string::npos, printer.paper().find("Towar3")) << printer.paper();
    EXPECT_EQ(0, DfClosePrinter(p));
}

}  // namespace
