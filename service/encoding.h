// encoding.h - a printer's code page in the service: the JSON's texts are
// UTF-8, the printer prints in its own code page (sim/codepage.h). The
// journal keeps a job's texts in UTF-8 (its digest is over them); they are
// converted when checked (the printer's characters counted, a character
// the page lacks transliterated or refused) and again when sent.
#pragma once

#include <string>

#include "codepage.h"

namespace dfserve {

struct ReceiptPlan;

// A printer's "encoding" and "unmappable" settings.
struct TextEncoding {
    codepage::Page page = codepage::Page::Mazovia;
    // a character the page lacks: refused by validation (400 naming the
    // field), else transliterated ("ż" -> "z" in ASCII)
    bool refuse = false;
};

// A text as the printer gets it. A character the page lacks is always
// transliterated here: validation refused it already when the printer is
// set so (a job journaled before the setting changed is printed as it can be).
std::string printerText(const TextEncoding &e, const std::string &utf8);
// The receipt's texts (names, footer lines, cashier, till) as the printer
// gets them.
void toPrinter(const TextEncoding &e, ReceiptPlan &plan);

}  // namespace dfserve
