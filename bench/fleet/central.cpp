// dffleet - the fleet's central publisher and collector (bench/fleet/fleet.py
// runs it): publishes jobs to every printer of every site over MQTT, QoS 1,
// and collects the states the sites publish back.
//
//   dffleet --broker 10.77.0.2:1883 --sites 10 --printers 4 --jobs 8
//           --window 20 --drain 180 --out jobs.tsv
//
// Sites are s0001 .. sNNNN, printers p1 .. pP. It connects with a persistent
// session (clean session off, the client id dffleet-central), subscribes to
// dfserve/+/status, dfserve/+/+/jobs/+ and dfserve/+/errors, waits until every
// site said online, then publishes each printer's jobs in their order, spread
// over the window at random, and waits until every job is done or failed, or
// the drain time after the last publish has passed.
//
// Standard output has one line per event, for the script that drives the
// fleet: "online N", "publishing" (the clock's zero), "published N",
// "errors E" (the problems the sites published), "finished DONE/N". The file
// has one row per job (tab-separated, times in ms from "publishing"; -1 for
// never):
//
//   key site printer kind cents publish puback first done state publishes
//   states asks
//
// cents: a receipt's total or a cash move's amount. publish: the first time
// the job was handed to the client library; puback: the broker's first
// acknowledgement; first: its first state seen (queued, the job in the
// site's journal); done: the first "done" state seen; state: the last state
// seen ("-" none); publishes: how often it was handed over (a job whose
// acknowledgement had not come when the connection went is published again,
// with the same key); states: the state messages seen for it; asks: how often
// it was published again because it had not ended and nothing had come of it
// for --ask-after seconds (10): a site that has published nothing of the job
// since it started answers that with the job's present state. A job of which
// no state came at all is never published again: its loss would be hidden.
#include <mosquitto.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Args {
    std::string host = "127.0.0.1";
    int port = 1883;
    int sites = 10;
    int printers = 4;
    int jobs = 8;
    double window = 20;
    double drain = 180;
    double waitOnline = 60;
    long long askAfterMs = 10000;
    std::string out = "jobs.tsv";
    std::string kinds = "mixed";  // or "receipts"
    unsigned seed = 1;
    std::string clientId = "dffleet-central";
};

struct Job {
    std::string key, site, printer, kind, topic, payload;
    long cents = 0;
    double at = 0;  // when it is due, s from the start
    long long publish = -1, puback = -1, first = -1, done = -1;
    std::string state = "-";
    int publishes = 0;
    int states = 0;
    int asks = 0;              // published again to learn its state
    long long lastHeard = -1;  // the last state message, or the last ask
    bool acked = false;
};

std::string money(long cents) {
    char b[32];
    std::snprintf(b, sizeof b, "%ld.%02ld", cents / 100, cents % 100);
    return b;
}

std::string siteName(int i) {
    char b[16];
    std::snprintf(b, sizeof b, "s%04d", i);
    return b;
}

// Articles with their VAT letter, always the same pair (the printer keeps an
// article's rate).
struct Article {
    const char *name;
    const char *vat;
    long cents;
};
const Article kArticles[] = {
    {"Chleb", "A", 350}, {"Mleko", "B", 229},   {"Maslo", "B", 699},  {"Jajka", "C", 1249},
    {"Kawa", "A", 2599}, {"Herbata", "A", 899}, {"Cukier", "D", 419}, {"Ser", "B", 1575},
};

class Fleet {
public:
    explicit Fleet(const Args &a) : a_(a) {}

    int run();

private:
    void plan();
    void publish(Job &j);
    void onConnect(int rc);
    void onDisconnect(int rc);
    void onPublish(int mid);
    void onMessage(const mosquitto_message *m);
    // the network: reconnects when the connection is gone, then reads and
    // writes for at most ms milliseconds
    void pump(int ms);
    long long nowMs() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count();
    }
    void writeOut();

    Args a_;
    mosquitto *m_ = nullptr;
    std::vector<Job> jobs_;
    std::unordered_map<std::string, size_t> byKey_;
    std::unordered_map<int, size_t> byMid_;
    std::set<std::string> online_;
    bool socketUp_ = false;   // a connection made (CONNACK or not)
    bool connected_ = false;  // CONNACK came
    int connects_ = 0;
    Clock::time_point start_ = Clock::now();
    Clock::time_point connectedAt_, nextTry_;
    size_t finals_ = 0;
    long errors_ = 0;
    bool triedOnce_ = false;
    bool stopping_ = false;
};

