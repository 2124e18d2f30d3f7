// The printers' budgets: a lost answer is a doubt settled at once by the
// witnesses, and a printer that falls silent is off line with its job
// unknown, within bounds counted on the simulated printer's own clock (a
// sim: line on the virtual clock, paced at 9600 bit/s, with the service's
// default budgets), so that the bounds hold for the library's waits whatever
// the machine's load.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "line_sim.h"
#include "sim.h"
#include "svc.h"

namespace svctest {
namespace {

using dfserve::PrinterInfo;
using dfserve::PrinterState;
using dfserve::Submitted;
using SimClock = dfsim::Clock;

class service_core_budgets : public ServiceTest {
protected:
    // One printer p1 on a simulated printer on the virtual clock, with the
    // default budgets; each fault point and each change seen is stamped with
    // the printer's time.
    dfserve::Config virtualPrinter(const std::string &tag) {
        dfserve::Config c = config();
        c.printers[0].device = "sim:clock=virtual,baud=9600,paper=" + tmp.file(tag + ".paper");
        c.printers[0].budgets = dfserve::Budgets{};
        return c;
    }
    static double seconds(SimClock::time_point a, SimClock::time_point b) {
        return std::chrono::duration<double>(b - a).count();
    }
    std::mutex mu;
    std::optional<SimClock::time_point> fault, done, unknown, offline;
};

// A lost answer to each command of a receipt: from the command to the
// receipt printed again (or found printed) within 15 s of the printer's time.
TEST_F(service_core_budgets, ALostAnswerIsSettledWithin15Seconds) {
    struct Case {
        const char *command;  // the fault points "before X" and "after X"
        size_t cancelled;     // receipts cancelled on the paper: the one left open
    };
    for (const Case &k : {Case{"header", 1}, Case{"line 1", 1}, Case{"line 2", 1}, Case{"closing", 0}}) {
        const std::string tag = k.command;
        fault.reset();
        done.reset();
        dfserve::Config cfg = virtualPrinter(tag);
        cfg.faultHook = [&, k](const std::string &, const std::string &at) {
            dfsim::Simulator *p = DfSimPrinter();
            if (!p) return;
            if (at == std::string("before ") + k.command && !fault) {
                std::lock_guard<std::mutex> lk(mu);
                fault = p->now();
                p->loseAnswers(1.0, 1);
            }
            if (at == std::string("after ") + k.command) p->loseAnswers(0, 1);
        };
        open(cfg);
        service->onJobChange([&](const Job &j) {
            dfsim::Simulator *p = DfSimPrinter();
            std::lock_guard<std::mutex> lk(mu);
            if (p && j.state == JobState::Done && !done) done = p->now();
        });
        Job j = run(JobKind::Receipt, exampleReceipt(tag));
        EXPECT_EQ(JobState::Done, j.state) << tag << ": " << j.why;
        dfsim::Simulator *p = DfSimPrinter();
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(1u, p->receipts().size()) << tag << ": printed once";
        EXPECT_EQ(k.cancelled, cancelled(p->paper())) << tag;
        {
            std::lock_guard<std::mutex> lk(mu);
            ASSERT_TRUE(fault && done) << tag;
            EXPECT_LE(seconds(*fault, *done), 15.0) << tag << ": settled only after the on-line wait";
            printf("%s: lost answer settled in %.1f s of the printer's time\n", tag.c_str(), seconds(*fault, *done));
        }
        EXPECT_GE(service->stats().settledByWitnesses, 1u) << tag;
        close();
    }
}

// A printer that falls silent in the middle of a receipt: off line in the
// API and its job unknown with a reason within 10 s; when it answers again
// the receipt is settled and printed once.
TEST_F(service_core_budgets, ASilentPrinterIsOfflineAndItsJobUnknownWithin10Seconds) {
    dfserve::Config cfg = virtualPrinter("silent");
    std::atomic<bool> armed{true};
    cfg.faultHook = [&](const std::string &, const std::string &at) {
        dfsim::Simulator *p = DfSimPrinter();
        if (p && at == "before line 2" && armed.exchange(false)) {
            std::lock_guard<std::mutex> lk(mu);
            fault = p->now();
            p->setSilent(true);
        }
    };
    open(cfg);
    service->onJobChange([&](const Job &j) {
        dfsim::Simulator *p = DfSimPrinter();
        std::lock_guard<std::mutex> lk(mu);
        if (p && fault && j.state == JobState::Unknown && !unknown) unknown = p->now();
    });
    service->onPrinterChange([&](const PrinterInfo &i) {
        dfsim::Simulator *p = DfSimPrinter();
        std::lock_guard<std::mutex> lk(mu);
        if (p && fault && i.state == PrinterState::Offline && !offline) offline = p->now();
    });
    Submitted s = service->submit("p1", JobKind::Receipt, exampleReceipt("silent"), "");
    ASSERT_TRUE(waitFor([&] { return stateOf(s.job->id) == JobState::Unknown; })) << dfserve::stateName(stateOf(s.job->id));
    {
        std::lock_guard<std::mutex> lk(mu);
        ASSERT_TRUE(fault && unknown && offline);
        EXPECT_LE(seconds(*fault, *offline), 10.0);
        EXPECT_LE(seconds(*fault, *unknown), 10.0);
        printf("silent: off line after %.1f s, the job unknown after %.1f s of the printer's time\n",
               seconds(*fault, *offline), seconds(*fault, *unknown));
    }
    const PrinterInfo now = service->printers()[0];
    EXPECT_EQ(PrinterState::Offline, now.state);
    const Job j = *service->job(s.job->id);
    EXPECT_NE(std::string::npos, j.why.find("printer off line")) << j.why;
    EXPECT_EQ("Printer p1 does not answer: check its power and cable; the receipt will be settled when it answers",
              dfserve::toJson(j)["operator"]["en"]);
    EXPECT_NE(nullptr, dfserve::toJson(now, false)["lastAnswer"]);
    DfSimPrinter()->setSilent(false);
    const Job settled = waitSettled(s.job->id);
    EXPECT_EQ(JobState::Done, settled.state) << settled.why;
    EXPECT_EQ(1u, DfSimPrinter()->receipts().size());
}

}  // namespace
}  // namespace svctest
