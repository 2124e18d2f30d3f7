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

// The kinds of text a sink is told (as DF_TRACE_* of df_lib.h).
enum { kSent = 1, kReceived = 2, kEvent = 3, kError = 4, kPrompt = 5, kEcho = 6 };

static thread_local DfTraceSinkFn tSink = NULL;
static thread_local void *tSinkCtx = NULL;
static thread_local unsigned tKinds = ~0u;

void DfTraceUseKinds(unsigned aKinds) { tKinds = aKinds; }
unsigned DfTraceKindsInUse(void) { return tKinds; }

void DfTraceUseSink(DfTraceSinkFn aSink, void *aContext) {
    tSink = aSink;
    tSinkCtx = aContext;
}

DfTraceSinkFn DfTraceSinkInUse(void **aContext) {
    if (aContext) *aContext = tSinkCtx;
    return tSink;
}

// What a trace line is, by its form.
static int KindOf(const char *aText) {
    if (strncmp(aText, "Error", 5) == 0) return kError;
    if (strncmp(aText, "Seq sent:", 9) == 0) return kSent;
    if (strncmp(aText, "ret_seq: -->", 12) == 0 || strncmp(aText, "serm_seq: -->", 13) == 0 ||
        strncmp(aText, "SeqInBuf: -->", 13) == 0)
        return kReceived;
    return kEvent;
}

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

// Whether stderr is a terminal: asked once, by whichever thread traces first.
static bool OnTerminal(void) {
    static const bool onTerminal = isatty(2) != 0;
    return onTerminal;
}

void DfTrace(const char *aFmt, ...) {
    if (tKinds == 0) return;  // nothing kept: not even the kind is worked out
    // every trace text starts with its own words, so the format tells the kind
    int kind = KindOf(aFmt);
    if (!(tKinds & (1u << kind))) return;
    char text[2048];
    va_list ap;
    va_start(ap, aFmt);
    int len = vsnprintf(text, sizeof text, aFmt, ap);
    va_end(ap);
    if (len < 0) return;
    if (len >= (int)sizeof text) len = (int)sizeof text - 1;  // the longest trace line is a sequence of 510
    if (tSink) {
        tSink(kind, text, tSinkCtx);
        return;
    }
    if (OnTerminal())
        EmitVisible(text, len);
    else
        Emit(text, (size_t)len);
}

void DfPrompt(const char *aFmt, ...) {
    if (!(tKinds & (1u << kPrompt))) return;
    char text[256];
    va_list ap;
    va_start(ap, aFmt);
    int len = vsnprintf(text, sizeof text, aFmt, ap);
    va_end(ap);
    if (len < 0) return;
    if (tSink) {
        tSink(kPrompt, text, tSinkCtx);
        return;
    }
    DfTraceFlush();  // the trace so far comes before the line on the screen
    fputs(text, stdout);
    fflush(stdout);
}

// The console echo makes control characters visible instead of letting the
// terminal act on them: C0 controls other than LF, and DEL, in caret
// notation (ESC "^[", ENQ "^E", DLE "^P", DEL "^?"), bytes 0x80..0xFF as
// "\xNN"; LF stays a newline. stdout is not flushed here: on a terminal it is
// line-buffered, elsewhere the C library flushes it in its own time.
void DfEchoChar(unsigned char c) {
    if (!(tKinds & (1u << kEcho))) return;
    char text[8];
    if (c == '\n' || (c >= 0x20 && c < 0x7F)) {
        text[0] = (char)c;
        text[1] = 0;
    } else if (c < 0x20) {
        text[0] = '^';
        text[1] = (char)(c + 0x40);
        text[2] = 0;
    } else if (c == 0x7F) {
        strcpy(text, "^?");
    } else {
        snprintf(text, sizeof text, "\\x%02X", c);
    }
    if (tSink)
        tSink(kEcho, text, tSinkCtx);
    else
        fputs(text, stdout);
}
