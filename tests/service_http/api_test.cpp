// The JSON API of dfserve, the binary on a simulated printer: each route,
// its answers and its errors.
#include "fixture.h"

#ifdef DFSERVE_BIN

#include <gmock/gmock.h>

#include <ctime>
#include <functional>
#include <regex>
#include <sstream>

namespace dfserve_test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

// The receipts route of p1, the one printer that the service lists in these tests.
const std::string kReceipts = "/v1/printers/p1/receipts";

// Now, a second ago, as RFC 3339 (UTC).
std::string isoNow() {
    // A second is taken off and the fraction is dropped, so the result lies before whatever is
    // created after the call: at 12:00:05.7 it gives 12:00:04Z, and a job made at 12:00:05.8 is
    // later than that.
    std::time_t t = std::time(nullptr) - 1;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char out[32];
    std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return out;
}

size_t count(const std::string &text, const std::string &word) {
    size_t n = 0;
    // The search goes on one character after the last hit, so overlapping hits count too: "aa" is
    // found twice in "aaa".
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
    return n;
}

TEST_F(service_http, PrintersAreListedAndEachCanBeAsked) {
    start();
    Reply all = svc->get("/v1/printers");
    ASSERT_EQ(200, all.status) << all.body;
    EXPECT_EQ("application/json", all.contentType);
    // Asserted before the list is indexed; the lines below read its first element.
    ASSERT_EQ(1u, all.json["printers"].size());
    EXPECT_EQ("p1", all.json["printers"][0]["id"]);
    EXPECT_EQ(sim->device(), all.json["printers"][0]["device"]);
    EXPECT_EQ(9600, all.json["printers"][0]["baud"]);

    Reply one = svc->get("/v1/printers/p1");
    ASSERT_EQ(200, one.status) << one.body;
    EXPECT_EQ("p1", one.json["id"]);
    EXPECT_EQ("/v1/printers/p1", one.json["href"]);
    EXPECT_EQ("online", one.json["state"]);
    EXPECT_TRUE(one.json["lastAnswer"].is_string()) << one.body;
    EXPECT_TRUE(one.json["problem"].is_null()) << one.body;

    EXPECT_TRUE(isProblem(svc->get("/v1/printers/p9"), 404, "printer-not-found"));
}

TEST_F(service_http, AReceiptIsAcceptedAtOnceAndThenPrinted) {
    start();
    // No Prefer header, so the answer is 202 without waiting for the paper. The printing goes on
    // meanwhile, which is why the state may already be any of the three accepted below.
    Reply r = svc->post(kReceipts, sampleReceipt());
    ASSERT_EQ(202, r.status) << r.body;
    const std::string id = r.json["id"];
    EXPECT_EQ("/v1/jobs/" + id, r.header("Location"));
    EXPECT_EQ("/v1/jobs/" + id, r.json["href"]);
    EXPECT_EQ("receipt", r.json["kind"]);
    EXPECT_THAT((std::vector<std::string>{"queued", "running", "done"}), Contains(r.json["state"].get<std::string>()));

    Json job = ended(id);
    // The paper is read only once the job is known to be done; before that the lines might not be
    // on it yet.
    ASSERT_EQ("done", job["state"]) << job.dump();
    EXPECT_EQ(0, job["result"]["code"]);
    EXPECT_FALSE(job["steps"].empty());
    EXPECT_THAT(sim->paper(), HasSubstr("Chleb"));
    EXPECT_THAT(sim->paper(), HasSubstr("Mleko"));
}

TEST_F(service_http, PreferWaitAnswersWithTheResultOnceTheJobEnded) {
    start();
    // The wait stands second in a list of preferences and still has to be found. The job ends
    // within the 30 seconds, so the status is 200 instead of 202.
    Reply r = svc->post(kReceipts, sampleReceipt(), {{"Prefer", "respond-async, wait=30"}});
    ASSERT_EQ(200, r.status) << r.body;
    EXPECT_EQ("done", r.json["state"]);
    EXPECT_FALSE(r.json["ended"].is_null());
    EXPECT_EQ("/v1/jobs/" + r.json["id"].get<std::string>(), r.header("Location"));
}

TEST_F(service_http, PreferWaitAnswers202WhenTheJobHasNotEndedInTime) {
    start();
    // Silenced before the post, so that the job cannot end within the one second of wait=1. The
    // request then comes back with 202 and a job still open, not with an error.
    sim->setSilent(true);
    Reply r = svc->post("/v1/printers/p1/display", {{"text", "Hello"}}, {{"Prefer", "wait=1"}});
    ASSERT_EQ(202, r.status) << r.body;
    EXPECT_THAT((std::vector<std::string>{"queued", "running"}), Contains(r.json["state"].get<std::string>()));
}

