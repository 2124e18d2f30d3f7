// trace.cpp - the one place where trace text reaches the standard error stream.
#include "trace.h"

#include <stdarg.h>
#include <stdio.h>

void DfTrace(const char *aFmt, ...) {
    va_list ap;
    va_start(ap, aFmt);
    vfprintf(stderr, aFmt, ap);  // stderr is unbuffered: the text is out at once
    va_end(ap);
}
