/* trace.h - the library's running diagnostic trace on the standard error
 * stream. Every trace line of the library goes through DfTrace, so its form
 * lives in one place. Internal to the library. */
#ifndef DF_TRACE_H
#define DF_TRACE_H

#ifdef __cplusplus
extern "C" {
#endif

/* printf-style text to the standard error stream, written at once. */
void DfTrace(const char *aFmt, ...) __attribute__((format(printf, 1, 2)));

#ifdef __cplusplus
}
#endif

#endif
