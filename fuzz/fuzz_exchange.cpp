// fuzz_exchange - every byte stream from the printer, with pauses, through
// the dispatcher, the status queries, the on-line wait and the reply and
// error-report handling of DfGetResponse and DfSendSeq, in each
// error-handling mode and with every flag byte.
//
// Input: op, mode, flags, timeouts and speed, then chunks of the printer's
// stream, each [length][pause before it, in 20 ms][bytes]. The properties:
// each operation returns one of its documented codes within a bounded time on
// the line's clock, the state record stays within its shapes, nothing is
// read or written past a buffer (the sanitizers), and for a stream that
// flows without a timeout the dispatcher's result is the one its rules give.
#include <string.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "df_link.h"
#include "budget.h"
#include "harness.h"

namespace {

const uint32_t kSpeeds[] = {1200, 2400, 4800, 9600, 19200, 38400};

struct Stream {
    std::string bytes;  // everything the printer sends, in order
    double seconds = 0; // how long it takes on the line, pauses included
    double longestPause = 0;  // the longest a character timeout must cover
};

// Feeds the chunks to the line and says what was fed.
Stream feed(fuzz::Input &in, uint32_t aSpeed) {
    Stream s;
    const double ct = 10.0 / aSpeed;
    std::vector<double> at;  // when each byte that enters the ring comes (XON and XOFF do not)
    std::vector<uint8_t> ring;
    while (!in.empty()) {
        size_t len = in.byte();
        double pause = in.byte() * 0.020;
        std::string chunk;
        while (len-- > 0 && !in.empty()) chunk.push_back((char)in.byte());
        if (pause > 0) SerMemPause(std::chrono::duration_cast<SerClock::duration>(std::chrono::duration<double>(pause)));
        SerMemFeed(chunk.data(), chunk.size());
        s.bytes += chunk;
        s.seconds += pause;
        for (char c : chunk) {
            s.seconds += ct;
            if (c == 0x11 || c == 0x13) continue;
            at.push_back(s.seconds);
            ring.push_back((uint8_t)c);
        }
    }
    // The dispatcher arms the timeout, then reads; after an ESC it reads the
    // next byte on the same period. So a period runs from the byte before an
    // arming to the first byte after it that is not ESC, and a byte may come
    // out of the line up to a chunk (64 character times) after it arrived.
    for (size_t i = 0; i < ring.size(); ++i) {
        if (i > 0 && ring[i - 1] == 0x1B) continue;  // not an arming
        size_t j = i;
        while (j + 1 < ring.size() && ring[j] == 0x1B) ++j;
        double span = at[j] + 63 * ct - (i > 0 ? at[i - 1] : 0);
        s.longestPause = std::max(s.longestPause, span);
    }
    return s;
}

// The dispatcher's rules over a stream that never pauses long enough for a
// timeout: the first status byte or complete sequence, or -1 when the stream
// ends first or the wait's characters are spent.
struct Expected {
    int result;
    std::string stored;  // for 3: the text and the closing ESC
    uint8_t status = 0;  // for 1 and 2
};

Expected dispatchRules(const std::string &aStream) {
    std::string s;
    for (char ch : aStream)
        if (ch != 0x11 && ch != 0x13) s.push_back(ch);  // XON and XOFF never reach the ring
    size_t at = 0, taken = 0;
    auto take = [&]() -> int {
        if (taken >= DF_WAIT_CHARS || at >= s.size()) return -1;
        ++taken;
        return (uint8_t)s[at++];
    };
    bool inSeq = false, overlong = false;
    std::string buf;
    for (;;) {
        int c = take();
    examine:
        if (c < 0) return {-1, ""};
        if (inSeq) {
            if (c != 0x1B) {
                if (buf.size() < DF_RCVBUF_SIZE - 2)
                    buf.push_back((char)c);
                else
                    overlong = true;
                continue;
            }
            int n = take();
            if (n < 0) return {-1, ""};
            inSeq = false;
            if (n == '\\' && !overlong) return {3, buf + "\x1b"};
            if (n == '\\') continue;
            c = n;
            goto examine;
        }
        if (c == 0x1B) {
            int n = take();
            if (n == 'P') {
                inSeq = true;
                overlong = false;
                buf.clear();
                continue;
            }
            c = n;
            goto examine;
        }
        if ((c & 0xF8) == 0x70) return {1, "", (uint8_t)c};
        if ((c & 0xF0) == 0x60) return {2, "", (uint8_t)c};
    }
}

void checkRecord() {
    FUZZ_CHECK(gDF.dle == 0 || (gDF.dle & 0xF8) == 0x70, "dle 0x%02X", gDF.dle);
    FUZZ_CHECK(gDF.enq == 0 || (gDF.enq & 0xF0) == 0x60, "enq 0x%02X", gDF.enq);
    FUZZ_CHECK(gDF.BufEndOffs < DF_RCVBUF_SIZE, "BufEndOffs %u", gDF.BufEndOffs);
    FUZZ_CHECK(gDF.ParmStack[0] <= DF_MAX_NUM_PARMS, "%u parameters", gDF.ParmStack[0]);
    FUZZ_CHECK(gDF.NrOfDataParms <= DF_MAX_DATA_FIELDS, "%u fields", gDF.NrOfDataParms);
    if (gDF.SeqData != nullptr) {
        FUZZ_CHECK(gDF.SeqData >= gDF.RcvBuf && gDF.SeqData <= gDF.RcvBuf + DF_RCVBUF_SIZE, "SeqData outside RcvBuf");
        for (int i = 1; i < gDF.NrOfDataParms; ++i)
            FUZZ_CHECK(gDF.SeqData + gDF.DataParmsOffs[i - 1] < gDF.RcvBuf + DF_RCVBUF_SIZE,
                       "field %d at offset %u is outside RcvBuf", i, gDF.DataParmsOffs[i - 1]);
    }
}

void checkCommandResult(int r) {
    FUZZ_CHECK(r == 0 || r == -1 || r == -10, "result %d", r);
    if (r == -10) FUZZ_CHECK(gDF.LastSeqErr != 0 && gDF.LastSeqErr == gDF.LastSeqErrNo, "-10 without an error number");
    if (r == 0) FUZZ_CHECK(gDF.LastSeqErr == 0, "0 with LastSeqErr %u", gDF.LastSeqErr);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *aData, size_t aSize) {
    fuzz::Input in(aData, aSize);
    const int op = in.byte() % 8;
    const int mode = in.byte() & 3;
    const uint8_t flags = in.byte();
    const uint8_t times = in.byte();
    const int timeout = times & 3, offline = (times >> 2) & 3;
    const uint32_t speed = kSpeeds[(times >> 4) % 6];

    fuzz::openLine(timeout, offline, speed);
    gDF.SERM_mode = (byte)mode;
    Stream stream = feed(in, speed);
    SerClock::time_point t0 = SerPlatNow();

    // Worst case on the line's clock: every character may wait a timeout and
    // then run the on-line waits; each wait ends within its time budget plus
    // one such character; each byte fed can start at most one more such round.
    const double T = std::max(timeout, 1), O = std::max(offline, 1);
    const double W = (std::max(offline, 0) + 2) * (T + 1);
    const double onLine = O * (W + T + 2);
    const double oneChar = O * (T + onLine) + T;
    const double bound = (stream.bytes.size() + 8) * (oneChar + W) + stream.seconds;

    std::unique_ptr<byte[]> buf(new byte[DF_RCVBUF_SIZE]);
    switch (op) {
    case 0: {
        int r = DFDISPATCH(buf.get());
        FUZZ_CHECK(r == 1 || r == 2 || r == 3 || r == -1, "DFDISPATCH %d", r);
        if (r == 3) {
            FUZZ_CHECK(gDF.BufEndOffs >= 1 && gDF.BufEndOffs < DF_RCVBUF_SIZE, "BufEndOffs %u", gDF.BufEndOffs);
            FUZZ_CHECK(buf[gDF.BufEndOffs - 1] == 0x1B && buf[gDF.BufEndOffs] == 0, "sequence not closed by ESC NUL");
        }
        // a stream without a timeout in it: the rules say what comes out
        bool flows = timeout >= 1 && stream.longestPause < 0.9 * timeout &&
                     stream.seconds < 0.5 * W;
        if (flows) {
            Expected e = dispatchRules(stream.bytes);
            FUZZ_CHECK(r == e.result, "DFDISPATCH %d, the rules give %d", r, e.result);
            if (r == 3)
                FUZZ_CHECK(std::string((const char *)buf.get(), gDF.BufEndOffs) == e.stored,
                           "stored %u characters, the rules give %zu", gDF.BufEndOffs, e.stored.size());
            if (r == 1) FUZZ_CHECK(gDF.dle == e.status, "dle 0x%02X, the rules give 0x%02X", gDF.dle, e.status);
            if (r == 2) FUZZ_CHECK(gDF.enq == e.status, "enq 0x%02X, the rules give 0x%02X", gDF.enq, e.status);
        }
        break;
    }
    case 1: {
        byte r = df_ENQ();
        FUZZ_CHECK(r == 0xFF || (r & 0xF0) == 0x60, "df_ENQ 0x%02X", r);
        if (r != 0xFF) FUZZ_CHECK(r == gDF.enq, "df_ENQ 0x%02X, gDF.enq 0x%02X", r, gDF.enq);
        break;
    }
    case 2: {
        byte r = df_DLE();
        FUZZ_CHECK(r == 0 || (r & 0xF8) == 0x70, "df_DLE 0x%02X", r);
        break;
    }
    case 3: {
        int r = DfWaitForOnLine(offline);
        FUZZ_CHECK(r == 0 || r == -1, "DfWaitForOnLine %d", r);
        if (r == 0) FUZZ_CHECK(gDF.dle & DF_DLE_ON_LINE, "on line without the on-line bit");
        break;
    }
    case 4:
        checkCommandResult(DfGetResponse(flags));
        break;
    case 5:
        checkCommandResult(DfSendSeq("0#c", flags));
        break;
    case 6:
        // two commands: what the first leaves on the line meets the second
        checkCommandResult(DfSendSeq("#n", flags));
        checkRecord();
        checkCommandResult(DfSendSeq("0#c", (uint8_t)(flags ^ DF_SEQ_REPLY)));
        break;
    case 7: {
        SerClose();
        int r = DfInit(1, speed, nullptr);
        FUZZ_CHECK(r == 0, "DfInit %d on a line that opens", r);
        FUZZ_CHECK(gDF.SERM_mode == 3 && gDF.Timeout == 5 && gDF.OffLineTimeOut == 20, "DfInit's settings");
        break;
    }
    }
    checkRecord();
    double took = fuzz::secondsSince(t0);
    if (op != 7) FUZZ_CHECK(took <= bound, "took %.1f s on the line, bound %.1f s", took, bound);
    fuzz::closeLine();
    return 0;
}
