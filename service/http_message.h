// http_message.h - a request as the door's handlers see it and the answer
// they fill in, apart from the server that reads and writes them.
#pragma once

#include <map>
#include <string>
#include <utility>

namespace dfserve::http {

// Header names compare without regard to case (RFC 9110).
struct Caseless {
    bool operator()(const std::string &a, const std::string &b) const;
};
using Headers = std::multimap<std::string, std::string, Caseless>;
using Params = std::multimap<std::string, std::string>;

struct Request {
    std::string method;       // as sent: "GET", "POST"...
    std::string target;       // as sent: "/v1/jobs?limit=5"
    std::string path;         // the target's path, percent-decoded
    std::string query;        // the target's query as sent ("" when none)
    Params params;            // the query's parameters, decoded ("+" is a space)
    Headers headers;
    std::string body;
    std::string remoteAddr;   // the client's address ("127.0.0.1", "::1")
    unsigned version = 11;    // 10: HTTP/1.0, 11: HTTP/1.1

    bool has_header(const std::string &name) const { return headers.count(name) > 0; }
    // The first value of the header; "" when it is not there.
    std::string get_header_value(const std::string &name) const;
    size_t get_header_value_count(const std::string &name) const { return headers.count(name); }
    bool has_param(const std::string &name) const { return params.count(name) > 0; }
    std::string get_param_value(const std::string &name) const;
};

struct Response {
    int status = -1;  // -1: not answered yet
    Headers headers;
    std::string body;

    void set_header(const std::string &name, const std::string &value);  // replaces
    void set_content(std::string body, const std::string &contentType);
    std::string get_header_value(const std::string &name) const;
};

// "%41b+c" -> "Ab c" (plus as a space when plusAsSpace); a "%" not
// followed by two hex digits stays as it is.
std::string decodeUrl(const std::string &s, bool plusAsSpace);
// "a=1&b=&c" -> a:1, b:"", c:"" (each name and value decoded).
Params parseQuery(const std::string &query);

}  // namespace dfserve::http
