// service.h - dfserve's core, as its doors (the HTTP API, later MQTT) see
// it: printers, jobs, the journal that is the only truth about jobs, and
// the exactly-once rule. Knows nothing of HTTP.
//
// A job goes: validated -> committed to the journal -> answered -> queued ->
// run step by step by its printer's worker, each step journaled before the
// printer is asked when the exactly-once rule needs it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "encoding.h"

namespace dfserve {

using Json = nlohmann::json;

// Withdrawn: taken back by a client or an operator before the printer took it.
enum class JobState { Queued, Running, Done, Failed, Unknown, Withdrawn };
const char *stateName(JobState s);  // "queued", "running", "done", "failed", "unknown", "withdrawn"
// Every state, in the order of the enum (for the metrics and the document).
const std::vector<JobState> &allStates();
std::optional<JobState> stateFromName(const std::string &name);

// What a job asks of its printer. The body of each is a JSON object whose
// fields are listed by validate() (an unknown field is an error).
enum class JobKind {
    Receipt,      // lines, payments, total, footer, cashier, till
    DailyReport,  // {}
    CashIn,       // {"amount": "10.00"}
    CashOut,      // {"amount": "10.00"}
    Display,      // {"text": "..."}
    SetClock,     // {"time": "2026-12-24T10:00:00"}
    Cancel,       // {} : cancel the receipt the printer holds open
    Raw,          // {"text": "0#c", "flags": ["checksum","reply",...]} (only with --allow-raw)
};
const char *kindName(JobKind k);  // "receipt", "daily-report", "cash-in", "cash-out", "display", "set-clock", "cancel", "raw"
std::optional<JobKind> kindFromName(const std::string &name);

// One field that failed validation.
struct FieldError {
    std::string field;   // JSON pointer-ish path: "lines/1/price"
    std::string reason;  // "not a decimal amount with at most 2 decimals"
};

// Validates a job's body whole, with the library's own checks and limits
// (the same as the printer link applies), and for a receipt the total
// against its lines (each line's gross computed by the service). Returns the
// errors; empty when the body is good. `normalized` gets the body as it will
// be journaled (canonical field order, computed grosses) when good, and
// `text` its dump(), the same bytes (for a receipt written directly, without
// the Json: pass no `normalized` when only the text is needed). The texts'
// lengths are the printer's characters in its code page `encoding`; a
// character the page lacks is refused when the encoding says so.
std::vector<FieldError> validate(JobKind kind, const Json &body, bool allowRaw, Json *normalized,
                                 std::string *text = nullptr, const TextEncoding &encoding = TextEncoding());

// The outcome of a job as the printer gave it.
struct JobResult {
    int code = 0;            // the library's return code (0 success)
    int printerError = 0;    // the printer's error number when code is -10
    std::string textEn;      // DfErrorText(code, "en")
    std::string textPl;      // DfErrorText(code, "pl")
    std::string detail;      // what the service adds ("receipt line 3 refused", "deadline passed while off line")
    // what the printer replied: a raw job's reply sequence, when it asked for
    // one; a daily report's or a cash job's figures, as JSON (the JSON of the
    // job gives them as result.figures); "" otherwise
    std::string reply;
    // What an operator reads: what happened and what to do (texts.h); made
    // when the job ends, "" for a result journaled before there were any.
    std::string operatorEn, operatorPl;
};

struct JobStep {
    int64_t atMs = 0;      // wall clock, ms since the epoch
    std::string what;      // "header sent", "line 2 acknowledged", "closing sent", "closed", "recovered: printed"
};

// job() gives the steps; the lists of jobs() and the listeners leave them empty.
struct Job {
    std::string id;          // the service's own id
    std::string printer;     // printer id
    JobKind kind = JobKind::Receipt;
    Json body;               // normalized body
    std::string key;         // Idempotency-Key ("" when none)
    JobState state = JobState::Queued;
    std::string why;         // why it waits or what is unknown ("printer off line", "witnesses disagree")
    int attempts = 0;
    int64_t createdMs = 0, startedMs = 0, endedMs = 0, deadlineMs = 0;
    std::optional<JobResult> result;
    std::vector<JobStep> steps;
};
Json toJson(const Job &job);  // the form GET /v1/jobs/{id} answers

// Which jobs a list gives: each field left empty picks every job.
struct JobQuery {
    std::string printer;
    std::optional<JobState> state;
    std::optional<JobKind> kind;
    std::string key;                      // the Idempotency-Key
    std::optional<int64_t> sinceMs;       // created at or after
    std::optional<int64_t> untilMs;       // created before
    std::string before;                   // submitted before this job (the id; a page's cursor)
    size_t limit = 50;
};
// The same as toJson(job) with "href" added, dumped (invalid UTF-8
// replaced), written directly; bodyText, when given, is job.body dumped.
std::string jobText(const Job &job, const std::string &href, const std::string *bodyText = nullptr);

enum class PrinterState { Online, Offline, PaperOut, Fault };
const char *printerStateName(PrinterState s);  // "online", "offline", "paper out", "fault"

struct PrinterInfo {
    std::string id, device;
    uint32_t baud = 9600;
    PrinterState state = PrinterState::Offline;
    bool receiptOpen = false;
    size_t queueLength = 0;
    std::string lastError;       // "" when none
    int64_t lastAnswerMs = 0;    // when the printer last answered anything (0: never since the start)
    // Held (its jobs wait) until an operator releases it: why, in English
    // and Polish, and since when (ms since the epoch). "" when not held.
    std::string holdEn, holdPl;
    int64_t heldMs = 0;
    // only for one printer (GET /v1/printers/{id}); empty when not read
    std::string type, version, clock;
};
Json toJson(const PrinterInfo &p, bool detail);

// How long the service waits for a printer, per kind of exchange: the
// handle's Timeout (seconds for one step of an exchange) and OffLineTimeOut
// (the tries after an on-line wait that found the printer on line), set with
// dfp_SetTimeouts before each. An answer not come within its budget is a
// doubt, settled at once by the exactly-once rule's witnesses. The table is
// in docs/service.md, "Budgets".
struct Budgets {
    int answerSeconds = 2;   // a command's answer
    int onLineRounds = 1;    // tries again after an on-line wait within a command
    int closingSeconds = 4;  // the closing of a receipt (the printer prints it)
    int longSeconds = 30;    // the daily report; the closing of a long receipt
    int longLines = 15;      // a receipt of more lines than this is a long one
    int statusSeconds = 1;   // the status polls (DLE, ENQ) between jobs and after a doubt
};

struct PrinterConfig {
    std::string id;      // [A-Za-z0-9_-]{1,32}
    std::string device;  // every device form of DfOpen
    uint32_t baud = 9600;
    TextEncoding encoding;  // the printer's code page (Mazovia) and its missing characters (transliterated)
    Budgets budgets{};
    // The printer's error numbers in words, per language ("en", "pl"): the
    // configuration's errorTexts file for a real printer; the simulator's
    // table for sim: (texts.h). Empty: the numbers alone.
    std::map<int, std::pair<std::string, std::string>> errorTexts{};
};

struct Config {
    std::vector<PrinterConfig> printers;
    std::string journal;                 // SQLite file
    size_t queueLimit = 1000;            // per printer; a full queue refuses with QueueFull
    std::chrono::milliseconds defaultDeadline{10 * 60 * 1000};
    bool allowRaw = false;
    // How long an ended job (done, failed) stays in the journal after its
    // end, its key with it; at least Journal::kMinRetention (7 days). The
    // journal looks for such jobs at the start and every pruneEvery.
    std::chrono::hours retention{90 * 24};
    std::chrono::milliseconds pruneEvery{60 * 60 * 1000};
    // How often an idle worker asks its printer for its status.
    std::chrono::milliseconds statusEvery{2000};
    // Each printer's library trace (sent, received, errors) to standard error,
    // prefixed with the printer's id.
    bool trace = false;
    // For the tests of the exactly-once rule: called by a worker at each
    // point where a crash or a lost answer can fall ("before header", "after
    // line 2", "before closing", "after cancel"...), after the intent is in
    // the journal and before the command goes ("before ..."), or after the
    // printer answered and before the outcome is journaled ("after ...").
    // It may end the process (_exit) or act on the printer.
    std::function<void(const std::string &printer, const std::string &point)> faultHook;
};

// What submit() says.
struct Submitted {
    enum Outcome { Created, Existing, KeyReused, QueueFull, NoPrinter, Invalid, Stopping } outcome = Created;
    std::optional<Job> job;          // Created, Existing
    std::vector<FieldError> errors;  // Invalid
    std::chrono::seconds retryAfter{1};  // QueueFull
    std::string bodyText;            // Created: the job's body as journaled (what job->body dumps to)
};

// Probes serial devices (the machine's /dev/ttyS*, /dev/ttyUSB*, /dev/ttyACM*,
// or the list given) with the status queries at each supported speed; lists
// where a printer answers. Never touches a device a printer of the service uses.
struct PortFound {
    std::string device;
    std::string byId;   // its /dev/serial/by-id name, a printer's stable name ("" when it has none)
    uint32_t baud = 0;  // 0: nothing answered
    std::string status;
};
// aByIdDir: where udev's by-id names are (tests give their own)
std::vector<PortFound> scanPorts(const std::vector<std::string> &devices, const std::vector<std::string> &inUse,
                                 const char *aByIdDir = "/dev/serial/by-id");
// A scan of the machine's ports and when it ended.
struct PortScan {
    std::vector<PortFound> ports;
    int64_t atMs = 0;
};


class Service {
public:
    // Opens the journal (creating it), recovers what it holds (jobs that
    // were running when the service stopped are settled by the exactly-once
    // rule as soon as their printer answers), opens every printer and starts
    // one worker per printer. Throws std::runtime_error with a clear text
    // when the journal cannot be opened or a printer's device is malformed.
    explicit Service(const Config &cfg);
    ~Service();  // stop()
    Service(const Service &) = delete;
    Service &operator=(const Service &) = delete;

