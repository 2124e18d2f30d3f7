// http_server.cpp - the door's HTTP/1.1 server: one event loop for every
// connection, a pool of threads for the handlers, the limits of the door.
//
// A connection is in one of these phases: waiting for a request (its first
// byte within the idle time after an answer, the whole head within the head
// time of the connection or of the answer), reading a body (within the I/O
// time), handled (no timer: a handler that waits for a job is parked, not
// run), writing the answer (within the I/O time), closing. Requests are
// taken one at a time in the order they came: pipelined ones wait in the
// connection's buffer, and a client that half-closes after its request still
// gets the answer. Beyond the number of connections allowed (in all, and for
// one address) the connection waiting longest for a request gives way to the
// new one; when none waits, the new one is refused.
#include "http_server.h"

#include <sys/resource.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>
#include <cstdio>
#include <ctime>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "http_routes.h"

namespace dfserve::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Parser = bhttp::request_parser<bhttp::string_body>;

void Exchange::answer() {
    if (send_) {
        auto send = std::move(send_);
        send_ = nullptr;
        send(*this);
    }
}

// RFC 9110's IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), in English
// whatever the locale.
std::string httpDate(std::time_t t) {
    static const char *const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    gmtime_r(&t, &tm);
    char out[40];
    std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                  months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return out;
}

namespace {

// The longest target taken (414 beyond).
const size_t kMaxTarget = 8192;
// What a closing connection reads away of a body it did not take, at most,
// so that the client reads the answer before the close resets the connection.
const size_t kDrainBytes = 1024 * 1024;
const auto kDrainTime = std::chrono::seconds(2);
// How long a stop waits for the requests in progress.
const auto kStopGrace = std::chrono::seconds(15);


bool iequal(beast::string_view a, beast::string_view b) { return beast::iequals(a, b); }

Problem framing(const std::string &detail) {
    return Problem{400, "bad-framing", "The request's framing is ambiguous", detail};
}

Problem headTooLarge(const Settings &s) {
    return Problem{431, "header-too-large", "The request's header is too large",
                   "a request's line and header fields may have at most " + std::to_string(s.maxHeaderBytes) +
                       " bytes and " + std::to_string(s.maxHeaderFields) + " fields"};
}

Problem bodyTooLarge(const Settings &s) {
    return Problem{413, "body-too-large", "The request body is too large",
                   "a body may have at most " + std::to_string(s.maxBody) + " bytes"};
}

// The problem a parse error is answered with; none: the connection just ends.
std::optional<Problem> problemOf(const beast::error_code &ec, const Settings &s) {
    if (ec == bhttp::error::header_limit) return headTooLarge(s);
    if (ec == bhttp::error::body_limit) return bodyTooLarge(s);
    if (ec == bhttp::error::bad_content_length) return framing("Content-Length is not a length, or comes with Transfer-Encoding");
    if (ec == bhttp::error::multiple_content_length) return framing("more than one Content-Length");
    if (ec == bhttp::error::bad_transfer_encoding) return framing("Transfer-Encoding is given twice, or with Content-Length");
    if (ec == bhttp::error::bad_chunk || ec == bhttp::error::bad_chunk_extension)
        return framing("the chunked body is malformed");
    if (ec == bhttp::error::buffer_overflow) return headTooLarge(s);
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message || ec == bhttp::error::need_more)
        return std::nullopt;
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category())
        return Problem{400, "http-400", "The request is malformed", "the request could not be read: " + ec.message()};
    return std::nullopt;  // the connection failed, or its time ran out
}

Problem uriTooLong() {
    return Problem{414, "http-414", "The request's URI is too long",
                   "a request's target may have at most " + std::to_string(kMaxTarget) + " characters"};
}

// Over the header's bound: 414 when the request line itself did not fit
// (the parser has no target yet), else 431.
Problem overTheBound(const Parser &p, const Settings &s) {
    return p.get().target().empty() ? uriTooLong() : headTooLarge(s);
}

