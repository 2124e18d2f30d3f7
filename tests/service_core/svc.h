// svc.h - what the service core's tests share: the example receipt, a
// simulated printer behind a link (or on TCP) that a test can switch off,
// unplug or replace, and a Service configured for short waits.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>

#include "service.h"
#include "support.h"

namespace svctest {

using namespace std::chrono_literals;
using dfserve::Job;
using dfserve::JobKind;
using dfserve::JobState;
using dfserve::Json;

// The receipt of the service's docs: Chleb 2 x 3.50 and Mleko 1 x 2.20 less
// 10 %, total 8.98, cash 5.00 and card 4.00; its footer line is
// "Zamowienie <tag>", which the paper shows once for each receipt printed.
Json exampleReceipt(const std::string &tag = "1234");
std::string footerOf(const std::string &tag);

size_t countOf(const std::string &text, const std::string &what);
// receipts the paper shows closed with that footer, and cancelled receipts
size_t printed(const std::string &paper, const std::string &tag);
size_t cancelled(const std::string &paper);

// Points the link at target, in one step.
void pointLink(const std::string &link, const std::string &target);
// The device's name goes away with the device, as /dev/ttyUSB0 does.
void unplug(const std::string &link);

bool waitFor(const std::function<bool()> &cond, std::chrono::milliseconds timeout = 20000ms);

class ServiceTest : public ::testing::Test {
protected:
    void TearDown() override;

    // A printer on a pty reached through tmp/printer (a link), or on TCP.
    void startPrinter(bool tcp = false);
    // The printer switched off for good: its pty goes, and the link with it.
    void powerOff();
    // Switched on again: a new printer from the same state file, the link pointed at it.
    void powerOn();

    // One printer "p1" on the printer's device, the journal in tmp, short waits.
    dfserve::Config config() const;
    dfserve::Service &open(const dfserve::Config &cfg);
    dfserve::Service &open() { return open(config()); }
    void close() { service.reset(); }

    // Submits and waits for the job to end (done, failed, unknown).
    Job run(JobKind kind, const Json &body, const std::string &key = "");
    Job waitEnded(const std::string &id, std::chrono::milliseconds aFor = 30000ms);
    // Waits past unknown: until the job is done or failed.
    Job waitSettled(const std::string &id, std::chrono::milliseconds aFor = 30000ms);
    JobState stateOf(const std::string &id);

    dftest::TempDir tmp;
    dfsim::Options simOptions;
    std::unique_ptr<dfsim::Simulator> sim;
    std::string device;  // the printer as the service knows it
    std::string paperBefore;  // paper of printers switched off before the current one
    std::unique_ptr<dfserve::Service> service;
    bool tcp_ = false;
};

// Runs fn in a child process (which must end by _exit) and waits for it;
// returns its exit status, or -1 when it was killed or hung.
int inChild(const std::function<void()> &fn, std::chrono::milliseconds timeout = 60000ms);

}  // namespace svctest
