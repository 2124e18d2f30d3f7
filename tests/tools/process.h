// process.h - runs the installed-style programs (dflog, dfsim, dftest) as
// child processes for the tool tests; every wait is bounded.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace dftest {

struct ProgramResult {
    int status = -1;  // exit status, 128 + signal when a signal ended it, -1 when it hung
    std::string out, err;
};

// Runs argv[0] with these arguments in dir ("" : here) and waits for it.
ProgramResult runProgram(const std::vector<std::string> &argv, const std::string &dir = "",
                         std::chrono::milliseconds bound = std::chrono::seconds(60));

// A program left running; its standard output and error go to files in dir.
class Background {
public:
    Background(const std::vector<std::string> &argv, const std::string &dir);
    ~Background();  // kills it if it still runs
    Background(const Background &) = delete;
    Background &operator=(const Background &) = delete;

    bool waitOut(const std::string &needle, std::chrono::milliseconds bound);
    bool waitErr(const std::string &needle, std::chrono::milliseconds bound);
    std::string out() const;
    std::string err() const;
    // Sends sig and waits for the end: the status as in ProgramResult.
    int stop(int sig, std::chrono::milliseconds bound = std::chrono::seconds(20));

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    std::string outPath_, errPath_;
};

}  // namespace dftest