// The local time an hour from now, as the clock route takes it.
std::string hourFromNow() {
    // The hour is added to the count of seconds before the conversion, so the date follows by
    // itself: 23:30 becomes 00:30 of the next day. The text carries no zone, as it is local time.
    time_t t = time(nullptr) + 3600;
    struct tm tm;
    localtime_r(&t, &tm);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    return text;
}

// Every route that makes a job: the job of its kind, carried out on the printer.
TEST_F(service_http, EveryJobRouteMakesItsKindOfJob) {
    start();
    // The cases run in this order on one printer: 10.00 is paid in before 5.00 is paid out, so the
    // drawer holds enough for the cash out.
    struct Case {
        std::string route;
        Json body;
        // Not always the word of the route: "clock" makes a "set-clock" job and "receipts" a
        // "receipt".
        std::string kind;
    } cases[] = {
        {"daily-report", Json::object(), "daily-report"},
        {"cash-in", {{"amount", "10.00"}}, "cash-in"},
        {"cash-out", {{"amount", "5.00"}}, "cash-out"},
        {"display", {{"text", "Hello"}}, "display"},
        // the printer takes no clock earlier than its own: an hour from now
        {"clock", {{"time", hourFromNow()}}, "set-clock"},
        {"cancel", Json::object(), "cancel"},
        {"receipts", sampleReceipt(), "receipt"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.route);
        // Waiting for each job before the next is posted keeps the jobs from piling up, and lets
        // the state be checked in the same answer.
        Reply r = svc->post("/v1/printers/p1/" + c.route, c.body, {{"Prefer", "wait=30"}});
        ASSERT_EQ(200, r.status) << r.body;
        EXPECT_EQ(c.kind, r.json["kind"]);
        EXPECT_EQ("done", r.json["state"]);
    }
    // Read after all cases: the clock, cancel and receipt jobs that followed must have left the
    // text on the display.
    EXPECT_EQ("Hello", sim->display());
}

TEST_F(service_http, AnEmptyBodyIsTheEmptyObject) {
    start();
    // The content type would be refused with 415 if there were a body to read; with an empty one
    // it does not matter.
    Reply r = svc->call("POST", "/v1/printers/p1/daily-report", "", {{"Prefer", "wait=30"}}, "text/plain");
    ASSERT_EQ(200, r.status) << r.body;
    EXPECT_EQ("daily-report", r.json["kind"]);
}

TEST_F(service_http, ThePrintersRefusalIsAProblemWithItsErrorNumber) {
    start();
    // Set before the post, so the job itself is accepted and then fails on the printer. The
    // waiting request reports that as 422, with the failed job inside the problem.
    sim->failAlways("$d", 3);
    Reply r = svc->post("/v1/printers/p1/display", {{"text", "Hello"}}, {{"Prefer", "wait=30"}});
    ASSERT_TRUE(isProblem(r, 422, "printer-refused"));
    EXPECT_EQ(3, r.json["printerError"]);
    // The service's code and the printer's own number are separate fields: -10 here, 3 in
    // printerError.
    EXPECT_EQ(-10, r.json["code"]);
    EXPECT_THAT(r.json["detail"].get<std::string>(), HasSubstr("3"));
    ASSERT_TRUE(r.json.contains("job"));
    EXPECT_EQ("failed", r.json["job"]["state"]);
    EXPECT_EQ(3, r.json["job"]["result"]["printerError"]);
    // a printer without a table of its error numbers: the number, said so
    EXPECT_EQ("Printer p1 refused the display text (printer error 3 (no text for it)): nothing was printed; correct "
              "it and send it again",
              r.json["job"]["operator"]["en"]);
    EXPECT_EQ("/v1/jobs/" + r.json["job"]["id"].get<std::string>(), r.header("Location"));
}

TEST_F(service_http, RawCommandsOnlyWithAllowRaw) {
    start();
    // Without the flag the route does not exist at all, so the answer is the plain 404 of an
    // unknown path.
    EXPECT_TRUE(isProblem(svc->post("/v1/printers/p1/raw", {{"text", "0#c"}}), 404, "not-found"));

    start({"--allow-raw"});
    // The inner braces make a JSON list of one flag. With "reply" set, the printer's answer comes
    // back in the result, which is checked below.
    Reply r = svc->post("/v1/printers/p1/raw", {{"text", "0#c"}, {"flags", {"reply"}}}, {{"Prefer", "wait=30"}});
    ASSERT_EQ(200, r.status) << r.body;
    EXPECT_EQ("raw", r.json["kind"]);
    EXPECT_EQ("done", r.json["state"]);
    EXPECT_FALSE(r.json["result"].value("reply", "").empty()) << r.body;
    EXPECT_THAT(sim->texts(), Contains("0#c"));
}

