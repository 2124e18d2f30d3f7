// mqtt.cpp - the MQTT door: one thread of its own drives a libmosquitto
// client (its socket, reads, writes and keep-alive) and does everything that
// touches the broker; the service's listeners only put messages in the
// outbox and wake that thread.
//
// Acknowledgement: libmosquitto queues the PUBACK of a QoS 1 message before
// it calls the message callback. With the client marked threaded, a queued
// packet is never written on the spot: only this loop's mosquitto_loop_write
// writes, and the loop calls it after mosquitto_loop_read, and so every
// callback of that read, has returned. The callback submits the job (the
// journal commits it) before it returns, so a job message is acknowledged
// only once it is in the journal. A message that must not be acknowledged
// (the service is stopping, or the journal failed) shuts the socket from
// within the callback: the queued PUBACK never goes and the broker delivers
// the message again on the next connection of the session.
//
// Each connection is a fresh client (same client id, clean session off),
// so nothing of a lost connection lingers in the library: whatever the
// outbox holds that the broker did not acknowledge is published again, in
// order, on the next connection.
#include "mqtt.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <mosquitto.h>
#include <mqtt_protocol.h>

#include "sha256.h"
#include "timeutil.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace dfserve {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxJsonDepth = 16;
constexpr size_t kMaxKey = 128;
constexpr size_t kWindow = 64;            // outbox messages in flight at once
constexpr size_t kRepublishJobs = 1000;        // jobs looked at when the door starts
constexpr int64_t kRepublishWithinMs = 600000;  // ... whose state goes out again when they ended this lately
constexpr size_t kSeenJobs = 10000;       // jobs whose state was published, remembered
constexpr size_t kEchoedTopic = 200;      // of a refused message's topic, echoed in its problem
constexpr int kSubmitTries = 3;           // a message whose submit() keeps throwing is refused after this
constexpr int64_t kOfferedForMs = 2 * kRepublishWithinMs;  // a job's last state offered, remembered this long
constexpr int64_t kResponseForMs = 8LL * 24 * 3600 * 1000;  // a Response Topic kept for a job that has not ended
constexpr size_t kMaxResponseTopic = 1024;  // bytes of an MQTT 5 Response Topic taken
constexpr size_t kMaxCorrelation = 1024;    // and of its Correlation Data
constexpr size_t kTidyEvery = 1000;         // outbox messages between two tidyings of its file
// The largest packet the broker may send the door (MQTT 5's Maximum Packet
// Size): a bigger message never reaches it, so none can take more of its
// memory; one over the job's limit but under this is answered (413) without
// being parsed.
constexpr uint32_t kMaxPacket = 2 * 1024 * 1024;
const std::chrono::milliseconds kStopFlush{2000};

bool idChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