void Fleet::plan() {
    std::mt19937 rng(a_.seed);
    std::uniform_real_distribution<double> u(0, 1);
    for (int s = 1; s <= a_.sites; ++s) {
        for (int p = 1; p <= a_.printers; ++p) {
            const std::string site = siteName(s), printer = "p" + std::to_string(p);
            for (int j = 0; j < a_.jobs; ++j) {
                Job job;
                job.site = site;
                job.printer = printer;
                char key[64];
                std::snprintf(key, sizeof key, "%s-%s-%04d", site.c_str(), printer.c_str(), j);
                job.key = key;
                // the printer's jobs in their order, one in each slot of the window
                job.at = (j + u(rng)) * a_.window / a_.jobs;
                nlohmann::json body;
                if (a_.kinds == "mixed" && a_.jobs >= 5 && j == a_.jobs - 1) {
                    job.kind = "daily-report";
                } else if (a_.kinds == "mixed" && j % 5 == 1) {
                    job.kind = "cash-in";
                    job.cents = 1000 + j;
                    body["amount"] = money(job.cents);
                } else if (a_.kinds == "mixed" && j % 5 == 3) {
                    job.kind = "cash-out";
                    job.cents = 100 + j;
                    body["amount"] = money(job.cents);
                } else {
                    job.kind = "receipt";
                    const int lines = 1 + static_cast<int>(u(rng) * 3);
                    nlohmann::json ls = nlohmann::json::array();
                    std::set<int> used;
                    long total = 0;
                    for (int l = 0; l < lines; ++l) {
                        int i = static_cast<int>(u(rng) * (sizeof kArticles / sizeof kArticles[0]));
                        if (!used.insert(i).second) continue;
                        const int q = 1 + static_cast<int>(u(rng) * 3);
                        total += q * kArticles[i].cents;
                        ls.push_back({{"name", kArticles[i].name},
                                      {"quantity", std::to_string(q)},
                                      {"vat", kArticles[i].vat},
                                      {"price", money(kArticles[i].cents)}});
                    }
                    job.cents = total;
                    body["lines"] = ls;
                    body["payments"] = {{"cash", money(total)}};
                    body["total"] = money(total);
                    body["footer"] = nlohmann::json::array({job.key});
                }
                body["kind"] = job.kind;
                body["idempotencyKey"] = job.key;
                job.payload = body.dump();
                job.topic = "dfserve/" + site + "/" + printer + "/jobs";
                jobs_.push_back(std::move(job));
            }
        }
    }
    std::stable_sort(jobs_.begin(), jobs_.end(), [](const Job &x, const Job &y) { return x.at < y.at; });
    for (size_t i = 0; i < jobs_.size(); ++i) byKey_[jobs_[i].key] = i;
}

void Fleet::publish(Job &j) {
    if (j.publish < 0) j.publish = nowMs();
    if (!connected_) return;  // handed over on the next connection
    int mid = 0;
    int rc = mosquitto_publish(m_, &mid, j.topic.c_str(), static_cast<int>(j.payload.size()),
                               j.payload.data(), 1, false);
    if (rc != MOSQ_ERR_SUCCESS) return;
    ++j.publishes;
    byMid_[mid] = static_cast<size_t>(&j - jobs_.data());
}

void Fleet::onConnect(int rc) {
    if (rc != 0) {
        std::fprintf(stderr, "dffleet: connection refused: %s\n", mosquitto_connack_string(rc));
        return;
    }
    mosquitto_subscribe(m_, nullptr, "dfserve/+/status", 1);
    mosquitto_subscribe(m_, nullptr, "dfserve/+/+/jobs/+", 1);
    mosquitto_subscribe(m_, nullptr, "dfserve/+/errors", 1);
    connected_ = true;
    ++connects_;
    connectedAt_ = Clock::now();
}

void Fleet::onDisconnect(int rc) {
    if (connected_ && !stopping_)
        std::fprintf(stderr, "dffleet: %.1f s: disconnected (%d)\n", nowMs() / 1000.0, rc);
    connected_ = false;
    socketUp_ = false;
    nextTry_ = Clock::now() + std::chrono::milliseconds(500);
}

void Fleet::onPublish(int mid) {
    auto it = byMid_.find(mid);
    if (it == byMid_.end()) return;
    Job &j = jobs_[it->second];
    byMid_.erase(it);
    j.acked = true;  // the broker has it (one of its copies, when it was published again)
    if (j.puback < 0) j.puback = nowMs();
}

