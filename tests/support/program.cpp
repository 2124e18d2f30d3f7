/*
 * Runs a child whose standard output comes back through a pipe, read as a stdio stream by line or
 * to its end. Ending the child by a signal goes through the same wait that collects its status;
 * that wait clears the pid, so call only one of the two, once.
 */
#include "program.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace dftest {

ChildProgram::ChildProgram(const std::string &path, const std::vector<std::string> &args) {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);  // dies with the test, however the test ends
        if (getppid() != parent) _exit(126);
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        std::vector<char *> argv{const_cast<char *>(path.c_str())};
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    // While the parent held this write end, reading would never reach end of file, even after the
    // child's exit.
    close(out[1]);
    out_ = fdopen(out[0], "r");
}

ChildProgram::~ChildProgram() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (out_) fclose(out_);
}

std::string ChildProgram::line() {
    char buf[512];
    // End of output and a blank line both give an empty string; a line over 511 characters comes
    // in pieces.
    if (!fgets(buf, sizeof buf, out_)) return std::string();
    std::string s = buf;
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

std::string ChildProgram::rest() {
    std::string s;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, out_)) > 0) s.append(buf, n);
    return s;
}

int ChildProgram::end(int sig) {
    kill(pid_, sig);
    return wait();
}

int ChildProgram::wait() {
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace dftest
