// dfsim as a program: its device line, --link, the fault options, the end on
// a signal, and a state file that survives being killed at any moment.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "model.h"
#include "program.h"
#include "pc.h"

using namespace simtest;

namespace {

// dfsim run with arguments, its standard output on a pipe.
struct Program : dftest::ChildProgram {
    // The tests read the first line of output with line(): it is the device path when the program
    // started, and "" when it refused to.
    explicit Program(const std::vector<std::string> &args) : ChildProgram(DFSIM_BIN, args) {}
    int end(int sig = SIGTERM) { return ChildProgram::end(sig); }
};

}  // namespace

TEST(Program, HelpDescribesEveryOption) {
    Program p({"--help"});
    // The output is read to its end before the wait, so the program cannot be stuck on a full pipe
    // while the test waits for it.
    std::string help = p.rest();
    EXPECT_EQ(0, p.wait());
    for (const char *opt : {"--link", "--baud", "--paper", "--state", "--print-speed", "--verbose",
                            "--offline", "--paper-out", "--malfunction", "--silent-after", "--fail",
                            "--bad-checksum", "--garbage", "--no-error-report", "--help"})
        EXPECT_NE(std::string::npos, help.find(opt)) << opt;
}

TEST(Program, BadOptionsAreRefused) {
    // In turn: an unknown option, a missing value, a value that is no number, a failure without
    // its error number, one without the '#', a negative count, and a command without its '#'.
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {"--bogus"}, {"--baud"}, {"--baud", "fast"}, {"--fail", "#c"}, {"--fail", "c:7"},
             {"--offline", "-1"}, {"--bad-checksum", "s"}}) {
        SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
        Program p(args);
        EXPECT_EQ("", p.line());
        // Status 2 stands for a bad command line; a link that cannot be made gives 1 in the test
        // further down.
        EXPECT_EQ(2, p.wait());
    }
}

TEST(Program, PrintsTheDeviceAndEndsOnASignal) {
    for (int sig : {SIGTERM, SIGINT}) {
        Program p({});
        std::string dev = p.line();
        // rfind from position 0 can match only at the very start, so this tests a prefix.
        ASSERT_EQ(0, dev.rfind("/dev/pts/", 0)) << dev;
        Pc pc(dev);
        EXPECT_EQ(0x74, pc.status(DLE));
        EXPECT_EQ(0x64, pc.status(ENQ));
        EXPECT_EQ(0, p.end(sig));
    }
}

TEST(Program, LinkIsMadeUsedAndRemoved) {
    Scratch dir;
    const std::string link = dir.file("printer");
    // a link left by an earlier run (into /dev/pts) is replaced
    ASSERT_EQ(0, symlink("/dev/pts/999999", link.c_str()));
    Program p({"--link", link});
    std::string dev = p.line();
    // read_symlink returns the target as it is stored in the link, so it must equal the printed
    // path to the letter.
    ASSERT_EQ(dev, std::filesystem::read_symlink(link).string());
    Pc pc(link);
    EXPECT_EQ(0x74, pc.status(DLE));
    EXPECT_EQ(0, p.end());
    EXPECT_FALSE(std::filesystem::is_symlink(link));
}

TEST(Program, LinkNeverReplacesAFileOfSomeoneElse) {
    Scratch dir;
    const std::string file = dir.file("plain"), other = dir.file("other");
    std::ofstream(file) << "keep me";
    ASSERT_EQ(0, symlink(file.c_str(), other.c_str()));
    // A plain file and a link to one are both refused: what decides is where a link points, not
    // just that it is a link.
    for (const std::string &path : {file, other}) {
        Program p({"--link", path});
        EXPECT_EQ("", p.line());
        EXPECT_EQ(1, p.wait());
    }
    EXPECT_EQ("keep me", slurp(file));
    EXPECT_EQ(file, std::filesystem::read_symlink(other).string());
}

