// receipt.h - the receipt that the paced measurements print: a header, n sale
// lines of 1.00 at rate A, and the closing paid in cash; once through the
// library and once through the minimal client, with the same bytes.
#pragma once

#include <string>
#include <vector>

#include "client.h"

struct DfPrinter;

namespace dfbench {

struct ReceiptTimes {
    bool ok = false;
    double total = 0;   // seconds, header to closing
    double lines = 0;   // seconds, the sale lines only
    std::string failure;
};

// Through the library; the link must be open.
ReceiptTimes libraryReceipt(int lines);
// The same through a printer handle.
ReceiptTimes handleReceipt(DfPrinter *printer, int lines);
// The same bytes through the minimal client.
ReceiptTimes clientReceipt(MinimalClient &client, int lines);
// The command texts the receipt sends, in order (for checking the record).
std::vector<std::string> receiptTexts(int lines);

}  // namespace dfbench
