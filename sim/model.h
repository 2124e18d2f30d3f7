// model.h - the printer model: command texts in, state changes, replies and
// error numbers out, documents on the paper roll. Knows nothing of the line:
// the wire side (sim.h) frames, paces and reports what this decides.
//
// Every public member is safe to call from any thread: the model takes its own
// lock, so a test may look at it while the printer runs.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "amount.h"
#include "errors.h"  // the error numbers
#include "sim.h"

namespace dfsim {

// What the printer does with one command.
struct Outcome {
    int error = kExecuted;       // 0 executed, else the error number
    bool hasReply = false;       // the command is one that is answered with a reply
    std::string reply;           // the reply text (when executed)
    bool replyChecksum = false;  // the reply carries its checksum digits
    int printedLines = 0;        // lines put on paper (the print time)
};

// One record of the fiscal memory: a daily report.
struct FiscalRecord {
    uint32_t number = 0;  // 1, 2, ...
    int year = 0, month = 0, day = 0, hour = 0, minute = 0;  // two-digit year
    Money totals[8] = {};  // gross per rate A..G, then Z (exempt)
    Money tax = 0;         // VAT of the day
    uint32_t receipts = 0;
    uint32_t cancelled = 0;
};

class Model {
public:
    explicit Model(const Options &opt);  // loads opt.stateFile when it exists
    ~Model();
    Model(const Model &) = delete;
    Model &operator=(const Model &) = delete;

    Outcome execute(const std::string &text);
    // A command refused before it reached the model (a scripted fault): it
    // counts as the last command, not executed, with this error number.
    void refuse(int error);
    // Switched on again after a power cut: what the printer keeps only while
    // it is on (the error-handling mode, where the record reading stands, the
    // last command's outcome, the display) starts afresh; what the state
    // file keeps (an open receipt, the cashier) stays.
    void switchedOn();
    // Whether a command text is one that the printer answers with a reply.
    static bool hasReply(const std::string &text);

    // ---- status ----
    bool lastExecuted() const;
    bool receiptOpen() const;
    int sermMode() const;
    int lastError() const;

    // ---- what it shows ----
    std::string paper() const;    // everything printed since start
    std::string display() const;  // the display's text

    // ---- its figures ----
    std::string rate(char letter) const;  // "23.00"; "" when the rate is not set; "exempt"
    Money dayTotal(char letter) const;    // the day's gross at that rate
    Money drawer() const;                 // cash in the drawer
    uint32_t dayReceipts() const;         // receipts since the last daily report
    uint32_t dayCancelled() const;        // receipts cancelled since then
    uint32_t receiptNumber() const;       // receipts ever closed (the number of the last one)
    std::vector<FiscalRecord> fiscalMemory() const;
    std::string header() const;
    std::string cashier() const;               // "" when nobody is logged in
    char articleRate(const std::string &name) const;  // 0 when the article is unknown
    Money receiptSum() const;                  // the open receipt's own sum
    std::vector<ClosedReceipt> receipts() const;  // the fiscal receipts closed since the start

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    mutable std::mutex mu_;
};

}  // namespace dfsim
