// Jobs on a simulated printer: what reaches the paper and the printer's
// figures, refusals, the printer's state, printers that do not wait for
// each other, and a stop that lets the receipt in progress finish.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "model.h"
#include "svc.h"

namespace svctest {
namespace {

using dfserve::PrinterState;
using dfserve::Submitted;

class service_core_printing : public ServiceTest {
protected:
    void SetUp() override {
        startPrinter();
        open();
    }
    // p1's configuration with a second printer, "p2", beside it (the
    // fixture's: it outlives the service)
    dfserve::Config withSecondPrinter() {
        dfsim::Options o;
        o.stateFile = otherDir.file("state");
        second = std::make_unique<dfsim::Simulator>(o);
        second->start();
        dfserve::Config cfg = config();
        cfg.printers.push_back({"p2", second->device(), 9600, {}});
        return cfg;
    }
    dftest::TempDir otherDir;
    std::unique_ptr<dfsim::Simulator> second;
};

TEST_F(service_core_printing, AReceiptIsPrintedAsTheBodySays) {
    Job j = run(JobKind::Receipt, exampleReceipt(), "r1");
    ASSERT_EQ(JobState::Done, j.state) << j.why;
    ASSERT_TRUE(j.result);
    EXPECT_EQ(0, j.result->code);
    EXPECT_EQ(1, j.attempts);
    const std::string paper = sim->paper();
    EXPECT_EQ(1u, printed(paper, "1234"));
    for (const char *text : {"Chleb", "2 x 3.50", "Mleko", "rabat", "SUMA PLN                            8.98",
                             "GOTOWKA                             5.00", "KARTA Karta                         4.00",
                             "RESZTA                              0.02", "Anna", "K1"})
        EXPECT_NE(std::string::npos, paper.find(text)) << text << " not on the paper:\n" << paper;
    EXPECT_EQ(1u, sim->model().dayReceipts());
    EXPECT_EQ(898, sim->model().dayTotal('A'));
    EXPECT_EQ(500 - 2, sim->model().drawer());
    // every step is in the job, intents before acknowledgements
    std::vector<std::string> what;
    for (const dfserve::JobStep &s : j.steps) what.push_back(s.what);
    auto at = [&](const std::string &prefix) {
        for (size_t i = 0; i < what.size(); ++i)
            if (what[i].compare(0, prefix.size(), prefix) == 0) return static_cast<int>(i);
        return -1;
    };
    EXPECT_LT(at("queued"), at("attempt 1: about to open the receipt of 2 lines (PAR_NUM 0"));
    EXPECT_LT(at("attempt 1: about to open"), at("header acknowledged"));
    EXPECT_LT(at("about to send line 1"), at("line 1 acknowledged"));
    EXPECT_LT(at("about to send line 2"), at("line 2 acknowledged"));
    EXPECT_LT(at("line 2 acknowledged"), at("about to send the closing"));
    EXPECT_EQ(static_cast<int>(what.size()) - 1, at("closed: the receipt is printed"));

    // the next one counts PAR_NUM on
    Job k = run(JobKind::Receipt, exampleReceipt("2"), "r2");
    ASSERT_EQ(JobState::Done, k.state);
    EXPECT_EQ(2u, sim->model().dayReceipts());
    bool counted = false;
    for (const dfserve::JobStep &s : k.steps) counted = counted || s.what.find("(PAR_NUM 1, daily reports 0)") != std::string::npos;
    EXPECT_TRUE(counted);
    Json js = dfserve::toJson(k);
    EXPECT_EQ("done", js["state"]);
    EXPECT_EQ("r2", js["key"]);
    EXPECT_TRUE(js["ended"].is_string());
    EXPECT_EQ(k.steps.size(), js["steps"].size());
}

// A refused command was not executed: the receipt is cancelled, the job failed
// with the printer's error number, nothing is booked.
TEST_F(service_core_printing, ARefusedLineCancelsTheReceiptAndFailsTheJob) {
    Json body = exampleReceipt();
    body["lines"][1]["vat"] = "F";  // a rate the printer has not set
    body["lines"][1]["name"] = "Ser";
    Job j = run(JobKind::Receipt, body);
    ASSERT_EQ(JobState::Failed, j.state);
    ASSERT_TRUE(j.result);
    EXPECT_EQ(-10, j.result->code);
    EXPECT_EQ(6, j.result->printerError);
    EXPECT_NE(std::string::npos, j.result->detail.find("receipt line 2 refused: printer error 6 (no text for it); the receipt was cancelled"))
        << j.result->detail;
    EXPECT_EQ(0u, printed(sim->paper(), "1234"));
    EXPECT_EQ(1u, cancelled(sim->paper()));
    EXPECT_EQ(0u, sim->model().dayReceipts());
    EXPECT_FALSE(sim->model().receiptOpen());

    sim->failNext("$x", 10);
    Job k = run(JobKind::Receipt, exampleReceipt("x"));
    ASSERT_EQ(JobState::Failed, k.state);
    EXPECT_EQ(10, k.result->printerError);
    EXPECT_EQ(2u, cancelled(sim->paper()));
    EXPECT_FALSE(sim->model().receiptOpen());

    // and the printer goes on with the next
    EXPECT_EQ(JobState::Done, run(JobKind::Receipt, exampleReceipt("ok")).state);
    EXPECT_EQ(1u, sim->model().dayReceipts());
}

TEST_F(service_core_printing, TheOtherKinds) {
    EXPECT_EQ(JobState::Done, run(JobKind::CashIn, {{"amount", "100.00"}}).state);
    EXPECT_EQ(10000, sim->model().drawer());
    EXPECT_EQ(JobState::Done, run(JobKind::CashOut, {{"amount", "30"}}).state);
    EXPECT_EQ(7000, sim->model().drawer());
    Job tooMuch = run(JobKind::CashOut, {{"amount", "1000"}});
    EXPECT_EQ(JobState::Failed, tooMuch.state);
    EXPECT_EQ(14, tooMuch.result->printerError);

    EXPECT_EQ(JobState::Done, run(JobKind::Display, {{"text", "Dzien dobry"}}).state);
    EXPECT_EQ("Dzien dobry", sim->display());

    ASSERT_EQ(JobState::Done, run(JobKind::Receipt, exampleReceipt()).state);
    EXPECT_EQ(JobState::Done, run(JobKind::DailyReport, Json::object()).state);
    EXPECT_EQ(1u, sim->model().fiscalMemory().size());
    EXPECT_EQ(0u, sim->model().dayReceipts());
    // the count starts again from 0 after the report
    Job after = run(JobKind::Receipt, exampleReceipt("after"));
    bool fromZero = false;
    for (const dfserve::JobStep &s : after.steps) fromZero = fromZero || s.what.find("(PAR_NUM 0, daily reports 1)") != std::string::npos;
    EXPECT_TRUE(fromZero);

    EXPECT_EQ(JobState::Done, run(JobKind::SetClock, {{"time", "2030-06-01T12:00:00"}}).state);
    dfserve::PrinterInfo p = *service->printer("p1", true);
    EXPECT_EQ("2030-06-01 12:00", p.clock.substr(0, 16));
    EXPECT_EQ("DFSIM", p.type);
    EXPECT_EQ("1.00", p.version);
    Job back = run(JobKind::SetClock, {{"time", "2020-01-01T00:00:00"}});
    EXPECT_EQ(JobState::Failed, back.state) << "the clock cannot go back before the last daily report";

    Job nothing = run(JobKind::Cancel, Json::object());
    EXPECT_EQ(JobState::Done, nothing.state);
    EXPECT_EQ("no receipt was open", nothing.result->detail);
    sim->model().execute("0$h");
    Job cancel = run(JobKind::Cancel, Json::object());
    EXPECT_EQ("the open receipt was cancelled", cancel.result->detail);
    EXPECT_FALSE(sim->model().receiptOpen());
}

TEST_F(service_core_printing, RawCommandsOnlyWhenAllowed) {
    Submitted no = service->submit("p1", JobKind::Raw, {{"text", "0#c"}, {"flags", {"reply"}}}, "");
    EXPECT_EQ(Submitted::Invalid, no.outcome);
    dfserve::Config cfg = config();
    cfg.allowRaw = true;
    open(cfg);
    Job j = run(JobKind::Raw, {{"text", "0#c"}, {"flags", {"reply"}}});
    ASSERT_EQ(JobState::Done, j.state);
    EXPECT_EQ("#c", j.result->reply.substr(0, 2)) << j.result->reply;
    EXPECT_EQ(JobState::Failed, run(JobKind::Raw, {{"text", "#w"}, {"flags", {"checksum"}}}).state)
        << "an unknown command is refused";
}

TEST_F(service_core_printing, ThePrinterStateAndItsQueue) {
    ASSERT_TRUE(waitFor([&] { return service->printers()[0].state == PrinterState::Online; }));
    dfserve::PrinterInfo p = service->printers()[0];
    EXPECT_EQ("p1", p.id);
    EXPECT_EQ(device, p.device);
    EXPECT_FALSE(p.receiptOpen);
    EXPECT_TRUE(p.type.empty()) << "the list leaves type and version out";

    // the listener stays with the service after this function: it owns its count
    auto changes = std::make_shared<std::atomic<int>>(0);
    service->onPrinterChange([changes](const dfserve::PrinterInfo &) { ++*changes; });
    sim->model().execute("0$h");
    ASSERT_TRUE(waitFor([&] { return service->printers()[0].receiptOpen; }));
    sim->model().execute("0$e");

    // out of paper: jobs wait and say why
    sim->setDleDefault(0x72);
    ASSERT_TRUE(waitFor([&] { return service->printers()[0].state == PrinterState::PaperOut; }));
    Submitted a = service->submit("p1", JobKind::Receipt, exampleReceipt(), "");
    std::this_thread::sleep_for(300ms);
    std::optional<Job> waiting = service->job(a.job->id);
    EXPECT_EQ(JobState::Queued, waiting->state);
    EXPECT_EQ("printer out of paper", waiting->why);
    EXPECT_EQ(1u, service->printers()[0].queueLength);
    Json pj = dfserve::toJson(service->printers()[0], false);
    EXPECT_EQ("paper out", pj["state"]);
    EXPECT_FALSE(pj.contains("type"));
    sim->setDleDefault(0x74);
    EXPECT_EQ(JobState::Done, waitEnded(a.job->id).state);
    EXPECT_EQ(0u, service->printers()[0].queueLength);
    EXPECT_GE(changes->load(), 3);
    EXPECT_FALSE(service->printer("p9", false));

    dfserve::Service::Stats st = service->stats();
    EXPECT_EQ(1u, st.receiptSeconds.size());
    size_t done = 0;
    for (auto &kv : st.jobsByState)
        if (kv.first == "done") done = kv.second;
    EXPECT_EQ(1u, done);
}

// A printer that is not there at the start keeps its queue until it comes.
TEST_F(service_core_printing, JobsWaitForAPrinterThatIsNotThereYet) {
    close();
    unplug(device);
    open();
    Submitted a = service->submit("p1", JobKind::Receipt, exampleReceipt("later"), "");
    std::this_thread::sleep_for(700ms);
    std::optional<Job> j = service->job(a.job->id);
    EXPECT_EQ(JobState::Queued, j->state);
    EXPECT_EQ("printer off line", j->why);
    EXPECT_EQ(PrinterState::Offline, service->printers()[0].state);
    EXPECT_NE("", service->printers()[0].lastError);
    pointLink(device, sim->device());
    EXPECT_EQ(JobState::Done, waitEnded(a.job->id).state);
    EXPECT_EQ(1u, printed(sim->paper(), "later"));
    EXPECT_EQ(PrinterState::Online, service->printers()[0].state);
}

// The library's own simulated printer (sim:), off line when the service opens
// it: the open's wait runs on the line's virtual clock.
TEST_F(service_core_printing, APrinterOffLineWhenOpenedComesOnLineLater) {
    const std::string paperFile = tmp.file("sim-paper.txt");
    dfserve::Config cfg = config();
    cfg.printers[0].device = "sim:clock=virtual,offline=25,paper=" + paperFile;
    open(cfg);
    Submitted a = service->submit("p1", JobKind::Receipt, exampleReceipt("sim"), "");
    EXPECT_EQ(JobState::Done, waitEnded(a.job->id).state);
    EXPECT_EQ(1u, printed(dftest::readFile(paperFile), "sim"));
}

// Jobs go to the printer in the order they came.
TEST_F(service_core_printing, OneQueueInOrder) {
    std::vector<std::string> ids;
    for (int i = 0; i < 6; ++i)
        ids.push_back(service->submit("p1", JobKind::Receipt, exampleReceipt("o" + std::to_string(i)), "").job->id);
    for (const std::string &id : ids) ASSERT_EQ(JobState::Done, waitEnded(id).state);
    const std::string paper = sim->paper();
    size_t at = 0;
    for (int i = 0; i < 6; ++i) {
        size_t next = paper.find(footerOf("o" + std::to_string(i)), at);
        ASSERT_NE(std::string::npos, next) << "receipt " << i << " out of order";
        at = next;
    }
    for (size_t i = 1; i < ids.size(); ++i)
        EXPECT_LE(service->job(ids[i - 1])->endedMs, service->job(ids[i])->startedMs);
}

// A printer that does not answer holds up its own queue only.
TEST_F(service_core_printing, PrintersDoNotWaitForEachOther) {
    dfserve::Config cfg = withSecondPrinter();
    for (dfserve::PrinterConfig &p : cfg.printers) p.budgets.answerSeconds = 3;
    open(cfg);
    ASSERT_TRUE(waitFor([&] { return service->printer("p1", false)->state == PrinterState::Online; }));
    // p1 falls silent in the middle of its receipt (after the login, the
    // cash-register information and the header)
    sim->silentAfterCommands(3);
    Submitted slow = service->submit("p1", JobKind::Receipt, exampleReceipt("slow"), "");
    std::vector<std::string> quick;
    for (int i = 0; i < 3; ++i)
        quick.push_back(service->submit("p2", JobKind::Receipt, exampleReceipt("q" + std::to_string(i)), "").job->id);
    for (const std::string &id : quick) EXPECT_EQ(JobState::Done, waitEnded(id).state);
    EXPECT_NE(JobState::Done, stateOf(slow.job->id)) << "p2 printed while p1 was silent";
    EXPECT_EQ(3u, second->model().dayReceipts());
    sim->setSilent(false);
    EXPECT_EQ(JobState::Done, waitEnded(slow.job->id).state);
    EXPECT_EQ(1u, printed(sim->paper(), "slow"));
}

TEST_F(service_core_printing, WithdrawTakesAQueuedJobButNotTheRunningOne) {
    simOptions.printLinesPerSecond = 40;  // a receipt takes about a second on paper
    close();
    sim.reset();
    startPrinter();
    open();
    Submitted first = service->submit("p1", JobKind::Receipt, exampleReceipt("first"), "");
    Submitted second = service->submit("p1", JobKind::Receipt, exampleReceipt("second"), "");
    ASSERT_TRUE(waitFor([&] { return stateOf(first.job->id) == JobState::Running; }));
    EXPECT_EQ(dfserve::Service::Withdrawn::NotQueued, service->withdraw(first.job->id));
    EXPECT_EQ(dfserve::Service::Withdrawn::Taken, service->withdraw(second.job->id));
    EXPECT_EQ(JobState::Done, waitEnded(first.job->id).state);
    EXPECT_EQ(JobState::Withdrawn, stateOf(second.job->id));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(1u, printed(sim->paper(), "first"));
    EXPECT_EQ(0u, printed(sim->paper(), "second"));
}

// stop() lets the receipt in progress finish; what is still queued stays
// queued for the next start.
TEST_F(service_core_printing, StopFinishesTheReceiptInProgress) {
    simOptions.printLinesPerSecond = 40;
    close();
    sim.reset();
    startPrinter();
    open();
    Submitted first = service->submit("p1", JobKind::Receipt, exampleReceipt("first"), "");
    Submitted second = service->submit("p1", JobKind::Receipt, exampleReceipt("second"), "");
    ASSERT_TRUE(waitFor([&] { return stateOf(first.job->id) == JobState::Running; }));
    service->stop();
    EXPECT_FALSE(service->job(first.job->id)) << "the journal is closed";
    EXPECT_EQ(1u, printed(sim->paper(), "first"));
    EXPECT_EQ(0u, printed(sim->paper(), "second"));
    open();
    EXPECT_EQ(JobState::Done, stateOf(first.job->id));
    EXPECT_EQ(JobState::Done, waitEnded(second.job->id).state);
    EXPECT_EQ(1u, printed(sim->paper(), "second"));
}

TEST_F(service_core_printing, WaitAndTheListeners) {
    // the listener stays with the service after this function: it owns what it records
    struct Seen {
        std::mutex mu;
        std::vector<std::string> states;
    };
    auto seen = std::make_shared<Seen>();
    service->onJobChange([seen](const Job &j) {
        std::lock_guard<std::mutex> lk(seen->mu);
        seen->states.push_back(dfserve::stateName(j.state));
    });
    Submitted a = service->submit("p1", JobKind::Receipt, exampleReceipt(), "");
    std::optional<Job> j = service->wait(a.job->id, 60000ms);
    ASSERT_TRUE(j);
    EXPECT_EQ(JobState::Done, j->state);
    // the listeners hear of the end after a waiter may: give them a moment
    auto heard = [&] {
        std::lock_guard<std::mutex> lk(seen->mu);
        return seen->states.size() >= 3;
    };
    for (int i = 0; i < 500 && !heard(); ++i) std::this_thread::sleep_for(10ms);
    {
        // not held while the service is called: the service calls the
        // listener, which takes it, with its own lock held
        std::lock_guard<std::mutex> lk(seen->mu);
        EXPECT_EQ((std::vector<std::string>{"queued", "running", "done"}), seen->states);
    }
    EXPECT_FALSE(service->wait("no-such-job", 10ms));
}

// A job reaches its worker as soon as it is written, before the sync of its
// submission ends: whatever the worker tells of it still comes after its
// "queued", with many tills posting at once to the same printer and to
// another. The same key from two tills at once is one job.
TEST_F(service_core_printing, EachJobIsToldInOrderWhenManyPostAtOnce) {
    open(withSecondPrinter());
    struct Seen {
        std::mutex mu;
        std::map<std::string, std::vector<std::string>> states;
    };
    auto seen = std::make_shared<Seen>();
    service->onJobChange([seen](const Job &j) {
        std::lock_guard<std::mutex> lk(seen->mu);
        std::vector<std::string> &s = seen->states[j.id];
        if (s.empty() || s.back() != dfserve::stateName(j.state)) s.push_back(dfserve::stateName(j.state));
    });
    const int tills = 6, each = 4;
    std::mutex idsMu;
    std::vector<std::string> ids;
    std::vector<std::thread> threads;
    for (int t = 0; t < tills; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < each; ++i) {
                // tills t and t + 3 post the same keys to the same printer
                const int group = t % (tills / 2);
                const std::string key = "till" + std::to_string(group) + "-" + std::to_string(i);
                Submitted s = service->submit(group == 1 ? "p2" : "p1", JobKind::Receipt, exampleReceipt(key), key);
                ASSERT_TRUE(s.job) << key;
                std::lock_guard<std::mutex> lk(idsMu);
                ids.push_back(s.job->id);
            }
        });
    for (std::thread &t : threads) t.join();
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    ASSERT_EQ(static_cast<size_t>(tills / 2 * each), ids.size()) << "each key one job";
    for (const std::string &id : ids) EXPECT_EQ(JobState::Done, waitEnded(id).state);
    auto heard = [&] {
        std::lock_guard<std::mutex> lk(seen->mu);
        for (const std::string &id : ids)
            if (seen->states[id].size() < 3) return false;
        return true;
    };
    for (int i = 0; i < 500 && !heard(); ++i) std::this_thread::sleep_for(10ms);
    std::lock_guard<std::mutex> lk(seen->mu);
    for (const std::string &id : ids)
        EXPECT_EQ((std::vector<std::string>{"queued", "running", "done"}), seen->states[id]) << id;
}

