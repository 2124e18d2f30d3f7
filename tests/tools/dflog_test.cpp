// The dflog program: its arguments, the failure filter, and a log of a whole
// test-program run.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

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
    EXPECT_EQ("! 5:4      <- error report \"12#Z\"  -- error 12; after LBTRSLN\n"
              "2 sequences sent, 1 failure\n",
              failures.out);
    ProgramResult stdinRead = runProgram({"/bin/sh", "-c", std::string(DFLOG_BIN) + " --failures - < " + bad});
    EXPECT_EQ(failures.out, stdinRead.out);

    // a cut log is read with a note
    writeFile(bad, libraryLog({{S, "\x10"}}, S, false));
    ProgramResult cut = dflog({bad});
    EXPECT_EQ(0, cut.status);
    EXPECT_EQ(0u, cut.out.find("note: no end line"));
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

TEST_F(DflogRun, RefusedSaleLineShowsAsFailure) {
    sim->failNext("$l", 12);
    RunResult run = runDftest(sim->device(), tmp.path(), "42x00");
    ASSERT_TRUE(run.exited);
    ProgramResult r = dflog({"--failures", tmp.file("LogFile.txt")});
    EXPECT_EQ(1, r.status);
    std::vector<std::string> lines = linesOf(r.out);
    ASSERT_EQ(2u, lines.size()) << r.out;
    EXPECT_NE(std::string::npos, lines[0].find("error report \"12#Z\"  -- error 12; after LBTRSLN")) << lines[0];
    // and the cancellation that followed it is there by name
    EXPECT_NE(std::string::npos, dflog({tmp.file("LogFile.txt")}).out.find("-> LBTREXITCAN \"0$e\""));
}

}  // namespace
}  // namespace dftest
