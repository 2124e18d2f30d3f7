// The simulator's line: framing, status bytes, error-handling modes, reply
// shapes and the scripted faults, driven byte by byte from the PC's end.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <thread>

#include "model.h"
#include "paper.h"
#include "pc.h"

using namespace simtest;

namespace {

// The checksum digits at the end of a reply match the rest.
bool checksumOk(const std::string &text) {
    if (text.size() < 2) return false;
    std::string body = text.substr(0, text.size() - 2);
    return dfsim::withChecksum(body) == text;
}

size_t fieldCount(const std::string &data) {
    size_t n = 1;
    for (char c : data)
        if (c == '/') ++n;
    return n;
}

}  // namespace

TEST(Checksum, KnownValuesAndTwoDigits) {
    EXPECT_EQ(0x8A, dfsim::checksum("3#e"));
    EXPECT_EQ(0x9F, dfsim::checksum("abc"));
    EXPECT_EQ(0xFF, dfsim::checksum(""));
    EXPECT_EQ("3#e8A", dfsim::withChecksum("3#e"));
    // 0xFF ^ 0xF5 = 0x0A: a leading zero, upper case
    EXPECT_EQ(std::string("\xF5") + "0A", dfsim::withChecksum("\xF5"));
    EXPECT_EQ(std::string("\x1bP3#e\x1b\\"), dfsim::frame("3#e"));
}

TEST(StatusBytes, EnqDleAndIgnoredBytes) {
    Line l;
    EXPECT_EQ(0x64, l.pc.status(ENQ));  // a new printer: last command executed, no receipt
    EXPECT_EQ(0x74, l.pc.status(DLE));
    // BEL and any other byte outside a sequence get no answer
    l.pc.send("\x07" "AB\r\x60\x74");
    EXPECT_EQ("", l.pc.drain());

    l.sim.setEnqStatus(0x6F);
    EXPECT_EQ(0x6F, l.pc.status(ENQ));
    l.sim.setEnqStatus(-1);
    EXPECT_EQ(0x64, l.pc.status(ENQ));

    l.sim.queueDleAnswers({0x70, 0x72});
    EXPECT_EQ(0x70, l.pc.status(DLE));
    EXPECT_EQ(0x72, l.pc.status(DLE));
    EXPECT_EQ(0x74, l.pc.status(DLE));
    l.sim.setDleDefault(0x71);
    EXPECT_EQ(0x71, l.pc.status(DLE));
    EXPECT_EQ(2u, l.sim.countOf(ENQ) - 1);  // three ENQ in all
    EXPECT_EQ(5u, l.sim.countOf(DLE));
}

TEST(StatusBytes, EnqFollowsExecutionAndReceipt) {
    Line l;  // mode 0: the ENQ status is the only confirmation
    l.pc.command("0$h");
    EXPECT_EQ(0x66, l.pc.status(ENQ));  // executed, receipt open
    l.pc.command("1;0$lTowar1\r1\rA/1.00/2.00/");  // gross is not quantity x price
    EXPECT_EQ(0x62, l.pc.status(ENQ));
    l.pc.command("0$e");
    EXPECT_EQ(0x64, l.pc.status(ENQ));
}

TEST(Framing, SequencesRecordedWithTheirChecksum) {
    Line l;
    struct Case {
        std::string raw;
        std::string text;
        bool hasChecksum;
    } cases[] = {
        {"3#e8A", "3#e", true},
        {"3#e8a", "3#e", true},    // lower-case digits match too
        {"3#e", "3#e", false},
        {"3#e8B", "3#e8B", false},  // digits that do not match are text
        {"FF", "", true},          // the empty text with its checksum
        {"", "", false},
    };
    std::string all;
    for (const Case &c : cases) all += "\x1bP" + c.raw + "\x1b\\";
    l.pc.send(all);
    ASSERT_TRUE(l.sim.waitSequences(std::size(cases), 2000ms));
    std::vector<dfsim::SeqIn> got = l.sim.sequences();
    ASSERT_EQ(std::size(cases), got.size());
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(cases[i].raw);
        EXPECT_EQ(cases[i].raw, got[i].raw);
        EXPECT_EQ(cases[i].text, got[i].text);
        EXPECT_EQ(cases[i].hasChecksum, got[i].hasChecksum);
    }
    EXPECT_EQ(all, l.sim.received());
    std::vector<dfsim::RxByte> times = l.sim.receivedWithTimes();
    ASSERT_EQ(all.size(), times.size());
    for (size_t i = 1; i < times.size(); ++i) EXPECT_LE(times[i - 1].at, times[i].at);

    l.sim.clearRecord();
    EXPECT_EQ("", l.sim.received());
    EXPECT_TRUE(l.sim.sequences().empty());
    EXPECT_EQ(0u, l.sim.countOf(ESC));
}