    // Validated, committed to the journal, queued; or why not. The same key
    // with the same body is the same job (Existing), with another body KeyReused.
    // bodyJson false: a Created job's body is left null unless a listener
    // takes bodies (the caller answers with Submitted::bodyText).
    Submitted submit(const std::string &printer, JobKind kind, const Json &body, const std::string &key,
                     std::optional<std::chrono::milliseconds> deadline = std::nullopt, bool bodyJson = true);
    std::optional<Job> job(const std::string &id) const;
    std::vector<Job> jobs(const std::string &printer, std::optional<JobState> state, size_t limit) const;
    // The jobs a query picks, newest first.
    std::vector<Job> jobs(const JobQuery &q) const;
    // Waits until the job has ended (done, failed, unknown) or aFor passed.
    std::optional<Job> wait(const std::string &id, std::chrono::milliseconds aFor) const;
    // Takes a queued job back. NotFound, Running (409), Taken.
    enum class Withdrawn { Taken, NotFound, NotQueued };
    Withdrawn withdraw(const std::string &id);
    // An operator's decision on an unknown job: printed (done) or not (failed).
    enum class Resolved { Done, NotFound, NotUnknown };
    Resolved resolve(const std::string &id, bool printed);

    // An operator's release of a printer held at the start (its counts
    // ahead of the journal's): recorded in the journal, and its jobs go on.
    enum class Released { Done, NotFound, NotHeld };
    Released release(const std::string &printer);

