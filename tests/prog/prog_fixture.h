// prog_fixture.h - a simulated printer and a private working directory for
// one run of the dftest program.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "dftest_run.h"
#include "support.h"

namespace dftest {

class ProgTest : public SimTest {
protected:
    RunResult run(const std::string &keys) {
        RunResult r = runDftest(sim->device(), tmp.path(), keys);
        EXPECT_FALSE(r.hung) << "dftest did not end; output so far:\n" << r.out;
        return r;
    }
    // A new printer in place of the old one, for the next case of a table.
    void freshPrinter() {
        sim->stop();
        sim = std::make_unique<dfsim::Simulator>(simOptions);
        sim->start();
    }
    // The commands that reached the printer after the link's start-up ("3#e").
    std::vector<std::string> commands() const {
        std::vector<std::string> t = sim->texts();
        if (!t.empty() && t.front() == "3#e") t.erase(t.begin());
        return t;
    }
    // The standard output from the first menu on (before it comes the echo of
    // the start-up traffic).
    static std::string screen(const RunResult &r) {
        size_t at = r.out.find("Wybierz:\n");
        return at == std::string::npos ? std::string() : r.out.substr(at);
    }
    static bool hasLine(const std::string &text, const std::string &line) {
        for (const auto &l : linesOf(text))
            if (l == line) return true;
        return false;
    }
};

}  // namespace dftest
