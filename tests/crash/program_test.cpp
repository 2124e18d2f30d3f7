// The real dfserve against what the exactly-once rule and the machine around
// it must survive besides a kill: a journal whose last commits were lost (a
// damaged WAL), a stop while the printer has fallen silent, and a page of
// another site that would make it write to the machine's serial ports. The
// printers are simulated ones in this process, on ptys, so that they outlive
// the service and show every byte they got.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_program.h"
#include "crash_jobs.h"
#include "sim.h"
#include "support.h"

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string dfserveProgram() {
    const std::string dfsim = DFSIM_BIN;
    const size_t slash = dfsim.rfind('/');
    return (slash == std::string::npos ? std::string(".") : dfsim.substr(0, slash)) + "/service/dfserve";
}

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Answer {
    int status = 0;
    Json body;
};

// dfserve run as a child, on a free port of loopback, its output in files.
class Dfserve {
public:
    Dfserve(const dftest::TempDir &tmp, const std::vector<std::string> &printers,
            const std::vector<std::string> &more = {})
        : tmp_(tmp) {
        std::vector<std::string> args = {dfserveProgram(), "--listen", "127.0.0.1:0", "--journal", tmp.file("journal.db")};
        args.insert(args.end(), more.begin(), more.end());
        for (const std::string &p : printers) {
            args.push_back("--printer");
            args.push_back(p);
        }
        ++runs_;
        out_ = tmp.file("out" + std::to_string(runs_));
        err_ = tmp.file("err" + std::to_string(runs_));
        pid_ = dftest::spawnProgram(args, "", out_, err_);
        const auto until = Clock::now() + 20s;
        while (Clock::now() < until && dftest::reapProgram(pid_, 0ms) == -2) {
            const std::string out = slurp(out_);
            const size_t at = out.find("listening on http://");
            if (at != std::string::npos && out.find('\n', at) != std::string::npos) {
                url_ = out.substr(at + 13, out.find('\n', at) - at - 13);
                while (!url_.empty() && url_.back() == '/') url_.pop_back();
                return;
            }
            std::this_thread::sleep_for(20ms);
        }
        ADD_FAILURE() << "dfserve did not listen: " << slurp(err_);
    }
    ~Dfserve() {
        if (pid_ > 0 && dftest::reapProgram(pid_, 0ms) == -2) {
            ::kill(pid_, SIGKILL);
            dftest::reapProgram(pid_, 5000ms);
        }
    }
    // curl, so that the request is what a client sends: its headers as given
    Answer call(const std::string &method, const std::string &path, const std::vector<std::string> &headers = {},
                const std::string &body = "") const {
        std::string cmd = "curl -s -m 30 -o - -w '\\n%{http_code}' -X " + method;
        for (const std::string &h : headers) cmd += " -H '" + h + "'";
        if (!body.empty()) cmd += " -H 'Content-Type: application/json' --data-binary '" + body + "'";
        cmd += " '" + url_ + path + "'";
        Answer a;
        FILE *p = popen(cmd.c_str(), "r");
        if (!p) return a;
        std::string text;
        char buf[4096];
        for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
        pclose(p);
        const size_t nl = text.rfind('\n');
        if (nl == std::string::npos) return a;
        a.status = std::atoi(text.c_str() + nl + 1);
        a.body = Json::parse(text.substr(0, nl), nullptr, false);
        return a;
    }
    Answer receipt(const std::string &key, int n) const {
        return call("POST", "/v1/printers/p1/receipts", {"Idempotency-Key: " + key, "Prefer: wait=20"},
                    dftest::crashReceiptFor(key, n).dump());
    }
    Json printer() const { return call("GET", "/v1/printers/p1").body; }
    void kill(int sig) const { ::kill(pid_, sig); }
    // the exit status once it ended within the bound (-2: it runs on)
    int ended(std::chrono::milliseconds bound) const { return dftest::reapProgram(pid_, bound); }
    std::string err() const { return slurp(err_); }

private:
    const dftest::TempDir &tmp_;
    static inline int runs_ = 0;
    pid_t pid_ = -1;
    std::string out_, err_, url_;
};

