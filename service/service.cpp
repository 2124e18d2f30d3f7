// service.cpp - the Service: the configuration checked, the journal opened
// and what it holds handed to the printers' workers, submit with its
// Idempotency-Key, the deadline watch, the queries, withdraw and resolve.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <shared_mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "journal.h"
#include "sha256.h"
#include "texts.h"
#include "timeutil.h"
#include "worker.h"

namespace dfserve {

namespace {

using namespace std::chrono_literals;

bool ended(JobState s) {
    return s == JobState::Done || s == JobState::Failed || s == JobState::Unknown || s == JobState::Withdrawn;
}

std::string newId() {
    static std::mutex mu;
    static std::random_device rd;
    static std::mt19937_64 gen(((uint64_t)rd() << 32) ^ rd() ^ (uint64_t)nowMs());
    std::lock_guard<std::mutex> lk(mu);
    // the time of its making first, in milliseconds, then 48 random bits: a
    // new job's id comes after every older one's (within a millisecond in
    // any order), so the journal's indexes by job take the new jobs and
    // their steps in their last pages, as many pages a commit however long
    // the journal grows, where random ids would scatter each commit over
    // the whole index
    char buf[40];
    snprintf(buf, sizeof buf, "j%012llx%012llx", (unsigned long long)nowMs() & 0xffffffffffffULL,
             (unsigned long long)(gen() & 0xffffffffffffULL));
    return buf;
}

bool validId(const std::string &id) {
    if (id.empty() || id.size() > 32) return false;
    for (char c : id)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
            return false;
    return true;
}

// A device of a form DfOpen takes; whether it is there is the worker's to find out.
std::string deviceProblem(const std::string &d) {
    if (d.empty()) return "no device given";
    if (d.size() >= 4096) return "the device's name is too long";
    if (d.size() == 4 && d.compare(0, 3, "COM") == 0 && d[3] >= '1' && d[3] <= '4') return "";
    auto hostPort = [](const std::string &rest) {
        size_t colon = rest.rfind(':');
        if (colon == std::string::npos || colon == 0 || colon + 1 == rest.size()) return false;
        const std::string port = rest.substr(colon + 1);
        if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
        long p = std::stol(port);
        return p >= 1 && p <= 65535;
    };
    for (const char *scheme : {"tcp:", "rfc2217:"}) {
        size_t n = std::char_traits<char>::length(scheme);
        if (d.compare(0, n, scheme) == 0)
            return hostPort(d.substr(n)) ? "" : std::string("not of the form ") + scheme + "HOST:PORT";
    }
    if (d.compare(0, 4, "sim:") == 0) return "";
    size_t colon = d.find(':'), slash = d.find('/');
    if (colon != std::string::npos && (slash == std::string::npos || colon < slash))
        return "not a path, COM1..COM4, tcp:HOST:PORT, rfc2217:HOST:PORT or sim:";
    return "";
}

bool knownBaud(uint32_t b) {
    for (uint32_t s : {1200u, 2400u, 4800u, 9600u, 19200u, 38400u})
        if (b == s) return true;
    return false;
}

}  // namespace

struct Service::Impl : Core {
    Config cfg;
    std::unique_ptr<Journal> db;
    std::vector<std::unique_ptr<Worker>> workers;
    std::map<std::string, Worker *> byId;
    mutable std::shared_mutex life;  // the journal's life against stop()
    std::atomic<bool> stopping{false};
    bool stopped = false;
    std::mutex stopMu;

    // Service::wait: one condition per job waited for, signalled when it ends
    struct Waiter {
        std::condition_variable cv;
        bool ended = false;
        int waiting = 0;
    };
    mutable std::mutex waitMu;
    mutable std::unordered_map<std::string, std::shared_ptr<Waiter>> waiters;
    bool waitsEnd = false;  // stop(): every wait returns

    std::mutex listenMu;
    std::vector<JobListener> jobListeners;
    std::atomic<bool> bodyListeners{false};  // one of them takes the jobs' bodies
    std::vector<PrinterListener> printerListeners;

    mutable std::mutex statsMu;
    std::atomic<uint64_t> settled{0};  // jobs in doubt settled by the witnesses
    std::deque<double> receiptSecs;

    mutable std::mutex scanMu;
    std::optional<PortScan> lastScan;

    std::thread watch;  // fails queued jobs at their deadline
    std::mutex watchMu;
    std::condition_variable watchCv;
    int64_t watchNext = INT64_MAX;  // when the watch wakes next (wall ms)
    bool watchKick = false;         // a job with an earlier deadline came

