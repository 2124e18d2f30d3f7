// budget.h - the bound of a wait of the printer link. Internal to the library.
//
// A wait for a reply, an error report or a status byte may take at most
// DF_WAIT_CHARS characters and may go on for at most
// DfWaitSeconds(Timeout, OffLineTimeOut) while characters keep coming.
// Without it a printer that floods the line, or noise that comes just often
// enough to beat every character timeout, holds the library for good. The
// dispatcher charges every character it takes to the innermost budget of its
// printer: waits nest (a status query inside an on-line wait inside a reply
// wait has a budget of its own, and the outer one does not pay for it).
#ifndef DF_BUDGET_H
#define DF_BUDGET_H

#include "serial_internal.h"

#define DF_WAIT_CHARS 2048

// (aPolls + 2) * (aTimeout + 1) seconds, aTimeout taken as at least 1 and
// aPolls as at least 0: longer than a silent printer or one that is on line
// but silent can keep any wait, so only a line that keeps delivering reaches it.
long DfWaitSeconds(int aTimeout, int aPolls);

class DfWaitBudget {
public:
    DfWaitBudget(int aTimeout, int aPolls);  // becomes the innermost budget
    ~DfWaitBudget();                         // the one outside counts again
    DfWaitBudget(const DfWaitBudget &) = delete;
    DfWaitBudget &operator=(const DfWaitBudget &) = delete;

    // Whether a budget is in force.
    static bool Active(void);
    // Whether the innermost budget is spent. The first time it is, the
    // trace gets "Error: wait given up after %u characters" or "... after
    // %ld seconds". False when no budget is in force.
    static bool Over(void);
    // One more character taken.
    static void Charge(void);

private:
    DfWaitBudget *outer_;
    unsigned taken_ = 0;
    long seconds_;
    SerClock::time_point until_;
    bool told_ = false;
};

#endif
