// texts.h - what the service tells an operator, in English and Polish (plain
// ASCII, as everywhere in the service): what happened and what to do. The
// developer's detail (the library's code, the steps) stays in its own fields.
#pragma once

#include <map>
#include <string>
#include <utility>

#include "service.h"

namespace dfserve {

struct Words {
    std::string en, pl;
};

using ErrorTexts = std::map<int, std::pair<std::string, std::string>>;

// The simulated printer's error numbers (docs/dfsim.md, "Error numbers").
const ErrorTexts &simErrorTexts();
// A file of error numbers in words: {"14": {"en": "...", "pl": "..."}, ...}
// (numbers 0 to 255, each text 1 to 200 characters). Throws
// std::runtime_error naming what is wrong.
ErrorTexts loadErrorTexts(const std::string &path);
// The table a printer's errors are read with: the given one, or for a sim:
// device (the service's simulated printer) the simulator's.
ErrorTexts errorTextsFor(const PrinterConfig &p);

// "printer error 14: not so much cash in the drawer", or "printer error 14
// (no text for it)" when the table has none.
Words printerError(const ErrorTexts &t, int number);

// Each printer's table, for the texts of its jobs (set by the Service).
void useErrorTexts(const std::string &printer, const ErrorTexts &t);

// What a job's state means to an operator, and what to do.
Words operatorText(const Job &job);
// What a printer's state means ("" when there is nothing to say).
Words printerProblem(const std::string &printer, PrinterState s);

}  // namespace dfserve
