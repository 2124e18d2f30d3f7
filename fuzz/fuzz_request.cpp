// fuzz_request - a request to dfserve's HTTP door as far as it goes without
// a socket or a service: the raw bytes framed by the server's parser with
// the door's limits, then, for the route the method and path name, the query
// checked, the body parsed, the Idempotency-Key and Prefer read, the body
// validated for its route's kind (and for every other kind), the way the
// door and its handlers do it, in the same functions.
//
// The input is the request as a client sends it ("POST /v1/printers/p1/
// receipts HTTP/1.1", the header fields, the body).
//
// What holds: what the framing takes has one length or chunks, no body where
// the method takes none, a head and a body within their bounds; what it
// refuses is a 400, 413, 414 or 431 problem; nothing but a Problem leaves the checks; every Problem is a 4xx
// problem+json with its members, and a 400 names each field (a pointer that
// is a JSON pointer into the body); a body validate() takes validates again,
// as its client sends it, to the same normalized form; a receipt taken adds
// up (each line's gross and value, the total, the payments and the change,
// recomputed here on their own); and the body's lines, given the total this
// arithmetic makes of them, are not refused for their total.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "harness.h"
#include "http_routes.h"
#include "http_server.h"
#include "service.h"

namespace {

using dfserve::FieldError;
using dfserve::JobKind;
using dfserve::Json;
using dfserve::validate;
using dfserve::http::Problem;

const JobKind kKinds[] = {JobKind::Receipt, JobKind::DailyReport, JobKind::CashIn, JobKind::CashOut,
                          JobKind::Display, JobKind::SetClock,    JobKind::Cancel, JobKind::Raw};

// The job routes by the last part of their path.
struct JobRoute {
    const char *segment;
    JobKind kind;
};
const JobRoute kJobRoutes[] = {{"receipts", JobKind::Receipt}, {"daily-report", JobKind::DailyReport},
                               {"cash-in", JobKind::CashIn},   {"cash-out", JobKind::CashOut},
                               {"display", JobKind::Display},  {"clock", JobKind::SetClock},
                               {"cancel", JobKind::Cancel},    {"raw", JobKind::Raw}};

std::string lastSegment(const std::string &path) { return path.substr(path.rfind('/') + 1); }

std::string shown(const Json &j) { return j.dump(-1, ' ', true, Json::error_handler_t::replace); }

// FUZZ_SHOW=1: each input's route and answer, and what each kind made of the body.
const bool gShow = getenv("FUZZ_SHOW") != nullptr;

// ---- amounts, written out here: "12.50", "7", ".5", "5." ----

bool cents(const std::string &s, __int128 &v) {
    size_t i = 0, before = 0, after = 0;
    v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        if (++before > 8) return false;  // before the value can outgrow its type
        v = v * 10 + (s[i++] - '0');
    }
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9' && after < 2) v = v * 10 + (s[i++] - '0'), ++after;
    }
    if (i != s.size() || before + after == 0 || before > 8) return false;
    for (; after < 2; ++after) v *= 10;
    return true;
}

__int128 amountOf(const Json &j, const char *what) {
    FUZZ_CHECK(j.is_string(), "%s is not a text: %s", what, shown(j).c_str());
    __int128 v = 0;
    FUZZ_CHECK(cents(j.get<std::string>(), v), "%s \"%s\" is not an amount of 8.2 digits", what,
               j.get<std::string>().c_str());
    return v;
}

// x / d rounded half up, for x >= 0 and d > 0
__int128 halfUp(__int128 x, __int128 d) { return (2 * x + d) / (2 * d); }

// A quantity as the printer reads it: the first number in its text ("2.5kg"
// is 2.5): skip to the first digit or point, then digits with one point.
// False when no digit comes.
bool quantityOf(const std::string &s, __int128 &m, int &scale) {
    m = 0;
    scale = 0;
    size_t i = s.find_first_of("0123456789.");
    if (i == std::string::npos) return false;
    bool point = false, digit = false;
    for (; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '.' && !point) {
            point = true;
        } else if (c >= '0' && c <= '9') {
            if (m > (__int128)1 << 100) return false;
            m = m * 10 + (c - '0');
            digit = true;
            if (point) ++scale;
        } else {
            break;
        }
    }
    return digit && scale <= 30;
}