    // ---- Core ----
    Journal &journal() override { return *db; }
    const Config &config() const override { return cfg; }

    // A job is handed to its worker as soon as it is written, before its
    // sync ends (nothing of it reaches the printer before the worker's first
    // durable intent, whose sync carries the job to the disk too); its
    // "queued" is told once it is on the disk. What the worker (or anyone)
    // tells of it meanwhile waits, in order, behind that "queued".
    std::mutex untoldMu;
    std::unordered_map<std::string, std::vector<Job>> untold;

    void holdTelling(const std::string &id) {
        std::lock_guard<std::mutex> lk(untoldMu);
        untold[id];
    }
    // What waited behind the job's "queued", told in order, and the job told
    // of at once from then on.
    void releaseTelling(const std::string &id) {
        for (;;) {
            std::vector<Job> later;
            {
                std::lock_guard<std::mutex> lk(untoldMu);
                auto it = untold.find(id);
                if (it == untold.end()) return;
                if (it->second.empty()) {
                    untold.erase(it);
                    return;
                }
                later.swap(it->second);
            }
            for (const Job &j : later) jobChanged(j, false);
        }
    }

    void jobChanged(const Job &job) override {
        {
            std::lock_guard<std::mutex> lk(untoldMu);
            if (!untold.empty()) {
                auto it = untold.find(job.id);
                if (it != untold.end()) {
                    it->second.push_back(job);
                    return;
                }
            }
        }
        jobChanged(job, false);
    }
    // whyDone: a queued job's why is filled in already
    // bodyText: the body of a job submit() made no Json of, should a listener
    // that takes bodies have come after it looked
    void jobChanged(const Job &job, bool whyDone, const std::string *bodyText = nullptr) {
        if (ended(job.state)) {
            std::lock_guard<std::mutex> lk(waitMu);
            auto it = waiters.find(job.id);
            if (it != waiters.end()) {
                it->second->ended = true;
                it->second->cv.notify_all();
            }
        }
        std::vector<JobListener> ls;
        bool bodies;
        {
            std::lock_guard<std::mutex> lk(listenMu);
            ls = jobListeners;
            bodies = bodyListeners;
        }
        if (ls.empty()) return;
        const bool parse = bodies && bodyText && job.body.is_null();
        if (!parse && (job.state != JobState::Queued || whyDone) && job.steps.empty()) {
            for (auto &l : ls) l(job);
            return;
        }
        Job j = job;  // the listeners' jobs have no steps, a queued one its why
        j.steps.clear();
        completeWhy(j);
        if (parse) j.body = Json::parse(*bodyText);
        for (auto &l : ls) l(j);
    }

    // A job with its steps. An end is told only once it is on the disk: one
    // read just after its end was written, before the group sync carried it
    // there, waits for that sync (unless the caller knows it is there).
    std::optional<Job> read(const std::string &id, bool syncEnd) const {
        std::shared_lock<std::shared_mutex> lk(life);
        if (!db) return std::nullopt;
        std::optional<Job> j = db->job(id, true);
        if (j && syncEnd && ended(j->state)) db->sync();
        if (j) completeWhy(*j);
        return j;
    }

    // a change made by the service itself (the deadline watch, withdraw, resolve)
    void jobChangedIn(const std::string &id) {
        if (!db) return;
        if (std::optional<Job> j = db->job(id, false)) jobChanged(*j);
    }

    void queuedAt(int64_t deadlineMs) override {
        std::lock_guard<std::mutex> lk(watchMu);
        if (deadlineMs < watchNext) {
            watchKick = true;
            watchCv.notify_all();
        }
    }

    void printerChanged(const PrinterInfo &p) override {
        std::vector<PrinterListener> ls;
        {
            std::lock_guard<std::mutex> lk(listenMu);
            ls = printerListeners;
        }
        for (auto &l : ls) l(p);
    }

    void settledByWitnesses() override { ++settled; }

    void receiptTook(double seconds) override {
        std::lock_guard<std::mutex> lk(statsMu);
        receiptSecs.push_back(seconds);
        while (receiptSecs.size() > 1000) receiptSecs.pop_front();
    }

    Worker *worker(const std::string &id) const {
        auto it = byId.find(id);
        return it == byId.end() ? nullptr : it->second;
    }

    // a queued job waits for its printer: the printer's state says why
    void completeWhy(Job &j) const {
        if (j.state != JobState::Queued) return;
        if (Worker *w = worker(j.printer)) j.why = w->waitReason();
    }

