// End-to-end runs of dftest's transactions menu: the three sample receipts as
// they reach the printer and the screen, and what a refused command leads to.
#include <chrono>
#include <string>
#include <vector>

#include "prog_fixture.h"

namespace dftest {
namespace {

const std::string kFail = "Operacja zakonczyla sie niepowodzeniem !\n";
const std::string kDone = "Wykonano.\n\n";

std::string line(int nr, int item, const char *price, const char *gross) {
    return std::to_string(nr) + ";0$lTowar" + std::to_string(item) + "\r" + std::to_string(item) +
           "\rA/" + price + "/" + gross + "/";
}

const std::string kHeader5 = "5$h", kHeader0 = "0$h";
const std::string kDeposit = "6$d7.77/1\r1\r";
const std::string kCloseCashCard =
    "2;0;0;0;1;1;0;0;1;0;0$xKAS\rDziekujemy,\rZapraszamy ponownie\r\r\r\rKarta\r\r\r"
    "42.50/0/21.25/21.25/0/0/0/0/0/";
const std::string kCloseDeposit =
    "2;0;0;0;0;0;0;0;1;0;0$xKAS\rDziekujemy,\rZapraszamy ponownie\r\r\r\r\r\r\r"
    "35.00/0/0/0/0/0/7.77/0/0/";
const std::string kCloseStorno = "1;0$eKAS\r29.00/29.00/";
const std::string kCancel = "0$e";

const std::vector<std::string> kBlock = {kHeader5,
                                         line(1, 1, "1.50", "1.50"),
                                         line(2, 2, "2.00", "4.00"),
                                         line(3, 3, "2.50", "7.50"),
                                         line(4, 4, "3.00", "12.00"),
                                         line(5, 5, "3.50", "17.50"),
                                         kCloseCashCard};
const std::vector<std::string> kOnLine = {kHeader0,
                                          line(1, 1, "1.00", "1.00"),
                                          line(2, 2, "1.50", "3.00"),
                                          line(3, 3, "2.00", "6.00"),
                                          kDeposit,
                                          line(4, 4, "2.50", "10.00"),
                                          line(5, 5, "3.00", "15.00"),
                                          kCloseDeposit};
const std::vector<std::string> kStorno = {kHeader0,
                                          line(1, 1, "1.00", "1.00"),
                                          line(2, 2, "1.50", "3.00"),
                                          line(3, 3, "2.00", "6.00"),
                                          line(0, 3, "2.00", "6.00"),
                                          line(5, 4, "2.50", "10.00"),
                                          line(6, 5, "3.00", "15.00"),
                                          kCloseStorno};

std::string shownLine(int nr, int item, const char *price, const char *gross) {
    return "Sekwencja: LBTRSLN\nPi = " + std::to_string(nr) + "\nNazwa: Towar" +
           std::to_string(item) + "\nIlosc: " + std::to_string(item) + "\nCena: " + price +
           "\nBrutto: " + gross + "\n\n";
}

using ProgReceipts = ProgTest;

TEST_F(ProgReceipts, TheThreeSampleReceipts) {
    struct Case {
        char key;
        std::vector<std::string> sent;
        std::vector<std::string> shown;  // in this order on the screen
    } cases[] = {
        {'1',
         kBlock,
         {"Sekwencja: LBTRSHDR\nPl = 5\n\n", kDone, shownLine(1, 1, "1.50", "1.50"), kDone,
          shownLine(2, 2, "2.00", "4.00"), kDone, shownLine(3, 3, "2.50", "7.50"), kDone,
          shownLine(4, 4, "3.00", "12.00"), kDone, shownLine(5, 5, "3.50", "17.50"), kDone,
          "Sekwencja: LBTRXEND\nTotal = 42.50\nGotowka = 21.25\nKarta = 21.25\n\n",
          kDone + "Nacisnij dowolny klawisz...\n"}},
        {'2',
         kOnLine,
         {"Sekwencja: LBTRSHDR\nPl = 0\n\n", kDone, shownLine(1, 1, "1.00", "1.00"), kDone,
          shownLine(2, 2, "1.50", "3.00"), kDone, shownLine(3, 3, "2.00", "6.00"), kDone,
          "Sekwencja: LBDEP+ (LBDEP_P)\nPl = 0\n\n", kDone, shownLine(4, 4, "2.50", "10.00"),
          kDone, shownLine(5, 5, "3.00", "15.00"), kDone,
          "Sekwencja: LBTRXEND\nTotal = 35.00\nPrzyjecie = 7.77\n\n",
          kDone + "Nacisnij dowolny klawisz...\n"}},
        {'3',
         kStorno,
         {"Sekwencja: LBTRSHDR\nPl = 0\n\n", kDone, shownLine(1, 1, "1.00", "1.00"), kDone,
          shownLine(2, 2, "1.50", "3.00"), kDone, shownLine(3, 3, "2.00", "6.00"), kDone,
          shownLine(0, 3, "2.00", "6.00"), kDone, shownLine(5, 4, "2.50", "10.00"), kDone,
          shownLine(6, 5, "3.00", "15.00"), kDone, "Sekwencja: LBTREXIT\nTotal = 29.00\n\n",
          kDone + "Nacisnij dowolny klawisz...\n"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("key ") + c.key);
        freshPrinter();
        RunResult r = run(std::string("4") + c.key + "x00");
        EXPECT_EQ(0, r.exitCode);
        EXPECT_EQ(c.sent, commands());
        EXPECT_TRUE(inOrder(screen(r), c.shown)) << screen(r);
        EXPECT_EQ(c.sent.size(), occurrences(r.out, kDone));
        EXPECT_EQ(std::string::npos, r.out.find(kFail));
    }
}

// Two receipts in one run: nothing of the first carries over into the second.
TEST_F(ProgReceipts, EachKeyRunsAFreshReceipt) {
    RunResult r = run("43x3x");
    std::vector<std::string> want = kStorno;
    want.insert(want.end(), kStorno.begin(), kStorno.end());
    EXPECT_EQ(want, commands());
}

// A refused command of a receipt: what is sent after it, and the error line.
TEST_F(ProgReceipts, ARefusedCommandEndsTheReceiptAsItShould) {
    struct Case {
        const char *what;
        char key;
        const char *ident;
        int errorNumber;
        std::vector<std::string> sent;
    } cases[] = {
        // the header: no receipt is open, so nothing is cancelled
        {"header", '2', "$h", 3, {kHeader0}},
        // the first line: the open receipt is cancelled
        {"first line", '3', "$l", 4, {kHeader0, line(1, 1, "1.00", "1.00"), kCancel}},
        // the deposit: no further line, no closing, only the cancelling
        {"deposit", '2', "$d", 7, {kOnLine.begin(), kOnLine.begin() + 5}},
        // a closing that fails is only reported
        {"closing with payment forms", '1', "$x", 9, kBlock},
        {"closing", '3', "$e", 11, kStorno},
    };
    cases[2].sent.push_back(kCancel);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        freshPrinter();
        sim->failNext(c.ident, c.errorNumber);
        RunResult r = run(std::string("4") + c.key + "x");
        EXPECT_EQ(0, r.exitCode);
        EXPECT_EQ(c.sent, commands());
        EXPECT_TRUE(hasLine(r.err, "Error: Zwrocono: " + std::to_string(c.errorNumber))) << r.err;
        EXPECT_EQ(1u, occurrences(r.out, kFail)) << r.out;
        bool cancelled = c.sent.back() == kCancel;
        EXPECT_EQ(cancelled, r.out.find("Sekwencja: LBTREXITCAN\n") != std::string::npos);
        if (cancelled) {
            EXPECT_TRUE(inOrder(r.out, {kFail, "Sekwencja: LBTREXITCAN\n", kDone}));
        }
    }
}

// The printer answers slowly here (30 characters a second). The simulator has
// decided on the second line by the time the test sees it, and its error
// report alone then takes 0.2 s on the line: time enough to script the
// refusal of the third.
class ProgSlowPrinter : public ProgTest {
protected:
    ProgSlowPrinter() { simOptions.baud = 300; }
    // Waits until the second sale line has come; false when it does not.
    bool waitSecondLine() const {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            std::vector<std::string> t = sim->texts();  // one snapshot: count and size agree
            size_t n = 0;
            for (const auto &x : t)
                if (x.find("$l") != std::string::npos) ++n;
            if (n >= 2) return n == 2;
            if (std::chrono::steady_clock::now() > deadline) return false;
            sim->waitSequences(t.size() + 1, std::chrono::milliseconds(200));
        }
    }
};

TEST_F(ProgSlowPrinter, ThirdLineRefusedUnderTheOnLineReceipt) {
    DftestProcess p(sim->device(), tmp.path());
    p.send("42x");
    p.closeInput();
    ASSERT_TRUE(waitSecondLine());
    sim->failNext("$l", 5);
    RunResult r = p.wait();
    ASSERT_FALSE(r.hung);
    EXPECT_EQ(0, r.exitCode);
    std::vector<std::string> want(kOnLine.begin(), kOnLine.begin() + 4);
    want.push_back(kCancel);
    EXPECT_EQ(want, commands());
    EXPECT_TRUE(hasLine(r.err, "Error: Zwrocono: 5")) << r.err;
    EXPECT_TRUE(inOrder(r.out, {shownLine(3, 3, "2.00", "6.00"), kFail, "Sekwencja: LBTREXITCAN\n",
                                kDone, "Nacisnij dowolny klawisz...\n"}))
        << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("LBDEP+")) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("LBTRXEND")) << r.out;
}