TEST(Framing, BrokenSequencesAreDropped) {
    Line l;
    // ESC and anything but '\' breaks the sequence; the byte after it is
    // taken as one outside a sequence (here an ENQ, which is answered)
    l.pc.send("\x1bP0#c\x1b\x05");
    EXPECT_EQ(0x64, l.pc.byte());
    // ESC 'P' inside a sequence starts it afresh
    l.pc.send("\x1bPgarbage\x1bP#v\x1b\\");
    EXPECT_EQ("#vDFSIM/1.00", l.pc.nextSeq());
    // status bytes inside a sequence are text
    l.pc.send("\x1bP" "\x05\x10" "\x1b\\");
    ASSERT_TRUE(l.sim.waitSequences(2, 2000ms));
    EXPECT_EQ("\x05\x10", l.sim.texts().back());
    EXPECT_EQ("", l.pc.drain());  // an unknown command in mode 0: no answer
    std::vector<std::string> t = l.sim.texts();
    EXPECT_EQ(std::vector<std::string>({"#v", "\x05\x10"}), t);
}

TEST(Modes, ErrorReportOnlyInModesTwoAndThree) {
    for (int mode : {0, 1, 2, 3}) {
        SCOPED_TRACE(mode);
        Line l;
        // the mode command is confirmed by ENQ, never by a report
        l.pc.command(std::to_string(mode) + "#e");
        EXPECT_EQ(0x64, l.pc.status(ENQ));
        EXPECT_EQ(mode, l.sim.sermMode());
        EXPECT_EQ("", l.pc.drain());

        std::vector<std::string> feed = l.pc.exchange("1#l", true, mode >= 2 ? 2000ms : 300ms);
        std::vector<std::string> query = l.pc.exchange("0#c", false);
        l.sim.failNext("#c", 7);
        std::vector<std::string> failedQuery = l.pc.exchange("0#c", false);
        l.sim.failNext("#l", 9);
        std::vector<std::string> failed = l.pc.exchange("1#l", true, mode >= 2 ? 2000ms : 300ms);
        if (mode >= 2) {
            EXPECT_EQ(std::vector<std::string>{"0#Z"}, feed);
            ASSERT_EQ(2u, query.size());
            EXPECT_EQ("0#Z", query[1]);
            EXPECT_EQ(std::vector<std::string>{"7#Z"}, failedQuery);  // in place of the reply
            EXPECT_EQ(std::vector<std::string>{"9#Z"}, failed);
        } else {
            EXPECT_TRUE(feed.empty());
            ASSERT_EQ(1u, query.size());
            EXPECT_EQ(0, query[0].rfind("#c", 0));
            // the PC waits for a reply sequence: the error number stands in its place
            EXPECT_EQ(std::vector<std::string>{"7#Z"}, failedQuery);
            EXPECT_TRUE(failed.empty());
            EXPECT_EQ(0x60, l.pc.status(ENQ));  // not executed
        }
    }
}

TEST(Modes, BadModeIsRefusedAndKeepsTheOldOne) {
    Line l;
    ASSERT_TRUE(l.setMode(3));
    l.pc.command("4#e");
    EXPECT_EQ(0x60, l.pc.status(ENQ));
    EXPECT_EQ("", l.pc.drain());
    EXPECT_EQ(3, l.sim.sermMode());
    std::vector<std::string> a = l.pc.exchange("#n", false);
    ASSERT_EQ(2u, a.size());
    EXPECT_EQ("#n03", a[0]);  // out of range
}

