// The open of a handle and what it is given: devices that cannot be opened,
// NULL where a handle belongs, the trace sink, and a printer that is silent
// at the open and comes on line later (on a pty in real time, and on a sim:
// line's virtual clock).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <regex>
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

// A loopback TCP port that nothing listens on (bound, then let go).
int unusedPort() {
    // Port 0 in the zeroed address lets the kernel pick a free port, which getsockname reads back
    // in network byte order; -1 when the bind or the lookup fails.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, (sockaddr *)&a, sizeof a) != 0 || getsockname(fd, (sockaddr *)&a, &len) != 0) {
        close(fd);
        return -1;
    }
    close(fd);
    return ntohs(a.sin_port);
}

// ---- what the open refuses ----

TEST(Open, DeviceThatCannotBeOpenedGivesNoHandleAndLeavesNothingOpen) {
    dftest::TempDir tmp;
    const std::string plainFile = tmp.file("not-a-tty");
    { std::ofstream(plainFile) << "x"; }
    // Kept open by holder until the loop is over: the last case opens the same device a second
    // time and must be told that it is in use.
    dfsim::Simulator held;  // a device another handle holds
    held.start();
    DfPrinter *holder = nullptr;
    {
        StdCapture quiet;
        ASSERT_EQ(0, DfOpen(held.device().c_str(), 9600, nullptr, &holder));
    }
    const std::string refused = "tcp:127.0.0.1:" + std::to_string(unusedPort());

    struct Case {
        std::string device;
        // An empty reason asks for nothing beyond the prefix, so the case of the refused
        // connection accepts whatever wording follows "cannot open DEVICE: ".
        std::string reason;  // what the Error: line says after "cannot open DEVICE: "
    };
    // The port cases probe both ends of the range: 0 and -1 lie below the lowest port that can be
    // connected to, 65536 is one past the largest 16-bit value. "[::1" opens the bracket of an
    // IPv6 host and does not close it.
    std::vector<Case> cases = {
        {"foo:bar", "unknown device scheme \"foo\""},
        {"serial:/dev/ttyS0", "unknown device scheme \"serial\""},
        {"tcp:", "not of the form tcp:HOST:PORT"},
        {"tcp:127.0.0.1", "not of the form tcp:HOST:PORT"},
        {"tcp:127.0.0.1:", "not of the form tcp:HOST:PORT"},
        {"tcp::4001", "not of the form tcp:HOST:PORT"},
        {"tcp:127.0.0.1:port", "not of the form tcp:HOST:PORT"},
        {"tcp:127.0.0.1:0", "not of the form tcp:HOST:PORT"},
        {"tcp:127.0.0.1:65536", "not of the form tcp:HOST:PORT"},
        {"tcp:127.0.0.1:-1", "not of the form tcp:HOST:PORT"},
        {"tcp:[::1:4001", "not of the form tcp:HOST:PORT"},
        {"rfc2217:127.0.0.1", "not of the form rfc2217:HOST:PORT"},
        {"rfc2217:127.0.0.1:65536", "not of the form rfc2217:HOST:PORT"},
        {"sim:bogus", "unknown sim: option \"bogus\""},
        {"sim:clock=sometimes", "unknown sim: option \"clock=sometimes\""},
        {refused, ""},
        {"/nonexistent/ttyUSB9", "No such file or directory"},
        {plainFile, "not a terminal"},
        {held.device(), "in use by another program"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.device);
        // The count is taken before the capture starts and again after it stops, so descriptors
        // the capture may use meanwhile do not enter the comparison.
        int fds = openFds();
        StdCapture cap;
        DfPrinter *p = reinterpret_cast<DfPrinter *>(&cap);  // anything but NULL
        EXPECT_EQ(-1, DfOpen(c.device.c_str(), 9600, nullptr, &p));
        cap.stop();
        // p held a non-null value going in, so this shows that the failed open itself wrote NULL,
        // not that it left p alone.
        EXPECT_EQ(nullptr, p);
        const std::string err = cap.err();
        EXPECT_NE(std::string::npos, err.find("Error: cannot open " + c.device + ": " + c.reason)) << err;
        EXPECT_EQ(1u, countLines(err, "Error:")) << err;
        EXPECT_EQ(fds, openFds()) << "the failed open left a descriptor open";
    }
    EXPECT_EQ(0, DfClosePrinter(holder));
}