    // Probes the machine's serial ports, or the devices given (scanPorts),
    // but the printers' own,
    // and keeps what it found; lastScan() is that (nullopt before any).
    PortScan scan(const std::vector<std::string> &devices = {});
    std::optional<PortScan> lastScan() const;

    // Whether the journal can be written: "" when it can; else why not (the
    // last commit or sync failed).
    std::string journalProblem() const;

    std::vector<PrinterInfo> printers() const;
    std::optional<PrinterInfo> printer(const std::string &id, bool detail) const;

    // Called on every change of a job's state or a printer's state (from the
    // workers' threads; keep it short). A job listener registered with
    // bodies false may be given a job whose body is null (one just submitted
    // by a caller that takes its text only).
    using JobListener = std::function<void(const Job &)>;
    using PrinterListener = std::function<void(const PrinterInfo &)>;
    void onJobChange(JobListener l, bool bodies = true);
    void onPrinterChange(PrinterListener l);

    // Counters for /metrics.
    struct Stats {
        std::vector<std::pair<std::string, size_t>> jobsByState;  // state name -> count
        uint64_t settledByWitnesses = 0;     // jobs in doubt the printer's witnesses settled since the start
        std::vector<double> receiptSeconds;  // durations of recent receipts (bounded)
    };
    Stats stats() const;

    // Stops taking jobs, lets each worker finish the receipt in progress for
    // a few seconds, then cancels the library calls still running (a silent
    // printer): a job cut short stays as the journal has it, for the
    // exactly-once rule at the next start, as after a kill. Closes the
    // printers and the journal. Idempotent. Returns false when a worker did
    // not end within about 8 s (inside an open that cannot be cancelled):
    // the caller ends the process without waiting for it.
    bool stop();
    bool stopping() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace dfserve
