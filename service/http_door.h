// http_door.h - dfserve's HTTP door: the JSON API under /v1, its OpenAPI
// document, the page, /metrics and the health checks, over one Service.
//
// Secure by default: bound to loopback unless a token is set; with a token
// every route but the health checks and the page wants "Authorization:
// Bearer TOKEN"; every request bounded (head, body, times, connections: see
// http_server.h and docs/service.md, "Limits"), inputs validated, every
// error a problem+json answer; the handlers on a bounded pool of threads, a
// request that waits for its job parked without one.
#pragma once

#include <memory>
#include <string>

#include "http_settings.h"
#include "service.h"

namespace dfserve::http {

class Door {
public:
    // Throws std::runtime_error when the TLS certificate or key cannot be used.
    Door(Service &svc, const Settings &settings);
    ~Door();
    Door(const Door &) = delete;
    Door &operator=(const Door &) = delete;

    // Binds the address; returns the port (the one chosen when the port is
    // 0). Throws std::runtime_error when the address cannot be bound.
    int bind();
    // Serves until stop(); false when it could not serve.
    bool run();
    // Ends run() (from any thread); the requests in progress are answered.
    void stop();
    bool running() const;
    std::string url() const;  // once bound

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace dfserve::http
