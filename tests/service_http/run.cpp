/*
 * Starts the dfserve binary as a child process, talks HTTP to it and judges its JSON answers. A
 * Dfserve keeps one child: the constructor spawns it and polls its output file for the port,
 * call() sends requests to that port, and stop(), wait() or the destructor collects the process.
 * runDfserve() instead runs the binary to its end and hands back what it printed. Both rest on
 * reap(), whose -2 is taken to mean that the child still runs. departures() compares a JSON value
 * with a schema by recursion.
 */
#include "run.h"

#include "child_program.h"

#ifdef DFSERVE_BIN

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <thread>

namespace dfserve_test {

namespace {

const char *const kBin = DFSERVE_BIN;

pid_t spawn(const std::vector<std::string> &argv, const std::string &dir, const std::string &out,
            const std::string &err) {
    return dftest::spawnProgram(argv, dir, out, err);
}

int reap(pid_t pid, std::chrono::milliseconds bound) { return dftest::reapProgram(pid, bound); }

// A float is "number" even when it is whole: 2 gives "integer", 2.0 gives "number".
std::string typeOf(const Json &v) {
    switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer";
    case Json::value_t::number_float: return "number";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    default: return "object";
    }
}

// An integer also fits a schema that wants "number", but a float does not fit "integer". want is
// one type name or a list such as ["string","null"], where one match is enough.
bool typeFits(const std::string &actual, const Json &want) {
    auto one = [&](const std::string &t) { return t == actual || (t == "number" && actual == "integer"); };
    if (want.is_string()) return one(want.get<std::string>());
    for (const Json &t : want)
        if (one(t.get<std::string>())) return true;
    return false;
}

}  // namespace

// An absent header reads as an empty string, so a test can compare with "" to say that it was not
// sent.
std::string Reply::header(const std::string &name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

Dfserve::Dfserve(std::vector<std::string> args, const std::string &dir)
    : outPath_(dir + "/dfserve.out"), errPath_(dir + "/dfserve.err") {
    // Options are matched as whole arguments. Port 0 lets the system pick a free port, so services
    // started side by side do not collide.
    bool listens = false;
    for (const std::string &a : args) listens = listens || a == "--listen" || a == "--config" || a == "--scan";
    if (!listens) {
        args.push_back("--listen");
        args.push_back("127.0.0.1:0");
    }
    args.insert(args.begin(), kBin);
    pid_ = spawn(args, dir, outPath_, errPath_);
    static const std::regex url("listening on https?://[^ ]*:([0-9]+)/");
    auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
        std::smatch m;
        // The text needs a name of its own because the match in m points into it.
        const std::string o = out();
        if (std::regex_search(o, m, url)) {
            port_ = std::stoi(m[1]);
            return;
        }
        // A bound of 0 ms only asks whether the child has ended. Once it is collected, pid_ goes
        // back to -1, so that no later call signals a process number the system may have given to
        // another program. If the 30 seconds pass instead, pid_ stays set, listening() is false
        // and the destructor kills the child.
        int st = reap(pid_, 0ms);
        if (st != -2) {
            status_ = st;
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(20ms);
    }
}

Dfserve::~Dfserve() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        // Without this wait the killed child would stay behind as a zombie.
        waitpid(pid_, nullptr, 0);
    }
}

std::string Dfserve::out() const { return dftest::readFile(outPath_); }
std::string Dfserve::err() const { return dftest::readFile(errPath_); }

// After the child has been collected no signal is sent, and the saved status is returned again.
int Dfserve::stop(int sig, std::chrono::milliseconds bound) {
    if (pid_ <= 0) return status_;
    kill(pid_, sig);
    return wait(bound);
}

int Dfserve::wait(std::chrono::milliseconds bound) {
    if (pid_ <= 0) return status_;
    int st = reap(pid_, bound);
    // Still running: pid_ is kept, so the caller can wait again or stop it.
    if (st == -2) return -1;
    status_ = st;
    pid_ = -1;
    return st;
}