// A caller that answers with the body's text (the HTTP door) gets no Json of
// it, unless a listener takes bodies: then the listener has it whole.
TEST_F(service_core_printing, ABodyAsTextAloneAndTheListenersThatTakeBodies) {
    struct Seen {
        std::mutex mu;
        std::vector<Json> queued;  // the bodies of the queued jobs heard
    };
    auto states = std::make_shared<Seen>(), bodies = std::make_shared<Seen>();
    auto listener = [](std::shared_ptr<Seen> seen) {
        return [seen](const Job &j) {
            std::lock_guard<std::mutex> lk(seen->mu);
            if (j.state == JobState::Queued) seen->queued.push_back(j.body);
        };
    };
    service->onJobChange(listener(states), false);
    Submitted a = service->submit("p1", JobKind::Receipt, exampleReceipt("text"), "", std::nullopt, false);
    ASSERT_EQ(Submitted::Created, a.outcome);
    EXPECT_TRUE(a.job->body.is_null());
    ASSERT_TRUE(service->job(a.job->id));
    EXPECT_EQ(service->job(a.job->id)->body.dump(), a.bodyText) << "the text is the journal's";

    service->onJobChange(listener(bodies));
    Submitted b = service->submit("p1", JobKind::Receipt, exampleReceipt("both"), "", std::nullopt, false);
    ASSERT_EQ(Submitted::Created, b.outcome);
    EXPECT_EQ(b.bodyText, b.job->body.dump());
    {
        std::lock_guard<std::mutex> lk(bodies->mu);
        ASSERT_EQ(1u, bodies->queued.size());
        EXPECT_EQ(b.bodyText, bodies->queued[0].dump());
    }
    std::lock_guard<std::mutex> lk(states->mu);
    ASSERT_EQ(2u, states->queued.size());
    EXPECT_TRUE(states->queued[0].is_null()) << "nobody took the first one's body";
    EXPECT_EQ(b.bodyText, states->queued[1].dump());
}

}  // namespace
}  // namespace svctest
