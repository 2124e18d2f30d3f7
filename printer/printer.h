// printer.h - the printer object behind a handle: its record, its port, its
// link state, and the entry of a call. Internal to the library.
//
// Every operation acts on the calling thread's current printer: the handle a
// dfp_ call entered, else the default printer of the plain API, whose record
// is gDF. A call enters its printer once (DfEnter); calls it makes inside
// (a command's own DfSendSeq, the on-line wait's DLE) are the same call.
#ifndef DF_PRINTER_H
#define DF_PRINTER_H

#include <atomic>
#include <optional>

#include "df_lib.h"
#include "serial_internal.h"
#include "trace.h"

struct DfPrinter {
    tDF own = {};           // a handle's record
    tDF *rec = &own;        // own, or gDF for the default printer
    SerPort *port = NULL;
    // On-line waits in progress. A character that cannot be had inside an
    // on-line wait fails at once instead of opening another wait, so that a
    // silent printer ends where the callers expect it to.
    int onLineDepth = 0;
    bool linkOpen = false;  // opened and not yet closed
    class DfWaitBudget *budget = NULL;  // the innermost wait budget (budget.h)
    std::atomic<bool> busy{false};
    DfTraceSinkFn sink = NULL;
    void *sinkCtx = NULL;
    unsigned traceKinds = ~0u;  // bit (1 << kind) of what the trace keeps
    bool isHandle = false;  // opened with DfOpen: bounded open, resync after a reopen

    tDfStatus status = {};
    bool needSync = false;   // error-handling mode 3 is still to be set
    bool syncing = false;    // the resync is running
    unsigned reopensSeen = 0;
    // while set, every wait ends by this moment (the open of a handle)
    bool bounded = false;
    SerClock::time_point deadline;
};

// The calling thread's current printer.
DfPrinter *DfCur(void);
// Its record.
tDF &Rec(void);

// Enters a printer for a call: the handle given (NULL fails), or for the
// plain API the current printer (the default one outside any call). A
// printer that another thread is in fails the call with one "Error:" line.
class DfEnter {
public:
    static DfPrinter *Legacy(void);  // the printer a plain call acts on
    explicit DfEnter(DfPrinter *aPrinter);
    ~DfEnter();
    DfEnter(const DfEnter &) = delete;
    DfEnter &operator=(const DfEnter &) = delete;
    bool ok() const { return ok_; }

private:
    DfPrinter *printer_;
    DfPrinter *prev_ = NULL;
    bool ok_ = false;
    bool entered_ = false;
    std::optional<SerUsePort> port_;
    DfTraceSinkFn prevSink_ = NULL;
    void *prevCtx_ = NULL;
    unsigned prevKinds_ = ~0u;
};

// The first line of every plain operation: enter the printer, or return aFail.
#define DF_ENTER(aFail)                    \
    DfEnter dfEnter_(DfEnter::Legacy());   \
    if (!dfEnter_.ok()) return (aFail)

// Loads the countdown with aSecs for one exchange step; while a bounded open
// runs, never past its deadline.
void DfArm(int aSecs);
// Whether the call in progress was cancelled (dfp_Cancel).
bool DfCancelled(void);
// Before a command goes out on a handle: the resync after a reopen of its
// line, or the mode set-up that its open could not do. -1 when it failed
// (the command then fails too), 1 when it ran, 0 when nothing was needed.
int DfSyncIfNeeded(void);

#endif
