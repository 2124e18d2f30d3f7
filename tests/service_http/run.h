// run.h - dfserve as the tests run it: the binary started on loopback and a
// free port (the URL read from its standard output), talked to with
// httplib::Client, stopped by its pid; and the checks of answers against the
// OpenAPI document's schemas.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support.h"

namespace dfserve_test {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// One answer, its body parsed when it is JSON.
struct Reply {
    int status = -1;  // -1: no answer (the connection failed)
    std::string body, contentType;
    httplib::Headers headers;
    Json json;  // null unless the body is JSON
    std::string header(const std::string &name) const;
};

class Dfserve {
public:
    // Runs DFSERVE_BIN with args in dir (its standard output and error go
    // to files there); "--listen 127.0.0.1:0" is added unless args listen.
    // Waits (bounded) until it says where it listens, or ends.
    Dfserve(std::vector<std::string> args, const std::string &dir);
    ~Dfserve();  // SIGKILL if it still runs
    Dfserve(const Dfserve &) = delete;
    Dfserve &operator=(const Dfserve &) = delete;

    bool listening() const { return port_ > 0; }
    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    std::string out() const;
    std::string err() const;
    // Sends sig and waits (bounded) for the end: the exit status, 128 + signal, -1 when it hung.
    int stop(int sig, std::chrono::milliseconds bound = 60s);
    // Waits for the end without a signal (bounded): as stop().
    int wait(std::chrono::milliseconds bound = 30s);

    Reply call(const std::string &method, const std::string &path, const std::string &body = "",
               httplib::Headers headers = {}, const std::string &contentType = "application/json") const;
    Reply get(const std::string &path, httplib::Headers headers = {}) const { return call("GET", path, "", headers); }
    Reply post(const std::string &path, const Json &body, httplib::Headers headers = {}) const {
        return call("POST", path, body.dump(), headers);
    }
    std::string token;  // sent as the bearer token when set

private:
    pid_t pid_ = -1;
    int port_ = -1;
    int status_ = -2;
    std::string outPath_, errPath_;
};

// A program run to its end (bounded): exit status, standard output and error.
struct Ran {
    int status = -1;
    std::string out, err;
};
Ran runDfserve(const std::vector<std::string> &args, const std::string &dir, std::chrono::milliseconds bound = 60s);

// Where value departs from schema ($refs into doc's components): the
// required fields, their JSON types and enums, recursively through objects
// and arrays. Empty when it fits.
std::vector<std::string> departures(const Json &value, const Json &schema, const Json &doc, const std::string &at = "");

// A self-signed certificate for 127.0.0.1 and its key (PEM), made here.
void makeCertificate(const std::string &certPath, const std::string &keyPath);

// A receipt the simulated printer takes (two lines, a discount, change).
Json sampleReceipt();

}  // namespace dfserve_test