// The rest of what the open checks: the speed, the log, the places of the
// device and the handle.
TEST(Open, BadArgumentsGiveNoHandleAndSendNothing) {
    dftest::TempDir tmp;
    dfsim::Simulator printer;
    printer.start();
    const std::string dev = printer.device();
    struct Case {
        const char *name;
        const char *device;
        word4 baud;
        std::string log;
        bool out;  // a place for the handle is given
        std::string error;
    };
    // The first three are refused with a message from DfOpen itself, the last two under "cannot
    // open DEVICE", like the failures of the test above. The log case names a directory that was
    // not made inside the temporary one, hence the system's "No such file or directory".
    std::vector<Case> cases = {
        {"NULL device", nullptr, 9600, "", true, "Error: DfOpen: no device given"},
        {"empty device", "", 9600, "", true, "Error: DfOpen: no device given"},
        {"NULL place for the handle", dev.c_str(), 9600, "", false, "Error: DfOpen: no place for the handle (NULL)"},
        {"speed not in the table", dev.c_str(), 9601, "", true, "Error: cannot open " + dev + ": baud rate 9601 is not one of"},
        {"log that cannot be written", dev.c_str(), 9600, tmp.file("no/such/dir/log.txt"), true,
         "Error: cannot open " + dev + ": the traffic log " + tmp.file("no/such/dir/log.txt") +
             " cannot be written: No such file or directory"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int fds = openFds();
        StdCapture cap;
        DfPrinter *p = reinterpret_cast<DfPrinter *>(&cap);
        EXPECT_EQ(-1, DfOpen(c.device, c.baud, c.log.empty() ? nullptr : c.log.c_str(), c.out ? &p : nullptr));
        cap.stop();
        // Without a place given, DfOpen has no way to reach p, which still holds the address of
        // cap; NULL is expected only where &p was passed.
        if (c.out) {
            EXPECT_EQ(nullptr, p);
        }
        EXPECT_NE(std::string::npos, cap.err().find(c.error)) << cap.err();
        EXPECT_EQ(1u, countLines(cap.err(), "Error:")) << cap.err();
        EXPECT_EQ(fds, openFds()) << "the failed open left a descriptor open";
        EXPECT_EQ("", printer.received()) << "the failed open sent something";
    }
    // the device is free for the next open
    DfPrinter *p = nullptr;
    {
        StdCapture quiet;
        ASSERT_EQ(0, DfOpen(dev.c_str(), 9600, nullptr, &p));
    }
    EXPECT_EQ(1, dfp_Online(p));
    EXPECT_EQ(0, DfClosePrinter(p));
}

// ---- NULL for a handle ----

TEST(Open, NullHandleFailsEveryOperation) {
    char *fields[4];
    byte n = 0, b = 0;
    char *s = nullptr;
    byte buf[DF_RCVBUF_SIZE];
    char ci[64] = "";
    word vat[1] = {2300};
    struct tm tm {};
    struct Case {
        const char *name;
        std::function<int()> call;
        // The value expected for a NULL handle. It is kept per case because three differ from the
        // usual -1: GetLastError and DLE give 0, ENQ gives 0xFF.
        int fails;
    };
    DfPrinter *const P = nullptr;
    // The lambdas capture by reference: they share the locals above and must run before the test
    // returns. The names are more than labels, since "Cancel" and "ClosePrinter" are compared in
    // the loop below; renaming either means changing it there too.
    std::vector<Case> cases = {
        {"AppendCI", [&] { return dfp_AppendCI(P, ci); }, -1},
        {"GetLastError", [&] { return (int)dfp_GetLastError(P); }, 0},
        {"DISPATCH", [&] { return dfp_DISPATCH(P, buf); }, -1},
        {"ENQ", [&] { return (int)dfp_ENQ(P); }, 0xFF},
        {"DLE", [&] { return (int)dfp_DLE(P); }, 0},
        {"SendChar", [&] { return dfp_SendChar(P, 5); }, -1},
        {"GetChar", [&] { return dfp_GetChar(P); }, -1},
        {"WaitForOnLine", [&] { return dfp_WaitForOnLine(P, 1); }, -1},
        {"SendSeq", [&] { return dfp_SendSeq(P, "#r", DF_SEQ_CHK); }, -1},
        {"GetResponse", [&] { return dfp_GetResponse(P, DF_SEQ_CHK); }, -1},
        {"LBSERM", [&] { return dfp_LBSERM(P, 3); }, -1},
        {"LBSETCK", [&] { return dfp_LBSETCK(P, 24, 1, 1, 12, 0, 0, 0); }, -1},
        {"LBDSP", [&] { return dfp_LBDSP(P, 0, "x"); }, -1},
        {"LBSETPTU", [&] { return dfp_LBSETPTU(P, 1, vat, &tm, 0); }, -1},
        {"LBSETHDR", [&] { return dfp_LBSETHDR(P, "x", 0); }, -1},
        {"LBFEED", [&] { return dfp_LBFEED(P, 1); }, -1},
        {"LBSNDMD", [&] { return dfp_LBSNDMD(P, 0); }, -1},
        {"LBTRSHDR", [&] { return dfp_LBTRSHDR(P, 0); }, -1},
        {"LBTRSLN", [&] { return dfp_LBTRSLN(P, 1, 0, "T", "1", 'A', "1", "1", "0"); }, -1},
        {"_LBDEP", [&] { return _dfp_LBDEP(P, 0, "1", "1", "1"); }, -1},
        {"LBDEP_P", [&] { return dfp_LBDEP_P(P, "1", "1", "1"); }, -1},
        {"LBDEPSTR_P", [&] { return dfp_LBDEPSTR_P(P, "1", "1", "1"); }, -1},
        {"LBDEP_M", [&] { return dfp_LBDEP_M(P, "1", "1", "1"); }, -1},
        {"LBDEPSTR_M", [&] { return dfp_LBDEPSTR_M(P, "1", "1", "1"); }, -1},
        {"LBTREXITCAN", [&] { return dfp_LBTREXITCAN(P, 0); }, -1},
        {"LBTREXIT", [&] { return dfp_LBTREXIT(P, 1, 0, "K", "1", "1"); }, -1},
        {"LBTRXEND", [&] {
             return dfp_LBTRXEND(P, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "K", "", "", "", "", "", "", "1", "0",
                                 "1", "0", "0", "0", "0", "0", "0");
         }, -1},
        {"_LBCARD", [&] {
             return _dfp_LBCARD(P, "$x", 0, 0, "1", "1", "1", "k", "t", "n", "1", 1, 1, "a", "1");
         }, -1},
        {"LBTRSCARD", [&] {
             return dfp_LBTRSCARD(P, 0, 0, "1", "1", "1", "k", "t", "n", "1", 1, 1, "a", "1");
         }, -1},
        {"LBSTOCARD", [&] {
             return dfp_LBSTOCARD(P, 0, 0, "1", "1", "1", "k", "t", "n", "1", 1, 1, "a", "1");
         }, -1},
        {"_LBCSH", [&] { return _dfp_LBCSH(P, "#i", "1", 0); }, -1},
        {"LBINCCSH", [&] { return dfp_LBINCCSH(P, "1", 0); }, -1},
        {"LBDECCSH", [&] { return dfp_LBDECCSH(P, "1", 0); }, -1},
        {"LBCSHSTS", [&] { return dfp_LBCSHSTS(P, 0); }, -1},
        {"_LBLOG", [&] { return _dfp_LBLOG(P, "#p", "J", "1"); }, -1},
        {"LBLOGIN", [&] { return dfp_LBLOGIN(P, "J", "1"); }, -1},
        {"LBLOGOUT", [&] { return dfp_LBLOGOUT(P, "J", "1"); }, -1},
        {"LBCSHREP1", [&] {
             const char *z = "0";
             return dfp_LBCSHREP1(P, 0, 0, 0, z, z, z, z, z, z, z, z, z, z, z, z, z, z, z, z, z, z, z, z, z,
                                  z, z, z, z, z, z, z, z, z, z, z, z, z, z, z, z, z, z, z, z, z, z, 0, 0, 0,
                                  z);
         }, -1},
        {"LBCSHREP", [&] { return dfp_LBCSHREP(P, 0, "1", "J", "1"); }, -1},
        {"LBDAYREP", [&] { return dfp_LBDAYREP(P, 0); }, -1},
        {"LBCASREP", [&] { return dfp_LBCASREP(P); }, -1},
        {"LBSENDCK", [&] { return dfp_LBSENDCK(P, &b, &b, &b, &b, &b); }, -1},
        {"LBERNRQ", [&] { return dfp_LBERNRQ(P, &b); }, -1},
        {"LBIDRQ", [&] { return dfp_LBIDRQ(P, &s, &s); }, -1},
        {"_LBFSTRQ", [&] { return _dfp_LBFSTRQ(P, 23, 4, fields, &n, &b); }, -1},
        {"LBFSTRQ23", [&] { return dfp_LBFSTRQ23(P, 4, fields, &n); }, -1},
        {"LBFSTRQ24", [&] { return dfp_LBFSTRQ24(P, 4, fields, &n); }, -1},
        {"LBFSTRQ27", [&] { return dfp_LBFSTRQ27(P, 4, fields, &n, &b); }, -1},
        {"LBFSTRQ25", [&] { return dfp_LBFSTRQ25(P, 24, 1, 1, 0, 0, 0); }, -1},
        {"LBFSTRQ26", [&] { return dfp_LBFSTRQ26(P, 1); }, -1},
        {"LBFSKREP_D", [&] { return dfp_LBFSKREP_D(P, 24, 1, 1, 24, 1, 2, 0, 0); }, -1},
        {"LBFSKREP_R", [&] { return dfp_LBFSKREP_R(P, 0, 1, 2, 0); }, -1},
        {"LBDBREP", [&] { return dfp_LBDBREP(P, 0, "T", 'A', 0, &b); }, -1},
        {"LBDBREPRS", [&] { return dfp_LBDBREPRS(P, "T", 'A', &b, &s); }, -1},
        {"SetTimeouts", [&] { return dfp_SetTimeouts(P, 1, 1); }, -1},
        {"SetTrace", [&] { return dfp_SetTrace(P, &TraceLog::sink, nullptr); }, -1},
        {"Resync", [&] { return dfp_Resync(P); }, -1},
        {"Cancel", [&] { return dfp_Cancel(P); }, -1},
        {"ClosePrinter", [&] { return DfClosePrinter(P); }, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StdCapture cap;
        EXPECT_EQ(c.fails, c.call());
        cap.stop();
        // Cancel and ClosePrinter are held to their return value alone; what they write is not
        // checked. For the others the message must be all that stands on the standard error, once.
        if (std::string(c.name) != "Cancel" && std::string(c.name) != "ClosePrinter") {
            EXPECT_EQ("Error: no printer handle (NULL)\n", cap.err());
        }
    }
    EXPECT_EQ(nullptr, dfp_Record(P));
    EXPECT_EQ(nullptr, dfp_Status(P));
    EXPECT_EQ(0, dfp_Online(P));
}

// ---- the plain API's close ----

class PlainClose : public dftest::SimTest {};

// Runs the plain API through close, open, close, close and open again. The descriptor count is
// taken after the first close and before the open, so the two closes that follow must bring the
// process back to exactly that number: a leak would leave it higher, closing a foreign descriptor
// lower.
TEST_F(PlainClose, ClosingTwiceIsHarmless) {
    StdCapture cap;
    EXPECT_EQ(0, DfClose()) << "a close with nothing open";
    int fds = openFds();
    ASSERT_EQ(0, openLink());
    EXPECT_EQ(0, DfClose());
    EXPECT_EQ(0, DfClose());
    EXPECT_EQ(fds, openFds()) << "what the open opened is closed, and nothing else";
    // and the link opens again as before
    ASSERT_EQ(0, openLink());
    EXPECT_EQ(0, df_LBCSHSTS(0));
    EXPECT_EQ(std::vector<std::string>{"0#t"}, sim->texts());
    EXPECT_EQ(0, DfClose());
    cap.stop();
    EXPECT_EQ(0u, countLines(cap.err(), "Error:")) << cap.err();
}

// ---- the trace sink ----

TEST(Trace, SinkTakesTraceEchoAndPromptsAndNullGivesThemBack) {
    dftest::TempDir tmp;
    dfsim::Simulator printer;
    printer.start();
    DfPrinter *p = nullptr;
    {
        StdCapture quiet;
        ASSERT_EQ(0, DfOpen(printer.device().c_str(), 9600, tmp.file("traffic.log").c_str(), &p));
    }
    // one of each: a command (trace and the echo of its logged traffic), a
    // refused command (an Error: line), an on-line wait (a prompt)
    auto exercise = [&] {
        // The answer waits in the queue until a DLE poll asks for it, which is the first one of
        // dfp_WaitForOnLine; that wait prompts with 2 seconds left, and its next poll finds the
        // printer on line.
        printer.queueDleAnswers({0x70});  // off line at the first poll
        EXPECT_EQ(0, dfp_LBCSHSTS(p, 0));
        // The refusal reaches the caller as -10; the printer's own number, 5, is seen in the
        // trace, as "5#Z".
        printer.failNext("#t", 5);
        EXPECT_EQ(-10, dfp_LBCSHSTS(p, 0));
        EXPECT_EQ(-1, dfp_SetTimeouts(p, -1, 0));
        EXPECT_EQ(0, dfp_WaitForOnLine(p, 2));
    };

    TraceLog trace;
    ASSERT_EQ(0, trace.attach(p));
    StdCapture cap;
    exercise();
    cap.stop();
    EXPECT_EQ("", cap.err()) << "trace on the standard error with a sink set";
    EXPECT_EQ("", cap.out()) << "echo or prompt on the standard output with a sink set";
    // Each exercise sends two commands, the accepted and the refused one, and each is answered
    // once, hence two of both kinds. The refused answer alone carries the 5.
    EXPECT_EQ(2u, trace.count(DF_TRACE_SENT, "Seq sent: -->0#t<--"));
    EXPECT_EQ(2u, trace.count(DF_TRACE_RECEIVED, "serm_seq: -->"));
    EXPECT_EQ(1u, trace.count(DF_TRACE_RECEIVED, "serm_seq: -->5#Z"));
    EXPECT_LE(1u, trace.count(DF_TRACE_EVENT, "Waiting for serm seq"));
    EXPECT_EQ(1u, trace.count(DF_TRACE_ERROR, "Error: timeouts out of range"));
    EXPECT_EQ(1u, trace.count(DF_TRACE_PROMPT, "Make printer online,   2 seconds left"));
    for (const TraceEntry &e : trace.entries()) {
        if (e.kind == DF_TRACE_ERROR) {
            EXPECT_EQ(0u, e.text.rfind("Error", 0)) << e.text;
        }
        if (e.kind == DF_TRACE_ECHO) {
            // At most two characters, because a control character is echoed in visible form: ESC
            // comes as "^[".
            EXPECT_GE(2u, e.text.size()) << "one echoed character a call: " << e.text;
        }
    }
    // the echo is the log's traffic, shown visibly: the sequence sent in it
    EXPECT_NE(std::string::npos, trace.text(DF_TRACE_ECHO).find("^[P0#t")) << trace.text(DF_TRACE_ECHO);
    // Kept for the end of the test, where the same exercise with every kind back on must trace
    // this very text again. The exercise must therefore stay repeatable: nothing in it may depend
    // on an earlier run.
    const std::string withSink = trace.text();

    // With the sink gone, the trace goes to the standard error and the echo and prompts to the
    // standard output, where the checks below look for them. The log is emptied after the removal,
    // so an entry found later proves a late call.
    ASSERT_EQ(0, dfp_SetTrace(p, nullptr, nullptr));
    trace.clear();
    StdCapture back;
    exercise();
    back.stop();
    EXPECT_TRUE(trace.entries().empty()) << "the sink was called after it was taken back";
    const std::string err = back.err(), out = back.out();
    EXPECT_EQ(2u, countLines(err, "Seq sent: -->0#t<--")) << err;
    EXPECT_EQ(1u, countLines(err, "serm_seq: -->5#Z")) << err;
    EXPECT_EQ(1u, countLines(err, "Error: timeouts out of range")) << err;
    EXPECT_NE(std::string::npos, out.find("Make printer online,   2 seconds left\n")) << out;
    EXPECT_NE(std::string::npos, out.find("^[P0#t")) << out;

    // the kinds a handle's trace keeps: the others are not written (nor
    // handed to a sink); 0 keeps nothing; DF_TRACE_ALL puts every kind back
    ASSERT_EQ(0, trace.attach(p));
    // The mask has one bit per kind; with SENT and ERROR set, the received, event, prompt and echo
    // texts of the same exercise must be absent. The clear comes after the change, so that older
    // entries cannot fail the check.
    ASSERT_EQ(0, dfp_SetTraceKinds(p, DF_TRACE_BIT(DF_TRACE_SENT) | DF_TRACE_BIT(DF_TRACE_ERROR)));
    trace.clear();
    exercise();
    for (const TraceEntry &e : trace.entries())
        EXPECT_TRUE(e.kind == DF_TRACE_SENT || e.kind == DF_TRACE_ERROR) << e.kind << ": " << e.text;
    EXPECT_EQ(2u, trace.count(DF_TRACE_SENT, "Seq sent: -->0#t<--"));
    EXPECT_EQ(1u, trace.count(DF_TRACE_ERROR, "Error: timeouts out of range"));
    ASSERT_EQ(0, dfp_SetTraceKinds(p, 0));
    trace.clear();
    exercise();
    EXPECT_TRUE(trace.entries().empty()) << trace.text();
    ASSERT_EQ(0, dfp_SetTraceKinds(p, DF_TRACE_ALL));
    trace.clear();
    exercise();
    EXPECT_EQ(withSink, trace.text());
    EXPECT_EQ(-1, dfp_SetTraceKinds(nullptr, 0));
    EXPECT_EQ(0, DfClosePrinter(p));
}

// ---- a printer silent at the open ----

const std::regex kPrompt("Make printer online, +([0-9]+) seconds left\n");

// The seconds left that the prompts in text count.
std::vector<long> promptsIn(const std::string &text) {
    // The padding in front of the number is taken up by the " +" in the pattern: "online,   2
    // seconds left" gives 2. A text without prompts gives an empty vector.
    std::vector<long> n;
    for (std::sregex_iterator i(text.begin(), text.end(), kPrompt), e; i != e; ++i) n.push_back(std::stol((*i)[1]));
    return n;
}

// What an open on a silent printer leaves.
void expectOpenedOffLine(DfPrinter *p, StdCapture &cap) {
    EXPECT_EQ(0, dfp_Online(p));
    EXPECT_EQ(0, dfp_Status(p)->online);
    EXPECT_EQ(0, dfp_Status(p)->receiptEnded);
    EXPECT_EQ(0u, countLines(cap.out(), "Printer is offline"));
    EXPECT_EQ(0u, countLines(cap.err(), "serm mode"))
        << "a mode command went out to a printer not on line";
}

// The printer of a handle opened off line comes on line: the first command
// sets error-handling mode 3 first, and only the first. Closes the handle.
void expectSetUpWhenOnLine(DfPrinter *p, dfsim::Simulator &printer) {
    TraceLog trace;
    ASSERT_EQ(0, trace.attach(p));
    // Cleared while the printer is still silent, so that the record starts with what the woken
    // printer receives: first 3#e, then the command's own 0#t.
    printer.clearRecord();
    printer.setSilent(false);
    // Guards the check after the command: if the mode were 3 already, finding 3 later would prove
    // nothing.
    EXPECT_NE(3, printer.sermMode());
    EXPECT_EQ(0, dfp_LBCSHSTS(p, 0)) << trace.text();
    EXPECT_EQ(3, printer.sermMode());
    EXPECT_EQ((std::vector<std::string>{"3#e", "0#t"}), printer.texts());
    EXPECT_EQ(1, dfp_Online(p));
    EXPECT_EQ(0u, dfp_Status(p)->restarts) << "no restart: the line was never reopened";
    EXPECT_EQ(0, dfp_Status(p)->receiptOpenAtSync);
    EXPECT_EQ(1u, trace.count(DF_TRACE_EVENT, "serm mode 3"));
    EXPECT_EQ("", trace.text(DF_TRACE_ERROR));
    trace.clear();
    // The second command goes out on a line already set up; a mode event here would mean that the
    // set-up is repeated for a later command.
    EXPECT_EQ(0, dfp_LBCSHSTS(p, 0));
    EXPECT_EQ(0u, trace.count(0, "serm mode"));
    EXPECT_EQ(0, DfClosePrinter(p));
}

// The one test that waits the open's whole deadline (20 s of real time).
TEST(Open, SilentPrinterEndsTheOpenAtItsDeadlineAndIsSetUpWhenItComesOnLine) {
    dfsim::Simulator printer;
    printer.start();
    printer.setSilent(true);

    // the open's prompts go to the standard output (the handle's sink can be
    // set only once the open has returned): each is seen there as it comes
    struct Prompt {
        long secondsLeft;
        double at;  // since the open began
    };
    // Filled by the watch thread alone and read here only after the join, which is why it needs no
    // lock.
    std::vector<Prompt> prompts;
    StdCapture cap;
    std::atomic<bool> opened{false};
    Clock::time_point t0 = Clock::now();
    std::thread watch([&] {
        // How much of the captured output has been dealt with. cap.out() gives the text from its
        // start, so the search is limited to what lies beyond seen, and a prompt is not stamped
        // twice.
        size_t seen = 0;
        while (!opened.load()) {
            std::string out = cap.out();
            std::string fresh = out.substr(seen);
            std::smatch m;
            while (std::regex_search(fresh, m, kPrompt)) {
                prompts.push_back({std::stol(m[1]), secondsSince(t0)});
                // The match position counts from the start of fresh, that is from seen. With seen
                // at 100 and a 40-character prompt found 5 characters on, seen becomes 145. A
                // prompt still without its newline does not match and waits for the next look.
                seen += (size_t)(m.position(0) + m.length(0));
                fresh = out.substr(seen);
            }
            std::this_thread::sleep_for(10ms);
        }
    });
    DfPrinter *p = nullptr;
    int r = DfOpen(printer.device().c_str(), 9600, nullptr, &p);
    double took = secondsSince(t0);
    opened = true;
    // Joined ahead of the first ASSERT: a failed ASSERT returns from the test, and destroying a
    // joinable std::thread ends the whole program.
    watch.join();
    cap.stop();
    ASSERT_EQ(0, r) << cap.err();
    ASSERT_NE(nullptr, p);
    std::printf("[ open on a silent printer: %.2f s, %zu prompts ]\n", took, prompts.size());
    EXPECT_LT(took, 40.0) << "the open went on past its deadline";
    expectOpenedOffLine(p, cap);
    // each prompt counts the real seconds left to the deadline, 20 s after the start
    ASSERT_GE(prompts.size(), 2u) << cap.out();
    EXPECT_EQ(promptsIn(cap.out()).size(), prompts.size());
    for (size_t i = 0; i < prompts.size(); ++i) {
        SCOPED_TRACE("prompt " + std::to_string(i) + " at " + std::to_string(prompts[i].at) + " s");
        // A prompt seen 5 s after the start should say about 15, since 20.0 - 5 = 15; the 1.5 s
        // leave room for whole seconds and a slow machine.
        EXPECT_NEAR(20.0 - prompts[i].at, (double)prompts[i].secondsLeft, 1.5);
        if (i > 0) {
            EXPECT_LT(prompts[i].secondsLeft, prompts[i - 1].secondsLeft);
        }
    }
    expectSetUpWhenOnLine(p, printer);
}

// The same on a sim: line's virtual clock, which is the open's clock: its
// deadline and its prompts are in the line's seconds, and no real time goes
// by. The printer's records carry the line's times: a prompt is written when
// a DLE poll has found no printer, a second's pause before the next poll.
TEST(Open, SilentPrinterOnTheVirtualClockCountsTheLinesSeconds) {
    dfsim::Options o;
    o.stepped = true;
    dfsim::Simulator printer(o);
    printer.setSilent(true);
    // Attached ahead of the open so that the sim: line talks to this simulator, already silent,
    // instead of one of its own; the test reads the poll times from it.
    DfSimAttach(&printer);
    StdCapture cap;
    Clock::time_point t0 = Clock::now();
    DfPrinter *p = nullptr;
    int r = DfOpen("sim:clock=virtual", 9600, nullptr, &p);
    double took = secondsSince(t0);
    // Detached before the ASSERTs, as a failed one would return with a pointer to a destroyed
    // local still attached. The open handle goes on with this printer all the same, which the last
    // step of the test relies on.
    DfSimAttach(nullptr);
    cap.stop();
    ASSERT_EQ(0, r) << cap.err();
    std::printf("[ open on a silent printer, virtual clock: %.3f s of real time ]\n", took);
    EXPECT_LT(took, 40.0);
    expectOpenedOffLine(p, cap);

    std::vector<long> prompts = promptsIn(cap.out());
    std::vector<dfsim::Clock::time_point> polls;
    for (const dfsim::RxByte &b : printer.receivedWithTimes())
        if (b.value == 0x10) polls.push_back(b.at);
    ASSERT_GE(prompts.size(), 2u) << cap.out();
    // Checked before the loop, which reads polls[i + 1] for prompt i: with n prompts the last
    // index used is n, so n + 1 polls are needed. It also makes polls[0] valid.
    ASSERT_EQ(prompts.size() + 1, polls.size()) << "a prompt after every poll but the last";
    auto lineSeconds = [&](dfsim::Clock::time_point t) { return std::chrono::duration<double>(t - polls[0]).count(); };
    for (size_t i = 0; i < prompts.size(); ++i) {
        // The captured prompt carries no time of its own, so it is worked back from the next poll:
        // poll i + 1 at 6 s puts prompt i at 5 s, which should then say about 15.
        double at = lineSeconds(polls[i + 1] - 1s);
        SCOPED_TRACE("prompt " + std::to_string(i) + " at " + std::to_string(at) + " s");
        EXPECT_NEAR(20.0 - at, (double)prompts[i], 1.0);
    }
    // Taken together, the two checks pin the end from both sides: the last poll lies before 20 s,
    // yet the clock has run on to about 20, so the open neither overshoots nor gives up early.
    EXPECT_LT(lineSeconds(polls.back()), 20.0) << "a poll after the deadline";
    EXPECT_NEAR(20.0, lineSeconds(printer.now()), 1.0) << "the open ends at its deadline";
    expectSetUpWhenOnLine(p, printer);
}

}  // namespace