std::string dump(const Json &j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

int64_t wallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A job's state as its topic carries it: the job of GET /v1/jobs/{id}
// without its steps.
std::string jobPayload(const Job &job) {
    Json j = toJson(job);
    j.erase("steps");
    j["href"] = "/v1/jobs/" + job.id;
    return dump(j);
}

// The states after which nothing more of the job comes.
bool finalState(JobState s) { return s != JobState::Queued && s != JobState::Running && s != JobState::Unknown; }

// A string of a message, cut to fit a problem (and kept valid UTF-8 by dump's replace).
// A URL as a message shows it: a password in its user part (user:pass@)
// replaced by ***, so that a refused URL never puts one in a log.
std::string shownUrl(const std::string &url) {
    const size_t scheme = url.find("://");
    const size_t from = scheme == std::string::npos ? 0 : scheme + 3;
    const size_t end = std::min(url.find_first_of("/?#", from), url.size());
    const size_t at = url.rfind('@', end == 0 ? 0 : end - 1);
    if (at == std::string::npos || at < from) return url;
    const size_t colon = url.find(':', from);
    if (colon == std::string::npos || colon > at) return url;
    return url.substr(0, colon + 1) + "***" + url.substr(at);
}

std::string echo(const std::string &s, size_t most) { return s.size() <= most ? s : s.substr(0, most) + "..."; }

struct Problem {
    int status;
    std::string type, title, detail;
    Json errors = Json::array();
};

Json fieldError(const std::string &field, const std::string &detail) {
    return {{"field", field}, {"pointer", field.empty() ? std::string() : "/" + field}, {"detail", detail}};
}

Problem invalid(Json errors) {
    std::string detail = errors.size() == 1 ? errors[0]["field"].get<std::string>() + ": " +
                                                  errors[0]["detail"].get<std::string>()
                                            : std::to_string(errors.size()) + " fields are invalid; see errors";
    return Problem{400, "invalid-request", "The request has invalid fields", detail, std::move(errors)};
}

std::string kindList() {
    std::string s;
    for (JobKind k : {JobKind::Receipt, JobKind::DailyReport, JobKind::CashIn, JobKind::CashOut, JobKind::Display,
                      JobKind::SetClock, JobKind::Cancel}) {
        if (!s.empty()) s += ", ";
        s += kindName(k);
    }
    return s;
}

std::string readPassword(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("--mqtt-password-file '" + path + "': cannot be read");
    std::string line;
    char c;
    while (in.get(c) && c != '\n') {
        if (line.size() >= 1024) throw std::runtime_error("--mqtt-password-file '" + path + "': the first line is over 1024 bytes");
        line += c;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) throw std::runtime_error("--mqtt-password-file '" + path + "': the first line is empty");
    return line;
}

// The outbox: what is to be published, in order, kept in an SQLite file of
// its own so that it outlives a restart, and no more: a message goes from
// it once the broker acknowledged it, and the file gives its free pages
// back (auto_vacuum INCREMENTAL; an outbox made without is switched by a
// VACUUM when it opens). Beside the messages, in the same file:
//  - offered: the digest of the last state of each recent job that went in,
//    so that a start publishes only what never went in (the service killed
//    between the journal's commit and the outbox), never again what the
//    broker took already;
//  - responses: the MQTT 5 Response Topic and Correlation Data of a job
//    message, by its key, until the job's end went out on that topic.
// Not thread-safe: State's lock.
class Outbox {
public:
    struct Entry {
        int64_t seq = 0;  // 0: not in the file (it could not be written)
        std::string topic, payload;
        bool retain = false;
        std::string correlation;  // MQTT 5 Correlation Data ("" none)
        bool sent = false;  // handed to this connection's client
    };
    struct Response {
        std::string topic, correlation;
    };

    explicit Outbox(const std::string &path) : path_(path) {
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                            nullptr) != SQLITE_OK) {
            std::string why = db_ ? sqlite3_errmsg(db_) : "out of memory";
            sqlite3_close(db_);
            throw std::runtime_error("the MQTT outbox '" + path + "' cannot be opened: " + why);
        }
        try {
            exec("PRAGMA locking_mode=EXCLUSIVE");
            exec("PRAGMA auto_vacuum=INCREMENTAL");  // before WAL mode writes the first page
            exec("PRAGMA journal_mode=WAL");
            exec("PRAGMA synchronous=NORMAL");
            exec("CREATE TABLE IF NOT EXISTS outbox(seq INTEGER PRIMARY KEY AUTOINCREMENT, topic TEXT NOT NULL, "
                 "payload BLOB NOT NULL, retain INTEGER NOT NULL)");
            exec("BEGIN EXCLUSIVE");
            exec("COMMIT");
            if (one("PRAGMA auto_vacuum") != 2) exec("VACUUM");
            if (!has("SELECT correlation FROM outbox LIMIT 0")) exec("ALTER TABLE outbox ADD COLUMN correlation BLOB");
            exec("CREATE TABLE IF NOT EXISTS offered(job_id TEXT PRIMARY KEY, digest TEXT NOT NULL, at_ms INTEGER NOT NULL)");
            exec("CREATE TABLE IF NOT EXISTS responses(job_key TEXT PRIMARY KEY, topic TEXT NOT NULL, "
                 "correlation BLOB NOT NULL, at_ms INTEGER NOT NULL)");
            sqlite3_stmt *s = prepare("SELECT seq, topic, payload, retain, correlation FROM outbox ORDER BY seq");
            while (sqlite3_step(s) == SQLITE_ROW) {
                Entry e;
                e.seq = sqlite3_column_int64(s, 0);
                e.topic = text(s, 1);
                e.payload = text(s, 2);
                e.retain = sqlite3_column_int(s, 3) != 0;
                e.correlation = text(s, 4);
                entries.push_back(std::move(e));
            }
            sqlite3_finalize(s);
            s = prepare("SELECT job_key, topic, correlation FROM responses");
            while (sqlite3_step(s) == SQLITE_ROW) responses[text(s, 0)] = Response{text(s, 1), text(s, 2)};
            sqlite3_finalize(s);
            insert_ = prepare("INSERT INTO outbox(topic, payload, retain, correlation) VALUES(?, ?, ?, ?)");
            remove_ = prepare("DELETE FROM outbox WHERE seq = ?");
            offer_ = prepare("INSERT OR REPLACE INTO offered(job_id, digest, at_ms) VALUES(?, ?, ?)");
            offered_ = prepare("SELECT digest FROM offered WHERE job_id = ?");
            respond_ = prepare("INSERT OR REPLACE INTO responses(job_key, topic, correlation, at_ms) VALUES(?, ?, ?, ?)");
            unrespond_ = prepare("DELETE FROM responses WHERE job_key = ?");
        } catch (...) {
            close();
            throw;
        }
    }
    ~Outbox() { close(); }

    // false when the file could not take it (kept in memory all the same).
    // job, digest: the job's state this is (with its digest), recorded in
    // the same transaction.
    bool add(const std::string &topic, const std::string &payload, bool retain, const std::string &correlation = "",
             const std::string &job = "", const std::string &digest = "") {
        Entry e;
        e.topic = topic;
        e.payload = payload;
        e.retain = retain;
        e.correlation = correlation;
        bool stored = false;
        if (db_ && sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK) {
            bind(insert_, 1, topic);
            sqlite3_bind_blob(insert_, 2, payload.data(), static_cast<int>(payload.size()), SQLITE_TRANSIENT);
            sqlite3_bind_int(insert_, 3, retain ? 1 : 0);
            if (correlation.empty()) sqlite3_bind_null(insert_, 4);
            else sqlite3_bind_blob(insert_, 4, correlation.data(), static_cast<int>(correlation.size()), SQLITE_TRANSIENT);
            stored = step(insert_);
            if (stored) e.seq = sqlite3_last_insert_rowid(db_);
            if (stored && !job.empty()) {
                bind(offer_, 1, job);
                bind(offer_, 2, digest);
                sqlite3_bind_int64(offer_, 3, nowMs());
                stored = step(offer_);
            }
            stored = stored && sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
            if (!stored) {
                sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
                e.seq = 0;
            }
        }
        if (!stored) e.seq = --unstored_;  // below every stored one, never 0; order is the deque's
        entries.push_back(std::move(e));
        return stored;
    }

    // The digest of the job's last state that went in ("" none known).
    std::string offered(const std::string &job) {
        if (!db_) return "";
        bind(offered_, 1, job);
        std::string d = sqlite3_step(offered_) == SQLITE_ROW ? text(offered_, 0) : std::string();
        sqlite3_reset(offered_);
        sqlite3_clear_bindings(offered_);
        return d;
    }

    // Forgets the states offered before `beforeMs`, the responses asked for
    // before `responsesBeforeMs`, and gives the free pages back.
    void tidy(int64_t beforeMs, int64_t responsesBeforeMs) {
        if (!db_) return;
        for (const auto &q : {std::make_pair("DELETE FROM offered WHERE at_ms < ?", beforeMs),
                              std::make_pair("SELECT job_key FROM responses WHERE at_ms < ?", responsesBeforeMs)}) {
            sqlite3_stmt *s = prepare(q.first);
            sqlite3_bind_int64(s, 1, q.second);
            while (sqlite3_step(s) == SQLITE_ROW) responses.erase(text(s, 0));
            sqlite3_finalize(s);
        }
        sqlite3_stmt *s = prepare("DELETE FROM responses WHERE at_ms < ?");
        sqlite3_bind_int64(s, 1, responsesBeforeMs);
        sqlite3_step(s);
        sqlite3_finalize(s);
        sqlite3_exec(db_, "PRAGMA incremental_vacuum", nullptr, nullptr, nullptr);
    }

    void respond(const std::string &key, const Response &r) {
        responses[key] = r;
        if (!db_) return;
        bind(respond_, 1, key);
        bind(respond_, 2, r.topic);
        sqlite3_bind_blob(respond_, 3, r.correlation.data(), static_cast<int>(r.correlation.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(respond_, 4, nowMs());
        step(respond_);
    }
    void unrespond(const std::string &key) {
        if (!responses.erase(key) || !db_) return;
        bind(unrespond_, 1, key);
        step(unrespond_);
    }

    // Removes the entry (acknowledged, or dropped).
    void remove(int64_t seq) {
        auto it = std::find_if(entries.begin(), entries.end(), [seq](const Entry &e) { return e.seq == seq; });
        if (it == entries.end()) return;
        entries.erase(it);
        if (seq > 0 && db_) {
            sqlite3_bind_int64(remove_, 1, seq);
            sqlite3_step(remove_);
            sqlite3_reset(remove_);
            // the pages of what the broker took, given back now and then
            if (++removed_ % 1000 == 0 || entries.empty())
                sqlite3_exec(db_, "PRAGMA incremental_vacuum", nullptr, nullptr, nullptr);
        }
    }

    std::deque<Entry> entries;
    std::unordered_map<std::string, Response> responses;  // by job key

private:
    void exec(const char *sql) {
        char *err = nullptr;
        if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
            std::string why = err ? err : sqlite3_errmsg(db_);
            sqlite3_free(err);
            if (sqlite3_errcode(db_) == SQLITE_BUSY || sqlite3_errcode(db_) == SQLITE_LOCKED)
                why = "another dfserve uses it";
            throw std::runtime_error("the MQTT outbox '" + path_ + "': " + why);
        }
    }
    int64_t one(const char *sql) {
        sqlite3_stmt *s = prepare(sql);
        const int64_t v = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : -1;
        sqlite3_finalize(s);
        return v;
    }
    bool has(const char *sql) {
        sqlite3_stmt *s = nullptr;
        const bool ok = sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) == SQLITE_OK;
        sqlite3_finalize(s);
        return ok;
    }
    sqlite3_stmt *prepare(const char *sql) {
        sqlite3_stmt *s = nullptr;
        if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK)
            throw std::runtime_error("the MQTT outbox '" + path_ + "': " + sqlite3_errmsg(db_));
        return s;
    }
    static void bind(sqlite3_stmt *s, int i, const std::string &t) {
        sqlite3_bind_text(s, i, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
    }
    static bool step(sqlite3_stmt *s) {
        const bool ok = sqlite3_step(s) == SQLITE_DONE;
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
        return ok;
    }
    static std::string text(sqlite3_stmt *s, int col) {
        const void *p = sqlite3_column_blob(s, col);
        int n = sqlite3_column_bytes(s, col);
        return p ? std::string(static_cast<const char *>(p), static_cast<size_t>(n)) : std::string();
    }
    void close() {
        for (sqlite3_stmt **s : {&insert_, &remove_, &offer_, &offered_, &respond_, &unrespond_}) {
            sqlite3_finalize(*s);
            *s = nullptr;
        }
        if (db_) sqlite3_close(db_);
        db_ = nullptr;
    }

    std::string path_;
    sqlite3 *db_ = nullptr;
    sqlite3_stmt *insert_ = nullptr, *remove_ = nullptr, *offer_ = nullptr, *offered_ = nullptr, *respond_ = nullptr,
                 *unrespond_ = nullptr;
    int64_t unstored_ = 0;
    size_t removed_ = 0;
};

