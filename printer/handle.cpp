// handle.cpp - printers as objects: the default printer of the plain API,
// the entry of a call, and the handle's open, close, resync and settings.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <new>
#include <optional>

#include "df_link.h"
#include "printer.h"

// ---- which printer ----

static DfPrinter *DefaultPrinter(void) {
    // never destroyed: the at-exit close of the default port may still run
    static DfPrinter *printer = [] {
        DfPrinter *p = new DfPrinter();
        p->rec = &gDF;
        p->port = SerDefaultPort();
        return p;
    }();
    return printer;
}

static thread_local DfPrinter *tCur = NULL;

DfPrinter *DfCur(void) { return tCur ? tCur : DefaultPrinter(); }

tDF &Rec(void) { return *DfCur()->rec; }

// ---- the entry of a call ----

DfPrinter *DfEnter::Legacy(void) { return DfCur(); }

DfEnter::DfEnter(DfPrinter *aPrinter) : printer_(aPrinter) {
    if (aPrinter == NULL) {
        DfTrace("Error: no printer handle (NULL)\n");
        return;
    }
    if (aPrinter == tCur) {  // a call inside the call: the same entry
        ok_ = true;
        return;
    }
    if (aPrinter->busy.exchange(true, std::memory_order_acquire)) {
        DfTrace("Error: printer busy: another call is in progress on it\n");
        return;
    }
    prev_ = tCur;
    tCur = aPrinter;
    prevSink_ = DfTraceSinkInUse(&prevCtx_);
    prevKinds_ = DfTraceKindsInUse();
    DfTraceUseSink(aPrinter->sink, aPrinter->sinkCtx);
    DfTraceUseKinds(aPrinter->traceKinds);
    port_.emplace(aPrinter->port);
    SerRested();  // a cancel that came while no call ran is no news to this one
    entered_ = true;
    ok_ = true;
}

DfEnter::~DfEnter() {
    if (!entered_) return;
    if (SerCancelled()) {
        DfTrace("Error: call cancelled\n");
        SerRested();
    }
    DfTraceUseSink(prevSink_, prevCtx_);
    DfTraceUseKinds(prevKinds_);
    port_.reset();
    tCur = prev_;
    printer_->busy.store(false, std::memory_order_release);
}

// ---- what the link asks of its printer ----

void DfArm(int aSecs) {
    SerSetTimeout(aSecs);
    DfPrinter *p = DfCur();
    if (p->bounded) SerLimitTimeout(p->deadline - SerPlatNow());
}

bool DfCancelled(void) { return SerCancelled(); }

// Error-handling mode 3 again and the ENQ status read: after the line was
// reopened (a printer that restarted is in its own mode), or when the open
// could not do it.
static int Resync(DfPrinter *p, bool aRestarted) {
    p->syncing = true;
    if (aRestarted) DfTrace("Printer restarted: setting error-handling mode 3 again\n");
    int rc = df_LBSERM(3);
    if (rc == 0) {
        byte enq = df_ENQ();
        if (enq == 0xFF) {
            rc = -1;
        } else {
            p->status.receiptOpenAtSync = (enq & DF_ENQ_TRANSACTION) ? 1 : 0;
            DfTrace(p->status.receiptOpenAtSync ? "Resync: a receipt is open\n" : "Resync: no receipt open\n");
        }
    }
    if (aRestarted) ++p->status.restarts;
    p->needSync = rc != 0;
    if (rc == 0) p->status.online = 1;
    p->syncing = false;
    return rc;
}

int DfSyncIfNeeded(void) {
    DfPrinter *p = DfCur();
    if (!p->isHandle || p->syncing || p->bounded) return 0;
    unsigned reopens = SerReopenCount();
    bool reopened = reopens != p->reopensSeen;
    if (!reopened && !p->needSync) return 0;
    p->reopensSeen = reopens;
    return Resync(p, reopened) == 0 ? 1 : -1;
}

// ---- the handle's open and close ----

// A device "COMn" is port n of the plain API's mapping.
static byte PortNumberOf(const char *aDevice) {
    if (strncmp(aDevice, "COM", 3) == 0 && aDevice[3] >= '1' && aDevice[3] <= '4' && aDevice[4] == 0)
        return (byte)(aDevice[3] - '0');
    return 0;
}