TEST_F(service_http, TheSameIdempotencyKeyIsTheSameJob) {
    start();
    const httplib::Headers key{{"Idempotency-Key", "order-1234"}};
    Reply first = svc->post(kReceipts, sampleReceipt(), key);
    ASSERT_EQ(202, first.status) << first.body;
    const std::string id = first.json["id"];

    Reply again = svc->post(kReceipts, sampleReceipt(), key);
    // Either status is right: 202 while the first job is still under way, 200 if it has ended by
    // now. The id is what must not change.
    ASSERT_TRUE(again.status == 200 || again.status == 202) << again.body;
    EXPECT_EQ(id, again.json["id"]);
    EXPECT_EQ("order-1234", again.json["key"]);

    // The key stays and the body changes, so the service can neither return the old job nor make a
    // new one; it refuses with 422.
    Json other = sampleReceipt();
    other["cashier"] = "Ewa";
    EXPECT_TRUE(isProblem(svc->post(kReceipts, other, key), 422, "idempotency-key-reused"));

    ASSERT_EQ("done", ended(id)["state"]);
    // A repeat after the end gives the finished job back at once, with 200 and no Prefer header.
    Reply late = svc->post(kReceipts, sampleReceipt(), key);
    ASSERT_EQ(200, late.status) << late.body;
    EXPECT_EQ(id, late.json["id"]);
    EXPECT_EQ("done", late.json["state"]);
    // Three posts of the same receipt under one key have printed it once. The count has to be
    // taken before the post below, which prints the same goods again.
    EXPECT_EQ(1u, count(sim->paper(), "Chleb")) << sim->paper();

    // The same body under another key is another job: the key decides, not the content.
    Reply another = svc->post(kReceipts, sampleReceipt(), {{"Idempotency-Key", "order-1235"}});
    ASSERT_EQ(202, another.status);
    EXPECT_NE(id, another.json["id"]);
}

TEST_F(service_http, AnIdempotencyKeyOutOfShapeIsRefused) {
    start();
    // One character too long, a space inside, and bytes outside ASCII.
    for (const std::string &key : {std::string(129, 'k'), std::string("two words"), std::string("\xc5\x82")}) {
        SCOPED_TRACE(key);
        Reply r = svc->post(kReceipts, sampleReceipt(), {{"Idempotency-Key", key}});
        ASSERT_TRUE(isProblem(r, 400, "invalid-request"));
        EXPECT_THAT(fieldsOf(r), Contains("Idempotency-Key"));
    }
    // The bound belongs to the allowed range: 128 characters pass, 129 were refused above.
    EXPECT_EQ(202, svc->post(kReceipts, sampleReceipt(), {{"Idempotency-Key", std::string(128, 'k')}}).status);
}