__int128 pow10(int n) {
    __int128 d = 1;
    while (n-- > 0) d *= 10;
    return d;
}

std::string formatCents(__int128 v) {
    const long long c = (long long)v;
    char buf[32];
    snprintf(buf, sizeof buf, "%lld.%02lld", c / 100, c % 100);
    return buf;
}

long long ll(__int128 v) { return static_cast<long long>(v); }

// A receipt validate() took: its normalized form against the body.
void checkReceipt(const Json &body, const Json &n) {
    const Json &in = body.at("lines");
    const Json &out = n.at("lines");
    FUZZ_CHECK(in.size() == out.size(), "%zu lines given, %zu normalized", in.size(), out.size());
    __int128 sum = 0;
    for (size_t i = 0; i < in.size(); ++i) {
        const Json &a = in[i], &b = out[i];
        for (const char *f : {"name", "quantity", "vat", "price"})
            FUZZ_CHECK(a.at(f) == b.at(f), "lines/%zu/%s: given %s, normalized %s", i, f, shown(a.at(f)).c_str(),
                       shown(b.at(f)).c_str());
        const __int128 price = amountOf(b.at("price"), "a price");
        const __int128 gross = amountOf(b.at("gross"), "a line's gross");
        const __int128 value = amountOf(b.at("value"), "a line's value");
        __int128 m = 0;
        int scale = 0;
        FUZZ_CHECK(quantityOf(b.at("quantity").get<std::string>(), m, scale), "lines/%zu: quantity \"%s\" taken", i,
                   b.at("quantity").get<std::string>().c_str());
        const __int128 d = pow10(scale);
        FUZZ_CHECK(gross == halfUp(m * price, d), "lines/%zu: gross %lld, quantity %s x price %lld is %lld", i,
                   ll(gross), b.at("quantity").get<std::string>().c_str(), ll(price), ll(halfUp(m * price, d)));
        __int128 expect = gross;
        for (const char *f : {"discount", "surcharge"}) {
            if (!b.contains(f)) continue;
            FUZZ_CHECK(a.contains(f) && a.at(f) == b.at(f), "lines/%zu/%s differs from the one given", i, f);
            const __int128 v = amountOf(b.at(f).at("value"), "a discount's value");
            const __int128 by = b.at(f).at("kind") == "percent" ? halfUp(gross * v, 10000) : v;
            expect = strcmp(f, "discount") == 0 ? gross - by : gross + by;
        }
        FUZZ_CHECK(value == expect, "lines/%zu: value %lld, the gross and its change give %lld", i, ll(value),
                   ll(expect));
        FUZZ_CHECK(value > 0, "lines/%zu: value %lld", i, ll(value));
        sum += value;
    }
    const __int128 total = amountOf(n.at("total"), "the total");
    FUZZ_CHECK(n.at("total") == body.at("total"), "the total changed");
    FUZZ_CHECK(total == sum, "total %lld, the lines add up to %lld", ll(total), ll(sum));
    __int128 paid = 0, nonCash = 0;
    const Json &pay = n.at("payments");
    FUZZ_CHECK(!pay.empty(), "a receipt taken without a payment");
    for (auto it = pay.begin(); it != pay.end(); ++it) {
        const __int128 v = amountOf(*it, "a payment");
        paid += v;
        if (it.key() != "cash") nonCash += v;
    }
    FUZZ_CHECK(paid >= total, "paid %lld, less than the total %lld", ll(paid), ll(total));
    FUZZ_CHECK(nonCash <= total, "card, cheque and voucher %lld, more than the total %lld", ll(nonCash), ll(total));
    FUZZ_CHECK(amountOf(n.at("change"), "the change") == paid - total, "change %s, paid %lld, total %lld",
               n.at("change").get<std::string>().c_str(), ll(paid), ll(total));
}

