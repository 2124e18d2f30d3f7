// What the printer keeps across a restart, how it writes it, and the paper file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "model.h"
#include "pc.h"

using namespace simtest;

namespace {

std::string line(int nr, const std::string &name, const std::string &price, char rate = 'A') {
    return std::to_string(nr) + ";0$l" + name + "\r1\r" + rate + "/" + price + "/" + price + "/";
}

dfsim::Options withState(const Scratch &dir) {
    dfsim::Options opt;
    opt.stateFile = dir.file("state");
    return opt;
}

}  // namespace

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
    EXPECT_EQ(300, m.fiscalMemory()[0].totals[1]);
    EXPECT_EQ(450, m.dayTotal('A'));
    EXPECT_EQ(1u, m.dayReceipts());
    EXPECT_EQ(2u, m.receiptNumber());
    EXPECT_EQ(300 + 450 + 1000, m.drawer());
    EXPECT_EQ('B', m.articleRate("Mleko"));
    EXPECT_EQ('A', m.articleRate("Maslo"));  // a sold line registers the article at once
    // the open receipt and the cashier do not survive
    EXPECT_FALSE(m.receiptOpen());
    EXPECT_EQ("", m.cashier());
    // the article database still refuses Mleko under another rate
    ASSERT_EQ(0, p.run("0$h"));
    EXPECT_EQ(11, p.run(line(1, "Mleko", "3.00", 'A')));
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
    EXPECT_EQ(std::vector<std::string>{"state"}, names);  // no temporary left behind
    const std::string text = slurp(dir.file("state"));
    EXPECT_EQ(0, text.rfind("dfsim-state 1\n", 0));
    EXPECT_EQ("end\n", text.substr(text.size() - 4));

    // a temporary left by a crash in the middle of writing is not the state
    std::ofstream(dir.file("state.tmp")) << "dfsim-state 1\ndrawer 99";
    Printer p(opt);
    EXPECT_EQ(500, p.sim.model().drawer());
}

TEST(StateFile, DamagedFileIsRefused) {
    Scratch dir;
    const dfsim::Options opt = withState(dir);
    for (const char *text : {"dfsim-state 1\ndrawer 5\n", "something else\n",
                             "dfsim-state 1\ndrawer five\nend\n", "dfsim-state 1\nwhat 1\nend\n"}) {
        SCOPED_TRACE(text);
        std::ofstream(dir.file("state"), std::ios::trunc) << text;
        EXPECT_THROW(dfsim::Simulator s(opt), std::runtime_error);
    }
}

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
