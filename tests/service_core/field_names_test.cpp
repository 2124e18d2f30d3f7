// validate(): a field the body names itself (an unknown one) keeps its name
// readable as a part of a JSON pointer: "/" + field points at it, whatever
// characters the name has.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "svc.h"

namespace svctest {
namespace {

using dfserve::FieldError;
using dfserve::validate;

std::vector<std::string> fieldsOf(const std::vector<FieldError> &errs) {
    std::vector<std::string> out;
    for (const FieldError &e : errs) out.push_back(e.field);
    return out;
}

// Each unknown field's pointer ("/" + field) finds the very member it names.
void expectPointersFindTheirFields(const Json &body, const std::vector<FieldError> &errs) {
    for (const FieldError &e : errs) {
        if (e.reason != "unknown field") continue;
        Json::json_pointer p;
        ASSERT_NO_THROW(p = Json::json_pointer("/" + e.field)) << e.field;
        EXPECT_TRUE(body.contains(p)) << e.field << " in " << body.dump();
    }
}

// A name with '/' or '~' in it once gave "/a/b" (a pointer to b in a) and
// "/x~y" (no pointer at all).
TEST(service_core_validate, AnUnknownFieldWithASlashOrTildeIsNamedAsAPointerFindsIt) {
    Json body = exampleReceipt();
    body["a/b"] = 1;
    body["x~y"] = 2;
    body["lines"][1]["~1"] = 3;
    auto errs = validate(JobKind::Receipt, body, false, nullptr);
    EXPECT_EQ((std::vector<std::string>{"a~1b", "x~0y", "lines/1/~01"}), fieldsOf(errs));
    expectPointersFindTheirFields(body, errs);

    Json cash = {{"amount", "1.00"}, {"/", true}};
    errs = validate(JobKind::CashIn, cash, false, nullptr);
    EXPECT_EQ(std::vector<std::string>{"~1"}, fieldsOf(errs));
    expectPointersFindTheirFields(cash, errs);

    // plain names stay as they are
    EXPECT_EQ(std::vector<std::string>{"note"},
              fieldsOf(validate(JobKind::Display, Json{{"text", "Hi"}, {"note", 1}}, false, nullptr)));
}

}  // namespace
}  // namespace svctest
