// http_door.cpp - the route table over the server: what every request goes
// through before its handler (host and origin checks, CORS, the token, the
// query's parameters, the JSON body), the calls parked while they wait for a
// job, and what turns every failure into a problem+json answer.
#include "http_door.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <mutex>
#include <map>
#include <set>

#include "http_routes.h"
#include "http_server.h"

namespace dfserve::http {

// A text as a log line may carry it: printable ASCII, bounded.
std::string loggable(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        if (out.size() >= 200) {
            out += "...";
            break;
        }
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

namespace {

const char *const kAllowHeaders = "Authorization, Content-Type, Idempotency-Key, Prefer";
const char *const kExposeHeaders = "Location, Retry-After, Content-Type, Preference-Applied, ETag, Link";

std::string lower(std::string s) {
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool idChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; }

// Whether the path fits the route's template, each {name} 1 to 64 of
// A-Z a-z 0-9 _ - (kIdPattern); the values by name into `params` when given.
bool fits(const std::string &tmpl, const std::string &path, std::map<std::string, std::string> *params) {
    size_t t = 0, p = 0;
    while (t < tmpl.size()) {
        if (tmpl[t] == '{') {
            const size_t close = tmpl.find('}', t);
            const size_t from = p;
            while (p < path.size() && idChar(path[p])) ++p;
            if (p == from || p - from > 64) return false;
            if (params) (*params)[tmpl.substr(t + 1, close - t - 1)] = path.substr(from, p - from);
            t = close + 1;
        } else {
            if (p >= path.size() || tmpl[t] != path[p]) return false;
            ++t, ++p;
        }
    }
    return p == path.size();
}

void sendProblem(Response &res, const Problem &p) {
    res.status = p.status;
    res.set_content(problemJson(p).dump(-1, ' ', false, Json::error_handler_t::replace),
                    "application/problem+json");
}

// The host name of a Host header ("127.0.0.1:8631" -> "127.0.0.1", "[::1]:80" -> "::1").
std::string hostName(const std::string &host) {
    if (!host.empty() && host[0] == '[') {
        size_t close = host.find(']');
        return close == std::string::npos ? host : host.substr(1, close - 1);
    }
    return host.substr(0, host.find(':'));
}

bool jsonMediaType(const std::string &contentType) {
    std::string t = lower(contentType.substr(0, contentType.find(';')));
    while (!t.empty() && t.back() == ' ') t.pop_back();
    return t == "application/json";
}

std::array<unsigned char, SHA256_DIGEST_LENGTH> digest(const std::string &s) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> d;
    SHA256(reinterpret_cast<const unsigned char *>(s.data()), s.size(), d.data());
    return d;
}

// The deepest nesting of arrays and objects in a JSON text, counted outside
// its strings (for a text that is not JSON, a count of its brackets).
int nestingOf(const std::string &raw) {
    int depth = 0, most = 0;
    bool inString = false;
    for (size_t i = 0; i < raw.size(); ++i) {
        const char ch = raw[i];
        if (inString) {
            if (ch == '\\')
                ++i;
            else if (ch == '"')
                inString = false;
        } else if (ch == '"') {
            inString = true;
        } else if (ch == '[' || ch == '{') {
            most = std::max(most, ++depth);
        } else if (ch == ']' || ch == '}') {
            --depth;
        }
    }
    return most;
}

Json objectBody(Json body) {
    if (!body.is_object())
        throw Problem{400, "invalid-request", "The body must be a JSON object", "the body is not an object",
                      {{"errors", {{{"field", ""}, {"pointer", ""}, {"detail", "not an object"}}}}}};
    return body;
}

}  // namespace

const int kMaxJsonDepth = 16;

void checkQuery(const Route &r, const Request &req) {
    Json errors = Json::array();
    std::set<std::string> seen;
    for (const auto &kv : req.params) {
        bool known = false;
        size_t most = 64;  // unless the parameter's schema says otherwise
        for (const Param &p : r.params)
            if (p.in == "query" && p.name == kv.first) {
                known = true;
                if (p.schema.contains("maxLength")) most = p.schema["maxLength"].get<size_t>();
            }
        const std::string field = loggable(kv.first);
        if (!known) errors.push_back({{"field", field}, {"detail", "unknown parameter"}});
        else if (!seen.insert(kv.first).second) errors.push_back({{"field", field}, {"detail", "given more than once"}});
        else if (kv.second.size() > most)
            errors.push_back({{"field", field}, {"detail", "longer than " + std::to_string(most) + " characters"}});
        if (errors.size() >= 16) break;
    }
    if (!errors.empty())
        throw Problem{400, "invalid-request", "The request has invalid fields",
                      "see errors", {{"errors", errors}}};
}

Json parseJsonBody(const std::string &contentType, const std::string &raw) {
    if (raw.empty()) return Json::object();
    if (!jsonMediaType(contentType))
        throw Problem{415, "unsupported-media-type", "The body must be JSON",
                      "send the body with Content-Type: application/json"};
    // A text that cannot nest deeper than the bound goes through the
    // library's plain parser: the callback that counts the levels costs a
    // good part of a parse. Any other text, and one the plain parser refuses,
    // goes through the counting one, which says what is wrong with it.
    if (nestingOf(raw) <= kMaxJsonDepth) {
        Json body = Json::parse(raw, nullptr, false);
        if (!body.is_discarded()) return objectBody(std::move(body));
    }
    Json body;
    try {
        body = Json::parse(raw, [](int depth, Json::parse_event_t, Json &) {
            if (depth > kMaxJsonDepth) throw std::length_error("nested too deep");
            return true;
        });
    } catch (const Json::exception &e) {
        // parse_error, and out_of_range for a number beyond a double (1e999)
        throw Problem{400, "invalid-json", "The body is not JSON", loggable(e.what()),
                      {{"errors", {{{"field", ""}, {"pointer", ""}, {"detail", "not JSON"}}}}}};
    } catch (const std::length_error &) {
        throw Problem{400, "invalid-json", "The body is nested too deep",
                      "at most " + std::to_string(kMaxJsonDepth) + " levels of arrays and objects",
                      {{"errors", {{{"field", ""}, {"pointer", ""}, {"detail", "nested too deep"}}}}}};
    }
    return objectBody(std::move(body));
}

namespace {

bool ended(JobState s) { return s == JobState::Done || s == JobState::Failed || s == JobState::Unknown; }

// The methods the door knows; any other is 501.
bool knownMethod(const std::string &m) {
    return m == "GET" || m == "HEAD" || m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE" || m == "OPTIONS";
}

// A call parked until its job has ended or its wait is over.
struct Parked {
    std::shared_ptr<Exchange> ex;
    Call call;
    Park park;
    std::mutex mutex;
    bool fired = false;
    std::function<bool()> cancelTimer;  // under mutex
    Parked(std::shared_ptr<Exchange> e, const Call &c, Park p)
        : ex(std::move(e)), call(c), park(std::move(p)) {}
};

// The parked calls by job. The service's listener holds it weakly, and
// posts to the handler pool only while the door is open (under mutex).
struct Parking {
    std::mutex mutex;
    bool closed = false;
    std::multimap<std::string, std::shared_ptr<Parked>> byJob;
    std::function<void(std::shared_ptr<Parked>)> resume;  // posts the call's answer to the pool

