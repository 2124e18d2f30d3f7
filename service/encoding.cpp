// encoding.cpp - the texts of a job in its printer's code page; see encoding.h.
#include "encoding.h"

#include "plan.h"

namespace dfserve {

std::string printerText(const TextEncoding &e, const std::string &utf8) {
    return codepage::encode(e.page, utf8, codepage::Missing::Transliterate).bytes;
}

void toPrinter(const TextEncoding &e, ReceiptPlan &plan) {
    for (PlanLine &l : plan.lines) l.name = printerText(e, l.name);
    for (std::string &f : plan.footer) f = printerText(e, f);
    plan.cashier = printerText(e, plan.cashier);
    plan.till = printerText(e, plan.till);
}

}  // namespace dfserve
