// The replay: the engine on hand-written logs and on a log the library wrote
// against the simulator, on a pseudo-terminal in process, and as
// `dfsim --replay`; how it ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <ostream>
#include <thread>

#include "dftest_run.h"
#include "logs.h"
#include "process.h"
#include "replay.h"
#include "support.h"

namespace dftest {
namespace {

using dfsim::Replay;

Replay replayOf(const Traffic &t, dfsim::ReplayOptions opt = dfsim::ReplayOptions()) {
    return Replay(dflog::parseLog(libraryLog(t)), opt);
}

// The log's received runs, as the library wrote them.
std::string receivedOf(const dflog::Log &log) {
    std::string s;
    for (const dflog::Run &r : log.runs)
        if (r.dir == R) s += r.bytes;
    return s;
}

void writeFileText(const std::string &path, const std::string &content) {
    std::ofstream f(path, std::ios::binary);
    f << content;
}

std::string logged(std::string bytes) {
    for (char &c : bytes)
        if (c == '\r') c = '_';
    return bytes;
}

// ---------------------------------------------------------------- engine

TEST(ReplayEngine, AnswersEachSentRunWhenItIsComplete) {
    const std::string serm = seq(chk("3#e"));
    Replay r = replayOf({{S, "\x10"}, {R, "t"}, {S, serm + "\x05"}, {R, "d"}, {S, "\x05"}, {R, "d"}});
    EXPECT_EQ("", r.start());
    EXPECT_EQ("t", r.onPcBytes("\x10"));
    for (char c : serm) EXPECT_EQ("", r.onPcBytes(std::string(1, c)));  // ENQ still to come
    EXPECT_FALSE(r.finished());
    EXPECT_EQ("d", r.onPcBytes("\x05"));
    EXPECT_EQ("d", r.onPcBytes("\x05"));
    EXPECT_TRUE(r.finished());
    EXPECT_FALSE(r.failed());
    EXPECT_EQ(3 + serm.size(), r.pcOffset());
    EXPECT_NE(std::string::npos, r.report().find("sent all 12 bytes")) << r.report();
}

TEST(ReplayEngine, PrinterBytesBeforeThePcsAreSentFirst) {
    Replay a = replayOf({{R, "t"}, {S, "\x05"}, {R, "d"}});
    EXPECT_EQ("t", a.start());
    EXPECT_EQ("d", a.onPcBytes("\x05"));
    Replay b = replayOf({{R, "t"}, {S, "\x05"}, {R, "d"}});
    EXPECT_EQ("td", b.onPcBytes("\x05"));  // without start(), they come with the first answer
}

TEST(ReplayEngine, UnderscoreOnThePcsSideMatchesCrOrUnderscore) {
    const std::string login = seq(chk("0#pKasjer1\rnr1\r"));
    for (char taken : {'\r', '_'}) {
        SCOPED_TRACE(taken == '\r' ? "CR" : "_");
        Replay r = replayOf({{S, login}, {R, seq("0#Z")}});
        std::string pc = login;
        for (char &c : pc)
            if (c == '\r') c = taken;
        EXPECT_EQ(seq("0#Z"), r.onPcBytes(pc));
        EXPECT_TRUE(r.finished());
        std::vector<dfsim::ReplayAmbiguity> amb = r.ambiguities();
        ASSERT_EQ(2u, amb.size());
        EXPECT_EQ(S, amb[0].dir);
        EXPECT_EQ(taken, amb[0].taken);
        EXPECT_EQ(pc.find(taken), amb[0].pcOffset);
        EXPECT_EQ(2u, amb[0].at.line);
        EXPECT_EQ(pc.find(taken) + 1, amb[0].at.column);
        EXPECT_NE(std::string::npos, r.report().find("ambiguous")) << r.report();
    }
}

TEST(ReplayEngine, FirstDifferenceIsReportedAndAnsweringStops) {
    const std::string serm = seq(chk("3#e"));
    const Traffic t = {{S, "\x10"}, {R, "t"}, {S, serm + "\x05"}, {R, "d"}};
    struct Case {
        const char *name;
        std::string pc;
        size_t offset;
        int expected, received;
        std::string answered;
    };
    const Case cases[] = {
        {"another byte in a sequence", "\x10\x1bP4#e", 3, '3', '4', "t"},
        {"a wrong first byte", "\x05", 0, 0x10, 0x05, ""},
        {"another byte where the log has '_'", "\x10" + seq("0#p"), 3, '3', '0', "t"},
        {"more than the log holds", "\x10" + serm + "\x05\x05", 2 + serm.size(), -1, 0x05, "td"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Replay r = replayOf(t);
        EXPECT_EQ(c.answered, r.onPcBytes(c.pc));
        ASSERT_TRUE(r.failed());
        EXPECT_FALSE(r.finished());
        EXPECT_EQ(c.offset, r.mismatch().pcOffset);
        EXPECT_EQ(c.expected, r.mismatch().expected);
        EXPECT_EQ(c.received, r.mismatch().received);
        // nothing more is answered, even bytes the log would have matched
        EXPECT_EQ("", r.onPcBytes("\x10\x05"));
        EXPECT_EQ(c.pc.size() - c.offset - 1 + 2, r.ignored());
        EXPECT_NE(std::string::npos, r.report().find("byte " + std::to_string(c.offset) + " of the PC"))
            << r.report();
    }
    Replay r = replayOf(t);
    r.onPcBytes("\x10\x1bP4");
    EXPECT_EQ(4u, r.mismatch().at.line);
    EXPECT_EQ(6u, r.mismatch().at.column);
    const std::string rep = r.report();
    EXPECT_NE(std::string::npos, rep.find("differs from the log at line 4, column 6")) << rep;
    EXPECT_NE(std::string::npos, rep.find("the log has 0x33 '3', the PC sent 0x34 '4'")) << rep;
    EXPECT_NE(std::string::npos, rep.find("the PC:   \"^[P\" and then 0x34 '4'")) << rep;
}

TEST(ReplayEngine, IncompleteRunSaysWhereTheLogGoesOn) {
    Replay r = replayOf({{S, "\x10"}, {R, "t"}, {S, seq(chk("3#e"))}, {R, seq("0#Z")}});
    r.onPcBytes("\x10\x1bP3");
    EXPECT_FALSE(r.failed());
    EXPECT_FALSE(r.finished());
    EXPECT_NE(std::string::npos, r.report().find("has sent 4 of the log's 10 bytes; the log goes on at line 4, column 7"))
        << r.report();
}

TEST(ReplayEngine, UnderscoreOnThePrintersSide) {
    struct Case {
        const char *name;
        std::string reply;  // as the printer sent it
        char option;
        std::string sent;   // what the replay sends
    };
    const Case cases[] = {
        {"CR by default", seq("#cA\rB"), '\r', seq("#cA\rB")},
        {"'_' when asked", seq("#cA\rB"), '_', seq("#cA_B")},
        // the record reads' checksum decides: one literal '_'
        {"checksum over '_'", seq(chk("23#Xa_b")), '\r', seq(chk("23#Xa_b"))},
        {"checksum over CR", seq(chk("23#Xa\rb")), '\r', seq(chk("23#Xa\rb"))},
        {"checksum over CR, '_' asked", seq(chk("23#Xa\rb")), '_', seq(chk("23#Xa\rb"))},
        // two '_', one of them a CR: the last one is sent the other way
        {"mixed", seq(chk("23#Xa_b\rc")), '\r', seq(chk("23#Xa\rb_c"))},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        dfsim::ReplayOptions opt;
        opt.receivedUnderscore = c.option;
        Replay r = replayOf({{S, seq("23#s")}, {R, c.reply}}, opt);
        std::string out = r.onPcBytes(seq("23#s"));
        EXPECT_EQ(c.sent, out);
        // the checksum the library computes over what it receives matches
        if (c.reply.find("#X") != std::string::npos) {
            std::string text = out.substr(2, out.size() - 4);
            EXPECT_EQ(text, chk(text.substr(0, text.size() - 2)));
        }
        size_t unders = 0;
        for (const auto &a : r.ambiguities()) unders += a.dir == R;
        EXPECT_EQ(static_cast<size_t>(std::count(c.reply.begin(), c.reply.end(), '\r') +
                                      std::count(c.reply.begin(), c.reply.end(), '_')),
                  unders);
    }
}

// ---------------------------------------------------------------- a plain client

// The PC's side of the pty, byte by byte, with every wait bounded.
class PtyClient {
public:
    explicit PtyClient(const std::string &device) : fd_(open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)) {}
    ~PtyClient() {
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return fd_ >= 0; }

    bool send(const std::string &bytes) {
        return write(fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }

    // Up to n bytes, as many as come within the bound.
    std::string take(size_t n, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
        std::string got;
        const auto until = std::chrono::steady_clock::now() + bound;
        while (got.size() < n) {
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
            pollfd p{fd_, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, left) <= 0 || !(p.revents & POLLIN)) break;
            char buf[256];
            ssize_t r = read(fd_, buf, std::min(sizeof buf, n - got.size()));
            if (r <= 0) break;
            got.append(buf, static_cast<size_t>(r));
        }
        return got;
    }

    // The device went away within the bound: a hang-up, an end of file or EIO.
    bool gone(std::chrono::milliseconds bound = std::chrono::seconds(20)) {
        const auto until = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < until) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return true;
            char c;
            ssize_t r = read(fd_, &c, 1);
            if (r == 0 || (r < 0 && errno == EIO)) return true;
        }
        return false;
    }

private:
    int fd_;
};