// A line's value as the arithmetic here gives it; false when its texts are
// not what that arithmetic reads (validate() refuses the line then, or it
// is not this function's to say).
bool lineValue(const Json &l, __int128 &value) {
    if (!l.is_object()) return false;
    auto text = [&](const Json &o, const char *f) -> const std::string * {
        auto it = o.find(f);
        return it != o.end() && it->is_string() ? &it->get_ref<const std::string &>() : nullptr;
    };
    const std::string *q = text(l, "quantity"), *p = text(l, "price");
    __int128 m = 0, price = 0;
    int scale = 0;
    if (!q || !p || !quantityOf(*q, m, scale) || !cents(*p, price)) return false;
    // a product past what any receipt can carry is not this arithmetic's
    // to say (validate() refuses the line), and is kept from overflowing
    const __int128 big = (__int128)1 << 120;
    auto product = [&](__int128 a, __int128 b, __int128 &r) {
        if (a != 0 && b > big / a) return false;
        r = a * b;
        return true;
    };
    __int128 mp = 0;
    if (!product(m, price, mp)) return false;
    const __int128 gross = halfUp(mp, pow10(scale));
    value = gross;
    for (const char *f : {"discount", "surcharge"}) {
        auto it = l.find(f);
        if (it == l.end() || it->is_null()) continue;
        if (!it->is_object()) return false;
        const std::string *kind = text(*it, "kind"), *v = text(*it, "value");
        __int128 by = 0;
        if (!kind || !v || !cents(*v, by)) return false;
        if (*kind == "percent") {
            __int128 share = 0;
            if (!product(gross, by, share)) return false;
            by = halfUp(share, 10000);
        }
        value = strcmp(f, "discount") == 0 ? gross - by : gross + by;
    }
    return true;
}

// The body's lines with the total and a cash payment set to what the
// arithmetic here makes of them: validate() must not find that total wrong,
// and when it takes the receipt, it adds up.
void checkRepairedReceipt(const Json &body) {
    if (!body.contains("lines") || !body["lines"].is_array() || body["lines"].empty() || body["lines"].size() > 80) return;
    __int128 sum = 0;
    for (const Json &l : body["lines"]) {
        __int128 v = 0;
        if (!lineValue(l, v) || v <= 0 || v >= 1000000000) return;
        sum += v;
    }
    if (sum >= 1000000000) return;  // "9999999.99" is the most a total carries
    Json r = body;
    r["total"] = formatCents(sum);
    r["payments"] = {{"cash", formatCents(sum)}};
    Json n;
    const std::vector<FieldError> errs = validate(JobKind::Receipt, r, false, &n);
    for (const FieldError &e : errs)
        FUZZ_CHECK(e.field != "total" && e.field != "payments", "the lines add up to %s here; validate() says %s: %s (%s)",
                   formatCents(sum).c_str(), e.field.c_str(), e.reason.c_str(), shown(r).c_str());
    if (gShow) fprintf(stderr, "  receipt totalled %s: %s\n", formatCents(sum).c_str(),
                       errs.empty() ? "taken" : (errs[0].field + ": " + errs[0].reason).c_str());
    if (errs.empty()) checkReceipt(r, n);
}

// The body a client sends for a normalized one: without what the service computes.
Json asSent(JobKind kind, Json n) {
    if (kind != JobKind::Receipt) return n;
    n.erase("change");
    for (Json &l : n["lines"]) {
        l.erase("gross");
        l.erase("value");
    }
    return n;
}

// ---- problems ----

