// The simulated printer's side of the exactly-once tests: answers lost after
// the command was carried out, power cuts that keep an open receipt, and the
// receipts it printed, counted in memory and in its receipts log; the same
// through the sim: device's options and the dfsim program's.
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "df_lib.h"
#include "line.h"
#include "line_sim.h"
#include "model.h"
#include "program.h"
#include "sim.h"
#include "support.h"

using dfsim::Clock;
using dftest::StdCapture;
using dftest::TempDir;
using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

const char ENQ = 0x05, DLE = 0x10;
const Clock::time_point T0 = Clock::time_point(std::chrono::hours(2));

dfsim::Options stepped(const std::string &state = "", const std::string &log = "") {
    dfsim::Options o;
    o.stepped = true;
    o.stateFile = state;
    o.receiptsLog = log;
    return o;
}

// What the PC sent, and what the printer answered to it at once.
std::string talk(dfsim::Simulator &s, const std::string &bytes) {
    s.feed(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
    uint8_t buf[1024];
    size_t n = s.take(buf, sizeof buf);
    return std::string(reinterpret_cast<char *>(buf), n);
}

std::string command(dfsim::Simulator &s, const std::string &text) { return talk(s, dfsim::frame(text)); }

std::vector<std::string> lines(const std::string &path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// A receipt of one line (2 x 3.50), paid 10.00 in cash, with one footer
// line, as the service closes it.
int printReceipt(DfPrinter *p, const char *footer) {
    int rc = dfp_LBTRSHDR(p, 1);
    if (rc == 0) rc = dfp_LBTRSLN(p, 1, 0, "Chleb", "2", 'A', "3.50", "7.00", nullptr);
    if (rc == 0)
        rc = dfp_LBTRXEND(p, footer ? 1 : 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, "K1", footer ? footer : "", "", "",
                          "Karta", "Czek", "Bon", "7.00", "0", "10.00", "0", "0", "0", "0", "0", "3.00");
    return rc;
}

}  // namespace

// ---- lost answers ----

// A command whose answer is lost was carried out all the same; of a reply
// and its error report either or both go, and a command answered by nothing
// in mode 0 loses the ENQ status the PC asks for after it.
TEST(LostAnswers, TheCommandIsCarriedOutAndOnlyItsAnswerGoes) {
    dfsim::Simulator clean(stepped());
    command(clean, "3#e");
    const std::string reply = command(clean, "#v");
    const std::string report = dfsim::frame("0#Z");
    ASSERT_EQ(0u, reply.rfind("\x1BP#vDFSIM", 0)) << reply;
    ASSERT_NE(std::string::npos, reply.find(report));
    const std::string replyAlone = reply.substr(0, reply.size() - report.size());

    dfsim::Simulator sim(stepped());
    sim.advance(T0);
    command(sim, "3#e");
    sim.loseAnswers(1, 5);
    EXPECT_EQ("", command(sim, "1$h"));
    EXPECT_TRUE(sim.model().receiptOpen()) << "carried out, though unanswered";
    EXPECT_EQ(std::string(1, '\x66'), talk(sim, std::string(1, ENQ))) << "ENQ is not a command: answered";
    std::set<std::string> seen;
    for (int i = 0; i < 30; ++i) {
        std::string got = command(sim, "#v");
        EXPECT_TRUE(got == "" || got == replyAlone || got == report) << "[" << got << "]";
        seen.insert(got);
    }
    EXPECT_EQ(3u, seen.size()) << "all of it, the reply alone, the report alone";
    EXPECT_EQ(31u, sim.faultCounts().answersLost);

    // mode 0: the command has no answer of its own, the status after it is the one lost
    dfsim::Simulator zero(stepped());
    zero.loseAnswers(1, 5);
    EXPECT_EQ("", command(zero, "1$h"));
    EXPECT_EQ(std::string(1, '\x74'), talk(zero, std::string(1, DLE))) << "DLE is not the status lost";
    EXPECT_EQ("", talk(zero, std::string(1, ENQ)));
    EXPECT_EQ(std::string(1, '\x66'), talk(zero, std::string(1, ENQ))) << "executed, receipt open";
    zero.loseAnswers(0, 0);
    EXPECT_EQ("", command(zero, "0$e"));
    EXPECT_EQ(std::string(1, '\x64'), talk(zero, std::string(1, ENQ)));
    EXPECT_FALSE(zero.model().receiptOpen());

    // behind a command that waits for the printing, the ENQ that waits after
    // it is the one lost
    dfsim::Options slow = stepped();
    slow.printLinesPerSecond = 1;
    dfsim::Simulator busy(slow);
    busy.advance(T0);
    EXPECT_EQ("", command(busy, "5#l"));
    busy.loseAnswers(1, 5);
    EXPECT_EQ("", command(busy, "1$h"));
    EXPECT_EQ("", talk(busy, std::string(1, ENQ)));
    busy.advance(T0 + 60s);  // the feed, and the receipt's opening, printed
    uint8_t out[16];
    EXPECT_EQ(0u, busy.take(out, sizeof out));
    EXPECT_TRUE(busy.model().receiptOpen());
    EXPECT_EQ(std::string(1, '\x66'), talk(busy, std::string(1, ENQ)));
}

// The draws come from the seed: the same seed loses the same answers.
TEST(LostAnswers, TheSameSeedLosesTheSameAnswersAnotherSeedOthers) {
    auto run = [](uint64_t seed, size_t &lost) {
        dfsim::Simulator sim(stepped());
        command(sim, "3#e");
        sim.loseAnswers(0.3, seed);
        std::vector<std::string> answers;
        for (int i = 0; i < 200; ++i) answers.push_back(command(sim, "#v"));
        lost = sim.faultCounts().answersLost;
        return answers;
    };
    size_t lostA = 0, lostB = 0, lostC = 0;
    std::vector<std::string> a = run(42, lostA), b = run(42, lostB), c = run(43, lostC);
    EXPECT_EQ(a, b);
    EXPECT_EQ(lostA, lostB);
    EXPECT_NE(a, c);
    EXPECT_GT(lostA, 30u);
    EXPECT_LT(lostA, 100u);
}

// ---- power cuts ----

// Off, the printer answers nothing and takes nothing; on again, it is in
// mode 0 with its receipt still open, and what it half received is gone.
TEST(PowerCut, SilentWhileOffThenBackInModeZeroWithTheReceiptOpen) {
    TempDir tmp;
    dfsim::Simulator sim(stepped(tmp.file("state")));
    sim.advance(T0);
    command(sim, "3#e");
    EXPECT_EQ(dfsim::frame("0#Z"), command(sim, "2$h"));
    EXPECT_EQ(dfsim::frame("0#Z"), command(sim, "1;0$lChleb\r1\rA/4.50/4.50/"));
    // half a line on its way when the power goes
    EXPECT_EQ("", talk(sim, "\x1BP1;0$lMas"));
    sim.powerCut(3s);
    EXPECT_TRUE(sim.poweredOff());
    EXPECT_EQ("", talk(sim, std::string(1, DLE)));
    EXPECT_EQ("", talk(sim, std::string(1, ENQ)));
    EXPECT_EQ("", command(sim, "1;0$lWoda\r1\rA/1.00/1.00/"));
    EXPECT_EQ(450, sim.model().receiptSum()) << "nothing is carried out while off";
    sim.advance(T0 + 2900ms);
    EXPECT_TRUE(sim.poweredOff());
    sim.advance(T0 + 3100ms);
    EXPECT_FALSE(sim.poweredOff());
    EXPECT_EQ(0, sim.sermMode());
    // the rest of the half line comes outside any sequence: nothing of it is a command
    EXPECT_EQ("", talk(sim, "lo\r2\rA/3.00/6.00/\x1B\\"));
    EXPECT_EQ(450, sim.model().receiptSum());
    EXPECT_EQ(std::string(1, '\x74'), talk(sim, std::string(1, DLE)));
    EXPECT_EQ(std::string(1, '\x66'), talk(sim, std::string(1, ENQ))) << "the receipt is open";
    EXPECT_EQ(1u, sim.faultCounts().powerCuts);

    // a printer switched on from its state file after the cut finds the same
    dfsim::Simulator again(stepped(tmp.file("state")));
    EXPECT_TRUE(again.model().receiptOpen());
    EXPECT_EQ(450, again.model().receiptSum());

    // off until switched on
    sim.powerCut(Clock::duration::max());
    sim.advance(T0 + 24h);
    EXPECT_TRUE(sim.poweredOff());
    sim.powerOn();
    EXPECT_EQ(std::string(1, '\x74'), talk(sim, std::string(1, DLE)));
    EXPECT_EQ(2u, sim.faultCounts().powerCuts);
}

// The scheduled cuts: about every n commands, some before the command (not
// carried out), some after it (carried out, its answer lost), on the seed's
// schedule.
TEST(PowerCut, AboutEveryNCommandsBeforeOrAfterTheCommandAsTheSeedDraws) {
    struct Tally {
        int answered = 0, unanswered = 0, notCarriedOut = 0, answeredNotCarriedOut = 0;
        size_t cuts = 0;
        bool operator==(const Tally &o) const {
            return answered == o.answered && unanswered == o.unanswered && notCarriedOut == o.notCarriedOut &&
                   cuts == o.cuts;
        }
    };
    auto run = [](uint64_t seed) {
        dfsim::Simulator sim(stepped());
        Clock::time_point t = T0;
        sim.advance(t);
        sim.powerCutEvery(5, 100ms, seed);
        Tally tally;
        for (int i = 0; i < 300; ++i) {
            for (int tries = 0; sim.sermMode() != 3 && tries < 50; ++tries) {
                command(sim, "3#e");
                sim.advance(t += 200ms);
            }
            const size_t paper = sim.paper().size();
            const bool answered = command(sim, "1#l") == dfsim::frame("0#Z");
            const bool carriedOut = sim.paper().size() > paper;
            if (answered && carriedOut) ++tally.answered;
            if (!answered && carriedOut) ++tally.unanswered;
            if (!carriedOut) ++tally.notCarriedOut;
            if (answered && !carriedOut) ++tally.answeredNotCarriedOut;
            sim.advance(t += 200ms);
        }
        tally.cuts = sim.faultCounts().powerCuts;
        return tally;
    };
    Tally a = run(7), b = run(7);
    EXPECT_TRUE(a == b) << "the same seed, the same cuts";
    EXPECT_EQ(0, a.answeredNotCarriedOut);
    EXPECT_GT(a.unanswered, 5) << "cuts after the command";
    EXPECT_GT(a.notCarriedOut, 5) << "cuts before it";
    EXPECT_GT(a.cuts, 40u);
    EXPECT_LT(a.cuts, 160u);
}

// ---- the receipts printed ----

// Each fiscal receipt closed is counted with its number, total and footer,
// in memory and as a line of the receipts log; a cancelled one is not.
TEST(ReceiptsLog, EachClosedReceiptIsCountedAndLoggedWithItsTotalAndFooter) {
    TempDir tmp;
    const std::string log = tmp.file("receipts.jsonl");
    DfPrinter *p = nullptr;
    StdCapture quiet;
    ASSERT_EQ(0, DfOpen(("sim:clock=virtual,receipts=" + log).c_str(), 9600, nullptr, &p));
    EXPECT_EQ(0, printReceipt(p, "Zamowienie A-1"));
    EXPECT_EQ(0, dfp_LBTRSHDR(p, 1));
    EXPECT_EQ(0, dfp_LBTRSLN(p, 1, 0, "Woda", "1", 'A', "1.00", "1.00", nullptr));
    EXPECT_EQ(0, dfp_LBTREXITCAN(p, 0));
    EXPECT_EQ(0, printReceipt(p, "Zamowienie \"A\\2\""));
    EXPECT_EQ(0, dfp_LBTRSHDR(p, 1));
    EXPECT_EQ(0, dfp_LBTRSLN(p, 1, 0, "Woda", "1", 'A', "1.00", "1.00", nullptr));
    EXPECT_EQ(0, dfp_LBTREXIT(p, 1, 0, "", "1.00", "1.00"));
    std::vector<dfsim::ClosedReceipt> r = DfSimPrinter()->receipts();
    EXPECT_EQ(0, DfClosePrinter(p));
    quiet.stop();

    ASSERT_EQ(3u, r.size());
    EXPECT_EQ(1u, r[0].number);
    EXPECT_EQ("7.00", r[0].total);
    EXPECT_EQ(std::vector<std::string>{"Zamowienie A-1"}, r[0].footer);
    EXPECT_EQ(2u, r[1].number);
    EXPECT_EQ(std::vector<std::string>{"Zamowienie \"A\\2\""}, r[1].footer);
    EXPECT_EQ(3u, r[2].number);
    EXPECT_EQ("1.00", r[2].total);
    EXPECT_TRUE(r[2].footer.empty());

    std::vector<std::string> logged = lines(log);
    ASSERT_EQ(3u, logged.size());
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(logged[i]);
        Json j = Json::parse(logged[i]);
        EXPECT_EQ(r[i].number, j.at("number").get<uint32_t>());
        EXPECT_EQ(r[i].total, j.at("total").get<std::string>());
        EXPECT_EQ(r[i].footer, j.at("footer").get<std::vector<std::string>>());
        EXPECT_EQ(r[i].time, j.at("time").get<std::string>());
        EXPECT_EQ('Z', r[i].time.back());
    }
}

