// dfserve's defences: the token, CORS, the Host and Origin checks, TLS, and
// requests meant to crash, hang or starve it.
#include "fixture.h"

#ifdef DFSERVE_BIN

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

namespace dfserve_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Its 23 characters, none of them a space, keep clear of the refusals tested below, which begin
// under 16 characters.
const std::string kToken = "s3cret-token-0123456789";

std::string writeFile(const std::string &path, const std::string &text) {
    // The stream is a temporary, so the file is written and closed by the end of this statement,
    // before a child can open it. An existing file is overwritten, which lets a loop reuse one
    // path.
    std::ofstream(path) << text;
    chmod(path.c_str(), 0600);  // a token file is its owner's alone
    return path;
}

// A raw TCP connection to the door, for what no client library sends.
class Raw {
public:
    // Connects to loopback over IPv4. If that fails, fd_ is -1 and the other methods do nothing:
    // send() gives false and receive() an empty string. The 20 seconds bound each single recv, not
    // the whole answer.
    explicit Raw(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval tv{20, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~Raw() {
        if (fd_ >= 0) close(fd_);
    }
    // MSG_NOSIGNAL turns a connection the peer has closed into a failed send; otherwise SIGPIPE
    // would end the whole test program. True means the system took the bytes, not that dfserve
    // read them.
    bool send(const std::string &bytes) { return fd_ >= 0 && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) >= 0; }
    // Closes only the sending half: the peer sees the end of the input, while its answer can still
    // be received.
    void finish() {
        if (fd_ >= 0) shutdown(fd_, SHUT_WR);
    }
    // What comes back until the peer closes or stays quiet for the timeout.
    std::string receive() {
        std::string got;
        char buf[4096];
        // Zero (closed) and -1 (an error or the timeout) both end the loop, so a caller gets what
        // came so far and cannot tell the cases apart.
        for (ssize_t n; fd_ >= 0 && (n = recv(fd_, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
        return got;
    }

private:
    // Closed by the destructor, so a Raw must not be copied: two objects would close the same
    // descriptor.
    int fd_ = -1;
};

// Tries no token, a wrong one and a wrong scheme before the right one, then the open routes
// without any. The service is stopped at the end so that its output and journal can be searched
// for the token.
TEST_F(service_http, WithATokenEveryRouteButTheOpenOnesWantsIt) {
    start({"--token-file", writeFile(tmp.file("token"), kToken + "\n")});
    Reply none = svc->get("/v1/printers");
    ASSERT_TRUE(isProblem(none, 401, "unauthorized"));
    EXPECT_EQ("Bearer realm=\"dfserve\"", none.header("WWW-Authenticate"));
    // The right token with one character more, so a comparison of the beginning alone would not
    // pass this.
    Reply wrong = svc->get("/v1/printers", {{"Authorization", "Bearer " + kToken + "x"}});
    ASSERT_TRUE(isProblem(wrong, 401, "unauthorized"));
    EXPECT_THAT(wrong.header("WWW-Authenticate"), HasSubstr("invalid_token"));
    EXPECT_TRUE(isProblem(svc->get("/v1/printers", {{"Authorization", "Basic " + kToken}}), 401, "unauthorized"));
    EXPECT_TRUE(isProblem(svc->post("/v1/printers/p1/display", {{"text", "Hi"}}), 401, "unauthorized"));
    EXPECT_TRUE(isProblem(svc->get("/metrics"), 401, "unauthorized"));
    // The refused post above must not have reached the simulated printer.
    EXPECT_TRUE(sim->display().empty());

    EXPECT_EQ(200, svc->get("/v1/printers", {{"Authorization", "Bearer " + kToken}}).status);
    // The scheme name is matched without regard to case.
    EXPECT_EQ(200, svc->get("/v1/printers", {{"Authorization", "bearer " + kToken}}).status);
    for (const char *open : {"/healthz", "/readyz", "/", "/app.js", "/v1/openapi.json"}) {
        SCOPED_TRACE(open);
        EXPECT_EQ(200, svc->get(open).status);
    }
    // Set only now, because call() adds its own Authorization header: set earlier, it would have
    // joined the headers passed by hand above and spoilt the cases without one.
    svc->token = kToken;
    // With a wait the answer is 200, once the job is done; the same post without Prefer is
    // answered 202 in the tests below.
    Reply posted = svc->post("/v1/printers/p1/display", {{"text", "Hi"}}, {{"Prefer", "wait=30"}});
    EXPECT_EQ(200, posted.status) << posted.body;
    EXPECT_EQ(0, svc->stop(SIGTERM));
    EXPECT_THAT(svc->out() + svc->err(), Not(HasSubstr(kToken)));
    EXPECT_THAT(dftest::readFile(journal()), Not(HasSubstr(kToken)));
}

TEST_F(service_http, AnAddressOtherThanLoopbackNeedsAToken) {
    Ran r = runDfserve({"--printer", "p1=" + sim->device(), "--journal", journal(), "--listen", "0.0.0.0:0"}, tmp.path());
    EXPECT_EQ(2, r.status);
    EXPECT_THAT(r.err, HasSubstr("needs a token (--token-file FILE)"));

    // This token file has no newline at its end, unlike the one in the test before; both forms are
    // taken.
    start({"--listen", "0.0.0.0:0", "--token-file", writeFile(tmp.file("token"), kToken)});
    svc->token = kToken;
    EXPECT_EQ(200, svc->get("/v1/printers").status);
    // with a token any Host is taken: it is the token that guards
    EXPECT_EQ(200, svc->get("/v1/printers", {{"Host", "till.shop.example:8631"}}).status);
}

// Each case must end the program with status 2 and a reason. The text with spaces is longer than
// 16 characters, so it is refused for its spaces and not for its length.
TEST_F(service_http, ATokenFileOutOfShapeIsRefusedWithoutShowingIt) {
    struct Case {
        std::string what, text, says;
    } cases[] = {
        {"short", "short-token\n", "fewer than 16 characters"},
        {"a space", "a token with spaces in it\n", "a space or a control character"},
        {"empty", "", "fewer than 16 characters"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Ran r = runDfserve({"--printer", "p1=" + sim->device(), "--journal", journal(), "--token-file",
                            writeFile(tmp.file("token"), c.text)},
                           tmp.path());
        EXPECT_EQ(2, r.status);
        EXPECT_THAT(r.err, HasSubstr(c.says));
        // The last character, the newline, is cut off before the search, since the message would
        // not repeat it. The empty text is left out: it has no last character to cut, and an empty
        // string is found in any text.
        if (!c.text.empty()) {
            EXPECT_THAT(r.err, Not(HasSubstr(c.text.substr(0, c.text.size() - 1))));
        }
    }
    Ran missing = runDfserve({"--printer", "p1=" + sim->device(), "--token-file", tmp.file("none")}, tmp.path());
    EXPECT_EQ(2, missing.status);
    EXPECT_THAT(missing.err, HasSubstr("cannot be read"));
}

// Follows one allowed origin through preflight, GET and POST, then a foreign one through the same
// door. The allowed origin must come back exactly as it was sent.
TEST_F(service_http, CorsIsForTheAllowedOriginsOnly) {
    const std::string pos = "https://pos.example:8443";
    start({"--allow-origin", pos, "--allow-origin", "http://localhost:3000"});
    const httplib::Headers preflight{{"Origin", pos},
                                     {"Access-Control-Request-Method", "POST"},
                                     {"Access-Control-Request-Headers", "content-type, idempotency-key"}};
    Reply ok = svc->call("OPTIONS", "/v1/printers/p1/receipts", "", preflight);
    ASSERT_EQ(204, ok.status) << ok.body;
    EXPECT_EQ(pos, ok.header("Access-Control-Allow-Origin"));
    EXPECT_THAT(ok.header("Access-Control-Allow-Methods"), HasSubstr("POST"));
    EXPECT_THAT(ok.header("Access-Control-Allow-Headers"), HasSubstr("Idempotency-Key"));
    EXPECT_THAT(ok.header("Access-Control-Allow-Headers"), HasSubstr("Authorization"));
    // The answer depends on the Origin, so a cache has to keep the answers for different origins
    // apart.
    EXPECT_EQ("Origin", ok.header("Vary"));

    Reply get = svc->get("/v1/printers", {{"Origin", pos}});
    ASSERT_EQ(200, get.status);
    EXPECT_EQ(pos, get.header("Access-Control-Allow-Origin"));
    // A browser hides Location from a page's script unless the answer exposes it.
    EXPECT_THAT(get.header("Access-Control-Expose-Headers"), HasSubstr("Location"));
    Reply posted = svc->post("/v1/printers/p1/display", {{"text", "Hi"}}, {{"Origin", pos}});
    EXPECT_EQ(202, posted.status) << posted.body;
    EXPECT_EQ(pos, posted.header("Access-Control-Allow-Origin"));

    // another origin: no CORS header, and no job
    httplib::Headers other = preflight;
    // The headers are a multimap, so emplace alone would leave the allowed Origin in place beside
    // the new one.
    other.erase("Origin");
    other.emplace("Origin", "https://evil.example");
    Reply refused = svc->call("OPTIONS", "/v1/printers/p1/receipts", "", other);
    EXPECT_TRUE(isProblem(refused, 403, "origin-not-allowed"));
    EXPECT_EQ("", refused.header("Access-Control-Allow-Origin"));
    Reply post = svc->post("/v1/printers/p1/display", {{"text", "Evil"}}, {{"Origin", "https://evil.example"}});
    EXPECT_TRUE(isProblem(post, 403, "origin-not-allowed"));
    EXPECT_EQ("", post.header("Access-Control-Allow-Origin"));
    // The same host without :8443 is another origin, since scheme, host and port all count.
    EXPECT_EQ("", svc->get("/v1/printers", {{"Origin", "https://pos.example"}}).header("Access-Control-Allow-Origin"));

    // OPTIONS without an Origin: the methods of the path
    Reply plain = svc->call("OPTIONS", "/v1/jobs/j1");
    EXPECT_EQ(204, plain.status);
    // The whole list is compared, so a method added to this path, or another order, changes the
    // expected text.
    EXPECT_EQ("DELETE, GET, HEAD, OPTIONS", plain.header("Allow"));
    EXPECT_TRUE(isProblem(svc->call("OPTIONS", "/nowhere"), 404, "not-found"));
}

TEST_F(service_http, NoOriginIsAllowedByDefault) {
    start();
    Reply r = svc->call("OPTIONS", "/v1/printers", "",
                        {{"Origin", "http://localhost:3000"}, {"Access-Control-Request-Method", "GET"}});
    EXPECT_TRUE(isProblem(r, 403, "origin-not-allowed"));
    EXPECT_EQ("", r.header("Access-Control-Allow-Origin"));
}

// A page of another site cannot post to the door on this machine, neither
// directly (its Origin) nor through a name of its own pointed at loopback
// (the Host); the door's own page can.
TEST_F(service_http, OtherSitesCannotPostToTheDoor) {
    start();
    // Built after start(), because the port is known only once the service listens.
    const std::string own = "http://127.0.0.1:" + std::to_string(svc->port());
    EXPECT_TRUE(isProblem(svc->post("/v1/printers/p1/display", {{"text", "x"}}, {{"Origin", "https://evil.example"}}),
                          403, "origin-not-allowed"));
    // Browsers send the word "null" as the Origin of pages such as sandboxed frames, so it must
    // not count as no Origin.
    EXPECT_TRUE(isProblem(svc->post("/v1/printers/p1/display", {{"text", "x"}}, {{"Origin", "null"}}), 403,
                          "origin-not-allowed"));
    // The connection goes to loopback as usual and only the Host names another site, which is what
    // a browser sends when that site's name resolves to this machine.
    Reply rebound = svc->get("/v1/printers", {{"Host", "evil.example:" + std::to_string(svc->port())}});
    EXPECT_TRUE(isProblem(rebound, 403, "host-not-allowed"));
    EXPECT_EQ(202, svc->post("/v1/printers/p1/display", {{"text", "x"}}, {{"Origin", own}}).status);
    EXPECT_EQ(200, svc->get("/v1/printers", {{"Host", "localhost:" + std::to_string(svc->port())}}).status);
}

TEST_F(service_http, TlsWithACertificateAndKey) {
    makeCertificate(tmp.file("cert.pem"), tmp.file("key.pem"));
    start({"--tls-cert", tmp.file("cert.pem"), "--tls-key", tmp.file("key.pem")});
    EXPECT_THAT(svc->out(), HasSubstr("listening on https://127.0.0.1:"));
    httplib::SSLClient tls("127.0.0.1", svc->port());
    // The certificate is self-signed, so no authority vouches for it and verification would fail.
    tls.enable_server_certificate_verification(false);
    tls.set_read_timeout(30, 0);
    auto r = tls.Get("/v1/printers");
    ASSERT_TRUE(r);
    EXPECT_EQ(200, r->status);
    EXPECT_FALSE(svc->get("/v1/printers").status == 200);  // plain HTTP gets nothing

    // From here on each run has a bad pair of files and must end by itself with status 2. The
    // service started above goes on running, hence another printer name.
    Ran half = runDfserve({"--printer", "p2=" + sim->device(), "--tls-cert", tmp.file("cert.pem")}, tmp.path());
    EXPECT_EQ(2, half.status);
    EXPECT_THAT(half.err, HasSubstr("--tls-cert and --tls-key go together"));
    Ran bad = runDfserve({"--printer", "p2=" + sim->device(), "--tls-cert", writeFile(tmp.file("bad.pem"), "not a certificate"),
                          "--tls-key", tmp.file("key.pem")},
                         tmp.path());
    EXPECT_EQ(2, bad.status);
    EXPECT_THAT(bad.err, HasSubstr("is not a PEM certificate"));
    // Both files of this second pair are well formed; only the combination of the first
    // certificate with the second key is wrong.
    makeCertificate(tmp.file("other.pem"), tmp.file("otherkey.pem"));
    Ran mismatch = runDfserve({"--printer", "p2=" + sim->device(), "--tls-cert", tmp.file("cert.pem"), "--tls-key",
                               tmp.file("otherkey.pem")},
                              tmp.path());
    EXPECT_EQ(2, mismatch.status);
    EXPECT_THAT(mismatch.err, HasSubstr("does not match"));
}

// Malformed requests of every kind: each gets an answer (or the connection
// closed) and the service goes on answering.
TEST_F(service_http, MalformedRequestsNeitherCrashNorHangIt) {
    start();
    const std::string big(70 * 1024, 'x');
    // The cases cover a line that is no request, an oversized header name, lengths that are no
    // number, negative or beyond 64 bits, broken chunks, a body of 71680 bytes that is not JSON,
    // bad percent escapes, and well-formed requests for a job that does not exist and a post
    // without a body.
    const std::vector<std::string> requests = {
        "GARBAGE\r\n\r\n",
        "GET /v1/printers HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(20000, 'h') + ": x\r\n\r\n",
        "POST /v1/printers/p1/display HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: abc\r\n\r\n{}",
        "POST /v1/printers/p1/display HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: -5\r\n\r\n{}",
        "POST /v1/printers/p1/display HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 99999999999999999999\r\n\r\n{}",
        "POST /v1/printers/p1/display HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n"
        "Content-Type: application/json\r\n\r\nzz\r\nnot hex\r\n0\r\n\r\n",
        "POST /v1/printers/p1/display HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Content-Encoding: gzip\r\nContent-Length: 4\r\n\r\n\x1f\x8b\x00\x00",
        "POST /v1/printers/p1/display HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Content-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big,
        std::string("GET /v1/jobs/\x00\x01 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 40),
        "GET /v1/jobs?limit=%ZZ&state=%00 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
        "DELETE /v1/jobs/x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
        "POST /v1/printers/p1/cancel HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
    };
    for (const std::string &req : requests) {
        SCOPED_TRACE(req.substr(0, 60));
        Raw raw(svc->port());
        ASSERT_TRUE(raw.send(req));
        // Some requests promise more body than they send. Ending the input lets the service see
        // that nothing more will come, so it need not wait for its read timeout.
        raw.finish();
        std::string answer = raw.receive();
        // An empty answer is accepted, as closing the connection is a valid reaction. What does
        // come must begin with an HTTP status line.
        if (!answer.empty()) {
            EXPECT_EQ(0u, answer.find("HTTP/1.1 ")) << answer.substr(0, 200);
        }
        // Comparing find() with 0 asks whether the answer begins with a 4xx or 5xx status; such an
        // answer has to be a problem document.
        if (answer.find("HTTP/1.1 4") == 0 || answer.find("HTTP/1.1 5") == 0) {
            EXPECT_THAT(answer, HasSubstr("application/problem+json"));
        }
        // A fresh connection after every request, so a failure points at the request that caused
        // it; ASSERT stops the test there.
        ASSERT_EQ(200, svc->get("/healthz").status);
    }
    // Here -1 is the good result: wait() gives it while the process still runs, and an exit status
    // once it has ended.
    EXPECT_EQ(-1, svc->wait(0ms)) << "dfserve ended";
}

// Connections that send nothing, or a request line and then nothing, hold
// a thread at most for the read timeout: other clients are answered.
TEST_F(service_http, SlowClientsDoNotStarveTheOthers) {
    start({"--threads", "4"});
    std::vector<std::unique_ptr<Raw>> slow;
    // Eight connections against four threads. Those with an even number send nothing, those with
    // an odd one stop in the middle of a header. They stay open until slow is destroyed at the end
    // of the test.
    for (int i = 0; i < 8; ++i) {
        slow.push_back(std::make_unique<Raw>(svc->port()));
        slow.back()->send(i % 2 ? "GET /v1/printers HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " : "");
    }
    // Runs in a thread of its own so that the test can give up after 60 seconds, sooner than the
    // client's read timeout of 120.
    auto answer = std::async(std::launch::async, [&] { return svc->get("/v1/printers").status; });
    ASSERT_EQ(std::future_status::ready, answer.wait_for(60s)) << "no answer while slow clients hold connections";
    EXPECT_EQ(200, answer.get());
}

// Waiting clients (Prefer: wait) hold no thread: each waits its time (202),
// and everything else is answered meanwhile.
TEST_F(service_http, WaitingClientsCannotTakeEveryThread) {
    start({"--threads", "4"});
    // The printer is silenced so that no job finishes within its wait, which is why 202 and not
    // 200 is expected below.
    sim->setSilent(true);
    std::vector<std::future<int>> waiting;
    // Six waiting clients are more than the four threads. i is captured by value because the loop
    // changes it while the tasks run.
    for (int i = 0; i < 6; ++i)
        waiting.push_back(std::async(std::launch::async, [&, i] {
            return svc->post("/v1/printers/p1/display", {{"text", "w" + std::to_string(i)}}, {{"Prefer", "wait=8"}}).status;
        }));
    // Gives the six posts time to arrive, so that the health check is asked while they wait.
    std::this_thread::sleep_for(500ms);
    auto health = std::async(std::launch::async, [&] { return svc->get("/healthz").status; });
    ASSERT_EQ(std::future_status::ready, health.wait_for(20s));
    EXPECT_EQ(200, health.get());
    for (auto &w : waiting) {
        ASSERT_EQ(std::future_status::ready, w.wait_for(60s));
        EXPECT_EQ(202, w.get());
    }
}

}  // namespace
}  // namespace dfserve_test

#endif  // DFSERVE_BIN
