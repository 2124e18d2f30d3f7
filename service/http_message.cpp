// http_message.cpp - the request and answer the handlers see.
#include "http_message.h"

#include <strings.h>

namespace dfserve::http {

// Looks up and sets headers and parameters on requests and answers, and turns a raw query into
// decoded parameters. Both header maps are ordered by the comparison here, so "content-type" finds
// "Content-Type". Lookups return an empty string for a missing name, so a caller that must tell
// missing from empty asks has_header or has_param.
bool Caseless::operator()(const std::string &a, const std::string &b) const {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
}

std::string Request::get_header_value(const std::string &name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

std::string Request::get_param_value(const std::string &name) const {
    auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
}

void Response::set_header(const std::string &name, const std::string &value) {
    // Erases every value under the name, in whatever case, since the multimap would otherwise keep
    // the old value beside the new one.
    headers.erase(name);
    headers.emplace(name, value);
}

void Response::set_content(std::string text, const std::string &contentType) {
    body = std::move(text);
    set_header("Content-Type", contentType);
}

std::string Response::get_header_value(const std::string &name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

namespace {
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::string decodeUrl(const std::string &s, bool plusAsSpace) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        // Decodes in one pass, so "%2541" gives "%41" and not "A".
        if (c == '%' && i + 2 < s.size()) {
            const int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += plusAsSpace && c == '+' ? ' ' : c;
    }
    return out;
}

Params parseQuery(const std::string &query) {
    Params p;
    size_t at = 0;
    // The last item sets at to size + 1, which ends the loop.
    while (at <= query.size() && !query.empty()) {
        size_t end = query.find('&', at);
        if (end == std::string::npos) end = query.size();
        const std::string item = query.substr(at, end - at);
        if (!item.empty()) {
            // Split before decoding, so an encoded "&" or "=" stays inside its name or value.
            // Repeated names are all kept, which lets checkQuery refuse them.
            const size_t eq = item.find('=');
            if (eq == std::string::npos) p.emplace(decodeUrl(item, true), std::string());
            else p.emplace(decodeUrl(item.substr(0, eq), true), decodeUrl(item.substr(eq + 1), true));
        }
        at = end + 1;
    }
    return p;
}

}  // namespace dfserve::http
