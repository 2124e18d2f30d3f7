// http_routes.cpp - the route table: for each route its method and path, its
// handler, its schemas and what the OpenAPI document says of it, side by side.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>

#include "http_routes.h"
#include "sha256.h"
#include "timeutil.h"

namespace dfserve::http {

// Written without anchors, so whoever uses it adds ^ and $, as the cursor parameter and the path
// parameters of the OpenAPI document do. Here it only describes: the handler of GET /v1/jobs
// checks a cursor's characters by itself.
const char *const kIdPattern = "[A-Za-z0-9_-]{1,64}";

namespace {

// A reference to one of the schemas in kComponents; the name must be a key there. bodyRequired in
// the OpenAPI code cuts this same prefix off again to look the schema up.
Json ref(const std::string &name) { return {{"$ref", "#/components/schemas/" + name}}; }

// The limit on the length is what lets callers hand the text to std::stoi without overflow: 6
// digits give at most 999999, 4 at most 9999. Signs and leading spaces, which stoi would take, are
// refused here, and so is an empty text.
bool digits(const std::string &s, size_t most) {
    return !s.empty() && s.size() <= most &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

const char *const kIdempotencyHelp =
    "Makes the POST safe to repeat: the same key with the same body is the same job "
    "(the answer carries the job already made); the same key with another body is refused with 422. "
    "1 to 128 visible ASCII characters, as they stand or as a structured-field string (RFC 8941: \"order-1\", "
    "with the escapes \\\" and \\\\), which stands for its value: \"order-1\" and order-1 are one key, and the "
    "MQTT idempotencyKey order-1 the same. A second request with the key of a job still in flight answers with that "
    "job (202, or after the wait it asked for), not 409.";
const char *const kPreferHelp =
    "wait=N: answer when the job has ended, or after N seconds at most (capped by the service, 60 by default), "
    "whichever comes first. Read as RFC 7240 has it (names in any case, spaces around =, quoted values, several "
    "preferences on a line or over several lines); Preference-Applied: wait=N says it was honoured.";

// The two headers shared by the routes that make a job. The longest key is 258 characters as sent:
// 128 characters, each escaped with a backslash, are 256, and the two quotes make 258. The limit
// of 128 itself holds for the unquoted value and is checked in idempotencyKey.
std::vector<Param> postHeaders() {
    return {{"Idempotency-Key", "header", kIdempotencyHelp, {{"type", "string"}, {"minLength", 1}, {"maxLength", 258}}},
            {"Prefer", "header", kPreferHelp, {{"type", "string"}, {"examples", {"wait=10"}}}}};
}

// ---- helpers of the handlers ----

// A query's value as a URL carries it: unreserved characters as they are, any other as %XX.
std::string encodeUrl(const std::string &s) {
    std::string out;
    // Goes byte by byte and unsigned: a negative char must not reach isalnum, and it would print
    // as more than two hex digits. A space becomes %20, and a two-byte UTF-8 letter such as C5 BC
    // becomes %C5%BC.
    for (unsigned char ch : s) {
        if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
            out += static_cast<char>(ch);
        } else {
            // Room for the percent sign, two hex digits and the closing NUL.
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", ch);
            out += hex;
        }
    }
    return out;
}

// An RFC 3339 date-time (2026-12-24T09:00:00Z, 2026-12-24t10:00:00.5+01:00)
// in ms since the epoch; none when it is not one.
std::optional<int64_t> rfc3339Ms(const std::string &t) {
    // Reads exactly n digits from position at. It fails when the text ends too early or another
    // character is met, so a sign or a space does not pass as part of a number.
    auto num = [&](size_t at, size_t n, int &out) {
        if (at + n > t.size()) return false;
        out = 0;
        for (size_t i = at; i < at + n; ++i) {
            if (t[i] < '0' || t[i] > '9') return false;
            out = out * 10 + (t[i] - '0');
        }
        return true;
    };
    int y, mo, d, h, mi, sec;
    // The shortest form, 2026-12-24T09:00:00Z, has 20 characters: hyphens at 4 and 7, the T at 10,
    // colons at 13 and 16. The length is tested first, and || stops at the first failure, so the
    // fixed positions below are read only when they exist.
    if (t.size() < 20 || !num(0, 4, y) || t[4] != '-' || !num(5, 2, mo) || t[7] != '-' || !num(8, 2, d) ||
        (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || !num(11, 2, h) || t[13] != ':' || !num(14, 2, mi) ||
        t[16] != ':' || !num(17, 2, sec))
        return std::nullopt;
    // February has 29 here; the 29th in a common year is refused by the separate test with leap.
    static const int days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The Gregorian rule: 2024 and 2000 are leap years, 2023 and 1900 are not.
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    // The month must be tested before the day, since days[mo - 1] is read only when the month is 1
    // to 12. A second of 60 passes, as RFC 3339 has it for a leap second.
    if (mo < 1 || mo > 12 || d < 1 || d > days[mo - 1] || (mo == 2 && d == 29 && !leap) || h > 23 || mi > 59 ||
        sec > 60)
        return std::nullopt;
    // The first character after the seconds: a fraction's point or the start of the zone.
    size_t at = 19;
    int64_t ms = 0;
    if (at < t.size() && t[at] == '.') {
        size_t digitsSeen = 0;
        // Each digit is worth a tenth of the one before, starting at 100 ms: ".5" gives 500. After
        // three digits the scale is 0, so further ones are read but add nothing: ".1239" gives 100
        // + 20 + 3 = 123, cut and not rounded.
        int64_t scale = 100;
        for (++at; at < t.size() && t[at] >= '0' && t[at] <= '9'; ++at, ++digitsSeen) {
            ms += (t[at] - '0') * scale;
            scale /= 10;
        }
        // A point needs at least one digit after it, and more than 9 are refused.
        if (digitsSeen == 0 || digitsSeen > 9) return std::nullopt;
    }
    int offset = 0;  // minutes east of UTC
    // The zone is required and must end the text. Both forms compare the position with the length,
    // so anything after Z or after the offset makes the time invalid, as does a time with no zone.
    if (at + 1 == t.size() && (t[at] == 'Z' || t[at] == 'z')) {
        ++at;
    } else if (at + 6 == t.size() && (t[at] == '+' || t[at] == '-') && t[at + 3] == ':') {
        // Hours and minutes of the offset, read with num so that "+1:00" fails.
        int oh, om;
        if (!num(at + 1, 2, oh) || !num(at + 4, 2, om) || oh > 23 || om > 59) return std::nullopt;
        // "+01:00" gives 60 and "-05:30" gives -330; the sign covers the minutes too.
        offset = (t[at] == '-' ? -1 : 1) * (oh * 60 + om);
        at += 6;
    } else {
        return std::nullopt;
    }
    std::tm tm{};
    // std::tm counts years from 1900 and months from 0, while the day of the month starts at 1.
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    // A leap second is counted as second 59, so the time stays within its own minute. A fraction
    // is still added.
    tm.tm_sec = sec > 59 ? 59 : sec;
    // timegm reads the fields as UTC, where mktime would take the machine's own zone. East of UTC
    // the local clock is ahead, so the offset is taken away: 10:00:00.5+01:00 gives the seconds of
    // 09:00:00 UTC, less 60 * 60 = 3600 from the local reading, and then 500 ms.
    const int64_t secs = static_cast<int64_t>(timegm(&tm)) - offset * 60;
    return secs * 1000 + ms;
}

// If-None-Match (RFC 9110 13.1.2): "*" or a list of entity tags, weak or not,
// one of them this one.
bool etagMatches(const std::string &header, const std::string &etag) {
    // Walks the list tag by tag. A header that is empty or cannot be read gives false, and the
    // page handler then sends the whole content, which costs a transfer but does not leave a
    // browser with an old file.
    size_t i = 0;
    while (i < header.size()) {
        while (i < header.size() && (header[i] == ' ' || header[i] == '\t' || header[i] == ',')) ++i;
        if (i >= header.size()) break;
        if (header[i] == '*') return true;
        // A weak tag is compared by what follows its W/, so W/"abc" matches "abc".
        if (header.compare(i, 2, "W/") == 0) i += 2;
        if (i >= header.size() || header[i] != '"') return false;
        const size_t close = header.find('"', i + 1);
        if (close == std::string::npos) return false;
        // The compared piece includes both quotes, so etag must be given with its quotes too, as
        // the page handler builds it.
        if (header.compare(i, close + 1 - i, etag) == 0) return true;
        // Goes on behind the closing quote, so a comma inside a tag is not taken for a separator.
        i = close + 1;
    }
    return false;
}

// Sets status and body of a plain JSON answer. The replace handler puts U+FFFD in place of bytes
// that are not valid UTF-8; with the default handler dump would throw, and one bad text would cost
// the whole answer.
void sendJson(Call &c, int status, const Json &body) {
    c.res.status = status;
    c.res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
}

// A job's own answer, written directly (bodyText: its body dumped, when at hand).
void sendJob(Call &c, int status, const Job &j, const std::string *bodyText = nullptr) {
    c.res.status = status;
    // The same URL as href in jobJson; both must name the GET /v1/jobs/{id} route.
    c.res.set_content(jobText(j, "/v1/jobs/" + j.id, bodyText), "application/json");
}

// Adds to the job's JSON the one thing that belongs to the HTTP side, its URL. Used in lists, in
// the answers to withdraw and resolve, and as the job member of a problem.
Json jobJson(const Job &j) {
    Json o = toJson(j);
    o["href"] = "/v1/jobs/" + j.id;
    return o;
}

// detail is handed on to toJson. The list and the release pass false, the single printer true, in
// step with the same flag they give the service when asking for one printer.
Json printerJson(const PrinterInfo &p, bool detail) {
    Json o = toJson(p, detail);
    o["href"] = "/v1/printers/" + p.id;
    return o;
}

// Unknown counts as ended although an operator still has to settle it: a waiting request is
// answered at once, with 200 and not 202. Only queued and running jobs are worth waiting for.
bool ended(JobState s) {
    return s == JobState::Done || s == JobState::Failed || s == JobState::Unknown || s == JobState::Withdrawn;
}

// A name the body gives, as an error's field: '~' as "~0" and '/' as "~1"
// (RFC 6901), so that the error's pointer, "/" + field, points at it.
std::string nameOf(const std::string &key) {
    std::string out;
    // Each character is replaced on its own in one pass, so an escape just written is not escaped
    // again: "a/b~c" becomes "a~1b~0c".
    for (char ch : key) out += ch == '~' ? "~0" : ch == '/' ? "~1" : std::string(1, ch);
    return out;
}

// Builds the problem without throwing it; the callers write throw themselves, which lets the
// compiler see that the path ends there.
Problem noPrinter(const std::string &id) {
    return Problem{404, "printer-not-found", "No such printer", "the service has no printer '" + id + "'"};
}

Problem noJob(const std::string &id) {
    return Problem{404, "job-not-found", "No such job", "the journal has no job '" + id + "'"};
}

// Goes on with the job now, or, when the request prefers to wait for its
// end (Prefer: wait) and it has not ended, once it has or the wait is over
// (the call parked: no thread waits). `then` gets the job as it then is;
// the job as given when it cannot be read.
void afterWait(Context &ctx, Call &c, const Job &job, std::function<void(Call &, const Job &)> then) {
    // 0 when the request asks for no wait, else the seconds already limited to the service's cap.
    // The header below therefore reports the capped number, not the one asked for.
    const int wait = preferredWait(c.req, ctx.settings.waitCapSeconds);
    // the wait is honoured, whether the job had ended already or is waited for
    if (wait > 0) c.res.set_header("Preference-Applied", "wait=" + std::to_string(wait));
    // Without a wait, or with a job that is over, the answer is made within this call.
    if (wait <= 0 || ended(job.state)) return then(c, job);
    // The callback runs after the handler has returned, so it holds its own copies of the job and
    // of then. The copied job is the fallback when no newer one is handed in.
    c.park = Park{job.id, std::chrono::seconds(wait),
                  [job, then](Call &call, const std::optional<Job> &now) { then(call, now ? *now : job); }};
}

// A job's answer: 202 while it runs, 200 when it ended well or is unknown
// (an operator settles it), a problem when it failed.
void answerJob(Call &c, const Job &job, const std::string *bodyText = nullptr) {
    c.res.set_header("Location", "/v1/jobs/" + job.id);
    // The order of the tests matters: what has not ended is 202, then everything that ended other
    // than failed is 200, and what is left is a failure and leaves by a throw.
    if (!ended(job.state)) return sendJob(c, 202, job, bodyText);
    if (job.state != JobState::Failed) return sendJob(c, 200, job, bodyText);
    // A failure still carries the whole job, so the client has its id, state and result in the
    // problem itself.
    Json extra = {{"job", jobJson(job)}};
    // Code -10 is the printer's own refusal, with printerError saying which. It becomes 422, while
    // any other failure, or one without a result, becomes 502 below.
    if (job.result && job.result->code == -10) {
        extra["code"] = job.result->code;
        extra["printerError"] = job.result->printerError;
        // The return code's English text, with the result's own detail in brackets when there is
        // one.
        std::string detail = job.result->textEn;
        if (!job.result->detail.empty()) detail += " (" + job.result->detail + ")";
        throw Problem{422, "printer-refused", "The printer refused the job",
                      "printer error " + std::to_string(job.result->printerError) + ": " + detail, extra};
    }
    // A job can fail without a result; then its why is the only explanation, and when that is
    // empty too a fixed text is used, so the detail is not blank.
    std::string detail = job.result ? job.result->textEn : job.why;
    if (job.result && !job.result->detail.empty()) detail += " (" + job.result->detail + ")";
    if (job.result) extra["code"] = job.result->code;
    throw Problem{502, "job-failed", "The job failed", detail.empty() ? "the job failed" : detail, extra};
}

// The one way from a request to a job, used by the job routes and by the test receipt. It submits
// the body under the request's key and turns each outcome into an answer or a problem. The checks
// of the body's fields are the service's: they come back as Invalid with a list of errors.
void submitJob(Context &ctx, Call &c, JobKind kind, const Json &body) {
    // Read before anything is submitted: a malformed key throws 400 here and no job is made.
    // Without the header the key is an empty string.
    const std::string key = idempotencyKey(c.req);
    const std::string printer = c.param("id");
    // the answer inlines the body's text: no Json of it is made
    Submitted s = ctx.svc.submit(printer, kind, body, key, std::nullopt, false);
    // Each case below leaves by return or throw, so none falls into the next.
    switch (s.outcome) {
    // A repeated request with the same key and body is treated like the first one: it gets the job
    // made then, in whatever state it is now, and may wait for its end as well.
    case Submitted::Created:
    case Submitted::Existing:
        // The job is dereferenced below, so an outcome that promises one without giving it must
        // stop here.
        if (!s.job) throw std::runtime_error("submit gave no job");
        {
            // a job's body stays as it was submitted: its text stands for the newer state too
            return afterWait(ctx, c, *s.job, [text = std::move(s.bodyText)](Call &call, const Job &j) {
                // The text was moved into the callback, so it is still there when the request is
                // parked and answered later. An empty one is passed as null, which stands for no
                // text at hand.
                answerJob(call, j, text.empty() ? nullptr : &text);
            });
        }
    // The key names a job with another body. Answering with that job would make the client believe
    // its new body was accepted, so it is refused.
    case Submitted::KeyReused:
        throw Problem{422, "idempotency-key-reused", "The Idempotency-Key was used with another body",
                      "a job with this key exists and its body differs; use a new key for a new job"};
    case Submitted::QueueFull:
        // At least 1, as the header's schema says: a count of 0 is sent as "1", a count of 12 as
        // "12".
        c.res.set_header("Retry-After", std::to_string(std::max<long>(1, static_cast<long>(s.retryAfter.count()))));
        throw Problem{503, "queue-full", "The printer's queue is full",
                      "printer '" + printer + "' has as many jobs waiting as it may; try again later"};
    case Submitted::NoPrinter:
        throw noPrinter(printer);
    case Submitted::Invalid:
        throw invalidFields(s.errors);
    case Submitted::Stopping:
        c.res.set_header("Retry-After", "5");
        throw Problem{503, "stopping", "The service is stopping", "the service takes no new jobs while it stops"};
    }
    // Reached only with an outcome outside the listed ones, for example one added to the service
    // and not here.
    throw std::runtime_error("submit gave an unknown outcome");
}

// Makes a handler bound to one kind. The kind is captured by value, since the handler lives on in
// the table after this call.
std::function<void(Context &, Call &)> jobRoute(JobKind kind) {
    return [kind](Context &ctx, Call &c) { submitJob(ctx, c, kind, c.body); };
}

// The receipt a simulated printer prints from the page's button.
const Json &testReceipt() {
    // Built on the first call and then shared by reference. Its figures must agree with each
    // other: one piece at 1.00 makes the total 1.00, and the cash covers it with no change.
    static const Json r = {{"lines", {{{"name", "Test"}, {"quantity", "1"}, {"vat", "A"}, {"price", "1.00"}}}},
                           {"payments", {{"cash", "1.00"}}},
                           {"total", "1.00"},
                           {"footer", {"dfserve test receipt"}}};
    return r;
}

// ---- the answers' and the bodies' schemas ----

const char *const kComponents = R"JSON({
  "Problem": {
    "type": "object",
    "description": "An error (RFC 9457).",
    "required": ["type", "title", "status", "detail"],
    "properties": {
      "type": {"type": "string", "description": "urn:dfserve:problem:NAME"},
      "title": {"type": "string"},
      "status": {"type": "integer"},
      "detail": {"type": "string"},
      "errors": {"type": "array", "description": "each bad field (400)", "items": {"$ref": "#/components/schemas/FieldError"}},
      "code": {"type": "integer", "description": "the library's return code of a failed job"},
      "printerError": {"type": "integer", "description": "the printer's error number when it refused the job"},
      "job": {"$ref": "#/components/schemas/Job"}
    }
  },
  "FieldError": {
    "type": "object",
    "required": ["field", "detail"],
    "properties": {
      "field": {"type": "string", "description": "the field: lines/1/price, a query parameter or a header"},
      "pointer": {"type": "string", "description": "JSON pointer into the body"},
      "detail": {"type": "string"}
    }
  },
  "Time": {"type": ["string", "null"], "description": "UTC, 2026-12-24T09:00:00.000Z; null when not yet"},
  "JobResult": {
    "type": "object",
    "required": ["code", "printerError", "text", "detail"],
    "properties": {
      "code": {"type": "integer", "description": "the library's return code, 0 success"},
      "printerError": {"type": "integer", "description": "the printer's error number when code is -10"},
      "text": {
        "type": "object",
        "required": ["en", "pl"],
        "properties": {"en": {"type": "string"}, "pl": {"type": "string"}},
        "description": "the return code's text in English and Polish"
      },
      "detail": {"type": "string"},
      "reply": {"type": "string", "description": "a raw job's reply sequence"},
      "figures": {"$ref": "#/components/schemas/Figures"}
    }
  },
  "Figures": {
    "type": "object",
    "additionalProperties": false,
    "description": "a daily report's or a cash job's figures, from the printer's cash-register information read just before the job and just after it (done jobs only)",
    "required": ["drawerBefore", "drawer"],
    "properties": {
      "receipts": {"type": "integer", "description": "daily report: the receipts of the day it closed"},
      "totals": {
        "type": "array",
        "description": "daily report: the day's gross sales by VAT rate, A to G (empty when the printer's record has none)",
        "items": {
          "type": "object",
          "additionalProperties": false,
          "required": ["vat", "rate", "gross"],
          "properties": {
            "vat": {"type": "string", "enum": ["A", "B", "C", "D", "E", "F", "G"]},
            "rate": {"type": "string", "description": "the rate as the printer gives it, in percent (100.00: not used)"},
            "gross": {"$ref": "#/components/schemas/Amount"}
          }
        }
      },
      "dailyReports": {"type": "integer", "description": "daily report: the daily reports in the fiscal memory, this one with them"},
      "drawerBefore": {"type": "string", "description": "the cash in the drawer before the job"},
      "drawer": {"type": ["string", "null"], "description": "the cash in the drawer after the job; null when it could not be read"}
    }
  },
  "JobCommon": {
    "type": "object",
    "description": "what every job has; its body is as its kind has it (Job)",
    "required": ["id", "printer", "kind", "key", "state", "why", "operator", "attempts", "created", "started", "ended",
                 "deadline", "result", "steps", "href"],
    "properties": {
      "id": {"type": "string"},
      "printer": {"type": "string"},
      "kind": {"type": "string", "enum": ["receipt", "daily-report", "cash-in", "cash-out", "display", "set-clock", "cancel", "raw"]},
      "key": {"type": ["string", "null"], "description": "the Idempotency-Key"},
      "state": {"type": "string", "enum": ["queued", "running", "done", "failed", "unknown", "withdrawn"]},
      "why": {"type": "string", "description": "why it waits, or what is unknown"},
      "operator": {"type": "object", "required": ["en", "pl"], "description": "what the state means to an operator, and what to do",
                   "properties": {"en": {"type": "string"}, "pl": {"type": "string"}}},
      "attempts": {"type": "integer"},
      "created": {"$ref": "#/components/schemas/Time"},
      "started": {"$ref": "#/components/schemas/Time"},
      "ended": {"$ref": "#/components/schemas/Time"},
      "deadline": {"$ref": "#/components/schemas/Time"},
      "result": {"oneOf": [{"$ref": "#/components/schemas/JobResult"}, {"type": "null"}]},
      "steps": {
        "type": "array",
        "description": "GET /v1/jobs/{id} only; empty in lists",
        "items": {
          "type": "object",
          "required": ["at", "what"],
          "properties": {"at": {"type": "string"}, "what": {"type": "string"}}
        }
      },
      "href": {"type": "string", "description": "the job's own URL"}
    }
  },
  "Job": {
    "description": "A job; its body and its result's figures as its kind has them.",
    "oneOf": [{"$ref": "#/components/schemas/ReceiptJob"}, {"$ref": "#/components/schemas/DailyReportJob"}, {"$ref": "#/components/schemas/CashInJob"}, {"$ref": "#/components/schemas/CashOutJob"}, {"$ref": "#/components/schemas/DisplayJob"}, {"$ref": "#/components/schemas/SetClockJob"}, {"$ref": "#/components/schemas/CancelJob"}, {"$ref": "#/components/schemas/RawJob"}],
    "discriminator": {"propertyName": "kind", "mapping": {"receipt": "#/components/schemas/ReceiptJob", "daily-report": "#/components/schemas/DailyReportJob", "cash-in": "#/components/schemas/CashInJob", "cash-out": "#/components/schemas/CashOutJob", "display": "#/components/schemas/DisplayJob", "set-clock": "#/components/schemas/SetClockJob", "cancel": "#/components/schemas/CancelJob", "raw": "#/components/schemas/RawJob"}}
  },
  "ReceiptJob": {
    "description": "a receipt (POST /v1/printers/{id}/receipts or test-receipt)",
    "allOf": [{"$ref": "#/components/schemas/JobCommon"},
              {"type": "object", "required": ["kind", "body"],
               "properties": {"kind": {"type": "string", "const": "receipt"}, "body": {"$ref": "#/components/schemas/JournaledReceipt"}}}]
  },
  "DailyReportJob": {
    "description": "a daily report",
    "allOf": [{"$ref": "#/components/schemas/JobCommon"},
              {"type": "object", "required": ["kind", "body"],
               "properties": {"kind": {"type": "string", "const": "daily-report"}, "body": {"$ref": "#/components/schemas/Empty"}}}]
  },
  "CashInJob": {
    "description": "cash put into the drawer",
    "allOf": [{"$ref": "#/components/schemas/JobCommon"},
              {"type": "object", "required": ["kind", "body"],
               "properties": {"kind": {"type": "string", "const": "cash-in"}, "body": {"$ref": "#/components/schemas/CashAmount"}}}]
  },
  "CashOutJob": {
    "description": "cash taken from the drawer",
    "allOf": [{"$ref": "#/components/schemas/JobCommon"},
              {"type": "object", "required": ["kind", "body"],
               "properties": {"kind": {"type": "string", "const": "cash-out"}, "body": {"$ref": "#/components/schemas/CashAmount"}}}]
  },
  "DisplayJob": {
    "description": "a text on the customer display",
    "allOf": [{"$ref": "#/components/schemas/JobCommon"},
              {"type": "object", "required": ["kind", "body"],
               "properties": {"kind": {"type": "string", "const": "display"}, "body": {"$ref": "#/components/schemas/DisplayText"}}}]
  },
  "SetClockJob": {
    "description": "the printer's clock set",
    "allOf": [{"$ref": "#/components/schemas/JobCommon"},
              {"type": "object", "required": ["kind", "body"],
               "properties": {"kind": {"type": "string", "const": "set-clock"}, "body": {"$ref": "#/components/schemas/ClockSetting"}}}]
  },
  "CancelJob": {
    "description": "the open receipt cancelled",
    "allOf": [{"$ref": "#/components/schemas/JobCommon"},
              {"type": "object", "required": ["kind", "body"],
               "properties": {"kind": {"type": "string", "const": "cancel"}, "body": {"$ref": "#/components/schemas/Empty"}}}]
  },
  "RawJob": {
    "description": "a raw command sequence (--allow-raw)",
    "allOf": [{"$ref": "#/components/schemas/JobCommon"},
              {"type": "object", "required": ["kind", "body"],
               "properties": {"kind": {"type": "string", "const": "raw"}, "body": {"$ref": "#/components/schemas/RawCommand"}}}]
  },
  "JournaledReceipt": {
    "type": "object",
    "additionalProperties": false,
    "description": "a receipt as the journal keeps it: as it was sent, with each line's gross and value and the change",
    "required": ["lines", "payments", "total", "change"],
    "properties": {
      "lines": {"type": "array", "items": {"$ref": "#/components/schemas/JournaledLine"}},
      "payments": {
        "type": "object",
        "additionalProperties": false,
        "properties": {
          "cash": {"$ref": "#/components/schemas/Amount"},
          "card": {"$ref": "#/components/schemas/Amount"},
          "cheque": {"$ref": "#/components/schemas/Amount"},
          "voucher": {"$ref": "#/components/schemas/Amount"}
        }
      },
      "total": {"$ref": "#/components/schemas/Amount"},
      "change": {"$ref": "#/components/schemas/Amount", "description": "what the cash paid is over the total"},
      "footer": {"type": "array", "items": {"type": "string"}},
      "cashier": {"type": "string"},
      "till": {"type": "string"}
    }
  },
  "JournaledLine": {
    "type": "object",
    "additionalProperties": false,
    "required": ["name", "quantity", "vat", "price", "gross", "value"],
    "properties": {
      "name": {"type": "string"},
      "quantity": {"type": "string"},
      "vat": {"type": "string", "enum": ["A", "B", "C", "D", "E", "F", "G"]},
      "price": {"$ref": "#/components/schemas/Amount"},
      "gross": {"$ref": "#/components/schemas/Amount", "description": "quantity x price"},
      "value": {"$ref": "#/components/schemas/Amount", "description": "the gross after the discount or surcharge"},
      "discount": {"$ref": "#/components/schemas/Change"},
      "surcharge": {"$ref": "#/components/schemas/Change"}
    }
  },
  "JobList": {
    "type": "object",
    "required": ["jobs", "next"],
    "properties": {"jobs": {"type": "array", "items": {"$ref": "#/components/schemas/Job"}},
                   "next": {"type": ["string", "null"], "description": "the next page's URL (the same query with its cursor); null on the last page"}}
  },
  "Printer": {
    "type": "object",
    "required": ["id", "device", "baud", "state", "receiptOpen", "queueLength", "lastError", "lastAnswer", "problem",
                 "href"],
    "properties": {
      "id": {"type": "string"},
      "device": {"type": "string"},
      "baud": {"type": "integer"},
      "state": {"type": "string", "enum": ["online", "offline", "paper out", "fault"]},
      "receiptOpen": {"type": "boolean"},
      "queueLength": {"type": "integer"},
      "lastError": {"type": ["string", "null"]},
      "lastAnswer": {"type": ["string", "null"], "description": "when the printer last answered anything (null: not since the start)"},
      "problem": {"oneOf": [{"type": "null"}, {"type": "object", "required": ["en", "pl"],
        "description": "what the printer's state means to an operator, and what to do",
        "properties": {"en": {"type": "string"}, "pl": {"type": "string"}}}]},
      "hold": {"oneOf": [{"type": "null"}, {"type": "object", "required": ["reason", "since"],
        "description": "held at the start: its counts were ahead of the journal's; its jobs wait until POST /v1/printers/{id}/release",
        "properties": {"reason": {"type": "object", "properties": {"en": {"type": "string"}, "pl": {"type": "string"}}},
                       "since": {"type": "string"}}}]},
      "type": {"type": "string", "description": "GET /v1/printers/{id} only: what the printer says it is"},
      "version": {"type": "string", "description": "GET /v1/printers/{id} only"},
      "clock": {"type": "string", "description": "GET /v1/printers/{id} only: the printer's clock"},
      "href": {"type": "string"}
    }
  },
  "PrinterList": {
    "type": "object",
    "required": ["printers"],
    "properties": {"printers": {"type": "array", "items": {"$ref": "#/components/schemas/Printer"}}}
  },
  "Port": {
    "type": "object",
    "required": ["device", "byId", "baud", "status"],
    "properties": {
      "device": {"type": "string"},
      "byId": {"type": "string", "description": "the device's /dev/serial/by-id name, which stays the same whatever port the adapter is plugged into (the name to give a printer on a USB adapter); empty when it has none"},
      "baud": {"type": "integer", "description": "the speed a printer answered at; 0: nothing answered"},
      "status": {"type": "string"}
    }
  },
  "PortList": {
    "type": "object",
    "required": ["ports"],
    "properties": {"ports": {"type": "array", "items": {"$ref": "#/components/schemas/Port"}},
                   "scanned": {"$ref": "#/components/schemas/Time"},
                   "note": {"type": "string", "description": "before any scan: how to make one"}}
  },
  "Health": {
    "type": "object",
    "required": ["status"],
    "properties": {"status": {"type": "string"}}
  },
  "Amount": {"type": "string", "maxLength": 10, "pattern": "^[0-9]{0,8}(\\.[0-9]{0,2})?$",
             "description": "a decimal amount: at most 8 digits before the point and 2 after"},
  "Quantity": {"type": "string", "minLength": 1, "maxLength": 16,
               "description": "a quantity: at most 10 digits before the point and 10 after (a unit may follow)"},
  "PrintedText": {"type": "string", "maxLength": 40, "description": "printable characters, no control character"},
  "Change": {
    "type": "object",
    "additionalProperties": false,
    "required": ["kind", "value"],
    "properties": {
      "kind": {"type": "string", "enum": ["percent", "amount"]},
      "value": {"$ref": "#/components/schemas/Amount"}
    }
  },
  "ReceiptLine": {
    "type": "object",
    "additionalProperties": false,
    "required": ["name", "quantity", "vat", "price"],
    "properties": {
      "name": {"$ref": "#/components/schemas/PrintedText"},
      "quantity": {"$ref": "#/components/schemas/Quantity"},
      "vat": {"type": "string", "enum": ["A", "B", "C", "D", "E", "F", "G"]},
      "price": {"$ref": "#/components/schemas/Amount"},
      "discount": {"$ref": "#/components/schemas/Change"},
      "surcharge": {"$ref": "#/components/schemas/Change"}
    },
    "description": "one sale; the line's gross is quantity x price; a discount or a surcharge, not both; the same name keeps one VAT rate"
  },
  "Receipt": {
    "type": "object",
    "additionalProperties": false,
    "required": ["lines", "payments", "total"],
    "properties": {
      "lines": {"type": "array", "minItems": 1, "maxItems": 80, "items": {"$ref": "#/components/schemas/ReceiptLine"}},
      "payments": {
        "type": "object",
        "additionalProperties": false,
        "minProperties": 1,
        "description": "together at least the total; only cash gives change",
        "properties": {
          "cash": {"$ref": "#/components/schemas/Amount"},
          "card": {"$ref": "#/components/schemas/Amount"},
          "cheque": {"$ref": "#/components/schemas/Amount"},
          "voucher": {"$ref": "#/components/schemas/Amount"}
        }
      },
      "total": {"$ref": "#/components/schemas/Amount", "description": "the sum of the lines' values"},
      "footer": {"type": "array", "maxItems": 3, "items": {"$ref": "#/components/schemas/PrintedText"}},
      "cashier": {"type": "string", "minLength": 1, "maxLength": 32},
      "till": {"type": "string", "maxLength": 8}
    },
    "examples": [{
      "lines": [{"name": "Chleb", "quantity": "2", "vat": "A", "price": "3.50"},
                {"name": "Mleko", "quantity": "1", "vat": "A", "price": "2.20", "discount": {"kind": "percent", "value": "10"}}],
      "payments": {"cash": "5.00", "card": "4.00"},
      "total": "8.98",
      "footer": ["Zamowienie 1234"],
      "cashier": "Anna",
      "till": "K1"
    }]
  },
  "CashAmount": {
    "type": "object",
    "additionalProperties": false,
    "required": ["amount"],
    "properties": {"amount": {"$ref": "#/components/schemas/Amount"}},
    "examples": [{"amount": "100.00"}]
  },
  "DisplayText": {
    "type": "object",
    "additionalProperties": false,
    "required": ["text"],
    "properties": {"text": {"type": "string", "maxLength": 251}},
    "examples": [{"text": "Welcome"}]
  },
  "ClockSetting": {
    "type": "object",
    "additionalProperties": false,
    "required": ["time"],
    "properties": {"time": {"type": "string", "pattern": "^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}$",
                         "description": "the printer's local time, years 2000 to 2099"}},
    "examples": [{"time": "2026-12-24T10:00:00"}]
  },
  "RawCommand": {
    "type": "object",
    "additionalProperties": false,
    "required": ["text"],
    "properties": {
      "text": {"type": "string", "minLength": 1, "maxLength": 255, "description": "the command text; no ESC or NUL"},
      "flags": {"type": "array", "items": {"type": "string", "enum": ["checksum", "reply", "reply-checksum", "enq"]}}
    },
    "examples": [{"text": "0#c", "flags": ["checksum", "reply"]}]
  },
  "Empty": {"type": "object", "additionalProperties": false, "maxProperties": 0},
  "PortScan": {
    "type": "object",
    "additionalProperties": false,
    "properties": {"devices": {"type": "array", "minItems": 1, "maxItems": 64,
                               "items": {"type": "string", "pattern": "^/", "maxLength": 255},
                               "description": "the devices to probe; the machine's /dev/ttyS*, /dev/ttyUSB*, /dev/ttyACM* when left out"}},
    "examples": [{}, {"devices": ["/dev/ttyUSB0"]}]
  },
  "Resolution": {
    "type": "object",
    "additionalProperties": false,
    "required": ["printed"],
    "properties": {"printed": {"type": "boolean", "description": "true: it was printed (done); false: it was not (failed)"}}
  }
})JSON";

// The answers of a route that makes a job.
std::vector<Answer> jobAnswers() {
    // Describes what submitJob and answerJob do, but nothing ties them together: a status added
    // there must be added here to show in the document. Returned by value, so the test receipt can
    // append its 409 to its own copy.
    return {{200, "the job (an existing one for the same Idempotency-Key, or one that ended within Prefer: wait)", ref("Job"),
             "application/json", {"Location", "Preference-Applied"}},
            {202, "the job, accepted and queued; Location names it", ref("Job"), "application/json",
             {"Location", "Preference-Applied"}},
            {404, "no such printer", ref("Problem"), "application/problem+json"},
            {422, "the printer refused the job (printerError), or the Idempotency-Key was used with another body",
             ref("Problem"), "application/problem+json"},
            {502, "the job failed (within Prefer: wait)", ref("Problem"), "application/problem+json"},
            {503, "the printer's queue is full or the service is stopping (Retry-After)", ref("Problem"),
             "application/problem+json", {"Retry-After"}}};
}

Route jobPost(const std::string &path, const std::string &op, const std::string &summary, const std::string &schema,
              JobKind kind) {
    // The false is the open flag, so each job route needs the token when the service has one. The
    // schema's name goes only into the route's description; the handler made by jobRoute gets
    // nothing but the kind.
    return Route{"POST", path, op, summary, "jobs", postHeaders(), ref(schema), jobAnswers(), false, jobRoute(kind)};
}

// Serves both health routes. With ready false the answer does not depend on the service's state.
// With true, /readyz has already thrown if the service was stopping, so "stopping" is given only
// when the stop begins between the two looks.
Json health(Context &ctx, bool ready) {
    if (!ready) return {{"status", "ok"}};
    return {{"status", ctx.svc.stopping() ? "stopping" : "ready"}};
}

}  // namespace

