// The exactly-once rule held against the real program: 200 receipts posted
// to dfserve over loopback, each with its Idempotency-Key, while dfserve is
// killed with SIGKILL at random moments (seeded) and started again on the
// same journal, and its printer loses 5 % of its answers. Every key's
// receipt is on the printer's receipts log exactly once, and no job is lost.
//
// DFCRASH_KEYS, DFCRASH_LOSE, DFCRASH_POWER_CUT, DFCRASH_SEED, DFCRASH_KILL_MS
// and DFCRASH_CLIENTS change the run (bench/soak.sh runs it longer, with
// power cuts); DFCRASH_DIR keeps its files (journal, state, paper, receipts
// log, dfserve's output) in that folder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "crash.h"
#include "support.h"

namespace {

// The dfserve of this build: beside dfsim, in service/.
std::string dfserveProgram() {
#ifdef DFSERVE_BIN
    return DFSERVE_BIN;
#else
    const std::string dfsim = DFSIM_BIN;
    const size_t slash = dfsim.rfind('/');
    return (slash == std::string::npos ? std::string(".") : dfsim.substr(0, slash)) + "/service/dfserve";
#endif
}

size_t lineCount(const std::string &path) {
    std::ifstream in(path);
    size_t n = 0;
    for (std::string l; std::getline(in, l);) ++n;
    return n;
}

// The checks of a run: every order printed once, nothing lost, the faults struck.
void expectEveryReceiptOnce(const crash::Plan &plan, const crash::Summary &s) {
    ASSERT_EQ("", s.problem);
    EXPECT_EQ(0, s.twice) << "a receipt printed twice";
    EXPECT_EQ(0, s.lost) << "a job done, or gone, and not printed";
    EXPECT_EQ(0, s.wrong) << "the journal says one thing, the paper another";
    EXPECT_EQ(0, s.stuck) << "a key that never ended";
    EXPECT_EQ(0, s.strays) << "a receipt of no key";
    EXPECT_EQ(plan.keys, s.once);
    EXPECT_EQ(static_cast<size_t>(plan.keys), lineCount(plan.dir + "/receipts.jsonl")) << "the printer's count";
    EXPECT_EQ(s.keysUsed, s.jobs) << "one job per key in the journal";
    // the faults did strike: the run would pass on a service that was never tried
    EXPECT_GE(s.kills, plan.keys / 20);
    EXPECT_GT(s.settled, 0);
    EXPECT_EQ(0, s.stopStatus) << "dfserve on SIGTERM at the end";
}

class Crash : public ::testing::Test {
protected:
    void SetUp() override {
        plan.dfserve = dfserveProgram();
        plan.dir = tmp.path();
        if (const char *keep = std::getenv("DFCRASH_DIR")) {
            plan.dir = keep;
            mkdir(keep, 0755);
        }
        if (const char *program = std::getenv("DFSERVE")) plan.dfserve = program;
        ASSERT_EQ(0, access(plan.dfserve.c_str(), X_OK)) << plan.dfserve << ": build dfserve first";
        ASSERT_EQ(0, system("curl --version >/dev/null 2>&1")) << "the run posts with curl";
    }
    crash::Summary run() {
        crash::Summary s = crash::run(plan);
        std::printf("%s\n", s.line().c_str());
        std::fflush(stdout);
        return s;
    }
    dftest::TempDir tmp;
    crash::Plan plan;
};

}  // namespace

// dfserve's own sim: printer, on the virtual clock: each kill takes the
// printer down with the service, and it comes back from its state file;
// the lost answers cost no real time.
TEST_F(Crash, EveryReceiptPrintedOnceThroughKillsAndLostAnswers) {
    plan = crash::planFromEnvironment(plan);
    crash::Summary s = run();
    expectEveryReceiptOnce(plan, s);
}

// The dfsim program on a pty outlives every kill: what the dying service
// sent last is carried out after it, and the new one finds the printer as it
// was left, mid-receipt or mid-sequence. No answers are lost here: on the
// real clock each would cost the library's timeouts.
TEST_F(Crash, EveryReceiptPrintedOnceThroughKillsWithThePrinterOutlivingThem) {
    plan = crash::planFromEnvironment(plan);
    plan.dfsim = DFSIM_BIN;
    plan.lose = 0;
    plan.powerCut.clear();
    crash::Summary s = run();
    expectEveryReceiptOnce(plan, s);
}
