// The printer link against the simulated printer over a real pty: opening,
// the command exchange in each error-handling mode, the on-line wait, the
// dispatcher and the traffic log. What waits out timeouts and polls runs on
// the library's sim: line with the virtual clock (VirtualLink), where those
// waits take no real time; a silent printer is met on the pty as well.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "df_lib.h"
#include "sim.h"
#include "program.h"
#include "serial_internal.h"
#include "support.h"
#include "virtual_sim.h"

using namespace std::chrono_literals;
using dfsim::frame;
using dfsim::withChecksum;
using dftest::SimTest;
using dftest::StdCapture;

namespace {

const std::string ESC = "\x1b";
const std::string ENQ = "\x05";
const std::string DLE = "\x10";

// Lets stray bytes arrive before a test looks for their absence.
void settle() { std::this_thread::sleep_for(150ms); }

class Link : public SimTest {};
class VirtualLink : public dftest::VirtualSimTest {};

TEST_F(Link, InitOnTheLineByteForByte) {
    ASSERT_EQ(0, DfInit(1, 9600, nullptr));
    EXPECT_EQ(DLE + frame("3#e8A") + ENQ + ENQ, sim->received());
    EXPECT_EQ(3, gDF.SERM_mode);
    EXPECT_EQ(5, gDF.Timeout);
    EXPECT_EQ(20, gDF.OffLineTimeOut);
    EXPECT_EQ(3, sim->sermMode());
}

TEST_F(Link, InitEndsAReceiptLeftOpen) {
    sim->setEnqStatus(0x66);
    ASSERT_EQ(0, DfInit(1, 9600, nullptr));
    EXPECT_EQ(DLE + frame("3#e8A") + ENQ + ENQ + frame(withChecksum("0;0$eINI\r0/0/")),
              sim->received());
}

TEST_F(Link, InitRefusalsPutNothingOnTheLine) {
    struct Case {
        int port;
        word4 baud;
    } cases[] = {{5, 9600}, {0, 9600}, {1, 14400}, {1, 9600 + 65536}};
    for (const auto &c : cases) {
        EXPECT_EQ(-1, DfInit((byte)c.port, c.baud, nullptr)) << c.port << " " << c.baud;
    }
    ASSERT_EQ(0, DfInit(1, 9600, nullptr));
    sim->clearRecord();
    StdCapture cap;
    EXPECT_EQ(-1, DfInit(1, 9600, nullptr));
    settle();
    EXPECT_EQ("", sim->received());
    EXPECT_NE(std::string::npos, cap.err().find("Error: Port already open !"));
}

TEST_F(Link, CloseWithoutOpenIsFine) {
    EXPECT_EQ(0, DfClose());
    EXPECT_EQ(0, DfClose());
}

TEST_F(Link, ModeCommandConfirmedByEnq) {
    ASSERT_EQ(0, openLink());
    // in any mode the mode command itself is confirmed by ENQ
    EXPECT_EQ(0, DfSendSeq("3#e", DF_SEQ_CHK | DF_SEQ_ENQ));
    EXPECT_EQ(frame("3#e8A") + ENQ, sim->received());

    sim->clearRecord();
    sim->setEnqStatus(0x60);
    StdCapture cap;
    EXPECT_EQ(-1, DfSendSeq("3#e", DF_SEQ_CHK | DF_SEQ_ENQ));
    EXPECT_EQ(1, gDF.LastSeqErr);
    EXPECT_NE(std::string::npos, cap.err().find("Error: seq execution failed\n"));
}

TEST_F(Link, FramingWithAndWithoutChecksum) {
    ASSERT_EQ(0, openLink());
    ASSERT_EQ(0, df_LBSERM(0));  // confirmed by ENQ: the line shows only what we send
    sim->clearRecord();
    EXPECT_EQ(0, DfSendSeq("3#e", 0));
    EXPECT_EQ(frame("3#e") + ENQ, sim->received());
    sim->clearRecord();
    DfSendSeq("", DF_SEQ_CHK);  // the printer refuses an empty command; the framing is what counts
    EXPECT_EQ(frame("FF") + ENQ, sim->received());
}

TEST_F(Link, SermRangeAndModeZero) {
    ASSERT_EQ(0, openLink());
    EXPECT_EQ(DF_ERR_PARAM_RANGE, df_LBSERM(4));
    EXPECT_EQ(3, gDF.SERM_mode);
    settle();
    EXPECT_EQ("", sim->received());
    EXPECT_EQ(0, df_LBSERM(0));
    EXPECT_EQ(frame(withChecksum("0#e")) + ENQ, sim->received());
    sim->clearRecord();
    EXPECT_EQ(0, DfSendSeq("#r", DF_SEQ_CHK));  // from now on: confirmed by ENQ, no error report
    EXPECT_EQ(frame(withChecksum("#r")) + ENQ, sim->received());
}

TEST_F(Link, ModeThreeReplyAndErrorReport) {
    ASSERT_EQ(0, openLink());
    sim->replyNext("#c", "1;2;3#cabc/def/");
    StdCapture cap;
    EXPECT_EQ(0, DfSendSeq("0#c", DF_SEQ_REPLY));
    EXPECT_EQ(3, gDF.ParmStack[0]);
    EXPECT_EQ('#', gDF.SeqId[0]);
    EXPECT_EQ('c', gDF.SeqId[1]);
    ASSERT_EQ(3, gDF.NrOfDataParms);
    EXPECT_STREQ("abc", (const char *)gDF.SeqData);
    EXPECT_STREQ("def", (const char *)gDF.SeqData + gDF.DataParmsOffs[0]);
    EXPECT_EQ(0, gDF.LastSeqErr);
    EXPECT_EQ(0, gDF.LastSeqErrNo);
    // the trace of a complete exchange, in order
    std::string err = cap.err();
    const char *order[] = {"Seq sent: -->0#c<--\n", "Waiting for seq back\n", " new seq \n",
                           " end seq \n", "ret_seq: -->1;2;3#cabc/def/\x1b<--\n",
                           "Waiting for serm seq...\n", "serm_seq: -->0#Z\x1b<--\n"};
    size_t at = 0;
    for (const char *line : order) {
        size_t found = err.find(line, at);
        ASSERT_NE(std::string::npos, found) << line << "\nin:\n" << err;
        at = found + 1;
    }
}

TEST_F(Link, ModeThreeErrorInPlaceOfTheReply) {
    ASSERT_EQ(0, openLink());
    sim->failNext("#c", 7);
    StdCapture cap;
    EXPECT_EQ(-10, DfSendSeq("0#c", DF_SEQ_REPLY));
    EXPECT_EQ(7, df_GetLastError());
    EXPECT_EQ(std::string::npos, cap.err().find("Waiting for serm seq"));
}

TEST_F(Link, ModeThreeWrongIdentifierInPlaceOfTheErrorReport) {
    ASSERT_EQ(0, openLink());
    sim->errorReportNext("#c", "1#X");
    EXPECT_EQ(-1, DfSendSeq("0#c", DF_SEQ_REPLY));
}

TEST_F(Link, ModeThreeErrorReportNumber) {
    ASSERT_EQ(0, openLink());
    sim->failNext("#r", 12);
    EXPECT_EQ(-10, DfSendSeq("#r", DF_SEQ_CHK));
    EXPECT_EQ(12, gDF.LastSeqErr);
    EXPECT_EQ(12, gDF.LastSeqErrNo);
    EXPECT_EQ(12, df_GetLastError());
    // flags 0 in mode 3 still wait for the error report
    StdCapture cap;
    EXPECT_EQ(0, DfSendSeq("#r", 0));
    EXPECT_NE(std::string::npos, cap.err().find("Waiting for serm seq...\n"));
    EXPECT_EQ(0, df_GetLastError());
}

TEST_F(Link, ModeOneErrorReportIsAnOrdinaryReply) {
    ASSERT_EQ(0, openLink());
    ASSERT_EQ(0, df_LBSERM(1));
    sim->replyNext("#c", "7#Z");
    sim->clearRecord();
    EXPECT_EQ(0, DfSendSeq("0#c", DF_SEQ_REPLY));
    EXPECT_EQ('Z', gDF.SeqId[1]);
    EXPECT_EQ(7, gDF.ParmStack[1]);
    EXPECT_EQ(frame("0#c") + ENQ, sim->received());
}

TEST_F(Link, ReplyChecksumEitherCaseWrongOrShort) {
    ASSERT_EQ(0, openLink());
    struct Case {
        dfsim::ReplyChecksum chk;
        int result;
    } cases[] = {{dfsim::ReplyChecksum::Upper, 0},
                 {dfsim::ReplyChecksum::Lower, 0},
                 {dfsim::ReplyChecksum::Wrong, -1}};
    for (const auto &c : cases) {
        sim->replyNext("#s", "1#cabc", c.chk);
        StdCapture cap;
        int r = DfSendSeq("23#s", DF_SEQ_REPLY | DF_SEQ_REPLY_CHK);
        EXPECT_EQ(c.result, r);
        if (r == 0) {
            EXPECT_EQ(1, gDF.NrOfDataParms);
            EXPECT_STREQ("abc", (const char *)gDF.SeqData);  // the digits are gone
        } else {
            EXPECT_NE(std::string::npos, cap.err().find("Error: ret_seq: checksum\n"));
        }
    }
    // the error report that followed the refused reply was taken with it: the
    // next command gets its own answers
    sim->replyNext("#c", "#c1/2/3/4/5");
    EXPECT_EQ(0, DfSendSeq("0#c", DF_SEQ_REPLY));
    EXPECT_EQ('c', gDF.SeqId[1]);
    // a reply too short to carry a checksum cannot match
    sim->replyNext("#s", "1");
    EXPECT_EQ(-1, DfSendSeq("23#s", DF_SEQ_REPLY | DF_SEQ_REPLY_CHK));
}

TEST_F(Link, ErrorReportInPlaceOfAChecksummedReply) {
    ASSERT_EQ(0, openLink());
    sim->failNext("#s", 8);  // "8#Z" comes in place of the reply, without a checksum
    EXPECT_EQ(-10, DfSendSeq("23#s", DF_SEQ_REPLY | DF_SEQ_REPLY_CHK));
    EXPECT_EQ(8, df_GetLastError());
}

TEST_F(Link, ReplyChecksumFlagAloneChangesNothing) {
    ASSERT_EQ(0, openLink());
    EXPECT_EQ(0, DfSendSeq("#r", DF_SEQ_CHK | DF_SEQ_REPLY_CHK));
    EXPECT_EQ(frame(withChecksum("#r")), sim->received());
}

TEST_F(Link, SilentPrinterEndsOfflineInBoundedTime) {
    ASSERT_EQ(0, openLink());
    quickTimeouts(1, 2);
    sim->setSilent(true);
    StdCapture cap;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(-1, DfSendSeq("#r", DF_SEQ_CHK));
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, 20s);  // a hang guard, not a speed test
    std::string out = cap.out();
    EXPECT_NE(std::string::npos, out.find("Make printer online,   2 seconds left\n"));
    EXPECT_NE(std::string::npos, out.find("Make printer online,   1 seconds left\n"));
    EXPECT_NE(std::string::npos, out.find("Printer is offline\n"));
    EXPECT_NE(std::string::npos, cap.err().find("Error: serm_seq: ?\n"));
}

