// The command exchange: a command text framed and sent, and the printer's
// answer collected and judged as the flags and the error-handling mode ask.
#include <stdio.h>

#include "budget.h"
#include "df_link.h"
#include "serial_internal.h"
#include "trace.h"
#include "printer.h"

int DfSendSeq(const char *aSeq, byte aFlags) {
    DF_ENTER(-1);
    DfTraceBatch batch;  // its trace lines go out together
    if (!aSeq) return DF_ERR_PARAM_NULL;
    byte chk = 0xFF;
    // Nothing that came before the command can be its answer: a late answer
    // to an earlier one, or characters nobody read that fill the ring and
    // would crowd out the answer to this one.
    unsigned stale = SerDropInput();
    if (stale) DfTrace("dropped %u unread characters\n", stale);
    DfArm(Rec().Timeout);  // one period for the whole sequence (and the place a gone device comes back)
    // a handle whose line was reopened sets the printer up again first
    int synced = DfSyncIfNeeded();
    if (synced < 0) return -1;
    if (synced > 0) DfArm(Rec().Timeout);
    // The framed sequence goes out in runs, not character by character.
    byte out[64];
    size_t n = 0;
    out[n++] = DF_ESC;
    out[n++] = 'P';
    for (const unsigned char *p = (const unsigned char *)aSeq; *p; ++p) {
        chk ^= *p;
        out[n++] = *p;
        if (n == sizeof out - 4) {  // room kept for the checksum and the end
            if (DfSendChars(out, n) < 0) return -1;
            n = 0;
        }
    }
    if (aFlags & DF_SEQ_CHK) {
        static const char kHex[] = "0123456789ABCDEF";  // as "%02X" writes it
        out[n++] = (byte)kHex[chk >> 4];
        out[n++] = (byte)kHex[chk & 0x0F];
    }
    out[n++] = DF_ESC;
    out[n++] = '\\';
    if (DfSendChars(out, n) < 0) return -1;
    DfTrace("Seq sent: -->%s<--\n", aSeq);
    return DfGetResponse(aFlags);
}

// The printer has answered an exchange: a handle's printer is on line,
// whatever an earlier on-line wait (one that was cancelled) concluded.
static void Answered(void) {
    DfPrinter *p = DfCur();
    if (p->isHandle) p->status.online = 1;
}

// Waits for one complete sequence. Status bytes on the way are taken in by
// the dispatcher; a failed wait (the on-line wait gave up, or the wait's
// budget of characters and time is spent) ends it.
static int WaitForSequence(byte *aBuf) {
    DfWaitBudget budget(Rec().Timeout, Rec().OffLineTimeOut);
    for (;;) {
        int r = DFDISPATCH(aBuf);
        if (r == DF_GOT_SEQ) {
            Answered();
            return 0;
        }
        if (r < 0) return -1;
    }
}