// A 4xx problem+json: its members, its text JSON again; a 400 names its
// fields, and a field's pointer points into the body (its parent is there).
void checkProblem(const Problem &p, const Json *body) {
    FUZZ_CHECK(p.status >= 400 && p.status < 500, "status %d from the request's checks", p.status);
    FUZZ_CHECK(!p.type.empty() && p.type.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") == std::string::npos,
               "problem type \"%s\"", p.type.c_str());
    const std::string text = dfserve::http::problemJson(p).dump(-1, ' ', false, Json::error_handler_t::replace);
    Json j;
    try {
        j = Json::parse(text);
    } catch (const std::exception &e) {
        FUZZ_CHECK(false, "the problem's text is not JSON (%s): %s", e.what(), text.c_str());
    }
    FUZZ_CHECK(j.is_object(), "problem %s", text.c_str());
    FUZZ_CHECK(j.contains("type") && j["type"] == "urn:dfserve:problem:" + p.type, "type of %s", text.c_str());
    FUZZ_CHECK(j.contains("title") && j["title"].is_string() && !j["title"].get<std::string>().empty(), "title of %s",
               text.c_str());
    FUZZ_CHECK(j.contains("status") && j["status"].is_number_integer() && j["status"] == p.status, "status of %s",
               text.c_str());
    FUZZ_CHECK(j.contains("detail") && j["detail"].is_string() && !j["detail"].get<std::string>().empty(),
               "detail of %s", text.c_str());
    if (p.status != 400) return;
    FUZZ_CHECK(j.contains("errors") && j["errors"].is_array() && !j["errors"].empty(), "a 400 without errors: %s",
               text.c_str());
    for (const Json &e : j["errors"]) {
        FUZZ_CHECK(e.is_object() && e.contains("field") && e["field"].is_string(), "an error without its field: %s",
                   text.c_str());
        FUZZ_CHECK(e.contains("detail") && e["detail"].is_string() && !e["detail"].get<std::string>().empty(),
                   "an error without its detail: %s", text.c_str());
        if (!e.contains("pointer")) continue;
        FUZZ_CHECK(e["pointer"].is_string(), "pointer of %s", text.c_str());
        const std::string pointer = e["pointer"];
        Json::json_pointer ptr;
        try {
            ptr = Json::json_pointer(pointer);
        } catch (const std::exception &x) {
            FUZZ_CHECK(false, "pointer \"%s\" is not a JSON pointer (%s): %s", pointer.c_str(), x.what(), text.c_str());
        }
        if (body && !ptr.empty())
            FUZZ_CHECK(body->contains(ptr.parent_pointer()), "pointer \"%s\": its parent is not in the body %s",
                       pointer.c_str(), shown(*body).c_str());
    }
}

// validate() as submit() calls it, for one kind.
void checkValidate(JobKind kind, const Json &body, bool allowRaw) {
    const Json untouched = "untouched";
    Json n = untouched;
    const std::vector<FieldError> errs = validate(kind, body, allowRaw, &n);
    FUZZ_CHECK(validate(kind, body, allowRaw, nullptr).size() == errs.size(), "%s: the errors differ without normalized",
               dfserve::kindName(kind));
    if (kind == JobKind::Raw && !allowRaw) {
        bool named = false;
        for (const FieldError &e : errs) named = named || e.field == "kind";
        FUZZ_CHECK(named, "a raw job taken without --allow-raw");
    }
    if (gShow)
        fprintf(stderr, "  %s%s: %s\n", dfserve::kindName(kind), allowRaw ? "" : " (no raw)",
                errs.empty() ? shown(n).c_str() : (errs[0].field + ": " + errs[0].reason).c_str());
    if (!errs.empty()) {
        FUZZ_CHECK(n == untouched, "%s: refused, and normalized was changed", dfserve::kindName(kind));
        for (const FieldError &e : errs)
            FUZZ_CHECK(!e.reason.empty(), "%s: field \"%s\" without a reason", dfserve::kindName(kind), e.field.c_str());
        checkProblem(dfserve::http::invalidFields(errs), &body);
        return;
    }
    FUZZ_CHECK(n.is_object(), "%s: taken, normalized %s", dfserve::kindName(kind), shown(n).c_str());
    // what it normalizes to, sent again, is taken again as the same job
    const Json again = asSent(kind, n);
    Json n2;
    const std::vector<FieldError> errs2 = validate(kind, again, allowRaw, &n2);
    FUZZ_CHECK(errs2.empty(), "%s: %s taken, its normalized form %s refused: %s: %s", dfserve::kindName(kind),
               shown(body).c_str(), shown(again).c_str(), errs2[0].field.c_str(), errs2[0].reason.c_str());
    FUZZ_CHECK(n2.dump() == n.dump(), "%s: normalized %s, then %s", dfserve::kindName(kind), shown(n).c_str(),
               shown(n2).c_str());
    if (kind == JobKind::Receipt) checkReceipt(body, n);
}

