// Hostile clients against the real dfserve on loopback, each with its bound:
// floods of headers and bodies (the service's memory), slow and idle
// connections by the thousand (a client on 127.0.0.1 still answered within
// a second), every form of ambiguous framing (refused, the connection
// closed, what follows never answered), pipelining and half-closing (every
// answer given, in order), and the connection limits.
#include "fixture.h"

#ifdef DFSERVE_BIN

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

namespace dfserve_test {
namespace {

using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// A raw connection from a chosen loopback address (127.0.0.N).
class Conn {
public:
    Conn(int port, int source = 1) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(0x7f000000u + static_cast<uint32_t>(source));
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0 ||
            connect(fd_, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
            if (fd_ >= 0) close(fd_);
            fd_ = -1;
        }
    }
    ~Conn() {
        if (fd_ >= 0) close(fd_);
    }
    Conn(const Conn &) = delete;
    Conn &operator=(const Conn &) = delete;
    bool ok() const { return fd_ >= 0; }
    bool send(const std::string &bytes) {
        size_t at = 0;
        while (fd_ >= 0 && at < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return false;
            at += static_cast<size_t>(n);
        }
        return fd_ >= 0;
    }
    void halfClose() { shutdown(fd_, SHUT_WR); }
    // What comes until the peer closes (closed() then says so) or nothing comes for `quiet`.
    std::string receive(std::chrono::milliseconds quiet = 5s) {
        std::string got;
        char buf[8192];
        while (fd_ >= 0) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                closed_ = true;
                break;
            }
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }
    // The answers in what came: their status codes, in order.
    static std::vector<int> statuses(const std::string &got) {
        std::vector<int> s;
        for (size_t at = got.find("HTTP/1.1 "); at != std::string::npos; at = got.find("HTTP/1.1 ", at + 1))
            s.push_back(std::atoi(got.c_str() + at + 9));
        return s;
    }
    bool closed() const { return closed_; }
    // Whether the peer has closed it (without waiting).
    bool peerClosed() {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0) return false;
        char c;
        return recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0 || (p.revents & (POLLHUP | POLLERR));
    }

private:
    int fd_ = -1;
    bool closed_ = false;
};

// The service's resident memory, KiB.
long rssKiB(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.compare(0, 6, "VmRSS:") == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// Room for this many descriptors (the test's sockets; dfserve inherits it).
void roomFor(rlim_t n) {
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_cur < n) {
        lim.rlim_cur = std::min(n, lim.rlim_max);
        setrlimit(RLIMIT_NOFILE, &lim);
    }
}