// A DLE poll, LBSERM with an ENQ, and the clock read.
const Traffic kShort = {{S, "\x10"}, {R, "t"}, {S, seq(chk("3#e")) + "\x05"}, {R, "d"},
                        {S, seq("0#c")}, {R, seq("#c26/12/22/14/14/10")}};

// Plays kShort's PC side on the client up to its last run, and takes every
// answer before it.
void playAllButTheLast(PtyClient &pc) {
    for (size_t i = 0; i + 2 < kShort.size(); i += 2) {
        ASSERT_TRUE(pc.send(kShort[i].second));
        ASSERT_EQ(kShort[i + 1].second, pc.take(kShort[i + 1].second.size()));
    }
}

TEST(ReplayPtyEnd, OverWhenThePcHasTakenTheLastAnswer) {
    Replay replay(dflog::parseLog(libraryLog(kShort)));
    dfsim::ReplayPty pty(replay);
    pty.start();
    PtyClient pc(pty.device());
    ASSERT_TRUE(pc.ok());
    playAllButTheLast(pc);
    ASSERT_TRUE(pc.send(kShort[4].second));
    // the whole log is sent, but the last answer waits in the pty
    EXPECT_FALSE(pty.waitOver(std::chrono::milliseconds(500)));
    EXPECT_TRUE(pty.finished());
    EXPECT_EQ(kShort[5].second, pc.take(kShort[5].second.size()));
    EXPECT_TRUE(pty.waitOver(std::chrono::seconds(10)));
    pollfd p{pty.overFd(), POLLIN, 0};
    EXPECT_EQ(1, poll(&p, 1, 0));
    EXPECT_FALSE(pty.failed());
}

