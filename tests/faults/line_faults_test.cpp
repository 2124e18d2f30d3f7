// Faults of the printer and the line, each one injected by the simulated
// printer: what the library returns, what the trace says, how long it takes
// (a generous bound only catches a hang) and that the library's thread takes
// no memory while it deals with the fault. docs/faults.md has the same table.
// The printer is on the sim: line with the virtual clock: the times are the
// library's own, and the waits take no real time.
#include <string>
#include <vector>

#include "df_lib.h"
#include "faults.h"
#include "serial_internal.h"

namespace faults {
namespace {

using dfsim::Simulator;

std::string repeat(const std::string &s, size_t total) {
    std::string out;
    while (out.size() < total) out += s;
    out.resize(total);
    return out;
}

// Bytes that mean nothing between sequences: no ESC, no status byte, no XON or XOFF.
const std::string kGarbage = repeat("\r09AZ\x78\xFF#$;/ U", 100000);

struct LineFault {
    const char *name;
    std::function<void(Simulator &)> inject;
    std::function<int()> run;
    int result;
    std::vector<std::string> trace;  // each must be in the trace
    std::string out;                 // must be on standard output ("" : anything)
};

std::ostream &operator<<(std::ostream &os, const LineFault &f) { return os << f.name; }

int command() { return DfSendSeq("#r", DF_SEQ_CHK); }

std::string params(int n) {
    std::string s;
    for (int i = 1; i <= n; ++i) s += std::to_string(i) + (i < n ? ";" : "");
    return s;
}

const LineFault kFaults[] = {
    {"XoffAndNeverXon",
     [](Simulator &s) {
         s.holdXoff();
         waitFor([] { return SerHoldOnXoff() != 0; });
     },
     command, -1, {"Error: printer on line but holds the line\n"}, ""},
    {"DleAnsweredButNoReply",
     [](Simulator &s) {
         s.failNext("#c", 7);  // a refused query: in place of the reply would come the error report...
         s.setNoErrorReport(true);  // ...which never comes
     },
     [] { return DfSendSeq("0#c", DF_SEQ_REPLY); }, -1,
     {"Error: printer on line but silent\n", "Error: ret_seq ?\n"}, ""},
    {"DleAnsweredButNoErrorReport", [](Simulator &s) { s.setNoErrorReport(true); }, command, -1,
     {"Error: printer on line but silent\n", "Error: serm_seq: ?\n"}, ""},
    {"GarbageFlood", [](Simulator &s) { s.setGarbageBetween(kGarbage); }, command, -1,
     {"Error: wait given up after 2048 characters\n", "Error: serm_seq: ?\n"}, ""},
    {"StatusByteFlood", [](Simulator &s) { s.setGarbageBetween(std::string(100000, '\x74')); }, command, -1,
     {"Error: wait given up after 2048 characters\n", "Error: serm_seq: ?\n"}, ""},
    {"SequenceWithoutEnd", [](Simulator &s) { s.setGarbageBetween("\x1bP" + std::string(100000, 'x')); },
     command, -1, {"Error: wait given up after 2048 characters\n", "Error: serm_seq: ?\n"}, ""},
    {"SequenceLongerThanTheBuffer", [](Simulator &s) { s.replyNext("#c", std::string(700, 'x')); },
     // the long reply is dropped, the error report is taken for the reply, and no second one comes
     [] { return DfSendSeq("0#c", DF_SEQ_REPLY); }, -1, {" seq err \n", "Error: serm_seq: ?\n"}, ""},
    {"UnreadCharactersFillTheRing",
     [](Simulator &s) {
         s.sendRaw(std::string(1000, 'U'));
         DfSimIdle(800ms);  // all of it is in, nobody reads
     },
     command, 0, {"dropped 511 unread characters\n", "Error: receive buffer full, 489 characters dropped\n"}, ""},
    {"MoreThanFifteenParameters", [](Simulator &s) { s.replyNext("#c", params(20) + "#c1/2/3/4/5/"); },
     [] {
         byte y, m, d, h, mi;
         int r = df_LBSENDCK(&y, &m, &d, &h, &mi);
         return r == 0 && gDF.ParmStack[0] == 15 && gDF.ParmStack[15] == 15 && y == 1 && mi == 5 ? 0 : 99;
     },
     0, {}, ""},
    {"MoreThanThirtyThreeFields", [](Simulator &s) { s.replyNext("#v", "#vtyp/ver/" + repeat("f/", 80)); },
     [] {
         char *typ = nullptr, *ver = nullptr;
         int r = df_LBIDRQ(&typ, &ver);
         return r == 0 && gDF.NrOfDataParms == 33 && std::string(typ) == "typ" && std::string(ver) == "ver" ? 0 : 99;
     },
     0, {}, ""},
    {"SilentPrinter", [](Simulator &s) { s.setSilent(true); }, command, -1,
     {"Error: Timeout while receiving...\n", "Error: serm_seq: ?\n"},
     "Make printer online,   2 seconds left\nMake printer online,   1 seconds left\nPrinter is offline\n"},
};

// Paced as a real line at 38400 bit/s: a flood comes at line speed, and a
// long sequence does not outrun the receive ring.
class PacedFaults : public VirtualFaultTest {
protected:
    PacedFaults() { simOptions.baud = 38400; }
};

class LineFaults : public PacedFaults, public ::testing::WithParamInterface<LineFault> {};

TEST_P(LineFaults, EndsInItsCode) {
    const LineFault &f = GetParam();
    openQuick();
    f.inject(*sim);
    int result;
    double took, real;
    long allocs;
    dftest::StdCapture cap;
    fputs("-", stdout);  // the captured stream's buffer, allocated before counting
    fflush(stdout);
    {
        AllocCount count;
        auto t0 = SerPlatNow();
        auto r0 = Clock::now();
        result = f.run();
        took = dftest::lineSecondsSince(t0);
        real = secondsSince(r0);
        allocs = count.taken();
    }
    cap.stop();
    report(f.name, result, took);
    sim->releaseXon();  // a hold outlives the port in this process: leave none behind
    waitFor([] { return SerHoldOnXoff() == 0; });
    EXPECT_EQ(f.result, result);
    for (const std::string &line : f.trace) {
        EXPECT_NE(std::string::npos, cap.err().find(line)) << line;
    }
    if (!f.out.empty()) {
        EXPECT_NE(std::string::npos, cap.out().find(f.out)) << cap.out();
    }
    EXPECT_LT(took, 30.0) << "a hang";
    EXPECT_LT(real, 30.0) << "a hang";
    if (AllocCount::available()) {
        EXPECT_EQ(0, allocs) << "the library took memory while it met the fault";
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, LineFaults, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<LineFault> &i) { return std::string(i.param.name); });

// One noise byte now and one every 0.6 s after it, on the printer's clock.
struct Noise {
    Simulator *sim;
    void operator()() const {
        sim->sendRaw("U");
        sim->after(600ms, *this);
    }
};

// Noise that comes just often enough to beat every character timeout never
// lets the dispatcher time out: the wait's time budget ends it,
// (OffLineTimeOut + 2) * (Timeout + 1) = 8 s after it began.
TEST_F(VirtualFaultTest, NoiseThatBeatsEveryTimeoutEndsByTheWaitsTimeBudget) {
    openQuick();
    sim->setNoErrorReport(true);
    Noise{sim.get()}();
    dftest::StdCapture cap;
    auto t0 = SerPlatNow();
    auto r0 = Clock::now();
    int r = command();
    double took = dftest::lineSecondsSince(t0);
    double real = secondsSince(r0);
    cap.stop();
    report("NoiseBeatsEveryTimeout", r, took);
    EXPECT_EQ(-1, r);
    EXPECT_NE(std::string::npos, cap.err().find("Error: wait given up after 8 seconds\n"));
    EXPECT_NE(std::string::npos, cap.err().find("Error: serm_seq: ?\n"));
    EXPECT_EQ(std::string::npos, cap.err().find("Timeout while receiving")) << "the noise was not fast enough";
    EXPECT_GE(took, 7.5);
    EXPECT_LT(took, 30.0);
    EXPECT_LT(real, 30.0) << "a hang";
}

// After a fault has ended, the next command works: nothing of the fault is
// left in the ring, in the hold or in the record.
TEST_F(PacedFaults, NextCommandWorksOnceTheFloodIsOver) {
    openQuick();
    sim->setGarbageBetween(std::string(5000, 'U'));
    {
        dftest::StdCapture cap;
        EXPECT_EQ(-1, command());
    }
    sim->setGarbageBetween("");
    DfSimIdle(1000ms);  // the rest of the flood goes by
    dftest::StdCapture cap;
    EXPECT_EQ(0, command());
}

}  // namespace
}  // namespace faults
