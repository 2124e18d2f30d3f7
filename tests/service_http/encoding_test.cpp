// dfserve with printers of different code pages (sim: printers set to the
// same page): a receipt of Polish letters reads right on the paper, 40
// letters are a 40-character name, a character the page lacks is
// transliterated or refused with 400 naming the field as the printer is
// set; a page the configuration names wrongly is refused at the start.
#include "fixture.h"

#ifdef DFSERVE_BIN

#include <gmock/gmock.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>

namespace dfserve_test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

std::string times(size_t n, const std::string &s) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
}

Json receiptOf(const std::string &name, const std::string &second) {
    Json r = Json::parse(R"({"lines":[{"quantity":"1","vat":"A","price":"25.99"},
        {"quantity":"1","vat":"A","price":"1.00"}],"payments":{"cash":"30.00"},"total":"26.99",
        "footer":["Dziękujemy, zapraszamy ponownie"],"cashier":"Łucja"})");
    r["lines"][0]["name"] = name;
    r["lines"][1]["name"] = second;
    return r;
}

class service_http_encoding : public ::testing::Test {
protected:
    void SetUp() override {
        Json printers = Json::array();
        for (const char *p : {"mazovia", "cp852", "ascii"}) {
            Json one = {{"id", p},
                        {"device", std::string("sim:encoding=") + p + ",paper=" + paper(p)},
                        {"encoding", p}};
            if (std::string(p) == "cp852") one["unmappable"] = "refuse";
            printers.push_back(one);
        }
        const std::string config = tmp.file("dfserve.json");
        std::ofstream(config) << Json({{"listen", "127.0.0.1:0"}, {"printers", printers}, {"journal", "journal.sqlite"}, {"allowRaw", true}}).dump(2);
        svc = std::make_unique<Dfserve>(std::vector<std::string>{"--config", config}, tmp.path());
        ASSERT_TRUE(svc->listening()) << svc->err();
    }
    void TearDown() override {
        if (svc) {
            EXPECT_EQ(0, svc->stop(SIGTERM));
        }
    }
    std::string paper(const std::string &printer) const { return tmp.file(printer + "-paper.txt"); }
    Reply print(const std::string &printer, const Json &receipt) const {
        return svc->post("/v1/printers/" + printer + "/receipts", receipt, {{"Prefer", "wait=30"}});
    }

    dftest::TempDir tmp;
    std::unique_ptr<Dfserve> svc;
};

TEST_F(service_http_encoding, ThePaperReadsAsTheReceiptWasWritten) {
    struct Case {
        const char *printer;
        std::vector<std::string> onPaper;
    } cases[] = {
        {"mazovia", {"Żubrówka", times(40, "ż"), "Dziękujemy, zapraszamy ponownie", "Łucja"}},
        {"cp852", {"Żubrówka", times(40, "ż"), "Dziękujemy, zapraszamy ponownie", "Łucja"}},
        // a printer of ASCII prints the letters without their accents
        {"ascii", {"Zubrowka", std::string(40, 'z'), "Dziekujemy, zapraszamy ponownie", "Lucja"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.printer);
        Reply r = print(c.printer, receiptOf("Żubrówka", times(40, "ż")));
        ASSERT_EQ(200, r.status) << r.body;
        EXPECT_EQ("done", r.json["state"]) << r.body;
        // the job keeps the body's own texts
        EXPECT_EQ("Żubrówka", r.json["body"]["lines"][0]["name"]);
        const std::string text = dftest::readFile(paper(c.printer));
        for (const std::string &t : c.onPaper) EXPECT_THAT(text, HasSubstr(t)) << text;

        // one letter more is one character more than the printer's 40
        Reply longer = print(c.printer, receiptOf("Żubrówka", times(41, "ż")));
        ASSERT_TRUE(isProblem(longer, 400, "invalid-request")) << longer.body;
        EXPECT_EQ(std::vector<std::string>{"lines/1/name"}, fieldsOf(longer));
    }
}

// "€": cp852 lacks it and that printer refuses it; the Mazovia one (which
// lacks it too) prints "EUR".
TEST_F(service_http_encoding, ACharacterThePageLacksIsRefusedOrTransliterated) {
    Reply refused = print("cp852", receiptOf("Żubrówka €", "Chleb"));
    ASSERT_TRUE(isProblem(refused, 400, "invalid-request")) << refused.body;
    EXPECT_EQ(std::vector<std::string>{"lines/0/name"}, fieldsOf(refused));
    EXPECT_THAT(refused.json["errors"][0].value("detail", ""), HasSubstr("U+20AC '€'")) << refused.body;
    EXPECT_THAT(refused.json["errors"][0].value("detail", ""), HasSubstr("cp852")) << refused.body;

    Reply printed = print("mazovia", receiptOf("Żubrówka €", "Chleb"));
    ASSERT_EQ(200, printed.status) << printed.body;
    EXPECT_THAT(dftest::readFile(paper("mazovia")), HasSubstr("Żubrówka EUR"));
}

// The display's text and a raw command's go in the printer's page too.
TEST_F(service_http_encoding, TheDisplayAndARawCommandAreConvertedToo) {
    Reply shown = svc->post("/v1/printers/cp852/display", {{"text", "Żółw"}}, {{"Prefer", "wait=30"}});
    ASSERT_EQ(200, shown.status) << shown.body;
    Reply raw = svc->post("/v1/printers/cp852/raw", {{"text", " 2$dŁoś"}, {"flags", Json::array()}},
                          {{"Prefer", "wait=30"}});
    ASSERT_EQ(200, raw.status) << raw.body;
    const std::string text = dftest::readFile(paper("cp852"));
    EXPECT_THAT(text, HasSubstr("[display] Żółw\n"));
    EXPECT_THAT(text, HasSubstr("[display] Łoś\n"));
}

TEST(service_http_encoding_settings, AWrongEncodingInTheConfigurationIsRefused) {
    dftest::TempDir tmp;
    struct Case {
        Json printer;
        const char *says;
    } cases[] = {
        {{{"id", "a"}, {"device", "sim:"}, {"encoding", "utf-8"}},
         "printers/0/encoding: not one of mazovia, cp852, cp1250, iso8859-2, ascii"},
        {{{"id", "a"}, {"device", "sim:"}, {"encoding", 852}}, "printers/0/encoding: not one of"},
        {{{"id", "a"}, {"device", "sim:"}, {"unmappable", "drop"}},
         "printers/0/unmappable: not transliterate or refuse"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.printer.dump());
        const std::string config = tmp.file("c.json");
        std::ofstream(config) << Json({{"printers", {c.printer}}}).dump();
        Ran r = runDfserve({"--config", config}, tmp.path());
        EXPECT_EQ(2, r.status);
        EXPECT_THAT(r.err, HasSubstr(c.says));
    }
}

}  // namespace
}  // namespace dfserve_test

#endif
