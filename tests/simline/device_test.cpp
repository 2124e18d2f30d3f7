// The "sim:" device: the simulated printer inside the library, with no
// device and no pty. Receipts through the plain API and through handles on
// either clock, the paper and state files, the options it takes and those
// it refuses, and that a refused open leaves nothing behind.
#include <dirent.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "df_lib.h"
#include "line_sim.h"
#include "model.h"
#include "serial_internal.h"
#include "support.h"
#include "virtual_sim.h"

using dftest::StdCapture;
using dftest::TempDir;

namespace {

int entries(const char *dir) {
    DIR *d = opendir(dir);
    if (!d) return -1;
    int n = 0;
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

int openDescriptors() { return entries("/proc/self/fd"); }
int threads() { return entries("/proc/self/task"); }

size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// Options after "sim:" for a clock: "" (the real one, the default) or "clock=virtual".
std::string device(const std::string &aClock, const std::string &aMore) {
    std::string opts = aClock;
    if (!aMore.empty()) opts += (opts.empty() ? "" : ",") + aMore;
    return "sim:" + opts;
}

class SimDevice : public ::testing::TestWithParam<std::string> {
protected:
    void TearDown() override {
        DfClose();
        SerSetDevice(1, nullptr);
    }
    std::string dev(const std::string &aMore = "") const { return device(GetParam(), aMore); }
    TempDir tmp;
};

// A receipt of two lines paid in cash with change, with the plain API.
void plainReceipt() {
    EXPECT_EQ(0, df_LBTRSHDR(0));
    EXPECT_EQ(0, df_LBTRSLN(1, 0, "Chleb", "1", 'A', "4.50", "4.50", ""));
    EXPECT_EQ(0, df_LBTRSLN(2, 0, "Maslo", "2", 'B', "3.00", "6.00", ""));
    EXPECT_EQ(0, df_LBTREXIT(1, 0, "", "20.00", "10.50"));
}

TEST_P(SimDevice, ReceiptThroughThePlainApiGoesOnThePaperFile) {
    const std::string paper = tmp.file("paper.txt");
    ASSERT_EQ(0, SerSetDevice(1, dev("paper=" + paper).c_str()));
    StdCapture cap;
    ASSERT_EQ(0, DfInit(1, 9600, nullptr));
    EXPECT_EQ(3, gDF.SERM_mode);
    plainReceipt();
    dfsim::Simulator *printer = DfSimPrinter();
    ASSERT_NE(nullptr, printer);
    EXPECT_EQ(450, printer->model().dayTotal('A'));
    EXPECT_EQ(600, printer->model().dayTotal('B'));
    EXPECT_EQ(1050, printer->model().drawer());
    EXPECT_EQ(3, printer->sermMode());
    EXPECT_EQ(0, DfClose());
    cap.stop();
    EXPECT_EQ(nullptr, DfSimPrinter()) << "closing the port ends its printer";
    std::string roll = dftest::readFile(paper);
    for (const char *text : {"PARAGON FISKALNY", "Chleb", "Maslo", "SUMA PLN", "10.50", "GOTOWKA", "20.00",
                             "RESZTA", "9.50"})
        EXPECT_NE(std::string::npos, roll.find(text)) << text << "\nin:\n" << roll;
    EXPECT_EQ(std::string::npos, cap.err().find("Error")) << cap.err();
}

// Two handles in two threads at once, each on a printer of its own.
TEST_P(SimDevice, ReceiptsThroughTwoHandlesAtOnceEachOnItsOwnPrinter) {
    const std::string paper[2] = {tmp.file("one.txt"), tmp.file("two.txt")};
    const char *item[2] = {"Chleb", "Woda"};
    int failures[2] = {0, 0};
    std::vector<std::thread> tills;
    StdCapture quiet;
    for (int i = 0; i < 2; ++i) {
        tills.emplace_back([&, i] {
            DfPrinter *p = nullptr;
            if (DfOpen(dev("paper=" + paper[i]).c_str(), 9600, nullptr, &p) != 0) {
                ++failures[i];
                return;
            }
            failures[i] += dfp_Online(p) != 1;
            for (int n = 0; n < 3; ++n) {
                failures[i] += dfp_LBTRSHDR(p, 0) != 0;
                failures[i] += dfp_LBTRSLN(p, 1, 0, item[i], "1", 'A', "2.00", "2.00", "") != 0;
                failures[i] += dfp_LBTREXIT(p, 1, 0, "", "2.00", "2.00") != 0;
            }
            failures[i] += DfClosePrinter(p) != 0;
        });
    }
    for (auto &t : tills) t.join();
    quiet.stop();
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(0, failures[i]) << "handle " << i;
        std::string roll = dftest::readFile(paper[i]);
        EXPECT_EQ(3u, count(roll, "PARAGON FISKALNY")) << roll;
        EXPECT_EQ(3u, count(roll, item[i])) << roll;
        EXPECT_EQ(0u, count(roll, item[1 - i])) << "the other printer's receipt";
        EXPECT_NE(std::string::npos, roll.find("nr 0003"));
    }
}

// The printer's memory is in the state file: a port closed and opened again
// (a new printer, another line) finds the day, the drawer and the receipt
// counter where they were.
TEST_P(SimDevice, StateFileKeepsThePrinterAcrossACloseAndReopen) {
    const std::string state = tmp.file("state"), paper = tmp.file("paper.txt");
    ASSERT_EQ(0, SerSetDevice(1, dev("state=" + state + ",paper=" + paper).c_str()));
    StdCapture quiet;
    ASSERT_EQ(0, DfInit(1, 9600, nullptr));
    plainReceipt();
    EXPECT_EQ(0, df_LBINCCSH("5.00", 0));
    ASSERT_EQ(0, DfClose());

    ASSERT_EQ(0, DfInit(1, 9600, nullptr));
    dfsim::Simulator *printer = DfSimPrinter();
    ASSERT_NE(nullptr, printer);
    EXPECT_EQ(450, printer->model().dayTotal('A'));
    EXPECT_EQ(1550, printer->model().drawer());
    EXPECT_EQ(1u, printer->model().receiptNumber());
    plainReceipt();
    EXPECT_EQ(2u, printer->model().receiptNumber());
    EXPECT_EQ(900, printer->model().dayTotal('A'));
    ASSERT_EQ(0, DfClose());
    quiet.stop();
    std::string roll = dftest::readFile(paper);
    EXPECT_NE(std::string::npos, roll.find("nr 0001"));
    EXPECT_NE(std::string::npos, roll.find("nr 0002"));
    EXPECT_NE(std::string::npos, dftest::readFile(state).find("counters 2 0 2")) << dftest::readFile(state);
}

// A state file that the printer cannot take refuses the open with the
// printer's reason; nothing of it is left open.
TEST_P(SimDevice, DamagedStateFileRefusesTheOpenAndLeavesNothingOpen) {
    const std::string state = tmp.file("state");
    std::ofstream(state) << "dfsim-state 2\nrates x\nend\n";
    const std::string name = dev("state=" + state);
    int fds = openDescriptors(), tasks = threads();
    DfPrinter *p = reinterpret_cast<DfPrinter *>(1);
    StdCapture cap;
    EXPECT_EQ(-1, DfOpen(name.c_str(), 9600, nullptr, &p));
    EXPECT_EQ(nullptr, p);
    cap.stop();
    EXPECT_NE(std::string::npos,
              cap.err().find("Error: cannot open " + name + ": dfsim: the state file " + state + " is damaged: "))
        << cap.err();
    EXPECT_EQ(fds, openDescriptors());
    EXPECT_EQ(tasks, threads());
    EXPECT_EQ(nullptr, DfSimPrinter());
}

INSTANTIATE_TEST_SUITE_P(Clock, SimDevice, ::testing::Values("", "clock=virtual"),
                         [](const ::testing::TestParamInfo<std::string> &i) {
                             return i.param.empty() ? std::string("Real") : std::string("Virtual");
                         });

// ---- the options ----

TEST(SimOptions, EveryOptionIsTakenAndAnyOtherRefusedByName) {
    TempDir tmp;
    const std::string paper = tmp.file("paper.txt"), state = tmp.file("state");
    const std::string taken[] = {
        "sim:",
        "sim:clock=real",
        "sim:clock=virtual",
        "sim:paper=" + paper,
        "sim:paper=-",
        "sim:state=" + state,
        "sim:baud=1",
        "sim:baud=1000000",
        "sim:print-speed=20",
        "sim:print-speed=2.5",
        "sim:offline=0",
        "sim:offline=3",
        "sim:silent-after=0",
        "sim:verbose",
        "sim:baud=9600,runs",
        "sim:clock=virtual,baud=38400,print-speed=100,offline=1,silent-after=9,paper=" + paper + ",state=" + state,
        "sim:clock=real,clock=virtual",
        "sim:encoding=mazovia,encoding=cp852,encoding=cp1250,encoding=iso8859-2,encoding=ascii",
    };
    for (const std::string &name : taken) {
        std::string why;
        EXPECT_NE(nullptr, DfLineFor(name.c_str(), why)) << name << ": " << why;
    }
    struct Refused {
        const char *name;
        const char *item;  // named in the reason
    } refused[] = {
        {"sim:bogus", "bogus"},
        {"sim:Clock=virtual", "Clock=virtual"},
        {"sim:clock=fast", "clock=fast"},
        {"sim:clock=", "clock="},
        {"sim:paper=", "paper="},
        {"sim:state=", "state="},
        {"sim:baud=0", "baud=0"},
        {"sim:baud=1000001", "baud=1000001"},
        {"sim:baud=-5", "baud=-5"},
        {"sim:baud=9600x", "baud=9600x"},
        {"sim:baud=", "baud="},
        {"sim:print-speed=0", "print-speed=0"},
        {"sim:print-speed=-2", "print-speed=-2"},
        {"sim:print-speed=fast", "print-speed=fast"},
        {"sim:print-speed=nan", "print-speed=nan"},
        {"sim:print-speed=inf", "print-speed=inf"},
        {"sim:print-speed=2s", "print-speed=2s"},
        {"sim:offline=x", "offline=x"},
        {"sim:silent-after=", "silent-after="},
        {"sim:verbose=1", "verbose=1"},
        {"sim:runs=1", "runs=1"},
        {"sim:clock=virtual,", ""},
        {"sim:,clock=virtual", ""},
        {"sim:clock=virtual,,baud=9600", ""},
        {"sim:clock=virtual,speed=9600", "speed=9600"},
        {"sim:encoding=utf-8", "encoding=utf-8"},
        {"sim:encoding=CP852", "encoding=CP852"},
        {"sim:encoding=", "encoding="},
    };
    int fds = openDescriptors(), tasks = threads();
    for (const Refused &r : refused) {
        SCOPED_TRACE(r.name);
        const std::string reason = std::string("unknown sim: option \"") + r.item + "\"";
        std::string why;
        EXPECT_EQ(nullptr, DfLineFor(r.name, why));
        EXPECT_EQ(reason, why);
        // the character layer names the device and the reason, for a handle and for a port
        StdCapture cap;
        DfPrinter *p = reinterpret_cast<DfPrinter *>(1);
        EXPECT_EQ(-1, DfOpen(r.name, 9600, nullptr, &p));
        EXPECT_EQ(nullptr, p);
        ASSERT_EQ(0, SerSetDevice(1, r.name));
        EXPECT_EQ(-1, DfInit(1, 9600, nullptr));
        SerSetDevice(1, nullptr);
        cap.stop();
        EXPECT_EQ(2u, count(cap.err(), "Error: cannot open " + std::string(r.name) + ": " + reason + "\n")) << cap.err();
    }
    EXPECT_EQ(fds, openDescriptors());
    EXPECT_EQ(tasks, threads());
    EXPECT_EQ(-1, SerClose()) << "a port was left open";
}

// What each printer option does, seen from the library on the virtual clock.
TEST(SimOptions, PrinterOptionsTakeEffect) {
    struct Case {
        const char *options;
        std::function<void(const std::string &out, const std::string &err)> check;
    } cases[] = {
        {"offline=3",
         [](const std::string &out, const std::string &) {
             EXPECT_NE(std::string::npos, out.find("Make printer online,  20 seconds left\n"
                                                   "Make printer online,  19 seconds left\n"
                                                   "Make printer online,  18 seconds left\n"));
             EXPECT_EQ(std::string::npos, out.find("17 seconds left"));
             EXPECT_EQ(4u, DfSimPrinter()->countOf(0x10));
         }},
        {"silent-after=1",  // the mode command is answered (by ENQ), nothing after it
         [](const std::string &out, const std::string &) {
             EXPECT_NE(std::string::npos, out.find("Printer is offline\n"));
             EXPECT_EQ(std::vector<std::string>{"3#e"}, DfSimPrinter()->texts());
         }},
        {"verbose",
         [](const std::string &, const std::string &err) {
             EXPECT_NE(std::string::npos, err.find("dfsim: DLE -> 0x74\n")) << err;
             EXPECT_NE(std::string::npos, err.find("dfsim: <- 3#e (checksum ok)\n")) << err;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.options);
        ASSERT_EQ(0, SerSetDevice(1, (std::string("sim:clock=virtual,") + c.options).c_str()));
        StdCapture cap;
        EXPECT_EQ(0, DfInit(1, 9600, nullptr));
        cap.stop();
        c.check(cap.out(), cap.err());
        DfClose();
    }
    SerSetDevice(1, nullptr);
}

// runs: the paced answers handed over in runs on the real clock; the
// exchanges of a whole open, a status and a display text go as without it.
TEST(SimOptions, RunsOnTheRealClockAnswerEveryExchange) {
    DfPrinter *p = nullptr;
    StdCapture quiet;
    ASSERT_EQ(0, DfOpen("sim:baud=38400,runs", 9600, nullptr, &p));
    EXPECT_NE(0, dfp_DLE(p) & DF_DLE_ON_LINE);
    EXPECT_NE(0xFF, dfp_ENQ(p));
    EXPECT_EQ(DF_OK, dfp_LBDSP(p, 0, "in runs"));
    DfClosePrinter(p);
}

// Pace and printing time, on the line's clock: the same exchange takes longer
// with them than without.
TEST(SimOptions, BaudAndPrintSpeedTakeTheirTimeOnTheLinesClock) {
    auto timed = [](const char *aOptions, const std::function<void()> &aBefore, const std::function<int()> &aCall) {
        EXPECT_EQ(0, SerSetDevice(1, (std::string("sim:clock=virtual") + aOptions).c_str()));
        StdCapture quiet;
        EXPECT_EQ(0, DfInit(1, 9600, nullptr));
        aBefore();
        auto t0 = SerPlatNow();
        EXPECT_EQ(0, aCall());
        double took = dftest::lineSecondsSince(t0);
        DfClose();
        SerSetDevice(1, nullptr);
        return took;
    };
    auto nothing = [] {};
    auto version = [] {
        char *typ = nullptr, *ver = nullptr;
        return df_LBIDRQ(&typ, &ver);
    };
    // "#vDFSIM/1.00" and "0#Z" framed: 22 characters
    double unpaced = timed("", nothing, version), paced = timed(",baud=1200", nothing, version);
    EXPECT_EQ(0.0, unpaced);
    EXPECT_GE(paced, 21 * 10 / 1200.0);
    // three lines of paper at 1 line a second keep the next command waiting
    auto feed = [] { EXPECT_EQ(0, df_LBFEED(3)); };
    auto next = [] { return df_LBFEED(0); };
    EXPECT_EQ(0.0, timed("", feed, next));
    EXPECT_GE(timed(",print-speed=1", feed, next), 2.9);
}

}  // namespace
