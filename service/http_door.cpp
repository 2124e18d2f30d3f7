// http_door.cpp - the server under the route table: what every request goes
// through before its handler (host and origin checks, CORS, the body read
// within its bound, the token, the query's parameters, the JSON body) and
// what turns every failure into a problem+json answer.
#include "http_door.h"

#include <openssl/crypto.h>
#include <sys/socket.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <regex>
#include <set>

#include "http_routes.h"

namespace dfserve::http {

namespace {

const char *const kAllowHeaders = "Authorization, Content-Type, Idempotency-Key, Prefer";
const char *const kExposeHeaders = "Location, Retry-After, Content-Type";

std::string lower(std::string s) {
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// A text as a log line may carry it: printable ASCII, bounded.
std::string loggable(const std::string &s) {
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

std::string regexOf(const std::string &tmpl, std::vector<std::string> &names) {
    std::string re;
    for (size_t i = 0; i < tmpl.size(); ++i) {
        char c = tmpl[i];
        if (c == '{') {
            size_t close = tmpl.find('}', i);
            names.push_back(tmpl.substr(i + 1, close - i - 1));
            re += std::string("(") + kIdPattern + ")";
            i = close;
        } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '_' || c == '-') {
            re += c;
        } else {
            re += '\\';
            re += c;
        }
    }
    return re;
}

void sendProblem(httplib::Response &res, const Problem &p) {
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

void checkQuery(const Route &r, const httplib::Request &req) {
    Json errors = Json::array();
    std::set<std::string> seen;
    for (const auto &kv : req.params) {
        bool known = false;
        for (const Param &p : r.params)
            if (p.in == "query" && p.name == kv.first) known = true;
        const std::string field = loggable(kv.first);
        if (!known) errors.push_back({{"field", field}, {"detail", "unknown parameter"}});
        else if (!seen.insert(kv.first).second) errors.push_back({{"field", field}, {"detail", "given more than once"}});
        else if (kv.second.size() > 64) errors.push_back({{"field", field}, {"detail", "longer than 64 characters"}});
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

struct Door::Impl {
    Service &svc;
    Settings settings;
    Metrics metrics;
    Context ctx;
    std::vector<Route> table;
    struct Compiled {
        std::regex re;
        std::vector<std::string> names;
        const Route *route;
    };
    std::vector<Compiled> compiled;
    std::unique_ptr<httplib::Server> server;
    int port = -1;
    int listening = -1;  // the socket the library made to listen on
    std::array<unsigned char, SHA256_DIGEST_LENGTH> tokenDigest{};

    Impl(Service &s, const Settings &st) : svc(s), settings(st), ctx(svc, settings, metrics) {}

    std::set<std::string> methodsOf(const std::string &path) const {
        std::set<std::string> m;
        for (const Compiled &c : compiled)
            if (std::regex_match(path, c.re)) m.insert(c.route->method);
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
    void commonHeaders(const httplib::Request &req, httplib::Response &res) const {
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
    void checkHostAndOrigin(const httplib::Request &req) const {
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

    void authorize(const httplib::Request &req, httplib::Response &res) const {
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

    // The body within its bound. A request with neither a length nor chunks has none.
    std::string readBody(const httplib::Request &req, httplib::Response &res,
                         const httplib::ContentReader *reader) const {
        if (!reader) return std::string();
        const bool chunked = lower(req.get_header_value("Transfer-Encoding")).find("chunked") != std::string::npos;
        if (!req.has_header("Content-Length") && !chunked) return std::string();
        std::string body;
        bool over = false;
        bool ok = (*reader)([&](const char *data, size_t n) {
            if (body.size() + n > settings.maxBody) {
                over = true;
                return false;
            }
            body.append(data, n);
            return true;
        });
        if (over || res.status == 413)
            throw Problem{413, "body-too-large", "The request body is too large",
                          "a body may have at most " + std::to_string(settings.maxBody) + " bytes"};
        if (!ok) throw Problem{400, "bad-body", "The request body could not be read", "the body ended early or was malformed"};
        return body;
    }

    void serve(const Compiled &c, const httplib::Request &req, httplib::Response &res,
               const httplib::ContentReader *reader) {
        const Route &r = *c.route;
        try {
            commonHeaders(req, res);
            checkHostAndOrigin(req);
            const std::string raw = readBody(req, res, reader);
            if (!r.open) authorize(req, res);
            checkQuery(r, req);
            Call call{req, res, {}, Json()};
            for (size_t i = 0; i < c.names.size() && i + 1 < req.matches.size(); ++i)
                call.path[c.names[i]] = req.matches[i + 1].str();
            if (!r.body.is_null()) call.body = parseJsonBody(req.get_header_value("Content-Type"), raw);
            res.status = -1;
            r.handler(ctx, call);
        } catch (const Problem &p) {
            sendProblem(res, p);
        } catch (const std::exception &e) {
            std::fprintf(stderr, "dfserve: %s %s: internal error: %s\n", req.method.c_str(),
                         loggable(req.path).c_str(), loggable(e.what()).c_str());
            sendProblem(res, Problem{500, "internal", "Internal error", "the service failed to answer; see its log"});
        } catch (...) {
            std::fprintf(stderr, "dfserve: %s %s: internal error\n", req.method.c_str(), loggable(req.path).c_str());
            sendProblem(res, Problem{500, "internal", "Internal error", "the service failed to answer; see its log"});
        }
    }

    // OPTIONS: a CORS preflight from an allowed origin, else the methods of the path.
    void options(const httplib::Request &req, httplib::Response &res) {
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

    // Nothing matched: 405 with the methods the path has, or 404. A body is
    // read away (within the bound) so that the connection stays in step.
    void unmatched(const httplib::Request &req, httplib::Response &res, const httplib::ContentReader *reader) {
        try {
            commonHeaders(req, res);
            readBody(req, res, reader);
            const std::set<std::string> methods = methodsOf(req.path);
            if (methods.empty()) throw Problem{404, "not-found", "No such resource", "nothing is at " + loggable(req.path)};
            res.set_header("Allow", allowOf(methods));
            throw Problem{405, "method-not-allowed", "The resource does not take this method",
                          loggable(req.method) + " is not one of " + allowOf(methods)};
        } catch (const Problem &p) {
            sendProblem(res, p);
        } catch (...) {
            sendProblem(res, Problem{500, "internal", "Internal error", "the service failed to answer; see its log"});
        }
    }

    void build() {
        if (settings.tlsCert.empty()) {
            server = std::make_unique<httplib::Server>();
        } else {
            server = std::make_unique<httplib::SSLServer>(settings.tlsCert.c_str(), settings.tlsKey.c_str());
            if (!server->is_valid())
                throw std::runtime_error("the TLS certificate '" + settings.tlsCert + "' or key '" + settings.tlsKey +
                                         "' cannot be used");
        }
        if (!settings.token.empty()) tokenDigest = digest(settings.token);
        const size_t threads = settings.threads < 2 ? 2 : settings.threads;
        server->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
        server->set_payload_max_length(settings.maxBody);
        server->set_read_timeout(settings.ioTimeoutSeconds, 0);
        server->set_write_timeout(settings.ioTimeoutSeconds, 0);
        server->set_keep_alive_timeout(settings.ioTimeoutSeconds);
        server->set_keep_alive_max_count(100);
        // an answer's head and body go out in two writes: without this the
        // client's delayed acknowledgement holds the body back up to 40 ms
        server->set_tcp_nodelay(true);
        // the library's default would share the port with another process
        // (SO_REUSEPORT): a second service on the same port must fail
        server->set_socket_options([this](socket_t sock) {
            int yes = 1;
            setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
            listening = sock;
        });

        table = routeTable(settings);
        ctx.openApi = [this] { return openApiDocument(table, settings); };
        metrics.attach(svc);
        compiled.reserve(table.size());
        for (const Route &r : table) {
            std::vector<std::string> names;
            std::string re = regexOf(r.path, names);
            compiled.push_back(Compiled{std::regex(re), names, &r});
            const Compiled *c = &compiled.back();
            if (r.method == "GET") {
                server->Get(re, [this, c](const httplib::Request &q, httplib::Response &s) { serve(*c, q, s, nullptr); });
            } else if (r.method == "POST") {
                server->Post(re, [this, c](const httplib::Request &q, httplib::Response &s, const httplib::ContentReader &rd) {
                    serve(*c, q, s, &rd);
                });
            } else if (r.method == "DELETE") {
                server->Delete(re, [this, c](const httplib::Request &q, httplib::Response &s, const httplib::ContentReader &rd) {
                    serve(*c, q, s, &rd);
                });
            }
        }
        const std::string any = ".*";
        server->Options(any, [this](const httplib::Request &q, httplib::Response &s) { options(q, s); });
        server->Get(any, [this](const httplib::Request &q, httplib::Response &s) { unmatched(q, s, nullptr); });
        auto withBody = [this](const httplib::Request &q, httplib::Response &s, const httplib::ContentReader &rd) {
            unmatched(q, s, &rd);
        };
        server->Post(any, withBody);
        server->Put(any, withBody);
        server->Patch(any, withBody);
        server->Delete(any, withBody);

        // What the library answers itself (a malformed request, a body over
        // the bound, a URI too long) gets a problem body too.
        server->set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request &, httplib::Response &res) {
            if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
            Problem p{res.status, "http-" + std::to_string(res.status), "The request could not be served",
                      "the request could not be served"};
            if (res.status == 400) p.title = "The request is malformed";
            if (res.status == 414) p.title = "The request's URI is too long";
            if (res.status == 413) {
                p.type = "body-too-large";
                p.title = "The request body is too large";
            } else if (res.status == 404) {
                p.type = "not-found";
                p.title = "No such resource";
            }
            sendProblem(res, p);
            res.set_header("X-Content-Type-Options", "nosniff");
            return httplib::Server::HandlerResponse::Handled;
        }));
        server->set_exception_handler([](const httplib::Request &, httplib::Response &res, std::exception_ptr) {
            sendProblem(res, Problem{500, "internal", "Internal error", "the service failed to answer; see its log"});
        });
        // Changes are logged, and failures; the polls of a page are not. No
        // header is logged: the token stays out of the log.
        server->set_logger([](const httplib::Request &req, const httplib::Response &res) {
            if ((req.method == "GET" || req.method == "HEAD") && res.status < 400) return;
            std::fprintf(stderr, "dfserve: %s %s %s -> %d\n", loggable(req.remote_addr).c_str(),
                         loggable(req.method).c_str(), loggable(req.path).c_str(), res.status);
        });
    }
};

Door::Door(Service &svc, const Settings &settings) : impl_(std::make_unique<Impl>(svc, settings)) { impl_->build(); }

Door::~Door() { stop(); }

int Door::bind() {
    Impl &d = *impl_;
    if (d.settings.port == 0) {
        d.port = d.server->bind_to_any_port(d.settings.host);
    } else {
        d.port = d.server->bind_to_port(d.settings.host, d.settings.port) ? d.settings.port : -1;
    }
    // The library listens with a queue of 5 connections: more clients
    // connecting at once (64 tills after a restart) would have their
    // handshakes dropped and retried a second or more later. Listening again
    // on the socket sets the system's largest queue.
    if (d.port > 0 && d.listening >= 0) ::listen(d.listening, SOMAXCONN);
    if (d.port <= 0)
        throw std::runtime_error("cannot listen on " + d.settings.host + ":" + std::to_string(d.settings.port) +
                                 " (the port is taken, or the address is not one of this machine's)");
    return d.port;
}

bool Door::run() { return impl_->server->listen_after_bind(); }

void Door::stop() {
    if (impl_ && impl_->server) impl_->server->stop();
}

bool Door::running() const { return impl_->server->is_running(); }

std::string Door::url() const { return baseUrl(impl_->settings, impl_->port); }

}  // namespace dfserve::http
