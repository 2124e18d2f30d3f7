// The MQTT door against a real broker (mosquitto, the test's own) and the
// real service on the library's simulated printer (the sim: device, its paper
// in the test's folder): jobs in, states and statuses out, the errors, the
// persistent session, the broker going away, the outbox, the last will.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http_door.h"
#include "mqtt.h"
#include "mqtt_support.h"
#include "program.h"
#include "service.h"
#include "support.h"

namespace {

using namespace mqtt_test;
using dfserve::Json;

const std::string kSite = "s1";
const std::string kJobs = "dfserve/s1/p1/jobs";

// A receipt of one line at this price, as the HTTP API takes it.
Json receiptBody(const std::string &price = "1.00") {
    return {{"lines", {{{"name", "Test"}, {"quantity", "1"}, {"vat", "A"}, {"price", price}}}},
            {"payments", {{"cash", price}}},
            {"total", price}};
}

// The same as a job message.
std::string jobMessage(const std::string &key, const std::string &price = "1.00") {
    Json j = receiptBody(price);
    j["kind"] = "receipt";
    j["idempotencyKey"] = key;
    return j.dump();
}

size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

std::vector<std::string> statesOf(const std::vector<Message> &messages) {
    std::vector<std::string> s;
    for (const Message &m : messages) {
        Json j = Json::parse(m.payload, nullptr, false);
        s.push_back(j.is_object() ? j.value("state", "?") : "not JSON");
    }
    return s;
}

int rank(const std::string &state) {
    if (state == "queued") return 0;
    if (state == "running") return 1;
    if (state == "done" || state == "failed" || state == "unknown") return 2;
    return -1;
}

// A job's states as a subscriber saw them: never back, ending done.
::testing::AssertionResult inOrderToDone(const std::vector<std::string> &states) {
    std::string all;
    for (const std::string &s : states) all += s + " ";
    if (states.empty() || states.back() != "done") return ::testing::AssertionFailure() << "not done: " << all;
    for (size_t i = 0; i < states.size(); ++i) {
        if (rank(states[i]) < 0) return ::testing::AssertionFailure() << "a strange state: " << all;
        if (i > 0 && rank(states[i]) < rank(states[i - 1])) return ::testing::AssertionFailure() << "out of order: " << all;
    }
    return ::testing::AssertionSuccess();
}

std::vector<Message> onTopic(const std::vector<Message> &got, const std::string &topic) {
    std::vector<Message> out;
    for (const Message &m : got)
        if (m.topic == topic) out.push_back(m);
    return out;
}

// In what a client got: the job with this key is done.
bool doneIn(const std::vector<Message> &got, const std::string &key) {
    std::vector<std::string> s = statesOf(onTopic(got, kJobs + "/" + key));
    return !s.empty() && s.back() == "done";
}

class MqttTest : public ::testing::Test {
protected:
    void SetUp() override {
        broker = std::make_unique<Broker>(tmp.path(), brokerExtra);
        broker->start();
    }
    void TearDown() override {
        door.reset();
        svc.reset();
        broker.reset();
    }

    dfserve::Config coreConfig(const std::string &simOptions = "") const {
        dfserve::Config c;
        std::string device = "sim:paper=" + tmp.file("paper.txt") + ",state=" + tmp.file("printer.state");
        if (!simOptions.empty()) device += "," + simOptions;
        c.printers.push_back({"p1", device, 9600, {}});
        c.journal = tmp.file("journal.sqlite");
        c.statusEvery = std::chrono::milliseconds(300);
        return c;
    }

    dfserve::MqttConfig mqttConfig() const {
        dfserve::MqttConfig m;
        m.url = broker->url();
        m.site = kSite;
        EXPECT_TRUE(dfserve::parseMqttUrl(m.url, m.host, m.port, m.tls));
        m.outbox = dfserve::outboxPathFor(tmp.file("journal.sqlite"));
        m.backoffFirst = std::chrono::milliseconds(300);
        m.backoffMost = std::chrono::milliseconds(2000);
        return m;
    }

    void startService(const std::string &simOptions = "") { svc = std::make_unique<dfserve::Service>(coreConfig(simOptions)); }

    void startDoor(const dfserve::MqttConfig &cfg) {
        door = std::make_unique<dfserve::MqttDoor>(*svc, cfg);
        for (int i = 0; i < 200 && !door->connected(); ++i) std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(door->connected()) << broker->log();
    }
    void startDoor() { startDoor(mqttConfig()); }

    size_t receipts() const { return count(dftest::readFile(tmp.file("paper.txt")), "PARAGON FISKALNY"); }

    std::vector<dfserve::Job> jobsWithKey(const std::string &key) const {
        std::vector<dfserve::Job> out;
        for (const dfserve::Job &j : svc->jobs("p1", std::nullopt, 1000))
            if (j.key == key) out.push_back(j);
        return out;
    }

