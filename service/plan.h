// plan.h - a receipt as the worker sends it: built from the journaled
// (normalized) body, so that what was validated is what is printed.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "service.h"

namespace dfserve {

// The printer's own limits that validation holds a receipt to.
constexpr size_t kMaxLines = 80;        // lines a receipt header may announce (df_LBTRSHDR)
constexpr size_t kMaxFooter = 3;        // footer lines of the closing (df_LBTRXEND aLinia1..3)
constexpr size_t kCommandMax = 255;     // characters of one command text
constexpr const char *kCardName = "Karta";   // the payment forms' names on the receipt
constexpr const char *kChequeName = "Czek";
constexpr const char *kVoucherName = "Bon";

struct PlanLine {
    std::string name, quantity, price, gross;
    char vat = 'A';
    int discountKind = 0;       // df_LBTRSLN aPr: 1 amount off, 2 percent off, 3 amount added, 4 percent added
    std::string discountText;   // aRabat, as the body gave it
};

struct ReceiptPlan {
    std::vector<PlanLine> lines;
    std::vector<std::string> footer;
    std::string cashier, till;  // "" when not given
    std::string total, change;
    // payment forms: "" when not used
    std::string cash, card, cheque, voucher;
};

ReceiptPlan planOf(const Json &normalized);
// The length of the closing's command text (df_LBTRXEND), as the library formats it.
size_t closingLength(const ReceiptPlan &p);

}  // namespace dfserve
