// Handles and threads: many printers (on ptys, TCP ports and sim: lines)
// driven at once from as many threads, each with exactly the traffic it has
// alone; the plain API called from two threads at once; a call on a handle
// that another thread's call is in.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "df_lib.h"
#include "handles.h"
#include "line_sim.h"
#include "sim.h"
#include "support.h"

using namespace handletest;
using dftest::StdCapture;

namespace {

// A printer for a handle: a simulator of the test's own on a pty or a TCP
// port, or the library's on a sim: line, known once the line is open (a
// printer of its own on the real clock; on the virtual clock the stepped one
// that the test attaches, run in the thread of the handle's calls).
struct Printer {
    std::string kind;
    std::unique_ptr<dfsim::Simulator> own;
    dfsim::Simulator *sim = nullptr;  // the one the handle talks to
};

Printer makePrinter(const std::string &kind) {
    Printer pr;
    pr.kind = kind;
    dfsim::Options o;
    if (kind == "tcp") o.tcpListen = "0";
    if (kind == "sim:clock=virtual") o.stepped = true;
    if (kind != "sim:") {
        pr.own = std::make_unique<dfsim::Simulator>(o);
        pr.own->start();
        pr.sim = pr.own.get();
    }
    return pr;
}

std::string deviceOf(const Printer &pr) {
    return pr.kind == "pty" || pr.kind == "tcp" ? pr.own->device() : pr.kind;
}

// What one handle did from its open to its close.
struct HandleRun {
    DfPrinter *p = nullptr;
    int open = -1;
    std::vector<int> codes;
    int close = -1;
    std::string sent;   // every byte the printer received
    std::string paper;  // what it printed
    std::string log;    // the handle's traffic log
    std::string echo;   // the echo of its logged traffic, through its sink
    std::string errors;
};

// Receipts each handle prints: enough for the threads to overlap well.
const int kReceipts = 4;

// Opens a handle on the printer with a traffic log.
HandleRun openOn(Printer &pr, const std::string &logPath) {
    HandleRun r;
    if (pr.kind == "sim:clock=virtual") DfSimAttach(pr.sim);
    r.open = DfOpen(deviceOf(pr).c_str(), 9600, logPath.c_str(), &r.p);
    if (pr.kind == "sim:clock=virtual") DfSimAttach(nullptr);
    if (pr.kind == "sim:") pr.sim = DfSimPrinter();  // the sim: line opened last
    return r;
}

// Prints the receipts with the trace on a sink, closes the handle (a sim:
// line's own printer goes with it: what it received is taken before).
void printAndClose(HandleRun &r, Printer &pr, const std::string &logPath) {
    if (r.open != 0 || pr.sim == nullptr) return;
    TraceLog trace;
    trace.attach(r.p);
    for (int i = 0; i < kReceipts; ++i) {
        std::vector<int> codes = printReceipt(r.p);
        r.codes.insert(r.codes.end(), codes.begin(), codes.end());
    }
    r.sent = pr.sim->received();
    r.paper = pr.sim->paper();
    r.close = DfClosePrinter(r.p);
    r.log = dftest::readFile(logPath);
    r.echo = trace.text(DF_TRACE_ECHO);
    r.errors = trace.text(DF_TRACE_ERROR);
}

TEST(Threads, EightPrintersAtOnceEachWithTheTrafficOfOneAlone) {
    dftest::TempDir tmp;
    StdCapture cap;  // the opens trace and echo on the standard streams

    HandleRun alone;
    {
        Printer printer = makePrinter("pty");
        alone = openOn(printer, tmp.file("alone.log"));
        printAndClose(alone, printer, tmp.file("alone.log"));
        EXPECT_EQ(receiptTexts().back(), printer.sim->texts().back());
    }
    ASSERT_EQ(0, alone.open);
    ASSERT_EQ(std::vector<int>(5 * kReceipts, 0), alone.codes) << alone.errors;
    ASSERT_EQ(0, alone.close);
    ASSERT_NE(std::string::npos, alone.log.find("1;0$eKAS_20.00/13.00/")) << alone.log;

    // every kind of device, twice; the receipts from as many threads at once
    const std::vector<std::string> kinds = {"pty", "tcp", "sim:", "sim:clock=virtual"};
    const int kPrinters = 8;
    std::vector<Printer> printers;
    std::vector<HandleRun> runs;
    auto logOf = [&](int i) { return tmp.file("printer" + std::to_string(i) + ".log"); };
    for (int i = 0; i < kPrinters; ++i) {
        printers.push_back(makePrinter(kinds[i % kinds.size()]));
        runs.push_back(openOn(printers.back(), logOf(i)));
    }
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kPrinters; ++i)
        threads.emplace_back([&, i] {
            ++ready;
            while (ready.load() < kPrinters) std::this_thread::yield();  // all start together
            printAndClose(runs[i], printers[i], logOf(i));
        });
    for (std::thread &t : threads) t.join();
    cap.stop();