bool waitFor(const std::function<bool()> &cond, std::chrono::milliseconds bound = 20000ms) {
    const auto until = Clock::now() + bound;
    while (Clock::now() < until) {
        if (cond()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return cond();
}

size_t receiptsOf(const dfsim::Simulator &sim, const std::string &key) {
    size_t n = 0;
    for (const dfsim::ClosedReceipt &r : sim.receipts())
        for (const std::string &f : r.footer)
            if (f == dftest::crashFooterOf(key)) ++n;
    return n;
}

off_t sizeOf(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

}  // namespace

// Receipts printed, dfserve killed, and the WAL's frames from the third
// receipt's end on damaged (one byte flipped): SQLite drops them, and the
// journal no longer knows of the last two receipts, which the printer has
// printed. The service starts, holds the printer (its PAR_NUM is ahead),
// and the till's posts of those keys again make jobs that wait, printed
// only once an operator releases the printer.
TEST(DfserveProgram, AJournalThatLostItsLastCommitsHoldsThePrinterUntilReleased) {
    dftest::TempDir tmp;
    dfsim::Simulator sim;
    sim.start();
    const std::string printer = "p1=" + sim.device();
    const std::string wal = tmp.file("journal.db") + "-wal";
    off_t keep = -1;
    {
        Dfserve svc(tmp, {printer});
        for (int i = 1; i <= 5; ++i) {
            const std::string key = "order-" + std::to_string(i);
            Answer a = svc.receipt(key, i);
            ASSERT_TRUE(a.status == 200 || a.status == 202) << a.status << " " << a.body.dump();
            ASSERT_TRUE(waitFor([&] { return svc.call("GET", "/v1/jobs/" + a.body.value("id", "")).body.value("state", "") == "done"; }));
            if (i == 3) keep = sizeOf(wal);
        }
        svc.kill(SIGKILL);
        ASSERT_EQ(128 + SIGKILL, svc.ended(5000ms));
    }
    ASSERT_GT(keep, 32) << "the WAL was checkpointed: the test needs its frames";
    ASSERT_GT(sizeOf(wal), keep);
    {
        // a byte of the first page written after the third receipt ended
        std::fstream f(wal, std::ios::in | std::ios::out | std::ios::binary);
        f.seekg(keep + 24 + 100);
        char c = 0;
        f.read(&c, 1);
        c = static_cast<char>(c ^ 0x5a);
        f.seekp(keep + 24 + 100);
        f.write(&c, 1);
    }
    ASSERT_EQ(5u, sim.receipts().size());

    Dfserve svc(tmp, {printer});
    ASSERT_TRUE(waitFor([&] { return svc.printer()["hold"].is_object(); })) << svc.printer().dump();
    const Json hold = svc.printer()["hold"];
    EXPECT_NE(std::string::npos, hold["reason"]["en"].get<std::string>().find("PAR_NUM 5, the journal 3")) << hold;
    EXPECT_FALSE(hold["reason"]["pl"].get<std::string>().empty());
    EXPECT_NE(std::string::npos, svc.err().find("dfserve: printer p1 held: ")) << svc.err();
    // what the journal kept is answered from it; the keys it lost make new jobs, which wait
    EXPECT_EQ(200, svc.receipt("order-1", 1).status);
    std::vector<std::string> again;
    for (int i : {4, 5}) {
        Answer a = svc.call("POST", "/v1/printers/p1/receipts", {"Idempotency-Key: order-" + std::to_string(i)},
                            dftest::crashReceiptFor("order-" + std::to_string(i), i).dump());
        ASSERT_EQ(202, a.status) << a.body.dump();
        EXPECT_EQ("queued", a.body.value("state", ""));
        EXPECT_EQ(0u, a.body.value("why", "").find("printer held")) << a.body.dump();
        again.push_back(a.body.value("id", ""));
    }
    // the worker keeps polling the held printer (every 2 s) and takes nothing
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(5u, sim.receipts().size());
    for (const std::string &id : again) EXPECT_EQ("queued", svc.call("GET", "/v1/jobs/" + id).body.value("state", ""));

    Answer r = svc.call("POST", "/v1/printers/p1/release");
    ASSERT_EQ(200, r.status) << r.body.dump();
    EXPECT_TRUE(r.body["hold"].is_null());
    EXPECT_EQ(409, svc.call("POST", "/v1/printers/p1/release").status) << "released already";
    for (const std::string &id : again)
        EXPECT_TRUE(waitFor([&] { return svc.call("GET", "/v1/jobs/" + id).body.value("state", "") == "done"; })) << id;
    EXPECT_EQ(2u, receiptsOf(sim, "order-4")) << "printed again, as the operator let it";
    EXPECT_EQ(1u, receiptsOf(sim, "order-1"));
    EXPECT_NE(std::string::npos, svc.err().find("printer p1 released by an operator")) << svc.err();
    svc.kill(SIGTERM);
    EXPECT_EQ(0, svc.ended(15000ms));
}

// A printer that falls silent in the middle of a receipt keeps the library
// waiting for minutes (its timeouts, 5 s and 20 on-line polls a step). A
// SIGTERM then still ends the service within 10 s: the call is cancelled,
// and the receipt is left as the journal has it, settled at the next start
// by the exactly-once rule: printed once.
TEST(DfserveProgram, SigtermEndsTheServiceSoonWhileThePrinterIsSilent) {
    dftest::TempDir tmp;
    dfsim::Simulator sim;
    sim.start();
    const std::string printer = "p1=" + sim.device();
    std::string id;
    {
        Dfserve svc(tmp, {printer});
        ASSERT_TRUE(waitFor([&] { return svc.printer().value("state", "") == "online"; }));
        sim.silentAfterCommands(2);  // the header and the first line, then nothing
        Answer a = svc.call("POST", "/v1/printers/p1/receipts", {"Idempotency-Key: silent-1"},
                            dftest::crashReceiptFor("silent-1", 2).dump());
        ASSERT_EQ(202, a.status) << a.body.dump();
        id = a.body.value("id", "");
        ASSERT_TRUE(waitFor([&] { return sim.sequences().size() >= 2 && svc.call("GET", "/v1/jobs/" + id).body.value("state", "") == "running"; }));
        std::this_thread::sleep_for(1s);  // well inside the library's wait
        const auto t0 = Clock::now();
        svc.kill(SIGTERM);
        const int status = svc.ended(10000ms);
        EXPECT_EQ(0, status) << svc.err();
        EXPECT_LT(Clock::now() - t0, 10s);
        if (status == -2) svc.kill(SIGKILL);
    }
    sim.silentAfterCommands(-1);
    Dfserve svc(tmp, {printer});
    ASSERT_TRUE(waitFor([&] { return svc.call("GET", "/v1/jobs/" + id).body.value("state", "") == "done"; }, 30000ms))
        << svc.call("GET", "/v1/jobs/" + id).body.dump();
    EXPECT_EQ(1u, receiptsOf(sim, "silent-1"));
    EXPECT_TRUE(svc.printer()["hold"].is_null()) << "the receipt in doubt explains the printer's count";
    svc.kill(SIGTERM);
    EXPECT_EQ(0, svc.ended(15000ms));
}

// GET /v1/ports only lists what the last scan found: a page of another site
// that makes the browser fetch it (an <img>: no Origin, no preflight)
// reaches no device. The scan is a POST with a JSON body, refused to
// another origin, and made for the service's own page.
TEST(DfserveProgram, OnlyAPostScansThePortsAndAGetReachesNoDevice) {
    dftest::TempDir tmp;
    dfsim::Simulator own, other;
    own.start();
    other.start();
    Dfserve svc(tmp, {"p1=" + own.device()});
    const std::string scanBody = Json{{"devices", {other.device()}}}.dump();
    const std::vector<std::string> img = {"Sec-Fetch-Site: cross-site", "Sec-Fetch-Dest: image",
                                          "Referer: https://evil.example/"};
    Answer before = svc.call("GET", "/v1/ports", img);
    EXPECT_EQ(200, before.status);
    EXPECT_EQ(Json::array(), before.body["ports"]);
    EXPECT_TRUE(before.body["scanned"].is_null());
    EXPECT_TRUE(before.body.contains("note"));
    EXPECT_EQ(403, svc.call("POST", "/v1/ports/scan", {"Origin: https://evil.example"}, scanBody).status);
    EXPECT_EQ(403, svc.call("POST", "/v1/ports/scan", {"Origin: https://evil.example"}).status)
        << "a cross-site POST without a body is refused too";
    EXPECT_EQ(415, svc.call("POST", "/v1/ports/scan").status) << "the scan wants its JSON body";
    EXPECT_EQ(400, svc.call("POST", "/v1/ports/scan", {}, R"({"devices": ["ttyUSB0"]})").status);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ("", other.received()) << "nothing was written to a port";

    Answer scan = svc.call("POST", "/v1/ports/scan", {}, scanBody);
    ASSERT_EQ(200, scan.status) << scan.body.dump();
    ASSERT_EQ(1u, scan.body["ports"].size());
    EXPECT_EQ(other.device(), scan.body["ports"][0].value("device", ""));
    EXPECT_EQ(9600, scan.body["ports"][0].value("baud", 0));
    const std::string probed = other.received();
    EXPECT_NE(std::string::npos, probed.find('\x10')) << "the scan asks DLE";

    Answer listed = svc.call("GET", "/v1/ports", img);
    EXPECT_EQ(200, listed.status);
    EXPECT_EQ(scan.body["ports"], listed.body["ports"]);
    EXPECT_TRUE(listed.body["scanned"].is_string());
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(probed, other.received()) << "the list is read, not made again";
    // the service's own printer is never probed
    Answer mine = svc.call("POST", "/v1/ports/scan", {}, Json{{"devices", {own.device()}}}.dump());
    EXPECT_EQ(200, mine.status);
    EXPECT_EQ(Json::array(), mine.body["ports"]);
}

// What the program refuses at its start, each in one line that names the
// reason and shows no secret: a token file that others may read or that is
// no regular file (a FIFO nobody writes does not hold the start), an MQTT
// URL with a password in it.
TEST(DfserveProgram, SecretsOutOfPlaceAreRefusedWithoutShowingThem) {
    dftest::TempDir tmp;
    const std::string token = "0123456789abcdef0123456789abcdef";
    auto tokenFile = [&](const std::string &name, mode_t mode) {
        const std::string path = tmp.file(name);
        std::ofstream(path) << token << "\n";
        chmod(path.c_str(), mode);
        return path;
    };
    const std::string fifo = tmp.file("fifo");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    struct Case {
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {{"--token-file", tokenFile("t644", 0644)}, "its mode is 0644: a token file must not be readable or writable by its group or others"},
        {{"--token-file", tokenFile("t620", 0620)}, "its mode is 0620"},
        {{"--token-file", fifo}, "not a regular file"},
        {{"--token-file", "/dev/zero"}, "not a regular file"},
        {{"--mqtt", "mqtt://till:s3cr3t-pass@127.0.0.1:1883"}, "'mqtt://till:***@127.0.0.1:1883'"},
        {{"--mqtt", "mqtts://till:s3cr3t-pass@[::1]"}, "'mqtts://till:***@[::1]'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.back());
        std::vector<std::string> args = {dfserveProgram(), "--listen", "127.0.0.1:0", "--journal", tmp.file("j.db")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const pid_t pid = dftest::spawnProgram(args, "", tmp.file("out"), tmp.file("err"));
        const int status = dftest::reapProgram(pid, 10000ms);
        if (status == -2) {
            ::kill(pid, SIGKILL);
            dftest::reapProgram(pid, 5000ms);
        }
        EXPECT_EQ(2, status);
        const std::string err = slurp(tmp.file("err"));
        EXPECT_NE(std::string::npos, err.find(c.says)) << err;
        EXPECT_EQ(std::string::npos, err.find("s3cr3t")) << err;
        EXPECT_EQ(std::string::npos, err.find(token)) << err;
    }
    // its owner's alone, it is taken
    Dfserve svc(tmp, {"p1=sim:"}, {"--token-file", tokenFile("t600", 0600)});
    EXPECT_EQ(401, svc.call("GET", "/v1/printers").status);
    EXPECT_EQ(200, svc.call("GET", "/v1/printers", {"Authorization: Bearer " + token}).status);
}
