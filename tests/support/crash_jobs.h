// crash_jobs.h - the receipts of the crash runs (over HTTP and over MQTT):
// one to three lines by the job's number, paid exactly in cash, the footer
// naming the job's key, so that the printer's receipts log tells each key's
// prints; and the state of a job that waits for a printer that is off line.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace dftest {

inline std::string crashFooterOf(const std::string &key) { return "Zamowienie " + key; }

// The service's and the printer's arithmetic over different bodies.
inline nlohmann::json crashReceiptFor(const std::string &key, int n) {
    using Json = nlohmann::json;
    Json lines = Json::array({{{"name", "Chleb"}, {"quantity", "2"}, {"vat", "A"}, {"price", "3.50"}}});
    const char *total = "7.00";
    if (n % 3 >= 1) {
        lines.push_back({{"name", "Mleko"}, {"quantity", "1"}, {"vat", "B"}, {"price", "2.20"}});
        total = "9.20";
    }
    if (n % 3 == 2) {
        lines.push_back({{"name", "Maslo"}, {"quantity", "1"}, {"vat", "A"}, {"price", "6.49"}});
        total = "15.69";
    }
    return {{"lines", lines},
            {"payments", {{"cash", "20.00"}}},
            {"total", total},
            {"footer", Json::array({crashFooterOf(key)})}};
}

// "unknown" only because the printer is off line: it settles once it answers
inline bool crashOffLineUnknown(const nlohmann::json &job) {
    return job.value("state", "") == "unknown" && job.value("why", "").rfind("printer off line", 0) == 0;
}

}  // namespace dftest