// What a request's head says that the parser lets by: RFC 9112 framing
// (one Content-Length, chunked the only transfer coding, no chunks in
// HTTP/1.0), the number of fields, the target's length.
std::optional<Problem> headProblem(const Parser &p, const Settings &s) {
    const auto &m = p.get();
    size_t lengths = 0, codings = 0, fields = 0;
    for (const auto &f : m) {
        ++fields;
        if (f.name() == bhttp::field::content_length) {
            ++lengths;
            if (f.value().find(',') != beast::string_view::npos) ++lengths;
        } else if (f.name() == bhttp::field::transfer_encoding) {
            ++codings;
            beast::string_view v = f.value();
            while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
            while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
            if (!iequal(v, "chunked")) return framing("the only transfer coding taken is chunked");
        }
    }
    if (lengths > 1) return framing("more than one Content-Length");
    if (codings > 1) return framing("Transfer-Encoding is given twice");
    if (codings && m.version() < 11) return framing("HTTP/1.0 has no Transfer-Encoding");
    if (fields > s.maxHeaderFields) return headTooLarge(s);
    if (m.target().size() > kMaxTarget) return uriTooLong();
    return std::nullopt;
}

bool hasBody(const Parser &p) {
    if (p.chunked()) return true;
    auto n = p.content_length();
    return n && *n > 0;
}

bool takesNoBody(beast::string_view method) {
    return method == "GET" || method == "HEAD" || method == "DELETE" || method == "OPTIONS";
}

void fillRequest(const bhttp::request<bhttp::string_body> &m, Request &r) {
    r.method = std::string(m.method_string());
    r.target = std::string(m.target());
    const size_t q = r.target.find('?');
    r.path = decodeUrl(r.target.substr(0, q), false);
    r.query = q == std::string::npos ? std::string() : r.target.substr(q + 1);
    r.params = parseQuery(r.query);
    r.version = m.version();
    for (const auto &f : m) r.headers.emplace(std::string(f.name_string()), std::string(f.value()));
}

void setProblem(Response &res, const Problem &p) {
    res.status = p.status;
    res.set_content(problemJson(p).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                    "application/problem+json");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Cache-Control", "no-store");
}

void log(const std::string &line) { std::fprintf(stderr, "dfserve: %s\n", line.c_str()); }

}  // namespace

bool parseRequestBytes(const std::string &bytes, const Settings &s, Request &out, Problem &refused) {
    Parser p;
    p.header_limit(static_cast<std::uint32_t>(s.maxHeaderBytes));
    p.body_limit(boost::none);
    p.eager(false);
    beast::error_code ec;
    size_t used = p.put(asio::buffer(bytes), ec);
    if (ec == bhttp::error::need_more || (!ec && !p.is_header_done())) {
        refused = Problem{0, "incomplete", "", ""};
        return false;
    }
    if (ec == bhttp::error::header_limit) {
        refused = overTheBound(p, s);
        return false;
    }
    if (ec) {
        auto pr = problemOf(ec, s);
        refused = pr ? *pr : Problem{400, "http-400", "The request is malformed", "the request could not be read"};
        return false;
    }
    if (auto pr = headProblem(p, s)) {
        refused = *pr;
        return false;
    }
    if (hasBody(p) && takesNoBody(p.get().method_string())) {
        refused = Problem{400, "unexpected-body", "This request takes no body",
                          "a " + std::string(p.get().method_string()) + " takes no body"};
        return false;
    }
    if (hasBody(p)) {
        if (p.content_length() && *p.content_length() > s.maxBody) {
            refused = bodyTooLarge(s);
            return false;
        }
        p.body_limit(s.maxBody);
        p.eager(true);
        while (!p.is_done() && used < bytes.size()) {
            size_t n = p.put(asio::buffer(bytes.data() + used, bytes.size() - used), ec);
            used += n;
            if (ec) break;
            if (n == 0) break;
        }
        if (!p.is_done() && !ec && used >= bytes.size()) p.put_eof(ec);
        if (ec || !p.is_done()) {
            auto pr = problemOf(ec, s);
            refused = pr ? *pr : Problem{400, "http-400", "The request is malformed", "the body ended early"};
            return false;
        }
    }
    fillRequest(p.get(), out);
    out.body = p.get().body();
    return true;
}

// ---- the handlers' pool ----

