// http_settings.h - what dfserve is told: the command line and the JSON
// configuration file, read into the core's Config and the HTTP door's
// Settings, and checked as a whole before anything starts.
#pragma once

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "service.h"

namespace CLI {
class App;
}

namespace dfserve::http {

// The HTTP door's settings.
struct Settings {
    std::string host = "127.0.0.1";
    int port = 8631;                        // 0: any free port (the URL printed says which)
    std::string token;                      // "" : no token (loopback only)
    std::vector<std::string> allowOrigins;  // CORS: origins allowed ("https://pos.example"); none by default
    std::string tlsCert, tlsKey;            // both or neither
    bool allowRaw = false;
    size_t threads = 16;                    // handlers run at once (a call waiting for its job holds none)
    int waitCapSeconds = 60;                // the longest Prefer: wait honoured
    // The limits of a request and of the connections (docs/service.md, "Limits").
    size_t maxHeaderBytes = 16 * 1024;      // the request line and the header fields (431 beyond)
    size_t maxHeaderFields = 100;           // header fields (431 beyond)
    size_t maxBody = 64 * 1024;             // a request body, in bytes (413 beyond)
    long headerTimeoutSeconds = 10;         // the request line and header, from the connection or the last answer
    long idleTimeoutSeconds = 5;            // a kept-alive connection with no request
    long ioTimeoutSeconds = 5;              // reading a body, writing an answer
    size_t maxConnections = 1024;           // connections at once
    size_t maxConnectionsPerAddress = 64;   // connections at once from one client address
    // Beside stopping, what keeps /readyz from 200: "" ready, else why not
    // (the MQTT door refused by its broker). Unset: only stopping does.
    std::function<std::string()> notReady;
};

// The configuration file's "mqtt": the same settings as --mqtt, --site,
// --mqtt-ca, --mqtt-user and --mqtt-password-file, checked as a whole with
// them (dfserve::checkMqtt) once the command line is in.
struct MqttSettings {
    std::string url, site, caFile, user, passwordFile;
};

// Everything the program is given.
struct ProgramSettings {
    Config core;
    Settings http;
    MqttSettings mqtt;
    std::string tokenFile;
    bool simulated = false;  // no printer was given: finish() added the simulated one
};

// A wrong setting: what is wrong, ready to be shown ("--printer 'x': ...").
struct SettingsError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// "ID=DEVICE[@BAUD]": ID is [A-Za-z0-9_-]{1,32}, DEVICE any device form of
// DfOpen, BAUD one of 1200..38400 (9600 when left out).
PrinterConfig parsePrinter(const std::string &text);
bool validPrinterId(const std::string &id);
bool validBaud(long baud);
// "HOST:PORT", "[V6ADDR]:PORT", or ":PORT" / "PORT" for 127.0.0.1.
void parseListen(const std::string &text, std::string &host, int &port);
bool isLoopback(const std::string &host);
// "http://host[:port]" or "https://host[:port]", nothing after.
bool validOrigin(const std::string &origin);

// Reads a JSON configuration file into s; unknown fields are refused.
// Relative paths in it are taken from the file's folder.
void loadConfigFile(const std::string &path, ProgramSettings &s);
// The token: the file's first line, at least 16 characters, with no space or
// control character in it.
std::string readTokenFile(const std::string &path);

// The checks that need all of it, once the file and the command line are in:
// the token for an address other than loopback, the TLS pair, unique printer
// ids; with no printer, the simulated one (its paper next to the journal);
// the default journal. Reads the token file.
void finish(ProgramSettings &s);

// The door's limits, each a setting of the file ("maxConnections") and an
// option of the command line (--max-connections): its name, what it bounds,
// its range. docs/service.md lists them with their defaults.
struct Limit {
    const char *key;     // the configuration file's field
    const char *option;  // the command line's option
    const char *help;
    long lowest, highest;
    long Settings::*seconds;   // one of the two is set
    size_t Settings::*count;
    long get(const Settings &s) const { return count ? static_cast<long>(s.*count) : s.*seconds; }
    void set(Settings &s, long v) const;
};
const std::vector<Limit> &doorLimits();
// The limits' options on the command line; apply() puts the ones given into s.
struct LimitOptions {
    std::vector<long> given;  // by doorLimits()' order; -1: not given
    void add(CLI::App &app);
    void apply(Settings &s) const;
};

// The URL the door answers on ("http://127.0.0.1:8631/").
std::string baseUrl(const Settings &s, int port);

}  // namespace dfserve::http