// A receipt left open in the printer: the header is refused before it is
// sent (-40) and nothing else of the receipt goes out.
TEST_F(ProgReceipts, HeaderRefusedWhileThePrinterHoldsAnOpenReceipt) {
    sim->setEnqStatus(0x66);
    RunResult r = run("42x");
    EXPECT_EQ(0, r.exitCode);
    // The link's start-up ends the open receipt; the menu sends nothing.
    EXPECT_EQ((std::vector<std::string>{"0;0$eINI\r0/0/"}), commands());
    EXPECT_TRUE(hasLine(r.err, "Error: -40")) << r.err;
    EXPECT_TRUE(inOrder(r.out, {"Sekwencja: LBTRSHDR\nPl = 0\n\n", kFail,
                                "Nacisnij dowolny klawisz...\n"}))
        << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("LBTREXITCAN"));
}

// The printer's error number is shown as the unsigned byte it is.
TEST_F(ProgReceipts, ErrorNumbersPrintUnsigned) {
    for (int e : {1, 127, 128, 200, 255}) {
        SCOPED_TRACE(e);
        sim->failNext("#p", e);
        RunResult r = run("11x");
        EXPECT_TRUE(hasLine(r.err, "Error: Zwrocono: " + std::to_string(e))) << r.err;
        EXPECT_TRUE(inOrder(r.out, {"Sekwencja: LBLOGIN\n", kFail, "Nacisnij dowolny klawisz...\n"}));
    }
}

}  // namespace
}  // namespace dftest