// The threads the handlers run on. A thread that has just run a handler
// looks for the next one for a moment before it sleeps: a client's next
// request on a kept connection then costs no thread's wake-up. Nothing is
// spent while nothing is asked.
class Pool {
public:
    explicit Pool(size_t n) {
        for (size_t i = 0; i < n; ++i) threads_.emplace_back([this] { work(); });
    }
    ~Pool() { join(); }
    void post(std::function<void()> f) {
        {
            std::lock_guard<std::mutex> lk(mutex_);
            queue_.push_back(std::move(f));
            queued_.fetch_add(1, std::memory_order_release);
        }
        if (spinning_.load(std::memory_order_acquire) == 0) wake_.notify_one();
    }
    // Runs what is queued, then ends the threads.
    void join() {
        {
            std::lock_guard<std::mutex> lk(mutex_);
            if (stop_) return;
            stop_ = true;
        }
        wake_.notify_all();
        for (std::thread &t : threads_)
            if (t.joinable()) t.join();
    }

private:
    bool take(std::function<void()> &f) {
        if (queue_.empty()) return false;
        f = std::move(queue_.front());
        queue_.pop_front();
        queued_.fetch_sub(1, std::memory_order_relaxed);
        return true;
    }
    void work() {
        bool ran = false;
        for (;;) {
            std::function<void()> f;
            // one thread at a time looks for 200 us after a handler before it sleeps
            if (ran && spinning_.fetch_add(1, std::memory_order_acq_rel) == 0) {
                const auto until = Clock::now() + std::chrono::microseconds(200);
                bool got = false;
                while (!got && Clock::now() < until) {
                    if (queued_.load(std::memory_order_acquire) > 0) {
                        std::lock_guard<std::mutex> lk(mutex_);
                        got = take(f);
                    } else {
                        std::this_thread::yield();
                    }
                }
                spinning_.fetch_sub(1, std::memory_order_acq_rel);
                if (got) {
                    f();
                    continue;
                }
            } else if (ran) {
                spinning_.fetch_sub(1, std::memory_order_acq_rel);
            }
            {
                std::unique_lock<std::mutex> lk(mutex_);
                wake_.wait(lk, [&] { return stop_ || !queue_.empty(); });
                if (!take(f)) return;  // stopping, nothing left
            }
            f();
            ran = true;
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    std::atomic<size_t> queued_{0};
    std::atomic<int> spinning_{0};
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

// ---- the server ----

struct SessionBase;

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
    Settings settings;
    Handler handler;
    TakesBody takesBody, runsInline;
    asio::io_context ioc{1};
    Pool pool;
    tcp::acceptor acceptor{ioc};
    std::unique_ptr<asio::ssl::context> tls;
    asio::steady_timer acceptPause{ioc};
    asio::steady_timer stopTimer{ioc};
    std::atomic<bool> isRunning{false};
    std::atomic<bool> stopping{false};  // set by stop() at once: every answer from then on closes its connection
    bool stopBegun = false;              // the event loop's

    // the event loop's own
    std::list<SessionBase *> waiting;  // the connections waiting for a request, longest first
    std::set<SessionBase *> sessions;
    std::map<std::string, size_t> perAddress;
    struct Report {
        Clock::time_point next{};
        size_t count = 0;
    } refusals, gaveWay;  // each logged once a minute at most

    Impl(const Settings &s, Handler h, TakesBody t, TakesBody i)
        : settings(s), handler(std::move(h)), takesBody(std::move(t)), runsInline(std::move(i)),
          pool(s.threads < 2 ? 2 : s.threads) {}

    void accept();
    void admit(tcp::socket socket);
    void report(const std::string &addr, bool refusedOne);
    void refuseSocket(tcp::socket &socket);
    void ended(SessionBase *s);
    void beginStop();
};

struct SessionBase : std::enable_shared_from_this<SessionBase> {
    std::shared_ptr<Server::Impl> srv;
    std::string addr;
    bool waitingForRequest = false;
    std::list<SessionBase *>::iterator inWaiting;
    std::atomic<bool> closed{false};
    std::atomic<bool> closeAfter{false};  // after the answer in progress

    SessionBase(std::shared_ptr<Server::Impl> s, std::string a) : srv(std::move(s)), addr(std::move(a)) {}
    virtual ~SessionBase() = default;
    virtual void start() = 0;
    virtual void abort() = 0;  // ends it at once

    void setWaiting(bool on) {
        if (on == waitingForRequest) return;
        waitingForRequest = on;
        if (on) inWaiting = srv->waiting.insert(srv->waiting.end(), this);
        else srv->waiting.erase(inWaiting);
    }
};

template <class Stream>
class Session : public SessionBase {
public:
    Session(std::shared_ptr<Server::Impl> s, std::string a, Stream stream)
        : SessionBase(std::move(s), std::move(a)), stream_(std::move(stream)), timer_(srv->ioc),
          buffer_(srv->settings.maxHeaderBytes + srv->settings.maxBody + 8192) {}

    void start() override {
        beast::error_code ignored;
        socket().non_blocking(true, ignored);  // an answer written from a handler's thread never blocks it
        armFor(std::chrono::seconds(srv->settings.headerTimeoutSeconds));
        setWaiting(true);
        if constexpr (std::is_same_v<Stream, asio::ssl::stream<tcp::socket>>) {
            auto self = shared();
            stream_.async_handshake(asio::ssl::stream_base::server, [self](beast::error_code ec) {
                if (ec) return self->finish();
                self->readHead();
            });
        } else {
            readHead();
        }
    }

    void abort() override {
        if (closed) return;
        beast::error_code ignored;
        socket().shutdown(tcp::socket::shutdown_both, ignored);
        socket().close(ignored);
        finish();
    }

private:
    std::shared_ptr<Session> shared() { return std::static_pointer_cast<Session>(shared_from_this()); }
    tcp::socket &socket() { return beast::get_lowest_layer(stream_); }

    // One timer: when it fires the connection ends (or, at the end of an
    // idle time with bytes in, the head's time starts).
    void armFor(Clock::duration d) { armAt(Clock::now() + d); }
    void armAt(Clock::time_point at) {
        deadline_ = at;
        timer_.expires_at(at);
        auto self = shared();
        timer_.async_wait([self](beast::error_code ec) {
            if (ec || self->closed) return;
            const bool someIn = self->buffer_.size() > 0 || (self->parser_ && self->parser_->got_some());
            if (self->idleUntilFirstByte_ && someIn) {
                self->idleUntilFirstByte_ = false;
                self->armAt(self->headUntil_);
                return;
            }
            self->abort();
        });
    }
    void disarm() { timer_.cancel(); }

    void readHead() {
        if (closed) return;
        if (srv->stopping && !closeAfter) closeAfter = true;
        if (srv->stopping && buffer_.size() == 0) return abort();
        setWaiting(true);
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(srv->settings.maxHeaderBytes));
        // the body's bound is set once the head says whether it has one to read
        parser_->body_limit(boost::none);
        parser_->eager(false);
        auto self = shared();
        bhttp::async_read_header(stream_, buffer_, *parser_, [self](beast::error_code ec, size_t) { self->onHead(ec); });
    }

    void onHead(beast::error_code ec) {
        if (closed) return;
        setWaiting(false);
        if (ec == bhttp::error::header_limit) {
            return refuse(overTheBound(*parser_, srv->settings), "");
        }
        if (ec) {
            if (auto p = problemOf(ec, srv->settings)) return refuse(*p, "");
            return abort();
        }
        const auto &m = parser_->get();
        if (auto p = headProblem(*parser_, srv->settings)) return refuse(*p, std::string(m.method_string()));
        ex_ = std::make_shared<Exchange>();
        fillRequest(m, ex_->req);
        ex_->req.remoteAddr = addr;
        const bool body = hasBody(*parser_);
        if (!m.keep_alive()) closeAfter = true;
        if (body && takesNoBody(m.method_string()))
            return refuse(Problem{400, "unexpected-body", "This request takes no body",
                                  "a " + loggable(m.method_string()) + " takes no body"},
                          ex_->req.method);
        if (body && srv->takesBody(ex_->req.method, ex_->req.path)) {
            if (parser_->content_length() && *parser_->content_length() > srv->settings.maxBody)
                return refuse(bodyTooLarge(srv->settings), ex_->req.method);
            parser_->body_limit(srv->settings.maxBody);
            armFor(std::chrono::seconds(srv->settings.ioTimeoutSeconds));
            auto expect = m[bhttp::field::expect];
            if (iequal(expect, "100-continue")) {
                auto self = shared();
                static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                asio::async_write(stream_, asio::buffer(kContinue), [self](beast::error_code e, size_t) {
                    if (e) return self->abort();
                    self->readBody();
                });
                return;
            }
            return readBody();
        }
        // a body not read: the connection ends after the answer
        if (body) closeAfter = true;
        dispatch();
    }

    void readBody() {
        auto self = shared();
        bhttp::async_read(stream_, buffer_, *parser_, [self](beast::error_code ec, size_t) {
            if (self->closed) return;
            if (ec) {
                if (auto p = problemOf(ec, self->srv->settings)) return self->refuse(*p, self->ex_->req.method);
                return self->abort();
            }
            self->ex_->req.body = std::move(self->parser_->get().body());
            self->dispatch();
        });
    }

    void dispatch() {
        disarm();
        parser_.reset();
        ex_->closeAfter = closeAfter;
        auto self = shared();
        ex_->send_ = [self](Exchange &) { self->respond(); };
        auto ex = ex_;
        auto run = [self, ex] {
            try {
                self->srv->handler(ex);
            } catch (...) {
                setProblem(ex->res, Problem{500, "internal", "Internal error", "the service failed to answer; see its log"});
                ex->answer();
            }
        };
        // the few handlers that never wait run on the loop; the others on the pool
        if (srv->runsInline && srv->runsInline(ex->req.method, ex->req.path)) run();
        else srv->pool.post(std::move(run));
    }

    // A request refused before its handler: the problem, then the close.
    void refuse(const Problem &p, const std::string &method) {
        disarm();
        if (!ex_) {
            ex_ = std::make_shared<Exchange>();
            ex_->req.remoteAddr = addr;
        }
        if (ex_->req.method.empty()) ex_->req.method = method;
        refusedAs_ = p.type;
        closeAfter = true;
        ex_->closeAfter = true;
        setProblem(ex_->res, p);
        parser_.reset();
        respond();
    }

    // The answer, from the loop or from a handler's thread. On a plain
    // connection it is written at once when the socket takes it whole (the
    // loop does nothing with a connection while its request is handled);
    // what is left, and a TLS connection's answer, the loop writes.
    void respond() {
        if (closed) return;
        format();
        auto self = shared();
        if constexpr (std::is_same_v<Stream, tcp::socket>) {
            beast::error_code ec;
            const size_t n = socket().write_some(asio::buffer(out_), ec);
            if (!ec && n == out_.size()) {
                asio::post(srv->ioc, [self] { self->written({}); });
                return;
            }
            if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
                asio::post(srv->ioc, [self] { self->abort(); });
                return;
            }
            sent_ = ec ? 0 : n;
        }
        asio::post(srv->ioc, [self] { self->writeRest(); });
    }

