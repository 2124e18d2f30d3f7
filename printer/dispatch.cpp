// The one reader of incoming characters: it tells the printer's status bytes
// from its sequences. Also the two status queries, the character moves that
// fall back on the on-line wait, and the on-line wait itself.
#include <stdio.h>

#include <optional>

#include "df_link.h"
#include "serial_internal.h"
#include "trace.h"

int gDfOnLineDepth = 0;

// A sequence holds at most this many characters between ESC 'P' and ESC '\':
// the buffer also needs room for the closing ESC and a NUL.
static const int kMaxSeqText = DF_RCVBUF_SIZE - 2;

// The next character for the dispatcher, or -1 once the wait's budget is
// spent: the timeout is armed afresh for every character, so a line that
// keeps delivering would otherwise keep the dispatcher reading for good.
static int TakeChar(bool aDirect) {
    if (SerWaitBudget::Over()) return -1;
    return aDirect ? SerGetChar() : DfGetChar();
}

int DFDISPATCH(byte *aBuf) {
    DfTraceBatch batch;  // its trace lines go out together
    // A call on its own is a wait of its own; inside a reply wait or a
    // status query it spends theirs.
    std::optional<SerWaitBudget> own;
    if (!SerWaitBudget::Active()) own.emplace(gDF.Timeout, gDF.OffLineTimeOut);
    bool inSeq = false;
    bool overlong = false;
    int pos = 0;
    for (;;) {
        SerSetTimeout(gDF.Timeout);
        int c = TakeChar(false);
    examine:
        if (c < 0) return -1;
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
                gDF.BufEndOffs = (word)pos;
                DfTrace(" end seq \n");
                return 3;
            }
            DfTrace(" seq err \n");
            if (n == '\\') continue;  // the end of an over-long sequence: nothing to look at again
            c = n;
            goto examine;
        }
        if (c == DF_ESC) {
            int n = TakeChar(false);
            if (n == 'P') {
                inSeq = true;
                overlong = false;
                pos = 0;  // a new sequence starts at the beginning of the buffer
                DfTrace(" new seq \n");
                continue;
            }
            c = n;
            goto examine;
        }
        if ((c & 0xF8) == 0x70) {
            gDF.dle = (byte)c;
            DfTrace(" dle \n");
            return 1;
        }
        if ((c & 0xF0) == 0x60) {
            gDF.enq = (byte)c;
            DfTrace(" enq \n");
            return 2;
        }
        // anything else between sequences is dropped
    }
}

byte df_ENQ(void) {
    DfTraceBatch batch;  // its trace lines go out together
    SerSetTimeout(gDF.Timeout);
    // one budget for all of it: ENQ sent again after an unasked status byte spends it too
    SerWaitBudget budget(gDF.Timeout, gDF.OffLineTimeOut);
    if (DfSendChar(DF_ENQ) < 0) return 0xFF;
    for (;;) {
        int r = DFDISPATCH(gDF.RcvBuf);
        if (r == 2) return gDF.enq;
        if (r == 3) {
            gDF.SeqInBuf = 1;
            DfTrace("SeqInBuf: -->%s<--\n", (const char *)gDF.RcvBuf);
            continue;
        }
        // No status byte could be had even after the on-line wait: asking
        // again would only repeat that wait, so the query fails.
        if (r < 0) return 0xFF;
        if (DfSendChar(DF_ENQ) < 0) return 0xFF;
    }
}

byte df_DLE(void) {
    DfTraceBatch batch;  // its trace lines go out together
    gDF.SeqInBuf = 0;
    DfTrace("------DLE----------DLE--------------------------\n");
    SerWaitBudget budget(gDF.Timeout, gDF.OffLineTimeOut);  // and DLE sent again spends it too
    for (;;) {
        SerSendChrIm(DF_DLE);
        int r = DFDISPATCH(gDF.RcvBuf);
        if (r == 1) return gDF.dle;
        if (r == 3) {
            gDF.SeqInBuf = 1;
            DfTrace("SeqInBuf: -->%s<--\n\n", (const char *)gDF.RcvBuf);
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
    return gDF.OffLineTimeOut > 1 ? gDF.OffLineTimeOut : 1;
}

int DfSendChars(const byte *aChars, size_t aLen) {
    size_t sent = 0;
    for (int round = 0;; ++round) {
        sent += SerSendChrs(aChars + sent, aLen - sent);
        if (sent == aLen) return 0;
        if (gDfOnLineDepth > 0) return -1;  // inside an on-line wait: no wait within the wait
        if (DfWaitForOnLine(gDF.OffLineTimeOut) < 0) {
            DfTraceFlush();  // the trace so far comes before the line on the screen
            printf("Printer is offline\n");
            fflush(stdout);
            return -1;
        }
        if (round + 1 >= OnLineRounds()) {
            DfTrace("Error: printer on line but holds the line\n");
            return -1;
        }
    }
}

int DfSendChar(byte aChar) { return DfSendChars(&aChar, 1); }

int DfGetChar(void) {
    for (int round = 0;; ++round) {
        int c = SerGetChar();
        if (c >= 0) return c;
        if (gDfOnLineDepth > 0) return -1;
        if (DfWaitForOnLine(gDF.OffLineTimeOut) < 0) {
            DfTraceFlush();  // the trace so far comes before the line on the screen
            printf("Printer is offline\n");
            fflush(stdout);
            return -1;
        }
        if (round + 1 >= OnLineRounds()) {
            DfTrace("Error: printer on line but silent\n");
            return -1;
        }
    }
}

static void SleepOneSecond(void) {
    SerSleepSeconds(1);  // the driver's clock: a test or a fuzzer moves it instead of sleeping
}

int DfWaitForOnLine(int aSec) {
    DfTraceBatch batch;  // its trace lines go out together
    int result = -1;
    ++gDfOnLineDepth;
    while (aSec > 0) {  // a negative count ends at once, like 0
        byte status = df_DLE();
        if (status & DF_DLE_ON_LINE) {
            result = 0;
            break;
        }
        if (status & DF_DLE_PAPER_OUT) DfTrace("out of paper\n");
        if (status & DF_DLE_MALFUNCTION) {
            DfTrace("Error: printer malfunction\n");
            break;
        }
        DfTraceFlush();
        printf("Make printer online, %3d seconds left\n", aSec);
        fflush(stdout);
        SleepOneSecond();
        --aSec;
    }
    --gDfOnLineDepth;
    return result;
}