    // Waits until the journal has every one of these keys' jobs ended.
    bool allEnded(const std::vector<std::string> &keys, std::chrono::seconds within = 60s) const {
        auto until = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < until) {
            bool all = true;
            for (const std::string &k : keys) {
                std::vector<dfserve::Job> js = jobsWithKey(k);
                if (js.size() != 1 || rank(dfserve::stateName(js[0].state)) != 2) all = false;
            }
            if (all) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    std::string brokerExtra;
    dftest::TempDir tmp;
    std::unique_ptr<Broker> broker;
    std::unique_ptr<dfserve::Service> svc;
    std::unique_ptr<dfserve::MqttDoor> door;
};

// ---- the settings' forms ----

TEST(MqttSettings, BrokerUrls) {
    struct Case {
        std::string url;
        bool good;
        std::string host;
        int port;
        bool tls;
    } cases[] = {
        {"mqtt://127.0.0.1:1884", true, "127.0.0.1", 1884, false},
        {"mqtt://broker.example", true, "broker.example", 1883, false},
        {"mqtts://broker.example", true, "broker.example", 8883, true},
        {"mqtts://[::1]:8884", true, "::1", 8884, true},
        {"mqtt://[::1]", true, "::1", 1883, false},
        {"mqtt://host:0", false, "", 0, false},
        {"mqtt://host:65536", false, "", 0, false},
        {"mqtt://host:", false, "", 0, false},
        {"mqtt://", false, "", 0, false},
        {"mqtt://user:secret@host", false, "", 0, false},  // credentials go in their own options
        {"mqtt://host/path", false, "", 0, false},
        {"http://host", false, "", 0, false},
        {"mqtt://[::1", false, "", 0, false},
        {"mqtt://[]:1883", false, "", 0, false},
        {"tcp://host:1883", false, "", 0, false},
    };
    for (const Case &c : cases) {
        std::string host = "unset";
        int port = -1;
        bool tls = false;
        EXPECT_EQ(dfserve::parseMqttUrl(c.url, host, port, tls), c.good) << c.url;
        if (c.good) {
            EXPECT_EQ(host, c.host) << c.url;
            EXPECT_EQ(port, c.port) << c.url;
            EXPECT_EQ(tls, c.tls) << c.url;
        }
    }
}

TEST(MqttSettings, IdsKeysAndTheOutboxFile) {
    EXPECT_TRUE(dfserve::validMqttId("shop-1_A"));
    EXPECT_TRUE(dfserve::validMqttId(std::string(32, 'x')));
    for (const std::string &bad : std::vector<std::string>{"", std::string(33, 'x'), "a/b", "a+", "#", "a b", "ż"})
        EXPECT_FALSE(dfserve::validMqttId(bad)) << bad;

    EXPECT_TRUE(dfserve::validMqttKey("order:2026-12-24.7~x"));
    EXPECT_TRUE(dfserve::validMqttKey(std::string(128, 'k')));
    for (const std::string &bad : std::vector<std::string>{"", std::string(129, 'k'), "a/b", "a+b", "a#", "a b", "a\tb", "\x7f"})
        EXPECT_FALSE(dfserve::validMqttKey(bad)) << bad;

    EXPECT_EQ(dfserve::outboxPathFor("dfserve-journal.sqlite"), "dfserve-journal-mqtt-outbox.sqlite");
    EXPECT_EQ(dfserve::outboxPathFor("/var/lib/dfserve/jobs.db"), "/var/lib/dfserve/jobs.db-mqtt-outbox.sqlite");
    EXPECT_EQ(dfserve::outboxPathFor("dir.sqlite/j"), "dir.sqlite/j-mqtt-outbox.sqlite");
}

// ---- jobs in, states and statuses out ----

TEST_F(MqttTest, AJobFromMosquittoPubIsPrintedItsStatesArriveInOrderAndTheStatusesAreRetained) {
    startService();
    startDoor();
    Client watcher(broker->port());
    watcher.subscribe("dfserve/s1/#");
    ASSERT_EQ(mosquittoPub(broker->port(), kJobs, jobMessage("order-1")), 0);
    ASSERT_TRUE(watcher.waitFor([](const std::vector<Message> &got) { return doneIn(got, "order-1"); }));

    std::vector<Message> states = watcher.on(kJobs + "/order-1");
    EXPECT_TRUE(inOrderToDone(statesOf(states)));
    EXPECT_EQ(statesOf(states).front(), "queued");
    Json done = Json::parse(states.back().payload);
    EXPECT_EQ(done["key"], "order-1");
    EXPECT_EQ(done["printer"], "p1");
    EXPECT_EQ(done["kind"], "receipt");
    EXPECT_EQ(done["result"]["code"], 0);
    EXPECT_FALSE(done["body"].contains("idempotencyKey")) << done.dump();
    EXPECT_FALSE(done["body"].contains("kind")) << done.dump();
    for (const Message &m : states) EXPECT_FALSE(m.retain);
    EXPECT_EQ(receipts(), 1u);
    // each state is the job of GET /v1/jobs/{id} without its steps
    std::vector<dfserve::Job> jobs = jobsWithKey("order-1");
    ASSERT_EQ(jobs.size(), 1u);
    std::optional<dfserve::Job> got = svc->job(jobs[0].id);
    ASSERT_TRUE(got);
    Json asGet = Json::parse(dfserve::jobText(*got, "/v1/jobs/" + got->id));
    EXPECT_FALSE(asGet["steps"].empty());
    asGet.erase("steps");
    EXPECT_EQ(done, asGet);
    EXPECT_EQ(done["href"], "/v1/jobs/" + got->id);
    EXPECT_FALSE(done.contains("steps"));

    // a newcomer finds the statuses retained
    std::vector<std::string> site = mosquittoSub(broker->port(), "dfserve/s1/status", 1, 10);
    ASSERT_EQ(site.size(), 1u);
    EXPECT_EQ(site[0], "online");
    std::vector<std::string> printer = mosquittoSub(broker->port(), "dfserve/s1/p1/status", 1, 10);
    ASSERT_EQ(printer.size(), 1u);
    Json p = Json::parse(printer[0]);
    EXPECT_EQ(p["id"], "p1");
    EXPECT_EQ(p["state"], "online");
    EXPECT_TRUE(p.contains("queueLength"));
}

TEST_F(MqttTest, TheSameKeyTwiceOverMqttIsOneJobPrintedOnce) {
    startService();
    startDoor();
    Client watcher(broker->port());
    watcher.subscribe(kJobs + "/+");
    // the tool, then the library, then the tool again: one key
    ASSERT_EQ(mosquittoPub(broker->port(), kJobs, jobMessage("twice")), 0);
    Client pub(broker->port());
    pub.publish(kJobs, jobMessage("twice"));
    ASSERT_EQ(mosquittoPub(broker->port(), kJobs, jobMessage("twice")), 0);
    // one door thread takes them in order: once the next job is done, those went before
    pub.publish(kJobs, jobMessage("after"));
    ASSERT_TRUE(allEnded({"twice", "after"}));
    ASSERT_TRUE(watcher.waitFor([](const std::vector<Message> &got) { return doneIn(got, "after"); }));
    EXPECT_EQ(jobsWithKey("twice").size(), 1u);
    EXPECT_EQ(receipts(), 2u);
    EXPECT_TRUE(inOrderToDone(statesOf(watcher.on(kJobs + "/twice"))));
}

TEST_F(MqttTest, TheSameKeyOverHttpAndMqttIsOneJob) {
    startService();
    startDoor();
    dfserve::http::Settings hs;
    hs.port = 0;
    dfserve::http::Door http(*svc, hs);
    const int port = http.bind();
    std::thread serving([&] { http.run(); });
    httplib::Client client("127.0.0.1", port);

    // HTTP first, then MQTT
    httplib::Result r = client.Post("/v1/printers/p1/receipts", {{"Idempotency-Key", "shared-1"}},
                                    receiptBody().dump(), "application/json");
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->status == 200 || r->status == 202) << r->status << " " << r->body;
    const std::string httpId = Json::parse(r->body)["id"];
    Client pub(broker->port());
    pub.publish(kJobs, jobMessage("shared-1"));
    // MQTT first, then HTTP
    pub.publish(kJobs, jobMessage("shared-2", "2.50"));
    pub.publish(kJobs, jobMessage("marker"));
    ASSERT_TRUE(allEnded({"shared-1", "shared-2", "marker"}));
    r = client.Post("/v1/printers/p1/receipts", {{"Idempotency-Key", "shared-2"}}, receiptBody("2.50").dump(),
                    "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(Json::parse(r->body)["id"], jobsWithKey("shared-2").at(0).id);

    EXPECT_EQ(jobsWithKey("shared-1").size(), 1u);
    EXPECT_EQ(jobsWithKey("shared-1").at(0).id, httpId);
    EXPECT_EQ(jobsWithKey("shared-2").size(), 1u);
    EXPECT_EQ(receipts(), 3u);
    http.stop();
    serving.join();
}

// ---- what is refused ----

TEST_F(MqttTest, ABadMessageIsAnsweredOnErrorsAndNotDeliveredAgain) {
    startService();
    startDoor();
    Client watcher(broker->port());
    watcher.subscribe("dfserve/s1/errors");
    watcher.subscribe(kJobs + "/+");
    Client pub(broker->port());
    // a job whose key the last case uses again with another body
    pub.publish(kJobs, jobMessage("taken"));
    ASSERT_TRUE(allEnded({"taken"}));

    auto with = [](Json j, const std::string &field, const Json &value) {
        j[field] = value;
        return j.dump();
    };
    Json good = Json::parse(jobMessage("k"));
    Json noKey = good;
    noKey.erase("idempotencyKey");
    Json badBody = good;
    badBody["total"] = "9.99";
    std::string deep = std::string(40, '[') + std::string(40, ']');
    struct Case {
        std::string name, topic, payload;
        int status;
        std::string type, field;          // field: one the errors name ("" : any)
        std::optional<std::string> key;   // the key the problem carries
    } cases[] = {
        {"not JSON", kJobs, "{\"kind\": \"receipt\",", 400, "invalid-json", "", std::nullopt},
        {"not an object", kJobs, "[1, 2]", 400, "invalid-request", "", std::nullopt},
        {"nested too deep", kJobs, deep, 400, "invalid-json", "", std::nullopt},
        {"no key", kJobs, noKey.dump(), 400, "invalid-request", "idempotencyKey", std::nullopt},
        {"a key that is a number", kJobs, with(good, "idempotencyKey", 7), 400, "invalid-request", "idempotencyKey", std::nullopt},
        {"a key with a slash", kJobs, with(good, "idempotencyKey", "a/b"), 400, "invalid-request", "idempotencyKey", "a/b"},
        {"a key too long", kJobs, with(good, "idempotencyKey", std::string(129, 'k')), 400, "invalid-request",
         "idempotencyKey", std::string(128, 'k')},
        {"no kind", kJobs, [&] { Json j = good; j.erase("kind"); return j.dump(); }(), 400, "invalid-request", "kind", "k"},
        {"an unknown kind", kJobs, with(good, "kind", "lottery"), 400, "invalid-request", "kind", "k"},
        {"a raw job", kJobs, with(good, "kind", "raw"), 400, "invalid-request", "kind", "k"},
        {"an unknown printer", "dfserve/s1/nope/jobs", good.dump(), 404, "printer-not-found", "", "k"},
        {"a printer level no id", "dfserve/s1/" + std::string(33, 'p') + "/jobs", good.dump(), 400, "invalid-topic",
         "topic", std::nullopt},
        {"a body that fails validation", kJobs, badBody.dump(), 400, "invalid-request", "total", "k"},
        {"an unknown field", kJobs, with(good, "colour", "red"), 400, "invalid-request", "colour", "k"},
        {"a field of the wrong type", kJobs, with(good, "lines", "two loaves"), 400, "invalid-request", "lines", "k"},
        {"payments of the wrong type", kJobs, with(good, "payments", Json::array({1})), 400, "invalid-request",
         "payments", "k"},
        {"over 64 KiB", kJobs, std::string(64 * 1024 + 1, ' '), 413, "body-too-large", "", std::nullopt},
        // answered by its length alone: the door never parses it
        {"1 MiB of garbage", kJobs, std::string(1024 * 1024, '\x9c'), 413, "body-too-large", "", std::nullopt},
        {"not UTF-8", kJobs, "{\"kind\": \"\xff\xfe\"}", 400, "invalid-json", "", std::nullopt},
        {"a key used with another body", kJobs, jobMessage("taken", "3.00"), 422, "idempotency-key-reused",
         "idempotencyKey", "taken"},
    };
    size_t n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(mosquittoPub(broker->port(), c.topic, c.payload), 0);
        ++n;
        ASSERT_TRUE(watcher.waitCount("dfserve/s1/errors", n, 20s)) << "no answer";
        Json p = Json::parse(watcher.on("dfserve/s1/errors").back().payload);
        EXPECT_EQ(p["type"], "urn:dfserve:problem:" + c.type) << p.dump();
        EXPECT_EQ(p["status"], c.status) << p.dump();
        EXPECT_FALSE(p.value("title", "").empty()) << p.dump();
        EXPECT_FALSE(p.value("detail", "").empty()) << p.dump();
        ASSERT_TRUE(p["errors"].is_array()) << p.dump();
        if (!c.field.empty()) {
            bool named = false;
            for (const Json &e : p["errors"]) named |= e.value("field", "") == c.field;
            EXPECT_TRUE(named) << p.dump();
        }
        EXPECT_EQ(p["topic"], c.topic) << p.dump();
        if (c.key) {
            EXPECT_EQ(p.value("key", "(none)"), c.key->size() < 128 ? *c.key : *c.key + "...") << p.dump();
        } else {
            EXPECT_FALSE(p.contains("key")) << p.dump();
        }
    }
    EXPECT_EQ(svc->jobs("p1", std::nullopt, 100).size(), 1u);