// ---- the request ----

const dfserve::http::Settings &doorSettings() {
    static const dfserve::http::Settings s = [] {
        dfserve::http::Settings x;
        x.allowRaw = true;
        return x;
    }();
    return s;
}

const std::vector<dfserve::http::Route> &routes() {
    static const std::vector<dfserve::http::Route> table = dfserve::http::routeTable(doorSettings());
    return table;
}

// Whether the path fits the route's template ({name}: 1 to 64 of A-Z a-z 0-9 _ -).
bool fits(const std::string &tmpl, const std::string &path) {
    size_t t = 0, p = 0;
    while (t < tmpl.size() && p <= path.size()) {
        if (tmpl[t] == '{') {
            size_t n = 0;
            while (p < path.size() && (isalnum((unsigned char)path[p]) || path[p] == '_' || path[p] == '-')) ++p, ++n;
            if (n < 1 || n > 64) return false;
            t = tmpl.find('}', t) + 1;
        } else {
            if (p >= path.size() || tmpl[t] != path[p]) return false;
            ++t, ++p;
        }
    }
    return t == tmpl.size() && p == path.size();
}

// What the server's framing lets through: one length or chunks, no body
// where the method takes none, the head and the body within their bounds.
void checkFramed(const dfserve::http::Request &req) {
    const dfserve::http::Settings &s = doorSettings();
    FUZZ_CHECK(req.get_header_value_count("Content-Length") <= 1, "a request with %zu lengths taken",
               req.get_header_value_count("Content-Length"));
    FUZZ_CHECK(!(req.has_header("Content-Length") && req.has_header("Transfer-Encoding")),
               "a request with a length and a transfer coding taken");
    FUZZ_CHECK(req.body.size() <= s.maxBody, "a body of %zu bytes taken", req.body.size());
    FUZZ_CHECK(req.headers.size() <= s.maxHeaderFields, "%zu header fields taken", req.headers.size());
    if (req.method == "GET" || req.method == "HEAD" || req.method == "DELETE" || req.method == "OPTIONS")
        FUZZ_CHECK(req.body.empty(), "a %s with a body taken", req.method.c_str());
}

// A refusal of the framing: a 4xx problem+json the client can read.
void checkRefusal(const Problem &p) {
    FUZZ_CHECK(p.status == 400 || p.status == 413 || p.status == 414 || p.status == 431, "the framing refused with %d",
               p.status);
    FUZZ_CHECK(!p.type.empty() && !p.title.empty() && !p.detail.empty(), "a refusal without its members");
    const Json j = Json::parse(dfserve::http::problemJson(p).dump(-1, ' ', false, Json::error_handler_t::replace));
    FUZZ_CHECK(j["status"] == p.status, "the refusal's status");
}