TEST(ReplayPtyEnd, OverAtOnceAtTheFirstDifference) {
    Replay replay(dflog::parseLog(libraryLog(kShort)));
    dfsim::ReplayPty pty(replay);
    std::mutex mu;
    int told = 0;
    pty.onMismatch([&](const std::string &) {
        std::lock_guard<std::mutex> lk(mu);
        ++told;
    });
    pty.start();
    PtyClient pc(pty.device());
    ASSERT_TRUE(pc.ok());
    ASSERT_TRUE(pc.send("\x10"));
    ASSERT_EQ("t", pc.take(1));
    EXPECT_FALSE(pty.over());
    ASSERT_TRUE(pc.send("\x1bP4"));
    EXPECT_TRUE(pty.waitOver(std::chrono::seconds(10)));
    EXPECT_TRUE(pty.failed());
    EXPECT_EQ(3u, replay.mismatch().pcOffset);
    pty.stop();
    std::lock_guard<std::mutex> lk(mu);
    EXPECT_EQ(1, told);
}

// A PC that never takes the last answer does not keep the replay for ever.
TEST(ReplayPtyEnd, AnAnswerNobodyTakesIsGivenUpAfterTheDrainBound) {
    Replay replay(dflog::parseLog(libraryLog(kShort)));
    dfsim::ReplayPty pty(replay);
    pty.start();
    PtyClient pc(pty.device());
    ASSERT_TRUE(pc.ok());
    playAllButTheLast(pc);
    ASSERT_TRUE(pc.send(kShort[4].second));
    EXPECT_TRUE(pty.waitOver(dfsim::ReplayPty::kDrainBound + std::chrono::seconds(20)));
    EXPECT_TRUE(pty.finished());
}

