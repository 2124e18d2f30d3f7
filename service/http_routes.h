// http_routes.h - the HTTP door's one table of routes. Each route carries its
// handler, its request and answer schemas and its OpenAPI entry side by side;
// the server registers the table and the OpenAPI document is generated from
// it, so that the document and the code cannot part.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http_message.h"
#include "http_settings.h"
#include "service.h"

namespace dfserve::http {

// An error answer: application/problem+json (RFC 9457). Thrown by handlers.
struct Problem {
    int status = 500;
    std::string type;    // the last part of the problem's type ("printer-refused")
    std::string title;   // the same for every problem of the type
    std::string detail;  // this occurrence
    Json extra = Json::object();  // members of the problem beyond the standard ones ("errors", "printerError")
};
// A text as a log line or an error may carry it: printable ASCII (other
// bytes as \xNN), at most 200 characters and "...".
std::string loggable(std::string_view s);

// The problem's type URI for a short name.
std::string problemType(const std::string &name);
Json problemJson(const Problem &p);

struct Call;
// A call that waits for a job's end (Prefer: wait) is parked by its handler:
// the door answers it with `then` once the job has ended or `most` has
// passed, and holds no thread meanwhile.
struct Park {
    std::string jobId;
    std::chrono::seconds most{0};
    // now: the job as it then is (none when it cannot be read); throws a Problem as a handler does
    std::function<void(Call &, const std::optional<Job> &now)> then;
};

// One request as a handler sees it.
struct Call {
    const Request &req;
    Response &res;
    std::map<std::string, std::string> path;  // path parameters by name
    Json body;                                // a route with a body: the parsed JSON ({} when empty)
    std::optional<Park> park;                 // set by a handler that waits
    const std::string &param(const std::string &name) const { return path.at(name); }
};

class Metrics;  // http_metrics.cpp

// What the handlers share.
struct Context {
    Service &svc;
    const Settings &settings;
    Metrics &metrics;
    std::atomic<int> waiting{0};  // calls parked in a Prefer: wait
    std::mutex scanning;          // one port scan at a time
    std::function<Json()> openApi;
    Context(Service &s, const Settings &st, Metrics &m) : svc(s), settings(st), metrics(m) {}
};

// A query or header parameter of a route (the path's come from its template).
struct Param {
    std::string name, in, description;  // in: "query" or "header"
    Json schema;
};

// One answer a route gives.
struct Answer {
    int status;
    std::string description;
    Json schema;  // null: no body
    std::string mediaType = "application/json";
    std::vector<std::string> headers = {};  // the response headers it carries, by name (responseHeader())
};
// A response header's entry in the document (Location, Retry-After...).
Json responseHeader(const std::string &name);

struct Route {
    std::string method;  // GET, POST, DELETE
    std::string path;    // "/v1/printers/{id}": the {name}s are the path parameters
    std::string operationId, summary, tag;
    std::vector<Param> params;
    Json body;           // the request body's schema; null: the route takes none
    std::vector<Answer> answers;
    bool open = false;   // answered without the token (health, the page)
    std::function<void(Context &, Call &)> handler;
};

// The routes as these settings make them (/raw only with allowRaw).
std::vector<Route> routeTable(const Settings &s);

// ---- a request's checks, apart from any server or service ----
// What the door makes of a request before its handler runs, and what the
// handlers check before they ask the service; each throws the Problem the
// door answers. fuzz/fuzz_request.cpp drives them with any request.

// The deepest nesting of arrays and objects a body may have.
extern const int kMaxJsonDepth;
// A route's query: only its own parameters, each once, at most 64 characters or the
// parameter schema's maxLength (400).
void checkQuery(const Route &r, const Request &req);
// A body: {} when empty; else application/json (415), JSON nested at most
// kMaxJsonDepth levels (400 invalid-json), an object (400 invalid-request).
Json parseJsonBody(const std::string &contentType, const std::string &raw);
// "Idempotency-Key": "" when absent; 400 when not 1 to 128 visible ASCII
// characters or given more than once.
std::string idempotencyKey(const Request &req);
// "Prefer: wait=N" (RFC 7240), at most cap; 0 when not asked or not readable.
int preferredWait(const Request &req, int cap);
// The 400 that names each bad field (errors: field, pointer, detail).
Problem invalidFields(const std::vector<FieldError> &errors);
// POST /v1/jobs/{id}/resolve's body: "printed", true or false, and nothing else.
std::vector<FieldError> resolutionErrors(const Json &body);
// The components/schemas every $ref of the table points into.
Json schemaComponents();
// The OpenAPI 3.1 document of the table.
Json openApiDocument(const std::vector<Route> &table, const Settings &s);
// The answers every route of its kind gives besides its own (401, 400, 413...),
// as the door gives them; the document lists them too.
std::vector<Answer> commonAnswers(const Route &r, const Settings &s);
// A path parameter's pattern.
extern const char *const kIdPattern;

// The page (GET /): the HTML, its script and its style.
extern const char *const kPageHtml;
extern const char *const kPageScript;
extern const char *const kPageStyle;

// Prometheus text for GET /metrics; counts the receipts' durations as jobs end.
// The service's listener holds the counts weakly: a Metrics (a door) may go
// before the service it was attached to.
class Metrics {
public:
    void attach(Service &svc);
    std::string text(Service &svc);

private:
    struct Receipts {
        std::mutex mutex;
        double sum = 0;
        uint64_t count = 0;
    };
    std::shared_ptr<Receipts> receipts_ = std::make_shared<Receipts>();
};

}  // namespace dfserve::http
