// program.h - a program of the project (dfsim) run as a child process with
// its standard output on a pipe, for the tests of the program itself.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>
#include <vector>

namespace dftest {

class ChildProgram {
public:
    // Runs the program at path with these arguments.
    ChildProgram(const std::string &path, const std::vector<std::string> &args);
    ~ChildProgram();  // kills it if it still runs
    ChildProgram(const ChildProgram &) = delete;
    ChildProgram &operator=(const ChildProgram &) = delete;

    std::string line();  // the next line of its standard output, without the newline
    std::string rest();  // all the rest of its standard output
    // Sends the signal and returns the exit status (-1 when killed by a signal).
    int end(int sig);
    int wait();  // the exit status (-1 when killed by a signal)
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    FILE *out_ = nullptr;
};

}  // namespace dftest
