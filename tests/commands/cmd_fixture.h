// cmd_fixture.h - what the command tests share: a link opened to the
// simulated printer, and runners for tables of cases (what reaches the
// printer, or what is refused before anything does).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace cmdtest {

using namespace std::chrono_literals;

// One operation and the one sequence it must put on the line.
struct SendCase {
    const char *name;
    std::function<int()> call;
    std::string text;  // the command text, checksum digits excluded
    bool checksum;     // whether the sequence carries its checksum
    int rc = DF_OK;
    std::function<void()> before = nullptr;  // runs first; its traffic is not looked at
};

// One operation that must be refused before anything is sent.
struct RefuseCase {
    const char *name;
    std::function<int()> call;
    int rc;
};

inline std::string printable(const std::string &s) {
    std::string out;
    for (unsigned char c : s) {
        if (c == '\r')
            out += "\\r";
        else if (c < 0x20 || c >= 0x7F) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else
            out += static_cast<char>(c);
    }
    return out;
}

class CommandTest : public dftest::SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(0, openLink());
        loginState("", "");  // the cashier of an earlier test in this process is gone
    }

    void loginState(const char *nr, const char *name) {
        snprintf(gDF.nr_kasy, sizeof gDF.nr_kasy, "%s", nr);
        snprintf(gDF.kasjer, sizeof gDF.kasjer, "%s", name);
    }

    // Runs each case on the open link: its return code, and exactly one
    // sequence with the expected text and checksum presence.
    void expectSent(const std::vector<SendCase> &cases) { run(cases, false); }

    // The same, with the printer scripted to confirm whatever arrives: these
    // cases are about the text, not about what the printer makes of it (an
    // open receipt, matching totals...). Commands without a reply only.
    void expectSentAccepted(const std::vector<SendCase> &cases) { run(cases, true); }

    // The identifier of a command text: the first '#' or '$' and the character after it.
    static std::string identOf(const std::string &text) {
        size_t i = text.find_first_of("#$");
        return i == std::string::npos || i + 1 >= text.size() ? std::string() : text.substr(i, 2);
    }

    void run(const std::vector<SendCase> &cases, bool accepted) {
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            if (c.before) c.before();
            sim->clearRecord();
            if (accepted) sim->errorReportNext(identOf(c.text), "0#Z");
            EXPECT_EQ(c.rc, c.call());
            sim->waitSequences(1, 2000ms);
            auto seqs = sim->sequences();
            ASSERT_EQ(1u, seqs.size()) << "sequences on the line";
            EXPECT_EQ(printable(c.text), printable(seqs[0].text));
            EXPECT_EQ(c.checksum, seqs[0].hasChecksum) << printable(seqs[0].raw);
        }
    }

    // Runs each case: its code, no change to the driver state, and (after a
    // short settle) not one byte on the line.
    void expectRefused(const std::vector<RefuseCase> &cases) {
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            sim->clearRecord();
            tDF before;
            memcpy(&before, &gDF, sizeof gDF);
            EXPECT_EQ(c.rc, c.call());
            EXPECT_EQ(0, memcmp(&before, &gDF, sizeof gDF)) << "driver state changed";
            std::this_thread::sleep_for(20ms);
            EXPECT_EQ("", printable(sim->received())) << "bytes on the line";
        }
    }
};

}  // namespace cmdtest