    void writeRest() {
        if (closed) return;
        armFor(std::chrono::seconds(srv->settings.ioTimeoutSeconds));
        auto self = shared();
        asio::async_write(stream_, asio::buffer(out_.data() + sent_, out_.size() - sent_),
                          [self](beast::error_code ec, size_t) { self->written(ec); });
    }

    // The answer's bytes: the status line (HTTP/1.1, the version the service
    // speaks, to an HTTP/1.0 client too), the handler's headers, the length
    // and whether the connection stays; no body for a HEAD.
    void format() {
        Exchange &ex = *ex_;
        if (ex.closeAfter || srv->stopping) closeAfter = true;
        if (ex.res.status < 0) ex.res.status = 200;
        const bool head = ex.req.method == "HEAD";
        logExchange(ex);
        const unsigned code = static_cast<unsigned>(ex.res.status);
        out_ = "HTTP/1.1 " + std::to_string(code) + " " + std::string(bhttp::obsolete_reason(bhttp::int_to_status(code))) + "\r\n";
        out_ += "Date: " + httpDate(std::time(nullptr)) + "\r\n";
        for (const auto &h : ex.res.headers) out_ += h.first + ": " + h.second + "\r\n";
        // 204 and 304 have no body and no length (RFC 9110 8.6)
        if (code == 204 || code == 304) ex.res.body.clear();
        else out_ += "Content-Length: " + std::to_string(ex.res.body.size()) + "\r\n";
        if (closeAfter) out_ += "Connection: close\r\n";
        else if (ex.req.version == 10) out_ += "Connection: keep-alive\r\n";
        out_ += "\r\n";
        if (!head) out_ += ex.res.body;
        sent_ = 0;
        ex_.reset();
    }

