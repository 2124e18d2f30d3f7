/*
 * Redirects the process's output by putting temporary files on descriptors 1 and 2, so writes that
 * bypass stdio are caught too, and keeps duplicates of the originals to restore them. The files
 * stay after the restoring and are removed with the object.
 */
#include "support.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace dftest {

StdCapture::StdCapture() {
    // Text buffered before the capture belongs to the old streams; unflushed, it would land in the
    // files.
    fflush(stdout);
    fflush(stderr);
    for (int fd = 1; fd <= 2; ++fd) {
        char name[] = "/tmp/dfcapXXXXXX";
        int f = mkstemp(name);
        path_[fd - 1] = name;
        saved_[fd - 1] = dup(fd);
        dup2(f, fd);
        close(f);
    }
    active_ = true;
}

void StdCapture::stop() {
    if (!active_) return;
    // Must come before the descriptors are put back, or captured text still buffered would go to
    // the real streams.
    fflush(stdout);
    fflush(stderr);
    for (int fd = 1; fd <= 2; ++fd) {
        dup2(saved_[fd - 1], fd);
        close(saved_[fd - 1]);
    }
    active_ = false;
    // gtest reports a failure on standard output: while captured it would be
    // lost, so a failed test gets what was captured back on its streams.
    if (::testing::Test::HasFailure()) {
        std::string o = readFile(path_[0]), e = readFile(path_[1]);
        fwrite(e.data(), 1, e.size(), stderr);
        fwrite(o.data(), 1, o.size(), stdout);
        fflush(stdout);
    }
}

StdCapture::~StdCapture() {
    stop();
    for (auto &p : path_) unlink(p.c_str());
}

std::string StdCapture::out() {
    fflush(stdout);
    return readFile(path_[0]);
}

std::string StdCapture::err() {
    fflush(stderr);
    return readFile(path_[1]);
}

TempDir::TempDir() {
    char name[] = "/tmp/dftestXXXXXX";
    path_ = mkdtemp(name);
}

TempDir::~TempDir() {
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace dftest