TEST_F(VirtualLink, SilentPrinterQueriesGiveUp) {
    ASSERT_EQ(0, openLink());
    quickTimeouts(1, 1);
    sim->setSilent(true);
    StdCapture cap;
    EXPECT_EQ(0xFF, df_ENQ());
    EXPECT_EQ(0, df_DLE());  // no status byte at all
    EXPECT_EQ(-1, DfSendSeq("0#c", DF_SEQ_REPLY));
    EXPECT_NE(std::string::npos, cap.err().find("Error: ret_seq ?\n"));
}

TEST_F(VirtualLink, OnLineAfterThreePollsCountdownThenCommandsRun) {
    sim->queueDleAnswers({0x70, 0x70, 0x70});
    StdCapture cap;
    ASSERT_EQ(0, DfInit(1, 9600, nullptr));
    std::string out = cap.out();
    EXPECT_NE(std::string::npos, out.find("Make printer online,  20 seconds left\n"
                                          "Make printer online,  19 seconds left\n"
                                          "Make printer online,  18 seconds left\n"));
    EXPECT_EQ(std::string::npos, out.find("17 seconds left"));
    EXPECT_EQ(4u, sim->countOf(0x10));
    EXPECT_EQ(3, sim->sermMode());
}

TEST_F(VirtualLink, OnLineWaitStatusBits) {
    ASSERT_EQ(0, SerInit(1, 9600));
    gDF.Timeout = 1;
    struct Case {
        std::vector<uint8_t> answers;
        int polls;
        int result;
        int paperLines;
        bool malfunction;
        int countdownLines;
    } cases[] = {
        {{0x75}, 5, 0, 0, false, 0},        // on line and malfunction: on line wins
        {{0x71}, 5, -1, 0, true, 0},        // malfunction ends the wait at once
        {{0x72, 0x72, 0x72}, 3, -1, 3, false, 3},  // out of paper: reported, the wait goes on
        {{}, 0, -1, 0, false, 0},           // no polls: nothing sent
    };
    for (const auto &c : cases) {
        sim->clearRecord();
        sim->queueDleAnswers(c.answers);
        StdCapture cap;
        EXPECT_EQ(c.result, DfWaitForOnLine(c.polls));
        std::string err = cap.err(), out = cap.out();
        int paper = 0;
        for (size_t p = err.find("out of paper\n"); p != std::string::npos; p = err.find("out of paper\n", p + 1)) ++paper;
        EXPECT_EQ(c.paperLines, paper);
        EXPECT_EQ(c.malfunction, err.find("Error: printer malfunction\n") != std::string::npos);
        int lines = 0;
        for (size_t p = out.find("Make printer online"); p != std::string::npos; p = out.find("Make printer online", p + 1)) ++lines;
        EXPECT_EQ(c.countdownLines, lines);
        EXPECT_EQ(c.polls == 0 ? 0u : c.answers.size(), sim->countOf(0x10));
    }
}