// A body that the core refuses names each bad field.
TEST_F(service_http, EveryBadFieldIsNamed) {
    start();
    // Each call starts from a new sample receipt, so the change of one case does not leak into the
    // next.
    auto receiptWith = [](const std::function<void(Json &)> &change) {
        Json r = sampleReceipt();
        change(r);
        return r;
    };
    Json manyLines = sampleReceipt();
    manyLines["lines"] = Json::array();
    // Each of the 81 lines is in order by itself; only their number is wrong, so the error names
    // "lines" and not one line by its index.
    for (int i = 0; i < 81; ++i) manyLines["lines"].push_back({{"name", "Bulka"}, {"quantity", "1"}, {"vat", "A"}, {"price", "0.50"}});
    struct Case {
        std::string what, route;
        Json body;
        // The fields that must be among those named; further ones in the answer do not fail the
        // case.
        std::vector<std::string> fields;
    } cases[] = {
        {"an unknown field", "receipts", receiptWith([](Json &r) { r["bogus"] = 1; }), {"bogus"}},
        {"a number for a text", "receipts", receiptWith([](Json &r) { r["lines"][0]["price"] = 3.5; }), {"lines/0/price"}},
        {"two bad fields", "receipts", receiptWith([](Json &r) {
             r["lines"][1]["vat"] = "Z";
             r["cashier"] = std::string(33, 'a');
         }),
         {"lines/1/vat", "cashier"}},
        {"a name too long", "receipts", receiptWith([](Json &r) { r["lines"][0]["name"] = std::string(41, 'n'); }),
         {"lines/0/name"}},
        {"too many lines", "receipts", manyLines, {"lines"}},
        {"nothing at all", "receipts", Json::object(), {"lines", "payments", "total"}},
        {"an amount as a number", "cash-in", {{"amount", 10}}, {"amount"}},
        {"a text too long", "display", {{"text", std::string(300, 't')}}, {"text"}},
        {"no time", "clock", {{"time", "yesterday"}}, {"time"}},
        {"a field a report does not take", "daily-report", {{"x", 1}}, {"x"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // No waiting is asked for: the refusal comes with the request itself, before there is a
        // job.
        Reply r = svc->post("/v1/printers/p1/" + c.route, c.body);
        ASSERT_TRUE(isProblem(r, 400, "invalid-request"));
        for (const std::string &f : c.fields) EXPECT_THAT(fieldsOf(r), Contains(f)) << r.body;
        for (const Json &e : r.json["errors"]) {
            EXPECT_FALSE(e.value("detail", "").empty()) << e.dump();
            // The pointer is the field with a slash in front: "lines/0/price" gives
            // "/lines/0/price".
            EXPECT_EQ("/" + e.value("field", ""), e.value("pointer", "")) << e.dump();
        }
    }
    // The service was started fresh for this test, so an empty list proves that none of the
    // refused bodies left a job behind.
    EXPECT_TRUE(svc->get("/v1/jobs").json["jobs"].empty());
}

// What is wrong with the body itself, before any field.
TEST_F(service_http, ABodyThatIsNotAJsonObjectIsRefused) {
    start();
    // An object around 100 nested lists. The brackets balance, so it is well-formed JSON and only
    // its depth can be the reason for the refusal.
    std::string deep = "{\"a\":";
    for (int i = 0; i < 100; ++i) deep += "[";
    for (int i = 0; i < 100; ++i) deep += "]";
    deep += "}";
    struct Case {
        std::string what, body, contentType;
        int status;
        // Text that cannot be read as JSON is "invalid-json", and so are too deep nesting and bad
        // UTF-8. JSON that reads well but is no object, such as [1,2], is "invalid-request".
        std::string type;
    } cases[] = {
        {"not JSON", "{\"lines\":", "application/json", 400, "invalid-json"},
        {"a list", "[1,2]", "application/json", 400, "invalid-request"},
        {"a text", "\"receipt\"", "application/json", 400, "invalid-request"},
        {"nested too deep", deep, "application/json", 400, "invalid-json"},
        {"not UTF-8", "{\"text\":\"\xff\xfe\"}", "application/json", 400, "invalid-json"},
        {"a form", "text=Hello", "application/x-www-form-urlencoded", 415, "unsupported-media-type"},
        {"plain text", "{\"text\":\"Hello\"}", "text/plain", 415, "unsupported-media-type"},
        {"over 64 KiB", "{\"text\":\"" + std::string(70 * 1024, 'x') + "\"}", "application/json", 413, "body-too-large"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The plain text case holds a body that this route would take as JSON, so the 415 there
        // comes from the content type alone.
        EXPECT_TRUE(isProblem(svc->call("POST", "/v1/printers/p1/display", c.body, {}, c.contentType), c.status, c.type));
    }
    // A parameter after the media type does not count against it.
    EXPECT_EQ(202, svc->call("POST", "/v1/printers/p1/display", "{\"text\":\"Hi\"}", {},
                             "application/json; charset=utf-8").status);
}

TEST_F(service_http, AChunkedBodyOverTheBoundIs413) {
    start();
    // A client of its own, because the body has to come from a callback. That way no length is
    // announced, and the service can notice the excess only while it reads.
    httplib::Client cli("127.0.0.1", svc->port());
    cli.set_read_timeout(30, 0);
    size_t sent = 0;
    auto r = cli.Post(
        "/v1/printers/p1/display",
        [&](size_t, httplib::DataSink &sink) {
            // The first piece is 8192 + 9 = 8201 bytes and the others 8192, so 25 pieces make
            // 204809 bytes and the next call ends the body. That is well over the 64 KiB allowed.
            if (sent >= 200 * 1024) {
                sink.done();
                return true;
            }
            std::string chunk(8 * 1024, 'x');
            // The text is opened and never closed. A service that read it all and then parsed it
            // would find bad JSON, not answer 413.
            if (sent == 0) chunk = "{\"text\":\"" + chunk;
            sent += chunk.size();
            // False once the service has closed the connection, which ends the post early.
            return sink.write(chunk.data(), chunk.size());
        },
        "application/json");
    // The service may close the connection while the client is still sending, and the answer can
    // then be lost. Its contents are checked only if it arrived.
    if (r) {
        EXPECT_EQ(413, r->status) << r->body;
        EXPECT_EQ(0u, r->get_header_value("Content-Type").find("application/problem+json"));
    }
    // In either case the service must still be answering others.
    EXPECT_EQ(200, svc->get("/healthz").status);
}

TEST_F(service_http, JobsAreListedNewestFirstAndFiltered) {
    start();
    std::vector<std::string> ids;
    for (const char *text : {"one", "two", "three"}) {
        // Each job is waited for before the next, so the order of creation, and with it the order
        // of ids, is certain.
        Reply r = svc->post("/v1/printers/p1/display", {{"text", text}}, {{"Prefer", "wait=30"}});
        ASSERT_EQ(200, r.status) << r.body;
        ids.push_back(r.json["id"]);
    }
    Reply two = svc->get("/v1/jobs?printer=p1&limit=2");
    ASSERT_EQ(200, two.status) << two.body;
    // Two of three with limit=2: "three" and then "two", and the oldest is cut off.
    ASSERT_EQ(2u, two.json["jobs"].size());
    EXPECT_EQ(ids[2], two.json["jobs"][0]["id"]);
    EXPECT_EQ(ids[1], two.json["jobs"][1]["id"]);

    Reply done = svc->get("/v1/jobs?state=done");
    ASSERT_EQ(200, done.status);
    EXPECT_EQ(3u, done.json["jobs"].size());
    for (const Json &j : done.json["jobs"]) EXPECT_EQ("done", j["state"]);
    EXPECT_TRUE(svc->get("/v1/jobs?state=failed").json["jobs"].empty());
    // A well-formed name that no printer has gives an empty list; a malformed one, with a space in
    // it, is an error below.
    EXPECT_TRUE(svc->get("/v1/jobs?printer=p2").json["jobs"].empty());
    EXPECT_EQ(3u, svc->get("/v1/jobs").json["jobs"].size());

    struct Case {
        std::string query, field;
    } bad[] = {{"limit=0", "limit"},      {"limit=1001", "limit"}, {"limit=ten", "limit"},
               {"state=lost", "state"},   {"printer=no%20such", "printer"}, {"colour=red", "colour"},
               {"limit=1&limit=2", "limit"}};
    for (const Case &c : bad) {
        SCOPED_TRACE(c.query);
        Reply r = svc->get("/v1/jobs?" + c.query);
        ASSERT_TRUE(isProblem(r, 400, "invalid-request"));
        EXPECT_THAT(fieldsOf(r), Contains(c.field));
    }
}

// The list by key, kind and time of creation, a page at a time: the pages
// together are every job once, newest first.
TEST_F(service_http, JobsAreFoundByKeyKindAndTimeAPageAtATime) {
    start();
    // Taken before the first post, so all jobs below are later than it. The same moment serves as
    // since and as until.
    const std::string before = isoNow();
    std::vector<std::string> ids;  // oldest first
    for (int i = 0; i < 5; ++i) {
        Reply r = svc->post("/v1/printers/p1/display", {{"text", "t" + std::to_string(i)}},
                            {{"Prefer", "wait=30"}, {"Idempotency-Key", "disp-" + std::to_string(i)}});
        ASSERT_EQ(200, r.status) << r.body;
        ids.push_back(r.json["id"]);
    }
    // One job of another kind, the newest of all, to show that the filters by kind leave it out or
    // find it alone.
    Reply cash = svc->post("/v1/printers/p1/cash-in", {{"amount", "1.00"}}, {{"Prefer", "wait=30"}});
    ASSERT_EQ(200, cash.status) << cash.body;

    // by key, as it stands or quoted (%22 is a quote)
    for (const char *key : {"disp-3", "%22disp-3%22"}) {
        Reply byKey = svc->get(std::string("/v1/jobs?key=") + key);
        ASSERT_EQ(200, byKey.status) << byKey.body;
        ASSERT_EQ(1u, byKey.json["jobs"].size());
        EXPECT_EQ(ids[3], byKey.json["jobs"][0]["id"]);
        // Null: the single hit leaves no further page.
        EXPECT_EQ(Json(), byKey.json["next"]);
    }
    EXPECT_TRUE(svc->get("/v1/jobs?key=no-such").json["jobs"].empty());

    Reply kind = svc->get("/v1/jobs?kind=cash-in");
    ASSERT_EQ(1u, kind.json["jobs"].size());
    EXPECT_EQ(cash.json["id"], kind.json["jobs"][0]["id"]);
    // Five display jobs and one cash in, all created after that moment; until with the same moment
    // finds none.
    EXPECT_EQ(6u, svc->get("/v1/jobs?since=" + before).json["jobs"].size());
    EXPECT_TRUE(svc->get("/v1/jobs?until=" + before).json["jobs"].empty());
    // The plus of the offset is written %2B, because a bare plus in a query stands for a space.
    EXPECT_TRUE(svc->get("/v1/jobs?since=2999-01-01T00:00:00%2B01:00").json["jobs"].empty());
    EXPECT_EQ(6u, svc->get("/v1/jobs?until=2999-01-01T00:00:00.5Z").json["jobs"].size());

    // pages of two, following next
    std::vector<std::string> seen;
    std::string next = "/v1/jobs?kind=display&limit=2";
    // Five jobs in twos make pages of 2, 2 and 1, so three rounds are enough. The bound of five
    // keeps a next that never ends from hanging the test.
    for (int page = 0; page < 5 && !next.empty(); ++page) {
        Reply r = svc->get(next);
        ASSERT_EQ(200, r.status) << next << ": " << r.body;
        for (const Json &j : r.json["jobs"]) seen.push_back(j["id"]);
        next = r.json["next"].is_string() ? r.json["next"].get<std::string>() : "";
        if (!next.empty()) {
            // The filter has to travel with the link; without it the second page would no longer
            // be limited to display jobs.
            EXPECT_NE(std::string::npos, next.find("kind=display"));
        }
        // The header repeats the link of the body, and is absent on the last page.
        EXPECT_EQ(next.empty() ? "" : "<" + next + ">; rel=\"next\"", r.header("Link"));
    }
    // Comparing whole lists catches a job that is missing, repeated between two pages or out of
    // order.
    EXPECT_EQ(std::vector<std::string>(ids.rbegin(), ids.rend()), seen);

    struct Case {
        std::string query, field;
    } bad[] = {{"kind=printing", "kind"},          {"key=", "key"},
               {"key=%22open", "key"},             {"since=yesterday", "since"},
               {"since=2026-02-30T00:00:00Z", "since"}, {"until=2026-12-24T09:00:00", "until"},
               {"cursor=jnosuchjob", "cursor"},    {"cursor=a%2Fb", "cursor"}};
    for (const Case &c : bad) {
        SCOPED_TRACE(c.query);
        Reply r = svc->get("/v1/jobs?" + c.query);
        ASSERT_TRUE(isProblem(r, 400, "invalid-request"));
        EXPECT_THAT(fieldsOf(r), Contains(c.field));
    }
}

TEST_F(service_http, OneJobIsAskedByItsId) {
    start();
    Reply r = svc->post("/v1/printers/p1/display", {{"text", "Hello"}}, {{"Prefer", "wait=30"}});
    ASSERT_EQ(200, r.status);
    // The path is taken from the header as it stands, so this also proves that Location can be
    // followed.
    Reply job = svc->get(r.header("Location"));
    ASSERT_EQ(200, job.status);
    EXPECT_EQ(r.json["id"], job.json["id"]);
    EXPECT_EQ("display", job.json["kind"]);
    EXPECT_EQ(Json({{"text", "Hello"}}), job.json["body"]);
    EXPECT_TRUE(isProblem(svc->get("/v1/jobs/nosuchjob"), 404, "job-not-found"));
    // An id with dots does not fit the route at all, so it is an unknown path and not an unknown
    // job.
    EXPECT_TRUE(isProblem(svc->get("/v1/jobs/no.such.job"), 404, "not-found"));
}

TEST_F(service_http, AQueuedJobIsTakenBackAndARunningOrEndedOneIsNot) {
    start();
    Reply done = svc->post("/v1/printers/p1/display", {{"text", "Hello"}}, {{"Prefer", "wait=30"}});
    ASSERT_EQ(200, done.status);
    EXPECT_TRUE(isProblem(svc->call("DELETE", "/v1/jobs/" + done.json["id"].get<std::string>()), 409, "job-not-queued"));
    EXPECT_TRUE(isProblem(svc->call("DELETE", "/v1/jobs/nosuchjob"), 404, "job-not-found"));

    // a silent printer: the first job waits on it, the second waits in the queue
    sim->setSilent(true);
    // Posted without a wait: with the printer silent, a waiting request would only hold up the
    // test.
    Reply first = svc->post("/v1/printers/p1/display", {{"text", "first"}});
    Reply second = svc->post("/v1/printers/p1/display", {{"text", "second"}});
    ASSERT_EQ(202, first.status);
    ASSERT_EQ(202, second.status);
    const std::string id = second.json["id"];
    Reply taken = svc->call("DELETE", "/v1/jobs/" + id);
    ASSERT_EQ(200, taken.status) << taken.body;
    EXPECT_EQ(id, taken.json["id"]);
    EXPECT_EQ("withdrawn", taken.json["state"]);
    EXPECT_EQ("Withdrawn before the printer took it: nothing was printed", taken.json["operator"]["en"]);
    Reply listed = svc->get("/v1/jobs?state=withdrawn");
    ASSERT_EQ(200, listed.status) << listed.body;
    ASSERT_EQ(1u, listed.json["jobs"].size()) << listed.body;
    EXPECT_EQ(id, listed.json["jobs"][0]["id"]);
    // Withdrawing is not repeatable: the job is no longer queued, so the second call is a
    // conflict.
    EXPECT_TRUE(isProblem(svc->call("DELETE", "/v1/jobs/" + id), 409, "job-not-queued"));
}

TEST_F(service_http, ResolveTakesOnlyPrintedTrueOrFalse) {
    start();
    Reply done = svc->post("/v1/printers/p1/display", {{"text", "Hello"}}, {{"Prefer", "wait=30"}});
    ASSERT_EQ(200, done.status);
    const std::string path = "/v1/jobs/" + done.json["id"].get<std::string>() + "/resolve";
    // The body is right and the job is known, but its state is already settled, so the answer is
    // 409.
    EXPECT_TRUE(isProblem(svc->post(path, {{"printed", true}}), 409, "job-not-unknown"));
    EXPECT_TRUE(isProblem(svc->post("/v1/jobs/nosuchjob/resolve", {{"printed", false}}), 404, "job-not-found"));
    struct Case {
        Json body;
        std::string field;
    } bad[] = {{{{"printed", "yes"}}, "printed"}, {Json::object(), "printed"}, {{{"printed", true}, {"by", "Anna"}}, "by"}};
    for (const Case &c : bad) {
        SCOPED_TRACE(c.body.dump());
        // The same finished job as above, yet the answer is 400 and not 409: the body is checked
        // before the job's state.
        Reply r = svc->post(path, c.body);
        ASSERT_TRUE(isProblem(r, 400, "invalid-request"));
        EXPECT_THAT(fieldsOf(r), Contains(c.field));
    }
}

TEST_F(service_http, UnknownPathsAndMethodsAreProblems) {
    start();
    Reply put = svc->call("PUT", "/v1/printers", "{}");
    ASSERT_TRUE(isProblem(put, 405, "method-not-allowed"));
    EXPECT_EQ("GET, HEAD, OPTIONS", put.header("Allow"));
    Reply del = svc->call("DELETE", "/v1/printers/p1");
    ASSERT_TRUE(isProblem(del, 405, "method-not-allowed"));
    // The path exists for POST only, so another method gets 405, while a path that exists for no
    // method gets 404.
    EXPECT_TRUE(isProblem(svc->call("GET", "/v1/printers/p1/receipts"), 405, "method-not-allowed"));
    EXPECT_TRUE(isProblem(svc->get("/v2/printers"), 404, "not-found"));
    // A slash at the end makes it another path.
    EXPECT_TRUE(isProblem(svc->get("/v1/printers/"), 404, "not-found"));
    EXPECT_TRUE(isProblem(svc->get("/" + std::string(20000, 'a')), 414, ""));
    // Only the status is looked at, as an answer to HEAD has no body.
    Reply head = svc->call("HEAD", "/v1/printers");
    EXPECT_EQ(200, head.status);
}

TEST_F(service_http, ATestReceiptGoesToSimulatedPrintersOnly) {
    start();
    // The service knows p1 by a device name, as it would a real printer, so it refuses even though
    // a simulator answers there.
    EXPECT_TRUE(isProblem(svc->post("/v1/printers/p1/test-receipt", Json::object()), 409, "not-simulated"));
    EXPECT_TRUE(isProblem(svc->post("/v1/printers/p9/test-receipt", Json::object()), 404, "printer-not-found"));
    // The same printer with a field in the body gives 400 instead of 409, so the body is judged
    // first.
    Reply r = svc->post("/v1/printers/p1/test-receipt", {{"lines", Json::array()}});
    ASSERT_TRUE(isProblem(r, 400, "invalid-request"));
    EXPECT_THAT(fieldsOf(r), Contains("lines"));
    EXPECT_EQ(std::string::npos, sim->paper().find("test receipt"));
}

TEST_F(service_http, MetricsCountJobsQueuesPrintersAndReceipts) {
    start();
    // a wrong answer to a sale line: a doubt, settled by the witnesses
    sim->errorReportNext("$l", "1#X");
    // Waited for, so the job has been counted before the metrics are read.
    ASSERT_EQ(200, svc->post(kReceipts, sampleReceipt(), {{"Prefer", "wait=30"}}).status);
    Reply m = svc->get("/metrics");
    ASSERT_EQ(200, m.status);
    // Only the beginning is compared; a character set may follow.
    EXPECT_EQ(0u, m.contentType.find("text/plain; version=0.0.4"));
    EXPECT_THAT(m.body, HasSubstr("# TYPE dfserve_jobs gauge\n"));
    EXPECT_THAT(m.body, HasSubstr("dfserve_jobs{state=\"done\"} 1\n"));
    // States without a job are still listed, with 0, so a series does not come and go with the
    // jobs.
    EXPECT_THAT(m.body, HasSubstr("dfserve_jobs{state=\"queued\"} 0\n"));
    EXPECT_THAT(m.body, HasSubstr("dfserve_jobs{state=\"withdrawn\"} 0\n"));
    EXPECT_THAT(m.body, HasSubstr("# TYPE dfserve_jobs_settled_by_witnesses_total counter\n"
                                  "dfserve_jobs_settled_by_witnesses_total 1\n"));
    EXPECT_THAT(m.body, HasSubstr("dfserve_queue_length{printer=\"p1\"} 0\n"));
    // One line for each state of the printer, with 1 at the present one and 0 at the other checked
    // here.
    EXPECT_THAT(m.body, HasSubstr("dfserve_printer_state{printer=\"p1\",state=\"online\"} 1\n"));
    EXPECT_THAT(m.body, HasSubstr("dfserve_printer_state{printer=\"p1\",state=\"offline\"} 0\n"));
    EXPECT_THAT(m.body, HasSubstr("# TYPE dfserve_receipt_duration_seconds summary\n"));
    EXPECT_THAT(m.body, HasSubstr("dfserve_receipt_duration_seconds_count 1\n"));
    // The value is left out, as the time taken differs from run to run.
    EXPECT_THAT(m.body, HasSubstr("dfserve_receipt_duration_seconds{quantile=\"0.5\"} "));
    // every line a comment or NAME{LABELS} VALUE
    std::istringstream lines(m.body);
    // A blank line fails too, since the name needs at least one character. NaN is allowed as a
    // value besides numbers.
    for (std::string line; std::getline(lines, line);)
        EXPECT_TRUE(line.rfind("# ", 0) == 0 ||
                    std::regex_match(line, std::regex("[a-z_]+(\\{[^}]*\\})? ([0-9.e+-]+|NaN)")))
            << line;
}

TEST_F(service_http, HealthAndReadiness) {
    start();
    Reply h = svc->get("/healthz");
    ASSERT_EQ(200, h.status);
    EXPECT_EQ("ok", h.json["status"]);
    Reply r = svc->get("/readyz");
    ASSERT_EQ(200, r.status);
    EXPECT_EQ("ready", r.json["status"]);
}

TEST_F(service_http, ThePageComesFromTheBinaryAlone) {
    start();
    Reply page = svc->get("/");
    ASSERT_EQ(200, page.status);
    EXPECT_EQ(0u, page.contentType.find("text/html"));
    EXPECT_THAT(page.body, HasSubstr("<script src=\"/app.js\"></script>"));
    // Everything is forbidden first and scripts are then allowed from the service's own address,
    // which is what lets /app.js run.
    EXPECT_THAT(page.header("Content-Security-Policy"), HasSubstr("default-src 'none'"));
    EXPECT_THAT(page.header("Content-Security-Policy"), HasSubstr("script-src 'self'"));
    // nothing from elsewhere: no absolute URL in a src or href
    EXPECT_FALSE(std::regex_search(page.body, std::regex("(src|href)=\"(https?:)?//")));
    Reply script = svc->get("/app.js");
    ASSERT_EQ(200, script.status);
    EXPECT_EQ(0u, script.contentType.find("text/javascript"));
    EXPECT_THAT(script.body, HasSubstr("/v1/printers"));
    EXPECT_THAT(script.body, HasSubstr("/v1/jobs?limit="));
    EXPECT_THAT(script.body, HasSubstr("test-receipt"));
    // The word may not occur anywhere in the script, not even in a comment.
    EXPECT_EQ(std::string::npos, script.body.find("innerHTML"));
    Reply style = svc->get("/app.css");
    ASSERT_EQ(200, style.status);
    EXPECT_EQ(0u, style.contentType.find("text/css"));
}

}  // namespace
}  // namespace dfserve_test

#endif  // DFSERVE_BIN
