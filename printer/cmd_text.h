/* cmd_text.h - a command text built in a bounded buffer of its own, and sent.
 * Internal to the command set.
 *
 * Every piece is appended with bounded formatting; a piece that does not fit
 * marks the text as overflowed, leaves what was built before it intact and
 * turns every later piece into a no-op. Sending then refuses the text with
 * DF_ERR_PARAM_RANGE before anything goes out, so nothing is ever written
 * past the command's buffer. A command reads: its checks in order, then
 *
 *     return DfCmd<>().add("%d#l", aLines).send(DF_SEQ_CHK);
 */
#ifndef DF_CMD_TEXT_H
#define DF_CMD_TEXT_H

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "df_lib.h"

/* The buffer of a command text, its NUL included. */
#define DF_CMD_BUF 256
/* LBCSHREP1 sends sixteen payment forms with their names: a longer text. */
#define DF_CSHREP1_BUF 384

/* DfAppendCI writes "%s\r%s\r" from nr_kasy (8) and kasjer (32): at most 42
 * characters and its NUL. */
#define DF_CI_ROOM 43

/* How a finished text goes out: DfSendSeq, or a command's wrapper around it. */
typedef int (*tDfSend)(const char *aText, byte aFlags);

template <size_t N = DF_CMD_BUF>
class DfCmd {
public:
    DfCmd() { buf_[0] = '\0'; }
    DfCmd(const DfCmd &) = delete;
    DfCmd &operator=(const DfCmd &) = delete;

    __attribute__((format(printf, 2, 3))) DfCmd &add(const char *aFmt, ...) {
        if (over_) return *this;
        size_t room = N - len_;
        va_list ap;
        va_start(ap, aFmt);
        int n = vsnprintf(buf_ + len_, room, aFmt, ap);
        va_end(ap);
        if (n < 0 || (size_t)n >= room) {
            over_ = true;
            buf_[len_] = '\0';
        } else {
            len_ += (size_t)n;
        }
        return *this;
    }

    /* The logged-in cashier's register number and name, when aFlags has
     * DF_APPEND_CI. */
    DfCmd &addCI(byte aFlags) {
        if (!(aFlags & DF_APPEND_CI) || over_) return *this;
        if (N - len_ < DF_CI_ROOM) {
            over_ = true;
            return *this;
        }
        DfAppendCI(buf_ + len_);
        len_ += strnlen(buf_ + len_, N - len_);
        return *this;
    }

    /* DF_ERR_PARAM_RANGE when a piece was refused, else what aSend returns. */
    int send(byte aFlags, tDfSend aSend = DfSendSeq) const {
        return over_ ? DF_ERR_PARAM_RANGE : aSend(buf_, aFlags);
    }

private:
    char buf_[N];
    size_t len_ = 0;
    bool over_ = false;
};

#endif
