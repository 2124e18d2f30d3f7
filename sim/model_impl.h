// model_impl.h - the printer model's state and its command handlers, shared
// by model.cpp (dispatch, set-up, queries, cashier, cash), model_receipt.cpp,
// model_reports.cpp and state.cpp. Not part of the simulator's interface.
#pragma once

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

    Money sum() const;        // sales minus cancellations
    Money depositsIn() const;
    Money depositsOut() const;
};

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

    // ---- state file ----
    void load();
    void save();
};

}  // namespace dfsim