    for (int i = 0; i < kPrinters; ++i) {
        SCOPED_TRACE(printers[i].kind + " " + deviceOf(printers[i]));
        const HandleRun &r = runs[i];
        EXPECT_EQ(0, r.open);
        EXPECT_EQ(std::vector<int>(5 * kReceipts, 0), r.codes) << r.errors;
        EXPECT_EQ(0, r.close);
        EXPECT_EQ(alone.sent, r.sent) << "the printer received other bytes than a handle alone sends";
        EXPECT_EQ(alone.log, r.log) << "the traffic log is not the one of a handle alone";
        EXPECT_EQ(alone.echo, r.echo) << "the sink got other echo than a handle alone gives";
        EXPECT_EQ("", r.errors);
        EXPECT_NE(std::string::npos, r.paper.find("Towar3")) << r.paper;
    }
}

// ---- the plain API from two threads ----

// One thread's calls of the plain API: what each returned.
struct Caller {
    const char *name;
    std::function<int()> call;
    std::function<bool(int)> success;
    bool isEnq;  // a status query, not a command
    std::vector<int> results;
};

class PlainApiFromTwoThreads : public dftest::SimTest {};

TEST_F(PlainApiFromTwoThreads, EveryResultIsTheCallsOwnOrBusy) {
    auto cashStatus = [] { return df_LBCSHSTS(0); };
    auto isZero = [](int r) { return r == 0; };
    auto enq = [] { return (int)df_ENQ(); };
    auto isStatus = [](int r) { return (r & 0xF0) == 0x60; };
    struct Case {
        const char *name;
        Caller first, second;
        int busyOf2;  // the busy result of the second caller's call
    };
    std::vector<Case> cases = {
        {"two command exchanges", {"cash status", cashStatus, isZero, false, {}}, {"cash status", cashStatus, isZero, false, {}}, -1},
        {"command exchange and status query", {"cash status", cashStatus, isZero, false, {}}, {"ENQ", enq, isStatus, true, {}}, 0xFF},
    };
    ASSERT_EQ(0, openLink());
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        sim->clearRecord();
        const int kCalls = 200;
        StdCapture cap;
        std::atomic<int> ready{0};
        // a caller that found the link busy tries again a little later, as
        // a program would: the two threads' calls then take turns on it
        auto loop = [&](Caller &who, int busyResult) {
            ++ready;
            while (ready.load() < 2) std::this_thread::yield();
            for (int i = 0; i < kCalls; ++i) {
                who.results.push_back(who.call());
                if (who.results.back() == busyResult) std::this_thread::sleep_for(100us);
            }
        };
        std::thread a(loop, std::ref(c.first), -1), b(loop, std::ref(c.second), c.busyOf2);
        a.join();
        b.join();
        cap.stop();
        const std::string err = cap.err();

        size_t busy = 0, cashDone = 0, enqDone = 0;
        std::string counts;
        for (Caller *who : {&c.first, &c.second}) {
            int busyResult = who == &c.second ? c.busyOf2 : -1;
            counts += std::string(counts.empty() ? "" : ", ") + who->name + " " +
                      std::to_string(std::count(who->results.begin(), who->results.end(), busyResult)) + " busy";
            ASSERT_EQ((size_t)kCalls, who->results.size());
            for (size_t i = 0; i < who->results.size(); ++i) {
                int r = who->results[i];
                if (r == busyResult) {
                    ++busy;
                    continue;
                }
                EXPECT_TRUE(who->success(r)) << who->name << " call " << i << " returned " << r;
                if (who->success(r)) ++(who->isEnq ? enqDone : cashDone);
            }
        }
        EXPECT_EQ(busy, countLines(err, "Error: printer busy: another call is in progress on it"))
            << "a busy result without its trace line, or a line without a busy result";
        EXPECT_EQ(busy, countLines(err, "Error:")) << "an error other than busy:\n" << err;
        EXPECT_EQ(0u, countLines(err, "gone"));
        EXPECT_EQ(0u, countLines(err, "reopened"));
        EXPECT_EQ(std::string::npos, err.find("restarted"));
        std::vector<std::string> texts = sim->texts();
        EXPECT_EQ(cashDone, texts.size()) << "every cash status that succeeded, and nothing else, reached the printer";
        for (const std::string &t : texts) EXPECT_EQ("0#t", t);
        EXPECT_EQ(enqDone, sim->countOf(0x05));
        std::printf("[ %s: %s, of %d calls each ]\n", c.name, counts.c_str(), kCalls);
    }
    // and the link is as good as before
    EXPECT_EQ(0, df_LBCSHSTS(0));
}