    // one over the largest packet the door takes (2 MiB) never reaches it
    // (the broker keeps it from a client that said the largest packet it
    // takes): no memory of the door's goes to it, and the next message is
    // answered as ever
    ASSERT_EQ(mosquittoPub(broker->port(), kJobs, std::string(3 * 1024 * 1024, '{')), 0);
    ASSERT_EQ(mosquittoPub(broker->port(), kJobs, "not json"), 0);
    ++n;
    ASSERT_TRUE(watcher.waitCount("dfserve/s1/errors", n, 20s));
    EXPECT_EQ(Json::parse(watcher.on("dfserve/s1/errors").back().payload)["type"], "urn:dfserve:problem:invalid-json");

    // acknowledged, so not delivered again: the next connection of the
    // session brings nothing of them, and the service took none
    door.reset();
    startDoor();
    pub.publish(kJobs, jobMessage("after"));
    ASSERT_TRUE(allEnded({"after"}));
    ASSERT_TRUE(watcher.waitFor([](const std::vector<Message> &got) { return doneIn(got, "after"); }));
    EXPECT_EQ(watcher.on("dfserve/s1/errors").size(), n);
    EXPECT_EQ(svc->jobs("p1", std::nullopt, 100).size(), 2u);
    EXPECT_EQ(receipts(), 2u);
}

// ---- away and back ----

TEST_F(MqttTest, JobsPublishedWhileTheServiceIsAwayAreTakenWhenItComesBack) {
    startService();
    startDoor();  // the session and its subscription are made
    door.reset();
    for (const char *k : {"away-1", "away-2", "away-3"}) ASSERT_EQ(mosquittoPub(broker->port(), kJobs, jobMessage(k)), 0);
    EXPECT_EQ(svc->jobs("p1", std::nullopt, 100).size(), 0u);
    startDoor();
    ASSERT_TRUE(allEnded({"away-1", "away-2", "away-3"}));
    EXPECT_EQ(receipts(), 3u);
}

TEST_F(MqttTest, TheBrokerGoingAwayChangesNothingForThePrintingAndItsStatesFollowInOrder) {
    // printing takes time (a receipt some 2 s), so the broker goes while one prints
    startService("print-speed=10");
    dfserve::MqttConfig cfg = mqttConfig();
    cfg.backoffFirst = std::chrono::milliseconds(1000);
    startDoor(cfg);
    Client watcher(broker->port(), "watcher");  // persistent: misses nothing while the broker restarts
    watcher.subscribe(kJobs + "/+");
    {
        Client pub(broker->port());
        pub.publish(kJobs, jobMessage("before-1"));
        pub.publish(kJobs, jobMessage("before-2"));
    }
    ASSERT_TRUE(watcher.waitFor([](const std::vector<Message> &got) {
        std::vector<std::string> s = statesOf(onTopic(got, kJobs + "/before-1"));
        return std::find(s.begin(), s.end(), "running") != s.end();
    }));
    broker->stop(SIGTERM);
    // the printer goes on without the broker; what it did waits in the outbox
    ASSERT_TRUE(allEnded({"before-1", "before-2"}));
    EXPECT_FALSE(door->connected());
    EXPECT_GT(door->pending(), 0u);

    broker->start();
    {
        Client pub(broker->port());
        pub.publish(kJobs, jobMessage("after-1"));
        pub.publish(kJobs, jobMessage("after-2"));
    }
    const std::vector<std::string> keys{"before-1", "before-2", "after-1", "after-2"};
    ASSERT_TRUE(allEnded(keys, 90s));
    ASSERT_TRUE(watcher.waitFor(
        [&](const std::vector<Message> &got) {
            for (const std::string &k : keys)
                if (!doneIn(got, k)) return false;
            return true;
        },
        60s))
        << broker->log();
    for (const std::string &k : keys) EXPECT_TRUE(inOrderToDone(statesOf(watcher.on(kJobs + "/" + k)))) << k;
    EXPECT_EQ(receipts(), 4u);
    for (int i = 0; i < 100 && door->pending() > 0; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(door->pending(), 0u);
}

TEST_F(MqttTest, StatesTheBrokerNeverTookArePublishedAfterARestartOfTheService) {
    startService();
    startDoor();
    Client watcher(broker->port(), "watcher");
    watcher.subscribe(kJobs + "/+");
    broker->stop(SIGTERM);
    // a job (from the HTTP door, say) runs while the broker is away
    dfserve::Submitted s = svc->submit("p1", dfserve::JobKind::Receipt, receiptBody(), "offline-job");
    ASSERT_EQ(s.outcome, dfserve::Submitted::Created);
    ASSERT_TRUE(allEnded({"offline-job"}));
    EXPECT_GT(door->pending(), 0u);
    // the service stops and starts again; the broker comes back after
    door.reset();
    svc.reset();
    startService();
    broker->start();
    startDoor();
    ASSERT_TRUE(watcher.waitFor([](const std::vector<Message> &got) { return doneIn(got, "offline-job"); }, 30s));
    std::vector<std::string> states = statesOf(watcher.on(kJobs + "/offline-job"));
    EXPECT_TRUE(inOrderToDone(states));
    EXPECT_EQ(states.front(), "queued");
    EXPECT_EQ(receipts(), 1u);
}

// The outbox keeps only what the broker has not acknowledged, and its file
// gives the pages of the rest back: a backlog of states made while the
// broker was away is published, and the file is small again.
TEST_F(MqttTest, TheOutboxFileShrinksOnceTheBrokerTookItsBacklog) {
    startService();
    startDoor();
    broker->stop(SIGTERM);
    std::vector<std::string> keys;
    for (int i = 0; i < 150; ++i) {
        keys.push_back("backlog-" + std::to_string(i));
        ASSERT_EQ(svc->submit("p1", dfserve::JobKind::Display, Json{{"text", std::string(200, 'x')}}, keys.back()).outcome,
                  dfserve::Submitted::Created);
    }
    ASSERT_TRUE(allEnded(keys, 90s));
    const std::string outbox = dfserve::outboxPathFor(tmp.file("journal.sqlite"));
    auto size = [&] {
        struct stat st{};
        return stat(outbox.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1LL;
    };
    door.reset();  // the file closed: its WAL copied back
    const long long full = size();
    ASSERT_GT(full, 100 * 1024) << "the backlog is in the file";

    broker->start();
    startDoor();
    for (int i = 0; i < 200 && door->pending() > 0; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(door->pending(), 0u);
    door.reset();
    const long long drained = size();
    EXPECT_LT(drained, full / 4) << "full " << full << ", drained " << drained;
}

// A central that counts each job's end must see it once: a final state the
// broker acknowledged is not published again when the service starts
// again (here after clean stops; killed, below).
TEST_F(MqttTest, AFinalStateTheBrokerTookIsNotPublishedAgainAfterARestart) {
    startService();
    startDoor();
    Client central(broker->port(), "central");
    central.subscribe(kJobs + "/+");
    central.publish(kJobs, jobMessage("counted-1"));
    ASSERT_TRUE(central.waitFor([](const std::vector<Message> &got) { return doneIn(got, "counted-1"); }));
    for (int i = 0; i < 100 && door->pending() > 0; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(door->pending(), 0u);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "a first restart" : "a second");
        door.reset();
        svc.reset();
        startService();
        startDoor();
        // a job after the start: whatever the start published went before its states
        const std::string later = "after-start-" + std::to_string(round);
        central.publish(kJobs, jobMessage(later));
        ASSERT_TRUE(central.waitFor([&](const std::vector<Message> &got) { return doneIn(got, later); }));
    }
    std::vector<std::string> states = statesOf(central.on(kJobs + "/counted-1"));
    EXPECT_EQ(std::count(states.begin(), states.end(), "done"), 1) << states.size() << " states";
    EXPECT_TRUE(inOrderToDone(states));
    // asked again with its key, it answers with its state, as ever
    central.publish(kJobs, jobMessage("counted-1"));
    ASSERT_TRUE(central.waitCount(kJobs + "/counted-1", states.size() + 1));
    EXPECT_EQ(statesOf(central.on(kJobs + "/counted-1")).back(), "done");
    EXPECT_EQ(receipts(), 3u);
}

// The same for dfserve itself killed with SIGKILL once the broker took the
// job's states: started again on its journal and outbox, it publishes
// nothing of that job again.
TEST_F(MqttTest, AFinalStateTheBrokerTookIsNotPublishedAgainAfterAKill) {
    dftest::TempDir run;
    Client central(broker->port(), "central");
    central.subscribe(kJobs + "/+");
    central.subscribe("dfserve/s1/status");
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start == 0 ? "the first run" : "after the kill");
        const size_t onlines = onTopic(central.messages(), "dfserve/s1/status").size();
        dftest::ChildProgram dfserve(DFSERVE_BIN, {"--printer", "p1=sim:paper=" + run.file("paper.txt"), "--journal",
                                                   run.file("journal.sqlite"), "--listen", "none", "--mqtt",
                                                   broker->url(), "--site", kSite});
        ASSERT_TRUE(central.waitFor([&](const std::vector<Message> &got) {
            std::vector<Message> s = onTopic(got, "dfserve/s1/status");
            return s.size() > onlines && s.back().payload == "online";
        })) << broker->log();
        const std::string key = "killed-" + std::to_string(start);
        central.publish(kJobs, jobMessage(key));
        ASSERT_TRUE(central.waitFor([&](const std::vector<Message> &got) { return doneIn(got, key); }));
        // the broker took the done (it sent it on); its PUBACK reaches the
        // door within a turn of its loop (0.1 s): a second is plenty
        std::this_thread::sleep_for(1s);
        dfserve.end(SIGKILL);
    }
    std::vector<std::string> states = statesOf(central.on(kJobs + "/killed-0"));
    EXPECT_EQ(std::count(states.begin(), states.end(), "done"), 1) << states.size() << " states";
    EXPECT_EQ(count(dftest::readFile(run.file("paper.txt")), "PARAGON FISKALNY"), 2u);
}

// On a clean stop each printer's retained status says offline before the
// site does; on a start each printer's status comes before the site's
// online: a subscriber never has a printer online in a site offline.
TEST_F(MqttTest, ACleanStopSaysEachPrinterOfflineAndAStartSaysThemBeforeTheSite) {
    startService();
    startDoor();
    Client watcher(broker->port());
    watcher.subscribe("dfserve/s1/#");
    const std::string printerTopic = "dfserve/s1/p1/status", siteTopic = "dfserve/s1/status";
    auto printerState = [&](const Message &m) { return Json::parse(m.payload, nullptr, false).value("state", "?"); };
    ASSERT_TRUE(watcher.waitFor([&](const std::vector<Message> &got) {
        std::vector<Message> p = onTopic(got, printerTopic);
        return !p.empty() && printerState(p.back()) == "online";
    }));
    const size_t before = watcher.messages().size();
    door->stop();
    ASSERT_TRUE(watcher.waitFor([&](const std::vector<Message> &got) {
        std::vector<Message> s = onTopic(got, siteTopic);
        return !s.empty() && s.back().payload == "offline";
    }));
    std::vector<Message> after = watcher.messages();
    after.erase(after.begin(), after.begin() + static_cast<long>(before));
    std::vector<std::string> order;
    for (const Message &m : after)
        if (m.topic == printerTopic) order.push_back("p1 " + printerState(m));
        else if (m.topic == siteTopic) order.push_back("site " + m.payload);
    // the printer's own changes may come before (a loaded machine), but the
    // stop ends with the printer offline, then the site
    ASSERT_GE(order.size(), 2u);
    EXPECT_EQ((std::vector<std::string>(order.end() - 2, order.end())),
              (std::vector<std::string>{"p1 offline", "site offline"}));
    std::vector<std::string> retained = mosquittoSub(broker->port(), printerTopic, 1, 10);
    ASSERT_EQ(retained.size(), 1u);
    Json p = Json::parse(retained[0]);
    EXPECT_EQ(p["state"], "offline");
    EXPECT_EQ(p["id"], "p1");

    // a start: the printer's status as it is, then the site
    const size_t stopped = watcher.messages().size();
    door.reset();
    startDoor();
    ASSERT_TRUE(watcher.waitFor([&](const std::vector<Message> &got) {
        std::vector<Message> s = onTopic(got, siteTopic);
        return !s.empty() && s.back().payload == "online";
    }));
    after = watcher.messages();
    after.erase(after.begin(), after.begin() + static_cast<long>(stopped));
    order.clear();
    for (const Message &m : after)
        if (m.topic == printerTopic) order.push_back("p1 " + printerState(m));
        else if (m.topic == siteTopic) order.push_back("site " + m.payload);
    // the printer's status as it is comes before the site's online
    const auto site = std::find(order.begin(), order.end(), "site online");
    ASSERT_NE(site, order.end());
    ASSERT_NE(site, order.begin()) << "the site said online before its printer's status";
    EXPECT_EQ(*(site - 1), "p1 online");
}

// MQTT 5 request and response: a job message with a Response Topic has its
// states published there too, each with the message's Correlation Data,
// the same payloads as on the job's topic; a refused one its problem. A
// Response Topic that is one of the site's jobs topics is refused.
TEST_F(MqttTest, AJobWithAResponseTopicGetsItsStatesThereWithItsCorrelationData) {
    startService();
    startDoor();
    Client central(broker->port(), "", true);
    central.subscribe("replies/central-1");
    central.subscribe(kJobs + "/+");
    central.subscribe("dfserve/s1/errors");
    const std::string correlation("order\x00\x01\xff-77", 11);
    central.publish(kJobs, jobMessage("asked-1"), false, "replies/central-1", correlation);
    ASSERT_TRUE(central.waitFor([](const std::vector<Message> &got) {
        std::vector<std::string> s = statesOf(onTopic(got, "replies/central-1"));
        return !s.empty() && s.back() == "done";
    }));
    std::vector<Message> replies = central.on("replies/central-1");
    EXPECT_TRUE(inOrderToDone(statesOf(replies)));
    for (const Message &m : replies) {
        EXPECT_TRUE(m.hasCorrelation);
        EXPECT_EQ(m.correlation, correlation);
    }
    ASSERT_TRUE(central.waitFor([](const std::vector<Message> &got) { return doneIn(got, "asked-1"); }));
    EXPECT_EQ(replies.back().payload, central.on(kJobs + "/asked-1").back().payload);
    for (const Message &m : central.on(kJobs + "/asked-1")) EXPECT_FALSE(m.hasCorrelation) << "the job's own topic";

    // asked again with its key on another topic: its state there
    central.subscribe("replies/central-2");
    central.publish(kJobs, jobMessage("asked-1"), false, "replies/central-2", "again");
    ASSERT_TRUE(central.waitCount("replies/central-2", 1));
    EXPECT_EQ(statesOf(central.on("replies/central-2")).back(), "done");
    EXPECT_EQ(central.on("replies/central-2").back().correlation, "again");

    // refused: the problem goes to the Response Topic too
    Json bad = Json::parse(jobMessage("asked-bad"));
    bad["total"] = "9.99";
    central.publish(kJobs, bad.dump(), false, "replies/central-1", "bad-1");
    ASSERT_TRUE(central.waitFor([](const std::vector<Message> &got) {
        for (const Message &m : onTopic(got, "replies/central-1"))
            if (m.correlation == "bad-1") return true;
        return false;
    }));
    Json problem;
    for (const Message &m : central.on("replies/central-1"))
        if (m.correlation == "bad-1") problem = Json::parse(m.payload);
    EXPECT_EQ(problem["type"], "urn:dfserve:problem:invalid-request");
    EXPECT_EQ(problem["key"], "asked-bad");

    // the site's own jobs topic as a Response Topic would feed the states back as jobs
    const size_t errorsBefore = central.on("dfserve/s1/errors").size();
    central.publish(kJobs, jobMessage("asked-loop"), false, kJobs, "loop");
    ASSERT_TRUE(central.waitCount("dfserve/s1/errors", errorsBefore + 1));
    Json refused = Json::parse(central.on("dfserve/s1/errors").back().payload);
    EXPECT_EQ(refused["errors"][0]["field"], "responseTopic") << refused.dump();
    EXPECT_TRUE(jobsWithKey("asked-loop").empty());
    EXPECT_EQ(receipts(), 1u);
}

// A state that never reached the outbox (the service killed between the
// journal's commit and the outbox) is not lost: the door publishes the
// present state of recent jobs when it starts.
TEST_F(MqttTest, TheStateOfAJobThatEndedWithoutTheDoorIsPublishedWhenItStarts) {
    startService();  // no door yet: nothing takes this job's states
    dfserve::Submitted s = svc->submit("p1", dfserve::JobKind::Receipt, receiptBody(), "before-the-door");
    ASSERT_EQ(s.outcome, dfserve::Submitted::Created);
    ASSERT_TRUE(allEnded({"before-the-door"}));
    Client watcher(broker->port(), "watcher");
    watcher.subscribe(kJobs + "/+");
    startDoor();
    ASSERT_TRUE(watcher.waitFor([](const std::vector<Message> &got) { return doneIn(got, "before-the-door"); }, 30s));
    EXPECT_EQ(receipts(), 1u);
}

// A job that comes while the service stops is not acknowledged: the broker
// keeps it for the next start.
TEST_F(MqttTest, AJobThatComesWhileTheServiceStopsWaitsAtTheBroker) {
    startService();
    startDoor();
    svc->stop();
    ASSERT_EQ(mosquittoPub(broker->port(), kJobs, jobMessage("while-stopping")), 0);
    for (int i = 0; i < 200 && door->connected(); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(door->connected()) << "the door should leave the broker rather than acknowledge the job";
    door.reset();
    svc.reset();
    startService();
    startDoor();
    ASSERT_TRUE(allEnded({"while-stopping"}));
    EXPECT_EQ(receipts(), 1u);
}

// The door's thread ends the process at a point of a job message: before
// submit() the journal has nothing, after it the job is there; the message
// must come again in both cases, which it does only when it was not
// acknowledged before its callback returned.
TEST_F(MqttTest, AJobMessageIsAcknowledgedOnlyOnceItIsInTheJournal) {
    for (const std::string point : {"before submit", "after submit"}) {
        SCOPED_TRACE(point);
        dftest::TempDir run;
        const std::string key = "crash-" + point.substr(0, point.find(' '));
        // the child's printer is off line: it prints nothing of the job
        dfserve::Config core = coreConfig();
        core.printers[0].device =
            "sim:paper=" + run.file("paper.txt") + ",state=" + run.file("printer.state") + ",offline=100000";
        core.journal = run.file("journal.sqlite");
        dfserve::MqttConfig cfg = mqttConfig();
        cfg.outbox = dfserve::outboxPathFor(core.journal);
        cfg.clientId = "dfserve-crash-" + point.substr(0, point.find(' '));
        cfg.site = "c" + point.substr(0, 1);
        const std::string jobs = "dfserve/" + cfg.site + "/p1/jobs";

        // no thread in this process yet: the child makes its own
        pid_t child = fork();
        if (child == 0) {
            cfg.testHook = [point](const std::string &at) {
                if (at == point) _exit(7);
            };
            dfserve::Service s(core);
            dfserve::MqttDoor d(s, cfg);
            std::this_thread::sleep_for(60s);
            _exit(1);
        }
        ASSERT_GT(child, 0);
        std::vector<std::string> online = mosquittoSub(broker->port(), "dfserve/" + cfg.site + "/status", 1, 20);
        ASSERT_EQ(online, std::vector<std::string>{"online"});
        ASSERT_EQ(mosquittoPub(broker->port(), jobs, jobMessage(key)), 0);
        int st = 0;
        ASSERT_EQ(waitpid(child, &st, 0), child);
        ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 7) << "the child did not stop at " << point;

        // started again, on a printer that prints
        core.printers[0].device = "sim:paper=" + run.file("paper.txt") + ",state=" + run.file("printer.state");
        cfg.testHook = nullptr;
        dfserve::Service again(core);
        dfserve::MqttDoor d(again, cfg);
        std::vector<dfserve::Job> found;
        for (int i = 0; i < 600; ++i) {
            found.clear();
            for (const dfserve::Job &j : again.jobs("p1", std::nullopt, 10))
                if (j.key == key) found.push_back(j);
            if (found.size() == 1 && found[0].state == dfserve::JobState::Done) break;
            std::this_thread::sleep_for(50ms);
        }
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].state, dfserve::JobState::Done);
        // the message came again (an unacknowledged one stays with the session till then)
        for (int i = 0; i < 100 && count(dftest::readFile(run.file("paper.txt")), "PARAGON FISKALNY") < 1; ++i)
            std::this_thread::sleep_for(50ms);
        EXPECT_EQ(count(dftest::readFile(run.file("paper.txt")), "PARAGON FISKALNY"), 1u);
        d.stop();
    }
}

