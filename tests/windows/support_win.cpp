// support_win.cpp - Windows: the tests' support (tests/support/support.cpp
// and simtest.cpp on Linux): captured standard streams, a temporary folder,
// and the simulated printer of SimTest, which there has no pty: it listens
// on a free port of the loopback and the library reaches it as tcp:.
#include "support.h"

#include <fcntl.h>
#include <io.h>
#include <stdlib.h>
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace dftest {

namespace {

std::string tempName(const char *aPrefix) {
    char dir[MAX_PATH], name[MAX_PATH];
    GetTempPathA(sizeof dir, dir);
    GetTempFileNameA(dir, aPrefix, 0, name);  // made, empty, ours
    return name;
}

}  // namespace

StdCapture::StdCapture() {
    fflush(stdout);
    fflush(stderr);
    for (int fd = 1; fd <= 2; ++fd) {
        path_[fd - 1] = tempName("dfc");
        int f = _open(path_[fd - 1].c_str(), _O_WRONLY | _O_TRUNC | _O_BINARY);
        saved_[fd - 1] = _dup(fd);
        _dup2(f, fd);
        _close(f);
    }
    active_ = true;
}

void StdCapture::stop() {
    if (!active_) return;
    fflush(stdout);
    fflush(stderr);
    for (int fd = 1; fd <= 2; ++fd) {
        _dup2(saved_[fd - 1], fd);
        _close(saved_[fd - 1]);
    }
    active_ = false;
    if (::testing::Test::HasFailure()) {
        std::string o = readFile(path_[0]), e = readFile(path_[1]);
        fwrite(e.data(), 1, e.size(), stderr);
        fwrite(o.data(), 1, o.size(), stdout);
        fflush(stdout);
    }
}

StdCapture::~StdCapture() {
    stop();
    for (auto &p : path_) DeleteFileA(p.c_str());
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
    path_ = tempName("dft");
    DeleteFileA(path_.c_str());
    CreateDirectoryA(path_.c_str(), NULL);
}

TempDir::~TempDir() {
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
