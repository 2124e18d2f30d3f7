/*
 * Runs a real mosquitto broker as a child process and talks to it in two ways: through a
 * libmosquitto client inside the test, and through the command-line tools mosquitto_pub and
 * mosquitto_sub. The broker writes its configuration into the test's folder and counts as started
 * once its port takes connections. The client's network runs on the library's own thread, whose
 * callbacks store messages and count acknowledgements under a mutex and then wake the test's
 * thread, which waits on a condition variable.
 */
#include "mqtt_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

// Handed to the child in spawn, so the programs run with the test's own environment.
extern char **environ;

namespace mqtt_test {

namespace {

// Only tries the connection and closes it at once. Broker::start uses it to learn when the broker
// is listening.
bool canConnect(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// Runs argv with standard output into outFile ("" : /dev/null); its pid.
pid_t spawn(const std::vector<std::string> &args, const std::string &outFile) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::string out = outFile.empty() ? "/dev/null" : outFile;
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Errors go to a second file, named like the first with ".err" added, so they don't mix with
    // output that is parsed by line.
    posix_spawn_file_actions_addopen(&fa, 2, (outFile.empty() ? "/dev/null" : (out + ".err")).c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char *> argv;
    // posix_spawnp wants pointers to non-const char. They point into args, which outlives the
    // call, and the list must end with a null pointer.
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // posix_spawnp returns its error as the result, and the file actions are destroyed before the
    // throw, so both ways out release them.
    if (rc != 0) throw std::runtime_error("cannot run " + args[0]);
    return pid;
}

// Gives the exit code, or 128 plus the signal's number as a shell does: a process ended by SIGKILL
// (9) gives 137. If there is no such child to wait for, the result is -1.
int waitExit(pid_t pid) {
    int st = 0;
    if (waitpid(pid, &st, 0) != pid) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// A file that can't be opened gives an empty string, so the broker's log can be asked for before
// it exists.
std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// /usr/sbin is often not in an ordinary user's PATH, so the full path is tried first and the bare
// name is left to the PATH search.
std::string brokerProgram() { return access("/usr/sbin/mosquitto", X_OK) == 0 ? "/usr/sbin/mosquitto" : "mosquitto"; }

// The library must be set up before its first use, and only once however many clients a test
// makes.
void libInit() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

}  // namespace

// The port in the address is 0, which makes the kernel choose a free one; getsockname then reads
// which one it was.
int freePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// ---- Broker ----

Broker::Broker(const std::string &dir, const std::string &extra) : dir_(dir), extra_(extra), port_(freePort()) {}

Broker::~Broker() {
    if (pid_ > 0) stop(SIGKILL);
}

// Does nothing while the broker runs. The port and folder are fixed in the constructor, so a start
// after a stop comes back at the same address with the state it had saved, and clients can
// reconnect to it.
void Broker::start() {
    if (pid_ > 0) return;
    const std::string conf = dir_ + "/mosquitto.conf";
    {
        std::ofstream c(conf);
        c << "listener " << port_ << " 127.0.0.1\n";
        // Anonymous clients are let in unless the test's extra lines bring a password file; with
        // both, the passwords would not be needed.
        if (extra_.find("password_file") == std::string::npos) c << "allow_anonymous true\n";
        c << "persistence true\n"
          << "persistence_location " << dir_ << "/\n"
          << "persistence_file mosquitto.db\n"
          << "log_dest file " << dir_ << "/mosquitto.log\n"
          << "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n"
          << "connection_messages true\n"
          // the broker's own limit above what the door takes (2 MiB), so
          // that the door's limit is the one tried
          << "message_size_limit 8388608\n";
        // as root it would take another user's rights, which the test's folder does not give
        if (geteuid() == 0) c << "user root\n";
        c << extra_;
    }
    pid_ = spawn({brokerProgram(), "-c", conf}, dir_ + "/mosquitto.out");
    // Up to 200 tries 50 ms apart, about 10 seconds.
    for (int i = 0; i < 200; ++i) {
        if (canConnect(port_)) return;
        int st;
        // Sees whether the broker has already ended, for instance over a bad configuration line,
        // instead of waiting out all the tries. This also reaps it, so pid_ is cleared to keep the
        // destructor from signalling a number that may belong to another process by then.
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("mosquitto ended at once: " + log() + slurp(dir_ + "/mosquitto.out.err"));
        }
        std::this_thread::sleep_for(50ms);
    }
    // pid_ stays set here, so the destructor still ends the process.
    throw std::runtime_error("mosquitto does not take connections");
}

// Waits until the process is gone, so its port and database file are free for the next start. The
// signal decides what survives: on SIGTERM mosquitto saves its state, on SIGKILL it can't.
void Broker::stop(int sig) {
    if (pid_ <= 0) return;
    kill(pid_, sig);
    waitExit(pid_);
    pid_ = -1;
}

std::string Broker::log() const { return slurp(dir_ + "/mosquitto.log"); }

// ---- Client ----

Client::Client(int port, const std::string &id, bool v5) {
    libInit();
    // Without an id the library makes one up, and the session is clean. With an id it is not, so
    // the broker keeps the subscriptions and queued messages while this client is away. The last
    // argument comes back to the callbacks as self.
    m_ = mosquitto_new(id.empty() ? nullptr : id.c_str(), id.empty(), this);
    if (!m_) throw std::runtime_error("mosquitto_new");
    // The version and the callbacks are set before connecting, as the thread started below may
    // call back at once.
    if (v5) mosquitto_int_option(m_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_connect_callback_set(m_, onConnect);
    mosquitto_message_v5_callback_set(m_, onMessage);
    mosquitto_subscribe_callback_set(m_, onSubscribe);
    mosquitto_publish_callback_set(m_, onPublish);
    // One second between tries, without growing, so the client is soon back after a test restarts
    // the broker.
    mosquitto_reconnect_delay_set(m_, 1, 1, false);
    // Returns without waiting for the connection, which the loop's thread makes. Hence subscribe
    // and publish call connected() first.
    mosquitto_connect_async(m_, "127.0.0.1", port, 10);
    mosquitto_loop_start(m_);
}

Client::~Client() {
    mosquitto_disconnect(m_);
    mosquitto_loop_stop(m_, false);  // after the disconnect the thread ends by itself; a cancelled one may hold a lock
    mosquitto_destroy(m_);
}

// Runs on the library's thread at every connection, so after a reconnect the patterns are
// subscribed again even if the broker has lost them. The list is copied under the lock and used
// outside it. A refused connection leaves up_ as it was.
void Client::onConnect(mosquitto *m, void *self, int rc) {
    Client *c = static_cast<Client *>(self);
    if (rc != 0) return;
    std::vector<std::string> patterns;
    {
        std::lock_guard<std::mutex> lock(c->mu_);
        c->up_ = true;
        patterns = c->patterns_;
    }
    for (const std::string &p : patterns) mosquitto_subscribe(m, nullptr, p.c_str(), 1);
    c->cv_.notify_all();
}

// The message belongs to the library and is gone after the callback, so topic and payload are
// copied. The payload is taken by its length, since it may hold zero bytes.
void Client::onMessage(mosquitto *, void *self, const mosquitto_message *msg, const mosquitto_property *props) {
    Client *c = static_cast<Client *>(self);
    Message m;
    m.topic = msg->topic;
    m.payload.assign(static_cast<const char *>(msg->payload), static_cast<size_t>(msg->payloadlen));
    m.retain = msg->retain;
    void *cd = nullptr;
    uint16_t n = 0;
    // The library allocates the data it returns, so it is freed below; when the property is
    // absent, cd stays null and free does nothing.
    if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &cd, &n, false) && cd) {
        m.correlation.assign(static_cast<const char *>(cd), n);
        m.hasCorrelation = true;
    }
    free(cd);
    {
        std::lock_guard<std::mutex> lock(c->mu_);
        c->got_.push_back(std::move(m));
    }
    c->cv_.notify_all();
}

void Client::onSubscribe(mosquitto *, void *self, int, int, const int *) {
    Client *c = static_cast<Client *>(self);
    {
        std::lock_guard<std::mutex> lock(c->mu_);
        ++c->acked_;
    }
    c->cv_.notify_all();
}

// At QoS 1 this is called when the broker's PUBACK has arrived, not when the message is sent. It
// raises the same counter as onSubscribe.
void Client::onPublish(mosquitto *, void *self, int) {
    Client *c = static_cast<Client *>(self);
    {
        std::lock_guard<std::mutex> lock(c->mu_);
        ++c->acked_;
    }
    c->cv_.notify_all();
}

bool Client::connected(std::chrono::milliseconds within) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, within, [&] { return up_; });
}