void libInit() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

}  // namespace

bool validMqttId(const std::string &id) {
    return !id.empty() && id.size() <= 32 && std::all_of(id.begin(), id.end(), idChar);
}

bool validMqttKey(const std::string &key) {
    if (key.empty() || key.size() > kMaxKey) return false;
    for (char c : key)
        if (c < 0x21 || c > 0x7e || c == '/' || c == '+' || c == '#') return false;
    return true;
}

bool parseMqttUrl(const std::string &url, std::string &host, int &port, bool &tls) {
    std::string rest;
    if (url.compare(0, 7, "mqtt://") == 0) {
        tls = false;
        rest = url.substr(7);
    } else if (url.compare(0, 8, "mqtts://") == 0) {
        tls = true;
        rest = url.substr(8);
    } else {
        return false;
    }
    std::string h, p;
    if (!rest.empty() && rest[0] == '[') {
        size_t close = rest.find(']');
        if (close == std::string::npos || close == 1) return false;
        h = rest.substr(1, close - 1);
        for (char c : h)
            if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
        rest = rest.substr(close + 1);
        if (!rest.empty() && rest[0] != ':') return false;
        if (!rest.empty()) p = rest.substr(1);
        else p.clear();
        if (!rest.empty() && p.empty()) return false;
    } else {
        size_t colon = rest.find(':');
        h = rest.substr(0, colon);
        if (colon != std::string::npos) {
            p = rest.substr(colon + 1);
            if (p.empty()) return false;
        }
        if (h.empty() || h.size() > 253) return false;
        for (char c : h)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') return false;
    }
    int n = tls ? 8883 : 1883;
    if (!p.empty()) {
        if (p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) return false;
        n = std::stoi(p);
        if (n < 1 || n > 65535) return false;
    }
    host = h;
    port = n;
    return true;
}

std::string outboxPathFor(const std::string &journal) {
    const std::string ext = ".sqlite";
    size_t slash = journal.find_last_of('/');
    size_t nameAt = slash == std::string::npos ? 0 : slash + 1;
    std::string stem = journal;
    if (journal.size() > nameAt + ext.size() && journal.compare(journal.size() - ext.size(), ext.size(), ext) == 0)
        stem = journal.substr(0, journal.size() - ext.size());
    return stem + "-mqtt-outbox.sqlite";
}

// ---- the door ----

struct MqttDoor::State : std::enable_shared_from_this<MqttDoor::State> {
    State(Service &s, const MqttConfig &c) : svc(s), cfg(c), outbox(c.outbox) {
        prefix = "dfserve/" + cfg.site + "/";
        if (cfg.clientId.empty()) cfg.clientId = "dfserve-" + cfg.site;
        wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (wakeFd < 0) throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
        std::random_device rd;
        rng.seed(rd());
    }
    ~State() {
        if (wakeFd >= 0) ::close(wakeFd);
    }

    Service &svc;
    MqttConfig cfg;
    std::string prefix;

    // ---- shared with the service's threads: under mu ----
    mutable std::mutex mu;
    Outbox outbox;
    size_t dropped = 0;
    bool storeFailed = false;
    std::string refusedWhy;                       // the broker's refusal of the last try; "" once connected
    std::map<std::string, std::string> statuses;  // printer -> its status JSON
    std::set<std::string> dirty;                  // printers whose status is to be published
    std::unordered_set<std::string> seen;         // jobs whose state went to the outbox
    std::deque<std::string> seenOrder;
    size_t added = 0;                             // messages put in the outbox, for its tidying

    int wakeFd = -1;
    std::atomic<bool> stopping{false};
    std::atomic<bool> up{false};
    std::thread thread;
    std::mutex doneMu;
    std::condition_variable doneCv;
    bool done = false;

