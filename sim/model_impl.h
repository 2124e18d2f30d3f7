// model_impl.h - the printer model's state and its command handlers, shared
// by model.cpp (dispatch, set-up, queries, cashier, cash), model_receipt.cpp,
// model_reports.cpp and state.cpp. Not part of the simulator's interface.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "amount.h"
#include "command.h"
#include "model.h"
#include "paper.h"

namespace dfsim {

constexpr int kRates = 8;           // A..G and Z (exempt)
constexpr int kZ = 7;               // index of Z
constexpr int kRateUnset = -1;      // a letter that cannot be sold
constexpr int kRateNotUsed = 10000; // "100,00" programs a letter as not in use
constexpr int kRateExempt = 10100;  // "101,00": exempt

// What the printer holds at most. The commands refuse what goes beyond, and
// the state file's reader refuses a file that holds more (state.cpp).
constexpr size_t kHeaderMax = 210;          // characters of the receipt header
constexpr size_t kCashierNameMax = 32;
constexpr size_t kRegisterMax = 8;          // the cash register's number
constexpr size_t kArticleNameMax = 40;
constexpr size_t kQuantityTextMax = 16;     // a sale or deposit line's quantity text
constexpr size_t kDepositNumberMax = 4;
constexpr long kAnnouncedMax = 80;          // lines a receipt header may announce
constexpr size_t kReceiptLinesMax = 1000;   // sale lines of one receipt
constexpr size_t kReceiptDepositsMax = 100; // deposit lines of one receipt, cancellations too
constexpr size_t kArticlesMax = 10000;      // the article database
constexpr size_t kFiscalRecordsMax = 2000;  // daily reports in the fiscal memory
// A day's gross per rate and the cash in the drawer: 12 digits before the
// point, in hundredths. A closing or a cash movement that would go beyond is
// refused.
constexpr Money kTotalMax = 99999999999999;
// The printer's clock may be set from 2000 to 2099 whatever the system's
// clock says, as long as that one is within two centuries of it.
constexpr long long kClockOffsetMax = 200LL * 366 * 86400;

// The state file's bounds, a first line of defence before every field is
// checked: no valid line is longer than the header's (its key and 210
// characters written as %XX each), and no valid file has more lines than the
// singletons, a full article database, a full fiscal memory and a full
// receipt.
constexpr size_t kStateLineMax = 7 + 3 * kHeaderMax;

// A rate letter's index: 'A'..'G' 0..6, 'Z' 7, else -1.
int rateIndex(char letter);
char rateLetter(int index);

// The printer's clock as civil seconds (a time_t read as UTC).
struct CivilTime {
    int year, month, day, hour, minute, second;  // full year
};
long long civilSeconds(const CivilTime &t);
CivilTime civilTime(long long seconds);
bool validDate(int year, int month, int day);

// What survives a restart (the state file).
struct Persistent {
    int rates[7] = {2300, 800, 500, 0, kRateUnset, kRateUnset, kRateUnset};
    std::string header = "DFSIM\nSymulator drukarki fiskalnej";
    std::map<std::string, char> articles;  // name -> rate letter it was sold under
    std::vector<FiscalRecord> fiscal;
    Money day[kRates] = {};                // the day's gross per rate
    uint32_t dayReceipts = 0;
    uint32_t dayCancelled = 0;
    uint32_t receiptNumber = 0;            // receipts ever closed
    Money drawer = 0;
    long long clockOffset = 0;             // printer clock minus system clock, seconds
    std::string unique = "DFS00012345";
    int sndmd = 0;                         // the "#a" setting
};

struct SaleLine {
    std::string name;
    std::string qtyText;
    Quantity qty;
    char rate = 'A';
    Money price = 0, gross = 0;
    int discountKind = 0;
    Money discountText = 0;  // the discount as sent: an amount or a percent (hundredths)
    Money value = 0;         // what the line adds to the sum
    bool cancelled = false;
};

struct DepositLine {
    int mode = 6;
    Money amount = 0;
    std::string number;
    std::string qtyText;
    bool cancelled = false;
};

struct Receipt {
    bool open = false;
    int announced = 0;  // lines announced by the header (0: on-line receipt)
    int saleLines = 0;  // lines sold, cancellations not counted
    std::vector<SaleLine> lines;
    std::vector<DepositLine> deposits;
    std::vector<std::string> paper;  // the document so far

