// texts.cpp - the operator's texts: the jobs' outcomes, the printers'
// problems and the printers' error numbers, in English and Polish.
#include "texts.h"

#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "df_lib.h"

namespace dfserve {

// Turns the state of a job or a printer into the sentence an operator reads, in English and Polish
// together. A printer's table of error numbers comes from its configuration, or is the built-in
// one for a simulated device, and useErrorTexts keeps it by printer id under a mutex. operatorText
// takes that table up again when it words a refusal, so the table has to be registered before
// then, or the sentence carries the bare number. The cases are told apart by the wording of
// job.why and of the result's detail, so whoever changes those phrases where they are written has
// to change them here too.
const ErrorTexts &simErrorTexts() {
    static const ErrorTexts t = {
        {1, {"unknown command", "nieznane polecenie"}},
        {2, {"the command was malformed", "bledna postac polecenia"}},
        {3, {"a value out of its range (a text too long, a date, a rate letter)",
             "wartosc poza zakresem (za dlugi tekst, data, litera stawki)"}},
        {4, {"not allowed while a receipt is open", "niedozwolone, gdy paragon jest otwarty"}},
        {5, {"no receipt is open", "zaden paragon nie jest otwarty"}},
        {6, {"the VAT rate letter is not set on the printer", "litera stawki VAT nie jest ustawiona w drukarce"}},
        {7, {"the line's gross is not quantity x price", "wartosc pozycji nie jest iloczynem ilosci i ceny"}},
        {8, {"the cancelled line matches no line of the receipt", "anulowana pozycja nie pasuje do zadnej pozycji"}},
        {9, {"the total is not the receipt's sum", "suma nie zgadza sie z pozycjami paragonu"}},
        {10, {"the payments do not cover the amount due", "platnosci nie pokrywaja naleznosci"}},
        {11, {"the article is known under another VAT rate", "towar jest znany z inna stawka VAT"}},
        {12, {"the discount leaves nothing to pay", "rabat nie zostawia nic do zaplaty"}},
        {13, {"too many lines for the receipt", "za duzo pozycji na paragonie"}},
        {14, {"not so much cash in the drawer", "brak tyle gotowki w szufladzie"}},
        {15, {"no fiscal record in the report's range", "brak zapisow fiskalnych w zakresie raportu"}},
        {16, {"the deposit to cancel was never taken", "kaucja do anulowania nie zostala pobrana"}},
        {17, {"the deposits differ from the receipt's deposit lines", "kaucje nie zgadzaja sie z pozycjami kaucji"}},
        {18, {"card, cheque and voucher exceed the amount due", "karta, czek i bon przekraczaja naleznosc"}},
        {19, {"the change given is not the change", "reszta sie nie zgadza"}},
        {20, {"another cashier is logged in", "zalogowany jest inny kasjer"}},
        {21, {"the day has sales: make the daily report first", "dzien ma sprzedaz: najpierw raport dobowy"}},
        {22, {"the clock would go back before the last daily report",
              "zegar cofnalby sie przed ostatni raport dobowy"}},
        {23, {"an empty name (article, cashier)", "pusta nazwa (towaru, kasjera)"}},
        {24, {"the receipt has no lines", "paragon nie ma pozycji"}},
    };
    return t;
}

// Gives a full table or throws: one bad entry refuses the whole file, and the message names the
// path and the entry. An object without entries passes and gives an empty table, which
// errorTextsFor takes as none configured. Example: {"5": {"en": "no receipt is open"}} gives t[5]
// with the English text in both places.
ErrorTexts loadErrorTexts(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("errorTexts: cannot read " + path);
    std::ostringstream all;
    all << in.rdbuf();
    if (all.str().size() > 1024 * 1024) throw std::runtime_error("errorTexts: " + path + " is over 1 MiB");
    // With false as the third argument a syntax error comes back as a discarded value instead of
    // the parser's own exception, so the message below can name the file.
    Json j = Json::parse(all.str(), nullptr, false);
    if (j.is_discarded() || !j.is_object())
        throw std::runtime_error("errorTexts: " + path + " is not a JSON object of numbers to texts");
    ErrorTexts t;
    // Refuses an empty text, so that after the field loop an empty en or pl can only mean that the
    // field was absent.
    auto text = [&](const Json &v, const std::string &at) {
        if (!v.is_string() || v.get<std::string>().empty() || v.get<std::string>().size() > 200)
            throw std::runtime_error("errorTexts: " + path + ": " + at + " is not a text of 1 to 200 characters");
        return v.get<std::string>();
    };
    for (auto it = j.begin(); it != j.end(); ++it) {
        const std::string &k = it.key();
        size_t used = 0;
        int n = -1;
        // stoi throws on a key without digits and on a number too big for int. Both leave n at -1,
        // which the range check below refuses with a message that names the file.
        try {
            n = std::stoi(k, &used);
        } catch (...) {
        }
        // used stops at the first character that is not part of the number: "5x" gives n = 5 but
        // used = 1 against a size of 2, and is refused. The length limit matters for padded
        // numbers: "007" is taken as 7, "0007" is not.
        if (used != k.size() || n < 0 || n > 255 || k.size() > 3)
            throw std::runtime_error("errorTexts: " + path + ": \"" + k.substr(0, 20) + "\" is not an error number 0 to 255");
        if (!it->is_object()) throw std::runtime_error("errorTexts: " + path + ": " + k + " is not {\"en\", \"pl\"}");
        std::string en, pl;
        for (auto f = it->begin(); f != it->end(); ++f) {
            if (f.key() == "en")
                en = text(*f, k + "/en");
            else if (f.key() == "pl")
                pl = text(*f, k + "/pl");
            else
                throw std::runtime_error("errorTexts: " + path + ": " + k + "/" + f.key().substr(0, 20) + ": unknown field");
        }
        if (en.empty()) throw std::runtime_error("errorTexts: " + path + ": " + k + " has no \"en\"");
        // A missing Polish text falls back to the English one, so readers of the table find both
        // filled.
        t[n] = {en, pl.empty() ? en : pl};
    }
    return t;
}

// A configured table wins, even for a simulated device. A device name shorter than four characters
// just compares unequal. A real printer without a table gets an empty one, and printerError then
// gives the number alone.
ErrorTexts errorTextsFor(const PrinterConfig &p) {
    if (!p.errorTexts.empty()) return p.errorTexts;
    if (p.device.compare(0, 4, "sim:") == 0) return simErrorTexts();
    return {};
}

// Starts in lower case because operatorText puts it in parentheses inside a sentence. With the
// simulator's table, 5 gives "printer error 5: no receipt is open" and 99 gives "printer error 99
// (no text for it)".
Words printerError(const ErrorTexts &t, int number) {
    const std::string n = std::to_string(number);
    auto it = t.find(number);
    if (it == t.end()) return {"printer error " + n + " (no text for it)", "blad drukarki " + n + " (brak opisu)"};
    return {"printer error " + n + ": " + it->second.first, "blad drukarki " + n + ": " + it->second.second};
}

namespace {

// Held for each access to gTables, by the writer useErrorTexts and the reader tableOf.
std::mutex gTablesMu;
// Keyed by printer id and shared by the whole process.
std::map<std::string, ErrorTexts> gTables;

// Returns a copy, so the caller keeps no reference into the map once the lock is released. find()
// rather than [] keeps a lookup of an unknown id from adding an entry.
ErrorTexts tableOf(const std::string &printer) {
    std::lock_guard<std::mutex> lk(gTablesMu);
    auto it = gTables.find(printer);
    return it == gTables.end() ? ErrorTexts() : it->second;
}

// Lower-case phrases that fit the middle of a sentence; capital() makes the form that opens one. A
// new JobKind needs its case here, otherwise its jobs are called just "the job".
Words what(JobKind k) {
    switch (k) {
    case JobKind::Receipt: return {"the receipt", "paragon"};
    case JobKind::DailyReport: return {"the daily report", "raport dobowy"};
    case JobKind::CashIn: return {"the cash in", "wplata do kasy"};
    case JobKind::CashOut: return {"the cash out", "wyplata z kasy"};
    case JobKind::Display: return {"the display text", "tekst na wyswietlaczu"};
    case JobKind::SetClock: return {"the clock setting", "ustawienie zegara"};
    case JobKind::Cancel: return {"the cancel of the open receipt", "anulowanie otwartego paragonu"};
    case JobKind::Raw: return {"the raw command", "polecenie surowe"};
    }
    return {"the job", "zadanie"};
}

// A prefix test, so job.why may go on with more words after the phrase. A text shorter than the
// prefix does not match.
bool starts(const std::string &s, const char *p) { return s.compare(0, std::char_traits<char>::length(p), p) == 0; }
bool has(const std::string &s, const char *p) { return s.find(p) != std::string::npos; }

// Works on its own copy, so the caller's lower-case words stay as they were. Only a first letter
// from a to z is changed; an empty text or another first byte is left alone.
Words capital(Words w) {
    if (!w.en.empty() && w.en[0] >= 'a' && w.en[0] <= 'z') w.en[0] = static_cast<char>(w.en[0] - 'a' + 'A');
    if (!w.pl.empty() && w.pl[0] >= 'a' && w.pl[0] <= 'z') w.pl[0] = static_cast<char>(w.pl[0] - 'a' + 'A');
    return w;
}

}  // namespace

// Replaces the printer's whole table rather than merging into it. Sentences already made keep
// their old words.
void useErrorTexts(const std::string &printer, const ErrorTexts &t) {
    std::lock_guard<std::mutex> lk(gTablesMu);
    gTables[printer] = t;
}

// Both texts are empty for a printer on line, which has no problem to tell. The others are written
// without a final full stop, because operatorText continues them after a semicolon.
Words printerProblem(const std::string &p, PrinterState s) {
    switch (s) {
    case PrinterState::Online: return {};
    case PrinterState::Offline:
        return {"Printer " + p + " does not answer: check its power and cable",
                "Drukarka " + p + " nie odpowiada: sprawdz zasilanie i kabel"};
    case PrinterState::PaperOut:
        return {"Printer " + p + " is out of paper: put in a new roll",
                "W drukarce " + p + " skonczyl sie papier: wloz nowa rolke"};
    case PrinterState::Fault:
        return {"Printer " + p + " reports a fault: look at its display, switch it off and on",
                "Drukarka " + p + " zglasza awarie: sprawdz jej wyswietlacz, wylacz ja i wlacz"};
    }
    return {};
}

// Within a state the first matching test gives the text, so the order of the tests is part of the
// result. The specific phrases come first and the general sentence last.
Words operatorText(const Job &job) {
    const std::string &p = job.printer;
    const Words w = what(job.kind);
    const Words W = capital(w);
    switch (job.state) {
    case JobState::Queued: {
        // A hold ends by an operator's release, not by the printer getting ready, so it has its
        // own text.
        if (starts(job.why, "printer held"))
            return {"Waiting: printer " + p + " is held until an operator releases it (see the printer)",
                    "Czeka: drukarka " + p + " jest wstrzymana, az operator ja zwolni (zobacz drukarke)"};
        // Pairs each printer state with the phrase that job.why starts with, and reuses the
        // printer's own sentence so that the job and its printer tell the operator the same. A why
        // that matches none, an empty one included, gets the general waiting text below.
        for (PrinterState s : {PrinterState::Offline, PrinterState::PaperOut, PrinterState::Fault}) {
            const Words pr = printerProblem(p, s);
            if ((s == PrinterState::Offline && starts(job.why, "printer off line")) ||
                (s == PrinterState::PaperOut && starts(job.why, "printer out of paper")) ||
                (s == PrinterState::Fault && starts(job.why, "printer malfunction")))
                return {pr.en + "; " + w.en + " is printed when it is ready", pr.pl + "; " + w.pl +
                                                                                  " zostanie wykonany, gdy bedzie gotowa"};
        }
        return {"Waiting for printer " + p, "Czeka na drukarke " + p};
    }
    case JobState::Running: return {"Printing on " + p, "W trakcie na drukarce " + p};
    case JobState::Withdrawn:
        return {"Withdrawn before the printer took it: nothing was printed",
                "Wycofane, zanim drukarka je przyjela: nic nie zostalo wydrukowane"};
    case JobState::Unknown:
        // The same phrase as for a queued job but another promise: this job may already be on
        // paper, so the text says it will be settled, not that it will be printed. With any other
        // reason the operator is asked to look at the paper and decide.
        if (starts(job.why, "printer off line"))
            return {"Printer " + p + " does not answer: check its power and cable; " + w.en +
                        " will be settled when it answers",
                    "Drukarka " + p + " nie odpowiada: sprawdz zasilanie i kabel; " + w.pl +
                        " zostanie rozstrzygniety, gdy odpowie"};
        return {"Printer " + p + " cannot tell whether " + w.en +
                    " was printed: look at its paper, then mark it printed or not printed",
                "Drukarka " + p + " nie potrafi powiedziec, czy " + w.pl +
                    " zostal wydrukowany: sprawdz wydruk i oznacz: wydrukowany lub nie"};
    case JobState::Done: {
        // A job without a result gives an empty detail and so the plain "is done" text.
        const std::string d = job.result ? job.result->detail : "";
        if (has(d, "an operator decided"))
            return {"Marked printed by an operator", "Oznaczone przez operatora jako wydrukowane"};
        if (has(d, "settled by the printer"))
            return {W.en + " is done on " + p + " (the printer confirmed it after an answer was lost): nothing to do",
                    W.pl + " wykonany na " + p + " (drukarka potwierdzila po utracie odpowiedzi): nic do zrobienia"};
        return {W.en + " is done on " + p, W.pl + " wykonany na drukarce " + p};
    }
    case JobState::Failed: {
        // The default result has code 0 and empty texts, so the tests below can read r without
        // asking whether there was one.
        const JobResult r = job.result.value_or(JobResult());
        // Comes before the tests of the code, so an operator's decision is what is told even when
        // the result also carries an error code.
        if (has(r.detail, "an operator decided"))
            return {"Marked not printed by an operator: send it again if it is still wanted",
                    "Oznaczone przez operatora jako niewydrukowane: wyslij ponownie, jesli jest potrzebne"};
        if (job.why == "withdrawn")  // taken back before this service had its own state for it
            return {"Withdrawn before the printer took it: nothing was printed",
                    "Wycofane, zanim drukarka je przyjela: nic nie zostalo wydrukowane"};
        // printerError has a meaning only with this code. Error 5 for a receipt on p1 with the
        // simulator's table reads "Printer p1 refused the receipt (printer error 5: no receipt is
        // open): nothing was printed; correct it and send it again".
        if (r.code == DF_ERR_PRINTER) {
            const Words e = printerError(tableOf(p), r.printerError);
            return {"Printer " + p + " refused " + w.en + " (" + e.en + "): nothing was printed; correct it and send it again",
                    "Drukarka " + p + " odrzucila " + w.pl + " (" + e.pl + "): nic nie wydrukowano; popraw i wyslij ponownie"};
        }
        // Has to stay before the DF_ERR_LINE test: a detail such as "deadline passed while off
        // line" may come with that code, and the operator should read of the deadline.
        if (has(r.detail, "deadline"))
            return {W.en + " was not printed: printer " + p +
                        " was not ready before the job's deadline; send it again if it is still wanted",
                    W.pl + " nie zostal wydrukowany: drukarka " + p +
                        " nie byla gotowa przed terminem; wyslij ponownie, jesli jest potrzebny"};
        if (r.code == DF_ERR_LINE)
            return {W.en + " was not printed: printer " + p + " did not answer it; check the printer and send it again",
                    W.pl + " nie zostal wydrukowany: drukarka " + p + " nie odpowiedziala; sprawdz ja i wyslij ponownie"};
        // What is left is told in the words the result carries for its code, textEn and textPl.
        return {W.en + " was not printed (" + r.textEn + "): check the job's data and send it again",
                W.pl + " nie zostal wydrukowany (" + r.textPl + "): sprawdz dane zadania i wyslij ponownie"};
    }
    }
    return {};
}

}  // namespace dfserve