TEST_F(VirtualLink, ZeroOffLineTimeoutEndsAtOnce) {
    ASSERT_EQ(0, openLink());
    quickTimeouts(1, 0);
    sim->setSilent(true);
    StdCapture cap;
    EXPECT_EQ(-1, DfSendSeq("#r", DF_SEQ_CHK));
    EXPECT_NE(std::string::npos, cap.out().find("Printer is offline\n"));
    EXPECT_EQ(std::string::npos, cap.out().find("Make printer online"));
}

TEST_F(VirtualLink, XoffHoldsTheSequenceUntilXon) {
    ASSERT_EQ(0, openLink());
    quickTimeouts(1, 5);
    sim->holdXoff();
    DfSimIdle(100ms);
    dfsim::Simulator *printer = sim.get();
    printer->after(1500ms, [printer] { printer->releaseXon(); });
    StdCapture cap;
    EXPECT_EQ(0, DfSendSeq("#r", DF_SEQ_CHK));
    // while held, only DLE (which passes the hold) went out before the sequence
    std::string rx = sim->received();
    size_t seq = rx.find(ESC + "P");
    ASSERT_NE(std::string::npos, seq);
    EXPECT_EQ(std::string(seq, '\x10'), rx.substr(0, seq));
    EXPECT_GE(seq, 1u);
}

