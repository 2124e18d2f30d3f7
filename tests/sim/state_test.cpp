// What the printer keeps across a restart (an open receipt too), how it writes
// it, how it refuses a file that is damaged or larger than any it could
// write, and the paper file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "model.h"
#include "model_impl.h"  // the state file's bounds
#include "pc.h"
#include "program.h"

using namespace simtest;

namespace {

// Quantity is fixed at 1 and there is no discount, so the price also serves as the gross and the
// command is consistent for any price.
std::string line(int nr, const std::string &name, const std::string &price, char rate = 'A') {
    return std::to_string(nr) + ";0$l" + name + "\r1\r" + rate + "/" + price + "/" + price + "/";
}

dfsim::Options withState(const Scratch &dir) {
    dfsim::Options opt;
    opt.stateFile = dir.file("state");
    return opt;
}

}  // namespace

// Leaving the inner block destroys the first printer; a second one built from the same options
// then has to find everything in the state file. The receipt left open is the last thing done
// before that.
TEST(StateFile, SurvivesARestart) {
    Scratch dir;
    const dfsim::Options opt = withState(dir);
    {
        Printer p(opt);
        for (const std::string &c :
             {std::string("3$p22,00/7,00/101,00/"), std::string("0$fSklep\xFF"), std::string("0$h"),
              line(1, "Mleko", "3.00", 'B'), std::string("1;0$eKAS\r3.00/3.00/"), std::string("#r"),
              std::string("0$h"), line(1, "Chleb", "4.50"), std::string("1;0$eKAS\r5.00/4.50/"),
              std::string("0#i10.00/"), std::string("0#pKasjer1\rnr1\r"), std::string("1#a"),
              std::string("0$h"), line(1, "Maslo", "7.00")})
            ASSERT_EQ(0, p.run(c)) << c;
    }  // switched off with a receipt open and a cashier logged in
    Printer p(opt);
    dfsim::Model &m = p.sim.model();
    EXPECT_EQ("22.00", m.rate('A'));
    EXPECT_EQ("7.00", m.rate('B'));
    EXPECT_EQ("exempt", m.rate('C'));
    EXPECT_EQ("", m.rate('D'));
    EXPECT_EQ("Sklep", m.header());
    ASSERT_EQ(1u, m.fiscalMemory().size());
    // Index 1 is rate B, where Mleko was sold for 3.00 before the daily report. Chleb came after
    // the report, so it appears in the day total and not in this record.
    EXPECT_EQ(300, m.fiscalMemory()[0].totals[1]);
    EXPECT_EQ(450, m.dayTotal('A'));
    EXPECT_EQ(1u, m.dayReceipts());
    EXPECT_EQ(2u, m.receiptNumber());
    // 3.00 and 4.50 from sales and 10.00 paid in. The daily report clears the day total but leaves
    // the drawer, and the 0.50 change given for Chleb was never part of it.
    EXPECT_EQ(300 + 450 + 1000, m.drawer());
    EXPECT_EQ('B', m.articleRate("Mleko"));
    EXPECT_EQ('A', m.articleRate("Maslo"));  // a sold line registers the article at once
    // the open receipt and the cashier survive too
    EXPECT_TRUE(m.receiptOpen());
    EXPECT_EQ(700, m.receiptSum());
    EXPECT_EQ("Kasjer1", m.cashier());
    // the article database still refuses Mleko under another rate
    EXPECT_EQ(11, p.run(line(2, "Mleko", "3.00", 'A')));
    // The total is still 7.00, as the refused Mleko line added nothing to the restored receipt.
    ASSERT_EQ(0, p.run("1;0$eKAS\r7.00/7.00/"));
    // and the fiscal memory reads back
    ASSERT_EQ(0, p.run("26#s0/", nullptr, false));
    EXPECT_EQ(0, p.query("27#s").rfind("1#X1/", 0));
}

TEST(StateFile, ModeIsNotKept) {
    Scratch dir;
    { Printer p(withState(dir)); }
    EXPECT_FALSE(std::filesystem::exists(dir.file("state")));  // nothing to keep yet
    {
        Printer p(withState(dir));
        ASSERT_EQ(0, p.run("0#i1.00/"));
    }
    // A Line instead of a Printer, because the constructor of Printer switches to mode 3 and would
    // hide the mode the simulator starts in.
    Line l(withState(dir));
    EXPECT_EQ(0, l.sim.sermMode());  // a printer switched on is in mode 0
    EXPECT_EQ(100, l.sim.model().drawer());
}

TEST(StateFile, WrittenWholeAndRenamed) {
    Scratch dir;
    const dfsim::Options opt = withState(dir);
    {
        Printer p(opt);
        ASSERT_EQ(0, p.run("0#i5.00/"));
    }
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir.path()))
        names.push_back(e.path().filename().string());
    // Comparing the full directory listing also catches a leftover under a name that this test
    // does not know.
    EXPECT_EQ(std::vector<std::string>{"state"}, names);  // no temporary left behind
    const std::string text = slurp(dir.file("state"));
    EXPECT_EQ(0, text.rfind("dfsim-state 2\n", 0));
    // The closing "end" line is what shows that a file is complete; a file without it is refused,
    // as the next test checks.
    EXPECT_EQ("end\n", text.substr(text.size() - 4));

    // a temporary left by a crash in the middle of writing is not the state
    std::ofstream(dir.file("state.tmp")) << "dfsim-state 1\ndrawer 99";
    // The leftover holds another drawer value, so 5.00 here proves that the state was read from
    // the proper file.
    Printer p(opt);
    EXPECT_EQ(500, p.sim.model().drawer());
}