// The description and schema of a header, for the OpenAPI document. The names are looked up
// exactly, capitals included.
Json responseHeader(const std::string &name) {
    static const std::map<std::string, std::pair<const char *, Json>> known = {
        {"Location", {"the job's own URL (/v1/jobs/ID)", {{"type", "string"}}}},
        {"Retry-After", {"seconds to wait before trying again", {{"type", "integer"}, {"minimum", 1}}}},
        {"WWW-Authenticate", {"Bearer realm=\"dfserve\" (with error=\"invalid_token\" for a wrong token)", {{"type", "string"}}}},
        {"Preference-Applied", {"wait=N when the request's Prefer: wait was honoured (N as capped)", {{"type", "string"}}}},
        {"ETag", {"the file's entity tag, from its content", {{"type", "string"}}}},
        {"Link", {"<URL>; rel=\"next\" (RFC 8288): the next page, as the answer's next; none on the last page",
                  {{"type", "string"}}}},
    };
    auto it = known.find(name);
    // A route that lists a header unknown here is a mistake in the table, not in a request, hence
    // logic_error. A new header needs an entry in the map above.
    if (it == known.end()) throw std::logic_error("no such response header: " + name);
    return {{"description", it->second.first}, {"schema", it->second.second}};
}

// The type is a name and not a URL to fetch: "job-not-found" becomes
// "urn:dfserve:problem:job-not-found". Clients can tell problems apart by it, so the short names
// used in the throws are part of the interface.
std::string problemType(const std::string &name) { return "urn:dfserve:problem:" + name; }