// ---- the dispatcher, fed by the simulator's raw bytes ----

class Dispatch : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        ASSERT_EQ(0, SerInit(1, 9600));
        gDF.Timeout = 1;
        gDF.OffLineTimeOut = 0;
    }
};

TEST_F(Dispatch, TellsStatusBytesFromSequences) {
    struct Case {
        std::string input;
        int result;
        std::string stored;  // the buffer up to BufEndOffs, for result 3
        byte dle, enq;
    } cases[] = {
        {ESC + "P" + ESC + "\\", 3, ESC, 0, 0},
        {ESC + "p", 1, "", 0x70, 0},
        {ESC + ESC + "Pab" + ESC + "\\", 3, "ab" + ESC, 0, 0},
        {ESC + "Pat" + ESC + "\\", 3, "at" + ESC, 0, 0},  // 'a' and 't' are text inside a sequence
        {"\r09AZ\x78\xFF" "a", 2, "", 0, 0x61},           // dropped, then an ENQ status byte
        {"\x77", 1, "", 0x77, 0},
        {ESC + "Pxy" + ESC + "Q" + ESC + "Pok" + ESC + "\\", 3, "ok" + ESC, 0, 0},  // broken, then a new one
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.input);
        gDF.dle = gDF.enq = 0;
        SerClrInBuf();
        sim->sendRaw(c.input);
        EXPECT_EQ(c.result, DFDISPATCH(gDF.RcvBuf));
        if (c.result == 3) {
            EXPECT_EQ(c.stored.size(), gDF.BufEndOffs);
            EXPECT_EQ(c.stored, std::string((const char *)gDF.RcvBuf, gDF.BufEndOffs));
            EXPECT_EQ(0, gDF.RcvBuf[gDF.BufEndOffs]);
        }
        EXPECT_EQ(c.dle, gDF.dle);
        EXPECT_EQ(c.enq, gDF.enq);
    }
}