// The four texts are a file without its "end", a foreign first line, a word where a number belongs
// and an unknown key. Version 1 as such is accepted, so it is not the reason for the refusal.
TEST(StateFile, DamagedFileIsRefused) {
    Scratch dir;
    const dfsim::Options opt = withState(dir);
    for (const char *text : {"dfsim-state 1\ndrawer 5\n", "something else\n",
                             "dfsim-state 1\ndrawer five\nend\n", "dfsim-state 1\nwhat 1\nend\n"}) {
        SCOPED_TRACE(text);
        std::ofstream(dir.file("state"), std::ios::trunc) << text;
        // The refusal comes out of the constructor, so no simulator exists that could run with a
        // half-read state.
        EXPECT_THROW(dfsim::Simulator s(opt), std::runtime_error);
    }
}

// The first printer starts with no file, so its paper and the file must be equal. paper() of the
// second printer holds just its own documents, while the file keeps the earlier ones in front.
TEST(Paper, FileGetsEachDocumentAppended) {
    Scratch dir;
    dfsim::Options opt;
    opt.paperFile = dir.file("paper.txt");
    {
        Printer p(opt);
        ASSERT_EQ(0, p.run("0$h"));
        ASSERT_EQ(0, p.run(line(1, "Towar1", "1.00")));
        // a receipt reaches the file as a whole, when it is finished
        EXPECT_EQ(std::string::npos, slurp(opt.paperFile).find("Towar1"));
        ASSERT_EQ(0, p.run("1;0$eKAS\r1.00/1.00/"));
        EXPECT_EQ(p.sim.paper(), slurp(opt.paperFile));
        EXPECT_NE(std::string::npos, p.sim.paper().find("Towar1"));
    }
    const std::string first = slurp(opt.paperFile);
    {
        Printer p(opt);
        ASSERT_EQ(0, p.run("#r"));
        EXPECT_EQ(first + p.sim.paper(), slurp(opt.paperFile));
    }
}

// ---------------------------------------------------------------- writing it

namespace {

// dfsim run as a program with its standard output on a pipe.
struct Program : dftest::ChildProgram {
    explicit Program(const std::vector<std::string> &args) : ChildProgram(DFSIM_BIN, args) {}
};

// Runs a command on the model without a line or a protocol around it; 0 means it was accepted.
int run(dfsim::Model &m, const std::string &text) { return m.execute(text).error; }

// Sorted, because a directory iterator returns names in no particular order and the tests compare
// with a fixed list.
std::vector<std::string> entries(const Scratch &dir) {
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir.path()))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

// A save that opened "state.tmp" for writing would go through the link and overwrite the victim.
// The test therefore checks the victim's text, the link and its target, and that no further file
// was left.
TEST(StateFile, ALinkAtTheOldTemporaryNameIsNotFollowed) {
    Scratch dir;
    const dfsim::Options opt = withState(dir);
    const std::string victim = dir.file("victim");
    std::ofstream(victim) << "precious\n";
    ASSERT_EQ(0, ::symlink(victim.c_str(), dir.file("state.tmp").c_str()));
    {
        dfsim::Model m(opt);
        ASSERT_EQ(0, run(m, "0#i5.00/"));
        ASSERT_EQ(0, run(m, "0#i2.00/"));  // and once more over an existing state
    }
    EXPECT_EQ("precious\n", slurp(victim));
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file("state.tmp")));
    EXPECT_EQ(victim, std::filesystem::read_symlink(dir.file("state.tmp")).string());
    EXPECT_EQ((std::vector<std::string>{"state", "state.tmp", "victim"}), entries(dir));
    // Loading once more shows that both saves worked despite the link: 5.00 + 2.00 = 7.00.
    dfsim::Model again(opt);
    EXPECT_EQ(700, again.drawer());
}

TEST(StateFile, KeepsItsPermissions) {
    Scratch dir;
    const dfsim::Options opt = withState(dir);
    // The mode of a new file depends on the process's umask, so it is set to 022 to make 0644
    // predictable and put back at the end.
    const mode_t mask = ::umask(022);
    {
        dfsim::Model m(opt);
        ASSERT_EQ(0, run(m, "0#i5.00/"));
        struct stat sb;
        ASSERT_EQ(0, ::stat(opt.stateFile.c_str(), &sb));
        EXPECT_EQ(0644u, sb.st_mode & 07777);  // a new state file
        // A save replaces the file by renaming a new one over it, and a new file does not inherit
        // the old one's mode. The next command checks that the printer carries 0600 over.
        ASSERT_EQ(0, ::chmod(opt.stateFile.c_str(), 0600));
        ASSERT_EQ(0, run(m, "0#i5.00/"));
        ASSERT_EQ(0, ::stat(opt.stateFile.c_str(), &sb));
        EXPECT_EQ(0600u, sb.st_mode & 07777);  // one made private stays so
    }
    ::umask(mask);
}

