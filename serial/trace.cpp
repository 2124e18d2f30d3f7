// trace.cpp - the one place where trace text reaches the standard error stream.
#include "trace.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

// The lines held by the batches of the calling thread (only the thread that
// calls the library batches; the receive thread's depth stays 0).
static thread_local int tBatchDepth = 0;
static thread_local char tBatch[8 * 1024];
static thread_local size_t tBatchLen = 0;

static void Emit(const char *aText, size_t aLen) {
    if (aLen == 0) return;
    if (tBatchDepth == 0) {
        fwrite(aText, 1, aLen, stderr);  // stderr is unbuffered: the text is out at once
        return;
    }
    if (tBatchLen + aLen > sizeof tBatch) DfTraceFlush();
    if (aLen > sizeof tBatch) {
        fwrite(aText, 1, aLen, stderr);
        return;
    }
    memcpy(tBatch + tBatchLen, aText, aLen);
    tBatchLen += aLen;
}

void DfTraceFlush(void) {
    if (tBatchLen == 0) return;
    fwrite(tBatch, 1, tBatchLen, stderr);
    tBatchLen = 0;
}

DfTraceBatch::DfTraceBatch() { ++tBatchDepth; }

DfTraceBatch::~DfTraceBatch() {
    if (--tBatchDepth == 0) DfTraceFlush();
}

// The trace shows sequences as they are, with their CR, ESC and other control
// characters. A terminal would act on them (a CR sends the cursor back and
// the line is overwritten), so on a terminal they are shown as the console
// echo shows them: CR as '_', other controls but LF and TAB in caret notation
// (ESC as "^["). Into a file or a pipe the text goes unchanged.
static void EmitVisible(const char *aText, int aLen) {
    char out[4 * 1024];
    int n = 0;
    for (int i = 0; i < aLen; ++i) {
        unsigned char c = (unsigned char)aText[i];
        if (n > (int)sizeof out - 4) {
            Emit(out, (size_t)n);
            n = 0;
        }
        if (c == '\r') {
            out[n++] = '_';
        } else if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) {
            out[n++] = '^';
            out[n++] = (char)(c == 0x7F ? '?' : c + 0x40);
        } else {
            out[n++] = (char)c;
        }
    }
    Emit(out, (size_t)n);
}

void DfTrace(const char *aFmt, ...) {
    static int onTerminal = -1;
    if (onTerminal < 0) onTerminal = isatty(2) ? 1 : 0;
    char text[2048];
    va_list ap;
    va_start(ap, aFmt);
    int len = vsnprintf(text, sizeof text, aFmt, ap);
    va_end(ap);
    if (len < 0) return;
    if (len >= (int)sizeof text) len = (int)sizeof text - 1;  // the longest trace line is a sequence of 510
    if (onTerminal)
        EmitVisible(text, len);
    else
        Emit(text, (size_t)len);
}
