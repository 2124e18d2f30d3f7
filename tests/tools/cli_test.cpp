// The command lines of dfsim, dflog, dftest and dfbench: --help on standard
// output with status 0, wrong usage as one line naming the problem and the
// usage line on standard error with status 2, and dftest's --device.
#include <gtest/gtest.h>

#include <cstdlib>

#include "dftest_run.h"
#include "process.h"
#include "support.h"

namespace dftest {
namespace {

#ifdef DFBENCH_BIN
const char *const kDfbench = DFBENCH_BIN;
#else
// A null path makes the case loops below skip the tool.
const char *const kDfbench = nullptr;  // not built (DFLIB_BENCH off)
#endif

struct Tool {
    const char *name;
    const char *bin;
};

const Tool kDfsim{"dfsim", DFSIM_BIN}, kDflog{"dflog", DFLOG_BIN}, kDftest{"dftest", DFTEST_BIN},
    kDfbenchTool{"dfbench", kDfbench};

// DF_COM1 names a device that does not exist while a test runs: a dftest that
// tried to open its port would fail with status 255 instead.
class CommandLine : public ::testing::Test {
protected:
    void SetUp() override {
        // The value is copied because the setenv below may invalidate the pointer getenv returned.
        if (const char *old = std::getenv("DF_COM1")) {
            saved_ = old;
            hadOld_ = true;
        }
        setenv("DF_COM1", tmp_.file("no-such-device").c_str(), 1);
    }
    void TearDown() override {
        // The flag tells a variable that was unset from one that was set but empty, so each is
        // restored as it was.
        if (hadOld_)
            setenv("DF_COM1", saved_.c_str(), 1);
        else
            unsetenv("DF_COM1");
    }
    static ProgramResult run(const Tool &t, std::vector<std::string> args, const std::string &dir = "") {
        // args is a copy, so the program's path can go in front without changing the caller's
        // case.
        args.insert(args.begin(), t.bin);
        return runProgram(args, dir, std::chrono::seconds(30));
    }