TEST(Replies, ShapesOfTheQueries) {
    Line l;
    ASSERT_TRUE(l.setMode(3));
    auto reply = [&](const std::string &cmd) {
        std::vector<std::string> a = l.pc.exchange(cmd, false);
        EXPECT_EQ(2u, a.size()) << cmd;
        if (a.size() == 2) {
            EXPECT_EQ("0#Z", a[1]) << cmd;
        }
        return a.empty() ? std::string() : a[0];
    };
    EXPECT_TRUE(std::regex_match(reply("0#c"), std::regex(R"(#c\d\d/\d\d/\d\d/\d\d/\d\d/\d\d)")));
    EXPECT_EQ("#vDFSIM/1.00", reply("#v"));
    EXPECT_EQ("#n00", reply("#n"));

    std::string info = reply("23#s");
    ASSERT_TRUE(checksumOk(info)) << info;
    info.resize(info.size() - 2);
    ASSERT_EQ(0, info.rfind("23#X", 0));
    std::string data = info.substr(4);
    EXPECT_EQ(26u, fieldCount(data)) << data;
    EXPECT_NE('/', data.back());  // no terminator after the last field
    EXPECT_NE(std::string::npos, data.find("/23.00/8.00/5.00/0.00/"));

    std::string summary = reply("24#s");
    EXPECT_TRUE(checksumOk(summary));
    EXPECT_EQ(0, summary.rfind("24#X", 0));

    // no fiscal record yet: the first read is the end record
    std::string end = reply("27#s");
    EXPECT_TRUE(checksumOk(end));
    EXPECT_EQ(0, end.rfind("25#X", 0)) << end;

    EXPECT_EQ("0#b", reply("1#bTowar1\rA/"));
    EXPECT_EQ("#g0/A", reply("$gTowar1\rA/"));

    // the positioning reads and commands without a reply get the report only
    EXPECT_EQ(std::vector<std::string>{"0#Z"}, l.pc.exchange("26#s0/", false));
    EXPECT_EQ(std::vector<std::string>{"0#Z"}, l.pc.exchange("25;26;1;1;0;0;0#s", false));
}

TEST(Faults, SilentAndSilentAfterCommands) {
    Line l;
    ASSERT_TRUE(l.setMode(3));
    l.sim.setSilent(true);
    l.pc.send(std::string(1, ENQ) + DLE + seq("#v"));
    EXPECT_EQ("", l.pc.drain(300ms));
    ASSERT_TRUE(l.sim.waitSequences(2, 1000ms));  // still recorded
    l.sim.setSilent(false);
    EXPECT_EQ(0x74, l.pc.status(DLE));

    l.sim.silentAfterCommands(1);
    EXPECT_EQ(2u, l.pc.exchange("#v", false).size());  // the last one still answered
    EXPECT_EQ(-1, l.pc.status(ENQ, 300ms));
    EXPECT_TRUE(l.pc.exchange("#v", false, 300ms).empty());
    l.sim.silentAfterCommands(-1);
    EXPECT_EQ(0x74, l.pc.status(DLE));
}

TEST(Faults, NoErrorReportAndScriptedAnswers) {
    Line l;
    ASSERT_TRUE(l.setMode(3));
    l.sim.setNoErrorReport(true);
    EXPECT_TRUE(l.pc.exchange("1#l", true, 300ms).empty());
    EXPECT_EQ(std::vector<std::string>{"#vDFSIM/1.00"}, l.pc.exchange("#v", false));
    l.sim.setNoErrorReport(false);

    l.sim.errorReportNext("#l", "1#X");
    EXPECT_EQ(std::vector<std::string>{"1#X"}, l.pc.exchange("1#l"));
    EXPECT_EQ(std::vector<std::string>{"0#Z"}, l.pc.exchange("1#l"));  // one-shot

    l.sim.failAlways("$l", 12);
    l.pc.exchange("0$h");
    EXPECT_EQ(std::vector<std::string>{"12#Z"}, l.pc.exchange("1;0$lTowar1\r1\rA/1.00/1.00/"));
    EXPECT_EQ(std::vector<std::string>{"12#Z"}, l.pc.exchange("1;0$lTowar1\r1\rA/1.00/1.00/"));
    l.sim.failAlways("$l", 0);
    EXPECT_EQ(std::vector<std::string>{"0#Z"}, l.pc.exchange("1;0$lTowar1\r1\rA/1.00/1.00/"));
    EXPECT_EQ(100, l.sim.model().receiptSum());
}