static int HexDigit(byte c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The reply's last two characters are its checksum: tested and removed, so
// the stored sequence looks like one that came without.
static int StripReplyChecksum(void) {
    word len = Rec().BufEndOffs;  // the closing ESC included
    if (len < 3) return -1;     // fewer than two characters: cannot match
    byte *buf = Rec().RcvBuf;
    int hi = HexDigit(buf[len - 3]);
    int lo = HexDigit(buf[len - 2]);
    if (hi < 0 || lo < 0) return -1;
    byte saved = buf[len - 3];
    buf[len - 3] = 0;
    int2 textLen = 0;
    byte chk = DfCalcCheckSum((const char *)buf, &textLen);
    // A NUL inside the text would end the sum early: such a reply does not match.
    if (textLen != len - 3 || chk != (byte)(hi * 16 + lo)) {
        buf[len - 3] = saved;
        return -1;
    }
    buf[len - 3] = DF_ESC;
    buf[len - 2] = 0;
    Rec().BufEndOffs = (word)(len - 2);
    return 0;
}

static bool IsErrorReport(const byte *aId) {
    return aId[0] == '#' && aId[1] == 'Z';
}

// Whether the stored reply's identifier (its first '#' or '$') is "#Z".
static bool StoredIsErrorReport(void) {
    for (word i = 0; i + 1 < Rec().BufEndOffs; ++i) {
        byte c = Rec().RcvBuf[i];
        if (c == '#' || c == '$') return c == '#' && Rec().RcvBuf[i + 1] == 'Z';
    }
    return false;
}

// Takes the error report that follows a reply which was refused, so that it
// is not read as the answer to the next command.
static void SkipErrorReport(void) {
    byte buf[DF_RCVBUF_SIZE];
    if (WaitForSequence(buf) == 0) DfTrace("serm_seq: -->%s<--\n", (const char *)buf);
}

int DfGetResponse(byte aFlags) {
    DF_ENTER(-1);
    DfTraceBatch batch;  // its trace lines go out together
    DfArm(Rec().Timeout);
    if (aFlags & DF_SEQ_REPLY) {
        DfTrace("Waiting for seq back\n");
        if (WaitForSequence(Rec().RcvBuf) < 0) {
            DfTrace("Error: ret_seq ?\n");
            return -1;
        }
        DfTrace("ret_seq: -->%s<--\n", (const char *)Rec().RcvBuf);
        bool reportsInModes23 = Rec().SERM_mode >= 2 && !(aFlags & DF_SEQ_ENQ);
        // An error report that comes in place of the reply need not carry the
        // reply's checksum: it is judged as an error report below.
        if ((aFlags & DF_SEQ_REPLY_CHK) && StripReplyChecksum() < 0 &&
            !(Rec().SERM_mode >= 2 && StoredIsErrorReport())) {
            DfTrace("Error: ret_seq: checksum\n");
            if (reportsInModes23) SkipErrorReport();
            return -1;
        }
        DFPARSESEQ(Rec().RcvBuf, Rec().BufEndOffs, Rec().SeqId, Rec().ParmStack, &Rec().SeqData,
                   Rec().DataParmsOffs, &Rec().NrOfDataParms);
        if (Rec().SERM_mode >= 2 && IsErrorReport(Rec().SeqId)) {
            Rec().LastSeqErrNo = Rec().ParmStack[1];
            Rec().LastSeqErr = Rec().ParmStack[1];
            if (Rec().ParmStack[1] != 0) return -10;
        }
    }

    if (Rec().SERM_mode < 2 || (aFlags & DF_SEQ_ENQ)) {
        byte status = df_ENQ();
        if (status == 0xFF) {
            // No status byte came: Rec().enq still holds an earlier answer, so
            // the command cannot be taken as executed.
            DfTrace("Error: no ENQ status\n");
            Rec().LastSeqErr = 1;
            return -1;
        }
        Answered();
        if (Rec().enq & DF_ENQ_CMD_OK) {
            Rec().LastSeqErr = 0;
            return 0;
        }
        DfTrace("Error: seq execution failed\n");
        Rec().LastSeqErr = 1;
        return -1;
    }

    byte buf[DF_RCVBUF_SIZE];
    DfTrace("Waiting for serm seq...\n");
    if (WaitForSequence(buf) < 0) {
        DfTrace("Error: serm_seq: ?\n");
        return -1;
    }
    DfTrace("serm_seq: -->%s<--\n", (const char *)buf);
    byte id[2] = {0, 0};
    byte parms[16] = {0};
    byte *data = buf;
    word offs[32];
    byte fields = 0;
    DFPARSESEQ(buf, Rec().BufEndOffs, id, parms, &data, offs, &fields);
    if (!IsErrorReport(id)) return -1;
    Rec().LastSeqErrNo = parms[1];
    Rec().LastSeqErr = parms[1];
    if (parms[1] != 0) return -10;
    DfTrace(" seq data %s\n", fields > 0 ? (const char *)data : "");
    return 0;
}