    // Sleeps until the earliest deadline of the queued jobs (woken by a job
    // with an earlier one, and by stop()), then fails those past it.
    void watchDeadlines() {
        std::unique_lock<std::mutex> lk(watchMu);
        while (!stopping) {
            int64_t next = INT64_MAX;
            for (auto &w : workers)
                if (std::optional<int64_t> d = w->earliestDeadline()) next = std::min(next, *d);
            int64_t now = nowMs();
            if (next > now) {
                watchNext = next;
                // a minute at most: the wall clock may be set meanwhile
                const int64_t ms = std::min<int64_t>(next - now, 60000);
                watchCv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return stopping.load() || watchKick; });
                watchKick = false;
                watchNext = INT64_MAX;
                continue;
            }
            lk.unlock();
            now = nowMs();
            for (auto &w : workers) {
                for (const std::string &id : w->expired(now)) {
                    const std::string reason = w->waitReason();
                    const std::string detail = reason.empty() ? "deadline passed before the printer could take it"
                                                              : "deadline passed while waiting: " + reason;
                    Change c;
                    c.from = JobState::Queued;
                    c.to = JobState::Failed;
                    c.why = detail;
                    c.endedMs = now;
                    JobResult r;
                    r.code = DF_ERR_LINE;
                    r.textEn = DfErrorText(DF_ERR_LINE, "en");
                    r.textPl = DfErrorText(DF_ERR_LINE, "pl");
                    r.detail = detail + "; not printed";
                    c.result = r;
                    c.steps = {detail + ": not printed"};
                    try {
                        if (db->apply(id, c)) jobChangedIn(id);
                    } catch (const std::exception &) {
                        w->push(id, now + 100);  // tried again a moment later
                    }
                }
            }
            lk.lock();
        }
    }
};

Service::Service(const Config &cfg) : impl_(new Impl) {
    Impl &m = *impl_;
    m.cfg = cfg;
    std::set<std::string> ids;
    for (const PrinterConfig &p : cfg.printers) {
        if (!validId(p.id)) throw std::runtime_error("printer id \"" + p.id + "\": 1 to 32 of A-Z a-z 0-9 _ -");
        if (!ids.insert(p.id).second) throw std::runtime_error("printer id \"" + p.id + "\" is given twice");
        std::string why = deviceProblem(p.device);
        if (!why.empty()) throw std::runtime_error("printer " + p.id + ": device \"" + p.device + "\": " + why);
        if (!knownBaud(p.baud))
            throw std::runtime_error("printer " + p.id + ": baud rate " + std::to_string(p.baud) +
                                     " is not one of 1200, 2400, 4800, 9600, 19200, 38400");
    }
    if (cfg.journal.empty()) throw std::runtime_error("no journal file given");
    if (cfg.retention < Journal::kMinRetention)
        throw std::runtime_error("the journal's retention is at least " +
                                 std::to_string(Journal::kMinRetention.count() / 24) + " days");
    if (cfg.queueLimit == 0) throw std::runtime_error("the queue limit must be at least 1");
    for (const PrinterConfig &p : cfg.printers) {
        const Budgets &b = p.budgets;
        for (int v : {b.answerSeconds, b.closingSeconds, b.longSeconds, b.statusSeconds})
            if (v < 1 || v > 3600) throw std::runtime_error("printer " + p.id + ": a budget out of 1..3600 s");
        if (b.onLineRounds < 0 || b.onLineRounds > 100 || b.longLines < 1 || b.longLines > 1000)
            throw std::runtime_error("printer " + p.id + ": onLineRounds out of 0..100 or longLines out of 1..1000");
        useErrorTexts(p.id, errorTextsFor(p));
    }
    m.db = std::make_unique<Journal>(cfg.journal);
    m.db->startPruning(cfg.retention, cfg.pruneEvery);
    for (const PrinterConfig &p : cfg.printers) {
        auto w = std::make_unique<Worker>(m, p);
        std::vector<std::string> toSettle;
        for (const JobRow &r : m.db->inState(p.id, JobState::Running)) {
            Change c;
            c.steps = {"found running when the service started: settled by the exactly-once rule"};
            m.db->apply(r.job.id, c);
            toSettle.push_back(r.job.id);
        }
        for (const JobRow &r : m.db->inState(p.id, JobState::Unknown))
            if (r.settle) toSettle.push_back(r.job.id);
        w->preload(m.db->inState(p.id, JobState::Queued), toSettle);
        m.byId[p.id] = w.get();
        m.workers.push_back(std::move(w));
    }
    for (auto &w : m.workers) w->start();
    m.watch = std::thread([&m] { m.watchDeadlines(); });
}