// ---- credentials ----

TEST_F(MqttTest, TheBrokersPasswordIsUsedAndNeverLogged) {
    // a broker that wants a user and password
    broker.reset();
    const std::string secret = "s3cr3t-Pa55word-of-the-test";
    const std::string pwFile = tmp.file("broker.passwd");
    ASSERT_EQ(system(("mosquitto_passwd -b -c " + pwFile + " till " + secret + " >/dev/null 2>&1").c_str()), 0);
    brokerExtra = "allow_anonymous false\npassword_file " + pwFile + "\n";
    broker = std::make_unique<Broker>(tmp.path(), brokerExtra);
    broker->start();
    startService();
    {
        std::ofstream(tmp.file("mqtt.password")) << secret << "\n";
    }
    dftest::StdCapture capture;
    {
        // a wrong password: refused, tried again, never connected
        dfserve::MqttConfig wrong = mqttConfig();
        wrong.user = "till";
        wrong.password = "not-the-password";
        dfserve::MqttDoor d(*svc, wrong);
        for (int i = 0; i < 100 && d.refused().empty(); ++i) std::this_thread::sleep_for(50ms);
        EXPECT_FALSE(d.connected());
        EXPECT_NE(d.refused().find("refused by the broker: not authorized"), std::string::npos) << d.refused();
        EXPECT_EQ(d.refused().find("not-the-password"), std::string::npos) << d.refused();
    }
    {
        dfserve::MqttConfig right = mqttConfig();
        right.user = "till";
        right.passwordFile = tmp.file("mqtt.password");
        std::unique_ptr<dfserve::MqttDoor> d = dfserve::startMqtt(*svc, right, tmp.file("journal.sqlite"));
        for (int i = 0; i < 200 && !d->connected(); ++i) std::this_thread::sleep_for(50ms);
        EXPECT_TRUE(d->connected());
        EXPECT_EQ(d->refused(), "");
    }
    capture.stop();
    const std::string err = capture.err();
    EXPECT_NE(err.find("dfserve: mqtt: refused by the broker: not authorized"), std::string::npos) << err;
    EXPECT_EQ(err.find(secret), std::string::npos) << err;
    EXPECT_EQ(err.find("not-the-password"), std::string::npos) << err;
}