    TempDir tmp_;

private:
    std::string saved_;
    bool hadOld_ = false;
};

TEST_F(CommandLine, HelpGoesToStandardOutput) {
    struct Case {
        Tool tool;
        std::vector<std::string> args;
        std::vector<std::string> shown;  // in this order
    };
    const Case cases[] = {
        {kDfsim, {"--help"}, {"--link PATH", "--tcp [HOST:]PORT", "--replay LOG", "faults:", "--offline N",
                              "--fail IDENT:ERRNO", "--no-error-report", "docs/dfsim.md"}},
        {kDflog, {"--help"}, {"LOG", "--failures", "Exit status"}},
        {kDflog, {"-h"}, {"--failures"}},
        {kDftest, {"--help"}, {"--device DEV", "DF_COM1"}},
        {kDftest, {"--device", "x", "--help"}, {"--device DEV"}},
        {kDfbenchTool, {"--help"}, {"--quick", "--json", "--only NAME"}},
    };
    for (const Case &c : cases) {
        if (!c.tool.bin) continue;
        SCOPED_TRACE(std::string(c.tool.name) + " " + c.args[0]);
        // The tool runs in the temporary directory, so a file it made under a relative name would
        // go away with the test.
        ProgramResult r = run(c.tool, c.args, tmp_.path());
        EXPECT_EQ(0, r.status) << r.err;
        // Position 0 means the usage line opens the output, with nothing printed before it.
        EXPECT_EQ(0u, r.out.find(std::string("usage: ") + c.tool.name)) << r.out;
        EXPECT_TRUE(inOrder(r.out, c.shown)) << r.out;
        EXPECT_EQ("", r.err);
    }
}

TEST_F(CommandLine, WrongUsageIsOneLineAndTheUsage) {
    struct Case {
        Tool tool;
        std::vector<std::string> args;
        const char *named;  // what the first line names
    };
    // Each case goes wrong in one way, and its text shows which argument must get the blame. With
    // --fail, 'c:7' is itself refused, while '#c:7' passes and the complaint moves on to the stray
    // 'extra'. 70000 is above 65535, the highest TCP port. An empty value must still be shown, as
    // a pair of quotes.
    const Case cases[] = {
        {kDfsim, {"--bogus"}, "--bogus"},
        {kDfsim, {"--baud"}, "--baud"},
        {kDfsim, {"--baud", "fast"}, "'fast'"},
        {kDfsim, {"--offline", "-1"}, "'-1'"},
        {kDfsim, {"--fail", "c:7"}, "--fail: 'c:7'"},
        {kDfsim, {"--fail", "#c:7", "extra"}, "extra"},
        {kDfsim, {"--tcp", "70000"}, "--tcp: '70000'"},
        {kDfsim, {"--tcp", "0", "--link", "printer"}, "--link names a pty"},
        {kDflog, {}, "no LOG given"},
        {kDflog, {"--bogus", "log.txt"}, "--bogus"},
        {kDflog, {"a.txt", "b.txt"}, "one log at a time"},
        {kDftest, {"--bogus"}, "--bogus"},
        {kDftest, {"--device"}, "--device"},
        {kDftest, {"--device", ""}, "--device: ''"},
        {kDftest, {"menu"}, "menu"},
        {kDfbenchTool, {"--bogus"}, "--bogus"},
        {kDfbenchTool, {"--only"}, "--only"},
        {kDfbenchTool, {"--only", "nothing"}, "--only: 'nothing'"},
    };
    for (const Case &c : cases) {
        if (!c.tool.bin) continue;
        std::string call = c.tool.name;
        // Quotes keep an empty argument visible in the trace: dftest '--device' ''.
        for (const std::string &a : c.args) call += " '" + a + "'";
        SCOPED_TRACE(call);
        ProgramResult r = run(c.tool, c.args, tmp_.path());
        EXPECT_EQ(2, r.status);
        EXPECT_EQ("", r.out);
        std::vector<std::string> lines = linesOf(r.err);
        // This one has to be an ASSERT, since lines[0] is read below and would not exist for an
        // empty error output.
        ASSERT_GE(lines.size(), 1u) << r.err;
        EXPECT_LE(lines.size(), 2u) << r.err;
        EXPECT_EQ(0u, lines[0].find(std::string(c.tool.name) + ": ")) << lines[0];
        EXPECT_NE(std::string::npos, lines[0].find(c.named)) << lines[0];
        // The usage line may be absent, but a second line can be nothing else.
        if (lines.size() == 2) {
            EXPECT_EQ(0u, lines[1].find(std::string("usage: ") + c.tool.name)) << lines[1];
        }
    }
}

// Adds nothing to the simulator fixture; it gives these tests a suite name of their own.
class DftestDevice : public SimTest {};

// --device wins over DF_COM1; without it DF_COM1 is the port's device.
TEST_F(DftestDevice, ChoosesThePortsDevice) {
    const char *old = std::getenv("DF_COM1");
    // Copied before the first setenv, which may invalidate old; afterwards old serves only to tell
    // whether the variable was set.
    const std::string saved = old ? old : "";
    setenv("DF_COM1", tmp.file("no-such-device").c_str(), 1);

    // DF_COM1 names a missing device during this run, so a status of 0 shows that the option was
    // used. The next run keeps the same variable and drops the option, which must make it fail.
    ProgramResult chosen = runProgram({DFTEST_BIN, "--device", sim->device()}, tmp.path());
    ProgramResult env = runProgram({DFTEST_BIN}, tmp.path());
    // The third run has no option either; now the variable leads to the simulator, so success
    // shows that it is read.
    setenv("DF_COM1", sim->device().c_str(), 1);
    ProgramResult fromEnv = runProgram({DFTEST_BIN}, tmp.path());
    if (old)
        setenv("DF_COM1", saved.c_str(), 1);
    else
        unsetenv("DF_COM1");

    // the input ends at once: the main menu, then the link is closed
    EXPECT_EQ(0, chosen.status) << chosen.err;
    // Reaching the main menu shows that the program got past opening its port, which a look at the
    // status alone would not tell.
    EXPECT_NE(std::string::npos, chosen.out.find(kMainMenu)) << chosen.out;
    EXPECT_EQ(255, env.status);
    // The failed start is looked for on standard output, where the program's menus go too, and not
    // on standard error.
    EXPECT_NE(std::string::npos, env.out.find("Blad: DfInit")) << env.out;
    EXPECT_EQ(0, fromEnv.status) << fromEnv.err;
}

}  // namespace
}  // namespace dftest