TEST(Faults, ReplyNextWithEachChecksumForm) {
    Line l;
    ASSERT_TRUE(l.setMode(3));
    struct Case {
        dfsim::ReplyChecksum chk;
        std::string sent;
    } cases[] = {
        {dfsim::ReplyChecksum::None, "1#cabc"},
        {dfsim::ReplyChecksum::Upper, dfsim::withChecksum("1#cabc")},
        {dfsim::ReplyChecksum::Lower, "1#cabcee"},
        {dfsim::ReplyChecksum::Wrong, ""},
    };
    ASSERT_EQ(0xEE, dfsim::checksum("1#cabc"));
    for (const Case &c : cases) {
        l.sim.replyNext("#c", "1#cabc", c.chk);
        std::vector<std::string> a = l.pc.exchange("0#c", false);
        ASSERT_EQ(2u, a.size());
        if (c.chk == dfsim::ReplyChecksum::Wrong) {
            ASSERT_EQ(8u, a[0].size());
            EXPECT_EQ("1#cabc", a[0].substr(0, 6));
            EXPECT_FALSE(checksumOk(a[0]));
        } else {
            EXPECT_EQ(c.sent, a[0]);
        }
        EXPECT_EQ("0#Z", a[1]);
    }
    // a command without a reply gets the scripted one before its report
    l.sim.replyNext("#l", "5#Q");
    EXPECT_EQ(std::vector<std::string>({"5#Q", "0#Z"}), l.pc.exchange("1#l"));

    l.sim.badChecksumAlways("#s", true);
    for (int i = 0; i < 2; ++i) {
        std::vector<std::string> a = l.pc.exchange("23#s", false);
        ASSERT_EQ(2u, a.size());
        EXPECT_FALSE(checksumOk(a[0]));
    }
    l.sim.badChecksumAlways("#s", false);
    EXPECT_TRUE(checksumOk(l.pc.exchange("23#s", false).at(0)));
}

TEST(Faults, RawBytesXonXoffAndGarbage) {
    Line l;
    l.sim.holdXoff();
    EXPECT_EQ(XOFF, l.pc.byte());
    l.sim.releaseXon();
    EXPECT_EQ(XON, l.pc.byte());
    l.sim.sendRaw("\x1bPbroken\x1b" "x\x74");
    EXPECT_EQ("\x1bPbroken\x1bx\x74", l.pc.drain());

    const std::string garbage = "\r12AB\xF0";
    l.sim.setGarbageBetween(garbage);
    l.pc.send(std::string(1, ENQ));
    EXPECT_EQ(garbage + "\x64", l.pc.drain());
    l.pc.command("3#e");
    l.pc.send(std::string(1, ENQ));
    EXPECT_EQ(garbage + "\x64", l.pc.drain());
    l.pc.command("#v", false);
    EXPECT_EQ(garbage + seq("#vDFSIM/1.00", false) + garbage + seq("0#Z", false), l.pc.drain());
    l.sim.setGarbageBetween("");
    EXPECT_EQ(0x74, l.pc.status(DLE));
}

TEST(Waits, ForSequencesAndBytes) {
    Line l;
    EXPECT_FALSE(l.sim.waitSequences(1, 50ms));
    EXPECT_FALSE(l.sim.waitBytes(1, 50ms));
    l.pc.send("\x07");
    EXPECT_TRUE(l.sim.waitBytes(1, 2000ms));
    l.pc.command("1#l");
    EXPECT_TRUE(l.sim.waitSequences(1, 2000ms));
    EXPECT_EQ(1u, l.sim.countOf(0x07));
}

// A printer that runs for days keeps only the newest part of its record and
// of its paper; its waits still count everything since the last clear.
TEST(Waits, ARecordLimitKeepsTheNewestAndTheWaitsCountAll) {
    dfsim::Options o;
    o.recordLimit = 256;  // at least 256 bytes and 8 sequences, at most twice as many
    Line l(o);
    std::string sent;
    for (int i = 0; i < 80; ++i) {
        const std::string s = seq("9#x" + std::to_string(100 + i));
        sent += s;
        l.pc.send(s);
    }
    ASSERT_TRUE(l.sim.waitSequences(80, 5000ms)) << "the waits count what the limit dropped";
    ASSERT_TRUE(l.sim.waitBytes(sent.size(), 2000ms));
    const std::string got = l.sim.received();
    EXPECT_GE(got.size(), 256u);
    EXPECT_LT(got.size(), 512u);
    EXPECT_EQ(sent.substr(sent.size() - got.size()), got) << "the newest bytes, in order";
    const std::vector<std::string> texts = l.sim.texts();
    EXPECT_GE(texts.size(), 8u);
    EXPECT_LT(texts.size(), 16u);
    EXPECT_EQ("9#x179", texts.back());
    EXPECT_EQ(l.sim.countOf(0x1b), static_cast<size_t>(std::count(got.begin(), got.end(), '\x1b')));
    l.sim.clearRecord();
    EXPECT_FALSE(l.sim.waitSequences(1, 50ms)) << "a clear starts the count again";
}

