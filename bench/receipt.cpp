// receipt.cpp - the paced measurements' receipt (see receipt.h).
#include "receipt.h"

#include <cstdio>

#include "bench.h"
#include "df_lib.h"
#include "sim.h"

namespace dfbench {

namespace {

const char *const kHeader = "0$h";  // lines follow one by one, as many as wanted
// The library calls below must produce this same text from their arguments: pacedOnLine compares
// the simulator's record with receiptTexts, so change both together.
const char *const kLine = "1;0$lTowar\r1\rA/1.00/1.00/";

// Each line costs 1.00, so the sum is the line count: 10 lines give "10.00".
std::string total(int lines) {
    char t[24];
    std::snprintf(t, sizeof t, "%d.00", lines);
    return t;
}

// The sum goes in twice, as in the library's closing calls: 10 lines end in "10.00/10.00/".
std::string closing(int lines) {
    return "1;0$eABC\r" + total(lines) + "/" + total(lines) + "/";
}

}  // namespace

// Gives lines + 2 texts with the sale lines from index 1, where pacedOnLine takes one to count a
// line's characters.
std::vector<std::string> receiptTexts(int lines) {
    std::vector<std::string> t{kHeader};
    for (int i = 0; i < lines; ++i) t.push_back(kLine);
    t.push_back(closing(lines));
    return t;
}

// The first non-zero result skips all later calls, the closing included. The times are set even
// then and cover only what ran, so check ok before using them.
ReceiptTimes libraryReceipt(int lines) {
    ReceiptTimes r;
    const std::string sum = total(lines);
    Clock::time_point t0 = Clock::now();
    int rc = df_LBTRSHDR(0);
    Clock::time_point t1 = Clock::now();
    for (int i = 0; i < lines && rc == 0; ++i) rc = df_LBTRSLN(1, 0, "Towar", "1", 'A', "1.00", "1.00", "0");
    Clock::time_point t2 = Clock::now();
    if (rc == 0) rc = df_LBTREXIT(1, 0, "ABC", sum.c_str(), sum.c_str());
    Clock::time_point t3 = Clock::now();
    r.ok = rc == 0;
    if (!r.ok) r.failure = "the receipt failed with " + std::to_string(rc);
    r.total = seconds(t0, t3);
    r.lines = seconds(t1, t2);
    return r;
}

ReceiptTimes handleReceipt(DfPrinter *printer, int lines) {
    ReceiptTimes r;
    const std::string sum = total(lines);
    Clock::time_point t0 = Clock::now();
    int rc = dfp_LBTRSHDR(printer, 0);
    Clock::time_point t1 = Clock::now();
    for (int i = 0; i < lines && rc == 0; ++i)
        rc = dfp_LBTRSLN(printer, 1, 0, "Towar", "1", 'A', "1.00", "1.00", "0");
    Clock::time_point t2 = Clock::now();
    if (rc == 0) rc = dfp_LBTREXIT(printer, 1, 0, "ABC", sum.c_str(), sum.c_str());
    Clock::time_point t3 = Clock::now();
    r.ok = rc == 0;
    if (!r.ok) r.failure = "the receipt failed with " + std::to_string(rc);
    r.total = seconds(t0, t3);
    r.lines = seconds(t1, t2);
    return r;
}

ReceiptTimes clientReceipt(MinimalClient &client, int lines) {
    ReceiptTimes r;
    // All three frames are built before the clock starts, so only the exchanges are timed.
    const std::string header = dfsim::frame(dfsim::withChecksum(kHeader));
    const std::string line = dfsim::frame(dfsim::withChecksum(kLine));
    const std::string end = dfsim::frame(dfsim::withChecksum(closing(lines)));
    bool ok = true;
    Clock::time_point t0 = Clock::now();
    // This query falls between t0 and t1, so it counts in total but not in lines.
    int enq = client.status(0x05);
    ok = enq >= 0 && !(enq & 0x02);  // no receipt open
    ok = ok && client.exchange(header) == "0#Z";
    Clock::time_point t1 = Clock::now();
    // Any answer but "0#Z" ends the loop and also skips the closing.
    for (int i = 0; i < lines && ok; ++i) ok = client.exchange(line) == "0#Z";
    Clock::time_point t2 = Clock::now();
    ok = ok && client.exchange(end) == "0#Z";
    Clock::time_point t3 = Clock::now();
    r.ok = ok;
    if (!ok) r.failure = "the minimal client's receipt failed";
    r.total = seconds(t0, t3);
    r.lines = seconds(t1, t2);
    return r;
}

}  // namespace dfbench