// GET /healthz on a new connection from 127.0.0.1: how long the answer took (-1: none).
double healthzSeconds(int port) {
    const auto t0 = Clock::now();
    Conn c(port);
    if (!c.ok() || !c.send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")) return -1;
    const std::string got = c.receive(3s);
    if (got.find("HTTP/1.1 200") != 0 || got.find("{\"status\":\"ok\"}") == std::string::npos) return -1;
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

const std::string kDisplay = "POST /v1/printers/p1/display HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";

// Floods of headers and bodies, from eight connections at once: each is
// refused at its bound, the service's memory grows by at most 16 MiB on the
// way and is given back.
TEST_F(service_http, FloodsOfHeadersAndBodiesStayWithinTheMemoryBound) {
    start();
    const long before = rssKiB(svc->pid());
    ASSERT_GT(before, 0);
    struct Flood {
        std::string what, head, unit;
        int status;
        std::string type;
    };
    const std::vector<Flood> floods = {
        {"a million headers", "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n", "X-Flood: 0123456789\r\n", 431,
         "header-too-large"},
        {"one endless header", "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Flood: ", "0123456789abcdef", 431,
         "header-too-large"},
        {"a GET with a body of 200 MiB", "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 209715200\r\n\r\n",
         "0123456789abcdef", 400, "unexpected-body"},
        {"a POST with a body of 200 MiB", kDisplay + "Content-Length: 209715200\r\n\r\n", "0123456789abcdef", 413,
         "body-too-large"},
        {"a chunked body of 200 MiB", kDisplay + "Transfer-Encoding: chunked\r\n\r\n", "4000\r\n" + std::string(0x4000, 'x') + "\r\n",
         413, "body-too-large"},
    };
    for (const Flood &f : floods) {
        SCOPED_TRACE(f.what);
        std::atomic<long> peak{0};
        std::atomic<bool> done{false};
        std::thread watch([&] {
            while (!done) {
                peak = std::max(peak.load(), rssKiB(svc->pid()));
                std::this_thread::sleep_for(5ms);
            }
        });
        std::vector<std::future<std::string>> eight;
        for (int i = 0; i < 8; ++i)
            eight.push_back(std::async(std::launch::async, [&] {
                Conn c(svc->port());
                std::string block;
                while (block.size() < 256 * 1024) block += f.unit;
                bool sending = c.send(f.head);
                // up to 64 MiB, or until the service closes
                for (size_t sent = 0; sending && sent < 64u * 1024 * 1024; sent += block.size()) sending = c.send(block);
                return c.receive(3s);
            }));
        size_t answered = 0;
        for (auto &e : eight) {
            ASSERT_EQ(std::future_status::ready, e.wait_for(60s));
            const std::string got = e.get();
            // the answer, when the reset of the close did not take it first
            if (!got.empty()) {
                ++answered;
                EXPECT_EQ(std::vector<int>{f.status}, Conn::statuses(got)) << got.substr(0, 300);
                EXPECT_THAT(got, HasSubstr("urn:dfserve:problem:" + f.type));
            }
        }
        EXPECT_GE(answered, 1u) << "no flooding client read its answer";
        done = true;
        watch.join();
        EXPECT_LE(peak - before, 16 * 1024) << "from " << before << " KiB to " << peak << " KiB";
        EXPECT_GT(healthzSeconds(svc->port()), 0);
    }
    std::this_thread::sleep_for(200ms);
#if !defined(__SANITIZE_ADDRESS__)
    // (AddressSanitizer's dfserve keeps what it frees in quarantine for a while)
    EXPECT_LE(rssKiB(svc->pid()) - before, 8 * 1024) << "the memory is not given back";
#endif
    EXPECT_TRUE(sim->display().empty()) << "a flood made a job";
}

// Every form of ambiguous framing: 400, the connection closed, and what
// follows the body (a second request) never answered.
TEST_F(service_http, AmbiguousFramingIsRefusedAndWhatFollowsIsNeverAnswered) {
    start();
    const std::string smuggled = "GET /v1/printers HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const std::string body = "{\"text\":\"smuggled\"}";
    const std::string chunked = "13\r\n" + body + "\r\n0\r\n\r\n";
    struct Case {
        std::string what, request;
        int status;
    };
    const std::vector<Case> cases = {
        {"Content-Length with chunked", kDisplay + "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked, 400},
        {"chunked with Content-Length", kDisplay + "Transfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n" + chunked, 400},
        {"two different lengths", kDisplay + "Content-Length: 19\r\nContent-Length: 4\r\n\r\n" + body, 400},
        {"two equal lengths", kDisplay + "Content-Length: 19\r\nContent-Length: 19\r\n\r\n" + body, 400},
        {"a list of lengths", kDisplay + "Content-Length: 19, 4\r\n\r\n" + body, 400},
        {"a length that is no number", kDisplay + "Content-Length: abc\r\n\r\n" + body, 400},
        {"a negative length", kDisplay + "Content-Length: -19\r\n\r\n" + body, 400},
        {"an unknown transfer coding", kDisplay + "Transfer-Encoding: gzip\r\n\r\n" + chunked, 400},
        {"a coding before chunked", kDisplay + "Transfer-Encoding: gzip, chunked\r\n\r\n" + chunked, 400},
        {"chunked twice", kDisplay + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked, 400},
        {"chunked in HTTP/1.0",
         "POST /v1/printers/p1/display HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
         "Transfer-Encoding: chunked\r\n\r\n" + chunked, 400},
        {"a malformed chunk", kDisplay + "Transfer-Encoding: chunked\r\n\r\nzz\r\n" + body + "\r\n0\r\n\r\n", 400},
        {"a GET with a body", "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                  std::to_string(smuggled.size()) + "\r\n\r\n", 400},
        {"a DELETE with a chunked body", "DELETE /v1/jobs/j1 HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                             chunked, 400},
        {"a POST with a body where none is taken", "POST /v1/nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                                       std::to_string(smuggled.size()) + "\r\n\r\n", 404},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Conn conn(svc->port());
        ASSERT_TRUE(conn.send(c.request + smuggled));
        const std::string got = conn.receive(5s);
        EXPECT_EQ(std::vector<int>{c.status}, Conn::statuses(got)) << got;
        EXPECT_THAT(got, HasSubstr("application/problem+json"));
        EXPECT_TRUE(conn.closed()) << "the connection stayed open";
        EXPECT_THAT(got, ::testing::Not(HasSubstr("\"printers\""))) << "the part after the body was answered";
    }
    EXPECT_TRUE(sim->display().empty()) << "a refused request made a job";
    EXPECT_GT(healthzSeconds(svc->port()), 0);
}

// Pipelined requests in one write are answered in order; a client that
// half-closes after its requests gets every answer before the close.
TEST_F(service_http, PipelinedAndHalfClosedRequestsAreAllAnswered) {
    start();
    const std::string body = "{\"text\":\"piped\"}";
    const std::string three = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" + kDisplay + "Content-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body +
                              "GET /v1/nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    {
        Conn c(svc->port());
        ASSERT_TRUE(c.send(three));
        std::string got;
        for (int i = 0; i < 40 && Conn::statuses(got).size() < 3; ++i) got += c.receive(250ms);
        EXPECT_EQ((std::vector<int>{200, 202, 404}), Conn::statuses(got)) << got;
        EXPECT_FALSE(c.closed());
        EXPECT_LT(got.find("{\"status\":\"ok\"}"), got.find("\"display\""));
    }
    {
        Conn c(svc->port());
        ASSERT_TRUE(c.send(three));
        c.halfClose();
        const std::string got = c.receive(15s);
        EXPECT_EQ((std::vector<int>{200, 202, 404}), Conn::statuses(got)) << got;
        EXPECT_TRUE(c.closed());
    }
    {
        // a job made by a half-closed request: its answer, not a lost one
        Conn c(svc->port());
        const std::string one = "{\"text\":\"half\"}";
        ASSERT_TRUE(c.send(kDisplay + "Content-Length: " + std::to_string(one.size()) + "\r\n\r\n" + one));
        c.halfClose();
        const std::string got = c.receive(15s);
        EXPECT_EQ(std::vector<int>{202}, Conn::statuses(got)) << got;
        EXPECT_THAT(got, HasSubstr("\"state\""));
    }
    // the near-empty ones: nothing, blank lines, a half request; the service goes on
    for (const std::string &bytes : {std::string(), std::string("\r\n\r\n"), std::string("GET"),
                                     std::string("GET /healthz HTTP/1.1\r\n"), std::string("\0\0\0\0", 4)}) {
        Conn c(svc->port());
        c.send(bytes);
        c.halfClose();
        const std::string got = c.receive(5s);
        for (int s : Conn::statuses(got)) EXPECT_EQ(400, s) << got;
        EXPECT_TRUE(c.closed());
    }
    EXPECT_GT(healthzSeconds(svc->port()), 0);
}

// The head's bounds: 16 KiB and 100 fields by default, and the settings move them.
TEST_F(service_http, TheHeadersBoundsAreItsSettings) {
    auto request = [](int fields, size_t valueSize) {
        std::string r = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
        for (int i = 2; i < fields; ++i) r += "X-F" + std::to_string(i) + ": " + std::string(valueSize, 'v') + "\r\n";
        return r + "\r\n";
    };
    struct Case {
        std::vector<std::string> options;
        std::string request;
        int status;
    };
    const std::vector<Case> cases = {
        {{}, request(100, 8), 200},
        {{}, request(101, 8), 431},
        {{}, request(3, 15 * 1024), 200},
        {{}, request(3, 17 * 1024), 431},
        {{"--max-header-fields", "200"}, request(150, 8), 200},
        {{"--max-header-bytes", "4096"}, request(3, 5000), 431},
        {{"--max-header-bytes", "65536"}, request(3, 40000), 200},
        {{}, "FOO /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 501},
    };
    std::vector<std::string> running;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.options) + " " + c.request.substr(0, 40));
        if (!svc || c.options != running) {
            start(c.options);
            running = c.options;
        }
        Conn conn(svc->port());
        ASSERT_TRUE(conn.send(c.request));
        const std::string got = conn.receive(5s);
        EXPECT_EQ(std::vector<int>{c.status}, Conn::statuses(got)) << got.substr(0, 300);
        if (c.status != 200) {
            EXPECT_THAT(got, HasSubstr("application/problem+json"));
        }
    }
}

// Slow and idle connections from many addresses of the loopback range
// (within the limit of each): a client on 127.0.0.1 finds /healthz answered
// within a second every time, and the slow ones end at the head's time.
TEST_F(service_http, SlowAndIdleConnectionsKeepNobodyOut) {
    roomFor(8192);
    start({"--header-timeout", "3"});
    auto probe = [&](const char *while_) {
        for (int i = 0; i < 5; ++i) {
            const double s = healthzSeconds(svc->port());
            EXPECT_GT(s, 0) << while_ << ": /healthz unanswered";
            EXPECT_LT(s, 1.0) << while_ << ": /healthz took " << s << " s";
            std::this_thread::sleep_for(50ms);
        }
    };

    // 200 slowloris connections: one byte of a header every 100 ms, from 127.0.0.2 to 127.0.0.5
    std::vector<std::unique_ptr<Conn>> slow;
    for (int i = 0; i < 200; ++i) {
        slow.push_back(std::make_unique<Conn>(svc->port(), 2 + i / 50));
        ASSERT_TRUE(slow.back()->ok());
        slow.back()->send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
    }
    const auto slowSince = Clock::now();
    std::atomic<bool> dripping{true};
    std::thread drip([&] {
        while (dripping) {
            for (auto &c : slow) c->send("x");
            std::this_thread::sleep_for(100ms);
        }
    });
    probe("200 slow connections");
    // the head's time (3 s here) ends them
    size_t ended = 0;
    while (Clock::now() - slowSince < 8s) {
        ended = 0;
        for (auto &c : slow) ended += c->peerClosed() ? 1 : 0;
        if (ended == slow.size()) break;
        std::this_thread::sleep_for(100ms);
    }
    dripping = false;
    drip.join();
    EXPECT_EQ(slow.size(), ended) << "slow connections outlived the head's time";
    slow.clear();

    // 2,000 idle connections, 50 from each of 127.0.0.10 to 127.0.0.49: more
    // than the door holds (1,024); those waiting longest give way
    std::vector<std::unique_ptr<Conn>> idle;
    for (int i = 0; i < 2000; ++i) {
        idle.push_back(std::make_unique<Conn>(svc->port(), 10 + i / 50));
        ASSERT_TRUE(idle.back()->ok()) << "connection " << i;
        if (i % 250 == 249) probe("idle connections opening");
    }
    probe("2,000 idle connections");
    std::this_thread::sleep_for(200ms);
    EXPECT_THAT(svc->err(), HasSubstr("a connection waiting for a request closed for a newer one"));
    EXPECT_EQ(-1, svc->wait(0ms)) << "dfserve ended";
}

// One address holds at most 64 connections: beyond, one waiting for a
// request gives way; when every one is busy (64 requests waiting for their
// jobs), the next connection is refused, and the log says so.
TEST_F(service_http, OneAddressHoldsAtMostItsShareOfConnections) {
    roomFor(4096);
    start({"--max-connections-per-address", "8"});
    std::vector<std::unique_ptr<Conn>> held;
    for (int i = 0; i < 8; ++i) held.push_back(std::make_unique<Conn>(svc->port(), 7));
    std::this_thread::sleep_for(100ms);
    {
        Conn ninth(svc->port(), 7);
        ASSERT_TRUE(ninth.send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        EXPECT_EQ(std::vector<int>{200}, Conn::statuses(ninth.receive(1s)));
    }
    size_t closed = 0;
    for (auto &c : held) closed += c->peerClosed() ? 1 : 0;
    EXPECT_GE(closed, 1u) << "the oldest idle connection of the address did not give way";
    held.clear();

    // eight requests waiting for jobs on a printer that does not answer
    sim->setSilent(true);
    for (int i = 0; i < 8; ++i) {
        held.push_back(std::make_unique<Conn>(svc->port(), 7));
        const std::string body = "{\"text\":\"w" + std::to_string(i) + "\"}";
        held.back()->send(kDisplay + "Prefer: wait=20\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    }
    // each is being handled once its job is in the journal
    for (int i = 0; i < 200 && svc->get("/v1/jobs").json.value("jobs", Json::array()).size() < 8; ++i)
        std::this_thread::sleep_for(100ms);
    ASSERT_EQ(8u, svc->get("/v1/jobs").json.value("jobs", Json::array()).size());
    Conn refused(svc->port(), 7);
    refused.send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const std::string got = refused.receive(2s);
    EXPECT_TRUE(refused.closed());
    EXPECT_THAT(Conn::statuses(got), ::testing::AnyOf(::testing::IsEmpty(), ::testing::ElementsAre(503))) << got;
    EXPECT_GT(healthzSeconds(svc->port()), 0) << "another address is not served";
    EXPECT_THAT(svc->err(), HasSubstr("127.0.0.7: connection refused (at most 1024 in all, 8 from one address)"));
}

// Requests waiting for their job (Prefer: wait) hold no thread: with two
// threads, twenty of them wait their whole time while the other routes are
// answered at once.
TEST_F(service_http, WaitingRequestsHoldNoThread) {
    start({"--threads", "2"});
    sim->setSilent(true);
    const auto t0 = Clock::now();
    std::vector<std::future<int>> waiting;
    for (int i = 0; i < 20; ++i)
        waiting.push_back(std::async(std::launch::async, [&, i] {
            return svc->post("/v1/printers/p1/display", {{"text", "w" + std::to_string(i)}}, {{"Prefer", "wait=4"}}).status;
        }));
    for (int i = 0; i < 100 && svc->get("/v1/jobs").json.value("jobs", Json::array()).size() < 20; ++i)
        std::this_thread::sleep_for(50ms);
    for (const char *path : {"/v1/printers", "/v1/jobs", "/metrics", "/healthz"}) {
        SCOPED_TRACE(path);
        auto answer = std::async(std::launch::async, [&] { return svc->get(path).status; });
        ASSERT_EQ(std::future_status::ready, answer.wait_for(20s));
        EXPECT_EQ(200, answer.get());
    }
    size_t stillWaiting = 0;
    for (auto &w : waiting) stillWaiting += w.wait_for(0s) == std::future_status::timeout ? 1 : 0;
    EXPECT_EQ(20u, stillWaiting) << "the other routes were answered only once waits had ended";
    for (auto &w : waiting) {
        ASSERT_EQ(std::future_status::ready, w.wait_for(60s));
        EXPECT_EQ(202, w.get());
    }
    EXPECT_GE(Clock::now() - t0, 4s) << "a wait was cut short";
}

// Over TLS the same bounds hold: connections that never finish their
// handshake end at the head's time, and a client is served meanwhile.
TEST_F(service_http, TlsConnectionsThatNeverHandshakeEndAtTheHeadsTime) {
    makeCertificate(tmp.file("cert.pem"), tmp.file("key.pem"));
    start({"--tls-cert", tmp.file("cert.pem"), "--tls-key", tmp.file("key.pem"), "--header-timeout", "2"});
    std::vector<std::unique_ptr<Conn>> silent;
    for (int i = 0; i < 100; ++i) {
        silent.push_back(std::make_unique<Conn>(svc->port(), 2 + i / 50));
        if (i % 2) silent.back()->send(std::string("\x16\x03\x01", 3));  // the start of a ClientHello, no more
    }
    httplib::SSLClient tls("127.0.0.1", svc->port());
    tls.enable_server_certificate_verification(false);
    tls.set_read_timeout(10, 0);
    auto r = tls.Get("/healthz");
    ASSERT_TRUE(r);
    EXPECT_EQ(200, r->status);
    const auto t0 = Clock::now();
    size_t ended = 0;
    while (Clock::now() - t0 < 8s) {
        ended = 0;
        for (auto &c : silent) ended += c->peerClosed() ? 1 : 0;
        if (ended == silent.size()) break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(silent.size(), ended);
}

// A stop answers the requests in progress, those waiting for their job
// among them, before the service ends; connections waiting for a request
// are closed.
TEST_F(service_http, AStopAnswersTheRequestsInProgress) {
    start();
    sim->setSilent(true);
    Conn idle(svc->port());
    std::vector<std::unique_ptr<Conn>> waiting;
    for (int i = 0; i < 3; ++i) {
        waiting.push_back(std::make_unique<Conn>(svc->port()));
        const std::string body = "{\"text\":\"s" + std::to_string(i) + "\"}";
        ASSERT_TRUE(waiting.back()->send(kDisplay + "Prefer: wait=60\r\nContent-Length: " + std::to_string(body.size()) +
                                         "\r\n\r\n" + body));
    }
    std::this_thread::sleep_for(500ms);
    ASSERT_EQ(0, kill(svc->pid(), SIGTERM));
    for (auto &w : waiting) {
        const std::string got = w->receive(60s);
        ASSERT_EQ(1u, Conn::statuses(got).size()) << got;
        EXPECT_THAT(got, HasSubstr("\"kind\":\"display\"")) << got;
        EXPECT_THAT(got, HasSubstr("Connection: close"));
        EXPECT_TRUE(w->closed());
    }
    EXPECT_EQ("", idle.receive(10s));
    EXPECT_TRUE(idle.closed());
    EXPECT_EQ(0, svc->wait(60s));
}

}  // namespace
}  // namespace dfserve_test

#endif  // DFSERVE_BIN
