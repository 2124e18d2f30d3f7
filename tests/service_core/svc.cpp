/*
 * Drives a real Service against a simulated printer and reads the outcome from job states and the
 * printed paper. startPrinter() comes first, since config() takes the device path it sets; open()
 * then builds the service, and run() submits a job and waits for it. On a pty the service knows
 * only a link, so powerOff() and powerOn() can swap the simulator behind an unchanged path.
 */
#include "svc.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace svctest {

// The sums agree: 2 x 3.50 = 7.00, 2.20 less 10 % = 1.98, together 8.98; the payments come to
// 9.00, 0.02 over the total.
Json exampleReceipt(const std::string &tag) {
    Json r = Json::parse(R"({"lines":[{"name":"Chleb","quantity":"2","vat":"A","price":"3.50"},
        {"name":"Mleko","quantity":"1","vat":"A","price":"2.20","discount":{"kind":"percent","value":"10"}}],
        "payments":{"cash":"5.00","card":"4.00"},"total":"8.98","cashier":"Anna","till":"K1"})");
    r["footer"] = Json::array({footerOf(tag)});
    return r;
}

std::string footerOf(const std::string &tag) { return "Zamowienie " + tag; }

size_t countOf(const std::string &text, const std::string &what) {
    size_t n = 0;
    // Matches don't overlap: "aa" is found twice in "aaaa". The search moves on by the length of
    // what, so what must not be empty.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

size_t printed(const std::string &paper, const std::string &tag) {
    // the footer is printed with the closing only: a cancelled receipt has none;
    // a longer tag with this one as its start is another receipt
    return countOf(paper, footerOf(tag) + " ") + countOf(paper, footerOf(tag) + "\n");
}

size_t cancelled(const std::string &paper) { return countOf(paper, "PARAGON ANULOWANY"); }

void pointLink(const std::string &link, const std::string &target) {
    std::string t = link + ".new";
    // symlink() fails on an existing name, so a leftover is removed first; rename() then replaces
    // the link atomically, and the name is never missing in between.
    unlink(t.c_str());
    ASSERT_EQ(0, symlink(target.c_str(), t.c_str()));
    ASSERT_EQ(0, rename(t.c_str(), link.c_str()));
}

// The link stays but dangles, so opening it fails as if the device were gone.
void unplug(const std::string &link) { pointLink(link, link + ".absent"); }

bool waitFor(const std::function<bool()> &cond, std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        if (cond()) return true;
        std::this_thread::sleep_for(20ms);
    }
    // A last look, for a condition that came true during the final sleep; a zero timeout still
    // checks once.
    return cond();
}

void ServiceTest::TearDown() {
    // The service goes first, while the printer it talks to still exists.
    service.reset();
    sim.reset();
}

void ServiceTest::startPrinter(bool tcp) {
    tcp_ = tcp;
    // The path stays in simOptions, so powerOn() starts from the same state; a file the test chose
    // is kept.
    if (simOptions.stateFile.empty()) simOptions.stateFile = tmp.file("printer.state");
    if (tcp) simOptions.tcpListen = "0";
    simOptions.verbose = simOptions.verbose || getenv("DFSERVE_TEST_TRACE") != nullptr;
    sim = std::make_unique<dfsim::Simulator>(simOptions);
    sim->start();
    if (tcp) {
        device = sim->device();
    } else {
        device = tmp.file("printer");
        pointLink(device, sim->device());
    }
}

void ServiceTest::powerOff() {
    // The paper is read before the simulator holding it is destroyed.
    paperBefore += sim->paper();
    // the name goes first: a reopen must not find another program's new pty
    // under the old one's name
    unplug(device);
    sim.reset();
}

void ServiceTest::powerOn() {
    sim = std::make_unique<dfsim::Simulator>(simOptions);
    sim->start();
    pointLink(device, sim->device());
}

dfserve::Config ServiceTest::config() const {
    dfserve::Config c;
    c.printers = {{"p1", device.empty() ? tmp.file("no-printer") : device, 9600, {}}};
    c.journal = tmp.file("journal.db");
    // short budgets: a doubt is settled within a second or two
    c.printers[0].budgets.answerSeconds = 1;
    c.printers[0].budgets.closingSeconds = 1;
    c.statusEvery = 100ms;
    c.trace = getenv("DFSERVE_TEST_TRACE") != nullptr;
    return c;
}

dfserve::Service &ServiceTest::open(const dfserve::Config &cfg) {
    // The old service must end before the new one is built on what may be the same journal; if the
    // constructor throws, service stays null.
    service.reset();
    service = std::make_unique<dfserve::Service>(cfg);
    return *service;
}

Job ServiceTest::run(JobKind kind, const Json &body, const std::string &key) {
    dfserve::Submitted s = service->submit("p1", kind, body, key);
    EXPECT_EQ(dfserve::Submitted::Created, s.outcome);
    if (!s.job) return Job();
    return waitEnded(s.job->id);
}

Job ServiceTest::waitEnded(const std::string &id, std::chrono::milliseconds aFor) {
    std::optional<Job> j = service->wait(id, aFor);
    EXPECT_TRUE(j.has_value());
    if (!j) return Job();
    // Unknown counts as ended here; waitSettled() is the one that waits past it.
    EXPECT_TRUE(j->state == JobState::Done || j->state == JobState::Failed || j->state == JobState::Unknown)
        << "job " << id << " still " << dfserve::stateName(j->state) << " (" << j->why << ")";
    return *j;
}

Job ServiceTest::waitSettled(const std::string &id, std::chrono::milliseconds aFor) {
    auto settled = [&] {
        JobState s = stateOf(id);
        return s == JobState::Done || s == JobState::Failed;
    };
    EXPECT_TRUE(waitFor(settled, aFor)) << "job " << id << " still " << dfserve::stateName(stateOf(id));
    std::optional<Job> j = service->job(id);
    return j ? *j : Job();
}

JobState ServiceTest::stateOf(const std::string &id) {
    std::optional<Job> j = service->job(id);
    // A job that isn't found reads as Unknown, so waitSettled() keeps polling until its timeout.
    return j ? j->state : JobState::Unknown;
}

int inChild(const std::function<void()> &fn, std::chrono::milliseconds timeout) {
    // The child gets a copy of unflushed output, which could then appear twice.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        fn();
        // _exit() skips the exit handlers and static destructors the child inherited from the test
        // process.
        _exit(0);
    }
    auto until = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (std::chrono::steady_clock::now() > until) {
            kill(pid, SIGKILL);
            // Reaps the killed child, so no zombie is left.
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(10ms);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace svctest
