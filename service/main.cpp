// main.cpp - dfserve, the print service: the settings from the command line
// and a JSON file, the core over the printers and the journal, the HTTP door
// over the core; systemd's notifications (ready, watchdog, stopping); SIGTERM
// or SIGINT stops taking jobs, lets the receipt in progress finish (for a
// few seconds: a printer that does not answer has its calls cancelled),
// closes the printers and the journal. A second signal ends it at once.
#include <malloc.h>
#include <signal.h>
#include <systemd/sd-daemon.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "cli.h"
#include "http_door.h"
#include "http_settings.h"
#include "mqtt.h"
#include "service.h"

namespace {

const char *const kUsage = "usage: dfserve [options]\n       dfserve --scan [DEVICE...]";

const char *const kAbout =
    "The print service: receipts, reports and cash operations on fiscal printers over\n"
    "a JSON API (under /v1; the page at /), each a job in a journal, printed exactly\n"
    "once. With no printer given it runs on one simulated printer.";

const char *const kNote =
    "Settings in a file (--config) take the same names as in docs/service.md; an\n"
    "option given on the command line takes precedence over the file.";

using namespace dfserve;
using namespace dfserve::http;

int scan(const std::vector<std::string> &devices) {
    std::vector<PortFound> found = scanPorts(devices, {});
    if (found.empty()) std::printf("no serial port found\n");
    // the device, its speed, what answered, and its stable name when it has one
    for (const PortFound &p : found) {
        const std::string baud = p.baud ? std::to_string(p.baud) : "-";
        const std::string status = p.status.empty() ? "nothing answered" : p.status;
        std::printf("%s\t%s\t%s%s%s\n", p.device.c_str(), baud.c_str(), status.c_str(), p.byId.empty() ? "" : "\t",
                    p.byId.c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
#ifdef M_ARENA_MAX
    // A thread for every printer and up to a few hundred for the requests:
    // left to itself the C library gives each new thread that allocates an
    // arena of its own (up to eight a core), which with 64 printers took the
    // service's peak memory from 45 to 60 MiB for nothing it measurably gained.
    // The environment's MALLOC_ARENA_MAX, when given, stands.
    if (!getenv("MALLOC_ARENA_MAX")) mallopt(M_ARENA_MAX, 8);
#endif
    dfcli::CommandLine cli("dfserve", kUsage, kAbout);
    CLI::App &app = cli.app;
    app.footer(kNote);
    std::string configFile, listen, journal, tokenFile, tlsCert, tlsKey;
    std::vector<std::string> printers, origins, devices;
    bool allowRaw = false, scanning = false;
    size_t threads = 0;
    auto path = dfcli::valueCheck([](const std::string &v) { return !v.empty(); }, "a path");

    app.add_option("--config", configFile, "read the settings from this JSON file")->type_name("FILE")->check(path);
    app.add_option("--printer", printers,
                   "a printer: ID=DEVICE[@BAUD] (may be given more than once);\n"
                   "DEVICE /dev/ttyUSB0, COM1, tcp:HOST:PORT, rfc2217:HOST:PORT\n"
                   "or sim:[OPTIONS]; BAUD 1200 to 38400 (9600)")
        ->type_name("PRINTER")
        ->expected(1)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    app.add_option("--listen", listen,
                   "the address to answer on (127.0.0.1:8631; port 0: any;\nnone: no HTTP API, jobs over --mqtt only)")
        ->type_name("HOST:PORT");
    app.add_option("--journal", journal, "the journal of the jobs, an SQLite file\n(dfserve-journal.sqlite)")
        ->type_name("FILE")
        ->check(path);
    app.add_flag("--allow-raw", allowRaw, "take raw command sequences (POST /v1/printers/ID/raw)");
    app.add_option("--allow-origin", origins,
                   "let pages of this origin call the API (CORS; may be given\nmore than once): https://pos.example")
        ->type_name("ORIGIN")
        ->expected(1)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->check(dfcli::valueCheck(validOrigin, "an origin such as https://pos.example:8443"));
    app.add_option("--token-file", tokenFile,
                   "want Authorization: Bearer TOKEN, the file's first line\n(needed on an address other than loopback)")
        ->type_name("FILE")
        ->check(path);
    app.add_option("--tls-cert", tlsCert, "answer over TLS with this certificate (PEM)")->type_name("FILE")->check(path);
    app.add_option("--tls-key", tlsKey, "and this private key (PEM)")->type_name("FILE")->check(path);
    app.add_option("--threads", threads, "requests served at once (16)")
        ->type_name("N")
        ->check(dfcli::valueCheck(
            [](const std::string &v) {
                return !v.empty() && v.size() <= 3 && v.find_first_not_of("0123456789") == std::string::npos &&
                       std::stoi(v) >= 2 && std::stoi(v) <= 256;
            },
            "a count of 2 to 256"));
    long retentionDays = 0;
    app.add_option("--retention-days", retentionDays,
                   "how long an ended job stays in the journal, its key with it\n(90 days; 7 to 36500)")
        ->type_name("DAYS")
        ->check(dfcli::valueCheck(
            [](const std::string &v) {
                return !v.empty() && v.size() <= 5 && v.find_first_not_of("0123456789") == std::string::npos &&
                       std::stol(v) >= 7 && std::stol(v) <= 36500;
            },
            "a number of days, 7 to 36500"));
    app.add_flag("--scan", scanning, "probe the serial ports (or the DEVICEs) for printers,\nprint what answered and exit");
    app.add_option("devices", devices, "with --scan: the devices to probe")->type_name("DEVICE");
    LimitOptions limits;
    limits.add(app);
    MqttConfig mqttConfig;
    addMqttOptions(app, mqttConfig);
    int status = cli.parse(argc, argv);
    if (status >= 0) return status;

    if (scanning) {
        try {
            return scan(devices);
        } catch (const std::exception &e) {
            std::fprintf(stderr, "dfserve: %s\n", e.what());
            return 1;
        }
    }
    if (!devices.empty()) return cli.wrong("'" + devices[0] + "': a DEVICE goes with --scan only");

    ProgramSettings ps;
    try {
        if (!configFile.empty()) loadConfigFile(configFile, ps);
        if (app.count("--listen") && listen != "none") parseListen(listen, ps.http.host, ps.http.port);
        if (app.count("--journal")) ps.core.journal = journal;
        if (app.count("--printer")) {
            ps.core.printers.clear();
            for (const std::string &given : printers) ps.core.printers.push_back(parsePrinter(given));
        }
        if (allowRaw) ps.http.allowRaw = true;
        if (app.count("--allow-origin")) ps.http.allowOrigins = origins;
        if (app.count("--token-file")) ps.tokenFile = tokenFile;
        if (app.count("--tls-cert")) ps.http.tlsCert = tlsCert;
        if (app.count("--tls-key")) ps.http.tlsKey = tlsKey;
        if (app.count("--threads")) ps.http.threads = threads;
        limits.apply(ps.http);
        if (app.count("--retention-days")) ps.core.retention = std::chrono::hours(24 * retentionDays);
        finish(ps);
        // the file's "mqtt", each field unless its option was given
        if (!app.count("--mqtt")) mqttConfig.url = ps.mqtt.url;
        if (!app.count("--site")) mqttConfig.site = ps.mqtt.site;
        if (!app.count("--mqtt-ca")) mqttConfig.caFile = ps.mqtt.caFile;
        if (!app.count("--mqtt-user")) mqttConfig.user = ps.mqtt.user;
        if (!app.count("--mqtt-password-file")) mqttConfig.passwordFile = ps.mqtt.passwordFile;
        checkMqtt(mqttConfig);
    } catch (const SettingsError &e) {
        return cli.wrong(e.what());
    } catch (const std::runtime_error &e) {
        return cli.wrong(e.what());
    }
    const bool http = listen != "none";
    if (!http && mqttConfig.url.empty()) return cli.wrong("--listen none: with no HTTP API, jobs come over --mqtt only");

    // every thread started from here on leaves the stopping signals to sigwait
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    std::unique_ptr<Service> svc;
    std::unique_ptr<Door> door;
    std::unique_ptr<MqttDoor> mqtt;
    try {
        svc = std::make_unique<Service>(ps.core);
        mqtt = startMqtt(*svc, mqttConfig, ps.core.journal);
        // a broker that refuses the door (a wrong user or password) keeps /readyz from 200
        if (MqttDoor *m = mqtt.get()) ps.http.notReady = [m] { return m->refused(); };
        if (http) {
            door = std::make_unique<Door>(*svc, ps.http);
            door->bind();
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "dfserve: %s\n", e.what());
        return 1;
    }

    if (ps.simulated)
        std::printf("dfserve: no printer given: printer 'sim' is a simulated one (%s)\n",
                    ps.core.printers[0].device.c_str());
    for (const PrinterConfig &p : ps.core.printers)
        std::printf("dfserve: printer '%s' on %s at %u bit/s\n", p.id.c_str(), p.device.c_str(),
                    static_cast<unsigned>(p.baud));
    std::printf("dfserve: journal %s\n", ps.core.journal.c_str());
    if (door) std::printf("dfserve: listening on %s\n", door->url().c_str());
    else std::printf("dfserve: no HTTP API (--listen none)\n");
    std::fflush(stdout);

    std::mutex mutex;
    std::condition_variable changed;
    bool signalled = false, served = false, done = false;
    bool serveOk = true;

    std::thread server;
    if (door)
        server = std::thread([&] {
            bool ok = door->run();
            std::lock_guard<std::mutex> lock(mutex);
            serveOk = ok;
            served = true;
            changed.notify_all();
        });
    std::thread([&] {
        for (int count = 0;; ++count) {
            int sig = 0;
            if (sigwait(&stopSignals, &sig) != 0) continue;
            if (count > 0) {
                static const char msg[] = "dfserve: second signal: ending now\n";
                ssize_t w = write(2, msg, sizeof msg - 1);
                (void)w;
                _exit(1);
            }
            std::lock_guard<std::mutex> lock(mutex);
            signalled = true;
            changed.notify_all();
        }
    }).detach();

    std::thread watchdog;
    uint64_t watchdogUsec = 0;
    if (sd_watchdog_enabled(0, &watchdogUsec) > 0 && watchdogUsec > 0) {
        watchdog = std::thread([&] {
            std::unique_lock<std::mutex> lock(mutex);
            while (!done) {
                if (!door || door->running()) sd_notify(0, "WATCHDOG=1");
                changed.wait_for(lock, std::chrono::microseconds(watchdogUsec / 2));
            }
        });
    }
    sd_notifyf(0, "READY=1\nSTATUS=%s", door ? ("listening on " + door->url()).c_str() : "taking jobs over MQTT");

    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return signalled || served; });
    }
    sd_notify(0, "STOPPING=1\nSTATUS=stopping: finishing the receipt in progress");
    std::fprintf(stderr, "dfserve: stopping: no new jobs; the receipt in progress is finished\n");
    if (mqtt) mqtt->stop();  // no new jobs from the broker; the outbox keeps what follows
    // bounded: a silent printer's calls are cancelled (Service::stop)
    const bool clean = svc->stop();
    while (door) {
        door->stop();
        std::unique_lock<std::mutex> lock(mutex);
        if (changed.wait_for(lock, std::chrono::milliseconds(50), [&] { return served; })) break;
    }
    if (server.joinable()) server.join();
    if (!clean) {
        // a worker inside an open that cannot be cancelled: what the journal
        // holds is on the disk, and the next start carries on from it, as
        // after a kill
        std::fprintf(stderr, "dfserve: stopped without waiting for a printer that does not answer\n");
        std::fflush(stdout);
        _exit(0);
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        changed.notify_all();
    }
    if (watchdog.joinable()) watchdog.join();
    door.reset();
    mqtt.reset();
    svc.reset();
    std::fprintf(stderr, "dfserve: stopped\n");
    if (!serveOk && !signalled) {
        std::fprintf(stderr, "dfserve: the HTTP server failed\n");
        return 1;
    }
    return 0;
}
