// mqtt_crash.h - the exactly-once run over MQTT: receipts published as job
// messages (QoS 1, each with its idempotencyKey and a footer that names it)
// to the real dfserve through a real broker (mosquitto, the run's own, its
// persistence saved on every change), for several printers, while dfserve
// and the broker are each killed with SIGKILL at random (seeded) moments and
// started again. The printers are dfserve's own sim: devices on the virtual
// clock with state files and receipts logs: they die with each kill of the
// service and come back from their state files.
//
// The run plays the central a site answers to: one MQTT client with a
// persistent session that publishes the jobs and takes their states. A job
// the broker did not acknowledge (PUBACK) before a connection went is
// published again, same key; a job of which nothing was heard for a while
// (its state lost: the broker acknowledged it and died before saving it) is
// published again too, which makes the site answer with its present state.
// A job the service failed (not printed, it says) is published again under
// a new key ("ORDER.2"), as a till would; one left unknown for an operator is
// resolved over the HTTP API from the receipts logs, once the kills are over.
//
// At the end the printers' receipts logs are held against the keys: each
// order printed exactly once, none lost, every order's final state received
// over MQTT. The CI test (mqtt_crash_test.cpp) runs it with 300 receipts to
// 3 printers; the DFMQTTCRASH_* variables make it larger (see the test).
#pragma once

#include <cstdint>
#include <string>

namespace mqtt_crash {

struct Plan {
    int jobs = 300;               // orders, spread over the printers in turn
    int printers = 3;
    uint64_t seed = 1;            // the kills, the broker's pauses, the printers' draws
    int publishEveryMs = 60;      // the orders published one after another, this far apart
    int serviceKillMinMs = 300;   // dfserve is killed this long after each start, at random between
    int serviceKillMaxMs = 1500;
    int brokerKillMinMs = 600;    // the broker likewise, after each of its starts
    int brokerKillMaxMs = 2500;
    int brokerDownMaxMs = 800;    // and started again after up to this
    int serviceKillSeconds = 14;  // no kill of dfserve after this long: the last orders see the broker's kills alone,
                                  // with no restart of the service to publish their states again
    int killSeconds = 40;         // no kill of the broker after this long (nor any once every order ended)
    int askAfterMs = 4000;        // a job not ended and not heard of this long is published again (then 2, 4, 8 times as long)
    int runSeconds = 240;         // the whole run's bound: what has not ended by then is reported stuck
    std::string dfserve;          // the program
    std::string dir;              // the broker's and the service's files, the printers'
};

struct Summary {
    int jobs = 0;          // orders
    int once = 0;          // orders printed exactly once
    int twice = 0;         // printed more than once
    int lost = 0;          // orders never printed, or said done and not printed
    int wrong = 0;         // keys said failed and printed
    int failed = 0;        // keys failed (not printed, as the service said), published again under a new key
    int unknown = 0;       // keys left unknown, resolved from the receipts logs
    int stuck = 0;         // orders whose final state did not come within runSeconds
    int strays = 0;        // receipts whose footer names no key
    int keysUsed = 0;      // idempotency keys published: the orders' and the new ones after a failure
    int journaled = 0;     // jobs in the journal at the end
    int finalStates = 0;   // orders whose final state (done) came over MQTT
    int serviceKills = 0;
    int brokerKills = 0;
    int serviceStarts = 0;
    long publishes = 0;    // job messages published, the first ones included
    long unacked = 0;      // published again: not acknowledged before a connection went
    long asks = 0;         // published again: nothing heard of the job for askAfterMs
    long states = 0;       // state messages received
    int stopStatus = -1;   // dfserve's exit status on SIGTERM at the end
    double seconds = 0;
    std::string problem;   // "" when the run itself went as it should
    std::string line() const;
};

// Plan from the environment over p: DFMQTTCRASH_JOBS, DFMQTTCRASH_PRINTERS,
// DFMQTTCRASH_SEED, DFMQTTCRASH_SERVICE_KILL_SECONDS, DFMQTTCRASH_KILL_SECONDS,
// DFMQTTCRASH_RUN_SECONDS.
Plan planFromEnvironment(Plan p);

Summary run(const Plan &plan);

}  // namespace mqtt_crash
