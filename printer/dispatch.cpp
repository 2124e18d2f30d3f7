// The one reader of incoming characters: it tells the printer's status bytes
// from its sequences. Also the two status queries, the character moves that
// fall back on the on-line wait, and the on-line wait itself.
#include <stdio.h>

#include <chrono>
#include <optional>

#include "budget.h"
#include "df_link.h"
#include "serial_internal.h"
#include "trace.h"
#include "printer.h"

// A sequence holds at most this many characters between ESC 'P' and ESC '\':
// the buffer also needs room for the closing ESC and a NUL.
static const int kMaxSeqText = DF_RCVBUF_SIZE - 2;

// The next character for the dispatcher, or -1 once the wait's budget is
// spent: the timeout is armed afresh for every character, so a line that
// keeps delivering would otherwise keep the dispatcher reading for good.
static int TakeChar(bool aDirect) {
    if (DfWaitBudget::Over()) return -1;
    int c = aDirect ? SerGetChar() : DfGetChar();
    if (c >= 0) DfWaitBudget::Charge();
    return c;
}

int DFDISPATCH(byte *aBuf) {
    DF_ENTER(-1);
    DfTraceBatch batch;  // its trace lines go out together
    // A call on its own is a wait of its own; inside a reply wait or a
    // status query it spends theirs.
    std::optional<DfWaitBudget> own;
    if (!DfWaitBudget::Active()) own.emplace(Rec().Timeout, Rec().OffLineTimeOut);
    bool inSeq = false;
    bool overlong = false;
    int pos = 0;
    // A character read after an ESC that turned out not to start or end a
    // sequence: it is examined next, before anything new is read. -1: none.
    int pending = -1;
    for (;;) {
        int c = pending;
        pending = -1;
        if (c < 0) {
            DfArm(Rec().Timeout);
            // inside a sequence nothing is decided before its end, ESC '\':
            // at least two more characters
            if (inSeq) SerExpect(2);
            c = TakeChar(false);
            if (c < 0) return -1;
        }
        if (inSeq) {
            if (c != DF_ESC) {
                if (pos < kMaxSeqText)
                    aBuf[pos++] = (byte)c;
                else
                    overlong = true;  // kept out of the buffer; the sequence is dropped at its end
                continue;
            }
            int n = TakeChar(true);
            if (n < 0) return -1;
            inSeq = false;
            if (n == '\\' && !overlong) {
                aBuf[pos++] = DF_ESC;
                aBuf[pos] = 0;
                Rec().BufEndOffs = (word)pos;
                DfTrace(" end seq \n");
                return DF_GOT_SEQ;
            }
            DfTrace(" seq err \n");
            // the end of an over-long sequence leaves nothing to look at again
            if (n != '\\') pending = n;
            continue;
        }
        if (c == DF_ESC) {
            int n = TakeChar(false);
            if (n < 0) return -1;
            if (n == 'P') {
                inSeq = true;
                overlong = false;
                pos = 0;  // a new sequence starts at the beginning of the buffer
                DfTrace(" new seq \n");
            } else {
                pending = n;
            }
            continue;
        }
        if ((c & 0xF8) == 0x70) {
            Rec().dle = (byte)c;
            DfTrace(" dle \n");
            return DF_GOT_DLE;
        }
        if ((c & 0xF0) == 0x60) {
            Rec().enq = (byte)c;
            DfTrace(" enq \n");
            return DF_GOT_ENQ;
        }
        // anything else between sequences is dropped
    }
}

byte df_ENQ(void) {
    DF_ENTER(0xFF);
    DfTraceBatch batch;  // its trace lines go out together
    DfArm(Rec().Timeout);
    // one budget for all of it: ENQ sent again after an unasked status byte spends it too
    DfWaitBudget budget(Rec().Timeout, Rec().OffLineTimeOut);
    if (DfSendChar(DF_ENQ) < 0) return 0xFF;
    for (;;) {
        int r = DFDISPATCH(Rec().RcvBuf);
        if (r == DF_GOT_ENQ) return Rec().enq;
        if (r == DF_GOT_SEQ) {
            Rec().SeqInBuf = 1;
            DfTrace("SeqInBuf: -->%s<--\n", (const char *)Rec().RcvBuf);
            continue;
        }
        // No status byte could be had even after the on-line wait: asking
        // again would only repeat that wait, so the query fails.
        if (r < 0) return 0xFF;
        if (DfSendChar(DF_ENQ) < 0) return 0xFF;
    }
}