// ---- a busy handle ----

TEST(Threads, CallOnABusyHandleFailsAtOnceAndLeavesTheFirstCallAlone) {
    dfsim::Simulator printer;
    printer.start();
    DfPrinter *p = nullptr;
    {
        StdCapture quiet;
        ASSERT_EQ(0, DfOpen(printer.device().c_str(), 9600, nullptr, &p));
    }
    TraceLog trace;
    ASSERT_EQ(0, trace.attach(p));
    printer.clearRecord();

    // the first call: an on-line wait on a printer that says it is off line
    printer.setDleDefault(0x70);
    std::atomic<bool> firstDone{false};
    auto first = std::async(std::launch::async, [&] {
        int r = dfp_WaitForOnLine(p, 60);
        firstDone = true;
        return r;
    });
    ASSERT_TRUE(trace.waitFor(DF_TRACE_PROMPT, "Make printer online", 10000ms)) << trace.text();

    struct Busy {
        const char *name;
        std::function<int()> call;
        int busy;
    };
    byte buf[DF_RCVBUF_SIZE];
    std::vector<Busy> calls = {
        {"a command", [&] { return dfp_LBCSHSTS(p, 0); }, -1},
        {"a receipt", [&] { return dfp_LBTRSHDR(p, 0); }, -1},
        {"a sequence", [&] { return dfp_SendSeq(p, "#r", DF_SEQ_CHK); }, -1},
        {"a response", [&] { return dfp_GetResponse(p, DF_SEQ_CHK); }, -1},
        {"ENQ", [&] { return (int)dfp_ENQ(p); }, 0xFF},
        {"DLE", [&] { return (int)dfp_DLE(p); }, 0},
        {"last error", [&] { return (int)dfp_GetLastError(p); }, 0},
        {"a character", [&] { return dfp_SendChar(p, 0x05); }, -1},
        {"a character read", [&] { return dfp_GetChar(p); }, -1},
        {"the dispatcher", [&] { return dfp_DISPATCH(p, buf); }, -1},
        {"an on-line wait", [&] { return dfp_WaitForOnLine(p, 1); }, -1},
        {"the timeouts", [&] { return dfp_SetTimeouts(p, 1, 1); }, -1},
        {"the trace", [&] { return dfp_SetTrace(p, nullptr, nullptr); }, -1},
        {"a resync", [&] { return dfp_Resync(p); }, -1},
        {"the close", [&] { return DfClosePrinter(p); }, -1},
    };
    StdCapture cap;  // this thread's trace
    for (const Busy &b : calls) {
        SCOPED_TRACE(b.name);
        EXPECT_EQ(b.busy, b.call());
        EXPECT_FALSE(firstDone.load()) << "the call waited for the first one";
    }
    cap.stop();
    EXPECT_EQ(calls.size(), countLines(cap.err(), "Error: printer busy: another call is in progress on it"))
        << cap.err();
    EXPECT_EQ(calls.size(), countLines(cap.err(), "Error:")) << cap.err();
    EXPECT_EQ("", cap.out());
    EXPECT_TRUE(printer.texts().empty()) << "a busy call sent a command";
    EXPECT_EQ(0u, printer.countOf(0x05)) << "a busy call sent ENQ";
    EXPECT_EQ(5, dfp_Record(p)->Timeout);
    EXPECT_EQ(20, dfp_Record(p)->OffLineTimeOut);

    // the first call goes on to its end as if nothing had happened
    printer.setDleDefault(0x74);
    ASSERT_EQ(std::future_status::ready, first.wait_for(20s));
    EXPECT_EQ(0, first.get());
    EXPECT_EQ(0u, trace.count(DF_TRACE_ERROR, "")) << trace.text(DF_TRACE_ERROR);
    EXPECT_EQ(1, dfp_Online(p));

    // the handle is as it was: its sink still set, its commands go through
    trace.clear();
    EXPECT_EQ(0, dfp_LBCSHSTS(p, 0));
    EXPECT_EQ(1u, trace.count(DF_TRACE_SENT, "0#t"));
    EXPECT_EQ(0, DfClosePrinter(p));
}

}  // namespace