    // Takes the call out and resumes it, once.
    void fire(const std::shared_ptr<Parked> &p) {
        std::function<bool()> cancel;
        {
            std::lock_guard<std::mutex> lk(p->mutex);
            if (p->fired) return;
            p->fired = true;
            cancel = std::move(p->cancelTimer);
        }
        if (cancel) cancel();
        std::lock_guard<std::mutex> lk(mutex);
        for (auto it = byJob.lower_bound(p->park.jobId); it != byJob.end() && it->first == p->park.jobId; ++it)
            if (it->second == p) {
                byJob.erase(it);
                break;
            }
        if (!closed) resume(p);
    }

    void jobEnded(const std::string &id) {
        std::vector<std::shared_ptr<Parked>> woken;
        {
            std::lock_guard<std::mutex> lk(mutex);
            for (auto it = byJob.lower_bound(id); it != byJob.end() && it->first == id; ++it) woken.push_back(it->second);
        }
        for (auto &p : woken) fire(p);
    }

    void fireAll() {
        std::vector<std::shared_ptr<Parked>> all;
        {
            std::lock_guard<std::mutex> lk(mutex);
            for (auto &kv : byJob) all.push_back(kv.second);
        }
        for (auto &p : all) fire(p);
    }
};

}  // namespace

struct Door::Impl {
    Service &svc;
    Settings settings;
    Metrics metrics;
    Context ctx;
    std::vector<Route> table;
    std::vector<const Route *> compiled;
    std::shared_ptr<Parking> parking = std::make_shared<Parking>();
    std::unique_ptr<Server> server;
    int port = -1;
    std::array<unsigned char, SHA256_DIGEST_LENGTH> tokenDigest{};