TEST(Paper, ALimitKeepsTheNewestWholeLines) {
    for (size_t limit : {size_t(0), size_t(100)}) {
        dfsim::Paper paper("", limit);
        std::string all;
        for (int i = 0; i < 30; ++i) {
            std::vector<std::string> doc = {"dokument " + std::to_string(i), "linia", ""};
            paper.print(doc);
            for (const std::string &line : doc) all += line + "\n";
        }
        const std::string &kept = paper.text();
        if (limit == 0) {
            EXPECT_EQ(all, kept);
            continue;
        }
        EXPECT_GE(kept.size(), limit);
        EXPECT_LT(kept.size(), 2 * limit);
        EXPECT_EQ(all.substr(all.size() - kept.size()), kept);
        EXPECT_EQ('\n', all[all.size() - kept.size() - 1]) << "it starts at a line's start";
    }
}

TEST(Pacing, PacedAnswersArriveWhole) {
    dfsim::Options opt;
    opt.baud = 38400;
    Line l(opt);
    ASSERT_TRUE(l.setMode(3));
    std::vector<std::string> a = l.pc.exchange("23#s", false);
    ASSERT_EQ(2u, a.size());
    EXPECT_TRUE(checksumOk(a[0]));
    EXPECT_EQ("0#Z", a[1]);
}

// In runs, a short answer is written when its last character is due: none
// of it comes before the line time of its seven characters (six character
// times after the first), and it comes whole.
TEST(Pacing, AnswerInARunComesNoEarlierThanItsLastCharacterIsDue) {
    dfsim::Options opt;
    opt.baud = 2400;  // 4.17 ms a character
    opt.paceInRuns = true;
    Line l(opt);
    ASSERT_TRUE(l.setMode(3));
    const auto sixChars = std::chrono::nanoseconds(6 * 10000000000LL / opt.baud);
    const auto sent = std::chrono::steady_clock::now();
    l.pc.command("0#t");
    const int first = l.pc.byte();
    const auto firstAt = std::chrono::steady_clock::now();
    EXPECT_EQ(0x1B, first);
    EXPECT_GE(firstAt - sent, sixChars) << "the run left before its last character was due";
    std::string rest;
    for (int i = 0; i < 6; ++i) rest += static_cast<char>(l.pc.byte());
    EXPECT_EQ("P0#Z\x1b\\", rest);
}

// With paced input a command written in one go is taken one character at a
// time: each recorded a character time after the one before, and its answer
// not begun before the last of them has come.
TEST(Pacing, PacedInputIsTakenACharacterTimeApart) {
    dfsim::Options opt;
    opt.baud = 2400;  // 4.17 ms a character
    opt.paceInput = true;
    Line l(opt);
    ASSERT_TRUE(l.setMode(3));
    l.sim.clearRecord();
    const std::string cmd = dfsim::frame(dfsim::withChecksum("0#t"));  // 9 characters
    const auto charTime = std::chrono::nanoseconds(10000000000LL / opt.baud);
    const auto sent = std::chrono::steady_clock::now();
    l.pc.send(cmd);
    EXPECT_EQ(0x1B, l.pc.byte());
    EXPECT_GE(std::chrono::steady_clock::now() - sent, charTime * (cmd.size() - 1))
        << "the answer began before the command had come";
    std::vector<dfsim::RxByte> times = l.sim.receivedWithTimes();
    ASSERT_EQ(cmd.size(), times.size());
    for (size_t i = 1; i < times.size(); ++i) EXPECT_EQ(charTime, times[i].at - times[i - 1].at) << i;
}