    // ---- the loop's own ----
    mosquitto *m = nullptr;
    bool connack = false;
    int connackRc = -1;
    bool sessionNew = false;      // CONNACK came: subscribe and say online
    bool refuseAck = false;       // a message of this read must not be acknowledged
    std::optional<Outbox::Response> asked;  // the message at hand's Response Topic and Correlation Data
    std::vector<std::string> askedWrong;    // or what is wrong with them: the field and why
    bool serviceStopped = false;  // submit() said Stopping: no more connections
    std::unordered_map<int, int64_t> inflight;  // mid -> outbox seq
    bool offlineSent = false;
    int offlineMid = -1;
    bool offlineAcked = false;
    std::map<std::string, int> throws;  // topic + key -> submit() throws (bounded)
    std::mt19937 rng;

    void log(const std::string &what) const {
        if (cfg.log) std::fprintf(stderr, "dfserve: mqtt: %s\n", what.c_str());
    }

    void wake() const {
        uint64_t one = 1;
        ssize_t w = ::write(wakeFd, &one, sizeof one);
        (void)w;
    }

    // Under mu.
    void put(const std::string &topic, const std::string &payload, bool retain, const std::string &correlation = "",
             const std::string &job = "", const std::string &digest = "") {
        if (++added % kTidyEvery == 0) outbox.tidy(wallMs() - kOfferedForMs, wallMs() - kResponseForMs);
        if (!outbox.add(topic, payload, retain, correlation, job, digest) && !storeFailed) {
            storeFailed = true;
            log("the outbox file cannot be written: messages are kept in memory only");
        }
        while (outbox.entries.size() > cfg.outboxLimit) {
            outbox.remove(outbox.entries.front().seq);
            if (dropped++ % 1000 == 0)
                log("the outbox is full (" + std::to_string(cfg.outboxLimit) + " messages): the oldest are dropped");
        }
    }

    // A job's state for its topic. fromSubmit: the job as submit() gave it,
    // which is published only when no change of it went out before (a
    // listener may have been first).
    // Returns whether it went into the outbox.
    bool offerJob(const Job &job, bool fromSubmit) {
        if (!validMqttKey(job.key) || !validMqttId(job.printer)) return false;
        const std::string topic = prefix + job.printer + "/jobs/" + job.key;
        const std::string payload = jobPayload(job);
        std::lock_guard<std::mutex> lock(mu);
        if (seen.count(job.id)) {
            if (fromSubmit) return false;
        } else {
            seen.insert(job.id);
            seenOrder.push_back(job.id);
            if (seenOrder.size() > kSeenJobs) {
                seen.erase(seenOrder.front());
                seenOrder.pop_front();
            }
        }
        put(topic, payload, false, "", job.id, sha256Hex(payload));
        // and on the Response Topic its job message asked for, with its Correlation Data
        auto r = outbox.responses.find(job.key);
        if (r != outbox.responses.end()) {
            const Outbox::Response to = r->second;
            put(to.topic, payload, false, to.correlation);
            if (finalState(job.state)) outbox.unrespond(job.key);
        }
        wake();
        return true;
    }

    // At the start: the present state of a job, unless it is the one that
    // last went into the outbox (then the broker took it, or the outbox
    // still holds it and publishes it): only a state a kill kept from the
    // outbox goes out again.
    void offerMissed(const Job &job) {
        if (!validMqttKey(job.key) || !validMqttId(job.printer)) return;
        {
            std::lock_guard<std::mutex> lock(mu);
            if (outbox.offered(job.id) == sha256Hex(jobPayload(job))) return;
        }
        offerJob(job, false);
    }

    // The printers as they are when the door starts, taken once the door
    // hears their changes: a status a change has brought already is as new
    // or newer, and stays.
    void seedPrinters(const std::vector<PrinterInfo> &now) {
        std::lock_guard<std::mutex> lock(mu);
        for (const PrinterInfo &p : now) statuses.emplace(p.id, dump(toJson(p, false)));
    }

    void offerPrinter(const PrinterInfo &p) {
        std::lock_guard<std::mutex> lock(mu);
        statuses[p.id] = dump(toJson(p, false));
        dirty.insert(p.id);
        wake();
    }

    void answerError(const std::string &topic, const std::optional<std::string> &key, const Problem &p) {
        Json j = {{"type", "urn:dfserve:problem:" + p.type},
                  {"title", p.title},
                  {"status", p.status},
                  {"detail", p.detail},
                  {"errors", p.errors},
                  {"topic", echo(topic, kEchoedTopic)}};
        if (key) j["key"] = echo(*key, kMaxKey);
        std::lock_guard<std::mutex> lock(mu);
        put(prefix + "errors", dump(j), false);
        if (asked) put(asked->topic, dump(j), false, asked->correlation);
    }

    // A Response Topic dfserve can publish on: not one of its own job topics
    // (the states would come back as jobs), no wildcard, bounded.
    bool goodResponseTopic(const std::string &t) const {
        if (t.empty() || t.size() > kMaxResponseTopic || t.find_first_of("+#") != std::string::npos ||
            t.find('\0') != std::string::npos)
            return false;
        const std::string tail = "/jobs";
        if (t.size() > prefix.size() + tail.size() && t.compare(0, prefix.size(), prefix) == 0 &&
            t.compare(t.size() - tail.size(), tail.size(), tail) == 0 &&
            t.find('/', prefix.size()) == t.size() - tail.size())
            return false;
        return true;
    }

    // ---- a job message ----

    void onMessage(const mosquitto_message *msg) {
        const std::string topic = msg->topic ? msg->topic : "";
        try {
            handle(topic, msg);
        } catch (const std::exception &e) {
            log(std::string("a message could not be handled: ") + e.what());
            answerError(topic, std::nullopt, Problem{500, "internal", "Internal error", "the message could not be handled"});
        }
    }

