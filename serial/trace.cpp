// trace.cpp - the one place where trace text reaches the standard error stream.
#include "trace.h"

#include <stdarg.h>
#include <stdio.h>
#include <unistd.h>

// The trace shows sequences as they are, with their CR, ESC and other control
// characters. A terminal would act on them (a CR sends the cursor back and
// the line is overwritten), so on a terminal they are shown as the console
// echo shows them: CR as '_', other controls but LF and TAB in caret notation
// (ESC as "^["). Into a file or a pipe the text goes unchanged.
static void WriteVisible(const char *aText, int aLen) {
    char out[4 * 1024];
    int n = 0;
    for (int i = 0; i < aLen; ++i) {
        unsigned char c = (unsigned char)aText[i];
        if (n > (int)sizeof out - 4) {
            fwrite(out, 1, (size_t)n, stderr);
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
    fwrite(out, 1, (size_t)n, stderr);
}

void DfTrace(const char *aFmt, ...) {
    static int onTerminal = -1;
    if (onTerminal < 0) onTerminal = isatty(2) ? 1 : 0;
    va_list ap;
    va_start(ap, aFmt);
    if (!onTerminal) {
        vfprintf(stderr, aFmt, ap);  // stderr is unbuffered: the text is out at once
        va_end(ap);
        return;
    }
    char text[2048];
    int len = vsnprintf(text, sizeof text, aFmt, ap);
    va_end(ap);
    if (len < 0) return;
    if (len >= (int)sizeof text) len = (int)sizeof text - 1;  // the longest trace line is a sequence of 510
    WriteVisible(text, len);
}