    void written(beast::error_code ec) {
        out_.clear();
        out_.shrink_to_fit();
        if (closed) return;
        if (ec) return abort();
        if (closeAfter) return closeGently();
        // the next request: its first byte within the idle time, its head within the head time
        if (buffer_.size() == 0) buffer_.shrink_to_fit();
        headUntil_ = Clock::now() + std::chrono::seconds(srv->settings.headerTimeoutSeconds);
        idleUntilFirstByte_ = buffer_.size() == 0;
        armFor(std::chrono::seconds(idleUntilFirstByte_ ? srv->settings.idleTimeoutSeconds
                                                        : srv->settings.headerTimeoutSeconds));
        readHead();
    }

    // The answer is out: the sending side closed, and what the client still
    // sends read away (bounded) so that the close does not reset the
    // connection before the client has read the answer.
    void closeGently() {
        armFor(kDrainTime);
        auto self = shared();
        if constexpr (std::is_same_v<Stream, asio::ssl::stream<tcp::socket>>) {
            stream_.async_shutdown([self](beast::error_code) { self->abort(); });
        } else {
            beast::error_code ignored;
            socket().shutdown(tcp::socket::shutdown_send, ignored);
            buffer_.consume(buffer_.size());
            drain();
        }
    }

    void drain() {
        auto self = shared();
        drained_.resize(16 * 1024);
        socket().async_read_some(asio::buffer(drained_), [self](beast::error_code ec, size_t n) {
            self->drainedBytes_ += n;
            if (ec || self->drainedBytes_ >= kDrainBytes) return self->abort();
            self->drain();
        });
    }