    void handle(const std::string &topic, const mosquitto_message *msg) {
        // dfserve/SITE/PRINTER/jobs (the subscription gives no other form)
        const std::string tail = "/jobs";
        if (topic.size() <= prefix.size() + tail.size() || topic.compare(0, prefix.size(), prefix) != 0 ||
            topic.compare(topic.size() - tail.size(), tail.size(), tail) != 0)
            return;
        const std::string printer = topic.substr(prefix.size(), topic.size() - prefix.size() - tail.size());
        if (!validMqttId(printer))
            return answerError(topic, std::nullopt,
                               Problem{400, "invalid-topic", "The topic names no valid printer",
                                       "a printer id is 1 to 32 of A-Z a-z 0-9 _ -",
                                       Json::array({fieldError("topic", "not a printer id")})});
        const size_t len = msg->payloadlen > 0 ? static_cast<size_t>(msg->payloadlen) : 0;
        if (len > cfg.maxPayload)
            return answerError(topic, std::nullopt,
                               Problem{413, "body-too-large", "The message is too large",
                                       "a job message is at most " + std::to_string(cfg.maxPayload) + " bytes"});
        const char *data = static_cast<const char *>(msg->payload);
        Json body;
        try {
            body = Json::parse(data, data + len, [](int depth, Json::parse_event_t, Json &) {
                if (depth > kMaxJsonDepth) throw std::length_error("nested too deep");
                return true;
            });
        } catch (const Json::exception &e) {
            return answerError(topic, std::nullopt,
                               Problem{400, "invalid-json", "The message is not JSON", echo(e.what(), 200),
                                       Json::array({fieldError("", "not JSON")})});
        } catch (const std::length_error &) {
            return answerError(topic, std::nullopt,
                               Problem{400, "invalid-json", "The message is nested too deep",
                                       "at most " + std::to_string(kMaxJsonDepth) + " levels of arrays and objects",
                                       Json::array({fieldError("", "nested too deep")})});
        }
        if (!body.is_object())
            return answerError(topic, std::nullopt,
                               Problem{400, "invalid-request", "The message must be a JSON object",
                                       "the message is not an object", Json::array({fieldError("", "not an object")})});

        Json errors = Json::array();
        std::optional<std::string> key;
        auto k = body.find("idempotencyKey");
        if (k == body.end()) {
            errors.push_back(fieldError("idempotencyKey", "missing: every job message has its key"));
        } else if (!k->is_string()) {
            errors.push_back(fieldError("idempotencyKey", "not a string"));
        } else {
            key = k->get<std::string>();
            if (!validMqttKey(*key))
                errors.push_back(fieldError("idempotencyKey", "not 1 to 128 visible ASCII characters without / + #"));
        }
        JobKind kind = JobKind::Receipt;
        auto t = body.find("kind");
        if (t == body.end()) {
            errors.push_back(fieldError("kind", "missing: one of " + kindList()));
        } else if (!t->is_string()) {
            errors.push_back(fieldError("kind", "not a string"));
        } else {
            // raw command sequences are the HTTP door's only, behind --allow-raw
            std::optional<JobKind> named = kindFromName(t->get<std::string>());
            if (named && *named != JobKind::Raw) kind = *named;
            else errors.push_back(fieldError("kind", "not one of " + kindList()));
        }
        if (!askedWrong.empty()) errors.push_back(fieldError(askedWrong.front(), askedWrong.back()));
        if (!errors.empty()) return answerError(topic, key, invalid(errors));
        body.erase("idempotencyKey");
        body.erase("kind");
        // the job's states go to the Response Topic too: taken before the
        // job is, so that none of them misses it; dropped again unless the
        // message is a job
        std::optional<Outbox::Response> before;
        if (asked) {
            std::lock_guard<std::mutex> lock(mu);
            auto r = outbox.responses.find(*key);
            if (r != outbox.responses.end()) before = r->second;
            outbox.respond(*key, *asked);
        }
        auto forget = [&] {
            if (!asked) return;
            std::lock_guard<std::mutex> lock(mu);
            if (before) outbox.respond(*key, *before);
            else outbox.unrespond(*key);
        };

        if (cfg.testHook) cfg.testHook("before submit");
        Submitted s;
        try {
            s = svc.submit(printer, kind, body, *key);
        } catch (const std::exception &e) {
            if (throws.size() > 1000) throws.clear();
            int &n = throws[topic + "\n" + *key];
            if (++n < kSubmitTries) {
                log(std::string("a job could not be taken (the broker will deliver it again): ") + e.what());
                forget();
                refuseAck = true;
                return;
            }
            throws.erase(topic + "\n" + *key);
            forget();
            log(std::string("a job could not be taken, given up: ") + e.what());
            return answerError(topic, key, Problem{500, "internal", "Internal error",
                                                   "the job could not be taken; see the service's log"});
        }
        throws.erase(topic + "\n" + *key);
        if (cfg.testHook) cfg.testHook("after submit");
        if (s.outcome != Submitted::Created && s.outcome != Submitted::Existing) forget();

        switch (s.outcome) {
        case Submitted::Created:
            if (s.job) offerJob(*s.job, true);
            return;
        case Submitted::Existing:
            // a job published again is asked for its state: an ended one's
            // (or an unknown one's, the operator's now) goes out again
            // whatever went before, as a broker that died before saving what
            // it had acknowledged loses it; one still under way has its next
            // states to come, and its present one goes out only when none
            // went before (no older snapshot after a newer change)
            if (s.job) {
                const bool went =
                    offerJob(*s.job, s.job->state == JobState::Queued || s.job->state == JobState::Running);
                // one asked on a Response Topic has its present state there at once
                if (!went && asked) {
                    std::lock_guard<std::mutex> lock(mu);
                    put(asked->topic, jobPayload(*s.job), false, asked->correlation);
                    wake();
                }
            }
            return;
        case Submitted::KeyReused:
            return answerError(topic, key,
                               Problem{422, "idempotency-key-reused", "The idempotencyKey was used with another body",
                                       "a job with this key exists and its body differs; use a new key for a new job",
                                       Json::array({fieldError("idempotencyKey", "used with another body")})});
        case Submitted::QueueFull:
            return answerError(topic, key,
                               Problem{503, "queue-full", "The printer's queue is full",
                                       "printer '" + printer + "' has as many jobs waiting as it may; publish it again in " +
                                           std::to_string(std::max<long>(1, static_cast<long>(s.retryAfter.count()))) +
                                           " s (the same key is the same job)"});
        case Submitted::NoPrinter:
            return answerError(topic, key,
                               Problem{404, "printer-not-found", "No such printer",
                                       "the service has no printer '" + printer + "'",
                                       Json::array({fieldError("topic", "no such printer")})});
        case Submitted::Invalid: {
            Json list = Json::array();
            for (const FieldError &e : s.errors) list.push_back(fieldError(e.field, e.reason));
            if (list.empty()) list.push_back(fieldError("", "invalid"));
            return answerError(topic, key, invalid(list));
        }
        case Submitted::Stopping:
            // kept by the broker for the next start
            refuseAck = true;
            serviceStopped = true;
            return;
        }
    }

    // ---- the connection ----