// mqtts:// against the broker's TLS listener: with the CA that signed its
// certificate the door connects and takes jobs; with another CA it does not.
TEST_F(MqttTest, OverTlsTheBrokersCertificateIsVerified) {
    const std::string dir = tmp.path();
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    {
        std::ofstream(tmp.file("san.ext")) << "subjectAltName=IP:127.0.0.1\n";
    }
    const std::string make =
        "cd " + dir + " && (openssl req -x509" + ec + "-keyout ca.key -out ca.crt -days 2 -subj /CN=dftest-ca" +
        " && openssl req" + ec + "-keyout other.key -out other.crt -x509 -days 2 -subj /CN=dftest-other" +
        " && openssl req" + ec + "-keyout server.key -out server.csr -subj /CN=127.0.0.1" +
        " && openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt -days 2"
        " -extfile san.ext)";
    ASSERT_EQ(system((make + " >openssl.log 2>&1").c_str()), 0) << dftest::readFile(tmp.file("openssl.log"));
    const int tlsPort = freePort();
    broker.reset();
    brokerExtra = "listener " + std::to_string(tlsPort) + " 127.0.0.1\ncafile " + tmp.file("ca.crt") +
                  "\ncertfile " + tmp.file("server.crt") + "\nkeyfile " + tmp.file("server.key") + "\n";
    broker = std::make_unique<Broker>(tmp.path(), brokerExtra);
    broker->start();
    startService();

    dfserve::MqttConfig cfg = mqttConfig();
    cfg.url = "mqtts://127.0.0.1:" + std::to_string(tlsPort);
    cfg.caFile = tmp.file("other.crt");
    {
        std::unique_ptr<dfserve::MqttDoor> d = dfserve::startMqtt(*svc, cfg, tmp.file("journal.sqlite"));
        std::this_thread::sleep_for(1500ms);
        EXPECT_FALSE(d->connected()) << "a certificate of an untrusted CA was taken";
    }
    cfg.caFile = tmp.file("ca.crt");
    door = dfserve::startMqtt(*svc, cfg, tmp.file("journal.sqlite"));
    for (int i = 0; i < 200 && !door->connected(); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(door->connected()) << broker->log();
    Client pub(broker->port());  // the plain listener of the same broker
    pub.publish(kJobs, jobMessage("over-tls"));
    ASSERT_TRUE(allEnded({"over-tls"}));
    EXPECT_EQ(receipts(), 1u);
}

// ---- the program ----

#ifdef DFSERVE_BIN
// dfserve itself with --mqtt, beside the HTTP API or without it: a job
// through it, then its end. The site's status is "online" while it runs;
// "offline" after it, from the broker's last will when it is killed, from
// dfserve itself when it stops.
TEST_F(MqttTest, TheProgramTakesJobsAndItsSiteStatusGoesOfflineWhenItEnds) {
    struct Case {
        int sig;
        std::string listen;
    } cases[] = {{SIGKILL, "127.0.0.1:0"}, {SIGTERM, "127.0.0.1:0"}, {SIGKILL, "none"}, {SIGTERM, "none"}};
    for (const Case &c : cases) {
        const int sig = c.sig;
        SCOPED_TRACE(std::string(sig == SIGKILL ? "SIGKILL" : "SIGTERM") + ", --listen " + c.listen);
        dftest::TempDir run;
        dftest::ChildProgram dfserve(DFSERVE_BIN, {"--printer", "p1=sim:paper=" + run.file("paper.txt"), "--journal",
                                                   run.file("journal.sqlite"), "--listen", c.listen, "--mqtt",
                                                   broker->url(), "--site", kSite});
        std::string said;
        for (int i = 0; i < 10 && said.find("listening on") == std::string::npos &&
                        said.find("no HTTP API") == std::string::npos;
             ++i)
            said = dfserve.line();
        EXPECT_NE(said.find(c.listen == "none" ? "no HTTP API" : "listening on http://127.0.0.1:"), std::string::npos)
            << said;
        Client watcher(broker->port());
        watcher.subscribe("dfserve/s1/status");
        watcher.subscribe(kJobs + "/+");
        ASSERT_TRUE(watcher.waitFor([](const std::vector<Message> &got) {
            return !got.empty() && onTopic(got, "dfserve/s1/status").size() > 0 &&
                   onTopic(got, "dfserve/s1/status").back().payload == "online";
        })) << broker->log();
        const std::string key = "program-" + std::to_string(sig) + "-" + (c.listen == "none" ? "mqtt-only" : "both");
        ASSERT_EQ(mosquittoPub(broker->port(), kJobs, jobMessage(key)), 0);
        ASSERT_TRUE(watcher.waitFor([&](const std::vector<Message> &got) { return doneIn(got, key); }));
        EXPECT_EQ(count(dftest::readFile(run.file("paper.txt")), "PARAGON FISKALNY"), 1u);

        const int status = dfserve.end(sig);
        if (sig == SIGTERM) {
            EXPECT_EQ(status, 0);
        }
        ASSERT_TRUE(watcher.waitFor([](const std::vector<Message> &got) {
            return onTopic(got, "dfserve/s1/status").back().payload == "offline";
        })) << broker->log();
        // retained: a newcomer is told too
        EXPECT_EQ(mosquittoSub(broker->port(), "dfserve/s1/status", 1, 10), std::vector<std::string>{"offline"});
    }
}
// The configuration file's "mqtt" in dfserve itself: each field taken
// unless its option is given, and the settings checked as a whole, the
// file's and the command line's together (status 2 when they do not fit).
TEST_F(MqttTest, TheProgramTakesTheMqttSettingsFromItsFileTheCommandLineOverThem) {
    struct Case {
        std::string name, mqtt;          // the file's "mqtt" ("" : none)
        std::vector<std::string> args;   // more options
        std::string site;                // the site it connects as; "" : refused
        std::string error;               // what it says when refused
    } cases[] = {
        {"the file alone", R"({"url": "URL", "site": "f1"})", {}, "f1", ""},
        {"the command line over the file", R"({"url": "mqtt://127.0.0.1:1", "site": "nope"})",
         {"--mqtt", "URL", "--site", "f2"}, "f2", ""},
        {"a site on the command line, the URL in the file", R"({"url": "URL"})", {"--site", "f3"}, "f3", ""},
        {"a user from the file", R"({"url": "URL", "site": "f4", "user": "till"})", {}, "f4", ""},
        {"a site and no broker", R"({"site": "f5"})", {}, "", "--site goes with --mqtt"},
        {"a site on the command line and no broker", "", {"--site", "f6"}, "", "--site goes with --mqtt"},
        {"a broker and no site", R"({"url": "URL"})", {}, "", "--mqtt needs --site"},
        {"a URL that is none", R"({"url": "http://127.0.0.1", "site": "f7"})", {}, "", "not mqtt://HOST[:PORT]"},
        {"a password without a user", R"({"url": "URL", "site": "f8", "passwordFile": "pw"})", {}, "",
         "--mqtt-password-file goes with --mqtt-user"},
        {"a password file that is not there", R"({"url": "URL", "site": "f9", "user": "u", "passwordFile": "none"})",
         {}, "", "cannot be read"},
        {"a CA without TLS", R"({"url": "URL", "site": "f10", "caFile": "pw"})", {}, "",
         "--mqtt-ca goes with an mqtts:// broker"},
        {"an unknown field", R"({"url": "URL", "site": "f11", "port": 1883})", {}, "", "mqtt/port: unknown field"},
    };
    auto withUrl = [&](std::string t) {
        for (size_t at = t.find("URL"); at != std::string::npos; at = t.find("URL")) t.replace(at, 3, broker->url());
        return t;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        dftest::TempDir run;
        {
            std::ofstream(run.file("pw")) << "a-password\n";
            std::ofstream f(run.file("dfserve.json"));
            // (a device is no path of the file's: its paper is given whole)
            f << R"({"printers": [{"id": "p1", "device": "sim:paper=)" << run.file("paper.txt")
              << R"("}], "journal": "journal.sqlite", "listen": "127.0.0.1:0")" << (c.mqtt.empty() ? "" : ", \"mqtt\": " + withUrl(c.mqtt)) << "}";
        }
        const std::string errFile = run.file("dfserve.err");
        std::vector<std::string> args = {"-c", "exec \"$0\" \"$@\" 2>'" + errFile + "'", DFSERVE_BIN, "--config",
                                         run.file("dfserve.json")};
        for (const std::string &a : c.args) args.push_back(withUrl(a));
        dftest::ChildProgram dfserve("/bin/sh", args);
        if (c.site.empty()) {
            EXPECT_EQ(dfserve.wait(), 2);
            const std::string err = dftest::readFile(errFile);
            EXPECT_NE(err.find(c.error), std::string::npos) << err;
            EXPECT_EQ(err.find("a-password"), std::string::npos) << err;
            continue;
        }
        // online, retained, on its site's status
        EXPECT_EQ(mosquittoSub(broker->port(), "dfserve/" + c.site + "/status", 1, 20), std::vector<std::string>{"online"})
            << dftest::readFile(errFile);
        EXPECT_EQ(dfserve.end(SIGTERM), 0);
    }
    EXPECT_EQ(mosquittoSub(broker->port(), "dfserve/nope/status", 1, 1), std::vector<std::string>{});
}

