// The simulated printer as a network serial server: one connection at a
// time, a dropped connection and refused ones, the addresses it takes, and
// `dfsim --tcp` as a program.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "program.h"
#include "sim.h"
#include "tcp_peer.h"

namespace {

using namespace std::chrono_literals;
using nettest::Client;

// The printer answers these two differently, 0x64 to ENQ and 0x74 to DLE when on line, so a test
// can tell which request an answer belongs to.
constexpr char ENQ = 0x05, DLE = 0x10;

dfsim::Options listenOn(const std::string &listen) {
    dfsim::Options o;
    o.tcpListen = listen;
    return o;
}

struct TcpPrinter {
    // Port 0 lets the system pick a free port, so tests do not collide. The real number is known
    // only once the simulator listens, and port() reads it back from the device name.
    explicit TcpPrinter(const dfsim::Options &opt = listenOn("0")) : sim(opt) { sim.start(); }
    int port() const { return nettest::portOf(sim.device()); }
    dfsim::Simulator sim;
};

TEST(SimOverTcp, AnswersOneConnectionAtATime) {
    TcpPrinter p;
    ASSERT_GT(p.port(), 0) << p.sim.device();
    // Held by pointer so that the connection can be closed in the middle of the test.
    auto first = std::make_unique<Client>(p.port());
    first->send(std::string(1, ENQ));
    EXPECT_EQ(0x64, first->byte());

    // a second PC gets through to the port, but not to the printer
    Client second(p.port());
    second.send(std::string(1, DLE));
    // -1 means that no byte came in time while the connection stays up; an ended connection gives
    // -2.
    EXPECT_EQ(-1, second.byte(300ms));
    first->send(std::string(1, DLE));
    EXPECT_EQ(0x74, first->byte());

    first.reset();
    // The DLE sent earlier was kept by the connection while it waited, so it is answered now
    // without being sent again.
    EXPECT_EQ(0x74, second.byte()) << "the waiting connection was not taken when the first ended";
    // The record runs across connections in the order the printer read them: the second PC's DLE
    // comes last, although it was sent before the first PC's.
    EXPECT_EQ(std::string({ENQ, DLE, DLE}), p.sim.received());
}

TEST(SimOverTcp, DroppedConnectionEndsAndRefusingRefuses) {
    TcpPrinter p;
    const std::string device = p.sim.device();
    Client pc(p.port());
    pc.send(std::string(1, ENQ));
    // An answer proves that the printer has taken this connection, so the drop below really hits
    // it.
    ASSERT_EQ(0x64, pc.byte());

    p.sim.dropConnection();
    EXPECT_EQ(-2, pc.byte()) << "the PC did not see the end";

    p.sim.refuseConnections(true);
    EXPECT_TRUE(nettest::refused(p.port()));
    EXPECT_TRUE(nettest::refused(p.port())) << "refusing lasts";
    p.sim.refuseConnections(false);
    // The address must survive the refusing, or a PC set to this device could not reconnect.
    EXPECT_EQ(device, p.sim.device());
    Client again(p.port());
    again.send(std::string(1, DLE));
    EXPECT_EQ(0x74, again.byte());
}

// What the printer had not yet sent to a connection that was dropped does
// not reach the next one.
TEST(SimOverTcp, NextConnectionGetsNothingOfTheLast) {
    dfsim::Options opt = listenOn("0");
    opt.baud = 100;  // ten characters a second: the answers queue up
    TcpPrinter p(opt);
    Client pc(p.port());
    // Five answers of 0x64 are due at a tenth of a second each. Once the first has arrived, the
    // drop catches the others still queued.
    pc.send(std::string(5, ENQ));
    ASSERT_EQ(0x64, pc.byte());
    p.sim.dropConnection();
    Client next(p.port());
    next.send(std::string(1, DLE));
    // A leftover answer would show up here as 0x64, ahead of the 0x74 that belongs to this DLE.
    EXPECT_EQ(0x74, next.byte());
    // At ten characters a second, 300 ms is long enough for a leftover byte to appear.
    EXPECT_EQ(-1, next.byte(300ms));
}

TEST(SimOverTcp, ListensOnTheAddressItIsGiven) {
    struct Case {
        std::string listen;
        std::string devicePrefix;
    } cases[] = {
        {"0", "tcp:127.0.0.1:"},
        {"127.0.0.1:0", "tcp:127.0.0.1:"},
        {"0.0.0.0:0", "tcp:127.0.0.1:"},  // reached from this machine by the loopback
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.listen);
        TcpPrinter p(listenOn(c.listen));
        // rfind with position 0 matches only at the start, so this is a test of the prefix.
        ASSERT_EQ(0u, p.sim.device().rfind(c.devicePrefix, 0)) << p.sim.device();
        Client pc(p.port());
        pc.send(std::string(1, DLE));
        EXPECT_EQ(0x74, pc.byte());
    }
}

