// The dflog program: its arguments, the failure filter, inputs it cannot
// read, a large log in little memory, and a log of a whole test-program run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <thread>

#include "dftest_run.h"
#include "logs.h"
#include "process.h"
#include "support.h"

namespace dftest {
namespace {

ProgramResult dflog(const std::vector<std::string> &args) {
    std::vector<std::string> argv{DFLOG_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProgram(argv);
}

void writeFile(const std::string &path, const std::string &content) {
    std::ofstream f(path, std::ios::binary);
    f << content;
}

// The texts' bytes from 0x80 as \xNN, or with --encoding as the letters of
// the printer's code page (a byte the page has no letter for stays \xNN).
TEST(DflogProgram, EncodingShowsTheTextsInThePrintersCodePage) {
    TempDir tmp;
    const std::string log = tmp.file("log.txt");
    // "Żubrówka" in Mazovia, and 0x81, which CP1250 has no letter for
    writeFile(log, libraryLog({{S, seq(chk("1;0$l\xA1ubr\xA2wka\x81\r1\rA/0.50/0.50/"))}}));
    struct Case {
        std::vector<std::string> args;
        const char *shows;
    } cases[] = {
        {{log}, "\"1;0$l\\xA1ubr\\xA2wka\\x81_1_A/0.50/0.50/\""},
        {{"--encoding", "mazovia", log}, "\"1;0$lŻubrówkaü_1_A/0.50/0.50/\""},
        {{"--encoding", "cp1250", log}, "\"1;0$lˇubr˘wka\\x81_1_A/0.50/0.50/\""},
    };
    for (const Case &c : cases) {
        ProgramResult r = dflog(c.args);
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_NE(std::string::npos, r.out.find(c.shows)) << r.out;
    }
    ProgramResult bad = dflog({"--encoding", "utf-8", log});
    EXPECT_EQ(2, bad.status);
    EXPECT_NE(std::string::npos, bad.err.find("'utf-8' is not one of mazovia, cp852, cp1250, iso8859-2, ascii"))
        << bad.err;
}

TEST(DflogProgram, HelpAndBadArguments) {
    ProgramResult help = dflog({"--help"});
    EXPECT_EQ(0, help.status);
    EXPECT_NE(std::string::npos, help.out.find("usage: dflog"));
    EXPECT_NE(std::string::npos, help.out.find("--failures"));

    TempDir tmp;
    struct Case {
        std::vector<std::string> args;
        const char *err;
    };
    const Case cases[] = {
        {{}, "no LOG given"},
        {{"--bogus", "x"}, "not expected: --bogus"},
        {{tmp.file("absent.txt")}, "cannot open"},
        {{"a", "b"}, "one log at a time"},
    };
    for (const Case &c : cases) {
        ProgramResult r = dflog(c.args);
        EXPECT_EQ(2, r.status) << c.err;
        EXPECT_NE(std::string::npos, r.err.find(c.err)) << r.err;
    }
}

TEST(DflogProgram, PrintsEverythingOrOnlyTheFailures) {
    TempDir tmp;
    const std::string good = tmp.file("good.txt"), bad = tmp.file("bad.txt");
    writeFile(good, libraryLog({{S, "\x10"}, {R, "t"}, {S, seq(chk("3#e")) + "\x05"}, {R, "d"}}));
    writeFile(bad, libraryLog({{S, "\x10"}, {R, "t"}, {S, seq(chk("1;0$lTowar1\r1\rA/0.50/0.50/"))},
                               {R, seq("12#Z")}, {S, seq(chk("0$e"))}, {R, seq("0#Z")}}));

    ProgramResult all = dflog({good});
    EXPECT_EQ(0, all.status);
    EXPECT_EQ("  2:1      -> DLE  -- on-line query\n"
              "  3:4      <- DLE status 0x74  -- on line\n"
              "  4:4      -> LBSERM \"3#e\"  -- checksum 8A right\n"
              "  4:13     -> ENQ  -- status query\n"
              "  5:4      <- ENQ status 0x64  -- command executed, no transaction; after LBSERM\n"
              "1 sequence sent, 0 failures\n",
              all.out);
    ProgramResult none = dflog({"--failures", good});
    EXPECT_EQ(0, none.status);
    EXPECT_EQ("1 sequence sent, 0 failures\n", none.out);

    ProgramResult failures = dflog({"--failures", bad});
    EXPECT_EQ(1, failures.status);
    EXPECT_EQ("! 5:4      <- error report \"12#Z\"  -- error 12 (simulator: the discount leaves nothing to pay, or is "
              "100 % or more); after LBTRSLN\n"
              "2 sequences sent, 1 failure\n",
              failures.out);
    ProgramResult stdinRead = runProgram({"/bin/sh", "-c", std::string(DFLOG_BIN) + " --failures - < " + bad});
    EXPECT_EQ(failures.out, stdinRead.out);
    ProgramResult piped = runProgram({"/bin/sh", "-c", "cat " + bad + " | " + DFLOG_BIN + " --failures -"});
    EXPECT_EQ(failures.out, piped.out);

    // a cut log is read with a note
    writeFile(bad, libraryLog({{S, "\x10"}}, S, false));
    ProgramResult cut = dflog({bad});
    EXPECT_EQ(0, cut.status);
    EXPECT_EQ(0u, cut.out.find("note: no end line"));
}

// Neither dflog nor the replay reads a directory or a file it may not read:
// one line that names the file and the reason, and status 2.
TEST(DflogProgram, UnreadableLogIsOneErrorLine) {
    TempDir tmp;
    const std::string locked = tmp.file("locked.txt");
    writeFile(locked, libraryLog({{S, "\x10"}, {R, "t"}}));
    ASSERT_EQ(0, chmod(locked.c_str(), 0));
    struct Case {
        std::string path, reason;
        bool applies;
    };
    const Case cases[] = {
        {tmp.path(), "cannot read " + tmp.path() + ": " + std::strerror(EISDIR), true},
        // root reads it all the same
        {locked, "cannot open " + locked + ": " + std::strerror(EACCES), geteuid() != 0},
        // opens, but no byte of it can be read (nothing is mapped at address 0)
        {"/proc/self/mem", "cannot read /proc/self/mem: " + std::string(std::strerror(EIO)),
         access("/proc/self/mem", R_OK) == 0},
    };
    for (const Case &c : cases) {
        if (!c.applies) continue;
        SCOPED_TRACE(c.path);
        ProgramResult r = dflog({c.path});
        EXPECT_EQ(2, r.status);
        EXPECT_EQ("", r.out);
        EXPECT_EQ("dflog: " + c.reason + "\n", r.err);
        ProgramResult replay = runProgram({DFSIM_BIN, "--replay", c.path}, "", std::chrono::seconds(20));
        EXPECT_EQ(2, replay.status);
        EXPECT_EQ("", replay.out);
        EXPECT_EQ("dfsim: " + c.reason + "\n", replay.err);
    }
}

// What is not a log file: a device that never ends, a FIFO that nobody
// writes, standard input that never ends or never comes. A path is read only
// when it is a regular file (it is opened without blocking and looked at
// first); standard input is a stream, kept to a bound; and the programs end
// on SIGTERM and SIGINT while they wait for it.
TEST(DflogProgram, InputsThatAreNoFileAreRefusedOrBoundedAndASignalEndsTheWait) {
    TempDir tmp;
    const std::string fifo = tmp.file("fifo");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    struct Case {
        std::string path, kind;
    };
    for (const Case &c : {Case{"/dev/zero", "a character device"}, Case{fifo, "a FIFO"}}) {
        SCOPED_TRACE(c.path);
        const std::string reason = "cannot read " + c.path + ": not a regular file (" + c.kind +
                                   "); a log is read from a file, or from standard input ('-')\n";
        ProgramResult r = runProgram({DFLOG_BIN, c.path}, "", std::chrono::seconds(20));
        EXPECT_EQ(2, r.status);
        EXPECT_EQ("dflog: " + reason, r.err);
        ProgramResult replay = runProgram({DFSIM_BIN, "--replay", c.path}, "", std::chrono::seconds(20));
        EXPECT_EQ(2, replay.status);
        EXPECT_EQ("", replay.out);
        EXPECT_EQ("dfsim: " + reason, replay.err);
    }
    ProgramResult state = runProgram({DFSIM_BIN, "--state", fifo}, "", std::chrono::seconds(20));
    EXPECT_EQ(1, state.status);
    EXPECT_NE(std::string::npos, state.err.find("the state file " + fifo + " is not a regular file")) << state.err;

    // an endless standard input: dflog keeps at most 64 MiB of it (for its
    // second reading), dfsim's replay as much in memory
    ProgramResult zeros = runProgram({"/bin/sh", "-c", std::string("exec ") + DFLOG_BIN + " - < /dev/zero"}, "",
                                     std::chrono::seconds(60));
    EXPECT_EQ(2, zeros.status);
    EXPECT_NE(std::string::npos, zeros.err.find("standard input: a stream of more than 64 MiB")) << zeros.err;
    ProgramResult replayZeros = runProgram(
        {"/bin/sh", "-c", std::string("exec ") + DFSIM_BIN + " --replay - < /dev/zero"}, "", std::chrono::seconds(60));
    EXPECT_EQ(2, replayZeros.status);
    EXPECT_NE(std::string::npos, replayZeros.err.find("larger than 64 MiB")) << replayZeros.err;

    // standard input that never comes: each program ends on the signal
    const int writer = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);  // keeps the FIFO open, writes nothing
    ASSERT_GE(writer, 0);
    for (int sig : {SIGTERM, SIGINT}) {
        for (const std::string &program : {std::string(DFLOG_BIN) + " -", std::string(DFSIM_BIN) + " --replay -"}) {
            SCOPED_TRACE(program + " " + std::to_string(sig));
            Background b({"/bin/sh", "-c", "exec " + program + " < " + fifo}, tmp.path());
            std::this_thread::sleep_for(std::chrono::milliseconds(300));  // inside its read
            const int status = b.stop(sig, std::chrono::seconds(10));
            EXPECT_NE(-1, status) << "it did not end";
        }
    }
    close(writer);
}

// Exit status and peak resident memory (kB) of a program run with its
// standard output into a file.
struct Measured {
    int status = -1;  // -1: it hung and was killed
    long maxRssKb = 0;
};

Measured runMeasured(const std::vector<std::string> &argv, const std::string &out, std::chrono::seconds bound) {
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    Measured m;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in, 0);
        dup2(o, 1);
        execv(args[0], args.data());
        _exit(127);
    }
    close(o);
    close(in);
    if (pid < 0) return m;
    const auto until = std::chrono::steady_clock::now() + bound;
    for (;;) {
        int ws = 0;
        rusage ru{};
        pid_t r = wait4(pid, &ws, WNOHANG, &ru);
        if (r == pid) {
            m.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
            m.maxRssKb = ru.ru_maxrss;
            return m;
        }
        if (r < 0 || std::chrono::steady_clock::now() >= until) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return m;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// A 40 MB log of ordinary exchanges, then a "sequence" of 8 MB that never
// ends: read as a stream, in a few MB, whatever the size of the file.
TEST(DflogProgram, LargeLogIsReadInBoundedMemory) {
    TempDir tmp;
    const std::string path = tmp.file("large.txt");
    const Traffic exchange = {{S, "\x10"}, {R, "t"}, {S, seq(chk("1;0$lTowar1\r1\rA/0.50/0.50/"))}, {R, seq("0#Z")},
                              {S, "\x05"}, {R, "d"}, {S, seq("23#s")}, {R, seq(chk("23#X0/1/0/3")) + seq("0#Z")}};
    // after a received byte: begins with a header, ends with received bytes
    const std::string block = libraryLog(exchange, R, false).substr(std::strlen(dflog::kStartLine));
    const size_t blocks = (40u << 20) / block.size();
    const std::string endless(8u << 20, 'a');
    size_t line = 1, column = 0;  // of the endless sequence's ESC
    {
        std::ofstream f(path, std::ios::binary);
        f << dflog::kStartLine;
        for (size_t i = 0; i < blocks; ++i) f << block;
        f << "\n<< \x1bP" << endless;
        ASSERT_TRUE(f.good());
        line = 2 + blocks * static_cast<size_t>(std::count(block.begin(), block.end(), '\n')) + 1;
        column = 4;
    }
    Measured m = runMeasured({DFLOG_BIN, "--failures", path}, tmp.file("out"), std::chrono::seconds(100));
    ASSERT_NE(-1, m.status) << "dflog did not end";
    EXPECT_EQ(1, m.status);
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer's shadow memory and quarantine are no measure of dflog's
    (void)m.maxRssKb;
#else
    EXPECT_LT(m.maxRssKb, 64 * 1024) << "dflog took " << m.maxRssKb << " kB";
#endif
    std::vector<std::string> lines = linesOf(readFile(tmp.file("out")));
    ASSERT_EQ(3u, lines.size());
    EXPECT_EQ(0u, lines[0].find("note: no end line"));
    EXPECT_EQ("! " + std::to_string(line) + ":" + std::to_string(column), lines[1].substr(0, lines[1].find(' ', 2)));
    EXPECT_NE(std::string::npos, lines[1].find("-> broken sequence \"aaaa")) << lines[1];
    EXPECT_NE(std::string::npos,
              lines[1].find("cut off by the end of the log; longer than 65536 characters (" +
                            std::to_string(endless.size()) + "): dropped"))
        << lines[1];
    EXPECT_EQ(std::to_string(2 * blocks) + " sequences sent, 1 failure", lines[2]);
}

class DflogRun : public SimTest {};

// A run of the test program through all its menus: every command appears by
// name with its checksum verdict.
TEST_F(DflogRun, TestProgramLogNamesEveryCommand) {
    RunResult run = runDftest(sim->device(), tmp.path(), "11x021x2x3x4x041x2x3x031x2x3x012x0");
    ASSERT_TRUE(run.exited);
    ASSERT_EQ(0, run.exitCode);
    ProgramResult r = dflog({tmp.file("LogFile.txt")});
    EXPECT_EQ(0, r.status) << r.out;

    std::set<std::string> names;
    size_t sequences = 0;
    for (const std::string &line : linesOf(r.out)) {
        size_t q = line.find(" \"");
        if (line.find(" -> ") == std::string::npos || q == std::string::npos) continue;
        ++sequences;
        std::string name = line.substr(line.find(" -> ") + 4, q - line.find(" -> ") - 4);
        EXPECT_NE("unknown command", name) << line;
        names.insert(name);
        bool verdict = line.find("-- checksum ") != std::string::npos && line.find(" right") != std::string::npos;
        verdict = verdict || line.find("-- no checksum") != std::string::npos;
        EXPECT_TRUE(verdict) << line;
    }
    EXPECT_EQ(sim->texts().size(), sequences);
    for (const char *n : {"LBSERM", "LBLOGIN", "LBLOGOUT", "LBSENDCK", "LBIDRQ", "LBFSTRQ 23", "LBFSTRQ 26",
                          "LBFSTRQ 27", "LBTRSHDR", "LBTRSLN", "LBTRXEND", "LBDEP", "LBTREXIT", "LBCSHREP1",
                          "LBCSHREP", "LBDAYREP"})
        EXPECT_EQ(1u, names.count(n)) << n;
    EXPECT_NE(std::string::npos, r.out.find("sequences sent, 0 failures"));
}

// The number the simulator refuses with is the one whose meaning dflog shows.
TEST_F(DflogRun, RefusalOfTheModelShowsItsMeaning) {
    ASSERT_EQ(0, DfInit(1, 9600, tmp.file("traffic.txt").c_str()));
    EXPECT_EQ(0, df_LBTRSHDR(0));
    EXPECT_NE(0, df_LBTRSLN(1, 0, "Towar1", "1", 'A', "0.50", "0.60", "0"));  // gross is not 1 x 0.50
    DfClose();
    ProgramResult r = dflog({"--failures", tmp.file("traffic.txt")});
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.out.find("<- error report \"7#Z\"  -- error 7 (simulator: gross is not quantity x "
                                            "price); after LBTRSLN\n"))
        << r.out;
}

TEST_F(DflogRun, RefusedSaleLineShowsAsFailure) {
    sim->failNext("$l", 12);
    RunResult run = runDftest(sim->device(), tmp.path(), "42x00");
    ASSERT_TRUE(run.exited);
    ProgramResult r = dflog({"--failures", tmp.file("LogFile.txt")});
    EXPECT_EQ(1, r.status);
    std::vector<std::string> lines = linesOf(r.out);
    ASSERT_EQ(2u, lines.size()) << r.out;
    EXPECT_NE(std::string::npos, lines[0].find("error report \"12#Z\"  -- error 12 (simulator: ")) << lines[0];
    EXPECT_NE(std::string::npos, lines[0].find("); after LBTRSLN")) << lines[0];
    // and the cancellation that followed it is there by name
    EXPECT_NE(std::string::npos, dflog({tmp.file("LogFile.txt")}).out.find("-> LBTREXITCAN \"0$e\""));
}

}  // namespace
}  // namespace dftest