    Impl(Service &s, const Settings &st) : svc(s), settings(st), ctx(svc, settings, metrics) {}

    ~Impl() {
        {
            std::lock_guard<std::mutex> lk(parking->mutex);
            parking->closed = true;
        }
        server.reset();
    }

    std::set<std::string> methodsOf(const std::string &path) const {
        std::set<std::string> m;
        for (const Route *r : compiled)
            if (fits(r->path, path, nullptr)) m.insert(r->method);
        return m;
    }

    std::string allowOf(const std::set<std::string> &methods) const {
        std::string allow;
        for (const std::string &m : methods) allow += m + ", ";
        if (methods.count("GET")) allow += "HEAD, ";
        return allow + "OPTIONS";
    }

    bool originAllowed(const std::string &origin) const {
        for (const std::string &o : settings.allowOrigins)
            if (o == origin) return true;
        return false;
    }

    // Every answer: no sniffing, no framing, not cached; CORS for an allowed origin.
    void commonHeaders(const Request &req, Response &res) const {
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_header("Cache-Control", "no-store");
        res.set_header("X-Frame-Options", "DENY");
        if (!settings.allowOrigins.empty()) res.set_header("Vary", "Origin");
        const std::string origin = req.get_header_value("Origin");
        if (!origin.empty() && originAllowed(origin)) {
            res.set_header("Access-Control-Allow-Origin", origin);
            res.set_header("Access-Control-Expose-Headers", kExposeHeaders);
        }
    }

    // Without a token the door is for this machine only: a Host that is not a
    // loopback name (a page of another site whose name was pointed at
    // 127.0.0.1) is refused. An Origin other than the door's own or an allowed
    // one is refused whatever the token (a page of another site posting).
    void checkHostAndOrigin(const Request &req) const {
        const std::string host = req.get_header_value("Host");
        if (settings.token.empty() && !host.empty()) {
            const std::string name = hostName(host);
            if (!isLoopback(name) && name != settings.host)
                throw Problem{403, "host-not-allowed", "The Host is not one of this service's names",
                              "without a token the service answers for loopback names only (127.0.0.1, localhost, [::1])"};
        }
        const std::string origin = req.get_header_value("Origin");
        if (origin.empty() || originAllowed(origin)) return;
        const std::string own = std::string(settings.tlsCert.empty() ? "http://" : "https://") + host;
        if (!host.empty() && origin == own) return;
        throw Problem{403, "origin-not-allowed", "The request's origin is not allowed",
                      "the origin '" + loggable(origin) + "' is not allowed (--allow-origin)"};
    }

    void authorize(const Request &req, Response &res) const {
        if (settings.token.empty()) return;
        const std::string auth = req.get_header_value("Authorization");
        const bool bearer = auth.size() > 7 && lower(auth.substr(0, 7)) == "bearer ";
        if (bearer) {
            auto given = digest(auth.substr(7));
            if (CRYPTO_memcmp(given.data(), tokenDigest.data(), given.size()) == 0) return;
        }
        res.set_header("WWW-Authenticate", bearer ? "Bearer realm=\"dfserve\", error=\"invalid_token\""
                                                  : "Bearer realm=\"dfserve\"");
        throw Problem{401, "unauthorized", "A valid bearer token is needed",
                      bearer ? "the token is not the service's" : "send Authorization: Bearer TOKEN"};
    }