void Client::subscribe(const std::string &pattern) {
    if (!connected()) throw std::runtime_error("the test's client did not connect");
    int before;
    {
        std::lock_guard<std::mutex> lock(mu_);
        patterns_.push_back(pattern);
        // Read before sending: an acknowledgement that arrives before the wait begins has then
        // already raised the counter, and the wait ends at once.
        before = acked_;
    }
    mosquitto_subscribe(m_, nullptr, pattern.c_str(), 1);
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, 10s, [&] { return acked_ > before; })) throw std::runtime_error("no SUBACK");
}

void Client::publish(const std::string &topic, const std::string &payload, bool retain, const std::string &responseTopic,
                     const std::string &correlation) {
    if (!connected()) throw std::runtime_error("the test's client did not connect");
    int before;
    {
        std::lock_guard<std::mutex> lock(mu_);
        before = acked_;
    }
    mosquitto_property *props = nullptr;
    if (!responseTopic.empty()) mosquitto_property_add_string(&props, MQTT_PROP_RESPONSE_TOPIC, responseTopic.c_str());
    if (!correlation.empty())
        mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, correlation.data(),
                                      static_cast<uint16_t>(correlation.size()));
    int rc = mosquitto_publish_v5(m_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1,
                                  retain, props);
    // The library keeps its own copy of the properties, so they are freed here, before the check
    // that may throw.
    mosquitto_property_free_all(&props);
    if (rc != MOSQ_ERR_SUCCESS) throw std::runtime_error(std::string("publish: ") + mosquitto_strerror(rc));
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, 10s, [&] { return acked_ > before; })) throw std::runtime_error("no PUBACK");
}