Service::~Service() { stop(); }

bool Service::stop() {
    Impl &m = *impl_;
    std::lock_guard<std::mutex> lk(m.stopMu);
    if (m.stopped) return true;
    m.stopping = true;
    for (auto &w : m.workers) w->requestStop();
    {
        std::lock_guard<std::mutex> wl(m.watchMu);
        m.watchKick = true;
        m.watchCv.notify_all();
    }
    if (m.watch.joinable()) m.watch.join();
    // A printer that answers finishes its receipt within the grace; one
    // that does not (silent, a line that went) would hold its worker inside
    // the library for as long as its timeouts allow, minutes: its calls are
    // cancelled, and the job is left to the exactly-once rule.
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto grace = start + 5s, bound = start + 8s;
    bool all = true;
    for (auto &w : m.workers) all = w->endedBy(grace) && all;
    while (!all && Clock::now() < bound) {
        all = true;
        for (auto &w : m.workers) {
            if (w->endedBy(Clock::now())) continue;
            w->abandon();
            all = false;
        }
        if (!all) {
            // each cancel again in 100 ms, should the worker be in a call by then
            const auto next = Clock::now() + 100ms;
            for (auto &w : m.workers) w->endedBy(next);
        }
    }
    if (!all) {
        fprintf(stderr, "dfserve: a printer's worker is still inside the library (an open that cannot be cancelled)\n");
        m.stopped = true;
        return false;
    }
    for (auto &w : m.workers) w->join();
    std::unique_lock<std::shared_mutex> life(m.life);
    m.workers.clear();
    m.byId.clear();
    m.db.reset();
    m.stopped = true;
    std::lock_guard<std::mutex> wl(m.waitMu);
    m.waitsEnd = true;
    for (auto &kv : m.waiters) kv.second->cv.notify_all();
    return true;
}

Service::Released Service::release(const std::string &printer) {
    Impl &m = *impl_;
    std::shared_lock<std::shared_mutex> life(m.life);
    Worker *w = m.worker(printer);
    if (!w || !m.db) return Released::NotFound;
    return w->release() ? Released::Done : Released::NotHeld;
}

PortScan Service::scan(const std::vector<std::string> &devices) {
    std::vector<std::string> inUse;
    for (const PrinterInfo &p : printers()) inUse.push_back(p.device);
    PortScan s;
    s.ports = scanPorts(devices, inUse);
    s.atMs = nowMs();
    std::lock_guard<std::mutex> lk(impl_->scanMu);
    impl_->lastScan = s;
    return s;
}

std::optional<PortScan> Service::lastScan() const {
    std::lock_guard<std::mutex> lk(impl_->scanMu);
    return impl_->lastScan;
}

std::string Service::journalProblem() const {
    std::shared_lock<std::shared_mutex> life(impl_->life);
    if (!impl_->db) return "the journal is closed";
    return impl_->db->writeProblem();
}

bool Service::stopping() const { return impl_->stopping; }