    // Runs f, turning what it throws into the answer.
    template <class F>
    void guarded(const Request &req, Response &res, F &&f) {
        try {
            f();
        } catch (const Problem &p) {
            sendProblem(res, p);
        } catch (const std::exception &e) {
            std::fprintf(stderr, "dfserve: %s %s %s: internal error: %s\n", loggable(req.remoteAddr).c_str(),
                         loggable(req.method).c_str(), loggable(req.path).c_str(), loggable(e.what()).c_str());
            sendProblem(res, Problem{500, "internal", "Internal error", "the service failed to answer; see its log"});
        } catch (...) {
            std::fprintf(stderr, "dfserve: %s %s %s: internal error\n", loggable(req.remoteAddr).c_str(),
                         loggable(req.method).c_str(), loggable(req.path).c_str());
            sendProblem(res, Problem{500, "internal", "Internal error", "the service failed to answer; see its log"});
        }
    }

    void serve(const Route &r, const std::shared_ptr<Exchange> &ex) {
        const Request &req = ex->req;
        Response &res = ex->res;
        std::optional<Call> call;
        guarded(req, res, [&] {
            commonHeaders(req, res);
            checkHostAndOrigin(req);
            if (!r.open) authorize(req, res);
            checkQuery(r, req);
            call.emplace(Call{req, res, {}, Json(), std::nullopt});
            fits(r.path, req.path, &call->path);
            if (!r.body.is_null()) call->body = parseJsonBody(req.get_header_value("Content-Type"), req.body);
            res.status = -1;
            r.handler(ctx, *call);
        });
        if (call && call->park && res.status == -1) return park(ex, *call);
        ex->answer();
    }

    // The call waits for its job without a thread: the job's end (the
    // service's listener) or the end of its wait (a timer of the event loop)
    // resumes it on the pool.
    void park(const std::shared_ptr<Exchange> &ex, Call &call) {
        Park pk = std::move(*call.park);
        call.park.reset();
        auto p = std::make_shared<Parked>(ex, call, std::move(pk));
        const std::string id = p->park.jobId;
        ++ctx.waiting;
        {
            std::lock_guard<std::mutex> lk(parking->mutex);
            parking->byJob.emplace(id, p);
        }
        std::weak_ptr<Parking> weak = parking;
        auto cancel = server->after(std::chrono::duration_cast<std::chrono::milliseconds>(p->park.most), [weak, p] {
            if (auto pk = weak.lock()) pk->fire(p);
        });
        bool firedAlready;
        {
            std::lock_guard<std::mutex> lk(p->mutex);
            firedAlready = p->fired;
            if (!firedAlready) p->cancelTimer = std::move(cancel);
        }
        if (firedAlready) cancel();
        // asked after the call is in place, so that its end cannot slip between
        std::optional<JobState> st;
        if (std::optional<Job> j = svc.job(id)) st = j->state;
        if (!st || ended(*st) || svc.stopping()) parking->fire(p);
    }

    void resume(const std::shared_ptr<Parked> &p) {
        --ctx.waiting;
        guarded(p->ex->req, p->ex->res, [&] {
            p->ex->res.status = -1;
            std::optional<Job> now = svc.job(p->park.jobId);
            p->park.then(p->call, now);
        });
        p->ex->answer();
    }

