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