std::vector<Message> Client::messages() const {
    std::lock_guard<std::mutex> lock(mu_);
    return got_;
}

std::vector<Message> Client::on(const std::string &topic) const {
    std::vector<Message> out;
    for (const Message &m : messages())
        if (m.topic == topic) out.push_back(m);
    return out;
}

// pred runs with mu_ held, so it must look only at the vector it is given: calling messages() or
// on() from it would lock the same mutex again and hang. It is tried before the first wait, so
// messages that came earlier count.
bool Client::waitFor(const std::function<bool(const std::vector<Message> &)> &pred, std::chrono::milliseconds within) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, within, [&] { return pred(got_); });
}

// True at n messages or more; a test that wants exactly n has to check the count itself.
bool Client::waitCount(const std::string &topic, size_t n, std::chrono::milliseconds within) {
    return waitFor(
        [&](const std::vector<Message> &got) {
            return static_cast<size_t>(std::count_if(got.begin(), got.end(),
                                                     [&](const Message &m) { return m.topic == topic; })) >= n;
        },
        within);
}

// ---- the tools ----

int mosquittoPub(int port, const std::string &topic, const std::string &payload, bool retain) {
    // The payload goes through a file because an argument could not hold a zero byte.
    char name[] = "/tmp/dfmqttpubXXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) throw std::runtime_error("mkstemp");
    size_t at = 0;
    while (at < payload.size()) {
        // write may take fewer bytes than offered, so the loop goes on from where it stopped.
        ssize_t w = write(fd, payload.data() + at, payload.size() - at);
        if (w <= 0) break;
        at += static_cast<size_t>(w);
    }
    close(fd);
    std::vector<std::string> args{"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(port), "-q", "1",
                                  "-t", topic, "-f", name};
    if (retain) args.push_back("-r");
    int status = waitExit(spawn(args, ""));
    // Removed only after the tool has ended, as it reads the file by name.
    unlink(name);
    return status;
}

std::vector<std::string> mosquittoSub(int port, const std::string &topic, int count, int seconds) {
    char name[] = "/tmp/dfmqttsubXXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) throw std::runtime_error("mkstemp");
    // Only the name is needed: spawn opens the file again for the tool's output.
    close(fd);
    // The tool ends after count messages or after the given seconds, whichever comes first. Its
    // exit code is not used, so on a timeout the caller gets the lines that did arrive. Each
    // message is one line, and a payload with line breaks gives several.
    waitExit(spawn({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(port), "-q", "1", "-t", topic, "-C",
                    std::to_string(count), "-W", std::to_string(seconds)},
                   name));
    std::vector<std::string> lines;
    std::istringstream in(slurp(name));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    unlink(name);
    // spawn made this second file for the tool's errors.
    unlink((std::string(name) + ".err").c_str());
    return lines;
}

}  // namespace mqtt_test
