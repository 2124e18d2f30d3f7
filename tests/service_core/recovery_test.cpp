// The exactly-once rule: a receipt is printed once and only once through a
// lost answer to any command, the service killed at any moment, the printer
// switched off in the middle of a receipt, the line unplugged; where the
// printer cannot tell, or its witnesses disagree, the job is unknown until it
// can, or an operator decides.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <thread>

#include "model.h"
#include "svc.h"

namespace svctest {
namespace {

using dfserve::Submitted;

class service_core_recovery : public ServiceTest {
protected:
    // A fault hook that acts once, at the first time the point is reached.
    std::function<void(const std::string &, const std::string &)> once(const std::string &point,
                                                                        std::function<void()> act) {
        auto fired = std::make_shared<std::atomic<bool>>(false);
        return [point, act, fired](const std::string &, const std::string &at) {
            if (at == point && !fired->exchange(true)) act();
        };
    }
    std::string why(const std::string &id) { return service->job(id)->why; }
    std::string paper() { return paperBefore + sim->paper(); }
};

// A wrong answer where the printer's report should be: the command was
// executed but the service cannot know it.
TEST_F(service_core_recovery, ALostAnswerToAnyCommandOfAReceipt) {
    startPrinter();
    open();
    struct Case {
        const char *ident;
        size_t cancelledReceipts;  // the receipt the printer held open, cancelled and printed again
    };
    const std::vector<Case> cases = {{"#p", 0}, {"#s", 0}, {"$h", 1}, {"$l", 1}, {"$x", 0}};
    size_t cancelledSoFar = 0;
    for (const Case &c : cases) {
        const std::string tag = std::string("lost ") + c.ident;
        close();  // the cashier is logged in again by the next service
        open();
        sim->errorReportNext(c.ident, "1#X");
        if (std::string(c.ident) == "#s") sim->replyNext("#s", "23#Xgarbage", dfsim::ReplyChecksum::Wrong);
        Job j = run(JobKind::Receipt, exampleReceipt(tag));
        EXPECT_EQ(JobState::Done, j.state) << c.ident << ": " << j.why;
        EXPECT_EQ(1u, printed(sim->paper(), tag)) << c.ident;
        cancelledSoFar += c.cancelledReceipts;
        EXPECT_EQ(cancelledSoFar, cancelled(sim->paper())) << c.ident;
    }
    EXPECT_EQ(cases.size(), sim->model().dayReceipts());
    EXPECT_FALSE(sim->model().receiptOpen());
}

TEST_F(service_core_recovery, ALostAnswerToTheDailyReportOrTheDrawer) {
    startPrinter();
    open();
    sim->errorReportNext("#r", "1#X");
    EXPECT_EQ(JobState::Done, run(JobKind::DailyReport, Json::object()).state);
    EXPECT_EQ(1u, sim->model().fiscalMemory().size());
    sim->errorReportNext("#i", "1#X");
    Job in = run(JobKind::CashIn, {{"amount", "12.50"}});
    EXPECT_EQ(JobState::Done, in.state);
    EXPECT_EQ(1250, sim->model().drawer()) << "paid in once";
    // not executed at all (the printer fell silent before it): sent again
    sim->silentAfterCommands(0);
    Submitted out = service->submit("p1", JobKind::CashOut, {{"amount", "2.50"}}, "");
    std::this_thread::sleep_for(1500ms);
    sim->setSilent(false);
    EXPECT_EQ(JobState::Done, waitEnded(out.job->id).state);
    EXPECT_EQ(1000, sim->model().drawer());
}

// The printer falls silent before the closing reaches it: the receipt is
// still open when it answers again, so it is cancelled and printed again.
// Or it executed the closing and fell silent before answering: printed.
TEST_F(service_core_recovery, APrinterThatStopsAnsweringAroundTheClosing) {
    struct Case {
        const char *point;
        bool closingExecuted;
    };
    for (const Case &c : {Case{"before closing", false}, Case{"after closing", true}}) {
        const std::string tag = c.point;
        sim.reset();
        simOptions.stateFile = tmp.file(tag + ".state");
        startPrinter();
        dfserve::Config cfg = config();
        dfsim::Simulator *printer = sim.get();
        if (c.closingExecuted) sim->errorReportNext("$x", "1#X");
        cfg.faultHook = once(c.point, [printer] { printer->setSilent(true); });
        open(cfg);
        Submitted a = service->submit("p1", JobKind::Receipt, exampleReceipt(tag), "");
        ASSERT_TRUE(waitFor([&] { return stateOf(a.job->id) == JobState::Unknown; })) << tag;
        EXPECT_NE(std::string::npos, why(a.job->id).find("printer off line")) << why(a.job->id);
        std::this_thread::sleep_for(1500ms);
        EXPECT_EQ(JobState::Unknown, stateOf(a.job->id)) << tag << ": never guessed while the printer is away";
        sim->setSilent(false);
        Job j = waitSettled(a.job->id);
        EXPECT_EQ(JobState::Done, j.state) << tag << ": " << j.why;
        EXPECT_EQ(1u, printed(sim->paper(), tag)) << tag;
        EXPECT_EQ(c.closingExecuted ? 0u : 1u, cancelled(sim->paper())) << tag;
        EXPECT_EQ(1u, sim->model().dayReceipts()) << tag;
        close();
    }
}

// The printer switched off in the middle of a receipt: it keeps the receipt
// open in its memory; when it is back, the receipt is cancelled and printed
// again from its start.
TEST_F(service_core_recovery, ThePrinterSwitchedOffInTheMiddleOfAReceipt) {
    startPrinter();
    dfserve::Config cfg = config();
    cfg.faultHook = once("after line 1", [this] { powerOff(); });
    open(cfg);
    Submitted a = service->submit("p1", JobKind::Receipt, exampleReceipt("power"), "");
    ASSERT_TRUE(waitFor([&] { return stateOf(a.job->id) == JobState::Unknown; }));
    powerOn();
    EXPECT_TRUE(sim->model().receiptOpen()) << "the printer kept its receipt";
    Job j = waitSettled(a.job->id);
    EXPECT_EQ(JobState::Done, j.state) << j.why;
    EXPECT_EQ(1u, printed(paper(), "power"));
    EXPECT_EQ(1u, sim->model().dayReceipts());
    EXPECT_EQ(1u, sim->model().dayCancelled());
    EXPECT_EQ(2, j.attempts);
}

// The network cable of a printer behind a converter pulled in the middle of
// a receipt, and plugged in again.
TEST_F(service_core_recovery, TheLineUnpluggedInTheMiddleOfAReceipt) {
    startPrinter(true);
    dfserve::Config cfg = config();
    dfsim::Simulator *printer = sim.get();
    cfg.faultHook = once("after line 1", [printer] {
        printer->refuseConnections(true);
        printer->dropConnection();
    });
    open(cfg);
    Submitted a = service->submit("p1", JobKind::Receipt, exampleReceipt("cable"), "");
    ASSERT_TRUE(waitFor([&] { return stateOf(a.job->id) == JobState::Unknown; }));
    EXPECT_TRUE(sim->model().receiptOpen());
    sim->refuseConnections(false);
    Job j = waitSettled(a.job->id);
    EXPECT_EQ(JobState::Done, j.state) << j.why;
    EXPECT_EQ(1u, printed(sim->paper(), "cable"));
    EXPECT_EQ(1u, cancelled(sim->paper()));
    EXPECT_EQ(1u, sim->model().dayReceipts());
}

// The closing's answer is lost, and before the service can ask, something is
// done at the printer's keys: PAR_NUM cannot tell any more.
TEST_F(service_core_recovery, WitnessesThatDisagreeLeaveTheJobToAnOperator) {
    struct Case {
        const char *what;
        std::vector<std::string> atTheKeys;
        bool resolvedPrinted;
    };
    const std::vector<Case> cases = {
        {"a daily report", {"#r"}, true},
        {"another receipt", {"1$h", "1;0$lGuma\r1\rA/1.00/1.00/", "1;0$e   \r1.00/1.00/"}, false},
    };
    for (const Case &c : cases) {
        sim.reset();
        simOptions.stateFile = tmp.file(std::string(c.what) + ".state");
        startPrinter();
        dfsim::Simulator *printer = sim.get();
        sim->errorReportNext("$x", "1#X");
        dfserve::Config cfg = config();
        cfg.faultHook = once("after closing", [printer, c] {
            for (const std::string &t : c.atTheKeys) ASSERT_EQ(0, printer->model().execute(t).error) << t;
        });
        open(cfg);
        Job j = run(JobKind::Receipt, exampleReceipt(c.what));
        ASSERT_EQ(JobState::Unknown, j.state) << c.what << ": " << j.why;
        EXPECT_NE(std::string::npos, j.why.find("witnesses disagree")) << j.why;
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(JobState::Unknown, stateOf(j.id)) << "the worker does not settle it by itself";
        EXPECT_EQ(1u, printed(sim->paper(), c.what)) << "printed once, and not again";

        EXPECT_EQ(dfserve::Service::Resolved::Done, service->resolve(j.id, c.resolvedPrinted));
        Job r = *service->job(j.id);
        EXPECT_EQ(c.resolvedPrinted ? JobState::Done : JobState::Failed, r.state);
        EXPECT_NE(std::string::npos, r.result->detail.find("an operator decided")) << r.result->detail;
        EXPECT_EQ(dfserve::Service::Resolved::NotUnknown, service->resolve(j.id, true));
        // the printer goes on
        EXPECT_EQ(JobState::Done, run(JobKind::Receipt, exampleReceipt(std::string(c.what) + " next")).state);
        close();
    }
}

// An operator decides while the printer is away; the receipt it left open is
// cancelled before the next one.
TEST_F(service_core_recovery, AnOperatorMayDecideWhileThePrinterIsAway) {
    startPrinter();
    dfsim::Simulator *printer = sim.get();
    dfserve::Config cfg = config();
    cfg.faultHook = once("before closing", [printer] { printer->setSilent(true); });
    open(cfg);
    Submitted a = service->submit("p1", JobKind::Receipt, exampleReceipt("away"), "");
    ASSERT_TRUE(waitFor([&] { return stateOf(a.job->id) == JobState::Unknown; }));
    EXPECT_EQ(dfserve::Service::Resolved::Done, service->resolve(a.job->id, false));
    sim->setSilent(false);
    Job next = run(JobKind::Receipt, exampleReceipt("after"));
    EXPECT_EQ(JobState::Done, next.state);
    EXPECT_EQ(JobState::Failed, stateOf(a.job->id));
    EXPECT_EQ(0u, printed(sim->paper(), "away"));
    EXPECT_EQ(1u, printed(sim->paper(), "after"));
    EXPECT_EQ(1u, cancelled(sim->paper()));
}

// The service dies (a child process ends at once, as with SIGKILL) at each
// point where the journal and the printer part; a new service on the same
// journal and the same printer (which stayed on, behind TCP) finishes the job.
TEST_F(service_core_recovery, TheServiceKilledAtEachPointOfAReceipt) {
    startPrinter(true);
    struct Case {
        const char *point;
        const char *lostAnswer;  // "" none; else the command whose answer is lost first
    };
    const std::vector<Case> cases = {
        {"before header", ""}, {"after header", ""},   {"before line 1", ""}, {"after line 1", ""},
        {"before line 2", ""}, {"after line 2", ""},   {"before closing", ""}, {"after closing", ""},
        {"before cancel", "$l"}, {"after cancel", "$l"}, {"after closing", "$x"},
    };
    size_t n = 0;
    for (const Case &c : cases) {
        const std::string tag = "kill " + std::to_string(++n);
        const std::string key = "k" + std::to_string(n);
        dfserve::Config cfg = config();
        cfg.faultHook = [&](const std::string &, const std::string &at) {
            if (at == c.point) _exit(42);
        };
        if (*c.lostAnswer) sim->errorReportNext(c.lostAnswer, "1#X");
        int status = inChild([&] {
            dfserve::Service s(cfg);
            Submitted a = s.submit("p1", JobKind::Receipt, exampleReceipt(tag), key);
            s.wait(a.job->id, 120000ms);  // a bound for a hang only: the hook ends it
            _exit(3);
        });
        ASSERT_EQ(42, status) << c.point << ": the child did not die there";
        open();
        Submitted again = service->submit("p1", JobKind::Receipt, exampleReceipt(tag), key);
        ASSERT_EQ(Submitted::Existing, again.outcome) << c.point;
        Job j = waitSettled(again.job->id);
        EXPECT_EQ(JobState::Done, j.state) << c.point << ": " << j.why;
        EXPECT_EQ(1u, printed(sim->paper(), tag)) << c.point << (*c.lostAnswer ? " after a lost answer" : "");
        EXPECT_EQ(n, sim->model().dayReceipts()) << c.point;
        EXPECT_FALSE(sim->model().receiptOpen()) << c.point;
        bool settled = false;
        for (const dfserve::JobStep &s : j.steps)
            settled = settled || s.what.find("found running when the service started") != std::string::npos;
        EXPECT_TRUE(settled) << c.point;
        close();
    }
}

// SIGKILL at moments nobody chose, over and over, while receipts print; in
// the end every receipt is printed exactly once.
TEST_F(service_core_recovery, TheServiceKilledAtRandomMomentsPrintsEachReceiptOnce) {
    simOptions.printLinesPerSecond = 400;
    startPrinter(true);
    const int receipts = 8;
    const dfserve::Config cfg = config();
    auto submitAll = [&](dfserve::Service &s) {
        std::vector<std::string> ids;
        for (int i = 0; i < receipts; ++i)
            ids.push_back(s.submit("p1", JobKind::Receipt, exampleReceipt("rnd " + std::to_string(i)),
                                   "rnd-" + std::to_string(i)).job->id);
        return ids;
    };
    const unsigned seed = static_cast<unsigned>(std::random_device{}());
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> delay(30, 700);
    for (int round = 0; round < 6; ++round) {
        fflush(stdout);
        fflush(stderr);
        pid_t pid = fork();
        if (pid == 0) {
            dfserve::Service s(cfg);
            for (const std::string &id : submitAll(s)) s.wait(id, 60000ms);
            _exit(0);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(delay(gen)));
        kill(pid, SIGKILL);
        int status;
        waitpid(pid, &status, 0);
    }
    open();
    for (const std::string &id : submitAll(*service)) {
        Job j = waitSettled(id, 60000ms);
        EXPECT_EQ(JobState::Done, j.state) << j.why << " (seed " << seed << ")";
    }
    for (int i = 0; i < receipts; ++i)
        EXPECT_EQ(1u, printed(sim->paper(), "rnd " + std::to_string(i))) << "receipt " << i << " (seed " << seed << ")";
    EXPECT_EQ(static_cast<uint32_t>(receipts), sim->model().dayReceipts()) << "seed " << seed;
}

}  // namespace
}  // namespace svctest