// The log is written before the state file takes a closing: a printer that
// went between the two has the receipt open in its state, and its next start
// takes the logged closing off. Any other last line stays.
TEST(ReceiptsLog, ALoggedClosingThatTheStateNeverTookIsTakenOffAtTheStart) {
    TempDir tmp;
    const std::string state = tmp.file("state"), log = tmp.file("receipts.jsonl");
    const std::string fake = "{\"number\":2,\"total\":\"4.50\",\"footer\":[],\"time\":\"2026-01-01T00:00:00.000Z\"}\n";
    auto append = [&](const std::string &text) { std::ofstream(log, std::ios::app) << text; };
    {
        dfsim::Simulator sim(stepped(state, log));
        command(sim, "1$h");
        command(sim, "1;0$lChleb\r1\rA/4.50/4.50/");
        command(sim, "1;0$e\r4.50/4.50/");
        ASSERT_EQ(1u, sim.receipts().size());
    }
    ASSERT_EQ(1u, lines(log).size());
    // no receipt open: a last line of the next number is not the state's to take off
    append(fake);
    { dfsim::Simulator sim(stepped(state, log)); }
    EXPECT_EQ(2u, lines(log).size());
    ASSERT_EQ(0, truncate(log.c_str(), static_cast<off_t>(lines(log)[0].size() + 1)));
    {
        dfsim::Simulator sim(stepped(state, log));
        command(sim, "1$h");
        command(sim, "1;0$lChleb\r1\rA/4.50/4.50/");
    }
    // the receipt open in the state, and its closing logged: taken off
    append(fake);
    { dfsim::Simulator sim(stepped(state, log)); }
    std::vector<std::string> now = lines(log);
    ASSERT_EQ(1u, now.size());
    EXPECT_EQ(1u, Json::parse(now[0]).at("number").get<uint32_t>());
    // a number that is not the open receipt's stays
    append("{\"number\":7,\"total\":\"1.00\",\"footer\":[],\"time\":\"2026-01-01T00:00:00.000Z\"}\n");
    {
        dfsim::Simulator sim(stepped(state, log));
        EXPECT_TRUE(sim.model().receiptOpen());
        command(sim, "1;0$e\r4.50/4.50/");
    }
    now = lines(log);
    ASSERT_EQ(3u, now.size());
    EXPECT_EQ(2u, Json::parse(now[2]).at("number").get<uint32_t>()) << "the receipt closed after the start";
}

