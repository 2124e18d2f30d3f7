/*
 * Runs child programs with their output sent to files and turns the way they end into a status.
 * runProgram does it all in one call; Background keeps the pid, so that a test can search the
 * files while the child runs. When reap answers -2, the time is up and the child still runs, so it
 * is killed, waited for and reported as -1.
 */
#include "process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "child_program.h"
#include "support.h"

namespace dftest {

namespace {

pid_t spawn(const std::vector<std::string> &argv, const std::string &dir, const std::string &out,
            const std::string &err) {
    return spawnProgram(argv, dir, out, err);
}

int reap(pid_t pid, std::chrono::milliseconds bound) { return reapProgram(pid, bound); }

bool waitFor(const std::string &path, const std::string &needle, std::chrono::milliseconds bound) {
    auto until = std::chrono::steady_clock::now() + bound;
    // The file is read afresh in each round, and at least once even with a zero bound.
    while (readFile(path).find(needle) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace

ProgramResult runProgram(const std::vector<std::string> &argv, const std::string &dir,
                         std::chrono::milliseconds bound) {
    TempDir files;
    ProgramResult r;
    pid_t pid = spawn(argv, dir, files.file("out"), files.file("err"));
    if (pid < 0) return r;
    r.status = reap(pid, bound);
    if (r.status == -2) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        r.status = -1;
    }
    r.out = readFile(files.file("out"));
    r.err = readFile(files.file("err"));
    return r;
}

Background::Background(const std::vector<std::string> &argv, const std::string &dir)
    : outPath_(dir + "/" + "background.out"), errPath_(dir + "/" + "background.err") {
    pid_ = spawn(argv, dir, outPath_, errPath_);
}

Background::~Background() {
    // After stop() has collected the child its pid may belong to another process, so it must not
    // be signalled again.
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

bool Background::waitOut(const std::string &needle, std::chrono::milliseconds bound) {
    return waitFor(outPath_, needle, bound);
}

bool Background::waitErr(const std::string &needle, std::chrono::milliseconds bound) {
    return waitFor(errPath_, needle, bound);
}

std::string Background::out() const { return readFile(outPath_); }
std::string Background::err() const { return readFile(errPath_); }

int Background::stop(int sig, std::chrono::milliseconds bound) {
    if (pid_ <= 0 || reaped_) return -1;
    // With `sig` 0 nothing is sent, and stop() merely waits for the child to end by itself.
    kill(pid_, sig);
    int s = reap(pid_, bound);
    if (s == -2) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        s = -1;
    }
    reaped_ = true;
    return s;
}

}  // namespace dftest
