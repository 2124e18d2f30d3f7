// paper.h - the paper roll: documents as lines of text, 40 characters wide,
// kept in memory (all of it, or its newest part) and appended to a file (or
// standard output) one whole document at a time, so that `tail -f` shows
// each as it is finished.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "codepage.h"

namespace dfsim {

constexpr size_t kPaperWidth = 40;

class Paper {
public:
    // file: "" memory only, "-" standard output; limit: 0 text() keeps
    // everything, else the newest whole lines of at least limit characters
    // (at most twice as many). The documents are laid out in the printer's
    // code page, a byte a character; text() and the file get them in UTF-8.
    explicit Paper(const std::string &file, size_t limit = 0,
                   codepage::Page encoding = codepage::Page::Mazovia);
    ~Paper();
    Paper(const Paper &) = delete;
    Paper &operator=(const Paper &) = delete;

    void print(const std::vector<std::string> &document);
    const std::string &text() const { return text_; }

private:
    std::string text_;
    size_t limit_ = 0;
    codepage::Page encoding_;
    FILE *file_ = nullptr;
    bool ownFile_ = false;
};

// Lines of a document.
std::string leftRight(const std::string &left, const std::string &right);
std::string centered(const std::string &text);
std::string rule(char c = '-');
// A text cut into lines no wider than the paper.
std::vector<std::string> wrapped(const std::string &text);

}  // namespace dfsim