    static void onConnectCb(mosquitto *, void *self, int rc) {
        State *st = static_cast<State *>(self);
        st->connack = true;
        st->connackRc = rc;
        if (rc == 0) {
            std::lock_guard<std::mutex> lock(st->mu);
            for (Outbox::Entry &e : st->outbox.entries) e.sent = false;
            st->inflight.clear();
            for (const auto &kv : st->statuses) st->dirty.insert(kv.first);
            st->sessionNew = true;
        }
    }
    static void onMessageCb(mosquitto *m, void *self, const mosquitto_message *msg, const mosquitto_property *props) {
        State *st = static_cast<State *>(self);
        st->asked.reset();
        st->askedWrong.clear();
        char *rt = nullptr;
        if (mosquitto_property_read_string(props, MQTT_PROP_RESPONSE_TOPIC, &rt, false) && rt) {
            Outbox::Response r;
            r.topic = rt;
            void *cd = nullptr;
            uint16_t n = 0;
            if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &cd, &n, false) && cd)
                r.correlation.assign(static_cast<const char *>(cd), n);
            free(cd);
            if (!st->goodResponseTopic(r.topic))
                st->askedWrong = {"responseTopic", "not a topic dfserve publishes on: 1 to " +
                                                       std::to_string(kMaxResponseTopic) +
                                                       " bytes, no wildcard, not a jobs topic of this site"};
            else if (r.correlation.size() > kMaxCorrelation)
                st->askedWrong = {"correlationData", "over " + std::to_string(kMaxCorrelation) + " bytes"};
            else
                st->asked = std::move(r);
        }
        free(rt);
        st->onMessage(msg);
        st->asked.reset();
        if (st->refuseAck) {
            // the PUBACK queued for this message must not go: end the connection here
            int fd = mosquitto_socket(m);
            if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
        }
    }
    static void onPublishCb(mosquitto *, void *self, int mid) {
        State *st = static_cast<State *>(self);
        if (mid == st->offlineMid) st->offlineAcked = true;
        std::lock_guard<std::mutex> lock(st->mu);
        auto it = st->inflight.find(mid);
        if (it == st->inflight.end()) return;
        st->outbox.remove(it->second);
        st->inflight.erase(it);
    }

    mosquitto *newClient() {
        mosquitto *c = mosquitto_new(cfg.clientId.c_str(), false, this);
        if (!c) throw std::runtime_error("the MQTT client cannot be made");
        mosquitto_threaded_set(c, true);
        mosquitto_int_option(c, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
        mosquitto_int_option(c, MOSQ_OPT_TCP_NODELAY, 1);
        const std::string siteTopic = prefix + "status";
        mosquitto_will_set(c, siteTopic.c_str(), 7, "offline", 1, true);
        if (!cfg.user.empty())
            mosquitto_username_pw_set(c, cfg.user.c_str(), cfg.password.empty() ? nullptr : cfg.password.c_str());
        if (cfg.tls) {
            int rc = mosquitto_tls_set(c, cfg.caFile.empty() ? nullptr : cfg.caFile.c_str(), nullptr, nullptr, nullptr,
                                       nullptr);
            if (cfg.caFile.empty()) rc = mosquitto_int_option(c, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
            if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_opts_set(c, 1, nullptr, nullptr);
            if (rc != MOSQ_ERR_SUCCESS) {
                mosquitto_destroy(c);
                throw std::runtime_error(std::string("TLS: ") + mosquitto_strerror(rc));
            }
        }
        mosquitto_connect_callback_set(c, onConnectCb);
        mosquitto_message_v5_callback_set(c, onMessageCb);
        mosquitto_publish_callback_set(c, onPublishCb);
        return c;
    }

    int publish(const std::string &topic, const std::string &payload, bool retain, int *mid,
                const std::string &correlation = "") {
        if (correlation.empty())
            return mosquitto_publish(m, mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, retain);
        mosquitto_property *props = nullptr;
        int rc = mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, correlation.data(),
                                               static_cast<uint16_t>(correlation.size()));
        if (rc == MOSQ_ERR_SUCCESS)
            rc = mosquitto_publish_v5(m, mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, retain,
                                      props);
        mosquitto_property_free_all(&props);
        return rc;
    }

    // What waits, handed to the client: the printers' statuses, the outbox in order.
    void publishPending() {
        // once the printers were said offline (a clean stop), their changes
        // wait for the next start
        if (!offlineSent) publishStatuses();

        std::lock_guard<std::mutex> lock(mu);
        std::vector<int64_t> refused;
        for (Outbox::Entry &e : outbox.entries) {
            if (inflight.size() >= kWindow) break;
            if (e.sent) continue;
            int mid = 0;
            int rc = publish(e.topic, e.payload, e.retain, &mid, e.correlation);
            if (rc == MOSQ_ERR_SUCCESS) {
                e.sent = true;
                inflight[mid] = e.seq;
            } else if (rc == MOSQ_ERR_OVERSIZE_PACKET || rc == MOSQ_ERR_PAYLOAD_SIZE || rc == MOSQ_ERR_MALFORMED_UTF8 ||
                       rc == MOSQ_ERR_INVAL) {
                // never publishable: it would hold up all behind it
                log(std::string("a message for '") + echo(e.topic, kEchoedTopic) + "' cannot be published (" +
                    mosquitto_strerror(rc) + "): dropped");
                refused.push_back(e.seq);
            } else {
                break;  // again on the next turn
            }
        }
        for (int64_t seq : refused) outbox.remove(seq);
    }

    // The log's line for a CONNACK that refused (never with the password).
    std::string refusal(int reason) const {
        const std::string who = cfg.user.empty() ? "no user given" : "user '" + cfg.user + "'";
        std::string what = mosquitto_reason_string(reason);
        if (reason == MQTT_RC_NOT_AUTHORIZED) what = "not authorized (" + who + ")";
        else if (reason == MQTT_RC_BAD_USERNAME_OR_PASSWORD) what = "not authorized: a bad user name or password (" + who + ")";
        return "refused by the broker: " + what + ", " + shownUrl(cfg.url);
    }

    // The printers' statuses that changed (all of them on a new connection).
    void publishStatuses() {
        std::vector<std::pair<std::string, std::string>> statusNow;
        {
            std::lock_guard<std::mutex> lock(mu);
            for (const std::string &id : dirty) statusNow.emplace_back(prefix + id + "/status", statuses[id]);
            dirty.clear();
        }
        for (const auto &s : statusNow) publish(s.first, s.second, true, nullptr);
    }

    // A clean stop: each printer's retained status says offline, before the site does.
    void publishPrintersOffline() {
        std::vector<std::pair<std::string, std::string>> off;
        {
            std::lock_guard<std::mutex> lock(mu);
            for (const auto &kv : statuses) {
                Json j = Json::parse(kv.second, nullptr, false);
                if (!j.is_object()) continue;
                j["state"] = printerStateName(PrinterState::Offline);
                off.emplace_back(prefix + kv.first + "/status", dump(j));
            }
        }
        for (const auto &s : off) publish(s.first, s.second, true, nullptr);
    }

    void sessionUp() {
        {
            std::lock_guard<std::mutex> lock(mu);
            refusedWhy.clear();
        }
        const std::string jobs = prefix + "+/jobs";
        mosquitto_subscribe(m, nullptr, jobs.c_str(), 1);
        // each printer's status as it is, then the site online: a central
        // never sees the site online with a printer's status of the last run
        publishStatuses();
        publish(prefix + "status", "online", true, nullptr);
        up = true;
        log("connected to " + shownUrl(cfg.url) + " as " + cfg.clientId);
    }

    // One connection: false when it never came up.
    bool session() {
        connack = false;
        connackRc = -1;
        sessionNew = false;
        refuseAck = false;
        offlineSent = false;
        offlineMid = -1;
        offlineAcked = false;
        m = newClient();
        struct Closer {
            State *st;
            ~Closer() {
                st->up = false;
                mosquitto_destroy(st->m);
                st->m = nullptr;
            }
        } closer{this};

        // the session outlives the connection (MQTT 5: clean start off and no expiry)
        mosquitto_property *props = nullptr;
        mosquitto_property_add_int32(&props, MQTT_PROP_SESSION_EXPIRY_INTERVAL, UINT32_MAX);
        mosquitto_property_add_int32(&props, MQTT_PROP_MAXIMUM_PACKET_SIZE, std::max<uint32_t>(kMaxPacket, static_cast<uint32_t>(cfg.maxPayload) + 64 * 1024));
        int rc = mosquitto_connect_bind_v5(m, cfg.host.c_str(), cfg.port, cfg.keepAliveSec, nullptr, props);
        mosquitto_property_free_all(&props);
        if (rc != MOSQ_ERR_SUCCESS) {
            std::string why = rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
            log("cannot connect to " + shownUrl(cfg.url) + ": " + why);
            return false;
        }
        const Clock::time_point connackBy = Clock::now() + cfg.connectTimeout;
        Clock::time_point flushBy{};
        bool wentUp = false, disconnecting = false;
        for (;;) {
            if (stopping && !disconnecting) {
                if (!wentUp) return false;
                if (!offlineSent) {
                    offlineSent = true;
                    publishPrintersOffline();
                    if (publish(prefix + "status", "offline", true, &offlineMid) != MOSQ_ERR_SUCCESS) offlineAcked = true;
                    flushBy = Clock::now() + kStopFlush;
                }
                bool flushed;
                {
                    std::lock_guard<std::mutex> lock(mu);
                    flushed = offlineAcked && inflight.empty() &&
                              std::none_of(outbox.entries.begin(), outbox.entries.end(),
                                           [](const Outbox::Entry &e) { return !e.sent; });
                }
                if (flushed || Clock::now() >= flushBy) {
                    mosquitto_disconnect(m);
                    disconnecting = true;
                    flushBy = Clock::now() + std::chrono::milliseconds(500);
                }
            }
            if (disconnecting && (!mosquitto_want_write(m) || Clock::now() >= flushBy)) break;

            int fd = mosquitto_socket(m);
            if (fd < 0) break;
            struct pollfd fds[2] = {{fd, static_cast<short>(POLLIN | (mosquitto_want_write(m) ? POLLOUT : 0)), 0},
                                    {wakeFd, POLLIN, 0}};
            poll(fds, 2, 100);
            if (fds[1].revents & POLLIN) {
                uint64_t n;
                ssize_t r = ::read(wakeFd, &n, sizeof n);
                (void)r;
            }
            // reads even when poll saw nothing: TLS may hold a record already read
            rc = mosquitto_loop_read(m, 1);
            if (connack && connackRc != 0) {
                const std::string why = refusal(connackRc);
                log(why);
                std::lock_guard<std::mutex> lock(mu);
                refusedWhy = why;
                return false;
            }
            if (rc != MOSQ_ERR_SUCCESS || refuseAck) {
                if (!connack)
                    log("the connection to " + shownUrl(cfg.url) + " ended before the broker answered: " +
                        (rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc)));
                break;
            }
            if (!connack && Clock::now() >= connackBy) {
                log("the broker at " + shownUrl(cfg.url) + " did not answer the connection");
                return false;
            }
            if (sessionNew) {
                sessionNew = false;
                wentUp = true;
                sessionUp();
            }
            if (wentUp && !disconnecting) publishPending();
            if (mosquitto_want_write(m)) {
                rc = mosquitto_loop_write(m, 1);
                if (rc != MOSQ_ERR_SUCCESS) break;
            }
            rc = mosquitto_loop_misc(m);
            if (rc != MOSQ_ERR_SUCCESS) break;
        }
        if (disconnecting) {
            log("disconnected from " + shownUrl(cfg.url));
        } else if (wentUp) {
            log(serviceStopped ? "the service stops: disconnected, the job waits at the broker"
                               : "the connection to " + shownUrl(cfg.url) + " was lost");
        }
        return wentUp;
    }

    std::chrono::milliseconds backoff(int failures) {
        double ms = static_cast<double>(cfg.backoffFirst.count());
        for (int i = 0; i < failures && ms < cfg.backoffMost.count(); ++i) ms *= 2;
        ms = std::min(ms, static_cast<double>(cfg.backoffMost.count()));
        std::uniform_real_distribution<double> jitter(0.75, 1.25);
        ms = std::min(ms * jitter(rng), static_cast<double>(cfg.backoffMost.count()));
        return std::chrono::milliseconds(static_cast<long long>(ms));
    }

    void run() {
        // a write to a closed socket answers EPIPE here, never a signal
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

        int failures = 0;
        while (!stopping && !serviceStopped) {
            bool wasUp = false;
            try {
                wasUp = session();
            } catch (const std::exception &e) {
                log(e.what());
            }
            if (stopping || serviceStopped) break;
            failures = wasUp ? 0 : failures + 1;
            const std::chrono::milliseconds wait = backoff(wasUp ? 0 : failures - 1);
            char secs[32];
            std::snprintf(secs, sizeof secs, "%.1f", static_cast<double>(wait.count()) / 1000.0);
            log(std::string("connecting again in ") + secs + " s");
            const Clock::time_point until = Clock::now() + wait;
            while (!stopping && Clock::now() < until) {
                struct pollfd fd = {wakeFd, POLLIN, 0};
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
                poll(&fd, 1, static_cast<int>(std::max<long long>(1, std::min<long long>(left, 1000))));
                if (fd.revents & POLLIN) {
                    uint64_t n;
                    ssize_t r = ::read(wakeFd, &n, sizeof n);
                    (void)r;
                }
            }
        }
        std::lock_guard<std::mutex> lock(doneMu);
        done = true;
        doneCv.notify_all();
    }
};

