// mqtt.h - dfserve's MQTT door: jobs taken from a broker, their states and
// the printers' statuses published to it, over one Service.
//
// Topics, under dfserve/SITE/:
//   PRINTER/jobs        in, QoS 1: a job (the HTTP body plus "kind" and
//                       "idempotencyKey"), taken by a persistent session
//   PRINTER/jobs/KEY    out, QoS 1: each state of the job with that key
//   PRINTER/status      out, QoS 1, retained: the printer's status
//   status              out, QoS 1, retained: "online"; "offline" on a clean
//                       stop and as the last will
//   errors              out, QoS 1: a problem for each message refused
//
// A job message is acknowledged to the broker only after submit() answered,
// so after the job is in the journal (or refused for good): the client is
// driven by this door's own loop, which writes to the socket only between
// callbacks. The states and errors go through an outbox (an SQLite file
// next to the journal) and are published in order once the broker takes
// them, after a reconnect or a restart of the service too.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "service.h"

namespace CLI {
class App;
}

namespace dfserve {

struct MqttConfig {
    // From the command line (addMqttOptions) or the configuration file's "mqtt".
    std::string url;           // mqtt://HOST[:PORT] (1883) or mqtts://HOST[:PORT] (8883); "": no MQTT
    std::string site;          // [A-Za-z0-9_-]{1,32}
    std::string caFile;        // mqtts: the CAs to trust (PEM); "": the system's
    std::string user;          // "": none
    std::string passwordFile;  // its first line is the password; "": none

    // Filled by startMqtt from the above (or set directly).
    std::string host;
    int port = 0;
    bool tls = false;
    std::string password;  // never logged
    std::string outbox;    // the outbox's SQLite file

    std::string clientId;  // "": dfserve-SITE
    int keepAliveSec = 30;
    std::chrono::milliseconds backoffFirst{1000};  // the first wait after a failed or lost connection
    std::chrono::milliseconds backoffMost{60000};  // doubling up to this, each with up to 25% jitter either way
    std::chrono::milliseconds connectTimeout{10000};  // from the TCP connect to the broker's CONNACK
    size_t maxPayload = 64 * 1024;  // a job message, in bytes
    size_t outboxLimit = 100000;    // messages kept for the broker; beyond, the oldest go
    bool log = true;                // connection changes to standard error

    // For the tests: called with "before submit" and "after submit" around
    // each job message's submit() (on the door's thread). It may end the
    // process.
    std::function<void(const std::string &point)> testHook;
};

// "mqtt://HOST[:PORT]" or "mqtts://HOST[:PORT]" (HOST a name, an IPv4
// address or [IPv6]); false when it is not one.
bool parseMqttUrl(const std::string &url, std::string &host, int &port, bool &tls);
bool validMqttId(const std::string &id);  // a SITE or PRINTER level: [A-Za-z0-9_-]{1,32}
// An idempotencyKey that can be a topic level: 1 to 128 visible ASCII
// characters, none of / + #.
bool validMqttKey(const std::string &key);
// The outbox's file for a journal: "dir/dfserve-journal.sqlite" ->
// "dir/dfserve-journal-mqtt-outbox.sqlite".
std::string outboxPathFor(const std::string &journal);

class MqttDoor {
public:
    // Opens the outbox (throws std::runtime_error when it cannot), listens to
    // the service's changes and starts connecting in a thread of its own; a
    // broker that is not there is tried again with backoff.
    MqttDoor(Service &svc, const MqttConfig &cfg);
    ~MqttDoor();  // stop(), and the outbox closed; before the service's end
    MqttDoor(const MqttDoor &) = delete;
    MqttDoor &operator=(const MqttDoor &) = delete;

    // Takes no more jobs; publishes "offline" and what the outbox holds
    // (for a moment at most), disconnects. The jobs' changes after this go
    // on into the outbox, for the next start, until the door is destroyed:
    // stop it before the service stops, destroy it after. Idempotent.
    void stop();
    bool connected() const;
    // "" unless the broker refused the last try to connect (a wrong user or
    // password, say): then the log's line for it, without the password.
    // Cleared once a connection is made.
    std::string refused() const;
    // Messages waiting in the outbox.
    size_t pending() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// --mqtt URL, --site SITE, --mqtt-ca FILE, --mqtt-user NAME,
// --mqtt-password-file FILE.
void addMqttOptions(CLI::App &app, MqttConfig &cfg);
// The settings as a whole, the command line's and the configuration file's
// together: the URL parsed into host, port and tls, the site, what goes with
// what, the password read from its file. Throws std::runtime_error with a
// clear text (naming the option) when a setting is wrong.
void checkMqtt(MqttConfig &cfg);
// nullptr when no broker is given. checkMqtt, then the door started, its
// outbox next to the journal.
std::unique_ptr<MqttDoor> startMqtt(Service &svc, MqttConfig cfg, const std::string &journal);

}  // namespace dfserve