Json problemJson(const Problem &p) {
    // The extra members go in first and the four standard ones after, so an extra named type,
    // title, status or detail is overwritten. An extra that is not an object counts as none.
    Json j = p.extra.is_object() ? p.extra : Json::object();
    j["type"] = problemType(p.type);
    j["title"] = p.title;
    j["status"] = p.status;
    j["detail"] = p.detail;
    return j;
}

// Takes field names that are already escaped for a JSON pointer and only puts a slash before them:
// "devices/2" becomes the pointer "/devices/2". A name taken from the body must therefore go
// through nameOf first.
Problem invalidFields(const std::vector<FieldError> &errors) {
    Json list = Json::array();
    for (const FieldError &e : errors)
        list.push_back({{"field", e.field}, {"pointer", "/" + e.field}, {"detail", e.reason}});
    // One error is told in full in the detail, several only by their number, with the list in
    // errors. Callers throw this only with at least one error.
    std::string detail = errors.size() == 1 ? errors[0].field + ": " + errors[0].reason
                                            : std::to_string(errors.size()) + " fields are invalid; see errors";
    return Problem{400, "invalid-request", "The request has invalid fields", detail, {{"errors", list}}};
}

namespace {

// Has the same type and title as invalidFields, so a client handles both alike, but gives no
// pointer, since a header is not a place in the body.
Problem badKey(const std::string &why) {
    return Problem{400, "invalid-request", "The request has invalid fields", "Idempotency-Key: " + why,
                   {{"errors", {{{"field", "Idempotency-Key"}, {"detail", why}}}}}};
}

// RFC 8941's sf-string ("order-1", with \" and \\ as its escapes) as its
// value; false when the quote is not closed at the end or an escape is bad.
bool unquoteSfString(const std::string &s, std::string &out) {
    // The caller has seen that the text starts with a quote, so reading begins at index 1.
    out.clear();
    for (size_t i = 1; i < s.size(); ++i) {
        const char ch = s[i];
        if (ch == '\\') {
            // A backslash must be followed by a quote or another backslash. One at the very end
            // has nothing to escape and is refused as well.
            if (i + 1 >= s.size() || (s[i + 1] != '"' && s[i + 1] != '\\')) return false;
            // Steps onto the escaped character and takes it as it is, so an escaped quote does not
            // end the string.
            out += s[++i];
        } else if (ch == '"') {
            // The closing quote must be the last character: "a" is good, "a"b is not.
            return i + 1 == s.size();
        } else if (ch < 0x20 || ch > 0x7e) {
            return false;
        } else {
            out += ch;
        }
    }
    return false;  // no closing quote
}

bool tokenChar(char c) {
    // The characters of an HTTP token. The cast keeps isalnum from getting a negative value, for
    // which it is undefined.
    return std::isalnum(static_cast<unsigned char>(c)) || std::string("!#$%&'*+-.^_`|~").find(c) != std::string::npos;
}

// One header line of Prefer (RFC 7240): its preferences, each a name (in
// lower case) and its value (a token or a quoted-string, unquoted); the
// parameters after ";" are skipped. Reading stops at what cannot be read.
void preferences(const std::string &line, std::vector<std::pair<std::string, std::string>> &out) {
    // The one reading position; the three helpers below share it by reference and move it forward.
    size_t i = 0;
    auto ows = [&] {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    };
    // Takes the longest run of token characters, which may be empty. It does not report that, so
    // callers test for it where a name is needed.
    auto token = [&] {
        const size_t from = i;
        while (i < line.size() && tokenChar(line[i])) ++i;
        return line.substr(from, i - from);
    };
    // Reads a quoted string or a token. It is false only when a quote is not closed; a value left
    // empty after the equals sign is accepted.
    auto word = [&](std::string &value) {
        if (i < line.size() && line[i] == '"') {
            ++i;
            while (i < line.size() && line[i] != '"') {
                // Skips the backslash and takes the next character as it stands, so an escaped
                // quote does not end the value.
                if (line[i] == '\\' && i + 1 < line.size()) ++i;
                value += line[i++];
            }
            if (i >= line.size()) return false;
            ++i;
            return true;
        }
        value = token();
        return true;
    };
    while (i < line.size()) {
        ows();
        // Empty list members are allowed, so ", ,wait=5" still gives the wait.
        if (i < line.size() && line[i] == ',') {
            ++i;
            continue;
        }
        std::string name = token();
        // No name means a character that cannot start one, or only spaces up to the end. Stopping
        // here also keeps the loop from standing still, as token() has not moved.
        if (name.empty()) return;
        // Names match in any case, so Wait=5 is stored as wait and found by preferredWait.
        for (char &c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value;
        ows();
        if (i < line.size() && line[i] == '=') {
            ++i;
            ows();
            // An unclosed quote drops this preference and the rest of the line; those already
            // added stay.
            if (!word(value)) return;
        }
        // "respond-async, Wait=10; x=1" adds ("respond-async", "") and then ("wait", "10"); the
        // x=1 is passed over below.
        out.emplace_back(name, value);
        // the preference's parameters: "; name[=word]" each
        for (;;) {
            ows();
            if (i >= line.size() || line[i] != ';') break;
            ++i;
            ows();
            // The result is dropped and may be empty, so ";;" does no harm. Parameters are read
            // only to find where the next preference begins.
            token();
            ows();
            if (i < line.size() && line[i] == '=') {
                ++i;
                ows();
                // The value must be read properly even though it is thrown away: a comma inside
                // quotes would otherwise look like the end of the preference.
                std::string ignored;
                if (!word(ignored)) return;
            }
        }
        ows();
        // After a preference only a comma or the end may follow. Anything else stops the reading,
        // with the preference just read kept.
        if (i < line.size() && line[i] != ',') return;
    }
}

}  // namespace

std::string idempotencyKey(const Request &req) {
    // No header gives an empty key. It cannot be mistaken for a key that was sent, since an empty
    // one is refused below.
    if (!req.has_header("Idempotency-Key")) return std::string();
    // With two keys it would be unclear which job is meant, so neither is taken.
    if (req.get_header_value_count("Idempotency-Key") != 1) throw badKey("given more than once");
    const std::string sent = req.get_header_value("Idempotency-Key");
    std::string key = sent;
    // a structured-field string stands for its value: "order-1" is order-1
    if (!sent.empty() && sent[0] == '"' && !unquoteSfString(sent, key))
        throw badKey("a quoted key (RFC 8941 string) whose quote is not closed or whose escape is not \\\" or \\\\");
    // Measured on the value after unquoting, so the quotes and escape characters do not count
    // towards the 128. An empty value, sent bare or as two quotes, fails too.
    bool good = !key.empty() && key.size() <= 128;
    // From 0x21 to 0x7e, so spaces are out, also those a quoted string let through.
    for (char ch : key)
        if (ch < 0x21 || ch > 0x7e) good = false;
    if (!good) throw badKey("not 1 to 128 visible ASCII characters");
    return key;
}

// A preference that cannot be read is ignored, as preferences may be.
int preferredWait(const Request &req, int cap) {
    std::vector<std::pair<std::string, std::string>> prefs;
    // Prefer may come on several lines; all of them are read into one list.
    auto range = req.headers.equal_range("Prefer");
    for (auto it = range.first; it != range.second; ++it) preferences(it->second, prefs);
    // The first wait decides, even when it cannot be used: "wait=5, wait=10" gives 5, and "wait=x,
    // wait=10" gives 0, no wait. With a cap of 60, wait=120 gives 60. More than 6 digits count as
    // unreadable and not as a very long wait.
    for (const auto &p : prefs)
        if (p.first == "wait") return digits(p.second, 6) ? std::min(std::stoi(p.second), cap) : 0;
    return 0;
}

// Collects all the errors in the body of a resolve and returns them without throwing; an empty
// list means that printed is there and is a boolean. The handler relies on that when it reads the
// value.
std::vector<FieldError> resolutionErrors(const Json &body) {
    std::vector<FieldError> errors;
    // Expects an object, since key() works on the members of an object only. The name comes from
    // the client, so it is escaped before it becomes a field.
    for (auto it = body.begin(); it != body.end(); ++it)
        if (it.key() != "printed") errors.push_back({nameOf(it.key()), "unknown field"});
    // Strictly true or false: the text "true" or the number 1 is refused and not converted,
    // because the answer settles whether a receipt counts as printed.
    if (!body.contains("printed")) errors.push_back({"printed", "missing (true or false)"});
    else if (!body["printed"].is_boolean()) errors.push_back({"printed", "not true or false"});
    return errors;
}

// kComponents is parsed on the first call only. Each call returns a copy, so a caller may index it
// with [], which inserts what it does not find, and leave the original as it was.
Json schemaComponents() {
    static const Json c = Json::parse(kComponents);
    return c;
}

// Each entry is filled by position: method, path, operationId, summary, tag, parameters, body
// schema, answers, open flag, handler. A null body schema means that the route takes none. The
// handlers answer by filling c.res, by parking the call or by throwing a Problem. What the entries
// say is also what openApiDocument prints, so handler and description have to change together.
std::vector<Route> routeTable(const Settings &s) {
    const std::string problem = "application/problem+json";
    std::vector<Route> t;

    // ---- printers ----
    t.push_back({"GET", "/v1/printers", "listPrinters", "Every printer with its state and queue", "printers", {}, nullptr,
                 {{200, "the printers", ref("PrinterList")}}, false, [](Context &ctx, Call &c) {
                     Json list = Json::array();
                     // Without the detail; the schema promises type, version and clock for the
                     // single printer only.
                     for (const PrinterInfo &p : ctx.svc.printers()) list.push_back(printerJson(p, false));
                     sendJson(c, 200, {{"printers", list}});
                 }});
    t.push_back({"GET", "/v1/printers/{id}", "getPrinter", "One printer, with what it says of itself (type, version, clock)",
                 "printers", {}, nullptr,
                 {{200, "the printer", ref("Printer")}, {404, "no such printer", ref("Problem"), problem}}, false,
                 [](Context &ctx, Call &c) {
                     // true asks for the printer's details, which printerJson then puts into the
                     // answer.
                     auto p = ctx.svc.printer(c.param("id"), true);
                     if (!p) throw noPrinter(c.param("id"));
                     sendJson(c, 200, printerJson(*p, true));
                 }});

    // ---- jobs made on a printer ----
    t.push_back(jobPost("/v1/printers/{id}/receipts", "printReceipt", "Print a receipt", "Receipt", JobKind::Receipt));
    // The schema Empty requires nothing, so the document says that the body may be left out here,
    // as it does for cancel.
    t.push_back(jobPost("/v1/printers/{id}/daily-report", "printDailyReport", "Print the daily (fiscal) report", "Empty",
                        JobKind::DailyReport));
    t.push_back(jobPost("/v1/printers/{id}/cash-in", "cashIn", "Record cash put into the drawer", "CashAmount", JobKind::CashIn));
    t.push_back(jobPost("/v1/printers/{id}/cash-out", "cashOut", "Record cash taken from the drawer", "CashAmount",
                        JobKind::CashOut));
    t.push_back(jobPost("/v1/printers/{id}/display", "showOnDisplay", "Show a text on the customer display", "DisplayText",
                        JobKind::Display));
    t.push_back(jobPost("/v1/printers/{id}/clock", "setClock", "Set the printer's clock", "ClockSetting", JobKind::SetClock));
    t.push_back(jobPost("/v1/printers/{id}/cancel", "cancelReceipt", "Cancel the receipt the printer holds open", "Empty",
                        JobKind::Cancel));
    // Without the setting the route is not in the table at all, so it is neither offered nor shown
    // in the OpenAPI document.
    if (s.allowRaw)
        t.push_back(jobPost("/v1/printers/{id}/raw", "sendRaw", "Send a raw command sequence (only with --allow-raw)",
                            "RawCommand", JobKind::Raw));
    {
        std::vector<Answer> a = jobAnswers();
        a.push_back({409, "the printer is not a simulated one (sim:)", ref("Problem"), problem});
        t.push_back({"POST", "/v1/printers/{id}/test-receipt", "printTestReceipt",
                     "Print a fixed test receipt on a simulated printer (sim: devices only)", "jobs", postHeaders(),
                     ref("Empty"), a, false, [](Context &ctx, Call &c) {
                         // A client that sends a receipt here is told so and not given a print of
                         // something else. Only the first member is named in the error.
                         if (!c.body.empty())
                             throw invalidFields({{nameOf(c.body.begin().key()), "unknown field (the test receipt takes none)"}});
                         // Looked up for its device. An unknown printer has to be ruled out first,
                         // since the next test reads the device.
                         auto p = ctx.svc.printer(c.param("id"), false);
                         if (!p) throw noPrinter(c.param("id"));
                         // The test that keeps the fixed receipt off a fiscal printer, so it must
                         // come before submitJob. The page shows its button only for sim: devices,
                         // but a request need not come from the page. A device name shorter than
                         // four characters does not match either.
                         if (p->device.compare(0, 4, "sim:") != 0)
                             throw Problem{409, "not-simulated", "Not a simulated printer",
                                           "test receipts go to simulated printers (sim:) only; '" + p->id + "' is " +
                                               p->device};
                         // From here on it is an ordinary receipt job: the key, the wait and the
                         // answers are those of the receipts route.
                         submitJob(ctx, c, JobKind::Receipt, testReceipt());
                     }});
    }

    // ---- jobs ----
    t.push_back({"GET", "/v1/jobs", "listJobs",
                 "The jobs, newest first, a page at a time (next names the following page); by printer, state, kind, "
                 "Idempotency-Key or time of creation",
                 "jobs",
                 {{"printer", "query", "only this printer's", {{"type", "string"}, {"pattern", "^[A-Za-z0-9_-]{1,32}$"}}},
                  {"state", "query", "only jobs in this state",
                   {{"type", "string"}, {"enum", {"queued", "running", "done", "failed", "unknown", "withdrawn"}}}},
                  {"kind", "query", "only jobs of this kind",
                   {{"type", "string"},
                    {"enum", {"receipt", "daily-report", "cash-in", "cash-out", "display", "set-clock", "cancel", "raw"}}}},
                  {"key", "query",
                   "the job of this Idempotency-Key (as it stands or quoted, as the header takes it): finds a job "
                   "without sending its body again",
                   {{"type", "string"}, {"minLength", 1}, {"maxLength", 258}}},
                  {"since", "query", "only jobs created at or after this time (RFC 3339: 2026-12-24T09:00:00Z)",
                   {{"type", "string"}, {"format", "date-time"}}},
                  {"until", "query", "only jobs created before this time (RFC 3339)",
                   {{"type", "string"}, {"format", "date-time"}}},
                  {"cursor", "query", "the page after this one: the value a previous answer's next carries",
                   {{"type", "string"}, {"pattern", std::string("^") + kIdPattern + "$"}}},
                  {"limit", "query", "at most this many (1 to 1000, 50 when not given)",
                   {{"type", "integer"}, {"minimum", 1}, {"maximum", 1000}, {"default", 50}}}},
                 nullptr,
                 {{200, "the jobs", ref("JobList"), "application/json", {"Link"}},
                  {400, "a parameter is invalid", ref("Problem"), problem}},
                 false, [](Context &ctx, Call &c) {
                     // The parameters are checked one after another and the errors gathered, so
                     // one answer names all of them. No jobs are read until the list is known to
                     // be empty.
                     std::vector<FieldError> errors;
                     JobQuery q;
                     q.printer = c.req.get_param_value("printer");
                     // Tested with has_param, so "?printer=" with nothing after it is checked as
                     // well and not taken as left out.
                     if (c.req.has_param("printer") && !validPrinterId(q.printer))
                         errors.push_back({"printer", "not a printer id (1 to 32 of A-Z a-z 0-9 _ -)"});
                     if (c.req.has_param("state")) {
                         // An unknown name gives no state, which is reported here; without that
                         // the filter would silently be dropped and all jobs listed. The kind
                         // below works the same way.
                         q.state = stateFromName(c.req.get_param_value("state"));
                         if (!q.state) errors.push_back({"state", "not one of queued running done failed unknown withdrawn"});
                     }
                     if (c.req.has_param("kind")) {
                         q.kind = kindFromName(c.req.get_param_value("kind"));
                         if (!q.kind)
                             errors.push_back(
                                 {"kind", "not one of receipt daily-report cash-in cash-out display set-clock cancel raw"});
                     }
                     if (c.req.has_param("key")) {
                         // the key as the header would take it: quoted or not
                         Request asHeader;
                         // Puts the value into a request made up for the purpose, so that one
                         // function decides what a key is and the query finds exactly the key the
                         // header would have set. Its Problem speaks of the header, so it is
                         // caught and reported as the field key.
                         asHeader.headers.emplace("Idempotency-Key", c.req.get_param_value("key"));
                         try {
                             q.key = idempotencyKey(asHeader);
                         } catch (const Problem &) {
                             errors.push_back({"key", "not an Idempotency-Key (1 to 128 visible ASCII characters)"});
                         }
                     }
                     // The two bounds are read alike but mean different things: since includes its
                     // moment, until does not, so the end of one span can be the start of the next
                     // with no job listed twice.
                     for (const char *name : {"since", "until"}) {
                         if (!c.req.has_param(name)) continue;
                         std::optional<int64_t> ms = rfc3339Ms(c.req.get_param_value(name));
                         if (!ms) errors.push_back({name, "not an RFC 3339 time (2026-12-24T09:00:00Z)"});
                         (std::string(name) == "since" ? q.sinceMs : q.untilMs) = ms;
                     }
                     if (c.req.has_param("cursor")) {
                         // The cursor is the id of the last job of the page before. The characters
                         // are checked before the journal is asked, and || keeps a malformed value
                         // from getting there.
                         q.before = c.req.get_param_value("cursor");
                         if (!std::all_of(q.before.begin(), q.before.end(),
                                          [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == '-'; }) ||
                             q.before.empty() || !ctx.svc.job(q.before))
                             errors.push_back({"cursor", "not a cursor this service gave (the job it names is not in the journal)"});
                     }
                     if (c.req.has_param("limit")) {
                         const std::string l = c.req.get_param_value("limit");
                         // digits comes first, so stoi sees 1 to 4 digits and cannot throw. 4
                         // digits are enough for 1000, and the range test refuses 0 and 1001 to
                         // 9999.
                         if (!digits(l, 4) || std::stoi(l) < 1 || std::stoi(l) > 1000)
                             errors.push_back({"limit", "not a whole number 1 to 1000"});
                         else q.limit = static_cast<size_t>(std::stoi(l));
                     }
                     if (!errors.empty()) throw invalidFields(errors);
                     const size_t limit = q.limit;
                     // With a limit of 50 the service is asked for 51. If 51 come, 50 are listed
                     // and a next page exists; if 50 or fewer come, this is the last page and no
                     // second count is needed.
                     q.limit = limit + 1;  // one more: whether a next page is there
                     std::vector<Job> found = ctx.svc.jobs(q);
                     Json list = Json::array();
                     // Stops at the limit, so the extra job is not shown here; it opens the next
                     // page.
                     for (size_t i = 0; i < found.size() && i < limit; ++i) list.push_back(jobJson(found[i]));
                     // Stays null on the last page, which the schema requires to be said and not
                     // left out.
                     Json next = nullptr;
                     if (found.size() > limit) {
                         // the same query, from the last job of this page on
                         std::string query;
                         // The cursor of this request is dropped, as the new one replaces it.
                         // Names and values are encoded again because the request holds them
                         // decoded. "?limit=2" leads to "/v1/jobs?limit=2&cursor=ID", with the id
                         // of the last job listed.
                         for (const auto &kv : c.req.params)
                             if (kv.first != "cursor") query += encodeUrl(kv.first) + "=" + encodeUrl(kv.second) + "&";
                         next = "/v1/jobs?" + query + "cursor=" + found[limit - 1].id;
                         // The same URL as in the body, for clients that follow headers.
                         c.res.set_header("Link", "<" + next.get<std::string>() + ">; rel=\"next\"");
                     }
                     sendJson(c, 200, {{"jobs", list}, {"next", next}});
                 }});
    t.push_back({"GET", "/v1/jobs/{id}", "getJob", "One job: its state, steps and result", "jobs",
                 {{"Prefer", "header", "wait=N: answer when the job has ended, or after N seconds at most",
                   {{"type", "string"}}}},
                 nullptr,
                 {{200, "the job", ref("Job"), "application/json", {"Preference-Applied"}},
                  {404, "no such job", ref("Problem"), problem}},
                 false, [](Context &ctx, Call &c) {
                     auto j = ctx.svc.job(c.param("id"));
                     if (!j) throw noJob(c.param("id"));
                     // Answers 200 in whatever state the job is, unlike answerJob: here the
                     // question is about the job, and a failed one is a good answer to it, not a
                     // problem.
                     afterWait(ctx, c, *j, [](Call &call, const Job &now) { sendJob(call, 200, now); });
                 }});
    t.push_back({"DELETE", "/v1/jobs/{id}", "withdrawJob", "Take a queued job back", "jobs", {}, nullptr,
                 {{200, "the job, taken back", ref("Job")},
                  {404, "no such job", ref("Problem"), problem},
                  {409, "the job is no longer queued (it runs or has ended)", ref("Problem"), problem}},
                 false, [](Context &ctx, Call &c) {
                     const std::string id = c.param("id");
                     // The service decides in one call whether the job is still queued. Looking
                     // first and withdrawing afterwards would leave time for the job to start in
                     // between.
                     switch (ctx.svc.withdraw(id)) {
                     case Service::Withdrawn::NotFound:
                         throw noJob(id);
                     case Service::Withdrawn::NotQueued: {
                         // Read only to tell the client the state that stood in the way. The job
                         // may be gone by now, so both the text and the extra member allow for
                         // that.
                         auto j = ctx.svc.job(id);
                         throw Problem{409, "job-not-queued", "The job is no longer queued",
                                       "job '" + id + "' is " + (j ? stateName(j->state) : "gone") +
                                           "; only a queued job can be taken back",
                                       j ? Json{{"job", jobJson(*j)}} : Json::object()};
                     }
                     case Service::Withdrawn::Taken:
                         break;
                     }
                     // Read again, so that the answer shows the job after the change. It can have
                     // left the journal meanwhile, hence the second 404.
                     auto j = ctx.svc.job(id);
                     if (!j) throw noJob(id);
                     sendJson(c, 200, jobJson(*j));
                 }});
    t.push_back({"POST", "/v1/jobs/{id}/resolve", "resolveJob",
                 "Settle a job whose outcome is unknown: the operator says whether it was printed", "jobs", {},
                 ref("Resolution"),
                 {{200, "the job, now done (printed) or failed (not printed)", ref("Job")},
                  {404, "no such job", ref("Problem"), problem},
                  {409, "the job's outcome is not unknown", ref("Problem"), problem}},
                 false, [](Context &ctx, Call &c) {
                     // Must come before the value is read below, since get<bool> throws on
                     // anything that is not a boolean.
                     std::vector<FieldError> errors = resolutionErrors(c.body);
                     if (!errors.empty()) throw invalidFields(errors);
                     const std::string id = c.param("id");
                     // true makes the job done, false failed. Only a job in the state unknown is
                     // changed; for any other the service answers NotUnknown, so a known outcome
                     // is not overwritten by hand.
                     switch (ctx.svc.resolve(id, c.body["printed"].get<bool>())) {
                     case Service::Resolved::NotFound:
                         throw noJob(id);
                     case Service::Resolved::NotUnknown:
                         throw Problem{409, "job-not-unknown", "The job's outcome is known",
                                       "only a job in the state unknown is resolved by hand"};
                     case Service::Resolved::Done:
                         break;
                     }
                     // Read again for the same reason as after a withdrawal: the answer shows the
                     // settled state.
                     auto j = ctx.svc.job(id);
                     if (!j) throw noJob(id);
                     sendJson(c, 200, jobJson(*j));
                 }});

    // ---- the machine's ports ----
    // The scan writes to every serial port of the machine: a POST with a
    // JSON body, which a page of another site cannot send without asking
    // first; the list of the last scan is only read.
    auto portList = [](const PortScan &scan) {
        // Shared by both port routes, so that the last scan read back looks like the scan's own
        // answer. The handlers capture a copy of the lambda, since this function has returned by
        // the time they run.
        Json list = Json::array();
        for (const PortFound &p : scan.ports)
            list.push_back({{"device", p.device}, {"byId", p.byId}, {"baud", p.baud}, {"status", p.status}});
        return Json{{"ports", list}, {"scanned", isoTime(scan.atMs)}};
    };
    t.push_back({"GET", "/v1/ports", "listPorts",
                 "What the last scan of the machine's serial ports found (POST /v1/ports/scan makes one); "
                 "touches no device",
                 "printers", {}, nullptr, {{200, "the ports the last scan found; none before a scan", ref("PortList")}},
                 false, [portList](Context &ctx, Call &c) {
                     std::optional<PortScan> last = ctx.svc.lastScan();
                     // Having made no scan is not an error: the list is empty and scanned is null.
                     // A scan that found nothing has a time there, which is how a client tells the
                     // two apart.
                     if (!last)
                         return sendJson(c, 200, {{"ports", Json::array()},
                                                  {"scanned", nullptr},
                                                  {"note", "no scan yet: POST /v1/ports/scan probes the ports"}});
                     sendJson(c, 200, portList(*last));
                 }});
    t.push_back({"POST", "/v1/ports/scan", "scanPorts",
                 "Probe the machine's serial ports for printers (takes a while; the service's own printers' are left "
                 "alone): writes the status queries to each port",
                 "printers", {}, ref("PortScan"),
                 {{200, "the ports and what answered on each", ref("PortList")},
                  {409, "a scan is running already", ref("Problem"), problem}},
                 false, [portList](Context &ctx, Call &c) {
                     // the JSON media type is what a page of another site cannot send unasked
                     std::string type = c.req.get_header_value("Content-Type");
                     // Media types match in any case, so Application/JSON is taken.
                     std::transform(type.begin(), type.end(), type.begin(),
                                    [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
                     // Compares the first 16 characters, the length of "application/json", so a
                     // parameter such as "; charset=utf-8" may follow. Without the header the text
                     // is empty and the request is refused.
                     if (type.compare(0, 16, "application/json") != 0)
                         throw Problem{415, "unsupported-media-type", "The body must be JSON",
                                       "the scan takes a JSON body, {}, sent with Content-Type: application/json"};
                     std::vector<FieldError> errors;
                     std::vector<std::string> devices;
                     for (auto it = c.body.begin(); it != c.body.end(); ++it)
                         if (it.key() != "devices") errors.push_back({nameOf(it.key()), "unknown field"});
                     // Left out, devices stays empty and goes to the scan like that; by the schema
                     // the scan then takes the machine's own serial ports.
                     if (c.body.contains("devices")) {
                         const Json &d = c.body["devices"];
                         // is_array comes first, as a string or a number also has a size. An empty
                         // list is refused, so that it is not taken for the case with no list at
                         // all.
                         if (!d.is_array() || d.empty() || d.size() > 64)
                             errors.push_back({"devices", "not a list of 1 to 64 device paths"});
                         else
                             for (size_t i = 0; i < d.size(); ++i) {
                                 // Each entry must be a string, not empty, start with a slash and
                                 // have at most 255 characters. The type is tested before get,
                                 // which would throw on another one, and emptiness before [0]. A
                                 // bad third entry is reported as "devices/2".
                                 if (d[i].is_string() && !d[i].get<std::string>().empty() &&
                                     d[i].get<std::string>()[0] == '/' && d[i].get<std::string>().size() <= 255)
                                     devices.push_back(d[i]);
                                 else
                                     errors.push_back({"devices/" + std::to_string(i), "not a device path (/dev/...)"});
                             }
                     }
                     if (!errors.empty()) throw invalidFields(errors);
                     // One scan at a time. try_to_lock refuses a second request at once instead of
                     // letting it queue behind a slow scan. The lock is held until the handler
                     // ends, also by an exception. It is taken after the checks, so a bad body
                     // gets its 400 even while a scan runs.
                     std::unique_lock<std::mutex> one(ctx.scanning, std::try_to_lock);
                     if (!one.owns_lock())
                         throw Problem{409, "scan-running", "A scan is running already", "wait for its answer"};
                     sendJson(c, 200, portList(ctx.svc.scan(devices)));
                 }});
    t.push_back({"POST", "/v1/printers/{id}/release", "releasePrinter",
                 "Release a printer held at the start (its counts were ahead of the journal's): its jobs go on",
                 "printers", {}, ref("Empty"),
                 {{200, "the printer, released", ref("Printer")},
                  {404, "no such printer", ref("Problem"), problem},
                  {409, "the printer is not held", ref("Problem"), problem}},
                 false, [](Context &ctx, Call &c) {
                     // Neither a missing body nor {} has members, so both pass; any member is
                     // refused as unknown.
                     if (!c.body.empty())
                         throw invalidFields({{nameOf(c.body.begin().key()), "unknown field (the release takes none)"}});
                     const std::string id = c.param("id");
                     // As with withdraw, the service checks and changes in one call. A second
                     // release of the same printer gets 409, which tells the operator that there
                     // was nothing left to release.
                     switch (ctx.svc.release(id)) {
                     case Service::Released::NotFound: throw noPrinter(id);
                     case Service::Released::NotHeld:
                         throw Problem{409, "printer-not-held", "The printer is not held",
                                       "printer '" + id + "' is not held; only a held printer is released"};
                     case Service::Released::Done: break;
                     }
                     // Read again, so the answer shows the printer as it is after the release.
                     auto p = ctx.svc.printer(id, false);
                     if (!p) throw noPrinter(id);
                     sendJson(c, 200, printerJson(*p, false));
                 }});

    // ---- the service itself ----
    t.push_back({"GET", "/v1/openapi.json", "openApi", "This document", "service", {}, nullptr,
                 {{200, "the OpenAPI 3.1 document", {{"type", "object"}, {"required", {"openapi", "paths"}}}}}, true,
                 [](Context &ctx, Call &c) { sendJson(c, 200, ctx.openApi()); }});
    t.push_back({"GET", "/metrics", "metrics",
                 "Prometheus metrics: jobs by state, queue length and state of each printer, receipt durations",
                 "service", {}, nullptr,
                 {{200, "the metrics", {{"type", "string"}}, "text/plain; version=0.0.4"}}, false,
                 [](Context &ctx, Call &c) {
                     c.res.status = 200;
                     // Here the charset is sent too, while the table names the type without it;
                     // the OpenAPI document keeps only the part before the first semicolon.
                     c.res.set_content(ctx.metrics.text(ctx.svc), "text/plain; version=0.0.4; charset=utf-8");
                 }});
    // Tells only that requests are answered; it stays "ok" while the service stops. Open, so a
    // probe needs no token. Whether jobs are taken is the business of /readyz.
    t.push_back({"GET", "/healthz", "health", "The service answers", "service", {}, nullptr,
                 {{200, "it answers", ref("Health")}}, true,
                 [](Context &ctx, Call &c) { sendJson(c, 200, health(ctx, false)); }});
    t.push_back({"GET", "/readyz", "ready", "The service takes jobs (not stopping)", "service", {}, nullptr,
                 {{200, "it takes jobs", ref("Health")},
                  {503, "it is stopping (stopping), its journal cannot be written (journal-not-writable: a failed "
                        "commit or sync, a full disk), or the MQTT broker refused it (not-ready; detail says why)",
                   ref("Problem"), "application/problem+json"}},
                 true,
                 [](Context &ctx, Call &c) {
                     // The three reasons are tested in turn and the first one found is the answer,
                     // each with its own problem type under the same status 503.
                     if (ctx.svc.stopping())
                         throw Problem{503, "stopping", "The service is stopping",
                                       "it takes no new jobs; the receipt in progress is finished"};
                     const std::string journal = ctx.svc.journalProblem();
                     if (!journal.empty())
                         throw Problem{503, "journal-not-writable", "The journal cannot be written", journal};
                     // notReady may be unset; calling an empty function would throw. When set, it
                     // returns the reason as text, and an empty text means ready.
                     if (ctx.settings.notReady) {
                         const std::string why = ctx.settings.notReady();
                         if (!why.empty()) throw Problem{503, "not-ready", "The service is not ready", why};
                     }
                     sendJson(c, 200, health(ctx, true));
                 }});

    // ---- the page ----
    // The page's files may be kept by a browser: each has an ETag from its
    // content, asked again each time (no-cache) and answered 304 while the same.
    auto page = [](const char *body, const char *type) {
        // Computed once for each file while the table is built, since the content is fixed in the
        // program. The tag is the first 32 of the 64 hex digits, with the quotes that an ETag has
        // and that etagMatches compares.
        const std::string etag = "\"" + sha256Hex(body).substr(0, 32) + "\"";
        // body and type are kept as pointers, not copies, so they must point to text that lives as
        // long as the table, as the page constants and the literals do.
        return [body, type, etag](Context &, Call &c) {
            // Everything is forbidden first and then allowed one by one: script, style and
            // requests from the service itself, images also as data:, which the page's icon link
            // uses. An inline script or an address elsewhere would be blocked. frame-ancestors
            // keeps the page out of other sites' frames.
            c.res.set_header("Content-Security-Policy",
                             "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
                             "img-src 'self' data:; frame-ancestors 'none'; base-uri 'none'; form-action 'none'");
            c.res.set_header("ETag", etag);
            // no-cache lets a browser keep the file but makes it ask before each use, so a new
            // version of the service is seen at once.
            c.res.set_header("Cache-Control", "no-cache");
            // Without the request header the value is empty and nothing matches. The headers were
            // set above, so the 304 carries the ETag as well, but no body.
            if (etagMatches(c.req.get_header_value("If-None-Match"), etag)) {
                c.res.status = 304;
                return;
            }
            c.res.status = 200;
            c.res.set_content(body, type);
        };
    };
    // Open, like the script and the style: a browser loads a page without the token, and the
    // script then asks for it when the API answers 401. The data itself comes from routes that are
    // not open.
    t.push_back({"GET", "/", "page", "The page: printers, their queues and the latest jobs, updating by itself", "page", {},
                 nullptr, {{200, "the page", {{"type", "string"}}, "text/html", {"ETag"}}, {304, "not changed since the ETag given in If-None-Match", nullptr, "", {"ETag"}}}, true,
                 page(kPageHtml, "text/html; charset=utf-8")});
    t.push_back({"GET", "/app.js", "pageScript", "The page's script", "page", {}, nullptr,
                 {{200, "the script", {{"type", "string"}}, "text/javascript", {"ETag"}}, {304, "not changed since the ETag given in If-None-Match", nullptr, "", {"ETag"}}}, true,
                 page(kPageScript, "text/javascript; charset=utf-8")});
    t.push_back({"GET", "/app.css", "pageStyle", "The page's style", "page", {}, nullptr,
                 {{200, "the style", {{"type", "string"}}, "text/css", {"ETag"}}, {304, "not changed since the ETag given in If-None-Match", nullptr, "", {"ETag"}}}, true, page(kPageStyle, "text/css; charset=utf-8")});
    return t;
}

// The answers a route can give on top of its own, worked out from its fields so that the table
// need not repeat them. Where a route describes a status itself, its own words stand.
std::vector<Answer> commonAnswers(const Route &r, const Settings &s) {
    const std::string problem = "application/problem+json";
    std::vector<Answer> a;
    // The statuses the route lists already. GET /v1/jobs has its own 400, so the general one is
    // not added for it.
    std::set<int> own;
    for (const Answer &x : r.answers) own.insert(x.status);
    auto add = [&](int status, const std::string &why) {
        if (!own.count(status)) a.push_back({status, why, ref("Problem"), problem});
    };
    bool queried = false;
    // Path parameters do not count here, and neither does a Prefer header, since a preference that
    // cannot be read is ignored. GET /v1/printers/{id} therefore gets no 400.
    for (const Param &p : r.params) queried |= p.in == "query";
    bool keyed = false;
    for (const Param &p : r.params) keyed |= p.name == "Idempotency-Key";
    if (!r.body.is_null() || queried || keyed) add(400, "a field is invalid: errors names each");
    // Written out and not through add, because this answer also names a header. It is listed even
    // when the service has no token, with a text that says so.
    if (!r.open && !own.count(401))
        a.push_back({401,
                     s.token.empty() ? "no token, or not the service's (only when the service has a token; this one has none)"
                                     : "no token, or not the service's",
                     ref("Problem"), problem, {"WWW-Authenticate"}});
    add(403, "the request's Origin (or, without a token, its Host) is not allowed");
    // Size and media type matter only where a body is taken. The limit in the text is the
    // service's own setting, so the document shows the number in force.
    if (!r.body.is_null()) {
        add(413, "the body is larger than " + std::to_string(s.maxBody) + " bytes");
        add(415, "the body is not application/json");
    }
    add(500, "the service failed to answer");
    return a;
}

}  // namespace dfserve::http