MqttDoor::MqttDoor(Service &svc, const MqttConfig &cfg) {
    if (!validMqttId(cfg.site)) throw std::runtime_error("--site '" + cfg.site + "': not 1 to 32 of A-Z a-z 0-9 _ -");
    if (cfg.host.empty() || cfg.port < 1 || cfg.port > 65535) throw std::runtime_error("the MQTT broker's address is not set");
    if (cfg.outbox.empty()) throw std::runtime_error("the MQTT outbox's file is not set");
    libInit();
    state_ = std::make_shared<State>(svc, cfg);
    // the service keeps its listeners for its whole life: they reach the
    // door only while it is there
    std::weak_ptr<State> weak = state_;
    svc.onJobChange([weak](const Job &job) {
        if (std::shared_ptr<State> st = weak.lock()) {
            try {
                st->offerJob(job, false);
            } catch (...) {
            }
        }
    });
    svc.onPrinterChange([weak](const PrinterInfo &p) {
        if (std::shared_ptr<State> st = weak.lock()) {
            try {
                st->offerPrinter(p);
            } catch (...) {
            }
        }
    });
    // after the listener: a change between the two is heard, not lost
    state_->seedPrinters(svc.printers());
    // A kill between a job's commit to the journal and its state's entry in
    // the outbox would lose that state: at the start, the present state of
    // every job that has not ended, or ended lately, goes out, oldest first,
    // unless it is the state that last went into the outbox (the outbox
    // still has it, or the broker took it): a central that counts the ends
    // counts each once.
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    {
        std::lock_guard<std::mutex> lock(state_->mu);
        state_->outbox.tidy(now - kOfferedForMs, now - kResponseForMs);
    }
    std::vector<Job> recent = svc.jobs("", std::nullopt, kRepublishJobs);
    for (auto it = recent.rbegin(); it != recent.rend(); ++it)
        if (it->endedMs == 0 || now - it->endedMs < kRepublishWithinMs) state_->offerMissed(*it);
    std::shared_ptr<State> keep = state_;
    State *st = state_.get();
    state_->thread = std::thread([keep, st] { st->run(); });
}