static int OpenOn(DfPrinter *p, const char *aDevice, word4 aBaudRate, const char *aLogFileName) {
    DfTraceBatch batch;  // its trace lines go out together
    tDF &r = *p->rec;
    r.com_port = PortNumberOf(aDevice);
    if (aLogFileName && SerOpenLog(aLogFileName) != 0) {
        DfTrace("Error: cannot open %s: the traffic log %s cannot be written: %s\n", aDevice, aLogFileName,
                strerror(errno));
        return -1;
    }
    if (SerOpenDevice(aDevice, aBaudRate) != 0) return -1;  // the line has said why
    p->linkOpen = true;
    r.Timeout = 5;
    r.OffLineTimeOut = 20;
    r.SeqInBuf = 0;
    // one deadline for every wait of the open, in real seconds
    p->bounded = true;
    p->deadline = SerPlatNow() + std::chrono::seconds(r.OffLineTimeOut > 0 ? r.OffLineTimeOut : 0);
    p->needSync = true;
    if (DfWaitForOnLine(r.OffLineTimeOut) == 0 && df_LBSERM(3) == 0) {
        byte enq = df_ENQ();
        if (enq != 0xFF) {
            p->needSync = false;
            p->status.online = 1;
            if (enq & DF_ENQ_TRANSACTION) {
                df_LBTREXIT(0, 0, "INI", "0", "0");
                p->status.receiptEnded = 1;
            }
        }
    }
    p->bounded = false;
    if (p->needSync) p->status.online = 0;
    p->reopensSeen = SerReopenCount();
    return 0;
}

int DfOpen(const char *aDevice, word4 aBaudRate, const char *aLogFileName, DfPrinter **aPrinter) {
    if (aPrinter) *aPrinter = NULL;
    if (aPrinter == NULL || aDevice == NULL || aDevice[0] == '\0') {
        DfTrace("Error: DfOpen: %s\n", aPrinter == NULL ? "no place for the handle (NULL)" : "no device given");
        return -1;
    }
    DfPrinter *p = new (std::nothrow) DfPrinter();
    SerPort *port = p ? SerPortNew() : NULL;
    if (p == NULL || port == NULL) {
        DfTrace("Error: cannot open %s: out of memory\n", aDevice);
        delete p;
        return -1;
    }
    p->port = port;
    p->isHandle = true;
    // the open's trace goes where the caller's trace goes now: the standard
    // error, or a sink that a program's own layer set for the thread
    p->sink = DfTraceSinkInUse(&p->sinkCtx);
    int rc;
    {
        DfEnter e(p);
        rc = OpenOn(p, aDevice, aBaudRate, aLogFileName);
    }
    if (rc != 0) {
        SerPortFree(port);  // closes what the open had opened
        delete p;
        return -1;
    }
    *aPrinter = p;
    return 0;
}

int DfClosePrinter(DfPrinter *aPrinter) {
    if (aPrinter == NULL) return -1;
    if (aPrinter == DefaultPrinter()) return DfClose();
    {
        DfEnter e(aPrinter);
        if (!e.ok()) return -1;
        SerClose();
        SerCloseLog();
        aPrinter->linkOpen = false;
    }
    SerPortFree(aPrinter->port);
    delete aPrinter;
    return 0;
}

// ---- settings and state ----

const tDF *dfp_Record(const DfPrinter *aPrinter) { return aPrinter ? aPrinter->rec : NULL; }

const tDfStatus *dfp_Status(const DfPrinter *aPrinter) { return aPrinter ? &aPrinter->status : NULL; }

int dfp_Online(const DfPrinter *aPrinter) { return aPrinter && aPrinter->status.online ? 1 : 0; }

int dfp_SetTimeouts(DfPrinter *aPrinter, int aTimeoutSec, int aOffLineSec) {
    DfEnter e(aPrinter);
    if (!e.ok()) return -1;
    if (aTimeoutSec < 0 || aOffLineSec < 0 || aTimeoutSec > 3600 || aOffLineSec > 3600) {
        DfTrace("Error: timeouts out of range (0..3600): %d, %d\n", aTimeoutSec, aOffLineSec);
        return -1;
    }
    aPrinter->rec->Timeout = (int2)aTimeoutSec;
    aPrinter->rec->OffLineTimeOut = (int2)aOffLineSec;
    return 0;
}

int dfp_SetTrace(DfPrinter *aPrinter, DfTraceSink aSink, void *aContext) {
    DfEnter e(aPrinter);
    if (!e.ok()) return -1;
    aPrinter->sink = aSink;
    aPrinter->sinkCtx = aContext;
    DfTraceUseSink(aSink, aContext);  // the rest of this call too
    return 0;
}

int dfp_SetTraceKinds(DfPrinter *aPrinter, unsigned aKinds) {
    DfEnter e(aPrinter);
    if (!e.ok()) return -1;
    aPrinter->traceKinds = aKinds;
    DfTraceUseKinds(aKinds);  // the rest of this call too
    return 0;
}

int dfp_Cancel(DfPrinter *aPrinter) {
    if (aPrinter == NULL) return -1;
    if (aPrinter->busy.load(std::memory_order_acquire)) SerCancel(aPrinter->port);
    return 0;
}

int dfp_Resync(DfPrinter *aPrinter) {
    DfEnter e(aPrinter);
    if (!e.ok()) return -1;
    aPrinter->reopensSeen = SerReopenCount();
    return Resync(aPrinter, false);
}