    void finish() {
        if (closed) return;
        closed = true;
        setWaiting(false);
        beast::error_code ignored;
        timer_.cancel();
        socket().close(ignored);
        srv->ended(this);
    }

    void logExchange(const Exchange &ex) {
        const std::string &m = ex.req.method;
        if ((m == "GET" || m == "HEAD") && ex.res.status < 400) return;
        log(loggable(addr) + " " + (m.empty() ? "-" : loggable(m)) + " " +
            (ex.req.target.empty() ? "-" : loggable(ex.req.path)) + " -> " + std::to_string(ex.res.status) +
            (refusedAs_.empty() ? "" : " (" + refusedAs_ + ")"));
    }

    Stream stream_;
    asio::steady_timer timer_;
    Clock::time_point deadline_{}, headUntil_{};
    bool idleUntilFirstByte_ = false;
    beast::flat_buffer buffer_;
    std::optional<Parser> parser_;
    std::string refusedAs_;  // the problem's type of a request refused before its handler
    std::string out_;        // the answer being written
    size_t sent_ = 0;
    std::shared_ptr<Exchange> ex_;
    std::string drained_;
    size_t drainedBytes_ = 0;
};

void Server::Impl::accept() {
    auto self = shared_from_this();
    acceptor.async_accept(ioc, [self](beast::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) return;
        if (ec) {
            // out of descriptors or buffers: try again shortly, without spinning
            self->acceptPause.expires_after(std::chrono::milliseconds(100));
            self->acceptPause.async_wait([self](beast::error_code e) {
                if (!e) self->accept();
            });
            return;
        }
        self->admit(std::move(socket));
        self->accept();
    });
}

void Server::Impl::report(const std::string &addr, bool refusedOne) {
    Report &r = refusedOne ? refusals : gaveWay;
    ++r.count;
    const auto now = Clock::now();
    if (now < r.next) return;
    r.next = now + std::chrono::minutes(1);
    const std::string limits = "(at most " + std::to_string(settings.maxConnections) + " in all, " +
                               std::to_string(settings.maxConnectionsPerAddress) + " from one address)";
    if (refusedOne)
        log(loggable(addr) + ": connection refused " + limits + "; " + std::to_string(r.count) +
            " refused since the last report (one a minute at most)");
    else
        log(loggable(addr) + ": a connection waiting for a request closed for a newer one " + limits + "; " +
            std::to_string(r.count) + " since the last report (one a minute at most)");
    r.count = 0;
}