void Fleet::onMessage(const mosquitto_message *msg) {
    const std::string topic = msg->topic;
    const std::string payload(static_cast<const char *>(msg->payload), static_cast<size_t>(msg->payloadlen));
    std::vector<std::string> lv;
    for (size_t from = 0;;) {
        size_t slash = topic.find('/', from);
        lv.push_back(topic.substr(from, slash == std::string::npos ? std::string::npos : slash - from));
        if (slash == std::string::npos) break;
        from = slash + 1;
    }
    if (lv.size() == 3 && lv[2] == "status") {
        if (payload == "online")
            online_.insert(lv[1]);
        else
            online_.erase(lv[1]);
    } else if (lv.size() == 3 && lv[2] == "errors") {
        ++errors_;
        std::fprintf(stderr, "dffleet: %.1f s: %s: %s\n", nowMs() / 1000.0, topic.c_str(), payload.c_str());
    } else if (lv.size() == 5 && lv[3] == "jobs") {
        auto it = byKey_.find(lv[4]);
        if (it == byKey_.end()) return;
        Job &j = jobs_[it->second];
        std::string state;
        try {
            state = nlohmann::json::parse(payload).at("state").get<std::string>();
        } catch (const std::exception &e) {
            std::fprintf(stderr, "dffleet: %s: not a job: %s\n", topic.c_str(), e.what());
            return;
        }
        ++j.states;
        j.lastHeard = nowMs();
        if (j.first < 0) j.first = j.lastHeard;
        const bool wasFinal = j.state == "done" || j.state == "failed";
        // a state again after the job ended (published again from an outbox) changes nothing
        if (!wasFinal) j.state = state;
        if (state == "done" && j.done < 0) j.done = nowMs();
        if (!wasFinal && (j.state == "done" || j.state == "failed")) ++finals_;
    }
}

void Fleet::pump(int ms) {
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    if (!socketUp_) {
        if (Clock::now() < nextTry_) {
            std::this_thread::sleep_until(std::min(until, nextTry_));
            return;
        }
        int rc = connects_ == 0 && !triedOnce_ ? mosquitto_connect(m_, a_.host.c_str(), a_.port, 20)
                                               : mosquitto_reconnect(m_);
        triedOnce_ = true;
        if (rc != MOSQ_ERR_SUCCESS) {
            nextTry_ = Clock::now() + std::chrono::milliseconds(500);
            return;
        }
        socketUp_ = true;
    }
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        int rc = mosquitto_loop(m_, static_cast<int>(std::max<long long>(left, 0)), 1);
        if (rc != MOSQ_ERR_SUCCESS) {
            if (socketUp_) onDisconnect(rc);
            return;
        }
        if (Clock::now() >= until) return;
    }
}

void Fleet::writeOut() {
    std::ofstream o(a_.out);
    o << "key\tsite\tprinter\tkind\tcents\tpublish\tpuback\tfirst\tdone\tstate\tpublishes\tstates\tasks\n";
    for (const Job &j : jobs_)
        o << j.key << '\t' << j.site << '\t' << j.printer << '\t' << j.kind << '\t' << j.cents << '\t'
          << j.publish << '\t' << j.puback << '\t' << j.first << '\t' << j.done << '\t' << j.state << '\t'
          << j.publishes << '\t' << j.states << '\t' << j.asks << '\n';
}

