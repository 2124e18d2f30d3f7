// dfserve as a program: its command line, the configuration file, the
// stop on SIGTERM, --scan and the simulated printer it runs on by itself.
#include "fixture.h"

#ifdef DFSERVE_BIN

#include <gmock/gmock.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

namespace dfserve_test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Returns the path so that a call can stand directly in an argument list. The stream is a
// temporary and already closed when chmod() runs, and a file that exists is replaced, not added
// to.
std::string writeFile(const std::string &path, const std::string &text) {
    std::ofstream(path) << text;
    chmod(path.c_str(), 0600);  // a token file is its owner's alone
    return path;
}

// Help that was asked for is a success: status 0, the text on standard output and nothing on
// standard error. After a wrong command line the usage goes to standard error instead.
TEST(service_http_program, HelpGoesToStandardOutput) {
    dftest::TempDir tmp;
    Ran r = runDfserve({"--help"}, tmp.path());
    EXPECT_EQ(0, r.status);
    EXPECT_THAT(r.out, StartsWith("usage: dfserve [options]\n"));
    for (const char *opt : {"--printer", "--listen", "--journal", "--config", "--allow-raw", "--allow-origin",
                            "--token-file", "--tls-cert", "--tls-key", "--scan"})
        EXPECT_THAT(r.out, HasSubstr(opt));
    EXPECT_EQ("", r.err);
}

TEST(service_http_program, AWrongCommandLineSaysWhatIsWrong) {
    dftest::TempDir tmp;
    struct Case {
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {{"--bogus"}, "--bogus"},
        {{"--printer", "till1"}, "'till1' is not ID=DEVICE[@BAUD]"},
        {{"--printer", "till 1=/dev/ttyUSB0"}, "is not 1 to 32 of A-Z a-z 0-9 _ -"},
        {{"--printer", "till1=/dev/ttyUSB0@1234"}, "the speed 1234 is not one of"},
        {{"--printer", "till1="}, "names no device"},
        {{"--printer", "a=/dev/ttyS0", "--printer", "a=/dev/ttyS1"}, "the printer id 'a' is given twice"},
        {{"--printer", "a=/dev/ttyS0", "--printer", "b=/dev/ttyS0"}, "the device '/dev/ttyS0' is given twice"},
        {{"--listen", "127.0.0.1"}, "is not HOST:PORT"},
        {{"--listen", "127.0.0.1:99999"}, "is not a port"},
        {{"--allow-origin", "pos.example"}, "is not an origin"},
        {{"--allow-origin", "https://pos.example/path"}, "is not an origin"},
        {{"--threads", "1"}, "a count of 2 to 256"},
        {{"--max-connections", "3"}, "not in range"},
        {{"--header-timeout", "soon"}, "soon"},
        {{"/dev/ttyS0"}, "a DEVICE goes with --scan only"},
        {{"--config", "missing.json"}, "cannot be read"},
    };
    // All cases share one rule: status 2, a first line beginning "dfserve: " that names the fault,
    // the usage after it, and standard output left empty.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
        Ran r = runDfserve(c.args, tmp.path());
        EXPECT_EQ(2, r.status);
        EXPECT_THAT(r.err, StartsWith("dfserve: "));
        EXPECT_THAT(r.err, HasSubstr(c.says));
        // The newline in front shows that the usage starts on a line of its own, after the
        // message.
        EXPECT_THAT(r.err, HasSubstr("\nusage: dfserve [options]\n"));
        EXPECT_EQ("", r.out);
    }
}

