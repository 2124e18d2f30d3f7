// What clients written to the standards send and expect: Idempotency-Key as
// a structured-field string, Prefer as RFC 7240 reads it, Range ignored on
// the API, Date on every answer, the page's files cached by their ETag.
#include "fixture.h"

#ifdef DFSERVE_BIN

#include <gmock/gmock.h>

#include <regex>
#include <set>

#include "http_routes.h"

namespace dfserve_test {
namespace {

using ::testing::Contains;
using dfserve::http::Problem;
using dfserve::http::Request;

const std::string kReceipts = "/v1/printers/p1/receipts";

using Money = long long;  // in grosze
// "12.34" as 1234.
bool parseMoney(const Json &text, Money &out) {
    // The figures carry money as text, so a JSON number is refused and not converted.
    if (!text.is_string()) return false;
    const std::string t = text;
    const size_t dot = t.find('.');
    // The dot and exactly two digits make three characters, so "12.5" and "12" are both refused.
    // This keeps the sum below right: for "12.34" it is 12 * 100 + 34 = 1234.
    if (dot == std::string::npos || t.size() - dot != 3) return false;
    out = std::stoll(t.substr(0, dot)) * 100 + std::stoll(t.substr(dot + 1));
    return true;
}

// Takes a list of pairs and not a map, so that a test can send the same header name twice.
Request withHeaders(std::initializer_list<std::pair<const char *, const char *>> headers) {
    Request r;
    r.method = "POST";
    for (const auto &h : headers) r.headers.emplace(h.first, h.second);
    return r;
}

// The key as the door takes it; "400" when it refuses it.
std::string keyOf(const Request &r) {
    // Turns a refusal into its status as text, so that accepted and refused keys fit the same
    // column of the table below. No case may therefore use "400" as a real key.
    try {
        return dfserve::http::idempotencyKey(r);
    } catch (const Problem &p) {
        return std::to_string(p.status);
    }
}

TEST(service_http_request, AQuotedIdempotencyKeyIsItsValue) {
    struct Case {
        const char *sent, *key;
    } cases[] = {
        {"order-1", "order-1"},
        {"\"order-1\"", "order-1"},
        {"\"a\\\"b\"", "a\"b"},      // \" is a quote
        {"\"a\\\\b\"", "a\\b"},      // \\ is a backslash
        {"a\"b", "a\"b"},            // a quote within an unquoted key stays
        {"\"order-1", "400"},        // not closed
        {"\"order\"-1\"", "400"},    // closed before the end
        {"\"a\\nb\"", "400"},        // no such escape
        {"\"a\\\"", "400"},          // the escape ate the closing quote
        {"\"\"", "400"},             // empty
        {"", "400"},                 // empty
        {"\"two words\"", "400"},    // a space is no key's character
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sent);
        EXPECT_EQ(c.key, keyOf(withHeaders({{"Idempotency-Key", c.sent}})));
    }
    // No header at all means no key and is fine, unlike a header that is there but empty, which
    // the table has as 400.
    EXPECT_EQ("", keyOf(withHeaders({})));
    // Two key headers are refused even when they agree.
    EXPECT_EQ("400", keyOf(withHeaders({{"Idempotency-Key", "a"}, {"Idempotency-Key", "a"}})));
    // The limit of 128 counts the key without its quotes: 128 characters, 130 as sent, pass in the
    // next check, and 129 do not. The temporary string lives until the whole expression ends, so
    // its c_str() stays valid during the call.
    EXPECT_EQ("400", keyOf(withHeaders({{"Idempotency-Key", ("\"" + std::string(129, 'k') + "\"").c_str()}})));
    EXPECT_EQ(std::string(128, 'k'),
              keyOf(withHeaders({{"Idempotency-Key", ("\"" + std::string(128, 'k') + "\"").c_str()}})));
}

// The result is the wait in seconds, or 0 when none is asked for or its value can't be used. The
// second argument of preferredWait is the cap, so "wait=100" gives 60. Names match in any case,
// and a comma inside a quoted value does not split the list.
TEST(service_http_request, PreferIsReadAsRfc7240HasIt) {
    struct Case {
        std::vector<const char *> lines;
        int wait;
    } cases[] = {
        {{"wait=5"}, 5},
        {{"WAIT=3"}, 3},
        {{"Wait=3"}, 3},
        {{"wait=\"5\""}, 5},
        {{"wait = 5"}, 5},
        {{"wait\t=\t5"}, 5},
        {{"respond-async, wait=7"}, 7},
        {{"return=minimal; foo=\"a,b\", wait=8"}, 8},
        {{"handling=lenient", "wait=9"}, 9},   // over two lines
        {{"wait=4; x=1"}, 4},                  // a parameter after it
        {{"wait=100"}, 60},                    // capped
        {{"wait=5", "wait=6"}, 5},             // the first one counts
        {{"waiting=5"}, 0},
        {{"wait=soon"}, 0},
        {{"wait=-1"}, 0},
        {{"wait"}, 0},
        {{"return=\"unclosed, wait=5"}, 0},    // reading stops where it cannot go on
        {{""}, 0},
    };
    for (const Case &c : cases) {
        Request r;
        std::string all;
        for (const char *l : c.lines) {
            // Each line becomes a header of its own, so the cases with two lines test that lines
            // are read on as one list, in the order sent.
            r.headers.emplace("Prefer", l);
            all += std::string("[") + l + "]";
        }
        SCOPED_TRACE(all);
        EXPECT_EQ(c.wait, dfserve::http::preferredWait(r, 60));
    }
}

// A client quoting the key and one that does not get the one job.
TEST_F(service_http, TheQuotedAndTheBareKeyAreOneJob) {
    start();
    Reply quoted = svc->post(kReceipts, sampleReceipt(), {{"Idempotency-Key", "\"order-1\""}});
    // 202, as no wait was asked for: the job is taken but need not have ended.
    ASSERT_EQ(202, quoted.status) << quoted.body;
    EXPECT_EQ("order-1", quoted.json["key"]);
    Reply bare = svc->post(kReceipts, sampleReceipt(), {{"Idempotency-Key", "order-1"}});
    // The first job may or may not have ended by now, so the repeat can get either status. What
    // proves that no second job was made is the same id.
    ASSERT_TRUE(bare.status == 200 || bare.status == 202) << bare.body;
    EXPECT_EQ(quoted.json["id"], bare.json["id"]);
    // The same refusals as in the table above, this time through the running service: the client
    // must get a problem that names the header as the field at fault.
    for (const char *bad : {"\"order-1", "\"a\\x\"", "\"\"", ""}) {
        SCOPED_TRACE(bad);
        Reply r = svc->post(kReceipts, sampleReceipt(), {{"Idempotency-Key", bad}});
        ASSERT_TRUE(isProblem(r, 400, "invalid-request"));
        EXPECT_THAT(fieldsOf(r), Contains("Idempotency-Key"));
    }
    // The paper is read only once the job has ended; any earlier it could still lack the receipt.
    ASSERT_EQ("done", ended(quoted.json["id"])["state"]);
    const std::string paper = sim->paper();
    // The first and the last place found are the same when the word is there once, but also when
    // it is missing, since both are then npos. The next check rules that out.
    EXPECT_EQ(paper.find("Chleb"), paper.rfind("Chleb")) << "printed twice: " << paper;
    EXPECT_NE(std::string::npos, paper.find("Chleb")) << paper;
}

TEST_F(service_http, AWaitHonouredSaysSo) {
    start();
    // Upper case, spaces around "=" and a quoted number at once. The answer names the preference
    // in its plain form, "wait=10".
    Reply waited = svc->post(kReceipts, sampleReceipt(), {{"Prefer", "WAIT = \"10\""}});
    ASSERT_EQ(200, waited.status) << waited.body;
    EXPECT_EQ("done", waited.json["state"]);
    EXPECT_EQ("wait=10", waited.header("Preference-Applied"));
    // The wait stands in the second of two Prefer lines. The answer has to state the 60 seconds
    // applied, not the 200 asked for.
    Reply twoLines = svc->post(kReceipts, sampleReceipt(), {{"Prefer", "return=minimal"}, {"Prefer", "wait=200"}});
    ASSERT_EQ(200, twoLines.status) << twoLines.body;
    EXPECT_EQ("wait=60", twoLines.header("Preference-Applied"));  // the cap
    Reply not_asked = svc->post(kReceipts, sampleReceipt());
    EXPECT_EQ(202, not_asked.status);
    EXPECT_EQ("", not_asked.header("Preference-Applied"));
}

// Range and If-Range are no concern of the API: the whole answer, and a POST's job made once.
TEST_F(service_http, RangeIsIgnoredOnTheApi) {
    start();
    Reply whole = svc->get("/v1/printers");
    ASSERT_EQ(200, whole.status);
    // A server that honoured ranges would answer the first with 206 and, for a listing shorter
    // than that offset, the second with 416. Both must get the plain 200 here.
    for (const char *range : {"bytes=0-10", "bytes=99999-"}) {
        SCOPED_TRACE(range);
        Reply r = svc->get("/v1/printers", {{"Range", range}, {"If-Range", "\"x\""}});
        EXPECT_EQ(200, r.status);
        EXPECT_EQ(whole.json, r.json);
        EXPECT_EQ("", r.header("Content-Range"));
    }
    // On a POST, a range refused after the job was made would give the client an error for a
    // receipt that had been printed. The 200 with "done" shows that this does not happen.
    Reply posted = svc->post(kReceipts, sampleReceipt(), {{"Range", "bytes=99999-"}, {"Prefer", "wait=10"}});
    ASSERT_EQ(200, posted.status) << posted.body;
    EXPECT_EQ("done", posted.json["state"]);
    Reply page = svc->get("/", {{"Range", "bytes=0-3"}});
    EXPECT_EQ(200, page.status);
    // "bytes=0-3" asks for four bytes, so a longer body is more than the range asked for. The
    // page's own files ignore Range too.
    EXPECT_GT(page.body.size(), 4u);
}

TEST_F(service_http, EveryAnswerHasADate) {
    start();
    // The fixed-length date form of HTTP: two-digit day, English names, always GMT. regex_match
    // has to cover the whole value, so nothing may stand before or after it.
    const std::regex imfFixdate("(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                                "[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT");
    // All the calls are made, in this order, before the loop body first runs. They mix successes
    // with an unknown path, an unknown method, a known one not allowed, and a body that is broken
    // JSON, since errors are answered on other paths than successes.
    for (Reply r : {svc->get("/v1/printers"), svc->get("/nowhere"), svc->call("BREW", "/v1/printers"),
                    svc->call("DELETE", "/v1/printers"), svc->call("OPTIONS", "/v1/printers"), svc->get("/healthz"),
                    svc->call("POST", kReceipts, "{", {}, "application/json")}) {
        SCOPED_TRACE(std::to_string(r.status) + " " + r.body);
        EXPECT_TRUE(std::regex_match(r.header("Date"), imfFixdate)) << r.header("Date");
    }
}

// 501 is for a method the server does not know at all, 405 for one it knows but does not offer on
// this path. Only the second comes with Allow, and the list depends on the path: a readable one
// has GET and HEAD, the receipts only POST.
TEST_F(service_http, UnknownMethodsAre501AndOthersNotAllowed405WithAllow) {
    start();
    Reply unknown = svc->call("BREW", "/v1/printers");
    EXPECT_TRUE(isProblem(unknown, 501, "not-implemented"));
    Reply notAllowed = svc->call("DELETE", "/v1/printers");
    EXPECT_TRUE(isProblem(notAllowed, 405, "method-not-allowed"));
    EXPECT_EQ("GET, HEAD, OPTIONS", notAllowed.header("Allow"));
    Reply put = svc->call("PUT", kReceipts, "{}");
    EXPECT_TRUE(isProblem(put, 405, "method-not-allowed"));
    EXPECT_EQ("POST, OPTIONS", put.header("Allow"));
}

// The page's own files: an ETag from the content, 304 while it matches;
// the API's answers are not kept.
TEST_F(service_http, ThePagesFilesAreCachedByTheirETag) {
    start();
    // Collects the tags of the three files, to show at the end that different contents have
    // different tags.
    std::set<std::string> tags;
    for (const char *path : {"/", "/app.js", "/app.css"}) {
        SCOPED_TRACE(path);
        Reply r = svc->get(path);
        ASSERT_EQ(200, r.status);
        const std::string etag = r.header("ETag");
        ASSERT_TRUE(std::regex_match(etag, std::regex("\"[0-9a-f]{32}\""))) << etag;
        tags.insert(etag);
        // "no-cache" lets a browser keep the file but makes it ask each time, and that question is
        // what the 304 below answers.
        EXPECT_EQ("no-cache", r.header("Cache-Control"));
        // Four ways to match: the tag itself, its weak form, a list that holds it, and "*".
        // If-None-Match compares weakly, so the "W/" in front makes no difference.
        for (const std::string &match : {etag, "W/" + etag, "\"other\", " + etag, std::string("*")}) {
            Reply again = svc->get(path, {{"If-None-Match", match}});
            EXPECT_EQ(304, again.status) << match;
            EXPECT_EQ("", again.body);
            // The 304 has no body but repeats the tag, so the client knows which copy it may go on
            // using.
            EXPECT_EQ(etag, again.header("ETag"));
        }
        EXPECT_EQ(200, svc->get(path, {{"If-None-Match", "\"other\""}}).status);
    }
    EXPECT_EQ(3u, tags.size());
    Reply api = svc->get("/v1/printers");
    EXPECT_EQ("no-store", api.header("Cache-Control"));
    EXPECT_EQ("", api.header("ETag"));
}

// A daily report gives the day it closed (receipts, gross by VAT rate) and
// a cash job the drawer before and after, as the printer counts them.
TEST_F(service_http, TheDailyReportAndTheCashJobsGiveThePrintersFigures) {
    start();
    // One receipt is 2 x 3.50 = 7.00 at rate A and 1 x 2.00 at rate B, together 9.00. Printed
    // twice, the day comes to 14.00 at A and 4.00 at B, which the report below must show.
    const Json receipt = Json::parse(R"({"lines":[{"name":"Chleb","quantity":"2","vat":"A","price":"3.50"},
        {"name":"Woda","quantity":"1","vat":"B","price":"2.00"}],"payments":{"cash":"10.00"},"total":"9.00"})");
    // No key is sent, so the second post is a job of its own and not a repeat. The wait makes each
    // job end before the next begins, which the drawer's figures depend on.
    ASSERT_EQ(200, svc->post(kReceipts, receipt, {{"Prefer", "wait=10"}}).status);
    ASSERT_EQ(200, svc->post(kReceipts, receipt, {{"Prefer", "wait=10"}}).status);

    Reply in = svc->post("/v1/printers/p1/cash-in", {{"amount", "50.00"}}, {{"Prefer", "wait=10"}});
    ASSERT_EQ(200, in.status) << in.body;
    const Json inFigures = in.json["result"]["figures"];
    ASSERT_TRUE(inFigures.is_object()) << in.body;
    Money before = 0, after = 0;
    ASSERT_TRUE(parseMoney(inFigures["drawerBefore"], before));
    ASSERT_TRUE(parseMoney(inFigures["drawer"], after));
    // Only the difference is checked, 50.00 as 5000, because the amount already in the drawer is
    // not this test's concern.
    EXPECT_EQ(5000, after - before);
    Reply out = svc->post("/v1/printers/p1/cash-out", {{"amount", "20.00"}}, {{"Prefer", "wait=10"}});
    ASSERT_EQ(200, out.status) << out.body;
    // Nothing moves cash between the two jobs, so the second starts with the amount the first
    // ended with, to the same text.
    EXPECT_EQ(inFigures["drawer"], out.json["result"]["figures"]["drawerBefore"]);
    Money drawer = 0;
    ASSERT_TRUE(parseMoney(out.json["result"]["figures"]["drawer"], drawer));
    EXPECT_EQ(after - 2000, drawer);

    Reply report = svc->post("/v1/printers/p1/daily-report", Json::object(), {{"Prefer", "wait=10"}});
    ASSERT_EQ(200, report.status) << report.body;
    const Json f = report.json["result"]["figures"];
    // Cash in and cash out are no receipts: only the two sales count.
    EXPECT_EQ(2, f["receipts"]);
    EXPECT_EQ(1, f["dailyReports"]);
    // There is an entry for each of seven rates, including those without a sale. An ASSERT, as the
    // lines below index the list.
    ASSERT_EQ(7u, f["totals"].size()) << f.dump();
    EXPECT_EQ("A", f["totals"][0]["vat"]);
    EXPECT_EQ("14.00", f["totals"][0]["gross"]);
    EXPECT_EQ("B", f["totals"][1]["vat"]);
    EXPECT_EQ("4.00", f["totals"][1]["gross"]);
    EXPECT_FALSE(f["totals"][0]["rate"].get<std::string>().empty());
    // as the job is read again later, and in the list
    EXPECT_EQ(f, svc->get("/v1/jobs/" + report.json["id"].get<std::string>()).json["result"]["figures"]);
    // The list is narrowed by kind, and only one daily report has been made so far, so it is the
    // first entry.
    EXPECT_EQ(f, svc->get("/v1/jobs?kind=daily-report").json["jobs"][0]["result"]["figures"]);

    // the next day starts empty
    Reply next = svc->post("/v1/printers/p1/daily-report", Json::object(), {{"Prefer", "wait=10"}});
    ASSERT_EQ(200, next.status) << next.body;
    // The receipts and totals start again after a report, while the count of reports goes on to 2.
    // A rate with no sales is still listed, as "0.00".
    EXPECT_EQ(0, next.json["result"]["figures"]["receipts"]);
    EXPECT_EQ(2, next.json["result"]["figures"]["dailyReports"]);
    EXPECT_EQ("0.00", next.json["result"]["figures"]["totals"][0]["gross"]);
}

}  // namespace
}  // namespace dfserve_test

#endif
