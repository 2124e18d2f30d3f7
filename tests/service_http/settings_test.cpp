// The settings as the program reads them, in-process.
#include "fixture.h"

#ifdef DFSERVE_BIN

#include <gmock/gmock.h>

#include <sys/stat.h>
#include <fstream>

#include "http_settings.h"

namespace dfserve_test {
namespace {

using namespace dfserve::http;
using ::testing::HasSubstr;

TEST(service_http_settings, APrinterIsIdDeviceAndSpeed) {
    struct Case {
        std::string text, id, device;
        uint32_t baud;
    } cases[] = {
        {"till1=/dev/ttyUSB0", "till1", "/dev/ttyUSB0", 9600},
        {"till2=tcp:192.0.2.5:4001@19200", "till2", "tcp:192.0.2.5:4001", 19200},
        {"t=rfc2217:[2001:db8::5]:4001@38400", "t", "rfc2217:[2001:db8::5]:4001", 38400},
        {"a_b-C=COM1@1200", "a_b-C", "COM1", 1200},
        {"s=sim:paper=/tmp/x@y.txt", "s", "sim:paper=/tmp/x@y.txt", 9600},
        {"s=sim:paper=p.txt@2400", "s", "sim:paper=p.txt", 2400},
        {"eq=sim:paper=a=b", "eq", "sim:paper=a=b", 9600},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        dfserve::PrinterConfig p = parsePrinter(c.text);
        EXPECT_EQ(c.id, p.id);
        EXPECT_EQ(c.device, p.device);
        EXPECT_EQ(c.baud, p.baud);
    }
    // The refusals cover each part: no id, no "=", no device (also when only a speed follows, as
    // in "x=@9600"), an id with a space or of 34 characters, and a line break in the device.
    // "@9601" is all digits, so it is read as a speed and refused, not kept as part of the
    // device's name.
    for (const char *bad : {"", "=dev", "x", "x=", "x=@9600", "x=/dev/a@9601", "x=/dev/a@99999999",
                            "has space=/dev/a", "0123456789012345678901234567890123=/dev/a", "x=/dev/a\nb"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(parsePrinter(bad), SettingsError);
    }
}

TEST(service_http_settings, AnAddressToListenOn) {
    struct Case {
        std::string text, host;
        int port;
    } cases[] = {
        {"127.0.0.1:8631", "127.0.0.1", 8631}, {"0.0.0.0:80", "0.0.0.0", 80},   {"[::1]:8631", "::1", 8631},
        {"localhost:0", "localhost", 0},       {"8632", "127.0.0.1", 8632},     {":8633", "127.0.0.1", 8633},
        {"till.shop.example:1", "till.shop.example", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        std::string host;
        // No case expects -1, so a port that parseListen left unset would show.
        int port = -1;
        parseListen(c.text, host, port);
        EXPECT_EQ(c.host, host);
        EXPECT_EQ(c.port, port);
    }
    // 65536 is one more than 16 bits hold. "::1:80" is refused because without brackets the port
    // can't be told from the address's last group.
    for (const char *bad : {"", "host", "host:", "host:port", "1.2.3.4:65536", "::1:80", "[::1]80", "[nothex]:80", "a b:80"}) {
        SCOPED_TRACE(bad);
        std::string host;
        int port;
        EXPECT_THROW(parseListen(bad, host, port), SettingsError);
    }
    for (const char *lo : {"127.0.0.1", "127.1.2.3", "::1", "localhost"}) EXPECT_TRUE(isLoopback(lo)) << lo;
    for (const char *not_ : {"0.0.0.0", "192.0.2.1", "::", "localhost.example", "128.0.0.1"}) EXPECT_FALSE(isLoopback(not_)) << not_;
}

// An origin is compared as a browser sends it, so it ends with the host or port: even a lone
// trailing "/" makes it invalid. The wildcard "*" and the word "null" are refused as well.
TEST(service_http_settings, OriginsAreSchemeHostAndPort) {
    for (const char *good : {"https://pos.example", "http://localhost:3000", "http://[::1]:8080", "https://a-b.c.example:443"})
        EXPECT_TRUE(validOrigin(good)) << good;
    for (const char *bad : {"", "*", "null", "pos.example", "ftp://pos.example", "https://pos.example/", "https://pos.example:80/x",
                            "https://user@pos.example"})
        EXPECT_FALSE(validOrigin(bad)) << bad;
}

// finish fills in what loading left open. With an empty printer list it adds one simulated
// printer, sets the simulated flag, and builds the paper's path from the folder part of the
// journal's path.
TEST(service_http_settings, WithNoPrinterTheSimulatedOneKeepsItsPaperNextToTheJournal) {
    ProgramSettings s;
    s.core.journal = "/var/lib/dfserve/journal.sqlite";
    finish(s);
    // An ASSERT, since the lines below index the first printer and must not run on an empty list.
    ASSERT_EQ(1u, s.core.printers.size());
    EXPECT_TRUE(s.simulated);
    EXPECT_EQ("sim", s.core.printers[0].id);
    EXPECT_EQ("sim:paper=/var/lib/dfserve/dfserve-paper.txt", s.core.printers[0].device);

    // With no journal either, finish sets the default name first. That name has no folder part, so
    // the paper's path gets none.
    ProgramSettings here;
    finish(here);
    EXPECT_EQ("dfserve-journal.sqlite", here.core.journal);
    EXPECT_EQ("sim:paper=dfserve-paper.txt", here.core.printers[0].device);
}

TEST(service_http_settings, TheFilesRelativePathsAreTakenFromItsFolder) {
    dftest::TempDir tmp;
    // The file ends in a line break but the token expected below does not: the break is no part of
    // the token.
    std::ofstream(tmp.file("token")) << "0123456789abcdef0123\n";
    // The stream creates the file with whatever mode the umask leaves, so it is narrowed to its
    // owner before the settings are loaded.
    chmod(tmp.file("token").c_str(), 0600);
    std::ofstream(tmp.file("c.json")) << R"({"journal": "j.sqlite", "tokenFile": "token", "listen": "0.0.0.0:8631",
        "printers": [{"id": "a", "device": "/dev/ttyUSB0"}], "allowRaw": true, "deadlineSeconds": 30})";
    ProgramSettings s;
    loadConfigFile(tmp.file("c.json"), s);
    finish(s);
    // "j.sqlite" in the file becomes a path in the temporary folder, whatever the directory the
    // test runs in.
    EXPECT_EQ(tmp.file("j.sqlite"), s.core.journal);
    EXPECT_EQ("0123456789abcdef0123", s.http.token);
    EXPECT_EQ("0.0.0.0", s.http.host);
    // The single field "allowRaw" has to reach both the core's settings and the HTTP door's.
    EXPECT_TRUE(s.core.allowRaw);
    EXPECT_TRUE(s.http.allowRaw);
    // The file counts in seconds and the core in milliseconds: 30 becomes 30000.
    EXPECT_EQ(std::chrono::milliseconds(30000), s.core.defaultDeadline);
    // The file names a printer, so finish adds no simulated one.
    EXPECT_FALSE(s.simulated);
}

// The door's limits: their defaults, each a field of the file, a value out
// of its range refused with the field's name.
TEST(service_http_settings, TheDoorsLimitsAreFieldsOfTheFile) {
    const Settings defaults;
    EXPECT_EQ(16384u, defaults.maxHeaderBytes);
    EXPECT_EQ(100u, defaults.maxHeaderFields);
    EXPECT_EQ(65536u, defaults.maxBody);
    EXPECT_EQ(10, defaults.headerTimeoutSeconds);
    EXPECT_EQ(5, defaults.idleTimeoutSeconds);
    EXPECT_EQ(1024u, defaults.maxConnections);
    EXPECT_EQ(64u, defaults.maxConnectionsPerAddress);

    dftest::TempDir tmp;
    // The values differ from the defaults checked above, so a field that was read but not stored
    // would fail here. The file's "maxBodyBytes" lands in maxBody.
    std::ofstream(tmp.file("c.json")) << R"({"maxHeaderBytes": 8192, "maxHeaderFields": 50, "maxBodyBytes": 131072,
        "headerTimeoutSeconds": 20, "idleTimeoutSeconds": 2, "ioTimeoutSeconds": 7, "maxConnections": 4096,
        "maxConnectionsPerAddress": 16})";
    ProgramSettings s;
    loadConfigFile(tmp.file("c.json"), s);
    EXPECT_EQ(8192u, s.http.maxHeaderBytes);
    EXPECT_EQ(50u, s.http.maxHeaderFields);
    EXPECT_EQ(131072u, s.http.maxBody);
    EXPECT_EQ(20, s.http.headerTimeoutSeconds);
    EXPECT_EQ(2, s.http.idleTimeoutSeconds);
    EXPECT_EQ(7, s.http.ioTimeoutSeconds);
    EXPECT_EQ(4096u, s.http.maxConnections);
    EXPECT_EQ(16u, s.http.maxConnectionsPerAddress);

