// http.cpp - the service rows' HTTP client (see http.h).
#include "http.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

#include "bench.h"

namespace dfbench {

namespace {

// Changes case byte by byte and keeps the length, so an offset found in the result is valid in the
// original string too. The cast to unsigned char is needed because tolower is undefined for
// negative values.
std::string lower(std::string s) {
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The value of a header in the header block ("" when it is not there).
std::string headerValue(const std::string &headers, const std::string &name) {
    // The leading CRLF makes the name match only at the start of a line, not inside another
    // header's value or name. The first header matches as well, since the status line comes before
    // it.
    const std::string l = lower(headers), want = "\r\n" + lower(name) + ":";
    size_t at = l.find(want);
    if (at == std::string::npos) return std::string();
    // The offset comes from the lowered copy but the value is cut from the original, so its case
    // is kept.
    size_t start = at + want.size(), end = headers.find("\r\n", start);
    std::string v = headers.substr(start, end == std::string::npos ? std::string::npos : end - start);
    size_t a = v.find_first_not_of(" \t"), b = v.find_last_not_of(" \t");
    // A value of blanks only comes back as "", the same as a missing header.
    return a == std::string::npos ? std::string() : v.substr(a, b - a + 1);
}

}  // namespace

HttpClient::HttpClient(int port) : port_(port) {}

HttpClient::~HttpClient() { close(); }

void HttpClient::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    // Bytes left from the old connection must go with it, or the next answer would be parsed
    // starting with them.
    in_.clear();
}

std::string HttpClient::text(const std::string &method, const std::string &path, int port,
                             const std::vector<std::pair<std::string, std::string>> &headers,
                             const std::string &body) {
    std::string t = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    for (const auto &h : headers) t += h.first + ": " + h.second + "\r\n";
    // A POST with no body still sends "Content-Length: 0"; a GET with no body sends no such line.
    if (!body.empty() || method == "POST") t += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    t += "\r\n";
    return t + body;
}

bool HttpClient::connect() {
    close();
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        why_ = std::string("socket: ") + strerror(errno);
        return false;
    }
    int one = 1;
    // Without this, a small write could be held back until earlier data is acknowledged, and that
    // delay would show in the timings.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port_));
    if (::connect(fd_, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0) {
        why_ = "connect to 127.0.0.1:" + std::to_string(port_) + ": " + strerror(errno);
        close();
        return false;
    }
    ++connects_;
    return true;
}

bool HttpClient::exchange(const std::string &request, HttpAnswer &answer, double timeout) {
    // a kept connection that the server has closed meanwhile fails before
    // any byte of the answer: then once more on a new one
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Only a connection kept from an earlier exchange earns a second attempt; a failure on a
        // fresh one is final. Each attempt gets the whole timeout.
        const bool fresh = fd_ < 0;
        if (fresh && !connect()) return false;
        size_t sent = 0;
        while (sent < request.size()) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
            // SIGPIPE would by default end the process.
            ssize_t w = send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) break;
            sent += static_cast<size_t>(w);
        }
        if (sent == request.size() && readAnswer(answer, timeout)) {
            if (lower(headerValue(answer.headers, "Connection")) == "close") close();
            return true;
        }
        // Has to be worked out before close(), which empties in_.
        const bool nothing = in_.empty() && answer.status == 0;
        close();
        if (fresh || !nothing) return false;
    }
    return false;
}

// Each pass first parses what in_ already holds and reads more only if the answer is incomplete.
// The deadline covers the whole answer, so a slow trickle of bytes does not extend it.
bool HttpClient::readAnswer(HttpAnswer &answer, double timeout) {
    answer = HttpAnswer();
    const Clock::time_point until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                       std::chrono::duration<double>(timeout));
    const Clock::time_point spinUntil = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                           std::chrono::duration<double>(spin_));
    size_t headEnd = std::string::npos, need = 0;
    for (;;) {
        if (headEnd == std::string::npos) {
            headEnd = in_.find("\r\n\r\n");
            if (headEnd != std::string::npos) {
                answer.headers = in_.substr(0, headEnd + 2);
                // "HTTP/1.1 200" is 12 characters with the status at offset 9, so the size check
                // keeps the atoi below inside the string.
                if (answer.headers.compare(0, 5, "HTTP/") != 0 || answer.headers.size() < 12) {
                    why_ = "not an HTTP answer";
                    return false;
                }
                answer.status = std::atoi(answer.headers.c_str() + 9);
                const std::string length = headerValue(answer.headers, "Content-Length");
                if (length.empty() && !headerValue(answer.headers, "Transfer-Encoding").empty()) {
                    why_ = "a chunked answer (this client reads Content-Length only)";
                    return false;
                }
                // With headEnd 60 and a length of 5, need is 69 and the body is the 5 bytes from
                // offset 64. With no length header strtoul gives 0 and the body is empty.
                need = headEnd + 4 + static_cast<size_t>(std::strtoul(length.c_str(), nullptr, 10));
            }
        }
        if (headEnd != std::string::npos && in_.size() >= need) {
            answer.body = in_.substr(headEnd + 4, need - headEnd - 4);
            // Takes off this answer only; later bytes stay for the next call.
            in_.erase(0, need);
            return true;
        }
        const long long left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        // Also keeps poll from getting a negative timeout, which would wait forever.
        if (left <= 0) {
            why_ = "no answer within " + std::to_string(timeout) + " s";
            return false;
        }
        char buf[16384];
        // For the first spin_ seconds the socket is polled without sleeping, which spends CPU to
        // avoid the wake-up delay of poll.
        if (spin_ > 0 && Clock::now() < spinUntil) {
            ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                in_.append(buf, static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
            why_ = n == 0 ? "the server closed the connection" : std::string("recv: ") + strerror(errno);
            return false;
        }
        struct pollfd p = {fd_, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        // A poll that timed out goes round again, so that the check of left above sets why_.
        if (r <= 0) continue;
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            why_ = n == 0 ? "the server closed the connection" : std::string("recv: ") + strerror(errno);
            return false;
        }
        in_.append(buf, static_cast<size_t>(n));
    }
}

}  // namespace dfbench
