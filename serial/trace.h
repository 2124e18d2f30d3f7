/* trace.h - the library's running diagnostic trace on the standard error
 * stream. Every trace line of the library goes through DfTrace, so its form
 * lives in one place. Internal to the library. */
#ifndef DF_TRACE_H
#define DF_TRACE_H

#ifdef __cplusplus
extern "C" {
#endif

/* printf-style text to the standard error stream: at once, or, inside a
 * DfTraceBatch, when the batch ends or the library is about to wait. */
void DfTrace(const char *aFmt, ...) __attribute__((format(printf, 1, 2)));

/* The operator prompts of the on-line wait ("Make printer online, ...",
 * "Printer is offline"): to the standard output, or to the sink. */
void DfPrompt(const char *aFmt, ...) __attribute__((format(printf, 1, 2)));

/* The console echo of one logged character (the log's form: CR as '_'), shown
 * visibly on the standard output, or handed to the sink. */
void DfEchoChar(unsigned char aChar);

/* Where the calling thread's trace, prompts and echo go: aSink with its
 * context, or (NULL) the standard streams. Kinds as DF_TRACE_* of df_lib.h. */
typedef void (*DfTraceSinkFn)(int aKind, const char *aText, void *aContext);
void DfTraceUseSink(DfTraceSinkFn aSink, void *aContext);
DfTraceSinkFn DfTraceSinkInUse(void **aContext);
/* Which kinds of text the calling thread's trace keeps: bit (1 << kind); a
 * kind left out is not even formatted. All by default. */
void DfTraceUseKinds(unsigned aKinds);
unsigned DfTraceKindsInUse(void);

/* Writes the lines a batch holds. Called before every wait of the driver
 * (nothing that is waited on stays unseen) and before the library writes to
 * the standard output (the two streams keep their order on one terminal). */
void DfTraceFlush(void);

#ifdef __cplusplus
}

// The trace lines of one library call are written together: one write at
// the end of the call, or before it waits, instead of one per line (an
// exchange traces six). Batches nest; the outermost one writes. Per thread:
// the receive thread's lines are written at once.
class DfTraceBatch {
public:
    DfTraceBatch();
    ~DfTraceBatch();
    DfTraceBatch(const DfTraceBatch &) = delete;
    DfTraceBatch &operator=(const DfTraceBatch &) = delete;
};
#endif

#endif
