// dftest_run.h - runs the dftest program as a child process against a
// simulated printer: keys on its standard input through a pipe, its standard
// output and error collected as they come, every wait bounded.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dftest {

struct RunResult {
    bool exited = false;  // ended by itself (exitCode is valid)
    int exitCode = -1;
    int signal = 0;       // the signal that ended it, when it did not exit
    bool hung = false;    // did not end within the bound and was killed
    std::string out, err;
};

// The lines of a text, without their line breaks.
std::vector<std::string> linesOf(const std::string &text);
// True when the substrings appear in this order, each after the previous one.
bool inOrder(const std::string &text, const std::vector<std::string> &parts);
// How many times part occurs in text.
size_t occurrences(const std::string &text, const std::string &part);

class DftestProcess {
public:
    // Starts the program in dir with DF_COM1 set to device.
    DftestProcess(const std::string &device, const std::string &dir);
    ~DftestProcess();  // kills a child still running

    void send(const std::string &keys);
    void closeInput();
    // Waits until the standard output holds needle (from offset from on).
    bool waitOut(const std::string &needle, std::chrono::milliseconds bound,
                 size_t from = 0);
    std::string out();
    std::string err();
    void kill(int sig);
    // Waits for the end (killing the child after the bound) and collects all.
    RunResult wait(std::chrono::milliseconds bound = std::chrono::seconds(60));
    pid_t pid() const { return pid_; }

private:
    void pump();

    pid_t pid_ = -1;
    int in_ = -1;
    int outFd_ = -1, errFd_ = -1;
    std::mutex m_;
    std::condition_variable cv_;
    std::string out_, err_;
    bool pumpDone_ = false;
    std::thread pump_;
    bool reaped_ = false;
};

// The whole run: keys, end of input, wait.
RunResult runDftest(const std::string &device, const std::string &dir, const std::string &keys);

// The main menu as the program prints it.
extern const char *const kMainMenu;

}  // namespace dftest
