// Exactly once over MQTT, held against the real programs: 300 receipts to 3
// printers published as job messages through a real broker (mosquitto, its
// persistence saved on every change) to dfserve, while dfserve and the broker
// are each killed with SIGKILL at random moments (seeded) and started again.
// Every order's receipt is on its printer's receipts log exactly once, none
// is lost, and the final state of every order reached the central's client
// over MQTT (a persistent session; what a broker's kill took before its save
// is asked for again by publishing the job again with its key).
//
// DFMQTTCRASH_JOBS, DFMQTTCRASH_PRINTERS, DFMQTTCRASH_SEED,
// DFMQTTCRASH_KILL_SECONDS and DFMQTTCRASH_RUN_SECONDS make the run larger or
// longer; DFMQTTCRASH_DIR keeps its files (the broker's configuration, log
// and persistence, the journal and outbox, the printers' state, paper and
// receipts logs, each start's output) in that folder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "mqtt_crash.h"
#include "support.h"

namespace {

#ifdef DFSERVE_BIN
TEST(MqttCrash, EveryJobPrintedOnceAndItsFinalStatePublishedThroughKillsOfTheServiceAndTheBroker) {
    ASSERT_EQ(0, system("test -x /usr/sbin/mosquitto || command -v mosquitto >/dev/null"))
        << "the run needs mosquitto";
    dftest::TempDir tmp;
    mqtt_crash::Plan plan;
    plan.dfserve = DFSERVE_BIN;
    plan.dir = tmp.path();
    if (const char *keep = std::getenv("DFMQTTCRASH_DIR")) {
        plan.dir = keep;
        mkdir(keep, 0755);
    }
    plan = mqtt_crash::planFromEnvironment(plan);
    ASSERT_EQ(0, access(plan.dfserve.c_str(), X_OK)) << plan.dfserve << ": build dfserve first";

    const mqtt_crash::Summary s = mqtt_crash::run(plan);
    std::printf("%s\n", s.line().c_str());
    std::fflush(stdout);

    ASSERT_EQ("", s.problem);
    EXPECT_EQ(0, s.twice) << "a receipt printed twice";
    EXPECT_EQ(0, s.lost) << "an order said done, or ended, and not printed";
    EXPECT_EQ(0, s.wrong) << "a job said failed (not printed) and printed";
    EXPECT_EQ(0, s.stuck) << "an order whose final state never came";
    EXPECT_EQ(0, s.strays) << "a receipt of no key";
    EXPECT_EQ(plan.jobs, s.once);
    EXPECT_EQ(plan.jobs, s.finalStates) << "every order's final state over MQTT";
    EXPECT_EQ(s.keysUsed, s.journaled) << "one job per key in the journal";
    // the faults did strike: the run would pass on a service and a broker never tried
    EXPECT_GE(s.serviceKills, 5);
    EXPECT_GE(s.brokerKills, 5);
    EXPECT_EQ(0, s.stopStatus) << "dfserve on SIGTERM at the end";
}
#else
TEST(MqttCrash, Built) { GTEST_SKIP() << "dfserve is not built"; }
#endif

}  // namespace
