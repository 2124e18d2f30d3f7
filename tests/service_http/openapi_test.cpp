// The OpenAPI document against the route table and against the answers the
// service gives.
#include "fixture.h"

#ifdef DFSERVE_BIN

#include <gmock/gmock.h>

#include <set>

#include "http_routes.h"

namespace dfserve_test {
namespace {

using ::testing::Contains;

// What the service promises, whatever the table grows to.
const std::vector<std::pair<std::string, std::string>> kPromised = {
    {"get", "/v1/printers"},
    {"get", "/v1/printers/{id}"},
    {"post", "/v1/printers/{id}/receipts"},
    {"post", "/v1/printers/{id}/daily-report"},
    {"post", "/v1/printers/{id}/cash-in"},
    {"post", "/v1/printers/{id}/cash-out"},
    {"post", "/v1/printers/{id}/display"},
    {"post", "/v1/printers/{id}/clock"},
    {"post", "/v1/printers/{id}/cancel"},
    {"post", "/v1/printers/{id}/test-receipt"},
    {"post", "/v1/printers/{id}/release"},
    {"get", "/v1/jobs"},
    {"get", "/v1/jobs/{id}"},
    {"delete", "/v1/jobs/{id}"},
    {"post", "/v1/jobs/{id}/resolve"},
    {"get", "/v1/ports"},
    {"post", "/v1/ports/scan"},
    {"get", "/v1/openapi.json"},
    {"get", "/metrics"},
    {"get", "/healthz"},
    {"get", "/readyz"},
    {"get", "/"},
};

// The document keys its operations by lower-case method while the route table's method may be in
// capitals, so a row's "GET" is looked up as "get". The cast to unsigned char is needed because
// std::tolower has undefined behaviour for a negative char.
std::string lower(std::string s) {
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Walks the document depth first and appends to refs, keeping duplicates. Only a "$ref" whose
// value is a string is taken as a reference; anything else under that name, such as a property
// that happens to be called so, is searched like other members. Scalars end the recursion.
void collectRefs(const Json &j, std::vector<std::string> &refs) {
    if (j.is_object()) {
        for (auto it = j.begin(); it != j.end(); ++it) {
            if (it.key() == "$ref" && it->is_string()) refs.push_back(*it);
            else collectRefs(*it, refs);
        }
    } else if (j.is_array()) {
        for (const Json &e : j) collectRefs(e, refs);
    }
}

// Follows a chain of references until a schema stands there itself, and returns a copy of it.
// Members beside a "$ref" are dropped with the schema that held them. The prefix is cut off by its
// length without being compared, so the reference must point into components/schemas and the name
// must exist there.
Json resolved(const Json &schema, const Json &doc) {
    Json s = schema;
    while (s.is_object() && s.contains("$ref")) {
        // The name is copied out as a string first, because the next line overwrites the schema it
        // was read from.
        std::string name = s["$ref"].get<std::string>().substr(std::string("#/components/schemas/").size());
        s = doc["components"]["schemas"][name];
    }
    return s;
}

// The two sets are shown to be equal in two steps: the number of operations matches the number of
// table rows, and each row is then found in the document. An operation without a row would make
// the count too high, and a row without an operation fails its lookup.
TEST_F(service_http, TheDocumentHasEveryRouteOfTheTableAndNoOther) {
    start();
    Reply r = svc->get("/v1/openapi.json");
    ASSERT_EQ(200, r.status);
    const Json &doc = r.json;
    EXPECT_EQ("3.1.0", doc["openapi"]);

    dfserve::http::Settings settings;
    // The table is built in this process from default settings, while the document comes from the
    // running binary. The two can be compared only as long as start() turns on no option that adds
    // routes.
    const auto table = dfserve::http::routeTable(settings);
    size_t operations = 0;
    // Each member of a path item counts as one operation, so a path with "get" and "delete" adds
    // 2. A member shared by the whole path, such as "parameters", would be counted too and upset
    // the comparison.
    for (auto p = doc["paths"].begin(); p != doc["paths"].end(); ++p) operations += p->size();
    EXPECT_EQ(table.size(), operations);
    std::set<std::string> ids;
    for (const auto &route : table) {
        SCOPED_TRACE(route.method + " " + route.path);
        // This stops the test instead of going on, as the lookups below need the path to be there.
        ASSERT_TRUE(doc["paths"].contains(route.path));
        const Json &op = doc["paths"][route.path][lower(route.method)];
        ASSERT_TRUE(op.is_object());
        EXPECT_EQ(route.operationId, op["operationId"]);
        // insert() gives second == false for an id already in the set, so two routes sharing an
        // operationId fail here. Generated clients commonly name their functions after it.
        EXPECT_TRUE(ids.insert(route.operationId).second) << "operationId given twice";
        for (const auto &a : route.answers) EXPECT_TRUE(op["responses"].contains(std::to_string(a.status)));
        // Checked apart from the row's own answers, so 500 has to be listed even when the row does
        // not name it.
        EXPECT_TRUE(op["responses"].contains("500"));
        // Holds in both directions: a row with a body needs a requestBody, and a row whose body is
        // null must not have one.
        EXPECT_EQ(!route.body.is_null(), op.contains("requestBody"));
    }
    // The loop above compares the document with the table only, so a route removed from the table
    // would vanish from both unnoticed. This fixed list catches that.
    for (const auto &[method, path] : kPromised) {
        SCOPED_TRACE(method + " " + path);
        // The path is tested first because doc is const, and operator[] on a const object must not
        // be given a key that is missing.
        EXPECT_TRUE(doc["paths"].contains(path) && doc["paths"][path].contains(method));
    }
    // The raw route exists only when it is asked for; the end of this test starts the service with
    // --allow-raw and finds it.
    EXPECT_FALSE(doc["paths"].contains("/v1/printers/{id}/raw"));

    std::vector<std::string> refs;
    collectRefs(doc, refs);
    // Without this an empty list would let the loop below pass without checking a single
    // reference.
    EXPECT_FALSE(refs.empty());
    for (const std::string &ref : refs) {
        const std::string prefix = "#/components/schemas/";
        // find() returning 0 means the text begins with the prefix. It has to hold before the
        // substr() below, which would throw on a text shorter than the prefix.
        ASSERT_EQ(0u, ref.find(prefix)) << ref;
        EXPECT_TRUE(doc["components"]["schemas"].contains(ref.substr(prefix.size()))) << ref;
    }

    start({"--allow-raw"});
    Json withRaw = svc->get("/v1/openapi.json").json;
    EXPECT_TRUE(withRaw["paths"].contains("/v1/printers/{id}/raw"));
}

// Each route of the document, called: its status is one the document lists
// for it, and its body carries what that answer's schema names. The bodies
// sent are the document's own examples, so the examples are ones the
// service takes.
TEST_F(service_http, EveryAnswerIsOneTheDocumentListsAndFitsItsSchema) {
    start();
    const Json doc = svc->get("/v1/openapi.json").json;
    ASSERT_TRUE(doc.is_object());
    // The job routes need the id of a real job. With "wait=30" the post is answered 200 once the
    // job has ended, so the later resolve and delete calls meet a finished job and not one still
    // in the queue.
    Reply made = svc->post("/v1/printers/p1/display", {{"text", "Hello"}}, {{"Prefer", "wait=30"}});
    ASSERT_EQ(200, made.status);
    const std::string jobId = made.json["id"];

    std::set<int> seen;
    for (auto p = doc["paths"].begin(); p != doc["paths"].end(); ++p) {
        for (auto m = p->begin(); m != p->end(); ++m) {
            const std::string method = m.key();
            std::string path = p.key();
            // rfind() with position 0 is a test for "starts with". "/v1/jobs/{id}/resolve"
            // therefore gets the job's id, "/v1/printers/{id}/cash-in" gets p1, and "/v1/jobs",
            // which has no "{id}", stays as it is.
            const bool ofJob = path.rfind("/v1/jobs/{id}", 0) == 0;
            if (path.find("{id}") != std::string::npos) path.replace(path.find("{id}"), 4, ofJob ? jobId : "p1");
            SCOPED_TRACE(method + " " + path);
            const Json &op = m.value();

            std::string body;
            if (op.contains("requestBody")) {
                // The body's schema may be only a reference, and the examples stand in the schema
                // it points to, so it is resolved first.
                Json schema = resolved(op["requestBody"]["content"]["application/json"]["schema"], doc);
                // The first example is sent. A schema without examples gets {}, which the service
                // may refuse, provided the document lists that refusal.
                Json sample = schema.contains("examples") ? schema["examples"][0] : Json::object();
                // The one body that is written here and not taken from the document.
                if (p.key() == "/v1/jobs/{id}/resolve") sample = {{"printed", true}};
                body = sample.dump();
            }
            // Operations other than get and post are sent as DELETE, so a route with a further
            // method, say put, needs its own case here.
            Reply r = method == "get" ? svc->get(path)
                                      : svc->call(lower(method) == "post" ? "POST" : "DELETE", path, body,
                                                  {{"Prefer", "wait=30"}});
            ASSERT_NE(-1, r.status) << "no answer";
            const std::string status = std::to_string(r.status);
            // An unlisted status ends the whole test, since the lines below read the answer's
            // entry in the document. The operations after it are then not called.
            ASSERT_TRUE(op["responses"].contains(status)) << "answered " << status << ", not listed: " << r.body;
            seen.insert(r.status);
            const Json &answer = op["responses"][status];
            // An answer listed without content makes no promise about its body, but its status has
            // been counted above.
            if (!answer.contains("content")) continue;
            // Only the first content type listed is compared; a second one for the same status
            // would go unchecked.
            const std::string type = answer["content"].begin().key();
            // A comparison of beginnings, so that a header such as "application/json;
            // charset=utf-8" still fits "application/json".
            EXPECT_EQ(0u, r.contentType.find(type)) << r.contentType;
            // "application/problem+json" contains "json" as well, so refusals are held to their
            // schema just like successes. Pages and plain text stop here.
            if (type.find("json") == std::string::npos) continue;
            ASSERT_FALSE(r.json.is_null()) << r.body;
            // Each departure becomes a failure of its own and the loop goes on, so one run shows
            // them all.
            for (const std::string &d : departures(r.json, answer["content"].begin().value()["schema"], doc))
                ADD_FAILURE() << d << "\n" << r.body;
        }
    }
    // the POSTs were taken (200), some refused as the document says (409: a
    // test receipt, a resolve, a withdrawal of an ended job)
    EXPECT_TRUE(seen.count(200));
    // Together with the 200 above this shows that the loop reached both kinds of answer. A service
    // that refused everything with listed statuses would otherwise pass.
    EXPECT_TRUE(seen.count(409));
}

// The error answers fit the Problem schema, with the errors array for 400.
TEST_F(service_http, ErrorAnswersFitTheProblemSchema) {
    start();
    const Json doc = svc->get("/v1/openapi.json").json;
    const Json problem = {{"$ref", "#/components/schemas/Problem"}};
    // Has to come before the array below, whose initialisers send the requests while it is being
    // built. The display post among them is then answered with an error that carries its job.
    sim->failAlways("$d", 3);
    // The requests run in the order written. The display post must stay third, because cases[2] is
    // read again at the end of the test.
    Reply cases[] = {
        svc->post("/v1/printers/p1/receipts", {{"lines", 1}}),
        svc->post("/v1/printers/p9/receipts", dfserve_test::sampleReceipt()),
        svc->post("/v1/printers/p1/display", {{"text", "Hello"}}, {{"Prefer", "wait=30"}}),
        svc->get("/v1/jobs?limit=0"),
        svc->get("/nowhere"),
        svc->call("POST", "/v1/printers/p1/display", "{", {}),
        svc->call("POST", "/v1/printers/p1/display", std::string(70000, ' '), {}),
        svc->call("PATCH", "/v1/jobs", "{}"),
    };
    for (const Reply &r : cases) {
        SCOPED_TRACE(r.body);
        ASSERT_GE(r.status, 400);
        EXPECT_EQ(0u, r.contentType.find("application/problem+json"));
        EXPECT_TRUE(departures(r.json, problem, doc).empty());
        // Only a 400 has to name fields. The other refusals, such as an unknown printer or path,
        // need no more than the Problem schema asks for.
        if (r.status == 400) {
            EXPECT_FALSE(fieldsOf(r).empty());
        }
    }
    // The failed display post's answer carries the job under "job", which is held to the Job
    // schema here on its own.
    EXPECT_TRUE(departures(cases[2].json["job"], {{"$ref", "#/components/schemas/Job"}}, doc).empty());
}

// The document as the table makes it, without the binary: the bearer
// scheme always declared, required only with a token; which routes answer
// 401 (with WWW-Authenticate).
TEST(service_http_openapi, TheBearerSchemeIsDeclaredAndRequiredOnlyWithAToken) {
    dfserve::http::Settings s;
    Json open = dfserve::http::openApiDocument(dfserve::http::routeTable(s), s);
    EXPECT_EQ("bearer", open["components"]["securitySchemes"]["bearer"]["scheme"]);
    EXPECT_EQ(Json::parse(R"([{}, {"bearer": []}])"), open["security"]);  // none, or the token
    EXPECT_TRUE(open["paths"]["/v1/printers"]["get"]["responses"]["401"]["headers"].contains("WWW-Authenticate"));

    s.token = "0123456789abcdef";
    // Both the table and the document take the settings, so both are made again after the token is
    // set. The first document stays as it was.
    Json doc = dfserve::http::openApiDocument(dfserve::http::routeTable(s), s);
    EXPECT_EQ("bearer", doc["components"]["securitySchemes"]["bearer"]["scheme"]);
    EXPECT_TRUE(doc["paths"]["/v1/printers"]["get"]["responses"].contains("401"));
    EXPECT_TRUE(doc["paths"]["/v1/jobs/{id}"]["delete"]["responses"].contains("401"));
    // Inside this loop open is a path and hides the document of the same name above.
    for (const char *open : {"/healthz", "/readyz", "/", "/v1/openapi.json"}) {
        SCOPED_TRACE(open);
        EXPECT_FALSE(doc["paths"][open]["get"]["responses"].contains("401"));
        // In OpenAPI an empty security list on an operation overrides the document's own, so these
        // paths need no token even when one is set. A missing list would read as null, which is
        // not equal to an empty array, and fail.
        EXPECT_EQ(Json::array(), doc["paths"][open]["get"]["security"]);
    }
    EXPECT_EQ(Json::parse(R"([{"bearer": []}])"), doc["security"]);
    // nothing of the token itself
    EXPECT_EQ(std::string::npos, doc.dump().find(s.token));
}

// What generated clients read of the document: a server, the bodies that
// must be sent, the headers of the answers, a body schema for each job kind.
TEST(service_http_openapi, GeneratedClientsFindServersBodiesHeadersAndEachKindsBody) {
    dfserve::http::Settings s;
    // The kinds checked at the end of this test include "raw", so its route is turned on.
    s.allowRaw = true;
    const Json doc = dfserve::http::openApiDocument(dfserve::http::routeTable(s), s);
    ASSERT_FALSE(doc["servers"].empty());
    EXPECT_EQ("/", doc["servers"][0]["url"]);

    const Json &paths = doc["paths"];
    EXPECT_TRUE(paths["/v1/printers/{id}/receipts"]["post"]["requestBody"]["required"].get<bool>());
    EXPECT_TRUE(paths["/v1/printers/{id}/cash-in"]["post"]["requestBody"]["required"].get<bool>());
    EXPECT_TRUE(paths["/v1/jobs/{id}/resolve"]["post"]["requestBody"]["required"].get<bool>());
    // These two routes take a body but can be called without one. The flag still has to be written
    // out as false, because get<bool>() throws on a null.
    EXPECT_FALSE(paths["/v1/printers/{id}/daily-report"]["post"]["requestBody"]["required"].get<bool>());
    EXPECT_FALSE(paths["/v1/ports/scan"]["post"]["requestBody"]["required"].get<bool>());

    struct Case {
        std::string path, method, status, header;
    } headers[] = {
        {"/v1/printers/{id}/receipts", "post", "202", "Location"},
        {"/v1/printers/{id}/receipts", "post", "200", "Preference-Applied"},
        {"/v1/printers/{id}/receipts", "post", "503", "Retry-After"},
        {"/v1/printers/{id}/receipts", "post", "401", "WWW-Authenticate"},
        {"/v1/jobs/{id}", "get", "200", "Preference-Applied"},
        {"/", "get", "200", "ETag"},
        {"/app.js", "get", "304", "ETag"},
    };
    for (const Case &c : headers) {
        SCOPED_TRACE(c.method + " " + c.path + " " + c.status + " " + c.header);
        const Json &h = paths[c.path][c.method]["responses"][c.status]["headers"][c.header];
        // A header counts as documented only with both its schema and its description; the entry
        // itself is printed when one is lacking.
        EXPECT_TRUE(h.contains("schema") && h.contains("description")) << h.dump();
    }

    const Json &schemas = doc["components"]["schemas"];
    const Json &mapping = schemas["Job"]["discriminator"]["mapping"];
    // For each kind the path is followed from end to end: the discriminator's mapping gives a
    // reference, that leads to the kind's job schema, and its "body" refers to a schema that must
    // exist too.
    for (const char *kind : {"receipt", "daily-report", "cash-in", "cash-out", "display", "set-clock", "cancel", "raw"}) {
        SCOPED_TRACE(kind);
        ASSERT_TRUE(mapping.contains(kind));
        const std::string ref = mapping[kind];
        // The text after the last slash is the schema's name: "#/components/schemas/Job" would
        // give "Job".
        const Json &job = schemas[ref.substr(ref.rfind('/') + 1)];
        // The kind's own members are expected in the second part of allOf, so the order of the
        // parts matters here.
        const Json &own = job["allOf"][1]["properties"];
        // The const must be the same word as the mapping's key, or a client would choose one
        // schema by the kind and then find the answer does not fit it.
        EXPECT_EQ(kind, own["kind"]["const"]);
        const std::string body = own["body"]["$ref"];
        EXPECT_TRUE(schemas.contains(body.substr(body.rfind('/') + 1))) << body;
    }
    EXPECT_THAT(schemas["JournaledLine"]["required"], Contains("gross"));
    EXPECT_THAT(schemas["JournaledReceipt"]["required"], Contains("change"));
}

}  // namespace
}  // namespace dfserve_test

#endif  // DFSERVE_BIN