// ---- the sim: device's options ----

TEST(SimDeviceFaults, OptionsAreTakenCheckedAndReachThePrinter) {
    TempDir tmp;
    const std::string log = tmp.file("r.jsonl");
    for (const std::string &name : std::vector<std::string>{"sim:lose=0.05,seed=7", "sim:lose=1", "sim:lose=0", "sim:seed=18446744073709551615", "sim:power-cut=10",
          "sim:power-cut=10:0", "sim:power-cut=3:500,seed=2", "sim:receipts=" + log,
          "sim:clock=virtual,lose=0.1,power-cut=20:100,seed=3,receipts=" + log}) {
        std::string why;
        EXPECT_NE(nullptr, DfLineFor(name.c_str(), why)) << name << ": " << why;
    }
    for (const char *item : {"lose=1.5", "lose=-0.1", "lose=", "lose=x", "lose=.5", "lose=0.5x", "seed=-1",
                             "seed=", "seed=1x", "seed=99999999999999999999", "power-cut=0", "power-cut=5:",
                             "power-cut=:5", "power-cut=5:x", "power-cut=5:1:2", "receipts="}) {
        std::string why;
        EXPECT_EQ(nullptr, DfLineFor((std::string("sim:") + item).c_str(), why)) << item;
        EXPECT_EQ(std::string("unknown sim: option \"") + item + "\"", why);
    }

    // every answer lost: the mode the open sets is set, but never confirmed,
    // so the handle sets it again before a command, and fails
    StdCapture quiet;
    DfPrinter *p = nullptr;
    ASSERT_EQ(0, DfOpen("sim:clock=virtual,lose=1", 9600, nullptr, &p));
    EXPECT_EQ(-1, dfp_LBFEED(p, 2));
    EXPECT_EQ(3, DfSimPrinter()->sermMode());
    EXPECT_EQ((std::vector<std::string>{"3#e", "3#e"}), DfSimPrinter()->texts());
    EXPECT_EQ(0, DfClosePrinter(p));
    // some lost, on the seed's draws: commands fail now and then, the count says how often
    ASSERT_EQ(0, DfOpen("sim:clock=virtual,lose=0.2,seed=11,power-cut=25:50", 9600, nullptr, &p));
    int failed = 0;
    for (int i = 0; i < 100; ++i) failed += dfp_LBFEED(p, 1) != 0;
    dfsim::FaultCounts f = DfSimPrinter()->faultCounts();
    EXPECT_EQ(0, DfClosePrinter(p));
    quiet.stop();
    EXPECT_GT(f.answersLost, 5u);
    EXPECT_GT(f.powerCuts, 0u);
    EXPECT_GT(failed, 5);
}

