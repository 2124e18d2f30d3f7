// paper.h - the paper roll: documents as lines of text, 40 characters wide,
// kept in memory and appended to a file (or standard output) one whole
// document at a time, so that `tail -f` shows each as it is finished.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace dfsim {

constexpr size_t kPaperWidth = 40;

class Paper {
public:
    explicit Paper(const std::string &file);  // "" memory only, "-" standard output
    ~Paper();
    Paper(const Paper &) = delete;
    Paper &operator=(const Paper &) = delete;

    void print(const std::vector<std::string> &document);
    const std::string &text() const { return text_; }

private:
    std::string text_;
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