Reply Dfserve::call(const std::string &method, const std::string &path, const std::string &body,
                    httplib::Headers headers, const std::string &contentType) const {
    // Each call has its own client and connection and changes no member, so tests may call from
    // several threads at once. The long read timeout leaves room for answers held back by "Prefer:
    // wait".
    httplib::Client cli("127.0.0.1", port_);
    cli.set_connection_timeout(10, 0);
    cli.set_read_timeout(120, 0);
    cli.set_write_timeout(10, 0);
    // The headers are a multimap: a caller who passes Authorization while token is set sends two
    // of them.
    if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
    auto send = [&]() -> httplib::Result {
        if (method == "HEAD") return cli.Head(path, headers);
        if (method == "POST") return cli.Post(path, headers, body, contentType);
        if (method == "PUT") return cli.Put(path, headers, body, contentType);
        if (method == "PATCH") return cli.Patch(path, headers, body, contentType);
        if (method == "DELETE") return cli.Delete(path, headers, body, contentType);
        if (method == "OPTIONS") return cli.Options(path, headers);
        if (method == "GET") return cli.Get(path, headers);
        // any other method as it is named ("BREW")
        httplib::Request req;
        req.method = method;
        req.path = path;
        req.headers = headers;
        req.body = body;
        if (!body.empty()) req.set_header("Content-Type", contentType);
        return cli.send(req);
    };
    httplib::Result r = send();
    Reply reply;
    if (!r) return reply;
    reply.status = r->status;
    reply.body = r->body;
    reply.headers = r->headers;
    reply.contentType = r->get_header_value("Content-Type");
    // The search for "json" takes in application/problem+json too. Parsing is told not to throw; a
    // body that does not parse comes back as discarded and is turned into null below.
    if (reply.contentType.find("json") != std::string::npos) reply.json = Json::parse(r->body, nullptr, false);
    if (reply.json.is_discarded()) reply.json = Json();
    return reply;
}

// A self-signed certificate made here, for the TLS door.
void makeCertificate(const std::string &certPath, const std::string &keyPath) {
    EVP_PKEY *key = EVP_EC_gen("P-256");
    ASSERT_NE(nullptr, key);
    X509 *x = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    // Valid from a minute ago, so that a small clock difference does not matter, until an hour
    // from now.
    X509_gmtime_adj(X509_getm_notBefore(x), -60);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key);
    X509_NAME *name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("127.0.0.1"), -1, -1, 0);
    // Issuer and subject are the same name, which makes it self-signed. The signature covers the
    // fields, so signing has to come after all of them are set.
    X509_set_issuer_name(x, name);
    ASSERT_GT(X509_sign(x, key, EVP_sha256()), 0);
    FILE *c = fopen(certPath.c_str(), "w");
    PEM_write_X509(c, x);
    fclose(c);
    FILE *k = fopen(keyPath.c_str(), "w");
    // No cipher is given, so the key is written without a passphrase.
    PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr);
    fclose(k);
    X509_free(x);
    EVP_PKEY_free(key);
}

Ran runDfserve(const std::vector<std::string> &args, const std::string &dir, std::chrono::milliseconds bound) {
    // The output goes to a directory of its own, so it does not overwrite the dfserve.out of a
    // service running in dir.
    dftest::TempDir files;
    std::vector<std::string> argv{kBin};
    argv.insert(argv.end(), args.begin(), args.end());
    Ran r;
    pid_t pid = spawn(argv, dir, files.file("out"), files.file("err"));
    r.status = reap(pid, bound);
    // A child that outlives the bound is killed and reported as -1; what it printed until then is
    // still returned.
    if (r.status == -2) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        r.status = -1;
    }
    r.out = dftest::readFile(files.file("out"));
    r.err = dftest::readFile(files.file("err"));
    return r;
}

