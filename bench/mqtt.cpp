// mqtt.cpp - the MQTT door's row: one dfserve with both doors, a receipt
// posted over HTTP with Prefer: wait against the same receipt published to
// dfserve/SITE/PRINTER/jobs at QoS 1 and timed to its "done" on
// dfserve/SITE/PRINTER/jobs/KEY. dfbench starts its own Mosquitto for it
// (a configuration file of its own, loopback, a free port, stopped by its
// pid); without Mosquitto, or without the MQTT client library at build
// time, the row says "not measured". See docs/benchmark.md, "Over MQTT".
#include "mqtt.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#ifdef DFBENCH_MOSQUITTO
#include <mosquitto.h>
#endif

#include "dfserve.h"
#include "http.h"
#include "line.h"
#include "sim.h"

namespace dfbench {

namespace {

// Used both in the topics that JobPublisher builds and in dfserve's --site argument. The two must
// stay the same, or the jobs are published to topics the service does not serve.
const char kSite[] = "bench";

// The goal is filled in here because the table and the JSON print it for rows without a
// measurement too.
Row failedRow(const std::string &what, const std::string &why, const std::string &goal) {
    Row r = failed(what, why);
    r.goal = goal;
    return r;
}

// Tells whether something listens on the loopback port, by opening a connection and closing it at
// once. It cannot tell who listens, so the broker's start loop checks first that its own child is
// still alive.
bool accepts(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = fd >= 0 && connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) == 0;
    if (fd >= 0) close(fd);
    return ok;
}

// Waits until the service says its printer is on line.
bool printerOnline(int port, double timeout, std::string &why) {
    HttpClient c(port);
    const std::string req = HttpClient::text("GET", "/v1/printers", port);
    // The cast is needed because a duration counted in double does not convert by itself to the
    // clock's own duration.
    const Clock::time_point until =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
    while (Clock::now() < until) {
        HttpAnswer a;
        // No answer, another status and a printer not yet on line are all tried again after 20 ms.
        // The text search accepts any printer in the list, which is enough here because the
        // service is started with a single one. One exchange may take 5 s, so with a timeout of 20
        // the function can return after about 25 s.
        if (c.exchange(req, a, 5) && a.status == 200 && a.body.find("\"state\":\"online\"") != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    why = "the printer was not on line after " + std::to_string(static_cast<int>(timeout)) + " s";
    return false;
}

// ---- the broker ----

// Mosquitto on 127.0.0.1 and a free port, with a configuration file of its
// own in `dir` (no persistence: nothing of it outlives the row; Nagle's
// algorithm on, Mosquitto's default), its log in a file there; stopped by
// its pid (SIGTERM, SIGKILL after 3 s).
class Broker {
public:
    // mosquitto on the PATH, else in /usr/sbin (Debian's, not on a user's PATH)
    static std::string program() {
        const char *path = getenv("PATH");
        std::string dirs = std::string(path ? path : "") + ":/usr/local/sbin:/usr/sbin";
        // Goes through the directories between colons. With PATH=/usr/bin the text is 34
        // characters long: the first colon is at 8, so the next search starts at 9, and after the
        // last directory `from` becomes 35, which ends the loop. Empty entries are skipped, so the
        // current directory is not searched.
        for (size_t from = 0; from <= dirs.size();) {
            size_t colon = dirs.find(':', from);
            if (colon == std::string::npos) colon = dirs.size();
            const std::string d = dirs.substr(from, colon - from);
            from = colon + 1;
            if (d.empty()) continue;
            const std::string p = d + "/mosquitto";
            if (access(p.c_str(), X_OK) == 0) return p;
        }
        return std::string();
    }

    // A failure is reported through why_, not thrown. port_ stays 0 until the broker has accepted
    // a connection, and so also serves as the loop's sign of success. Only a broker that ends
    // early leads to another attempt, with a newly chosen port; the other failures return at once.
    explicit Broker(const std::string &dir) {
        const std::string prog = program();
        if (prog.empty()) {
            why_ = "mosquitto is not installed";
            return;
        }
        for (int attempt = 0; attempt < 3 && port_ == 0; ++attempt) {
            const int port = freeLoopbackPort();
            if (port == 0) {
                why_ = "no free port on 127.0.0.1";
                return;
            }
            const std::string conf = dir + "/mosquitto.conf";
            {
                // Opening truncates the file, so each attempt leaves only its own port in it. The
                // inner block closes the stream, and thereby flushes it, before mosquitto is
                // started and reads the file.
                std::ofstream f(conf);
                // The clients of this row send no user name, hence allow_anonymous; the listener
                // is bound to loopback, so other hosts cannot reach it.
                f << "listener " << port << " 127.0.0.1\n"
                  << "allow_anonymous true\n"
                  << "persistence false\n"
                  << "log_dest stderr\n"
                  << "log_type error\nlog_type warning\n";
                if (!f) {
                    why_ = "cannot write the broker's configuration";
                    return;
                }
            }
            const std::string logFile = dir + "/mosquitto.log";
            // O_APPEND keeps the messages of earlier attempts, which are what explains a broker
            // that ended three times.
            int out = open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (out < 0 || in < 0) {
                for (int fd : {out, in})
                    if (fd >= 0) close(fd);
                why_ = "cannot create the broker's log";
                return;
            }
            pid_ = startChild(prog, {"mosquitto", "-c", conf}, in, out, out);
            if (pid_ < 0) {
                why_ = "cannot start mosquitto (fork failed)";
                return;
            }
            const Clock::time_point until = Clock::now() + std::chrono::seconds(5);
            for (;;) {
                int status = 0;
                // The child's end is looked for before the port is tried: if another process had
                // taken the port, accepts() would succeed although this broker is gone. waitpid
                // has reaped the child by then, so pid_ is cleared to keep stop() from signalling
                // a pid that may belong to another process.
                if (waitpid(pid_, &status, WNOHANG) == pid_) {
                    pid_ = -1;  // the port was taken in between, most likely: again
                    break;
                }
                if (accepts(port)) {
                    port_ = port;
                    break;
                }
                if (Clock::now() >= until) {
                    stop();
                    why_ = "mosquitto did not listen within 5 s";
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        if (port_ == 0) why_ = "mosquitto ended at its start three times (see its log)";
    }
    ~Broker() { stop(); }
    Broker(const Broker &) = delete;
    Broker &operator=(const Broker &) = delete;

    // Says how the start went; it does not notice a broker that ends later.
    bool ok() const { return port_ > 0 && why_.empty(); }
    const std::string &why() const { return why_; }
    int port() const { return port_; }

    // May be called more than once: measureMqtt calls it and the destructor does again, when pid_
    // is already -1. The child is reaped on both ways out, so no zombie is left. The waitpid after
    // SIGKILL may block, since that signal cannot be ignored.
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status = 0;
        const Clock::time_point start = Clock::now();
        while (waitpid(pid_, &status, WNOHANG) != pid_) {
            if (seconds(start, Clock::now()) >= 3) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int port_ = 0;
    std::string why_;
};

#ifdef DFBENCH_MOSQUITTO

// The point of sale's side over MQTT: one client (MQTT 3.1.1, TCP_NODELAY
// set, as dfbench's HTTP client has it), its network loop in a thread of the
// library, subscribed to the states of the printer's jobs. submit() publishes
// a job at QoS 1 and waits for its "done".
class JobPublisher {
public:
    // Connects and subscribes before it returns, so that submit() can publish at once. Failures
    // are left in why_, and ok() must be checked before submit() is called.
    JobPublisher(int port, const std::string &printer) : prefix_(std::string("dfserve/") + kSite + "/" + printer) {
        mosquitto_lib_init();
        // The library hands `this` back to each callback as `self`, because a lambda passed as a
        // plain function pointer can capture nothing. The object must therefore stay at its
        // address, and copying is deleted.
        m_ = mosquitto_new(("dfbench-" + std::to_string(getpid())).c_str(), true, this);
        if (!m_) {
            why_ = "mosquitto_new failed";
            return;
        }
        mosquitto_int_option(m_, MOSQ_OPT_TCP_NODELAY, 1);
        // The callbacks are set before the connection is made, so the broker's first answer cannot
        // be missed. They run in the library's thread and share their results with the caller
        // under mu_.
        mosquitto_connect_callback_set(m_, [](mosquitto *, void *self, int rc) {
            JobPublisher *p = static_cast<JobPublisher *>(self);
            std::lock_guard<std::mutex> l(p->mu_);
            p->connack_ = rc == 0 ? 1 : -1;
            p->cv_.notify_all();
        });
        mosquitto_subscribe_callback_set(m_, [](mosquitto *, void *self, int, int, const int *) {
            JobPublisher *p = static_cast<JobPublisher *>(self);
            std::lock_guard<std::mutex> l(p->mu_);
            p->subscribed_ = true;
            p->cv_.notify_all();
        });
        mosquitto_message_callback_set(m_, [](mosquitto *, void *self, const mosquitto_message *msg) {
            static_cast<JobPublisher *>(self)->onMessage(msg);
        });
        // mosquitto_connect does not wait for the broker's acceptance. That answer is read by the
        // loop thread and arrives through connack_.
        if (mosquitto_connect(m_, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS ||
            mosquitto_loop_start(m_) != MOSQ_ERR_SUCCESS) {
            why_ = "cannot connect to the broker";
            return;
        }
        started_ = true;
        std::unique_lock<std::mutex> l(mu_);
        if (!cv_.wait_for(l, std::chrono::seconds(5), [&] { return connack_ != 0; }) || connack_ < 0) {
            why_ = "the broker did not accept the connection";
            return;
        }
        // The lock is released around the library call because the callbacks take mu_ too. The
        // wait that follows checks its condition first, so an answer that came in between is not
        // lost.
        l.unlock();
        const std::string states = prefix_ + "/jobs/+";
        mosquitto_subscribe(m_, nullptr, states.c_str(), 1);
        l.lock();
        if (!cv_.wait_for(l, std::chrono::seconds(5), [&] { return subscribed_; }))
            why_ = "the broker did not answer the subscription";
    }
    // The disconnect must come before mosquitto_loop_stop, which without force waits for the
    // network thread to end by itself. Only then is the client destroyed, so no callback can still
    // be using this object.
    ~JobPublisher() {
        if (m_) {
            if (started_) {
                mosquitto_disconnect(m_);
                mosquitto_loop_stop(m_, false);
            }
            mosquitto_destroy(m_);
        }
        mosquitto_lib_cleanup();
    }
    JobPublisher(const JobPublisher &) = delete;
    JobPublisher &operator=(const JobPublisher &) = delete;

    bool ok() const { return why_.empty(); }
    const std::string &why() const { return why_; }

    // Publishes the receipt under a new key and waits for its done: the
    // seconds from the publish to the done's arrival, or < 0 (failure says why).
    double submit(const std::string &body, std::string &failure) {
        const std::string key = nextKey("mqtt");
        // Puts two fields in front of the receipt's own by dropping its opening brace: {"a":1}
        // becomes {"kind":"receipt","idempotencyKey":"K","a":1}. The body must therefore be a JSON
        // object with at least one member and no space before its brace.
        const std::string payload = "{\"kind\":\"receipt\",\"idempotencyKey\":\"" + key + "\"," + body.substr(1);
        const std::string topic = prefix_ + "/jobs";
        std::unique_lock<std::mutex> l(mu_);
        // The key is set and the old end cleared before the publish, as the done may arrive before
        // this thread locks again. The new key also makes onMessage ignore late messages of an
        // earlier job.
        waiting_ = key;
        end_.clear();
        l.unlock();
        const Clock::time_point t0 = Clock::now();
        // Success means only that the library took the message. A job lost after that shows as the
        // 70 s timeout below.
        int rc = mosquitto_publish(m_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1,
                                   false);
        if (rc != MOSQ_ERR_SUCCESS) {
            failure = std::string("cannot publish a job: ") + mosquitto_strerror(rc);
            return -1;
        }
        l.lock();
        if (!cv_.wait_for(l, std::chrono::seconds(70), [&] { return !end_.empty(); })) {
            failure = "no end of the job published within 70 s";
            return -1;
        }
        if (end_ != "done") {
            failure = "the job published ended " + end_;
            return -1;
        }
        return seconds(t0, endAt_);
    }

private:
    // Runs in the library's thread. The time is taken first, so neither the wait for the lock nor
    // the waking of submit() counts as part of the job's time.
    void onMessage(const mosquitto_message *msg) {
        const Clock::time_point now = Clock::now();
        const std::string topic = msg->topic;
        const std::string payload(static_cast<const char *>(msg->payload), static_cast<size_t>(msg->payloadlen));
        std::lock_guard<std::mutex> l(mu_);
        if (waiting_.empty() || topic != prefix_ + "/jobs/" + waiting_) return;
        // Only these states end a job. Messages with another state are passed over and submit()
        // goes on waiting.
        for (const char *state : {"done", "failed", "unknown"})
            if (payload.find(std::string("\"state\":\"") + state + "\"") != std::string::npos) {
                end_ = state;
                endAt_ = now;
                cv_.notify_all();
                return;
            }
    }

    std::string prefix_, why_;
    mosquitto *m_ = nullptr;
    bool started_ = false;
    std::mutex mu_;
    std::condition_variable cv_;
    // 0 until the broker has answered, then 1 for accepted or -1 for refused.
    int connack_ = 0;
    bool subscribed_ = false;
    // The key submit() waits for, and the state its job ended in, empty while it is still running.
    // Both are guarded by mu_, as is endAt_.
    std::string waiting_, end_;
    Clock::time_point endAt_;
};

#endif

}  // namespace

// Sets up simulator, paced line, broker and service, then times the same receipt through both
// doors. The first error is kept in `failure`; each later step runs only while that is empty, so
// the pointers used there are set.
void measureMqtt(const Settings &s, std::vector<Row> &rows) {
    // At 10 bits a character, 9600 baud takes about 1.04 ms for each and 38400 about 0.26 ms. The
    // odd number of rounds gives the medians a single middle value.
    const unsigned baud = s.quick ? 38400 : 9600;
    const int lines = 10, rounds = s.quick ? 3 : 9;
    char what[200];
    std::snprintf(what, sizeof what,
                  "service, %d-line receipt over MQTT (QoS 1, to its done) / over HTTP (Prefer: wait), paced %u "
                  "line: wall ms",
                  lines, baud);
    const std::string goal = "<= 1.02";
#ifndef DFBENCH_MOSQUITTO
    (void)rounds;
    rows.push_back(failedRow(what, "dfbench was built without the MQTT client library", goal));
    return;
#else
    // Both programs are looked for before the scratch directory is made, so these early returns
    // leave nothing to remove.
    if (DfserveProcess::program().empty()) {
        rows.push_back(failedRow(what, "dfserve is not built", goal));
        return;
    }
    if (Broker::program().empty()) {
        rows.push_back(failedRow(what, "mosquitto is not installed", goal));
        return;
    }
    const std::string dir = makeScratch();
    if (dir.empty()) {
        rows.push_back(failedRow(what, "no scratch directory", goal));
        return;
    }
    std::string failure;
    std::vector<double> mqtt, http, ratios;
    {
        // The block makes every destructor run before removeScratch, while broker and service
        // still have their directory. Destruction goes in reverse order, so the service ends
        // before the line it prints on, and the line before the simulator.
        Broker broker(dir);
        dfsim::Options opt;
        opt.baud = baud;
        dfsim::Simulator sim(opt);
        sim.start();
        SerialLine line(sim.device(), baud);
        std::unique_ptr<DfserveProcess> svc;
        if (!broker.ok()) {
            failure = broker.why();
        } else if (!line.ok()) {
            failure = "cannot set up the paced line";
        } else {
            DfserveProcess::Options o;
            o.printers = {"p=" + line.device() + "@" + std::to_string(baud)};
            o.more = {"--mqtt", "mqtt://127.0.0.1:" + std::to_string(broker.port()), "--site", kSite};
            svc.reset(new DfserveProcess(o, dir));
            if (!svc->ok()) failure = svc->why();
        }
        if (failure.empty()) printerOnline(svc->port(), 20, failure);
        std::unique_ptr<JobPublisher> pub;
        if (failure.empty()) {
            pub.reset(new JobPublisher(broker.port(), "p"));
            if (!pub->ok()) failure = pub->why();
        }
        const std::string body = receiptBody(lines);
        // Port 0 stands in when the setup has failed; no request is sent then.
        HttpClient client(failure.empty() ? svc->port() : 0);
        auto overHttp = [&]() -> double {
            // Each receipt gets a new key, so it is a job of its own, and the text is built before
            // the clock starts. The service is asked to wait 60 s, less than the 70 s exchange()
            // allows by default, so a slow job can still be answered before the client gives up.
            const std::string req = HttpClient::text(
                "POST", "/v1/printers/p/receipts", svc->port(),
                {{"Content-Type", "application/json"}, {"Idempotency-Key", nextKey("http")}, {"Prefer", "wait=60"}},
                body);
            HttpAnswer a;
            const Clock::time_point t0 = Clock::now();
            if (!client.exchange(req, a)) {
                failure = "no answer to a receipt: " + client.why();
                return -1;
            }
            const double t = seconds(t0, Clock::now());
            // An answer alone is not enough: a job that is still running or has failed must not
            // count as a time to done.
            if (a.status != 200 || a.body.find("\"state\":\"done\"") == std::string::npos) {
                failure = "a receipt answered " + std::to_string(a.status) + ": " + a.body.substr(0, 160);
                return -1;
            }
            return t;
        };
        // the first of each is not measured: the service reads the printer's
        // counters before its first receipt, and the door its first message
        if (failure.empty() && overHttp() >= 0) pub->submit(body, failure);
        for (int r = 0; r < rounds && failure.empty(); ++r) {
            // the order alternates from round to round
            for (int k = 0; k < 2 && failure.empty(); ++k) {
                // Round 0 runs MQTT then HTTP, round 1 HTTP then MQTT, so a drift or an effect of
                // the previous job does not always fall on the same side.
                if ((r + k) % 2 == 0) {
                    const double t = pub->submit(body, failure);
                    if (t >= 0) mqtt.push_back(t);
                } else {
                    const double t = overHttp();
                    if (t >= 0) http.push_back(t);
                }
            }
            // Both helpers set `failure` whenever they return a negative time, so an empty one
            // means each list has just gained this round's value and the two last entries belong
            // together.
            if (failure.empty()) ratios.push_back(mqtt.back() / http.back());
        }
        // The clients go first, then the service, and the broker last, so that the service can
        // still reach it while stopping.
        pub.reset();
        client.close();
        if (svc) svc->stop();
        broker.stop();
    }
    removeScratch(dir);
    if (!failure.empty()) {
        rows.push_back(failedRow(what, failure, goal));
        return;
    }
    Row r;
    r.measurement = what;
    r.library = median(mqtt) * 1e3;
    r.baseline = median(http) * 1e3;
    // The median of the per-round ratios, not the ratio of the two medians above. With MQTT at
    // 100, 110, 200 ms and HTTP at 100, 100, 220 ms the ratios are 1.0, 1.1 and 0.91, giving 1.0,
    // whereas the medians would give 1.1. The printed ratio may thus differ from library /
    // baseline.
    r.ratio = median(ratios);
    r.goal = goal;
    rows.push_back(r);
#endif
}

}  // namespace dfbench