Submitted Service::submit(const std::string &printer, JobKind kind, const Json &body, const std::string &key,
                          std::optional<std::chrono::milliseconds> deadline, bool bodyJson) {
    Impl &m = *impl_;
    Submitted out;
    std::shared_lock<std::shared_mutex> life(m.life);
    if (m.stopping || !m.db) {
        out.outcome = Submitted::Stopping;
        return out;
    }
    Worker *w = m.worker(printer);
    if (!w) {
        out.outcome = Submitted::NoPrinter;
        return out;
    }
    if (key.size() > 200) out.errors.push_back({"key", "longer than 200 characters"});
    for (unsigned char c : key)
        if (c < 0x20 || c >= 0x7F) {
            out.errors.push_back({"key", "not printable ASCII"});
            break;
        }
    if (deadline && deadline->count() <= 0) out.errors.push_back({"deadline", "must be more than 0"});
    // the text once: for the digest, the journal and the answer; the Json
    // only for whoever takes it
    Json normalized;
    std::string bodyText;
    const bool json = bodyJson || m.bodyListeners;
    std::vector<FieldError> errs = validate(kind, body, m.cfg.allowRaw, json ? &normalized : nullptr, &bodyText,
                                           w->config().encoding);
    out.errors.insert(out.errors.end(), errs.begin(), errs.end());
    if (!out.errors.empty()) {
        out.outcome = Submitted::Invalid;
        return out;
    }
    Job j;
    j.id = newId();
    j.printer = printer;
    j.kind = kind;
    j.key = key;
    j.createdMs = nowMs();
    j.deadlineMs = j.createdMs + (deadline ? *deadline : m.cfg.defaultDeadline).count();
    j.body = std::move(normalized);
    const std::string hash = sha256Hex({printer, "\n", kindName(kind), "\n", bodyText});
    Job existing;
    Journal::Added added;
    uint64_t commit = 0;
    {
        std::lock_guard<std::mutex> lk(w->submitLock());
        // the same job again is answered even when the queue is full (with
        // room in it, add() itself finds the key)
        std::optional<Journal::Added> known;
        const bool full = w->queueLength() >= m.cfg.queueLimit;
        if (full && !key.empty()) known = m.db->byKey(key, hash, &existing);
        if (known) {
            added = *known;
        } else {
            if (full) {
                out.outcome = Submitted::QueueFull;
                double avg = 1;
                {
                    std::lock_guard<std::mutex> sl(m.statsMu);
                    if (!m.receiptSecs.empty()) {
                        double s = 0;
                        for (double d : m.receiptSecs) s += d;
                        avg = s / static_cast<double>(m.receiptSecs.size());
                    }
                }
                out.retryAfter = std::chrono::seconds(std::max<long>(1, std::min<long>(60, std::lround(std::ceil(avg)))));
                return out;
            }
            // written in the order of the worker's queue; the sync is waited
            // for outside the lock, so that submissions to one printer share it
            added = m.db->add(j, bodyText, hash, &existing, &commit);
            if (added == Journal::Added::Created) {
                m.holdTelling(j.id);
                w->push(j.id, j.deadlineMs);
            }
        }
    }
    switch (added) {
    case Journal::Added::Created:
        try {
            m.db->durable(commit);
        } catch (...) {
            m.releaseTelling(j.id);
            throw;
        }
        // the listeners hear "queued" before anything the worker tells of it
        m.completeWhy(j);
        m.jobChanged(j, true, json ? nullptr : &bodyText);
        m.releaseTelling(j.id);
        out.outcome = Submitted::Created;
        m.queuedAt(j.deadlineMs);
        // the job as it was just inserted (Journal::add): no read back
        j.steps.push_back({j.createdMs, "queued"});
        out.job = std::move(j);
        out.bodyText = std::move(bodyText);
        return out;
    case Journal::Added::Existing:
        out.outcome = Submitted::Existing;
        // the job under the key may be one another submission has just
        // written and not yet seen to the disk: answered once it is there
        m.db->sync();
        out.job = m.db->job(existing.id, true);
        break;
    case Journal::Added::KeyReused: out.outcome = Submitted::KeyReused; break;
    }
    if (out.job) m.completeWhy(*out.job);
    return out;
}

std::optional<Job> Service::job(const std::string &id) const { return impl_->read(id, true); }

std::vector<Job> Service::jobs(const std::string &printer, std::optional<JobState> state, size_t limit) const {
    JobQuery q;
    q.printer = printer;
    q.state = state;
    q.limit = limit;
    return jobs(q);
}

std::vector<Job> Service::jobs(const JobQuery &q) const {
    std::shared_lock<std::shared_mutex> life(impl_->life);
    if (!impl_->db) return {};
    std::vector<Job> js = impl_->db->jobs(q);
    for (Job &j : js) impl_->completeWhy(j);
    for (const Job &j : js)
        if (ended(j.state)) {
            impl_->db->sync();
            break;
        }
    return js;
}

std::optional<Job> Service::wait(const std::string &id, std::chrono::milliseconds aFor) const {
    Impl &m = *impl_;
    const auto until = std::chrono::steady_clock::now() + aFor;
    std::shared_ptr<Impl::Waiter> w;
    {
        std::lock_guard<std::mutex> lk(m.waitMu);
        std::shared_ptr<Impl::Waiter> &slot = m.waiters[id];
        if (!slot) slot = std::make_shared<Impl::Waiter>();
        w = slot;
        ++w->waiting;
    }
    auto leave = [&] {
        std::lock_guard<std::mutex> lk(m.waitMu);
        if (--w->waiting == 0) m.waiters.erase(id);
    };
    // asked after the waiter is in place, so that its end cannot slip between
    std::optional<JobState> st;
    {
        std::shared_lock<std::shared_mutex> life(m.life);
        if (m.db) st = m.db->stateOf(id);
    }
    if (!st || ended(*st)) {
        leave();
        return job(id);
    }
    bool told;
    {
        std::unique_lock<std::mutex> lk(m.waitMu);
        told = w->cv.wait_until(lk, until, [&] { return w->ended || m.waitsEnd; }) && w->ended;
    }
    leave();
    // told by jobChanged(): the end is on the disk already
    return m.read(id, !told);
}