std::vector<std::string> departures(const Json &value, const Json &schemaIn, const Json &doc, const std::string &at) {
    std::vector<std::string> out;
    Json schema = schemaIn;
    // Follows references by name, "#/components/schemas/Job" to "Job", at most 10 in a row so that
    // a circle ends. The target replaces the schema whole, so keywords beside $ref are dropped.
    // doc must have components.schemas once a $ref is met.
    for (int depth = 0; schema.is_object() && schema.contains("$ref") && depth < 10; ++depth) {
        const std::string ref = schema["$ref"];
        const std::string prefix = "#/components/schemas/";
        if (ref.compare(0, prefix.size(), prefix) != 0 || !doc["components"]["schemas"].contains(ref.substr(prefix.size()))) {
            out.push_back(at + ": $ref " + ref + " leads nowhere");
            return out;
        }
        schema = doc["components"]["schemas"][ref.substr(prefix.size())];
    }
    // Only messages use "/" for the root. Children are built from at, which gives "/lines/0" and
    // not "//lines/0".
    const std::string here = at.empty() ? "/" : at;
    if (schema.contains("oneOf")) {
        // The first alternative that fits ends the check with nothing to report. Why the others
        // failed is not listed, and keywords beside oneOf are not looked at.
        for (const Json &alt : schema["oneOf"])
            if (departures(value, alt, doc, at).empty()) return out;
        out.push_back(here + ": fits none of oneOf");
        return out;
    }
    if (schema.contains("allOf"))
        for (const Json &part : schema["allOf"]) {
            auto more = departures(value, part, doc, at);
            out.insert(out.end(), more.begin(), more.end());
        }
    if (schema.contains("const") && schema["const"] != value)
        out.push_back(here + ": " + value.dump() + " is not " + schema["const"].dump());
    const std::string actual = typeOf(value);
    // With the wrong type the remaining checks would only add noise, so this one message ends
    // them.
    if (schema.contains("type") && !typeFits(actual, schema["type"])) {
        out.push_back(here + ": is " + actual + ", the schema says " + schema["type"].dump());
        return out;
    }
    if (schema.contains("enum")) {
        bool found = false;
        for (const Json &e : schema["enum"]) found = found || e == value;
        if (!found) out.push_back(here + ": " + value.dump() + " is not in " + schema["enum"].dump());
    }
    if (value.is_object()) {
        if (schema.contains("required"))
            for (const Json &f : schema["required"])
                if (!value.contains(f.get<std::string>())) out.push_back(here + ": has no " + f.get<std::string>());
        if (schema.contains("properties"))
            for (auto it = value.begin(); it != value.end(); ++it) {
                // Only fields present in the value are walked; absent ones are the business of
                // "required". An unnamed field is reported only where additionalProperties is
                // literally false.
                if (schema["properties"].contains(it.key())) {
                    auto more = departures(it.value(), schema["properties"][it.key()], doc, at + "/" + it.key());
                    out.insert(out.end(), more.begin(), more.end());
                } else if (schema.contains("additionalProperties") && schema["additionalProperties"] == false) {
                    out.push_back(here + ": has " + it.key() + ", which the schema does not name");
                }
            }
    }
    if (value.is_array() && schema.contains("items"))
        for (size_t i = 0; i < value.size(); ++i) {
            auto more = departures(value[i], schema["items"], doc, at + "/" + std::to_string(i));
            out.insert(out.end(), more.begin(), more.end());
        }
    return out;
}

Json sampleReceipt() {
    // The sums agree: 2 x 3.50 is 7.00, 2.20 less 10 percent is 1.98, together 8.98. Payments of
    // 5.00 and 4.00 make 9.00, which leaves 0.02 as change. A change to a price or quantity has to
    // be carried into the total.
    return Json::parse(R"({"lines":[{"name":"Chleb","quantity":"2","vat":"A","price":"3.50"},
        {"name":"Mleko","quantity":"1","vat":"A","price":"2.20","discount":{"kind":"percent","value":"10"}}],
        "payments":{"cash":"5.00","card":"4.00"},"total":"8.98","footer":["Zamowienie 1234"],"cashier":"Anna","till":"K1"})");
}

}  // namespace dfserve_test

#endif  // DFSERVE_BIN