TEST(SimOverTcp, AddressThatCannotBeListenedOnIsAnError) {
    // Keeps its port occupied for the whole test; the last address in the list is well formed and
    // fails only because of that.
    TcpPrinter taken;
    for (std::string listen : {std::string("x"), std::string("127.0.0.1"), std::string(":4001"),
                               std::string("127.0.0.1:65536"), std::string("[::1"), std::string("::1:0"),
                               "127.0.0.1:" + std::to_string(taken.port())}) {
        SCOPED_TRACE(listen);
        // The error comes from the constructor, before start() is called.
        EXPECT_THROW(dfsim::Simulator sim(listenOn(listen)), std::runtime_error);
    }
}

// ---- the program ----

// dfsim run with arguments, its standard output on a pipe.
struct Program : dftest::ChildProgram {
    explicit Program(const std::vector<std::string> &args) : ChildProgram(DFSIM_BIN, args) {}
    int end(int sig = SIGTERM) { return ChildProgram::end(sig); }
};

TEST(ProgramOverTcp, PrintsTheAddressAndPlaysThePrinterThere) {
    // Off line for one poll: the first DLE gets 0x70 and the second 0x74.
    Program p({"--tcp", "0", "--offline", "1"});
    const std::string device = p.line();
    ASSERT_GT(nettest::portOf(device), 0) << device;
    {
        // The inner block closes this connection at its end; while it lasted, the next client
        // would get no answer.
        Client pc(nettest::portOf(device));
        pc.send(std::string(2, DLE));
        EXPECT_EQ(0x70, pc.byte());
        EXPECT_EQ(0x74, pc.byte());
    }
    Client next(nettest::portOf(device));  // taken once the first has gone
    next.send(std::string(1, ENQ));
    EXPECT_EQ(0x64, next.byte());
    // Ended by SIGTERM, the program still exits with status 0.
    EXPECT_EQ(0, p.end());
}

TEST(ProgramOverTcp, BadTcpOptionsAreRefused) {
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {"--tcp"}, {"--tcp", ""}, {"--tcp", "host"}, {"--tcp", "1.2.3.4:port"}, {"--tcp", "70000"},
             {"--tcp", "0", "--link", "printer"}}) {
        SCOPED_TRACE(args.size() > 1 ? args[1] : args[0]);
        Program p(args);
        EXPECT_EQ("", p.line());
        // Status 2 stands for options that cannot be used, including --tcp together with --link,
        // and nothing is printed where the address would be.
        EXPECT_EQ(2, p.wait());
    }
}

TEST(ProgramOverTcp, PortInUseEndsWithStatusOne) {
    TcpPrinter taken;
    // The option itself is valid here and only the listening fails, hence status 1 instead of 2.
    Program p({"--tcp", std::to_string(taken.port())});
    EXPECT_EQ("", p.line());
    EXPECT_EQ(1, p.wait());
}

TEST(ProgramOverTcp, HelpDescribesTcp) {
    Program p({"--help"});
    // The output is read before the wait, since a child can block on a full pipe that nobody
    // empties.
    const std::string help = p.rest();
    EXPECT_EQ(0, p.wait());
    EXPECT_NE(std::string::npos, help.find("--tcp [HOST:]PORT")) << help;
}

}  // namespace