// The door's way with a request to route r, short of the service: what
// serve() checks, then what the route's handler checks before it asks the
// service (for a job, what submit() checks first: validate()).
void serveRoute(const dfserve::http::Route &route, const dfserve::http::Request &req) {
    const dfserve::http::Settings &settings = doorSettings();
    Json body;
    bool parsed = false;
    try {
        dfserve::http::checkQuery(route, req);
        for (const auto &kv : req.params) {
            size_t count = req.params.count(kv.first);
            size_t most = 64;  // or the parameter schema's maxLength
            for (const dfserve::http::Param &p : route.params)
                if (p.in == "query" && p.name == kv.first && p.schema.contains("maxLength"))
                    most = p.schema["maxLength"].get<size_t>();
            FUZZ_CHECK(count == 1 && kv.second.size() <= most, "query parameter \"%s\" taken", kv.first.c_str());
        }
        if (route.body.is_null()) return;
        body = dfserve::http::parseJsonBody(req.get_header_value("Content-Type"), req.body);
        parsed = true;
        FUZZ_CHECK(body.is_object(), "the door took a body that is not an object: %s", shown(body).c_str());
        const std::string segment = lastSegment(route.path);
        if (segment == "resolve") {
            const std::vector<FieldError> errs = dfserve::http::resolutionErrors(body);
            if (!errs.empty()) throw dfserve::http::invalidFields(errs);
            FUZZ_CHECK(body.size() == 1 && body["printed"].is_boolean(), "resolve took %s", shown(body).c_str());
            return;
        }
        for (const JobRoute &j : kJobRoutes) {
            if (segment != j.segment) continue;
            const std::string key = dfserve::http::idempotencyKey(req);
            if (req.has_header("Idempotency-Key")) {
                // as given, or a structured-field string of it ("k", with \" and \\)
                std::string quoted = "\"";
                for (char c : key) quoted += c == '"' || c == '\\' ? std::string("\\") + c : std::string(1, c);
                quoted += '"';
                const std::string given = req.get_header_value("Idempotency-Key");
                FUZZ_CHECK(req.get_header_value_count("Idempotency-Key") == 1 &&
                               (given.empty() || given[0] != '"' ? key == given : quoted == given),
                           "the key taken is not the one given");
                FUZZ_CHECK(!key.empty() && key.size() <= 128, "a key of %zu characters taken", key.size());
                for (char c : key) FUZZ_CHECK(c > 0x20 && c < 0x7f, "a key with 0x%02x taken", (unsigned char)c);
            } else {
                FUZZ_CHECK(key.empty(), "a key without the header");
            }
            const std::vector<FieldError> errs = validate(j.kind, body, settings.allowRaw || j.kind == JobKind::Raw, nullptr);
            if (!errs.empty()) throw dfserve::http::invalidFields(errs);
            const int wait = dfserve::http::preferredWait(req, settings.waitCapSeconds);
            FUZZ_CHECK(wait >= 0 && wait <= settings.waitCapSeconds, "Prefer \"%s\" waits %d s",
                       req.get_header_value("Prefer").c_str(), wait);
            if (gShow) fprintf(stderr, "%s: to the service, key \"%s\", wait %d\n", route.path.c_str(), key.c_str(), wait);
            return;
        }
        if (gShow) fprintf(stderr, "%s: taken\n", route.path.c_str());
    } catch (const Problem &p) {
        if (gShow) fprintf(stderr, "%s: %d %s: %s\n", route.path.c_str(), p.status, p.type.c_str(), p.detail.c_str());
        checkProblem(p, parsed ? &body : nullptr);
    } catch (const std::exception &e) {
        FUZZ_CHECK(false, "%s: %s left the checks (the door answers 500)", route.path.c_str(), e.what());
    } catch (...) {
        FUZZ_CHECK(false, "%s: something not an exception left the checks", route.path.c_str());
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::init();
    routes();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *aData, size_t aSize) {
    const std::string bytes(reinterpret_cast<const char *>(aData), aSize);
    dfserve::http::Request req;
    Problem refused;
    if (!dfserve::http::parseRequestBytes(bytes, doorSettings(), req, refused)) {
        if (gShow) fprintf(stderr, "refused: %d %s: %s\n", refused.status, refused.type.c_str(), refused.detail.c_str());
        if (refused.status != 0) checkRefusal(refused);
        return 0;
    }
    checkFramed(req);

    // the route the method and path name (HEAD as GET), as the door finds it
    const std::string method = req.method == "HEAD" ? "GET" : req.method;
    for (const dfserve::http::Route &x : routes())
        if (x.method == method && fits(x.path, req.path)) {
            serveRoute(x, req);
            break;
        }

    // the body, whatever its route and headers, through validate() for every kind
    Json body;
    try {
        body = dfserve::http::parseJsonBody("application/json", req.body);
    } catch (const Problem &) {
        return 0;
    } catch (const std::exception &e) {
        FUZZ_CHECK(false, "the body's parse: %s left it (the door answers 500)", e.what());
    }
    try {
        for (JobKind kind : kKinds) {
            checkValidate(kind, body, true);
            if (kind == JobKind::Raw) checkValidate(kind, body, false);
        }
        checkRepairedReceipt(body);
    } catch (const std::exception &e) {
        FUZZ_CHECK(false, "validate() or what it made threw: %s", e.what());
    }
    return 0;
}
