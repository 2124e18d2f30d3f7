// crash.cpp - the exactly-once run (crash.h): dfserve started, killed and
// started again by its pid; the clients posting with curl; the check of the
// printer's receipts log against the keys.
#include "crash.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_program.h"
#include "crash_jobs.h"

namespace crash {

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// ---- processes ----

struct Ran {
    int exit = -1;  // curl's exit status
    std::string out;
};

// A program's path: as given when it has a slash, else from PATH.
std::string programPath(const std::string &name) {
    if (name.find('/') != std::string::npos) return name;
    const char *path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (size_t at = 0;;) {
        size_t colon = dirs.find(':', at);
        std::string dir = dirs.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
        std::string full = (dir.empty() ? "." : dir) + "/" + name;
        if (access(full.c_str(), X_OK) == 0) return full;
        if (colon == std::string::npos) return name;
        at = colon + 1;
    }
}

// Runs a program to its end with its standard output on a pipe. Everything
// the child needs is made before fork: the clients are threads.
Ran runProgram(const std::vector<std::string> &args) {
    static const std::string curl = programPath("curl");
    Ran r;
    std::vector<std::string> full = args;
    if (full[0] == "curl") full[0] = curl;
    std::vector<char *> argv;
    for (const std::string &a : full) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return r;
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(null, 0);
        dup2(fds[1], 1);
        dup2(null, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(fds[1]);
    close(null);
    if (pid < 0) {
        close(fds[0]);
        return r;
    }
    char buf[4096];
    for (;;) {
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        r.out.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    r.exit = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// One HTTP exchange through curl: the status (0 when no answer came) and the body.
struct Reply {
    int status = 0;
    int curlExit = -1;
    Json json;  // null unless the body is JSON
};

Reply http(const std::string &method, const std::string &url, const std::string &body,
           const std::vector<std::string> &headers, int maxSeconds) {
    std::vector<std::string> args = {"curl", "-sS", "-X", method, "--max-time", std::to_string(maxSeconds),
                                     "-o", "-", "-w", "\n%{http_code}"};
    for (const std::string &h : headers) {
        args.push_back("-H");
        args.push_back(h);
    }
    if (!body.empty()) {
        args.push_back("-H");
        args.push_back("Content-Type: application/json");
        args.push_back("--data-binary");
        args.push_back(body);
    }
    args.push_back(url);
    Ran ran = runProgram(args);
    Reply r;
    r.curlExit = ran.exit;
    const size_t nl = ran.out.rfind('\n');
    if (nl == std::string::npos) return r;
    r.status = std::atoi(ran.out.c_str() + nl + 1);
    const std::string text = ran.out.substr(0, nl);
    if (!text.empty()) r.json = Json::parse(text, nullptr, false);
    if (r.json.is_discarded()) r.json = nullptr;
    return r;
}

int freePort() {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(s);
    return port;
}

size_t lineCount(const std::string &path) {
    std::ifstream in(path);
    size_t n = 0;
    for (std::string l; std::getline(in, l);) ++n;
    return n;
}

std::string fileFrom(const std::string &path, size_t from) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::string();
    in.seekg(static_cast<std::streamoff>(from));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string chance(double p) {
    char b[32];
    std::snprintf(b, sizeof b, "%g", p);
    return b;
}

// The dfsim program as the printer, for the whole run: on a pty, its link in
// the run's folder, its state, paper and receipts log there too.
class PrinterProgram {
public:
    explicit PrinterProgram(const Plan &plan) : plan_(plan) {}
    ~PrinterProgram() {
        if (pid_ > 0) stop();
    }
    bool start(std::string &why) {
        std::vector<std::string> args = {plan_.dfsim, "--link", plan_.dir + "/printer", "--state",
                                         plan_.dir + "/printer.state", "--paper", plan_.dir + "/paper.txt",
                                         "--receipts-log", plan_.dir + "/receipts.jsonl"};
        if (plan_.lose > 0) {
            args.push_back("--lose-answers");
            args.push_back(chance(plan_.lose) + ":" + std::to_string(plan_.seed));
        }
        if (!plan_.powerCut.empty()) {
            args.push_back("--power-cut-every");
            args.push_back(plan_.powerCut + ":" + std::to_string(plan_.seed));
        }
        out_ = plan_.dir + "/dfsim.out";
        pid_ = dftest::spawnProgram(args, "", out_, plan_.dir + "/dfsim.err");
        const auto until = Clock::now() + 10s;
        while (Clock::now() < until) {
            if (fileFrom(out_, 0).find('\n') != std::string::npos) return true;
            if (dftest::reapProgram(pid_, 0ms) != -2) break;
            std::this_thread::sleep_for(10ms);
        }
        why = "dfsim did not start: " + fileFrom(plan_.dir + "/dfsim.err", 0);
        return false;
    }
    int stop() {
        ::kill(pid_, SIGTERM);
        int st = dftest::reapProgram(pid_, 30s);
        if (st == -2) {
            ::kill(pid_, SIGKILL);
            st = dftest::reapProgram(pid_, 30s);
        }
        pid_ = -1;
        return st;
    }

private:
    const Plan &plan_;
    pid_t pid_ = -1;
    std::string out_;
};

// dfserve, started with its output appended to files of the run's folder.
class Service {
public:
    Service(const Plan &plan, int port) : plan_(plan), port_(port) {}
    ~Service() {
        if (pid_ > 0) kill(SIGKILL);
    }

    // Starts it; the printer's draws take a seed of their own each start.
    bool start(int n, std::string &why) {
        std::string device = plan_.dir + "/printer";  // the dfsim program's link
        if (plan_.dfsim.empty()) {
            device = "sim:clock=virtual,state=" + plan_.dir + "/printer.state,paper=" + plan_.dir +
                     "/paper.txt,receipts=" + plan_.dir + "/receipts.jsonl";
            if (plan_.lose > 0) device += ",lose=" + chance(plan_.lose);
            if (!plan_.powerCut.empty()) device += ",power-cut=" + plan_.powerCut;
            device += ",seed=" + std::to_string(plan_.seed * 100003 + static_cast<uint64_t>(n));
        }
        std::vector<std::string> args = {plan_.dfserve, "--printer", "p1=" + device, "--listen",
                                         "127.0.0.1:" + std::to_string(port_), "--journal",
                                         plan_.dir + "/journal.sqlite"};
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

    // Whether it says it listens; false once it ended (why: its status).
    bool listening(std::string &why) {
        if (fileFrom(out_, 0).find("dfserve: listening on ") != std::string::npos) return true;
        if (pid_ > 0) {
            int st = dftest::reapProgram(pid_, 0ms);
            if (st != -2) {
                pid_ = -1;
                why = "dfserve ended as it started (status " + std::to_string(st) + "): " + fileFrom(err_, 0);
            }
        }
        return false;
    }

    bool running() const { return pid_ > 0; }
    Clock::time_point started() const { return started_; }

    // Sends sig and waits for the end: its exit status, 128 + the signal.
    int kill(int sig) {
        if (pid_ <= 0) return -1;
        ::kill(pid_, sig);
        int st = 0;
        while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return dftest::exitStatusOf(st);
    }

    // Sends sig and waits, bounded, for the end: as kill(); 1000 more when
    // it hung and was killed.
    int stop(int sig, std::chrono::seconds bound) {
        if (pid_ <= 0) return -1;
        ::kill(pid_, sig);
        int st = dftest::reapProgram(pid_, bound);
        if (st != -2) {
            pid_ = -1;
            return st;
        }
        return kill(SIGKILL) + 1000;
    }

private:
    const Plan &plan_;
    int port_;
    pid_t pid_ = -1;
    std::string out_, err_;
    Clock::time_point started_;
};

// ---- what each order came to ----

enum class End { None, Done, Failed, Unknown, Stuck, Error };

// One job: an Idempotency-Key posted until its job ended.
struct Attempt {
    std::string key, jobId;
    End end = End::None;
    std::string detail;  // the last answer, for a report
};

// An order: its receipt's footer names the key of the job that printed it.
// A job that failed (the service says: not printed) is posted again under a
// new key, "ORDER.2", "ORDER.3"..., as a till would.
struct Order {
    std::string name;
    std::vector<Attempt> jobs;
};

std::string env(const char *name) {
    const char *v = std::getenv(name);
    return v ? v : "";
}

}  // namespace

std::string Summary::line() const {
    char b[640];
    std::snprintf(b, sizeof b,
                  "crash: keys %d, printed once %d, printed twice %d, lost %d, unknown %d, kills %d "
                  "(jobs failed and posted again %d, contradicted by the paper %d, stuck %d, stray receipts %d; "
                  "%d keys posted, %d jobs journaled, %d settled by the rule; %d starts, %d let run until they "
                  "printed, %ld posts again; %.0f s)",
                  keys, once, twice, lost, unknown, kills, failed, wrong, stuck, strays, keysUsed, jobs, settled,
                  starts, patient, retries, seconds);
    return b;
}

Plan planFromEnvironment(Plan p) {
    if (!env("DFCRASH_KEYS").empty()) p.keys = std::atoi(env("DFCRASH_KEYS").c_str());
    if (!env("DFCRASH_CLIENTS").empty()) p.clients = std::atoi(env("DFCRASH_CLIENTS").c_str());
    if (!env("DFCRASH_LOSE").empty()) p.lose = std::atof(env("DFCRASH_LOSE").c_str());
    if (!env("DFCRASH_POWER_CUT").empty()) p.powerCut = env("DFCRASH_POWER_CUT");
    if (!env("DFCRASH_SEED").empty()) p.seed = std::strtoull(env("DFCRASH_SEED").c_str(), nullptr, 10);
    const std::string kill = env("DFCRASH_KILL_MS");
    if (!kill.empty() && kill.find(':') != std::string::npos) {
        p.killMinMs = std::atoi(kill.c_str());
        p.killMaxMs = std::atoi(kill.c_str() + kill.find(':') + 1);
    }
    if (!env("DFSERVE").empty()) p.dfserve = env("DFSERVE");
    return p;
}

Summary run(const Plan &plan) {
    Summary sum;
    sum.keys = plan.keys;
    const auto t0 = Clock::now();
    const int port = freePort();
    const std::string base = "http://127.0.0.1:" + std::to_string(port);

    std::vector<Order> orders(static_cast<size_t>(plan.keys));
    for (int i = 0; i < plan.keys; ++i) {
        char k[32];
        std::snprintf(k, sizeof k, "k%llu-%04d", static_cast<unsigned long long>(plan.seed), i + 1);
        orders[static_cast<size_t>(i)].name = k;
    }
    std::atomic<int> next{0}, ended{0};
    std::atomic<long> retries{0};

    // One key posted with the same body after every timeout, refusal or
    // restart, until its job has ended.
    auto post = [&](const std::string &key, int n, std::mt19937_64 &rng) {
        std::uniform_int_distribution<int> pause(20, 200);
        const std::string body = dftest::crashReceiptFor(key, n).dump();
        const auto until = Clock::now() + std::chrono::seconds(plan.keySeconds);
        Attempt a;
        a.key = key;
        for (bool first = true;; first = false) {
            if (Clock::now() > until) {
                a.end = End::Stuck;
                return a;
            }
            if (!first) {
                retries.fetch_add(1);
                std::this_thread::sleep_for(std::chrono::milliseconds(pause(rng)));
            }
            Reply r = http("POST", base + "/v1/printers/p1/receipts", body, {"Idempotency-Key: " + key, "Prefer: wait=5"},
                           plan.requestSeconds);
            if (r.status == 0 || r.json.is_null()) continue;  // refused, cut off, timed out
            Json job = r.json.contains("job") ? r.json["job"] : r.json;
            if (job.contains("id")) a.jobId = job["id"].get<std::string>();
            a.detail = std::to_string(r.status) + " " + r.json.dump();
            if (r.status == 503) continue;  // stopping, or the queue full
            if ((r.status == 200 || r.status == 202) && job.contains("state")) {
                const std::string st = job["state"];
                if (st == "done") {
                    a.end = End::Done;
                } else if (st == "failed") {
                    a.end = End::Failed;
                } else if (st == "unknown" && !dftest::crashOffLineUnknown(job)) {
                    a.end = End::Unknown;  // an operator's: resolved at the end
                } else {
                    continue;  // queued, running, or waiting for its printer
                }
                return a;
            }
            if ((r.status == 422 || r.status == 502) && job.contains("state") && job["state"] == "failed") {
                a.end = End::Failed;
                return a;
            }
            a.end = End::Error;  // an answer the run does not expect (a reused key, a 500)
            return a;
        }
    };
    // An order's jobs, a new key after each that failed.
    auto serve = [&](Order &o, int n, std::mt19937_64 &rng) {
        while (o.jobs.size() < 20) {
            const size_t k = o.jobs.size() + 1;
            o.jobs.push_back(post(k == 1 ? o.name : o.name + "." + std::to_string(k), n, rng));
            if (o.jobs.back().end != End::Failed) return;
        }
    };
    auto client = [&](int c) {
        std::mt19937_64 rng(plan.seed * 7919 + static_cast<uint64_t>(c));
        for (;;) {
            const int i = next.fetch_add(1);
            if (i >= plan.keys) return;
            serve(orders[static_cast<size_t>(i)], i, rng);
            ended.fetch_add(1);
        }
    };

    PrinterProgram printer(plan);
    if (!plan.dfsim.empty() && !printer.start(sum.problem)) return sum;
    Service svc(plan, port);
    std::mt19937_64 rng(plan.seed);
    std::uniform_int_distribution<int> killAfter(plan.killMinMs, std::max(plan.killMinMs, plan.killMaxMs));
    std::uniform_int_distribution<int> receiptsAfter(1, std::max(1, plan.killMaxReceipts));
    std::uniform_int_distribution<int> jitter(0, 20);
    std::vector<std::thread> clients;
    std::string why;
    auto startAndListen = [&](bool wait) {
        for (int tries = 0; tries < 20; ++tries) {
            if (!svc.start(sum.starts++, why)) return false;
            if (!wait) return true;
            const auto until = Clock::now() + 60s;
            while (Clock::now() < until) {
                if (svc.listening(why)) return true;
                if (!svc.running()) break;
                std::this_thread::sleep_for(10ms);
            }
            if (svc.running()) {
                why = "dfserve did not listen within 60 s";
                return false;
            }
            std::this_thread::sleep_for(200ms);  // it ended: its port still taken, say; again
        }
        return false;
    };
    if (!startAndListen(true)) {
        sum.problem = why;
        return sum;
    }
    for (int c = 0; c < plan.clients; ++c) clients.emplace_back(client, c);

    // ---- the killer: SIGKILL at a random moment after each start ----
    // Kills that come faster than the service can come back could keep it
    // from ever printing again (a printer left inside a half-sent sequence
    // takes the next open's status polls as text until the open gives up):
    // after three starts in a row that printed nothing, one is let run
    // until it prints (or a minute passes) before the next kill.
    const std::string log = plan.dir + "/receipts.jsonl";
    size_t printedBefore = lineCount(log);
    int barren = 0;
    while (ended.load() < plan.keys) {
        if (barren >= 3) {
            ++sum.patient;
            const auto until = Clock::now() + 60s;
            while (lineCount(log) == printedBefore && ended.load() < plan.keys && Clock::now() < until)
                std::this_thread::sleep_for(50ms);
        }
        const auto from = barren >= 3 ? Clock::now() : svc.started();
        const auto at = from + std::chrono::milliseconds(killAfter(rng));
        const size_t enough = printedBefore + static_cast<size_t>(receiptsAfter(rng));
        while (Clock::now() < at && ended.load() < plan.keys) {
            if (lineCount(log) >= enough) {
                std::this_thread::sleep_for(std::chrono::milliseconds(jitter(rng)));
                break;
            }
            std::this_thread::sleep_for(5ms);
        }
        if (ended.load() >= plan.keys) break;
        const size_t printedNow = lineCount(log);
        barren = printedNow == printedBefore ? barren + 1 : 0;
        printedBefore = printedNow;
        svc.kill(SIGKILL);
        ++sum.kills;
        if (!startAndListen(false)) {
            sum.problem = why;
            break;
        }
    }
    for (std::thread &t : clients) t.join();
    // the last start may not listen yet
    if (sum.problem.empty()) {
        const auto until = Clock::now() + 60s;
        while (svc.running() && !svc.listening(why) && Clock::now() < until) std::this_thread::sleep_for(10ms);
        if (!svc.running() && !startAndListen(true)) sum.problem = why;
    }
    if (!sum.problem.empty()) return sum;

    // ---- the printer's receipts log: receipts by the key their footer names ----
    auto printedByKey = [&]() {
        std::map<std::string, int> by;
        int strays = 0;
        std::ifstream in(plan.dir + "/receipts.jsonl");
        for (std::string line; std::getline(in, line);) {
            Json r = Json::parse(line, nullptr, false);
            bool named = false;
            if (!r.is_discarded())
                for (const Json &f : r.value("footer", Json::array())) {
                    const std::string s = f.get<std::string>();
                    if (s.rfind("Zamowienie ", 0) == 0) {
                        ++by[s.substr(11)];
                        named = true;
                    }
                }
            strays += !named;
        }
        sum.strays = strays;
        return by;
    };

    // A job left unknown is the operator's: resolved by what the printer's
    // log shows; one that was not printed is then posted again, new key.
    {
        std::map<std::string, int> printed = printedByKey();
        std::mt19937_64 late(plan.seed + 1);
        for (size_t i = 0; i < orders.size(); ++i) {
            Order &o = orders[i];
            Attempt &a = o.jobs.back();
            if (a.end != End::Unknown || a.jobId.empty()) continue;
            ++sum.unknown;
            const bool was = printed[a.key] > 0;
            Reply r = http("POST", base + "/v1/jobs/" + a.jobId + "/resolve", Json{{"printed", was}}.dump(), {},
                           plan.requestSeconds);
            if (r.status != 200 && sum.problem.empty())
                sum.problem = "resolve " + a.jobId + ": " + std::to_string(r.status);
            a.end = was ? End::Done : End::Failed;
            if (!was) serve(o, static_cast<int>(i), late);
        }
    }

    // ---- each job against the journal and the log, each order against the log ----
    std::map<std::string, int> printed = printedByKey();
    int keysUsed = 0;
    for (Order &o : orders) {
        int total = 0;
        for (Attempt &a : o.jobs) {
            ++keysUsed;
            const int n = printed[a.key];
            total += n;
            std::string state;
            if (!a.jobId.empty()) {
                Reply r = http("GET", base + "/v1/jobs/" + a.jobId, "", {}, plan.requestSeconds);
                if (r.status == 200 && r.json.is_object()) {
                    state = r.json.value("state", "");
                    for (const Json &s : r.json.value("steps", Json::array())) {
                        const std::string what = s.value("what", "");
                        if (what.find("settling") != std::string::npos || what.rfind("recovered", 0) == 0 ||
                            what.rfind("found running", 0) == 0) {
                            ++sum.settled;
                            break;
                        }
                    }
                }
            }
            if (a.end == End::Error && sum.problem.empty())
                sum.problem = "key " + a.key + ": an answer the run does not expect: " + a.detail;
            if (a.end == End::Stuck) ++sum.stuck;
            if (a.end == End::Failed || state == "failed") {
                ++sum.failed;
                if (n > 0) ++sum.wrong;  // said not printed, and printed
            } else if (a.end == End::Done && (state != "done" || n == 0)) {
                if (n == 0) ++sum.lost;  // said printed, and not on the paper
                else ++sum.wrong;
            }
        }
        if (total == 1) ++sum.once;
        if (total >= 2) ++sum.twice;
        if (total == 0 && !o.jobs.empty() && o.jobs.back().end != End::Stuck && o.jobs.back().end != End::Done)
            ++sum.lost;  // accepted, and neither printed nor said not printed
    }
    sum.keysUsed = keysUsed;

    // the jobs the journal holds: one per key, none more
    {
        Ran metrics = runProgram({"curl", "-sS", "--max-time", std::to_string(plan.requestSeconds), base + "/metrics"});
        std::istringstream in(metrics.out);
        for (std::string line; std::getline(in, line);)
            if (line.rfind("dfserve_jobs{", 0) == 0) sum.jobs += std::atoi(line.c_str() + line.rfind(' ') + 1);
    }
    sum.retries = retries.load();
    sum.stopStatus = svc.stop(SIGTERM, 60s);
    if (!plan.dfsim.empty()) printer.stop();
    sum.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    return sum;
}

}  // namespace crash
