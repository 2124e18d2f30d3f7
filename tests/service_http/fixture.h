// fixture.h - a simulated printer on a pty (in-process) and dfserve on it as
// printer "p1", with its journal in a private folder.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "run.h"
#include "sim.h"
#include "support.h"

namespace dfserve_test {

class service_http : public ::testing::Test {
protected:
    void SetUp() override {
        // a client writing to a connection the service has closed (a body
        // over the bound) gets EPIPE, not a SIGPIPE that ends the test
        signal(SIGPIPE, SIG_IGN);
        sim = std::make_unique<dfsim::Simulator>(simOptions);
        sim->start();
    }
    void TearDown() override {
        svc.reset();
        if (sim) sim->stop();
    }

    // Starts dfserve on the simulator (printer p1) with these options more;
    // a test that started one before gets a new one (the old one killed).
    void start(std::vector<std::string> extra = {}) {
        svc.reset();
        std::vector<std::string> args{"--printer", "p1=" + sim->device(), "--journal", journal()};
        args.insert(args.end(), extra.begin(), extra.end());
        svc = std::make_unique<Dfserve>(args, tmp.path());
        ASSERT_TRUE(svc->listening()) << "dfserve did not start: " << svc->err();
    }

    std::string journal() const { return tmp.file("journal.sqlite"); }

    // The job once it has ended (GET with Prefer: wait, bounded).
    Json ended(const std::string &jobId) {
        for (int i = 0; i < 6; ++i) {
            Reply r = svc->get("/v1/jobs/" + jobId, {{"Prefer", "wait=10"}});
            if (r.status != 200) return r.json;
            const std::string s = r.json.value("state", "");
            if (s == "done" || s == "failed" || s == "unknown") return r.json;
        }
        return Json();
    }

    dfsim::Options simOptions;
    dftest::TempDir tmp;
    std::unique_ptr<dfsim::Simulator> sim;
    std::unique_ptr<Dfserve> svc;
};

// A problem+json answer with this status and type name.
inline ::testing::AssertionResult isProblem(const Reply &r, int status, const std::string &type) {
    if (r.status != status)
        return ::testing::AssertionFailure() << "status " << r.status << ", not " << status << ": " << r.body;
    if (r.contentType.find("application/problem+json") != 0)
        return ::testing::AssertionFailure() << "Content-Type " << r.contentType << ": " << r.body;
    if (!r.json.is_object() || r.json.value("status", 0) != status || !r.json.contains("title") ||
        !r.json.contains("detail") || !r.json.contains("type"))
        return ::testing::AssertionFailure() << "not a problem: " << r.body;
    if (!type.empty() && r.json["type"] != "urn:dfserve:problem:" + type)
        return ::testing::AssertionFailure() << "type " << r.json["type"] << ", not " << type;
    return ::testing::AssertionSuccess();
}

// The fields an "errors" array names.
inline std::vector<std::string> fieldsOf(const Reply &r) {
    std::vector<std::string> f;
    if (r.json.is_object() && r.json.contains("errors"))
        for (const Json &e : r.json["errors"]) f.push_back(e.value("field", "?"));
    return f;
}

}  // namespace dfserve_test
