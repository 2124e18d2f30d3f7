// End-to-end runs of dftest's fiscal-memory reading: "26#s0/", then one
// "27#s" per record until the record of type 25, each record printed as
// "Typ rekordu: N" and its fields "[00] ...".
#include <chrono>
#include <string>
#include <vector>

#include "model.h"
#include "prog_fixture.h"

namespace dftest {
namespace {

using namespace std::chrono_literals;

const std::string kDone = "Wykonano.\n\n";
const std::string kPress = "Nacisnij dowolny klawisz...\n";
const std::string kAsk27 = "Sekwencja: LBFSTRQ (Ps=27)\n";

std::string two(int v) {
    char b[8];
    snprintf(b, sizeof b, "%02d", v);
    return b;
}

// A record as the menu prints it.
std::string shown(int type, const std::vector<std::string> &fields) {
    std::string s = "\nTyp rekordu: " + std::to_string(type) + "\n";
    for (size_t i = 0; i < fields.size() && i < 17; ++i)
        s += "[" + two(static_cast<int>(i)) + "] " + fields[i] + "\n";
    return s;
}

using ProgRecords = ProgTest;

// Two daily reports after a receipt put two records into the printer's fiscal
// memory; the reading prints both with all their fields, then the end record.
TEST_F(ProgRecords, ReadsTheFiscalMemoryUpToTheRecordOfTypeTwentyFive) {
    RunResult r = run("41x033x3x024x");
    EXPECT_EQ(0, r.exitCode);
    std::vector<dfsim::FiscalRecord> fm = sim->model().fiscalMemory();
    ASSERT_EQ(2u, fm.size());

    std::vector<std::string> sent = commands();
    ASSERT_GE(sent.size(), 4u);
    EXPECT_EQ((std::vector<std::string>{"#r", "#r", "26#s0/", "27#s", "27#s", "27#s"}),
              std::vector<std::string>(sent.end() - 6, sent.end()));

    std::vector<std::string> order = {"Sekwencja: LBFSTRQ (Ps=26)\n", kDone, kAsk27};
    for (const auto &rec : fm) {
        std::vector<std::string> f = {std::to_string(rec.number), two(rec.year), two(rec.month),
                                      two(rec.day), two(rec.hour), two(rec.minute)};
        for (dfsim::Money m : rec.totals) f.push_back(dfsim::formatMoney(m));
        f.push_back(dfsim::formatMoney(rec.tax));
        f.push_back(std::to_string(rec.receipts));
        f.push_back(std::to_string(rec.cancelled));
        ASSERT_EQ(17u, f.size());
        order.push_back(kDone + shown(1, f) + kAsk27);
    }
    // the end record: the number of records, then the printer's date and time
    order.push_back(kDone + "\nTyp rekordu: 25\n[00] 2\n[01] ");
    order.push_back("[05] ");
    order.push_back("\n" + kPress);
    EXPECT_TRUE(inOrder(screen(r), order)) << screen(r);
    EXPECT_EQ(1u, occurrences(screen(r), "Typ rekordu: 25"));
}

// The printer answers slowly here (30 characters a second). The simulator has
// decided on a command by the time the test sees it, and its error report
// alone then takes 0.2 s on the line: time enough to script the answers to
// the commands that follow.
class ProgRecordsScripted : public ProgTest {
protected:
    ProgRecordsScripted() { simOptions.baud = 300; }
    bool waitFor(const std::string &text, size_t count) {
        auto deadline = std::chrono::steady_clock::now() + 60s;
        for (;;) {
            std::vector<std::string> all = sim->texts();  // one snapshot: count and size agree
            size_t n = 0;
            for (const auto &t : all)
                if (t == text) ++n;
            if (n >= count) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            sim->waitSequences(all.size() + 1, 200ms);
        }
    }
};

// A record with more fields than the menu keeps shows the first 17 and a line
// with the record's own count; a record without fields shows its type alone.
TEST_F(ProgRecordsScripted, LongAndEmptyRecords) {
    DftestProcess p(sim->device(), tmp.path());
    p.send("24x");
    p.closeInput();
    ASSERT_TRUE(waitFor("26#s0/", 1));
    std::vector<std::string> f;
    std::string data;
    for (int i = 0; i < 20; ++i) {
        f.push_back("r" + two(i));
        data += (i ? "/" : "") + f.back();
    }
    sim->replyNext("#s", "1#X" + data, dfsim::ReplyChecksum::Upper);
    sim->replyNext("#s", "7#X", dfsim::ReplyChecksum::Upper);
    sim->replyNext("#s", "25#X19/20", dfsim::ReplyChecksum::Upper);
    RunResult r = p.wait();
    ASSERT_FALSE(r.hung);
    EXPECT_EQ((std::vector<std::string>{"26#s0/", "27#s", "27#s", "27#s"}), commands());
    EXPECT_TRUE(inOrder(screen(r), {kDone + shown(1, f) + "(rekord ma 20 pol, pokazano 17)\n" + kAsk27,
                                    kDone + "\nTyp rekordu: 7\n" + kAsk27,
                                    kDone + "\nTyp rekordu: 25\n[00] 19\n[01] 20\n" + kPress}))
        << screen(r);
    EXPECT_EQ(std::string::npos, screen(r).find("[17]"));
}

// A read refused in the middle stops the reading; what was printed stays.
TEST_F(ProgRecordsScripted, ARefusedReadStopsTheReading) {
    DftestProcess p(sim->device(), tmp.path());
    p.send("33x024x");
    p.closeInput();
    ASSERT_TRUE(waitFor("27#s", 1));
    sim->failNext("#s", 15);
    RunResult r = p.wait();
    ASSERT_FALSE(r.hung);
    EXPECT_EQ((std::vector<std::string>{"#r", "26#s0/", "27#s", "27#s"}), commands());
    EXPECT_TRUE(inOrder(screen(r), {"\nTyp rekordu: 1\n[00] 1\n", "[16] 0\n", kAsk27,
                                    "Operacja zakonczyla sie niepowodzeniem !\n", kPress}))
        << screen(r);
    EXPECT_TRUE(hasLine(r.err, "Error: Zwrocono: 15")) << r.err;
    EXPECT_EQ(std::string::npos, screen(r).find("Typ rekordu: 25"));
}

}  // namespace
}  // namespace dftest