// A long sequence comes at a line's pace, as from a real printer: an unpaced
// pty would hand the receive ring more than it holds at once.
class PacedDispatch : public Dispatch {
protected:
    PacedDispatch() { simOptions.baud = 38400; }
};

TEST_F(PacedDispatch, OverlongSequenceIsDroppedWithoutOverflow) {
    byte buf[DF_RCVBUF_SIZE + 16];
    memset(buf, 0x5A, sizeof buf);
    StdCapture cap;
    sim->sendRaw(ESC + "P" + std::string(700, 'x') + ESC + "\\" + ESC + "Pok" + ESC + "\\");
    EXPECT_EQ(3, DFDISPATCH(buf));
    EXPECT_EQ("ok" + ESC, std::string((const char *)buf, gDF.BufEndOffs));
    for (int i = DF_RCVBUF_SIZE; i < DF_RCVBUF_SIZE + 16; ++i) EXPECT_EQ(0x5A, buf[i]);
    EXPECT_NE(std::string::npos, cap.err().find(" seq err \n"));
    // the longest sequence that fits is kept whole
    sim->sendRaw(ESC + "P" + std::string(510, 'y') + ESC + "\\");
    EXPECT_EQ(3, DFDISPATCH(buf));
    EXPECT_EQ(511, gDF.BufEndOffs);
}

class VirtualDispatch : public dftest::VirtualSimTest {
protected:
    void SetUp() override {
        VirtualSimTest::SetUp();
        ASSERT_EQ(0, SerInit(1, 9600));
        gDF.Timeout = 1;
        gDF.OffLineTimeOut = 0;
    }
};

TEST_F(VirtualDispatch, SilenceEndsTheCall) {
    StdCapture cap;
    EXPECT_EQ(-1, DFDISPATCH(gDF.RcvBuf));
    EXPECT_NE(std::string::npos, cap.err().find("Error: Timeout while receiving...\n"));
}

// On the virtual clock the stray bytes are in when the library looks, however
// busy the machine is.
TEST_F(VirtualDispatch, EnqQueryAsksAgainAfterAStrayStatusByte) {
    sim->sendRaw("\x74");  // an unasked DLE status byte arrives first
    DfSimIdle(100ms);
    EXPECT_EQ(0x64, df_ENQ());
    EXPECT_EQ(2u, sim->countOf(0x05));
    DfSimIdle(100ms);  // the answer to the second ENQ
    SerClrInBuf();
    // a sequence caught while waiting is kept and flagged
    sim->clearRecord();
    sim->sendRaw(frame("9#Q"));
    DfSimIdle(100ms);
    StdCapture cap;
    EXPECT_EQ(0x64, df_ENQ());
    EXPECT_EQ(1, gDF.SeqInBuf);
    EXPECT_NE(std::string::npos, cap.err().find("SeqInBuf: -->9#Q\x1b<--\n"));
    EXPECT_EQ(1u, sim->countOf(0x05));
}