TEST_F(service_http, TheConfigurationFileSetsWhatTheOptionsDo) {
    // Port 0 lets the system choose a free port, so tests running side by side do not collide. The
    // journal is given as a relative path on purpose, for the check on the folder below.
    writeFile(tmp.file("dfserve.json"), Json({{"listen", "127.0.0.1:0"},
                                              {"journal", "from-file.sqlite"},
                                              {"printers", {{{"id", "front"}, {"device", sim->device()}, {"baud", 19200}}}},
                                              {"allowOrigins", {"https://pos.example"}},
                                              {"queueLimit", 50},
                                              {"threads", 8}})
                                            .dump(2));
    // The program runs in a folder other than the configuration file's. Were both the same, a path
    // taken from the working folder could not be told from one taken from the file's.
    dftest::TempDir elsewhere;
    Dfserve s({"--config", tmp.file("dfserve.json")}, elsewhere.path());
    ASSERT_TRUE(s.listening()) << s.err();
    Reply printers = s.get("/v1/printers");
    ASSERT_EQ(200, printers.status);
    ASSERT_EQ(1u, printers.json["printers"].size());
    EXPECT_EQ("front", printers.json["printers"][0]["id"]);
    // The simulator's own device is used, but the speed is the file's 19200, so reading it back
    // shows the entry was taken whole.
    EXPECT_EQ(19200, printers.json["printers"][0]["baud"]);
    EXPECT_EQ("https://pos.example",
              s.get("/v1/printers", {{"Origin", "https://pos.example"}}).header("Access-Control-Allow-Origin"));
    // a relative path in the file is taken from the file's folder
    EXPECT_THAT(s.out(), HasSubstr("journal " + tmp.file("from-file.sqlite")));
    EXPECT_EQ(0, s.stop(SIGTERM));
}

TEST_F(service_http, TheCommandLineTakesPrecedenceOverTheFile) {
    // Both values in the file differ from what the command line says: port 1 against port 0, and a
    // printer "front" against the p1 that start() gives.
    writeFile(tmp.file("dfserve.json"),
              Json({{"listen", "127.0.0.1:1"}, {"printers", {{{"id", "front"}, {"device", "/dev/ttyS0"}}}}}).dump());
    start({"--config", tmp.file("dfserve.json"), "--listen", "127.0.0.1:0"});
    Reply printers = svc->get("/v1/printers");
    // One printer and not two: printers on the command line replace the file's list and are not
    // added to it.
    ASSERT_EQ(1u, printers.json["printers"].size());
    EXPECT_EQ("p1", printers.json["printers"][0]["id"]);
}