Service::Withdrawn Service::withdraw(const std::string &id) {
    Impl &m = *impl_;
    std::shared_lock<std::shared_mutex> life(m.life);
    if (!m.db) return Withdrawn::NotFound;
    std::optional<Job> j = m.db->job(id, false);
    if (!j) return Withdrawn::NotFound;
    Worker *w = m.worker(j->printer);
    if (!w || !w->take(id)) return Withdrawn::NotQueued;
    Change c;
    c.from = JobState::Queued;
    c.to = JobState::Withdrawn;
    c.why = "withdrawn";
    c.endedMs = nowMs();
    JobResult r;
    r.code = 0;
    r.textEn = DfErrorText(0, "en");
    r.textPl = DfErrorText(0, "pl");
    r.detail = "withdrawn before the printer took it; not printed";
    c.result = r;
    c.steps = {"withdrawn: not printed"};
    if (!m.db->apply(id, c)) return Withdrawn::NotQueued;
    fprintf(stderr, "dfserve: printer %s: job %s withdrawn before it was printed\n", j->printer.c_str(), id.c_str());
    m.jobChangedIn(id);
    return Withdrawn::Taken;
}

Service::Resolved Service::resolve(const std::string &id, bool printed) {
    Impl &m = *impl_;
    std::shared_lock<std::shared_mutex> life(m.life);
    if (!m.db) return Resolved::NotFound;
    std::optional<Job> j = m.db->job(id, false);
    if (!j) return Resolved::NotFound;
    Change c;
    c.from = JobState::Unknown;
    c.to = printed ? JobState::Done : JobState::Failed;
    c.why = printed ? "" : "an operator decided: not printed";
    c.settle = false;
    c.endedMs = nowMs();
    JobResult r;
    r.code = 0;
    r.textEn = DfErrorText(0, "en");
    r.textPl = DfErrorText(0, "pl");
    r.detail = printed ? "an operator decided: printed" : "an operator decided: not printed";
    c.result = r;
    c.steps = {r.detail};
    if (!m.db->apply(id, c)) return Resolved::NotUnknown;
    fprintf(stderr, "dfserve: printer %s: job %s resolved by an operator: %s\n", j->printer.c_str(), id.c_str(),
            printed ? "printed" : "not printed");
    m.jobChangedIn(id);
    return Resolved::Done;
}

std::vector<PrinterInfo> Service::printers() const {
    std::shared_lock<std::shared_mutex> life(impl_->life);
    std::vector<PrinterInfo> out;
    for (auto &w : impl_->workers) out.push_back(w->info());
    return out;
}

std::optional<PrinterInfo> Service::printer(const std::string &id, bool detail) const {
    std::shared_lock<std::shared_mutex> life(impl_->life);
    Worker *w = impl_->worker(id);
    if (!w) return std::nullopt;
    return detail ? w->detailed(std::chrono::milliseconds(3000)) : w->info();
}

void Service::onJobChange(JobListener l, bool bodies) {
    std::lock_guard<std::mutex> lk(impl_->listenMu);
    impl_->jobListeners.push_back(std::move(l));
    if (bodies) impl_->bodyListeners = true;
}

void Service::onPrinterChange(PrinterListener l) {
    std::lock_guard<std::mutex> lk(impl_->listenMu);
    impl_->printerListeners.push_back(std::move(l));
}

Service::Stats Service::stats() const {
    Stats s;
    {
        std::shared_lock<std::shared_mutex> life(impl_->life);
        std::map<std::string, size_t> counts;
        for (JobState st : allStates()) counts[stateName(st)] = 0;
        if (impl_->db)
            for (auto &kv : impl_->db->countByState()) counts[kv.first] = kv.second;
        s.jobsByState.assign(counts.begin(), counts.end());
    }
    s.settledByWitnesses = impl_->settled.load();
    std::lock_guard<std::mutex> lk(impl_->statsMu);
    s.receiptSeconds.assign(impl_->receiptSecs.begin(), impl_->receiptSecs.end());
    return s;
}

}  // namespace dfserve
