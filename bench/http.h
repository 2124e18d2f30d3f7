// http.h - the benchmark's HTTP/1.1 client for the service rows: one
// keep-alive connection to a port on 127.0.0.1 (TCP_NODELAY), a request
// written in one write, the answer read up to its Content-Length. A server
// that closes the connection (after its last keep-alive request, or an idle
// one) is connected to again for the next request. A client may wait for its
// answers reading without blocking, as a load generator does, so that its
// own wake-up is not counted in the server's time (spinWhileWaiting).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace dfbench {

struct HttpAnswer {
    int status = 0;        // 0: no answer (see HttpClient::why)
    std::string headers;   // the header lines as they came
    std::string body;
};

class HttpClient {
public:
    explicit HttpClient(int port);
    ~HttpClient();
    HttpClient(const HttpClient &) = delete;
    HttpClient &operator=(const HttpClient &) = delete;

    // A request made once and sent many times: its whole text.
    static std::string text(const std::string &method, const std::string &path, int port,
                            const std::vector<std::pair<std::string, std::string>> &headers = {},
                            const std::string &body = std::string());

    // Sends the text and reads the answer within timeout seconds. False when
    // no answer came; why() says what went wrong.
    bool exchange(const std::string &request, HttpAnswer &answer, double timeout = 70);
    const std::string &why() const { return why_; }
    int connects() const { return connects_; }  // connections opened so far
    // Reads without blocking for up to `seconds` of each wait for an answer
    // before it sleeps in poll (0, the default: it sleeps at once).
    void spinWhileWaiting(double seconds) { spin_ = seconds; }
    void close();

private:
    bool connect();
    bool readAnswer(HttpAnswer &answer, double timeout);
    int port_;
    int fd_ = -1;
    int connects_ = 0;
    double spin_ = 0;
    std::string in_, why_;
};

}  // namespace dfbench