// ---- the dfsim program's options ----

TEST(ProgramFaults, OptionsAreDescribedCheckedAndTheReceiptsLogWritten) {
    {
        dftest::ChildProgram help(DFSIM_BIN, {"--help"});
        std::string text = help.rest();
        EXPECT_EQ(0, help.wait());
        for (const char *opt : {"--lose-answers", "--power-cut-every", "--receipts-log"})
            EXPECT_NE(std::string::npos, text.find(opt)) << opt;
    }
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {"--lose-answers", "2"}, {"--lose-answers", "x"}, {"--lose-answers", "0.1:"}, {"--lose-answers", "0.1:-3"},
             {"--power-cut-every", "0"}, {"--power-cut-every", "5:x"}, {"--power-cut-every", "1:2:3:4"},
             {"--receipts-log", ""}}) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        dftest::ChildProgram p(DFSIM_BIN, args);
        EXPECT_EQ("", p.line());
        EXPECT_EQ(2, p.wait());
    }

    TempDir tmp;
    const std::string log = tmp.file("receipts.jsonl");
    dftest::ChildProgram sim(DFSIM_BIN, {"--receipts-log", log, "--state", tmp.file("state"), "--lose-answers",
                                         "0:3", "--power-cut-every", "1000000000:10:4"});
    const std::string dev = sim.line();
    ASSERT_EQ(0u, dev.rfind("/dev/pts/", 0)) << dev;
    DfPrinter *p = nullptr;
    StdCapture quiet;
    ASSERT_EQ(0, DfOpen(dev.c_str(), 9600, nullptr, &p));
    EXPECT_EQ(0, printReceipt(p, "Zamowienie P-1"));
    EXPECT_EQ(0, DfClosePrinter(p));
    quiet.stop();
    EXPECT_EQ(0, sim.end(SIGTERM));
    std::vector<std::string> logged = lines(log);
    ASSERT_EQ(1u, logged.size());
    Json j = Json::parse(logged[0]);
    EXPECT_EQ(1, j.at("number").get<int>());
    EXPECT_EQ("7.00", j.at("total").get<std::string>());
    EXPECT_EQ(std::vector<std::string>{"Zamowienie P-1"}, j.at("footer").get<std::vector<std::string>>());
}