    // OPTIONS: a CORS preflight from an allowed origin, else the methods of the path.
    void options(const Request &req, Response &res) {
        try {
            const std::set<std::string> methods = methodsOf(req.path);
            if (methods.empty()) throw Problem{404, "not-found", "No such resource", "nothing is at " + loggable(req.path)};
            const std::string origin = req.get_header_value("Origin");
            res.set_header("X-Content-Type-Options", "nosniff");
            if (!settings.allowOrigins.empty()) res.set_header("Vary", "Origin");
            if (origin.empty()) {
                res.set_header("Allow", allowOf(methods));
                res.status = 204;
                return;
            }
            if (!originAllowed(origin))
                throw Problem{403, "origin-not-allowed", "The request's origin is not allowed",
                              "the origin '" + loggable(origin) + "' is not allowed (--allow-origin)"};
            res.set_header("Access-Control-Allow-Origin", origin);
            res.set_header("Access-Control-Allow-Methods", allowOf(methods));
            res.set_header("Access-Control-Allow-Headers", kAllowHeaders);
            res.set_header("Access-Control-Max-Age", "600");
            res.status = 204;
        } catch (const Problem &p) {
            sendProblem(res, p);
        } catch (...) {
            sendProblem(res, Problem{500, "internal", "Internal error", "the service failed to answer; see its log"});
        }
    }

    // Nothing matched: 405 with the methods the path has, or 404; a method
    // the door does not know, 501.
    void unmatched(const Request &req, Response &res) {
        guarded(req, res, [&] {
            commonHeaders(req, res);
            if (!knownMethod(req.method))
                throw Problem{501, "not-implemented", "The method is not implemented",
                              loggable(req.method) + " is not a method of this service"};
            const std::set<std::string> methods = methodsOf(req.path);
            if (methods.empty()) throw Problem{404, "not-found", "No such resource", "nothing is at " + loggable(req.path)};
            res.set_header("Allow", allowOf(methods));
            throw Problem{405, "method-not-allowed", "The resource does not take this method",
                          loggable(req.method) + " is not one of " + allowOf(methods)};
        });
    }

    void handle(const std::shared_ptr<Exchange> &ex) {
        const Request &req = ex->req;
        if (req.method == "OPTIONS") {
            options(req, ex->res);
            return ex->answer();
        }
        const std::string method = req.method == "HEAD" ? "GET" : req.method;
        for (const Route *r : compiled)
            if (r->method == method && fits(r->path, req.path, nullptr)) return serve(*r, ex);
        unmatched(req, ex->res);
        ex->answer();
    }

    bool takesBody(const std::string &method, const std::string &path) const {
        for (const Route *r : compiled)
            if (r->method == method && !r->body.is_null() && fits(r->path, path, nullptr)) return true;
        return false;
    }

    void build() {
        if (!settings.token.empty()) tokenDigest = digest(settings.token);
        table = routeTable(settings);
        ctx.openApi = [this] { return openApiDocument(table, settings); };
        metrics.attach(svc);
        compiled.reserve(table.size());
        for (const Route &r : table) compiled.push_back(&r);
        server = std::make_unique<Server>(
            settings, [this](std::shared_ptr<Exchange> ex) { handle(ex); },
            [this](const std::string &m, const std::string &p) { return takesBody(m, p); },
            [](const std::string &m, const std::string &p) { return (m == "GET" || m == "HEAD") && p == "/healthz"; });
        Server *srv = server.get();
        parking->resume = [this, srv](std::shared_ptr<Parked> p) { srv->post([this, p] { resume(p); }); };
        std::weak_ptr<Parking> weak = parking;
        svc.onJobChange(
            [weak](const Job &j) {
                if (!ended(j.state)) return;
                if (auto p = weak.lock()) p->jobEnded(j.id);
            },
            false);
    }
};

Door::Door(Service &svc, const Settings &settings) : impl_(std::make_unique<Impl>(svc, settings)) { impl_->build(); }

Door::~Door() { stop(); }

int Door::bind() {
    impl_->port = impl_->server->bind();
    return impl_->port;
}

bool Door::run() { return impl_->server->run(); }

void Door::stop() {
    if (!impl_ || !impl_->server) return;
    impl_->server->stop();
    impl_->parking->fireAll();
}

bool Door::running() const { return impl_->server->running(); }

std::string Door::url() const { return baseUrl(impl_->settings, impl_->port); }

}  // namespace dfserve::http
