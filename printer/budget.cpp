// budget.cpp - the bound of a wait of the printer link, per printer.
#include "budget.h"

#include "printer.h"
#include "trace.h"

// Bounds waits by characters taken and by time on the line's clock. The budgets of a printer form
// a stack linked through outer_: the constructor pushes and the destructor pops, so they must end
// in reverse order. Charge and Over see only the top one.
long DfWaitSeconds(int aTimeout, int aPolls) {
    long t = aTimeout > 1 ? aTimeout : 1;
    long p = aPolls > 0 ? aPolls : 0;
    // For aTimeout 3 and aPolls 2 this is 4 * 4 = 16 seconds.
    return (p + 2) * (t + 1);
}

DfWaitBudget::DfWaitBudget(int aTimeout, int aPolls)
    : outer_(DfCur()->budget), seconds_(DfWaitSeconds(aTimeout, aPolls)),
      until_(SerPlatNow() + std::chrono::seconds(seconds_)) {
    DfCur()->budget = this;
}

DfWaitBudget::~DfWaitBudget() { DfCur()->budget = outer_; }

bool DfWaitBudget::Active(void) { return DfCur()->budget != NULL; }

void DfWaitBudget::Charge(void) {
    if (DfWaitBudget *b = DfCur()->budget) ++b->taken_;
}

bool DfWaitBudget::Over(void) {
    DfWaitBudget *b = DfCur()->budget;
    if (b == NULL) return false;
    bool chars = b->taken_ >= DF_WAIT_CHARS;
    if (!chars && SerPlatNow() < b->until_) return false;
    if (!b->told_) {
        b->told_ = true;
        if (chars)
            DfTrace("Error: wait given up after %u characters\n", b->taken_);
        else
            DfTrace("Error: wait given up after %ld seconds\n", b->seconds_);
    }
    return true;
}
