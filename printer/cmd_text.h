/* cmd_text.h - a bounded text builder for the command texts. Internal to the
 * command set.
 *
 * Every piece is appended with bounded formatting; a piece that does not fit
 * marks the text as overflowed, leaves what was built before it intact and
 * turns every later piece into a no-op. The command then refuses the text
 * with DF_ERR_PARAM_RANGE before anything is sent, so nothing is ever written
 * past the command's buffer. */
#ifndef DF_CMD_TEXT_H
#define DF_CMD_TEXT_H

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "df_lib.h"

/* DfAppendCI writes "%s\r%s\r" from nr_kasy (8) and kasjer (32): at most 42
 * characters and its NUL. */
#define DF_CI_ROOM 43

typedef struct {
    char *buf;
    size_t cap; /* bytes of buf, the NUL included */
    size_t len; /* characters built so far */
    int over;   /* a piece did not fit */
} tDfText;

static inline void DfTextInit(tDfText *t, char *aBuf, size_t aCap) {
    t->buf = aBuf;
    t->cap = aCap;
    t->len = 0;
    t->over = 0;
    aBuf[0] = '\0';
}

static inline void DfTextAdd(tDfText *t, const char *aFmt, ...) __attribute__((format(printf, 2, 3)));
static inline void DfTextAdd(tDfText *t, const char *aFmt, ...) {
    if (t->over) return;
    size_t room = t->cap - t->len;
    va_list ap;
    va_start(ap, aFmt);
    int n = vsnprintf(t->buf + t->len, room, aFmt, ap);
    va_end(ap);
    if (n < 0 || (size_t)n >= room) {
        t->over = 1;
        t->buf[t->len] = '\0';
        return;
    }
    t->len += (size_t)n;
}

/* The logged-in cashier's register number and name, at the end of the text. */
static inline void DfTextAddCI(tDfText *t) {
    if (t->over) return;
    if (t->cap - t->len < DF_CI_ROOM) {
        t->over = 1;
        return;
    }
    DfAppendCI(t->buf + t->len);
    t->len += strnlen(t->buf + t->len, t->cap - t->len);
}

/* 0 when the whole text fits, DF_ERR_PARAM_RANGE when a piece was refused. */
static inline int DfTextResult(const tDfText *t) { return t->over ? DF_ERR_PARAM_RANGE : DF_OK; }

#endif
