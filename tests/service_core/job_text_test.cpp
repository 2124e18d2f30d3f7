// A job's answer written directly must be the very text of its JSON form
// dumped, whatever the job holds; the body's digest must be SHA-256 itself,
// for the digests a journal already keeps.
#include <gtest/gtest.h>

#include "service.h"
#include "sha256.h"
#include "timeutil.h"

namespace {

using dfserve::Job;
using dfserve::JobState;
using dfserve::Json;

std::string viaJson(const Job &j, const std::string &href) {
    Json o = dfserve::toJson(j);
    o["href"] = href;
    return o.dump(-1, ' ', false, Json::error_handler_t::replace);
}

TEST(service_core_job_text, IsTheJsonFormDumped) {
    Job queued;
    queued.id = "j0123456789abcdef01234567";
    queued.printer = "p";
    queued.body = {{"lines", Json::array({{{"name", "Mleko \"2%\""}, {"vat", "A"}}})}, {"total", "1.00"}};
    queued.createdMs = 1798106400123;
    queued.deadlineMs = 1798106700123;
    queued.why = "printer off line";
    queued.steps = {{1798106400123, "queued"}};

    Job done = queued;
    done.kind = dfserve::JobKind::CashIn;
    done.key = "key\\with\x01control";
    done.state = JobState::Done;
    done.attempts = 2;
    done.startedMs = 1798106401000;
    done.endedMs = 1798106402000;
    done.why = "";
    done.result = dfserve::JobResult{};
    done.result->textEn = "done";
    done.result->reply = "1;2;3";
    done.steps.push_back({1798106401000, "printed \xc5\x82\xc3\xb3" "d\xc5\xba"});

    Job odd = queued;  // texts that are not UTF-8 are replaced as the dump replaces them
    odd.printer = "p\xff";
    odd.steps.push_back({1798106401000, "bad \xc3("});
    odd.result = dfserve::JobResult{};
    odd.result->detail = "\xfe";

    Job bare;  // nothing filled in: no times, no key, no steps
    bare.id = "x";
    bare.state = JobState::Unknown;

    for (const Job *j : {&queued, &done, &odd, &bare}) {
        const std::string href = "/v1/jobs/" + j->id;
        EXPECT_EQ(viaJson(*j, href), dfserve::jobText(*j, href)) << j->id;
        const std::string body = j->body.dump();
        EXPECT_EQ(viaJson(*j, href), dfserve::jobText(*j, href, &body)) << j->id;
    }
}

// The times of a job's JSON: UTC to the millisecond, across the calendar's
// turns (leap days, the centuries that are not leap years).
TEST(service_core_job_text, TimesAreUtcToTheMillisecond) {
    struct Case {
        int64_t ms;
        const char *text;
    } cases[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {1, "1970-01-01T00:00:00.001Z"},
        {951782400000, "2000-02-29T00:00:00.000Z"},
        {951868799999, "2000-02-29T23:59:59.999Z"},
        {1798106400123, "2026-12-24T10:00:00.123Z"},
        {1830297599999, "2027-12-31T23:59:59.999Z"},
        {1835395200050, "2028-02-29T00:00:00.050Z"},
        {4107542399000, "2100-02-28T23:59:59.000Z"},
        {4107542400000, "2100-03-01T00:00:00.000Z"},
        {253402300799999, "9999-12-31T23:59:59.999Z"},
        {253402300800000, "10000-01-01T00:00:00.000Z"},
    };
    for (const Case &c : cases) EXPECT_EQ(c.text, dfserve::isoTime(c.ms)) << c.ms;
}

TEST(service_core_job_text, DigestIsSha256) {
    struct Case {
        std::string text, hex;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const Case &c : cases) EXPECT_EQ(c.hex, dfserve::sha256Hex(c.text)) << c.text;
    EXPECT_EQ(dfserve::sha256Hex(std::string("p\nreceipt\n{}")), dfserve::sha256Hex({"p", "\n", "receipt", "\n", "{}"}));
    const std::string million(1000000, 'a');
    EXPECT_EQ("cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0", dfserve::sha256Hex(million));
}

}  // namespace
