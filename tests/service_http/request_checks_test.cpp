// The door's checks of a request on their own (parseJsonBody,
// resolutionErrors, invalidFields) and through dfserve: a body whose number
// is beyond a double, and field names that must be escaped in a pointer.
#include "fixture.h"

#include <gmock/gmock.h>

#include "http_routes.h"

namespace dfserve_test {
namespace {

using dfserve::http::Problem;

Problem problemOf(const std::function<void()> &f) {
    try {
        f();
    } catch (const Problem &p) {
        return p;
    }
    return Problem{0, "none", "", ""};
}

// A number beyond a double (1e999) left the parse as another exception
// than parse_error, and the door answered 500.
TEST(service_http_request, ANumberBeyondADoubleIsABodyThatIsNotJson) {
    for (const char *raw : {"{\"amount\": 1e999}", "{\"lines\": [-7e777]}", "[1E+400]"}) {
        SCOPED_TRACE(raw);
        Problem p = problemOf([&] { dfserve::http::parseJsonBody("application/json", raw); });
        EXPECT_EQ(400, p.status);
        EXPECT_EQ("invalid-json", p.type);
        EXPECT_THAT(p.detail, ::testing::HasSubstr("number overflow"));
    }
    // a large number that fits is a number, for validate() to refuse
    EXPECT_TRUE(dfserve::http::parseJsonBody("application/json", "{\"amount\": 1e300}")["amount"].is_number());
}

// At most 16 levels of arrays and objects are read: a value inside a 17th
// is refused as nested too deep, and a text that is not JSON before it gets
// that deep is refused as not JSON. Brackets in strings are no levels.
TEST(service_http_request, ABodyNestedTooDeepIsRefusedWhereverItsBracketsAre) {
    auto nested = [](int levels, const std::string &inner) {
        return "{\"a\":" + std::string(levels - 1, '[') + inner + std::string(levels - 1, ']') + "}";
    };
    const std::string brackets(40, '[');
    struct Case {
        std::string what, raw;
        const char *title;  // nullptr: taken
    };
    const std::vector<Case> cases = {
        {"16 levels", nested(16, "1"), nullptr},
        {"17 levels", nested(17, "1"), "The body is nested too deep"},
        {"30 levels", nested(30, "\"x\""), "The body is nested too deep"},
        {"brackets in a text", "{\"a\":\"" + brackets + "\"}", nullptr},
        {"brackets after an escaped quote", "{\"a\":\"\\\"" + brackets + "\\\\\",\"b\":[1]}", nullptr},
        {"closing brackets in a text, 17 levels", "{\"s\":\"" + std::string(40, ']') + "\",\"a\":" +
                                                     nested(16, "1") + "}", "The body is nested too deep"},
        {"not JSON, shallow", "{\"a\":[1,}", "The body is not JSON"},
        {"not JSON before it gets deep", "{\"a\":," + brackets, "The body is not JSON"},
        {"not JSON once it is deep", "{\"a\":" + brackets + ",", "The body is nested too deep"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Problem p = problemOf([&] { dfserve::http::parseJsonBody("application/json", c.raw); });
        if (!c.title) {
            EXPECT_EQ("none", p.type) << p.detail;
            EXPECT_EQ(Json::parse(c.raw), dfserve::http::parseJsonBody("application/json", c.raw));
            continue;
        }
        EXPECT_EQ(400, p.status);
        EXPECT_EQ("invalid-json", p.type);
        EXPECT_EQ(c.title, p.title);
    }
    Problem p = problemOf([] { dfserve::http::parseJsonBody("application/json", "[{}]"); });
    EXPECT_EQ("invalid-request", p.type) << "a body is an object";
}

TEST(service_http_request, ResolveNamesAnUnknownFieldAsAPointerFindsIt) {
    const Json body = {{"printed", true}, {"by/whom", "Anna"}, {"~", 1}};
    auto errs = dfserve::http::resolutionErrors(body);
    ASSERT_EQ(2u, errs.size());
    Json problem = dfserve::http::problemJson(dfserve::http::invalidFields(errs));
    for (const Json &e : problem["errors"]) {
        SCOPED_TRACE(e.dump());
        Json::json_pointer p;
        ASSERT_NO_THROW(p = Json::json_pointer(e["pointer"].get<std::string>()));
        EXPECT_TRUE(body.contains(p));
    }
    EXPECT_TRUE(dfserve::http::resolutionErrors({{"printed", false}}).empty());
}

#ifdef DFSERVE_BIN

TEST_F(service_http, ABodyWithANumberBeyondADoubleIs400NotAnInternalError) {
    start();
    Reply r = svc->call("POST", "/v1/printers/p1/cash-in", "{\"amount\": 1e999}");
    EXPECT_TRUE(isProblem(r, 400, "invalid-json"));
    r = svc->call("POST", "/v1/printers/p1/receipts",
                  "{\"lines\":[{\"name\":\"A\",\"quantity\":1e400,\"vat\":\"A\",\"price\":\"1.00\"}]}");
    EXPECT_TRUE(isProblem(r, 400, "invalid-json"));
    EXPECT_TRUE(svc->get("/v1/jobs").json["jobs"].empty());
}

TEST_F(service_http, AnUnknownFieldsPointerFindsItWhateverItsName) {
    start();
    const Json body = {{"text", "Hi"}, {"a/b", 1}, {"c~d", 2}};
    Reply r = svc->post("/v1/printers/p1/display", body);
    ASSERT_TRUE(isProblem(r, 400, "invalid-request"));
    EXPECT_THAT(fieldsOf(r), ::testing::UnorderedElementsAre("a~1b", "c~0d"));
    for (const Json &e : r.json["errors"]) {
        SCOPED_TRACE(e.dump());
        Json::json_pointer p;
        ASSERT_NO_THROW(p = Json::json_pointer(e.value("pointer", "")));
        EXPECT_TRUE(body.contains(p));
    }
}

#endif

}  // namespace
}  // namespace dfserve_test