int Fleet::run() {
    plan();
    mosquitto_lib_init();
    m_ = mosquitto_new(a_.clientId.c_str(), false, this);
    if (!m_) {
        std::fprintf(stderr, "dffleet: mosquitto_new failed\n");
        return 1;
    }
    mosquitto_max_inflight_messages_set(m_, 0);
    mosquitto_int_option(m_, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_callback_set(
        m_, [](mosquitto *, void *self, int rc) { static_cast<Fleet *>(self)->onConnect(rc); });
    mosquitto_disconnect_callback_set(
        m_, [](mosquitto *, void *self, int rc) { static_cast<Fleet *>(self)->onDisconnect(rc); });
    mosquitto_publish_callback_set(
        m_, [](mosquitto *, void *self, int mid) { static_cast<Fleet *>(self)->onPublish(mid); });
    mosquitto_message_callback_set(m_, [](mosquitto *, void *self, const mosquitto_message *msg) {
        static_cast<Fleet *>(self)->onMessage(msg);
    });

    // every site online (subscribed: a site subscribes before it says so)
    const auto onlineBy = Clock::now() + std::chrono::duration<double>(a_.waitOnline);
    while (static_cast<int>(online_.size()) < a_.sites || !connected_) {
        if (Clock::now() > onlineBy) {
            std::fprintf(stderr, "dffleet: %zu of %d sites online after %.0f s\n", online_.size(), a_.sites,
                         a_.waitOnline);
            return 3;
        }
        pump(50);
    }
    std::printf("online %zu\n", online_.size());
    start_ = Clock::now();
    std::printf("publishing\n");
    std::fflush(stdout);

    size_t next = 0;
    int seenConnects = connects_;
    bool announced = false;
    Clock::duration lastDue{};
    Clock::time_point lastAskRound = Clock::now();
    for (;;) {
        const auto now = Clock::now();
        if (connected_ && connects_ != seenConnects) {
            // jobs not handed over while there was no connection
            for (size_t i = 0; i < next; ++i)
                if (jobs_[i].publishes == 0) publish(jobs_[i]);
            // a job whose acknowledgement had not come when the connection
            // went: again, 3 s after the new connection (the library resends
            // its own first), with the same key
            if (now - connectedAt_ > std::chrono::seconds(3)) {
                seenConnects = connects_;
                int again = 0;
                for (size_t i = 0; i < next; ++i)
                    if (!jobs_[i].acked && jobs_[i].publishes > 0) {
                        publish(jobs_[i]);
                        ++again;
                    }
                if (again)
                    std::fprintf(stderr, "dffleet: %.1f s: %d jobs published again\n", nowMs() / 1000.0,
                                 again);
            }
        }
        while (next < jobs_.size() && now - start_ >= std::chrono::duration<double>(jobs_[next].at)) {
            publish(jobs_[next]);
            ++next;
        }
        if (next == jobs_.size() && !announced) {
            announced = true;
            lastDue = now - start_;
            std::printf("published %zu\n", jobs_.size());
            std::fflush(stdout);
        }
        // a job the site has (a state came) that has not ended and has said
        // nothing for a while: published again with the same key, which is
        // the same job; a site that has published nothing of it since its
        // start answers with its present state
        if (connected_ && now - lastAskRound > std::chrono::seconds(1)) {
            lastAskRound = now;
            const long long t = nowMs();
            for (size_t i = 0; i < next; ++i) {
                Job &j = jobs_[i];
                if (j.lastHeard < 0 || j.state == "done" || j.state == "failed" ||
                    t - j.lastHeard < a_.askAfterMs)
                    continue;
                publish(j);
                ++j.asks;
                j.lastHeard = t;
            }
        }
        if (announced && finals_ == jobs_.size()) break;
        if (announced && now - start_ - lastDue > std::chrono::duration<double>(a_.drain)) {
            std::fprintf(stderr, "dffleet: %zu of %zu jobs ended after the drain time\n", finals_,
                         jobs_.size());
            break;
        }
        int wait = 20;
        if (next < jobs_.size()) {
            const auto due = std::chrono::duration<double>(jobs_[next].at) - (Clock::now() - start_);
            wait = static_cast<int>(std::clamp(due.count() * 1000, 0.0, 20.0));
        }
        pump(wait);
    }
    writeOut();
    std::printf("errors %ld\nfinished %zu/%zu\n", errors_, finals_, jobs_.size());
    std::fflush(stdout);
    stopping_ = true;
    mosquitto_disconnect(m_);
    mosquitto_destroy(m_);
    mosquitto_lib_cleanup();
    if (errors_) std::fprintf(stderr, "dffleet: %ld errors published by the sites\n", errors_);
    return 0;
}

[[noreturn]] void usage(const char *why) {
    std::fprintf(stderr,
                 "dffleet: %s\n"
                 "usage: dffleet --broker HOST:PORT [--sites N] [--printers P] [--jobs J] [--window S]\n"
                 "               [--drain S] [--wait-online S] [--kinds mixed|receipts] [--ask-after S]\n"
                 "               [--seed N]\n"
                 "               [--client-id ID] --out FILE\n",
                 why);
    std::exit(2);
}

}  // namespace

int main(int argc, char **argv) {
    Args a;
    for (int i = 1; i < argc; ++i) {
        const std::string o = argv[i];
        if (i + 1 >= argc) usage(("a value after " + o).c_str());
        const char *v = argv[++i];
        if (o == "--broker") {
            std::string b = v;
            size_t colon = b.rfind(':');
            if (colon == std::string::npos) usage("--broker HOST:PORT");
            a.host = b.substr(0, colon);
            a.port = std::atoi(b.c_str() + colon + 1);
        } else if (o == "--sites") {
            a.sites = std::atoi(v);
        } else if (o == "--printers") {
            a.printers = std::atoi(v);
        } else if (o == "--jobs") {
            a.jobs = std::atoi(v);
        } else if (o == "--window") {
            a.window = std::atof(v);
        } else if (o == "--drain") {
            a.drain = std::atof(v);
        } else if (o == "--wait-online") {
            a.waitOnline = std::atof(v);
        } else if (o == "--kinds") {
            a.kinds = v;
            if (a.kinds != "mixed" && a.kinds != "receipts") usage("--kinds mixed or receipts");
        } else if (o == "--ask-after") {
            a.askAfterMs = static_cast<long long>(std::atof(v) * 1000);
        } else if (o == "--seed") {
            a.seed = static_cast<unsigned>(std::strtoul(v, nullptr, 10));
        } else if (o == "--client-id") {
            a.clientId = v;
        } else if (o == "--out") {
            a.out = v;
        } else {
            usage(("unknown option " + o).c_str());
        }
    }
    if (a.sites < 1 || a.sites > 9999 || a.printers < 1 || a.printers > 99 || a.jobs < 1 || a.jobs > 9999 ||
        a.window < 0 || a.port <= 0)
        usage("a value out of range");
    Fleet f(a);
    return f.run();
}