TEST(PrintSpeed, BusyPrinterHoldsTheLineAndKeepsOrder) {
    dfsim::Options opt;
    opt.printLinesPerSecond = 40;
    Line l(opt);
    ASSERT_TRUE(l.setMode(3));
    // the receipt header prints several lines; a long display command right
    // after it fills the input buffer while the printer is busy
    l.pc.command("0$h");
    l.pc.command(" 2$d" + std::string(300, 'x'), false);
    l.pc.command("#v", false);
    std::string got;
    bool xoff = false, xon = false;
    for (int c; (c = l.pc.byte(3000ms)) >= 0;) {
        if (c == XOFF) xoff = true;
        if (c == XON && xoff) xon = true;
        got += static_cast<char>(c);
        if (got.find("DFSIM/1.00") != std::string::npos && got.size() > 4 &&
            got.compare(got.size() - 2, 2, "\x1b\\") == 0 && sequencesIn(got).size() == 4)
            break;
    }
    EXPECT_TRUE(xoff);
    EXPECT_TRUE(xon);
    EXPECT_LT(got.find(XOFF), got.find(XON));
    EXPECT_EQ(std::vector<std::string>({"0#Z", "0#Z", "#vDFSIM/1.00", "0#Z"}), sequencesIn(got));
    EXPECT_EQ(std::string(300, 'x'), l.sim.display());
}

TEST(PrintSpeed, PcThatStopsAtXoffGetsXonWhenThePrintingEnds) {
    dfsim::Options opt;
    opt.printLinesPerSecond = 10;
    Line l(opt);
    ASSERT_TRUE(l.setMode(3));
    l.pc.command("0$h");
    // A PC that honours XOFF, one byte at a time: the command is still
    // incomplete when the printer is done printing, and XON must come anyway.
    const std::string longCmd = seq(" 2$d" + std::string(300, 'y'), false);
    bool held = false, released = false;
    std::string answers;
    auto take = [&](Ms wait) {
        for (int b; (b = l.pc.byte(held ? 3000ms : wait)) >= 0;) {
            if (b == XOFF) {
                held = true;
            } else if (b == XON) {
                held = false;
                released = true;
            } else {
                answers += static_cast<char>(b);
            }
            if (!held && b == XON) break;
        }
    };
    for (char c : longCmd) {
        l.pc.send(std::string(1, c));
        take(1ms);
        if (held) break;  // XON never came
    }
    for (int i = 0; i < 20 && !held && sequencesIn(answers).size() < 2; ++i) take(100ms);
    EXPECT_TRUE(released);
    EXPECT_FALSE(held);
    EXPECT_EQ(std::vector<std::string>({"0#Z", "0#Z"}), sequencesIn(answers));
    EXPECT_EQ(std::string(300, 'y'), l.sim.display());
}

TEST(PrintSpeed, EnqAfterAWaitingCommandIsAnsweredAfterIt) {
    dfsim::Options opt;
    opt.printLinesPerSecond = 40;
    Line l(opt);  // mode 0: confirmed by ENQ
    l.pc.command("0$h");
    l.pc.command("1;0$lTowar1\r1\rA/1.00/1.00/");
    // the line waits for the header's printing; its ENQ waits with it
    EXPECT_EQ(0x66, l.pc.status(ENQ, 3000ms));
    EXPECT_EQ(100, l.sim.model().receiptSum());
    // a DLE is answered at once, busy or not
    l.pc.command("1;0$lTowar2\r1\rA/1.00/1.00/");
    EXPECT_EQ(0x74, l.pc.status(DLE, 3000ms));
}

TEST(Lifecycle, StoppedPrinterIsSilentAndRestarts) {
    Line l;
    l.sim.stop();
    l.pc.send(std::string(1, ENQ));
    EXPECT_EQ(-1, l.pc.byte(200ms));
    l.sim.start();
    EXPECT_EQ(0x64, l.pc.byte(2000ms));  // the waiting ENQ is read now
}

TEST(Lifecycle, SlaveRawBeforeThePcOpensIt) {
    dfsim::Simulator sim;
    sim.start();
    sim.sendRaw("\r\n\x11\x13\x7f");
    std::this_thread::sleep_for(100ms);
    Pc pc(sim.device());
    // no echo came back to the printer, no translation on the way out
    EXPECT_EQ("\r\n\x11\x13\x7f", pc.drain());
    EXPECT_EQ("", sim.received());
}
