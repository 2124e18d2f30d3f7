// codepage.h - the code pages a fiscal printer prints in, and texts
// converted between them and UTF-8: the service converts what it sends
// (UTF-8 from its JSON) to its printer's page, the simulated printer and the
// traffic-log reader turn what the printer receives back into UTF-8.
//
// Every page is ASCII below 0x80; its upper half is glibc's iconv table
// (CP852, CP1250, ISO-8859-2), or a table of its own where iconv has none
// (Mazovia). A character a page lacks is transliterated through iconv's
// //TRANSLIT under the C.UTF-8 locale ("ż" -> "z", "€" -> "EUR"; "?" when it
// has no transliteration), or reported, as the caller asks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace codepage {

enum class Page { Mazovia, Cp852, Cp1250, Iso8859_2, Ascii };

// The names of the settings: "mazovia", "cp852", "cp1250", "iso8859-2", "ascii".
const char *nameOf(Page p);
std::optional<Page> fromName(const std::string &name);
// "mazovia, cp852, cp1250, iso8859-2, ascii", for messages
const char *allNames();
// Whether this system can convert to and from the page (glibc's gconv
// module for it is there); "" when it can, else why not.
std::string unavailable(Page p);

// A text of the page as UTF-8. A byte the page does not define (or a control
// of its upper half) is U+FFFD; a byte below 0x80 is itself.
std::string decode(Page p, const std::string &bytes);

enum class Missing { Transliterate, Refuse };

struct Encoded {
    std::string bytes;        // the text in the page (with Refuse: as far as the first missing character)
    bool complete = true;     // false: a character the page lacks, refused
    uint32_t missing = 0;     // that character (U+FFFD for a byte that is not UTF-8)
    size_t missingAt = 0;     // the index of that character among the text's characters
};

// A UTF-8 text in the page. Its length in the printer's characters is
// bytes.size(): every page has one byte a character.
Encoded encode(Page p, const std::string &utf8, Missing m = Missing::Transliterate);

// "U+017C 'ż'": a code point for a message (the character itself only when
// it is printable).
std::string describe(uint32_t codePoint);

}  // namespace codepage
