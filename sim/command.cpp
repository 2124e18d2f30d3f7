// command.cpp - splitting a command text into parameters, identifier and data.
#include "command.h"

#include <cctype>
#include <climits>

namespace dfsim {

bool Command::number(size_t i, long &value) const {
    if (i >= params.size()) return false;
    const std::string &p = params[i];
    // Nine digits fit even a 32-bit long, so the loop needs no overflow test; value is left alone
    // on failure.
    if (p.empty() || p.size() > 9) return false;
    long v = 0;
    for (char c : p) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        v = v * 10 + (c - '0');
    }
    value = v;
    return true;
}

Command parseCommand(const std::string &text) {
    Command cmd;
    size_t at = text.find_first_of("#$");
    // A '#' or '$' as the last character is no identifier: the whole command comes back empty, its
    // parameters too.
    if (at == std::string::npos || at + 1 >= text.size()) return cmd;
    cmd.ident = text.substr(at, 2);
    cmd.data = text.substr(at + 2);
    std::string head = text.substr(0, at);
    if (!head.empty()) {
        size_t start = 0;
        for (;;) {
            size_t semi = head.find(';', start);
            // On the last round semi is npos and substr takes what is left. An empty text between
            // two ';' stays a parameter, so the positions after it do not shift.
            cmd.params.push_back(head.substr(start, semi - start));
            if (semi == std::string::npos) break;
            start = semi + 1;
        }
        // "1;2;3;$c": the ';' right before the identifier ends the list, it
        // does not open an empty parameter.
        if (cmd.params.size() > 1 && cmd.params.back().empty()) cmd.params.pop_back();
    }
    return cmd;
}

std::string identOf(const std::string &text) {
    size_t at = text.find_first_of("#$");
    // The same test as in parseCommand, so both find the same identifier.
    if (at == std::string::npos || at + 1 >= text.size()) return std::string();
    return text.substr(at, 2);
}

std::vector<std::string> splitFields(const std::string &data, const std::string &terminators) {
    std::vector<std::string> out;
    std::string cur;
    // Set while characters follow the last terminator: "a;b" split at ';' gives two fields and
    // "a;" one, but "a;;" gives "a" and an empty field.
    bool open = false;
    for (char c : data) {
        if (terminators.find(c) != std::string::npos) {
            out.push_back(cur);
            cur.clear();
            open = false;
        } else {
            cur += c;
            open = true;
        }
    }
    if (open) out.push_back(cur);
    return out;
}

}  // namespace dfsim

namespace dfsim {

bool FieldReader::next(char terminator, std::string &field) {
    size_t end = data_.find(terminator, pos_);
    // pos_ does not move on failure, so the same characters can still be read with another
    // terminator or by rest().
    if (end == std::string::npos) return false;
    field = data_.substr(pos_, end - pos_);
    pos_ = end + 1;
    return true;
}

}  // namespace dfsim