// A connection beyond the limits: a 503 when it can go out at once, then the close.
void Server::Impl::refuseSocket(tcp::socket &socket) {
    beast::error_code ec;
    if (!tls) {
        const std::string body = problemJson(Problem{503, "too-many-connections", "Too many connections",
                                                     "the service holds as many connections as it may; try again later"})
                                     .dump();
        const std::string answer = "HTTP/1.1 503 Service Unavailable\r\nDate: " + httpDate(std::time(nullptr)) +
                                   "\r\nContent-Type: application/problem+json\r\n"
                                   "Retry-After: 1\r\nConnection: close\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\n\r\n" + body;
        socket.non_blocking(true, ec);
        socket.send(asio::buffer(answer), 0, ec);
    }
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
}

void Server::Impl::admit(tcp::socket socket) {
    beast::error_code ec;
    auto peer = socket.remote_endpoint(ec);
    if (ec || stopping) return;
    std::string addr = peer.address().to_string();
    if (peer.address().is_v6() && peer.address().to_v6().is_v4_mapped())
        addr = asio::ip::make_address_v4(asio::ip::v4_mapped, peer.address().to_v6()).to_string();
    socket.set_option(tcp::no_delay(true), ec);

    // Beyond a limit the connection that has waited longest for a request
    // (of this address, or of any) gives way; when none waits, this one is refused.
    auto giveWay = [&](bool sameAddress) {
        for (SessionBase *s : waiting)
            if (!sameAddress || s->addr == addr) {
                std::shared_ptr<SessionBase> keep = s->shared_from_this();
                s->abort();
                return true;
            }
        return false;
    };
    if (perAddress.count(addr) && perAddress[addr] >= settings.maxConnectionsPerAddress) {
        if (!giveWay(true)) {
            refuseSocket(socket);
            return report(addr, true);
        }
        report(addr, false);
    }
    if (sessions.size() >= settings.maxConnections) {
        if (!giveWay(false)) {
            refuseSocket(socket);
            return report(addr, true);
        }
        report(addr, false);
    }
    std::shared_ptr<SessionBase> s;
    if (tls)
        s = std::make_shared<Session<asio::ssl::stream<tcp::socket>>>(
            shared_from_this(), addr, asio::ssl::stream<tcp::socket>(std::move(socket), *tls));
    else
        s = std::make_shared<Session<tcp::socket>>(shared_from_this(), addr, std::move(socket));
    sessions.insert(s.get());
    ++perAddress[addr];
    s->start();
}

void Server::Impl::ended(SessionBase *s) {
    if (!sessions.erase(s)) return;
    auto it = perAddress.find(s->addr);
    if (it != perAddress.end() && --it->second == 0) perAddress.erase(it);
    if (stopping && sessions.empty()) stopTimer.cancel();
}

void Server::Impl::beginStop() {
    if (stopBegun) return;
    stopBegun = true;
    stopping = true;
    beast::error_code ignored;
    acceptor.close(ignored);
    acceptPause.cancel();
    // the connections waiting for a request end now; the others after their answer
    std::vector<std::shared_ptr<SessionBase>> idle;
    for (SessionBase *s : waiting) idle.push_back(s->shared_from_this());
    for (auto &s : idle) s->abort();
    for (SessionBase *s : sessions) s->closeAfter = true;
    if (sessions.empty()) return;
    auto self = shared_from_this();
    stopTimer.expires_after(kStopGrace);
    stopTimer.async_wait([self](beast::error_code ec) {
        if (ec) return;
        std::vector<std::shared_ptr<SessionBase>> all;
        for (SessionBase *s : self->sessions) all.push_back(s->shared_from_this());
        for (auto &s : all) s->abort();
    });
}

