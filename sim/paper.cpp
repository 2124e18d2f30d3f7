// paper.cpp - the paper roll.
#include "paper.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace dfsim {

Paper::Paper(const std::string &file, size_t limit, codepage::Page encoding)
    : limit_(limit), encoding_(encoding) {
    if (file == "-") {
        file_ = stdout;
    } else if (!file.empty()) {
        file_ = std::fopen(file.c_str(), "a");
        if (!file_)
            throw std::runtime_error("dfsim: cannot open the paper file " + file + ": " +
                                     std::strerror(errno));
        ownFile_ = true;
    }
}

Paper::~Paper() {
    // Standard output is not owned, so it stays open.
    if (ownFile_) std::fclose(file_);
}

void Paper::print(const std::vector<std::string> &document) {
    std::string doc;
    for (const std::string &l : document) doc += codepage::decode(encoding_, l) + "\n";
    text_ += doc;
    if (limit_ > 0 && text_.size() >= 2 * limit_) {
        // the oldest lines go, as many as leave at least limit_ characters
        const size_t nl = text_.rfind('\n', text_.size() - limit_ - 1);
        if (nl != std::string::npos) text_.erase(0, nl + 1);
    }
    if (file_) {
        std::fwrite(doc.data(), 1, doc.size(), file_);
        std::fflush(file_);
    }
}

std::string leftRight(const std::string &left, const std::string &right) {
    // At least one space must remain: 29 and 10 characters just fit into 40, while 30 and 10 give
    // a line of 41, which is not cut.
    if (left.size() + right.size() + 1 > kPaperWidth) return left + " " + right;
    return left + std::string(kPaperWidth - left.size() - right.size(), ' ') + right;
}

std::string centered(const std::string &text) {
    if (text.size() >= kPaperWidth) return text;
    return std::string((kPaperWidth - text.size()) / 2, ' ') + text;
}

std::string rule(char c) { return std::string(kPaperWidth, c); }

std::vector<std::string> wrapped(const std::string &text) {
    std::vector<std::string> out;
    for (size_t i = 0; i < text.size(); i += kPaperWidth) out.push_back(text.substr(i, kPaperWidth));
    // An empty text still yields one blank line.
    if (out.empty()) out.push_back(std::string());
    return out;
}

}  // namespace dfsim
