// command.h - a command text split the way the printer reads it: numeric
// parameters separated by ';', the identifier ('#' or '$' and one character),
// then the data.
#pragma once

#include <string>
#include <vector>

namespace dfsim {

struct Command {
    std::vector<std::string> params;  // the texts between ';' before the identifier
    std::string ident;                // "#c", "$l"...; empty when the text has none
    std::string data;                 // everything after the identifier

    // Parameter i as a number; false when it is missing or not all digits.
    bool number(size_t i, long &value) const;
    size_t count() const { return params.size(); }
};

Command parseCommand(const std::string &text);

// The identifier as it appears first in the text ("" when there is none).
std::string identOf(const std::string &text);

// The data split at the given terminators; a trailing terminator does not make
// an empty last field.
std::vector<std::string> splitFields(const std::string &data, const std::string &terminators);

}  // namespace dfsim

namespace dfsim {

// Reads the data of a command field by field: text fields end in CR, amounts
// in '/', each command says which comes next.
class FieldReader {
public:
    explicit FieldReader(const std::string &data) : data_(data) {}
    // The characters up to the terminator, which is consumed; false when the
    // terminator does not come.
    bool next(char terminator, std::string &field);
    bool atEnd() const { return pos_ >= data_.size(); }
    std::string rest() const { return data_.substr(pos_); }

private:
    const std::string &data_;
    size_t pos_ = 0;
};

}  // namespace dfsim