Server::Server(const Settings &settings, Handler handler, TakesBody takesBody, TakesBody runsInline)
    : impl_(std::make_shared<Impl>(settings, std::move(handler), std::move(takesBody), std::move(runsInline))) {
    if (!settings.tlsCert.empty()) {
        auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
        try {
            ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                             asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                             asio::ssl::context::no_tlsv1_1);
            ctx->use_certificate_chain_file(settings.tlsCert);
            ctx->use_private_key_file(settings.tlsKey, asio::ssl::context::pem);
        } catch (const std::exception &) {
            throw std::runtime_error("the TLS certificate '" + settings.tlsCert + "' or key '" + settings.tlsKey +
                                     "' cannot be used");
        }
        // an idle connection keeps no TLS buffers
        SSL_CTX_set_mode(ctx->native_handle(), SSL_MODE_RELEASE_BUFFERS);
        impl_->tls = std::move(ctx);
    }
}

Server::~Server() {
    stop();
    impl_->pool.join();
    // what is still queued on a loop that does not run (a door never run, or
    // one whose run has ended) holds the loop's own state: run it, so that it
    // goes with the server
    if (!impl_->isRunning) {
        impl_->ioc.restart();
        impl_->ioc.poll();
    }
}

int Server::bind() {
    Impl &d = *impl_;
    const Settings &s = d.settings;
    // every connection is a descriptor: room for the connections allowed and the service's own
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
        const rlim_t want = static_cast<rlim_t>(s.maxConnections) + 256;
        if (lim.rlim_cur < want) {
            lim.rlim_cur = lim.rlim_max == RLIM_INFINITY ? want : std::min(want, lim.rlim_max);
            setrlimit(RLIMIT_NOFILE, &lim);
        }
    }
    const std::string where = s.host + ":" + std::to_string(s.port);
    const std::string why = "cannot listen on " + where + " (the port is taken, or the address is not one of this machine's)";
    try {
        tcp::resolver resolver(d.ioc);
        auto found = resolver.resolve(s.host, std::to_string(s.port), tcp::resolver::passive | tcp::resolver::numeric_service);
        beast::error_code ec;
        for (const auto &e : found) {
            d.acceptor.open(e.endpoint().protocol(), ec);
            if (ec) continue;
            d.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
            d.acceptor.bind(e.endpoint(), ec);
            if (!ec) d.acceptor.listen(SOMAXCONN, ec);
            if (!ec) return d.acceptor.local_endpoint().port();
            beast::error_code ignored;
            d.acceptor.close(ignored);
        }
    } catch (const std::exception &) {
    }
    throw std::runtime_error(why);
}

bool Server::run() {
    Impl &d = *impl_;
    if (!d.acceptor.is_open()) return false;
    d.isRunning = true;
    asio::post(d.ioc, [p = impl_] {
        if (!p->stopBegun) p->accept();
    });
    d.ioc.run();
    d.isRunning = false;
    return true;
}

void Server::stop() {
    impl_->stopping = true;
    asio::post(impl_->ioc, [p = impl_] { p->beginStop(); });
}

bool Server::running() const { return impl_->isRunning; }

void Server::post(std::function<void()> f) { impl_->pool.post(std::move(f)); }

std::function<bool()> Server::after(std::chrono::milliseconds delay, std::function<void()> f) {
    struct Pending {
        std::mutex mutex;
        bool done = false;
        std::function<void()> f;
        std::optional<asio::steady_timer> timer;
    };
    auto p = std::make_shared<Pending>();
    p->f = std::move(f);
    auto impl = impl_;
    asio::post(impl->ioc, [p, impl, delay] {
        std::lock_guard<std::mutex> lk(p->mutex);
        if (p->done) return;
        p->timer.emplace(impl->ioc, delay);
        p->timer->async_wait([p](beast::error_code ec) {
            if (ec) return;
            std::function<void()> run;
            {
                std::lock_guard<std::mutex> lk(p->mutex);
                if (p->done) return;
                p->done = true;
                run = std::move(p->f);
            }
            run();
        });
    });
    return [p, impl] {
        std::lock_guard<std::mutex> lk(p->mutex);
        if (p->done) return false;
        p->done = true;
        p->f = nullptr;
        asio::post(impl->ioc, [p] {
            if (p->timer) p->timer->cancel();
        });
        return true;
    };
}

}  // namespace dfserve::http