// ---- who reads the line, and when the trace is out ----

// The caller reads the answer itself while it waits and the receive thread
// reads at other times; a readiness one of them has used up must not look
// like a device that has gone to the other. The printer is the dfsim
// program: an answer from another process meets both readers awake. Both
// ways of watching the device: epoll with exclusive wake-ups, and poll.
class LinkAgainstTheProgram : public ::testing::TestWithParam<bool> {
protected:
    void TearDown() override { SerWatchWithPoll(0); }
};

TEST_P(LinkAgainstTheProgram, BackToBackExchangesKeepTheLine) {
    SerWatchWithPoll(GetParam());
    dftest::ChildProgram printer(DFSIM_BIN, {});
    std::string device = printer.line();
    ASSERT_EQ(0u, device.rfind("/dev/", 0)) << device;
    ASSERT_EQ(0, SerSetDevice(1, device.c_str()));
    StdCapture cap;
    ASSERT_EQ(0, DfInit(1, 9600, nullptr));
    gDF.Timeout = 1;
    gDF.OffLineTimeOut = 1;
    const int exchanges = 3000;
    int done = 0;
    // a line taken for gone ends it at once
    while (done < exchanges && df_LBCSHSTS(0) == 0 && !SerPortFailed()) ++done;
    DfClose();
    SerSetDevice(1, nullptr);
    EXPECT_EQ(exchanges, done);
    std::string err = cap.err();
    EXPECT_EQ(std::string::npos, err.find("Error")) << err.substr(0, 2000);
    EXPECT_EQ(std::string::npos, err.find("reopened"));
}

INSTANTIATE_TEST_SUITE_P(Watch, LinkAgainstTheProgram, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "Poll" : "Epoll"; });

// The trace lines of a call are written together, but never held while the
// library waits: what it waits for is on the screen during the wait.
TEST_F(Link, TraceIsOutWhileTheCallWaits) {
    ASSERT_EQ(0, openLink());
    quickTimeouts(1, 1);
    sim->setSilent(true);
    StdCapture cap;
    std::atomic<bool> done{false};
    std::thread call([&] {
        DfSendSeq("0#t", DF_SEQ_CHK);
        done = true;
    });
    bool seenDuringWait = false;
    for (int i = 0; i < 400 && !done && !seenDuringWait; ++i) {
        seenDuringWait = cap.err().find("Waiting for serm seq...\n") != std::string::npos && !done;
        std::this_thread::sleep_for(5ms);
    }
    call.join();
    EXPECT_TRUE(seenDuringWait) << cap.err();
    EXPECT_NE(std::string::npos, cap.err().find("Seq sent: -->0#t<--\nWaiting for serm seq...\n"));
}

// ---- the traffic log ----

TEST_F(Link, TrafficLogByteForByte) {
    std::string path = tmp.file("traffic.txt");
    ASSERT_EQ(0, DfInit(1, 9600, path.c_str()));
    ASSERT_EQ(0, DfClose());
    std::string expected = "--------- LOG START ----------------------------\n";
    expected += "\x10";                                   // DLE sent (sent is the direction at start)
    expected += "\n>> t";                                 // 0x74
    expected += "\n<< " + frame("3#e8A") + "\x05";        // the mode and the ENQ
    expected += "\n>> d";                                 // 0x64
    expected += "\n<< \x05";
    expected += "\n>> d";
    expected += "\n---------- LOG END -----------------------------\n";
    EXPECT_EQ(expected, dftest::readFile(path));
}

TEST_F(Link, TrafficLogWritesCarriageReturnAsUnderscore) {
    std::string path = tmp.file("traffic.txt");
    ASSERT_EQ(0, openLink("traffic.txt"));
    df_LBTREXIT(0, 0, "INI", "0", "0");  // refused or not, its text is in the log
    ASSERT_EQ(0, DfClose());
    std::string log = dftest::readFile(tmp.file("traffic.txt"));
    EXPECT_NE(std::string::npos, log.find("0;0$eINI_0/0/"));
    EXPECT_EQ(std::string::npos, log.find('\r'));
}

}  // namespace
