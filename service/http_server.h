// http_server.h - the HTTP/1.1 server under the door: one event loop holds
// every connection (idle, slow or busy) at a few KiB each; a pool of threads
// runs the handlers. The request is read within the door's limits (header
// size and fields, body, times, connections) and framed by RFC 9112; every
// refusal is a problem+json answer and, where the framing cannot be trusted,
// the connection closed after it.
#pragma once

#include <functional>
#include <ctime>
#include <memory>
#include <string>

#include "http_message.h"
#include "http_settings.h"

namespace dfserve::http {

// One request and its answer, shared by the server and the door.
struct Exchange {
    Request req;
    Response res;
    bool closeAfter = false;  // the connection ends after the answer
    // Sends res (from any thread, once); the handler need not be the one to call it.
    void answer();
    std::function<void(Exchange &)> send_;  // the server's
};

class Server {
public:
    // Runs on the handler pool for each request read whole.
    using Handler = std::function<void(std::shared_ptr<Exchange>)>;
    // Whether a route takes a body for this method and path (only then is
    // one read).
    using TakesBody = std::function<bool(const std::string &method, const std::string &path)>;

    // runsInline: the requests whose handler runs on the event loop itself
    // (it must neither wait nor take long: /healthz answers while every
    // thread of the pool is busy).
    // Throws std::runtime_error when the TLS certificate or key cannot be used.
    Server(const Settings &settings, Handler handler, TakesBody takesBody, TakesBody runsInline);
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    int bind();         // the port; throws std::runtime_error when the address cannot be bound
    bool run();         // serves until stop()
    void stop();        // from any thread: no new connections; the requests in progress answered
    bool running() const;
    // Runs f on the handler pool.
    void post(std::function<void()> f);
    // Runs f on the event loop after the delay, unless cancelled first; the
    // returned function cancels it (from any thread), and false when it ran already.
    std::function<bool()> after(std::chrono::milliseconds delay, std::function<void()> f);

    struct Impl;  // the event loop's, shared with its connections

private:
    std::shared_ptr<Impl> impl_;
};

// The request's head and body as the server frames them, from raw bytes
// (the fuzz target of requests drives it): a Request when the bytes hold one
// request the limits take (true), else the Problem the server answers.
struct Problem;
bool parseRequestBytes(const std::string &bytes, const Settings &s, Request &out, Problem &refused);

// A time as an HTTP Date (RFC 9110 IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT").
std::string httpDate(std::time_t t);

}  // namespace dfserve::http