// ---------------------------------------------------------------- with the library

// What the commands of a session gave, the values copied out of gDF.
struct Outcome {
    std::vector<int> results;
    std::vector<std::string> values;
    bool operator==(const Outcome &o) const { return results == o.results && values == o.values; }
};

std::ostream &operator<<(std::ostream &os, const Outcome &o) {
    for (int r : o.results) os << r << " ";
    for (const auto &v : o.values) os << "[" << v << "]";
    return os;
}

const char *const kSaleLine = "Towar1\r1\rA/0.";

// The clock, the type, the cash-register record (its reply carries a
// checksum), a receipt whose sale line the recording printer refuses, and
// its cancellation. With another price the session ends after the sale line.
Outcome session(const char *price = "0.50") {
    Outcome o;
    byte y = 0, m = 0, d = 0, h = 0, mi = 0;
    o.results.push_back(df_LBSENDCK(&y, &m, &d, &h, &mi));
    o.values.push_back(std::to_string(y) + "-" + std::to_string(m) + "-" + std::to_string(d) + " " +
                       std::to_string(h) + ":" + std::to_string(mi));
    char *typ = nullptr, *ver = nullptr;
    o.results.push_back(df_LBIDRQ(&typ, &ver));
    o.values.push_back(std::string(typ ? typ : "?") + " " + (ver ? ver : "?"));
    char *f[32] = {};
    byte n = 0;
    o.results.push_back(df_LBFSTRQ23(32, f, &n));
    std::string fields = std::to_string(n);
    for (int i = 0; i < n && i < 32; ++i) fields += std::string("|") + (f[i] ? f[i] : "");
    o.values.push_back(fields);
    o.results.push_back(df_LBTRSHDR(0));
    o.results.push_back(df_LBTRSLN(1, 0, "Towar1", "1", 'A', price, price, "0"));
    if (std::strcmp(price, "0.50") != 0) return o;
    o.values.push_back(std::to_string(df_GetLastError()));
    o.results.push_back(df_LBTREXITCAN(0));
    return o;
}

class ReplayWithLibrary : public SimTest {
protected:
    // Records a session against the simulator into traffic.txt.
    void record() {
        ASSERT_EQ(0, DfInit(1, 9600, tmp.file("traffic.txt").c_str()));
        sim->failNext("$l", 12);
        recorded = session();
        DfClose();
        ASSERT_EQ((std::vector<int>{0, 0, 0, 0, -10, 0}), recorded.results);
        ASSERT_EQ("12", recorded.values.back());
        std::string error;
        ASSERT_TRUE(dflog::readLogFile(tmp.file("traffic.txt"), log, error)) << error;
        pc = sim->received();
        saleAt = pc.find(kSaleLine);
        ASSERT_NE(std::string::npos, saleAt);
        saleAt += std::strlen(kSaleLine);  // the '5' of the price
    }

    Outcome recorded;
    dflog::Log log;
    std::string pc;  // every byte the library sent
    size_t saleAt = 0;
};

TEST_F(ReplayWithLibrary, AnswersWhatThePrinterSent) {
    record();
    Replay r(log);
    std::string out;
    for (size_t i = 0; i < pc.size(); i += 7) out += r.onPcBytes(pc.substr(i, 7));
    EXPECT_TRUE(r.finished()) << r.report();
    EXPECT_EQ(pc.size(), r.pcOffset());
    EXPECT_EQ(receivedOf(log), logged(out));

    // one byte changed: the sale line's price
    std::string changed = pc;
    changed[saleAt] = '6';
    Replay c(log);
    std::string part = c.onPcBytes(changed);
    ASSERT_TRUE(c.failed());
    EXPECT_EQ(saleAt, c.mismatch().pcOffset);
    EXPECT_EQ('5', c.mismatch().expected);
    EXPECT_EQ('6', c.mismatch().received);
    EXPECT_EQ(pc.size() - saleAt - 1, c.ignored());
    // everything up to the sale line was answered, nothing after it
    EXPECT_EQ(0u, out.find(part));
    EXPECT_EQ(out.find(seq("12#Z")), part.size());
    // the position names the byte in the file
    std::vector<std::string> lines = linesOf(readFile(tmp.file("traffic.txt")));
    ASSERT_LE(c.mismatch().at.line, lines.size());
    EXPECT_EQ('5', lines[c.mismatch().at.line - 1][c.mismatch().at.column - 1]);
    EXPECT_EQ("$lTowar1_1_A/0.", lines[c.mismatch().at.line - 1].substr(c.mismatch().at.column - 16, 15));
}

