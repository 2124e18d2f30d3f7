// mqtt_crash.cpp - the exactly-once run over MQTT (mqtt_crash.h): the broker
// and dfserve started, killed and started again by their pids; the central's
// client publishing the jobs and taking their states; the check of the
// printers' receipts logs against the keys.
#include "mqtt_crash.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mosquitto.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "child_program.h"
#include "crash_jobs.h"
#include "mqtt_support.h"

namespace mqtt_crash {

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kSite = "crash";

// A receipt of one to three lines, by the order's number, its footer naming the key.
Json jobFor(const std::string &key, int n) {
    Json j = dftest::crashReceiptFor(key, n);
    j["kind"] = "receipt";
    j["idempotencyKey"] = key;
    return j;
}

std::string env(const char *name) {
    const char *v = std::getenv(name);
    return v ? v : "";
}

std::string fileFrom(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string printerId(int i) { return "p" + std::to_string(i + 1); }

// ---- the central's client: publishes the jobs, takes their states ----

struct StateMessage {
    std::string topic, payload;
};

class Central {
public:
    explicit Central(int port) {
        mosquitto_lib_init();
        // a persistent session: the states published while it is away wait for it at the broker
        m_ = mosquitto_new("dftest-central", false, this);
        if (!m_) throw std::runtime_error("mosquitto_new");
        mosquitto_connect_callback_set(m_, onConnect);
        mosquitto_disconnect_callback_set(m_, onDisconnect);
        mosquitto_message_callback_set(m_, onMessage);
        mosquitto_publish_callback_set(m_, onPublish);
        mosquitto_reconnect_delay_set(m_, 1, 1, false);
        // every publish on the wire at once: a library queue behind a window
        // of 20 would hold the copies published again behind the first ones
        mosquitto_max_inflight_messages_set(m_, 0);
        mosquitto_connect_async(m_, "127.0.0.1", port, 10);
        mosquitto_loop_start(m_);
    }
    ~Central() {
        mosquitto_disconnect(m_);
        mosquitto_loop_stop(m_, false);
        mosquitto_destroy(m_);
    }

    // The message id (0 when the library did not take it).
    int publish(const std::string &topic, const std::string &payload) {
        int mid = 0;
        int rc = mosquitto_publish(m_, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, false);
        return rc == MOSQ_ERR_SUCCESS ? mid : 0;
    }
    bool acked(int mid) {
        std::lock_guard<std::mutex> lock(mu_);
        return acked_.count(mid) > 0;
    }
    int connections() {
        std::lock_guard<std::mutex> lock(mu_);
        return connections_;
    }
    bool up() {
        std::lock_guard<std::mutex> lock(mu_);
        return up_;
    }
    std::deque<StateMessage> take() {
        std::lock_guard<std::mutex> lock(mu_);
        std::deque<StateMessage> out;
        out.swap(in_);
        return out;
    }

private:
    static void onConnect(mosquitto *m, void *self, int rc) {
        if (rc != 0) return;
        Central *c = static_cast<Central *>(self);
        // again on every connection: the broker's save may not have kept it
        mosquitto_subscribe(m, nullptr, ("dfserve/" + kSite + "/+/jobs/+").c_str(), 1);
        std::lock_guard<std::mutex> lock(c->mu_);
        ++c->connections_;
        c->up_ = true;
    }
    static void onDisconnect(mosquitto *, void *self, int) {
        Central *c = static_cast<Central *>(self);
        std::lock_guard<std::mutex> lock(c->mu_);
        c->up_ = false;
    }
    static void onMessage(mosquitto *, void *self, const mosquitto_message *msg) {
        Central *c = static_cast<Central *>(self);
        StateMessage s;
        s.topic = msg->topic;
        s.payload.assign(static_cast<const char *>(msg->payload), static_cast<size_t>(msg->payloadlen));
        std::lock_guard<std::mutex> lock(c->mu_);
        c->in_.push_back(std::move(s));
    }
    static void onPublish(mosquitto *, void *self, int mid) {
        Central *c = static_cast<Central *>(self);
        std::lock_guard<std::mutex> lock(c->mu_);
        c->acked_.insert(mid);
    }

    mosquitto *m_ = nullptr;
    std::mutex mu_;
    std::deque<StateMessage> in_;
    std::set<int> acked_;
    int connections_ = 0;
    bool up_ = false;
};

// ---- dfserve ----

class Service {
public:
    Service(const Plan &plan, int httpPort, const std::string &brokerUrl)
        : plan_(plan), httpPort_(httpPort), brokerUrl_(brokerUrl) {}
    ~Service() {
        if (pid_ > 0) kill(SIGKILL);
    }

    bool start(int n, std::string &why) {
        std::vector<std::string> args = {plan_.dfserve};
        for (int i = 0; i < plan_.printers; ++i) {
            const std::string id = printerId(i), at = plan_.dir + "/" + id;
            args.push_back("--printer");
            args.push_back(id + "=sim:clock=virtual,state=" + at + ".state,paper=" + at + ".paper,receipts=" + at +
                           ".receipts.jsonl,seed=" + std::to_string(plan_.seed * 100003 + static_cast<uint64_t>(n) * 7 +
                                                                     static_cast<uint64_t>(i)));
        }
        for (const std::string &a : {std::string("--listen"), "127.0.0.1:" + std::to_string(httpPort_),
                                     std::string("--journal"), plan_.dir + "/journal.sqlite", std::string("--mqtt"),
                                     brokerUrl_, std::string("--site"), kSite})
            args.push_back(a);
        out_ = plan_.dir + "/dfserve-" + std::to_string(n) + ".out";
        err_ = plan_.dir + "/dfserve-" + std::to_string(n) + ".err";
        pid_ = dftest::spawnProgram(args, "", out_, err_);
        if (pid_ <= 0) {
            pid_ = -1;
            why = "cannot run " + plan_.dfserve;
            return false;
        }
        started_ = Clock::now();
        return true;
    }
    // Whether it ended by itself (why: how).
    bool ended(std::string &why) {
        if (pid_ <= 0) return true;
        int st = dftest::reapProgram(pid_, 0ms);
        if (st == -2) return false;
        pid_ = -1;
        why = "dfserve ended by itself (status " + std::to_string(st) + "): " + fileFrom(err_);
        return true;
    }
    bool listening() const { return fileFrom(out_).find("dfserve: listening on ") != std::string::npos; }
    Clock::time_point started() const { return started_; }
    int kill(int sig) {
        if (pid_ <= 0) return -1;
        ::kill(pid_, sig);
        int st = 0;
        while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return dftest::exitStatusOf(st);
    }
    // SIGTERM, bounded: its status; 1000 more when it hung and was killed.
    int stop() {
        if (pid_ <= 0) return -1;
        ::kill(pid_, SIGTERM);
        int st = dftest::reapProgram(pid_, 60s);
        if (st != -2) {
            pid_ = -1;
            return st;
        }
        return kill(SIGKILL) + 1000;
    }

private:
    const Plan &plan_;
    int httpPort_;
    std::string brokerUrl_;
    pid_t pid_ = -1;
    std::string out_, err_;
    Clock::time_point started_;
};

// ---- the orders ----

enum class End { None, Done, Failed, Unknown };

struct Attempt {
    std::string key, payload, jobId;
    End end = End::None;
    int mid = 0;                  // its last publish's id; 0: not taken by the library yet
    int connection = -1;          // the central's connection it was published on
    bool acked = false;           // the broker acknowledged a publish of it
    bool resolved = false;        // unknown, and resolved over HTTP
    int asks = 0;                 // published again for nothing heard of it: each waits twice as long, up to 8 times
    Clock::time_point heard{};    // the last state of it, or the last publish
};

struct Order {
    std::string name;
    int n = 0;
    std::string printer;
    std::vector<Attempt> jobs;
    bool published = false;
    bool ended() const { return !jobs.empty() && jobs.back().end == End::Done; }
};

}  // namespace

std::string Summary::line() const {
    char b[800];
    std::snprintf(b, sizeof b,
                  "mqtt crash: orders %d, printed once %d, printed twice %d, lost %d, final states received %d; "
                  "kills: dfserve %d, broker %d (%d starts of dfserve); failed and published again %d, unknown "
                  "resolved %d, contradicted by the paper %d, stuck %d, stray receipts %d; %d keys, %d jobs "
                  "journaled; %ld publishes (%ld again unacknowledged, %ld asks), %ld states received; %.0f s",
                  jobs, once, twice, lost, finalStates, serviceKills, brokerKills, serviceStarts, failed, unknown,
                  wrong, stuck, strays, keysUsed, journaled, publishes, unacked, asks, states, seconds);
    return b;
}

Plan planFromEnvironment(Plan p) {
    if (!env("DFMQTTCRASH_JOBS").empty()) p.jobs = std::atoi(env("DFMQTTCRASH_JOBS").c_str());
    if (!env("DFMQTTCRASH_PRINTERS").empty()) p.printers = std::max(1, std::atoi(env("DFMQTTCRASH_PRINTERS").c_str()));
    if (!env("DFMQTTCRASH_SEED").empty()) p.seed = std::strtoull(env("DFMQTTCRASH_SEED").c_str(), nullptr, 10);
    if (!env("DFMQTTCRASH_SERVICE_KILL_SECONDS").empty())
        p.serviceKillSeconds = std::atoi(env("DFMQTTCRASH_SERVICE_KILL_SECONDS").c_str());
    if (!env("DFMQTTCRASH_KILL_SECONDS").empty()) p.killSeconds = std::atoi(env("DFMQTTCRASH_KILL_SECONDS").c_str());
    if (!env("DFMQTTCRASH_RUN_SECONDS").empty()) p.runSeconds = std::atoi(env("DFMQTTCRASH_RUN_SECONDS").c_str());
    if (!env("DFSERVE").empty()) p.dfserve = env("DFSERVE");
    return p;
}

Summary run(const Plan &plan) {
    Summary sum;
    sum.jobs = plan.jobs;
    const auto t0 = Clock::now();
    std::mt19937_64 rng(plan.seed);
    auto between = [&](int lo, int hi) {
        return std::chrono::milliseconds(std::uniform_int_distribution<int>(lo, std::max(lo, hi))(rng));
    };

    // the broker saves its persistence on every change (autosave_on_changes
    // with a count of 1): what it acknowledged is on disk within moments,
    // and what a kill takes before that is what the central asks for again.
    // Its queue for a client away or behind holds more than its 1000 (past
    // those it drops messages, which a larger run would come to)
    mqtt_test::Broker broker(plan.dir, "autosave_interval 1\nautosave_on_changes true\nmax_queued_messages 100000\n");
    try {
        broker.start();
    } catch (const std::exception &e) {
        sum.problem = e.what();
        return sum;
    }
    const int httpPort = mqtt_test::freePort();
    Service svc(plan, httpPort, broker.url());
    std::string why;
    if (!svc.start(sum.serviceStarts++, why)) {
        sum.problem = why;
        return sum;
    }
    Central central(broker.port());
    for (int i = 0; i < 200 && !central.up(); ++i) std::this_thread::sleep_for(50ms);
    if (!central.up()) {
        sum.problem = "the central's client did not connect";
        return sum;
    }
    std::this_thread::sleep_for(200ms);  // its subscription saved

    std::vector<Order> orders(static_cast<size_t>(plan.jobs));
    std::map<std::string, std::pair<size_t, size_t>> byKey;  // key -> order, attempt
    for (int i = 0; i < plan.jobs; ++i) {
        char k[32];
        std::snprintf(k, sizeof k, "m%llu-%04d", static_cast<unsigned long long>(plan.seed), i + 1);
        Order &o = orders[static_cast<size_t>(i)];
        o.name = k;
        o.n = i;
        o.printer = printerId(i % plan.printers);
    }
    auto addAttempt = [&](size_t oi) {
        Order &o = orders[oi];
        Attempt a;
        a.key = o.jobs.empty() ? o.name : o.name + "." + std::to_string(o.jobs.size() + 1);
        a.payload = jobFor(a.key, o.n).dump();
        byKey[a.key] = {oi, o.jobs.size()};
        o.jobs.push_back(std::move(a));
    };
    auto publish = [&](Order &o, Attempt &a) {
        a.mid = central.publish("dfserve/" + kSite + "/" + o.printer + "/jobs", a.payload);
        a.connection = central.connections();
        a.heard = Clock::now();
        ++sum.publishes;
    };

    // ---- the run: publish, take the states, kill and start again ----
    const auto killUntil = t0 + std::chrono::seconds(plan.killSeconds);
    const auto serviceKillUntil = t0 + std::chrono::seconds(std::min(plan.serviceKillSeconds, plan.killSeconds));
    const auto runUntil = t0 + std::chrono::seconds(plan.runSeconds);
    auto nextServiceKill = svc.started() + between(plan.serviceKillMinMs, plan.serviceKillMaxMs);
    auto nextBrokerKill = Clock::now() + between(plan.brokerKillMinMs, plan.brokerKillMaxMs);
    Clock::time_point brokerBack{};  // while the broker is down: when it starts again
    bool brokerDown = false;
    auto nextPublish = Clock::now();
    size_t toPublish = 0;
    int endedOrders = 0;
    int selfEnds = 0;
    httplib::Client http("127.0.0.1", httpPort);
    http.set_connection_timeout(2);
    http.set_read_timeout(5);

    while (endedOrders < plan.jobs && Clock::now() < runUntil) {
        const auto now = Clock::now();
        const bool killing = now < killUntil;

        // the broker: killed, and started again after a pause
        if (brokerDown && now >= brokerBack) {
            try {
                broker.start();
            } catch (const std::exception &e) {
                sum.problem = std::string("the broker did not start again: ") + e.what();
                break;
            }
            brokerDown = false;
            nextBrokerKill = Clock::now() + between(plan.brokerKillMinMs, plan.brokerKillMaxMs);
        } else if (!brokerDown && killing && now >= nextBrokerKill) {
            broker.stop(SIGKILL);
            ++sum.brokerKills;
            brokerDown = true;
            brokerBack = Clock::now() + between(0, plan.brokerDownMaxMs);
        }
        // dfserve: killed and started again at once (and started again
        // when it ended by itself, as systemd would: a few times at most)
        if (svc.ended(why)) {
            if (++selfEnds > 5) {
                sum.problem = why;
                break;
            }
            if (!svc.start(sum.serviceStarts++, why)) {
                sum.problem = why;
                break;
            }
        }
        if (now < serviceKillUntil && now >= nextServiceKill) {
            svc.kill(SIGKILL);
            ++sum.serviceKills;
            if (!svc.start(sum.serviceStarts++, why)) {
                sum.problem = why;
                break;
            }
            nextServiceKill = svc.started() + between(plan.serviceKillMinMs, plan.serviceKillMaxMs);
        }

        // the orders, one after another
        while (toPublish < orders.size() && Clock::now() >= nextPublish) {
            addAttempt(toPublish);
            orders[toPublish].published = true;
            publish(orders[toPublish], orders[toPublish].jobs.back());
            ++toPublish;
            nextPublish += std::chrono::milliseconds(plan.publishEveryMs);
        }

        // the states
        for (const StateMessage &m : central.take()) {
            ++sum.states;
            const size_t slash = m.topic.rfind('/');
            auto it = byKey.find(m.topic.substr(slash + 1));
            if (it == byKey.end()) continue;
            Order &o = orders[it->second.first];
            Attempt &a = o.jobs[it->second.second];
            a.heard = Clock::now();
            a.asks = 0;
            Json job = Json::parse(m.payload, nullptr, false);
            if (!job.is_object()) continue;
            if (job.contains("id") && job["id"].is_string()) a.jobId = job["id"];
            const std::string st = job.value("state", "");
            if (a.end != End::None && !(a.end == End::Unknown && (st == "done" || st == "failed"))) continue;
            if (st == "done") {
                a.end = End::Done;
                if (it->second.second + 1 == o.jobs.size()) ++endedOrders;
            } else if (st == "failed") {
                a.end = End::Failed;
                if (it->second.second + 1 == o.jobs.size() && o.jobs.size() < 20) {
                    ++sum.failed;
                    addAttempt(it->second.first);
                    publish(o, o.jobs.back());
                }
            } else if (st == "unknown" && !dftest::crashOffLineUnknown(job)) {
                a.end = End::Unknown;
            }
        }

        // published again: what the broker did not acknowledge before its
        // connection went, and what nothing was heard of for a while
        const int connection = central.connections();
        for (Order &o : orders) {
            if (!central.up()) break;
            if (!o.published || o.jobs.empty()) continue;
            Attempt &a = o.jobs.back();
            if (a.end == End::Done || a.end == End::Failed) continue;
            if (!a.acked && a.mid != 0 && central.acked(a.mid)) a.acked = true;
            if (a.end == End::Unknown && !a.resolved) continue;  // the operator's: below
            if ((!a.acked && a.connection != connection) || a.mid == 0) {
                ++sum.unacked;
                publish(o, a);
            } else if (Clock::now() - a.heard > std::chrono::milliseconds(plan.askAfterMs) * (1 << std::min(a.asks, 3))) {
                // a job waiting its turn says nothing for a while too: the
                // asks for one thin out so as not to flood a busy site
                ++sum.asks;
                ++a.asks;
                publish(o, a);
            }
        }

        // an unknown job, once the kills are over: resolved from the receipts logs
        if (!killing) {
            std::map<std::string, int> printed;
            bool read = false;
            for (Order &o : orders) {
                if (o.jobs.empty() || o.jobs.back().end != End::Unknown || o.jobs.back().resolved) continue;
                Attempt &a = o.jobs.back();
                if (!read) {
                    for (int i = 0; i < plan.printers; ++i) {
                        std::istringstream in(fileFrom(plan.dir + "/" + printerId(i) + ".receipts.jsonl"));
                        for (std::string line; std::getline(in, line);) {
                            Json r = Json::parse(line, nullptr, false);
                            if (r.is_discarded()) continue;
                            for (const Json &f : r.value("footer", Json::array()))
                                if (f.is_string() && f.get<std::string>().rfind("Zamowienie ", 0) == 0)
                                    ++printed[f.get<std::string>().substr(11)];
                        }
                    }
                    read = true;
                }
                auto r = http.Post("/v1/jobs/" + a.jobId + "/resolve", Json{{"printed", printed[a.key] > 0}}.dump(),
                                   "application/json");
                if (r && r->status == 200) {
                    a.resolved = true;
                    ++sum.unknown;
                    a.heard = Clock::now();
                }
            }
        }
        std::this_thread::sleep_for(10ms);
    }
    if (brokerDown) {
        try {
            broker.start();
        } catch (const std::exception &e) {
            if (sum.problem.empty()) sum.problem = e.what();
        }
    }

    // ---- the receipts logs against the keys ----
    std::map<std::string, int> printed;
    for (int i = 0; i < plan.printers; ++i) {
        std::istringstream in(fileFrom(plan.dir + "/" + printerId(i) + ".receipts.jsonl"));
        for (std::string line; std::getline(in, line);) {
            Json r = Json::parse(line, nullptr, false);
            bool named = false;
            if (!r.is_discarded())
                for (const Json &f : r.value("footer", Json::array()))
                    if (f.is_string() && f.get<std::string>().rfind("Zamowienie ", 0) == 0) {
                        ++printed[f.get<std::string>().substr(11)];
                        named = true;
                    }
            sum.strays += !named;
        }
    }
    for (const Order &o : orders) {
        int total = 0;
        for (const Attempt &a : o.jobs) {
            ++sum.keysUsed;
            const int n = printed[a.key];
            total += n;
            if (a.end == End::Failed && n > 0) ++sum.wrong;  // said not printed, and printed
            if (a.end == End::Done && n == 0) ++sum.lost;    // said printed, and not on the paper
        }
        if (o.ended()) ++sum.finalStates;
        else ++sum.stuck;
        if (total == 1) ++sum.once;
        if (total >= 2) ++sum.twice;
        if (total == 0 && o.ended()) ++sum.lost;
    }

    // the jobs the journal holds: one per key, none more
    for (int i = 0; i < 100 && !svc.listening(); ++i) std::this_thread::sleep_for(100ms);
    if (auto r = http.Get("/metrics")) {
        std::istringstream in(r->body);
        for (std::string line; std::getline(in, line);)
            if (line.rfind("dfserve_jobs{", 0) == 0) sum.journaled += std::atoi(line.c_str() + line.rfind(' ') + 1);
    }
    sum.stopStatus = svc.stop();
    sum.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    return sum;
}

}  // namespace mqtt_crash