    // The paper lines a receipt can have: its opening (the header's lines and
    // five more), three per sale line, two per cancellation and per deposit line.
    static constexpr size_t kPaperMax =
        5 + kHeaderMax + 3 * kReceiptLinesMax + 2 * kReceiptLinesMax + 2 * kReceiptDepositsMax;

    Money sum() const;        // sales minus cancellations
    Money depositsIn() const;
    Money depositsOut() const;
};

// The signed change a discount of kind 1 to 4 makes to `base`: 1 and 2 take
// off an amount or a percent (hundredths of one), 3 and 4 add one; 0 none.
Money discountChange(int kind, Money base, Money sent);

constexpr size_t kStateFileMax =
    (16 + kArticlesMax + kFiscalRecordsMax + kReceiptLinesMax + kReceiptDepositsMax +
     Receipt::kPaperMax) * (kStateLineMax + 1);

struct Model::Impl {
    explicit Impl(const Options &opt);

    Options opt;
    Persistent st;
    Receipt receipt;
    Paper paper;
    int mode = 0;
    int lastError = 0;
    bool lastExecuted = true;
    std::string cashier, registerNo;
    std::string display;
    size_t readPos = 0;  // next fiscal record for "27#s"
    bool dirty = false;  // the persistent state changed: write the state file

    // Outcome of the command being executed.
    Outcome out;
    int refuse(int error) { return error; }

    // ---- helpers ----
    CivilTime now() const;
    std::string dateLine() const;  // "2024-05-01 12:30" of the clock
    bool dayEmpty() const;
    void print(std::vector<std::string> doc);  // prints a document, counts its lines
    void printPart(Receipt &r, const std::vector<std::string> &lines);  // part of the receipt
    std::string rateText(int index) const;  // "23.00", "100.00" unset, "101.00" exempt
    int rateValue(int index) const;         // hundredths, kRateExempt for Z
    Money taxOf(int index, Money gross) const;

    // ---- command handlers: return the error number ----
    int dispatch(const Command &c);
    int setMode(const Command &c);
    int setClock(const Command &c);
    int readClock(const Command &c);
    int lastErrorQuery(const Command &c);
    int identify(const Command &c);
    int setRates(const Command &c);
    int setHeader(const Command &c);
    int displayOrDeposit(const Command &c);
    int showDisplay(int mode, const std::string &text);
    int feed(const Command &c);
    int sendMode(const Command &c);
    int login(const Command &c);
    int logout(const Command &c);
    int cashIn(const Command &c, bool in);
    int cashStatus(const Command &c);
    int cardTransaction(const Command &c, bool sale);

    int openReceipt(const Command &c);
    int saleLine(const Command &c);
    int deposit(int mode, const Command &c);
    int endReceipt(const Command &c);
    int closeExtended(const Command &c);
    // The gross per rate that closing the receipt at `toPay` books, a receipt
    // discount spread over the rates in proportion.
    void perRate(Money toPay, Money out[kRates]) const;
    // Whether closing the receipt at `toPay`, with `toDrawer` going into the
    // drawer, keeps the day's totals and the drawer within kTotalMax.
    bool fitsTotals(Money toPay, Money toDrawer) const;
    void cancelReceipt(const char *why);
    void closeReceipt(Money toPay, const std::vector<std::string> &before,
                      const std::vector<std::string> &after);

    int dailyReport(const Command &c);
    int periodicReport(const Command &c);
    int cashReportForms(const Command &c);
    int shiftReport(const Command &c);
    int cashRegisterReport(const Command &c);
    int records(const Command &c);
    int databaseReport(const Command &c);
    int databaseQuery(const Command &c);

    // ---- the receipts closed (model_log.cpp) ----
    std::vector<ClosedReceipt> closed;       // since the start
    std::vector<std::string> closingFooter;  // the footer of the closing under way
    std::string logPending;                  // lines for Options::receiptsLog, written before the state
    struct LogFile {
        int fd = -1;
        ~LogFile() {
            if (fd >= 0) ::close(fd);
        }
    } log;
    void recordClosed(Money total);  // closeReceipt's: the receipt, and its line for the log
    // After load(): opens the log, and takes off its last line when it is the
    // receipt the state file still holds open (the closing was logged, and
    // the printer went before its state took it). Throws std::runtime_error
    // when the file cannot be opened.
    void openReceiptsLog();
    void writeReceiptsLog();  // logPending appended (before save())

    // ---- state file (state.cpp) ----
    void load();  // throws std::runtime_error when the file is damaged or cannot be read
    void save();
};

}  // namespace dfsim
