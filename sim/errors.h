// errors.h - the simulated printer's error numbers and what each one means:
// the one table of them. The model refuses with these numbers; dflog shows
// the meaning beside an error number it reads in a log. docs/dfsim.md lists
// the same table.
//
// Header only and free of the rest of the simulator, so that a tool can read
// it without linking the printer.
#pragma once

#include <cstddef>

namespace dfsim {

enum ErrorNumber {
    kExecuted = 0,
    kUnknownCommand = 1,
    kBadFormat = 2,
    kOutOfRange = 3,
    kReceiptOpen = 4,
    kNoReceipt = 5,
    kRateNotSet = 6,
    kGrossMismatch = 7,
    kNothingToCancel = 8,
    kTotalMismatch = 9,
    kPaymentShort = 10,
    kArticleOtherRate = 11,
    kBadDiscount = 12,
    kTooManyLines = 13,
    kDrawerShort = 14,
    kNoRecords = 15,
    kNoDepositToCancel = 16,
    kDepositMismatch = 17,
    kNonCashTooHigh = 18,
    kChangeMismatch = 19,
    kOtherCashier = 20,
    kDayNotReported = 21,
    kClockBackwards = 22,
    kEmptyName = 23,
    kEmptyReceipt = 24,
};

// What error number `number` means to the simulator; nullptr for a number it
// never gives.
inline const char *errorMeaning(int number) {
    struct Entry {
        ErrorNumber number;
        const char *meaning;
    };
    static const Entry table[] = {
        {kExecuted, "executed"},
        {kUnknownCommand, "unknown command"},
        {kBadFormat, "command text malformed"},
        {kOutOfRange, "a value out of its range"},
        {kReceiptOpen, "not allowed while a receipt is open"},
        {kNoReceipt, "no receipt is open"},
        {kRateNotSet, "the rate letter is not set in the rate table"},
        {kGrossMismatch, "gross is not quantity x price"},
        {kNothingToCancel, "the cancelling line matches no line of the receipt"},
        {kTotalMismatch, "the closing's total is not the receipt's sum"},
        {kPaymentShort, "the payments do not cover the amount due"},
        {kArticleOtherRate, "the article is known under another rate letter"},
        {kBadDiscount, "the discount leaves nothing to pay, or is 100 % or more"},
        {kTooManyLines, "more sale lines than the header announced"},
        {kDrawerShort, "not so much cash in the drawer"},
        {kNoRecords, "no fiscal record in the range of the periodic report"},
        {kNoDepositToCancel, "the deposit to cancel was never taken"},
        {kDepositMismatch, "the closing's deposits differ from the receipt's deposit lines"},
        {kNonCashTooHigh, "card, cheque and voucher together exceed the amount due"},
        {kChangeMismatch, "the change given is not the change"},
        {kOtherCashier, "another cashier is logged in"},
        {kDayNotReported, "the day has sales: a daily report first"},
        {kClockBackwards, "the clock would go back before the last daily report"},
        {kEmptyName, "an empty name (article, cashier) or header"},
        {kEmptyReceipt, "the receipt has no lines to close"},
    };
    for (const Entry &e : table)
        if (e.number == number) return e.meaning;
    return nullptr;
}

}  // namespace dfsim