TEST_F(ReplayWithLibrary, OnAPtyTheSameSessionGetsTheSameResultsAndTraffic) {
    record();
    sim->stop();
    Replay replay(log);
    dfsim::ReplayPty pty(replay);
    pty.start();
    ASSERT_EQ(0, SerSetDevice(1, pty.device().c_str()));
    ASSERT_EQ(0, DfInit(1, 9600, tmp.file("replayed.txt").c_str()));
    Outcome again = session();
    DfClose();
    EXPECT_EQ(recorded, again);
    EXPECT_TRUE(pty.finished()) << pty.report();
    EXPECT_TRUE(pty.waitOver(std::chrono::seconds(10)));
    pty.stop();

    // the same traffic (the logs differ only in a first header: the library
    // remembers the last direction across logs in one process)
    dflog::Log second;
    std::string error;
    ASSERT_TRUE(dflog::readLogFile(tmp.file("replayed.txt"), second, error));
    ASSERT_EQ(log.runs.size(), second.runs.size());
    for (size_t i = 0; i < log.runs.size(); ++i) {
        EXPECT_EQ(log.runs[i].dir, second.runs[i].dir) << i;
        EXPECT_EQ(log.runs[i].bytes, second.runs[i].bytes) << i;
    }
}

TEST_F(ReplayWithLibrary, OnAPtyAnotherSessionIsStoppedAtTheFirstDifferingByte) {
    record();
    sim->stop();
    Replay replay(log);
    dfsim::ReplayPty pty(replay);
    std::mutex mu;
    std::string told;
    pty.onMismatch([&](const std::string &report) {
        std::lock_guard<std::mutex> lk(mu);
        told += report;
    });
    pty.start();
    ASSERT_EQ(0, SerSetDevice(1, pty.device().c_str()));
    ASSERT_EQ(0, DfInit(1, 9600, tmp.file("replayed.txt").c_str()));
    quickTimeouts(1, 1);
    Outcome other;
    {
        StdCapture quiet;  // the on-line wait's prompts
        other = session("0.60");
    }
    DfClose();
    ASSERT_EQ(5u, other.results.size());
    EXPECT_EQ(std::vector<int>(recorded.results.begin(), recorded.results.begin() + 4),
              std::vector<int>(other.results.begin(), other.results.begin() + 4));
    EXPECT_EQ(-1, other.results[4]);  // the replay answered nothing more
    EXPECT_TRUE(pty.failed());
    EXPECT_TRUE(pty.over());
    pty.stop();
    EXPECT_EQ(saleAt, replay.mismatch().pcOffset);
    const std::string first = "replay: byte " + std::to_string(saleAt) + " of the PC differs from the log";
    EXPECT_EQ(0u, replay.report().find(first)) << replay.report();
    std::lock_guard<std::mutex> lk(mu);
    EXPECT_EQ(0u, told.find(first)) << told;
}

// ---------------------------------------------------------------- dfsim --replay

class DfsimReplay : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        ProgramResult help = runProgram({DFSIM_BIN, "--help"});
        if (help.out.find("--replay") == std::string::npos) GTEST_SKIP() << "dfsim has no --replay";
    }
    static std::string deviceOf(Background &p) {
        if (!p.waitOut("\n", std::chrono::seconds(10))) return "";
        std::string out = p.out();
        return out.substr(0, out.find('\n'));
    }
    // Waits for the program to end by itself (signal 0 sends nothing); its
    // status, -1 when it did not end within the bound (it is killed then).
    static int endOf(Background &p, std::chrono::seconds bound = std::chrono::seconds(30)) { return p.stop(0, bound); }
};

const char *const kKeys = "11x021x2x3x4x041x2x3x012x0";