// dfserve with a password the broker does not take: it says so in its log
// and /readyz answers 503 with the reason, the password in neither; the
// HTTP API prints all the same. With the right one it is ready.
TEST_F(MqttTest, AProgramTheBrokerRefusesSaysSoInItsLogAndIsNotReady) {
    broker.reset();
    const std::string secret = "the-right-Pa55word-of-the-test";
    const std::string pwFile = tmp.file("broker.passwd");
    ASSERT_EQ(system(("mosquitto_passwd -b -c " + pwFile + " till " + secret + " >/dev/null 2>&1").c_str()), 0);
    brokerExtra = "allow_anonymous false\npassword_file " + pwFile + "\n";
    broker = std::make_unique<Broker>(tmp.path(), brokerExtra);
    broker->start();
    struct Case {
        std::string password;
        int ready;
    } cases[] = {{"a-wrong-Pa55word-of-the-test", 503}, {secret, 200}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.password);
        dftest::TempDir run;
        {
            std::ofstream(run.file("password")) << c.password << "\n";
        }
        // its standard error into a file of its own (exec: the pid is dfserve's)
        const std::string errFile = run.file("dfserve.err");
        dftest::ChildProgram dfserve("/bin/sh", {"-c", "exec \"$0\" \"$@\" 2>'" + errFile + "'", DFSERVE_BIN, "--printer",
                                                 "p1=sim:paper=" + run.file("paper.txt"), "--journal",
                                                 run.file("journal.sqlite"), "--listen", "127.0.0.1:0", "--mqtt",
                                                 broker->url(), "--site", kSite, "--mqtt-user", "till",
                                                 "--mqtt-password-file", run.file("password")});
        std::string said;
        for (int i = 0; i < 10 && said.find("listening on") == std::string::npos; ++i) said = dfserve.line();
        const size_t at = said.find("http://127.0.0.1:");
        ASSERT_NE(at, std::string::npos) << said;
        httplib::Client http("127.0.0.1", std::atoi(said.c_str() + at + 17));
        httplib::Result r = http.Get("/readyz");
        for (int i = 0; i < 200 && !(r && r->status == c.ready); ++i) {
            std::this_thread::sleep_for(50ms);
            r = http.Get("/readyz");
        }
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.ready) << r->body;
        if (c.ready == 503) {
            EXPECT_EQ(r->get_header_value("Content-Type").find("application/problem+json"), 0u);
            Json p = Json::parse(r->body);
            EXPECT_EQ(p["type"], "urn:dfserve:problem:not-ready") << r->body;
            EXPECT_NE(p.value("detail", "").find("refused by the broker: not authorized"), std::string::npos) << r->body;
            EXPECT_EQ(r->body.find(c.password), std::string::npos) << r->body;
            // the HTTP API takes jobs all the same
            httplib::Headers key{{"Idempotency-Key", "over-http"}, {"Prefer", "wait=10"}};
            auto posted = http.Post("/v1/printers/p1/receipts", key, receiptBody().dump(), "application/json");
            ASSERT_TRUE(posted);
            EXPECT_EQ(Json::parse(posted->body).value("state", ""), "done") << posted->body;
        }
        dfserve.end(SIGTERM);
        const std::string err = dftest::readFile(errFile);
        if (c.ready == 503) {
            EXPECT_NE(err.find("dfserve: mqtt: refused by the broker: not authorized"), std::string::npos) << err;
        }
        EXPECT_EQ(err.find(c.password), std::string::npos) << err;
    }
}
#endif

}  // namespace