    // Three faults of different kinds in one file: 3 is below the minimum of 16, "big" is no
    // number, and 0 is below 1. All three must be named in the one exception, so loading can't
    // stop at the first.
    std::ofstream(tmp.file("bad.json")) << R"({"maxConnections": 3, "maxHeaderBytes": "big", "idleTimeoutSeconds": 0})";
    ProgramSettings b;
    try {
        loadConfigFile(tmp.file("bad.json"), b);
        // Reached only if nothing was thrown. Without it, a file wrongly accepted would pass the
        // test silently.
        ADD_FAILURE() << "taken";
    } catch (const SettingsError &e) {
        EXPECT_THAT(e.what(), HasSubstr("maxConnections: not a whole number 16 to 1000000"));
        EXPECT_THAT(e.what(), HasSubstr("maxHeaderBytes: not a whole number"));
        EXPECT_THAT(e.what(), HasSubstr("idleTimeoutSeconds: not a whole number 1 to 3600"));
    }
}

// The file's "mqtt": its fields as they are (checked against each other and
// the command line later, by the MQTT door's checkMqtt), the paths from the
// file's folder; anything else refused, naming the field.
TEST(service_http_settings, TheFilesMqttObject) {
    dftest::TempDir tmp;
    struct Case {
        std::string name, mqtt;
        std::string error;  // "" : taken
        MqttSettings want;
    } cases[] = {
        {"all of it",
         R"({"url": "mqtts://broker.lan", "site": "shop1", "caFile": "ca.pem", "user": "till",
             "passwordFile": "/etc/dfserve/mqtt.password"})",
         "",
         {"mqtts://broker.lan", "shop1", tmp.file("ca.pem"), "till", "/etc/dfserve/mqtt.password"}},
        {"url and site only", R"({"url": "mqtt://127.0.0.1:1883", "site": "s"})", "", {"mqtt://127.0.0.1:1883", "s", "", "", ""}},
        {"empty", "{}", "", {}},
        {"not an object", R"("mqtt://broker.lan")", "mqtt: not an object", {}},
        {"an unknown field", R"({"url": "mqtt://b", "site": "s", "password": "x"})", "mqtt/password: unknown field", {}},
        {"a number", R"({"url": "mqtt://b", "site": 7})", "mqtt/site: not a text", {}},
        {"an empty text", R"({"url": "", "site": "s"})", "mqtt/url: not a text", {}},
        {"two wrong", R"({"url": true, "user": null})", "mqtt/url: not a text (empty: leave the field out); mqtt/user", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Every case rewrites the same file, hence the truncation. The unnamed stream closes at
        // the end of this statement, so the text is on disk before loadConfigFile opens it.
        std::ofstream(tmp.file("c.json"), std::ios::trunc) << R"({"journal": "j.sqlite", "mqtt": )" << c.mqtt << "}";
        ProgramSettings s;
        if (!c.error.empty()) {
            try {
                loadConfigFile(tmp.file("c.json"), s);
                ADD_FAILURE() << "taken";
            } catch (const SettingsError &e) {
                // Only a part of the message is compared. In "two wrong" that part runs from the
                // first field's error across "; " to the second field's name, which shows that the
                // errors are joined in one message.
                EXPECT_THAT(e.what(), HasSubstr(c.error));
                EXPECT_THAT(e.what(), HasSubstr(tmp.file("c.json")));
            }
            // After a refusal the settings are not compared.
            continue;
        }
        loadConfigFile(tmp.file("c.json"), s);
        // Fields left out of the object come back as empty strings. A relative caFile gets the
        // file's folder in front, while the absolute passwordFile stays as written.
        EXPECT_EQ(c.want.url, s.mqtt.url);
        EXPECT_EQ(c.want.site, s.mqtt.site);
        EXPECT_EQ(c.want.caFile, s.mqtt.caFile);
        EXPECT_EQ(c.want.user, s.mqtt.user);
        EXPECT_EQ(c.want.passwordFile, s.mqtt.passwordFile);
    }
}

// The sample file in the source tree must load as it stands. finish is not called, so the printers
// counted here come from the file itself and not from the simulated fallback, and its listening
// address has to be a loopback one.
TEST(service_http_settings, TheExampleConfigurationIsGood) {
    ProgramSettings s;
    loadConfigFile(DFSERVE_SOURCE_DIR "/dfserve.json", s);
    EXPECT_FALSE(s.core.printers.empty());
    EXPECT_TRUE(isLoopback(s.http.host));
}

}  // namespace
}  // namespace dfserve_test

#endif  // DFSERVE_BIN

#ifndef DFSERVE_BIN
// Without DFSERVE_BIN everything above is compiled out. This one test takes its place, so a run
// reports a skip with its reason instead of no tests at all.
TEST(service_http, Built) { GTEST_SKIP() << "dfserve is not built (the service's core is missing)"; }
#endif