TEST(StateFile, AFailedWriteRemovesOnlyItsOwnTemporary) {
    Scratch dir;
    const dfsim::Options opt = withState(dir);
    // Built while the name is still free, so the load finds no state file; the directory that
    // blocks the rename is created afterwards.
    dfsim::Model m(opt);
    // the state's name taken by a directory that is not empty: the rename fails
    std::filesystem::create_directories(dir.file("state/inside"));
    std::ofstream(dir.file("state.other.tmp")) << "someone else's\n";
    EXPECT_EQ(0, run(m, "0#i5.00/"));  // the printer carries on
    // The printer's own temporary is gone, while the other file stays, although its name also
    // starts with "state." and ends in ".tmp".
    EXPECT_EQ((std::vector<std::string>{"state", "state.other.tmp"}), entries(dir));
    EXPECT_EQ("someone else's\n", slurp(dir.file("state.other.tmp")));
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("state/inside")));
}

// ---------------------------------------------------------------- reading it

namespace {

std::vector<std::string> linesOf(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// The counterpart of linesOf: each element gets a newline, so splitting and joining a text that
// ends in a newline gives it back unchanged. An element that itself contains newlines becomes
// several lines.
std::string joined(const std::vector<std::string> &lines) {
    std::string s;
    for (const std::string &l : lines) s += l + "\n";
    return s;
}

// The state with its first line that begins with `key` replaced by `with` (""
// drops it, several lines may take its place); without such a line `with`
// goes in before "end".
std::string edited(const std::string &state, const std::string &key, const std::string &with) {
    // The key is compared with the start of a line, so it needs enough text to pick the right one:
    // "article B" skips the articles under A. Inserting in front of the last element relies on the
    // state ending with its "end" line.
    std::vector<std::string> lines = linesOf(state);
    auto at = std::find_if(lines.begin(), lines.end(),
                           [&](const std::string &l) { return l.rfind(key, 0) == 0; });
    if (at == lines.end()) at = lines.insert(lines.end() - 1, with);
    else if (with.empty()) lines.erase(at);
    else *at = with;
    return joined(lines);
}

// a state with something in every line kind: rates, header, articles, a fiscal
// record, the day, the drawer, a cashier and an open receipt with a sale, a
// discounted sale, a deposit
std::string richState(const Scratch &dir) {
    // Each command is checked with EXPECT and not ASSERT, because ASSERT cannot be used in a
    // function that returns a value.
    const dfsim::Options opt = withState(dir);
    {
        dfsim::Model m(opt);
        for (const std::string &c :
             {std::string("0$fSklep\rUl. Polna 1\xFF"), std::string("0#pKasjer1\r1\r"),
              std::string("0$h"), line(1, "Mleko", "3.00", 'B'), std::string("1;0$eKAS\r3.00/3.00/"),
              std::string("#r"), std::string("0#i10.00/"), std::string("0$h"),
              line(1, "Chleb", "4.50"), std::string("2;1$lMaslo\r2\rA/3.00/6.00/0.50/"),
              std::string("6$d1.00/1\r1\r")})
            EXPECT_EQ(0, run(m, c)) << c;
    }
    // The receipt is still open when the model goes away, which is what puts the cashier, receipt,
    // sale, deposit and paper lines into the text.
    return slurp(opt.stateFile);
}

// Turns a load into a text that can be compared: the message of the exception, or "<loaded>" when
// the model could be built. Exceptions of types not derived from std::runtime_error pass through
// and fail the test.
std::string damageOf(const dfsim::Options &opt) {
    try {
        dfsim::Model m(opt);
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "<loaded>";
}

// A text as the state file has it: %XX for spaces, controls, '%' and bytes above 0x7E.
std::string esc(const std::string &raw) {
    std::string out;
    char b[4];
    // The bytes are taken as unsigned char: where char is signed, 0x80 and above would be negative
    // and print as more than two hexadecimal digits, too many for the four bytes of b.
    for (unsigned char c : raw) {
        if (c <= 0x20 || c == '%' || c >= 0x7F) {
            std::snprintf(b, sizeof b, "%%%02X", c);
            out += b;
        } else {
            out += static_cast<char>(c);
        }
    }
    // An empty text becomes a single "%", since fields are separated by one space and an empty
    // field would vanish. "Ul. Polna" becomes "Ul.%20Polna".
    return out.empty() ? "%" : out;
}

// Removes all lines that begin with the key, whereas edited() touches just the first of them.
std::string without(const std::string &state, const std::string &key) {
    std::vector<std::string> keep;
    for (const std::string &l : linesOf(state))
        if (l.rfind(key, 0) != 0) keep.push_back(l);
    return joined(keep);
}

}  // namespace

TEST(StateFile, AnOpenReceiptSurvivesARestart) {
    Scratch dir;
    const dfsim::Options opt = withState(dir);
    {
        dfsim::Model m(opt);
        for (const std::string &c :
             {std::string("0#pKasjer1\r1\r"), std::string("3$h"), line(1, "Chleb", "4.50"),
              std::string("2;1$lMaslo\r2\rA/3.00/6.00/0.50/"), std::string("6$d1.00/1\r1\r")})
            ASSERT_EQ(0, run(m, c)) << c;
    }
    // Read while the receipt is open. In the sale line of Maslo, 2 x 300 gives the gross 600,
    // discount kind 1 takes off 50, and 550 is the value; the last field turns to 1 once the line
    // is cancelled.
    const std::string saved = slurp(opt.stateFile);
    EXPECT_NE(std::string::npos, saved.find("\nreceipt 3\n"));
    EXPECT_NE(std::string::npos, saved.find("\nsale Chleb 1 A 450 450 0 0 450 0\n"));
    EXPECT_NE(std::string::npos, saved.find("\nsale Maslo 2 A 300 600 1 50 550 0\n"));
    EXPECT_NE(std::string::npos, saved.find("\ndeposit 6 100 1 1 0\n"));

    dfsim::Model m(opt);
    EXPECT_TRUE(m.receiptOpen());
    EXPECT_EQ(450 + 550, m.receiptSum());
    EXPECT_EQ("Kasjer1", m.cashier());
    // read and written again, the state is the same text
    ASSERT_EQ(0, run(m, "0#a"));
    // "0#a" leaves the state as it was but makes the printer save it, so any field lost or changed
    // in loading would show up as a difference here.
    EXPECT_EQ(saved, slurp(opt.stateFile));
    // what is not allowed with a receipt open is still refused
    EXPECT_EQ(4, run(m, "0$h"));
    EXPECT_EQ(4, run(m, "#r"));
    // a line sold before the restart can be cancelled, the deposit too
    EXPECT_EQ(0, run(m, line(0, "Chleb", "4.50")));
    EXPECT_EQ(550, m.receiptSum());
    EXPECT_EQ(0, run(m, "7$d1.00/1\r1\r"));
    // three lines announced, two sold before the restart: one more, no more
    EXPECT_EQ(0, run(m, line(3, "Woda", "2.00")));
    EXPECT_EQ(13, run(m, line(4, "Sok", "2.00")));
    // What remains is Maslo at 5.50 and Woda at 2.00, together 7.50. Chleb and the deposit were
    // cancelled, so neither adds to the total, and 2.50 goes back as change.
    ASSERT_EQ(0, run(m, "1;0$eKAS\r10.00/7.50/"));
    EXPECT_FALSE(m.receiptOpen());
    EXPECT_EQ(750, m.dayTotal('A'));
    EXPECT_EQ(1u, m.receiptNumber());
    EXPECT_EQ(750, m.drawer());
    // the whole receipt is printed, with what was on it before the restart
    const std::string paper = m.paper();
    for (const char *text : {"PARAGON FISKALNY", "nr 0001", "Chleb", "Maslo", "rabat",
                             "KAUCJA POBRANA", "STORNO Chleb", "STORNO KAUCJI POBRANEJ", "Woda",
                             "RESZTA", "#0001 Kasjer1"})
        EXPECT_NE(std::string::npos, paper.find(text)) << text;
    // Paper from before the restart has to come before the paper printed after it.
    EXPECT_LT(paper.find("Maslo"), paper.find("STORNO Chleb"));
    // a printer switched on again after the receipt has none
    dfsim::Model after(opt);
    EXPECT_FALSE(after.receiptOpen());
}

// The receipt is opened by one model and cancelled by another, so the cancellation has to work on
// restored data alone: it is counted, nothing is sold, and the paper still shows the line from
// before.
TEST(StateFile, AnOpenReceiptCanBeCancelledAfterARestart) {
    Scratch dir;
    const dfsim::Options opt = withState(dir);
    {
        dfsim::Model m(opt);
        ASSERT_EQ(0, run(m, "0$h"));
        ASSERT_EQ(0, run(m, line(1, "Chleb", "4.50")));
    }
    dfsim::Model m(opt);
    ASSERT_EQ(0, run(m, "0$e"));
    EXPECT_FALSE(m.receiptOpen());
    EXPECT_EQ(1u, m.dayCancelled());
    EXPECT_EQ(0, m.dayTotal('A'));
    EXPECT_NE(std::string::npos, m.paper().find("Chleb"));
    EXPECT_NE(std::string::npos, m.paper().find("PARAGON ANULOWANY"));
}

// SIGKILL cannot be caught, so the program gets no chance to save on its way out. The receipt can
// be there again only if the state was written while the commands were being executed.
TEST(StateFile, KilledInTheMiddleOfAReceiptTheProgramHasItOpenAgain) {
    Scratch dir;
    const std::string state = dir.file("state");
    {
        Program p({"--state", state});
        Pc pc(p.line());
        pc.command("0$h");
        pc.command(line(1, "Chleb", "4.50"));
        // Waiting for this answer also sets the order: the sale has been carried out before the
        // kill is sent.
        ASSERT_EQ(0x66, pc.status(ENQ));  // executed, a receipt open
        EXPECT_EQ(-1, p.end(SIGKILL));
    }
    Program p({"--state", state});
    Pc pc(p.line());
    EXPECT_EQ(0x66, pc.status(ENQ));  // the receipt bit, straight after the start
    pc.command("1;0$eKAS\r5.00/4.50/");
    EXPECT_EQ(0x64, pc.status(ENQ));  // closed
    EXPECT_EQ(0, p.end(SIGTERM));
    dfsim::Options opt;
    // The program has ended by now, so the file can be loaded here to check what the second run
    // saved.
    opt.stateFile = state;
    dfsim::Model m(opt);
    EXPECT_EQ(450, m.dayTotal('A'));
    EXPECT_EQ(1u, m.dayReceipts());
}

TEST(StateFile, AFileFromBeforeTheOpenReceiptWasKeptLoads) {
    Scratch dir;
    const dfsim::Options opt = withState(dir);
    std::ofstream(opt.stateFile) << "dfsim-state 1\n"
                                    "unique DFS00012345\n"
                                    "rates 2200 700 10100 -1 -1 -1 -1\n"
                                    "header Sklep%0AUl.%20Polna%201\n"
                                    "clock 0\n"
                                    "drawer 1750\n"
                                    "day 450 0 0 0 0 0 0 0\n"
                                    "counters 1 0 2\n"
                                    "sndmd 1\n"
                                    "article A Chleb\n"
                                    "article B Mleko\n"
                                    "record 1 24 5 1 12 30 0 300 0 0 0 0 0 0 22 1 0\n"
                                    "end\n";
    // Rates are stored in hundredths: 2200 is 22.00, 10100 means exempt and -1 not set. The text
    // has no cashier and no receipt line, so the model must come up with nobody logged in and no
    // receipt open.
    dfsim::Model m(opt);
    EXPECT_EQ("22.00", m.rate('A'));
    EXPECT_EQ("exempt", m.rate('C'));
    EXPECT_EQ("", m.rate('D'));
    EXPECT_EQ("Sklep\nUl. Polna 1", m.header());
    EXPECT_EQ(1750, m.drawer());
    EXPECT_EQ(450, m.dayTotal('A'));
    EXPECT_EQ(2u, m.receiptNumber());
    EXPECT_EQ('B', m.articleRate("Mleko"));
    ASSERT_EQ(1u, m.fiscalMemory().size());
    EXPECT_EQ(22, m.fiscalMemory()[0].tax);
    EXPECT_FALSE(m.receiptOpen());
    EXPECT_EQ("", m.cashier());
    ASSERT_EQ(0, run(m, "0$h"));
    EXPECT_EQ(0, slurp(opt.stateFile).rfind("dfsim-state 2\n", 0));  // written anew
}

// Each case changes one thing in a state that is otherwise valid and expects the file to be
// refused. Many values lie just past a limit, such as a header of 211 characters, a counter of
// 4294967296 or a drawer of 100000000000000.
TEST(StateFile, EveryFieldOutOfItsRangeIsDamage) {
    Scratch dir;
    const std::string base = richState(dir);
    const dfsim::Options opt = withState(dir);
    // The unchanged state has to load, or else all the cases below would pass without testing
    // anything.
    ASSERT_EQ("<loaded>", damageOf(opt));
    const std::string sale = "sale Chleb 1 A 450 450 0 0 450 0";
    const std::string record = "record 1 ";
    // These lines must be in the base word for word. edited() would otherwise add its text before
    // "end" instead of replacing a line, and the file could be refused for a reason other than the
    // one named.
    ASSERT_NE(std::string::npos, base.find("\n" + sale + "\n"));
    ASSERT_NE(std::string::npos, base.find("\ncashier Kasjer1 1\n"));
    ASSERT_NE(std::string::npos, base.find("\nreceipt 0\n"));
    // Mleko is used for the article cases because no sale line of the open receipt refers to it;
    // changing Chleb or Maslo would also break their sale lines.
    ASSERT_NE(std::string::npos, base.find("\narticle B Mleko\n"));  // not on the open receipt

    // When adding a case, change one field and keep those that depend on it consistent. The sale
    // of Bulka at E, for example, adds the article as well, so that the unset rate is the one
    // thing wrong.
    struct Case {
        const char *what;
        std::string text;
    } cases[] = {
        {"header of 211 characters", edited(base, "header ", "header " + std::string(211, 'H'))},
        {"header line longer than any valid line",
         edited(base, "header ", "header " + esc(std::string(211, '\r')))},
        {"empty header", edited(base, "header ", "header %")},
        {"header with the byte that ends it", edited(base, "header ", "header A%FFB")},
        {"escape that is not hexadecimal", edited(base, "header ", "header A%G1")},
        {"escape cut short", edited(base, "header ", "header A%4")},
        {"unique number of another form", edited(base, "unique ", "unique DFS0001234")},
        {"rate 100.00 as a value", edited(base, "rates ", "rates 10000 800 500 0 -1 -1 -1")},
        {"negative rate", edited(base, "rates ", "rates -2 800 500 0 -1 -1 -1")},
        {"six rates", edited(base, "rates ", "rates 2300 800 500 0 -1 -1")},
        {"clock offset beyond two centuries", edited(base, "clock ", "clock 9223372036854775807")},
        {"clock offset of 20 digits", edited(base, "clock ", "clock 99999999999999999999")},
        {"drawer beyond 12 digits", edited(base, "drawer ", "drawer 100000000000000")},
        {"drawer not a number", edited(base, "drawer ", "drawer 1e5")},
        {"negative day total", edited(base, "day ", "day -1 0 0 0 0 0 0 0")},
        {"day total beyond 12 digits", edited(base, "day ", "day 100000000000000 0 0 0 0 0 0 0")},
        {"seven day totals", edited(base, "day ", "day 0 0 0 0 0 0 0")},
        {"negative counter", edited(base, "counters ", "counters -1 0 1")},
        {"counter beyond 32 bits", edited(base, "counters ", "counters 0 0 4294967296")},
        {"LBSNDMD 2", edited(base, "sndmd ", "sndmd 2")},
        {"article name of 41 characters", edited(base, "article B", "article B " + std::string(41, 'x'))},
        {"article without a name", edited(base, "article B", "article B %")},
        {"article under letter H", edited(base, "article B", "article H Mleko")},
        {"article twice", edited(base, "article B", "article B Mleko\narticle A Mleko")},
        {"record out of sequence",
         edited(base, record, "record 2 24 5 1 12 30 0 300 0 0 0 0 0 0 22 1 0")},
        {"record of month 13", edited(base, record, "record 1 24 13 1 12 30 0 300 0 0 0 0 0 0 22 1 0")},
        {"record of 30 February",
         edited(base, record, "record 1 24 2 30 12 30 0 300 0 0 0 0 0 0 22 1 0")},
        {"record at 24:00", edited(base, record, "record 1 24 5 1 24 0 0 300 0 0 0 0 0 0 22 1 0")},
        {"record of year 100", edited(base, record, "record 1 100 5 1 12 0 0 300 0 0 0 0 0 0 22 1 0")},
        {"record with more VAT than gross",
         edited(base, record, "record 1 24 5 1 12 30 0 300 0 0 0 0 0 0 301 1 0")},
        {"record with a negative total",
         edited(base, record, "record 1 24 5 1 12 30 0 -300 0 0 0 0 0 0 0 1 0")},
        {"cashier name of 33 characters", edited(base, "cashier ", "cashier " + std::string(33, 'K') + " 1")},
        {"register of 9 characters", edited(base, "cashier ", "cashier Kasjer1 123456789")},
        {"empty cashier name", edited(base, "cashier ", "cashier % 1")},
        {"cashier name with CR", edited(base, "cashier ", "cashier Kas%0Djer 1")},
        {"81 lines announced", edited(base, "receipt ", "receipt 81")},
        {"more lines than announced", edited(base, "receipt ", "receipt 1")},
        {"sale name of 41 characters",
         edited(base, sale, "sale " + std::string(41, 'C') + " 1 A 450 450 0 0 450 0")},
        {"quantity text of 17 characters", edited(base, sale, "sale Chleb 1.000000000000000 A 450 450 0 0 450 0")},
        {"quantity 0", edited(base, sale, "sale Chleb 0 A 450 450 0 0 450 0")},
        {"quantity not a number", edited(base, sale, "sale Chleb kg A 450 450 0 0 450 0")},
        {"gross not quantity x price", edited(base, sale, "sale Chleb 2 A 450 450 0 0 450 0")},
        {"value not the gross", edited(base, sale, "sale Chleb 1 A 450 450 0 0 449 0")},
        {"discount kind 5", edited(base, sale, "sale Chleb 1 A 450 450 5 10 450 0")},
        {"a discount without its kind", edited(base, sale, "sale Chleb 1 A 450 450 0 10 450 0")},
        {"100 % off", edited(base, sale, "sale Chleb 1 A 450 450 2 10000 0 0")},
        {"discounted to nothing", edited(base, sale, "sale Chleb 1 A 450 450 1 450 0 0")},
        {"amount beyond what a command carries",
         edited(base, sale, "sale Chleb 1 A 9223372036854775807 9223372036854775807 0 0 9223372036854775807 0")},
        {"sale at a rate not set",
         edited(base, sale, "article E Bulka\nsale Bulka 1 E 450 450 0 0 450 0")},
        {"sale not in the article database", edited(base, sale, "sale Bulka 1 A 450 450 0 0 450 0")},
        {"sale of an article under another letter",
         edited(base, sale, "sale Mleko 1 A 300 300 0 0 300 0")},
        {"cancelled neither 0 nor 1", edited(base, sale, "sale Chleb 1 A 450 450 0 0 450 2")},
        {"a field too many", edited(base, sale, sale + " 0")},
        {"two spaces between fields", edited(base, sale, "sale Chleb  1 A 450 450 0 0 450 0")},
        {"deposit mode 8", edited(base, "deposit ", "deposit 8 100 1 1 0")},
        {"deposit number of 5 characters", edited(base, "deposit ", "deposit 6 100 12345 1 0")},
        {"deposit quantity of 17 characters",
         edited(base, "deposit ", "deposit 6 100 1 " + std::string(17, 'q') + " 0")},
        {"deposit cancellation not marked so", edited(base, "deposit ", "deposit 7 100 1 1 0")},
        {"paper line of 81 characters", edited(base, "paper ", "paper " + std::string(81, 'p'))},
        {"sale line without its receipt", edited(base, "receipt ", "")},
        {"receipt without paper", without(base, "paper ")},
        {"header twice", edited(base, "sndmd ", "sndmd 0\nheader Sklep")},
        {"unknown key", edited(base, "sndmd ", "sndmd 0\ncolour blue")},
        {"something after the end", edited(base, "end", "end\nend")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Catches an edit that left the text as it was.
        ASSERT_NE(base, c.text);
        std::ofstream(opt.stateFile, std::ios::trunc) << c.text;
        const std::string why = damageOf(opt);
        // The message must begin with this text, so a refusal for another cause, such as a file
        // that cannot be read, does not count as a pass.
        EXPECT_EQ(0u, why.find("dfsim: the state file " + opt.stateFile + " is damaged: ")) << why;
    }
}

TEST(StateFile, MoreThanThePrinterHoldsIsDamage) {
    Scratch dir;
    const std::string base = richState(dir);
    const dfsim::Options opt = withState(dir);
    // Every kind of repeated line is tried twice: filled up to its capacity, which must load, and
    // with one line more, which must not.
    struct Case {
        const char *what;
        std::string prefix;  // the lines that count
        std::string key;     // the line that makes room for more
        size_t capacity;
        std::function<std::string(size_t)> one;
    } cases[] = {
        {"articles", "article ", "article B", 10000,
         [](size_t i) { return "article B T" + std::to_string(100000 + i); }},
        {"fiscal records", "record ", "record ", 2000,
         [](size_t i) { return "record " + std::to_string(i + 1) + " 24 5 1 12 30 0 0 0 0 0 0 0 0 0 0 0"; }},
        {"sale lines", "sale ", "sale ", 1000,
         [](size_t) { return std::string("sale Chleb 1 A 450 450 0 0 450 0"); }},
        {"deposit lines", "deposit ", "deposit ", 100,
         [](size_t) { return std::string("deposit 6 100 1 1 0"); }},
        {"lines of paper", "paper ", "paper ", 5415, [](size_t) { return std::string("paper -"); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        size_t others = 0;
        for (const std::string &l : linesOf(base)) others += l.rfind(c.prefix, 0) == 0;
        // richState has three articles; one is replaced, so two others count towards the limit and
        // 9998 new lines bring the total to 10000.
        --others;  // the one replaced
        // Returns the state with exactly total lines of this kind. The new lines are joined by
        // newlines without one at the end, because edited() puts them in the place of a single
        // line.
        auto with = [&](size_t total) {
            std::string s;
            for (size_t i = 0; i < total - others; ++i) s += (i ? "\n" : "") + c.one(i);
            return edited(base, c.key, s);
        };
        std::ofstream(opt.stateFile, std::ios::trunc) << with(c.capacity);
        EXPECT_EQ("<loaded>", damageOf(opt));
        std::ofstream(opt.stateFile, std::ios::trunc) << with(c.capacity + 1);
        EXPECT_NE(std::string::npos, damageOf(opt).find("is damaged")) << damageOf(opt);
    }
}

// Guards the bounds from the other side: the largest state the printer can hold must still load
// and fit the size limit. Raising a capacity or a field length therefore means checking
// kStateFileMax too.
TEST(StateFile, TheFullestStateLoadsAndIsWrittenBack) {
    // every field at its longest or largest, every list at its capacity
    Scratch dir;
    const dfsim::Options opt = withState(dir);
    // 999999999999.99 in hundredths, the largest amount with 12 digits before the point.
    const std::string max = "99999999999999";
    std::vector<std::string> l = {"dfsim-state 2", "unique XYZ98765432", "rates 9999 0 10100 -1 2300 800 500",
                                  "header " + esc(std::string(210, '\x01')), "clock -6324480000",
                                  "drawer -" + max, "day"};
    for (int i = 0; i < 8; ++i) l.back() += " " + max;
    l.push_back("counters 4294967295 4294967295 4294967295");
    l.push_back("sndmd 1");
    // 35 bytes and a five-digit number make 40 characters, the longest name allowed; 41 is refused
    // above. Each 0x7F is written as the three characters "%7F", which makes the line as long as
    // possible, and the number keeps the names distinct.
    auto name = [](size_t i) { return std::string(35, '\x7F') + std::to_string(10000 + i); };
    for (size_t i = 0; i < 10000; ++i) l.push_back("article A " + esc(name(i)));
    for (size_t i = 0; i < 2000; ++i) {
        std::string r = "record " + std::to_string(i + 1) + " 99 12 31 23 59";
        // Eight totals, followed below by a tax of the same size, which is still valid because it
        // does not exceed the gross.
        for (int k = 0; k < 8; ++k) r += " " + max;
        l.push_back(r + " " + max + " 4294967295 4294967295");
    }
    l.push_back("cashier " + esc(std::string(32, '\x80')) + " " + esc(std::string(8, ' ')));
    l.push_back("receipt 0");
    // Discount kind 3 adds an amount, so the value is twice the maximum, 199999999999998. The
    // names are the first 1000 articles, as a sale must be in the database, and every second line
    // is marked as cancelled.
    for (size_t i = 0; i < 1000; ++i)
        l.push_back("sale " + esc(name(i)) + " 1.00000000000000 A " + max + " " + max + " 3 " + max +
                    " 199999999999998 " + (i % 2 ? "1" : "0"));
    for (size_t i = 0; i < 100; ++i)
        l.push_back("deposit 10 " + max + " 9999 " + esc(std::string(16, '\t')) + " 0");
    for (size_t i = 0; i < 5415; ++i) l.push_back("paper " + esc(std::string(80, ' ')));
    l.push_back("end");
    const std::string text = joined(l);
    ASSERT_LE(text.size(), dfsim::kStateFileMax);
    std::ofstream(opt.stateFile, std::ios::binary) << text;
    {
        dfsim::Model m(opt);
        EXPECT_TRUE(m.receiptOpen());
        EXPECT_EQ(210u, m.header().size());
        EXPECT_EQ(2000u, m.fiscalMemory().size());
        EXPECT_EQ(std::string(32, '\x80'), m.cashier());
        // Half of the 1000 lines are cancelled, so 500 count. The sum of about 10^17 is far beyond
        // 32 bits, hence the LL in the expected value.
        EXPECT_EQ(500 * 199999999999998LL, m.receiptSum());
        // written back by the printer itself, it is the same text
        ASSERT_EQ(0, run(m, "1#a"));
    }
    // Compared after the model is gone. The state has "sndmd 1" already, so the "1#a" that made
    // the printer save changed nothing in it.
    EXPECT_EQ(text, slurp(opt.stateFile));
}

TEST(StateFile, AHugeFileIsRefusedUnread) {
    Scratch dir;
    const dfsim::Options opt = withState(dir);
    // a state that reads well, followed by nothing but room: a sparse file
    // one byte over the bound, that would take the memory of its size
    std::ofstream(opt.stateFile) << "dfsim-state 2\nend\n";
    // The short text loads, so the refusal that follows comes from the size alone.
    ASSERT_EQ("<loaded>", damageOf(opt));
    ASSERT_EQ(0, ::truncate(opt.stateFile.c_str(), static_cast<off_t>(dfsim::kStateFileMax + 1)));
    const std::string why = damageOf(opt);
    EXPECT_NE(std::string::npos, why.find("is damaged: it is too large")) << why;
    // 300 << 20 is 300 MiB. The extension is a hole in the file, so the test needs hardly any disk
    // space for it.
    ASSERT_EQ(0, ::truncate(opt.stateFile.c_str(), 300 << 20));
    EXPECT_NE(std::string::npos, damageOf(opt).find("too large"));
}

TEST(StateFile, AnOverlongLineIsRefusedWithoutReadingIt) {
    Scratch dir;
    const dfsim::Options opt = withState(dir);
    // in a file: a 5 MB header line
    std::ofstream(opt.stateFile) << "dfsim-state 2\nheader " << std::string(5 << 20, 'H') << "\nend\n";
    std::string why = damageOf(opt);
    EXPECT_NE(std::string::npos, why.find("is damaged: line 2 is longer than")) << why;

    // a FIFO (or a device, which would never end) is no state file: refused
    // at once, without waiting for a writer, and left without a reader
    ASSERT_EQ(0, ::unlink(opt.stateFile.c_str()));
    ASSERT_EQ(0, ::mkfifo(opt.stateFile.c_str(), 0600));
    why = damageOf(opt);
    EXPECT_NE(std::string::npos, why.find("is not a regular file")) << why;
    // Opening a FIFO for writing with O_NONBLOCK fails with ENXIO when nobody has it open for
    // reading. That makes it a test for a descriptor left open by the refused load.
    const int writer = ::open(opt.stateFile.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_EQ(-1, writer) << "a reader still has the FIFO open";
    EXPECT_EQ(ENXIO, errno);
    if (writer >= 0) ::close(writer);
}

TEST(StateFile, AnUnreadableFileIsNotTakenForANewPrinter) {
    // a new printer's first save would put an empty state in its place
    Scratch dir;
    const dfsim::Options opt = withState(dir);
    // The link points to its own name, so opening it fails with an error other than "no such
    // file". Only a missing file may be taken for a new printer.
    ASSERT_EQ(0, ::symlink("state", opt.stateFile.c_str()));  // a loop
    EXPECT_EQ(0u, damageOf(opt).find("dfsim: cannot read the state file")) << damageOf(opt);
    ASSERT_EQ(0, ::unlink(opt.stateFile.c_str()));
    // Permission bits do not stop root from reading, so the second half would fail when the tests
    // run as root.
    if (::geteuid() == 0) return;  // root reads every file
    {
        dfsim::Model m(opt);
        ASSERT_EQ(0, run(m, "0#i5.00/"));
    }
    ASSERT_EQ(0, ::chmod(opt.stateFile.c_str(), 0));
    EXPECT_EQ(0u, damageOf(opt).find("dfsim: cannot read the state file")) << damageOf(opt);
    ASSERT_EQ(0, ::chmod(opt.stateFile.c_str(), 0600));
    dfsim::Model m(opt);
    // The 5.00 is still there once the file is readable again, so the refused load did not put an
    // empty state in its place.
    EXPECT_EQ(500, m.drawer());
}