// A wrong file is refused with status 2, like a wrong command line. Where a file has two faults,
// as in the third case with its baud and allowRaw, both must be named in a single run.
TEST(service_http_program, AConfigurationFileOutOfShapeNamesEachFault) {
    dftest::TempDir tmp;
    struct Case {
        std::string text;
        std::vector<std::string> says;
    } cases[] = {
        {"{\"listen\": \"127.0.0.1:0\", \"colour\": \"red\"}", {"colour: unknown field"}},
        {"{\"printers\": [{\"id\": \"a\", \"device\": \"/dev/x\", \"speed\": 9600}]}", {"printers/0/speed: unknown field"}},
        {"{\"printers\": [{\"id\": \"a\", \"device\": \"/dev/x\", \"baud\": 1234}], \"allowRaw\": \"yes\"}",
         {"printers/0/baud: not one of", "allowRaw: not true or false"}},
        {"{\"printers\": [{\"device\": \"/dev/x\"}]}", {"printers/0: needs an id and a device"}},
        {"{\"threads\": 1000, \"queueLimit\": \"many\"}", {"threads: not a whole number 2 to 256", "queueLimit: not a whole number"}},
        {"{\"allowOrigins\": [\"*\"]}", {"allowOrigins/0: not an origin"}},
        {"{\"listen\": 8631}", {"listen: not a text"}},
        {"[1, 2]", {"not a JSON object"}},
        {"{\"listen\": ", {"not JSON"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // The same c.json is overwritten for each case, which is possible because runDfserve() has
        // returned with the exit status before the next one is written.
        Ran r = runDfserve({"--config", writeFile(tmp.file("c.json"), c.text)}, tmp.path());
        EXPECT_EQ(2, r.status);
        for (const std::string &s : c.says) EXPECT_THAT(r.err, HasSubstr(s));
    }
}

// SIGTERM: no new job, the receipt in progress printed to its end, the
// journal closed with it done.
class service_http_slow_printer : public service_http {
protected:
    // At 8 lines a second the receipt takes long enough to be caught while it prints. GoogleTest
    // runs this constructor before SetUp() and the test's body, so the option is there before
    // either of them uses the simulator.
    service_http_slow_printer() { simOptions.printLinesPerSecond = 8; }
};

TEST_F(service_http_slow_printer, SigtermFinishesTheReceiptInProgressAndStops) {
    start();
    Reply r = svc->post("/v1/printers/p1/receipts", sampleReceipt());
    // No Prefer header is sent, so the answer is 202 at once and the job goes on behind it.
    // Waiting for the end would leave nothing in progress to stop.
    ASSERT_EQ(202, r.status) << r.body;
    const std::string id = r.json["id"];
    // Asks until the job leaves the queue, at most 500 times with 10 ms between, so about 5
    // seconds plus the time of the requests. A missing state reads as "" and ends the loop too,
    // for the check below to report.
    for (int i = 0; i < 500 && svc->get("/v1/jobs/" + id).json.value("state", "") == "queued"; ++i)
        std::this_thread::sleep_for(10ms);
    // The signal must arrive during printing. If the job had already ended, the rest of the test
    // would pass without showing anything.
    ASSERT_EQ("running", svc->get("/v1/jobs/" + id).json["state"]);
    EXPECT_EQ(0, svc->stop(SIGTERM));
    EXPECT_THAT(svc->err(), HasSubstr("dfserve: stopped"));
    EXPECT_THAT(sim->paper(), HasSubstr("Mleko"));

    // A second run over the same journal: the job is found under its old id, and "done" can only
    // come from what the first run wrote before it stopped.
    start();
    Reply after = svc->get("/v1/jobs/" + id);
    ASSERT_EQ(200, after.status);
    EXPECT_EQ("done", after.json["state"]) << after.body;
}

// systemd's side of Type=notify: a datagram socket named by NOTIFY_SOCKET.
class Notifications {
public:
    // The socket has to be bound before the service starts, as a datagram sent to a path nobody
    // has bound is lost. A constructor cannot use ASSERT, so the outcome is kept for bound() to
    // tell.
    explicit Notifications(const std::string &path) : path_(path) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // A path too long for sun_path is cut here and would no longer match the one in
        // NOTIFY_SOCKET, so the folder's path has to be short.
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        bound_ = bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        // 100000 microseconds, or 0.1 s: recv() gives up after that time, so until() can look at
        // its clock again even when nothing comes.
        timeval tv{0, 100000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~Notifications() { close(fd_); }
    bool bound() const { return bound_; }
    // Everything said until `what` came (bounded); "" when it did not.
    std::string until(const std::string &what, std::chrono::milliseconds bound) {
        // The clock is read between calls of recv(), so the wait can run over the bound by about
        // the 0.1 s of one timeout.
        auto end = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < end) {
            char buf[512];
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            // Each datagram is added with a newline after it, which keeps messages apart. A
            // timeout gives -1 and adds nothing.
            if (n > 0) heard_ += std::string(buf, static_cast<size_t>(n)) + "\n";
            // The search covers everything heard since the start, not just the last datagram, so a
            // message that arrived during an earlier call is still found.
            if (heard_.find(what) != std::string::npos) return heard_;
        }
        return std::string();
    }

private:
    // heard_ is kept from one until() to the next and never cleared, so a word already heard
    // cannot be used to wait for its second coming.
    std::string path_, heard_;
    int fd_ = -1;
    bool bound_ = false;
};

TEST_F(service_http, ItTellsSystemdItIsReadyAliveAndStopping) {
    Notifications systemd(tmp.file("notify"));
    ASSERT_TRUE(systemd.bound());
    // Set in the test's own environment, from which the started program inherits it, and removed
    // right after start() so that programs started later do not report to this socket.
    setenv("NOTIFY_SOCKET", tmp.file("notify").c_str(), 1);
    // In microseconds, so 0.2 s. The 10 s allowed for WATCHDOG=1 below leave plenty of room on a
    // slow machine.
    setenv("WATCHDOG_USEC", "200000", 1);
    start();
    unsetenv("NOTIFY_SOCKET");
    unsetenv("WATCHDOG_USEC");
    // until() returns all it has heard, so the status text may come in the same datagram as
    // READY=1 or in one before it.
    EXPECT_THAT(systemd.until("READY=1", 10s), HasSubstr("STATUS=listening on http://127.0.0.1:"));
    EXPECT_NE("", systemd.until("WATCHDOG=1", 10s));
    EXPECT_EQ(0, svc->stop(SIGTERM));
    // Can be read after the program has ended, because datagrams already sent stay in the
    // receiving socket's queue.
    EXPECT_NE("", systemd.until("STOPPING=1", 10s));
}

TEST_F(service_http, ATakenPortIsACleanFailure) {
    start();
    // The second program gets a printer and a journal of its own, so the port is the only thing
    // the two have in common and the only reason to fail.
    dfsim::Simulator other;
    other.start();
    Ran r = runDfserve({"--printer", "p2=" + other.device(), "--journal", tmp.file("other.sqlite"), "--listen",
                        "127.0.0.1:" + std::to_string(svc->port())},
                       tmp.path());
    // Status 1, where a wrong command line gives 2: the options were in order, but the port could
    // not be had.
    EXPECT_EQ(1, r.status);
    EXPECT_THAT(r.err, HasSubstr("dfserve: cannot listen on 127.0.0.1:" + std::to_string(svc->port())));
    // The service that holds the port must still answer after the other one's attempt.
    EXPECT_EQ(200, svc->get("/healthz").status);
}

TEST_F(service_http, ScanFindsThePrinterOnADevice) {
    // start() is not called in this test, so no service holds the device while it is scanned. The
    // scan gets a limit of 120 s.
    Ran r = runDfserve({"--scan", sim->device()}, tmp.path(), 120s);
    EXPECT_EQ(0, r.status) << r.err;
    // The output has fields parted by tabs, the device first and then the speed found, so a script
    // can split them.
    EXPECT_THAT(r.out, HasSubstr(sim->device() + "\t9600\t"));
}

// With no printer given it runs on one simulated printer, its paper in a
// file next to the journal, and its page's test receipt is printed there.
TEST(service_http_program, WithNoPrinterItRunsOnASimulatedOne) {
    dftest::TempDir tmp;
    // The journal's place is given, but no --printer, which is what brings in the simulated one.
    Dfserve s({"--journal", tmp.file("journal.sqlite")}, tmp.path());
    ASSERT_TRUE(s.listening()) << s.err();
    EXPECT_THAT(s.out(), HasSubstr("no printer given: printer 'sim' is a simulated one"));
    EXPECT_THAT(s.out(), HasSubstr("listening on http://127.0.0.1:"));
    Reply printers = s.get("/v1/printers");
    ASSERT_EQ(1u, printers.json["printers"].size());
    EXPECT_EQ("sim", printers.json["printers"][0]["id"]);
    // The paper's file is in the journal's folder, and the path to it is part of the device's
    // name.
    EXPECT_EQ("sim:paper=" + tmp.file("dfserve-paper.txt"), printers.json["printers"][0]["device"]);

    // With the wait, 200 comes after the job has ended, so the paper can be read straight away
    // below without asking again.
    Reply r = s.post("/v1/printers/sim/test-receipt", Json::object(), {{"Prefer", "wait=30"}});
    ASSERT_EQ(200, r.status) << r.body;
    EXPECT_EQ("done", r.json["state"]);
    EXPECT_THAT(dftest::readFile(tmp.file("dfserve-paper.txt")), HasSubstr("Test"));
    EXPECT_EQ(0, s.stop(SIGTERM));
}

}  // namespace
}  // namespace dfserve_test

#endif  // DFSERVE_BIN