TEST(Program, FaultOptions) {
    {
        // The two faults are used up one after the other by the DLE queries below: two answers of
        // 0x70 for --offline, one of 0x72 for --paper-out, then the usual 0x74.
        Program p({"--offline", "2", "--paper-out", "1", "--fail", "#c:7", "--bad-checksum", "#s"});
        Pc pc(p.line());
        EXPECT_EQ(0x70, pc.status(DLE));
        EXPECT_EQ(0x70, pc.status(DLE));
        EXPECT_EQ(0x72, pc.status(DLE));
        EXPECT_EQ(0x74, pc.status(DLE));
        pc.command("3#e");
        EXPECT_EQ(0x64, pc.status(ENQ));
        EXPECT_EQ(std::vector<std::string>{"7#Z"}, pc.exchange("0#c", false));
        // Asked twice, because --fail holds for every such command and not just the first.
        EXPECT_EQ(std::vector<std::string>{"7#Z"}, pc.exchange("0#c", false));
        std::vector<std::string> a = pc.exchange("23#s", false);
        ASSERT_EQ(2u, a.size());
        // The last two characters are the checksum: computing it afresh over the rest must give
        // something else.
        EXPECT_NE(dfsim::withChecksum(a[0].substr(0, a[0].size() - 2)), a[0]);
    }
    {
        // The backslashes are doubled, so the program gets the escapes as text and has to decode
        // them itself.
        Program p({"--malfunction", "--garbage", "\\r12AB\\xF0", "--silent-after", "2"});
        Pc pc(p.line());
        pc.send(std::string(1, DLE));
        // drain() is used since status() would return the first garbage byte, and exchange() would
        // drop whatever lies outside a frame.
        EXPECT_EQ("\r12AB\xF0\x71", pc.drain());
        pc.command("3#e");
        pc.send(std::string(1, ENQ));
        EXPECT_EQ("\r12AB\xF0\x64", pc.drain());
        pc.command("1#l");  // the second command is still answered, then nothing
        EXPECT_EQ("\r12AB\xF0" + seq("0#Z", false), pc.drain());
        pc.send(std::string(1, ENQ));
        EXPECT_EQ("", pc.drain(300ms));
    }
    {
        Program p({"--no-error-report"});
        Pc pc(p.line());
        pc.command("3#e");
        EXPECT_EQ(0x64, pc.status(ENQ));
        // No first byte within 300 ms makes exchange() return an empty list, so silence is what
        // passes here.
        EXPECT_TRUE(pc.exchange("1#l", true, 300ms).empty());
    }
}

TEST(Program, PaperToStandardOutput) {
    Program p({"--paper", "-"});
    Pc pc(p.line());
    pc.command("2#l");
    pc.command(" 2$dHello", false);
    // The answer to ENQ shows that the commands before it were carried out, so ending the program
    // now cannot cut them off.
    ASSERT_EQ(0x64, pc.status(ENQ));
    EXPECT_EQ(0, p.end());
    // line() has already taken the device path, so only the paper is left: two line feeds, then
    // the display text.
    EXPECT_EQ("\n\n[display] Hello\n", p.rest());
}

TEST(Program, StateSurvivesBeingKilledAtAnyMoment) {
    Scratch dir;
    const std::string state = dir.file("state");
    // The seed fixes the delays, though the point each kill hits still depends on scheduling.
    std::mt19937 rnd(12345);
    size_t records = 0;
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        Program p({"--state", state});
        Pc pc(p.line());
        // commands that write the state, as fast as the printer takes them
        pc.command("0$h");
        pc.command("1;0$lTowar1\r1\rA/1.00/1.00/");
        pc.command("1;0$eKAS\r1.00/1.00/");
        pc.command("#r");
        for (int i = 0; i < 20; ++i) pc.command("0#i1.00/");
        // No answer is awaited, so after 0 to 14 ms the kill may fall between two commands or
        // inside a write of the state.
        std::this_thread::sleep_for(std::chrono::milliseconds(rnd() % 15));
        EXPECT_EQ(-1, p.end(SIGKILL));
        dfsim::Options opt;
        opt.stateFile = state;
        std::unique_ptr<dfsim::Simulator> s;
        // A damaged file makes the constructor throw, so getting through it proves that the file
        // is whole.
        ASSERT_NO_THROW(s.reset(new dfsim::Simulator(opt)));
        size_t now = s->model().fiscalMemory().size();
        // Every daily report that got through adds a fiscal record and none is ever taken away, so
        // the count may stay the same but not fall.
        EXPECT_GE(now, records);  // never an older state than before
        records = now;
    }
}