MqttDoor::~MqttDoor() {
    stop();
    state_.reset();  // the outbox closes (unless a connect under way still holds it)
}

void MqttDoor::stop() {
    if (!state_) return;
    state_->stopping = true;
    state_->wake();
    if (state_->thread.joinable()) {
        // a connect under way (a broker that does not answer) can hold the
        // thread for as long as the system's TCP timeout: then it finishes
        // alone, on the state its lambda keeps
        std::unique_lock<std::mutex> lock(state_->doneMu);
        bool finished = state_->doneCv.wait_for(lock, std::chrono::seconds(5), [&] { return state_->done; });
        lock.unlock();
        if (finished) state_->thread.join();
        else state_->thread.detach();
    }
}

bool MqttDoor::connected() const { return state_ && state_->up; }

std::string MqttDoor::refused() const {
    if (!state_) return std::string();
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->refusedWhy;
}

size_t MqttDoor::pending() const {
    if (!state_) return 0;
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->outbox.entries.size();
}

// ---- the command line ----

void addMqttOptions(CLI::App &app, MqttConfig &cfg) {
    app.add_option("--mqtt", cfg.url,
                   "take jobs from an MQTT broker and publish their states:\n"
                   "mqtt://HOST[:PORT] (1883) or mqtts://HOST[:PORT] (8883)")
        ->type_name("URL")
        ->check(CLI::Validator(
            [](std::string &v) {
                std::string h;
                int p;
                bool t;
                return parseMqttUrl(v, h, p, t)
                           ? std::string()
                           : "'" + shownUrl(v) + "' is not mqtt://HOST[:PORT] or mqtts://HOST[:PORT]";
            },
            ""));
    app.add_option("--site", cfg.site, "with --mqtt: this service's site, the topics' second level")
        ->type_name("SITE")
        ->check(CLI::Validator(
            [](std::string &v) {
                return validMqttId(v) ? std::string() : "'" + v + "' is not 1 to 32 of A-Z a-z 0-9 _ -";
            },
            ""));
    app.add_option("--mqtt-ca", cfg.caFile, "with mqtts: the CA certificates to trust (PEM; the system's)")
        ->type_name("FILE");
    app.add_option("--mqtt-user", cfg.user, "with --mqtt: the user name given to the broker")->type_name("NAME");
    app.add_option("--mqtt-password-file", cfg.passwordFile,
                   "with --mqtt-user: the password, the file's first line")
        ->type_name("FILE");
    // which goes with which is checked by checkMqtt, once the configuration
    // file's "mqtt" is in too
}

void checkMqtt(MqttConfig &cfg) {
    if (cfg.url.empty()) {
        for (const auto &given : {std::make_pair(&cfg.site, "--site"), std::make_pair(&cfg.caFile, "--mqtt-ca"),
                                  std::make_pair(&cfg.user, "--mqtt-user"),
                                  std::make_pair(&cfg.passwordFile, "--mqtt-password-file")})
            if (!given.first->empty()) throw std::runtime_error(std::string(given.second) + " goes with --mqtt");
        return;
    }
    if (!parseMqttUrl(cfg.url, cfg.host, cfg.port, cfg.tls))
        throw std::runtime_error("--mqtt '" + shownUrl(cfg.url) +
                                 "': not mqtt://HOST[:PORT] or mqtts://HOST[:PORT] (a user and password go in "
                                 "--mqtt-user and --mqtt-password-file)");
    if (cfg.site.empty()) throw std::runtime_error("--mqtt needs --site SITE");
    if (!validMqttId(cfg.site)) throw std::runtime_error("--site '" + cfg.site + "': not 1 to 32 of A-Z a-z 0-9 _ -");
    if (!cfg.caFile.empty() && !cfg.tls) throw std::runtime_error("--mqtt-ca goes with an mqtts:// broker");
    if (!cfg.caFile.empty() && access(cfg.caFile.c_str(), R_OK) != 0)
        throw std::runtime_error("--mqtt-ca '" + cfg.caFile + "': cannot be read");
    if (!cfg.passwordFile.empty()) {
        if (cfg.user.empty()) throw std::runtime_error("--mqtt-password-file goes with --mqtt-user");
        cfg.password = readPassword(cfg.passwordFile);
    }
}

std::unique_ptr<MqttDoor> startMqtt(Service &svc, MqttConfig cfg, const std::string &journal) {
    checkMqtt(cfg);
    if (cfg.url.empty()) return nullptr;
    if (cfg.outbox.empty()) cfg.outbox = outboxPathFor(journal.empty() ? "dfserve-journal.sqlite" : journal);
    return std::make_unique<MqttDoor>(svc, cfg);
}

}  // namespace dfserve