byte df_DLE(void) {
    DF_ENTER(0);
    DfTraceBatch batch;  // its trace lines go out together
    Rec().SeqInBuf = 0;
    DfTrace("------DLE----------DLE--------------------------\n");
    DfWaitBudget budget(Rec().Timeout, Rec().OffLineTimeOut);  // and DLE sent again spends it too
    for (;;) {
        SerSendChrIm(DF_DLE);
        int r = DFDISPATCH(Rec().RcvBuf);
        if (r == DF_GOT_DLE) return Rec().dle;
        if (r == DF_GOT_SEQ) {
            Rec().SeqInBuf = 1;
            DfTrace("SeqInBuf: -->%s<--\n\n", (const char *)Rec().RcvBuf);
        }
        // No answer at all: 0 has none of the status bits, so the on-line
        // wait counts it as a printer that is not on line.
        if (r < 0) return 0;
    }
}

// After an on-line wait that found the printer on line the character is
// tried again; a printer that stays on line but silent (or keeps the line
// held) is given up after this many such rounds.
static int OnLineRounds(void) {
    return Rec().OffLineTimeOut > 1 ? Rec().OffLineTimeOut : 1;
}

// The on-line wait for a character that could not be had: 0 when the
// printer is on line again (try once more), -1 when the character fails.
static int WaitAfterFailure(void) {
    if (DfCancelled()) return -1;  // a cancelled call waits for nothing more
    if (DfCur()->onLineDepth > 0) return -1;  // inside an on-line wait: no wait within the wait
    if (DfWaitForOnLine(Rec().OffLineTimeOut) < 0) {
        DfPrompt("Printer is offline\n");
        return -1;
    }
    return 0;
}

int DfSendChars(const byte *aChars, size_t aLen) {
    size_t sent = 0;
    for (int round = 0;; ++round) {
        sent += SerSendChrs(aChars + sent, aLen - sent);
        if (sent == aLen) return 0;
        if (WaitAfterFailure() < 0) return -1;
        if (round + 1 >= OnLineRounds()) {
            DfTrace("Error: printer on line but holds the line\n");
            return -1;
        }
    }
}

int DfSendChar(byte aChar) {
    DF_ENTER(-1);
    return DfSendChars(&aChar, 1);
}

int DfGetChar(void) {
    DF_ENTER(-1);
    for (int round = 0;; ++round) {
        int c = SerGetChar();
        if (c >= 0) return c;
        if (WaitAfterFailure() < 0) return -1;
        if (round + 1 >= OnLineRounds()) {
            DfTrace("Error: printer on line but silent\n");
            return -1;
        }
    }
}

// What one poll of the on-line wait found: 1 on line, 0 not yet, -1 give up.
static int Poll(void) {
    byte status = df_DLE();
    if (status & DF_DLE_ON_LINE) return 1;
    if (status & DF_DLE_PAPER_OUT) DfTrace("out of paper\n");
    if (status & DF_DLE_MALFUNCTION) {
        DfTrace("Error: printer malfunction\n");
        return -1;
    }
    return 0;
}

// The plain API's wait: aSec polls, each with its prompt and a second's
// pause on the driver's clock (a test or a fuzzer moves it instead of sleeping).
static int WaitPolls(int aSec) {
    while (aSec > 0) {  // a negative count ends at once, like 0
        if (DfCancelled()) return -1;
        int r = Poll();
        if (r != 0) return r > 0 ? 0 : -1;
        DfPrompt("Make printer online, %3d seconds left\n", aSec);
        SerSleepSeconds(1);
        --aSec;
    }
    return -1;
}

// A handle's open: the polls share the open's deadline, and the prompt
// counts the real seconds left.
static int WaitUntilDeadline(void) {
    DfPrinter *p = DfCur();
    for (;;) {
        if (DfCancelled()) return -1;
        int r = Poll();
        if (r != 0) return r > 0 ? 0 : -1;
        SerClock::duration left = p->deadline - SerPlatNow();
        if (left <= SerClock::duration::zero() || DfCancelled()) return -1;
        long secs = (long)std::chrono::ceil<std::chrono::seconds>(left).count();
        DfPrompt("Make printer online, %3ld seconds left\n", secs);
        SerSleepFor(left < std::chrono::seconds(1) ? left : std::chrono::seconds(1));
    }
}

int DfWaitForOnLine(int aSec) {
    DF_ENTER(-1);
    DfTraceBatch batch;  // its trace lines go out together
    DfPrinter *p = DfCur();
    ++p->onLineDepth;
    int result = p->bounded ? WaitUntilDeadline() : WaitPolls(aSec);
    --p->onLineDepth;
    if (p->isHandle) p->status.online = result == 0;
    return result;
}