TEST_F(DfsimReplay, ATestProgramRunReplaysWithTheSameResultsAndTraffic) {
    RunResult first = runDftest(sim->device(), tmp.path(), kKeys);
    ASSERT_TRUE(first.exited);
    ASSERT_EQ(0, first.exitCode);

    TempDir again;
    Background replay({DFSIM_BIN, "--replay", tmp.file("LogFile.txt")}, again.path());
    std::string dev = deviceOf(replay);
    ASSERT_FALSE(dev.empty()) << replay.err();
    RunResult second = runDftest(dev, again.path(), kKeys);
    ASSERT_TRUE(second.exited);
    EXPECT_EQ(0, second.exitCode);
    EXPECT_EQ(first.out, second.out);  // the screens, the values read and the echo of the traffic
    EXPECT_EQ(readFile(tmp.file("LogFile.txt")), readFile(again.file("LogFile.txt")));
    EXPECT_EQ(0, endOf(replay)) << replay.err();
    EXPECT_NE(std::string::npos, replay.err().find("sent all")) << replay.err();
}

TEST_F(DfsimReplay, ARunThatSendsSomethingElseIsReportedAtTheFirstDifferingByte) {
    RunResult first = runDftest(sim->device(), tmp.path(), kKeys);
    ASSERT_TRUE(first.exited);
    const std::string pc = sim->received();
    size_t clock = pc.find("\x1bP0#c");
    ASSERT_NE(std::string::npos, clock);

    TempDir again;
    Background replay({DFSIM_BIN, "--replay", tmp.file("LogFile.txt")}, again.path());
    std::string dev = deviceOf(replay);
    ASSERT_FALSE(dev.empty()) << replay.err();
    DftestProcess other(dev, again.path());
    other.send("11x022x");  // the type in place of the clock
    const std::string want = "replay: byte " + std::to_string(clock + 2) + " of the PC differs from the log";
    // the replay ends by itself, while the program still waits for its answer
    EXPECT_EQ(1, endOf(replay)) << replay.err();
    EXPECT_EQ(0u, replay.err().find("replay: " + tmp.file("LogFile.txt"))) << replay.err();
    EXPECT_EQ(1u, occurrences(replay.err(), want)) << replay.err();
    other.kill(SIGKILL);
    other.wait(std::chrono::seconds(10));
}

TEST_F(DfsimReplay, EndsByItselfOnceThePcHasTakenTheLastAnswer) {
    TempDir dir;
    writeFileText(dir.file("log.txt"), libraryLog(kShort));
    Background replay({DFSIM_BIN, "--replay", dir.file("log.txt")}, dir.path());
    std::string dev = deviceOf(replay);
    ASSERT_FALSE(dev.empty()) << replay.err();
    PtyClient pc(dev);
    ASSERT_TRUE(pc.ok());
    playAllButTheLast(pc);
    ASSERT_TRUE(pc.send(kShort[4].second));
    // taken late, the last answer is still there: the pty stays open until it
    // has been taken
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(kShort[5].second, pc.take(kShort[5].second.size()));
    EXPECT_TRUE(pc.gone());
    EXPECT_EQ(0, endOf(replay)) << replay.err();
    EXPECT_NE(std::string::npos, replay.err().find("the PC sent all 18 bytes of the log and got every answer"))
        << replay.err();
}

TEST_F(DfsimReplay, EndsAtOnceAtTheFirstDifference) {
    TempDir dir;
    writeFileText(dir.file("log.txt"), libraryLog(kShort));
    Background replay({DFSIM_BIN, "--replay", dir.file("log.txt")}, dir.path());
    std::string dev = deviceOf(replay);
    ASSERT_FALSE(dev.empty()) << replay.err();
    PtyClient pc(dev);
    ASSERT_TRUE(pc.ok());
    ASSERT_TRUE(pc.send("\x10"));
    ASSERT_EQ("t", pc.take(1));
    ASSERT_TRUE(pc.send("\x1bP4#e"));
    // the PC sees its device go away, not a silent printer
    EXPECT_TRUE(pc.gone());
    EXPECT_EQ(1, endOf(replay)) << replay.err();
    const std::string want = "replay: byte 3 of the PC differs from the log at line 4, column 6";
    EXPECT_EQ(1u, occurrences(replay.err(), want)) << replay.err();
}

}  // namespace
}  // namespace dftest
