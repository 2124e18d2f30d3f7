// The shared log reader: runs, positions, decoding, command names, checksum
// verdicts and the failure list.
#include <gtest/gtest.h>

#include <algorithm>

#include "logs.h"

namespace dftest {
namespace {

using dflog::EventKind;

// The traffic goes out through libraryLog and comes back through parseLog, so the reader is held
// to the writer's rules: a new line with a marker at a change of direction, and CR stored as '_'.
// Run numbers and byte indexes count from 0, lines and columns from 1.
TEST(LogParse, RunsDirectionsAndPositions) {
    // A then B sent, x and CR taken, y sent: lines "AB", ">> x_", "<< y".
    dflog::Log log = dflog::parseLog(libraryLog({{S, "AB"}, {R, "x\r"}, {S, "y"}}));
    EXPECT_TRUE(log.started);
    EXPECT_TRUE(log.ended);
    EXPECT_TRUE(log.notes.empty());
    ASSERT_EQ(3u, log.runs.size());
    EXPECT_EQ(S, log.runs[0].dir);
    EXPECT_EQ("AB", log.runs[0].bytes);
    EXPECT_EQ(R, log.runs[1].dir);
    // The CR was logged as '_' and stays '_' after parsing. A run alone cannot tell the two apart;
    // that is left to the checksum check.
    EXPECT_EQ("x_", log.runs[1].bytes);
    EXPECT_EQ("y", log.runs[2].bytes);
    EXPECT_EQ(2u, log.runs[0].at.line);
    EXPECT_EQ(1u, log.runs[0].at.column);
    EXPECT_EQ(3u, log.runs[1].at.line);
    EXPECT_EQ(4u, log.runs[1].at.column);
    // Byte 1 of run 1 is the '_' that stands for CR, one column after the 'x' in column 4.
    dflog::Position p = log.positionOf(1, 1);
    EXPECT_EQ(3u, p.line);
    EXPECT_EQ(5u, p.column);
}

// A marker is a header only where it changes the direction. The same characters in the direction
// already current are traffic, because the writer puts no header there. A header straight after
// the start line is the exception: it may repeat the direction the reader begins with, and must
// yield neither an empty run nor marker characters in the first one.
TEST(LogParse, HeadersOnlyWhereTheDirectionChanges) {
    struct Case {
        const char *name;
        std::string file;
        std::vector<std::pair<dflog::Dir, std::string>> runs;
    };
    const std::string start = dflog::kStartLine, end = dflog::kEndLine;
    const Case cases[] = {
        // the library remembered a received byte from before the log: the first
        // sent byte gets a header that repeats the initial direction
        {"first header repeats", libraryLog({{S, "A"}, {R, "t"}}, R), {{S, "A"}, {R, "t"}}},
        // a log whose first byte was received
        {"received first", libraryLog({{R, "t"}, {S, "A"}}), {{R, "t"}, {S, "A"}}},
        // LF and "<< " sent: no change of direction, so no header
        {"LF in sent bytes", libraryLog({{S, "A\n<< B"}, {R, "t"}}), {{S, "A\n<< B"}, {R, "t"}}},
        {"LF in received bytes", libraryLog({{S, "A"}, {R, "t\n>> u"}}), {{S, "A"}, {R, "t\n>> u"}}},
        {"no traffic", start + end, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        dflog::Log log = dflog::parseLog(c.file);
        // The loop below indexes log.runs by the expected count, so a wrong count has to end the
        // test here.
        ASSERT_EQ(c.runs.size(), log.runs.size());
        for (size_t i = 0; i < c.runs.size(); ++i) {
            EXPECT_EQ(c.runs[i].first, log.runs[i].dir);
            EXPECT_EQ(c.runs[i].second, log.runs[i].bytes);
        }
    }
}

// Damage at the edges of a file must not cost the traffic between them. The runs are still read,
// while `started`, `ended` and the notes tell what was amiss.
TEST(LogParse, IncompleteFilesAreReadWithANote) {
    // The last argument leaves out kEndLine, as when the program died before closing its log. That
    // gives exactly one note, and the final run is kept although nothing closes it.
    dflog::Log cut = dflog::parseLog(libraryLog({{S, "\x10"}, {R, "t"}}, S, false));
    EXPECT_FALSE(cut.ended);
    EXPECT_EQ(1u, cut.notes.size());
    ASSERT_EQ(2u, cut.runs.size());
    EXPECT_EQ("t", cut.runs[1].bytes);

    dflog::Log headless = dflog::parseLog("AB\n>> t" + std::string(dflog::kEndLine));
    EXPECT_FALSE(headless.started);
    EXPECT_TRUE(headless.ended);
    ASSERT_EQ(2u, headless.runs.size());
    EXPECT_EQ("AB", headless.runs[0].bytes);
    EXPECT_EQ(1u, headless.runs[0].at.line);

    // Text behind the end line must not be appended to the last run: it stays "A", and a note
    // records the leftover.
    dflog::Log trailing = dflog::parseLog(libraryLog({{S, "A"}}) + "junk");
    EXPECT_TRUE(trailing.ended);
    ASSERT_EQ(1u, trailing.runs.size());
    EXPECT_EQ("A", trailing.runs[0].bytes);
    EXPECT_FALSE(trailing.notes.empty());
}

// Decoding turns runs into events: single bytes become Control when sent, Status or Stray when
// received, and ESC 'P' text ESC '\' becomes one Sequence without its framing. One run may hold
// several events, such as the received "#c1/2/3/4/5", 'x' and "0#Z".
TEST(LogDecode, ControlsStatusBytesAndSequences) {
    dflog::Log log = dflog::parseLog(libraryLog({
        {S, "\x10"}, {R, "t"},                                // DLE, on line
        {S, seq(chk("3#e")) + "\x05"}, {R, "d"},              // LBSERM, ENQ, executed
        {S, "\x07" + seq("0#c")}, {R, seq("#c1/2/3/4/5") + "x" + seq("0#Z")},
        {S, "\x1bPab\x1bQ"},                                 // ESC not followed by '\'
    }));
    std::vector<dflog::Event> ev = dflog::decodeLog(log);
    struct Want {
        EventKind kind;
        dflog::Dir dir;
        int byte;
        const char *text;
    };
    // The seven runs give 1+1+2+1+2+3+2 = 12 events. The last two come from ESC 'P' "ab" ESC 'Q':
    // the text ends as Broken, and the 'Q' is not lost but reported as a Control of its own.
    const Want want[] = {
        {EventKind::Control, S, 0x10, ""},  {EventKind::Status, R, 't', ""},
        {EventKind::Sequence, S, 0, "3#e8A"}, {EventKind::Control, S, 0x05, ""},
        {EventKind::Status, R, 'd', ""},    {EventKind::Control, S, 0x07, ""},
        {EventKind::Sequence, S, 0, "0#c"}, {EventKind::Sequence, R, 0, "#c1/2/3/4/5"},
        {EventKind::Stray, R, 'x', ""},     {EventKind::Sequence, R, 0, "0#Z"},
        {EventKind::Broken, S, 0, "ab"},    {EventKind::Control, S, 'Q', ""},
    };
    ASSERT_EQ(std::size(want), ev.size());
    for (size_t i = 0; i < ev.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(want[i].kind, ev[i].kind);
        EXPECT_EQ(want[i].dir, ev[i].dir);
        // An event carries either text or a byte, so only the field that has a meaning for its
        // kind is compared; the 0 and "" in the table are fillers.
        if (want[i].kind == EventKind::Sequence || want[i].kind == EventKind::Broken)
            EXPECT_EQ(want[i].text, ev[i].text);
        else
            EXPECT_EQ(want[i].byte, ev[i].byte);
    }
    // the sequence's place is that of its ESC
    EXPECT_EQ(4u, ev[2].at.line);
    EXPECT_EQ(4u, ev[2].at.column);
}

// An event is delivered when it is complete, so the DLE and its answer come before the sequence
// that began ahead of them. The decoder has to keep "3#e" across the received run and join it with
// "8A"; DLE must not end up in the text.
TEST(LogDecode, ASequenceInterruptedByAnOnLinePollStaysWhole) {
    // A character of the sequence could not go: the on-line wait polled with
    // DLE, the printer answered, the rest of the sequence followed.
    dflog::Log log = dflog::parseLog(libraryLog({{S, "\x1bP3#e\x10"}, {R, "t"}, {S, "8A\x1b\\"}}));
    std::vector<dflog::Event> ev = dflog::decodeLog(log);
    ASSERT_EQ(3u, ev.size());
    EXPECT_EQ(EventKind::Control, ev[0].kind);
    EXPECT_EQ(EventKind::Status, ev[1].kind);
    EXPECT_EQ(EventKind::Sequence, ev[2].kind);
    EXPECT_EQ("3#e8A", ev[2].text);
    // The text came from runs 0 and 2, so it cannot be located by one run and a length.
    EXPECT_FALSE(ev[2].oneRun);
}

// The name depends on the marker, the letter and the numbers in front, not on the letter alone:
// "5$h" is LBTRSHDR but "0;1#h" LBSTOCARD, "0$e" is LBTREXITCAN but "0;0$e..." LBTREXIT, and "2$d"
// is LBDSP but "6$d" LBDEP. For "#s" the first number becomes part of the name. The texts are
// given without checksum digits, and an unknown one yields an empty name and no checksum.
TEST(LogCommands, NamesByIdentifierAndLeadingNumbers) {
    struct Case {
        const char *text, *name;
        bool chk;
    };
    const Case cases[] = {
        {"3#e", "LBSERM", true},
        {"0#c", "LBSENDCK", false},
        {"#v", "LBIDRQ", false},
        {"#n", "LBERNRQ", false},
        {" 2$dABC", "LBDSP", false},
        {" 0$d", "LBDSP", false},
        {"6$d7.77/1\r1\r", "LBDEP", true},
        {"7$d1.00/\r1\r", "LBDEP", true},
        {"10$d1.00/\r2\r", "LBDEP", true},
        {"11$d1.00/\r2\r", "LBDEP", true},
        {"0$e", "LBTREXITCAN", true},
        {"0$enr1\rKasjer1\r", "LBTREXITCAN", true},
        {"0;0$eINI\r0/0/", "LBTREXIT", true},
        {"1;12;31;23;59;59;$c", "LBSETCK", true},
        {"3;1;12;31$p22,00/7,00/0,00/", "LBSETPTU", true},
        {"0$fHEADER\xff", "LBSETHDR", true},
        {"5#l", "LBFEED", true},
        {"1#a", "LBSNDMD", true},
        {"5$h", "LBTRSHDR", true},
        {"1;0$lTowar1\r1\rA/0.50/0.50/", "LBTRSLN", true},
        {"2;0;0;0;1;1;0;0;1;0;0$xKAS\r", "LBTRXEND", true},
        {"0;1#g", "LBTRSCARD", true},
        {"0;1#h", "LBSTOCARD", true},
        {"0#i5/", "LBINCCSH", true},
        {"0#d5/", "LBDECCSH", true},
        {"0#t", "LBCSHSTS", true},
        {"0#pKasjer1\rnr1\r", "LBLOGIN", true},
        {"0#qKasjer1\rnr1\r", "LBLOGOUT", true},
        {"8;4;4#fZmiana2\r", "LBCSHREP1", true},
        {"23#kZmiana1\rKasjer1\r", "LBCSHREP", true},
        {"#r", "LBDAYREP", true},
        {"#j", "LBCASREP", true},
        {"23#s", "LBFSTRQ 23", false},
        {"24#s", "LBFSTRQ 24", false},
        {"25;99;2;30;0;0;0#s", "LBFSTRQ 25", false},
        {"26#s0/", "LBFSTRQ 26", false},
        {"27#s", "LBFSTRQ 27", false},
        {"1;1;1;1;2;1;0#o", "LBFSKREP", true},
        {"16#o1/2/", "LBFSKREP", true},
        {"1#bTowar1\rA/", "LBDBREP", true},
        {"$gTowar1\rA/", "LBDBREPRS", true},
        {"#Q", "", false},
        {"abc", "", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        dflog::Command cmd = dflog::identify(c.text);
        EXPECT_EQ(c.name, cmd.name);
        EXPECT_EQ(c.chk, cmd.sentWithChecksum);
    }
    // only the record reads have a reply with a checksum
    for (const char *t : {"23#s", "24#s", "27#s"}) EXPECT_TRUE(dflog::identify(t).replyWithChecksum) << t;
    // The two flags are independent. "1#b" is sent with a checksum but its reply has none, while
    // "23#s" above is the reverse; requests 25 and 26 share the letter of the record reads but not
    // their checksum.
    for (const char *t : {"25;1;1;1;0;0;0#s", "26#s0/", "0#c", "1#bX\rA/"})
        EXPECT_FALSE(dflog::identify(t).replyWithChecksum) << t;
}

// The expected values fit an XOR of the bytes starting from 0xFF: for "3#e", 0xFF ^ 0x33 ^ 0x23 ^
// 0x65 = 0x8A. Reading one '_' (0x5F) as CR (0x0D) changes the result by 0x52, and two such
// changes cancel, so only the parity of the CRs matters.
TEST(LogChecksum, EitherReadingOfUnderscore) {
    struct Case {
        const char *name;
        std::string logged;  // as the log holds it
        bool digits, matches;
        std::string body;
    };
    // `digits` tells only that the text ends in two hex digits, which plain text can do by chance,
    // as "BC" in " 2$dABC". The body loses them only when the checksum matches; otherwise it is
    // the whole text. In the "one CR" row the digits F1 are computed over CR before replace() puts
    // the '_' in; over '_' they would be A3.
    const Case cases[] = {
        {"plain", "3#e8A", true, true, "3#e"},
        {"lower-case digits", "3#e8a", true, true, "3#e"},
        {"wrong", "3#e8B", true, false, "3#e8B"},
        {"no digits", "0#c", false, false, "0#c"},
        {"text ending in hex digits", " 2$dABC", true, false, " 2$dABC"},
        // even number of CRs: both readings agree
        {"two CRs", "0#pKasjer1_nr1_A4", true, true, "0#pKasjer1_nr1_"},
        // one CR: only the CR reading matches
        {"one CR", chk("a\rb").replace(1, 1, "_"), true, true, "a_b"},
        // one real '_': only the '_' reading matches
        {"one underscore", chk("a_b"), true, true, "a_b"},
        {"empty text", "FF", true, true, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        dflog::ChecksumCheck ck = dflog::checkChecksum(c.logged);
        EXPECT_EQ(c.digits, ck.digits);
        EXPECT_EQ(c.matches, ck.matches);
        EXPECT_EQ(c.body, ck.body);
    }
    // `expected` is computed from the text before the digits, here "3#e", whatever digits the log
    // holds.
    EXPECT_EQ(0x8A, dflog::checkChecksum("3#e8B").expected);
    // The flag tells which reading matched: set when an odd number of the '_' must have been CR,
    // clear when the text matches as logged.
    EXPECT_TRUE(dflog::checkChecksum(chk("a\rb").replace(1, 1, "_")).crParityOdd);
    EXPECT_FALSE(dflog::checkChecksum(chk("a_b")).crParityOdd);
}

// Every kind of failure, and the neighbours that are not failures.
TEST(LogDescribe, FailuresAreMarked) {
    // Changing the last digit to '0', or to '1' if it was '0', is sure to alter it and still
    // leaves a hex digit. The checksum is therefore wrong rather than missing, which is a separate
    // verdict tested with "5$h".
    std::string badLine = chk("1;0$lTowar1\r1\rA/0.50/0.50/");
    badLine.back() = badLine.back() == '0' ? '1' : '0';
    std::string badRecord = chk("23#X1/2/3");
    // Here the high digit is changed: the checksum of "23#X1/2/3" is B5, so the record ends in 05.
    badRecord[badRecord.size() - 2] = badRecord[badRecord.size() - 2] == '0' ? '1' : '0';
    // items, in order: 1 DLE, 2 on line, 3 DLE, 4 off line (failure), 5 LBSERM,
    // 6 ENQ, 7 executed, 8 LBTRSLN with a wrong checksum (failure), 9 "0#Z",
    // 10 LBTRSHDR without its checksum (failure), 11 "12#Z" (failure), 12 ENQ,
    // 13 not executed (failure), 14 LBDSP (sent without a checksum), 15 a
    // stray byte, 16 "0#Z", 17 LBFSTRQ 23, 18 its reply, 19 "0#Z", 20 LBFSTRQ
    // 23, 21 its reply with a wrong checksum (failure), 22 "0#Z", 23 LBSENDCK,
    // 24 a reply cut off by the end of the log (failure)
    dflog::Log log = dflog::parseLog(libraryLog({
        {S, "\x10"}, {R, "t"},
        {S, "\x10"}, {R, "p"},
        {S, seq(chk("3#e")) + "\x05"}, {R, "d"},
        {S, seq(badLine)}, {R, seq("0#Z")},
        {S, seq("5$h")}, {R, seq("12#Z")},
        {S, "\x05"}, {R, "`"},
        {S, seq(" 2$dABC")}, {R, "z" + seq("0#Z")},
        {S, seq("23#s")}, {R, seq(chk("23#X1/2/3")) + seq("0#Z")},
        {S, seq("23#s")}, {R, seq(badRecord) + seq("0#Z")},
        {S, seq("0#c")}, {R, "\x1bP#c1/2"},
    }));
    dflog::Summary sum;
    std::vector<dflog::Item> items = dflog::describeLog(log, &sum);
    ASSERT_EQ(24u, items.size());
    // Kept as numbers counted from 1, to agree with the item list above and with has() below.
    std::vector<size_t> failures;
    for (size_t i = 0; i < items.size(); ++i)
        if (items[i].failure) failures.push_back(i + 1);
    EXPECT_EQ((std::vector<size_t>{4, 8, 10, 11, 13, 21, 24}), failures);
    EXPECT_EQ(7u, sum.failures);
    // Equal to the failure count only by chance. The seven are LBSERM, LBTRSLN, LBTRSHDR, LBDSP,
    // LBFSTRQ twice and LBSENDCK; replies and single control bytes do not count.
    EXPECT_EQ(7u, sum.sequencesSent);

    // Takes an item number counted from 1 and looks for substrings, so an item may say more than
    // is asked here.
    auto has = [&](size_t n, const std::string &what, const std::string &detail) {
        const dflog::Item &it = items[n - 1];
        EXPECT_NE(std::string::npos, it.what.find(what)) << n << ": " << it.what;
        EXPECT_NE(std::string::npos, it.detail.find(detail)) << n << ": " << it.detail;
    };
    has(1, "DLE", "on-line query");
    has(2, "DLE status 0x74", "on line");
    has(4, "DLE status 0x70", "off line");
    has(5, "LBSERM \"3#e\"", "checksum 8A right");
    has(6, "ENQ", "status query");
    has(7, "ENQ status 0x64", "command executed, no transaction; after LBSERM");
    // Statuses and error reports name the last command sent before them, which needs state carried
    // from item to item.
    has(8, "LBTRSLN \"1;0$lTowar1_1_A/0.50/0.50/", "wrong");
    has(10, "LBTRSHDR \"5$h\"", "checksum missing");
    has(11, "error report \"12#Z\"", "error 12 (simulator: the discount leaves nothing to pay, or is 100 % or more); after LBTRSHDR");
    has(13, "ENQ status 0x60", "command not executed");
    // LBDSP is sent without a checksum, so its absence is no failure here, unlike that of LBTRSHDR
    // in item 10.
    has(14, "LBDSP \" 2$dABC\"", "no checksum");
    has(15, "byte 0x7A", "drops");
    has(16, "error report \"0#Z\"", "error 0 (executed)");
    has(17, "LBFSTRQ 23", "no checksum");
    has(18, "reply \"23#X1/2/3\"", "right; to LBFSTRQ 23");
    has(21, "reply", "wrong");
    has(24, "broken reply", "end of the log");
}

// The byte itself tells which status it is: ENQ is sent in each case, yet 0x74 is described as a
// line status.
TEST(LogDescribe, StatusBitsAreNamed) {
    struct Case {
        char byte;
        const char *detail;
        bool failure;
    };
    // In the 0x7_ bytes, 0x04 means on line, 0x02 out of paper and 0x01 malfunction; in the 0x6_
    // bytes, 0x04 means executed and 0x02 transaction open. So 0x76 is on line and still a
    // failure, for want of paper. Bits without a name are listed but do not make a failure: 0x6D
    // is 0x60 + 0x04 + 0x09.
    const Case cases[] = {
        {0x74, "on line", false},
        {0x76, "on line, out of paper", true},
        {0x72, "off line, out of paper", true},
        {0x71, "off line, malfunction", true},
        {0x75, "on line, malfunction", true},
        {0x66, "command executed, transaction open", false},
        {0x62, "command not executed, transaction open", true},
        {0x6D, "command executed, no transaction, other bits 0x09", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.detail);
        std::vector<dflog::Item> items =
            dflog::describeLog(dflog::parseLog(libraryLog({{S, "\x05"}, {R, std::string(1, c.byte)}})));
        ASSERT_EQ(2u, items.size());
        EXPECT_EQ(0u, items[1].detail.find(c.detail)) << items[1].detail;
        EXPECT_EQ(c.failure, items[1].failure);
    }
}

// ---------------------------------------------------------------- as a stream

// The parser's pieces gathered into runs.
struct Gathered {
    std::vector<dflog::Run> runs;
    // Later checks use only the run, index and position of these copies.
    std::vector<dflog::RunPiece> pieces;  // data not kept
};

// Feeds the file `chunk` bytes at a time through the parser, whose pieces go straight on to the
// decoder, and checks each piece as it arrives. `chunk` must not be 0, or the loop would never
// advance. `notes` and `events` may be null when the caller does not want them.
Gathered feedInPieces(const std::string &file, size_t chunk, std::vector<std::string> *notes = nullptr,
                      std::vector<dflog::Event> *events = nullptr) {
    Gathered g;
    dflog::LogDecoder decoder([&](const dflog::Event &e) {
        if (events) events->push_back(e);
    });
    dflog::LogParser parser([&](const dflog::RunPiece &p) {
        // Index 0 marks the piece that opens a run; later pieces of that run only add bytes, so
        // direction and place are taken here once.
        if (p.index == 0) {
            dflog::Run r;
            r.dir = p.dir;
            r.offset = p.offset;
            r.at = p.at;
            g.runs.push_back(r);
        }
        // Run numbers rise by one without gaps, and each piece starts where the previous one of
        // its run stopped. The third check ties the offset to the file: the piece must be the very
        // bytes found there, even when the parser held some back from an earlier read.
        EXPECT_EQ(g.runs.size(), p.run + 1);
        EXPECT_EQ(g.runs.back().bytes.size(), p.index);
        EXPECT_EQ(file.substr(p.offset, p.size), std::string(p.data, p.size));
        g.runs.back().bytes.append(p.data, p.size);
        g.pieces.push_back(p);
        decoder.feed(p);
    });
    for (size_t i = 0; i < file.size(); i += chunk) parser.feed(file.data() + i, std::min(chunk, file.size() - i));
    // The order matters: at its end the parser may still release bytes it held back as a possible
    // header, such as a final "\n>", and the decoder must get them before it is finished. The
    // notes are read last because a missing end line is known only now.
    parser.finish();
    decoder.finish();
    if (notes) *notes = parser.notes();
    return g;
}

// Whatever the pieces the file comes in, the same runs, places, notes and
// events: a header, the start line or the end line split between two reads
// is still one.
TEST(LogStream, PiecesOfAnySizeReadAlike) {
    const std::string start = dflog::kStartLine, end = dflog::kEndLine;
    const std::string exchange = libraryLog({{S, "\x10"}, {R, "t"}, {S, seq(chk("0#pKasjer1\rnr1\r"))},
                                             {R, seq("0#Z")}, {S, "\x1bP3#e\x10"}, {R, "t"}, {S, "8A\x1b\\"}});
    // The checks after the loop pick files[4] and files[5] by number, so new entries belong at the
    // end.
    const std::string files[] = {
        exchange,
        libraryLog({{S, "A"}, {R, "t"}}, R),                       // the first header repeats
        libraryLog({{S, "A\n<< B\n\n"}, {R, "t\n>> u\n"}, {S, "\n"}}),  // LF and markers as traffic
        libraryLog({{S, "A\n---------- LOG"}, {R, "t"}}),            // the end line begun in traffic
        libraryLog({{S, "\x10"}, {R, "t\n>"}}, S, false),            // cut in what might be a header
        libraryLog({{S, "\x10"}, {R, "t"}}) + "junk\n<< x",          // text after the end line
        "AB\n>> t" + end,                                            // no start line
        start.substr(0, 20),                                         // a start line cut short
        start + end,
        "",
    };
    for (const std::string &file : files) {
        SCOPED_TRACE(dflog::visible(file));
        const dflog::Log whole = dflog::parseLog(file);
        const std::vector<dflog::Event> wholeEvents = dflog::decodeLog(whole);
        // Reads of 1 to 3 bytes cut inside each four-byte header "\n<< " or "\n>> "; the larger
        // ones move the cuts to other places.
        for (size_t chunk : {1, 2, 3, 4, 5, 7, 13, 50, 51, 4096}) {
            SCOPED_TRACE(chunk);
            std::vector<std::string> notes;
            std::vector<dflog::Event> events;
            Gathered g = feedInPieces(file, chunk, &notes, &events);
            EXPECT_EQ(whole.notes, notes);
            ASSERT_EQ(whole.runs.size(), g.runs.size());
            for (size_t r = 0; r < g.runs.size(); ++r) {
                EXPECT_EQ(whole.runs[r].dir, g.runs[r].dir);
                EXPECT_EQ(whole.runs[r].bytes, g.runs[r].bytes);
                EXPECT_EQ(whole.runs[r].offset, g.runs[r].offset);
                EXPECT_EQ(whole.runs[r].at.line, g.runs[r].at.line);
                EXPECT_EQ(whole.runs[r].at.column, g.runs[r].at.column);
            }
            // The parser counts lines and columns as it goes, while positionOf works them out from
            // the run. Both must agree for pieces in the middle of a run too, also after an LF in
            // the traffic.
            for (const dflog::RunPiece &p : g.pieces) {
                dflog::Position at = whole.positionOf(p.run, p.index);
                EXPECT_EQ(at.line, p.at.line);
                EXPECT_EQ(at.column, p.at.column);
            }
            ASSERT_EQ(wholeEvents.size(), events.size());
            for (size_t i = 0; i < events.size(); ++i) {
                EXPECT_EQ(wholeEvents[i].kind, events[i].kind) << i;
                EXPECT_EQ(wholeEvents[i].text, events[i].text) << i;
                EXPECT_EQ(wholeEvents[i].byte, events[i].byte) << i;
                EXPECT_EQ(wholeEvents[i].run, events[i].run) << i;
                EXPECT_EQ(wholeEvents[i].index, events[i].index) << i;
                EXPECT_EQ(wholeEvents[i].at.line, events[i].at.line) << i;
                EXPECT_EQ(wholeEvents[i].at.column, events[i].at.column) << i;
                EXPECT_EQ(wholeEvents[i].oneRun, events[i].oneRun) << i;
            }
        }
    }
    // and the reading of the first file is the one the format says
    dflog::Log log = dflog::parseLog(exchange);
    ASSERT_EQ(7u, log.runs.size());
    // Skips ESC 'P' and takes the 15 characters of text with the two checksum digits.
    EXPECT_EQ("0#pKasjer1_nr1_A4", log.runs[2].bytes.substr(2, 17));
    EXPECT_TRUE(dflog::parseLog(files[5]).ended);
    EXPECT_EQ(std::vector<std::string>{"text after the end line ignored"}, dflog::parseLog(files[5]).notes);
    ASSERT_EQ(2u, dflog::parseLog(files[4]).runs.size());
    // "\n>" could have begun a header, but the file ends before it is one, so it counts as
    // received traffic.
    EXPECT_EQ("t\n>", dflog::parseLog(files[4]).runs[1].bytes);
}

// A sequence is kept up to the longest the printer takes; a longer one, or
// one that never ends, is read to its end as one broken sequence with its
// beginning only.
TEST(LogDecode, OverlongSequencesAreCutAndBroken) {
    const size_t kept = dflog::kLongestKept;
    struct Case {
        const char *name;
        dflog::Dir dir;
        size_t length;
        bool closed;  // ends in ESC '\'
        dflog::EventKind kind;
        const char *why;
    };
    // The limit itself is still whole and one character more is Broken. The messages have the
    // figures written out, so they hold only for a limit of 65536: 65537 is one more and 196608
    // three times as much.
    const Case cases[] = {
        {"sent, the longest kept", S, kept, true, EventKind::Sequence, ""},
        {"sent, one more", S, kept + 1, true, EventKind::Broken, "longer than 65536 characters (65537): dropped"},
        {"received, far longer", R, 3 * kept, true, EventKind::Broken, "longer than 65536 characters (196608)"},
        {"never ends", S, 2 * kept, false, EventKind::Broken, "cut off by the end of the log; longer than 65536"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text(c.length, 'a');
        std::string bytes = "\x1bP" + text + (c.closed ? "\x1b\\" : "");
        Traffic t;
        // The received case gets a command in front, so that its long text is a reply; the event
        // under test is then number 1 instead of 0.
        if (c.dir == R) t.push_back({S, seq("0#c")});
        t.push_back({c.dir, bytes});
        // A byte from the other side follows a closed sequence, to show that decoding finds its
        // way again after the overlong text. An unclosed one must stay last, since the end of the
        // log is what breaks it.
        if (c.closed) t.push_back({c.dir == S ? R : S, c.dir == S ? "t" : "\x05"});
        std::vector<dflog::Event> ev = dflog::decodeLog(dflog::parseLog(libraryLog(t, S, c.closed)));
        const size_t first = c.dir == R ? 1 : 0;
        ASSERT_EQ(first + (c.closed ? 2 : 1), ev.size());
        const dflog::Event &e = ev[first];
        EXPECT_EQ(c.kind, e.kind);
        // `length` counts all the characters read, while `text` stops growing at the limit.
        EXPECT_EQ(c.length, e.length);
        EXPECT_EQ(std::min(c.length, kept), e.text.size());
        EXPECT_EQ(0u, e.why.find(c.why)) << e.why;
        if (c.closed) {
            EXPECT_NE(EventKind::Broken, ev.back().kind);  // what follows is read as ever
        }

        std::vector<dflog::Item> items = dflog::describeLog(dflog::parseLog(libraryLog(t, S, c.closed)));
        const dflog::Item &it = items[first];
        EXPECT_EQ(c.kind == EventKind::Broken || c.dir == R, it.failure);
        if (c.kind == EventKind::Broken) {
            // The item quotes the first 72 characters and marks the cut with "...", so a huge
            // sequence does not flood the listing.
            EXPECT_EQ("\"" + std::string(72, 'a') + "\"...", it.what.substr(it.what.find('"'))) << it.what;
        }
    }
}

// Beside an error number, what the simulator's table says it means; 0 is
// "executed" whoever gives it, and a number the table lacks stands alone.
TEST(LogDescribe, ErrorNumbersWithTheSimulatorsMeaning) {
    struct Case {
        const char *report;
        const char *detail;
        bool failure;
    };
    // The same sale line is sent for each report, so the meaning comes from the number alone and
    // not from the line's amounts.
    const Case cases[] = {
        {"0#Z", "error 0 (executed); after LBTRSLN", false},
        {"7#Z", "error 7 (simulator: gross is not quantity x price); after LBTRSLN", true},
        {"23#Z", "error 23 (simulator: an empty name (article, cashier) or header); after LBTRSLN", true},
        {"24#Z", "error 24 (simulator: the receipt has no lines to close); after LBTRSLN", true},
        {"25#Z", "error 25; after LBTRSLN", true},
        {"999#Z", "error 999; after LBTRSLN", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.report);
        std::vector<dflog::Item> items = dflog::describeLog(
            dflog::parseLog(libraryLog({{S, seq(chk("1;0$lTowar1\r1\rA/0.50/0.60/"))}, {R, seq(c.report)}})));
        ASSERT_EQ(2u, items.size());
        EXPECT_EQ(c.detail, items[1].detail);
        EXPECT_EQ(c.failure, items[1].failure);
    }
}

}  // namespace
}  // namespace dftest
