// End-to-end runs of dftest: the menus, the cashier, readings and reports
// items, each checked on what reaches the printer and what the screen shows.
#include <string>
#include <vector>

#include "prog_fixture.h"

namespace dftest {
namespace {

// kMainMenu is a pointer constant set before any code runs, so this copy is good whichever source
// file has its globals initialised first.
const std::string kMain = kMainMenu;
const std::string kLogging =
    "Wybierz:\n1 - Zalogowanie kasjera\n2 - Wylogowanie kasjera\n0 - Powrot do glownego menu\n\n";
const std::string kReading =
    "Wybierz:\n1 - Odczyt zegara RTC\n2 - Odczyt typu i wersji oprogramowania\n"
    "3 - Odczyt informacji kasowych\n4 - Odczyt rekordow z pamieci fiskalnej\n"
    "0 - Powrot do glownego menu\n\n";
const std::string kReports =
    "Wybierz:\n1 - Raport kasy z formami platnosci\n2 - Raport kasy/zmiany\n3 - Raport dobowy\n"
    "0 - Powrot do glownego menu\n\n";
const std::string kTransactions =
    "Wybierz:\n1 - Transakcja blokowa (z formami platnosci)\n"
    "2 - Transakcja on-line (z pobraniem kaucji)\n3 - Transakcja ze stornowaniem\n"
    "0 - Powrot do glownego menu\n\n";
// Stays up after an action until one more key comes, hence the x after each action digit in the
// key strings below.
const std::string kPress = "Nacisnij dowolny klawisz...\n";
const std::string kDone = "Wykonano.\n\n";

using ProgMenus = ProgTest;

// Menu navigation sends nothing and draws exactly these screens; a stray key
// redraws the main menu but leaves a submenu's screen alone, and a key that
// comes as several codes counts as several keys.
TEST_F(ProgMenus, NavigationDrawsTheScreensAndSendsNothing) {
    // "\033[A" is three codes, ESC, [ and A, so the main menu is drawn once at the start and three
    // times more. In "19x\033[A0" the 1 opens the logging menu, five stray codes change nothing
    // and 0 goes back. In "1020304050" four pairs open and leave the submenus, 5 is stray and the
    // last 0 quits, which makes six main menus. Without a closing 0, the end of input leaves the
    // open menus.
    struct Case {
        const char *keys;
        std::string screens;
    } cases[] = {
        {"0", kMain},
        {"", kMain},  // end of input acts as '0'
        {"9", kMain + kMain},
        {"\033[A", kMain + kMain + kMain + kMain},
        {"1", kMain + kLogging + kMain},
        {"19x\033[A0", kMain + kLogging + kMain},
        {"20", kMain + kReading + kMain},
        {"30", kMain + kReports + kMain},
        {"40", kMain + kTransactions + kMain},
        {"1020304050", kMain + kLogging + kMain + kReading + kMain + kReports + kMain +
                           kTransactions + kMain + kMain},
    };
    for (const auto &c : cases) {
        // PrintToString shows the ESC byte in escaped form, so a failure names its keys readably.
        SCOPED_TRACE(testing::PrintToString(std::string(c.keys)));
        freshPrinter();
        RunResult r = run(c.keys);
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(0, r.exitCode);
        EXPECT_EQ(c.screens, screen(r));
        // 3#e belongs to the start-up; finding nothing else shows that moving through the menus
        // sends no command.
        EXPECT_EQ(std::vector<std::string>{"3#e"}, sim->texts());
        // Not a terminal: the screen is never cleared.
        EXPECT_EQ(std::string::npos, r.out.find("\033[2J"));
    }
}

TEST_F(ProgMenus, StartsTheLinkSendsBelAndClosesIt) {
    RunResult r = run("0");
    EXPECT_EQ(0, r.exitCode);
    std::string rx = sim->received();
    // BEL comes after the start-up exchange, before anything else.
    size_t serm = rx.find("3#e");
    ASSERT_NE(std::string::npos, serm);
    // Searching from serm on keeps a BEL sent before the start-up frame from passing the test.
    EXPECT_NE(std::string::npos, rx.find('\x07', serm));
    std::string log = readFile(tmp.file("LogFile.txt"));
    EXPECT_NE(std::string::npos, log.find("LOG START")) << log;
    EXPECT_NE(std::string::npos, log.find("LOG END")) << log;
}

TEST_F(ProgMenus, CashierLogsInAndOut) {
    // The first 1 opens the logging menu, the second logs in, x answers the key prompt, 2 logs
    // out, x answers again, then 0 goes back and 0 quits.
    RunResult r = run("11x2x00");
    EXPECT_EQ(0, r.exitCode);
    EXPECT_EQ((std::vector<std::string>{"0#pKasjer1\rnr1\r", "0#qKasjer1\rnr1\r"}), commands());
    std::string s = screen(r);
    EXPECT_TRUE(inOrder(s, {kLogging, "Sekwencja: LBLOGIN\n", kDone + kPress, kLogging,
                            "Sekwencja: LBLOGOUT\n", kDone + kPress, kLogging, kMain}))
        << s;
}

TEST_F(ProgMenus, ReportsSendTheSampleData) {
    // The K, C and B names number eight, four and four, the same figures as the 8;4;4 at the head
    // of the frame.
    const std::string cashRep1 =
        "8;4;4#fZmiana2\rKasjer2\r"
        "K1\rK2\rK3\rK4\rK5\rK6\rK7\rK8\rC1\rC2\rC3\rC4\rB1\rB2\rB3\rB4\r"
        "pocz.\rkon.\r123456.78/123.45/"
        "777.88/333.44/1.1/1.2/1.3/1.4/1.5/1.6/111.22/2.1/2.2/2.3/222.33/3.1/3.2/3.3/"
        "678.91/13.01/14.02/15.03/16.04/7778\r19\r7\r"
        "nrkasy\r";
    // With no 0 at the end, the input runs out and that closes both the reports menu and the main
    // menu.
    RunResult r = run("31x2x3x");
    EXPECT_EQ(0, r.exitCode);
    EXPECT_EQ((std::vector<std::string>{cashRep1, "23#kZmiana1\rKasjer1\rnr1\r", "#r"}),
              commands());
    EXPECT_TRUE(inOrder(screen(r), {"Sekwencja: LBCSHREP1\n", kDone + kPress, kReports,
                                    "Sekwencja: LBCSHREP\n", kDone + kPress, kReports,
                                    "Sekwencja: LBDAYREP\n", kDone + kPress, kReports}))
        << screen(r);
}

TEST_F(ProgMenus, ClockIsPrintedAsPlainNumbers) {
    // The scripted reply fixes the clock; its two-digit fields lose their leading zeros on screen,
    // so 05 becomes 5 and 07 becomes 7.
    sim->replyNext("#c", "#c05/03/31/07/09/");
    RunResult r = run("21x");
    EXPECT_EQ((std::vector<std::string>{"0#c"}), commands());
    EXPECT_TRUE(inOrder(screen(r),
                        {"Sekwencja: LBSENDCK\n",
                         kDone + "Rok: 5, miesiac: 3, dzien: 31, godzina: 7, minuta: 9\n" + kPress}))
        << screen(r);
}

TEST_F(ProgMenus, TypeAndVersion) {
    sim->replyNext("#v", "#vSIMPRN/1.23/");
    RunResult r = run("22x");
    EXPECT_EQ((std::vector<std::string>{"#v"}), commands());
    EXPECT_TRUE(inOrder(screen(r), {"Sekwencja: LBIDRQ\n",
                                    kDone + "Typ: SIMPRN, wersja: 1.23\n" + kPress}))
        << screen(r);
}

// The printer's own answers, unscripted, come out in the same forms.
TEST_F(ProgMenus, ClockAndTypeFromTheSimulatedPrinter) {
    RunResult r = run("21x2x");
    EXPECT_EQ((std::vector<std::string>{"0#c", "#v"}), commands());
    std::string s = screen(r);
    EXPECT_EQ(2u, occurrences(s, kDone));
    bool clock = false, ident = false;
    for (const auto &l : linesOf(s)) {
        int y, m, d, h, mm;
        char tail;
        // The extra %c catches text after the minutes: a line that ends there gives 5 conversions,
        // one with a trailing character gives 6 and is not accepted. Only ranges are checked,
        // since this test does not script the clock.
        if (sscanf(l.c_str(), "Rok: %d, miesiac: %d, dzien: %d, godzina: %d, minuta: %d%c", &y, &m,
                   &d, &h, &mm, &tail) == 5)
            clock = m >= 1 && m <= 12 && d >= 1 && d <= 31 && h >= 0 && h <= 23 && mm >= 0 && mm <= 59;
        if (l.rfind("Typ: ", 0) == 0 && l.find(", wersja: ") != std::string::npos) ident = true;
    }
    EXPECT_TRUE(clock) << s;
    EXPECT_TRUE(ident) << s;
}

// Numbered fields joined by slashes, with none at the end: cashFields(3) gives f00/f01/f02. The
// values all differ, so a label printed with the wrong field shows up.
std::string cashFields(int n) {
    std::string data;
    for (int k = 0; k < n; ++k) {
        char f[16];
        snprintf(f, sizeof f, "f%02d", k);
        data += (k ? "/" : "") + std::string(f);
    }
    return data;
}

TEST_F(ProgMenus, CashInformationWithItsTwentySixLabels) {
    sim->replyNext("#s", "#s" + cashFields(26), dfsim::ReplyChecksum::Upper);
    RunResult r = run("23x");
    EXPECT_EQ((std::vector<std::string>{"23#s"}), commands());
    // Pm labels both f01 and f07, so only the values tell those lines apart. The block is a single
    // part for inOrder(), which allows nothing between its lines.
    const std::string lines =
        "Pe: f00\nPm: f01\nPt: f02\nPx: f03\nPs: f04\nPz: f05\nPy: f06\nPm: f07\nPd: f08\n"
        "PTU_A: f09\nPTU_B: f10\nPTU_C: f11\nPTU_D: f12\nPTU_E: f13\nPTU_F: f14\nPTU_G: f15\n"
        "PAR_NUM: f16\n"
        "TOT_A: f17\nTOT_B: f18\nTOT_C: f19\nTOT_D: f20\nTOT_E: f21\nTOT_F: f22\nTOT_G: f23\n"
        "CASH: f24\nNumer unikatowy: f25\n";
    EXPECT_TRUE(inOrder(screen(r), {"Sekwencja: LBFSTRQ (Ps=23)\n", kDone + lines + kPress}))
        << screen(r);
}

TEST_F(ProgMenus, CashInformationWithAnotherFieldCountPrintsOnlyTheCount) {
    // One field too few and one too many, right beside the accepted 26.
    for (int n : {25, 27}) {
        SCOPED_TRACE(n);
        freshPrinter();
        sim->replyNext("#s", "#s" + cashFields(n), dfsim::ReplyChecksum::Upper);
        RunResult r = run("23x");
        std::string msg = "Ramka zwrotna ma nieprawidlowa liczbe pol (" + std::to_string(n) +
                          " zamiast 26) !";
        // kDone is expected even here: the count message takes the place of the field lines, and
        // the key prompt follows it with no line break.
        EXPECT_TRUE(inOrder(screen(r), {kDone + msg + kPress})) << screen(r);
        EXPECT_EQ(std::string::npos, r.out.find("Pe: ")) << r.out;
    }
}

}  // namespace
}  // namespace dftest
