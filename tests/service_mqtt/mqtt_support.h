// mqtt_support.h - a real broker (mosquitto) of the test's own, on loopback
// and a free port, with its persistence in the test's folder; an MQTT client
// that records what it receives; mosquitto_pub and mosquitto_sub run as the
// tools they are.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct mosquitto;
struct mosquitto_message;
struct mqtt5__property;
typedef struct mqtt5__property mosquitto_property;

namespace mqtt_test {

using namespace std::chrono_literals;

// mosquitto with its config in dir: "listener PORT 127.0.0.1", persistence
// in dir, anonymous clients unless a password file is given.
class Broker {
public:
    // extra: more lines of config (a password_file, a TLS listener's files...)
    explicit Broker(const std::string &dir, const std::string &extra = "");
    ~Broker();  // kills it
    Broker(const Broker &) = delete;
    Broker &operator=(const Broker &) = delete;

    void start();          // the same port and persistence every time; waits until it takes connections
    void stop(int sig = 15);  // by its pid (SIGTERM: it saves its persistence first)
    int port() const { return port_; }
    std::string url() const { return "mqtt://127.0.0.1:" + std::to_string(port_); }
    std::string log() const;  // what it logged

private:
    std::string dir_, extra_;
    int port_ = 0;
    pid_t pid_ = -1;
};

struct Message {
    std::string topic, payload;
    bool retain = false;
    std::string correlation;  // MQTT 5 Correlation Data (a v5 client's)
    bool hasCorrelation = false;
};

// A client on its own thread (libmosquitto's loop), connecting again by itself.
class Client {
public:
    // id "" : a clean session of a name of its own; else a persistent one.
    // v5: MQTT 5 (the messages' Correlation Data recorded); else 3.1.1.
    explicit Client(int port, const std::string &id = "", bool v5 = false);
    ~Client();
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    bool connected(std::chrono::milliseconds within = 10s);
    // QoS 1; waits for the broker's SUBACK
    void subscribe(const std::string &pattern);
    // QoS 1; waits for the broker's PUBACK. A v5 client may ask for the
    // answers on a Response Topic, with Correlation Data.
    void publish(const std::string &topic, const std::string &payload, bool retain = false,
                 const std::string &responseTopic = "", const std::string &correlation = "");

    std::vector<Message> messages() const;
    std::vector<Message> on(const std::string &topic) const;  // those on this topic, in order
    // Waits until pred holds for what came so far (false after within).
    bool waitFor(const std::function<bool(const std::vector<Message> &)> &pred, std::chrono::milliseconds within = 30s);
    bool waitCount(const std::string &topic, size_t n, std::chrono::milliseconds within = 30s);

private:
    static void onConnect(mosquitto *, void *, int);
    static void onMessage(mosquitto *, void *, const mosquitto_message *, const mosquitto_property *);
    static void onSubscribe(mosquitto *, void *, int, int, const int *);
    static void onPublish(mosquitto *, void *, int);

    mosquitto *m_ = nullptr;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Message> got_;
    std::vector<std::string> patterns_;
    bool up_ = false;
    int acked_ = 0;  // SUBACKs and PUBACKs so far
};

// mosquitto_pub -q 1 (the message from a file, so any size goes); its exit status.
int mosquittoPub(int port, const std::string &topic, const std::string &payload, bool retain = false);
// mosquitto_sub for the first count messages on topic within seconds (retained ones too); their payloads.
std::vector<std::string> mosquittoSub(int port, const std::string &topic, int count, int seconds);

int freePort();

}  // namespace mqtt_test
